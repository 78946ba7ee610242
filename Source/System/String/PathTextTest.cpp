/*
 * Checks the path-text functions and the wildcard matcher against expected results. Larger input
 * sets sit in local case tables that a loop runs through, with a scoped trace so that a failure
 * names its row. Smaller checks call the functions directly, often comparing addresses rather than
 * text, because the searches return pointers into the path they were given. The writing functions
 * run on stack buffers whose sizes are chosen to land just inside or just outside what fits. Each
 * test stands alone and shares no state with the others, apart from the last error code that the
 * join test resets before reading it.
 */
#include "Source/System/String/PathText.h"

#include <gtest/gtest.h>

#include <string>

#include "Source/System/Debug/ErrorRecord.h"
#include "Source/System/String/String.h"

namespace {

using namespace Kestrune::File;
using Kestrune::String::WildcardMatch;

TEST(PathTextTest, FileNamesAndExtensions) {
  struct Case {
    const char* path;
    const char* name;
    const char* extensionDot;
    const char* extension;
  };
  const Case cases[] = {
      {"C:\\Games\\Data\\file.txt", "file.txt", ".txt", "txt"},
      {"a/b.tar.gz", "b.tar.gz", ".gz", "gz"},
      {"dir.x/file", "file", "", ""},  // the dot is not in the file-name part
      {"dir/", "", "", ""},
      {"plain", "plain", "", ""},
      {".hidden", ".hidden", ".hidden", "hidden"},
      {"mixed\\a/b.c", "b.c", ".c", "c"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.path);
    EXPECT_STREQ(GetFileName(test.path), test.name);
    EXPECT_STREQ(FindExtensionDot(test.path), test.extensionDot);
    EXPECT_STREQ(GetExtension(test.path), test.extension);
  }
  // Comparing addresses proves that the result points into the path itself: offset 10 is its
  // terminator. A text comparison would also pass for an unrelated empty string.
  const char* path = "dir.x/file";
  EXPECT_EQ(FindExtension(path, true), path + 10);  // the end of the string itself
  EXPECT_STREQ(GetFileName(nullptr), "");
  EXPECT_STREQ(FindExtension(nullptr, true), "");
}

TEST(PathTextTest, SeparatorsAndTheirSearch) {
  EXPECT_EQ(GetSeparator("a/b\\c"), '/');
  EXPECT_EQ(GetSeparator("a\\b/c"), '\\');
  EXPECT_EQ(GetSeparator("abc"), '\\');
  EXPECT_EQ(GetSeparator(nullptr), '\\');
  const char* path = "a/b\\c/d";
  // The bound of 99 exceeds the 7 characters of the path, so the search has to stop at the
  // terminator.
  EXPECT_EQ(FindFirstSeparatorN(path, 99), path + 1);
  EXPECT_EQ(FindLastSeparatorN(path, 99), path + 5);
  // Four bytes cover "a/b\", so the last separator in reach is at index 3 and the '/' at index 5
  // is out of bounds.
  EXPECT_EQ(FindLastSeparatorN(path, 4), path + 3);
  EXPECT_EQ(FindFirstSeparatorN(path, 1), nullptr);
  EXPECT_EQ(FindFirstSeparatorN(nullptr, 9), nullptr);
}

TEST(PathTextTest, EnsureTrailingSeparator) {
  struct Case {
    char separator;
    const char* path;
    std::size_t size;
    const char* expected;
    bool ends;
  };
  // Size 5 marks the edge: "abc" plus a separator and the terminator takes exactly 5 bytes, while
  // "abcd" would need 6 and stays unchanged. In the last row size 1 leaves room for the terminator
  // alone, so the copied path is already empty before the call.
  const Case cases[] = {
      {0, "a\\b", 16, "a\\b\\", true},    {0, "a/b", 16, "a/b/", true},
      {0, "ab", 16, "ab\\", true},        {'/', "a\\b\\", 16, "a\\b/", true},
      {'\\', "a/b\\", 16, "a/b\\", true}, {0, "abc", 5, "abc\\", true},
      {0, "abcd", 5, "abcd", false},      {0, "a", 1, "", false},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.path);
    char buffer[16] = {};
    // The row's size limits both this copy and the call below, although the real buffer has 16
    // bytes, so one array serves every row.
    Kestrune::String::Copy(buffer, test.path, test.size);
    EXPECT_EQ(EnsureTrailingSeparator(test.separator, buffer, test.size), test.ends);
    EXPECT_STREQ(buffer, test.expected);
  }
}

TEST(PathTextTest, JoinPath) {
  struct Case {
    const char* base;
    const char* tail;
    const char* expected;
  };
  // The separator that comes first decides the kind of all: "a\b" with "/c/d" becomes "a\b\c\d".
  // With an empty base there is nothing to separate, so the leading separator of the tail vanishes
  // and "c/d" remains.
  const Case cases[] = {
      {"a\\b", "/c/d", "a\\b\\c\\d"}, {"a/b/", "c\\d", "a/b/c/d"}, {"", "\\c/d", "c/d"},
      {"C:\\x\\", "", "C:\\x\\"},     {nullptr, "c", "c"},         {"base", nullptr, "base\\"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.expected);
    char out[32];
    EXPECT_TRUE(JoinPath(out, sizeof out, test.base, test.tail));
    EXPECT_STREQ(out, test.expected);
  }
  char small[8] = "x";
  EXPECT_TRUE(JoinPath(small, sizeof small, "abc", "def"));  // exactly 7 characters
  // Cleared first, so that the code read at the end can only come from the failing join.
  Kestrune::Debug::SetLastErrorCode(Kestrune::Debug::ErrorNone);
  // "abc\defg" has 8 characters and needs 9 bytes with its terminator, one more than the buffer
  // holds.
  EXPECT_FALSE(JoinPath(small, sizeof small, "abc", "defg"));  // never cut
  EXPECT_STREQ(small, "");
  EXPECT_EQ(Kestrune::Debug::GetLastErrorCode(), Kestrune::Debug::ErrorBufferTooSmall);
}

TEST(PathTextTest, SplitPath) {
  char directory[16], name[16];
  EXPECT_TRUE(SplitPath("C:\\a\\b.txt", directory, sizeof directory, name, sizeof name));
  EXPECT_STREQ(directory, "C:\\a\\");
  EXPECT_STREQ(name, "b.txt");
  EXPECT_TRUE(SplitPath("b.txt", directory, sizeof directory, nullptr, 0));
  EXPECT_STREQ(directory, "");
  // Both parts are cut independently: 4 bytes keep "fol" of "folder/", and 5 bytes keep "long" of
  // "long-name".
  EXPECT_FALSE(SplitPath("folder/long-name", directory, 4, name, 5));
  EXPECT_STREQ(directory, "fol");
  EXPECT_STREQ(name, "long");
  EXPECT_TRUE(SplitPath(nullptr, directory, sizeof directory, name, sizeof name));
  EXPECT_STREQ(directory, "");
  EXPECT_STREQ(name, "");
}

TEST(PathTextTest, SeparatorConversions) {
  char out[SlashPathSize];
  EXPECT_STREQ(ToBackslashes("a/b\\c/", out, sizeof out), "a\\b\\c\\");
  EXPECT_STREQ(ToSlashes("a/b\\c\\", out, sizeof out), "a/b/c/");
  EXPECT_STREQ(ToSlashes("a\\bcdef", out, 4), "a/b");
  EXPECT_STREQ(CopyToSlashesN(out, "C:\\x\\y"), "C:/x/y");
  EXPECT_STREQ(NormalizeSeparators(out, "a/b\\c/d", sizeof out), "a/b/c/d");
  EXPECT_STREQ(NormalizeSeparators(out, "C:\\b/c", sizeof out), "C:\\b\\c");
  // Source and destination are the same array, which works because the conversion replaces
  // characters one for one and never changes the length.
  char inPlace[] = "x\\y\\z";
  EXPECT_STREQ(ToSlashes(inPlace, inPlace, sizeof inPlace), "x/y/z");
  EXPECT_STREQ(ToBackslashes(nullptr, out, sizeof out), "");
}

TEST(PathTextTest, InvalidPathCharacters) {
  for (const char* name : {"a*b", "a/b", "c:", "x>", "<y", "p|q", "what?", "say\"hi\""}) {
    EXPECT_TRUE(HasInvalidPathCharacters(name)) << name;
  }
  // The cast keeps every element a const char*; with a bare nullptr the element type of the list
  // could not be deduced.
  for (const char* name : {"plain.txt", "back\\slash", "", static_cast<const char*>(nullptr)}) {
    EXPECT_FALSE(HasInvalidPathCharacters(name)) << (name ? name : "null");
  }
}

TEST(PathTextTest, WildcardMatch) {
  struct Case {
    const char* text;
    const char* pattern;
    bool matches;
  };
  const Case cases[] = {
      {"Data\\File.TXT", "data\\\\*.txt", true},  // the first backslash makes the second literal
      {"abc", "a?", false},
      {"xa", "*A", true},
      {"abc", "a?c", true},
      {"abc", "a*", true},
      {"abc", "***", true},
      {"", "*", true},
      {"", "?", false},
      {"abc", "", false},
      {"", "", true},
      {"a*c", "a\\*c", true},
      {"abc", "a\\*c", false},
      {"a?", "a\\?", true},
      {"ab", "a\\?", false},
      {"a\\", "a\\", true},  // a final backslash is itself literal
      {"mississippi", "m*iss*ppi", true},
      {"mississippi", "m*iss*ppx", false},
      {"patch.VDA", "*.vda", true},
      {"patch.vda.bak", "*.vda", false},
      {nullptr, "*", true},
      {"a", nullptr, false},
  };
  for (const Case& test : cases) {
    // A std::string must not be built from a null pointer, so null texts and patterns are spelled
    // out for the trace.
    SCOPED_TRACE(std::string(test.text ? test.text : "null") + " ~ " + (test.pattern ? test.pattern : "null"));
    EXPECT_EQ(WildcardMatch(test.text, test.pattern), test.matches);
  }
  // Patterns from data must not take exponential time.
  std::string text(5000, 'a');
  // The text holds no 'b', so the match must fail, and a matcher that retried every split between
  // the stars would take far too long to find that out.
  EXPECT_FALSE(WildcardMatch(text.c_str(), "*a*a*a*a*a*a*a*a*a*a*b"));
}

}  // namespace
