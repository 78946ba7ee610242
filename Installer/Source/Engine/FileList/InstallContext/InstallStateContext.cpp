#include "Installer/Source/Engine/FileList/InstallContext/InstallStateContext.h"

#include "Installer/Source/Engine/InstallLog/InstallLog.h"
#include "Installer/Source/State/InstallerState/InstallerState.h"
#include "Installer/Source/Engine/FileList/Shortcuts/Shortcuts.h"

namespace Kestrune::Installer {

std::uint32_t InstallStateContext::GetPass() const {
  return static_cast<std::uint32_t>(GetInstallerState().GetPassCounter());
}
std::string InstallStateContext::GetSourcePath() const { return GetInstallerState().SourcePath(); }
std::string InstallStateContext::GetTargetPath() const { return GetInstallerState().TargetPath(); }
std::vector<std::string> InstallStateContext::GetUninstallRecords() const {
  return GetInstallerState().GetUninstallRecords();
}

void InstallStateContext::AdvancePass() {
  InstallerState& state = GetInstallerState();
  state.SetPassCounter(state.GetPassCounter() + 1);
}
void InstallStateContext::SetSourcePath(std::string path) { GetInstallerState().SourcePath() = std::move(path); }
void InstallStateContext::SetTargetPath(std::string path) { GetInstallerState().TargetPath() = std::move(path); }
void InstallStateContext::SetBasePath(std::string path) { GetInstallerState().BasePath() = std::move(path); }
void InstallStateContext::ClearBasePath() { GetInstallerState().BasePath().clear(); }
void InstallStateContext::ClearCurrentDisc() { GetInstallerState().ClearCurrentDisc(); }
void InstallStateContext::BeginNonfatal() { GetInstallerState().BeginNonfatal(); }
void InstallStateContext::EndNonfatal() { GetInstallerState().EndNonfatal(); }
bool InstallStateContext::IsNonfatal() const { return GetInstallerState().IsNonfatal(); }

bool InstallStateContext::GetNamedFolder(NamedLocation location, std::string* folder) {
  switch (location) {
    case NamedLocation::Root: folder->clear(); return true;
    case NamedLocation::User: *folder = GetInstallerState().InstallPath(); return true;
    case NamedLocation::Uninstall: *folder = GetInstallerState().UninstallDataFolder(); return true;
    default: return GetNamedShellFolder(location, folder);
  }
}

InstallerStatus InstallStateContext::PopArchive() { return GetInstallerState().PopArchive(); }
bool InstallStateContext::HasChannelArchive() const { return GetInstallerState().GetTopArchive() != nullptr; }
bool InstallStateContext::HasArchivesToSearch() { return !GetInstallerState().GetArchiveSearchList(0).empty(); }
InstallerStatus InstallStateContext::CloseAllArchives() { return GetInstallerState().CloseAllArchives(); }

ProgressRangeStack& InstallStateContext::GetProgress() { return GetProgressRangeStack(); }
void InstallStateContext::SetOperationCounters(std::int32_t done, std::int32_t total) {
  GetInstallerState().SetOperationCounters(done, total);
}
void InstallStateContext::CountOperation() { GetInstallerState().CountOperation(); }

void InstallStateContext::PostProgressText(const std::string& text) {
  GetInstallerState().ProgressText() = text;
  if (progressTextSink_) progressTextSink_(text);
}

void InstallStateContext::AddUninstallRecord(std::string record) {
  GetInstallerState().AddUninstallRecord(std::move(record));
}
void InstallStateContext::AddLogLine(std::string_view text) { GetInstallLog().AddLine(text); }
void InstallStateContext::AddLogStatus(const InstallerStatus& status) { GetInstallLog().AddStatus(status); }
std::string InstallStateContext::GetInstallLogPath() const { return Installer::GetInstallLogPath(); }
std::string InstallStateContext::GetInstallPath() const { return GetInstallerState().InstallPath(); }
void InstallStateContext::SetLaunchOnShutdown(const std::string& path) {
  GetInstallerState().SetLaunchOnShutdown(path.c_str());
}

}  // namespace Kestrune::Installer
