/*
 * Reads a file's stored bytes from an archive into one buffer, with retries, and hands the buffer
 * on as the job's output. ReadJob::Execute checks the size, may wait for the byte budget, and then
 * reads block by block; each block goes through ReadFileRangeWithRetries, which asks the
 * MediaRetryPolicy after every failure. A run that fails ends in Fail, while a stopped one returns
 * false without a report.
 */
#include "Installer/Source/Engine/Repack/Jobs/ReadJob.h"

#include "Installer/Source/Engine/InstallerEngine/InstallerEngine.h"
#include "Installer/Source/Foundation/Paths/Paths.h"
#include "Installer/Source/Engine/Repack/Jobs/JobData.h"
#include "Installer/Source/Foundation/Symbols/FormatLocalized.h"
#include "Installer/Source/Foundation/Text/FormatString.h"
#include "Source/System/Debug/ErrorRecord.h"

namespace Kestrune::Installer {

namespace {

// The largest entry a single buffer can take.
constexpr std::uint64_t LargestBuffer = 0xFFFFFFFFu;

// Gives an empty string when there is no file, no owning archive or no name to be had, and Fail
// then falls back on the file's own name.
std::string ArchiveNameOf(const HTFILE* file) {
  char name[TFILE_MAX_PATH + 1] = {};
  const HTARCHIVE owner = file != nullptr ? file->GetOwnerArchive() : nullptr;
  if (owner == nullptr || !TFileGetArchiveName(owner, name, sizeof name)) return std::string();
  return name;
}

}  // namespace

bool ReadFileRangeWithRetries(HTFILE* file, std::uint64_t offset, void* data, std::uint32_t size,
                              MediaRetryPolicy& policy, RetryDecision& decision) {
  const InstallerStatus noStatus;
  const bool allowPrompt = IsMediaPromptAllowed(policy.Objects().productData);
  bool reopen = false;
  do {
    // The policy sets this once the user has supplied a disc, so the archive is reopened before
    // the same range is read again.
    if (reopen) {
      Kestrune::Debug::IgnoreFailure(TFileReopenArchive(file->GetOwnerArchive()),
                                     "the read that follows reports a reopen that failed");
      reopen = false;
    }
    std::uint32_t read = 0;
    // A short read counts as a failure, and the retry reads the whole range again from its start.
    if (TFileReadFileAt(file, offset, data, size, &read) && read == size) return true;
    decision = policy.OnFailure(noStatus, allowPrompt, reopen);
  } while (decision == RetryDecision::Retry);
  return false;
}

BlockRun ReadFileRangeInBlocks(HTFILE* file, std::uint64_t offset, std::uint8_t* data, std::uint32_t size,
                               MediaRetryPolicy& policy, RetryDecision& decision) {
  // All blocks share one policy, so failures add up over the range: if the first block failed
  // once, the first failure of a later block is already the second.
  return RunInBlocks(policy.Objects(), size, [&](std::uint64_t at, std::uint32_t length) {
    return ReadFileRangeWithRetries(file, offset + at, data + at, length, policy, decision);
  });
}

ReadJob::ReadJob(const RepackObjects& objects, std::uint32_t line, MediaRetryPolicy::Clock clock)
    : InstallerJob(objects, 1, line), clock_(clock) {}

bool ReadJob::Execute() {
  auto* source = GetInputAs<HTFileJobData>(0);
  HTFILE* file = source != nullptr ? source->GetHandle() : nullptr;
  // A size that cannot be had (all ones) or that no buffer can hold is refused before any allocation.
  const std::uint64_t stored = file != nullptr ? TFileGetFileCompressedSize(file) : ~std::uint64_t{0};
  // A missing input takes this path too, as its size is set to all ones. Below this line `file` is
  // not null and the size fits 32 bits.
  if (stored > LargestBuffer) return Fail(file, RetryDecision::GiveUp);
  if (WaitsForByteBudget()) {
    const InstallerEngine& engine = Objects().engine;
    // The wait comes before the allocation, so a waiting job does not yet hold its buffer. A
    // cancel ends it early.
    QueuedByteBudget::WaitForRoom(
        stored, [&engine] { return engine.IsCancelRequested(); }, ByteBudgetStallMilliseconds);
  }
  Jobs::RefPtr<ManagedBuffer> buffer(new ManagedBuffer());
  if (!buffer->Allocate(static_cast<std::uint32_t>(stored))) return Fail(file, RetryDecision::GiveUp);
  MediaRetryPolicy policy(Objects(), clock_);
  RetryDecision decision = RetryDecision::GiveUp;
  switch (ReadFileRangeInBlocks(file, 0, buffer->Data(), buffer->Size(), policy, decision)) {
    case BlockRun::Done: SetOutput(buffer); return true;
    case BlockRun::Stopped: return false;
    case BlockRun::Failed: break;
  }
  return Fail(file, decision);
}

bool ReadJob::Fail(HTFILE* file, RetryDecision decision) {
  // Taken first, before the calls below can change the last error.
  const std::int32_t error = Debug::GetLastErrorCode();
  const std::string name = JobFileName(file);
  // For a streaming target, a read that ran out of time stops the chain with a warning; other
  // failures are reported as errors.
  if (decision == RetryDecision::TimedOut && IsStreamingTarget(Objects().state)) {
    StopChainWithWarning(FormatString("WARNING: error %d reading %s from disk ", error, name));
    return false;
  }
  const std::string archive = ArchiveNameOf(file);
  ReportError(
      ErrorStatusWithDetail(FormatLocalized("{MediaError%dReading%sonDisk%s} {ContactTechSupport} (ReadJob::Execute)",
                                            error, name, GetVolumeOfPath(archive.empty() ? name : archive)),
                            StatusDetail(JobMediaErrorCode, "")));
  return false;
}

}  // namespace Kestrune::Installer
