/*
 * Checks the two tables on small made-up archives: the column layout, round trips through bytes,
 * lookups by name, and refusal of damaged headers. MakeBlocks and MakeHashTable give block i to
 * names[i], so a lookup can be compared directly with a position in the name list. Tests that need
 * name hashes build the BET first and pass it to BuildHetTable, which fills them in. The damage
 * tests overwrite one 32-bit header word at a time in a table that parsed or was built correctly.
 */
#include "Source/Packages/vardo/internal/HetBetTables.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Source/Packages/vardo/internal/NameHash.h"

namespace System_Vardo {
namespace {

constexpr std::uint32_t PlainFlags = BlockFlagExists | BlockFlagCompressed;

// Offsets and sizes grow with the index, so the last block decides the column widths. With two
// flag words, the odd blocks are the ones without the compressed flag.
std::vector<BlockEntry> MakeBlocks(std::size_t count, bool twoFlagWords) {
  std::vector<BlockEntry> blocks(count);
  for (std::size_t i = 0; i < count; ++i) {
    blocks[i].offset = 0x200 + 0x1000 * i;
    blocks[i].storedSize = 100 + i;
    blocks[i].fileSize = 300 + 7 * i;
    blocks[i].flags = twoFlagWords && i % 2 ? BlockFlagExists : PlainFlags;
  }
  return blocks;
}

// A classic hash table holding names[i] -> block i.
std::vector<HashEntry> MakeHashTable(const std::vector<std::string>& names) {
  // With 64 slots for at most five names here, inserting cannot fail for lack of room.
  std::vector<HashEntry> table(64, HashEntry{0, 0, 0, 0, 0, HashEntryEmpty});
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_TRUE(InsertHashEntry(table, names[i].c_str(), 0, 0, static_cast<std::uint32_t>(i)));
  }
  return table;
}

TEST(BetTable, LayoutFollowsTheLargestValuesAndFlagWords) {
  // The largest offset is 0x4200, which needs 15 bits; the largest file size 328 needs 9 and the
  // largest stored size 104 needs 7, so an entry has 31 bits.
  BetTable one = BuildBetTable(MakeBlocks(5, false), 0);
  EXPECT_EQ(one.flagWords.size(), 1u);
  EXPECT_EQ(one.widths[BetTable::FlagIndex], 0u);
  EXPECT_EQ(one.widths[BetTable::Offset], BitLength(0x200 + 0x4000));
  EXPECT_EQ(one.widths[BetTable::FileSize], BitLength(300 + 28));
  EXPECT_EQ(one.positions[BetTable::FileSize], one.widths[BetTable::Offset]);
  EXPECT_EQ(one.bitsPerEntry, one.widths[0] + one.widths[1] + one.widths[2]);

  BetTable two = BuildBetTable(MakeBlocks(5, true), 0);
  EXPECT_EQ(two.flagWords.size(), 2u);
  // The width is the bit length of the count 2, not of the highest index 1.
  EXPECT_EQ(two.widths[BetTable::FlagIndex], 2u);
  for (std::uint32_t i = 0; i < 5; ++i) {
    BlockEntry entry;
    ASSERT_TRUE(ReadBetEntry(two, i, &entry));
    EXPECT_EQ(entry.offset, 0x200u + 0x1000 * i);
    EXPECT_EQ(entry.storedSize, 100u + i);
    EXPECT_EQ(entry.fileSize, 300u + 7 * i);
    EXPECT_EQ(entry.flags, i % 2 ? BlockFlagExists : PlainFlags);
  }
  BlockEntry entry;
  // Five entries end at index 4, so 5 is the first one refused.
  EXPECT_FALSE(ReadBetEntry(two, 5, &entry));
  BlockEntry strange = MakeBlocks(1, false)[0];
  strange.flags = 0x80000001;
  EXPECT_FALSE(WriteBetEntry(two, 0, strange));  // flag word not in the list
}

TEST(BetTable, SaveParseRoundTripKeepsEntriesAndAttributes) {
  std::vector<std::string> names = {"a.txt", "b.txt", "c.txt", "d.txt", "(listfile)"};
  std::vector<BlockEntry> blocks = MakeBlocks(names.size(), true);
  std::uint32_t flags = BetKeepCRC32 | BetMarkerColumn;
  BetTable bet = BuildBetTable(blocks, flags);
  // The list file is left out of the names here and gets its hash anyway, because BuildHetTable
  // adds the special names itself.
  ASSERT_TRUE(BuildHetTable({"a.txt", "b.txt", "c.txt", "d.txt"}, MakeHashTable(names), 0, 0, bet).has_value());
  std::vector<std::uint8_t> saved = SaveBetTable(bet);
  EXPECT_EQ(Load32(saved.data()), saved.size());
  BetTable parsed;
  ASSERT_TRUE(ParseBetTable(saved.data(), saved.size(), flags, &parsed));
  EXPECT_EQ(parsed.nameHashWidth, 56u);
  // The column exists because the flags passed to the parser ask for it; the saved bytes carry no
  // CRC values.
  EXPECT_EQ(parsed.crc32s.size(), names.size());
  EXPECT_TRUE(parsed.hasMarkers);
  for (std::uint32_t i = 0; i < names.size(); ++i) {
    BlockEntry a, b;
    ASSERT_TRUE(ReadBetEntry(bet, i, &a));
    ASSERT_TRUE(ReadBetEntry(parsed, i, &b));
    EXPECT_EQ(a.offset, b.offset);
    EXPECT_EQ(a.flags, b.flags);
    EXPECT_EQ(a.storedSize, b.storedSize);
  }
  // Byte equality also covers the name hashes and header words that the loop does not compare. It
  // needs the same flags in both tables, since they are saved too.
  EXPECT_EQ(SaveBetTable(parsed), saved);
}

TEST(BetTable, RejectsShortAndInconsistentTables) {
  BetTable bet = BuildBetTable(MakeBlocks(4, true), 0);
  std::vector<std::uint8_t> good = SaveBetTable(bet);
  BetTable parsed;
  ASSERT_TRUE(ParseBetTable(good.data(), good.size(), 0, &parsed));
  // The last header word starts at offset 72, so 75 bytes cut it short by one.
  EXPECT_FALSE(ParseBetTable(good.data(), 75, 0, &parsed));
  struct Damage {
    const char* what;
    std::size_t offset;
    std::uint32_t value;
  };
  // Offsets are those of SaveBetTable's header. An entry here has 14 + 9 + 7 + 2 = 32 bits, so
  // moving the first field to bit 60 puts it outside.
  const Damage damages[] = {
      {"data size beyond the data", 0, static_cast<std::uint32_t>(good.size() + 1)},
      {"data size below the header", 0, 75},
      {"entry count beyond the arrays", 4, 1000},
      {"entry count beyond the cap", 4, MaxTableEntries + 1},
      {"field past its entry", 16, 60},
      {"field wider than 64 bits", 36, 65},
      {"name-hash array length that disagrees", 68, 99},
      {"flag words past the data", 72, 1000},
      {"no flag words", 72, 0},
      {"stored name hash wider than its slot", 64, 57},
  };
  // Failed parses must leave the parsed table alone: the checks after this loop still use the one
  // read from the good bytes.
  for (const Damage& d : damages) {
    std::vector<std::uint8_t> bad = good;
    Store32(bad.data() + d.offset, d.value);
    EXPECT_FALSE(ParseBetTable(bad.data(), bad.size(), 0, &parsed)) << d.what;
  }
  // A flag index beyond the flag words fails the entry read, not the parse.
  ASSERT_TRUE(parsed.entries.Write(parsed.positions[BetTable::FlagIndex], 2, 3));
  BlockEntry entry;
  EXPECT_FALSE(ReadBetEntry(parsed, 0, &entry));
  // Entry 0 has its flag index in bits 30 and 31 and entry 1 in bits 62 and 63, so the change
  // above spoils only the first.
  EXPECT_TRUE(ReadBetEntry(parsed, 1, &entry));
}

TEST(HetTable, BuildLookupAndRoundTrip) {
  std::vector<std::string> names = {"Data\\a.txt", "Data\\Sub\\b.txt", "c.bin", "(listfile)", "(attributes)"};
  std::vector<HashEntry> hashes = MakeHashTable(names);
  BetTable bet = BuildBetTable(MakeBlocks(names.size(), false), 0);
  // The names come in another order than the blocks, which shows that the index is taken from the
  // hash table and not from the position in this list.
  std::optional<HetTable> het = BuildHetTable({"c.bin", "Data\\a.txt", "Data\\Sub\\b.txt"}, hashes, 0, 0, bet);
  ASSERT_TRUE(het.has_value());
  EXPECT_EQ(het->slotCount, names.size() * 100 / 75);
  // The special files get entries although the name list does not hold them.
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(HetLookup(*het, bet, HetNameHash(names[i].c_str())), static_cast<std::int64_t>(i)) << names[i];
  }
  // Other letter case and forward slashes must give the same hash, so this finds block 1.
  EXPECT_EQ(HetLookup(*het, bet, HetNameHash("data/SUB/B.TXT")), 1);
  EXPECT_EQ(HetLookup(*het, bet, HetNameHash("missing")), -1);

  std::vector<std::uint8_t> saved = SaveHetTable(*het);
  HetTable parsed;
  ASSERT_TRUE(ParseHetTable(saved.data(), saved.size(), &parsed));
  // The BET is still the original one; the parsed HET supplies only tags and indexes, and the
  // remaining hash bits are compared there.
  EXPECT_EQ(HetLookup(parsed, bet, HetNameHash("c.bin")), 2);
  EXPECT_EQ(SaveHetTable(parsed), saved);
}

TEST(HetTable, BuildFailsForDuplicatesAndUnknownNames) {
  std::vector<std::string> names = {"a.txt", "b.txt"};
  std::vector<HashEntry> hashes = MakeHashTable(names);
  BetTable bet = BuildBetTable(MakeBlocks(2, false), 0);
  // The third name differs from the first only in case, so its hash is already present and the
  // insert is refused.
  EXPECT_FALSE(BuildHetTable({"a.txt", "b.txt", "A.TXT"}, hashes, 0, 0, bet).has_value());
  // An ordinary name without a hash table entry has no block to point to, so the whole build
  // fails.
  EXPECT_FALSE(BuildHetTable({"a.txt", "unknown.txt"}, hashes, 0, 0, bet).has_value());
  // Special names the hash table lacks are passed over.
  EXPECT_TRUE(BuildHetTable({"a.txt", "b.txt", "(signature)"}, hashes, 0, 0, bet).has_value());
}

TEST(HetTable, RejectsShortAndInconsistentTables) {
  std::vector<std::string> names = {"a", "b", "c", "d"};
  BetTable bet = BuildBetTable(MakeBlocks(4, false), 0);
  std::optional<HetTable> het = BuildHetTable(names, MakeHashTable(names), 0, 0, bet);
  ASSERT_TRUE(het.has_value());
  std::vector<std::uint8_t> good = SaveHetTable(*het);
  HetTable parsed;
  // The header words run up to byte 32, so 31 bytes cannot hold them all.
  EXPECT_FALSE(ParseHetTable(good.data(), 31, &parsed));
  // Four entries give 5 slots. An entry count of 40 would call for 53 and so disagrees with the 5
  // tags stored, as does a tag count of 100.
  const std::pair<std::size_t, std::uint32_t> damages[] = {
      {0, static_cast<std::uint32_t>(good.size() + 1)},  // data size beyond the data
      {4, 40},                                           // more entries than the tag array holds
      {8, 100},                                          // tag array length
      {12, 7},                                           // hash width below 8
      {12, 65},                                          // hash width above 64
      {24, 40},                                          // index wider than its slot
      {28, 1000},                                        // index array length
  };
  for (const auto& [offset, value] : damages) {
    std::vector<std::uint8_t> bad = good;
    Store32(bad.data() + offset, value);
    EXPECT_FALSE(ParseHetTable(bad.data(), bad.size(), &parsed)) << "offset " << offset;
  }
}

TEST(HetBetStoredForm, RoundTripsCompressedAndPlain) {
  BetTable bet = BuildBetTable(MakeBlocks(200, true), 0);
  std::vector<std::uint8_t> data = SaveBetTable(bet);
  for (bool compress : {false, true}) {
    std::vector<std::uint8_t> stored, back;
    ASSERT_TRUE(EncodeHetBetTable(BetTableSignature, data, BlockTableKey, compress, &stored));
    bool wasCompressed = false;
    ASSERT_TRUE(DecodeHetBetTable(BetTableSignature, stored, BlockTableKey, &back, &wasCompressed));
    // The decoder has only the lengths to go by, so the compressed form of these 200 entries must
    // differ in length from the plain data.
    EXPECT_EQ(wasCompressed, compress);
    EXPECT_EQ(back, data);
  }
  std::vector<std::uint8_t> stored, back;
  ASSERT_TRUE(EncodeHetBetTable(BetTableSignature, data, BlockTableKey, false, &stored));
  bool wasCompressed = false;
  // The signature is compared before the body is decoded, so the right key does not help when the
  // table kind is wrong.
  EXPECT_FALSE(DecodeHetBetTable(HetTableSignature, stored, BlockTableKey, &back, &wasCompressed));
  // The declared size occupies bytes 8 to 11, so 11 bytes end inside it.
  stored.resize(11);
  EXPECT_FALSE(DecodeHetBetTable(BetTableSignature, stored, BlockTableKey, &back, &wasCompressed));
}

}  // namespace
}  // namespace System_Vardo
