#include "Installer/Source/Flow/InstallFlow/InstallFlow.h"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "Installer/Source/Foundation/CommandLine/CommandLine.h"
#include "Installer/Source/Foundation/DataFolders/DataFolders.h"
#include "Installer/Source/Foundation/Conditions/Conditions.h"
#include "Installer/Source/Engine/InstallLog/InstallLog.h"
#include "Installer/Source/Foundation/MessageLog/MessageLog.h"
#include "Installer/Source/Foundation/OperatingSystem/OperatingSystem.h"
#include "Installer/Source/Foundation/Paths/Paths.h"
#include "Installer/Source/Foundation/ProductRegistry/ProductRegistry.h"
#include "Installer/Source/Foundation/ProgressRangeStack/ProgressRangeStack.h"
#include "Installer/Source/Foundation/App/StartupValues.h"
#include "Installer/Source/State/InstallerState/InstallerState.h"
#include "Installer/Source/Engine/Commit/ConflictManager.h"
#include "Installer/Source/Engine/FileList/InstallFolder/InstallFolder.h"
#include "Installer/Source/Engine/FileList/InstallFolder/InstallPathCheck.h"
#include "Installer/Source/Engine/Commit/CommitJournal.h"
#include "Installer/Source/Engine/InstallerEngine/InstallerEngine.h"
#include "Installer/Source/Flow/InstallFlow/FileListLoad.h"
#include "Installer/Source/Flow/InstallFlow/FlowSeams.h"
#include "Installer/Source/Flow/InstallFlow/InstallCompletion.h"
#include "Installer/Source/Flow/InstallFlow/internal/InstallProcedure.h"
#include "Installer/Source/Product/InstallLocation/InstallLocation.h"
#include "Installer/Source/Product/UsageReport/UsageReport.h"
#include "Installer/Source/Foundation/Symbols/FormatLocalized.h"
#include "Installer/Source/Foundation/Symbols/SymbolTable.h"
#include "Installer/Source/Window/MainWindow/InstallerWindow.h"
#include "Installer/Source/Engine/FileList/InstallContext/InstallStateContext.h"
#include "Installer/Source/Flow/InstallFlow/FlowObjects.h"
#include "Source/System/Shell/ShellLinks.h"

namespace Kestrune::Installer {

namespace {

// Holds the engine's busy flag for the flow; a flow that hands over to the install thread passes the
// flag on instead of clearing it.
class BusyScope {
 public:
  explicit BusyScope(InstallerEngine& engine) : engine_(engine) { engine_.SetInstallRunning(true); }
  ~BusyScope() {
    if (held_) engine_.SetInstallRunning(false);
  }
  BusyScope(const BusyScope&) = delete;
  BusyScope& operator=(const BusyScope&) = delete;
  void HandOver() { held_ = false; }

 private:
  InstallerEngine& engine_;
  bool held_ = true;
};

class JournalLog : public LogLineSink {
 public:
  explicit JournalLog(InstallLog& log) : log_(log) {}
  void AddLine(const std::string& line) override { log_.AddLine(line); }

 private:
  InstallLog& log_;
};

// The folders made for the journal this attempt, and their stand-in.
JournalFolders journalFolders;
// Held from before the flow looks at the install folder until the attempt has ended.
JournalClaim journalClaim;

std::string JournalFolder(InstallStateContext& context) {
  std::string folder;
  if (!context.GetNamedFolder(NamedLocation::AppDataCommon, &folder) || folder.empty()) return {};
  if (folder.back() != '\\' && folder.back() != '/') folder.push_back('\\');
  return folder + "Kestrune Entertainment\\Install Journals";
}

// Nothing of the install can begin while the folder cannot be written.
InstallerStatus CannotWrite(const std::string& folder, const std::string& installPath) {
  return InstallerStatus(StatusError,
                         FormatLocalized("The folder %s cannot be written, so the installer cannot begin its install "
                                         "into %s. Make the folder writable (the installer's prefix may be "
                                         "read-only) and try again. (BeginInstallFlow)",
                                         folder, installPath),
                         StatusDetail(StatusCodeAccessDenied, nullptr));
}

// Claims the install folder, puts right an unfinished commit into it, then journals this run's commit.
// An error when another run works in the folder (after waiting a while for it) or the earlier commit
// cannot be put right (nothing may then be made over it).
InstallerStatus PrepareCommitJournal(const FlowObjects& objects) {
  const std::string folder = JournalFolder(objects.context);
  if (folder.empty()) return InstallerStatus();
  const std::string& installPath = objects.state.Paths().GetInstallPath();
  const std::string path = CommitJournalPath(folder, installPath);
  // A non-destructive run claims the folder as any run does, and leaves no lock file behind.
  const Process::OwnerLockFile lockFile =
      IsNonDestructiveRun() ? Process::OwnerLockFile::OpenOrCreateTemporary : Process::OwnerLockFile::OpenOrCreate;
  OperatingSystem::OperatingSystemPlatform& system = objects.context.Objects().operatingSystem;
  const std::string lockFolder = GetLockFolder(system);
  switch (journalClaim.Take(objects.processes, lockFolder, path, JournalClaim::WaitMilliseconds, lockFile)) {
    case Process::OwnerLockResult::Taken: break;
    case Process::OwnerLockResult::Held:
      return InstallerStatus(StatusError, FormatLocalized("Another installer is installing into %s. Please try again "
                                                          "once it has ended. (BeginInstallFlow)",
                                                          installPath));
    default:
      // No lock can be made where every run makes it: the folder (most often the whole prefix) is read-only.
      return CannotWrite(lockFolder.empty() ? GetWindowsFolder(system) + "Temp\\" : lockFolder, installPath);
  }
  // A stand-in beside the claim names the journal's folders until the journal does.
  const std::string& staging = lockFolder;
  JournalLog log(objects.log);
  const InstallerStatus recovered = RecoverInterruptedCommit(path, log, staging);
  if (recovered.IsError()) return recovered;
  const InstallerStatus made = MakeJournalFolders(path, staging, &journalFolders);
  if (made.IsError()) {
    const std::string parent = EnsureTrailingSeparator(FindExistingFolder(folder));
    return CanCreateFolderIn(objects.processes, parent) ? made : CannotWrite(parent, installPath);
  }
  objects.conflicts.SetJournalPath(path, journalFolders);
  return InstallerStatus();
}

// The folder under the base registry key, when the conditions ask for it; false once it was refused.
bool TakeBaseRegistryFolder(const FlowObjects& objects) {
  InstallerProductData& product = objects.productData;
  if (!objects.conditions.Test("SetInstallPathToBaseReg") || !product.Has("BaseInstallRegistryKey")) return true;
  std::string folder =
      ReadPathFromRegistry(product.Expand("{BaseInstallRegistryKey}"), ProductRegistryLocalMachineOnly);
  // Nothing recorded, or the folder is gone: the repair has nowhere to go (the bare separator left would
  // name the root of the drive).
  if (folder.empty()) {
    ShowInstallErrors(objects, {ErrorStatus(FormatLocalized("{DunmarrowhollowNotInstalled}"))});
    return false;
  }
  if (folder.back() != '\\') folder.push_back('\\');
  if (FindInstall(objects, folder.c_str(), nullptr, false)) return true;
  PlayInstallFailedSound(objects.sounds);
  return false;
}

// The redistributable runtime the game needs, installed quietly beside the game: started through the
// shell, neither waited for nor checked. The shell of this system has nothing to run it with, so the
// start is what it keeps of it (like the start itself, unchecked); keeping a line takes no time, so it
// needs no thread of its own.
void RunPrerequisiteInstaller(Shell::ShellPlatform& shell) {
  const std::string program = GetInstallerTempFolder() + "vcredist_x86.exe";
  (void)shell.RecordNotice("shell-open " + program + " [" + PrerequisiteInstallerParameters + "]");
}

// Takes over the copy of the objects the flow made for the thread.
int InstallProcedureThread(void* data) {
  const std::unique_ptr<const FlowObjects> objects(static_cast<const FlowObjects*>(data));
  InstallProcedure(*objects);
  return 0;
}

}  // namespace

void ReleaseCommitJournalFolder() {
  // Only folders that are empty go: a journal left for the next run, or another install's, keeps its folder.
  ReleaseJournalFolders(std::exchange(journalFolders, {}));
  journalClaim.Release();
}

void BeginInstallFlow(const FlowObjects& objects, std::string_view conditionsText) {
  // Every press starts the runtime's installer, also one that starts nothing else; a non-destructive
  // run, which must leave the system as it was, starts nothing that it cannot undo.
  if (!IsNonDestructiveRun()) RunPrerequisiteInstaller(objects.context.Objects().shell);
  InstallerEngine& engine = objects.engine;
  if (engine.IsInstallRunning()) return;
  BusyScope busy(engine);
  Conditions& conditions = objects.conditions;
  // A page that leads past a declined licence installs nothing: the completion step tells the decline.
  if (conditions.Test(EulaDeclinedCondition)) {
    OnInstallComplete(objects);
    return;
  }
  // Another attempt installs as the first one did: what the earlier one left is gone, and the file list
  // is loaded afresh (its operations hold the earlier attempt's folder and statuses).
  if (engine.BeginAttempt(EngineResetsOf(objects))) conditions.Set("OptionsChanged", true);
  ForgetErrorsShown();
  InstallerEngine::ApplyConditionsString(conditions, conditionsText);
  if (conditions.Test("OptionsChanged") || !conditions.Test("FileListFirstTimeLoaded")) {
    if (LoadFileList(objects).IsError()) return;
    conditions.Set("OptionsChanged", false);
    conditions.SetForRound("OptionsChanged", false);
    conditions.Set("FileListFirstTimeLoaded", true);
  }
  // A refused destination stops the flow: installing anywhere else is not what was asked for.
  const std::string destination = GetStartupInstallPath();
  if (!destination.empty() && !FindInstall(objects, destination.c_str(), nullptr, true)) {
    OnInstallComplete(objects);
    return;
  }
  InstallerState& state = objects.state;
  // A streaming install has no folder of its own: the user picks one, or nothing is installed.
  if (destination.empty() && IsStreamingInstall()) {
    ChooseInstallLocation(objects, true);
    if (state.Paths().GetInstallPath().empty()) {
      OnInstallComplete(objects);
      return;
    }
  }
  if (!TakeBaseRegistryFolder(objects)) {
    OnInstallComplete(objects);
    return;
  }

  const std::uint32_t shortcut = state.Counters().GetDesktopShortcutChoice() ? DesktopShortcutOption : 0;
  state.Counters().SetOptionFlags((state.Counters().GetOptionFlags() & ~DesktopShortcutOption) | shortcut);

  InstallerStatusList statuses;
  const InstallerStatus journal = PrepareCommitJournal(objects);
  if (journal.GetLevel() >= StatusWarning) statuses.push_back(journal);
  if (!journal.IsError()) engine.GetOperations().ConflictCheck(statuses, objects.context);
  if (!ListHasError(statuses)) {
    // Permissions are not undone, so a non-destructive run leaves them as they are.
    if (IsVistaOrLater(objects.context.Objects().operatingSystem) && !IsNonDestructiveRun())
      IgnoreStatus(
          GrantInstallFolderPermissions(objects.context.Objects().systemChanges, state.Paths().GetInstallPath()),
          "permissions only widen access; the install goes on without them");
    objects.conflicts.CreateAllObjects(statuses);
  }
  if (ListHasError(statuses)) {
    ShowInstallErrors(objects, statuses);
    OnInstallComplete(objects);
    return;
  }
  if (!statuses.empty() &&
      ShowStatusMessages(statuses, FormatLocalized("{ConflictWarning}"), FormatLocalized("{Install}").c_str(),
                         FormatLocalized("{Cancel}").c_str(), 1) != 1) {
    OnInstallComplete(objects);
    return;
  }
  const std::string logPath = GetInstallLogPath(objects.productData, objects.state.Paths().GetInstallPath());
  if (!logPath.empty()) {
    IgnoreStatus(objects.log.Open(logPath), "a log that cannot be read is reported when its entry would be written");
  }

  engine.SetInstallStarted(true);
  // The thread works on a copy of the objects, whose page view stays while it runs.
  auto thread = std::make_unique<FlowObjects>(objects);
  if (!RunOnNewThread(&InstallProcedureThread, thread.get())) {
    ShowInstallErrors(objects,
                      {InstallerStatus(StatusError, "Could not start the install thread. (BeginInstallFlow)")});
    OnInstallComplete(objects);
    return;
  }
  thread.release();  // the thread's now
  busy.HandOver();
}

}  // namespace Kestrune::Installer
