/*
 * Pins which bytes EscapeXml and EscapeUrl replace and which they pass through, using literal
 * expected texts.
 */
#include "Installer/Source/Foundation/Text/Escaping.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace Kestrune::Installer;

TEST(EscapingTest, XmlAndUrls) {
  EXPECT_EQ(EscapeXml("<a href=\"x\">&'</a>"), "&lt;a href=&quot;x&quot;&gt;&amp;'&lt;/a&gt;");
  struct UrlCase {
    std::string input;
    std::string expected;
  };
  // Escapes use lower-case hex and work byte by byte, so the two UTF-8 bytes C3 A9 become %c3%a9.
  // 0x7F and the URL's own ?, = and & stay as they are.
  const UrlCase urls[] = {
      {"a b", "a%20b"},
      {"a\tb", "a%09b"},
      {"100%{x}<y>\"", "100%25%7bx%7d%3cy%3e%22"},
      {"caf\xC3\xA9", "caf%c3%a9"},
      {"!~\x7F", "!~\x7F"},
      {"http://host/a?b=c&d", "http://host/a?b=c&d"},
  };
  for (const UrlCase& testCase : urls) EXPECT_EQ(EscapeUrl(testCase.input), testCase.expected) << testCase.input;
  const std::string longUrl(1000, 'a');
  EXPECT_EQ(EscapeUrl(longUrl + " "), longUrl + "%20");  // never cut
}

}  // namespace
