/*
 * Compares the calendar text with the C library's for the same UTC moments, then checks one fixed
 * moment under three TZ settings.
 */
#include "Source/System/LocalTime/LocalTime.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "Tests/Support/ScopedEnvironment.h"
#include "Tests/Support/TemporaryFolder.h"

namespace {

using namespace Kestrune::Time;

constexpr std::int64_t UnixSecondsOfTimestampZero = 946684800;

Timestamp FromUnixSeconds(std::int64_t seconds) {
  return (seconds - UnixSecondsOfTimestampZero) * NanosecondsPerSecond;
}

// The C library's text for the same moment in UTC, without its line feed.
std::string LibraryText(std::int64_t unixSeconds) {
  std::time_t moment = static_cast<std::time_t>(unixSeconds);
  std::tm broken{};
  gmtime_r(&moment, &broken);
  char text[64];
  // %e pads the day with a blank, as the formatter's %2d does.
  std::strftime(text, sizeof text, "%a %b %e %H:%M:%S %Y", &broken);
  return text;
}

TEST(LocalTimeTest, CalendarTextMatchesTheCLibrary) {
  // 946684799 lies one second before timestamp zero and gives a negative timestamp; 951782400 is
  // the leap day 2000-02-29.
  for (std::int64_t unixSeconds : {0LL, 115434732LL, 946684799LL, 951782400LL, 1700000000LL, 4102444799LL, -86400LL}) {
    DateTime date{};
    DateFromTimestamp(date, FromUnixSeconds(unixSeconds));
    EXPECT_EQ(FormatCalendarTime(date), LibraryText(unixSeconds)) << unixSeconds;
  }
}

TEST(LocalTimeTest, LocalDateFollowsTheTimeZoneSetting) {
  // POSIX TZ offsets count westwards: XYZ-3 is three hours ahead of UTC, so 22:13:20 becomes
  // 01:13:20 the next day. EST5EDT leaves daylight time on the first Sunday of November, so the
  // 14th is five hours behind.
  struct Case {
    const char* zone;
    const char* text;  // of 2023-11-14 22:13:20 UTC
  } cases[] = {
      {"UTC0", "Tue Nov 14 22:13:20 2023"},
      {"XYZ-3", "Wed Nov 15 01:13:20 2023"},
      {"EST5EDT,M3.2.0,M11.1.0", "Tue Nov 14 17:13:20 2023"},
  };
  for (const Case& c : cases) {
    Kestrune::Testing::ScopedEnvironment zone("TZ", c.zone);
    DateTime date{};
    LocalDateFromTimestamp(date, FromUnixSeconds(1700000000));
    EXPECT_EQ(FormatCalendarTime(date), c.text) << c.zone;
  }
}

}  // namespace
