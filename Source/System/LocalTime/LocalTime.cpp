/*
 * Shifts a UTC timestamp by the host zone's offset and breaks the sum down as if it were UTC, so
 * the fields read as local wall-clock time; the formatter then turns such fields into English text
 * from its own name tables.
 */
#include "Source/System/LocalTime/LocalTime.h"

#include <cstdio>

namespace Kestrune::Time {

void LocalDateFromTimestamp(DateTime& date, Timestamp timestamp) {
  std::int32_t offset = 0;
  if (!GetHostTimeZone().GetUtcOffset(timestamp, &offset)) offset = 0;
  // The limit checks below subtract the shift from the limit, because adding it to the timestamp
  // first could overflow.
  const std::int64_t shift = std::int64_t{offset} * NanosecondsPerSecond;
  // Saturate rather than wrap at the ends of the range.
  if (shift > 0 && timestamp > MaxTimestamp - shift) {
    timestamp = MaxTimestamp;
  } else if (shift < 0 && timestamp < MinTimestamp - shift) {
    timestamp = MinTimestamp;
  } else {
    timestamp += shift;
  }
  DateFromTimestamp(date, timestamp);
}

std::string FormatCalendarTime(const DateTime& date) {
  static constexpr const char* DayNames[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* MonthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Days count from 0 and months from 1, so month 11 picks MonthNames[10], "Nov".
  const char* day = date.dayOfWeek >= 0 && date.dayOfWeek < 7 ? DayNames[date.dayOfWeek] : "???";
  const char* month = date.month >= 1 && date.month <= 12 ? MonthNames[date.month - 1] : "???";
  char text[64];
  std::snprintf(text, sizeof text, "%s %s %2d %02d:%02d:%02d %d", day, month, date.day, date.hour, date.minute,
                date.second, date.year);
  return text;
}

}  // namespace Kestrune::Time
