/*
 * Sets TZ to one POSIX rule string after another and checks the offset the host zone gives for a
 * fixed moment, with and without daylight saving and before 2000.
 */
#include "Source/Platform/LocalTime/internal/HostLocalTime.h"

#include <gtest/gtest.h>

#include "Tests/Support/ScopedEnvironment.h"
#include "Tests/Support/TemporaryFolder.h"

namespace {

using namespace Kestrune::Time;

constexpr std::int64_t UnixSecondsOfTimestampZero = 946684800;

TEST(HostLocalTimeTest, OffsetsOfKnownZones) {
  struct Case {
    const char* zone;
    std::int64_t unixSeconds;
    // Seconds east of UTC, whereas a TZ string counts hours west, so "XYZ-3" expects +10800.
    std::int32_t offset;
  } cases[] = {
      {"UTC0", 1700000000, 0},
      {"XYZ-3", 1700000000, 3 * 3600},
      {"EST5EDT,M3.2.0,M11.1.0", 1673740800, -5 * 3600},  // January
      {"EST5EDT,M3.2.0,M11.1.0", 1689379200, -4 * 3600},  // July, daylight saving
      {"XYZ+9:30", 0, -(9 * 3600 + 1800)},
  };
  for (const Case& c : cases) {
    Kestrune::Testing::ScopedEnvironment zone("TZ", c.zone);
    // Matches no expected offset, so a call that succeeds without storing a result still fails.
    std::int32_t offset = 12345;
    ASSERT_TRUE(
        GetHostTimeZone().GetUtcOffset((c.unixSeconds - UnixSecondsOfTimestampZero) * NanosecondsPerSecond, &offset))
        << c.zone;
    EXPECT_EQ(offset, c.offset) << c.zone << " " << c.unixSeconds;
  }
}

}  // namespace
