/*
 * Checks how symbol tables turn "{name}" references into text, and what each kind of table puts in
 * place of a name it lacks. Most tests build a local table, fill it with Define and Set, and
 * compare what Expand returns. Others cover the size-bounded expansion, the way back to the
 * defaults, the dump through a recording writer and the module use a table holds. The tables
 * reached through the Get functions are shared by the whole process, so a test that changes one
 * has to put it back for the tests that follow.
 */
#include "Installer/Source/Foundation/Symbols/SymbolTable.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "Installer/Source/Foundation/Symbols/Test/SymbolTableTestSupport.h"

namespace {

using namespace Kestrune::Installer;
using Kestrune::Installer::Testing::RecordingLineWriter;

TEST(SymbolTableTest, ExpandSubstitutesReferences) {
  SymbolTable table;
  table.Define("a", "A");
  table.Define("b", "B");
  table.Define("loop", "{loop}");
  table.Define("c", "{b}");
  // The empty string is a valid name, which makes "{}" a reference like any other instead of
  // literal text.
  table.Define("", "empty name");
  // A name may itself hold an opening brace. In "{a{b}}" the reference ends at the first "}", so
  // the name is "a{b" and the last brace stays as text, giving "odd}".
  table.Define("a{b", "odd");
  table.Define("blank", "");
  struct ExpandCase {
    const char* text;
    const char* expanded;
  };
  const ExpandCase cases[] = {
      {"", ""},
      {"plain text", "plain text"},
      {"{a}", "A"},
      {"x{a}y{b}z", "xAyBz"},
      {"{a}{b}", "AB"},
      {"{c}", "{b}"},  // inserted values are not expanded again
      {"{loop}{loop}", "{loop}{loop}"},
      {"{}", "empty name"},
      {"{a{b}}", "odd}"},      // the name runs to the first closing brace
      {"{x{b}}", "{x{b}}"},    // the missing name x{b is put back as written
      {"abc{def", "abc{def"},  // no closing brace: left as it is
      {"abc}def", "abc}def"},
      {"{a}{unclosed", "A{unclosed"},
      {"}{a}{", "}A{"},
      {"{blank}!", "!"},
      {"{missing}", "{missing}"},
      {"{A}", "{A}"},  // names are case-sensitive
  };
  for (const ExpandCase& testCase : cases) {
    EXPECT_EQ(table.Expand(testCase.text), testCase.expanded) << testCase.text;
  }
}

// A bounded expansion gives the whole text up to its limit and refuses what passes it, whether the text
// itself, a value or a missing name's rendering makes it long.
TEST(SymbolTableTest, ExpandWithinRefusesWhatPassesItsLimit) {
  SymbolTable table;
  table.Define("four", "4444");
  struct BoundCase {
    std::string text;
    std::size_t limit;
    bool fits;
  };
  // The limit counts the bytes of the result, not of the input: "{four}{four}" is 12 characters
  // long but fits in 8, as it expands to "44444444". "{four}{unclosed" needs 13, 4 for the value
  // and 9 for the tail that is copied as it stands. The cases pair a limit that just fits with one
  // that is a single byte too small.
  const std::vector<BoundCase> cases = {
      {"{four}{four}", 8, true},     {"{four}{four}", 7, false},     {"abcdefgh", 8, true},
      {"abcdefghi", 8, false},       {"{missing}", 9, true},         {"{missing}", 8, false},
      {"{four}{unclosed", 13, true}, {"{four}{unclosed", 12, false},
  };
  for (const BoundCase& c : cases) {
    std::string result;
    EXPECT_EQ(table.ExpandWithin(c.text, c.limit, result), c.fits) << c.text << " within " << c.limit;
    // After a refusal only the return value is checked, so nothing here fixes what `result` then
    // holds.
    if (c.fits) {
      EXPECT_EQ(result, table.Expand(c.text));
    }
  }
}

TEST(SymbolTableTest, MissingNamesRenderPerTable) {
  SymbolTable plain;
  LocalizationTable localization;
  InstallerProductData product;
  InstallerTomeSymbolTable tome;
  struct MissingCase {
    // A reference, so that each derived table keeps its own way of rendering missing names; a
    // member held by value would keep only the base part.
    const SymbolTable& table;
    const char* text;
    const char* expanded;
  };
  // The same text gives a different result per table: the plain table puts the reference back,
  // localization uses angle brackets, product data gives nothing and the tome table a question
  // mark. Product data still answers "Installer" for an undefined DisplayProductName, but only in
  // that exact case.
  const MissingCase cases[] = {
      {plain, "[{Missing}]", "[{Missing}]"},
      {localization, "[{Missing}]", "[<Missing>]"},
      {product, "[{Missing}]", "[]"},
      {product, "[{DisplayProductName}]", "[Installer]"},
      {product, "[{displayproductname}]", "[]"},
      {tome, "Installer Tome {Index}.vda", "Installer Tome ?.vda"},
      {GetSymbols(), "{Missing}", "{Missing}"},
      {GetWebDialog(), "{Missing}", "{Missing}"},
      {GetInstallerProductDefs(), "{Missing}", "{Missing}"},
      {GetInstallerLocalization(), "{Missing}", "<Missing>"},
      {GetPageLocalization(), "{Missing}", "<Missing>"},
      {GetPageVisuals(), "{Missing}", "<Missing>"},
      {GetInstallerProductData(), "{Missing}", ""},
      {GetInstallerProductData(), "{DisplayProductName}", "Installer"},
  };
  for (const MissingCase& testCase : cases) {
    EXPECT_EQ(testCase.table.Expand(testCase.text), testCase.expanded) << testCase.text;
  }
}

TEST(SymbolTableTest, RenderMissingIgnoresValues) {
  LocalizationTable table;
  // The name is defined on purpose: RenderMissing must still give "<Key%s>" and not the value. The
  // "%s" in the name also has to come through untouched.
  table.Define("Key%s", "value %s");
  EXPECT_EQ(table.RenderMissing("{Key%s} and {Other}"), "<Key%s> and <Other>");
  EXPECT_EQ(table.RenderMissing("no references {"), "no references {");
}

TEST(SymbolTableTest, SetDefineAndRestoreDefaults) {
  SymbolTable table;
  table.Define("Defined", "default");
  table.Set("Defined", "changed");
  table.Set("OnlySet", "run time");
  table.Set("Empty", "");
  EXPECT_TRUE(table.Has("Empty"));
  EXPECT_FALSE(table.Has("empty"));
  EXPECT_EQ(table.Expand("{Defined}/{OnlySet}"), "changed/run time");

  // Going back to the defaults undoes Set in two ways: a name that was also defined gets its
  // defined value back, and a name that was only set disappears.
  table.RestoreDefaults();
  EXPECT_EQ(table.Expand("{Defined}"), "default");
  EXPECT_FALSE(table.Has("OnlySet"));
  EXPECT_FALSE(table.Has("Empty"));

  table.Define("Defined", "redefined");
  EXPECT_EQ(table.Expand("{Defined}"), "redefined");
  // Clear forgets the defaults as well, so the RestoreDefaults that follows has nothing to bring
  // back.
  table.Clear();
  EXPECT_FALSE(table.Has("Defined"));
  table.RestoreDefaults();
  EXPECT_FALSE(table.Has("Defined"));
}

TEST(SymbolTableTest, ManyNamesStayDistinct) {
  SymbolTable table;
  for (int i = 0; i < 2000; ++i) table.Define("Name" + std::to_string(i), "Value" + std::to_string(i));
  // A sample is enough to show names being mixed up: steps of 97 look at 21 of the 2000 entries,
  // from Name0 to Name1940.
  for (int i = 0; i < 2000; i += 97) {
    const std::string index = std::to_string(i);
    EXPECT_EQ(table.Expand("{Name" + index + "}"), "Value" + index);
  }
  table.Set("Name5", "changed");
  table.RestoreDefaults();
  EXPECT_EQ(table.Expand("{Name5}"), "Value5");
}

TEST(SymbolTableTest, DumpWritesEveryDefinedEntryEscapedWithItsCurrentValue) {
  SymbolTable table;
  table.Define("Name", "Value with <tags> & \"quotes\"");
  table.Define("Short", "");
  table.Define("A&B", "old");
  table.Set("A&B", "x");
  // Names a page set at run time: a field's symbol, a typed password, a message under the field.
  table.Set("AccountField", "keeper");
  table.Set("PasswordField", "s3cret");
  table.Set("FieldMessage1", "Please enter your account name.");
  RecordingLineWriter writer;
  // The very first line is answered with an error, so the test sees both that the remaining lines
  // are still written and that the error is returned at the end.
  writer.failingLine = 1;
  const InstallerStatus status = table.Dump(writer);
  EXPECT_EQ(status.GetLevel(), StatusError);
  // Six names are in the table but three lines are expected. The names that were only set, the
  // password among them, must stay out of the dump, while "A&B", defined and then set, is written
  // with its current value.
  ASSERT_EQ(writer.lines.size(), 3u);  // the failure does not stop the dump
  std::map<std::string, std::string> lines;
  // Keyed by the text before the first space, which is the escaped name, so the test does not
  // depend on the order in which the entries are dumped.
  for (const std::string& line : writer.lines) lines[line.substr(0, line.find(' '))] = line;
  // The name is padded to 49 characters after escaping, then one space precedes the value: 4 + 45
  // here, 5 + 44 for "Short", and 7 + 42 for "A&amp;B", which counts as seven characters and not
  // three.
  EXPECT_EQ(lines["Name"], "Name" + std::string(45, ' ') + " Value with &lt;tags&gt; &amp; &quot;quotes&quot;");
  EXPECT_EQ(lines["Short"], "Short" + std::string(44, ' ') + " ");
  EXPECT_EQ(lines["A&amp;B"], "A&amp;B" + std::string(42, ' ') + " x");
}

TEST(SymbolTableTest, HoldsAModuleUseForItsLifetime) {
  const Kestrune::Using::ModuleEntry* entry = Kestrune::Using::GetModule(SymbolTableModule);
  ASSERT_NE(entry, nullptr);
  // Compared relative to this starting count, since other tables alive in the process may hold
  // uses of their own. The inner block ends the table's life before the last check.
  const std::int32_t usesBefore = entry->useCount;
  {
    LocalizationTable table;
    EXPECT_EQ(entry->useCount, usesBefore + 1);
    EXPECT_EQ(entry->dependencyCount, 1);  // "Kestrune::Memory"
  }
  EXPECT_EQ(entry->useCount, usesBefore);
}

TEST(SymbolTableTest, ProductTitleAndTypeCode) {
  InstallerProductData& product = GetInstallerProductData();
  product.Clear();
  EXPECT_EQ(GetProductTitle(), "Installer");
  product.Define("DisplayProductName", "Ryn Online");
  EXPECT_EQ(GetProductTitle(), "Ryn Online");
  // An override that is set but empty still wins over the product name, and its text is used
  // without expanding the braces in it.
  product.Set("OverrideTitle", "");
  EXPECT_EQ(GetProductTitle(), "");
  product.Set("OverrideTitle", "{DisplayProductName} Trial");
  EXPECT_EQ(GetProductTitle(), "{DisplayProductName} Trial");

  // Leaves the shared table empty; "Ryn Online" left behind would break the test that expects
  // "Installer" from it, should that one run later.
  product.Clear();

  SymbolTable definitions;
  definitions.Define("ProductCode", "RYN");
  EXPECT_EQ(GetProductTypeCode(definitions), "RYN");
  // Unlike the title override, an empty type code counts as not given and falls back to
  // ProductCode.
  definitions.Define("ProductTypeCode", "");
  EXPECT_EQ(GetProductTypeCode(definitions), "RYN");
  definitions.Define("ProductTypeCode", "RYNT");
  EXPECT_EQ(GetProductTypeCode(definitions), "RYNT");
}

}  // namespace
