#include "Installer/Source/Foundation/Symbols/FormatLocalized.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "Installer/Source/Foundation/Symbols/SymbolTable.h"
#include "Source/System/Debug/ErrorRecord.h"

namespace {

using namespace Kestrune::Installer;

class FormatLocalizedTest : public ::testing::Test {
 protected:
  void Define(const char* name, const std::string& value) { messages_.Define(name, value); }

  MessageTable messages_;
};

TEST_F(FormatLocalizedTest, ExpandsThenFormats) {
  Define("File%sIsCorrupt", "The file %s is damaged.");
  Define("ContactTechSupport", "Please contact support.");
  EXPECT_EQ(FormatLocalized(messages_, "{File%sIsCorrupt} {ContactTechSupport}", "a.vda"),
            "The file a.vda is damaged. Please contact support.");
  EXPECT_EQ(FormatLocalized(messages_, "plain %d%%", 5), "plain 5%");
}

TEST_F(FormatLocalizedTest, MissingKeyStillFormats) {
  EXPECT_EQ(FormatLocalized(messages_, "{File%sIsCorrupt}", "a.vda"), "<Filea.vdaIsCorrupt>");
  EXPECT_EQ(FormatLocalized(messages_, "{Error%dOpening%s}", 5, std::string("b.vda")), "<Error5Openingb.vda>");
}

// A text the table names is formatted as a message; one it lacks is the caller's own words, not the key rendering.
TEST_F(FormatLocalizedTest, ATextTheTableLacksIsTheFallback) {
  Define("Win32_Computer", "Arbeitsplatz (100%%)");
  EXPECT_EQ(LocalizedTextOr(messages_, "Win32_Computer", "Computer"), "Arbeitsplatz (100%)");
  EXPECT_EQ(LocalizedTextOr(messages_, "Win32_Missing", "Computer"), "Computer");
  EXPECT_EQ(LocalizedTextOr(messages_, "Win32_Missing", ""), "");
  // With arguments: the table's words, else the built-in ones, either formatted; a brace in an argument
  // is not a reference.
  Define("DownloadFailed%s", "Der Download schlug fehl: %s.");
  EXPECT_EQ(FormatLocalizedOr(messages_, "DownloadFailed%s", "The download failed: %s.", "status 500 {OK}"),
            "Der Download schlug fehl: status 500 {OK}.");
  EXPECT_EQ(FormatLocalizedOr(messages_, "Missing%s", "The download failed: %s.", "status 500"),
            "The download failed: status 500.");
}

TEST_F(FormatLocalizedTest, PositionalArgumentsReorder) {
  Define("Move%sTo%s", "Nach %2$s verschoben: %1$s");
  EXPECT_EQ(FormatLocalized(messages_, "{Move%sTo%s}", "a.txt", "C:\\Games"), "Nach C:\\Games verschoben: a.txt");
  Define("Twice%s", "%1$s and %1$s");
  EXPECT_EQ(FormatLocalized(messages_, "{Twice%s}", "x"), "x and x");
}

TEST_F(FormatLocalizedTest, TranslationsThatDoNotMatchFallBackToTheKey) {
  struct MismatchCase {
    const char* translation;
  };
  const MismatchCase cases[] = {
      {"File %d is damaged"},       // wrong type
      {"File %s in %s"},            // more arguments than given
      {"File %2$s"},                // position 1 skipped
      {"File %s%n"},                // never a write through an argument
      {"File %s is 100% damaged"},  // "% d" reads an integer
      {"File %ls"},                 // a single l is not a length here
      {"File %*s"},                 // no width from the arguments
      {"File %S"},                  // wide text
      {"File %C"},                  // a wide character
      {"File %lld"},                // a 64-bit integer for a text
      {"File %s"
       "%s%s%s%s%s%s%s%s%s%s%s%s%s%s%s%s%s%s%s%s%s%s%s%s%s%s%s%s%s%s%s%s%s%s%s%s%s%s%s%s%s%s%s%s%s%s%s%s%s%s%s%s%s%s%s"
       "%s%s%s%s%s%s%s%s%s%s"},  // more than 64 conversions
  };
  for (const MismatchCase& testCase : cases) {
    SCOPED_TRACE(testCase.translation);
    Define("File%sIsCorrupt", testCase.translation);
    Kestrune::Debug::SetLastErrorCode(38);  // the failure the message is about
    EXPECT_EQ(FormatLocalized(messages_, "{File%sIsCorrupt}", "a.vda"), "<Filea.vdaIsCorrupt>");
    EXPECT_EQ(Kestrune::Debug::GetLastErrorCode(), 38);
  }
}

// A text whose directives do not fit is refused and named, never taken for a missing one; the other texts
// of the message still read.
TEST_F(FormatLocalizedTest, ARefusedTextIsNamedAndTheOthersStillRead) {
  struct RefusalCase {
    const char* format;
    const char* translation;  // of File%sIsCorrupt
    std::string message;
    std::vector<std::string> refused;
    std::vector<std::string> missing;
  };
  const RefusalCase cases[] = {
      {"{File%sIsCorrupt} {ContactTechSupport}",
       "%s%s%n",
       "<Filea.vdaIsCorrupt> Please contact support.",
       {"File%sIsCorrupt"},
       {}},
      {"{File%sIsCorrupt} {ContactTechSupport}",
       "The file %d",
       "<Filea.vdaIsCorrupt> Please contact support.",
       {"File%sIsCorrupt"},
       {}},
      {"{Nowhere} {File%sIsCorrupt}", "%n", "<Nowhere> <Filea.vdaIsCorrupt>", {"File%sIsCorrupt"}, {"Nowhere"}},
      {"{File%sIsCorrupt} {ContactTechSupport}",
       "The file %s is damaged.",
       "The file a.vda is damaged. Please contact support.",
       {},
       {}},
  };
  Define("ContactTechSupport", "Please contact support.");
  for (const RefusalCase& testCase : cases) {
    SCOPED_TRACE(testCase.translation);
    Define("File%sIsCorrupt", testCase.translation);
    EXPECT_EQ(FormatLocalized(messages_, testCase.format, "a.vda"), testCase.message);
    EXPECT_EQ(messages_.TakeRefusedNames(), testCase.refused);
    EXPECT_EQ(messages_.TakeMissingNames(), testCase.missing);
  }
}

TEST_F(FormatLocalizedTest, TypesAreMatchedByWidth) {
  Define("Need%lldBytes", "%lld bytes missing");
  const std::int64_t missing = (std::int64_t{1} << 32) + 1;
  EXPECT_EQ(FormatLocalized(messages_, "{Need%lldBytes}", missing), "4294967297 bytes missing");
  EXPECT_EQ(FormatLocalized(messages_, "{Need%lldBytes}", 7), "7 bytes missing");  // widened, as C promotes it
  Define("Count%d", "%d items");
  EXPECT_EQ(FormatLocalized(messages_, "{Count%d}", missing), "<Count%d>");  // a 64-bit value is not read as 32 bits
  Define("Size%.1fMB", "%.1f MB");
  EXPECT_EQ(FormatLocalized(messages_, "{Size%.1fMB}", 2.25), "2.2 MB");
}

TEST_F(FormatLocalizedTest, ATranslationMayDropTrailingArguments) {
  Define("File%sIsCorrupt", "A file is damaged.");
  EXPECT_EQ(FormatLocalized(messages_, "{File%sIsCorrupt}", "a.vda"), "A file is damaged.");
}

TEST_F(FormatLocalizedTest, AKeyThatDoesNotMatchItsArgumentsIsShownUnformatted) {
  EXPECT_EQ(FormatLocalized(messages_, "{Count%d} %%", "text"), "<Count%d> %%");
  EXPECT_EQ(FormatLocalized(messages_, "{Missing%s}"), "<Missing%s>");
}

TEST_F(FormatLocalizedTest, ResultsAreCutAt4095Bytes) {
  Define("Long", std::string(5000, 'x'));
  EXPECT_EQ(FormatLocalized(messages_, "{Long}"), std::string(MaxLocalizedLength, 'x'));
  const std::string longArgument(6000, 'y');
  EXPECT_EQ(FormatLocalized(messages_, "<%s>", longArgument), "<" + std::string(MaxLocalizedLength - 1, 'y'));
  const std::string exact(MaxLocalizedLength, 'z');
  EXPECT_EQ(FormatLocalized(messages_, "%s", exact), exact);
  const std::string longKey = "{" + std::string(5000, 'k') + "%d}";
  EXPECT_EQ(FormatLocalized(messages_, longKey.c_str(), "text"), "<" + std::string(MaxLocalizedLength - 1, 'k'));
}

TEST_F(FormatLocalizedTest, WideFormIsTheSameMessageInUtf16) {
  Define("Caf%s", "Caf\xC3\xA9 %s");
  EXPECT_EQ(FormatLocalizedW(messages_, "{Caf%s}", "\xE4\xB8\xAD"), u"Caf\u00e9 \u4e2d");
}

TEST_F(FormatLocalizedTest, NullFormatGivesTheEmptyText) { EXPECT_EQ(FormatLocalized(messages_, nullptr, 1), ""); }

}  // namespace
