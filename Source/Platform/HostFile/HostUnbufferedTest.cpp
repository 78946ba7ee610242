// Unbuffered files of the host layer: the alignment query and aligned transfers that bypass the cache.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Source/System/File/File.h"
#include "Source/System/File/HostFileLayer.h"
#include "Tests/Support/ChildPrograms.h"
#include "Tests/Support/FileContents.h"
#include "Tests/Support/TemporaryFolder.h"

namespace {

using namespace Kestrune::File;
using Kestrune::HostFile::OpenUnbuffered;
using Kestrune::HostFile::UnbufferedAlignment;
using Kestrune::Testing::ReadFileBytes;
using Kestrune::Testing::TemporaryFolder;
using Kestrune::Testing::WriteFileBytes;

struct FreeAligned {
  void operator()(std::uint8_t* bytes) const { std::free(bytes); }
};
using AlignedBytes = std::unique_ptr<std::uint8_t[], FreeAligned>;

AlignedBytes Aligned(std::uint32_t alignment, std::size_t size) {
  return AlignedBytes(static_cast<std::uint8_t*>(std::aligned_alloc(alignment, size)));
}

TEST(HostUnbuffered, AlignmentIsAPowerOfTwoForFilesAndFoldersYetToBeMade) {
  TemporaryFolder folder;
  for (const std::string& path : {folder.Path(), folder.Join("not/made/yet.bin")}) {
    std::uint32_t alignment = UnbufferedAlignment(path.c_str());
    EXPECT_GE(alignment, 512u) << path;
    EXPECT_LE(alignment, 65536u) << path;
    EXPECT_EQ(alignment & (alignment - 1), 0u) << path;
  }
  EXPECT_EQ(UnbufferedAlignment(folder.Path().c_str()), UnbufferedAlignment(folder.Join("x").c_str()))
      << "one volume, one alignment";
}

// The block size agrees with what stat(1) reports for the volume, for a folder yet to be made too.
TEST(HostUnbuffered, TheBlockSizeIsTheOneTheVolumeReports) {
  TemporaryFolder folder;
  const std::string reported = Kestrune::Testing::RunCommand("stat -f -c %S '" + folder.Path() + "' 2>&1");
  const std::uint32_t block = Kestrune::HostFile::VolumeBlockSize(folder.Join("not/made/yet.bin").c_str());
  EXPECT_EQ(std::to_string(block) + "\n", reported);
  EXPECT_EQ(Kestrune::HostFile::VolumeBlockSize(nullptr), 4096u);
}

TEST(HostUnbuffered, AlignedTransfersReachTheFileAndAShortReadStopsAtItsEnd) {
  TemporaryFolder folder;
  const std::string path = folder.Join("direct.bin");
  const std::uint32_t alignment = UnbufferedAlignment(folder.Path().c_str());
  const std::vector<std::uint8_t> contents = Kestrune::Testing::RandomBytes(3 * alignment, 123);

  FileHandle file = nullptr;
  ASSERT_TRUE(OpenPath(path.c_str(), OpenRead | OpenWrite | OpenUnbuffered, &file));
  AlignedBytes buffer = Aligned(alignment, 4 * alignment);
  std::memcpy(buffer.get(), contents.data(), contents.size());
  // Two transfers: the second starts on an aligned offset behind the first.
  std::uint32_t length = alignment;
  ASSERT_TRUE(WriteAt(file, buffer.get(), &length, 0));
  length = 2 * alignment;
  ASSERT_TRUE(WriteAt(file, buffer.get() + alignment, &length, alignment));
  ASSERT_TRUE(Close(file));
  EXPECT_EQ(ReadFileBytes(path), contents);

  // A file whose end is not aligned: an aligned read past the end delivers what is there.
  std::vector<std::uint8_t> shorter(contents.begin(), contents.begin() + alignment + 100);
  WriteFileBytes(path, shorter);
  ASSERT_TRUE(OpenPath(path.c_str(), OpenRead | OpenExisting | OpenUnbuffered, &file));
  std::memset(buffer.get(), 0, 4 * alignment);
  length = 4 * alignment;
  ASSERT_TRUE(ReadAt(file, buffer.get(), &length, 0));
  EXPECT_EQ(length, shorter.size());
  EXPECT_EQ(std::vector<std::uint8_t>(buffer.get(), buffer.get() + length), shorter);
  ASSERT_TRUE(Close(file));
}

}  // namespace
