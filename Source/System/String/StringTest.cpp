/*
 * Checks the text primitives at the points where they are easiest to break: null arguments, bytes
 * above 127, bounds that end in the middle of a match, and buffers too small for the text.
 * Comparisons run from one table that holds the expected order with and without case, and the
 * equality results are derived from the same rows. Searches are compared by address, and bounded
 * writes by both the returned length and the text left behind.
 */
#include "Source/System/String/String.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "Source/System/Memory/StackedAllocator.h"

namespace {

using namespace Kestrune::String;

TEST(StringTest, ComparisonsTreatNullAsFirst) {
  struct Case {
    const char* a;
    const char* b;
    int compare;
    int compareNoCase;
  };
  const Case cases[] = {
      {"abc", "abc", 0, 0},  {"abc", "abd", -1, -1}, {"b", "a", 1, 1},         {"ab", "abc", -1, -1},
      {"ABC", "abc", -1, 0}, {"a\xE9", "a", 1, 1},   {"a", "a\xE9", -1, -1},  // bytes compare unsigned
      {nullptr, "", -1, -1}, {"", nullptr, 1, 1},    {nullptr, nullptr, 0, 0}, {"[", "a", -1, -1},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(std::string(test.a ? test.a : "null") + " vs " + (test.b ? test.b : "null"));
    EXPECT_EQ(Compare(test.a, test.b), test.compare);
    EXPECT_EQ(CompareNoCase(test.a, test.b), test.compareNoCase);
    // Equality differs from a zero comparison in one respect: two nulls compare as 0 but do not
    // count as equal.
    bool bothSet = test.a != nullptr && test.b != nullptr;
    EXPECT_EQ(Equals(test.a, test.b), bothSet && test.compare == 0);
    EXPECT_EQ(EqualsNoCase(test.a, test.b), bothSet && test.compareNoCase == 0);
  }
  // The first 6 bytes, "HELLO " and "hello ", match without case; the seventh sets 'w' against
  // 't'.
  EXPECT_EQ(CompareNoCaseN("HELLO world", "hello there", 6), 0);
  EXPECT_TRUE(EqualsNoCaseN("HELLO world", "hello there", 6));
  EXPECT_FALSE(EqualsNoCaseN("HELLO world", "hello there", 7));
  EXPECT_TRUE(EqualsNoCaseN("ab", "AB", 10));  // stops at the terminators
  EXPECT_FALSE(EqualsNoCaseN(nullptr, "a", 1));
  EXPECT_EQ(Length(nullptr), 0u);
  EXPECT_EQ(Length("four"), 4u);

  char text[] = "MiXeD 123 \xC9";
  ToLower(text);
  EXPECT_STREQ(text, "mixed 123 \xC9");  // ASCII letters only
  ToLower(nullptr);
}

TEST(StringTest, SearchesStayWithinTheirBound) {
  const char* text = "a.b.c";
  EXPECT_EQ(FindCharN(text, '.', 99), text + 1);
  EXPECT_EQ(FindLastCharN(text, '.', 99), text + 3);
  EXPECT_EQ(FindLastCharN(text, '.', 3), text + 1);
  EXPECT_EQ(FindCharN(text, '.', 1), nullptr);
  EXPECT_EQ(FindCharN(text, '\0', 99), nullptr);
  EXPECT_EQ(FindCharN(nullptr, 'a', 99), nullptr);

  const char* haystack = "Hello World";
  EXPECT_EQ(FindN(haystack, "World", 99), haystack + 6);
  // "World" occupies bytes 6 to 10, so 11 is the smallest bound that holds it.
  EXPECT_EQ(FindN(haystack, "World", 11), haystack + 6);
  EXPECT_EQ(FindN(haystack, "World", 10), nullptr);  // would end past the bound
  EXPECT_EQ(FindN(haystack, "world", 99), nullptr);
  EXPECT_EQ(FindNoCaseN(haystack, "wORLD", 99), haystack + 6);
  EXPECT_EQ(FindN(haystack, "", 99), haystack);
  EXPECT_EQ(FindN(nullptr, "a", 99), nullptr);
  EXPECT_EQ(FindN("ab", "abc", 99), nullptr);
}

TEST(StringTest, CopyAndAppendAlwaysTerminate) {
  // A single byte has room for the terminator only, so the 'x' must be overwritten and nothing
  // counted as copied.
  char one[1] = {'x'};
  EXPECT_EQ(Copy(one, "abc", sizeof one), 0u);
  EXPECT_EQ(one[0], '\0');

  char buffer[5] = "abc";
  // Only 'd' fits beside the terminator; the result is the length reached, not the length wanted.
  EXPECT_EQ(Append(buffer, "def", sizeof buffer), 4u);
  EXPECT_STREQ(buffer, "abcd");

  char copy[8];
  EXPECT_EQ(Copy(copy, "abcdefghij", sizeof copy), 7u);
  EXPECT_STREQ(copy, "abcdefg");
  EXPECT_EQ(Copy(copy, nullptr, sizeof copy), 0u);
  EXPECT_STREQ(copy, "");
  EXPECT_EQ(Copy(nullptr, "a", 4), 0u);
  EXPECT_EQ(Copy(copy, "a", 0), 0u);
  // The buffer is still empty here, because the preceding copy with size 0 did not touch it.
  EXPECT_EQ(Append(copy, nullptr, sizeof copy), 0u);

  char unterminated[4] = {'a', 'b', 'c', 'd'};
  // The returned 4 equals the buffer size, which no properly terminated result can reach; the last
  // character is lost to the terminator.
  EXPECT_EQ(Append(unterminated, "x", sizeof unterminated), 4u);
  EXPECT_STREQ(unterminated, "abc");
}

TEST(StringTest, DuplicateUsesTheAllocatorStack) {
  char* copy = Duplicate("text", __FILE__, __LINE__);
  ASSERT_NE(copy, nullptr);
  EXPECT_STREQ(copy, "text");
  // Four characters and the terminator.
  EXPECT_EQ(Kestrune::Memory::GetBlockSize(copy), 5u);
  // The copy comes from the allocator stack and has to go back through it, not through free or
  // delete.
  Kestrune::Memory::FreeBlock(copy);
  EXPECT_EQ(Duplicate(nullptr, __FILE__, __LINE__), nullptr);
}

}  // namespace
