// The clocks on Linux: CLOCK_MONOTONIC and CLOCK_REALTIME.
#include "Source/System/Time/ClockPlatform.h"

#include <time.h>

namespace Kestrune::Time::Platform {
namespace {

constexpr std::int64_t NanosecondsPerSecond = 1000000000;

// Neither clock can fail on Linux.
std::int64_t Read(clockid_t clock) {
  timespec now;
  clock_gettime(clock, &now);
  return static_cast<std::int64_t>(now.tv_sec) * NanosecondsPerSecond + now.tv_nsec;
}

}  // namespace

std::int64_t MonotonicNanoseconds() { return Read(CLOCK_MONOTONIC); }

std::int64_t WallClockNanoseconds() { return Read(CLOCK_REALTIME); }

}  // namespace Kestrune::Time::Platform
