// Reading and writing on the host: the end of a file, sizes and positions, writes side by side through one
// handle, large writes far into a file, and a full disk.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "Source/Platform/HostFile/Test/HostFileTestSupport.h"

namespace {

using namespace Kestrune::HostFileTesting;

TEST_F(HostFile, EndOfFileCodes) {
  std::string path = Sandbox("ten");
  WriteFileText(path, "0123456789");
  FileHandle file = nullptr;
  ASSERT_TRUE(OpenPath(path.c_str(), ReadExisting, &file));
  struct Case {
    bool positioned;
    std::uint64_t offset;  // or the position set before Read
    bool result;
    std::uint32_t count;
    std::int32_t code;  // 0: unchanged
    std::string message;
  } cases[] = {
      {true, 0, true, 4, 0, ""},
      {true, 8, true, 2, 0, ""},
      {true, 10, true, 0, Kestrune::Debug::ErrorEndOfFile, "Win32 Read - End of File - " + Backslashed(path)},
      {true, 11, false, 0, Kestrune::Debug::ErrorReadFailed, "Win32 Read - " + Backslashed(path) + " 4 0"},
      {false, 6, true, 4, 0, ""},
      {false, 10, true, 0, Kestrune::Debug::ErrorEndOfFile, "Win32 Read - End of File - " + Backslashed(path)},
      {false, 20, false, 0, Kestrune::Debug::ErrorReadFailed, "Win32 Read - " + Backslashed(path) + " 4 0"},
  };
  for (const Case& c : cases) {
    SetLastErrorCode(Kestrune::Debug::ErrorNone);
    char buffer[4];
    std::uint32_t length = 4;
    bool result;
    if (c.positioned) {
      result = ReadAt(file, buffer, &length, c.offset);
    } else {
      ASSERT_TRUE(SetPosition(file, static_cast<std::int64_t>(c.offset), 0));
      result = Read(file, buffer, &length);
    }
    EXPECT_EQ(result, c.result) << c.offset;
    EXPECT_EQ(length, c.count) << c.offset;
    EXPECT_EQ(GetLastErrorCode(), c.code) << c.offset;
    if (!c.message.empty()) {
      EXPECT_EQ(NewestErrorMessage(), c.message);
    }
  }
  EXPECT_TRUE(Close(file));
}

TEST_F(HostFile, SizesPositionsAndFreeSpace) {
  FileHandle file = nullptr;
  ASSERT_TRUE(OpenPath(Sandbox("sized").c_str(), OpenRead | OpenWrite, &file));
  std::uint32_t length = 4;
  ASSERT_TRUE(Write(file, "abcd", &length));
  EXPECT_TRUE(SetSize(file, 10));
  std::uint64_t position = 0;
  EXPECT_TRUE(GetPosition(file, &position));
  EXPECT_EQ(position, 4u);  // SetSize leaves the position alone
  EXPECT_EQ(GetCachedFileInfo(file).size, 10u);
  EXPECT_TRUE(SetSize(file, 2));
  EXPECT_TRUE(SetPosition(file, -1, 2));
  EXPECT_TRUE(GetPosition(file, &position));
  EXPECT_EQ(position, 1u);
  EXPECT_FALSE(SetPosition(file, -5, 0));
  EXPECT_EQ(GetLastErrorCode(), Kestrune::Debug::ErrorFailed);
  EXPECT_TRUE(Flush(file));
  EXPECT_TRUE(Close(file));
  EXPECT_EQ(ReadFileText(Sandbox("sized")), "ab");

  EXPECT_GT(GetFreeSpace((Sandbox("not/yet/there") + "/file").c_str()), 0u);  // the path need not exist
  EXPECT_GT(GetFreeSpace("C:\\"), 0u);
  EXPECT_EQ(GetFreeSpace(""), 0u);
}

// Positioned writes through one handle may come from several threads at once (the header allows it):
// every byte lands, and the handle's information is refreshed after them.
TEST_F(HostFile, ConcurrentPositionedWritesThroughOneHandle) {
  constexpr std::size_t Writers = 8;
  constexpr std::size_t Slice = 64 * 1024;
  const std::vector<std::uint8_t> bytes = Kestrune::Testing::RandomBytes(Writers * Slice, 17);
  FileHandle file = nullptr;
  ASSERT_TRUE(OpenPath(Sandbox("shared").c_str(), OpenRead | OpenWrite, &file));
  EXPECT_EQ(GetCachedFileInfo(file).size, 0u);
  std::vector<std::thread> writers;
  std::vector<char> written(Writers, 0);
  for (std::size_t writer = 0; writer < Writers; ++writer) {
    writers.emplace_back([&, writer] {
      // Small pieces, interleaved with the other writers', in reverse order within the slice.
      bool ok = true;
      for (std::size_t piece = Slice; piece > 0 && ok; piece -= 4096) {
        const std::uint64_t offset = writer * Slice + piece - 4096;
        std::uint32_t length = 4096;
        ok = WriteAt(file, bytes.data() + offset, &length, offset) && length == 4096;
      }
      written[writer] = ok ? 1 : 0;
    });
  }
  for (std::thread& writer : writers) writer.join();
  EXPECT_EQ(written, std::vector<char>(Writers, 1));
  EXPECT_EQ(GetCachedFileInfo(file).size, bytes.size());
  EXPECT_TRUE(Close(file));
  EXPECT_EQ(ReadFileBytes(Sandbox("shared")), bytes);
}

// A file written on past 64 MiB takes its large whole-block writes there past the cache; whatever the
// writes' alignment and size, and with the cache's writes over them, the file reads back as written.
TEST_F(HostFile, LargeWritesFarIntoAFileReadBackAsWritten) {
  constexpr std::uint64_t Far = std::uint64_t{64} << 20;
  constexpr std::uint32_t MiB = 1u << 20;
  struct Write {
    std::uint64_t offset;  // from Far
    std::uint32_t length;
  } writes[] = {
      {0, 4 * MiB + 100},          // whole blocks, then a tail of less than one
      {4 * MiB + 100, 300'000},    // from within a block
      {8 * MiB, 17 * MiB + 4096},  // more than one go of the aligned buffer
      {MiB + 7, 10},               // a small write over bytes written past the cache
      {12 * MiB, 2 * MiB},         // again over them, in whole blocks
  };
  const std::size_t span = 25 * MiB + 4096;
  const std::vector<std::uint8_t> source = Kestrune::Testing::RandomBytes(span, 23);
  std::vector<std::uint8_t> expected(span, 0);
  FileHandle file = nullptr;
  ASSERT_TRUE(OpenPath(Sandbox("far").c_str(), OpenRead | OpenWrite, &file));
  std::uint8_t turn = 0;
  for (const Write& w : writes) {
    std::vector<std::uint8_t> bytes(source.begin() + w.offset, source.begin() + w.offset + w.length);
    for (std::uint8_t& byte : bytes) byte ^= turn;  // each write its own bytes
    ++turn;
    std::copy(bytes.begin(), bytes.end(), expected.begin() + w.offset);
    std::uint32_t length = w.length;
    EXPECT_TRUE(WriteAt(file, bytes.data(), &length, Far + w.offset)) << w.offset;
    EXPECT_EQ(length, w.length) << w.offset;
  }
  std::vector<std::uint8_t> read(span);
  std::uint32_t length = static_cast<std::uint32_t>(span);
  EXPECT_TRUE(ReadAt(file, read.data(), &length, Far));
  EXPECT_EQ(length, span);
  EXPECT_TRUE(read == expected) << "read through the writing handle";
  EXPECT_TRUE(Close(file));
  ASSERT_TRUE(OpenPath(Sandbox("far").c_str(), ReadExisting, &file));
  std::fill(read.begin(), read.end(), 0);
  length = static_cast<std::uint32_t>(span);
  EXPECT_TRUE(ReadAt(file, read.data(), &length, Far));
  EXPECT_TRUE(read == expected) << "read after the close";
  EXPECT_TRUE(Close(file));
}

TEST_F(HostFile, GrowingPastTheFreeSpaceFailsAsDiskFull) {
  if (SmallVolume() == nullptr) return RunOnSmallVolume();
  std::string path = std::string(SmallVolume()) + "/full";
  WriteFileText(path, "");
  std::uint64_t free = GetFreeSpace(path.c_str());
  ASSERT_GT(free, 0u);
  FileHandle file = nullptr;
  ASSERT_TRUE(OpenPath(path.c_str(), OpenWrite | OpenExisting, &file));
  EXPECT_FALSE(SetSize(file, free + (std::uint64_t{1} << 20)));
  EXPECT_EQ(GetLastErrorCode(), Kestrune::Debug::ErrorDiskFull);
  EXPECT_TRUE(SetSize(file, free / 2)) << "what fits still fits";
  EXPECT_TRUE(Close(file));
}

}  // namespace
