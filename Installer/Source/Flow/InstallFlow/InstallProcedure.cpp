#include "Installer/Source/Flow/InstallFlow/internal/InstallProcedure.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "Installer/Source/Engine/FileList/InstallContext/InstallStateContext.h"
#include "Installer/Source/Foundation/CommandLine/CommandLine.h"
#include "Installer/Source/Foundation/FolderCleanup/FolderCleanup.h"
#include "Installer/Source/Foundation/OperatingSystem/OperatingSystem.h"
#include "Installer/Source/Foundation/Paths/Paths.h"
#include "Installer/Source/Foundation/ProductRegistry/ProductRegistry.h"
#include "Installer/Source/Engine/InstallLog/InstallLog.h"
#include "Installer/Source/Foundation/MessageLog/MessageLog.h"
#include "Installer/Source/Foundation/ProgressRangeStack/ProgressRangeStack.h"
#include "Installer/Source/State/InstallerState/InstallerState.h"
#include "Installer/Source/Engine/FileList/Uninstall/UninstallData.h"
#include "Installer/Source/Engine/InstallerEngine/InstallerEngine.h"
#include "Installer/Source/Flow/InstallFlow/FileListLoad.h"
#include "Installer/Source/Flow/InstallFlow/FlowSeams.h"
#include "Installer/Source/Flow/InstallFlow/InstallCompletion.h"
#include "Installer/Source/Engine/Progress/ProgressDisplay.h"
#include "Installer/Source/Product/InstallLocation/InstallLocation.h"
#include "Installer/Source/Product/UsageReport/UsageReport.h"
#include "Installer/Source/Engine/Repack/Jobs/JobData.h"
#include "Installer/Source/Engine/Repack/Reuse/ArchiveReuse.h"
#include "Installer/Source/Foundation/Symbols/FormatLocalized.h"
#include "Installer/Source/Foundation/Symbols/SymbolTable.h"
#include "Installer/Source/Window/MainWindow/InstallerWindow.h"
#include "Installer/Source/Window/TrayNotice/TrayNotice.h"
#include "Source/Packages/storage/StreamingStorage.h"
#include "Source/System/Debug/ErrorRecord.h"
#include "Source/System/String/String.h"

namespace Kestrune::Installer {

namespace {

constexpr std::uint64_t DiskFullMargin = 40u << 20;

// Clears a flag of the engine on every way out of the scope.
class FlagScope {
 public:
  using Setter = void (InstallerEngine::*)(bool);
  FlagScope(InstallerEngine& engine, Setter set) : engine_(engine), set_(set) { (engine_.*set_)(true); }
  ~FlagScope() { (engine_.*set_)(false); }
  FlagScope(const FlagScope&) = delete;
  FlagScope& operator=(const FlagScope&) = delete;

 private:
  InstallerEngine& engine_;
  Setter set_;
};

void Enter(ProgressRangeScope& scope, PhaseRange range) { scope.Begin(range.start, range.length); }

void PostStatusLine(const FlowObjects& objects, const char* key) {
  objects.context.PostProgressText(FormatLocalized(key));
}

void PlayFailedSoundOnUIThread(void* sounds) { PlayInstallFailedSound(*static_cast<FlowSounds*>(sounds)); }

// Takes over the copy of the objects the completion step runs with.
void CompleteOnUIThread(void* data) {
  const std::unique_ptr<const FlowObjects> objects(static_cast<const FlowObjects*>(data));
  OnInstallComplete(*objects);
}

// Runs preflight and execute; false when either stopped.
bool RunPreparingPhases(const FlowObjects& objects, InstallerStatusList& statuses) {
  InstallerEngine& engine = objects.engine;
  FileOperationList& operations = engine.GetOperations();
  InstallStateContext& context = objects.context;
  ProgressRangeScope range(objects.progress);
  Enter(range, PreflightRange);
  const bool prepared = operations.Preflight(statuses, context);
  objects.pages.ShowWaitCursor(false);
  if (!prepared) return false;
  Enter(range, ExecuteRange);
  objects.progress.StartTiming();
  InstallerState& state = objects.state;
  if (!state.SetupQueues() || !state.SetQueueLimits(LowWaterMark, HighWaterMark)) {
    statuses.push_back(
        InstallerStatus(StatusError, "Could not start the install's worker threads. (InstallerEngine::Install)"));
    return false;
  }
  FlagScope executing(engine, &InstallerEngine::SetExecuting);
  return operations.Execute(statuses, context);
}

// The outcome for the errors file when the list holds nothing to say it: a run that did not install
// must never look like a success there.
InstallerStatus UnlistedOutcome(RunOutcome outcome) {
  if (outcome == RunOutcome::Cancelled) return InstallerStatus(StatusCancelled, FormatLocalized("{InstallStopped}"));
  return InstallerStatus(StatusError, FormatLocalized("{InstallFailed}"));
}

// Scratch folders left in the game folder are removed after a successful install, but only those this
// install made: a folder of one of these names that was there before is the player's or the game's.
std::vector<std::string_view> ScratchFolderNames() { return {"temp", "Temporary", "Trash"}; }
constexpr int ScratchFolderDepth = 6;

// The folders whose scratch folders the install clears: the folder of an earlier installation, when
// one was found, and the install folder, each once.
std::vector<std::string> ScratchRoots(const FlowObjects& objects) {
  std::vector<std::string> roots;
  // An empty path names no folder: it must never become a walk from a drive's root.
  const auto add = [&roots](const std::string& path) {
    if (path.empty()) return;
    const std::string root = EnsureTrailingSeparator(path);
    if (std::none_of(roots.begin(), roots.end(),
                     [&root](const std::string& other) { return String::EqualsNoCase(other.c_str(), root.c_str()); })) {
      roots.push_back(root);
    }
  };
  const SymbolTable& symbols = objects.symbols;
  if (symbols.Has("OriginalInstallPath")) add(symbols.Expand("{OriginalInstallPath}"));
  add(objects.state.Paths().GetInstallPath());
  return roots;
}

// Every scratch folder under the roots.
std::vector<std::string> FindScratchFolders(const std::vector<std::string>& roots) {
  std::vector<std::string> found;
  for (const std::string& root : roots) {
    const std::vector<std::string> named = FindFoldersNamed(root, ScratchFolderNames(), ScratchFolderDepth);
    found.insert(found.end(), named.begin(), named.end());
  }
  return found;
}

// Removes the scratch folders that were not there before the install, and the stale copies of the
// game's "kvf" files that the system's virtual store would show in place of the installed ones.
void RemoveScratchObjects(OperatingSystem::OperatingSystemPlatform& system, const std::string& installPath,
                          const std::vector<std::string>& roots, const std::vector<std::string>& before) {
  // What stays behind only takes room: the install is whole without it.
  for (const std::string& root : roots) {
    IgnoreStatus(DeleteFoldersNamed(root, ScratchFolderNames(), ScratchFolderDepth, before),
                 "what stays behind only takes room: the install is whole without it");
  }
  const std::string virtualStore = GetVirtualStorePath(system, installPath);
  if (!virtualStore.empty())
    IgnoreStatus(DeleteFilesNamed(EnsureTrailingSeparator(virtualStore) + "KVF", "kvf", 1),
                 "what stays behind only takes room: the install is whole without it");
}

// What postflight needs from the registry is had before the commit, while the earlier version is still
// whole: a lock another process keeps would otherwise leave the new files without their registry values.
bool CheckRegistryBeforeCommit(const FlowObjects& objects, InstallerStatusList& statuses) {
  if (!objects.engine.GetOperations().ChangesRegistryInPostflight() || CheckProductRegistryChangesCanBeMade())
    return true;
  const std::string holder = DescribeRegistryLockHolder();
  const InstallerStatus stopped(StatusError, FormatLocalized("{InstallStoppedRegistryLocked} ") +
                                                 (holder.empty() ? std::string() : holder + " ") +
                                                 "(InstallerEngine::Install)");
  objects.log.AddStatus(stopped);
  statuses.push_back(stopped);
  return false;
}

void AddDownloadErrors(InstallerStatusList& statuses) {
  std::vector<Debug::ErrorRecord*> records;
  Debug::CollectErrorsWithCode(Debug::GetErrorChain(), Debug::FacilityDownload, &records);
  for (const Debug::ErrorRecord* record : records) statuses.push_back(InstallerStatus(StatusError, record->message));
}

}  // namespace

InstallerStatus InstallCommitContext::CloseHeldArchives() {
  InstallerStatus reuse = state_.Archives().ClearReuseArchives();
  const InstallerStatus patches = state_.Archives().ClearPatchArchives();
  return reuse.IsError() ? reuse : patches;
}

std::uint64_t InstallCommitContext::GetProcessedBytes() const { return state_.Counters().GetBytesCounter(); }

void InstallCommitContext::ReportCommitProgress(float fraction) { progress_.SetProgress(CommitFilesShare * fraction); }

void InstallCommitContext::AddLine(const std::string& line) { log_.AddLine(line); }

bool RunInstall(const FlowObjects& objects, InstallerStatusList& statuses) {
  InstallerEngine& engine = objects.engine;
  // The entries an earlier install's reuse scan found present say nothing about this one.
  ArchiveBitSetMap::Clear();
  const std::vector<std::string> scratchRoots = ScratchRoots(objects);
  const std::vector<std::string> scratchBefore = FindScratchFolders(scratchRoots);
  const bool prepared = RunPreparingPhases(objects, statuses);
  // Nothing takes an archive check after the execute phase: what is left of them is stopped and closed.
  engine.AbandonArchiveChecks();
  if (!prepared) return false;
  if (IsNonDestructiveRun()) {
    engine.RequestCancel();
    engine.SetNonDestructiveCheckPassed(true);
    statuses.push_back(InstallerStatus(
        StatusCancelled, "Installation completed successfully in non-destructive mode. All changes have been undone."));
    return false;
  }
  // Not in a non-destructive run: it changes nothing, and taking the lock could leave its file behind.
  if (!CheckRegistryBeforeCommit(objects, statuses)) return false;
  // The commit begins once nobody is being asked whether to stop, and never after a Stop: from here on
  // the install can no longer be stopped.
  if (!engine.LockCancelForCommit()) return false;
  engine.DisplaySlot().Get().DisableCancel();
  FlagScope cancelLocked(engine, &InstallerEngine::SetCancelLocked);
  ConflictManager& manager = objects.conflicts;
  ProgressRangeStack& progress = objects.progress;
  ProgressRangeScope range(progress);
  Enter(range, CommitRange);
  InstallCommitContext commit(objects.state, progress, objects.log);
  // Every job has ended: the blocks their buffers kept go back to the system before the commit's own
  // bookkeeping (a few hundred bytes a file) takes its room.
  JobBufferPool::Drain();
  // Nothing can be done while the files move into place: not even a cancel.
  objects.pages.ShowWaitCursor(true);
  const bool committed = manager.CommitFiles(statuses, commit);
  objects.pages.ShowWaitCursor(false);
  if (!committed) return false;
  progress.SetProgress(CommitFilesShare);
  manager.LogChanges(commit);
  progress.SetProgress(1.0f);
  // The committed files are the game's now; from here a failure is reported, never undone. What
  // postflight replaces is kept in the commit's journal until FinishCommit, so a crash before it takes
  // back the files and these changes together.
  Enter(range, PostflightRange);
  InstallerStatusList missing;
  const bool postflightDone = engine.GetOperations().Postflight(missing, objects.context);
  // Changes made in postflight record their undo only once made: those records join the committed
  // uninstall description now.
  const InstallerStatus records = AddLateUninstallRecords(engine.GetOperations());
  if (records.GetLevel() >= StatusWarning) {
    objects.log.AddStatus(records);
    missing.push_back(records);
  }
  if (!postflightDone) {
    const InstallerStatus warning(StatusWarning, FormatLocalized("{FilesMayBeLeftBehind} (InstallerEngine::Install)"));
    objects.log.AddStatus(warning);
    missing.push_back(warning);
  }
  const bool finished = manager.FinishCommit(statuses, commit);
  // A change that could not be made leaves the game without it: the install failed, and says what is
  // missing.
  if (!missing.empty()) {
    const InstallerStatus failure(StatusError,
                                  FormatLocalized("{InstalledButChangesNotMade} (InstallerEngine::Install)"));
    objects.log.AddStatus(failure);
    statuses.push_back(failure);
    statuses.insert(statuses.end(), missing.begin(), missing.end());
    return false;
  }
  if (!finished) return false;
  RemoveScratchObjects(objects.context.Objects().operatingSystem, objects.state.Paths().GetInstallPath(), scratchRoots,
                       scratchBefore);
  range.End();
  progress.SetProgress(1.0f);
  return true;
}

void FlushInstallLog(const FlowObjects& objects, InstallerStatusList& statuses) {
  InstallLog& log = objects.log;
  if (!objects.conflicts.IsCommitted() || log.IsEmpty()) return;
  const std::string path = GetInstallLogPath(objects.productData, objects.state.Paths().GetInstallPath());
  if (path.empty()) return;
  // The install stands without its log: a log that could not be read or written is a warning.
  const InstallerStatus written = log.WriteEntry(path);
  if (written.GetLevel() >= StatusWarning)
    statuses.push_back(InstallerStatus(StatusWarning, written.GetMessage(), written.GetDetail()));
  log.Clear();
}

namespace {

// The procedure up to the completion step, with the engine busy.
void InstallAndReport(const FlowObjects& objects) {
  InstallerEngine& engine = objects.engine;
  FlagScope busy(engine, &InstallerEngine::SetInstallRunning);
  objects.pages.ShowWaitCursor(true);
  while (engine.GetUnpackState() == Unpacking) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  engine.DisplaySlot().Get().Show();
  PostStatusLine(objects, "{PreparingToInstall}");

  // Only streaming runs report their install; the others keep the values of their start-up.
  const bool streaming = Streaming::IsStreamingEnabled();
  UsageReport& report = objects.report;
  if (streaming) report.ReportInstallStage();
  InstallerStatusList statuses;
  const bool succeeded = RunInstall(objects, statuses);
  engine.SetInstallSucceeded(succeeded);
  if (streaming) {
    report.ReportInstallResult(succeeded, engine.IsCancelRequested());
    report.ReportInstallTime();
  }
  std::string title;
  if (succeeded) {
    title = FormatLocalized("{InstalledWithWarnings}");
    FlushInstallLog(objects, statuses);
    PostStatusLine(objects, "{InstallSuccessful}");
    // For a user who switched to another program meanwhile.
    ShowTrayBalloon(objects.context.Objects().shell, objects.window, GetProductTitle(objects.productData),
                    FormatLocalized("{InstallSuccessful}"));
  } else {
    // A step that failed asked for the cancel that stopped the rest: the install failed, nobody stopped it.
    const auto isFailure = [](const InstallerStatus& status) { return status.GetLevel() == StatusError; };
    engine.SetInstallFailed(std::any_of(statuses.begin(), statuses.end(), isFailure));
    // The box leads with the cause: a disk too full, else the failures before what came of them.
    std::stable_partition(statuses.begin(), statuses.end(), isFailure);
    const InstallerStatus space =
        CheckDiskSpace(objects.state.Paths().GetInstallPath(), objects.productData.Expand("{DisplayProductName}"),
                       "{DiskIsTooFullFor%s}", DiskFullMargin);
    if (space.GetLevel() >= StatusWarning) {
      statuses.insert(statuses.begin(), space);
      objects.log.AddStatus(space);
    }
    PostStatusLine(objects, streaming ? "{StoppingInstallation}" : "{CleaningUp}");
    UndoCreatedObjects(objects.conflicts, objects.state, statuses);
    // A non-destructive run passes only when undoing left nothing wrong behind.
    if (std::any_of(statuses.begin(), statuses.end(),
                    [](const InstallerStatus& status) { return status.GetLevel() == StatusError; })) {
      engine.SetNonDestructiveCheckPassed(false);
    }
    const bool stopped = engine.IsCancelRequested() && !engine.HasInstallFailed();
    if (!stopped) CallOnUIThread(&PlayFailedSoundOnUIThread, &objects.sounds, true);
    // A streaming run that ends early has stopped, whatever the cause.
    title = FormatLocalized(streaming || stopped ? "{InstallStopped}" : "{InstallFailed}");
    FlushInstallLog(objects, statuses);
    if (statuses.empty()) statuses.push_back(UnlistedOutcome(engine.GetRunOutcome()));
  }
  objects.pages.ShowWaitCursor(false);
  if (!statuses.empty()) {
    AddDownloadErrors(statuses);
    // The completion page leads with what the box led with.
    if (!succeeded) engine.SetIncompleteReason(FirstLineShown(statuses));
    ShowStatusMessages(statuses, title, FormatLocalized("{OK}").c_str(), nullptr, 1);
  } else if (IsUnattended()) {
    ShowResultBox(InstallerStatus(StatusInformation, FormatLocalized("{InstallSuccessful}")),
                  FormatLocalized("{Installer}"), FormatLocalized("{OK}").c_str(), nullptr, 1);
  }
  // Before the busy flag drops: a stop request's close that runs later must not take this install's
  // end for a page without one.
  engine.SetInstallEndedByStop(engine.IsStopRequested());
}

}  // namespace

void InstallProcedure(const FlowObjects& objects) {
  InstallAndReport(objects);
  // The completion step runs after this thread has ended, with a copy of the objects of its own. Without
  // a window there is no UI thread to post to; the attempt must still end.
  auto completion = std::make_unique<FlowObjects>(objects);
  if (CallOnUIThread(&CompleteOnUIThread, completion.get(), false)) {
    completion.release();  // the UI thread's now
  } else {
    OnInstallComplete(objects);
  }
}

}  // namespace Kestrune::Installer
