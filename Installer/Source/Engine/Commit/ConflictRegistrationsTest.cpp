// Registrations, placeholders, withdrawal and the net change summary.
#include <gtest/gtest.h>

#include <filesystem>
#include <type_traits>

#include "Installer/Source/Engine/Commit/ConflictManager.h"
#include "Tests/Support/TemporaryFolder.h"
#include "Tests/Support/TreeSnapshot.h"
#include "Installer/Source/Foundation/Symbols/SymbolTable.h"

namespace Kestrune::Installer {
namespace {

namespace fs = std::filesystem;
using Testing::FileObject;
using Testing::FolderObject;

// Warn lets a registration go ahead but reports that something is already there. Overlay accepts
// an existing folder silently and keeps its contents. Cases that name neither use
// ReplaceResolution, which erases what an existing folder holds.
const ConflictResolution Warn(ConflictWarn);
const ConflictResolution Overlay(ConflictOverlayFolders);

// GoogleTest builds a new fixture for each test, so each one starts with its own folder tree and a
// manager without registrations. Tests that loop over cases share both and must call Clear()
// between cases.
class ConflictRegistrationsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The expected states and messages below depend on this tree: Data holds a file and a
    // subfolder with a file, so deletions have something to descend into, while Empty exists but
    // has nothing to erase.
    Testing::WriteTree(sandbox_.DriveC("Game"), {{"old.dat", FileObject("old")},
                                                 {"locked.dat", FileObject("locked")},
                                                 {"Data/a", FileObject("a")},
                                                 {"Data/Sub/b", FileObject("b")},
                                                 {"Empty", FolderObject()}});
    // Taking away the write permissions makes locked.dat read-only, which the read-only cases and
    // the optional registration test need in order to get their error.
    fs::permissions(sandbox_.DriveC("Game/locked.dat"), fs::perms::owner_write | fs::perms::group_write,
                    fs::perm_options::remove);
  }

  // Entries are indexed by pass number, so an entry for pass 2 needs at least three elements. A
  // path the manager has no node for, or whose node does not reach that pass, reads as Absent;
  // that result alone does not tell the two apart from a recorded absence.
  ObjectState State(std::uint32_t pass, const char* path) {
    const PathNode* node = manager_.FindNode(path);
    if (node == nullptr || node->entries.size() <= pass) return ObjectState::Absent;
    return node->entries[pass].state;
  }

  // The conflict policy comes before the uninstall policy here, the reverse of
  // ConflictManager::AddFile, because more tests vary the former. The manager keeps the address of
  // the uninstall policy as the owner, so pass an object that lives as long as the registrations
  // are looked at.
  InstallerStatus AddFile(std::uint32_t pass, const char* path, const ConflictResolution& conflict = ReplaceResolution,
                          const UninstallInfo& uninstall = DefaultUninstallInfo) {
    return manager_.AddFile(pass, path, uninstall, conflict, false);
  }

  // Members are built in this order and destroyed in reverse: manager_ is constructed from
  // product_, and the sandbox folder outlives them both.
  Testing::SandboxPrefix sandbox_;
  const InstallerProductData product_;
  ConflictManager manager_{product_};
};

TEST_F(ConflictRegistrationsTest, EveryRegistrationNeedsAPass) {
  // Pass 0 stands for being outside any pass. The paths are otherwise usable, so the pass number
  // is the only reason for refusal.
  const InstallerStatus statuses[] = {
      manager_.AddFile(0, "C:\\Game\\x", DefaultUninstallInfo, ReplaceResolution, false),
      manager_.AddFolder(0, "C:\\Game\\x", DefaultUninstallInfo, ReplaceResolution, false, true),
      manager_.DeleteFile(0, "C:\\Game\\old.dat"),
      manager_.DeleteFolder(0, "C:\\Game\\Data"),
  };
  // Same order as the statuses above, since the loop pairs them by index. A new registration
  // method needs an entry in both arrays and a higher loop bound.
  const char* methods[] = {"(ConflictManager::AddFile)", "(ConflictManager::AddFolder)",
                           "(ConflictManager::DeleteFile)", "(ConflictManager::DeleteFolder)"};
  for (int index = 0; index < 4; ++index) {
    EXPECT_EQ(statuses[index].GetLevel(), StatusError);
    EXPECT_EQ(statuses[index].GetCode(), StatusCodeNone);
    EXPECT_EQ(statuses[index].GetMessage(),
              std::string("File operations must be wrapped inside a <pass> block. ") + methods[index]);
  }
  // The check comes before any bookkeeping: a refused call must not raise the highest pass.
  EXPECT_EQ(manager_.GetMaxPass(), 0u) << "nothing was registered";
  // A valid pass does not help a path without a drive; it is refused too.
  EXPECT_TRUE(manager_.AddFile(1, "Game\\x", DefaultUninstallInfo, ReplaceResolution, false).IsError());
}

// Runs short sequences of registrations on one path in pass 1 and checks both the state they end
// in and the worst status on the way. An error does not always mean an unchanged state: replacing
// the read-only file fails yet records FileReplaced, while deleting it fails and leaves FileKept.
TEST_F(ConflictRegistrationsTest, WritingAFileMovesItsStateOn) {
  struct Case {
    const char* name;
    std::vector<const char*> steps;  // "w" write, "d" delete file, "D" delete folder, in pass 1
    const char* path;
    ObjectState state;
    // The worst level of all the steps, not that of the last one.
    StatusLevel level;
    const char* message;
  };
  // For example, "write then delete" first turns old.dat into FileReplaced; the delete is then
  // refused, so that state stays and the error comes from DeleteFile. With "d" before "w" the same
  // two steps are legal and also end in FileReplaced.
  const Case cases[] = {
      {"new file", {"w"}, "C:\\Game\\new.dat", ObjectState::FileCreated, StatusOk, ""},
      {"replace", {"w"}, "C:\\Game\\old.dat", ObjectState::FileReplaced, StatusOk, ""},
      {"delete then rewrite", {"d", "w"}, "C:\\Game\\old.dat", ObjectState::FileReplaced, StatusOk, ""},
      // Two entries for one destination: the later one wins, and the author is told.
      {"write twice",
       {"w", "w"},
       "C:\\Game\\new.dat",
       ObjectState::FileCreated,
       StatusWarning,
       "The file C:\\Game\\new.dat is written twice in one pass; the later entry replaces the earlier. "
       "(ConflictManager::AddFile)"},
      {"write then delete",
       {"w", "d"},
       "C:\\Game\\old.dat",
       ObjectState::FileReplaced,
       StatusError,
       "File \"C:\\Game\\old.dat\" is being created and deleted in the same pass. <ContactTechSupport> "
       "(ConflictManager::DeleteFile)"},
      {"file over a folder",
       {"w"},
       "C:\\Game\\Empty",
       ObjectState::FolderKept,
       StatusError,
       "<CouldntCreateFileC:\\Game\\Empty> <FolderEmptyAlreadyExists> (ConflictManager::AddFile)"},
      {"file over a deleted folder", {"D", "w"}, "C:\\Game\\Empty", ObjectState::FolderReplacedByFile, StatusOk, ""},
      {"read-only replaced",
       {"w"},
       "C:\\Game\\locked.dat",
       ObjectState::FileReplaced,
       StatusError,
       "<FileC:\\Game\\locked.datIsReadOnly>"},
      {"read-only deleted",
       {"d"},
       "C:\\Game\\locked.dat",
       ObjectState::FileKept,
       StatusError,
       "<FileC:\\Game\\locked.datIsReadOnly> (ConflictManager::DeleteFile)"},
      {"delete missing",
       {"d"},
       "C:\\Game\\missing",
       ObjectState::Absent,
       StatusWarning,
       "<RequiredFileC:\\Game\\missingMissing> (ConflictManager::DeleteFile/missing)"},
      {"delete a folder as a file",
       {"d"},
       "C:\\Game\\Data",
       ObjectState::FolderKept,
       StatusError,
       "<RequiredFileC:\\Game\\DataMissing> (ConflictManager::DeleteFile/folder)"},
  };
  for (const Case& c : cases) {
    // Registrations only plan the work and leave the disk alone, so forgetting them is enough to
    // give the next case the same starting point.
    manager_.Clear();
    InstallerStatus worst;
    for (const char* step : c.steps) {
      // Any letter other than "w" and "d" ends up as a folder deletion.
      InstallerStatus status = *step == 'w'   ? AddFile(1, c.path)
                               : *step == 'd' ? manager_.DeleteFile(1, c.path)
                                              : manager_.DeleteFolder(1, c.path);
      // A step that succeeds adds nothing to the message, so the text compared below is exactly
      // that of the one step that complained.
      worst.MergeWorse(status);
    }
    EXPECT_EQ(State(1, c.path), c.state) << c.name;
    EXPECT_EQ(worst.GetLevel(), c.level) << c.name;
    EXPECT_EQ(worst.GetMessage(), c.message) << c.name;
  }
}

// Each write in a pass appends ".temp" to the name used before it: the first gives new.dat.temp,
// the second new.dat.temp.temp. The two placeholders therefore cannot collide.
TEST_F(ConflictRegistrationsTest, ARepeatedWriteGetsAFurtherTemporaryName) {
  ASSERT_FALSE(AddFile(1, "C:\\Game\\new.dat").IsError());
  InstallerStatus again = AddFile(1, "C:\\Game\\new.dat", Warn);
  EXPECT_EQ(again.GetLevel(), StatusWarning) << "already written in this pass";
  EXPECT_EQ(manager_.GetPathInPass(1, "C:\\Game\\new.dat"), "C:\\Game\\new.dat.temp.temp");
}

// What a file replaces is judged against the end of the previous pass, not against the disk.
// new.dat does not exist on disk, yet pass 2 sees the file from pass 1 and both the state and the
// warning follow from that.
TEST_F(ConflictRegistrationsTest, ALaterPassReplacesWhatAnEarlierOneWrote) {
  ASSERT_FALSE(AddFile(1, "C:\\Game\\new.dat").IsError());
  InstallerStatus status = AddFile(2, "C:\\Game\\new.dat", Warn);
  EXPECT_EQ(State(2, "C:\\Game\\new.dat"), ObjectState::FileReplaced);
  EXPECT_EQ(status.GetLevel(), StatusWarning);
  EXPECT_EQ(status.GetMessage(), "<FileC:\\Game\\new.datWillBeOverwritten>");
}

// Deleting a folder marks everything below it as deleted. A later write in the same pass takes
// that back for the folders on its own path only, here Data and Sub; their old files a and b still
// go.
TEST_F(ConflictRegistrationsTest, WritingIntoADeletedFolderWithdrawsOnlyItsOwnDeletion) {
  ASSERT_FALSE(manager_.DeleteFolder(1, "C:\\Game\\Data").IsError());
  EXPECT_EQ(State(1, "C:\\Game\\Data\\a"), ObjectState::FileDeleted);
  ASSERT_FALSE(AddFile(1, "C:\\Game\\Data\\Sub\\new").IsError());
  EXPECT_EQ(State(1, "C:\\Game\\Data"), ObjectState::FolderKept);
  EXPECT_EQ(State(1, "C:\\Game\\Data\\Sub"), ObjectState::FolderKept);
  EXPECT_EQ(State(1, "C:\\Game\\Data\\a"), ObjectState::FileDeleted);
  EXPECT_EQ(State(1, "C:\\Game\\Data\\Sub\\b"), ObjectState::FileDeleted);
  EXPECT_EQ(State(1, "C:\\Game\\Data\\Sub\\new"), ObjectState::FileCreated);
}

// New is created only because Saves needs it, so it gets the default policy. If it inherited the
// recursive one, uninstalling could take along things in New that do not belong to Saves.
TEST_F(ConflictRegistrationsTest, ARecursivePolicyMarksOnlyItsOwnFolder) {
  const UninstallInfo recursive(UninstallRecursive);
  ASSERT_FALSE(manager_.AddFolder(1, "C:\\Game\\New\\Saves", recursive, ReplaceResolution, false, true).IsError());
  // Owners are compared by address: the entry must refer to the very object passed in, not to an
  // equal one.
  EXPECT_EQ(manager_.FindNode("C:\\Game\\New\\Saves")->entries[1].owner, &recursive);
  EXPECT_EQ(manager_.FindNode("C:\\Game\\New")->entries[1].owner, &DefaultUninstallInfo);
  EXPECT_EQ(State(1, "C:\\Game\\New"), ObjectState::FolderCreated);
}

TEST_F(ConflictRegistrationsTest, FolderPoliciesMeetAnExistingFolder) {
  struct Case {
    ConflictResolution conflict;
    const char* folder;
    StatusLevel level;
    const char* message;
    // KindNothing says something about erasing only for Data; Empty and NewFolder have no file "a"
    // to begin with.
    ObjectKind inside;  // what remains of the file "a" in the folder at the end of the pass
  };
  // The text after the slash takes the place of the "already exists" warning. The warning that the
  // contents will be erased is added separately and still appears.
  ConflictResolution replaceWithText;
  EXPECT_FALSE(replaceWithText.Parse("replace/Old data goes.").IsError());
  ConflictResolution installed(ConflictAlreadyInstalled);
  // The erase warning depends on there being contents: replacing Data brings it, replacing Empty
  // does not. The already-installed policy stops with an error and leaves the file inside
  // untouched, and a folder that does not exist yet triggers no policy at all.
  const Case cases[] = {
      {Warn, "C:\\Game\\Data", StatusWarning, "<FolderC:\\Game\\DataAlreadyExists>", KindFile},
      {Overlay, "C:\\Game\\Data", StatusOk, "", KindFile},
      {ReplaceResolution, "C:\\Game\\Data", StatusWarning,
       "<FolderC:\\Game\\DataAlreadyExists> <FolderContentsWillBeErased>", KindNothing},
      {replaceWithText, "C:\\Game\\Data", StatusWarning, "Old data goes. <FolderContentsWillBeErased>", KindNothing},
      {ReplaceResolution, "C:\\Game\\Empty", StatusWarning, "<FolderC:\\Game\\EmptyAlreadyExists>", KindNothing},
      {installed, "C:\\Game\\Data", StatusError, "<InstallerAlreadyInstalled>", KindFile},
      {Warn, "C:\\Game\\NewFolder", StatusOk, "", KindNothing},
  };
  for (const Case& c : cases) {
    manager_.Clear();
    InstallerStatus status = manager_.AddFolder(1, c.folder, DefaultUninstallInfo, c.conflict, false, true);
    EXPECT_EQ(status.GetLevel(), c.level) << c.message;
    EXPECT_EQ(status.GetMessage(), c.message);
    // Asked as of the end of pass 1, so this is the planned outcome; the file is still on disk in
    // every case.
    EXPECT_EQ(manager_.GetPathStateClassAtEnd(1, std::string(c.folder) + "\\a"), c.inside) << c.message;
  }
}

// Covers what a folder deletion refuses or warns about, then how far a successful one reaches.
TEST_F(ConflictRegistrationsTest, DeletingFolders) {
  struct Case {
    const char* before;  // a registration first: "" none, "w" a file inside, "f" the folder itself
    const char* path;
    StatusLevel level;
    const char* message;
  };
  // A missing folder gives only a warning, since the wanted result is already there. A file
  // written earlier in the pass blocks the deletion of its folder, and the message names that file
  // rather than the folder.
  const Case cases[] = {
      {"", "C:\\Game\\Data", StatusOk, ""},
      {"", "C:\\Game\\Missing", StatusWarning,
       "<RequiredFolderC:\\Game\\MissingMissing> <ContactTechSupport> (ConflictManager::DeleteFolder/missing)"},
      {"", "C:\\Game\\old.dat", StatusError,
       "<ErrorDeletingFolderC:\\Game\\old.dat> <Fileold.datAlreadyExists> (ConflictManager::DeleteFolder/file)"},
      {"f", "C:\\Game\\NewFolder", StatusError,
       "Folder \"C:\\Game\\NewFolder\" is being created and deleted in the same pass. <ContactTechSupport> "
       "(ConflictManager::DeleteFolder)"},
      {"w", "C:\\Game\\Data", StatusError,
       "File \"C:\\Game\\Data\\new\" is being created and deleted in the same pass. <ContactTechSupport> "
       "(ConflictManager::ResolveConflictsAgainstFolderContents)"},
  };
  for (const Case& c : cases) {
    manager_.Clear();
    // Registers a file below the folder that is deleted next, so the clash is found while going
    // through the contents.
    if (*c.before == 'w') {
      ASSERT_FALSE(AddFile(1, (std::string(c.path) + "\\new").c_str()).IsError());
    }
    if (*c.before == 'f') {
      ASSERT_FALSE(manager_.AddFolder(1, c.path, DefaultUninstallInfo, ReplaceResolution, false, true).IsError());
    }
    InstallerStatus status = manager_.DeleteFolder(1, c.path);
    EXPECT_EQ(status.GetLevel(), c.level) << c.path;
    EXPECT_EQ(status.GetMessage(), c.message) << c.path;
  }
  manager_.Clear();
  // Forward slashes and a trailing separator lead to the same nodes as the usual spelling, which
  // is how the checks below can look them up with backslashes.
  ASSERT_FALSE(manager_.DeleteFolder(1, "C:/Game/Data/").IsError());
  for (const char* inside : {"C:\\Game\\Data\\a", "C:\\Game\\Data\\Sub\\b"})
    EXPECT_EQ(State(1, inside), ObjectState::FileDeleted) << inside;
  EXPECT_EQ(State(1, "C:\\Game\\Data\\Sub"), ObjectState::FolderDeleted);
}

// Two names that differ only in letter case are one file on the target: the second would overwrite the
// first without a word.
TEST_F(ConflictRegistrationsTest, TargetsThatDifferOnlyInCaseClash) {
  ASSERT_FALSE(AddFile(1, "C:\\Game\\Data\\Map.dat").IsError());
  // The clash holds in the pass that wrote Map.dat and in the next one, because the file is still
  // there under its first spelling.
  for (const std::uint32_t pass : {1u, 2u}) {
    const InstallerStatus clash = AddFile(pass, "C:\\Game\\Data\\MAP.dat");
    EXPECT_TRUE(clash.IsError()) << pass;
    EXPECT_EQ(clash.GetMessage(),
              "<CouldntCreateFileC:\\Game\\Data\\MAP.dat> \"MAP.dat\" differs from \"Map.dat\" "
              "only in letter case. <ContactTechSupport> (ConflictManager::AddFile/case)");
  }
  // The same spelling again, or another file in a folder written in another case, is no clash.
  EXPECT_FALSE(AddFile(1, "C:\\Game\\Data\\Map.dat").IsError());
  // Only the last name is spelled differently from a written file here; DATA and Data are taken as
  // the same folder.
  EXPECT_FALSE(AddFile(1, "C:\\Game\\DATA\\other.dat").IsError());
  // A name only deleted before is no clash either: nothing of this run was written there.
  ASSERT_FALSE(manager_.DeleteFile(1, "C:\\Game\\old.dat").IsError());
  // old.dat was on disk and has been deleted in pass 1, so writing OLD.dat in pass 2 overwrites
  // nothing.
  EXPECT_FALSE(AddFile(2, "C:\\Game\\OLD.dat").IsError());
}

TEST_F(ConflictRegistrationsTest, NamesWindowsRefusesFailWithTheCodeOfTheirKind) {
  // Windows reserves device names such as NUL even with an extension, so this is refused although
  // it looks like an ordinary file name.
  const InstallerStatus file = AddFile(1, "C:\\Game\\Data\\nul.txt");
  EXPECT_EQ(file.GetCode(), StatusCodeFileNotOpened);
  EXPECT_EQ(file.GetMessage(),
            "<CouldntCreateFileC:\\Game\\Data\\nul.txt> \"nul.txt\" is not a valid name. "
            "<ContactTechSupport> (ConflictManager::AddFile)");
  // The bar is a forbidden character in Windows names. The code differs from that of the file
  // above, so callers can tell a folder that was not created from a file that was not opened.
  const InstallerStatus folder =
      manager_.AddFolder(1, "C:\\Game\\Saves|Old", DefaultUninstallInfo, ReplaceResolution, false, true);
  EXPECT_EQ(folder.GetCode(), StatusCodeFolderNotCreated);
  EXPECT_EQ(folder.GetMessage(),
            "<CouldntCreateFolderC:\\Game\\Saves|Old> \"Saves|Old\" is not a valid name. "
            "<ContactTechSupport> (ConflictManager::AddFolder)");
  EXPECT_TRUE(AddFile(1, "C:\\Game\\CON\\x.dat").IsError()) << "a refused folder on the way";
  // Deletions check names as well, here for a control character. The escape ends before the "n",
  // which is not a hexadecimal digit.
  EXPECT_TRUE(manager_.DeleteFile(1, "C:\\Game\\bad\x01name").IsError());
  // The name is checked before a node is made, so a refused path leaves no trace for later passes
  // to find.
  EXPECT_EQ(manager_.FindNode("C:\\Game\\Data\\nul.txt"), nullptr) << "nothing registered";
}

TEST_F(ConflictRegistrationsTest, PathsInAPassStayBelow260Characters) {
  // C:\Game\ is 8 characters; the temporary name adds 5.
  const std::string fits = "C:\\Game\\" + std::string(259 - 8 - 5, 'n');
  // One character more makes 255, and with ".temp" 260, the first length refused. The path alone
  // would still fit: it is the temporary name that counts.
  const std::string tooLong = fits + "n";
  EXPECT_FALSE(AddFile(1, fits.c_str()).IsError());
  EXPECT_EQ(manager_.GetPathInPass(1, fits).size(), 259u);
  InstallerStatus status = AddFile(1, tooLong.c_str());
  EXPECT_EQ(status.GetMessage(), "<PathTooLong>");
  EXPECT_EQ(State(1, tooLong.c_str()), ObjectState::Absent) << "the state stays";
}

// A file of a short path written over and over in one pass grows its temporary name by ".temp" each
// time: when that name no longer fits, the error says the repeats did it, not the path.
TEST_F(ConflictRegistrationsTest, AFileWrittenOverAndOverInOnePassIsToldSo) {
  // The name is short on purpose, so that only the repeated suffix can exhaust the limit.
  const std::string path = "C:\\Game\\map.dat";  // 16 characters: the 49th write reaches 261
  InstallerStatus status;
  std::uint32_t writes = 0;
  while (!status.IsError() && writes < 100) status = AddFile(1, path.c_str()), ++writes;
  // The count includes the write that failed. Repeats before it only give warnings and do not end
  // the loop. Each write adds 5 characters: 48 writes add 240 and still fit, 49 add 245 and do
  // not. The cap of 100 keeps the loop finite should the error fail to come.
  EXPECT_EQ(writes, 49u);
  EXPECT_EQ(status.GetMessage(),
            "<CouldntCreateFileC:\\Game\\map.dat> It is written 49 times in one pass, and every write gives it a "
            "temporary name longer by \".temp\": that name is now too long. Write the file once in a pass. "
            "(ConflictManager::AddFile)");
  // A path too long by itself is still told as too long.
  const std::string tooLong = "C:\\Game\\" + std::string(259 - 8 - 5 + 1, 'n');
  EXPECT_EQ(AddFile(1, tooLong.c_str()).GetMessage(), "<PathTooLong>");
}

// The last argument of AddFileOrWarn marks the registration as optional. An error is then lowered
// to a warning and loses its code but keeps its message; with false it stays an error.
TEST_F(ConflictRegistrationsTest, OptionalRegistrationsOnlyWarn) {
  InstallerStatus status =
      manager_.AddFileOrWarn(1, "C:\\Game\\locked.dat", DefaultUninstallInfo, ReplaceResolution, true);
  EXPECT_EQ(status.GetLevel(), StatusWarning);
  EXPECT_EQ(status.GetCode(), StatusCodeNone);
  EXPECT_EQ(status.GetMessage(), "<FileC:\\Game\\locked.datIsReadOnly>");
  // The flag is kept in the node even though the registration ran into a problem.
  EXPECT_TRUE(manager_.FindNode("C:\\Game\\locked.dat")->allOptional);
  manager_.Clear();
  EXPECT_TRUE(
      manager_.AddFileOrWarn(1, "C:\\Game\\locked.dat", DefaultUninstallInfo, ReplaceResolution, false).IsError());
  EXPECT_FALSE(manager_.FindNode("C:\\Game\\locked.dat")->allOptional);
  // One required file makes the folders above it required as well, as it cannot be written without
  // them.
  EXPECT_FALSE(manager_.FindNode("C:\\Game")->allOptional) << "ancestors are required too";
}

// Placeholders claim the temporary names on disk before the real work. One failure must not stop
// the others, and undoing must remove exactly what was made, leaving foreign objects alone.
TEST_F(ConflictRegistrationsTest, PlaceholdersAreMadeAndUnmadeExactly) {
  InstallerStatusList list;
  EXPECT_TRUE(manager_.CreateAllObjects(list)) << "nothing registered";
  // Taken before anything is registered or created, this is what the folder must look like again
  // after undoing.
  const Testing::Tree before = Testing::ReadTree(sandbox_.DriveC("Game"));
  ASSERT_FALSE(AddFile(1, "C:\\Game\\New\\a").IsError());
  ASSERT_FALSE(AddFile(2, "C:\\Game\\New\\b").IsError());
  ASSERT_FALSE(AddFile(2, "C:\\Game\\old.dat").IsError());
  // Pass 2's placeholder of old.dat cannot be made: something took its name after the registration.
  Testing::WriteTree(sandbox_.DriveC("Game"), {{"old.dat.temp", FolderObject()}});
  EXPECT_FALSE(manager_.CreateAllObjects(list));
  // Only the blocked placeholder is reported. The New.temp check below shows that the rest were
  // made all the same.
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].GetMessage(),
            "<CouldntCreateFileC:\\Game\\old.dat.temp> <ContactTechSupport> (InstallerFile::Create)");
  EXPECT_EQ(list[0].GetCode(), StatusCodeFileNotOpened);
  EXPECT_TRUE(fs::is_directory(sandbox_.DriveC("Game/New.temp")));
  // Emptied so that the check after undoing sees only messages from undoing.
  list.clear();
  manager_.UncreateAllObjects(list);
  EXPECT_TRUE(list.empty());
  Testing::Tree expected = before;
  // The folder that blocked the placeholder was not made by the manager, so undoing has to leave
  // it in place.
  expected["old.dat.temp"] = FolderObject();
  EXPECT_EQ(Testing::ReadTree(sandbox_.DriveC("Game")), expected)
      << Testing::DescribeTree(Testing::ReadTree(sandbox_.DriveC("Game")));
}

// Withdrawing undoes a registration after its placeholder is on disk: the placeholder goes, and
// the path returns to its state before the write, FileKept for old.dat and Absent for new.dat.
TEST_F(ConflictRegistrationsTest, AWithdrawnFileLeavesWhatItWouldHaveReplaced) {
  ASSERT_FALSE(AddFile(1, "C:\\Game\\old.dat").IsError());
  ASSERT_FALSE(AddFile(1, "C:\\Game\\new.dat").IsError());
  // The result is dropped on purpose. The call makes pass 3 work out its view of the file while
  // the write still stands, so the withdrawal has to correct that later view too.
  manager_.GetPathInPass(3, "C:\\Game\\old.dat");  // a later pass has looked at it
  InstallerStatusList list;
  ASSERT_TRUE(manager_.CreateAllObjects(list));
  ASSERT_TRUE(fs::exists(sandbox_.DriveC("Game/old.dat.temp")));
  ASSERT_FALSE(manager_.WithdrawFile(1, "C:\\Game\\old.dat").IsError());
  ASSERT_FALSE(manager_.WithdrawFile(1, "C:\\Game\\new.dat").IsError());
  EXPECT_FALSE(fs::exists(sandbox_.DriveC("Game/old.dat.temp")));
  EXPECT_EQ(State(1, "C:\\Game\\old.dat"), ObjectState::FileKept);
  EXPECT_EQ(State(1, "C:\\Game\\new.dat"), ObjectState::Absent);
  // Pass 3 must find the original file again and not a temporary name that no longer exists.
  EXPECT_EQ(manager_.GetPathInPass(3, "C:\\Game\\old.dat"), "C:\\Game\\old.dat");
  EXPECT_TRUE(manager_.WithdrawFile(1, "C:\\Game\\old.dat").IsError()) << "nothing left to withdraw";
  // Data exists but is a folder without a file registration, so there is nothing to withdraw.
  EXPECT_TRUE(manager_.WithdrawFile(1, "C:\\Game\\Data").IsError());
  NetChangeSummary changes;
  manager_.NetChanges(NetChangeMode::EveryRegistered, &changes);
  EXPECT_TRUE(changes.newFiles.empty() && changes.changedFiles.empty());
}

// The summary compares the start of the first pass with the end of the last, so steps that cancel
// out vanish: gone.later is created in pass 1, deleted in pass 2 and appears in no list.
TEST_F(ConflictRegistrationsTest, NetChangesSumThePasses) {
  const UninstallInfo skip(UninstallSkip);
  ASSERT_FALSE(AddFile(1, "C:\\Game\\New\\a", ReplaceResolution, skip).IsError());
  ASSERT_FALSE(AddFile(1, "C:\\Game\\old.dat").IsError());
  ASSERT_FALSE(AddFile(1, "C:\\Game\\gone.later").IsError());
  ASSERT_FALSE(manager_.DeleteFile(2, "C:\\Game\\gone.later").IsError());
  ASSERT_FALSE(manager_.DeleteFolder(1, "C:\\Game\\Data\\Sub").IsError());
  ASSERT_FALSE(manager_.DeleteFolder(1, "C:\\Game\\Empty").IsError());
  // One path can be in two lists: Empty counts as a deleted folder and as a new file.
  ASSERT_FALSE(AddFile(1, "C:\\Game\\Empty").IsError());  // a file in the folder's place
  NetChangeSummary changes;
  manager_.NetChanges(NetChangeMode::EveryRegistered, &changes);
  // Brings the collections to plain lists of paths, whether they hold the paths themselves or map
  // them to something else.
  auto keys = [](const auto& collection) {
    std::vector<std::string> list;
    for (const auto& entry : collection) {
      // The choice has to be made at compile time, because a string_view has no member "first" and
      // the other branch would not compile for it.
      if constexpr (std::is_same_v<std::decay_t<decltype(entry)>, std::string_view>) {
        list.emplace_back(entry);
      } else {
        list.emplace_back(entry.first);
      }
    }
    return list;
  };
  EXPECT_EQ(keys(changes.newFiles), (std::vector<std::string>{"C:\\Game\\Empty", "C:\\Game\\New\\a"}));
  // The new files carry the uninstall policy they were registered with, again as the address of
  // the caller's object.
  EXPECT_EQ(changes.newFiles.at("C:\\Game\\New\\a"), &skip);
  EXPECT_EQ(keys(changes.changedFiles), (std::vector<std::string>{"C:\\Game\\old.dat"}));
  EXPECT_EQ(keys(changes.deletedFiles), (std::vector<std::string>{"C:\\Game\\Data\\Sub\\b"}));
  // New was not registered itself; it is listed because the file in it needs it.
  EXPECT_EQ(keys(changes.newFolders), (std::vector<std::string>{"C:\\Game\\New"}));
  EXPECT_TRUE(changes.changedFolders.empty());
  EXPECT_EQ(keys(changes.deletedFolders), (std::vector<std::string>{"C:\\Game\\Data\\Sub", "C:\\Game\\Empty"}));
  // Nothing has been done on disk yet.
  manager_.NetChanges(NetChangeMode::DoneOnDisk, &changes);
  // The summary filled above is used again, so empty lists also show that a call drops the results
  // of an earlier one.
  EXPECT_TRUE(changes.newFiles.empty() && changes.deletedFiles.empty() && changes.newFolders.empty());
}

}  // namespace
}  // namespace Kestrune::Installer
