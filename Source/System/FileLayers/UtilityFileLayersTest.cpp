/*
 * The throttle's bookkeeping is tested on its own with invented durations, so those checks depend
 * on no clock. The layers are tested by pushing them on a scoped stack over a temporary folder and
 * calling the ordinary file functions. For the read-only layer, the result and error code of each
 * call are checked first, and then the disk is looked at directly to see that nothing changed.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <filesystem>
#include <string>

#include "Source/System/Debug/ErrorRecord.h"
#include "Source/System/File/File.h"
#include "Source/System/FileLayers/internal/UtilityFileLayers.h"
#include "Source/System/Memory/StackedAllocator.h"
#include "Tests/Support/FaultFileLayer.h"
#include "Tests/Support/FileContents.h"
#include "Tests/Support/TemporaryFolder.h"

namespace {

namespace fs = std::filesystem;
using namespace Kestrune::File;
using Kestrune::Debug::GetLastErrorCode;
using Kestrune::Testing::ReadFileText;
using Kestrune::Testing::ScopedFileSystemStack;
using Kestrune::Testing::TemporaryFolder;

TEST(ReadThrottle, BooksTheDebtOfEachRead) {
  constexpr std::int64_t Millisecond = 1'000'000;
  ReadThrottle throttle;
  // 56888 bytes take a second; read in 1 ms they leave 999 ms to sleep.
  EXPECT_EQ(throttle.Account(56888, Millisecond), 999u);
  // 1,000 ms owed less the 1 ms taken is a whole number of milliseconds, so nothing is left over.
  EXPECT_EQ(throttle.Debt(), 0);
  // 568 bytes are 9.98 ms: below the threshold, kept as debt.
  EXPECT_EQ(throttle.Account(568, 0), 0u);
  // 568 bytes come to about 9,984,500 ns, just short of the 10,000,000 that must be passed before
  // a sleep.
  EXPECT_GT(throttle.Debt(), 9 * Millisecond);
  // A slow read pays the debt back, and credit stops at one second ahead.
  EXPECT_EQ(throttle.Account(0, 5'000 * Millisecond), 0u);
  // Five seconds against a debt of under 10 ms would leave almost five seconds of credit; it is
  // cut to one.
  EXPECT_EQ(throttle.Debt(), -ReadThrottle::MaxCreditNanoseconds);
  // Only whole milliseconds are slept; the rest stays.
  ReadThrottle fresh;
  // A new throttle is needed because the first one now holds a second of credit, which would
  // swallow this read.
  EXPECT_EQ(fresh.Account(683, 0), 12u);  // 12.006 ms
  EXPECT_EQ(fresh.Debt(), 6046);
}

TEST(ReadThrottleLayer, PassesDataThrough) {
  TemporaryFolder folder;
  std::string path = folder.Join("data");
  Kestrune::Testing::WriteFileText(path, "throttled bytes");
  ScopedFileSystemStack stack;
  ASSERT_TRUE(stack.Push(ReadThrottleFileSystemLayer));
  FileHandle file = nullptr;
  ASSERT_TRUE(OpenPath(path.c_str(), OpenRead | OpenExisting, &file));
  char buffer[32] = {};
  // The two reads ask for 14 bytes in all, about a quarter of a millisecond of debt, so on their
  // own they cause no sleep.
  std::uint32_t length = 9;
  ASSERT_TRUE(Read(file, buffer, &length));
  EXPECT_EQ(std::string(buffer, length), "throttled");
  length = 5;
  // Offset 10 is the "b" of "bytes", and the five bytes run exactly to the end of the file.
  ASSERT_TRUE(ReadAt(file, buffer, &length, 10));
  EXPECT_EQ(std::string(buffer, length), "bytes");
  EXPECT_TRUE(Close(file));
}

// Each test gets a folder holding one file and one subfolder, both made before the read-only layer
// is pushed. If the push fails, the fatal assertion in SetUp keeps the test body from running.
class ReadOnlyLayer : public ::testing::Test {
 protected:
  void SetUp() override {
    Kestrune::Testing::WriteFileText(file_, "original");
    fs::create_directory(folder_.Join("dir"));
    ASSERT_TRUE(stack_.Push(ReadOnlyFileSystemLayer::Build()));
  }

  // Must stay ahead of file_ and dir_, whose initialisers use it. Being first it is also destroyed
  // last, after the stack.
  TemporaryFolder folder_;
  std::string file_ = folder_.Join("file.txt");
  std::string dir_ = folder_.Join("dir");
  ScopedFileSystemStack stack_;
};

TEST_F(ReadOnlyLayer, ReadsAndQueriesPass) {
  void* block = nullptr;
  std::uint32_t size = 0;
  ASSERT_TRUE(ReadFileToBuffer(file_.c_str(), &block, &size));
  EXPECT_EQ(std::string(static_cast<char*>(block), size), "original");
  Kestrune::Memory::Free(block, 0, __FILE__, __LINE__, "");
  EXPECT_TRUE(IsFile(file_.c_str()));
  EXPECT_TRUE(IsDirectory(dir_.c_str()));
  // A plain open of a missing file would create it; here it fails.
  FileHandle file = nullptr;
  EXPECT_FALSE(OpenPath(folder_.Join("new").c_str(), OpenRead, &file));
  // Asks the disk directly, past the stack, that the failed open left no file behind.
  EXPECT_FALSE(fs::exists(folder_.Join("new")));
}

TEST_F(ReadOnlyLayer, EveryChangeIsRefused) {
  FileHandle reading = nullptr;
  // An open with OpenExisting is allowed, and the write and set-size cases need a valid handle, so
  // that the refusal is the layer's and not due to a bad one.
  ASSERT_TRUE(OpenPath(file_.c_str(), OpenRead | OpenExisting, &reading));
  // Shared by the move, copy and create-folder cases, so a single check at the end covers all
  // three.
  std::string other = folder_.Join("other");
  struct Case {
    const char* what;
    // The calls capture the test's locals by reference and so must run inside this test.
    std::function<bool()> call;
    std::int32_t code;
  } cases[] = {
      {"open for writing",
       [&] {
         FileHandle f;
         return OpenPath(file_.c_str(), OpenWrite | OpenExisting, &f);
       },
       Kestrune::Debug::ErrorOpenFailed},
      {"truncating open",
       [&] {
         FileHandle f;
         return OpenPath(file_.c_str(), OpenRead | OpenCreateAlways, &f);
       },
       Kestrune::Debug::ErrorOpenFailed},
      {"write",
       [&] {
         std::uint32_t n = 1;
         return Write(reading, "x", &n);
       },
       Kestrune::Debug::ErrorWriteFailed},
      {"write at",
       [&] {
         std::uint32_t n = 1;
         return WriteAt(reading, "x", &n, 0);
       },
       Kestrune::Debug::ErrorWriteFailed},
      {"set size", [&] { return SetSize(reading, 0); }, Kestrune::Debug::ErrorWriteFailed},
      {"clear attributes", [&] { return SetNormalAttributes(file_.c_str()); }, Kestrune::Debug::ErrorFailed},
      {"delete", [&] { return Delete(file_.c_str()); }, Kestrune::Debug::ErrorFailed},
      {"move", [&] { return Move(file_.c_str(), other.c_str()); }, Kestrune::Debug::ErrorFailed},
      {"copy", [&] { return Copy(file_.c_str(), other.c_str(), true); }, Kestrune::Debug::ErrorFailed},
      {"create folder", [&] { return CreateDirectory(other.c_str(), true, false); }, Kestrune::Debug::ErrorFailed},
      {"remove folder", [&] { return RemoveDirectory(dir_.c_str()); }, Kestrune::Debug::ErrorFailed},
  };
  for (const Case& c : cases) {
    // Cleared before each call, so that a code left by the case before cannot pass for this one's.
    Kestrune::Debug::SetLastErrorCode(Kestrune::Debug::ErrorNone);
    EXPECT_FALSE(c.call()) << c.what;
    EXPECT_EQ(GetLastErrorCode(), c.code) << c.what;
  }
  EXPECT_TRUE(Close(reading));
  // A false result alone would not rule out a change made before the refusal, so the contents and
  // the folder are checked as well.
  EXPECT_EQ(ReadFileText(file_), "original");
  EXPECT_FALSE(fs::exists(other));
  EXPECT_TRUE(fs::is_directory(dir_));
}

}  // namespace
