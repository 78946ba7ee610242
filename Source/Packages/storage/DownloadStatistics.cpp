/*
 * Keeps one process-wide record of downloaded bytes behind a single lock: counting adds to the
 * total and now and then samples it into a ring, and readers get a copy taken under the same lock.
 */
#include "Source/Packages/storage/DownloadStatistics.h"

#include <mutex>

#include "Source/System/Time/Time.h"

namespace Kestrune::Streaming {
namespace {

std::mutex statisticsLock;
DownloadStatistics statistics;  // guarded by statisticsLock

}  // namespace

void ResetDownloadStatistics() {
  std::lock_guard hold(statisticsLock);
  statistics = DownloadStatistics();
  statistics.start = Time::GetMilliseconds();
}

void CountDownloadedBytes(std::uint64_t bytes) {
  const std::uint64_t now = Time::GetMilliseconds();
  std::lock_guard hold(statisticsLock);
  statistics.total += bytes;
  const DownloadSample& newest = statistics.samples[statistics.newest];
  // Unsigned 32-bit subtraction stays right when the low bits wrap: from 0xFFFFFFF0 to 0x10 it
  // gives 32.
  const std::uint32_t elapsed = static_cast<std::uint32_t>(now) - newest.time;
  // A time of 0 lets the first count after a reset take a sample at once.
  if (newest.time != 0 && elapsed <= SampleIntervalMilliseconds) return;
  statistics.newest = (statistics.newest + 1) % DownloadSampleCount;
  statistics.samples[statistics.newest] = {statistics.total, static_cast<std::uint32_t>(now)};
}

DownloadStatistics GetDownloadStatistics() {
  std::lock_guard hold(statisticsLock);
  return statistics;
}

}  // namespace Kestrune::Streaming
