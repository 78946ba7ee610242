/*
 * Tests the name hashes and the block cipher. Golden vectors hold exact outputs in place, while
 * the other tests check properties: folding of case and separators, spread over slots,
 * independence of the hash types, and that decryption undoes encryption. Hashes and cipher read
 * different parts of one generated table, so the golden values cover both parts.
 */
#include "Source/Packages/vardo/internal/NameHash.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "Tests/Support/FileContents.h"

namespace System_Vardo {
namespace {

// Pinned values: a change to the routine, its table or its seed moves every name of every archive.
struct HashVector {
  const char* name;
  std::uint32_t hashes[4];
};
constexpr HashVector GoldenHashes[] = {
    {"", {0x6DFE8407u, 0xB9839199u, 0xE7CD7F7Cu, 0xB890B3FCu}},
    {"(listfile)", {0xBB7A0106u, 0x228A5ECCu, 0x9D38420Fu, 0xA0D6E7E1u}},
    {"Data\\Sound\\Theme.ogg", {0xCD970350u, 0x3CF1402Bu, 0x4429D5C0u, 0x5D70D268u}},
    {"a", {0xB3505AC9u, 0x81E9E2B7u, 0x8A5B7B97u, 0xC6F54C53u}},
};

TEST(NameHash, GoldenVectors) {
  for (const HashVector& vector : GoldenHashes) {
    for (std::uint32_t type = 0; type < 4; ++type) {
      EXPECT_EQ(HashName(vector.name, type), vector.hashes[type]) << vector.name << " type " << type;
    }
  }
  // Words 0 and 1023 are the ends of the part the name hashes use; 1279 is the last word the
  // cipher can pick, 1024 + 255.
  EXPECT_EQ(CipherTableWord(0), 0x2B827986u);
  EXPECT_EQ(CipherTableWord(1023), 0x104EEA08u);
  EXPECT_EQ(CipherTableWord(1279), 0x323A3C88u);
  EXPECT_EQ(HashName(nullptr, 1), HashName("", 1));
  // The one-pass hashes of a lookup are the same values.
  for (const HashVector& vector : GoldenHashes) {
    const NameHashes hashes = HashNameForLookup(vector.name);
    EXPECT_EQ(hashes.homeSlot, vector.hashes[HashTypeHomeSlot]) << vector.name;
    EXPECT_EQ(hashes.check1, vector.hashes[HashTypeCheck1]) << vector.name;
    EXPECT_EQ(hashes.check2, vector.hashes[HashTypeCheck2]) << vector.name;
    EXPECT_EQ(hashes.het, HetNameHash(vector.name)) << vector.name;
  }
}

// Both cases and both separators must give one hash, since a name may be looked up in another
// spelling than the one it was stored with.
TEST(NameHash, FoldsCaseAndSeparators) {
  for (std::uint32_t type = 0; type < 4; ++type) {
    EXPECT_EQ(HashName("Data/Sound/THEME.ogg", type), HashName("data\\sound\\theme.OGG", type));
    // Length and order of the characters still have to count.
    EXPECT_NE(HashName("Data\\Sound\\Theme.ogg", type), HashName("Data\\Sound\\Theme.og", type));
    EXPECT_NE(HashName("ab", type), HashName("ba", type));
  }
  EXPECT_EQ(HetNameHash("Data/A.TXT"), HetNameHash("data\\a.txt"));
  EXPECT_NE(HetNameHash("data\\a.txt"), HetNameHash("data\\b.txt"));
}

std::vector<std::string> ManyNames(int count) {
  std::vector<std::string> names;
  char text[64];
  for (int i = 0; i < count; ++i) {
    // The running number makes the names distinct, while the folders give them long shared
    // beginnings, a hard case for a weak hash.
    std::snprintf(text, sizeof text, "Data\\Folder%02d\\file%05d.dat", i % 37, i);
    names.emplace_back(text);
  }
  return names;
}

TEST(NameHash, HomeSlotsSpreadEvenly) {
  // 8192 names into 1024 slots: a chi-square far above its 1023 degrees of freedom means clustering.
  const std::vector<std::string> names = ManyNames(8192);
  std::vector<int> buckets(1024, 0);
  // The mask keeps the low 10 bits, so this tests how well the final mixing step fills them.
  for (const std::string& name : names) ++buckets[HashName(name.c_str(), HashTypeHomeSlot) & 1023];
  double expected = 8.0, chiSquare = 0;
  for (int count : buckets) chiSquare += (count - expected) * (count - expected) / expected;
  // With 1023 degrees of freedom the standard deviation is about 45, so 1200 lies near four
  // deviations above the mean.
  EXPECT_LT(chiSquare, 1200.0);
  EXPECT_LT(*std::max_element(buckets.begin(), buckets.end()), 24);
}

TEST(NameHash, HashTypesAreIndependent) {
  // Equal low bytes between two types should occur about once in 256 names, and no pair of names may
  // collide in both check hashes.
  const std::vector<std::string> names = ManyNames(20000);
  int sameLowByte = 0;
  std::set<std::pair<std::uint32_t, std::uint32_t>> checks;
  for (const std::string& name : names) {
    std::uint32_t h1 = HashName(name.c_str(), HashTypeCheck1);
    std::uint32_t h2 = HashName(name.c_str(), HashTypeCheck2);
    if ((h1 & 0xFF) == (h2 & 0xFF)) ++sameLowByte;
    checks.insert({h1, h2});
  }
  // 20000 / 256 is 78 in whole numbers, so up to 155 equal bytes pass, about twice the chance
  // rate.
  EXPECT_LT(sameLowByte, 20000 / 256 * 2);
  // The set drops duplicates, so an equal size means no two names share both hashes.
  EXPECT_EQ(checks.size(), names.size());
}

TEST(Cipher, GoldenVectors) {
  std::uint8_t counting[16];
  for (int i = 0; i < 16; ++i) counting[i] = static_cast<std::uint8_t>(i);
  EncryptBlock(0x12345678, counting, sizeof counting);
  const std::uint8_t expected[16] = {0xFC, 0x5B, 0x9B, 0xB3, 0x39, 0x61, 0x84, 0x9C,
                                     0xB3, 0x72, 0x40, 0xD9, 0xD4, 0x8C, 0x76, 0xE9};
  EXPECT_TRUE(std::equal(counting, counting + 16, expected));
  std::uint8_t zeros[8] = {};
  // Both plain words are zero under key 0; the constant in the key step gives the second word
  // another key than the first.
  EncryptBlock(0, zeros, sizeof zeros);
  const std::uint8_t zeroKey[8] = {0x6A, 0xE9, 0x93, 0xF5, 0x1B, 0x8F, 0xD6, 0xE5};
  EXPECT_TRUE(std::equal(zeros, zeros + 8, zeroKey));
}

TEST(Cipher, DecryptInvertsEncryptAndNothingElse) {
  // Lengths under 4 hold no full word and are left unchanged, hence the guards below; 17 leaves
  // one byte over.
  for (std::size_t length : {0u, 3u, 4u, 17u, 4096u}) {
    const std::vector<std::uint8_t> plain = Kestrune::Testing::RandomBytes(length, static_cast<std::uint32_t>(length));
    for (std::uint32_t key : {0u, 1u, HashTableKey, BlockTableKey, 0xFFFFFFFFu}) {
      std::vector<std::uint8_t> data = plain;
      EncryptBlock(key, data.data(), data.size());
      if (length >= 4) {
        EXPECT_NE(data, plain) << "identity for key " << key;
      }
      std::vector<std::uint8_t> twice = data;
      // Encrypting twice must not give the plain data back, so the two directions cannot stand in
      // for each other.
      EncryptBlock(key, twice.data(), twice.size());
      if (length >= 4) {
        EXPECT_NE(twice, plain) << "self-inverse for key " << key;
      }
      // Trailing bytes that do not fill a word stay as they are.
      EXPECT_TRUE(std::equal(plain.begin() + (length & ~std::size_t{3}), plain.end(),
                             data.begin() + (length & ~std::size_t{3})));
      std::vector<std::uint8_t> wrongKey = data;
      // For the last key, key + 1 wraps to 0.
      DecryptBlock(key + 1, wrongKey.data(), wrongKey.size());
      if (length >= 4) {
        EXPECT_NE(wrongKey, plain);
      }
      DecryptBlock(key, data.data(), data.size());
      EXPECT_EQ(data, plain);
    }
  }
}

TEST(Cipher, FileKeyUsesLastComponentAndOptionalAdjustment) {
  std::uint32_t base = HashName("Theme.ogg", HashTypeFileKey);
  EXPECT_EQ(FileKey("Data\\Sound\\Theme.ogg", 0x00010000, 0x1234, 99), base);
  EXPECT_EQ(FileKey("Data/Sound/Theme.ogg", 0x00010000, 0x1234, 99), base);
  // Only 0x00020000 differs from the flags above; with it the offset is added to the key, then the
  // size is xored in.
  EXPECT_EQ(FileKey("Data\\Sound\\Theme.ogg", 0x00030000, 0x1234, 99), (base + 0x1234u) ^ 99u);
}

}  // namespace
}  // namespace System_Vardo
