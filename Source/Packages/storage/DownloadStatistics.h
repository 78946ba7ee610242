// How fast the streamed files fill: the bytes downloaded into partial files since the start, and a ring
// of timed samples of that total from which a rate over the last seconds can be told. Fetches add to it
// as their bytes arrive; the installer resets it once before its start-up.
//
// Thread safety: every function may be called from any thread; one lock guards the record.
#pragma once

#include <array>
#include <cstdint>

namespace Kestrune::Streaming {

// The ring holds this many samples; a new one is taken at most every SampleIntervalMilliseconds.
inline constexpr std::size_t DownloadSampleCount = 51;
inline constexpr std::uint64_t SampleIntervalMilliseconds = 100;

struct DownloadSample {
  std::uint64_t total = 0;  // bytes downloaded when it was taken
  std::uint32_t time = 0;   // milliseconds of the monotonic clock (low 32 bits); 0 = never taken
};

struct DownloadStatistics {
  std::uint64_t total = 0;
  std::array<DownloadSample, DownloadSampleCount> samples{};
  std::size_t newest = 0;   // index of the newest sample
  std::uint64_t start = 0;  // milliseconds of the monotonic clock at the reset
};

// Clears the total and every sample and takes now as the start.
void ResetDownloadStatistics();
// Adds downloaded bytes; when more than SampleIntervalMilliseconds passed since the newest sample, the
// total and the time go into the next slot of the ring (wrapping).
void CountDownloadedBytes(std::uint64_t bytes);
// A copy of the record.
DownloadStatistics GetDownloadStatistics();

}  // namespace Kestrune::Streaming
