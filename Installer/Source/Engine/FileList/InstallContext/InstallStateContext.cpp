/*
 * Forwards the calls of file list operations to the installer state, the progress stack and the
 * installation log. Paths, pass, counters, archives and records are read from the state at each
 * call and written straight back, so a change made through the context is seen at once by code
 * that uses the state directly, and the other way round. Only named folders, progress text and the
 * log path take more than one step.
 */
#include "Installer/Source/Engine/FileList/InstallContext/InstallStateContext.h"

#include "Installer/Source/Engine/InstallLog/InstallLog.h"
#include "Installer/Source/State/InstallerState/InstallerState.h"
#include "Installer/Source/Engine/FileList/Shortcuts/Shortcuts.h"

namespace Kestrune::Installer {

std::uint32_t InstallStateContext::GetPass() const {
  return static_cast<std::uint32_t>(state_.Counters().GetPassCounter());
}
std::string InstallStateContext::GetSourcePath() const { return state_.Paths().GetSourcePath(); }
std::string InstallStateContext::GetTargetPath() const { return state_.Paths().GetTargetPath(); }
std::vector<std::string> InstallStateContext::GetUninstallRecords() const {
  return state_.Records().GetUninstallRecords();
}

// Reads and writes the counter in two calls, which relies on a single thread using the state.
void InstallStateContext::AdvancePass() { state_.Counters().SetPassCounter(state_.Counters().GetPassCounter() + 1); }
void InstallStateContext::SetSourcePath(std::string path) { state_.Paths().SetSourcePath(std::move(path)); }
void InstallStateContext::SetTargetPath(std::string path) { state_.Paths().SetTargetPath(std::move(path)); }
void InstallStateContext::SetBasePath(std::string path) { state_.Paths().SetBasePath(std::move(path)); }
void InstallStateContext::ClearBasePath() { state_.Paths().SetBasePath({}); }
void InstallStateContext::ClearCurrentDisc() { state_.Archives().ClearCurrentDisc(); }
void InstallStateContext::BeginNonfatal() { state_.Counters().BeginNonfatal(); }
void InstallStateContext::EndNonfatal() { state_.Counters().EndNonfatal(); }
bool InstallStateContext::IsNonfatal() const { return state_.Counters().IsNonfatal(); }

// Root succeeds with an empty text, so callers must tell an empty folder from a failed lookup by
// the result. The install and uninstall folders are also reported as found when they are still
// empty. Other locations are left to the shell folder lookup, whose result is passed on.
bool InstallStateContext::GetNamedFolder(NamedLocation location, std::string* folder) {
  switch (location) {
    case NamedLocation::Root: folder->clear(); return true;
    case NamedLocation::User: *folder = state_.Paths().GetInstallPath(); return true;
    case NamedLocation::Uninstall: *folder = state_.Paths().GetUninstallDataFolder(); return true;
    default: return GetNamedShellFolder(objects_, location, folder);
  }
}

InstallerStatus InstallStateContext::PopArchive() { return state_.Archives().PopArchive(); }
bool InstallStateContext::HasChannelArchive() const { return state_.Archives().GetTopArchive() != nullptr; }
// Asks for the search list of channel 0 only. An archive pushed on channel 2 makes
// HasChannelArchive true but does not count here, while a reuse archive does.
bool InstallStateContext::HasArchivesToSearch() { return !state_.Archives().GetArchiveSearchList(0).empty(); }
InstallerStatus InstallStateContext::CloseAllArchives() { return state_.CloseAllArchives(); }

ProgressRangeStack& InstallStateContext::GetProgress() { return progress_; }
void InstallStateContext::SetOperationCounters(std::int32_t done, std::int32_t total) {
  state_.Counters().SetOperationCounters(done, total);
}
void InstallStateContext::CountOperation() { state_.Counters().CountOperation(); }

// The state is set first, so a sink that reads it back finds the new text. The sink is optional,
// and calling an empty std::function would throw.
void InstallStateContext::PostProgressText(const std::string& text) {
  state_.Paths().SetProgressText(text);
  if (progressTextSink_) progressTextSink_(text);
}

void InstallStateContext::AddUninstallRecord(std::string record) {
  state_.Records().AddUninstallRecord(std::move(record));
}
void InstallStateContext::AddLogLine(std::string_view text) { log_.AddLine(text); }
void InstallStateContext::AddLogStatus(const InstallerStatus& status) { log_.AddStatus(status); }
std::string InstallStateContext::GetInstallLogPath() const {
  // The qualifier is needed: inside the class the plain name finds this member, which takes no
  // arguments. The path is worked out from the current install path at each call, so it follows a
  // change of folder.
  return Installer::GetInstallLogPath(objects_.productData, state_.Paths().GetInstallPath());
}
std::string InstallStateContext::GetInstallPath() const { return state_.Paths().GetInstallPath(); }
void InstallStateContext::SetLaunchOnShutdown(const std::string& path) {
  state_.Launch().SetLaunchOnShutdown(path.c_str());
}

}  // namespace Kestrune::Installer
