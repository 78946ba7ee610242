/*
 * Runs small XML bodies through a real parser that shows each tag to ConditionalBlocks first, then
 * compares the ids of the items created while the region was on. The fixture owns its Conditions
 * and SymbolTable, and googletest builds a new fixture for each test, so nothing carries over
 * between tests or into the process-wide set. Parse wraps a body in a root element, loads it with
 * a new parser and returns the ids with the status level. Tables of cases go through RunCases,
 * which sets the conditions of a case and removes them afterwards, and the last test calls
 * EvaluateDatasets directly, without XML.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "Installer/Source/Foundation/Conditions/ConditionalBlocks.h"
#include "Installer/Source/Foundation/Conditions/Conditions.h"
#include "Installer/Source/Foundation/Symbols/SymbolTable.h"
#include "Installer/Source/Foundation/XML/XMLParser.h"

namespace {

using namespace Kestrune::Installer;

// A parser that mixes the blocks in as the file list and page parsers do: it creates an item (records
// its id) only while the region is on.
class ItemParser : public XMLParser {
 public:
  ItemParser(const Conditions& conditions, const SymbolTable& symbols) : blocks_(conditions, symbols) {}

  // Ids in the order the items open in the document, so a comparison checks order as well as
  // presence.
  std::vector<std::string> created;

 protected:
  InstallerStatus BeginParse() override { return {}; }
  InstallerStatus StartElement(const char* name, const char* const* attributes) override {
    InstallerStatus status;
    // The blocks see each start tag, even in an off region, so that a nested if can be paired with
    // its own end tag. For a tag they claim, their status is passed on, which is how a bad
    // attribute reaches the result of the load.
    if (blocks_.StartElement(name, attributes, &status)) return status;
    if (blocks_.IsSkipping() || std::strcmp(name, "item") != 0) return {};
    // Attributes come as name and value pairs ended by a null, so [1] is the value of the first
    // attribute whatever its name. An item in a body therefore has to carry its id first.
    created.emplace_back(attributes[0] != nullptr ? attributes[1] : "");
    return {};
  }
  InstallerStatus CharacterData(const char*, int) override { return {}; }
  InstallerStatus EndElement(const char* name) override {
    // Passed on in off regions too, to keep the nesting in step with StartElement. The result
    // isn't needed, since an item has nothing to finish at its end tag.
    blocks_.EndElement(name);
    return {};
  }
  InstallerStatus EndParse() override { return {}; }

 private:
  ConditionalBlocks blocks_;
};

using Items = std::vector<std::string>;

// One row of a table: only the names in conditions are true while body is parsed, and created
// lists the expected ids in document order.
struct BlockCase {
  const char* label;
  std::vector<const char*> conditions;
  std::string body;
  Items created;
};

// The blocks read the test's own conditions and symbols; each case of a table sets its conditions and
// removes them again.
class ConditionalBlocksTest : public ::testing::Test {
 protected:
  // A failed ASSERT leaves only this helper, and the calling test goes on. The names stay set
  // until the fixture is destroyed.
  void SetConditions(const std::vector<const char*>& names) {
    for (const char* name : names) ASSERT_TRUE(conditions_.Set(name, true));
  }

  // The ids are returned even when the level is an error, so a test can check what was still
  // created after the failing element.
  struct Outcome {
    std::vector<std::string> created;
    StatusLevel level;
  };
  Outcome Parse(const std::string& body) const {
    // XML allows a single root element, while many bodies hold several siblings.
    const std::string document = "<root>" + body + "</root>";
    MemoryXMLInput input(document.data(), document.size());
    // A new parser for each document means no open block or created id is left from the one
    // before.
    ItemParser parser(conditions_, symbols_);
    const InstallerStatus status = parser.InternalLoad(input, "blocks.xml");
    return {parser.created, status.GetLevel()};
  }

  // Parses each body with its conditions set, and only those.
  void RunCases(std::span<const BlockCase> cases) {
    for (const BlockCase& testCase : cases) {
      SCOPED_TRACE(testCase.label);
      // A failure here ends the whole table, because the rows after it would run with this row's
      // conditions still set.
      for (const char* name : testCase.conditions) ASSERT_TRUE(conditions_.Set(name, true));
      const Outcome outcome = Parse(testCase.body);
      // EXPECT rather than ASSERT, so that a mismatch still reaches the removal below and the next
      // row starts from a clean set.
      EXPECT_EQ(outcome.level, StatusOk);
      EXPECT_EQ(outcome.created, testCase.created);
      for (const char* name : testCase.conditions) conditions_.Set(name, false);
    }
  }

  Conditions conditions_;
  SymbolTable symbols_;
};

TEST_F(ConditionalBlocksTest, IfElementsChooseTheirBranch) {
  // Shared by the first two rows: the same document has to give opposite branches, and the items
  // around the if show that the region is on before it and on again after it.
  const std::string ifElse =
      "<item id='before'/><if true_condition='A'><then><item id='then'/></then>"
      "<else><item id='else'/></else></if><item id='after'/>";
  // The rows fit a result that starts false and takes in the attributes from left to right. With
  // only B set, and_true A gives false and or_true B then gives true, so the item is on. With only
  // X set, a lone and_true X is false and true, which stays false. With A and B set, true A gives
  // true and and_false B turns it off.
  const BlockCase cases[] = {
      {"true branch", {"A"}, ifElse, {"before", "then", "after"}},
      {"false branch", {}, ifElse, {"before", "else", "after"}},
      {"then changes nothing", {}, "<if true_condition='A'><item id='1'/><then/><item id='2'/></if>", {}},
      {"content after else belongs to the true branch again",
       {"A"},
       "<if true_condition='A'><else><item id='no'/></else><item id='yes'/></if>",
       {"yes"}},
      {"and alone is always off", {"X"}, "<if and_true_condition='X'><item id='1'/></if>", {}},
      {"and_false alone is always off", {}, "<if and_false_condition='X'><item id='1'/></if>", {}},
      {"false_condition", {}, "<if false_condition='A'><item id='1'/></if>", {"1"}},
      {"or chain",
       {"C"},
       "<if true_condition='A' or_true_condition1='B' or_true_condition9='C'><item id='1'/></if>",
       {"1"}},
      {"or_false chain", {"A", "B"}, "<if or_false_condition='A' or_false_condition5='B'><item id='1'/></if>", {}},
      {"or then and", {"A", "B"}, "<if true_condition='A' and_false_condition='B'><item id='1'/></if>", {}},
      {"or then and, both hold", {"A"}, "<if true_condition='A' and_false_condition3='B'><item id='1'/></if>", {"1"}},
      {"document order", {"B"}, "<if and_true_condition='A' or_true_condition='B'><item id='1'/></if>", {"1"}},
      {"names are case-sensitive", {"A"}, "<if true_condition='a'><item id='1'/></if>", {}},
      {"nested if in an off branch stays off",
       {"B"},
       "<if true_condition='A'><if true_condition='B'><item id='inner'/></if><item id='outer'/></if>"
       "<item id='after'/>",
       {"after"}},
      {"nested else in an off branch stays off",
       {},
       "<if true_condition='A'><if true_condition='B'><else><item id='inner'/></else></if></if>",
       {}},
      {"nested branches on",
       {"A", "B"},
       "<if true_condition='A'><if true_condition='B'><item id='inner'/></if><item id='outer'/></if>",
       {"inner", "outer"}},
  };
  RunCases(cases);
}

// The name is expanded before it is looked up: {Edition}Installed becomes ClassicInstalled, the
// only condition set here. The second body uses a symbol that was never set, so its name does not
// come out as that condition and the item stays off.
TEST_F(ConditionalBlocksTest, ConditionNamesAreExpandedThroughSymbols) {
  symbols_.Set("Edition", "Classic");
  SetConditions({"ClassicInstalled"});
  EXPECT_EQ(Parse("<if true_condition='{Edition}Installed'><item id='1'/></if>").created, Items{"1"});
  EXPECT_EQ(Parse("<if true_condition='{Missing}Installed'><item id='1'/></if>").created, Items{});
}

// The inner if names a true condition, yet its unknown attribute turns it off and makes the level
// an error, while parsing goes on to 'outer' and 'after'. Its end tag must close only itself: the
// else that follows still belongs to the outer if, whose condition holds, so 'else' is not
// created.
TEST_F(ConditionalBlocksTest, AnIfInErrorIsOffAndStaysBalanced) {
  SetConditions({"A"});
  const Outcome outcome = Parse(
      "<if true_condition='A'><if true_condition='A' unknown='1'><item id='inner'/></if><item id='outer'/>"
      "<else><item id='else'/></else></if><item id='after'/>");
  EXPECT_EQ(outcome.level, StatusError);
  EXPECT_EQ(outcome.created, (Items{"outer", "after"}));
}

TEST_F(ConditionalBlocksTest, IfElementsNestedBeyond32LevelsAreOff) {
  SetConditions({"A"});
  std::string body;
  // Each level puts its item before the next if opens, so the ids come out in ascending order. The
  // else of level 33 shows that past the limit neither branch is on, not merely the true one.
  for (std::uint32_t level = 1; level <= 34; ++level) {
    body += "<if true_condition='A'><item id='" + std::to_string(level) + "'/>";
    if (level == 33) body += "<else><item id='else33'/></else>";
  }
  // All 34 ends have to be matched, including those of the two levels past the limit, or 'after'
  // would still be inside an if.
  for (int level = 0; level < 34; ++level) body += "</if>";
  body += "<item id='after'/>";
  Items expected;
  for (int level = 1; level <= 32; ++level) expected.push_back(std::to_string(level));
  expected.push_back("after");
  EXPECT_EQ(Parse(body).created, expected);

  // An outer branch that is off keeps its deep content off too.
  std::string offBody = "<if true_condition='Missing'>";
  // With the outer if this makes 41 levels. The 40 inner ends lead back to level 1, which is still
  // off, so 'outer' is left out and only the last end tag turns the region on again.
  for (int level = 0; level < 40; ++level) offBody += "<if true_condition='A'>";
  offBody += "<item id='deep'/>";
  for (int level = 0; level < 40; ++level) offBody += "</if>";
  offBody += "<item id='outer'/></if><item id='after'/>";
  EXPECT_EQ(Parse(offBody).created, Items{"after"});
}

// Box levels and locales are looked up with "Install-" in front, other names as they stand, while
// common and None alone need no condition. Nested datasets must all hold and must not name two
// different box levels or two different locales, even if both are installed. None counts against a
// box level only when it comes after it.
TEST_F(ConditionalBlocksTest, DatasetsSelectByBoxLevelLocaleAndCondition) {
  // In the last row Install-deDE is set and A is not. The first if therefore skips item 1 and its
  // else creates item 2; the second else is on, but the frFR dataset inside it is not installed,
  // so item 3 is left out.
  const BlockCase cases[] = {
      {"common is always on", {}, "<dataset name='common'><item id='1'/></dataset>", {"1"}},
      {"a locale needs its install condition", {}, "<dataset name='deDE'><item id='1'/></dataset>", {}},
      {"installed locale", {"Install-deDE"}, "<dataset name='deDE'><item id='1'/></dataset>", {"1"}},
      {"a box level needs its install condition",
       {"Install-deDE"},
       "<dataset name='Classic'><dataset name='deDE'><item id='1'/></dataset></dataset>",
       {}},
      {"box level and locale installed",
       {"Install-Classic", "Install-deDE"},
       "<dataset name='Classic'><dataset name='deDE'><item id='1'/></dataset><item id='2'/></dataset>",
       {"1", "2"}},
      {"two box levels",
       {"Install-Classic", "Install-Expansion1"},
       "<dataset name='Classic'><dataset name='Expansion1'><item id='1'/></dataset><item id='2'/></dataset>",
       {"2"}},
      {"the same box level twice",
       {"Install-Classic"},
       "<dataset name='Classic'><dataset name='Classic'><item id='1'/></dataset></dataset>",
       {"1"}},
      {"two locales",
       {"Install-deDE", "Install-frFR"},
       "<dataset name='deDE'><dataset name='frFR'><item id='1'/></dataset></dataset>",
       {}},
      {"None before a box level",
       {"Install-Classic"},
       "<dataset name='None'><dataset name='Classic'><item id='1'/></dataset></dataset>",
       {"1"}},
      {"None after a box level",
       {"Install-Classic"},
       "<dataset name='Classic'><dataset name='None'><item id='1'/></dataset></dataset>",
       {}},
      {"None alone", {}, "<dataset name='None'><item id='1'/></dataset>", {"1"}},
      {"other names are conditions", {"HasMovies"}, "<dataset name='HasMovies'><item id='1'/></dataset>", {"1"}},
      {"unset condition", {}, "<dataset name='HasMovies'><item id='1'/></dataset>", {}},
      {"a condition inside a box level",
       {"HasMovies"},
       "<dataset name='Expansion2'><dataset name='HasMovies'><item id='1'/></dataset></dataset>",
       {}},
      {"names are case-sensitive", {"Install-deDE"}, "<dataset name='dede'><item id='1'/></dataset>", {}},
      {"a dataset without a name keeps the enclosing one",
       {},
       "<dataset name='deDE'><dataset><item id='inner'/></dataset><item id='outer'/></dataset><item id='after'/>",
       {"after"}},
      {"a dataset without a name alone is on", {}, "<dataset><item id='1'/></dataset>", {"1"}},
      {"datasets and ifs combine",
       {"Install-deDE"},
       "<dataset name='deDE'><if true_condition='A'><item id='1'/><else><item id='2'/></else></if></dataset>"
       "<if true_condition='A'><else><dataset name='frFR'><item id='3'/></dataset></else></if>",
       {"2"}},
  };
  RunCases(cases);
}

// The name alone would turn this dataset on, so the error comes from the extra attribute. Only the
// level is checked; the test leaves open whether the item is created.
TEST_F(ConditionalBlocksTest, UnknownDatasetAttributesAreErrors) {
  const Outcome outcome = Parse("<dataset name='common' edition='x'><item id='1'/></dataset>");
  EXPECT_EQ(outcome.level, StatusError);
}

TEST_F(ConditionalBlocksTest, EvaluateDatasetsReadsTheNamesInOrder) {
  SetConditions({"Install-Expansion1", "Install-enUS", "X"});
  struct EvaluateCase {
    std::vector<std::string> names;
    bool result;
  };
  // An empty list is true because nothing restricts it. {"Expansion1", "enGB"} fails because
  // Install-enGB is not set, and {"enUS", "common"} fails although each name alone would pass,
  // since common counts as a locale here.
  const EvaluateCase cases[] = {
      {{}, true},
      {{"Expansion1", "enUS", "X"}, true},
      {{"X", "enUS", "Expansion1"}, true},
      {{"Expansion1", "enGB"}, false},
      {{"AllBoxLevels"}, false},
      {{"Expansion1", "Y"}, false},
      {{"enUS", "common"}, false},  // two different locales
      {{"common"}, true},
  };
  for (const EvaluateCase& testCase : cases) {
    EXPECT_EQ(EvaluateDatasets(conditions_, testCase.names), testCase.result)
        << ::testing::PrintToString(testCase.names);
  }
}

}  // namespace
