// Stored layouts built by hand: what the sector reader accepts, and what it refuses without reading or
// writing outside its buffers.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "Source/Packages/vardo/ArchiveFormat.h"
#include "Source/Packages/vardo/IO/IOHandler.h"
#include "Source/Packages/vardo/IO/Test/IOTestArchive.h"
#include "Source/System/Debug/ErrorRecord.h"
#include "Tests/Support/FileContents.h"

namespace System_Vardo {
namespace {

using Testing::ErrorChainMentions;
using Testing::ReadRange;
using Testing::TestArchive;
using Testing::TestDataStart;

constexpr std::uint32_t S = 512;

// Stored bytes: little-endian table words, then sector bytes, in the order given.
struct Layout {
  std::vector<std::uint32_t> table;
  std::vector<std::uint8_t> body;

  std::vector<std::uint8_t> Bytes() const {
    std::vector<std::uint8_t> bytes(4 * table.size());
    for (std::size_t i = 0; i < table.size(); ++i) Store32(bytes.data() + 4 * i, table[i]);
    bytes.insert(bytes.end(), body.begin(), body.end());
    return bytes;
  }
};

// Puts `stored` at the data start of the archive's host and adds its entry.
std::int32_t AddStoredFile(TestArchive& archive, const std::vector<std::uint8_t>& stored, std::uint64_t fileSize,
                           std::uint32_t flags = BlockFlagExists | BlockFlagCompressed, std::uint64_t storedSize = 0) {
  BlockEntry entry{};
  entry.storedSize = storedSize != 0 ? storedSize : stored.size();
  entry.fileSize = fileSize;
  entry.flags = flags;
  return archive.AddStoredFile(stored.data(), stored.size(), entry);
}

// Opens block `index` as "f", reads `count` bytes at `offset` into *read and closes it; false when the
// read fails. A file that does not open is a failure of the test on its own.
bool ReadStored(TestArchive& archive, std::int32_t index, std::uint64_t offset, std::uint32_t count,
                std::vector<std::uint8_t>* read) {
  IOUnit* unit = archive.OpenFile("f", index);
  if (unit == nullptr) {
    ADD_FAILURE() << "block " << index << " did not open";
    return false;
  }
  bool done = ReadRange(unit, offset, count, read);
  IOUnit::Release(unit);
  return done;
}

std::vector<std::uint8_t> Noise(std::size_t count, std::uint32_t seed) {
  return Kestrune::Testing::RandomBytes(count, seed);
}

TEST(SectorTable, AnOldTableWithoutTheChecksumEntryIgnoresTheWordReadWithIt) {
  // n = 2: three offsets, so sector 0 starts at 12 and its first word is read as the table's fourth.
  std::vector<std::uint8_t> data = Noise(2 * S, 1);
  Layout layout{{12, 12 + S, 12 + 2 * S}, data};
  TestArchive archive(S);
  std::int32_t index = AddStoredFile(archive, layout.Bytes(), data.size());
  std::vector<std::uint8_t> read;
  ASSERT_TRUE(ReadStored(archive, index, 0, 2 * S, &read));
  EXPECT_EQ(read, data);
}

TEST(SectorTable, AChecksumOfZeroSkipsTheCheckOfItsSector) {
  std::vector<std::uint8_t> data = Noise(2 * S, 2);
  std::uint32_t body = 16;  // four table words
  Layout layout{{body, body + S, body + 2 * S, body + 2 * S + 8}, data};
  // An uncompressed checksum table (its stored length equals 4n): sector 0 checked, sector 1 not.
  std::uint8_t checksums[8];
  Store32(checksums, SectorChecksum(data.data(), S));
  Store32(checksums + 4, 0);
  layout.body.insert(layout.body.end(), checksums, checksums + 8);
  std::vector<std::uint8_t> stored = layout.Bytes();
  stored[body + S + 7] ^= 0xFF;  // sector 1 damaged, and nothing says so
  std::vector<std::uint8_t> expected = data;
  expected[S + 7] ^= 0xFF;

  TestArchive archive(S);
  std::int32_t index = AddStoredFile(archive, stored, data.size());
  std::vector<std::uint8_t> read;
  ASSERT_TRUE(ReadStored(archive, index, 0, 2 * S, &read));
  EXPECT_EQ(read, expected);

  stored[body + 3] ^= 0xFF;  // now sector 0, which has a checksum
  TestArchive damaged(S);
  index = AddStoredFile(damaged, stored, data.size());
  EXPECT_FALSE(ReadStored(damaged, index, 0, S, &read));
}

TEST(SectorTable, BadTablesAreRefusedWithError104) {
  std::vector<std::uint8_t> data = Noise(3 * S, 3);
  struct Case {
    const char* what;
    std::vector<std::uint32_t> table;
    const char* mention;
  } cases[] = {
      {"equal neighbours", {20, 20, 20 + S, 20 + 2 * S, 20 + 2 * S}, "fail to validate"},
      {"falling offsets", {20, 20 + S, 10, 20 + 3 * S, 20 + 3 * S}, "fail to validate"},
      {"beyond the stored size", {20, 20 + S, 20 + 2 * S, 20 + 4 * S, 20 + 4 * S}, "fail to validate"},
      {"a checksum table longer than 4n", {20, 20 + S, 20 + 2 * S, 20 + 3 * S, 20 + 3 * S + 13}, "validate checksum"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Layout layout{c.table, data};
    layout.body.resize(data.size() + 16);
    TestArchive archive(S);
    std::int32_t index = AddStoredFile(archive, layout.Bytes(), data.size());
    IOUnit* unit = archive.OpenFile("f", index);
    ASSERT_NE(unit, nullptr);
    std::vector<std::uint8_t> read;
    EXPECT_FALSE(ReadRange(unit, 0, S, &read));
    EXPECT_TRUE(ErrorChainMentions(c.mention));
    EXPECT_FALSE(ReadRange(unit, 0, S, &read)) << "the next read loads the table again, and fails again";
    IOUnit::Release(unit);
  }
}

TEST(SectorTable, AStoredRunLongerThanItsDataIsRefusedBeforeItIsRead) {
  // Sector 0 claims S + 64 stored bytes for S bytes of data: read behind its output it would start 64
  // bytes in front of the caller's buffer.
  std::vector<std::uint8_t> body = Noise(2 * S + 64, 4);
  Layout layout{{16, 16 + S + 64, 16 + S + 64 + 10, 16 + S + 64 + 10}, body};
  TestArchive archive(S);
  std::int32_t index = AddStoredFile(archive, layout.Bytes(), 2 * S);
  IOUnit* unit = archive.OpenFile("f", index);
  ASSERT_NE(unit, nullptr);
  std::vector<std::uint8_t> read;
  EXPECT_FALSE(ReadRange(unit, 0, S, &read));
  EXPECT_TRUE(ErrorChainMentions("bad stored run"));
  EXPECT_FALSE(ReadRange(unit, 0, 2 * S, &read)) << "the whole file: sector 0 cannot decode";
  EXPECT_FALSE(ReadRange(unit, 100, 10, &read)) << "through the sector cache";
  IOUnit::Release(unit);
}

TEST(SectorTable, ATruncatedSourceFailsTheTableReadInsteadOfLeavingGarbage) {
  std::vector<std::uint8_t> data = Noise(3 * S, 5);
  Layout layout{{20, 20 + S, 20 + 2 * S, 20 + 3 * S, 20 + 3 * S}, data};
  std::vector<std::uint8_t> stored = layout.Bytes();
  stored.resize(10);  // the host ends inside the table, though the entry claims the whole file
  TestArchive archive(S);
  std::int32_t index =
      AddStoredFile(archive, stored, data.size(), BlockFlagExists | BlockFlagCompressed, layout.Bytes().size());
  IOUnit* unit = archive.OpenFile("f", index);
  ASSERT_NE(unit, nullptr);
  std::vector<std::uint8_t> read;
  EXPECT_FALSE(ReadRange(unit, 0, S, &read));
  EXPECT_TRUE(ErrorChainMentions("stored data outside the archive file"));
  IOUnit::Release(unit);
}

TEST(SectorTable, SizesTheArchiveCannotHoldAreRefusedBeforeAnythingIsAllocatedForThem) {
  // Damaged entries of a small archive that claim gigabytes: nothing may be allocated by their word.
  std::vector<std::uint8_t> stored = Noise(100, 6);
  struct Case {
    const char* name;
    std::uint32_t flags;
    std::uint64_t fileSize;
    std::uint64_t storedSize;
    const char* refusal;
  } cases[] = {
      {"a single unit of 2.6 GB", BlockFlagSingleUnit, 0x9C000005, 100, "is larger than the archive"},
      {"a sector table of 32 MB", 0, 0xFFFFFFFF, 100, "stored size too small"},
      {"stored data past the archive's end", 0, 0xFFFF, 0x10000000, "outside the archive file"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    TestArchive archive(S);
    std::int32_t index = AddStoredFile(archive, stored, test.fileSize,
                                       BlockFlagExists | BlockFlagCompressed | test.flags, test.storedSize);
    IOUnit* unit = archive.OpenFile("f", index);
    ASSERT_NE(unit, nullptr);
    std::vector<std::uint8_t> read;
    EXPECT_FALSE(ReadRange(unit, 1000, 10, &read));
    EXPECT_TRUE(ErrorChainMentions(test.refusal));
    IOUnit::Release(unit);
  }
}

TEST(SectorTable, FilesThatCannotBeSectoredAreRefusedAtOpen) {
  TestArchive archive(S);
  BlockEntry huge{};
  huge.offset = TestDataStart;
  huge.storedSize = 100;
  huge.fileSize = std::uint64_t{1} << 32;
  huge.flags = BlockFlagExists | BlockFlagCompressed;
  EXPECT_EQ(archive.OpenFile("huge", archive.AddEntry(huge)), nullptr) << "offsets of 32 bits cannot reach it";

  TestArchive noSectors(0);
  BlockEntry entry = huge;
  entry.fileSize = 1000;
  EXPECT_EQ(noSectors.OpenFile("f", noSectors.AddEntry(entry)), nullptr) << "an archive without a sector size";
}

TEST(SectorTable, ASingleUnitReadsWithItsImpliedTable) {
  std::vector<std::uint8_t> data = Noise(3 * S + 5, 6);  // stored as it is: stored length = data length
  TestArchive archive(S);
  std::int32_t index =
      AddStoredFile(archive, data, data.size(), BlockFlagExists | BlockFlagCompressed | BlockFlagSingleUnit);
  IOUnit* unit = archive.OpenFile("f", index);
  ASSERT_NE(unit, nullptr);
  std::vector<std::uint8_t> read;
  ASSERT_TRUE(ReadRange(unit, 7, 2 * S, &read)) << "through the cache, one sector as large as the file";
  EXPECT_TRUE(std::equal(read.begin(), read.end(), data.begin() + 7));
  ASSERT_TRUE(ReadRange(unit, 0, static_cast<std::uint32_t>(data.size()), &read));
  EXPECT_EQ(read, data);
  IOUnit::Release(unit);
}

}  // namespace
}  // namespace System_Vardo
