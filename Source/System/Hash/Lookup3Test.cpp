/*
 * Checks the two-result hash against known values, then for properties that hold on any data: the
 * same result at every alignment, no influence from bytes past the length, and a change when a
 * byte changes. Seeds and results share the same two variables, so the tests set them anew before
 * each call.
 */
#include "Source/System/Hash/Lookup3.h"

#include "Tests/Support/FileContents.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using Kestrune::Hash::Lookup3HashLittle2;

struct Lookup3Vector {
  const char* text;
  std::uint32_t firstSeed, secondSeed;
  std::uint32_t first, second;
};

// The published test values of hashlittle2.
const Lookup3Vector PublishedVectors[] = {
    {"", 0, 0, 0xdeadbeef, 0xdeadbeef},
    {"", 0, 0xdeadbeef, 0xbd5b7dde, 0xdeadbeef},
    {"", 0xdeadbeef, 0xdeadbeef, 0x9c093ccd, 0xbd5b7dde},
    {"Four score and seven years ago", 0, 0, 0x17770551, 0xce7226e6},
    {"Four score and seven years ago", 0, 1, 0xe3607cae, 0xbd371de4},
    {"Four score and seven years ago", 1, 0, 0xcd628161, 0x6cbea4b3},
};

// The empty texts show the seeding alone, as nothing is mixed: seeds 0 and 0xdeadbeef give
// 0xdeadbeef + 0xdeadbeef = 0xbd5b7dde modulo 2^32 as the first result and 0xdeadbeef as the
// second.
TEST(Lookup3, MatchesPublishedVectors) {
  for (const Lookup3Vector& vector : PublishedVectors) {
    std::uint32_t first = vector.firstSeed, second = vector.secondSeed;
    Lookup3HashLittle2(vector.text, std::strlen(vector.text), &first, &second);
    SCOPED_TRACE(std::string("\"") + vector.text + "\" seeds " + std::to_string(vector.firstSeed) + " " +
                 std::to_string(vector.secondSeed));
    EXPECT_EQ(first, vector.first);
    EXPECT_EQ(second, vector.second);
  }
}

// First results with both seeds 0 over the bytes (37 i + 11) mod 256, for the lengths around the block
// boundaries, as an independent lookup3 (Samba's tdb_jenkins_hash) computes them.
TEST(Lookup3, MatchesIndependentImplementationAtBlockBoundaries) {
  // A block is mixed only while more than 12 bytes are left, so 12 goes straight to the final step
  // and 13 mixes one block first. 24 and 25 are the same edge one block on; 40 leaves 4 bytes
  // after three mixed blocks.
  const struct {
    std::size_t length;
    std::uint32_t first;
  } expected[] = {{1, 0xb9c0f036},  {12, 0x387958f9}, {13, 0x0d543670},
                  {24, 0x2d9723a7}, {25, 0x43bd1aa6}, {40, 0x4e4e072c}};
  std::uint8_t data[40];
  for (std::size_t i = 0; i < sizeof data; ++i) data[i] = static_cast<std::uint8_t>(i * 37 + 11);
  for (const auto& vector : expected) {
    std::uint32_t first = 0, second = 0;
    Lookup3HashLittle2(data, vector.length, &first, &second);
    EXPECT_EQ(first, vector.first) << "length " << vector.length;
  }
}

// Every length around the 12-byte blocks hashes the same at every alignment, and only the bytes inside
// the length count (the copies are followed by different bytes).
TEST(Lookup3, SameResultAtEveryAlignment) {
  std::vector<std::uint8_t> data = Kestrune::Testing::RandomBytes(64, 3);
  for (std::size_t length = 0; length <= 40; ++length) {
    // The copies below must start from these same seeds for the results to be comparable.
    std::uint32_t expectedFirst = 0x1234, expectedSecond = 0x5678;
    Lookup3HashLittle2(data.data(), length, &expectedFirst, &expectedSecond);
    for (std::size_t alignment = 1; alignment < 8; ++alignment) {
      // The copy starts 1 to 7 bytes into the buffer and has 8 bytes after it. The filler value
      // changes with the alignment, so a hash that took in bytes past the length would differ
      // between turns.
      std::vector<std::uint8_t> shifted(alignment + length + 8, static_cast<std::uint8_t>(alignment));
      std::memcpy(shifted.data() + alignment, data.data(), length);
      std::uint32_t first = 0x1234, second = 0x5678;
      Lookup3HashLittle2(shifted.data() + alignment, length, &first, &second);
      EXPECT_EQ(first, expectedFirst) << "length " << length << " alignment " << alignment;
      EXPECT_EQ(second, expectedSecond) << "length " << length << " alignment " << alignment;
    }
  }
}

// 25 bytes are two mixed blocks and a last block of one byte, so the flipped byte passes through
// both paths of the hash.
TEST(Lookup3, EveryByteChangesTheResult) {
  std::vector<std::uint8_t> data = Kestrune::Testing::RandomBytes(25, 4);
  std::uint32_t baseFirst = 0, baseSecond = 0;
  Lookup3HashLittle2(data.data(), data.size(), &baseFirst, &baseSecond);
  for (std::size_t i = 0; i < data.size(); ++i) {
    // Flipped here and flipped back at the end of the turn, so the data differs from the base in
    // one byte at a time.
    data[i] ^= 0x80;
    std::uint32_t first = 0, second = 0;
    Lookup3HashLittle2(data.data(), data.size(), &first, &second);
    EXPECT_NE(first, baseFirst) << "byte " << i;
    data[i] ^= 0x80;
  }
}

}  // namespace
