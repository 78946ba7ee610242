/*
 * Tests the calendar conversions, FILETIME conversion and clocks against fixed values and the
 * host's date tool. FromUnixSeconds builds the input timestamps, and Describe prints a DateTime in
 * the same layout the date command is asked for, so results compare as text. The long comparison
 * also converts each date back, which checks both directions with one set of inputs. Failure cases
 * look at the last error code as well as the returned value, because saturation and rejection can
 * return the same timestamp.
 */
#include "Source/System/Time/Time.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Source/System/Debug/ErrorRecord.h"
#include "Source/System/String/String.h"
#include "Tests/Support/ChildPrograms.h"
#include "Tests/Support/FileContents.h"
#include "Tests/Support/TemporaryFolder.h"

namespace {

using namespace Kestrune::Time;

constexpr std::int64_t UnixSecondsOfTimestampZero = 946684800;

// The offset from 2000 is multiplied without an overflow check, so the seconds must lie within
// 9223372036 of UnixSecondsOfTimestampZero.
Timestamp FromUnixSeconds(std::int64_t seconds, std::int64_t nanoseconds = 0) {
  return (seconds - UnixSecondsOfTimestampZero) * NanosecondsPerSecond + nanoseconds;
}

std::string Describe(const DateTime& date) {
  char text[64];
  // The day of the year gets 1 added because the date tool's %j starts at 001 while the field
  // starts at 0. Nanoseconds are left out and compared separately.
  std::snprintf(text, sizeof text, "%04d %02d %02d %02d %02d %02d %d %03d", date.year, date.month, date.day, date.hour,
                date.minute, date.second, date.dayOfWeek, date.dayOfYear + 1);
  return text;
}

TEST(TimeTest, KnownDates) {
  DateTime date;
  DateFromTimestamp(date, TimestampFromFileTime(FileTimeOfTimestampZero));
  EXPECT_EQ(Describe(date), "2000 01 01 00 00 00 6 001");
  EXPECT_EQ(date.nanosecond, 0);

  // One nanosecond before 2000 must borrow from the year, the day and the second; rounding toward
  // zero would give 2000-01-01 instead.
  DateFromTimestamp(date, -1);
  EXPECT_EQ(Describe(date), "1999 12 31 23 59 59 5 365");
  EXPECT_EQ(date.nanosecond, 999999999);

  DateFromTimestamp(date, FromUnixSeconds(951868800));  // 2000-03-01: 2000 is a leap year
  // January and February 2000 have 31 + 29 = 60 days, so 1 March has the 0-based day 60. In 1900
  // it is 59.
  EXPECT_EQ(date.dayOfYear, 60);
  DateFromTimestamp(date, FromUnixSeconds(-2203891200));  // 1900-03-01: 1900 is not
  EXPECT_EQ(date.dayOfYear, 59);
}

TEST(TimeTest, DatesAgreeWithTheDateTool) {
  std::vector<std::int64_t> seconds = {
      0,
      -1,
      946684799,
      946684800,
      951782399,
      951782400,
      951868800,  // around 2000 and its leap day
      -2208988800,
      -2203977600,
      -2203891200,
      -2082844800 + 86400 * 59,  // 1900, no leap day; 1904-02-29
      4102444800,
      4107456000,
      4107542400,
      3976214400 + 86400 * 59,  // 2100, no leap day; 2096-02-29
      -9223372036 + UnixSecondsOfTimestampZero,
      9223372036 + UnixSecondsOfTimestampZero,  // the ends of the Timestamp range
  };
  // A fixed seed gives the same 300 values on every run, so a failure can be repeated.
  std::mt19937_64 random(7);
  for (int i = 0; i < 300; ++i) {
    // Gives -8200000000 to 9799999999, which is at most 9146684800 seconds away from 2000 and so
    // inside the Timestamp range.
    seconds.push_back(static_cast<std::int64_t>(random() % 18000000000ULL) - 8200000000LL);
  }
  Kestrune::Testing::TemporaryFolder folder;
  std::string dates;
  // The @ makes the date tool read the number as Unix seconds. One file for the whole list means
  // one process, whose output lines come back in input order.
  for (std::int64_t value : seconds) dates += "@" + std::to_string(value) + "\n";
  Kestrune::Testing::WriteFileText(folder.Join("dates.txt"), dates);
  int exitCode = 0;
  std::string output = Kestrune::Testing::RunCommand(
      "date -u -f " + folder.Join("dates.txt") + " '+%Y %m %d %H %M %S %w %j'", &exitCode);
  ASSERT_EQ(exitCode, 0);
  std::istringstream lines(output);
  for (std::int64_t value : seconds) {
    std::string expected;
    ASSERT_TRUE(std::getline(lines, expected));
    SCOPED_TRACE(value);
    // A varied but repeatable fraction. Adding 1000 keeps it positive for negative seconds: -1
    // gives 999 * 1000003 = 999002997.
    std::int64_t nanosecond = (value % 1000 + 1000) * 1000003 % NanosecondsPerSecond;
    if (value == 9223372036 + UnixSecondsOfTimestampZero) nanosecond = 854775807;  // MaxTimestamp itself
    Timestamp timestamp = FromUnixSeconds(value, nanosecond);
    DateTime date;
    DateFromTimestamp(date, timestamp);
    EXPECT_EQ(Describe(date), expected);
    EXPECT_EQ(date.nanosecond, nanosecond);
    EXPECT_EQ(TimestampFromDate(date), timestamp);
  }
}

TEST(TimeTest, TimestampFromDateRejectsDatesThatDoNotExist) {
  // A leap day, so that changing nothing but the year to 2023 already makes a date that does not
  // exist.
  const DateTime valid{2024, 2, 29, 23, 59, 59, 0, 0, 0};
  EXPECT_NE(TimestampFromDate(valid), MinTimestamp);
  // Starts from the valid date each time, so a rejection can only come from the fields the lambda
  // changes.
  auto with = [&](auto change) {
    DateTime date = valid;
    change(date);
    return date;
  };
  const DateTime invalid[] = {
      with([](DateTime& d) { d.year = 2023; }),  // no 29 February
      with([](DateTime& d) { d.month = 13; }),   with([](DateTime& d) { d.month = 0; }),
      with([](DateTime& d) { d.day = 0; }),      with([](DateTime& d) { d.month = 4, d.day = 31; }),
      with([](DateTime& d) { d.hour = 24; }),    with([](DateTime& d) { d.minute = 60; }),
      with([](DateTime& d) { d.second = -1; }),  with([](DateTime& d) { d.year = 1600; }),
      with([](DateTime& d) { d.year = 30828; }),
  };
  for (const DateTime& date : invalid) {
    SCOPED_TRACE(Describe(date));
    Kestrune::Debug::SetLastErrorCode(Kestrune::Debug::ErrorNone);
    EXPECT_EQ(TimestampFromDate(date), MinTimestamp);
    EXPECT_EQ(Kestrune::Debug::GetLastErrorCode(), Kestrune::Debug::ErrorInvalidParameter);
  }
  // Real dates outside the Timestamp range saturate (without an error).
  Kestrune::Debug::SetLastErrorCode(Kestrune::Debug::ErrorNone);
  // 1604 and 2400 are leap years, so 29 February exists in both and the date passes validation
  // before it saturates.
  EXPECT_EQ(TimestampFromDate(with([](DateTime& d) { d.year = 1604; })), MinTimestamp);
  EXPECT_EQ(TimestampFromDate(with([](DateTime& d) { d.year = 2400; })), MaxTimestamp);
  EXPECT_EQ(Kestrune::Debug::GetLastErrorCode(), Kestrune::Debug::ErrorNone);
  EXPECT_EQ(TimestampFromDate(with([](DateTime& d) { d.nanosecond = 5; })) - TimestampFromDate(valid), 5);
}

TEST(TimeTest, FileTimesConvertAndSaturate) {
  EXPECT_EQ(TimestampFromFileTime(FileTimeOfTimestampZero + 1), 100);
  EXPECT_EQ(TimestampFromFileTime(FileTimeOfTimestampZero - 1), -100);
  EXPECT_EQ(TimestampFromFileTime(0), MinTimestamp);
  EXPECT_EQ(TimestampFromFileTime(~FileTime{0}), MaxTimestamp);
  FileTime lastFitting = static_cast<FileTime>(MaxTimestamp / 100) + FileTimeOfTimestampZero;
  // The last FILETIME that fits falls 7 nanoseconds short of MaxTimestamp, because FILETIME counts
  // in steps of 100. The next step saturates.
  EXPECT_EQ(TimestampFromFileTime(lastFitting), MaxTimestamp / 100 * 100);
  EXPECT_EQ(TimestampFromFileTime(lastFitting + 1), MaxTimestamp);
}

TEST(TimeTest, ClocksAdvanceAndFollowTheWallClock) {
  int exitCode = 0;
  std::string hostNow = Kestrune::Testing::RunCommand("date -u +%s", &exitCode);
  ASSERT_EQ(exitCode, 0);
  Timestamp now = GetTimestamp();
  // The host's time is in whole seconds and is read by a separate process beforehand, so up to
  // five seconds of difference are allowed.
  EXPECT_LT(std::llabs(now - FromUnixSeconds(std::stoll(hostNow))), 5 * NanosecondsPerSecond);

  std::uint64_t milliseconds = GetMilliseconds(), ticks = GetTicks(), microseconds = GetMicroseconds();
  std::uint64_t seconds = GetSeconds();
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  // Rounding both readings down cannot bring a gap of at least 30 ms below 30, so this needs no
  // tolerance.
  EXPECT_GE(GetMilliseconds() - milliseconds, 30u);
  EXPECT_GE(GetTicks() - ticks, 30u);
  EXPECT_GE(GetMicroseconds() - microseconds, 30000u);
  EXPECT_GE(GetTimestamp() - now, 30 * 1000000);
  EXPECT_LE(seconds, GetSeconds());
  // The order in which the two clocks are read is not fixed. If the milliseconds come first, a
  // second may begin in between, hence the extra 1.
  EXPECT_LE(GetSeconds(), GetMilliseconds() / 1000 + 1);
}

}  // namespace
