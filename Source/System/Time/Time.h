// Time of the core: wall-clock time as a Timestamp (signed 64-bit nanoseconds since 2000-01-01 00:00:00
// UTC), its breakdown into a UTC calendar date, and monotonic clocks for timing.
//
// The clocks read one monotonic counter (ClockPlatform.h). The first wall-clock call of the process
// calibrates: it pairs a counter reading with the wall-clock time, and GetTimestamp continues
// from that pair, so timestamps never go back within a process. Every function may be called from any
// thread; the calibration runs exactly once.
#pragma once

#include <cstdint>
#include <limits>

namespace Kestrune::Time {

using Timestamp = std::int64_t;
constexpr Timestamp MinTimestamp = std::numeric_limits<Timestamp>::min();
constexpr Timestamp MaxTimestamp = std::numeric_limits<Timestamp>::max();
constexpr std::int64_t NanosecondsPerSecond = 1000000000;

// Windows FILETIME: 100-nanosecond intervals since 1601-01-01 00:00:00 UTC. Archives store it.
using FileTime = std::uint64_t;
// The FILETIME of 2000-01-01 00:00:00 UTC.
constexpr FileTime FileTimeOfTimestampZero = 125911584000000000ULL;

// A Timestamp broken down in UTC (Gregorian calendar).
struct DateTime {
  std::int32_t year;
  std::int32_t month;  // 1-12
  std::int32_t day;    // 1-31
  std::int32_t hour;
  std::int32_t minute;
  std::int32_t second;
  std::int32_t nanosecond;  // 0 to 999,999,999
  std::int32_t dayOfWeek;   // 0 = Sunday
  std::int32_t dayOfYear;   // 0-based
};

// Monotonic clocks since an unspecified start (the host's boot).
std::uint64_t GetSeconds();
std::uint64_t GetMilliseconds();
std::uint64_t GetMicroseconds();
// Milliseconds, for timeouts and intervals; never wraps.
std::uint64_t GetTicks();

// The current wall-clock time (see the calibration above).
Timestamp GetTimestamp();

// (fileTime - FileTimeOfTimestampZero) * 100; values that do not fit become MinTimestamp or MaxTimestamp.
Timestamp TimestampFromFileTime(FileTime fileTime);

// Breaks any Timestamp down (years 1707 to 2292 cover the whole range).
void DateFromTimestamp(DateTime& date, Timestamp timestamp);

// The Timestamp of year to second (day of week and day of year are ignored) plus the nanosecond field,
// saturating at MinTimestamp and MaxTimestamp. A date that does not exist (month 13, February 30,
// hour 24, a year outside 1601 to 30827 ...) gives MinTimestamp and sets the last error code
// ErrorInvalidParameter.
Timestamp TimestampFromDate(const DateTime& date);

}  // namespace Kestrune::Time
