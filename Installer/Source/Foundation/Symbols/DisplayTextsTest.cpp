/*
 * Checks the texts against local message tables, so the process-wide one plays no part.
 */
#include "Installer/Source/Foundation/Symbols/DisplayTexts.h"

#include <gtest/gtest.h>

#include "Installer/Source/Foundation/Symbols/SymbolTable.h"

namespace {

using namespace Kestrune::Installer;

TEST(DisplayTextsTest, ByteSizesUseTheLocalizedUnits) {
  MessageTable messages;
  messages.Define("%.1fGB", "%.1f GB");
  messages.Define("%.1fMB", "%.1f MB");
  EXPECT_EQ(FormatByteSize(messages, 0, true), "--");
  EXPECT_EQ(FormatByteSize(messages, 0, false), "0.0 MB");
  // One byte under the limit: 999.999999 rounds up to 1000.0 but keeps the smaller unit.
  EXPECT_EQ(FormatByteSize(messages, 999999999, false), "1000.0 MB");
  EXPECT_EQ(FormatByteSize(messages, 1000000000, false), "1.0 GB");
  EXPECT_EQ(FormatByteSize(messages, 2500000000000ULL, true), "2500.0 GB");
  // The empty table renders the reference as "<%.1fMB>", which is then formatted with 1.5.
  EXPECT_EQ(FormatByteSize(MessageTable(), 1500000, false), "<1.5MB>");
}

TEST(DisplayTextsTest, PrettyNames) {
  MessageTable messages;
  EXPECT_EQ(GetPrettyName(messages, "enUS"), "<Pretty_enUS>");
  messages.Define("Pretty_%s", "Language %s");
  EXPECT_EQ(GetPrettyName(messages, "enUS"), "Language enUS");
}

}  // namespace
