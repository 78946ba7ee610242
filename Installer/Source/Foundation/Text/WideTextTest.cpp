#include "Installer/Source/Foundation/Text/WideText.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace Kestrune::Installer;

TEST(WideTextTest, Conversions) {
  // The compiler's own UTF-16 and UTF-8 encodings are the reference.
  const std::u16string wide = u"caf\u00e9 \U0001F600 \u4e2d";
  const std::string utf8 = "caf\xC3\xA9 \xF0\x9F\x98\x80 \xE4\xB8\xAD";
  EXPECT_EQ(Utf8ToWide(utf8), wide);
  EXPECT_EQ(Utf8ToWideC(utf8.c_str()), wide);
  EXPECT_EQ(WideToUtf8(wide), utf8);
  EXPECT_EQ(WideToUtf8C(wide.c_str()), utf8);
  EXPECT_EQ(Utf8ToWideC(nullptr), u"");
  EXPECT_EQ(WideToUtf8C(nullptr), "");
  EXPECT_EQ(Utf8ToWide(""), u"");
  EXPECT_EQ(Utf8ToWide("ab\xE4\xB8"), u"ab\uFFFD");  // a sequence cut by the end of the text
  const std::u16string unpaired = {u'a', char16_t(0xD800), u'b'};
  EXPECT_EQ(Utf8ToWide(WideToUtf8(unpaired)), unpaired);
}

}  // namespace
