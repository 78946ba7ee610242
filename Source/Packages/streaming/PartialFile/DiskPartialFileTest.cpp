/*
 * Exercises the on-disk partial file: a data area of full length, followed by a bitmap with one
 * bit per block and a fixed trailer. The tests write or mark ranges, then check which blocks count
 * as present, often after closing and reopening so that the answer must come from the disk. Scopes
 * decide when a file closes, and a second open of a path that still has a writer is read-only, so
 * the braces and the order of opens matter. Later tests cover damaged trailers, power cuts,
 * locking and refused or cancelled opens.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <numeric>
#include <random>

#include "Source/Packages/streaming/PartialFile/DiskPartialFile.h"
#include "Source/System/File/File.h"
#include "Tests/Support/ChildPrograms.h"
#include "Tests/Support/FaultFileLayer.h"
#include "Tests/Support/FileContents.h"
#include "Tests/Support/TemporaryFolder.h"

namespace Kestrune::Storage {
namespace {

using Testing::ReadFileBytes;
using Testing::TemporaryFolder;

// With blocks of 4096 bytes the 21480 data bytes need six bits, so the bitmap is a single byte.
// The size checks below count it as DataSize + 1.
constexpr std::uint32_t Block = 4096;
constexpr std::uint64_t DataSize = 5 * Block + 1000;  // six blocks, the last one short
constexpr std::uint32_t Version = 7;

PartialFileOptions SmallBlocks() {
  PartialFileOptions options;
  options.blockSize = Block;
  return options;
}

// A partial file in a folder of its own, with the bytes it is to hold.
struct PartialFixture {
  // Must stay ahead of path, which is built from it: members are initialised in the order of their
  // declaration.
  TemporaryFolder folder;
  std::string path = folder.Join("cache/data.vda");
  std::vector<std::uint8_t> data = Testing::RandomBytes(DataSize, 21);

  // Calling this while an earlier file is still open gives a read-only one, and passing another
  // version discards the blocks that the path held.
  std::unique_ptr<DiskPartialFile> Open(std::uint32_t version = Version) const {
    return DiskPartialFile::Open(path, DataSize, version, SmallBlocks());
  }
  // Clips the size at the end of the data, because WriteBlocks refuses a range that runs past it.
  // Block 5 starts at 20480 and so gets 1000 bytes, not 4096.
  bool WriteBlock(DiskPartialFile& file, std::uint64_t block) const {
    std::uint64_t offset = block * Block;
    auto size = static_cast<std::uint32_t>(std::min<std::uint64_t>(Block, DataSize - offset));
    return file.WriteBlocks(data.data() + offset, offset, size);
  }
  bool WriteData(DiskPartialFile& file, std::uint64_t offset, std::uint32_t size) const {
    return file.WriteData(data.data() + offset, offset, size);
  }
  // Presence is answered for whole blocks, so asking about the first byte of each is enough. A
  // block that is only partly written comes out as false.
  std::vector<bool> PresentBlocks(DiskPartialFile& file) const {
    std::vector<bool> present;
    for (std::uint64_t offset = 0; offset < DataSize; offset += Block)
      present.push_back(file.IsRangePresent(offset, 1));
    return present;
  }
};

TEST(PartialFile, TrailerAndBitmapLayout) {
  PartialFixture fixture;
  {
    // The inner scope closes the file before its bytes are read, so the comparison sees what
    // closing left on disk.
    auto file = fixture.Open();
    ASSERT_NE(file, nullptr);
    EXPECT_FALSE(file->IsWhole());
    ASSERT_TRUE(fixture.WriteBlock(*file, 5));  // the short last block
    ASSERT_TRUE(fixture.WriteBlock(*file, 0));
    ASSERT_TRUE(fixture.WriteBlock(*file, 3));
  }
  std::vector<std::uint8_t> bytes = ReadFileBytes(fixture.path);
  // Numbers are stored lowest byte first: 0xE8, 0x53 is 0x53E8, or 21480. In the bitmap block 0 is
  // the lowest bit, so blocks 0, 3 and 5 give 1 + 8 + 32 = 41 = 0x29.
  const std::vector<std::uint8_t> tail = {0x29,                                            // blocks 0, 3 and 5
                                          'p',  't',  'v',  '3',  0x03, 0x00, 0x00, 0x00,  // magic, format 3
                                          0x07, 0x00, 0x00, 0x00,                          // version
                                          0xE8, 0x53, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // data size 21480
                                          0x00, 0x10, 0x00, 0x00};                         // block size 4096
  // 21480 data bytes, 1 bitmap byte and 24 trailer bytes make 21505. This has to be an ASSERT,
  // since the next line would form an invalid iterator range on a file shorter than DataSize.
  ASSERT_EQ(bytes.size(), DataSize + tail.size());
  EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin() + DataSize, bytes.end()), tail);
  EXPECT_TRUE(std::equal(fixture.data.begin(), fixture.data.begin() + Block, bytes.begin()));

  File::FileHandle handle = nullptr;
  ASSERT_TRUE(File::OpenPath(fixture.path.c_str(), File::OpenRead | File::OpenExisting, &handle));
  EXPECT_TRUE(DiskPartialFile::IsPartialFile(handle));
  EXPECT_TRUE(File::Close(handle));
}

TEST(PartialFile, OutOfOrderFillSurvivesReopening) {
  PartialFixture fixture;
  std::vector<std::uint64_t> order(6);
  std::iota(order.begin(), order.end(), 0);
  // The fixed seed repeats the same order on each run, so a failure can be reproduced.
  std::shuffle(order.begin(), order.end(), std::mt19937(5));
  {
    auto file = fixture.Open();
    ASSERT_NE(file, nullptr);
    for (std::size_t i = 0; i < 3; ++i) ASSERT_TRUE(fixture.WriteBlock(*file, order[i]));
    // 3 * 4096 = 12288 presumes that the first three blocks drawn are full ones. With the short
    // block 5 among them the sum would be 9192, which matters when changing the seed or the block
    // count.
    EXPECT_EQ(file->GetAvailableBytes(), 3u * Block);
  }
  {
    auto file = fixture.Open();
    ASSERT_NE(file, nullptr);
    for (std::uint64_t block = 0; block < 6; ++block) {
      bool written = std::find(order.begin(), order.begin() + 3, block) != order.begin() + 3;
      EXPECT_EQ(file->IsRangePresent(block * Block, 1), written) << block;
    }
    // The rest arrives as pieces of odd sizes that cross block boundaries.
    for (std::size_t i = 3; i < 6; ++i) {
      std::uint64_t start = order[i] * Block;
      std::uint64_t end = std::min<std::uint64_t>(start + Block, DataSize);
      // Each piece is clipped at the end of its block: a full block arrives as 1500, 1500 and 1096
      // bytes, the last block as one piece of 1000. No single piece completes a full block, so the
      // file has to add the pieces up.
      for (std::uint64_t at = start; at < end; at += 1500) {
        ASSERT_TRUE(fixture.WriteData(*file, at, static_cast<std::uint32_t>(std::min<std::uint64_t>(1500, end - at))));
      }
    }
    EXPECT_TRUE(file->IsRangePresent(0, DataSize));
    std::vector<std::uint8_t> read(DataSize);
    ASSERT_TRUE(file->Read(read.data(), 0, DataSize));
    EXPECT_EQ(read, fixture.data);
  }
  // The third open shows that blocks completed through WriteData are recorded on disk just like
  // those from WriteBlocks.
  auto file = fixture.Open();
  ASSERT_NE(file, nullptr);
  EXPECT_TRUE(file->IsWhole());
  EXPECT_EQ(file->GetAvailableBytes(), DataSize);
}

TEST(PartialFile, ABlockIsPresentOnlyWhenEveryByteWasWritten) {
  PartialFixture fixture;
  auto file = fixture.Open();
  ASSERT_NE(file, nullptr);
  // Half of block 1 twice: as many bytes as the block holds, but not all of it.
  ASSERT_TRUE(fixture.WriteData(*file, Block, Block / 2));
  ASSERT_TRUE(fixture.WriteData(*file, Block, Block / 2));
  EXPECT_FALSE(file->IsRangePresent(Block, 1));
  // Covers bytes 100 to 2097 of the block. Together with the first half that makes 0 to 2097,
  // which leaves 1998 bytes missing.
  ASSERT_TRUE(fixture.WriteData(*file, Block + 100, Block / 2 - 50));  // overlapping, still short
  EXPECT_FALSE(file->IsRangePresent(Block, 1));
  // Starts at byte 2098 of the block, exactly where the covered part ends, and its 1998 bytes
  // reach 4096. A start one byte later would leave a gap.
  ASSERT_TRUE(fixture.WriteData(*file, Block + Block / 2 + 50, Block / 2 - 50));
  EXPECT_TRUE(file->IsRangePresent(Block, Block));
  // Completing block 1 must not spill over to its neighbours on either side.
  EXPECT_FALSE(file->IsRangePresent(0, 1));
  EXPECT_FALSE(file->IsRangePresent(2 * Block, 1));
  // 100 bytes of the short last block, then its rest.
  ASSERT_TRUE(fixture.WriteData(*file, 5 * Block, 100));
  EXPECT_FALSE(file->IsRangePresent(5 * Block, 1));
  ASSERT_TRUE(fixture.WriteData(*file, 5 * Block + 100, 900));
  EXPECT_TRUE(file->IsRangePresent(5 * Block, 1000));
}

TEST(PartialFile, MarkingAvailableCountsBytesAsWritingDoes) {
  struct Range {
    std::uint64_t offset, size;
  };
  // A mark completes a block only if, with earlier writes and marks, it covers all of it. "across
  // blocks" spans 2048 to 10239: the second half of block 0, all of block 1 and the first half of
  // block 2, so only block 1 becomes present. "up to the end of the file" starts at 16385, one
  // byte into block 4, and ends at 21480, so only block 5 does. One byte more, 16384 + 5097 =
  // 21481, and the whole mark is refused, not clipped.
  struct Case {
    const char* name;
    std::vector<Range> written;  // WriteData before the marks
    std::vector<Range> marked;
    bool readOnly;
    bool taken;  // what each mark returns
    std::vector<bool> present;
  } cases[] = {
      {"inside one block", {}, {{100, 200}}, false, true, {false, false, false, false, false, false}},
      {"one whole block", {}, {{Block, Block}}, false, true, {false, true, false, false, false, false}},
      {"across blocks", {}, {{Block / 2, 2 * Block}}, false, true, {false, true, false, false, false, false}},
      {"the rest of a block partly written",
       {{2 * Block, 100}},
       {{2 * Block + 100, Block - 100}},
       false,
       true,
       {false, false, true, false, false, false}},
      {"a written block's other half",
       {{Block / 2, Block}},
       {{0, Block / 2}},
       false,
       true,
       {true, false, false, false, false, false}},
      {"the same half twice",
       {},
       {{3 * Block, Block / 2}, {3 * Block, Block / 2}},
       false,
       true,
       {false, false, false, false, false, false}},
      {"two halves",
       {},
       {{3 * Block, Block / 2}, {3 * Block + Block / 2, Block / 2}},
       false,
       true,
       {false, false, false, true, false, false}},
      {"up to the end of the file",
       {},
       {{4 * Block + 1, Block + 999}},
       false,
       true,
       {false, false, false, false, false, true}},
      {"past the end of the file",
       {},
       {{4 * Block, Block + 1001}},
       false,
       false,
       {false, false, false, false, false, false}},
      {"beyond the file", {}, {{DataSize + 1, 0}}, false, false, {false, false, false, false, false, false}},
      {"a read-only file", {}, {{Block, Block}}, true, false, {false, false, false, false, false, false}},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    PartialFixture fixture;
    // Stays open for the whole iteration even when the case is about a reader: holding the file is
    // what makes the second open read-only.
    auto writer = fixture.Open();
    ASSERT_NE(writer, nullptr);
    for (const Range& range : test.written) {
      ASSERT_TRUE(fixture.WriteData(*writer, range.offset, static_cast<std::uint32_t>(range.size)));
    }
    std::unique_ptr<DiskPartialFile> reader = test.readOnly ? fixture.Open() : nullptr;
    DiskPartialFile& file = test.readOnly ? *reader : *writer;
    ASSERT_EQ(file.IsReadOnly(), test.readOnly);
    // The same result is expected of every mark in a case, so a case cannot mix accepted and
    // refused marks.
    for (const Range& range : test.marked) EXPECT_EQ(file.MarkRangeAvailable(range.offset, range.size), test.taken);
    EXPECT_EQ(fixture.PresentBlocks(file), test.present);
  }
}

TEST(PartialFile, MarkedBlocksReachTheDiskWithoutAWrite) {
  PartialFixture fixture;
  {
    auto file = fixture.Open();
    ASSERT_NE(file, nullptr);
    ASSERT_TRUE(file->MarkRangeAvailable(Block, Block));
    ASSERT_TRUE(file->MarkRangeAvailable(4 * Block, Block + 1000));  // the last two blocks
    ASSERT_TRUE(file->MarkRangeAvailable(0, 10));                    // not enough for block 0
  }
  const std::vector<std::uint8_t> bytes = ReadFileBytes(fixture.path);
  ASSERT_EQ(bytes.size(), DataSize + 1 + PartialFileTrailerSize);
  // Bits 1, 4 and 5 are 2 + 16 + 32 = 50 = 0x32. Bit 0 stays clear because 10 marked bytes do not
  // fill block 0.
  EXPECT_EQ(bytes[DataSize], 0x32) << "blocks 1, 4 and 5";
  EXPECT_TRUE(std::all_of(bytes.begin(), bytes.begin() + DataSize, [](std::uint8_t byte) { return byte == 0; }))
      << "marking writes no data";
  auto file = fixture.Open();
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(fixture.PresentBlocks(*file), (std::vector<bool>{false, true, false, false, true, true}));
}

TEST(PartialFile, WriteBlocksTakesOnlyWholeBlocks) {
  PartialFixture fixture;
  auto file = fixture.Open();
  ASSERT_NE(file, nullptr);
  // A range is taken when it starts on a block boundary and ends on one or at the end of the data.
  // 16384 + 5096 = 21480 passes because it ends exactly there, while 20480 + 1001 is one byte too
  // far. An empty range at 0 is accepted.
  struct Case {
    std::uint64_t offset;
    std::uint32_t size;
    bool taken;
  } cases[] = {
      {0, Block, true},         {Block, 2 * Block, true},  {5 * Block, 1000, true},  // ends at S
      {100, Block, false},      {0, Block + 1, false},     {4 * Block, Block + 1000, true},
      {5 * Block, 1001, false}, {6 * Block, Block, false}, {0, 0, true},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(testing::Message() << test.offset << "+" << test.size);
    // For the empty case data() may be null, so WriteBlocks has to accept a null pointer with size
    // 0.
    std::vector<std::uint8_t> bytes(test.size, 0x5A);
    EXPECT_EQ(file->WriteBlocks(bytes.data(), test.offset, test.size), test.taken);
  }
  // Presence and counting must agree: block 0 was written above, so its byte 100 has to count as
  // available.
  EXPECT_FALSE(file->IsRangePresent(0, 1) && file->CountAvailable(100, 1) == 0);
}

TEST(PartialFile, CountsAndMissingRuns) {
  PartialFixture fixture;
  auto file = fixture.Open();
  ASSERT_NE(file, nullptr);
  for (std::uint64_t block : {0, 1, 4}) ASSERT_TRUE(fixture.WriteBlock(*file, block));
  // Available bytes are counted exactly, but a missing run is widened to whole blocks. The range
  // 4106 + 8192 ends in block 3: it has 4086 bytes left in block 1, and its run is blocks 2 and 3,
  // 8192 to 16383, beyond the range's own end. The range starting at 12287 gets a run starting at
  // 8192, before its own offset.
  struct Case {
    std::uint64_t offset, size, available, runStart, runSize;  // runSize 0: none missing
  } cases[] = {
      {0, 2 * Block, 2 * Block, 0, 0},                              // ends on a block boundary: the whole last block
      {100, 50, 50, 0, 0},                                          // inside one present block
      {Block + 10, 2 * Block, Block - 10, 2 * Block, 2 * Block},    // run stops at the range's last block
      {3 * Block - 1, 2 * Block + 1, Block, 2 * Block, 2 * Block},  // run stops at present block 4
      {5 * Block, 1000, 0, 5 * Block, 1000},                        // the short last block, clipped to S
      {0, DataSize + 1, 0, 0, 0},                                   // outside the file
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(testing::Message() << test.offset << "+" << test.size);
    EXPECT_EQ(file->CountAvailable(test.offset, test.size), test.available);
    std::uint64_t start = 0, size = 0;
    EXPECT_EQ(file->FindMissingRun(test.offset, test.size, &start, &size), test.runSize != 0);
    // Where no run is expected, the outputs are left unchecked; only the false result counts.
    if (test.runSize != 0) {
      EXPECT_EQ(start, test.runStart);
      EXPECT_EQ(size, test.runSize);
    }
  }
}

TEST(PartialFile, MarkingMissingReachesTheDisk) {
  PartialFixture fixture;
  // The path lies in a cache subfolder, which has to exist before the plain data file can be
  // written without Open.
  ASSERT_TRUE(File::CreateParentDirectories(fixture.path.c_str()));
  Testing::WriteFileBytes(fixture.path, fixture.data);  // exactly S bytes: complete
  {
    auto file = fixture.Open();
    ASSERT_NE(file, nullptr);
    EXPECT_TRUE(file->IsWhole());
    // One byte named clears its whole block.
    ASSERT_TRUE(file->MarkRangeMissing(0, 1));
    EXPECT_FALSE(file->IsWhole());
    EXPECT_FALSE(file->IsRangePresent(Block - 1, 1));
    EXPECT_TRUE(file->IsRangePresent(Block, DataSize - Block));
    // DataSize is the first offset past the data, so even a single byte there is refused.
    EXPECT_FALSE(file->MarkRangeMissing(DataSize, 1));
    std::uint8_t byte = 0;
    EXPECT_FALSE(file->Read(&byte, 0, 1));
  }
  // The complete file gained a bitmap and trailer; the bit cleared stayed cleared.
  EXPECT_EQ(ReadFileBytes(fixture.path).size(), DataSize + 1 + PartialFileTrailerSize);
  auto file = fixture.Open();
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(fixture.PresentBlocks(*file), (std::vector<bool>{false, true, true, true, true, true}));
}

TEST(PartialFile, AnotherVersionOrSizeStartsOver) {
  PartialFixture fixture;
  {
    auto file = fixture.Open();
    ASSERT_NE(file, nullptr);
    ASSERT_TRUE(fixture.WriteBlock(*file, 2));
  }
  {
    // Only the version differs here, so the loss of block 2 can be put down to it alone.
    auto file = fixture.Open(Version + 1);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->GetAvailableBytes(), 0u);
  }
  // Keeps the version of the previous open, so this time only the size differs. 21479 bytes still
  // take six blocks and one bitmap byte.
  auto file = DiskPartialFile::Open(fixture.path, DataSize - 1, Version + 1, SmallBlocks());
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->GetAvailableBytes(), 0u);
  // Read while the file is still open: the new layout of 21479 + 1 + 24 = 21504 bytes must be in
  // place as soon as Open returns.
  EXPECT_EQ(ReadFileBytes(fixture.path).size(), DataSize - 1 + 1 + PartialFileTrailerSize);
}

TEST(PartialFile, AnEmptyFileIsATrailerOnly) {
  TemporaryFolder folder;
  std::string path = folder.Join("empty.vda");
  {
    // With no blocks there is no bitmap byte and nothing can be missing, so the file is whole from
    // the start and takes up just the 24 trailer bytes.
    auto file = DiskPartialFile::Open(path, 0, 1);
    ASSERT_NE(file, nullptr);
    EXPECT_TRUE(file->IsWhole());
    EXPECT_TRUE(file->IsRangePresent(0, 0));
  }
  EXPECT_EQ(ReadFileBytes(path).size(), PartialFileTrailerSize);
  auto file = DiskPartialFile::Open(path, 0, 1);
  ASSERT_NE(file, nullptr);
  EXPECT_TRUE(file->IsWhole());
}

TEST(PartialFile, DamagedTrailersStartOver) {
  PartialFixture fixture;
  {
    auto file = fixture.Open();
    ASSERT_NE(file, nullptr);
    for (std::uint64_t block = 0; block < 6; ++block) ASSERT_TRUE(fixture.WriteBlock(*file, block));
  }
  const std::vector<std::uint8_t> good = ReadFileBytes(fixture.path);
  // Offsets within the trailer: magic 0, format 4, version 8, data size 12, block size 20.
  // Clearing byte 21 turns block size 0x00001000 into 0, setting byte 23 to 0x80 makes it
  // 0x80001000, and clearing byte 12 turns data size 21480 into 21248.
  const std::size_t trailer = DataSize + 1;
  struct Case {
    const char* what;
    std::size_t at;
    std::uint8_t value;
  } cases[] = {{"magic", trailer, 'q'},
               {"format", trailer + 4, 2},
               {"block size 0", trailer + 21, 0},
               {"size", trailer + 12, 0x00},
               {"huge block size", trailer + 23, 0x80}};
  for (const Case& test : cases) {
    SCOPED_TRACE(test.what);
    // Starts from the good bytes each time, so exactly one byte is damaged per case and the
    // previous reopening leaves no trace.
    std::vector<std::uint8_t> bytes = good;
    bytes[test.at] = test.value;
    Testing::WriteFileBytes(fixture.path, bytes);
    auto file = fixture.Open();
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->GetAvailableBytes(), 0u);
  }
}

// A power cut at any point of filling the file never leaves a block marked present over bytes that did
// not reach the disk.
TEST(PartialFile, PowerCutNeverMarksUnwrittenData) {
  // Cuts the power at the first file call, then the second, and so on. There is no upper bound:
  // the loop ends with the first run that finishes before its cut is reached.
  for (int cut = 1;; ++cut) {
    SCOPED_TRACE(cut);
    PartialFixture fixture;
    bool cutHappened = false;
    {
      Testing::ScopedFileSystemStack stack;
      {
        Testing::FaultFileLayer faults(stack);
        faults.CutPowerAfter(Testing::FileCallKind::Any, cut, Debug::ErrorWriteFailed);
        auto file = fixture.Open();
        // An early cut can make Open itself fail. The results of the writes are ignored for the
        // same reason: after the cut they may fail, and only what a later open finds is judged.
        if (file != nullptr) {
          for (std::uint64_t block : {4, 1, 5}) fixture.WriteBlock(*file, block);
          file->FlushHeader();
          fixture.WriteData(*file, 0, Block);
          fixture.WriteBlock(*file, 2);
          // Closes the file while faults are still active and before PowerIsCut is asked.
          // Otherwise a cut during closing would happen after cutHappened was read, and the run
          // would pass for an uncut one.
          file.reset();
        }
        cutHappened = faults.PowerIsCut();
      }
      // Opened once the fault layer is gone, as after a restart. This open must succeed whatever
      // state the cut left behind.
      auto file = fixture.Open();
      ASSERT_NE(file, nullptr);
      std::vector<std::uint8_t> bytes(Block);
      for (std::uint64_t offset = 0; offset < DataSize; offset += Block) {
        auto size = static_cast<std::int64_t>(std::min<std::uint64_t>(Block, DataSize - offset));
        // Losing a written block is allowed, since it can be fetched again. Only a block that
        // claims to be present must hold the right bytes.
        if (!file->IsRangePresent(offset, 1)) continue;
        ASSERT_TRUE(file->Read(bytes.data(), static_cast<std::int64_t>(offset), size));
        EXPECT_TRUE(std::equal(bytes.begin(), bytes.begin() + size, fixture.data.begin() + offset)) << offset;
      }
      if (!cutHappened) {
        // The whole run passed: what it wrote is there.
        EXPECT_EQ(fixture.PresentBlocks(*file), (std::vector<bool>{true, true, true, false, true, true}));
        break;
      }
    }
  }
}

TEST(PartialFile, TheLockKeepsOtherWritersOut) {
  PartialFixture fixture;
  auto writer = fixture.Open();
  ASSERT_NE(writer, nullptr);
  ASSERT_TRUE(fixture.WriteBlock(*writer, 3));
  // Puts the mark of block 3 on disk while the writer stays open, so that the second open below
  // can find it.
  ASSERT_TRUE(writer->FlushHeader());
  // Another process cannot take the lock while the writer has the file.
  std::string probe =
      "python3 -c 'import fcntl,sys\ntry:\n fcntl.flock(open(sys.argv[1],\"a\"),"
      "fcntl.LOCK_EX|fcntl.LOCK_NB)\nexcept OSError:\n sys.exit(3)' '" +
      fixture.path + ".lock'";
  int exitCode = -1;
  Testing::RunCommand(probe, &exitCode);
  // The shell exits with 127 when python3 is not installed; the probe then says nothing about the
  // lock and is skipped.
  if (exitCode != 127) {
    EXPECT_EQ(exitCode, 3);
  }
  // A second open (after the lock's wait) is read-only: it reads what is there and changes nothing.
  auto reader = fixture.Open();
  ASSERT_NE(reader, nullptr);
  EXPECT_TRUE(reader->IsReadOnly());
  std::vector<std::uint8_t> bytes(Block);
  ASSERT_TRUE(reader->Read(bytes.data(), 3 * Block, Block));
  EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), fixture.data.begin() + 3 * Block));
  EXPECT_FALSE(fixture.WriteBlock(*reader, 0));
  EXPECT_FALSE(reader->MarkRangeMissing(3 * Block, 1));
  EXPECT_EQ(reader->RequestRange(0, 1), RangeState::Refused);
  reader.reset();
  writer.reset();
  if (exitCode != 127) {
    Testing::RunCommand(probe, &exitCode);
    EXPECT_EQ(exitCode, 0) << "the lock is free once the writer closed";
  }
}

TEST(PartialFile, AReadOnlyOpenNeedsAValidTrailer) {
  PartialFixture fixture;
  auto writer = fixture.Open();
  ASSERT_NE(writer, nullptr);
  // This open and close creates the folder and the lock file, and lets go of the lock so that the
  // test can take it itself.
  writer.reset();
  Testing::WriteFileBytes(fixture.path, std::vector<std::uint8_t>(100, 1));  // no trailer
  // Holding the lock here forces the next open to be read-only. A writable open would start over
  // on a bad trailer, but a reader cannot rewrite the file, so it gets null.
  File::FileHandle lock = nullptr;
  ASSERT_TRUE(
      File::OpenPath((fixture.path + ".lock").c_str(), File::OpenRead | File::OpenWrite | File::OpenLock, &lock));
  EXPECT_EQ(fixture.Open(), nullptr);
  EXPECT_TRUE(File::Close(lock));
}

TEST(PartialFile, SizesBeyondTheBitmapLimitAreRefused) {
  TemporaryFolder folder;
  std::string path = folder.Join("huge.vda");
  EXPECT_EQ(DiskPartialFile::Open(path, std::uint64_t{1} << 62, 1), nullptr);
  PartialFileOptions options;
  options.blockSize = 0;
  EXPECT_EQ(DiskPartialFile::Open(path, 100, 1, options), nullptr);
  // Checked after both refusals: the size and block size have to be rejected before the file is
  // created.
  EXPECT_FALSE(File::IsFile(path.c_str())) << "nothing was made";
}

TEST(PartialFile, ACancelledOpenGivesUp) {
  PartialFixture fixture;
  // Set before Open is called. The options hold only a pointer to the flag, so it has to outlive
  // the call.
  std::atomic<bool> cancel{true};
  PartialFileOptions options = SmallBlocks();
  options.cancel = &cancel;
  EXPECT_EQ(DiskPartialFile::Open(fixture.path, DataSize, Version, options), nullptr);
}

}  // namespace
}  // namespace Kestrune::Storage
