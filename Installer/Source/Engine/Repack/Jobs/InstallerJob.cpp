#include "Installer/Source/Engine/Repack/Jobs/InstallerJob.h"

#include <algorithm>
#include <atomic>
#include <mutex>

#include "Installer/Source/Engine/InstallLog/InstallLog.h"
#include "Installer/Source/Engine/InstallerEngine/InstallerEngine.h"
#include "Installer/Source/Foundation/ProgressRangeStack/ProgressRangeStack.h"
#include "Installer/Source/Engine/FileList/Operations/FileOperation.h"
#include "Installer/Source/Foundation/Paths/Paths.h"
#include "Installer/Source/Engine/Repack/Target/RepackTarget.h"
#include "Source/System/String/PathText.h"

namespace Kestrune::Installer {

namespace {

std::mutex& JobLogLock() {
  static std::mutex lock;
  return lock;
}

}  // namespace

InstallerJob::InstallerJob(const RepackObjects& objects, int inputCount, std::uint32_t line)
    : Jobs::Job(inputCount), record_(new Record{objects, line}) {}

InstallerJob::~InstallerJob() = default;

const RepackObjects& InstallerJob::Objects() const { return record_->objects; }

std::uint32_t InstallerJob::GetLine() const { return record_->line; }

void InstallerJob::ReportError(const InstallerStatus& status) {
  record_->objects.state.GetStatusQueue().Push(AtFileListLine(status, record_->line));
}

bool IsJobStopRequested(const RepackObjects& objects) {
  const InstallerEngine& engine = objects.engine;
  // While the person is asked whether to stop, the job waits here, between its blocks; a Stop ends it.
  if (!objects.state.WaitWhileHeld([&engine] { return engine.IsCancelRequested(); })) return true;
  if (engine.IsCancelRequested() || objects.state.IsStopped()) return true;
  // The waiter turns a stop request into a cancel within its wake-up time; the jobs need not wait for it.
  return engine.IsStopRequested() && !engine.IsCancelLocked();
}

BlockRun RunInBlocks(const RepackObjects& objects, std::uint64_t size,
                     const std::function<bool(std::uint64_t offset, std::uint32_t length)>& step,
                     std::uint32_t blockSize) {
  std::uint64_t done = 0;
  do {
    if (IsJobStopRequested(objects)) return BlockRun::Stopped;
    const auto block = static_cast<std::uint32_t>(std::min<std::uint64_t>(size - done, blockSize));
    if (!step(done, block)) return BlockRun::Failed;
    done += block;
  } while (done < size);
  return BlockRun::Done;
}

void InstallerJob::StopChainWithWarning(std::string_view text) {
  SetSuccessor(nullptr, 0);
  AddJobLogLine(record_->objects.log, text);
}

void InstallerJob::ReportFailure(const InstallerStatus& status, std::string_view warning) {
  if (IsStreamingTarget(record_->objects.state)) {
    StopChainWithWarning(warning);
  } else {
    ReportError(status);
  }
}

Hash::SharedMD5Lanes& WorkPoolMD5Lanes() {
  // Made on first use and never torn down (no exit-time destructor): it holds nothing but waiting
  // callers, and a pool thread may still be checking a file while the process ends.
  static Hash::SharedMD5Lanes& lanes = *new Hash::SharedMD5Lanes(Hash::WidestMD5LaneKernel());
  return lanes;
}

bool IsStreamingTarget(const InstallerState& state) {
  const RepackTarget* target = state.Archives().GetRepackTarget();
  return target != nullptr && target->IsStreaming();
}

void AddJobLogLine(InstallLog& log, std::string_view text) {
  std::lock_guard<std::mutex> lock(JobLogLock());
  log.AddLine(text);
}

std::string JobFileName(const HTFILE* file) { return ToBackslashes(file != nullptr ? file->GetName() : ""); }

}  // namespace Kestrune::Installer
