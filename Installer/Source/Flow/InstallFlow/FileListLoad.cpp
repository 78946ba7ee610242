/*
 * Prepares an install by loading the file list into the engine's operations and by settling the
 * folder to install into. LoadFileList parses the list, validates it, computes sizes and durations
 * and then shows the collected warnings; a failure on the way runs the completion step before the
 * function returns. The folder side starts with ChooseInstallLocation, whose answer can go through
 * FindInstall, where the checks come before a path is stored. The two sides meet in the engine:
 * the space required for a folder is asked from it. The "FindInstall" condition switches the
 * folder side between choosing a new place and locating an existing game.
 */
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
#include "Installer/Source/Flow/InstallFlow/FlowSeams.h"
#include "Installer/Source/Flow/InstallFlow/InstallCompletion.h"
#include "Installer/Source/Foundation/Paths/Paths.h"
#include "Installer/Source/Product/InstallLocation/InstallLocation.h"
#include "Installer/Source/Foundation/Symbols/FormatLocalized.h"
#include "Installer/Source/Foundation/Symbols/SymbolTable.h"
#include "Source/System/File/CanonicalPath.h"
#include "Source/System/File/File.h"

namespace Kestrune::Installer {

namespace {

std::string ProductName(const FlowObjects& objects) { return objects.productData.Expand("{DisplayProductName}"); }

void ToBackslashes(std::string& text) { std::replace(text.begin(), text.end(), '/', '\\'); }

// An empty text becomes a single backslash. A trailing '/' does not count as a separator here, so
// "D:/Foo/" would end in "/\" unless ToBackslashes ran first.
void EnsureTrailingBackslash(std::string& text) {
  if (text.empty() || text.back() != '\\') text.push_back('\\');
}

// The completion step of a load that gave up, which ends an attempt of its own.
void CompleteGivenUpLoad(const FlowObjects& objects) {
  objects.engine.CountGivenUpLoadAsAttempt();
  OnInstallComplete(objects);
}

// The failure of a load step: reported, then the completion step; the caller returns a cancelled status.
InstallerStatus GiveUp(const FlowObjects& objects, const InstallerStatusList& statuses) {
  // With no statuses there is nothing to show, so the sound and the box are skipped, but the
  // completion step and the cancelled result still follow.
  if (!statuses.empty()) {
    PlayInstallFailedSound(objects.sounds);
    ShowStatusMessages(statuses, FormatLocalized("{InstallerCouldntInitialize}"), FormatLocalized("{OK}").c_str(),
                       nullptr, 1);
  }
  CompleteGivenUpLoad(objects);
  return InstallerStatus(StatusCancelled, "");
}

std::string FileListArchivePath(const SymbolTable& symbols) {
  return symbols.Has("InstallerFileListPath") ? symbols.Expand("{InstallerFileListPath}")
                                              : std::string("InstallCD\\InstallerFileList\\InstallerFileList.xml");
}

InstallerStatus ParseFileList(const FlowObjects& objects) {
  FileOperationList& operations = objects.engine.GetOperations();
  // A file list beside the installer (or unpacked before) is used as it is, even when the UI data
  // archives do not hold one.
  InstallerStatus status;
  InstallerData& data = objects.installerData;
  // The first lookup passes false and the second true, which allows unpacking from the archives; a
  // file already on disk thus wins over a packed one.
  std::string path = data.FindDataFile("InstallerFileList.xml", status, false);
  if (!File::IsFile(path.c_str())) path = data.FindDataFile("InstallerFileList.xml", status, true);
  // Of the lookup's outcomes just a cancelled one stops here. Other errors go on to the test of
  // the path and, if there is no file, to the main UI archive.
  if (status.GetLevel() == StatusCancelled) return status;
  if (!path.empty() && File::IsFile(path.c_str())) {
    return LoadFileListFromDisk(path.c_str(), operations, objects.context);
  }
  VDAArchive archive;
  status = data.OpenDataArchive(archive, DataArchiveKind::MainUI);
  if (status.IsError()) return status;
  status = LoadFileListFromArchive(archive.GetHandle(), FileListArchivePath(objects.symbols).c_str(), operations,
                                   objects.context);
  // Closed after the parse, which reads through the archive's handle. The parse status is the one
  // returned, so a failed close does not hide it.
  IgnoreStatus(archive.Close(), "the archive was only read");
  return status;
}

// Both paths are set together, so the uninstall data folder is worked out again whenever the
// install folder changes.
void SetInstallFolder(const FlowObjects& objects, const std::string& folder) {
  objects.state.Paths().SetInstallPath(folder);
  objects.state.Paths().SetUninstallDataFolder(GetUninstallDataFolder(objects.productData));
}

}  // namespace

InstallerStatus LoadFileList(const FlowObjects& objects) {
  InstallerEngine& engine = objects.engine;
  FileOperationList& operations = engine.GetOperations();
  // A repeated load starts from an empty list; otherwise the operations of the earlier load would
  // still be there when the new list is parsed.
  if (!operations.IsEmpty()) {
    operations.Clear();
    IgnoreStatus(objects.state.Archives().ClearReuseArchives(), "the archive was only read");
  }
  const InstallerStatus loaded = ParseFileList(objects);
  if (loaded.IsError()) {
    PlayInstallFailedSound(objects.sounds);
    // The reason is stored before the completion step runs, and is taken from the same status that
    // the box shows.
    engine.SetIncompleteReason(FirstLineShown({loaded}));
    ShowResultBox(loaded, FormatLocalized("{InstallerCouldntInitialize}"), FormatLocalized("{OK}").c_str(), nullptr, 1);
    CompleteGivenUpLoad(objects);
    return loaded;
  }
  // Reached after a successful parse, so a list that fails to parse leaves the uninstall records
  // as they were.
  objects.state.Records().ClearUninstallRecords();
  InstallerStatusList statuses;
  if (!operations.Validate(statuses, objects.context)) return GiveUp(objects, statuses);
  if (!operations.CalculateDiskSpaceAndInstallDurations(statuses, objects.context)) return GiveUp(objects, statuses);
  // Errors have already returned above, so this adds a warning of the load behind the messages of
  // the two phases, and one box shows them together.
  if (loaded.GetLevel() >= StatusWarning) statuses.push_back(loaded);
  // The answer is the number of the button: 1 is "{Install}" and goes on, 2 is "{Cancel}" and
  // gives the load up. With no messages the box is skipped and the install goes on.
  if (!statuses.empty() &&
      ShowStatusMessages(statuses, FormatLocalized("{ConflictWarning}"), FormatLocalized("{Install}").c_str(),
                         FormatLocalized("{Cancel}").c_str(), 1) == 2) {
    PlayInstallFailedSound(objects.sounds);
    CompleteGivenUpLoad(objects);
    return InstallerStatus(StatusCancelled, "");
  }
  // This is the load's own status: a list parsed with a warning returns that warning even after
  // "{Install}", while warnings of the phases do not change the result.
  return loaded;
}

std::string MakeInstallFolderAbsolute(std::string_view folder) {
  const std::string given(folder);
  // Returned early so that an empty folder stays empty and is not resolved against the current
  // folder.
  if (given.empty()) return given;
  return ToDriveForm(File::IsAbsolutePath(given.c_str()) ? given : File::MakeAbsolutePathString(given.c_str()));
}

bool FindInstall(const FlowObjects& objects, const char* folder, const char* append, bool pageFlag) {
  Conditions& conditions = objects.conditions;
  // The mode is read once and the condition cleared at once, so a cancelled or refused folder also
  // ends find-install mode. The code below has to use this saved value, since the condition is
  // already false.
  const bool findInstall = conditions.Test("FindInstall");
  conditions.Set("FindInstall", false);
  conditions.SetForRound("FindInstall", false);
  if (folder == nullptr) {
    if (pageFlag) objects.pages.EndBusy();
    return false;
  }
  const std::string absolute = MakeInstallFolderAbsolute(folder);
  InstallerStatusList statuses;
  const InstallerStatus space =
      CheckDiskSpace(absolute, ProductName(objects), "{CertainDiskHas%sButNeeds%sToInstall%s}",
                     objects.engine.GetRequiredSpaceOn(objects.productData, absolute));
  if (space.GetLevel() >= StatusWarning) statuses.push_back(space);
  // The append text is joined without a separator, so it has to bring its own: "C:\Games" with
  // "\Foo/Bar" gives "C:\Games\Foo\Bar\", while "Foo" would give "C:\GamesFoo\".
  std::string candidate = absolute;
  if (append != nullptr) {
    std::string appended(append);
    ToBackslashes(appended);
    candidate += appended;
  }
  // Operations append their paths to the install folder as it is written.
  EnsureTrailingBackslash(candidate);
  const InstallerStatus system = ValidateNotSystemDirectory(objects.context.Objects().operatingSystem, candidate);
  if (system.GetLevel() >= StatusWarning) statuses.push_back(system);
  // Warnings are collected as well, but a list holding nothing worse lets the folder through.
  if (ListHasError(statuses)) {
    ShowInstallErrors(objects, statuses);
    if (pageFlag) objects.pages.EndBusy();
    return false;
  }
  if (findInstall) {
    // A folder without the game leaves the install path and the "Find-Install" condition
    // untouched, yet the function still returns true: the result says that the folder passed the
    // checks, not that a game was found. "Find-Install" and "FindInstall" are two separate
    // conditions.
    if (IsGameFolder(objects.decisions, candidate)) {
      objects.decisions.RecordGameInstallPath(candidate);
      conditions.SetForRound("Find-Install", false);
      conditions.Set("Find-Install", false);
      conditions.Set("OptionsChanged", true);
      objects.symbols.Define("OriginalInstallPath", candidate);
      objects.decisions.UpdateFrontEndConditions();
      SetInstallFolder(objects, candidate);
    }
  } else {
    SetInstallFolder(objects, candidate);
  }
  // Each way out of this function has to end the page's busy period when pageFlag is set; success
  // does it by loading the page, the two failures with EndBusy.
  if (pageFlag) objects.pages.AfterDialogLoadPage();
  return true;
}

// The default location is used for this check alone and is not stored as the install path.
std::int32_t CheckDefaultInstallPath(const FlowObjects& objects) {
  std::string path = objects.state.Paths().GetInstallPath();
  if (path.empty()) path = GetInstallLocation(objects.productData);
  return InstallPathCheck({objects.symbols, objects.productData, objects.processes}, path,
                          objects.engine.GetRequiredSpaceOn(objects.productData, path),
                          GetInstallFolderPolicy(objects.productData))
      .GetCode();
}

void ChooseInstallLocation(const FlowObjects& objects, bool withCallback) {
  InstallFolderRequest request;
  request.currentPath = objects.state.Paths().GetInstallPath();
  request.productName = ProductName(objects);
  // In find-install mode the user points at an existing folder, so no append text is offered. The
  // test has to come before FindInstall is called, because that clears the condition.
  if (!objects.conditions.Test("FindInstall"))
    request.appendText = objects.productData.Expand("{AppendToInstallLocation}");
  request.requiredBytes = objects.engine.GetRequiredSpaceOn(objects.productData, request.currentPath);
  request.canCreateShortcut = IsProductValueSet(objects.productData, "CanCreateDesktopShortcut");
  request.defaultLocation = GetInstallLocation(objects.productData);
  request.policy = GetInstallFolderPolicy(objects.productData);
  const std::string chosen = objects.folderDialogs.ChooseInstallFolder(request);
  // An empty answer is passed as null, so FindInstall still clears its condition and ends the busy
  // period. The append text was already given to the dialog in the request and is therefore not
  // passed a second time.
  if (withCallback) FindInstall(objects, chosen.empty() ? nullptr : chosen.c_str(), nullptr, true);
}

// Rewrites the caller's folder even when the answer is false: "D:/Games/Foo" comes back as
// "D:\Games\Foo\". The slashes are turned first so that a trailing '/' is not followed by a second
// separator, and the executable's name can then be added directly.
bool IsGameFolder(FlowDecisions& decisions, std::string& folder) {
  ToBackslashes(folder);
  EnsureTrailingBackslash(folder);
  const std::string executable = folder + decisions.GetGameExecutableName();
  return File::IsDirectory(folder.c_str()) && File::GetType(executable.c_str()) != File::FileTypeMissing;
}

// Warnings are filtered out first, so a list with warnings alone plays no sound, shows no box and
// keeps the earlier incomplete reason.
void ShowInstallErrors(const FlowObjects& objects, const InstallerStatusList& statuses) {
  InstallerStatusList errors;
  std::copy_if(statuses.begin(), statuses.end(), std::back_inserter(errors),
               [](const InstallerStatus& status) { return status.IsError(); });
  if (errors.empty()) return;
  PlayInstallFailedSound(objects.sounds);
  // The completion page after it leads with what the box led with.
  objects.engine.SetIncompleteReason(FirstLineShown(errors));
  ShowStatusMessages(errors, FormatLocalized("{InstallFailed}"), FormatLocalized("{OK}").c_str(), nullptr, 1);
}

// An empty list has no error and gives false.
bool ListHasError(const InstallerStatusList& statuses) {
  return std::any_of(statuses.begin(), statuses.end(), [](const InstallerStatus& status) { return status.IsError(); });
}

}  // namespace Kestrune::Installer
