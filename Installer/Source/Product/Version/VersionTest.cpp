/*
 * Checks three value types of the installer: a version number of four parts, a code of up to four
 * bytes packed into 32 bits, and a record keyed by two such codes. Most rules sit in case tables,
 * whose loops add the input to the failure trace. The map test depends on its insertion order,
 * since a later record with an equal key changes the stored value but not the stored key.
 */
#include "Installer/Source/Product/Version/Version.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

using namespace Kestrune::Installer::Version;

namespace {

struct ParseCase {
  const char* text;
  VersionNumber expected;
};

TEST(VersionNumberTest, ParsesOnlyFourNonNegativeParts) {
  // Blanks or a plus sign may precede a number and other text may follow the fourth. A blank
  // before a dot, an empty part, a minus sign or a part above 2147483647 turns the whole result
  // into UnknownVersion.
  const ParseCase cases[] = {
      {"3.3.5.12340", {3, 3, 5, 12340}},
      {"3.3.5.12340 patch", {3, 3, 5, 12340}},
      {"3.3.5.12340.7", {3, 3, 5, 12340}},
      {" 1. 2.\t3.\n4", {1, 2, 3, 4}},
      {"+1.0.0.5", {1, 0, 0, 5}},
      {"0.0.0.0", {0, 0, 0, 0}},
      {"2147483647.0.0.1", {2147483647, 0, 0, 1}},
      {"3.3.5", UnknownVersion},
      {"3.3.5.-1", UnknownVersion},
      {"-3.3.5.1", UnknownVersion},
      {"", UnknownVersion},
      {"3 .3.5.1", UnknownVersion},
      {"3..5.1", UnknownVersion},
      {"a.b.c.d", UnknownVersion},
      {"1.2.3.+-4", UnknownVersion},
      {"2147483648.0.0.1", UnknownVersion},
      {"1.2.3.99999999999999999999999", UnknownVersion},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(VersionNumber::Parse(c.text), c.expected);
    EXPECT_EQ(VersionNumber::Parse(c.text).IsValid(), c.expected.IsValid());
  }
}

TEST(VersionNumberTest, PrintsResetsAndCompares) {
  EXPECT_EQ(VersionNumber().ToString(), "-1.-1.-1.-1");
  EXPECT_EQ(VersionNumber(1, 0, 0, 5).ToString(), "1.0.0.5");
  VersionNumber number(1, 2, 3, 4);
  EXPECT_EQ(number.Part(3), 4);
  number.Reset();
  EXPECT_EQ(number, UnknownVersion);
  EXPECT_FALSE(VersionNumber(0, 0, -1, 0).IsValid());

  struct CompareCase {
    VersionNumber a, b;
    int expected;
  };
  const CompareCase cases[] = {
      {{1, 2, 3, 4}, {1, 2, 4, 0}, -1}, {{1, 2, 3, 4}, {1, 2, 3, 4}, 0},   {{2, 0, 0, 0}, {1, 9, 9, 9}, 1},
      {{1, 0, 0, 10}, {1, 0, 0, 9}, 1}, {{-1, 0, 0, 0}, {0, 0, 0, 0}, -1},
  };
  for (const CompareCase& c : cases) {
    SCOPED_TRACE(c.a.ToString() + " vs " + c.b.ToString());
    EXPECT_EQ(VersionNumber::Compare(c.a, c.b), c.expected);
    EXPECT_EQ(VersionNumber::Compare(c.b, c.a), -c.expected);
    EXPECT_EQ(VersionNumber::IsGreater(c.a, c.b), c.expected == 1);
  }
}

TEST(FourCharCodeTest, ValueTextAndComparison) {
  const FourCharCode win = FourCharCode::FromString("Win");
  // The first character takes the highest byte: 'W' 0x57, 'i' 0x69, 'n' 0x6E, and the absent
  // fourth stays 0.
  EXPECT_EQ(win.ToUInt32(), 0x57696E00u);
  EXPECT_EQ(win.ToUInt32(), 1466527232u);
  EXPECT_EQ(win.ToString(), "Win");
  EXPECT_EQ(FourCharCode::FromString("Games").ToString(), "Game");
  // The explicit length keeps the zero byte in the input; it is dropped from the text instead of
  // ending it.
  EXPECT_EQ(FourCharCode::FromString(std::string("a\0b", 3)).ToString(), "ab");

  struct EqualsCase {
    const char* text;
    bool expected;
  };
  const EqualsCase cases[] = {{"Win", true},  {"Wi", false}, {"Wins", true}, {"Wint!", false},
                              {"win", false}, {"", false},   {"Wan", false}};
  for (const EqualsCase& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(win.Equals(c.text), c.expected);
  }

  FourCharCode copy;
  EXPECT_TRUE(copy.IsEmpty());
  copy.Assign(win);
  EXPECT_EQ(copy, win);
  // Unsigned order: a high first byte sorts last.
  EXPECT_LT(FourCharCode::FromString("Game"), FourCharCode::FromString("enUS"));
  EXPECT_LT(FourCharCode::FromString("zzzz"), FourCharCode::FromString("\xC3\xA9t"));
}

TEST(ComponentRecordTest, MapKeysIgnoreLocationAndVersion) {
  const auto ryn = FourCharCode::FromString("Ryn");
  const ComponentRecord first(ryn, FourCharCode::FromString("Game"), "C:\\Games\\Ryn\\Ryn.exe", "12340");
  const ComponentRecord second(ryn, FourCharCode::FromString("Game"), "D:\\Ryn.exe", "11000");
  const ComponentRecord locale(ryn, FourCharCode::FromString("enUS"), "", "");
  const ComponentRecord tool(FourCharCode::FromString("Tool"), FourCharCode::FromString("Win"), "", "");

  std::map<ComponentRecord, int, ComponentRecord::KeyLess> records;
  records[locale] = 3;
  records[tool] = 4;
  records[first] = 1;
  // Equal to first as a key, so this overwrites the 1 stored there with 2 while the map keeps
  // first's key object and its C: location.
  records[second] = 2;
  ASSERT_EQ(records.size(), 3u);
  auto at = records.begin();
  EXPECT_EQ(at->first.Component().ToString(), "Game");  // 'G' < 'e'
  EXPECT_EQ(at->first.Location(), "C:\\Games\\Ryn\\Ryn.exe");
  EXPECT_EQ(at->second, 2);
  EXPECT_EQ((++at)->first.Component().ToString(), "enUS");
  // Program is compared before component: the other way round, this record's "Win" would come
  // between "Game" and "enUS".
  EXPECT_EQ((++at)->first.Program().ToString(), "Tool");

  ComponentRecord copy;
  copy = second;
  EXPECT_EQ(copy, second);
  EXPECT_EQ(copy.VersionText(), "11000");
}

}  // namespace
