/*
 * Checks the hash functions against known values, against each other when the input is split, and
 * at the edges where they differ: null text, embedded zeros and letter case.
 */
#include "Source/System/Hash/FNV1a.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using namespace Kestrune::Hash;

struct FNV1aVector {
  const char* text;
  std::uint32_t hash;
};

// Published FNV-1a 32-bit test values.
const FNV1aVector PublishedVectors[] = {
    {"", 0x811c9dc5},
    {"a", 0xe40c292c},
    {"b", 0xe70c2de5},
    {"foobar", 0xbf9cf968},
};

TEST(FNV1a, MatchesPublishedVectors) {
  for (const FNV1aVector& vector : PublishedVectors) {
    std::size_t length = std::strlen(vector.text);
    EXPECT_EQ(FNV1aHash(vector.text, length), vector.hash) << vector.text;
    EXPECT_EQ(FNV1aHashString(vector.text), vector.hash) << vector.text;
    // Hashed in two pieces, split at every place.
    for (std::size_t cut = 0; cut <= length; ++cut)
      EXPECT_EQ(FNV1aHashMore(FNV1aHash(vector.text, cut), vector.text + cut, length - cut), vector.hash)
          << vector.text << " cut at " << cut;
  }
}

TEST(FNV1a, StringOfNullIsTheOffsetBasis) { EXPECT_EQ(FNV1aHashString(nullptr), FNV1aOffsetBasis); }

TEST(FNV1a, HashesBytesPastAZero) {
  const char withZero[] = {'a', '\0', 'b'};
  // The length decides, so the zero and the 'b' count too; a hash that stopped at the zero would
  // give both calls the same value.
  EXPECT_NE(FNV1aHash(withZero, 3), FNV1aHash(withZero, 1));
}

TEST(FNV1a, UpperIgnoresAsciiCaseOnly) {
  EXPECT_EQ(FNV1aHashUpper(3, "abc"), FNV1aHash("ABC", 3));
  EXPECT_EQ(FNV1aHashUpper(3, "ABC"), FNV1aHash("ABC", 3));
  // The neighbours of the letter ranges and bytes above 0x7F stay as they are.
  const char mixed[] = "@[`{\xe4z1_";
  // Only the z differs from the text above. '@' and '[' border the upper-case letters, '`' and '{'
  // the lower-case ones. Neither z nor Z is a hex digit, so the \xe4 escape ends before it.
  const char upper[] = "@[`{\xe4Z1_";
  std::size_t length = std::strlen(mixed);
  EXPECT_EQ(FNV1aHashUpper(length, mixed), FNV1aHash(upper, length));
}

}  // namespace
