/*
 * Tries the text helpers on ordinary input and at their edges: empty text, a text made up of the
 * trimmed character, and UTF-8 sequences broken at either end.
 */
#include "Installer/Source/Foundation/Text/Characters.h"

#include <gtest/gtest.h>

namespace {

using namespace Kestrune::Installer;

TEST(CharactersTest, CopiesWithCharactersChanged) {
  EXPECT_EQ(EnsureTrailingChar("", 'x'), "x");
  EXPECT_EQ(EnsureTrailingChar("abx", 'x'), "abx");
  EXPECT_EQ(EnsureTrailingChar("ab", 'x'), "abx");
  EXPECT_EQ(ReplaceChar("a.b.c", '.', '_'), "a_b_c");
  EXPECT_EQ(TrimTrailingChar("path...", '.'), "path");
  EXPECT_EQ(TrimTrailingChar("...", '.'), "");
  EXPECT_EQ(TrimTrailingChar(".a.", '.'), ".a");
  EXPECT_EQ(RemoveChar("a-b--c", '-'), "abc");
  // The two bytes after the space form one non-ASCII letter and must pass through unchanged.
  EXPECT_EQ(ToUpper("Ryn.exe \xC3\xA9"), "RYN.EXE \xC3\xA9");
}

TEST(CharactersTest, WholeUtf8HasNoSequenceCutOrStartedInTheMiddle) {
  const struct {
    const char* text;
    bool whole;
  } cases[] = {
      {"", true},
      {"Keep", true},
      {"\xC3\xA9t\xC3\xA9", true},
      {"\xEC\x84\xA4\xEC\xB9\x98", true},
      {"\xF0\x9F\x8F\xB0", true},
      {"t\xC3", false},
      {"\xA9t", false},
      {"\xEC\x84", false},
      {"\xF0\x9F\x8F", false},
      {"\xC3\x41", false},
      {"\xFF", false},
  };
  // The text is added to the failure message, as the cases have no names.
  for (const auto& c : cases) EXPECT_EQ(IsWholeUtf8(c.text), c.whole) << c.text;
}

}  // namespace
