#include "Installer/Source/Flow/InstallFlow/FileListLoad.h"

#include <algorithm>

#include "Installer/Source/Foundation/Conditions/Conditions.h"
#include "Installer/Source/Engine/DataArchive/DataArchive.h"
#include "Installer/Source/Engine/InstallerData/DataLocator.h"
#include "Installer/Source/Foundation/MessageLog/MessageLog.h"
#include "Installer/Source/Engine/InstallLog/InstallLog.h"
#include "Installer/Source/Foundation/ProgressRangeStack/ProgressRangeStack.h"
#include "Installer/Source/State/InstallerState/InstallerState.h"
#include "Installer/Source/Engine/FileList/AddRemovePrograms/AddRemovePrograms.h"
#include "Installer/Source/Engine/Commit/ConflictManager.h"
#include "Installer/Source/Engine/FileList/InstallFolder/InstallFolder.h"
#include "Installer/Source/Engine/FileList/InstallFolder/InstallPathCheck.h"
#include "Installer/Source/Engine/FileListParser/FileListParser.h"
#include "Installer/Source/Engine/InstallerEngine/InstallerEngine.h"
#include "Installer/Source/Engine/Repack/Target/RepackObjects.h"
#include "Installer/Source/Flow/InstallFlow/FlowSeams.h"
#include "Installer/Source/Flow/InstallFlow/InstallCompletion.h"
#include "Installer/Source/Foundation/Paths/Paths.h"
#include "Installer/Source/Product/InstallLocation/InstallLocation.h"
#include "Installer/Source/Foundation/Symbols/FormatLocalized.h"
#include "Installer/Source/Foundation/Symbols/SymbolTable.h"
#include "Source/System/DirectX/DirectX.h"
#include "Source/System/File/CanonicalPath.h"
#include "Source/System/File/File.h"
#include "Source/System/Firewall/Firewall.h"
#include "Source/System/GamesExplorer/GamesExplorer.h"
#include "Source/System/OperatingSystem/OperatingSystem.h"
#include "Source/System/Registry/Registry.h"
#include "Source/System/Shell/ShellLinks.h"
#include "Source/System/SystemChanges/SystemChanges.h"

namespace Kestrune::Installer {

namespace {

std::string ProductName() { return GetInstallerProductData().Expand("{DisplayProductName}"); }

void ToBackslashes(std::string& text) { std::replace(text.begin(), text.end(), '/', '\\'); }

void EnsureTrailingBackslash(std::string& text) {
  if (text.empty() || text.back() != '\\') text.push_back('\\');
}

// The failure of a load step: reported, then the completion step; the caller returns a cancelled status.
// The completion step of a load that gave up, which ends an attempt of its own.
void CompleteGivenUpLoad() {
  GetInstallerEngine().CountGivenUpLoadAsAttempt();
  OnInstallComplete();
}

InstallerStatus GiveUp(const InstallerStatusList& statuses) {
  if (!statuses.empty()) {
    PlayInstallFailedSound();
    ShowStatusMessages(statuses, FormatLocalized("{InstallerCouldntInitialize}"), FormatLocalized("{OK}").c_str(),
                       nullptr, 1);
  }
  CompleteGivenUpLoad();
  return InstallerStatus(StatusCancelled, "");
}

InstallerStatus ParseFileList() {
  FileOperationList& operations = GetInstallerEngine().GetOperations();
  // A file list beside the installer (or unpacked before) is used as it is, even when the UI data
  // archives do not hold one.
  InstallerStatus status;
  std::string path = FindInstallerDataFile("InstallerFileList.xml", status, false);
  if (!File::IsFile(path.c_str())) path = FindInstallerDataFile("InstallerFileList.xml", status, true);
  if (status.GetLevel() == StatusCancelled) return status;
  if (!path.empty() && File::IsFile(path.c_str())) {
    return LoadFileListFromDisk(path.c_str(), operations, GetFlowContext());
  }
  VDAArchive archive;
  status = OpenInstallerDataArchive(archive, DataArchiveKind::MainUI);
  if (status.IsError()) return status;
  status = LoadFileListFromArchive(archive.GetHandle(), GetFileListArchivePath().c_str(), operations, GetFlowContext());
  IgnoreStatus(archive.Close(), "the archive was only read");
  return status;
}

void SetInstallFolder(const std::string& folder) {
  InstallerState& state = GetInstallerState();
  state.Paths().SetInstallPath(folder);
  state.Paths().SetUninstallDataFolder(GetUninstallDataFolder());
}

}  // namespace

InstallStateContext& GetFlowContext() {
  static const OperationObjects objects{GetSymbols(),
                                        GetInstallerProductData(),
                                        GetInstallerProductDefs(),
                                        GetPageLocalization(),
                                        GetInstallerLocalization(),
                                        GetConditions(),
                                        GetInstallerState(),
                                        Registry::GetRegistry(),
                                        Shell::GetShell(),
                                        OperatingSystem::GetOperatingSystem(),
                                        Firewall::GetFirewall(),
                                        GamesExplorer::GetGamesExplorer(),
                                        DirectX::GetDirectX(),
                                        SystemChanges::GetSystemChanges()};
  static const RepackObjects repack{objects.state,        GetInstallerEngine(), GetInstallLog(), objects.productData,
                                    GetConflictManager(), objects.conditions,   objects.symbols};
  static InstallStateContext context(objects, GetProgressRangeStack(), repack.log, repack.conflicts,
                                     GetInstallerEngine(), repack);
  return context;
}

const std::string& GetFileListArchivePath() {
  static const std::string path = GetSymbols().Has("InstallerFileListPath")
                                      ? GetSymbols().Expand("{InstallerFileListPath}")
                                      : std::string("InstallCD\\InstallerFileList\\InstallerFileList.xml");
  return path;
}

InstallerStatus LoadFileList() {
  InstallerEngine& engine = GetInstallerEngine();
  FileOperationList& operations = engine.GetOperations();
  if (!operations.IsEmpty()) {
    operations.Clear();
    IgnoreStatus(GetInstallerState().Archives().ClearReuseArchives(), "the archive was only read");
  }
  const InstallerStatus loaded = ParseFileList();
  if (loaded.IsError()) {
    PlayInstallFailedSound();
    engine.SetIncompleteReason(FirstLineShown({loaded}));
    ShowResultBox(loaded, FormatLocalized("{InstallerCouldntInitialize}"), FormatLocalized("{OK}").c_str(), nullptr, 1);
    CompleteGivenUpLoad();
    return loaded;
  }
  GetInstallerState().Records().ClearUninstallRecords();
  InstallerStatusList statuses;
  if (!operations.Validate(statuses, GetFlowContext())) return GiveUp(statuses);
  if (!operations.CalculateDiskSpaceAndInstallDurations(statuses, GetFlowContext())) return GiveUp(statuses);
  if (loaded.GetLevel() >= StatusWarning) statuses.push_back(loaded);
  if (!statuses.empty() &&
      ShowStatusMessages(statuses, FormatLocalized("{ConflictWarning}"), FormatLocalized("{Install}").c_str(),
                         FormatLocalized("{Cancel}").c_str(), 1) == 2) {
    PlayInstallFailedSound();
    CompleteGivenUpLoad();
    return InstallerStatus(StatusCancelled, "");
  }
  return loaded;
}

std::string MakeInstallFolderAbsolute(std::string_view folder) {
  const std::string given(folder);
  if (given.empty()) return given;
  return ToDriveForm(File::IsAbsolutePath(given.c_str()) ? given : File::MakeAbsolutePathString(given.c_str()));
}

bool FindInstall(const char* folder, const char* append, bool pageFlag) {
  Conditions& conditions = GetConditions();
  const bool findInstall = conditions.Test("FindInstall");
  conditions.Set("FindInstall", false);
  conditions.SetForRound("FindInstall", false);
  if (folder == nullptr) {
    if (pageFlag) GetFlowPages().EndBusy();
    return false;
  }
  const std::string absolute = MakeInstallFolderAbsolute(folder);
  InstallerStatusList statuses;
  const InstallerStatus space = CheckDiskSpace(absolute, ProductName(), "{CertainDiskHas%sButNeeds%sToInstall%s}",
                                               GetInstallerEngine().GetRequiredSpaceOn(absolute));
  if (space.GetLevel() >= StatusWarning) statuses.push_back(space);
  std::string candidate = absolute;
  if (append != nullptr) {
    std::string appended(append);
    ToBackslashes(appended);
    candidate += appended;
  }
  // Operations append their paths to the install folder as it is written.
  EnsureTrailingBackslash(candidate);
  const InstallerStatus system = ValidateNotSystemDirectory(candidate);
  if (system.GetLevel() >= StatusWarning) statuses.push_back(system);
  if (ListHasError(statuses)) {
    ShowInstallErrors(statuses);
    if (pageFlag) GetFlowPages().EndBusy();
    return false;
  }
  if (findInstall) {
    if (IsGameFolder(candidate)) {
      GetFlowDecisions().RecordGameInstallPath(candidate);
      conditions.SetForRound("Find-Install", false);
      conditions.Set("Find-Install", false);
      conditions.Set("OptionsChanged", true);
      GetSymbols().Define("OriginalInstallPath", candidate);
      GetFlowDecisions().UpdateFrontEndConditions();
      SetInstallFolder(candidate);
    }
  } else {
    SetInstallFolder(candidate);
  }
  if (pageFlag) GetFlowPages().AfterDialogLoadPage();
  return true;
}

std::int32_t CheckDefaultInstallPath() {
  std::string path = GetInstallerState().Paths().GetInstallPath();
  if (path.empty()) path = GetInstallLocation(GetInstallerProductData());
  return InstallPathCheck(path, GetInstallerEngine().GetRequiredSpaceOn(path), GetInstallFolderPolicy()).GetCode();
}

void ChooseInstallLocation(bool withCallback) {
  InstallFolderRequest request;
  request.currentPath = GetInstallerState().Paths().GetInstallPath();
  request.productName = ProductName();
  if (!GetConditions().Test("FindInstall"))
    request.appendText = GetInstallerProductData().Expand("{AppendToInstallLocation}");
  request.requiredBytes = GetInstallerEngine().GetRequiredSpaceOn(request.currentPath);
  request.canCreateShortcut = IsProductValueSet("CanCreateDesktopShortcut");
  request.defaultLocation = GetInstallLocation(GetInstallerProductData());
  request.policy = GetInstallFolderPolicy();
  const std::string chosen = GetFlowFolderDialogs().ChooseInstallFolder(request);
  if (withCallback) FindInstall(chosen.empty() ? nullptr : chosen.c_str(), nullptr, true);
}

bool IsGameFolder(std::string& folder) {
  ToBackslashes(folder);
  EnsureTrailingBackslash(folder);
  const std::string executable = folder + GetFlowDecisions().GetGameExecutableName();
  return File::IsDirectory(folder.c_str()) && File::GetType(executable.c_str()) != File::FileTypeMissing;
}

void ShowInstallErrors(const InstallerStatusList& statuses) {
  InstallerStatusList errors;
  std::copy_if(statuses.begin(), statuses.end(), std::back_inserter(errors),
               [](const InstallerStatus& status) { return status.IsError(); });
  if (errors.empty()) return;
  PlayInstallFailedSound();
  // The completion page after it leads with what the box led with.
  GetInstallerEngine().SetIncompleteReason(FirstLineShown(errors));
  ShowStatusMessages(errors, FormatLocalized("{InstallFailed}"), FormatLocalized("{OK}").c_str(), nullptr, 1);
}

bool ListHasError(const InstallerStatusList& statuses) {
  return std::any_of(statuses.begin(), statuses.end(), [](const InstallerStatus& status) { return status.IsError(); });
}

}  // namespace Kestrune::Installer
