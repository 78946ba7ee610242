#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "Source/Packages/streaming/Manifest/ManifestItems.h"

namespace Kestrune::Streaming::Manifests {
namespace {

constexpr TimeOfDay At(int hours, int minutes = 0) { return (hours * 60 + minutes) * NanosecondsPerMinute; }

TEST(ServerItemTest, AWrappingTimeslotOnAFreshServer) {
  ServerItem server;
  server.ApplyTimeslot(At(22), At(2), 50);
  // The morning half replaces the initial step at 0:00 and resumes its 100 at 2:00; the evening
  // half runs to midnight and so adds no closing step.
  EXPECT_EQ(server.usageTable, (std::vector<UsageStep>{{At(0), 50}, {At(2), 100}, {At(22), 50}}));
  EXPECT_EQ(server.GetUsage(At(1, 59)), 50);
  EXPECT_EQ(server.GetUsage(At(2)), 100);
  EXPECT_EQ(server.GetUsage(At(23, 59)), 50);
  // Disabling leaves the table alone, yet GetUsage answers 0 before looking at it.
  server.enabled = 0;
  EXPECT_EQ(server.GetUsage(At(23)), 0);
}

// Timeslots applied in order: each one sets its weight over its own minutes, later ones win, and every
// other minute keeps what it had. The model walks the day minute by minute.
TEST(ServerItemTest, TimeslotsAgreeWithAMinuteByMinuteModel) {
  struct Slot {
    int start, end, usage;  // minutes of the day
  };
  // Among the later rows, 9:00 to 5:00 fills exactly what 5:00 to 9:00 left, an end of 0 leaves
  // the morning half of the wrap empty, and 1:00 to 1:00 overwrites the whole day between two
  // other slots.
  const std::vector<std::vector<Slot>> sequences = {
      {{8 * 60, 10 * 60, 50}},
      {{8 * 60, 10 * 60, 50}, {9 * 60, 12 * 60, 30}},
      // The second slot lies before a later step: the weight before it must resume at its end.
      {{20 * 60, 22 * 60, 50}, {8 * 60, 10 * 60, 30}},
      {{22 * 60, 2 * 60, 50}, {23 * 60, 23 * 60 + 30, 10}},
      {{22 * 60, 2 * 60, 50}, {21 * 60, 23 * 60, 10}},
      {{6 * 60, 18 * 60, 70}, {22 * 60, 5 * 60, 20}, {12 * 60, 12 * 60 + 1, 0}, {0, 23 * 60 + 59, 40}},
      {{5 * 60, 9 * 60, 10}, {9 * 60, 5 * 60, 20}},
      {{22 * 60, 0, 30}},
      {{3 * 60, 4 * 60, 10}, {1 * 60, 1 * 60, 25}, {3 * 60, 4 * 60, 60}},
  };
  for (std::size_t index = 0; index < sequences.size(); ++index) {
    SCOPED_TRACE(index);
    ServerItem server;
    std::array<int, 24 * 60> model;
    // Matches the single step of 100 that a new server starts with.
    model.fill(100);
    for (const Slot& slot : sequences[index]) {
      server.ApplyTimeslot(slot.start * NanosecondsPerMinute, slot.end * NanosecondsPerMinute, slot.usage);
      // Needs its own branch, as the loop below would stop at once and set nothing.
      if (slot.start == slot.end) {
        model.fill(slot.usage);
      } else {
        for (int minute = slot.start; minute != slot.end; minute = (minute + 1) % (24 * 60)) model[minute] = slot.usage;
      }
    }
    // Strictly increasing, so a duplicate step fails as well; GetUsage would hide one, since the
    // later of two equal times wins.
    for (std::size_t step = 1; step < server.usageTable.size(); ++step) {
      ASSERT_LT(server.usageTable[step - 1].time, server.usageTable[step].time) << "out of time order";
    }
    for (int minute = 0; minute < 24 * 60; ++minute) {
      ASSERT_EQ(server.GetUsage(minute * NanosecondsPerMinute), model[minute]) << "minute " << minute;
    }
  }
}

TEST(ManifestItemsTest, TimesOfDay) {
  struct Case {
    const char* text;
    bool parsed;
    TimeOfDay time;
  };
  const Case cases[] = {
      {"0:00", true, 0},   {"22:30", true, At(22, 30)}, {"7", true, At(7)},  {"23:59", true, At(23, 59)},
      {"24:00", false, 0}, {"12:60", false, 0},         {"-1:00", false, 0}, {"99999999999:0", false, 0},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.text);
    // Not a time of day, so a parse that returned true without writing would show even for "0:00".
    TimeOfDay time = -1;
    EXPECT_EQ(ParseTimeOfDay(test.text, &time), test.parsed);
    if (test.parsed) {
      EXPECT_EQ(time, test.time);
    }
  }
  // Seconds are dropped; times before 2000 fold into the day as well.
  EXPECT_EQ(GetTimeOfDay(3 * NanosecondsPerDay + At(9, 41) + 59 * Time::NanosecondsPerSecond), At(9, 41));
  EXPECT_EQ(GetTimeOfDay(-At(1)), At(23));
}

TEST(ManifestItemsTest, TransportsDescribeARecordLayout) {
  struct Case {
    std::int32_t md5size, splitsize;
    bool valid;
  };
  // 1000/1500 ends in half a record, and 1/2000000000 fails on size alone, as each data byte would
  // carry 32 digest bytes.
  const Case cases[] = {
      {1000, 1000000, true}, {1, 1, true},        {0, 1000, false},       {1000, 0, false},
      {-5, 1000, false},     {1000, 1500, false}, {1, 2000000000, false}, {1000, -1000, false},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(testing::Message() << test.md5size << "/" << test.splitsize);
    TransportItem transport;
    transport.md5size = test.md5size;
    transport.splitsize = test.splitsize;
    EXPECT_EQ(transport.IsValid(), test.valid);
  }
}

TEST(ManifestItemsTest, KeysInsideTheDataFolder) {
  struct Case {
    const char* key;
    bool inside;
  };
  // Components are judged one by one, not resolved: "data/x/.." would stay inside the folder and
  // is still refused, while "a..b" passes because it holds more than dots and spaces.
  const Case cases[] = {
      {"data\\game.vda", true},
      {"data/sub/game.vda", true},
      {"game.vda", true},
      {"a..b/c", true},
      {".hidden/x", true},
      {"", false},
      {"/etc/passwd", false},
      {"\\windows\\x", false},
      {"C:\\game.vda", false},
      {"c:game.vda", false},
      {"..", false},
      {"../x", false},
      {"data\\..\\..\\x", false},
      {"data/.. /x", false},
      {"data/.../x", false},
      {"data/x/..", false},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.key);
    EXPECT_EQ(IsKeyInsideDataFolder(test.key), test.inside);
  }
}

TEST(ManifestItemsTest, ServerLocations) {
  for (const char* location : {"http://a/", "HTTPS://a/", "https://127.0.0.1:8080/x/"}) {
    EXPECT_TRUE(IsAllowedServerLocation(location)) << location;
  }
  for (const char* location : {"file:///srv/", "ftp://a/", "javascript:x", "/srv/data/", "", "http:/a"}) {
    EXPECT_FALSE(IsAllowedServerLocation(location)) << location;
  }
  // The switch outlives this test, so it is turned off again for whatever runs next. EXPECT rather
  // than ASSERT in between keeps a failure from skipping that step.
  AllowFileServerLocations(true);
  EXPECT_TRUE(IsAllowedServerLocation("file:///srv/"));
  AllowFileServerLocations(false);
  EXPECT_FALSE(IsAllowedServerLocation("file:///srv/"));
}

}  // namespace
}  // namespace Kestrune::Streaming::Manifests
