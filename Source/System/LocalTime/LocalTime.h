// Local time: the wall-clock time as the user's clock shows it, for texts a person reads (the message
// log's headers). The core keeps time in UTC (Time.h); only the offset of the user's time zone comes
// from the host, through TimeZone, whose host implementation lives in Source/Platform/LocalTime.
//
// Thread safety: every function and method may be called from any thread; nothing here keeps a
// shared result buffer.
#pragma once

#include <cstdint>
#include <string>

#include "Source/System/Time/Time.h"

namespace Kestrune::Time {

class TimeZone {
 public:
  virtual ~TimeZone() = default;
  // Stores in *seconds how far local time is ahead of UTC at `timestamp` (negative west of Greenwich,
  // daylight saving included) and returns true; false, *seconds untouched, when the host cannot tell.
  virtual bool GetUtcOffset(Timestamp timestamp, std::int32_t* seconds) = 0;
};

// The host's time zone, defined in Source/Platform/LocalTime.
TimeZone& GetHostTimeZone();

// The breakdown of `timestamp` in the host's local time; in UTC when the host cannot tell its offset.
void LocalDateFromTimestamp(DateTime& date, Timestamp timestamp);

// "Www Mmm dd hh:mm:ss yyyy": the C library's asctime layout (day of the month padded with a blank),
// without its line feed. Years outside 1000 to 9999 are written with as many digits as they need.
std::string FormatCalendarTime(const DateTime& date);

}  // namespace Kestrune::Time
