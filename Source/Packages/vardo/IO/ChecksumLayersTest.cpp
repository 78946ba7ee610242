// The checksum layers of stored files: whole-file CRC-32 and MD5 (checked against python3's zlib and
// md5sum), and MD5 chunk verification (its digests checked against python3's hashlib).
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "Source/Packages/vardo/ArchiveFormat.h"
#include "Source/Packages/vardo/IO/IOHandler.h"
#include "Source/Packages/vardo/IO/Test/IOTestArchive.h"
#include "Source/Packages/vardo/IO/IOUnit.h"
#include "Source/System/Debug/ErrorRecord.h"
#include "Source/System/File/File.h"
#include "Tests/Support/ChildPrograms.h"
#include "Tests/Support/FaultFileLayer.h"
#include "Tests/Support/FileContents.h"
#include "Tests/Support/TemporaryFolder.h"

namespace System_Vardo {
namespace {

using namespace Kestrune::Testing;
using Testing::CompressibleBytes;
using Testing::ErrorChainMentions;
using Testing::ReadRange;
using Testing::TestArchive;
using Testing::WriteFile;

constexpr std::uint32_t S = 4096;
constexpr std::uint32_t C = 4096;  // MD5 chunk size

std::string Hex(const std::uint8_t* bytes, std::size_t length) {
  std::string text;
  char digits[3];
  for (std::size_t i = 0; i < length; ++i) {
    std::snprintf(digits, sizeof digits, "%02x", bytes[i]);
    text += digits;
  }
  return text;
}

// What the reference tools say of `data`: "crc32 md5".
std::string ReferenceDigests(const std::vector<std::uint8_t>& data) {
  TemporaryFolder folder;
  const std::string path = folder.Join("data.bin");
  Kestrune::Testing::WriteFileBytes(path, data);
  int exitCode = -1;
  std::string crc = RunCommand(
      "python3 -c \"import sys, zlib; print('%08x' % zlib.crc32(open(sys.argv[1], 'rb').read()))\" " + path, &exitCode);
  EXPECT_EQ(exitCode, 0);
  std::string md5 = RunCommand("md5sum " + path + " | cut -c1-32", &exitCode);
  EXPECT_EQ(exitCode, 0);
  return crc.substr(0, 8) + " " + md5.substr(0, 32);
}

std::string EntryDigests(const BlockEntry& entry) {
  char crc[9];
  std::snprintf(crc, sizeof crc, "%08x", entry.crc32);
  return std::string(crc) + " " + Hex(entry.md5, MD5Size);
}

bool ReadsBack(TestArchive& archive, const std::string& name, std::int32_t index, std::uint64_t offset,
               std::uint32_t count, const std::vector<std::uint8_t>& data) {
  IOUnit* unit = archive.OpenFile(name, index);
  if (unit == nullptr) return false;
  std::vector<std::uint8_t> bytes;
  bool read = ReadRange(unit, offset, count, &bytes);
  IOUnit::Release(unit);
  return read && std::equal(bytes.begin(), bytes.end(), data.begin() + static_cast<std::ptrdiff_t>(offset));
}

// A case of the write tests: a file of `size` compressible bytes stored with `flags`, written in chunks of
// `chunk` bytes (0: one write).
struct WrittenFile {
  const char* name;
  std::uint32_t flags;
  std::size_t size;
  std::size_t chunk;
};

// --- Whole-file checksums -------------------------------------------------------------------------------

TEST(FileChecksum, DigestsOfWrittenFilesAgreeWithZlibAndMd5sum) {
  const WrittenFile cases[] = {
      {"stored, one write", 0, 10000, 0},
      {"stored, small writes", 0, 10000, 333},
      {"sectored", BlockFlagCompressed, 5 * S + 17, 1000},
      {"single unit", BlockFlagCompressed, S - 1, 0},
      {"one byte", BlockFlagCompressed, 1, 0},
  };
  for (const WrittenFile& test : cases) {
    SCOPED_TRACE(test.name);
    TestArchive archive(S);
    const std::vector<std::uint8_t> data = CompressibleBytes(test.size, 1);
    std::int32_t index = 0;
    ASSERT_TRUE(WriteFile(archive, "f", test.flags, data, test.chunk, &index, IOLayerFileChecksum));
    EXPECT_EQ(EntryDigests(archive.Entry(index)), ReferenceDigests(data));
    EXPECT_TRUE(ReadsBack(archive, "f", index, 0, static_cast<std::uint32_t>(data.size()), data));
  }
}

TEST(FileChecksum, TheArchivesChecksumFlagsChooseTheDigests) {
  const std::vector<std::uint8_t> data = RandomBytes(3000, 2);
  const std::string reference = ReferenceDigests(data);
  struct Case {
    std::uint32_t checksumFlags;
    std::string expected;
  } cases[] = {
      {1, reference.substr(0, 8) + " " + std::string(32, '0')},
      {4, "00000000 " + reference.substr(9)},
      {5, reference},
      {0, "00000000 " + std::string(32, '0')},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.checksumFlags);
    TestArchive archive(S);
    archive.Get()->checksumFlags = test.checksumFlags;
    std::int32_t index = 0;
    ASSERT_TRUE(WriteFile(archive, "f", 0, data, 0, &index, IOLayerFileChecksum));
    EXPECT_EQ(EntryDigests(archive.Entry(index)), test.expected);
  }
}

TEST(FileChecksum, AnEmptyFileGetsTheDigestsOfNothing) {
  TestArchive archive(S);
  std::int32_t index = 0;
  ASSERT_TRUE(WriteFile(archive, "empty", BlockFlagCompressed, {}, 0, &index, IOLayerFileChecksum));
  EXPECT_EQ(EntryDigests(archive.Entry(index)), "00000000 d41d8cd98f00b204e9800998ecf8427e");
}

TEST(FileChecksum, AnInPlaceRewriteReplacesTheDigestsOfTheOldContents) {
  for (std::uint32_t flags : {0u, std::uint32_t{BlockFlagCompressed}}) {
    SCOPED_TRACE(flags);
    TestArchive archive(S);
    const std::vector<std::uint8_t> original = CompressibleBytes(3 * S, 3);
    std::int32_t index = 0;
    ASSERT_TRUE(WriteFile(archive, "f", flags, original, 0, &index, IOLayerFileChecksum));
    IOUnit* unit = archive.OpenFile("f", index, TFILE_FILE_IN_PLACE, IOLayerFileChecksum);
    ASSERT_NE(unit, nullptr);
    std::vector<std::uint8_t> read;
    ASSERT_TRUE(ReadRange(unit, 0, static_cast<std::uint32_t>(original.size()), &read));
    EXPECT_EQ(EntryDigests(archive.Entry(index)), ReferenceDigests(original)) << "a whole read agrees";
    // Shorter and more compressible, so that it fits where the old contents were.
    const std::vector<std::uint8_t> replacement(2 * S + 5, 'r');
    ASSERT_TRUE(IOStack::Write(unit, 0, replacement.data(), static_cast<std::uint32_t>(replacement.size())));
    ASSERT_TRUE(IOUnit::Release(unit));
    EXPECT_EQ(EntryDigests(archive.Entry(index)), ReferenceDigests(replacement));
  }
}

// Hashing needs the bytes in order: reads out of order, which never hash the whole file in order, leave
// the entry's digests as they were rather than digests of a part or of the bytes in the wrong order.
TEST(FileChecksum, ReadsOutOfOrderLeaveTheDigestsAlone) {
  for (std::uint32_t flags : {0u, std::uint32_t{BlockFlagCompressed}}) {
    SCOPED_TRACE(flags);
    TestArchive archive(S);
    const std::vector<std::uint8_t> data = CompressibleBytes(3 * S, 13);
    std::int32_t index = 0;
    ASSERT_TRUE(WriteFile(archive, "f", flags, data, 0, &index, IOLayerFileChecksum));
    const std::string written = EntryDigests(archive.Entry(index));
    ASSERT_EQ(written, ReferenceDigests(data));
    IOUnit* unit = archive.OpenFile("f", index, TFILE_FILE_IN_PLACE, IOLayerFileChecksum);
    ASSERT_NE(unit, nullptr);
    std::vector<std::uint8_t> read;
    ASSERT_TRUE(ReadRange(unit, S, 2 * S, &read));
    ASSERT_TRUE(ReadRange(unit, 0, S, &read));
    ASSERT_TRUE(IOUnit::Release(unit));
    EXPECT_EQ(EntryDigests(archive.Entry(index)), written);
  }
}

// The checksum layer over a memory file that takes writes anywhere, as the entry `index` of the archive:
// a file written in two halves gets its digests when the halves come in order, and none at all when the
// second comes first (neither those of a half nor those of the halves in the order written).
TEST(FileChecksum, AFileWrittenInTwoHalvesOutOfOrderGetsNoDigests) {
  const std::vector<std::uint8_t> data = CompressibleBytes(2 * S + 100, 21);
  const auto size = static_cast<std::uint32_t>(data.size());
  const std::uint32_t half = size / 2;
  struct Case {
    const char* what;
    std::uint32_t first;  // offset of the half written first
    std::string digests;
  };
  const Case cases[] = {
      {"in order", 0, ReferenceDigests(data)},
      {"the second half first", half, "00000000 " + std::string(32, '0')},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.what);
    TestArchive archive(S);
    BlockEntry entry{};
    entry.fileSize = size;
    const std::int32_t index = archive.AddEntry(entry);
    IOUnit* unit = IOUnit::Create(IOLayerMemory | IOLayerBaseFile | IOLayerFileChecksum, "f", &entry, S, 0);
    ASSERT_NE(unit, nullptr);
    // What the archive-file layer would note at its open.
    unit->ownerArchive = archive.Get();
    unit->entry = entry;
    unit->blockIndex = index;
    Kestrune::String::DynamicBuffer memory;
    IORequest open{};
    open.name = "f";
    open.buffer = &memory;
    open.blockEntry = &entry;
    ASSERT_TRUE(IOUnit::Open(unit, &open));
    IOUnit::AddRef(unit);
    const std::uint32_t second = test.first == 0 ? half : 0;
    ASSERT_TRUE(IOStack::Write(unit, test.first, data.data() + test.first, test.first == 0 ? half : size - half));
    ASSERT_TRUE(IOStack::Write(unit, second, data.data() + second, second == 0 ? half : size - half));
    ASSERT_TRUE(IOUnit::Release(unit));
    EXPECT_EQ(EntryDigests(archive.Entry(index)), test.digests);
    EXPECT_EQ(std::vector<std::uint8_t>(memory.Data(), memory.Data() + size), data) << "the file itself is whole";
  }
}

// --- MD5 chunks -----------------------------------------------------------------------------------------

// The digests python3's hashlib gives for each C-byte chunk of the stored data, as hex, one line each.
std::string ReferenceChunkDigests(const std::uint8_t* stored, std::size_t length) {
  TemporaryFolder folder;
  const std::string path = folder.Join("stored.bin");
  Kestrune::Testing::WriteFileBytes(path, std::vector<std::uint8_t>(stored, stored + length));
  int exitCode = -1;
  std::string output = RunCommand(
      "python3 -c \"import hashlib, sys; d = open(sys.argv[1], 'rb').read(); "
      "print(''.join(hashlib.md5(d[i:i + " +
          std::to_string(C) + "]).hexdigest() for i in range(0, len(d), " + std::to_string(C) + ")))\" " + path,
      &exitCode);
  EXPECT_EQ(exitCode, 0);
  return output.substr(0, output.find('\n'));
}

class MD5Chunks : public ::testing::Test {
 protected:
  // Repair on demand is switched off, so that a chunk that does not match goes to the plain error
  // handler, which refuses.
  MD5Chunks() : archive_(S) {
    TFileDisableRepairOnDemand(1);
    archive_.SetMD5ChunkSize(C);
  }
  ~MD5Chunks() override { TFileDisableRepairOnDemand(0); }

  std::uint8_t* Host(std::uint64_t offset) { return archive_.Host().Data() + offset; }
  // The stored data and the digests behind it, as the archive file holds them.
  std::string StoredDigests(const BlockEntry& entry) {
    std::size_t count = (entry.storedSize + C - 1) / C;
    return Hex(Host(entry.offset + entry.storedSize), MD5Size * count);
  }

  TestArchive archive_;
};

TEST_F(MD5Chunks, EveryChunkOfTheStoredDataHasItsMD5BehindIt) {
  const WrittenFile cases[] = {
      {"stored, three chunks", 0, 10000, 0},
      {"stored in small writes", 0, 10000, 700},
      {"sectored", BlockFlagCompressed, 9 * S + 100, 3000},
      {"single unit", BlockFlagCompressed, S, 0},
  };
  for (const WrittenFile& test : cases) {
    SCOPED_TRACE(test.name);
    const std::vector<std::uint8_t> data = CompressibleBytes(test.size, 5);
    std::int32_t index = 0;
    ASSERT_TRUE(WriteFile(archive_, test.name, test.flags, data, test.chunk, &index));
    const BlockEntry& entry = archive_.Entry(index);
    EXPECT_EQ(StoredDigests(entry), ReferenceChunkDigests(Host(entry.offset), entry.storedSize));
    EXPECT_EQ(archive_.Get()->dataEnd, entry.offset + StoredSizeWithMD5Chunks(entry.storedSize, C))
        << "the digests are counted in the archive's space";
    EXPECT_TRUE(ReadsBack(archive_, test.name, index, 0, static_cast<std::uint32_t>(data.size()), data));
    EXPECT_TRUE(ReadsBack(archive_, test.name, index, 3, static_cast<std::uint32_t>(data.size() - 10), data));
  }
  EXPECT_EQ(StoredSizeWithMD5Chunks(10000, C), 10000u + 3 * 16) << "the last of three chunks holds 1808 bytes";
}

TEST_F(MD5Chunks, AnEmptyFileHasNoDigests) {
  std::uint64_t dataEnd = archive_.Get()->dataEnd;
  std::int32_t index = 0;
  ASSERT_TRUE(WriteFile(archive_, "empty", 0, {}, 0, &index));
  EXPECT_EQ(archive_.Entry(index).storedSize, 0u);
  EXPECT_EQ(archive_.Get()->dataEnd, dataEnd);
  EXPECT_EQ(archive_.Host().Capacity(), dataEnd) << "nothing written";
}

TEST_F(MD5Chunks, AFlippedByteInAnyChunkFailsEveryReadThatCoversIt) {
  const std::vector<std::uint8_t> data = RandomBytes(10000, 6);
  std::int32_t index = 0;
  ASSERT_TRUE(WriteFile(archive_, "f", 0, data, 0, &index));
  const BlockEntry entry = archive_.Entry(index);
  // A byte in each chunk of the data, then a byte in each digest.
  const std::uint64_t damaged[] = {0, 4095, 4096, 8000, 9999, 10000, 10016 + 5, 10032 + 15};
  for (std::uint64_t at : damaged) {
    SCOPED_TRACE(at);
    std::uint64_t chunk = at < entry.storedSize ? at / C : (at - entry.storedSize) / MD5Size;
    Host(entry.offset)[at] ^= 0x40;
    EXPECT_FALSE(ReadsBack(archive_, "f", index, 0, 10000, data)) << "the whole file";
    EXPECT_TRUE(ErrorChainMentions("InitializeMD5Buffer fail"));
    std::uint64_t inside = chunk * C + 10;
    EXPECT_FALSE(ReadsBack(archive_, "f", index, inside, 20, data)) << "a read inside the chunk";
    EXPECT_FALSE(ReadsBack(archive_, "f", index, chunk * C > 0 ? chunk * C - 5 : 0, 30, data)) << "across its start";
    std::uint64_t other = chunk == 0 ? 2 * C : 0;
    EXPECT_TRUE(ReadsBack(archive_, "f", index, other, 100, data)) << "another chunk";
    Host(entry.offset)[at] ^= 0x40;
  }
  EXPECT_TRUE(ReadsBack(archive_, "f", index, 0, 10000, data));
}

// An all-zero digest stands for a chunk not yet hashed only while the file is written: in a finished
// file it is a damaged digest like any other.
TEST_F(MD5Chunks, AnAllZeroDigestOfAFinishedFileFailsTheReadOfItsChunk) {
  const std::vector<std::uint8_t> data = RandomBytes(3 * C, 12);
  std::int32_t index = 0;
  ASSERT_TRUE(WriteFile(archive_, "f", 0, data, 0, &index));
  const BlockEntry entry = archive_.Entry(index);
  std::fill_n(Host(entry.offset + entry.storedSize + MD5Size), MD5Size, 0);  // chunk 1's digest
  EXPECT_FALSE(ReadsBack(archive_, "f", index, C + 10, 20, data));
  EXPECT_TRUE(ReadsBack(archive_, "f", index, 0, 100, data)) << "another chunk";
}

TEST_F(MD5Chunks, DamagedStoredSectorsFailTheRead) {
  const std::vector<std::uint8_t> data = CompressibleBytes(6 * S, 7);
  std::int32_t index = 0;
  ASSERT_TRUE(WriteFile(archive_, "f", BlockFlagCompressed, data, 0, &index));
  const BlockEntry entry = archive_.Entry(index);
  for (std::uint64_t at = 0; at < entry.storedSize; at += 97) {
    Host(entry.offset)[at] ^= 0x01;
    EXPECT_FALSE(ReadsBack(archive_, "f", index, 0, static_cast<std::uint32_t>(data.size()), data)) << at;
    Host(entry.offset)[at] ^= 0x01;
  }
}

TEST_F(MD5Chunks, EachFailedChunkIsOfferedToTheErrorHandlerThreeTimes) {
  const std::vector<std::uint8_t> data = RandomBytes(3 * C, 8);
  std::int32_t index = 0;
  ASSERT_TRUE(WriteFile(archive_, "f", 0, data, 0, &index));
  Host(archive_.Entry(index).offset)[C + 7] ^= 0x80;
  EXPECT_FALSE(ReadsBack(archive_, "f", index, C, C, data));
  for (const char* attempt :
       {"ValidateBlock fail 1 4096 1 0", "ValidateBlock fail 1 4096 2 0", "ValidateBlock fail 1 4096 3 0"}) {
    EXPECT_TRUE(ErrorChainMentions(attempt)) << attempt;
  }
}

TEST_F(MD5Chunks, AWritePastTheWrittenEndFillsTheGapWithCheckedZeros) {
  std::int32_t index = 0;
  IOUnit* file = archive_.CreateFile("f", 0, 20000, &index);
  ASSERT_NE(file, nullptr);
  const std::vector<std::uint8_t> head = RandomBytes(100, 9);
  ASSERT_TRUE(IOStack::Write(file, 0, head.data(), 100));
  // The verification unit sits between the file's handler and the archive file.
  IOUnit* verification = file->dataHandler->Source();
  ASSERT_NE(verification, nullptr);
  ASSERT_EQ(verification->stack->identity, &MD5ChunkIOLayer);
  const std::uint64_t base = archive_.Entry(index).offset;
  const std::vector<std::uint8_t> tail = RandomBytes(10, 10);
  ASSERT_TRUE(IOStack::Write(verification, base + 5100, tail.data(), 10));
  std::vector<std::uint8_t> gap;
  ASSERT_TRUE(ReadRange(verification, base + 100, 5000, &gap)) << "checked against the digests of the zeros";
  EXPECT_EQ(gap, std::vector<std::uint8_t>(5000, 0));
  IOUnit::Release(file);
}

TEST_F(MD5Chunks, APartlyRewrittenChunkIsCheckedBeforeTheWrite) {
  // A sectored file writes its sectors first and its offset table over the start of chunk 0 last.
  const std::vector<std::uint8_t> data = RandomBytes(4 * S, 11);
  std::int32_t index = 0;
  IOUnit* file = archive_.CreateFile("f", BlockFlagCompressed, data.size(), &index);
  ASSERT_NE(file, nullptr);
  ASSERT_TRUE(IOStack::Write(file, 0, data.data(), 3 * S));
  Host(archive_.Get()->dataEnd + 100)[0] ^= 0x01;  // inside chunk 0, behind the room of the offset table
  EXPECT_FALSE(IOStack::Write(file, 3 * S, data.data() + 3 * S, S)) << "chunk 0 no longer matches its digest";
  EXPECT_TRUE(ErrorChainMentions("does not check out"));
  IOUnit::Release(file);
  EXPECT_EQ(archive_.Entry(index).flags & BlockFlagExists, 0u) << "the damaged file never becomes part of the archive";
}

TEST(MD5ChunkReads, AReadInsideTheLastChunkReadsThatWholeChunkOnce) {
  TemporaryFolder folder;
  Kestrune::Testing::ScopedFileSystemStack stack;
  Kestrune::Testing::RecordingFileLayer recorder(stack);
  HTFILE* host = nullptr;
  ASSERT_TRUE(TFileOpenDiskFile(folder.Join("host.vda").c_str(), TFILE_DISK_WRITE, nullptr, nullptr, &host));
  TestArchive archive(S, host);
  archive.SetMD5ChunkSize(C);
  const std::vector<std::uint8_t> data = RandomBytes(10000, 12);
  std::int32_t index = 0;
  ASSERT_TRUE(WriteFile(archive, "f", 0, data, 0, &index));
  const std::uint64_t base = archive.Entry(index).offset;
  recorder.Clear();
  ASSERT_TRUE(ReadsBack(archive, "f", index, 8200, 101, data));
  std::vector<std::pair<std::uint64_t, std::uint32_t>> reads;
  for (const Kestrune::Testing::RecordedCall& call : recorder.CallsOf(Kestrune::File::OperationReadAt)) {
    reads.emplace_back(call.value, call.length);
  }
  const std::vector<std::pair<std::uint64_t, std::uint32_t>> expected = {{base + 10000, 48}, {base + 8192, 1808}};
  EXPECT_EQ(reads, expected) << "the three digests, then the third chunk whole";
}

}  // namespace
}  // namespace System_Vardo
