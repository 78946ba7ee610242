// Deleting, moving and copying files on the host.
#include <gtest/gtest.h>

#include <chrono>
#include <initializer_list>
#include <string>

#include "Source/Platform/HostFile/Test/HostFileTestSupport.h"
#include "Source/System/File/HostFileLayer.h"

namespace {

using namespace Kestrune::HostFileTesting;

// One row of a move table. The rows run in order on the same files, so a row may rely on what an
// earlier one moved, and a refused row must leave its source in place for later ones.
struct MoveCase {
  const char* source;
  const char* destination;
  bool expected;
};

// Each move of the table, with `mode` in its request; a refused one fails with ErrorFailed.
void ExpectMoves(std::initializer_list<MoveCase> cases, std::uint32_t mode) {
  for (const MoveCase& c : cases) {
    // Cleared before each move, so that the code checked below cannot be left over from the row
    // before.
    SetLastErrorCode(Kestrune::Debug::ErrorNone);
    EXPECT_EQ(Move(c.source, c.destination, mode), c.expected) << c.source << " -> " << c.destination;
    if (!c.expected) {
      EXPECT_EQ(GetLastErrorCode(), Kestrune::Debug::ErrorFailed);
    }
  }
}

TEST_F(HostFile, MovesNeverReplace) {
  WriteFileText(DriveC("a.txt"), "a");
  WriteFileText(DriveC("b.txt"), "b");
  WriteFileText(DriveC("name.txt"), "n");
  fs::create_directories(DriveC("folder/inner"));
  // The order matters: a.txt must outlast its refused moves, and the last row needs the folder
  // under the name that the row before gave it.
  ExpectMoves(
      {
          {"C:/a.txt", "C:/b.txt", false},
          {"C:/a.txt", "C:/B.TXT", false},  // b.txt under another case is still b.txt
          {"C:/a.txt", "C:/folder", false},
          {"C:/missing.txt", "C:/c.txt", false},
          {"C:/a.txt", "C:/nowhere/c.txt", false},
          {"C:/name.txt", "C:/NAME.TXT", true},  // a change of case is a rename
          {"C:/folder", "C:/moved-folder", true},
          {"C:/a.txt", "C:/moved-folder/inner/a.txt", true},
      },
      0);
  EXPECT_EQ(ReadFileText(DriveC("b.txt")), "b");
  EXPECT_EQ(ReadFileText(DriveC("NAME.TXT")), "n");
  // The old spelling is gone, so the change of case really reached the disk.
  EXPECT_FALSE(fs::exists(DriveC("name.txt")));
  EXPECT_EQ(ReadFileText(DriveC("moved-folder/inner/a.txt")), "a");
}

// Names taken as written are moved by one rename, which never replaces either: only the names as
// written count.
TEST_F(HostFile, MovesOfNamesAsWrittenNeverReplace) {
  WriteFileText(DriveC("a.txt"), "a");
  WriteFileText(DriveC("b.txt"), "b");
  fs::create_directories(DriveC("folder/inner"));
  // Here the paths are only translated, and RENAME_NOREPLACE alone refuses a name that is taken.
  // The last row again needs the folder moved just before it.
  ExpectMoves(
      {
          {"C:/a.txt", "C:/b.txt", false},
          {"C:/A.TXT", "C:/c.txt", false},  // the source is not looked up under another case
          {"C:/missing.txt", "C:/c.txt", false},
          {"C:/a.txt", "C:/nowhere/c.txt", false},
          {"C:/a.txt", "C:/folder", false},
          {"C:/folder", "C:/moved-folder", true},
          {"C:/a.txt", "C:/moved-folder/inner/a.txt", true},
      },
      Kestrune::HostFile::OpenNamedAsWritten);
  EXPECT_EQ(ReadFileText(DriveC("b.txt")), "b");
  // Two refused rows aimed at this name, and neither may leave a file there.
  EXPECT_FALSE(fs::exists(DriveC("c.txt")));
  EXPECT_EQ(ReadFileText(DriveC("moved-folder/inner/a.txt")), "a");
}

// ReplaceFile takes only a regular file as source and refuses a folder as destination before it
// renames. A missing destination is fine, but its folder must exist, since the rename makes none.
TEST_F(HostFile, ReplacesTakeTheNameOfAFileInOneStep) {
  WriteFileText(DriveC("old.txt"), "old");
  WriteFileText(DriveC("new.txt"), "new");
  WriteFileText(DriveC("other.txt"), "other");
  fs::create_directories(DriveC("folder"));
  struct Case {
    const char* source;
    const char* destination;
    bool expected;
  } cases[] = {
      {"C:/new.txt", "C:/OLD.TXT", true},  // the existing file of that name, in any case, is replaced
      {"C:/other.txt", "C:/fresh.txt", true},
      {"C:/missing.txt", "C:/old.txt", false},
      {"C:/old.txt", "C:/folder", false},
      {"C:/folder", "C:/moved-folder", false},
      {"C:/fresh.txt", "C:/nowhere/fresh.txt", false},
  };
  // Later rows use what the first two made: old.txt now has the new contents, and fresh.txt exists
  // to be refused in the last row.
  for (const Case& c : cases) {
    SetLastErrorCode(Kestrune::Debug::ErrorNone);
    EXPECT_EQ(Replace(c.source, c.destination), c.expected) << c.source << " -> " << c.destination;
    if (!c.expected) {
      EXPECT_EQ(GetLastErrorCode(), Kestrune::Debug::ErrorFailed);
    }
  }
  // The rename goes to the name found on disk, so old.txt keeps its spelling although the request
  // said OLD.TXT. A plain move that changes case takes the spelling as written instead.
  EXPECT_EQ(ReadFileText(DriveC("old.txt")), "new");
  EXPECT_FALSE(fs::exists(DriveC("new.txt")));
  EXPECT_FALSE(fs::exists(DriveC("OLD.TXT")));
  // The refused replace into a missing folder left its source whole.
  EXPECT_EQ(ReadFileText(DriveC("fresh.txt")), "other");
  EXPECT_TRUE(fs::is_directory(DriveC("folder")));
}

TEST_F(HostFile, MovesAcrossFileSystemsCopyAndDelete) {
  // The copying path is reached only when the rename fails with EXDEV, which takes a second file
  // system. Without one the test hands over to RunOnSmallVolume and does nothing more itself.
  if (SmallVolume() == nullptr) return RunOnSmallVolume();
  std::string other = SmallVolume();
  std::vector<std::uint8_t> data = Kestrune::Testing::RandomBytes(300000, 7);
  WriteFileBytes(Sandbox("moving"), data);
  fs::permissions(Sandbox("moving"), fs::perms(0640));
  // A year back, so that a copy stamped with the present time would be noticed.
  fs::last_write_time(Sandbox("moving"), fs::last_write_time(Sandbox("moving")) - std::chrono::hours(24 * 365));
  // Taken after the mode and time are set and before the move, which removes the source.
  struct stat before;
  ASSERT_EQ(stat(Sandbox("moving").c_str(), &before), 0);
  fs::create_directories(Sandbox("folder"));
  WriteFileText(other + "/taken", "taken");

  EXPECT_TRUE(Move(Sandbox("moving").c_str(), (other + "/moved").c_str()));
  EXPECT_FALSE(fs::exists(Sandbox("moving")));
  EXPECT_EQ(ReadFileBytes(other + "/moved"), data);
  struct stat after;
  ASSERT_EQ(stat((other + "/moved").c_str(), &after), 0);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  // The copy's mode is the source's masked with 0775, which leaves 0640 as it is.
  EXPECT_EQ(after.st_mode & 07777, 0640u);
  // Names taken as written cross file systems the same way.
  EXPECT_TRUE(Move((other + "/moved").c_str(), Sandbox("back").c_str(), Kestrune::HostFile::OpenNamedAsWritten));
  // On the way back MoveAsWritten looks at the source only after EXDEV, to see that it is a
  // regular file.
  EXPECT_EQ(ReadFileBytes(Sandbox("back")), data);
  EXPECT_FALSE(fs::exists(other + "/moved"));

  WriteFileText(Sandbox("second"), "second");
  EXPECT_FALSE(Move(Sandbox("second").c_str(), (other + "/taken").c_str()));
  EXPECT_FALSE(Move(Sandbox("second").c_str(), (other + "/taken").c_str(), Kestrune::HostFile::OpenNamedAsWritten));
  // The copy is created with O_EXCL, and when that open fails the move returns before the unlink
  // that clears away a failed copy. Otherwise a refused move would delete the file already there.
  EXPECT_EQ(ReadFileText(other + "/taken"), "taken");
  EXPECT_EQ(ReadFileText(Sandbox("second")), "second");
  EXPECT_FALSE(Move(Sandbox("folder").c_str(), (other + "/folder").c_str()));  // folders stay on their volume
  EXPECT_TRUE(fs::is_directory(Sandbox("folder")));
  // Only a regular file is copied after EXDEV, so a folder is refused before anything is made on
  // the other volume.
  EXPECT_FALSE(fs::exists(other + "/folder"));
}

// Delete checks the owner's write bit itself, because unlink asks for rights on the folder and
// would remove a read-only file.
TEST_F(HostFile, ReadOnlyFilesAreNotDeleted) {
  std::string locked = Sandbox("locked");
  WriteFileText(locked, "x");
  MakeReadOnly(locked);
  EXPECT_FALSE(Delete(locked.c_str()));
  EXPECT_EQ(GetLastErrorCode(), Kestrune::Debug::ErrorFailed);
  EXPECT_TRUE(fs::exists(locked));
  EXPECT_TRUE(SetNormalAttributes(locked.c_str()));
  EXPECT_FALSE(IsReadOnly(locked.c_str()));
  EXPECT_TRUE(Delete(locked.c_str()));
  EXPECT_FALSE(fs::exists(locked));
  EXPECT_FALSE(Delete(sandbox_.Path().c_str()));  // a folder is not deleted as a file
  EXPECT_FALSE(Delete(Sandbox("missing").c_str()));
}

// With 25 MB the loop makes two full chunks and a shorter last one, at offsets 0, 10 MB and 20 MB.
TEST_F(HostFile, CopyGoesThroughTheStackInTenMegabyteChunks) {
  constexpr std::uint32_t MB = 1024 * 1024;
  std::vector<std::uint8_t> data = Kestrune::Testing::RandomBytes(25 * MB, 25);
  WriteFileBytes(Sandbox("source"), data);
  ScopedFileSystemStack stack;
  RecordingFileLayer recorder(stack);
  ASSERT_TRUE(Copy(Sandbox("source").c_str(), Sandbox("copy").c_str(), false));

  std::vector<RecordedCall> calls = recorder.Calls();
  ASSERT_FALSE(calls.empty());
  // The copy request passes the recorder first; the opens, reads and writes it causes start again
  // at the top of the stack and are recorded after it.
  EXPECT_EQ(calls.front().operation, OperationCopy);
  std::vector<RecordedCall> opens = recorder.CallsOf(OperationOpen);
  ASSERT_EQ(opens.size(), 2u);
  // The source opens first, with OpenRead, OpenShareRead and OpenExisting combined.
  EXPECT_EQ(opens[0].mode, 0x1005u);
  // OpenWrite and OpenTruncate, with OpenCreateNew added because overwrite is false.
  EXPECT_EQ(opens[1].mode, 0xC02u);
  for (std::uint32_t operation : {OperationReadAt, OperationWriteAt}) {
    std::vector<RecordedCall> chunks = recorder.CallsOf(operation);
    ASSERT_EQ(chunks.size(), 3u) << OperationName(operation);
    std::uint32_t lengths[] = {10 * MB, 10 * MB, 5 * MB};
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(chunks[i].value, 10ull * MB * i);
      EXPECT_EQ(chunks[i].length, lengths[i]);
      // The length is passed in and out, so an unchanged value means that the chunk was moved in
      // full.
      EXPECT_EQ(chunks[i].lengthAfter, lengths[i]);
      EXPECT_TRUE(chunks[i].result);
    }
  }
  EXPECT_EQ(recorder.CallsOf(OperationClose).size(), 2u);
  // Copy deletes its destination only after a failure.
  EXPECT_TRUE(recorder.CallsOf(OperationDelete).empty());
  std::string digests = RunCommand("md5sum < '" + Sandbox("source") + "'; md5sum < '" + Sandbox("copy") + "'");
  // Reading standard input, md5sum prints a dash for the name, so each line is 32 digits, two
  // spaces, the dash and a newline: 36 characters, equal for equal contents.
  ASSERT_EQ(digests.size(), 2 * 36u);
  EXPECT_EQ(digests.substr(0, 36), digests.substr(36));
}

TEST_F(HostFile, CopyOverwriteSelfCopyAndFailures) {
  WriteFileText(Sandbox("source"), "source");
  WriteFileText(Sandbox("taken"), "taken");
  // OpenCreateNew makes the destination's open fail, and Copy returns there, ahead of the cleanup
  // that deletes a failed copy.
  EXPECT_FALSE(Copy(Sandbox("source").c_str(), Sandbox("taken").c_str(), false));
  EXPECT_EQ(GetLastErrorCode(), Kestrune::Debug::ErrorOpenFailed);
  EXPECT_EQ(ReadFileText(Sandbox("taken")), "taken");  // a refused copy deletes nothing
  EXPECT_TRUE(Copy(Sandbox("source").c_str(), Sandbox("taken").c_str(), true));
  EXPECT_EQ(ReadFileText(Sandbox("taken")), "source");
  EXPECT_FALSE(Copy(Sandbox("missing").c_str(), Sandbox("new").c_str(), true));
  EXPECT_EQ(GetLastErrorCode(), Kestrune::Debug::ErrorNotFound);
  // The source is opened first, so a missing one fails before the destination is created.
  EXPECT_FALSE(fs::exists(Sandbox("new")));
  // Onto itself (under another spelling, too) the copy would empty the source first.
  EXPECT_FALSE(Copy(Sandbox("source").c_str(), Backslashed(Sandbox("SOURCE")).c_str(), true));
  // NameSameFile resolves both spellings and compares device and inode, before any open could
  // truncate the file.
  EXPECT_EQ(ReadFileText(Sandbox("source")), "source");
  std::vector<std::uint8_t> empty;
  WriteFileBytes(Sandbox("empty"), empty);
  // With size 0 no buffer is allocated and the loop does not run; opening the destination is what
  // makes the empty file.
  EXPECT_TRUE(Copy(Sandbox("empty").c_str(), Sandbox("empty-copy").c_str(), false));
  EXPECT_EQ(fs::file_size(Sandbox("empty-copy")), 0u);

  ScopedFileSystemStack stack;
  FaultFileLayer faults(stack);
  // The six bytes of the source are one chunk, so the first write is the only one and the
  // destination already exists when it fails.
  faults.FailNthCall(FileCallKind::Write, 1, Kestrune::Debug::ErrorWriteFailed);
  EXPECT_FALSE(Copy(Sandbox("source").c_str(), Sandbox("half").c_str(), false));
  // Copy saves the code before it closes and deletes, then sets it again, so the cleanup cannot
  // hide the write error.
  EXPECT_EQ(GetLastErrorCode(), Kestrune::Debug::ErrorWriteFailed);
  EXPECT_FALSE(fs::exists(Sandbox("half")));
}

}  // namespace
