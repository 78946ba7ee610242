// The layers of loose disk files: unbuffered IO, the block cache and verified writes, on real files,
// watched (and disturbed) by layers pushed on the file-system stack.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "Source/Packages/vardo/IO/internal/IOStack.h"
#include "Source/Packages/vardo/IO/IOUnit.h"
#include "Source/Packages/vardo/TFile.h"
#include "Source/System/Debug/ErrorRecord.h"
#include "Source/System/File/File.h"
#include "Source/System/File/HostFileLayer.h"
#include "Tests/Support/FaultFileLayer.h"
#include "Tests/Support/FileContents.h"
#include "Tests/Support/TemporaryFolder.h"

namespace System_Vardo {
namespace {

using namespace Kestrune::Testing;

// Each test opens a real file in a temporary folder through DiskUnit, drives it with IOStack calls
// and compares the outcome with bytes kept in memory. Where the shape of the disk traffic matters,
// a recording or fault layer goes onto the file-system stack before the unit is opened, so that it
// sits under the transfers. WriteBoth applies each write to the unit and to a model vector, and
// ReadBack or a plain read of the closed file checks the two against each other. Many final checks
// need the unit closed first, since closing writes back cached blocks and trims the file. MB is
// also the block and chunk size that the expectations count in.
constexpr std::uint32_t MB = 0x100000;

// A disk file opened as a unit, closed with the object.
class DiskUnit {
 public:
  DiskUnit(const std::string& path, std::uint32_t flags) {
    // A constructor cannot use the ASSERT macros, which return from the function, so a failed open
    // is only recorded here. Each test therefore checks Get() against null before going on.
    EXPECT_TRUE(TFileOpenDiskFile(path.c_str(), flags, nullptr, nullptr, &file_)) << path;
  }
  ~DiskUnit() { Close(); }
  IOUnit* operator->() const { return file_->Unit(); }
  // Unlike operator->, this tolerates a unit that did not open or is already closed.
  IOUnit* Get() const { return file_ == nullptr ? nullptr : file_->Unit(); }
  // The result of the last reference's Close.
  bool Close() {
    // Makes a second Close harmless: a test may close explicitly to check the result, and the
    // destructor then finds nothing to do.
    if (file_ == nullptr) return true;
    IOUnit* unit = file_->Unit();
    // The extra reference keeps the unit alive through TFileCloseFile, so the real close happens
    // in the Release below, where its result can be returned. Without it a failed last write-back
    // would surface in TFileCloseFile instead.
    IOUnit::AddRef(unit);
    EXPECT_TRUE(TFileCloseFile(file_));
    file_ = nullptr;
    return IOUnit::Release(unit);
  }

 private:
  HTFILE* file_ = nullptr;
};

// The thread's error records, newest first: what a failed expectation shows.
std::string Errors() {
  std::string text;
  for (const Kestrune::Debug::ErrorRecord* record = Kestrune::Debug::GetErrorChain(); record != nullptr;
       record = record->next) {
    text += std::string(record->message != nullptr ? record->message : "") + "\n";
  }
  return text;
}

std::uint64_t SizeOf(IOUnit* unit) {
  std::uint64_t size = 0;
  EXPECT_TRUE(IOStack::GetSize(unit, &size));
  return size;
}

std::vector<std::uint8_t> ReadBack(IOUnit* unit, std::uint64_t offset, std::uint32_t count) {
  std::vector<std::uint8_t> bytes(count);
  std::uint32_t delivered = 0;
  EXPECT_TRUE(IOStack::Read(unit, offset, bytes.data(), count, &delivered)) << Errors();
  // Cutting the buffer to the delivered count lets a caller compare length and content in one
  // step; a read at the end of the file comes back as an empty vector.
  bytes.resize(delivered);
  return bytes;
}

std::vector<RecordedCall> TransfersOf(const RecordingFileLayer& recorder, std::uint32_t operation,
                                      const std::string& path) {
  std::vector<RecordedCall> calls;
  for (const RecordedCall& call : recorder.CallsOf(operation)) {
    // The path is matched as a substring, so tests pass the bare file name although the file lies
    // in a temporary folder. Calls recorded without a path are kept too, so they count in the
    // expected number of transfers.
    if (call.path.empty() || call.path.find(path) != std::string::npos) calls.push_back(call);
  }
  return calls;
}

// Applies the same writes to the unit and to a copy in memory; the file must equal the copy.
void WriteBoth(IOUnit* unit, std::vector<std::uint8_t>* expected, std::uint64_t offset,
               const std::vector<std::uint8_t>& bytes) {
  // The model is changed only after the write succeeded. A failed ASSERT leaves this helper but
  // not the calling test, which goes on with the old model.
  ASSERT_TRUE(IOStack::Write(unit, offset, bytes.data(), static_cast<std::uint32_t>(bytes.size()))) << Errors();
  // A write past the end leaves a gap that must read as zeros. With an empty model, 777 bytes at
  // offset 5 give 782 bytes, of which the first 5 are zero.
  if (expected->size() < offset + bytes.size()) expected->resize(offset + bytes.size(), 0);
  std::copy(bytes.begin(), bytes.end(), expected->begin() + static_cast<std::ptrdiff_t>(offset));
}

// --- Unbuffered IO ------------------------------------------------------------------------------------

TEST(UnbufferedIO, AlignedTransfersGoDownUnchangedAndOthersAreRoundedThroughTheBounceBuffer) {
  TemporaryFolder folder;
  const std::string path = folder.Join("direct.bin");
  WriteFileBytes(path, RandomBytes(0x10000, 1));
  const std::uint32_t alignment = Kestrune::HostFile::UnbufferedAlignment(path.c_str());
  ScopedFileSystemStack stack;
  // The recorder has to be in place before the unit opens and to outlive it; declaration order
  // gives both, as the unit is destroyed first.
  RecordingFileLayer recorder(stack);
  DiskUnit unit(path, TFILE_DISK_UNBUFFERED);
  ASSERT_NE(unit.Get(), nullptr);

  // Offset, length and buffer address must all be aligned for a direct transfer, hence a buffer
  // from aligned_alloc, whose size is a multiple of the alignment. It must be released with free,
  // not delete.
  auto* aligned = static_cast<std::uint8_t*>(std::aligned_alloc(alignment, 2 * alignment));
  std::unique_ptr<std::uint8_t, decltype(&std::free)> owner(aligned, &std::free);
  // Drops whatever the open itself read, so that the count below covers this one request.
  recorder.Clear();
  ASSERT_TRUE(IOStack::Read(unit.Get(), alignment, aligned, 2 * alignment));
  std::vector<RecordedCall> reads = TransfersOf(recorder, Kestrune::File::OperationReadAt, "direct.bin");
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_EQ(reads[0].value, alignment);
  EXPECT_EQ(reads[0].length, 2 * alignment) << "an aligned transfer reaches the disk as it is";

  recorder.Clear();
  // Bytes 10 to 109 lie inside the first sector, so with an alignment of 4096 the disk sees offset
  // 0 and length 4096, and the caller still gets just its 100 bytes.
  std::vector<std::uint8_t> odd = ReadBack(unit.Get(), 10, 100);
  reads = TransfersOf(recorder, Kestrune::File::OperationReadAt, "direct.bin");
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_EQ(reads[0].value, 0u);
  EXPECT_EQ(reads[0].length, alignment) << "rounded out to whole sectors";
  std::vector<std::uint8_t> contents = ReadFileBytes(path);
  EXPECT_EQ(odd, std::vector<std::uint8_t>(contents.begin() + 10, contents.begin() + 110));
}

TEST(UnbufferedIO, WritesOfAnyPlaceAndLengthKeepTheBytesAroundThem) {
  TemporaryFolder folder;
  const std::string path = folder.Join("patched.bin");
  std::vector<std::uint8_t> expected = RandomBytes(3 * MB + 1234, 2);
  WriteFileBytes(path, expected);
  {
    DiskUnit unit(path, TFILE_DISK_WRITE | TFILE_DISK_UNBUFFERED);
    ASSERT_NE(unit.Get(), nullptr);
    // A fixed seed repeats the same sequence of offsets and lengths on each run, so a failure can
    // be reproduced.
    std::mt19937 random(3);
    for (int i = 0; i < 40; ++i) {
      // Offsets reach up to 4999 bytes past the current end, so some writes leave gaps that must
      // be filled with zeros. The range grows with the model.
      std::uint64_t offset = random() % (expected.size() + 5000);
      // Every fourth write may be as long as 2 MB, the others at most 9000 bytes, which mixes
      // transfers spanning many sectors with small patches.
      std::size_t length = 1 + random() % (i % 4 == 0 ? 2 * MB : 9000);
      WriteBoth(unit.Get(), &expected, offset, RandomBytes(length, 100 + i));
    }
    EXPECT_EQ(SizeOf(unit.Get()), expected.size());
    EXPECT_EQ(ReadBack(unit.Get(), 0, static_cast<std::uint32_t>(expected.size())), expected);
  }
  EXPECT_EQ(ReadFileBytes(path), expected) << "and the file is cut back to its logical size";
}

TEST(UnbufferedIO, ClosingCutsTheRoundedUpFileBackToItsLogicalSize) {
  TemporaryFolder folder;
  const std::string path = folder.Join("rounded.bin");
  const std::vector<std::uint8_t> data = RandomBytes(1000, 4);
  DiskUnit unit(path, TFILE_DISK_WRITE | TFILE_DISK_UNBUFFERED);
  ASSERT_NE(unit.Get(), nullptr);
  ASSERT_TRUE(IOStack::Write(unit.Get(), 0, data.data(), 1000));
  EXPECT_EQ(SizeOf(unit.Get()), 1000u);
  EXPECT_GT(ReadFileBytes(path).size(), 1000u) << "the disk copy holds the rounded transfer";
  // Shrinking while the disk copy is still padded checks that the close cuts to the newest logical
  // size, 700, and not to the 1000 bytes written before.
  ASSERT_TRUE(IOStack::SetSize(unit.Get(), 700));
  EXPECT_EQ(SizeOf(unit.Get()), 700u);
  ASSERT_TRUE(unit.Close());
  EXPECT_EQ(ReadFileBytes(path), std::vector<std::uint8_t>(data.begin(), data.begin() + 700));
}

TEST(UnbufferedIO, ReadsDeliverOnlyWhatTheFileHolds) {
  TemporaryFolder folder;
  const std::string path = folder.Join("short.bin");
  DiskUnit unit(path, TFILE_DISK_WRITE | TFILE_DISK_UNBUFFERED);
  ASSERT_NE(unit.Get(), nullptr);
  const std::vector<std::uint8_t> data = RandomBytes(3000, 5);
  ASSERT_TRUE(IOStack::Write(unit.Get(), 0, data.data(), 3000));
  // The disk copy is longer than the file here; its padding is never reported as data.
  EXPECT_EQ(ReadBack(unit.Get(), 0, 5000), data);
  // The request asks for 100 bytes but only 10 remain, from 2990 to 2999, so the read succeeds
  // with a short count.
  EXPECT_EQ(ReadBack(unit.Get(), 2990, 100), std::vector<std::uint8_t>(data.begin() + 2990, data.end()));
  EXPECT_TRUE(ReadBack(unit.Get(), 3000, 10).empty()) << "at the end: nothing";
  std::uint8_t byte = 0;
  std::uint32_t delivered = 0;
  // Offset 3000 is the end and succeeds with nothing; 3001 is past it and must fail, even though
  // the padded disk copy may have bytes there.
  EXPECT_FALSE(IOStack::Read(unit.Get(), 3001, &byte, 1, &delivered)) << "beyond the end";
}

TEST(UnbufferedIO, ALockedUnitTakesUnalignedWritesAndFlushes) {
  TemporaryFolder folder;
  const std::string path = folder.Join("any.bin");
  DiskUnit unit(path, TFILE_DISK_WRITE | TFILE_DISK_UNBUFFERED | TFILE_DISK_LOCKING);
  ASSERT_NE(unit.Get(), nullptr);
  std::vector<std::uint8_t> expected;
  // The first write starts at 5 and the second leaves a gap from 782 to 999, so the model ends at
  // 1010 bytes with zeros in both holes.
  WriteBoth(unit.Get(), &expected, 5, RandomBytes(777, 6));
  WriteBoth(unit.Get(), &expected, 1000, RandomBytes(10, 7));
  EXPECT_EQ(ReadBack(unit.Get(), 0, 2000), expected);
  ASSERT_TRUE(IOStack::Flush(unit.Get()));
  ASSERT_TRUE(unit.Close());
  EXPECT_EQ(ReadFileBytes(path), expected);
}

// --- The block cache ------------------------------------------------------------------------------------

TEST(BlockCache, WholeBlocksGoDownAtOnceAndTheRestWaitsForAFlush) {
  TemporaryFolder folder;
  const std::string path = folder.Join("blocks.bin");
  ScopedFileSystemStack stack;
  RecordingFileLayer recorder(stack);
  DiskUnit unit(path, TFILE_DISK_WRITE | TFILE_DISK_VERIFIED);
  ASSERT_NE(unit.Get(), nullptr);
  // Two and a half blocks: the two whole ones can go down at once, while the last half block has
  // to wait in the cache.
  const std::vector<std::uint8_t> data = RandomBytes(2 * MB + MB / 2, 8);
  recorder.Clear();
  ASSERT_TRUE(IOStack::Write(unit.Get(), 0, data.data(), static_cast<std::uint32_t>(data.size()))) << Errors();
  std::vector<RecordedCall> writes = TransfersOf(recorder, Kestrune::File::OperationWriteAt, "blocks.bin");
  ASSERT_EQ(writes.size(), 1u) << "the two whole blocks in one request";
  EXPECT_EQ(writes[0].value, 0u);
  EXPECT_EQ(writes[0].length, 2 * MB);
  // The logical size already counts the half block that is only in the cache.
  EXPECT_EQ(SizeOf(unit.Get()), data.size());

  recorder.Clear();
  ASSERT_TRUE(IOStack::Flush(unit.Get()));
  writes = TransfersOf(recorder, Kestrune::File::OperationWriteAt, "blocks.bin");
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].value, 2 * MB);
  EXPECT_EQ(writes[0].length, MB / 2) << "cut at the logical end";
  ASSERT_TRUE(unit.Close());
  EXPECT_EQ(ReadFileBytes(path), data);
}

TEST(BlockCache, AReadAtTheLogicalEndSucceedsEmptyAndBeyondItIsARangeError) {
  TemporaryFolder folder;
  const std::string path = folder.Join("end.bin");
  WriteFileBytes(path, RandomBytes(5000, 9));
  DiskUnit unit(path, TFILE_DISK_WRITE | TFILE_DISK_VERIFIED);
  ASSERT_NE(unit.Get(), nullptr);
  std::uint8_t byte = 0;
  // Starts at a value no one-byte read can deliver, so the zero below proves that the count was
  // really set.
  std::uint32_t delivered = 99;
  EXPECT_TRUE(IOStack::Read(unit.Get(), 5000, &byte, 1, &delivered));
  EXPECT_EQ(delivered, 0u);
  EXPECT_FALSE(IOStack::Read(unit.Get(), 5001, &byte, 1, &delivered));
  // The same code must be visible through the error chain and through the public last-error call.
  // Both are checked right after the failing read, before another call can replace them.
  EXPECT_EQ(Kestrune::Debug::GetLastErrorCode(), TFILE_ERROR_RANGE);
  EXPECT_EQ(TFileGetLastError(), TFILE_ERROR_RANGE);
}

TEST(BlockCache, DiscardedBlocksAreNeverWritten) {
  TemporaryFolder folder;
  const std::string path = folder.Join("discarded.bin");
  const std::vector<std::uint8_t> original = RandomBytes(3000, 10);
  WriteFileBytes(path, original);
  DiskUnit unit(path, TFILE_DISK_WRITE | TFILE_DISK_VERIFIED);
  ASSERT_NE(unit.Get(), nullptr);
  const std::vector<std::uint8_t> changes = RandomBytes(500, 11);
  ASSERT_TRUE(IOStack::Write(unit.Get(), 100, changes.data(), 500));
  // The discard has to come before the close, which would otherwise write the dirty block back and
  // change bytes 100 to 599.
  ASSERT_TRUE(IOStack::DiscardCache(unit.Get()));
  ASSERT_TRUE(unit.Close());
  EXPECT_EQ(ReadFileBytes(path), original);
}

TEST(BlockCache, ATailReadAtTheLogicalEndSeesBlocksNotYetWrittenBack) {
  TemporaryFolder folder;
  const std::string path = folder.Join("tail.bin");
  std::vector<std::uint8_t> expected = RandomBytes(2 * MB + 300, 12);
  WriteFileBytes(path, expected);
  DiskUnit unit(path, TFILE_DISK_WRITE | TFILE_DISK_VERIFIED);
  ASSERT_NE(unit.Get(), nullptr);
  // Dirty in the cache: a change inside the last block and an extension past the old end.
  WriteBoth(unit.Get(), &expected, 2 * MB + 100, RandomBytes(400, 13));
  // Ten bytes fall on each side of the first block boundary, so one small write dirties two
  // blocks. With the write above, which moves the end from 2 MB + 300 to 2 MB + 500, all three
  // blocks hold changes.
  WriteBoth(unit.Get(), &expected, MB - 10, RandomBytes(20, 14));
  EXPECT_EQ(ReadBack(unit.Get(), 2 * MB, static_cast<std::uint32_t>(expected.size() - 2 * MB)),
            std::vector<std::uint8_t>(expected.begin() + 2 * MB, expected.end()));
  EXPECT_EQ(ReadBack(unit.Get(), 0, static_cast<std::uint32_t>(expected.size())), expected);
}

TEST(BlockCache, MixedTransfersAcrossEvictionsMatchACopyInMemory) {
  TemporaryFolder folder;
  const std::string path = folder.Join("mixed.bin");
  std::vector<std::uint8_t> expected = RandomBytes(MB + 17, 15);
  WriteFileBytes(path, expected);
  {
    DiskUnit unit(path, TFILE_DISK_WRITE | TFILE_DISK_VERIFIED | TFILE_DISK_UNBUFFERED);
    ASSERT_NE(unit.Get(), nullptr);
    std::mt19937 random(16);
    for (int i = 0; i < 60; ++i) {
      std::uint64_t offset = random() % (expected.size() + 10000);
      if (i % 3 == 2) {
        // A read that starts beyond the end is an error, so the offset is pulled back to the end
        // at most; there the expected result is empty.
        offset = std::min<std::uint64_t>(offset, expected.size());
        std::uint32_t count = 1 + random() % (3 * MB);
        auto first = expected.begin() + static_cast<std::ptrdiff_t>(offset);
        // The expected range is clamped as the read is: a count running past the end delivers only
        // the bytes up to it.
        auto last =
            expected.begin() + static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(expected.size(), offset + count));
        EXPECT_EQ(ReadBack(unit.Get(), offset, count), std::vector<std::uint8_t>(first, last)) << i;
        continue;
      }
      // Lengths of up to 3 MB cover several blocks at once, while the others stay within 70000
      // bytes and mostly touch part of a block.
      std::size_t length = 1 + random() % (i % 5 == 0 ? 3 * MB : 70000);
      WriteBoth(unit.Get(), &expected, offset, RandomBytes(length, 200 + i));
    }
    EXPECT_EQ(SizeOf(unit.Get()), expected.size());
    // Closing here checks the result of the final write-back; the destructor at the end of the
    // scope then has nothing left to close.
    ASSERT_TRUE(unit.Close());
  }
  EXPECT_EQ(ReadFileBytes(path), expected);
}

// --- Verified writes ------------------------------------------------------------------------------------

TEST(VerifiedWrites, TheVerifyLayerTakesOnlyWholeChunksInsideTheFile) {
  TemporaryFolder folder;
  const std::string path = folder.Join("chunks.bin");
  WriteFileBytes(path, RandomBytes(3 * MB, 17));
  DiskUnit unit(path, TFILE_DISK_WRITE | TFILE_DISK_VERIFIED);
  ASSERT_NE(unit.Get(), nullptr);
  // Straight to the verify layer, under the cache that normally shapes its requests.
  IOStackLayer* verify = unit->stack->next;
  // Pins the layer order that the direct calls rely on. If another layer came between cache and
  // verification, the test would stop here instead of testing the wrong one.
  ASSERT_EQ(verify->identity, &WriteVerifyIOLayer);
  // One byte more than a chunk, enough for the longest request below; each request sends from the
  // start of this buffer.
  std::vector<std::uint8_t> data = RandomBytes(MB + 1, 18);
  auto writeAt = [&](std::uint64_t offset, std::uint32_t count) {
    IORequest request{};
    request.operation = IORequestWrite;
    request.unit = unit.Get();
    request.buffer = data.data();
    request.offset = offset;
    request.count = count;
    return SendIORequest(verify, &request);
  };
  EXPECT_FALSE(writeAt(4096, 4096)) << "not on a chunk boundary";
  // Ends at MB + 1, one byte into the second chunk of a 3 MB file. The rest of that chunk would
  // remain old data outside the request, so it cannot be checked as a whole.
  EXPECT_FALSE(writeAt(0, MB + 1)) << "a part of a chunk inside the file";
  EXPECT_TRUE(writeAt(MB, MB)) << "a whole chunk";
  // Also MB + 1 bytes, but from 2 MB to 3 MB + 1: the odd byte lies past the old end, so no
  // existing chunk is covered only in part.
  EXPECT_TRUE(writeAt(2 * MB, MB + 1)) << "a part of a chunk at the end";
}

TEST(VerifiedWrites, AReadBackThatDiffersFailsTheWrite) {
  struct Case {
    const char* name;
    std::uint64_t offset;
    std::uint32_t count;
    bool failsAtFlush;  // the bytes stay in the cache until the flush
  } cases[] = {
      {"a whole block", 0, MB, false},
      {"blocks and a tail", 0, 2 * MB + 10, true},
      {"a small change", 100, 10, true},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    // Folder, stack, fault layer and unit are made anew for each case, so no armed fault or cached
    // block carries over.
    TemporaryFolder folder;
    const std::string path = folder.Join("verified.bin");
    WriteFileBytes(path, RandomBytes(1000, 19));
    ScopedFileSystemStack stack;
    FaultFileLayer faults(stack);
    DiskUnit unit(path, TFILE_DISK_WRITE | TFILE_DISK_VERIFIED);
    ASSERT_NE(unit.Get(), nullptr);
    const std::vector<std::uint8_t> data = RandomBytes(test.count, 20);
    // A whole block is written and read back inside Write, so the fault must be armed before it.
    // In the other cases it is armed after Write, so that the flush's read-back takes it and not a
    // read made during the write.
    if (!test.failsAtFlush) faults.CorruptNthRead(1, 12345);
    bool written = IOStack::Write(unit.Get(), test.offset, data.data(), test.count);
    if (!test.failsAtFlush) {
      EXPECT_FALSE(written) << "the read-back differed";
      continue;
    }
    ASSERT_TRUE(written);
    faults.CorruptNthRead(1, 3);
    EXPECT_FALSE(IOStack::Flush(unit.Get())) << "the write-back's read-back differed";
    EXPECT_EQ(Kestrune::Debug::GetLastErrorCode(), Kestrune::Debug::ErrorWriteFailed);
    // The fault was meant for one read only, so the second attempt reads back what it wrote and
    // succeeds.
    EXPECT_TRUE(IOStack::Flush(unit.Get())) << "the block stayed dirty and goes down again";
  }
}

TEST(VerifiedWrites, ACloseWhoseLastWriteBackFailsVerificationFails) {
  TemporaryFolder folder;
  const std::string path = folder.Join("closing.bin");
  ScopedFileSystemStack stack;
  FaultFileLayer faults(stack);
  DiskUnit unit(path, TFILE_DISK_WRITE | TFILE_DISK_VERIFIED | TFILE_DISK_UNBUFFERED);
  ASSERT_NE(unit.Get(), nullptr);
  const std::vector<std::uint8_t> data = RandomBytes(5000, 21);
  // 5000 bytes are less than a block, so they stay in the cache and this write succeeds without
  // verification; the close is what sends them down.
  ASSERT_TRUE(IOStack::Write(unit.Get(), 0, data.data(), 5000));
  faults.CorruptNthRead(1, 0);
  // The failure comes from releasing the last reference, which is why Close returns that result
  // rather than the one of TFileCloseFile.
  EXPECT_FALSE(unit.Close());
}

}  // namespace
}  // namespace System_Vardo
