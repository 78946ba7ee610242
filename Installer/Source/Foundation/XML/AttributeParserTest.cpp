/*
 * Tests the name lookup by itself, then the attribute dispatch built on it. The handlers append
 * what they receive to Target::applied, so a test can check which of them ran, and in what order,
 * apart from the status that came back. StorePath succeeds, StoreSize can warn and RejectValue
 * always fails, which gives the list tests different levels to merge.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Installer/Source/Foundation/XML/AttributeParser.h"
#include "Installer/Source/Foundation/XML/StringLookupTable.h"

namespace {

using namespace Kestrune::Installer;

TEST(StringLookupTableTest, NamesMatchExactly) {
  const StringLookupTable table{{"path", 1}, {"Path2", 2}, {"", 3}, {"caf\xC3\xA9", 4}, {"path", 9}};
  struct LookupCase {
    const char* name;
    bool found;
    std::int32_t value;
  };
  // The misses differ from a stored name only in case, by a missing end or by a trailing space, so
  // any folding, prefix match or trimming would show.
  const LookupCase cases[] = {
      {"path", true, 1},  // a name given twice keeps its first value
      {"Path", false, 0}, {"PATH", false, 0},       {"Path2", true, 2}, {"path2", false, 0},
      {"", true, 3},      {"caf\xC3\xA9", true, 4}, {"caf", false, 0},  {"path ", false, 0},
  };
  for (const LookupCase& testCase : cases) {
    std::int32_t value = 0;
    EXPECT_EQ(table.Find(testCase.name, &value), testCase.found) << testCase.name;
    if (testCase.found) {
      EXPECT_EQ(value, testCase.value) << testCase.name;
    }
  }
  // Five pairs were given, but the second "path" adds no entry.
  EXPECT_EQ(table.Count(), 4);
  EXPECT_EQ(StringLookupTable{}.Count(), 0);
}

TEST(StringLookupTableTest, KeysAreCopiesOfTheCallersText) {
  StringLookupTable table;
  std::vector<std::string> names;
  for (int index = 0; index < 500; ++index) names.push_back("name" + std::to_string(index));
  for (int index = 0; index < 500; ++index) EXPECT_TRUE(table.Add(names[index], index));
  // Overwrites each name with text of the same length, so a key that still pointed at the caller's
  // characters would now read '#' and the lookups below would fail.
  for (std::string& name : names) name.assign(name.size(), '#');  // the table must not refer to these
  for (int index = 0; index < 500; ++index) {
    std::int32_t value = -1;
    EXPECT_TRUE(table.Find("name" + std::to_string(index), &value));
    EXPECT_EQ(value, index);
  }
  // Add reports true for a name that is already there, so its result does not tell whether the new
  // value was stored.
  EXPECT_TRUE(table.Add("name7", 1000));  // already present: the first value stays
  std::int32_t value = -1;
  EXPECT_TRUE(table.Find("name7", &value));
  EXPECT_EQ(value, 7);
}

// What the handlers of the tests below store.
struct Target {
  std::vector<std::string> applied;
};

// Recording the name with the value lets one list show both the handler chosen and the text it was
// given.
InstallerStatus StorePath(Target& target, const char* value) {
  target.applied.push_back(std::string("path=") + value);
  return {};
}
InstallerStatus StoreSize(Target& target, const char* value) {
  target.applied.push_back(std::string("size=") + value);
  // The value is recorded before the check, so a warning does not mean that the attribute was
  // skipped.
  return value[0] == '-' ? WarningStatus("negative size") : InstallerStatus();
}
InstallerStatus RejectValue(Target& target, const char* value) {
  target.applied.push_back(std::string("mode=") + value);
  return ErrorStatus(std::string("bad mode ") + value);
}

// A function-local static, as the installer's own tables are: built on the first call and shared
// by the tests, which is fine because Parse is const and the results go to each test's own Target.
const AttributeParser<Target>& ExampleTable() {
  static const AttributeParser<Target> table{{"path", StorePath}, {"size", StoreSize}, {"mode", RejectValue}};
  return table;
}

TEST(AttributeParserTest, KnownNamesRunTheirHandler) {
  Target target;
  EXPECT_EQ(ExampleTable().Parse("path", target, "a\\b").GetLevel(), StatusOk);
  EXPECT_EQ(ExampleTable().Parse("size", target, "-1").GetMessage(), "negative size");
  EXPECT_EQ(target.applied, (std::vector<std::string>{"path=a\\b", "size=-1"}));
}

TEST(AttributeParserTest, UnknownNamesAreErrorsNamingTheAttributeAsWritten) {
  Target target;
  const InstallerStatus status = ExampleTable().Parse("Path", target, "x");
  EXPECT_EQ(status.GetLevel(), StatusError);
  EXPECT_EQ(status.GetCode(), StatusCodeGeneralError);
  EXPECT_EQ(status.GetMessage(), "Unrecognized attribute \"Path\". (AttributeParser::Parse)");
  // An unknown name must reach no handler, not even that of "path", which differs only in case.
  EXPECT_TRUE(target.applied.empty());
}

TEST(AttributeParserTest, EveryAttributeIsAppliedAndTheWorstStatusReturned) {
  struct ListCase {
    std::vector<const char*> attributes;
    std::vector<std::string> applied;
    StatusLevel level;
    const char* message;
  };
  // In the third row the unknown name stands between two known ones: "size" must still be applied
  // after the error. The first row has no attributes at all, so the loop ends at once and the
  // status stays the default one.
  const ListCase cases[] = {
      {{}, {}, StatusOk, ""},
      {{"path", "a", "path", "b"}, {"path=a", "path=b"}, StatusOk, ""},  // document order: the last one wins
      {{"path", "a", "unknown", "1", "size", "2"},
       {"path=a", "size=2"},
       StatusError,
       "Unrecognized attribute \"unknown\". (AttributeParser::Parse)"},
      {{"size", "-1", "path", "p"}, {"size=-1", "path=p"}, StatusWarning, "negative size"},
      {{"mode", "x", "size", "-1", "mode", "y", "size", "-2"},
       {"mode=x", "size=-1", "mode=y", "size=-2"},
       StatusError,
       "bad mode y"},  // a later warning does not replace an error; a later error does
  };
  for (const ListCase& testCase : cases) {
    // The case is const, so its list is copied before the null that ends expat's attribute arrays
    // is added.
    std::vector<const char*> attributes = testCase.attributes;
    attributes.push_back(nullptr);
    Target target;
    const InstallerStatus status = ExampleTable().ParseAttributes(target, attributes.data());
    EXPECT_EQ(target.applied, testCase.applied);
    EXPECT_EQ(status.GetLevel(), testCase.level);
    EXPECT_EQ(status.GetMessage(), testCase.message);
  }
}

InstallerStatus RecordIndexHandler(Target& target, const char* value) {
  target.applied.push_back(value);
  return {};
}

// Builds 1030 entries, so the names with indices 0 to 1023 fit and the last six are cut.
TEST(AttributeParserTest, ATableHoldsAtMost1024Names) {
  std::vector<std::string> names;
  for (int index = 0; index < 1030; ++index) names.push_back("a" + std::to_string(index));
  std::vector<AttributeParser<Target>::Entry> entries;
  // Entries hold plain pointers into names, which must not change from here on, since the test
  // also reads the names again below.
  for (const std::string& name : names) entries.push_back({name.c_str(), RecordIndexHandler});
  const AttributeParser<Target> table(entries);
  Target target;
  EXPECT_EQ(table.Parse("a0", target, "first").GetLevel(), StatusOk);
  EXPECT_EQ(table.Parse("a1023", target, "last").GetLevel(), StatusOk);
  for (int index = 1024; index < 1030; ++index) {
    EXPECT_EQ(table.Parse(names[index].c_str(), target, "x").GetLevel(), StatusError) << index;
  }
  // Only the two accepted calls left a trace, so none of the six cut names ran a handler.
  EXPECT_EQ(target.applied, (std::vector<std::string>{"first", "last"}));
}

InstallerStatus FirstHandler(Target& target, const char*) {
  target.applied.push_back("first");
  return {};
}
InstallerStatus SecondHandler(Target& target, const char*) {
  target.applied.push_back("second");
  return {};
}

TEST(AttributeParserTest, ANameListedTwiceKeepsItsFirstHandler) {
  // The handler array has three slots, but the lookup keeps index 0 for "name", so slot 2 is never
  // reached.
  const AttributeParser<Target> table{{"name", FirstHandler}, {"other", SecondHandler}, {"name", SecondHandler}};
  Target target;
  EXPECT_FALSE(table.Parse("name", target, "").IsError());
  EXPECT_FALSE(table.Parse("other", target, "").IsError());
  EXPECT_EQ(target.applied, (std::vector<std::string>{"first", "second"}));
}

TEST(AttributeParserTest, AnEmptyTableRecognizesNothing) {
  // AttributeParser has no default constructor, so the empty braces choose the initializer-list
  // one with no entries. The handler array is then shrunk to 0 bytes and becomes null.
  const AttributeParser<Target> table{};
  Target target;
  EXPECT_EQ(table.Parse("", target, "").GetLevel(), StatusError);
}

}  // namespace
