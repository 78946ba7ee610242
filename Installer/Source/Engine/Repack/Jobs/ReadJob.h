// ReadJob: the first job of almost every chain. It reads the stored bytes of one source (a handle opened
// for stored bytes, TFILE_FILE_RAW) into memory in one read, retrying under the media retry policy. A
// read that delivers fewer bytes than the entry stores is a failure like any other: no byte that was
// not read is ever passed on. It reads in blocks (JobBlockSize) and stops between them when asked to. Before it allocates, the read waits while the bytes already in flight
// would pass the queued byte budget, so a few huge files cannot fill memory.
//
// MigrationReadJob is the same read under another type, which routes it to the write threads; it never
// waits for the budget (the write threads are what frees it). SmallReadJob (below) reads a small source
// on the work threads.
//
// Thread safety: one execution at a time, on the read pool (the migration read on the write pool, the
// small read on the work pool).
#pragma once

#include <cstdint>

#include "Installer/Source/Engine/Repack/Jobs/InstallerJob.h"
#include "Installer/Source/Engine/Repack/Jobs/internal/MediaRetryPolicy.h"

namespace Kestrune::Installer {

// How long the budget wait may go without any buffer being freed before the read goes ahead.
constexpr std::uint32_t ByteBudgetStallMilliseconds = 2000;

// Reads exactly `size` bytes from `offset` of the file into `data`, every attempt from `offset` (the
// handle's position is neither used nor moved), reopening the archive when the policy asks for it. True
// once a read delivered them all; false with the decision that ended the retries.
bool ReadFileRangeWithRetries(HTFILE* file, std::uint64_t offset, void* data, std::uint32_t size,
                              MediaRetryPolicy& policy, RetryDecision& decision);

// ReadFileRangeWithRetries over the range in blocks of at most JobBlockSize, each under the same policy.
// Before each block it looks for a stop (IsJobStopRequested of the policy's objects): Stopped, with the blocks before read, when
// there is one; Failed with the decision when a block could not be read.
BlockRun ReadFileRangeInBlocks(HTFILE* file, std::uint64_t offset, std::uint8_t* data, std::uint32_t size,
                               MediaRetryPolicy& policy, RetryDecision& decision);

class ReadJob : public InstallerJob {
 public:
  // Input 0: the source HTFileJobData. `clock` is handed to the retry policy.
  ReadJob(const RepackObjects& objects, std::uint32_t line, MediaRetryPolicy::Clock clock = nullptr);

  // Output: a ManagedBuffer with the stored bytes. On failure: the media error (level 3, code 108), or
  // for a streamed target whose retries ran out of time, a warning line and the chain detached. A stop
  // ends it between blocks without a report.
  bool Execute() override;
  std::uint32_t GetType() const override { return ReadJobType; }

 protected:
  virtual bool WaitsForByteBudget() const { return true; }

 private:
  bool Fail(HTFILE* file, RetryDecision decision);

  MediaRetryPolicy::Clock clock_;
};

class MigrationReadJob : public ReadJob {
 public:
  using ReadJob::ReadJob;
  std::uint32_t GetType() const override { return MigrationReadJobType; }

 protected:
  bool WaitsForByteBudget() const override { return false; }
};

// SmallReadJob is the read of a source whose stored bytes are small (SmallOutputBytes at most), under
// a type routed to the work threads: the job that reads them goes on with their decoding and their
// write on the same thread (KeepsSuccessorOnThread), so a small file passes between threads once, from
// the thread that builds its chain to the work thread that does all of it, instead of once a job. Its
// bytes are too few to wait for the byte budget.
class SmallReadJob : public ReadJob {
 public:
  using ReadJob::ReadJob;
  std::uint32_t GetType() const override { return SmallReadJobType; }
  bool KeepsSuccessorOnThread() const override { return true; }

 protected:
  bool WaitsForByteBudget() const override { return false; }
};

}  // namespace Kestrune::Installer
