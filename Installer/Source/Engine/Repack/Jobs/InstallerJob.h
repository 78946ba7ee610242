// InstallerJob: the base of every job of the repack pipeline. File contents travel from a source to the
// current RepackTarget through chains of these jobs on the installer's worker pools (read, work and
// write, routed by the four-letter type). A job that fails reports in one of two ways: ReportError
// queues a status for the thread that waits for the jobs (level 3 stops every job), or, for a streamed
// target, StopChainWithWarning ends the chain quietly with a line in the installation log.
//
// Progress and log lines from jobs come from pool threads; neither the progress range stack nor the
// installation log is safe across threads, so jobs never touch the stack (they add to JobProgress,
// which the install thread applies) and their log lines go through one lock (AddJobLogLine).
//
// Every job is handed the objects it uses (RepackObjects) when its chain is built; it keeps them for its
// whole life, so no job looks anything up while it runs.
//
// Thread safety: a job runs on one thread at a time; the functions below are safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "Installer/Source/Engine/Repack/Target/RepackObjects.h"
#include "Installer/Source/Foundation/ProgressRangeStack/ProgressRangeStack.h"
#include "Installer/Source/State/InstallerState/InstallerState.h"
#include "Installer/Source/Foundation/Status/InstallerStatus.h"
#include "Source/System/Hash/SharedMD5Lanes.h"
#include "Source/System/Jobs/Job.h"

namespace Kestrune::Installer {

using JobTypeId = std::uint32_t;
constexpr JobTypeId ReadJobType = Jobs::PackJobType("read");
constexpr JobTypeId MigrationReadJobType = Jobs::PackJobType("mird");
// The read of a small source, on the work threads with the rest of its chain (ReadJob.h).
constexpr JobTypeId SmallReadJobType = Jobs::PackJobType("srea");
constexpr JobTypeId DecompressJobType = Jobs::PackJobType("dcmp");
constexpr JobTypeId CompressJobType = Jobs::PackJobType("cmpr");
constexpr JobTypeId BlockEntryJobType = Jobs::PackJobType("blke");
constexpr JobTypeId OggVorbisToWavJobType = Jobs::PackJobType("ogwa");
constexpr JobTypeId PatchJobType = Jobs::PackJobType("ptch");
constexpr JobTypeId PatchSetupJobType = Jobs::PackJobType("psup");
constexpr JobTypeId CopyPatchJobType = Jobs::PackJobType("cppt");
constexpr JobTypeId WriteJobType = Jobs::PackJobType("writ");
// One piece of a large file, decoded and written (LargeFileJobs.h).
constexpr JobTypeId LargeFilePieceJobType = Jobs::PackJobType("lfpc");

// The code of the media errors the jobs report.
constexpr std::int32_t JobMediaErrorCode = 108;

class InstallerJob : public Jobs::Job {
 public:
  // `inputCount` slots (at most 4); statuses go to the status queue of `objects.state`.
  InstallerJob(const RepackObjects& objects, int inputCount, std::uint32_t line);
  ~InstallerJob() override;

  const RepackObjects& Objects() const;
  std::uint32_t GetLine() const;
  // Pushes a copy of the status onto the status queue, a warning or error with its file-list line
  // (AtFileListLine) when the job has one.
  void ReportError(const InstallerStatus& status);
  // Detaches the successor, so the output reaches no later job and the chain ends without a status,
  // and adds the text as a line to the installation log.
  void StopChainWithWarning(std::string_view text);
  // StopChainWithWarning(warning) when the current target streams, else ReportError(status).
  void ReportFailure(const InstallerStatus& status, std::string_view warning);

 protected:
  // The typed data of an input slot; null when the slot is empty or holds another kind.
  template <typename Data>
  Data* GetInputAs(int slot) const {
    return dynamic_cast<Data*>(GetInput(slot).Get());
  }

 private:
  struct Record {
    RepackObjects objects;
    std::uint32_t line;
  };
  std::unique_ptr<Record> record_;
};

// Outputs of at most this many bytes are small: their write takes less time than handing it to another
// thread, so the job that made the bytes writes them itself, and their status lines are thinned out.
constexpr std::uint32_t SmallOutputBytes = 64u << 10;

// Jobs move bytes in blocks of at most this size and look for a stop between them (IsJobStopRequested),
// so a cancel ends every running job within a block rather than a whole file.
constexpr std::uint32_t JobBlockSize = 1u << 20;

// True once a running job must stop at its next block: the install was asked to stop (a cancel, or a
// stop request of the system while cancelling is allowed), or the pools were stopped because a job
// failed. A job that stops for it reports nothing: the waiter reports the cancel or the failure.
// While the install is held (the person is asked whether to stop it) the call waits for the answer.
bool IsJobStopRequested(const RepackObjects& objects);

// What a run of blocks came to.
enum class BlockRun { Done, Failed, Stopped };

// Runs step(offset, length) over [0, size) in blocks of at most `blockSize`, in order, looking for a
// stop (IsJobStopRequested) before each block and once for a size of 0: Stopped, with the blocks before
// done, when there is one; Failed when a step returned false.
BlockRun RunInBlocks(const RepackObjects& objects, std::uint64_t size,
                     const std::function<bool(std::uint64_t offset, std::uint32_t length)>& step,
                     std::uint32_t blockSize = JobBlockSize);

// The MD5 lanes the work pool's jobs share for their whole-file checks (several files at once).
Hash::SharedMD5Lanes& WorkPoolMD5Lanes();

// True when the current repack target of the state streams.
bool IsStreamingTarget(const InstallerState& state);

// Appends one line to the installation log under the lock every job takes for it.
void AddJobLogLine(InstallLog& log, std::string_view text);

// The name of a file for messages: its stored name with every '/' turned into '\'.
std::string JobFileName(const HTFILE* file);

}  // namespace Kestrune::Installer
