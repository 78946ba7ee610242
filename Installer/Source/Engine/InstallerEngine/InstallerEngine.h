// InstallerEngine: the one controller of an install run. It owns the operations of the loaded file list
// and holds the flags through which the page front end, the install thread, the phase runs, the repack
// driver and the jobs agree on what is happening: whether a flow runs, whether a stop was asked for and
// may still be honoured, whether the UI data is unpacked, and how the install ended. It is also the
// one place where a thread that produced jobs waits for them (WaitForJobs): it collects the statuses
// the jobs queued and stops every job once one of them failed. Its progress display slot holds the
// display the run's install talks to.
//
// Thread safety: every flag is an atomic, read and written from any thread. The operation list, the
// per-run reset and Shutdown belong to the thread that runs the flow (REQUIRES external
// synchronization); WaitForJobs and AbortJobs are called by one producing thread at a time.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "Installer/Source/State/InstallerState/InstallerState.h"
#include "Installer/Source/Engine/FileList/ArchiveChecks/ArchiveChecks.h"
#include "Installer/Source/Engine/FileList/Operations/FileOperationList.h"
#include "Installer/Source/Engine/FileList/Operations/InstallRun.h"
#include "Installer/Source/Engine/Progress/ProgressDisplay.h"
#include "Installer/Source/Product/MessageChannel/CommChannelClient.h"
#include "Installer/Source/Foundation/Status/InstallerStatus.h"

namespace Kestrune::Process {
class ProcessPlatform;
}

namespace Kestrune::Sockets {
class SocketPlatform;
}

namespace Kestrune::Installer {

class Conditions;
class ConflictManager;
class InstallLog;
class InstallerProductData;
class ProgressRangeStack;

// What the resets of the run and of an attempt empty beside the engine's own state; each outlives the
// engine's use of it.
struct EngineResets {
  Conditions& conditions;  // the per-run conditions
  ProgressRangeStack& progressRanges;
  ConflictManager& conflicts;
  InstallLog& log;
};

// How a run ended, for the completion step, the exit status and the usage report (values as reported).
enum class RunOutcome : std::int32_t {
  Installed = 1,
  Cancelled = 2,
  Failed = 3,   // failed, or never got to the end
  Checked = 4,  // a non-destructive run went through the execute phase and undid every change
  Left = 5,     // no install was attempted: the person left before installing
};

// UI-data unpack states; they move forward once per process.
enum UnpackState : std::int32_t {
  UnpackNotStarted = 0,
  Unpacking = 1,
  Unpacked = 2,
};

// The decimal number the whole text spells, or nothing when the text is empty, holds anything but the
// digits 0-9, or names a number above 2^64 - 1.
std::optional<std::uint64_t> ParseDecimalU64(std::string_view text);

class InstallerEngine : public InstallRun, public ChannelOwner {
 public:
  // How long a waiter sleeps at most without a wake-up from the pools: a stop asked for on another
  // thread is seen within this time.
  static constexpr std::uint32_t WakeTimeoutMilliseconds = 10;

  // An engine over `state`, whose job controller and status queue the jobs of the run use, that hears
  // the system's stop requests through `processes`.
  InstallerEngine(InstallerState& state, Process::ProcessPlatform& processes);
  InstallerEngine(const InstallerEngine&) = delete;
  InstallerEngine& operator=(const InstallerEngine&) = delete;

  FileOperationList& GetOperations() { return operations_; }
  // The display the install talks to (the one that does nothing until a display is installed).
  ProgressDisplaySlot& DisplaySlot() { return displaySlot_; }

  // --- Cancel ---
  // Unless cancelling is locked: sets the cancel flag, which stays set until ResetRunState, disables
  // the progress display's cancel control, and ends the waits at a hold (jobs that look at the cancel
  // between their blocks, the install thread) at once; held pools start nothing until resumed. While
  // locked (commit and postflight) nothing changes.
  void RequestCancel() override;
  bool IsCancelRequested() const override { return cancelRequested_.load(); }
  void SetCancelLocked(bool locked) { cancelLocked_.store(locked); }
  bool IsCancelLocked() const { return cancelLocked_.load(); }
  // True once the system asked the process to stop (Process::IsStopRequested).
  bool IsStopRequested() const;

  // --- Holding the install while the person decides whether to stop it ---
  // Holds the install: no job starts, a running job waits before its next block, the phases start no
  // further operation and the commit does not begin, until ResumeInstall or a cancel. Holds nest. False,
  // holding nothing, once cancelling is locked: the commit has begun and the install can no longer be
  // stopped.
  bool HoldInstall();
  // Lifts one hold; the last one lets the install go on where it stood.
  void ResumeInstall();
  bool IsInstallHeld() const;
  // On the install thread between two steps: returns once the install is not held; false when a stop
  // was asked for (a stop request of the system, Process::IsStopRequested, becomes a cancel here).
  bool WaitWhileHeld() override;
  // On the install thread before the commit: waits while the install is held; then, unless a stop was
  // asked for (false, nothing locked), locks cancelling (true) until SetCancelLocked(false). A cancel
  // asked for from then on is ignored, and a hold refused.
  bool LockCancelForCommit();

  // --- Jobs ---
  // Waits for the jobs on the installer's pools, sleeping on the controller's wake-up, and returns the
  // worst status they queued (ties keep the later message and the first code); a requested cancel
  // counts as a cancelled status, and so does a stop request of the system (Process::IsStopRequested),
  // which it turns into a cancel request. At level 3 or more every job is stopped (CancelAndWait) before it
  // returns, and the pools stay stopped until their queues are set up again. Once the pools are idle
  // the queue is drained one last time, so a status queued by the last job is never left behind. In
  // producer mode it returns, after the same drain and cancel test, as soon as the pools' load is at
  // or below the low water mark. While it waits, and once more at its end, it applies the jobs'
  // progress when the execute phase lets it (JobProgress::ApplyWhileWaiting).
  InstallerStatus WaitForJobs(bool producerMode) override;
  // Stops every job, returns once none runs any more, and drops the statuses they queued.
  void AbortJobs() override;

  // --- Archive checks ---
  // The signature checks that the conflict check of the archive elements begins and their Execute
  // takes. An attempt's checks end with it (EndAttempt, ResetAttemptState, Shutdown): whatever the
  // elements did not take is stopped and closed. The install thread lets them go once the execute
  // phase is over (AbandonArchiveChecks).
  ArchiveChecks* GetArchiveChecks() override { return &archiveChecks_; }
  void AbandonArchiveChecks() { archiveChecks_.Abandon(); }

  // --- Flags of the run ---
  // A main flow or the install procedure runs.
  bool IsInstallRunning() const { return busy_.load(); }
  void SetInstallRunning(bool running) { busy_.store(running); }
  // The install thread ended with a stop request in: its completion ends the run and tells its outcome.
  bool HasInstallEndedByStop() const { return endedByStop_.load(); }
  void SetInstallEndedByStop(bool ended) { endedByStop_.store(ended); }
  // The execute phase runs.
  bool IsExecuting() const { return executing_.load(); }
  void SetExecuting(bool executing) { executing_.store(executing); }
  // The main flow handed over to the install thread.
  bool IsInstallStarted() const { return installStarted_.load(); }
  void SetInstallStarted(bool started) { installStarted_.store(started); }
  // The error list box is open (the boxes keep this themselves while one is shown).
  bool IsErrorBoxShown() const;
  // The result of the last install.
  bool HasInstallSucceeded() const { return installSucceeded_.load(); }
  void SetInstallSucceeded(bool succeeded) { installSucceeded_.store(succeeded); }
  // The last install was a non-destructive run that found nothing wrong and undid all it did.
  bool HasNonDestructiveCheckPassed() const { return nonDestructiveCheckPassed_.load(); }
  void SetNonDestructiveCheckPassed(bool passed) { nonDestructiveCheckPassed_.store(passed); }
  // The last install failed of a fault of its own: the cancel a failing step asks for, to stop the rest,
  // is no stop that a person or the system asked for.
  bool HasInstallFailed() const { return installFailed_.load(); }
  void SetInstallFailed(bool failed) { installFailed_.store(failed); }
  // Why the last install did not finish, as the first line of the box that told it; empty after an
  // install, or when no box told anything. The completion page shows it.
  std::string GetIncompleteReason() const;
  void SetIncompleteReason(std::string_view reason);
  std::int32_t GetUnpackState() const { return unpackState_.load(); }
  void SetUnpackState(UnpackState state) { unpackState_.store(state); }
  bool IsSoundMuted() const { return soundMuted_.load(); }
  void SetSoundMuted(bool muted) { soundMuted_.store(muted); }

  // How the run ended, from the success and cancel flags alone (an empty status list proves nothing):
  // Installed when the install succeeded, which means it committed (a cancel asked for after the
  // execute phase is no longer honoured), else Checked when a non-destructive run passed, else
  // Cancelled when a stop was asked for and the install did not fail of its own, else Failed.
  RunOutcome GetRunOutcome() const;

  // --- Attempts ---
  // An install attempt begins (the main flow took the busy flag). When an earlier attempt began since the
  // run state was last reset, what it left goes first (ResetAttemptState) and true is returned: the file
  // list must then be loaded again, so this attempt installs as the first one did.
  bool BeginAttempt(const EngineResets& resets);
  // The attempt under way ended (the completion step): its outcome is the run's unless another follows,
  // and its archive checks are let go. Nothing else when no attempt is under way.
  void EndAttempt();
  // A file-list load that gave up (refused, or cancelled at one of its questions) is an attempt even where
  // no install flow began one, as on the folder page: the run then ends with its outcome, not as left.
  void CountGivenUpLoadAsAttempt() { attemptUnderWay_.store(true); }
  // What the whole run ends with: the outcome of the attempt under way, else of the last one that ended,
  // else Left. Resets of the run state do not change it.
  RunOutcome GetFinalOutcome() const;

  // --- The partner process ---
  // A partner process may follow the install over the local message channel, reached through
  // `sockets`. The engine keeps the client once it connected (false, keeping none, otherwise).
  bool ConnectPartner(Sockets::SocketPlatform& sockets, const char* host, std::uint16_t port);
  bool IsPartnerConnected() const { return partnerConnected_.load(); }
  // Told by the client when the connection dropped: unless cancelling is locked, the partner counts as
  // gone and the install is cancelled (RequestCancel); while locked nothing changes.
  void OnChannelLost() override;
  // Forward the progress numbers, or a status text (no flags, empty status detail), while a partner is
  // connected; nothing otherwise.
  void SendProgressToPartner(std::uint32_t percentage, std::uint32_t value);
  void SendStatusToPartner(const std::string& text);
  // Forwards an error list as one text with its kind, the repair flag and a status detail (hidden
  // error lists), while a partner is connected.
  void SendErrorListToPartner(const std::string& text, std::uint32_t kind, bool repair, const StatusDetail& detail);
  // Tells the partner whether a launch at shutdown is armed here (the question carries the negation);
  // true when the partner answered yes, false without a partner.
  bool TellPartnerLaunchArmed(bool armed);

  // --- Run state ---
  // Per run, in this order: the per-run conditions of `resets` and the installer state are emptied, then
  // ResetAttemptState. Busy, executing, the cancel lock, the unpack state, the partner and the final
  // outcome keep their values.
  void ResetRunState(const EngineResets& resets);
  // What an ended attempt leaves, in this order: the archive checks are let go, the progress range
  // stack, the conflict manager and the installation log of `resets`, the status queue and the operation
  // list are emptied; then the cancel, success, non-destructive check and install-started flags and the
  // incomplete reason are cleared. The conditions and the installer state (the install folder chosen for
  // the next attempt) stay: the completion step has reset them.
  void ResetAttemptState(const EngineResets& resets);
  // Lets the archive checks go, empties the operation list, then resets the installer state.
  void Shutdown();

  // --- Product facts ---
  // The value "RequiredSpace" of `productData` when it is defined and spells a decimal number; else the
  // operation list's total (a value that does not read as a number is not trusted).
  std::uint64_t GetRequiredSpace(const InstallerProductData& productData) const;
  // What the install needs free on the volume of `folder` (a program path; its nearest existing folder
  // tells the volume) so that no write of it meets a full disk: the operations' bytes in whole blocks of
  // that volume (FileOperationList::GetRequiredVolumeBytes), a margin for what it writes besides them
  // (the commit's journal, the logs, the registry files, a sixty-fourth more and 64 blocks), and never
  // less than GetRequiredSpace(productData).
  std::uint64_t GetRequiredSpaceOn(const InstallerProductData& productData, std::string_view folder) const;
  // The registry value "Logging" under "Kestrune Downloader" of the current user, read once; 0 when it
  // cannot be read.
  std::int32_t GetLoggingOptions();
  // Sets each comma-separated condition of the text in `conditions` for this run, up to the first empty
  // field.
  static void ApplyConditionsString(Conditions& conditions, std::string_view text);

 private:
  // WaitWhileHeld with holdLock_ held by `lock`, which holds it again on return.
  bool WaitWhileHeld(std::unique_lock<std::mutex>& lock);
  // Drains the status queue into `result`, merges a cancelled status when a stop was asked for, and at
  // level 3 or more stops every job; true when it did.
  bool CollectStatuses(InstallerStatus& result);

  FileOperationList operations_;
  InstallerState& state_;
  Process::ProcessPlatform& processes_;
  ProgressDisplaySlot displaySlot_;

  std::atomic<bool> cancelRequested_{false};
  std::atomic<bool> installStarted_{false};
  std::atomic<bool> busy_{false};
  std::atomic<bool> endedByStop_{false};
  std::atomic<bool> executing_{false};
  std::atomic<bool> installSucceeded_{false};
  std::atomic<bool> nonDestructiveCheckPassed_{false};
  std::atomic<bool> installFailed_{false};
  mutable std::mutex reasonLock_;
  std::string incompleteReason_;  // guarded by reasonLock_
  std::atomic<bool> cancelLocked_{false};
  // Orders cancels, holds and the cancel lock: a stop and the start of the commit never cross.
  mutable std::mutex holdLock_;
  std::condition_variable holdChanged_;
  int holds_ = 0;
  std::atomic<std::int32_t> unpackState_{UnpackNotStarted};
  std::atomic<bool> soundMuted_{false};
  // An attempt began since the run state was last reset.
  std::atomic<bool> attemptLeftState_{false};
  std::atomic<bool> attemptUnderWay_{false};
  std::atomic<RunOutcome> lastAttemptOutcome_{RunOutcome::Left};

  // Declared after the flags: destroyed first, so its read thread ends while they still exist.
  std::unique_ptr<CommChannelClient> partner_;
  std::atomic<bool> partnerConnected_{false};

  std::once_flag loggingOptionsRead_;
  std::int32_t loggingOptions_ = -1;

  // Declared last: destroyed first, so its threads end while the flags they look at still exist.
  ArchiveChecks archiveChecks_{*this, processes_};
};

// The process's engine, over GetInstallerState(), made on first use and destroyed at exit.
InstallerEngine& GetInstallerEngine();

}  // namespace Kestrune::Installer
