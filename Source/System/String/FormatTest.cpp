/*
 * Checks the bounded formatter in three ways: against the C library's snprintf, against fixed
 * texts for the conventions of its own, and with bad formats that must produce nothing. Formatted
 * wraps Format with a guard byte behind the buffer, and the ExpectLikeSnprintf helpers run it at
 * several buffer sizes, so a comparison of texts also tests cutting and termination. The test of
 * bad formats hands ready argument lists to FormatV and reads the last error code after each call.
 */
#include "Source/System/String/Format.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "Source/System/Debug/ErrorRecord.h"
#include "Source/System/String/String.h"

namespace {

using namespace Kestrune::String;

// The buffer is one byte longer than Format is told, so a write past the end changes the last 'Z'.
// The size must be at least 1, because with 0 the result 0 is not below the size. The string is
// built from the returned length, which keeps a zero character inside the text.
std::string Formatted(std::size_t size, const char* format, const auto&... arguments) {
  std::vector<char> buffer(size + 1, 'Z');
  std::size_t length = Format(buffer.data(), size, format, arguments...);
  EXPECT_LT(length, size);
  EXPECT_EQ(buffer[length], '\0');
  EXPECT_EQ(buffer[size], 'Z') << "wrote past the buffer";
  return std::string(buffer.data(), length);
}

// Formats with Format and with the C library's snprintf (given the same values as C types), whole and
// cut to several buffer sizes, and expects the same text.
template <typename... Arguments>
void ExpectLikeSnprintfAs(const char* format, const char* snprintfFormat, Arguments... arguments) {
  SCOPED_TRACE(format);
  char expected[512];
  // The trailing 0 only keeps the compiler from treating an argument-less call as a security risk.
  int fullLength = std::snprintf(expected, sizeof expected, snprintfFormat, arguments..., 0);
  ASSERT_GE(fullLength, 0);
  // snprintf returns the full length even when it cuts the text, so expected texts must stay below
  // 512 characters or this would read past the array.
  std::string whole(expected, static_cast<std::size_t>(fullLength));
  // 512 holds the whole text, 1 only the terminator, 2 one character, and whole.size() loses just
  // the last character. For "b a" the sizes are 512, 1, 2, 2 and 3. The expected text must not be
  // empty, or the last size would be 0.
  for (std::size_t size : {std::size_t{512}, std::size_t{1}, std::size_t{2}, whole.size() / 2 + 1, whole.size()}) {
    SCOPED_TRACE(size);
    EXPECT_EQ(Formatted(size, format, arguments...), whole.substr(0, size - 1));
  }
}

// One format serves both sides here, so it may use only syntax that snprintf shares; "I64" needs
// the two-format helper.
template <typename... Arguments>
void ExpectLikeSnprintf(const char* format, Arguments... arguments) {
  ExpectLikeSnprintfAs(format, format, arguments...);
}

TEST(FormatTest, AgreesWithSnprintf) {
  int local = 0;
  const void* pointer = &local;
  ExpectLikeSnprintf("plain text");
  ExpectLikeSnprintf("100%% of %d", 5);
  // INT_MIN has no positive counterpart in 32 bits, so a conversion that simply negates the value
  // would overflow.
  ExpectLikeSnprintf("%d|%d|%d|%d", 0, -1, INT_MIN, INT_MAX);
  ExpectLikeSnprintf("%5d|%-5d|%05d|%+d|% d|%+05d", 42, 42, -42, 5, 5, 7);
  // Precision sets the least number of digits: -7 with "%8.3d" is "-007" behind four spaces, and 0
  // with "%.0d" prints no digit at all.
  ExpectLikeSnprintf("%.3d|%8.3d|%-8.3d|%.0d|", 7, -7, 7, 0);
  ExpectLikeSnprintf("%i|%u|%u", -3, 4294967295u, 0u);
  // The width includes the "0x" prefix, and the zeros go between prefix and digits: "%#010x" of
  // 0xBEEF is "0x0000beef".
  ExpectLikeSnprintf("%x|%X|%#x|%#X|%08x|%#010x", 255u, 0xABCDEFu, 255u, 255u, 0xBEEFu, 0xBEEFu);
  ExpectLikeSnprintf("%o|%#o|%5o", 8u, 8u, 511u);
  ExpectLikeSnprintf("%lld|%lld|%llu|%llx|%20lld|%-20llX|", LLONG_MIN, LLONG_MAX, ULLONG_MAX, 0x123456789abcdefULL,
                     -5LL, 0xFEDCBA9876543210ULL);
  // The precision cuts before the width pads, so "%8.3s" of "abcdef" is "abc" behind five spaces.
  ExpectLikeSnprintf("%s|%10s|%-10s|%.2s|%8.3s|%.0s|", "text", "right", "left", "abcdef", "abcdef", "gone");
  ExpectLikeSnprintf("%c|%3c|%-3c|", 'A', 'b', 'c');
  ExpectLikeSnprintf("%p|%20p|%-20p|", pointer, pointer, pointer);
  // The cast makes the argument a Pointer; a bare nullptr would be captured as Text.
  ExpectLikeSnprintf("%p", static_cast<const void*>(nullptr));
  ExpectLikeSnprintf("%f|%.2f|%10.3f|%-10.1f|%+.1f", 3.14159, 2.675, -1.5, 0.25, 2.0);
  ExpectLikeSnprintf("%e|%10.3e|%E|%g|%G|%g", 12345.678, -0.000123, 1e300, 0.0001, 1e20, 100000.0);
  ExpectLikeSnprintf("%f|%e|%g", INFINITY, -INFINITY, NAN);
  ExpectLikeSnprintf("%--5d|%  d|%++d", 1, 2, 3);  // repeated flags act once
  // Positional conversions, which the C library supports when every conversion has a position.
  ExpectLikeSnprintf("%2$s %1$s", "a", "b");
  // Position 1 is used twice, each time as a 32-bit integer, which is allowed; the text is "3 1 2
  // 1".
  ExpectLikeSnprintf("%3$d %1$d %2$d %1$d", 1, 2, 3);
  ExpectLikeSnprintf("%2$-5d|%1$#06x|%3$.2s", 0xAB, 42, "xyz");
  ExpectLikeSnprintf("%1$lld %2$s %1$llx", 1LL << 40, "mid");
  // "I64" is the same as "ll".
  ExpectLikeSnprintfAs("%I64d|%I64u|%I64X", "%lld|%llu|%llX", -1LL, 1ULL << 63, 0xABCULL);
}

TEST(FormatTest, ExamplesOfTheCoreConventions) {
  EXPECT_EQ(Formatted(8, "%s", "abcdefghij"), "abcdefg");
  EXPECT_EQ(Formatted(64, "%2$s %1$s", "a", "b"), "b a");
  // 2^32 + 1 shows that all 64 bits arrive; cut to 32 bits it would print 1.
  EXPECT_EQ(Formatted(64, "%lld", (std::int64_t{1} << 32) + 1), "4294967297");
  // A conversion without a position takes the one after the last position used.
  EXPECT_EQ(Formatted(64, "%2$s %s %1$s", "a", "b", "c"), "b c a");
  // Old upper-case forms and the wide conversions.
  EXPECT_EQ(Formatted(64, "%D %U %O", -5, 5u, 8u), "-5 5 10");
  // The precision counts UTF-16 units, not bytes: "%.2S" keeps two units, which become three bytes
  // of UTF-8 because U+00E9 takes two.
  EXPECT_EQ(Formatted(64, "%S|%.2S|%-4S|", u"h\u00e9llo", u"h\u00e9llo", u"ab"), "h\u00e9llo|h\u00e9|ab  |");
  EXPECT_EQ(Formatted(64, "%C%C", u'\u00e9', 'x'), "\u00e9x");
  EXPECT_EQ(Formatted(64, "%P", reinterpret_cast<const void*>(std::uintptr_t{0xabc})), "0XABC");
  // Integers convert as C promotes them.
  EXPECT_EQ(Formatted(64, "%lld %llu %u %d", -1, -1, -1, 4294967295u), "-1 18446744073709551615 4294967295 -1");
  // An embedded zero from %c counts like any other character.
  EXPECT_EQ(Formatted(64, "a%cb", '\0'), std::string("a\0b", 3));

  char buffer[FormatBufferSize];
  EXPECT_STREQ(FormatToBuffer(buffer, "%lld", std::int64_t{-7}), "-7");
}

TEST(FormatTest, NullAndEmptyBuffers) {
  char buffer[4] = {'x', 'x', 'x', 'x'};
  EXPECT_EQ(Format(buffer, 0, "%d", 1), 0u);
  EXPECT_EQ(buffer[0], 'x');
  EXPECT_EQ(Format(nullptr, 4, "%d", 1), 0u);
  // A null format still clears the buffer, unlike a size of 0, which leaves it alone.
  EXPECT_EQ(Format(buffer, sizeof buffer, nullptr), 0u);
  EXPECT_STREQ(buffer, "");
  EXPECT_EQ(Formatted(1, "%d", 12345), "");
}

// The format is only a pointer, so a string built at run time must outlive the list that refers to
// it.
struct BadFormat {
  const char* format;
  std::vector<FormatArgument> arguments;
};

TEST(FormatTest, BadFormatsAndMismatchedArgumentsFormatNothing) {
  int local = 0;
  const std::string tooLong = "%" + std::string(62, '-') + "d";  // 64 characters from '%' to 'd'
  // 1 + 61 + 1 = 63 characters, the longest conversion allowed; it is formatted after the loop to
  // show that the limit itself is accepted.
  const std::string longest = "%" + std::string(61, '-') + "d";
  const std::vector<BadFormat> cases = {
      {"%1$d %1$s", {5, "x"}},    // one position, two types
      {"%1$d %1$lld", {5}},       // one position, 32 and 64 bits (each alone would fit)
      {"%d", {std::int64_t{1}}},  // 64-bit value, 32-bit conversion
      {"%d", {1.5}},
      {"%f", {5}},
      {"%s", {5}},
      {"%s", {static_cast<const void*>(&local)}},
      {"%S", {"narrow"}},
      {"%p", {5}},
      {"%c", {std::int64_t{65}}},
      {"%d", {}},  // missing argument
      {"%2$d", {1}},
      {"%2$d", {1, 2}},  // position 1 is never used
      {"%0$d", {1}},
      {"%65$d", {1}},
      {"%n", {&local}},
      {"%hd", {1}},
      {"%ld", {1}},
      {"%lf", {1.0}},
      {"%Lf", {1.0}},
      {"%*d", {3, 1}},
      {"%I32d", {1}},
      {"%llc", {1}},
      {"%llf", {1.0}},
      {"%a", {1.0}},
      {"%q", {1}},
      {"%", {}},
      {"abc%", {}},
      {"%5%", {}},
      {"%5000d", {1}},
      {"%.5000f", {1.0}},
      {tooLong.c_str(), {1}},
  };
  for (const BadFormat& bad : cases) {
    SCOPED_TRACE(bad.format);
    // Reset for each case, so that an error code left by the case before cannot satisfy the check
    // below.
    Kestrune::Debug::SetLastErrorCode(Kestrune::Debug::ErrorNone);
    // The text put in beforehand shows that a failure empties the buffer rather than leaving it as
    // it was.
    char buffer[64] = "untouched";
    EXPECT_EQ(FormatV(buffer, sizeof buffer, bad.format, bad.arguments), 0u);
    EXPECT_STREQ(buffer, "");
    EXPECT_EQ(Kestrune::Debug::GetLastErrorCode(), Kestrune::Debug::ErrorInvalidParameter);
  }
  EXPECT_EQ(Formatted(128, longest.c_str(), 1), "1");
  ASSERT_NE(Kestrune::Debug::GetErrorChain(), nullptr);
  // The formats that failed in the loop must have left a record whose message names the formatter.
  EXPECT_NE(std::string(Kestrune::Debug::GetErrorChain()->message).find("String::Format"), std::string::npos);
}

TEST(FormatTest, LimitsOfConversionsAndPositions) {
  std::vector<FormatArgument> arguments(MaxFormatPositions, FormatArgument(7));
  char buffer[256];
  // All 64 arguments are supplied, so the unused positions are the reason for the failure, not a
  // missing argument.
  EXPECT_EQ(FormatV(buffer, sizeof buffer, "%64$d", arguments), 0u);  // positions 1 to 63 unused
  std::string everyPosition;
  // Counting down gives "%64$d%63$d...%1$d", which reaches both limits at once and uses each
  // position once; the result is 64 sevens.
  for (int position = MaxFormatPositions; position >= 1; --position)
    everyPosition += "%" + std::to_string(position) + "$d";
  EXPECT_EQ(FormatV(buffer, sizeof buffer, everyPosition.c_str(), arguments), 64u);
  arguments.emplace_back(7);
  // The 65th argument exists, so it is the limits that reject this format.
  EXPECT_EQ(FormatV(buffer, sizeof buffer, (everyPosition + "%65$d").c_str(), arguments), 0u);

  // "%%" takes no argument but counts as a conversion: 128 signs are 64 conversions and print 64
  // signs, while one more pair makes 65 and formats nothing.
  std::string percents(2 * MaxFormatConversions, '%');
  EXPECT_EQ(Formatted(256, percents.c_str()), std::string(MaxFormatConversions, '%'));
  EXPECT_EQ(Formatted(256, (percents + "%%").c_str()), "");
}

}  // namespace
