/*
 * Checks argument matching, the empty text for refused formats, and lengths around the buffer
 * growth and the limit.
 */
#include "Installer/Source/Foundation/Text/FormatString.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace Kestrune::Installer;

TEST(FormatStringTest, FormatStringIsCheckedAndNeverCut) {
  EXPECT_EQ(FormatString("%s.lnk", "Ryn"), "Ryn.lnk");
  EXPECT_EQ(FormatString("%2$s-%1$d", 7, "x"), "x-7");
  EXPECT_EQ(FormatString("%s%08x.temp", std::string("C:\\a."), 0xBEEFu), "C:\\a.0000beef.temp");
  EXPECT_EQ(FormatString("{ReplacementURL}"), "{ReplacementURL}");
  EXPECT_EQ(FormatString("%d", "text"), "");  // a data-file format that does not match its arguments
  EXPECT_EQ(FormatString("%s %s", "one"), "");
  EXPECT_EQ(FormatString(nullptr), "");

  // Longer than the first 4096-byte buffer, so the result needs a second pass with 8192.
  const std::string longFolder(5000, 'f');
  EXPECT_EQ(FormatString("%s\\%s", longFolder, "name.txt"), longFolder + "\\name.txt");
  // Exactly the limit, which must still be accepted; the "!" below makes it one byte too long.
  const std::string huge(MaxFormattedLength, 'h');
  EXPECT_EQ(FormatString("%s", huge), huge);
  EXPECT_EQ(FormatString("%s!", huge), "");  // refused, not cut
}

}  // namespace
