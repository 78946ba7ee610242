/*
 * Runs the file handle and the whole-file loaders against an archive on disk and loose files in
 * one sandbox folder. The fixture writes and opens the archive before each test and closes it
 * afterwards. The tests reach its entries either through the archive's handle or with a null
 * archive, which tries the disk first and then the open archives. Most calls word their errors
 * through a table without texts, so the expected messages consist of keys and arguments. Read
 * failures come from a fault layer placed beneath the store.
 */
#include "Installer/Source/Foundation/Files/VDAFile.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "Installer/Source/Foundation/Paths/Paths.h"
#include "Installer/Source/Foundation/Symbols/SymbolTable.h"
#include "Source/Packages/vardo/Test/TestArchiveWriter.h"
#include "Source/System/Debug/ErrorCodes.h"
#include "Tests/Support/FaultFileLayer.h"
#include "Tests/Support/FileContents.h"
#include "Tests/Support/TemporaryFolder.h"

using namespace Kestrune::Installer;

namespace {

using Kestrune::Installer::LoadVDAFile;
using Kestrune::Installer::LoadVDAFileDefault;
using Kestrune::Installer::VDAFile;
using Kestrune::String::DynamicBuffer;
using Kestrune::Testing::WriteFileText;
using System_Vardo::Testing::MakeFile;
using System_Vardo::Testing::TestFile;

// The capacity serves as the text's length, since a load sets it to the file's size; the bytes
// carry no terminator to rely on.
std::string Text(const DynamicBuffer& buffer) {
  return std::string(reinterpret_cast<const char*>(buffer.Data()), buffer.Capacity());
}

// A sandbox that is the base path of loose names, with one archive on disk holding readme.txt and
// data\entry.bin (with its MD5 in the attributes).
class VDAFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(TFileSetBasePath(sandbox_.Path().c_str()));
    TestFile entry = MakeFile("data\\entry.bin", "entry bytes");
    // The bytes A0 to AF are made up, not computed from the contents. They must not all be zero,
    // because such a selector would match any version.
    for (int i = 0; i < 16; ++i) entry.md5[i] = static_cast<std::uint8_t>(0xA0 + i);
    std::copy(std::begin(entry.md5), std::end(entry.md5), entryMD5_);
    System_Vardo::Testing::TestArchiveOptions options;
    options.attributes = true;
    archivePath_ = sandbox_.Join("game.vda");
    Kestrune::Testing::WriteFileBytes(
        archivePath_, System_Vardo::Testing::BuildTestArchive({MakeFile("readme.txt", "archived"), entry}, options));
    ASSERT_TRUE(TFileOpenArchive(archivePath_.c_str(), 0, 0, &archive_));
  }
  void TearDown() override {
    // GoogleTest runs TearDown even when an assertion ended SetUp early, so the archive may not
    // have been opened.
    if (archive_ != nullptr) {
      EXPECT_TRUE(TFileCloseArchive(archive_));
    }
    EXPECT_TRUE(TFileSetBasePath(""));
  }

  Kestrune::Testing::SandboxPrefix sandbox_;
  std::string archivePath_;
  HTARCHIVE archive_ = nullptr;
  std::uint8_t entryMD5_[16] = {};
  // What the files word their errors with: no texts, so each message shows its keys.
  LocalizationTable messages_;
};

TEST_F(VDAFileTest, ALooseFileComesBeforeTheArchiveEntryWhenNoArchiveIsNamed) {
  WriteFileText(sandbox_.Join("readme.txt"), "loose");
  DynamicBuffer buffer;
  // Both copies of readme.txt exist at this point, so the text that comes back tells which one was
  // opened. Naming the archive skips the loose copy.
  ASSERT_EQ(LoadVDAFileDefault("readme.txt", buffer).GetLevel(), StatusOk);
  EXPECT_EQ(Text(buffer), "loose");
  ASSERT_EQ(LoadVDAFile("readme.txt", archive_, buffer, &messages_).GetLevel(), StatusOk);
  EXPECT_EQ(Text(buffer), "archived");

  VDAFile loose(&messages_);
  ASSERT_EQ(loose.OpenByName("readme.txt", nullptr).GetLevel(), StatusOk);
  EXPECT_EQ(loose.GetArchive(), nullptr);
  EXPECT_EQ(loose.GetArchiveName(), "<unknown>");
  VDAFile entry(&messages_);
  ASSERT_EQ(entry.OpenByName("readme.txt", archive_).GetLevel(), StatusOk);
  EXPECT_EQ(entry.GetArchive(), archive_);
  EXPECT_EQ(entry.GetArchiveName(), ToShownPath(archivePath_));  // a host path as a person reads it
  EXPECT_EQ(entry.GetName(), "readme.txt");
}

TEST_F(VDAFileTest, WithoutALooseFileEveryOpenArchiveIsSearchedButNoneRemembered) {
  VDAFile file(&messages_);
  // The name is given with a forward slash although the entry is stored with a backslash, and the
  // store still finds it. The sandbox has no data folder, so the disk cannot answer.
  ASSERT_EQ(file.OpenByName("data/entry.bin", nullptr).GetLevel(), StatusOk);
  EXPECT_EQ(file.GetArchive(), nullptr);
  char bytes[5] = {};
  ASSERT_EQ(file.Read(5, bytes).GetLevel(), StatusOk);
  EXPECT_EQ(std::string(bytes, 5), "entry");
}

TEST_F(VDAFileTest, OpenFailuresNameTheArchiveOrAny) {
  struct Case {
    bool inArchive;
    std::string where;
  } cases[] = {{false, "<any>"}, {true, ToShownPath(archivePath_)}};
  for (const Case& c : cases) {
    VDAFile file(&messages_);
    InstallerStatus status = file.OpenByName("missing/file.txt", c.inArchive ? archive_ : nullptr);
    EXPECT_EQ(status.GetLevel(), StatusError);
    EXPECT_EQ(status.GetCode(), StatusCodeNotInArchive);
    // The arguments are set into the key before it is looked up, and a key without a text is shown
    // in angle brackets. The slash of the requested name appears as a backslash.
    EXPECT_EQ(status.GetMessage(),
              "<Filemissing\\file.txtNotInArchive" + c.where + "> <ContactTechSupport> (VDAFile::OpenFromArchive)");
    EXPECT_EQ(file.GetHandle(), nullptr);
  }
}

TEST_F(VDAFileTest, TheMD5SelectsTheVersion) {
  // One byte differing from zero makes this a real selector, and it matches no version of the
  // entry. The open that follows reuses the same object after the failure.
  std::uint8_t other[16] = {1};
  VDAFile file(&messages_);
  EXPECT_EQ(file.OpenFromArchiveWithMD5("data\\entry.bin", other, archive_).GetLevel(), StatusError);
  ASSERT_EQ(file.OpenFromArchiveWithMD5("data\\entry.bin", entryMD5_, archive_).GetLevel(), StatusOk);
  std::uint8_t md5[16] = {};
  ASSERT_TRUE(file.GetMD5(md5));
  EXPECT_TRUE(std::equal(std::begin(md5), std::end(md5), std::begin(entryMD5_)));
  // Reopening lets go of the first handle (ASan's leak check would see it otherwise).
  EXPECT_EQ(file.OpenWithMD5("readme.txt", nullptr).GetLevel(), StatusOk);
  // The new open passed a null archive, which replaces the one remembered from the open before.
  EXPECT_EQ(file.GetArchive(), nullptr);
}

TEST_F(VDAFileTest, FindInArchiveIsAPlainAnswer) {
  VDAFile file(&messages_);
  ASSERT_EQ(file.FindInArchive("readme.txt", nullptr, archive_).GetLevel(), StatusOk);
  EXPECT_EQ(file.GetArchive(), archive_);
  // Finding only answers the question and remembers the archive; nothing is opened, so there is no
  // handle to close.
  EXPECT_EQ(file.GetHandle(), nullptr);
  InstallerStatus missing = file.FindInArchive("nothing.txt", nullptr, archive_);
  EXPECT_EQ(missing.GetLevel(), StatusError);
  EXPECT_EQ(missing.GetCode(), StatusCodeFileNotOpened);
  EXPECT_EQ(missing.GetMessage(), "");
}

TEST_F(VDAFileTest, ShortReadsFail) {
  VDAFile file(&messages_);
  ASSERT_EQ(file.OpenByName("readme.txt", archive_).GetLevel(), StatusOk);
  std::uint32_t size = 0;
  ASSERT_EQ(file.GetSize(&size).GetLevel(), StatusOk);
  EXPECT_EQ(size, 8u);
  char bytes[16] = {};
  // This asks for 9 bytes of an 8-byte file. The array has room for 16, so only the end of the
  // file can make the read fail. The 38 in the message is the short-read code that ReadExactly
  // sets.
  InstallerStatus status = file.Read(size + 1, bytes);
  EXPECT_EQ(status.GetLevel(), StatusError);
  EXPECT_EQ(status.GetMessage(), "<MediaError38Readingreadme.txtin" + ToShownPath(archivePath_) +
                                     "onDiskZ:\\> <ContactTechSupport> (VDAFile::Read)");
}

TEST_F(VDAFileTest, LoadVDAFileKeepsTheBufferOnAMissingNameAndEmptiesItOnAReadFailure) {
  DynamicBuffer buffer;
  // The capacity of 3 is a marker: it survives when the name cannot be opened and becomes 0 when a
  // later step fails.
  ASSERT_TRUE(buffer.SetCapacity(3));
  EXPECT_EQ(LoadVDAFile("nothing.txt", archive_, buffer, &messages_).GetCode(), StatusCodeNotInArchive);
  EXPECT_EQ(buffer.Capacity(), 3u);

  WriteFileText(sandbox_.Join("loose.txt"), "loose data");
  Kestrune::Testing::ScopedFileSystemStack stack;
  Kestrune::Testing::FaultFileLayer faults(stack);
  // The store tries a failed read once more: both attempts fail.
  faults.FailNthCall(Kestrune::Testing::FileCallKind::Read, 1, Kestrune::Debug::ErrorReadFailed);
  faults.FailNthCall(Kestrune::Testing::FileCallKind::Read, 2, Kestrune::Debug::ErrorReadFailed);
  InstallerStatus status = LoadVDAFile("loose.txt", nullptr, buffer, &messages_);
  EXPECT_EQ(status.GetLevel(), StatusError);
  EXPECT_EQ(buffer.Capacity(), 0u);
  // A count of 2 proves that the second attempt took place and failed as well, so the error was
  // not reported after the first.
  EXPECT_EQ(faults.InjectedFailures(), 2);
}

TEST_F(VDAFileTest, FilesOf4GBOrMoreAreErrors) {
  std::string huge = sandbox_.Join("huge.bin");
  WriteFileText(huge, "");
  // 5,000,000,000 is above the 32-bit limit of 4,294,967,295. Cut to 32 bits it would read
  // 705,032,704, a believable but wrong size, so the query has to fail instead.
  std::filesystem::resize_file(huge, 5'000'000'000ULL);  // sparse
  HTFILE* handle = nullptr;
  ASSERT_EQ(VDAFile::OpenFromArchive("huge.bin", nullptr, nullptr, 0, &handle, &messages_).GetLevel(), StatusOk);
  // The 7 is a marker that must still be there after the failed query.
  std::uint32_t size = 7;
  InstallerStatus status = VDAFile::GetFileSize(&size, handle, &messages_);
  EXPECT_EQ(status.GetLevel(), StatusError);
  EXPECT_EQ(status.GetMessage(), "<File" + ToShownPath(huge) + "IsOver4GB> (VDAFile::GetCompressedFileSize)");
  EXPECT_EQ(size, 7u);
  // The static open hands the handle to its caller, so no VDAFile closes it here.
  EXPECT_TRUE(TFileCloseFile(handle));

  DynamicBuffer buffer;
  ASSERT_TRUE(buffer.SetCapacity(3));
  // Unlike a missing name, this file does open; the failure comes with the size, so the buffer is
  // emptied.
  EXPECT_EQ(LoadVDAFileDefault("huge.bin", buffer).GetLevel(), StatusError);
  EXPECT_EQ(buffer.Capacity(), 0u);
}

TEST_F(VDAFileTest, ADetachedHandleHoldsNoArchive) {
  HTFILE* handle = nullptr;
  ASSERT_EQ(VDAFile::OpenFromArchiveDetached("readme.txt", nullptr, archive_, 0, &handle).GetLevel(), StatusOk);
  // Detaching removes only the link to the archive; the handle itself stays open and still has to
  // be closed.
  EXPECT_EQ(handle->GetOwnerArchive(), nullptr);
  EXPECT_TRUE(TFileCloseFile(handle));
}

}  // namespace
