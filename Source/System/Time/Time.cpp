/*
 * Converts between nanosecond timestamps, FILETIME values and UTC calendar dates, and derives the
 * clocks from one monotonic counter. Calendar work goes through a count of days since 2000-01-01:
 * DaysFromDate and DateFromDays are inverses, and the public functions add or split off the time
 * of day. Results that do not fit a Timestamp saturate instead of wrapping. The only shared state
 * is the calibration pair, set once on first use.
 */
#include "Source/System/Time/Time.h"

#include "Source/System/Debug/ErrorRecord.h"
#include "Source/System/Time/ClockPlatform.h"

namespace Kestrune::Time {
namespace {

constexpr std::int64_t SecondsPerDay = 86400;
// Days from 0000-03-01 to 2000-01-01 in the proleptic Gregorian calendar, for the day counts below.
constexpr std::int64_t DaysToTimestampZero = 730425;
constexpr std::int32_t DayOfWeekOfTimestampZero = 6;  // a Saturday

// Seconds from 1970-01-01 (the wall clock's epoch) to 2000-01-01.
constexpr std::int64_t WallClockEpochToTimestampZero = 946684800;

// Two readings taken one after the other, treated as the same moment. Later timestamps are this
// pair plus the counter's advance.
struct PerformanceClock {
  std::int64_t counterAtCalibration;
  Timestamp timestampAtCalibration;
};

const PerformanceClock& Clock() {
  // Initialising a function-local static is thread-safe in C++: threads that arrive during the
  // first call wait and then see the same pair.
  static const PerformanceClock clock = [] {
    std::int64_t wallClock = Platform::WallClockNanoseconds();
    std::int64_t counter = Platform::MonotonicNanoseconds();
    return PerformanceClock{counter, wallClock - WallClockEpochToTimestampZero * NanosecondsPerSecond};
  }();
  return clock;
}

// Largest FILETIME whose Timestamp fits.
constexpr FileTime LastFittingFileTime = static_cast<FileTime>(MaxTimestamp / 100) + FileTimeOfTimestampZero;

// Rounds down where C++ division rounds toward zero, so times before 2000 land in the right second
// and day: -1 divided by 86400 gives -1, not 0. The divisor must be positive.
std::int64_t FloorDivide(std::int64_t value, std::int64_t divisor) {
  std::int64_t quotient = value / divisor;
  return quotient - (value % divisor < 0 ? 1 : 0);
}

bool IsLeapYear(std::int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// The month must be 1 to 12, since it indexes the table; IsValidDate checks that before calling.
std::int32_t DaysInMonth(std::int64_t year, std::int32_t month) {
  static constexpr std::int32_t Days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeapYear(year) ? 29 : Days[month - 1];
}

// Days since 2000-01-01 of a valid date. Years start on 1 March here so that the leap day comes last.
std::int64_t DaysFromDate(std::int64_t year, std::int32_t month, std::int32_t day) {
  if (month <= 2) --year;
  std::int64_t era = FloorDivide(year, 400);
  std::int64_t yearOfEra = year - era * 400;
  // With March as month 0, (153 * m + 2) / 5 is the number of days before month m: 0, 31, 61 for
  // March, April, May. January 2000 is month 10 of 1999, which gives 306.
  std::int64_t dayOfMarchYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  std::int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfMarchYear;
  return era * 146097 + dayOfEra - DaysToTimestampZero;
}

void DateFromDays(std::int64_t days, DateTime& date) {
  days += DaysToTimestampZero;
  std::int64_t era = FloorDivide(days, 146097);
  std::int64_t dayOfEra = days - era * 146097;
  // Takes out the leap days so that dividing by 365 gives the year. On the last day of an era,
  // 146096 - 100 + 4 - 1 = 145999 gives year 399; without the last term it would give 400.
  std::int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  std::int64_t dayOfMarchYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  std::int64_t monthFromMarch = (5 * dayOfMarchYear + 2) / 153;
  date.day = static_cast<std::int32_t>(dayOfMarchYear - (153 * monthFromMarch + 2) / 5 + 1);
  date.month = static_cast<std::int32_t>(monthFromMarch < 10 ? monthFromMarch + 3 : monthFromMarch - 9);
  date.year = static_cast<std::int32_t>(yearOfEra + era * 400 + (date.month <= 2 ? 1 : 0));
}

bool IsValidDate(const DateTime& date) {
  // The order matters: the month is checked before DaysInMonth uses it as an index.
  return date.year >= 1601 && date.year <= 30827 && date.month >= 1 && date.month <= 12 && date.day >= 1 &&
         date.day <= DaysInMonth(date.year, date.month) && date.hour >= 0 && date.hour <= 23 && date.minute >= 0 &&
         date.minute <= 59 && date.second >= 0 && date.second <= 59;
}

}  // namespace

std::uint64_t GetSeconds() { return static_cast<std::uint64_t>(Platform::MonotonicNanoseconds() / 1000000000); }
std::uint64_t GetMilliseconds() { return static_cast<std::uint64_t>(Platform::MonotonicNanoseconds() / 1000000); }
std::uint64_t GetMicroseconds() { return static_cast<std::uint64_t>(Platform::MonotonicNanoseconds() / 1000); }
std::uint64_t GetTicks() { return GetMilliseconds(); }

Timestamp GetTimestamp() {
  const PerformanceClock& clock = Clock();
  // Later changes to the host's wall clock do not show here, because only the counter is read
  // again.
  return clock.timestampAtCalibration + (Platform::MonotonicNanoseconds() - clock.counterAtCalibration);
}

Timestamp TimestampFromFileTime(FileTime fileTime) {
  // Must come before the signed cast: the largest FILETIME would turn into -1 and saturate at the
  // wrong end.
  if (fileTime > LastFittingFileTime) return MaxTimestamp;
  auto intervals = static_cast<std::int64_t>(fileTime) - static_cast<std::int64_t>(FileTimeOfTimestampZero);
  Timestamp timestamp;
  // Only the low end can overflow after the check above. FILETIME 0, in 1601, lies before the
  // earliest Timestamp and gives MinTimestamp.
  return __builtin_mul_overflow(intervals, 100, &timestamp) ? MinTimestamp : timestamp;
}

void DateFromTimestamp(DateTime& date, Timestamp timestamp) {
  std::int64_t seconds = FloorDivide(timestamp, NanosecondsPerSecond);
  std::int64_t days = FloorDivide(seconds, SecondsPerDay);
  std::int64_t secondOfDay = seconds - days * SecondsPerDay;
  DateFromDays(days, date);
  date.hour = static_cast<std::int32_t>(secondOfDay / 3600);
  date.minute = static_cast<std::int32_t>(secondOfDay / 60 % 60);
  date.second = static_cast<std::int32_t>(secondOfDay % 60);
  date.nanosecond = static_cast<std::int32_t>(timestamp - seconds * NanosecondsPerSecond);
  // The remainder is negative before 2000, so 7 is added first: day -1 gives (-1 + 7 + 6) % 7 = 5,
  // a Friday.
  date.dayOfWeek = static_cast<std::int32_t>((days % 7 + 7 + DayOfWeekOfTimestampZero) % 7);
  date.dayOfYear = static_cast<std::int32_t>(days - DaysFromDate(date.year, 1, 1));
}

Timestamp TimestampFromDate(const DateTime& date) {
  if (!IsValidDate(date)) {
    Debug::SetLastErrorCode(Debug::ErrorInvalidParameter);
    // A real date before the range returns the same value, so only the error code tells the two
    // apart.
    return MinTimestamp;
  }
  std::int64_t seconds =
      DaysFromDate(date.year, date.month, date.day) * SecondsPerDay + date.hour * 3600 + date.minute * 60 + date.second;
  Timestamp whole, timestamp;
  if (__builtin_mul_overflow(seconds, NanosecondsPerSecond, &whole)) return seconds < 0 ? MinTimestamp : MaxTimestamp;
  // The whole seconds can fit while the sum does not: 9223372036 seconds leave room for 854775807
  // nanoseconds.
  if (__builtin_add_overflow(whole, date.nanosecond, &timestamp)) {
    return date.nanosecond < 0 ? MinTimestamp : MaxTimestamp;
  }
  return timestamp;
}

}  // namespace Kestrune::Time
