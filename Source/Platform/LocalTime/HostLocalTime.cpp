/*
 * Turns a timestamp counted in nanoseconds from the start of 2000 into Unix seconds and has the C
 * library's zone rules give the local offset at that moment.
 */
#include "Source/Platform/LocalTime/internal/HostLocalTime.h"

#include <time.h>

#include <limits>

#include "Source/System/NoDestructor/NoDestructor.h"

namespace Kestrune::Platform {

namespace {

constexpr std::int64_t UnixSecondsOfTimestampZero = 946684800;

}  // namespace

bool HostTimeZone::GetUtcOffset(Time::Timestamp timestamp, std::int32_t* seconds) {
  // Whole seconds, rounded towards the past also for times before 2000.
  std::int64_t sinceZero = timestamp / Time::NanosecondsPerSecond;
  // Division truncates towards zero: -1 ns gives 0 with remainder -1 and becomes second -1, while
  // exactly -1 s has no remainder and stays.
  if (timestamp % Time::NanosecondsPerSecond < 0) --sinceZero;
  const time_t unixSeconds = static_cast<time_t>(sinceZero + UnixSecondsOfTimestampZero);
  // POSIX does not require localtime_r to read TZ itself.
  tzset();
  struct tm local {};
  if (localtime_r(&unixSeconds, &local) == nullptr) return false;
  if (local.tm_gmtoff < std::numeric_limits<std::int32_t>::min() ||
      local.tm_gmtoff > std::numeric_limits<std::int32_t>::max())
    return false;
  *seconds = static_cast<std::int32_t>(local.tm_gmtoff);
  return true;
}

}  // namespace Kestrune::Platform

namespace Kestrune::Time {

TimeZone& GetHostTimeZone() {
  static NoDestructor<Platform::HostTimeZone> host;
  return *host;
}

}  // namespace Kestrune::Time
