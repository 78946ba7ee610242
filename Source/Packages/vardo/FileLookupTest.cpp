/*
 * Exercises lookup, opening and reading through the public file API, mostly against small archives
 * registered from in-memory tables, so no archive file is needed. Tests about the disk use a
 * temporary folder and set the base path to it or open it as a directory archive. Registered
 * archives, the base path and the last error are shared by all tests in the process. Each test
 * therefore closes what it opened and resets the base path, and clears the last error before
 * checking it.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "Source/Packages/vardo/internal/ArchiveTables.h"
#include "Source/Packages/vardo/TFile.h"
#include "Source/Packages/vardo/Test/TestArchiveWriter.h"
#include "Source/Packages/vardo/IO/IOUnit.h"
#include "Tests/Support/FaultFileLayer.h"
#include "Tests/Support/FileContents.h"
#include "Tests/Support/TemporaryFolder.h"

namespace System_Vardo {
namespace {

using Testing::MakeFile;
using Testing::RegisterTableOnlyArchive;
using Testing::TestFile;

// BlockFlagExists has to stay set: the search drops an entry without it before it looks at the
// marker bit.
TestFile DeleteMarker(const std::string& name) {
  TestFile file = MakeFile(name, "");
  file.flags = BlockFlagExists | BlockFlagDeleteMarker;
  return file;
}

// The archive registered with 2 is searched before the one with 1, so its marker is met first. The
// marker is spelled with another case and slash on purpose, as both spellings must lead to the
// same entry.
TEST(FileLookup, DeleteMarkerHidesLowerArchives) {
  HTARCHIVE low = RegisterTableOnlyArchive({MakeFile("Data\\gone.txt", "old"), MakeFile("Data\\kept.txt", "k")}, {}, 1);
  HTARCHIVE high = RegisterTableOnlyArchive({DeleteMarker("data/GONE.txt")}, {}, 2);
  HTARCHIVE found = nullptr;
  EXPECT_EQ(TFileFindFile(nullptr, "Data\\gone.txt", 0, &found), TFILE_LOOKUP_NOT_FOUND);
  // The internal call still shows the marker that the public one turns into "not found".
  EXPECT_EQ(FindFileResult(nullptr, "Data\\gone.txt", 0), TFILE_LOOKUP_DELETE_MARKER);
  EXPECT_EQ(TFileFindFile(nullptr, "Data\\kept.txt", 0, &found), TFILE_LOOKUP_IN_ARCHIVE);
  EXPECT_EQ(found, low);
  // The lower archive alone still holds it; searching the archives after the high one finds it too.
  EXPECT_EQ(TFileFindFile(low, "Data\\gone.txt", 0, &found), TFILE_LOOKUP_IN_ARCHIVE);
  // The search starts behind `high`, so its marker is not seen.
  EXPECT_EQ(TFileFindFile(high, "Data\\gone.txt", TFILE_FIND_FOLLOWING_ARCHIVES, &found), TFILE_LOOKUP_IN_ARCHIVE);
  EXPECT_EQ(found, low);
  HTFILE* file = nullptr;
  // Cleared so that the error checked below must come from this open.
  TFileSetLastError(0);
  EXPECT_EQ(TFileOpenFile(nullptr, "Data\\gone.txt", 0, &file), 0);
  EXPECT_EQ(file, nullptr);
  EXPECT_EQ(TFileGetLastError(), TFILE_ERROR_FILE_NOT_FOUND);
  EXPECT_TRUE(TFileCloseArchive(high));
  EXPECT_TRUE(TFileCloseArchive(low));
}

// A digest decides by content and ignores the name, while an all-zero one hands the decision back
// to the name.
TEST(FileLookup, DigestSelectorFindsContentUnderAnyName) {
  TestFile a = MakeFile("a.bin", "A");
  TestFile b = MakeFile("b.bin", "B");
  // The digests are made up, because the search compares only what the tables record. a gets 1 to
  // 16 and b gets 0x80 to 0x8F, so they cannot be confused.
  for (int i = 0; i < 16; ++i) {
    a.md5[i] = static_cast<std::uint8_t>(i + 1);
    b.md5[i] = static_cast<std::uint8_t>(0x80 + i);
  }
  HTARCHIVE archive = RegisterTableOnlyArchive({a, b}, {}, 0);
  EXPECT_EQ(TFileFindFileEx(archive, "other-name", b.md5, 0, nullptr), TFILE_LOOKUP_IN_ARCHIVE);
  // One non-zero byte is enough to make this a real digest. It matches nothing, and "a.bin" is not
  // found although the name exists.
  const std::uint8_t unknown[16] = {9};
  EXPECT_EQ(TFileFindFileEx(archive, "a.bin", unknown, 0, nullptr), TFILE_LOOKUP_NOT_FOUND);
  const std::uint8_t any[16] = {};
  EXPECT_EQ(TFileFindFileEx(archive, "a.bin", any, 0, nullptr), TFILE_LOOKUP_IN_ARCHIVE);
  EXPECT_TRUE(TFileCloseArchive(archive));
}

// The parent has a "b.txt" both at its root and under Data\Sub, so a prefix that was dropped or
// doubled would show up as a wrong result.
TEST(FileLookup, ViewsPutTheirPrefixBeforeTheName) {
  HTARCHIVE parent = RegisterTableOnlyArchive({MakeFile("Data\\Sub\\b.txt", "b"), MakeFile("b.txt", "root")}, {}, 0);
  HTARCHIVE view = nullptr, nested = nullptr;
  ASSERT_TRUE(TFileOpenArchiveView(parent, "Data", 5, &view));
  ASSERT_TRUE(TFileOpenArchiveView(view, "Sub", 6, &nested));  // views never nest: Data\Sub\ of the parent
  HTARCHIVE found = nullptr;
  EXPECT_EQ(TFileFindFile(nested, "b.txt", 0, &found), TFILE_LOOKUP_IN_ARCHIVE);
  // The view is reported, not the parent whose tables hold the file.
  EXPECT_EQ(found, nested);
  EXPECT_EQ(TFileFindFile(view, "Sub/b.txt", 0, &found), TFILE_LOOKUP_IN_ARCHIVE);
  // This asks the parent for Data\b.txt, which does not exist; the root's b.txt must not stand in
  // for it.
  EXPECT_EQ(TFileFindFile(view, "b.txt", 0, &found), TFILE_LOOKUP_NOT_FOUND);
  // Over all archives the nested view (priority 6) answers first.
  EXPECT_EQ(TFileFindFile(nullptr, "b.txt", 0, &found), TFILE_LOOKUP_IN_ARCHIVE);
  EXPECT_EQ(found, nested);
  EXPECT_TRUE(TFileCloseArchive(nested));
  EXPECT_TRUE(TFileCloseArchive(view));
  EXPECT_TRUE(TFileCloseArchive(parent));
  // Holds only if no archive at all is left registered, so an earlier test that leaves one open
  // would fail here.
  EXPECT_EQ(TFileGetNextArchive(nullptr), nullptr);  // the views gave their parent references back
}

// Closing takes an archive out of normal searches at once, even while a reference keeps it in
// memory.
TEST(FileLookup, ClosedArchivesAreSkippedUnlessAsked) {
  HTARCHIVE archive = RegisterTableOnlyArchive({MakeFile("x", "1")}, {}, 0);
  ArchivePtrLock held(archive, false);  // like an open file, keeps the closed archive alive
  EXPECT_TRUE(TFileCloseArchive(archive));
  EXPECT_EQ(TFileFindFile(nullptr, "x", 0, nullptr), TFILE_LOOKUP_NOT_FOUND);
  EXPECT_EQ(TFileFindFile(nullptr, "x", TFILE_FIND_CLOSED_ARCHIVES, nullptr), TFILE_LOOKUP_IN_ARCHIVE);
  // The two flags do not compete: with TFILE_FIND_NO_ARCHIVES the walk over the archives is never
  // reached.
  EXPECT_EQ(TFileFindFile(nullptr, "x", TFILE_FIND_CLOSED_ARCHIVES | TFILE_FIND_NO_ARCHIVES, nullptr),
            TFILE_LOOKUP_NOT_FOUND);
}

// Two entries share one name and differ only in locale. Block index 0 is the neutral one and 1 the
// French one, in the order they are registered.
TEST(FileLookup, LocaleVariantsWithNeutralFallback) {
  TestFile neutral = MakeFile("Text\\Intro.txt", "neutral");
  TestFile french = MakeFile("Text\\Intro.txt", "french");
  french.locale = 0x40C;
  HTARCHIVE handle = RegisterTableOnlyArchive({neutral, french}, {}, 0);
  TFileArchive* archive = GetArchivePtr(handle, false);
  // One set of hashes serves all three lookups, since the locale is read from the archive and is
  // not part of the hashed name.
  const NameHashes intro = HashNameForLookup("Text\\Intro.txt");
  EXPECT_EQ(FindBlockIndex(archive, intro), 0);
  archive->locale = 0x40C;
  EXPECT_EQ(FindBlockIndex(archive, intro), 1);
  // No entry has this locale, so the neutral one answers.
  archive->locale = 0x407;
  EXPECT_EQ(FindBlockIndex(archive, intro), 0);
  EXPECT_TRUE(TFileCloseArchive(handle));
}

TEST(FileLookup, UnusableEntryIsReportedAsInvalid) {
  TestFile odd = MakeFile("odd.bin", "abc");
  HTARCHIVE handle = RegisterTableOnlyArchive({odd}, {}, 0);
  // The table is changed directly: the file is 3 bytes long but only 2 are stored. The open must
  // refuse this by the entry alone.
  GetArchivePtr(handle, false)->blocks[0].storedSize = 2;  // sizes differ without any transform bit
  HTFILE* file = nullptr;
  TFileSetLastError(0);
  EXPECT_EQ(TFileOpenFile(handle, "odd.bin", 0, &file), 0);
  EXPECT_EQ(TFileGetLastError(), TFILE_ERROR_FILE_INVALID);
  EXPECT_TRUE(TFileCloseArchive(handle));
}

// Covers both ways a lookup ends on disk: through an archive that is a folder, and through the
// disk-first flags that look before any archive.
TEST(FileLookup, DirectoryArchiveLooksAtTheDisk) {
  Kestrune::Testing::TemporaryFolder folder;
  Kestrune::Testing::WriteFileText(folder.Join("a.txt"), "a");
  HTARCHIVE archive = nullptr;
  ASSERT_TRUE(TFileOpenArchive(folder.Path().c_str(), 0, 0, &archive));
  // Starts as true so that the false below proves the call wrote it.
  bool backed = true;
  EXPECT_TRUE(TFileArchiveBackedByFile(&backed, archive));
  EXPECT_FALSE(backed);
  EXPECT_EQ(TFileFindFile(archive, "a.txt", 0, nullptr), TFILE_LOOKUP_IN_DIRECTORY_ARCHIVE);
  EXPECT_EQ(TFileFindFile(archive, "b.txt", 0, nullptr), TFILE_LOOKUP_NOT_FOUND);
  // With the disk-first option a name next to the base path is found before any archive.
  ASSERT_TRUE(TFileSetBasePath(folder.Path().c_str()));
  // Registered with 100 against the folder's 0, so without disk flags this archive answers first
  // for the same name.
  HTARCHIVE tables = RegisterTableOnlyArchive({MakeFile("a.txt", "in archive")}, {}, 100);
  EXPECT_EQ(TFileFindFile(nullptr, "a.txt", 0, nullptr), TFILE_LOOKUP_IN_ARCHIVE);
  EXPECT_EQ(TFileFindFile(nullptr, "a.txt", TFILE_FIND_DISK_FIRST, nullptr), TFILE_LOOKUP_ON_DISK);
  // Only the last part of the name is looked for in the base path; the folders in it do not exist.
  EXPECT_EQ(TFileFindFile(nullptr, "Some\\Folder\\a.txt", TFILE_FIND_DISK_NAME_FIRST, nullptr), TFILE_LOOKUP_ON_DISK);
  EXPECT_TRUE(TFileSetBasePath(""));
  EXPECT_TRUE(TFileCloseArchive(tables));
  EXPECT_TRUE(TFileCloseArchive(archive));
}

// A loose disk file alone (no archive searched) opens when it is there, relative to the base path or
// absolute; a writing open makes no missing file, and what is there but does not open is told apart from
// what is not there.
TEST(FileLookup, ALooseDiskFileOpensOnlyWhenItIsThere) {
  Kestrune::Testing::TemporaryFolder folder;
  Kestrune::Testing::WriteFileText(folder.Join("a.txt"), "a");
  Kestrune::Testing::WriteFileText(folder.Join("locked.txt"), "locked");
  // Read-only for everyone: opening for reading works and opening for writing fails. A user such
  // as root, whom permission bits do not bind, would get a different result.
  ASSERT_EQ(chmod(folder.Join("locked.txt").c_str(), 0444), 0);
  ASSERT_EQ(mkdir(folder.Join("inner").c_str(), 0755), 0);
  ASSERT_TRUE(TFileSetBasePath(folder.Path().c_str()));
  // Together with a null archive these flags lead TFileOpenFileEx to its direct open, without a
  // lookup first.
  constexpr std::uint32_t Loose = TFILE_FIND_NO_ARCHIVES | TFILE_FIND_DISK_FIRST;
  struct Case {
    std::string name;
    std::uint32_t flags;
    std::int32_t opened;
    std::int32_t detail;  // the last error when it does not open, else the file's size
  } cases[] = {
      {"a.txt", Loose, 2, 1},
      {folder.Join("a.txt"), Loose | TFILE_FILE_WRITE, 2, 1},
      {"missing.txt", Loose, 0, TFILE_ERROR_FILE_NOT_FOUND},
      {"missing.txt", Loose | TFILE_FILE_WRITE, 0, TFILE_ERROR_FILE_NOT_FOUND},
      {"inner", Loose | TFILE_FILE_WRITE, 0, TFILE_ERROR_FILE_NOT_FOUND},
      {"locked.txt", Loose, 2, 6},
      {"locked.txt", Loose | TFILE_FILE_WRITE, 0, TFILE_ERROR_NOT_OPENABLE},
  };
  // A folder counts as not found, since only a regular file turns the error into "not openable".
  // In the successful cases `detail` is the size: 1 byte for "a" and 6 for "locked".
  for (const Case& c : cases) {
    HTFILE* file = nullptr;
    TFileSetLastError(0);
    EXPECT_EQ(TFileOpenFile(nullptr, c.name.c_str(), c.flags, &file), c.opened) << c.name << " " << c.flags;
    if (c.opened == 0) {
      EXPECT_EQ(file, nullptr);
      EXPECT_EQ(TFileGetLastError(), c.detail) << c.name << " " << c.flags;
      continue;
    }
    EXPECT_EQ(TFileGetFileSize(file), static_cast<std::uint64_t>(c.detail)) << c.name;
    EXPECT_TRUE(TFileCloseFile(file));
  }
  // Checked after all the cases, so it covers the open for writing of the missing name.
  EXPECT_FALSE(std::filesystem::exists(folder.Join("missing.txt")));
  EXPECT_TRUE(TFileSetBasePath(""));
}

TEST(FileLookup, MissingArchiveNamesFail) {
  Kestrune::Testing::TemporaryFolder folder;
  HTARCHIVE archive = nullptr;
  TFileSetLastError(0);
  EXPECT_FALSE(TFileOpenArchive(folder.Join("missing.vda").c_str(), 0, 0, &archive));
  EXPECT_EQ(TFileGetLastError(), TFILE_ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(archive, nullptr);
}

// A read that fails once is tried again and delivers the file's bytes; one that fails twice fails.
TEST(FileLookup, AFailedReadIsTriedOnceMore) {
  Kestrune::Testing::TemporaryFolder folder;
  const std::string bytes = "the bytes of a file read once more";
  Kestrune::Testing::WriteFileText(folder.Join("data.bin"), bytes);
  Kestrune::Testing::ScopedFileSystemStack stack;
  // In place before the archive and the file are opened, so that their reads pass through it.
  Kestrune::Testing::FaultFileLayer faults(stack);
  HTARCHIVE archive = nullptr;
  ASSERT_TRUE(TFileOpenArchive(folder.Path().c_str(), 0, 0, &archive));
  HTFILE* file = nullptr;
  ASSERT_NE(TFileOpenFile(archive, "data.bin", 0, &file), 0);

  struct Case {
    int failures;
    bool read;
  };
  // One failure is covered by the second attempt inside TFileReadFileAt. Two use up both attempts,
  // and the call must report failure.
  for (const Case& c : {Case{1, true}, Case{2, false}}) {
    // The successful first round leaves the position at the end of the file, so each round has to
    // start from 0 again.
    TFileSetFilePointer(file, 0, nullptr, 0);
    for (int n = 1; n <= c.failures; ++n) faults.FailNthCall(Kestrune::Testing::FileCallKind::Read, n, 5);
    std::string buffer(bytes.size(), '\0');
    std::uint32_t delivered = 0;
    EXPECT_EQ(TFileReadFile(file, buffer.data(), static_cast<std::uint32_t>(buffer.size()), &delivered), c.read)
        << c.failures;
    if (c.read) {
      EXPECT_EQ(buffer, bytes);
      EXPECT_EQ(delivered, bytes.size());
    }
  }
  EXPECT_TRUE(TFileCloseFile(file));
  EXPECT_TRUE(TFileCloseArchive(archive));
}

}  // namespace
}  // namespace System_Vardo
