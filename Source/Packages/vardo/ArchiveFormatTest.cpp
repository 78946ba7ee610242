/*
 * Pins down the on-disk archive format: which headers are accepted and what they become, the
 * stored form of the tables, hash probing and bit-packed fields. Most tests store a value, load it
 * again and compare, then hand over damaged or impossible input and expect a refusal. The header
 * tests start from one consistent header and disturb single values, so a failure points at one
 * rule. Tests share no state; within a test the order of calls matters, since later checks build
 * on earlier edits to the same table or buffer.
 */
#include "Source/Packages/vardo/ArchiveFormat.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "Source/Packages/vardo/internal/NameHash.h"

namespace System_Vardo {
namespace {

// The layout leaves no gaps: 16 hash entries of 16 bytes fill 0x200 to 0x300, 4 block entries fill
// 0x300 to 0x340, and the archive ends there. The cases below depend on these exact borders, so
// moving one number shifts which rule they hit.
ArchiveHeader MakeHeader(std::uint16_t version, std::uint32_t headerSize) {
  ArchiveHeader h{};
  h.magic = ArchiveHeaderMagic;
  h.version = version;
  h.headerSize = headerSize;
  h.hashTableOffsetLow = 0x200;
  h.hashCount = 16;
  h.blockTableOffsetLow = 0x300;
  h.blockCount = 4;
  h.archiveSize32 = 0x340;
  h.archiveSize64 = 0x340;
  return h;
}

// One row of the header test. The two "After" fields are compared only for accepted rows, so
// refused rows just carry 0 there.
struct HeaderCase {
  const char* what;
  std::uint16_t version;
  std::uint32_t headerSize;
  // A plain function pointer, so a row's lambda cannot capture anything. It runs before the check.
  void (*change)(ArchiveHeader&);
  // Bytes from the header's start to the end of the host file, as the header search passes them.
  std::uint64_t available;
  bool accepted;
  std::uint16_t versionAfter;
  std::uint64_t archiveSizeAfter;
};

void NoChange(ArchiveHeader&) {}

// Several rows sit right at a border. With 0x33F bytes the archive of 0x340 is one byte too long.
// A hi-block table at 0x340 holds 4 words of 2 bytes and ends at 0x348, which becomes the archive
// size; 0x345 available bytes cut it off. The row for the hash count cap offers the largest
// possible file, so that file length is not what refuses it.
const HeaderCase HeaderCases[] = {
    {"version 0", 0, 32, NoChange, 0x1000, true, 0, 0x340},
    {"version 0 with 44 bytes", 0, 44, NoChange, 0x1000, false, 0, 0},
    {"version 1", 1, 44, NoChange, 0x1000, true, 1, 0x340},
    {"version 1 with 68 bytes", 1, 68, NoChange, 0x1000, false, 0, 0},
    {"version 2 of 44 bytes", 2, 44, NoChange, 0x1000, true, 1, 0x340},
    {"version 2 of 68 bytes", 2, 68, NoChange, 0x1000, true, 1, 0x340},
    {"version 2 of 50 bytes", 2, 50, NoChange, 0x1000, false, 0, 0},
    {"version 3", 3, 208, NoChange, 0x1000, true, 3, 0x340},
    {"version 3 too short", 3, 100, NoChange, 0x1000, false, 0, 0},
    {"version 4 loads like 3", 4, 208, NoChange, 0x1000, true, 4, 0x340},
    {"version 3 archive beyond the file", 3, 208, NoChange, 0x33F, false, 0, 0},
    {"no hash table", 1, 44, [](ArchiveHeader& h) { h.hashTableOffsetLow = 0; }, 0x1000, false, 0, 0},
    {"hash table beyond the file", 1, 44, NoChange, 0x1FF, false, 0, 0},
    {"block table before the hash table", 1, 44, [](ArchiveHeader& h) { h.blockTableOffsetLow = 0x100; }, 0x1000, false,
     0, 0},
    {"block table after the hash table's end", 1, 44, [](ArchiveHeader& h) { h.blockTableOffsetLow = 0x301; }, 0x1000,
     false, 0, 0},
    {"hash count beyond the cap", 1, 44, [](ArchiveHeader& h) { h.hashCount = MaxTableEntries + 1; }, ~std::uint64_t{0},
     false, 0, 0},
    {"hi-block table before the block table", 1, 44, [](ArchiveHeader& h) { h.hiBlockTableOffset = 0x2F0; }, 0x1000,
     false, 0, 0},
    {"hi-block table after the block table", 1, 44, [](ArchiveHeader& h) { h.hiBlockTableOffset = 0x340; }, 0x1000,
     true, 1, 0x348},
    {"hi-block table past the file", 1, 44, [](ArchiveHeader& h) { h.hiBlockTableOffset = 0x340; }, 0x345, false, 0, 0},
    {"32-bit size ends before the block table does", 1, 44, [](ArchiveHeader& h) { h.archiveSize32 = 0x320; }, 0x1000,
     true, 1, 0x320},
    {"48-bit offsets of version 1", 1, 44,
     [](ArchiveHeader& h) {
       // Both high words are raised together, giving 0x100000200 and 0x100000300. Raising only the
       // hash table's would put the block table before it, which is refused for another reason.
       h.hashTableOffsetHigh = 1;
       h.blockTableOffsetHigh = 1;
       h.archiveSize32 = 0xFFFFFFFF;
     },
     0x200000000ull, true, 1, 0xFFFFFFFFull},  // no hi-block table: the 32-bit size caps the end
    {"version 0 ignores the offset extensions", 0, 32,
     [](ArchiveHeader& h) {
       // Either value would point far beyond the 0x1000 available bytes, so the row passes only if
       // version 0 leaves both out of account.
       h.hashTableOffsetHigh = 7;
       h.hiBlockTableOffset = 0x5000;
     },
     0x1000, true, 0, 0x340},
    {"wrong magic", 1, 44, [](ArchiveHeader& h) { h.magic = UserDataHeaderMagic; }, 0x1000, false, 0, 0},
};

TEST(ArchiveHeader, ChecksByVersionAndLayout) {
  for (const HeaderCase& c : HeaderCases) {
    ArchiveHeader h = MakeHeader(c.version, c.headerSize);
    c.change(h);
    // The check edits the header in place, which is why the lines below read h again. A mismatch
    // here ends the whole test, and later rows are not run.
    ASSERT_EQ(CheckArchiveHeader(h, c.available), c.accepted) << c.what;
    if (!c.accepted) continue;
    EXPECT_EQ(h.version, c.versionAfter) << c.what;
    EXPECT_EQ(h.archiveSize64, c.archiveSizeAfter) << c.what;
    if (c.version < 3) {
      EXPECT_EQ(h.md5ChunkSize, 0u) << c.what;
    }
  }
}

// Short headers carry no stored sizes, so they follow from the counts: 16 * 16 = 0x100 for hashes,
// 4 * 16 = 0x40 for blocks, 4 * 2 = 8 for the hi words.
TEST(ArchiveHeader, OlderHeadersGetDerivedSizes) {
  ArchiveHeader h = MakeHeader(1, 44);
  h.hiBlockTableOffset = 0x340;
  h.md5ChunkSize = 77;  // bytes past a short header mean nothing
  h.betTableOffset = 5;
  CompleteOlderHeader(h);
  EXPECT_EQ(h.hashTableStoredSize, 0x100u);
  EXPECT_EQ(h.blockTableStoredSize, 0x40u);
  EXPECT_EQ(h.hiBlockTableSize, 8u);
  // A leftover chunk size would make table loading compare MD5 digests that a short header does
  // not have.
  EXPECT_EQ(h.md5ChunkSize, 0u);
  EXPECT_EQ(h.betTableOffset, 0u);
  std::uint64_t hashSize = 0, blockSize = 0;
  ASSERT_TRUE(ClassicTableStoredSizes(h, &hashSize, &blockSize));
  EXPECT_EQ(hashSize, 0x100u);
  EXPECT_EQ(blockSize, 0x40u);
}

TEST(ArchiveHeader, ImageRoundTripAndWrittenSizes) {
  ArchiveHeader h = MakeHeader(3, 208);
  // Needs more than 32 bits: the low part is 0x456789AB and the high part 0x123, so the round trip
  // covers both fields.
  h.SetHashTableOffset(0x123456789ABull);
  h.betTableOffset = 0x1111;
  h.md5ChunkSize = 0x4000;
  std::uint8_t image[ArchiveHeaderImageSize];
  EXPECT_EQ(PrepareHeaderForWriting(h, image), 208u);
  EXPECT_TRUE(HeaderMD5Matches(image));
  ArchiveHeader back = ParseArchiveHeader(image);
  EXPECT_EQ(back.HashTableOffset(), 0x123456789ABull);
  EXPECT_EQ(back.betTableOffset, 0x1111u);
  EXPECT_EQ(back.md5ChunkSize, 0x4000u);
  // One flipped bit must be enough to break the digest, because the header search uses it to tell
  // a sound version 3 header from a damaged one.
  image[50] ^= 1;
  EXPECT_FALSE(HeaderMD5Matches(image));
  // Written sizes follow the in-memory version: a version 2 header loads as 1 and is written with 44
  // bytes; version 3 and every later one keep all 208 bytes (68 would not load again).
  EXPECT_EQ(HeaderSizeForWriting(0), 32u);
  EXPECT_EQ(HeaderSizeForWriting(1), 44u);
  EXPECT_EQ(HeaderSizeForWriting(3), 208u);
  EXPECT_EQ(HeaderSizeForWriting(4), 208u);
}

TEST(ArchiveHeader, UserDataHeader) {
  std::uint8_t bytes[UserDataHeaderSize];
  StoreUserDataHeader(UserDataHeader{UserDataHeaderMagic, 100, 512}, bytes);
  UserDataHeader parsed{};
  ASSERT_TRUE(ParseUserDataHeader(bytes, sizeof bytes, &parsed));
  EXPECT_EQ(parsed.userDataSize, 100u);
  EXPECT_EQ(parsed.headerDistance, 512u);
  EXPECT_FALSE(ParseUserDataHeader(bytes, 11, &parsed));
  // Changes the last byte of the magic while the length stays sufficient, so only the magic can
  // cause the refusal.
  bytes[3] = 0x1A;
  EXPECT_FALSE(ParseUserDataHeader(bytes, sizeof bytes, &parsed));
}

// Names whose home slot in a table of `count` entries is `slot`.
std::vector<std::string> NamesWithHomeSlot(std::size_t count, std::size_t slot, int wanted) {
  std::vector<std::string> names;
  // Runs until enough names turn up, so slot must be below count; otherwise no name ever matches
  // and the loop does not end.
  for (int i = 0; static_cast<int>(names.size()) < wanted; ++i) {
    std::string name = "file" + std::to_string(i);
    // The mask equals a modulo only when count is a power of two: 8 gives the mask 7.
    if ((HashName(name.c_str(), HashTypeHomeSlot) & (count - 1)) == slot) names.push_back(name);
  }
  return names;
}

TEST(HashTable, ProbingSkipsDeletedAndStopsAtEmpty) {
  std::vector<HashEntry> table(8, HashEntry{0, 0, 0, 0, 0, HashEntryEmpty});
  std::vector<std::string> names = NamesWithHomeSlot(8, 7, 3);  // the probe wraps to slots 0 and 1
  // All three names want slot 7, so they land in 7, 0 and 1, with block indexes 0, 1 and 2.
  for (std::uint32_t i = 0; i < 3; ++i) ASSERT_TRUE(InsertHashEntry(table, names[i].c_str(), 0, 0, i));
  EXPECT_EQ(FindHashEntry(table, names[0].c_str(), 0, 0), 7);
  EXPECT_EQ(FindHashEntry(table, names[2].c_str(), 0, 0), 1);
  table[7].blockIndex = HashEntryDeleted;  // deleted: skipped, the probe goes on
  EXPECT_EQ(FindHashEntry(table, names[0].c_str(), 0, 0), -1);
  EXPECT_EQ(FindHashEntry(table, names[2].c_str(), 0, 0), 1);
  // Slot 1 still holds the third name, yet it can no longer be reached. Removing an entry
  // therefore has to mark it deleted, not empty.
  table[0].blockIndex = HashEntryEmpty;  // empty: ends the probe before the third name
  EXPECT_EQ(FindHashEntry(table, names[2].c_str(), 0, 0), -1);
  // A new entry reuses the first deleted slot of its probe.
  ASSERT_TRUE(InsertHashEntry(table, names[0].c_str(), 0, 0, 9));
  EXPECT_EQ(table[7].blockIndex, 9u);
  // A full table without the name ends after one round.
  std::vector<HashEntry> full(4, HashEntry{1, 2, 0, 0, 0, 0});
  // No slot is empty here, so nothing but the count of probed slots can stop the search.
  EXPECT_EQ(FindHashEntry(full, "missing", 0, 0), -1);
  EXPECT_FALSE(InsertHashEntry(full, "missing", 0, 0, 1));
}

// The entries are stored with a backslash and capitals but looked up with a slash and lower case,
// so the test also requires the name hash to treat both spellings alike.
TEST(HashTable, LocaleAndPlatformFallBackToNeutral) {
  std::vector<HashEntry> table(16, HashEntry{0, 0, 0, 0, 0, HashEntryEmpty});
  ASSERT_TRUE(InsertHashEntry(table, "Interface\\Glue.xml", 0, 0, 0));
  ASSERT_TRUE(InsertHashEntry(table, "Interface\\Glue.xml", 0x409, 0, 1));
  ASSERT_TRUE(InsertHashEntry(table, "Interface\\Glue.xml", 0x40C, 2, 2));
  // Returns the block index instead of the slot, because the slot depends on the hash while the
  // block index tells which variant was chosen.
  auto block = [&](std::uint16_t locale, std::uint8_t platform) {
    std::int64_t slot = FindHashEntry(table, "interface/glue.xml", locale, platform);
    return slot < 0 ? -1 : static_cast<int>(table[static_cast<std::size_t>(slot)].blockIndex);
  };
  EXPECT_EQ(block(0, 0), 0);
  EXPECT_EQ(block(0x409, 0), 1);
  EXPECT_EQ(block(0x407, 0), 0);  // no German variant: neutral
  EXPECT_EQ(block(0x40C, 2), 2);
  EXPECT_EQ(block(0x40C, 1), 0);  // wrong platform: neutral
}

// Offsets in memory count from the host file's start, stored ones from the archive start at 0x200.
// The three stored offsets are 0x20, which needs no high word, 0x123456789 with high word 1, and
// 0xFFFF00000000 with the largest high word and a low part of 0.
TEST(Tables, EntriesRoundTripWithHighOffsets) {
  std::vector<BlockEntry> blocks(3);
  blocks[0].offset = 0x200 + 0x20;
  blocks[1].offset = 0x200 + 0x123456789ull;
  blocks[2].offset = 0x200 + 0xFFFF00000000ull;
  for (BlockEntry& b : blocks) {
    b.storedSize = 10;
    b.fileSize = 20;
    b.flags = BlockFlagExists | BlockFlagCompressed;
  }
  bool needsHi = false;
  std::vector<std::uint16_t> hi;
  std::vector<std::uint8_t> bytes = EncodeBlockEntries(blocks, 0x200, &needsHi, &hi);
  EXPECT_TRUE(needsHi);
  std::vector<BlockEntry> back = DecodeBlockEntries(bytes.data(), 3, 0x200, hi.data());
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(back[i].offset, blocks[i].offset);
    EXPECT_EQ(back[i].flags, blocks[i].flags);
  }
  // Only the entry at 0x20 remains, so no high words are needed and null may be passed for them.
  // needsHi is still true from before, so the call itself has to clear it.
  blocks.resize(1);
  EncodeBlockEntries(blocks, 0x200, &needsHi, nullptr);
  EXPECT_FALSE(needsHi);

  std::vector<HashEntry> hashes = {{1, 2, 0x409, 3, 0, 7}, {5, 6, 0, 0, 0, HashEntryDeleted}};
  std::vector<std::uint8_t> hashBytes = EncodeHashEntries(hashes);
  std::vector<HashEntry> hashesBack = DecodeHashEntries(hashBytes.data(), 2);
  EXPECT_EQ(hashesBack[0].locale, 0x409);
  EXPECT_EQ(hashesBack[0].platform, 3);
  EXPECT_EQ(hashesBack[1].blockIndex, HashEntryDeleted);
}

TEST(Tables, StoredFormRoundTripsAndRejectsBadLengths) {
  std::vector<std::uint8_t> plain(16 * 64, 0xFF);
  for (bool compress : {false, true}) {
    std::vector<std::uint8_t> stored;
    ASSERT_TRUE(EncodeStoredTable(plain, HashTableKey, compress, &stored));
    // The stored form must be shorter when compressed and equally long when not, since the length
    // is how the loader recognizes compression.
    EXPECT_EQ(stored.size() < plain.size(), compress);
    // Each decode works on a fresh copy, so the second starts from the same stored bytes whatever
    // the first did to its input.
    std::vector<std::uint8_t> copy = stored, back;
    ASSERT_TRUE(DecodeStoredTable(copy, HashTableKey, plain.size(), &back));
    EXPECT_EQ(back, plain);
    copy = stored;
    std::vector<std::uint8_t> wrong;
    // The other key deciphers to garbage: a plain table differs, a compressed one does not decode.
    EXPECT_FALSE(DecodeStoredTable(copy, BlockTableKey, plain.size(), &wrong) && wrong == plain);
  }
  // 20 stored bytes for a 16-byte table: the stored form may be shorter than the plain one, never
  // longer.
  std::vector<std::uint8_t> tooLong(20, 1), out;
  EXPECT_FALSE(DecodeStoredTable(tooLong, HashTableKey, 16, &out));
  std::vector<std::uint8_t> empty;
  EXPECT_FALSE(DecodeStoredTable(empty, HashTableKey, 16, &out));
  std::vector<std::uint8_t> tiny(4, 2);
  EXPECT_FALSE(DecodeStoredTable(tiny, HashTableKey, 16 * 100000, &out));  // beyond any compression ratio
}

// The three fields take bits 3 to 19, 20 to 83 and 84 to 99 without a gap. All are written before
// any is read, so a write that spills over damages a neighbour and shows up.
TEST(BitArray, FieldsAtAnyPositionAndBounds) {
  BitArray bits(100, 0);
  EXPECT_TRUE(bits.Write(3, 17, 0x1ABCD));
  EXPECT_TRUE(bits.Write(20, 64, 0xFEDCBA9876543210ull));
  EXPECT_TRUE(bits.Write(84, 16, 0xFFFF));
  std::uint64_t value = 0;
  EXPECT_TRUE(bits.Read(3, 17, &value));
  EXPECT_EQ(value, 0x1ABCDu);
  EXPECT_TRUE(bits.Read(20, 64, &value));
  EXPECT_EQ(value, 0xFEDCBA9876543210ull);
  EXPECT_TRUE(bits.Read(84, 16, &value));
  EXPECT_EQ(value, 0xFFFFu);
  // A field of no bits is valid and must overwrite the 0xFFFF left in value with 0.
  EXPECT_TRUE(bits.Read(0, 0, &value));
  EXPECT_EQ(value, 0u);
  EXPECT_FALSE(bits.Write(85, 16, 1));
  EXPECT_FALSE(bits.Read(99, 2, &value));
  // Position plus width wraps around to 0 here, so a bounds check that simply adds them would let
  // it through.
  EXPECT_FALSE(bits.Read(~std::uint64_t{0}, 1, &value));
  // The 65 bits lie within the array, but they do not fit the 64-bit result.
  EXPECT_FALSE(bits.Read(0, 65, &value));
}

// Each started chunk adds a 16-byte digest: 100 bytes make one chunk and 116 stored bytes, 101
// make two and 133. A chunk size of 0 means no digests.
TEST(Tables, MD5ChunkStoredSizes) {
  EXPECT_EQ(StoredSizeWithMD5Chunks(0, 100), 0u);
  EXPECT_EQ(StoredSizeWithMD5Chunks(100, 0), 100u);
  EXPECT_EQ(StoredSizeWithMD5Chunks(100, 100), 116u);
  EXPECT_EQ(StoredSizeWithMD5Chunks(101, 100), 133u);
}

}  // namespace
}  // namespace System_Vardo
