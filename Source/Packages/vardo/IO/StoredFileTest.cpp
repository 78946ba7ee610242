// Stored files written and read back through the IO stack: every compression type, the sizes around a
// sector, checksums, enciphering, single units, early closes, in-place rewrites, placement and faults.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "Source/Packages/vardo/ArchiveFormat.h"
#include "Source/Packages/vardo/IO/IOHandler.h"
#include "Source/Packages/vardo/IO/Test/IOTestArchive.h"
#include "Source/Packages/vardo/IO/IOUnit.h"
#include "Source/Packages/vardo/internal/NameHash.h"
#include "Source/System/Compression/CodecMemory.h"
#include "Source/System/Debug/ErrorRecord.h"
#include "Tests/Support/ChildPrograms.h"
#include "Tests/Support/FaultFileLayer.h"
#include "Tests/Support/FileContents.h"
#include "Tests/Support/TemporaryFolder.h"

namespace System_Vardo {
namespace {

using Testing::CompressibleBytes;
using Testing::ErrorChainMentions;
using Testing::ReadRange;
using Testing::TestArchive;
using Testing::WriteFile;
using Testing::WriteInChunks;

// The sector size of most archives here. The Python check receives the same value as a literal
// 4096, so the two must change together.
constexpr std::uint32_t S = 4096;
constexpr std::uint32_t Compressed = BlockFlagCompressed;

// Takes the length from the unit's own entry, so a wrong file size in the entry shows up as a
// mismatch with the caller's data. It uses EXPECT because a gtest ASSERT cannot stand in a
// function that returns a value.
std::vector<std::uint8_t> ReadAll(IOUnit* unit) {
  std::vector<std::uint8_t> bytes;
  EXPECT_TRUE(ReadRange(unit, 0, static_cast<std::uint32_t>(unit->entry.fileSize), &bytes));
  return bytes;
}

// Reads the file back whole and in ranges that start and end inside sectors.
void ExpectReadsBack(TestArchive& archive, const std::string& name, std::int32_t index,
                     const std::vector<std::uint8_t>& data) {
  // Opens the file anew, so the reads depend on the stored bytes and the entry, not on state left
  // in the unit that wrote them.
  IOUnit* unit = archive.OpenFile(name, index);
  ASSERT_NE(unit, nullptr);
  EXPECT_EQ(ReadAll(unit), data);
  // Seeded with the data size, so a failing range comes up again on the next run.
  std::mt19937 random(static_cast<std::uint32_t>(data.size()));
  // An empty file is skipped because the modulo below would divide by zero.
  for (int i = 0; i < 12 && !data.empty(); ++i) {
    std::uint64_t offset = random() % data.size();
    // Keeps the range inside the file and at least one byte long: with 4097 bytes and offset 4096,
    // the count can only be 1.
    auto count = static_cast<std::uint32_t>(1 + random() % (data.size() - offset));
    std::vector<std::uint8_t> part;
    ASSERT_TRUE(ReadRange(unit, offset, count, &part)) << offset << "+" << count;
    EXPECT_TRUE(std::equal(part.begin(), part.end(), data.begin() + offset)) << offset << "+" << count;
  }
  IOUnit::Release(unit);
}

// Crosses each type with each size and kind of content, using a new archive every time so that no
// earlier file affects the data end or the compression list.
TEST(StoredFile, EveryCompressionTypeAndSizeAroundASectorReadsBack) {
  const std::uint8_t types[] = {0x02, 0x10, 0x12, 0x20, 0x22, 0x30, 0x08};
  // No bytes, one byte, both sides of a full sector, and eight sectors of which the last holds 123
  // bytes.
  const std::size_t sizes[] = {0, 1, S - 1, S, S + 1, 7 * S + 123};
  enum Kind { Text, TextWithZeroRuns, Noise };
  for (std::uint8_t type : types) {
    for (std::size_t size : sizes) {
      for (Kind kind : {Text, TextWithZeroRuns, Noise}) {
        SCOPED_TRACE(testing::Message() << "type " << int{type} << " size " << size << " kind " << kind);
        TestArchive archive(S);
        archive.SetCompression(type);
        std::vector<std::uint8_t> data =
            kind == Noise ? Kestrune::Testing::RandomBytes(size, type) : CompressibleBytes(size, type);
        // Clears the first 64 bytes of every 128, which gives the sparse types something to
        // remove. The minimum keeps the last fill inside the data: with one byte, just that byte
        // is cleared.
        if (kind == TextWithZeroRuns) {
          for (std::size_t i = 0; i < size; i += 128)
            std::fill_n(data.begin() + i, std::min<std::size_t>(64, size - i), 0);
        }
        std::int32_t index = 0;
        // Pieces of 1000 bytes do not divide the sector size, so writes straddle sector boundaries
        // and the writer has to gather sectors itself.
        ASSERT_TRUE(WriteFile(archive, "dir\\file.bin", BlockFlagExists | Compressed, data, 1000, &index));
        const BlockEntry& entry = archive.Entry(index);
        EXPECT_NE(entry.flags & BlockFlagExists, 0u);
        EXPECT_EQ(entry.fileSize, size);
        EXPECT_EQ((entry.flags & BlockFlagSingleUnit) != 0, size <= S) << "one sector or none is a single unit";
        if (size > S) {
          // The table holds n + 2 offsets of four bytes: the start of each sector, the end of the
          // last one, and the end of the checksum table. For S + 1 bytes n is 2 and the first
          // entry is 16; for 7 * S + 123 bytes n is 8 and it is 40.
          std::uint32_t n = static_cast<std::uint32_t>((size + S - 1) / S);
          EXPECT_EQ(Load32(archive.Host().Data() + entry.offset), 4 * n + 8) << "the table's first entry is its size";
        }
        // Plain text has no zero runs for the sparse stage to take out.
        bool sparse = type == 0x20 || type == 0x22 || type == 0x30;
        // Shrinking is demanded only where it is certain enough to test: at least one full sector,
        // not type 0x08, and not noise. Plain text is left out for the sparse types.
        bool shrinks = size >= S && type != 0x08 && (kind == TextWithZeroRuns || (kind == Text && !sparse));
        if (shrinks) {
          EXPECT_LT(entry.storedSize, size * 3 / 4) << "the sectors were compressed";
        }
        // Holds as a plain sum because no MD5 chunk overhead is counted for this archive. An empty
        // file is not held to it.
        if (size > 0) {
          EXPECT_EQ(archive.Get()->dataEnd, entry.offset + entry.storedSize) << "the space taken is the stored size";
        }
        ExpectReadsBack(archive, "dir\\file.bin", index, data);
      }
    }
  }
}

// Comparing stored bytes is stricter than reading back: two different layouts could both decode to
// the same data.
TEST(StoredFile, WritesOfAnySizeGiveTheSameStoredBytes) {
  std::vector<std::uint8_t> data = CompressibleBytes(5 * S + 77, 1);
  std::vector<std::uint8_t> reference;
  // S meets each sector boundary exactly, S + 1 drifts one byte further with each write, and 7
  // builds a sector from more than 500 pieces.
  for (std::size_t chunk : {std::size_t{0}, std::size_t{1000}, std::size_t{S}, std::size_t{S + 1}, std::size_t{7}}) {
    SCOPED_TRACE(chunk);
    TestArchive archive(S);
    std::int32_t index = 0;
    ASSERT_TRUE(WriteFile(archive, "f", BlockFlagExists | Compressed, data, chunk, &index));
    const BlockEntry& entry = archive.Entry(index);
    // Copied out because the archive, and its host memory with it, ends with this pass of the
    // loop.
    std::vector<std::uint8_t> stored(archive.Host().Data() + entry.offset,
                                     archive.Host().Data() + entry.offset + entry.storedSize);
    // The first pass supplies the reference and so compares with itself; the later passes do the
    // real checking.
    if (reference.empty()) reference = stored;
    EXPECT_EQ(stored, reference);
  }
}

// The stored layout, checked by Python's zlib and bz2 rather than by our own reader: the offset table,
// every sector (type byte, then the library's stream; or the data itself when it did not shrink) and the
// checksum table (sparse-coded Adler-32 values from the starting value 0).
TEST(StoredFile, LayoutDecodesWithTheReferenceLibraries) {
  // A sector as long as its plain data is taken as stored raw; otherwise its first byte names the
  // codec. The checksum table is raw when it takes exactly 4n bytes. If not, a type byte and a
  // big-endian size come first, then runs: 0x83 means four literal bytes follow, 0x05 means eight
  // zero bytes. A checksum of zero is accepted only if the sector starts with one of the two type
  // bytes, so a raw sector without a checksum normally fails.
  static const char* const script = R"(
import bz2, struct, sys, zlib
data = open(sys.argv[1], 'rb').read()
plain = open(sys.argv[2], 'rb').read()
s, n = int(sys.argv[3]), int(sys.argv[4])
table = struct.unpack('<%dI' % (n + 2), data[:4 * n + 8])
assert table[0] == 4 * n + 8, table
out = b''
for i in range(n):
    sector = data[table[i]:table[i + 1]]
    length = min(s, len(plain) - i * s)
    if len(sector) == length:
        out += sector
    elif sector[0] == 0x02:
        out += zlib.decompress(sector[1:])
    elif sector[0] == 0x10:
        out += bz2.decompress(sector[1:])
    else:
        raise SystemExit('type %x' % sector[0])
assert out == plain
checksums = data[table[n]:table[n + 1]]
if checksums:
    runs = checksums
    if len(checksums) != 4 * n:
        assert checksums[0] == 0x20, checksums[0]
        size = struct.unpack('>I', checksums[1:5])[0]
        runs, k = b'', 5
        while len(runs) < size:
            b = checksums[k]; k += 1
            if b & 0x80:
                runs += checksums[k:k + (b & 0x7F) + 1]; k += (b & 0x7F) + 1
            else:
                runs += bytes(b + 3)
    values = struct.unpack('<%dI' % n, runs[:4 * n])
    for i in range(n):
        sector = data[table[i]:table[i + 1]]
        if values[i]:
            expected = zlib.adler32(sector, 0) or 0xFFFFFFFF
            assert values[i] == expected, (i, values[i], expected)
        else:
            assert sector[0] in (0x02, 0x10), i
print('ok')
)";
  Kestrune::Testing::TemporaryFolder folder;
  Kestrune::Testing::WriteFileText(folder.Join("check.py"), script);
  for (std::uint8_t type : {std::uint8_t{0x02}, std::uint8_t{0x10}}) {
    SCOPED_TRACE(int{type});
    TestArchive archive(S);
    archive.SetCompression(type);
    // Compressible sectors with a random one in the middle, which is stored as it is and checksummed.
    std::vector<std::uint8_t> data = CompressibleBytes(4 * S + 100, 5);
    std::vector<std::uint8_t> noise = Kestrune::Testing::RandomBytes(S, 9);
    // Starts exactly at sector 2, so the noise fills that one sector and leaves its neighbours
    // compressible.
    std::copy(noise.begin(), noise.end(), data.begin() + 2 * S);
    std::int32_t index = 0;
    ASSERT_TRUE(WriteFile(archive, "f", BlockFlagExists | Compressed, data, 0, &index));
    const BlockEntry& entry = archive.Entry(index);
    // Cuts out just this file's stored bytes, since the offsets in its table count from the start
    // of the file and not of the host.
    Kestrune::Testing::WriteFileBytes(
        folder.Join("stored.bin"), std::vector<std::uint8_t>(archive.Host().Data() + entry.offset,
                                                             archive.Host().Data() + entry.offset + entry.storedSize));
    Kestrune::Testing::WriteFileBytes(folder.Join("plain.bin"), data);
    int exitCode = -1;
    // The last two arguments are the sector size and the sector count: 4 * 4096 + 100 bytes need 5
    // sectors. Standard error joins the output, so a failed assertion in the script appears in the
    // test message.
    std::string output =
        Kestrune::Testing::RunCommand("python3 " + folder.Join("check.py") + " " + folder.Join("stored.bin") + " " +
                                          folder.Join("plain.bin") + " 4096 5 2>&1",
                                      &exitCode);
    EXPECT_EQ(exitCode, 0) << output;
    EXPECT_EQ(output, "ok\n");
  }
}

TEST(SectorChecksum, IsAdler32FromZeroWithZeroGivenAsAllOnes) {
  int exitCode = -1;
  std::string expected = Kestrune::Testing::RunCommand(
      "python3 -c \"import zlib; print(zlib.adler32(b'Kestrune sector', 0))\"", &exitCode);
  // Stops here when Python did not run, as its output would then be no value to compare with.
  ASSERT_EQ(exitCode, 0);
  EXPECT_EQ(std::to_string(SectorChecksum("Kestrune sector", 15)) + "\n", expected);
  // From a starting value of 0, zero bytes leave both Adler sums at 0. That result would read as
  // "no checksum" in the table, so it has to come out as all ones.
  std::vector<std::uint8_t> zeros(S, 0);
  EXPECT_EQ(SectorChecksum(zeros.data(), S), 0xFFFFFFFFu);
}

TEST(StoredFile, AFlippedByteInAStoredSectorIsCaughtByItsChecksum) {
  TestArchive archive(S);
  // Random sectors do not shrink: they are stored as they are, and only their checksums protect them.
  std::vector<std::uint8_t> data = Kestrune::Testing::RandomBytes(3 * S, 11);
  std::int32_t index = 0;
  ASSERT_TRUE(WriteFile(archive, "f", BlockFlagExists | Compressed, data, 0, &index));
  const BlockEntry& entry = archive.Entry(index);
  std::uint8_t* stored = archive.Host().Data() + entry.offset;
  // Words 1 and 2 of the table are the start and the end of sector 1. A difference of S proves the
  // sector is raw, so no codec could notice the damage instead of the checksum.
  ASSERT_EQ(Load32(stored + 8) - Load32(stored + 4), S) << "sector 1 is stored as it is";
  // Table offsets count from the file's first stored byte, so this hits byte 100 of sector 1. The
  // damage is done before the file is opened, so no intact copy can be cached.
  stored[Load32(stored + 4) + 100] ^= 0x01;

  IOUnit* unit = archive.OpenFile("f", index);
  ASSERT_NE(unit, nullptr);
  std::vector<std::uint8_t> part;
  // Damage stays local: a read that does not touch sector 1 still succeeds, while the whole-file
  // read further down fails because it includes it.
  EXPECT_TRUE(ReadRange(unit, 0, S, &part)) << "sector 0 is intact";
  EXPECT_FALSE(ReadRange(unit, S, S, &part));
  EXPECT_TRUE(ErrorChainMentions("transform error 1"));
  EXPECT_FALSE(ReadRange(unit, 0, 3 * S, &part));
  IOUnit::Release(unit);
}

// Large sectors decode straight into the caller's buffer, their stored bytes read behind their output:
// those of the sectors whose output would reach them go to a scratch block, so no sector is decoded into a
// heap work area and copied. The layouts move that point: a compressible file (the last sector only),
// a compressible head with a stored tail (every tail sector), a stored head (moved in place), noise alone
// (nothing compresses), one sector. A flipped byte is caught in the first sector and in the last.
TEST(StoredFile, LargeSectorsDecodeInPlaceWhereverTheirStoredBytesLie) {
  constexpr std::uint32_t Large = 65536;
  const auto text = [](std::size_t count, std::uint32_t seed) { return CompressibleBytes(count, seed); };
  const auto noise = [](std::size_t count, std::uint32_t seed) { return Kestrune::Testing::RandomBytes(count, seed); };
  // Takes the head by value so it can append to its own copy; the tail is only read.
  const auto join = [](std::vector<std::uint8_t> a, const std::vector<std::uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  struct Case {
    const char* what;
    std::vector<std::uint8_t> data;
  } cases[] = {
      {"compressible", text(5 * Large + 300, 1)},
      {"compressible head, stored tail", join(text(3 * Large, 2), noise(3 * Large + 10, 3))},
      {"stored head, compressible tail", join(noise(2 * Large, 4), text(2 * Large + 7, 5))},
      {"nothing compresses", noise(4 * Large, 6)},
      {"one sector", text(Large - 3, 7)},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.what);
    TestArchive archive(Large);
    std::int32_t index = 0;
    ASSERT_TRUE(WriteFile(archive, "f", BlockFlagExists | Compressed, test.data, 0, &index));
    IOUnit* unit = archive.OpenFile("f", index);
    ASSERT_NE(unit, nullptr);
    // Counted after the open and just before the whole read, so blocks taken while writing or
    // opening do not enter the comparison.
    const std::uint64_t heapBlocks = System_TComp::CodecHeapBlockCount();
    EXPECT_EQ(ReadAll(unit), test.data);
    EXPECT_EQ(System_TComp::CodecHeapBlockCount(), heapBlocks) << "no sector went through a heap work area";
    IOUnit::Release(unit);
    // Comes after the heap check because its partial reads start and end inside sectors, and the
    // count is claimed only for the whole read.
    ExpectReadsBack(archive, "f", index, test.data);

    const BlockEntry& entry = archive.Entry(index);
    const bool single = (entry.flags & BlockFlagSingleUnit) != 0;
    std::uint8_t* stored = archive.Host().Data() + entry.offset;
    // Rounds up: four full sectors of noise give 4, and the file of Large - 3 bytes gives 1.
    const std::uint32_t n = static_cast<std::uint32_t>((test.data.size() + Large - 1) / Large);
    // The middle byte of a sector's stored bytes.
    const auto middle = [&](std::uint32_t sector) {
      // A single unit has no table, so half its stored size is used. Otherwise the result is
      // halfway between two neighbouring offsets: four raw sectors have a 24-byte table, sector 0
      // runs from 24 to 65560, and its middle is 32792.
      if (single) return static_cast<std::uint32_t>(entry.storedSize / 2);
      return (Load32(stored + 4 * sector) + Load32(stored + 4 * sector + 4)) / 2;
    };
    // With one sector both positions are the same, and the check simply runs twice.
    for (std::uint32_t at : {middle(0), middle(n - 1)}) {
      SCOPED_TRACE(at);
      stored[at] ^= 0x01;
      // A newly opened unit has no sector cached from before the flip.
      unit = archive.OpenFile("f", index);
      ASSERT_NE(unit, nullptr);
      std::vector<std::uint8_t> read;
      EXPECT_FALSE(ReadRange(unit, 0, static_cast<std::uint32_t>(test.data.size()), &read));
      IOUnit::Release(unit);
      // The same exclusive-or restores the byte, so the next position is tested with one damaged
      // byte and not two.
      stored[at] ^= 0x01;
    }
  }
}

// Covers two cipher flag values, the second of which contains the bit of the first, on a single
// unit, on two sectors and on three full ones.
TEST(StoredFile, EncipheredFilesReadBackAndHideTheirTable) {
  for (std::uint32_t cipher : {0x00010000u, 0x00030000u}) {
    for (std::size_t size : {std::size_t{1}, std::size_t{S + 1}, std::size_t{3 * S}}) {
      SCOPED_TRACE(testing::Message() << "cipher " << cipher << " size " << size);
      TestArchive archive(S);
      std::vector<std::uint8_t> data = CompressibleBytes(size, 3);
      std::int32_t index = 0;
      ASSERT_TRUE(WriteFile(archive, "Data\\secret.txt", BlockFlagExists | Compressed | cipher, data, 1000, &index));
      const BlockEntry& entry = archive.Entry(index);
      // Only files of more than one sector have an offset table to look at.
      if (size > S) {
        std::uint32_t n = static_cast<std::uint32_t>((size + S - 1) / S);
        std::uint8_t* stored = archive.Host().Data() + entry.offset;
        EXPECT_NE(Load32(stored), 4 * n + 8) << "the table is enciphered";
        // Two words are copied out, so deciphering them leaves the stored bytes as they were for
        // the read-back below.
        std::uint32_t table[2] = {Load32(stored), Load32(stored + 4)};
        // The key comes from the name without its folder, together with the entry's flags, offset
        // and file size, so it must be built after the file is finished. The table uses the key
        // minus one. For S + 1 bytes the first word deciphers to 16.
        DecryptBlock(FileKey("secret.txt", entry.flags, entry.offset, entry.fileSize) - 1, table, 8);
        EXPECT_EQ(table[0], 4 * n + 8) << "with the file key - 1";
      }
      ExpectReadsBack(archive, "Data\\secret.txt", index, data);
      if (size <= S) continue;  // a one-byte sector has no whole word to encipher
      // The open itself succeeds under a wrong name; the mismatch shows only when the data is
      // read.
      IOUnit* wrongName = archive.OpenFile("other.txt", index);
      ASSERT_NE(wrongName, nullptr);
      std::vector<std::uint8_t> part;
      EXPECT_FALSE(ReadRange(wrongName, 0, static_cast<std::uint32_t>(size), &part)) << "another name, another key";
      IOUnit::Release(wrongName);
    }
  }
}

// The entry is made by hand with a cipher flag but neither the compressed nor the single-unit
// flag, a combination the normal open refuses and the raw open accepts.
TEST(StoredFile, AnEncipheredFileWithoutSectorsIsRefused) {
  TestArchive archive(S);
  BlockEntry entry{};
  entry.offset = Testing::TestDataStart;
  entry.storedSize = entry.fileSize = 10;
  entry.flags = BlockFlagExists | 0x00010000;
  std::int32_t index = archive.AddEntry(entry);
  EXPECT_EQ(archive.OpenFile("f", index), nullptr);
  IOUnit* raw = archive.OpenFile("f", index, TFILE_FILE_RAW);
  ASSERT_NE(raw, nullptr) << "its stored bytes can still be had as they are";
  IOUnit::Release(raw);
}

// Raw access reads the stored bytes whole or in pieces, also those past the file size (noise is stored as
// it is, so its tables make the stored bytes longer than the file).
TEST(StoredFile, RawAccessReadsTheStoredBytes) {
  for (bool noise : {false, true}) {
    SCOPED_TRACE(noise ? "noise" : "compressible");
    TestArchive archive(S);
    std::vector<std::uint8_t> data = noise ? Kestrune::Testing::RandomBytes(3 * S, 2) : CompressibleBytes(3 * S, 2);
    std::int32_t index = 0;
    ASSERT_TRUE(WriteFile(archive, "f", BlockFlagExists | Compressed, data, 0, &index));
    const BlockEntry& entry = archive.Entry(index);
    // Noise gains at least a 20-byte table on top of its three raw sectors, so its stored size
    // exceeds the file size. Compressible data ends up below it. The two passes therefore put the
    // file size on either side of the stored end.
    EXPECT_EQ(entry.storedSize > entry.fileSize, noise);
    IOUnit* raw = archive.OpenFile("f", index, TFILE_FILE_RAW);
    ASSERT_NE(raw, nullptr);
    // Ten bytes more than are stored, so the first read asks past the end and has to be cut.
    std::vector<std::uint8_t> stored(entry.storedSize + 10);
    std::uint32_t delivered = 0;
    ASSERT_TRUE(IOStack::Read(raw, 0, stored.data(), static_cast<std::uint32_t>(stored.size()), &delivered));
    EXPECT_EQ(delivered, entry.storedSize) << "cut to the stored size";
    EXPECT_EQ(0, std::memcmp(stored.data(), archive.Host().Data() + entry.offset, entry.storedSize));
    // The last 20 bytes, after the file size when the stored bytes are longer.
    const std::uint64_t tail = entry.storedSize - 20;
    ASSERT_TRUE(IOStack::Read(raw, tail, stored.data(), 100, &delivered));
    EXPECT_EQ(delivered, 20u);
    EXPECT_EQ(0, std::memcmp(stored.data(), archive.Host().Data() + entry.offset + tail, 20));
    // The limit is the larger of the two sizes, which is the stored size for noise and the file
    // size for compressible data. One byte further is an error, not an empty read.
    const std::uint64_t end = std::max(entry.storedSize, entry.fileSize);
    EXPECT_FALSE(IOStack::Read(raw, end + 1, stored.data(), 1, &delivered)) << "past the stored bytes and the file";
    IOUnit::Release(raw);
  }
}

// The data is 40965 bytes, over ten sectors long, so only the requested flag can keep it in one
// piece.
TEST(StoredFile, ASingleUnitAskedForStaysWholeWhateverItsSize) {
  TestArchive archive(S);
  std::vector<std::uint8_t> data = CompressibleBytes(10 * S + 5, 4);
  std::int32_t index = 0;
  ASSERT_TRUE(WriteFile(archive, "one", BlockFlagExists | Compressed | BlockFlagSingleUnit, data, 3000, &index));
  const BlockEntry& entry = archive.Entry(index);
  EXPECT_NE(entry.flags & BlockFlagSingleUnit, 0u);
  EXPECT_EQ(entry.flags & BlockFlagSectorChecksums, 0u);
  // With an offset table in front this byte would belong to its first entry; here it is the
  // codec's type byte.
  EXPECT_EQ(archive.Host().Data()[entry.offset], System_TComp::CompressionZlib) << "no table in front";
  ExpectReadsBack(archive, "one", index, data);
}

TEST(StoredFile, ReadsAcrossASectorBoundaryGoThroughTheSectorCache) {
  TestArchive archive(S);
  std::vector<std::uint8_t> data = CompressibleBytes(3 * S + 50, 8);
  std::int32_t index = 0;
  ASSERT_TRUE(WriteFile(archive, "f", BlockFlagExists | Compressed, data, 0, &index));
  // One unit serves all the cases in turn, so each read finds whatever sector the one before it
  // left in the cache.
  IOUnit* unit = archive.OpenFile("f", index);
  ASSERT_NE(unit, nullptr);
  // The ranges cross one boundary, lie within a sector, or run from the last byte of sector 0 over
  // all of sector 1 to the first byte of sector 2: 4095 plus 4098 ends at 8193. Others end exactly
  // at the file's end, start on a boundary, or take everything but the first byte.
  struct Case {
    std::uint64_t offset;
    std::uint32_t count;
  } cases[] = {{S - 5, 10}, {S + 5, 100}, {0, 3}, {S - 1, S + 2}, {3 * S + 10, 40}, {2 * S, 1050}, {1, 3 * S + 49}};
  for (const Case& c : cases) {
    std::vector<std::uint8_t> part;
    ASSERT_TRUE(ReadRange(unit, c.offset, c.count, &part)) << c.offset;
    EXPECT_TRUE(std::equal(part.begin(), part.end(), data.begin() + c.offset)) << c.offset;
  }
  IOUnit::Release(unit);
}

TEST(StoredFile, ReadsOutsideTheFile) {
  TestArchive archive(S);
  std::vector<std::uint8_t> data = CompressibleBytes(S + 10, 1);
  std::int32_t index = 0;
  ASSERT_TRUE(WriteFile(archive, "f", BlockFlagExists | Compressed, data, 0, &index));
  IOUnit* unit = archive.OpenFile("f", index);
  ASSERT_NE(unit, nullptr);
  std::uint8_t buffer[16];
  // Starts at 99 so that the 0 expected next proves the call has set it.
  std::uint32_t delivered = 99;
  EXPECT_TRUE(IOStack::Read(unit, data.size(), buffer, 16, &delivered)) << "a read at the end delivers nothing";
  EXPECT_EQ(delivered, 0u);
  // Four bytes are left for a request of 16: the read succeeds and reports the shorter count.
  EXPECT_TRUE(IOStack::Read(unit, data.size() - 4, buffer, 16, &delivered));
  EXPECT_EQ(delivered, 4u);
  // The end itself is a valid offset, but one byte beyond it is an error that leaves its code and
  // message in the error record.
  EXPECT_FALSE(IOStack::Read(unit, data.size() + 1, buffer, 16, &delivered));
  EXPECT_EQ(Kestrune::Debug::GetLastErrorCode(), 87);
  EXPECT_TRUE(ErrorChainMentions("out of range"));
  EXPECT_FALSE(IOStack::SetSize(unit, data.size() + 1)) << "a file open for reading cannot grow";
  EXPECT_FALSE(IOStack::Write(unit, 0, buffer, 1));
  IOUnit::Release(unit);
}

// The entry must describe what was written, not the size announced at creation, and its layout
// depends on how much had already been stored when the file was closed.
TEST(StoredFile, ClosingEarlyEndsTheFileAtTheBytesWritten) {
  struct Case {
    std::uint64_t announced;
    std::size_t written;
    bool singleUnit;
  } cases[] = {
      {3 * S + 10, 2 * S + 5, false},  // the short last sector is written at the close
      {3 * S, 100, true},              // one sector left: a single unit
      {3 * S, S, false},               // one whole sector already written in the sectored layout
      {5000, 0, true},                 // nothing written: an empty file
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.written);
    TestArchive archive(S);
    std::vector<std::uint8_t> data = CompressibleBytes(c.written, 6);
    std::int32_t index = 0;
    IOUnit* unit = archive.CreateFile("f", BlockFlagExists | Compressed, c.announced, &index);
    ASSERT_NE(unit, nullptr);
    // With no data the write is skipped entirely, so the close meets a file that was never placed
    // by a write.
    ASSERT_TRUE(data.empty() || WriteInChunks(unit, data, 1000));
    // The close is the step under test: it has to write any unfinished sector and correct the
    // entry, and only then does the entry hold the final sizes.
    ASSERT_TRUE(IOUnit::Release(unit));
    const BlockEntry& entry = archive.Entry(index);
    EXPECT_NE(entry.flags & BlockFlagExists, 0u);
    EXPECT_EQ(entry.fileSize, c.written);
    // Listed per case rather than derived from the size. Both 100 bytes and S bytes fit in one
    // sector, but after S bytes the sector is already stored behind a table, so that file stays
    // sectored.
    EXPECT_EQ((entry.flags & BlockFlagSingleUnit) != 0, c.singleUnit);
    ExpectReadsBack(archive, "f", index, data);
  }
}

TEST(StoredFile, WritesMustFollowEachOtherAndStayInTheFile) {
  TestArchive archive(S);
  std::vector<std::uint8_t> data = CompressibleBytes(2 * S, 1);
  std::int32_t index = 0;
  IOUnit* unit = archive.CreateFile("f", BlockFlagExists | Compressed, data.size(), &index);
  ASSERT_NE(unit, nullptr);
  // A refused offset or length does not spoil the file: the same unit is filled and closed
  // successfully below.
  EXPECT_FALSE(IOStack::Write(unit, 10, data.data(), 10)) << "not at the bytes written";
  EXPECT_FALSE(IOStack::Write(unit, 0, data.data(), 2 * S + 1)) << "past the file size";
  // Possible because nothing is stored yet. The writer needs the final size before the first
  // sector goes out, since the table in front grows with the sector count.
  EXPECT_TRUE(IOStack::SetSize(unit, 3 * S)) << "growing before the first write";
  // Made anew at the grown size, since the close is expected to find all 3 * S bytes written.
  data = CompressibleBytes(3 * S, 2);
  EXPECT_TRUE(WriteInChunks(unit, data, 0));
  EXPECT_TRUE(IOUnit::Release(unit));
  ExpectReadsBack(archive, "f", index, data);
}

TEST(StoredFile, UnsectoredFilesAreWrittenAsOneRun) {
  TestArchive archive(S);
  std::vector<std::uint8_t> data = Kestrune::Testing::RandomBytes(10000, 4);
  std::int32_t index = 0;
  // Without the compressed flag there are no sectors, no table and no checksums, so the stored
  // bytes are the data itself.
  IOUnit* unit = archive.CreateFile("plain", BlockFlagExists, data.size(), &index);
  ASSERT_NE(unit, nullptr);
  EXPECT_FALSE(IOStack::Write(unit, 5, data.data(), 5)) << "out of order";
  // Three pieces of 3333 make 9999 bytes, leaving a last write of one byte. It also shows that the
  // refused write above did no lasting harm.
  ASSERT_TRUE(WriteInChunks(unit, data, 3333));
  // Refused too, and the close still succeeds with the size unchanged.
  EXPECT_FALSE(IOStack::Write(unit, data.size(), data.data(), 1)) << "past the end";
  ASSERT_TRUE(IOUnit::Release(unit));
  const BlockEntry& entry = archive.Entry(index);
  EXPECT_EQ(entry.storedSize, data.size());
  // The first file of a new archive starts right at the data start.
  EXPECT_EQ(entry.offset, Testing::TestDataStart);
  EXPECT_EQ(0, std::memcmp(archive.Host().Data() + entry.offset, data.data(), data.size()));
  ExpectReadsBack(archive, "plain", index, data);
}

TEST(StoredFile, AnUnsectoredFileClosedEarlyGivesBackItsSpace) {
  TestArchive archive(S);
  std::vector<std::uint8_t> data = Kestrune::Testing::RandomBytes(3000, 4);
  std::int32_t index = 0;
  IOUnit* unit = archive.CreateFile("plain", BlockFlagExists, 10000, &index);
  ASSERT_NE(unit, nullptr);
  ASSERT_TRUE(WriteInChunks(unit, data, 0));
  // An unsectored file's stored size is known from the start, so all 10000 bytes are taken
  // although only 3000 have been written.
  EXPECT_EQ(archive.Get()->dataEnd, Testing::TestDataStart + 10000) << "placed with its whole size";
  ASSERT_TRUE(IOUnit::Release(unit));
  // The file still ends at the data end, so the close can pull it back by 7000. A file placed
  // behind it in the meantime would have kept the gap.
  EXPECT_EQ(archive.Get()->dataEnd, Testing::TestDataStart + 3000);
  EXPECT_EQ(archive.Entry(index).fileSize, 3000u);
  ExpectReadsBack(archive, "plain", index, data);

  // Reuses the index variable, so the checks below look at the second file's entry.
  IOUnit* empty = archive.CreateFile("empty", BlockFlagExists, 500, &index);
  ASSERT_NE(empty, nullptr);
  ASSERT_TRUE(IOUnit::Release(empty));
  EXPECT_EQ(archive.Entry(index).fileSize, 0u) << "never written: empty, not 500 bytes of whatever lies there";
  EXPECT_NE(archive.Entry(index).flags & BlockFlagExists, 0u);
}

TEST(StoredFile, InPlaceRewritesMustFitAndLeaveTheFileAloneWhenTheyDoNot) {
  TestArchive archive(S);
  std::vector<std::uint8_t> original = CompressibleBytes(3 * S, 1);
  std::int32_t index = 0;
  ASSERT_TRUE(WriteFile(archive, "f", BlockFlagExists | Compressed, original, 0, &index));

  // Opening for a rewrite must not touch the entry or the stored bytes until something is written.
  IOUnit* untouched = archive.OpenFile("f", index, TFILE_FILE_IN_PLACE);
  ASSERT_NE(untouched, nullptr);
  EXPECT_TRUE(IOUnit::Release(untouched)) << "an in-place open closed without writing";
  ExpectReadsBack(archive, "f", index, original);

  std::vector<std::uint8_t> noise = Kestrune::Testing::RandomBytes(3 * S, 2);
  // Copies the whole host and not just the file's range, so a stray write anywhere in it would be
  // noticed.
  std::vector<std::uint8_t> before(archive.Host().Data(), archive.Host().Data() + archive.Host().Capacity());
  IOUnit* tooLarge = archive.OpenFile("f", index, TFILE_FILE_IN_PLACE);
  ASSERT_NE(tooLarge, nullptr);
  EXPECT_FALSE(WriteInChunks(tooLarge, noise, 0)) << "random data does not fit where compressed text was";
  // The failed write makes the close fail as well, yet unlike a failed new file the old one stays
  // readable.
  EXPECT_FALSE(IOUnit::Release(tooLarge));
  EXPECT_EQ(std::vector<std::uint8_t>(archive.Host().Data(), archive.Host().Data() + archive.Host().Capacity()), before)
      << "nothing was written";
  ExpectReadsBack(archive, "f", index, original);

  // At 8201 bytes this still needs three sectors, but the last holds just nine bytes. The
  // read-back goes by the entry's file size, so it also proves that the size was updated.
  std::vector<std::uint8_t> smaller = CompressibleBytes(2 * S + 9, 7);
  IOUnit* rewrite = archive.OpenFile("f", index, TFILE_FILE_IN_PLACE);
  ASSERT_NE(rewrite, nullptr);
  ASSERT_TRUE(WriteInChunks(rewrite, smaller, 0));
  EXPECT_TRUE(IOUnit::Release(rewrite));
  // The entry keeps its offset, which means the rewrite took no new space at the data end.
  EXPECT_EQ(archive.Entry(index).offset, Testing::TestDataStart) << "kept its place";
  ExpectReadsBack(archive, "f", index, smaller);
}

TEST(StoredFile, OneThreadPlacesOneSectoredFileAtATimeInAnArchive) {
  TestArchive archive(S);
  std::vector<std::uint8_t> data = CompressibleBytes(3 * S, 1);
  std::int32_t first = 0;
  std::int32_t second = 0;
  std::int32_t plain = 0;
  // Creating a file does not place it, so all three can be open together; the first stored write
  // is what claims the space.
  IOUnit* a = archive.CreateFile("a", BlockFlagExists | Compressed, data.size(), &first);
  IOUnit* b = archive.CreateFile("b", BlockFlagExists | Compressed, data.size(), &second);
  IOUnit* c = archive.CreateFile("c", BlockFlagExists, 100, &plain);
  ASSERT_TRUE(a != nullptr && b != nullptr && c != nullptr);
  ASSERT_TRUE(IOStack::Write(a, 0, data.data(), S)) << "a is placed and holds the archive's space";
  // The space lock is recursive and would let this thread in again, so the refusal has to come
  // from the thread's own list of placements.
  EXPECT_FALSE(IOStack::Write(b, 0, data.data(), S)) << "b would land where a is being written";
  // This one takes its space through AllocateArchiveSpace, which makes the same test as
  // BeginPlacement.
  EXPECT_FALSE(IOStack::Write(c, 0, data.data(), 100)) << "so would an unsectored file";
  // The two refusals leave the running file alone, and it can be completed.
  ASSERT_TRUE(IOStack::Write(a, S, data.data() + S, 2 * S));
  EXPECT_TRUE(IOUnit::Release(a));
  // The space is free again by now, but a unit whose write failed stays failed and its close
  // reports it. Their entries therefore lack the exists flag.
  EXPECT_FALSE(IOUnit::Release(b)) << "b failed";
  EXPECT_FALSE(IOUnit::Release(c));
  EXPECT_EQ(archive.Entry(second).flags & BlockFlagExists, 0u);
  EXPECT_EQ(archive.Entry(plain).flags & BlockFlagExists, 0u);

  std::int32_t third = 0;
  // Succeeds only if finishing the first file has both left the lock and cleared the thread's
  // placement.
  ASSERT_TRUE(WriteFile(archive, "d", BlockFlagExists | Compressed, data, 0, &third));
  EXPECT_GE(archive.Entry(third).offset, archive.Entry(first).offset + archive.Entry(first).storedSize);
  ExpectReadsBack(archive, "a", first, data);
  ExpectReadsBack(archive, "d", third, data);
}

TEST(StoredFile, AnotherThreadWaitsForThePlacedFileToFinish) {
  TestArchive archive(S);
  std::vector<std::uint8_t> data = CompressibleBytes(3 * S, 1);
  std::vector<std::uint8_t> other = CompressibleBytes(2 * S + 1, 2);
  std::int32_t first = 0;
  std::int32_t second = 0;
  IOUnit* a = archive.CreateFile("a", BlockFlagExists | Compressed, data.size(), &first);
  IOUnit* b = archive.CreateFile("b", BlockFlagExists | Compressed, other.size(), &second);
  ASSERT_TRUE(a != nullptr && b != nullptr);
  // Written before the thread starts, so this thread already holds the space lock when the other
  // asks for it.
  ASSERT_TRUE(IOStack::Write(a, 0, data.data(), S));
  bool otherWritten = false;
  // The whole writing and closing of the second file happens on the new thread, because the lock
  // belongs to the thread that took it.
  std::thread writer([&] { otherWritten = WriteInChunks(b, other, 0) && IOUnit::Release(b); });
  // Gives the writer time to reach the lock. The result does not hang on it: a writer that comes
  // later just finds the lock free.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(IOStack::Write(a, S, data.data() + S, 2 * S));
  EXPECT_TRUE(IOUnit::Release(a));
  // Joined before the flag and the second entry are read, so neither needs a lock of its own.
  writer.join();
  EXPECT_TRUE(otherWritten);
  const BlockEntry& entryA = archive.Entry(first);
  const BlockEntry& entryB = archive.Entry(second);
  // Accepts either order, as only the absence of overlap matters.
  EXPECT_TRUE(entryB.offset >= entryA.offset + entryA.storedSize || entryA.offset >= entryB.offset + entryB.storedSize)
      << "the two files do not overlap";
  ExpectReadsBack(archive, "a", first, data);
  ExpectReadsBack(archive, "b", second, other);
}

// Stored files on a disk host whose file system fails chosen writes.
class FailingHostTest : public ::testing::Test {
 protected:
  // The fixture's members are constructed before this runs, so the fault layer is already in place
  // when the host file is created.
  void SetUp() override {
    HTFILE* host = nullptr;
    ASSERT_TRUE(TFileCreateDiskFile(folder_.Join("host.vda").c_str(), TFILE_CREATE_REPLACE, 0, 0, &host));
    archive_ = std::make_unique<TestArchive>(S, host);
  }

  // The order of these members matters. The fault layer is built on the stack above it, and
  // destruction runs in reverse, so the archive goes first and the folder last.
  Kestrune::Testing::TemporaryFolder folder_;
  Kestrune::Testing::ScopedFileSystemStack stack_;
  Kestrune::Testing::FaultFileLayer faults_{stack_};
  std::unique_ptr<TestArchive> archive_;
};

TEST_F(FailingHostTest, AFailedTableWriteLeavesTheEntryNotExistingAndTheCloseFails) {
  // Compressible sectors need no checksums: the writes are the sector run, then the offset table.
  std::vector<std::uint8_t> data = CompressibleBytes(3 * S, 1);
  std::int32_t index = 0;
  IOUnit* unit = archive_->CreateFile("f", BlockFlagExists | Compressed, data.size(), &index);
  ASSERT_NE(unit, nullptr);
  // The second write is the offset table, so the sectors are already on disk when the failure
  // comes.
  faults_.FailNthCall(Kestrune::Testing::FileCallKind::Write, 2, 6);
  // The table follows the last sector within the writing call, which is why the failure shows here
  // and not first at the close.
  EXPECT_FALSE(WriteInChunks(unit, data, 0));
  EXPECT_FALSE(IOStack::Flush(unit)) << "a flush reports it too";
  EXPECT_FALSE(IOUnit::Release(unit)) << "closing the file reports the failure";
  // A file without its table cannot be read, so its entry must not be marked as existing.
  EXPECT_EQ(archive_->Entry(index).flags & BlockFlagExists, 0u);

  std::int32_t next = 0;
  // Would be refused if the failed file had left this thread's placement open.
  ASSERT_TRUE(WriteFile(*archive_, "g", BlockFlagExists | Compressed, data, 0, &next)) << "the space was released";
  // The new file must start behind whatever stored size the failed entry records, not on top of
  // it.
  EXPECT_GE(archive_->Entry(next).offset, Testing::TestDataStart + archive_->Entry(index).storedSize);
  ExpectReadsBack(*archive_, "g", next, data);
}

TEST_F(FailingHostTest, AFailedSectorWriteFailsTheFileForGood) {
  std::vector<std::uint8_t> data = CompressibleBytes(3 * S, 1);
  // Both layouts must behave alike, though they take their space in different ways.
  for (bool sectored : {true, false}) {
    SCOPED_TRACE(sectored);
    std::int32_t index = 0;
    IOUnit* unit = archive_->CreateFile("f", BlockFlagExists | (sectored ? Compressed : 0u), data.size(), &index);
    ASSERT_NE(unit, nullptr);
    // Armed again in each pass, so the first stored write of either layout is the one that fails.
    faults_.FailNthCall(Kestrune::Testing::FileCallKind::Write, 1, 6);
    EXPECT_FALSE(IOStack::Write(unit, 0, data.data(), S));
    // Repeats the identical call, so the refusal cannot come from a wrong offset; it comes from
    // the failure the unit remembers.
    EXPECT_FALSE(IOStack::Write(unit, 0, data.data(), S)) << "no second try over a failed write";
    // The close must report the failure even though the caller has already seen it, and the entry
    // must stay without its exists flag.
    EXPECT_FALSE(IOUnit::Release(unit));
    EXPECT_EQ(archive_->Entry(index).flags & BlockFlagExists, 0u);
  }
}

}  // namespace
}  // namespace System_Vardo
