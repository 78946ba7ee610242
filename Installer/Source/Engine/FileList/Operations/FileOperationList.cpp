/*
 * Drives a list of operations through one phase at a time. Each public phase method hands its
 * phase to Run, which calls the matching step on the operations in order and passes every status
 * to a single ResultHandler. A refusal from the handler leaves through Stop; a run that gets past
 * the last operation waits for the jobs and then closes the archives. The disk-space run also
 * fills in the total and rescales the weights once its steps have succeeded.
 */
#include "Installer/Source/Engine/FileList/Operations/FileOperationList.h"

#include <algorithm>
#include <cstdlib>
#include <limits>

#include "Installer/Source/Foundation/CommandLine/CommandLine.h"
#include "Installer/Source/Foundation/ProgressRangeStack/ProgressRangeStack.h"
#include "Installer/Source/Foundation/Symbols/FormatLocalized.h"
#include "Source/Packages/storage/StreamingStorage.h"

namespace Kestrune::Installer {

namespace {

// Decides, status by status, whether a phase run goes on, and reports what the caller must see.
class ResultHandler {
 public:
  ResultHandler(InstallerStatusList& statuses, OperationContext& context) : statuses_(statuses), context_(context) {}

  // Returns whether the run may go on. The order matters: a pending cancel is merged in first,
  // then an error may be demoted, and only the resulting level decides what is listed and logged.
  bool Handle(InstallerStatus status) {
    bool goOn = !cancelReported_;
    // A status that is already cancelled keeps its own message, and the flag keeps the cancel
    // message from being added twice in one run.
    if (!cancelReported_ && context_.GetRun().IsCancelRequested() && status.GetLevel() != StatusCancelled) {
      cancelReported_ = true;
      status.Merge(CancelledStatus(
          FormatLocalized(Streaming::IsStreamingEnabled() ? "{InstallationHalted}" : "{InstallCanceled}")));
    }
    if (status.GetLevel() >= StatusError) {
      // Demotion lowers the level before the listing test below, so the error reaches the log but
      // not the caller's list. A cancelled status is never demoted.
      if (status.GetLevel() == StatusError && context_.IsNonfatal()) {
        status.Merge(LogStatus(status.GetMessage()));
      } else {
        goOn = false;
      }
    }
    if (status.GetLevel() == StatusWarning || status.GetLevel() == StatusError) statuses_.push_back(status);
    context_.AddLogStatus(status);
    return goOn;
  }

 private:
  InstallerStatusList& statuses_;
  OperationContext& context_;
  bool cancelReported_ = false;
};

// The operation's step inside its slice of the progress.
template <typename Step>
InstallerStatus InsideProgressSlice(FileOperation& operation, OperationContext& context, Step step) {
  // An operation may decline a slice and leave this false; popping then would remove a range that
  // belongs to someone else.
  bool pushed = false;
  operation.BeginProgress(context, &pushed);
  InstallerStatus status = step();
  if (pushed) context.GetProgress().Pop();
  return status;
}

// Only the status of Execute is given the operation's line. What the waits return is merged in
// without it, and a warning from the first wait survives into the result.
InstallerStatus ExecuteStep(FileOperation& operation, OperationContext& context) {
  InstallRun& run = context.GetRun();
  InstallerStatus result;
  if ((operation.SyncFlags() & FileOperation::SyncBeforeExecute) != 0) result = run.WaitForJobs(false);
  // A job that failed earlier keeps this operation from executing at all.
  if (result.IsError()) return result;
  return InsideProgressSlice(operation, context, [&] {
    result.MergeWorse(AtFileListLine(operation.Execute(), operation.GetLineOfStatuses()));
    if (!result.IsError() && (operation.SyncFlags() & FileOperation::SyncAfterExecute) != 0)
      result.MergeWorse(run.WaitForJobs(false));
    return result;
  });
}

// Lets the waits of the execute phase move the progress as the jobs report it, for the phase run.
class ApplyingJobProgressWhileWaiting {
 public:
  // Begin and end are paired through the stored flag, and the destructor covers each way out of
  // Run, so the final wait for jobs applies progress too.
  ApplyingJobProgressWhileWaiting(bool on, ProgressRangeStack& stack) : on_(on) {
    if (on_) JobProgress::BeginApplyingWhileWaiting(stack);
  }
  ~ApplyingJobProgressWhileWaiting() {
    if (on_) JobProgress::EndApplyingWhileWaiting();
  }
  ApplyingJobProgressWhileWaiting(const ApplyingJobProgressWhileWaiting&) = delete;
  ApplyingJobProgressWhileWaiting& operator=(const ApplyingJobProgressWhileWaiting&) = delete;

 private:
  const bool on_;
};

// True once the `cancelAt` option is given and the install's progress has reached its percentage.
bool ReachedCancelPoint(OperationContext& context) {
  const char* cancelAt = GetCommandLineOption(CommandLineOption::CancelAt);
  if (cancelAt[0] == '\0') return false;
  // With "50" the threshold is 0.5, so four operations of equal weight stop after the second. Text
  // that is not a number converts to 0, which is reached at once.
  return context.GetProgress().GetOverallProgress() >= std::strtod(cancelAt, nullptr) / 100.0;
}

std::uint64_t SaturatingAdd(std::uint64_t a, std::uint64_t b) {
  // Comparing against the room left avoids the overflow itself: for a = max - 1 and b = 5, 5 > 1
  // gives max.
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace

// Always returns false, so that a caller can return its result directly.
bool FileOperationList::Stop(InstallRun& run, OperationContext& context) {
  run.RequestCancel();
  run.AbortJobs();
  IgnoreStatus(context.CloseAllArchives(), "the run stops: what the target took is undone with the rest");
  return false;
}

bool FileOperationList::Run(Phase phase, InstallerStatusList& statuses, OperationContext& context) {
  InstallRun& run = context.GetRun();
  context.GetProgress().SetPosition(0.0f);
  if (phase == Phase::Execute) context.SetOperationCounters(0, static_cast<std::int32_t>(operations_.size()));
  ResultHandler handler(statuses, context);
  ApplyingJobProgressWhileWaiting applying(phase == Phase::Execute, context.GetProgress());
  // The phases of the install thread stand still while the person is asked whether to stop.
  const bool holdable = phase == Phase::Preflight || phase == Phase::Execute;
  for (const std::unique_ptr<FileOperation>& operation : operations_) {
    InstallerStatus status;
    // Stopped while held: the operation is not begun, and the handler reports the cancel (which
    // always stops the run).
    if (holdable && !run.WaitWhileHeld() && !handler.Handle(status)) return Stop(run, context);
    switch (phase) {
      case Phase::Validate: status = operation->Validate(); break;
      case Phase::DiskSpace: status = operation->CalculateDiskSpaceAndInstallDuration(); break;
      case Phase::ConflictCheck: status = operation->ConflictCheck(); break;
      case Phase::Preflight:
        status = InsideProgressSlice(*operation, context, [&] { return operation->Preflight(); });
        break;
      case Phase::Execute: status = ExecuteStep(*operation, context); break;
      case Phase::Postflight:
        status = InsideProgressSlice(*operation, context, [&] { return operation->Postflight(); });
        break;
    }
    // The execute step places its operation's own statuses; the jobs' place theirs.
    if (phase != Phase::Execute) status = AtFileListLine(status, operation->GetLineOfStatuses());
    bool goOn = handler.Handle(status);
    if (phase == Phase::Execute) {
      // The display's item count: the operations executed so far of the total set above.
      operation->Count(context);
      // What the jobs finished so far counts toward the cancel point and the display.
      JobProgress::ApplyTo(context.GetProgress());
      // No status is made here, so this stop logs no cancel message; the cancel flag is set by
      // Stop.
      if (ReachedCancelPoint(context)) goOn = false;
    }
    if (!goOn) return Stop(run, context);
  }
  // An empty list comes straight here. A failed wait does not go through Stop, so the archives are
  // still closed below.
  bool goOn = handler.Handle(run.WaitForJobs(false));
  if (phase == Phase::Execute) JobProgress::ApplyTo(context.GetProgress());
  const InstallerStatus released = context.CloseAllArchives();
  // Handle stands first so that a release problem is reported even when the wait has already
  // failed.
  if (released.GetLevel() >= StatusWarning) goOn = handler.Handle(released) && goOn;
  return goOn;
}

void FileOperationList::SumTotalsAndNormaliseWeights() {
  totalRequiredBytes_ = 0;
  double sum = 0.0;
  for (const std::unique_ptr<FileOperation>& operation : operations_) {
    totalRequiredBytes_ = SaturatingAdd(totalRequiredBytes_, operation->GetRequiredBytes());
    sum += operation->GetWeight();
  }
  for (const std::unique_ptr<FileOperation>& operation : operations_) {
    // Weights 1, 3, 0 and 4 sum to 8 and become 0.125, 0.375, 0 and 0.5.
    operation->SetWeight(sum > 0.0 ? static_cast<float>(operation->GetWeight() / sum)
                                   : static_cast<float>(1.0 / static_cast<double>(operations_.size())));
  }
}

std::uint64_t FileOperationList::GetRequiredVolumeBytes(std::uint32_t blockSize) const {
  // A block size of zero counts as one byte, which keeps the division and remainder defined.
  const std::uint64_t block = blockSize != 0 ? blockSize : 1;
  std::uint64_t total = 0;
  for (const std::unique_ptr<FileOperation>& operation : operations_) {
    const std::uint64_t bytes = operation->GetRequiredBytes();
    // With 4096-byte blocks, 4097 bytes give 1 + 1 + 1 = 3 blocks, and an operation of 0 bytes
    // still takes one.
    const std::uint64_t blocks = bytes / block + (bytes % block != 0 ? 1 : 0) + 1;
    const std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
    total = SaturatingAdd(total, blocks > most / block ? most : blocks * block);
  }
  return total;
}

bool FileOperationList::ChangesRegistryInPostflight() const {
  return std::any_of(operations_.begin(), operations_.end(), [](const std::unique_ptr<FileOperation>& operation) {
    return operation->ChangesRegistryInPostflight();
  });
}

bool FileOperationList::Validate(InstallerStatusList& statuses, OperationContext& context) {
  return Run(Phase::Validate, statuses, context);
}

bool FileOperationList::CalculateDiskSpaceAndInstallDurations(InstallerStatusList& statuses,
                                                              OperationContext& context) {
  // After a failed run the weights stay as the steps left them and the total keeps its earlier
  // value.
  if (!Run(Phase::DiskSpace, statuses, context)) return false;
  SumTotalsAndNormaliseWeights();
  return true;
}

bool FileOperationList::ConflictCheck(InstallerStatusList& statuses, OperationContext& context) {
  return Run(Phase::ConflictCheck, statuses, context);
}

bool FileOperationList::Preflight(InstallerStatusList& statuses, OperationContext& context) {
  return Run(Phase::Preflight, statuses, context);
}

bool FileOperationList::Execute(InstallerStatusList& statuses, OperationContext& context) {
  return Run(Phase::Execute, statuses, context);
}

// Takes progress slices like preflight, but is not held while the person is asked about stopping.
bool FileOperationList::Postflight(InstallerStatusList& statuses, OperationContext& context) {
  return Run(Phase::Postflight, statuses, context);
}

}  // namespace Kestrune::Installer
