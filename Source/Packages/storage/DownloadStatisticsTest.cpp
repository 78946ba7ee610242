/*
 * Checks against the real clock that counted bytes add up, that samples are spaced by the interval
 * and that a reset clears both.
 */
#include "Source/Packages/storage/DownloadStatistics.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "Source/System/Time/Time.h"

namespace Kestrune::Streaming {
namespace {

// Waits (bounded) until the clock is more than the sample interval past `since`.
void WaitPastInterval(std::uint64_t since) {
  // The bound is 1000 sleeps of at least 5 ms, so a stuck clock ends the wait after some seconds.
  // The comparison mirrors CountDownloadedBytes, which needs strictly more than the interval.
  for (int wait = 0; wait < 1000 && Time::GetMilliseconds() <= since + SampleIntervalMilliseconds; ++wait)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

TEST(DownloadStatisticsTest, BytesAddUpAndSamplesAreTakenAtMostEveryInterval) {
  const std::uint64_t before = Time::GetMilliseconds();
  ResetDownloadStatistics();
  DownloadStatistics fresh = GetDownloadStatistics();
  EXPECT_EQ(fresh.total, 0u);
  EXPECT_GE(fresh.start, before);
  for (const DownloadSample& sample : fresh.samples) EXPECT_EQ(sample.time, 0u);

  CountDownloadedBytes(1000);
  CountDownloadedBytes(24);  // within the interval: counted, no sample of its own
  DownloadStatistics counted = GetDownloadStatistics();
  EXPECT_EQ(counted.total, 1024u);
  // The reset leaves newest at 0, and the ring steps forward before it stores, so the first sample
  // lands in slot 1.
  EXPECT_EQ(counted.newest, 1u);
  EXPECT_EQ(counted.samples[1].total, 1000u);
  WaitPastInterval(counted.samples[1].time);
  CountDownloadedBytes(4096);
  counted = GetDownloadStatistics();
  EXPECT_EQ(counted.newest, 2u);
  // 1000 + 24 + 4096: the sample holds the running total, including the 24 bytes that got no
  // sample.
  EXPECT_EQ(counted.samples[2].total, 5120u);
  EXPECT_GT(counted.samples[2].time, counted.samples[1].time);

  ResetDownloadStatistics();
  EXPECT_EQ(GetDownloadStatistics().total, 0u);
  EXPECT_EQ(GetDownloadStatistics().samples[2].time, 0u);
}

}  // namespace
}  // namespace Kestrune::Streaming
