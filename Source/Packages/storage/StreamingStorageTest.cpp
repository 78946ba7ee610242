/*
 * Runs the range functions against a fake storage, with real files in a temporary folder and the
 * test streaming layer on the file-system stack. Most tests start from StreamedFile, whose local
 * copy differs from the remote bytes in one place, so a read shows whether a block came from disk
 * or was fetched. The tests then mark ranges missing or available, change how the fake fetches,
 * and check the bytes, the presence answers and the count of fetched blocks.
 */
#include <gtest/gtest.h>

#include "Source/Packages/storage/StreamingStorage.h"
#include "Source/Packages/storage/Test/TestStorage.h"
#include "Source/System/File/File.h"
#include "Tests/Support/FaultFileLayer.h"
#include "Tests/Support/FileContents.h"
#include "Tests/Support/TemporaryFolder.h"

namespace Kestrune::Streaming {
namespace {

using Storage::Testing::TestPartialFile;
using Storage::Testing::TestStreamingLayer;
using Storage::Testing::TestStreamingStorage;
using Testing::ReadFileBytes;
using Testing::TemporaryFolder;

constexpr std::uint32_t ReadMode = File::OpenRead | File::OpenShareRead | File::OpenExisting;

// A streamed file of 10000 bytes in blocks of 1000 whose local copy has block 3 damaged.
struct StreamedFile {
  // Members are destroyed in reverse order after the destructor body has closed the file: the
  // storage goes first, then the stack, and the folder last, when nothing needs its files any
  // more.
  TemporaryFolder folder;
  Testing::ScopedFileSystemStack stack;
  TestStreamingStorage storage;
  std::string path = folder.Join("data.bin");
  std::vector<std::uint8_t> remote = Testing::RandomBytes(10000, 7);
  TestPartialFile* partial = nullptr;
  File::FileHandle file = nullptr;

  StreamedFile() {
    std::vector<std::uint8_t> local = remote;
    // Flipping every bit guarantees a byte that differs from the remote one, whatever the random
    // value is.
    local[3500] ^= 0xFF;
    Testing::WriteFileBytes(path, local);
    // The path must be registered and the layer pushed before the open, because the layer looks
    // the record up while the file is being opened.
    partial = storage.AddFile(path, remote, 1000);
    stack.Push(TestStreamingLayer);
    EXPECT_TRUE(File::OpenPath(path.c_str(), ReadMode, &file));
  }
  ~StreamedFile() {
    if (file != nullptr) {
      EXPECT_TRUE(File::Close(file));
    }
  }
  std::uint8_t ByteAt(std::uint64_t offset) {
    std::uint8_t byte = 0;
    EXPECT_TRUE(File::ReadAtCompat(&byte, file, offset, 1));
    return byte;
  }
};

// No storage is installed and no layer pushed, so the handle has no record: questions count the
// range as present, while requests to change or fetch it fail.
TEST(StreamingStorage, WithoutStorageEveryRangeIsAvailable) {
  TemporaryFolder folder;
  std::string path = folder.Join("plain.bin");
  Testing::WriteFileText(path, "plain");
  File::FileHandle file = nullptr;
  ASSERT_TRUE(File::OpenPath(path.c_str(), ReadMode, &file));
  EXPECT_FALSE(IsStreamingEnabled());
  EXPECT_TRUE(IsRangeAvailable(file, 0, 5));
  EXPECT_EQ(IsFileRangeAvailable(path.c_str(), 0, 5), 1);
  EXPECT_EQ(IsFileRangeAvailable(nullptr, 0, 5), -1);
  // A file that carries no storage record can be neither marked nor fetched.
  EXPECT_FALSE(MarkRangeMissing(file, 0, 5));
  EXPECT_FALSE(MarkRangeAvailable(file, 0, 5));
  EXPECT_FALSE(FetchRange(file, 0, 5));
  EXPECT_FALSE(FetchRangeAndWait(file, 0, 5));
  EXPECT_FALSE(IsWritableStorageFile(file));
  EXPECT_TRUE(File::Close(file));
}

TEST(StreamingStorage, MarkedRangeIsFetchedAgainOnRead) {
  StreamedFile streamed;
  ASSERT_NE(streamed.file, nullptr);
  ASSERT_NE(streamed.file->storageFile, nullptr);
  EXPECT_TRUE(IsStreamingEnabled());
  EXPECT_TRUE(IsWritableStorageFile(streamed.file));
  EXPECT_NE(streamed.ByteAt(3500), streamed.remote[3500]);  // the damaged local byte

  // Bytes 3400 to 3599 lie in block 3, and marking works on whole blocks, so all of 3000 to 3999
  // becomes missing. That is why byte 3999 is reported absent below.
  ASSERT_TRUE(MarkRangeMissing(streamed.file, 3400, 200));
  EXPECT_FALSE(IsRangeAvailable(streamed.file, 3000, 1000));
  EXPECT_EQ(IsFileRangeAvailable(streamed.path.c_str(), 3999, 1), 0);
  EXPECT_TRUE(IsRangeAvailable(streamed.file, 0, 3000));
  EXPECT_TRUE(IsRangeAvailable(streamed.file, 3000, 0));

  // The read itself triggers the fetch: the layer prepares the range before it lets the read
  // through.
  EXPECT_EQ(streamed.ByteAt(3500), streamed.remote[3500]);
  EXPECT_EQ(streamed.partial->FetchedBlocks(), 1u);
  EXPECT_EQ(IsFileRangeAvailable(streamed.path.c_str(), 3000, 1000), 1);
  // The fetched block landed in the partial file itself.
  EXPECT_EQ(ReadFileBytes(streamed.path), streamed.remote);
}

TEST(StreamingStorage, BlocksMarkedAvailableAreNeverFetched) {
  StreamedFile streamed;
  ASSERT_TRUE(MarkRangeMissing(streamed.file, 2000, 3000));
  // Blocks 3 and 4 whole, half of block 2.
  ASSERT_TRUE(MarkRangeAvailable(streamed.file, 2500, 2500));
  // Block 2 covers 2000 to 2999, but only its bytes from 2500 on were marked, so it stays missing.
  EXPECT_FALSE(IsRangeAvailable(streamed.file, 2000, 1000));
  EXPECT_TRUE(IsRangeAvailable(streamed.file, 3000, 2000));
  EXPECT_NE(streamed.ByteAt(3500), streamed.remote[3500]);  // read as the local copy has it
  EXPECT_EQ(streamed.partial->FetchedBlocks(), 0u);
  // 9000 + 1001 is 10001, one byte more than the file has.
  EXPECT_FALSE(MarkRangeAvailable(streamed.file, 9000, 1001));  // past the end
  streamed.partial->SetReadOnly(true);
  EXPECT_FALSE(MarkRangeAvailable(streamed.file, 2000, 1000));
  EXPECT_FALSE(IsRangeAvailable(streamed.file, 2000, 1000));
}

TEST(StreamingStorage, FetchRangeAndWaitWaitsForQueuedBlocks) {
  StreamedFile streamed;
  // Requests now only report Queued, and the fetch happens in the wait; this separates FetchRange
  // from FetchRangeAndWait.
  streamed.partial->SetFetchOnWait(true);
  ASSERT_TRUE(MarkRangeMissing(streamed.file, 2000, 3000));
  EXPECT_TRUE(FetchRange(streamed.file, 2000, 3000));  // queued, not fetched
  EXPECT_EQ(streamed.partial->FetchedBlocks(), 0u);
  EXPECT_TRUE(FetchRangeAndWait(streamed.file, 2000, 3000));
  // Bytes 2000 to 4999 are blocks 2, 3 and 4.
  EXPECT_EQ(streamed.partial->FetchedBlocks(), 3u);
  EXPECT_TRUE(IsRangeAvailable(streamed.file, 2000, 3000));
  EXPECT_TRUE(FetchRangeAndWait(streamed.file, 2000, 3000));  // present at once
}

TEST(StreamingStorage, RefusedAndFailedRanges) {
  StreamedFile streamed;
  EXPECT_FALSE(FetchRange(streamed.file, 20000, 10));  // outside the file
  ASSERT_TRUE(MarkRangeMissing(streamed.file, 0, 10));
  streamed.partial->SetServerAvailable(false);
  // The request is refused at once, so the call returns without waiting.
  EXPECT_FALSE(FetchRangeAndWait(streamed.file, 0, 10));
  std::uint8_t byte = 0;
  EXPECT_FALSE(File::ReadAtCompat(&byte, streamed.file, 0, 1));
  streamed.partial->SetReadOnly(true);
  EXPECT_FALSE(IsWritableStorageFile(streamed.file));
  EXPECT_FALSE(MarkRangeMissing(streamed.file, 100, 10));
}

TEST(StreamingStorage, UnreadableBlocksFailUntilFetchedAgain) {
  StreamedFile streamed;
  // One byte is enough to make the whole of block 5 unreadable, so the read at 5100 fails while
  // block 6 still reads.
  streamed.partial->MakeUnreadable(5000, 1);
  std::uint8_t byte = 0;
  EXPECT_FALSE(File::ReadAtCompat(&byte, streamed.file, 5100, 1));
  EXPECT_TRUE(File::ReadAtCompat(&byte, streamed.file, 6000, 1));
  // Marking the block missing sends the next read down the fetch path, which rewrites the block
  // and clears its unreadable state.
  ASSERT_TRUE(MarkRangeMissing(streamed.file, 5000, 1));
  EXPECT_EQ(streamed.ByteAt(5100), streamed.remote[5100]);
}

}  // namespace
}  // namespace Kestrune::Streaming
