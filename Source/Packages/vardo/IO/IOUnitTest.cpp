// The IO stack cache and the loose units: disk files and memory blocks opened as IO units.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "Source/Packages/vardo/IO/internal/IOStack.h"
#include "Source/Packages/vardo/IO/IOUnit.h"
#include "Source/Packages/vardo/TFile.h"
#include "Source/System/Debug/ErrorRecord.h"
#include "Source/System/String/Buffers.h"
#include "Tests/Support/FileContents.h"
#include "Tests/Support/TemporaryFolder.h"

namespace System_Vardo {
namespace {

using Kestrune::String::DynamicBuffer;
using Kestrune::Testing::TemporaryFolder;

// The templates of a stack, top first.
std::vector<const IOStackLayer*> LayersOf(const IOStackLayer* top) {
  // The walk compares the `identity` of each layer, not its own address, so a built stack can be
  // checked against the global templates. The null that ends `next` ends the list, and a null top
  // gives an empty one.
  std::vector<const IOStackLayer*> layers;
  for (; top != nullptr; top = top->next) layers.push_back(top->identity);
  return layers;
}

// Each flag set is built once and then asked for again. The source layers exclude one another:
// archive file wins over base file, memory wins over base file, and NullIOLayer closes every stack
// in the table.
TEST(IOStackManager, BuildsTheLayersOfAFlagSetInOrder) {
  struct Case {
    std::uint32_t flags;
    std::vector<const IOStackLayer*> layers;  // top first
    // The top layer gathers the bits of the layers really built, not of the flags asked for. Base
    // file with locking gives 0x1 | 0x10 = 0x11, while base file with archive file gives only 0x2,
    // because the base file layer is left out.
    std::uint32_t topFlags;
  } cases[] = {
      {0, {&NullIOLayer}, 0},
      {IOLayerAlignUnit, {&NullIOLayer}, 0},  // the block cache comes only with verified writes
      {IOLayerBaseFile, {&BaseFileIOLayer, &NullIOLayer}, 0x1},
      {IOLayerBaseFile | IOLayerArchiveFile, {&ArchiveFileIOLayer, &NullIOLayer}, 0x2},
      {IOLayerMemory | IOLayerBaseFile, {&MemoryIOLayer, &NullIOLayer}, 0x4},
      {IOLayerBaseFile | IOLayerLocking, {&LockingIOLayer, &BaseFileIOLayer, &NullIOLayer}, 0x11},
      {IOLayerArchiveFile | IOLayerLocking, {&LockingIOLayer, &ArchiveFileIOLayer, &NullIOLayer}, 0x12},
      {IOLayerArchiveFile | IOLayerFileChecksum, {&FileChecksumIOLayer, &ArchiveFileIOLayer, &NullIOLayer}, 0xA},
      {IOLayerBaseFile | IOLayerUnbuffered | IOLayerAlignUnit,
       {&UnbufferedIOLayer, &BaseFileIOLayer, &NullIOLayer},
       0x41},  // the block cache comes only with verified writes
      {IOLayerBaseFile | IOLayerWriteVerify,
       {&IOAlignUnit, &WriteVerifyIOLayer, &BaseFileIOLayer, &NullIOLayer},
       0x181},  // the cache carries its own bit
      {IOLayerBaseFile | IOLayerLocking | IOLayerUnbuffered | IOLayerAlignUnit | IOLayerWriteVerify,
       {&LockingIOLayer, &IOAlignUnit, &WriteVerifyIOLayer, &UnbufferedIOLayer, &BaseFileIOLayer, &NullIOLayer},
       0x1D1},
      {IOLayerMD5Chunk, {&MD5ChunkIOLayer, &NullIOLayer}, 0x4000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags);
    IOStackLayer* top = IOStackManager::GetStack(c.flags);
    // An assertion that ends the test here, since the checks below dereference `top`.
    ASSERT_NE(top, nullptr);
    EXPECT_EQ(LayersOf(top), c.layers);
    EXPECT_EQ(top->flags, c.topFlags);
    EXPECT_EQ(IOStackManager::GetStack(c.flags), top) << "the stack is cached";
  }
}

// The table above has no memory stack with locking, so that test does not build this one
// beforehand and the threads can race to create it.
TEST(IOStackManager, ThreadsAskingForANewFlagSetShareOneStack) {
  constexpr int ThreadCount = 8;
  // Sized before the threads start: each thread writes only its own element and the vector never
  // reallocates, so the results need no lock.
  std::vector<IOStackLayer*> stacks(ThreadCount);
  std::vector<std::thread> threads;
  for (int i = 0; i < ThreadCount; ++i) {
    // `i` is captured by value because the loop goes on changing it while the thread runs.
    threads.emplace_back([&stacks, i] { stacks[i] = IOStackManager::GetStack(IOLayerMemory | IOLayerLocking); });
  }
  // All threads must be joined before `stacks` is read.
  for (std::thread& thread : threads) thread.join();
  ASSERT_NE(stacks[0], nullptr);
  for (IOStackLayer* stack : stacks) EXPECT_EQ(stack, stacks[0]);
}

TEST(IOStackManager, ShutdownFreesTheStacksAndAStartAgainBuildsNewOnes) {
  ASSERT_NE(IOStackManager::GetStack(IOLayerBaseFile), nullptr);
  IOStackManager::Shutdown();
  // The old pointer is not compared with the new one, since an allocator may hand out the same
  // address again. The identity of the rebuilt layer is checked instead.
  IOStackLayer* rebuilt = IOStackManager::GetStack(IOLayerBaseFile);
  ASSERT_NE(rebuilt, nullptr);
  EXPECT_EQ(rebuilt->identity, &BaseFileIOLayer);
}

// Reads the whole unit through its stack.
std::vector<std::uint8_t> ReadAll(IOUnit* unit) {
  // Non-fatal expectations are used because gtest's ASSERT macros need a function returning void.
  // The read passes no count out, so a short read makes it fail instead of leaving zeros at the
  // end.
  std::uint64_t size = 0;
  EXPECT_TRUE(IOStack::GetSize(unit, &size));
  std::vector<std::uint8_t> bytes(size);
  EXPECT_TRUE(IOStack::Read(unit, 0, bytes.data(), static_cast<std::uint32_t>(size)));
  return bytes;
}

TEST(DiskFileUnit, ReadsALooseFileWithAndWithoutLocking) {
  TemporaryFolder folder;
  std::string path = folder.Join("loose.bin");
  std::vector<std::uint8_t> contents = Kestrune::Testing::RandomBytes(10000, 7);
  Kestrune::Testing::WriteFileBytes(path, contents);
  for (std::uint32_t flags : {0u, std::uint32_t{TFILE_DISK_LOCKING}}) {
    SCOPED_TRACE(flags);
    HTFILE* file = nullptr;
    ASSERT_TRUE(TFileOpenDiskFile(path.c_str(), flags, nullptr, nullptr, &file));
    IOUnit* unit = file->Unit();
    EXPECT_EQ(unit->entry.fileSize, contents.size());
    EXPECT_EQ(unit->entry.storedSize, contents.size());
    EXPECT_STREQ(file->GetName(), path.c_str());
    EXPECT_EQ(ReadAll(unit), contents);

    std::uint8_t byte = 0;
    // Starts at 99 so that the zero expected below must have been stored by the read itself.
    std::uint32_t delivered = 99;
    EXPECT_TRUE(IOStack::Read(unit, contents.size(), &byte, 1, &delivered)) << "a read at the end delivers nothing";
    EXPECT_EQ(delivered, 0u);
    // The end is an allowed offset and the byte after it is not: with 10000 bytes, offset 10000
    // succeeds with nothing delivered and 10001 fails.
    EXPECT_FALSE(IOStack::Read(unit, contents.size() + 1, &byte, 1, &delivered)) << "a read beyond the end fails";
    EXPECT_FALSE(IOStack::Write(unit, 0, &byte, 1)) << "opened for reading only";
    EXPECT_TRUE(TFileCloseFile(file));
  }
}

TEST(DiskFileUnit, OpensTheAlternativeNameWhenGiven) {
  TemporaryFolder folder;
  Kestrune::Testing::WriteFileText(folder.Join("real.txt"), "real");
  HTFILE* file = nullptr;
  // The first name does not exist on disk, so the open can succeed only through the alternative
  // one.
  ASSERT_TRUE(
      TFileOpenDiskFile(folder.Join("missing.txt").c_str(), 0, folder.Join("real.txt").c_str(), nullptr, &file));
  EXPECT_EQ(file->GetFileSize(), 4u);
  EXPECT_TRUE(TFileCloseFile(file));
}

TEST(DiskFileUnit, AMissingFileGivesNoHandle) {
  TemporaryFolder folder;
  // A non-null starting value that must never be dereferenced; it shows that a failed open itself
  // sets the handle to null.
  HTFILE* file = reinterpret_cast<HTFILE*>(1);
  EXPECT_FALSE(TFileOpenDiskFile(folder.Join("missing.bin").c_str(), 0, nullptr, nullptr, &file));
  EXPECT_EQ(file, nullptr);
}

TEST(DiskFileUnit, WritesSizesAndFlushesAWritableFile) {
  TemporaryFolder folder;
  std::string path = folder.Join("written.bin");
  HTFILE* file = nullptr;
  ASSERT_TRUE(TFileOpenDiskFile(path.c_str(), TFILE_DISK_WRITE, nullptr, nullptr, &file)) << "created when missing";
  IOUnit* unit = file->Unit();
  std::vector<std::uint8_t> data = Kestrune::Testing::RandomBytes(3000, 3);
  // Two adjoining writes, 0 to 2000 and 2000 to 3000, must read back as one run of 3000 bytes.
  ASSERT_TRUE(IOStack::Write(unit, 0, data.data(), 2000));
  ASSERT_TRUE(IOStack::Write(unit, 2000, data.data() + 2000, 1000));
  ASSERT_TRUE(IOStack::Flush(unit));
  EXPECT_EQ(ReadAll(unit), data);
  ASSERT_TRUE(IOStack::SetSize(unit, 1000));
  std::uint64_t size = 0;
  ASSERT_TRUE(IOStack::GetSize(unit, &size));
  EXPECT_EQ(size, 1000u);
  EXPECT_TRUE(TFileCloseFile(file));
  // Checked after the close and from the path, not through the unit, so it proves what reached the
  // disk: the first 1000 of the 3000 bytes.
  EXPECT_EQ(Kestrune::Testing::ReadFileBytes(path), std::vector<std::uint8_t>(data.begin(), data.begin() + 1000));
}

TEST(DiskFileUnit, CreateReplacesOnlyWhenAsked) {
  TemporaryFolder folder;
  std::string path = folder.Join("created.bin");
  Kestrune::Testing::WriteFileText(path, "old contents");
  HTFILE* file = nullptr;
  EXPECT_FALSE(TFileCreateDiskFile(path.c_str(), 0, 0, 0, &file)) << "an existing file without replace";
  EXPECT_EQ(file, nullptr);
  // The refused call above must leave the file in place; only the replace flag allows the old
  // twelve bytes to go.
  ASSERT_TRUE(TFileCreateDiskFile(path.c_str(), TFILE_CREATE_REPLACE | TFILE_CREATE_LOCKING, 0, 0, &file));
  EXPECT_EQ(file->GetFileSize(), 0u) << "replaced";
  ASSERT_TRUE(IOStack::Write(file->Unit(), 0, "new", 3));
  EXPECT_TRUE(TFileCloseFile(file));
  EXPECT_EQ(Kestrune::Testing::ReadFileBytes(path), (std::vector<std::uint8_t>{'n', 'e', 'w'}));
}

TEST(DiskFileUnit, ReopenKeepsTheData) {
  TemporaryFolder folder;
  std::string path = folder.Join("reopened.bin");
  Kestrune::Testing::WriteFileText(path, "stays");
  HTFILE* file = nullptr;
  ASSERT_TRUE(TFileOpenDiskFile(path.c_str(), TFILE_DISK_WRITE, nullptr, nullptr, &file));
  // The reopen must not truncate the writable file, and the same unit must go on reading from it.
  ASSERT_TRUE(IOStack::ReopenBackingFile(file->Unit()));
  EXPECT_EQ(ReadAll(file->Unit()), (std::vector<std::uint8_t>{'s', 't', 'a', 'y', 's'}));
  EXPECT_TRUE(TFileCloseFile(file));
}

TEST(MemoryUnit, AnOwnedBufferStartsAt32768ZeroBytesAndGrowsWithWrites) {
  HTFILE* file = nullptr;
  ASSERT_TRUE(TFileOpenMemoryIOUnit(&file, nullptr));
  IOUnit* unit = file->Unit();
  EXPECT_EQ(ReadAll(unit), std::vector<std::uint8_t>(32768, 0));
  // The write starts beyond the initial 32768 bytes, so the buffer has to grow: 40000 + 4 = 40004,
  // with no rounding up.
  ASSERT_TRUE(IOStack::Write(unit, 40000, "tail", 4));
  std::uint64_t size = 0;
  ASSERT_TRUE(IOStack::GetSize(unit, &size));
  EXPECT_EQ(size, 40004u) << "grows to exactly the write's end";
  EXPECT_TRUE(TFileCloseFile(file));
}

TEST(MemoryUnit, ReadsAndWritesTheCallersBufferAndLeavesItToTheCaller) {
  DynamicBuffer buffer;
  // The capacity of the caller's buffer, here 8, serves as the size of the unit.
  ASSERT_TRUE(buffer.SetCapacity(8));
  std::memcpy(buffer.Data(), "abcdefgh", 8);
  HTFILE* file = nullptr;
  ASSERT_TRUE(TFileOpenMemoryIOUnit(&file, &buffer));
  IOUnit* unit = file->Unit();
  char out[8] = {};
  std::uint32_t delivered = 0;
  // Eight bytes are asked at offset 6 of 8, which leaves 8 - 6 = 2 to deliver.
  ASSERT_TRUE(IOStack::Read(unit, 6, out, 8, &delivered));
  EXPECT_EQ(delivered, 2u) << "cut to the bytes left";
  EXPECT_EQ(std::string(out, 2), "gh");
  ASSERT_TRUE(IOStack::Read(unit, 8, out, 8, &delivered));
  EXPECT_EQ(delivered, 0u) << "a read at the capacity delivers nothing";
  EXPECT_FALSE(IOStack::Read(unit, 9, out, 1, &delivered)) << "beyond the capacity";
  ASSERT_TRUE(IOStack::Write(unit, 2, "XY", 2));
  // The write has turned the buffer into "abXYefgh"; the cut to 5 shrinks the caller's own buffer
  // and keeps "abXYe".
  ASSERT_TRUE(IOStack::SetSize(unit, 5));
  EXPECT_TRUE(TFileCloseFile(file));
  ASSERT_EQ(buffer.Capacity(), 5u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer.Data()), 5), "abXYe");
}

TEST(MemoryUnit, RefusesOffsetsOf4GiBAndMore) {
  HTFILE* file = nullptr;
  ASSERT_TRUE(TFileOpenMemoryIOUnit(&file, nullptr));
  std::uint8_t byte = 0;
  std::uint32_t delivered = 0;
  EXPECT_FALSE(IOStack::Read(file->Unit(), std::uint64_t{1} << 32, &byte, 1, &delivered));
  // The end of a write counts as well as its start: 0xFFFFFFFF still fits in 32 bits, but one byte
  // there ends at exactly 4 GiB.
  EXPECT_FALSE(IOStack::Write(file->Unit(), 0xFFFFFFFFu, &byte, 1));
  EXPECT_FALSE(IOStack::SetSize(file->Unit(), std::uint64_t{1} << 32));
  EXPECT_TRUE(TFileCloseFile(file));
}

TEST(ShortRead, FailsWithoutACountOutAndSucceedsWithOne) {
  DynamicBuffer buffer;
  ASSERT_TRUE(buffer.SetCapacity(10));
  std::memset(buffer.Data(), 'a', 10);
  HTFILE* file = nullptr;
  ASSERT_TRUE(TFileOpenMemoryIOUnit(&file, &buffer));
  char out[16];
  // Only 10 - 4 = 6 of the 16 bytes exist. Without a count out the caller could not learn that, so
  // the read has to fail.
  EXPECT_FALSE(IOStack::Read(file->Unit(), 4, out, 16)) << "a truncated source must not pass for the bytes asked";
  EXPECT_EQ(Kestrune::Debug::GetLastErrorCode(), 38);
  std::uint32_t delivered = 0;
  // The same read succeeds once the caller takes the count and can see the 6 bytes for itself.
  EXPECT_TRUE(IOStack::Read(file->Unit(), 4, out, 16, &delivered));
  EXPECT_EQ(delivered, 6u);
  EXPECT_TRUE(TFileCloseFile(file));
}

TEST(IOUnit, TheLastReferenceClosesTheUnit) {
  DynamicBuffer buffer;
  HTFILE* file = nullptr;
  ASSERT_TRUE(TFileOpenMemoryIOUnit(&file, &buffer));
  // The copy holds its own reference to the unit, so closing `file` drops one of two and the unit
  // stays open.
  HTFILE copy(*file);
  EXPECT_TRUE(TFileCloseFile(file));
  // The buffer starts empty, and the write of 10 characters, without the terminator, grows it to
  // 10.
  EXPECT_TRUE(IOStack::Write(copy.Unit(), 0, "still open", 10)) << "the copy keeps the unit alive";
  // Drops the last reference. The buffer belongs to the test and outlives the unit, so its
  // capacity can still be read afterwards.
  copy.Clear();
  EXPECT_EQ(buffer.Capacity(), 10u);
}

}  // namespace
}  // namespace System_Vardo
