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
  EXPECT_EQ(ToUpper("Ryn.exe \xC3\xA9"), "RYN.EXE \xC3\xA9");
}

}  // namespace
