// The commit over a real sandbox: each case installs a change set into C:\Game and checks the tree the
// commit (or its rollback) leaves.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "Installer/Source/Engine/Commit/ConflictManager.h"
#include "Installer/Source/Engine/Commit/Test/ConflictTestSupport.h"
#include "Source/System/Debug/ErrorCodes.h"
#include "Source/System/Debug/ErrorRecord.h"
#include "Source/System/File/File.h"
#include "Source/System/Layer/LayerStack.h"
#include "Source/System/Replacements/Replacements.h"
#include "Tests/Support/FaultFileLayer.h"
#include "Tests/Support/FileContents.h"
#include "Tests/Support/TemporaryFolder.h"
#include "Tests/Support/TreeSnapshot.h"
#include "Installer/Source/Foundation/Symbols/SymbolTable.h"

namespace Kestrune::Installer {
namespace {

namespace fs = std::filesystem;
using namespace ConflictTesting;
using Testing::FileObject;
using Testing::FolderObject;
using Testing::LinkObject;
using Testing::Tree;

Tree With(Tree tree, const Tree& added, std::initializer_list<const char*> removed = {}) {
  for (const char* path : removed) tree.erase(path);
  for (const auto& [path, object] : added) tree[path] = object;
  return tree;
}

class ConflictCommitTest : public ::testing::Test {
 public:
  struct Case {
    const char* name;
    std::vector<Change> changes;
    Tree expected;
    bool committed = true;
    // Runs after the execute phase, before the commit: faults, interference.
    std::function<void(ConflictCommitTest&)> beforeCommit = nullptr;
    // Each must be part of some status message in the list.
    std::vector<std::string> messages = {};
  };

  std::string Host(const std::string& relative) { return sandbox_.DriveC(relative); }

  // The installed tree: files, folders, and links that lead out of it (to a folder and to a file), which
  // no change may ever follow.
  Tree OldTree() {
    return {{"keep.txt", FileObject("keep")},
            {"old.dat", FileObject("old")},
            {"Data", FolderObject()},
            {"Data/a", FileObject("a")},
            {"Data/Sub", FolderObject()},
            {"Data/Sub/b", FileObject("b")},
            {"Data/linked", LinkObject(Host("Outside"))},
            {"link-file", LinkObject(Host("Outside/target"))},
            {"Gone", FolderObject()},
            {"Gone/x", FileObject("x")}};
  }

  void Run(const Case& c) {
    SCOPED_TRACE(c.name);
    fs::remove_all(Host("Game"));
    Testing::WriteTree(Host("Outside"), {{"target", FileObject("outside")}});
    Testing::WriteTree(Host("Game"), OldTree());
    manager_.Clear();
    context_ = TestCommitContext();
    InstallerStatusList list;
    ASSERT_TRUE(PrepareCommit(manager_, c.changes, list)) << (list.empty() ? "" : list.back().GetMessage());
    if (c.beforeCommit) c.beforeCommit(*this);
    const bool committed = manager_.ResolveConflicts(list, context_);
    EXPECT_EQ(committed, c.committed);
    if (!committed) manager_.UncreateAllObjects(list);
    const Tree after = Testing::ReadTree(Host("Game"));
    EXPECT_EQ(after, c.expected) << Testing::DescribeTree(after);
    EXPECT_TRUE(Testing::ReadTree(Host("Journals")).empty()) << "the journal is retired";
    EXPECT_EQ(Testing::ReadTree(Host("Outside")), (Tree{{"target", FileObject("outside")}}));
    std::string messages;
    for (const InstallerStatus& status : list) messages += status.GetMessage() + "\n";
    for (const std::string& message : c.messages) EXPECT_NE(messages.find(message), std::string::npos) << messages;
    if (c.messages.empty()) {
      EXPECT_TRUE(list.empty()) << messages;
    }
    if (committed) {
      // Nothing undoes a commit that succeeded.
      manager_.UncreateAllObjects(list);
      EXPECT_EQ(Testing::ReadTree(Host("Game")), c.expected);
    }
  }

  // The old game beside settings files, and old.dat's new version committed: from here the manager keeps
  // the files replaced through Replacements until FinishCommit.
  void CommitBesideSettings(const Tree& settings, InstallerStatusList& list) {
    fs::remove_all(Host("Game"));
    fs::remove_all(Host("Settings"));
    Testing::WriteTree(Host("Outside"), {{"target", FileObject("outside")}});
    Testing::WriteTree(Host("Game"), OldTree());
    Testing::WriteTree(Host("Settings"), settings);
    manager_.Clear();
    context_ = TestCommitContext();
    ASSERT_TRUE(PrepareCommit(manager_, {WriteFile(1, "old.dat", "new")}, list));
    ASSERT_TRUE(manager_.CommitFiles(list, context_));
  }

  // Every try of the nth move from now fails until the budget is spent (the process's budget is the
  // minimum, 5 seconds: 11 tries); the moves after them pass.
  void FailMoveForGood(int n) {
    for (int attempt = 0; attempt < 11; ++attempt)
      faults_.FailNthCall(Testing::FileCallKind::Move, n + attempt, Debug::ErrorFailed);
  }

  Testing::SandboxPrefix sandbox_;
  Testing::ScopedFileSystemStack stack_;
  Testing::FaultFileLayer faults_{stack_};
  const InstallerProductData product_;
  ConflictManager manager_{product_};
  TestCommitContext context_;
};

TEST_F(ConflictCommitTest, ChangeSets) {
  const Case cases[] = {
      {"new file", {WriteFile(1, "new.dat", "N")}, With(OldTree(), {{"new.dat", FileObject("N")}})},
      {"replace", {WriteFile(1, "old.dat", "NEW")}, With(OldTree(), {{"old.dat", FileObject("NEW")}})},
      {"pass-1 then pass-2 write",
       {WriteFile(1, "old.dat", "v1"), WriteFile(2, "old.dat", "v2"), WriteFile(1, "twice", "t1"),
        WriteFile(2, "twice", "t2")},
       With(OldTree(), {{"old.dat", FileObject("v2")}, {"twice", FileObject("t2")}})},
      {"delete then rewrite",
       {DeleteFile(1, "old.dat"), WriteFile(1, "old.dat", "R")},
       With(OldTree(), {{"old.dat", FileObject("R")}})},
      {"new folders with new files",
       {WriteFile(1, "New/One/a", "1"), WriteFile(1, "New/b", "2"), AddFolder(1, "New/Empty"),
        WriteFile(2, "New/One/c", "3")},
       With(OldTree(), {{"New", FolderObject()},
                        {"New/One", FolderObject()},
                        {"New/One/a", FileObject("1")},
                        {"New/One/c", FileObject("3")},
                        {"New/b", FileObject("2")},
                        {"New/Empty", FolderObject()}})},
      {"delete a folder holding a link to a folder",
       {DeleteFolder(1, "Data")},
       With(OldTree(), {}, {"Data", "Data/a", "Data/Sub", "Data/Sub/b", "Data/linked"})},
      {"a link to a file is replaced as the link",
       {WriteFile(1, "link-file", "now a file")},
       With(OldTree(), {{"link-file", FileObject("now a file")}})},
      {"a link is deleted as the link", {DeleteFile(1, "link-file")}, With(OldTree(), {}, {"link-file"})},
      {"delete a file in pass 2 written in pass 1",
       {WriteFile(1, "brief", "b"), DeleteFile(2, "brief"), DeleteFile(2, "old.dat")},
       With(OldTree(), {}, {"old.dat"})},
      {"a folder replaced by a file",
       {DeleteFolder(1, "Gone"), WriteFile(1, "Gone", "file now")},
       With(OldTree(), {{"Gone", FileObject("file now")}}, {"Gone/x"})},
      {"a file replaced by a folder",
       {DeleteFile(1, "old.dat"), WriteFile(1, "old.dat/inside", "in")},
       With(OldTree(), {{"old.dat", FolderObject()}, {"old.dat/inside", FileObject("in")}})},
      {"everything in a replaced folder goes",
       {AddFolder(1, "Data"), WriteFile(1, "Data/new", "n")},
       With(OldTree(), {{"Data/new", FileObject("n")}}, {"Data/a", "Data/Sub", "Data/Sub/b", "Data/linked"}),
       true,
       nullptr,
       {"<FolderC:\\Game\\DataAlreadyExists> <FolderContentsWillBeErased>"}},
  };
  for (const Case& c : cases) Run(c);
}

TEST_F(ConflictCommitTest, DeletingAPathThatIsGoneIsReportedButTheCommitStands) {
  Run({"deleting a path that is gone",
       {DeleteFile(1, "keep.txt"), WriteFile(1, "new.dat", "N")},
       With(OldTree(), {{"new.dat", FileObject("N")}}, {"keep.txt"}),
       true,
       [](ConflictCommitTest& test) { fs::remove(test.Host("Game/keep.txt")); },
       {"<ErrorDeletingFileC:\\Game\\keep.txt> (ConflictManager::RemoveObjects)"}});
}

TEST_F(ConflictCommitTest, AMoveThatFailsOnceIsRetried) {
  Run({"a retried move",
       {WriteFile(1, "new.dat", "N"), WriteFile(1, "old.dat", "NEW")},
       With(OldTree(), {{"new.dat", FileObject("N")}, {"old.dat", FileObject("NEW")}}),
       true,
       [](ConflictCommitTest& test) { test.faults_.FailNthCall(Testing::FileCallKind::Move, 2, Debug::ErrorFailed); }});
  ASSERT_EQ(context_.lines.size(), 1u);
  EXPECT_EQ(context_.lines[0].rfind(
                "Error moving C:\\Game\\old.dat.temp to C:\\Game\\old.dat.  Will retry.  (1 attempt(s) in ", 0),
            0u)
      << context_.lines[0];
}

TEST_F(ConflictCommitTest, AFailureOnTheThirdOfFiveMovesRollsEverythingBack) {
  Run({"failure on the 3rd of 5 moves",
       {WriteFile(1, "f1", "1"), WriteFile(1, "f2", "2"), WriteFile(1, "f3", "3"), WriteFile(1, "f4", "4"),
        WriteFile(1, "f5", "5")},
       OldTree(),
       false,
       [](ConflictCommitTest& test) { test.FailMoveForGood(3); },
       {"<CouldntRenameC:\\Game\\f3.tempToC:\\Game\\f3> <ContactTechSupport> (ConflictManager::ResolveConflicts/1)"}});
  EXPECT_EQ(context_.lines.back().rfind("Failed to move C:\\Game\\f3.temp to C:\\Game\\f3.", 0), 0u)
      << context_.lines.back();
}

// Many new files in one folder: their moves run side by side. A move among them that cannot be made
// (something took its place after the plan) still takes every move back, and nothing else changes.
TEST_F(ConflictCommitTest, ManyMovesSideBySideCommitOrRollBackWhole) {
  std::vector<Change> changes{WriteFile(1, "old.dat", "NEW")};
  Tree installed = With(OldTree(), {{"old.dat", FileObject("NEW")}});
  for (int i = 0; i < 150; ++i) {
    const std::string name = "Data/f" + std::to_string(i);
    changes.push_back(WriteFile(1, name, name));
    installed[name] = FileObject(name);
  }
  Run({"many moves", changes, installed});
  // The plan's last move of the folder, "Data/f0", finds a folder made in its place at the first move.
  Run({"a failure among many moves",
       changes,
       With(OldTree(), {{"Data/f0", FolderObject()}}),
       false,
       [](ConflictCommitTest& test) {
         test.faults_.RunAtNthCall(Testing::FileCallKind::Move, 1,
                                   [&test] { fs::create_directory(test.Host("Game/Data/f0")); });
       },
       {"<CouldntRenameC:\\Game\\Data\\f0.tempToC:\\Game\\Data\\f0> <ContactTechSupport> "
        "(ConflictManager::ResolveConflicts/1)"}});
}

// Files in a folder the install makes move under their names as written, with no look at the targets
// first: an object that another program put at a target anyway fails that move (a move never replaces),
// and the commit is taken back whole with that object left as it is.
TEST_F(ConflictCommitTest, AForeignObjectInAFolderTheInstallMadeFailsTheCommitWhole) {
  const std::vector<Change> changes{WriteFile(1, "old.dat", "NEW"), WriteFile(1, "Fresh/a", "A"),
                                    WriteFile(1, "Fresh/b", "B")};
  Run({"files in a new folder", changes,
       With(OldTree(), {{"old.dat", FileObject("NEW")},
                        {"Fresh", FolderObject()},
                        {"Fresh/a", FileObject("A")},
                        {"Fresh/b", FileObject("B")}})});
  // The folder that holds the foreign file cannot go, so the journal stays for the next run.
  fs::remove_all(Host("Game"));
  Testing::WriteTree(Host("Game"), OldTree());
  manager_.Clear();
  context_ = TestCommitContext();
  InstallerStatusList list;
  ASSERT_TRUE(PrepareCommit(manager_, changes, list));
  Testing::WriteFileText(Host("Game/Fresh.temp/b"), "foreign");
  EXPECT_FALSE(manager_.ResolveConflicts(list, context_));
  manager_.UncreateAllObjects(list);
  const Tree after = Testing::ReadTree(Host("Game"));
  EXPECT_EQ(after, With(OldTree(), {{"Fresh.temp", FolderObject()}, {"Fresh.temp/b", FileObject("foreign")}}))
      << Testing::DescribeTree(after);
  ASSERT_FALSE(list.empty());
  EXPECT_NE(list.front().GetMessage().find("<CouldntRenameC:\\Game\\Fresh.temp\\b.tempToC:\\Game\\Fresh.temp\\b> "
                                           "<ContactTechSupport> (ConflictManager::ResolveConflicts/1)"),
            std::string::npos)
      << list.front().GetMessage();
  EXPECT_TRUE(context_.lines.empty()) << "the move is not retried";
}

// After CommitFiles a writer replaces C:\Settings\hive as the stand-ins do: it names its temporary file,
// writes it, has the old file kept and gives the new one the name. FinishCommit then either ends the
// commit (the new hive stays, its old version goes) or, when it cannot journal the removals, takes the
// files and the hive back.
TEST_F(ConflictCommitTest, FilesReplacedAfterTheMovesStayOrGoBackWithTheCommit) {
  for (const bool removalsJournaled : {true, false}) {
    SCOPED_TRACE(removalsJournaled ? "removals journaled" : "removals not journaled");
    InstallerStatusList list;
    ASSERT_NO_FATAL_FAILURE(
        CommitBesideSettings({{"hive", FileObject("old hive")}, {"other", FileObject("other")}}, list));
    ASSERT_TRUE(Replacements::KeepBeforeWriting("C:\\Settings\\hive", "C:\\Settings\\hive.new"));
    Testing::WriteFileText(Host("Settings/hive.new"), "new hive");
    ASSERT_TRUE(Replacements::KeepBeforeReplacing("C:\\Settings\\hive"));
    fs::rename(Host("Settings/hive.new"), Host("Settings/hive"));
    // A second replacement of the same file keeps nothing more: the old version is kept already.
    ASSERT_TRUE(Replacements::KeepBeforeReplacing("C:\\Settings\\hive"));
    // One whose writer fails after the keeping gets its old file back.
    ASSERT_TRUE(Replacements::KeepBeforeReplacing("C:\\Settings\\other"));
    ASSERT_FALSE(fs::exists(Host("Settings/other")));
    if (!removalsJournaled) faults_.FailNthCall(Testing::FileCallKind::Write, 1, Debug::ErrorFailed);
    EXPECT_EQ(manager_.FinishCommit(list, context_), removalsJournaled);
    if (!removalsJournaled) manager_.UncreateAllObjects(list);
    const Tree game = Testing::ReadTree(Host("Game"));
    EXPECT_EQ(game, removalsJournaled ? With(OldTree(), {{"old.dat", FileObject("new")}}) : OldTree())
        << Testing::DescribeTree(game);
    const Tree settings = Testing::ReadTree(Host("Settings"));
    const Tree expectedSettings = {{"hive", FileObject(removalsJournaled ? "new hive" : "old hive")},
                                   {"other", FileObject("other")}};
    EXPECT_EQ(settings, expectedSettings) << Testing::DescribeTree(settings);
    EXPECT_TRUE(Testing::ReadTree(Host("Journals")).empty()) << "the journal is retired";
    // The keeper is gone with the commit: later replacements keep nothing.
    EXPECT_TRUE(Replacements::KeepBeforeReplacing("C:\\Settings\\hive"));
    EXPECT_EQ(Testing::ReadTree(Host("Settings")), settings);
  }
}

// A hive changed twice after the moves, the first new file failing to take the name: the old hive is at
// its name again at once, so the second change starts from its values and is kept again. The commit then
// ends with the second change, or a run killed before its end leaves the old hive to the recovery.
TEST_F(ConflictCommitTest, AFileWhoseReplacementFailedIsInPlaceForTheNextChange) {
  for (const bool killed : {false, true}) {
    SCOPED_TRACE(killed ? "killed before the commit ends" : "the commit ends");
    InstallerStatusList list;
    ASSERT_NO_FATAL_FAILURE(CommitBesideSettings({{"hive", FileObject("old values")}}, list));
    ASSERT_TRUE(Replacements::KeepBeforeWriting("C:\\Settings\\hive", "C:\\Settings\\hive.new"));
    ASSERT_TRUE(Replacements::KeepBeforeReplacing("C:\\Settings\\hive"));
    Replacements::ReplacementFailed("C:\\Settings\\hive");
    ASSERT_EQ(Testing::ReadTree(Host("Settings")), Tree({{"hive", FileObject("old values")}}));
    Testing::WriteFileText(Host("Settings/hive.new"), Testing::ReadFileText(Host("Settings/hive")) + ", one more");
    ASSERT_TRUE(Replacements::KeepBeforeReplacing("C:\\Settings\\hive"));
    ASSERT_FALSE(fs::exists(Host("Settings/hive"))) << "kept again";
    fs::rename(Host("Settings/hive.new"), Host("Settings/hive"));
    Tree game = With(OldTree(), {{"old.dat", FileObject("new")}});
    Tree settings = {{"hive", FileObject("old values, one more")}};
    if (killed) {
      manager_.Clear();  // the journal stays as a killed run leaves it
      LogLineList log;
      EXPECT_FALSE(RecoverInterruptedCommit(JournalPath(), log, StagingFolder).IsError());
      game = OldTree();
      settings = {{"hive", FileObject("old values")}};
    } else {
      EXPECT_TRUE(manager_.FinishCommit(list, context_));
    }
    EXPECT_EQ(Testing::ReadTree(Host("Game")), game) << Testing::DescribeTree(Testing::ReadTree(Host("Game")));
    EXPECT_EQ(Testing::ReadTree(Host("Settings")), settings)
        << Testing::DescribeTree(Testing::ReadTree(Host("Settings")));
    EXPECT_TRUE(Testing::ReadTree(Host("Journals")).empty()) << "the journal is retired";
  }
}

// A link as the shortcuts make it: the commit puts its empty placeholder in place, and after the moves
// the link's writer replaces it (a temporary file, kept, given the name). When the writer fails before
// the name, or its caller gives the link up after it took the name (its desktop entry failed), the
// caller deletes the name: the link is then gone, never the empty placeholder. A run that dies after the
// writer took the name leaves the old install to the recovery.
TEST_F(ConflictCommitTest, AFileTheCommitPlacedIsWholeOrGoneWhenItsWriterFailsOrTheRunDies) {
  enum class End { Written, FailedBeforeTheName, GivenUpAfterTheName, Killed };
  const char* const names[] = {"written", "failed before the name", "given up after the name", "killed"};
  for (const bool hadOld : {true, false}) {
    for (const End end : {End::Written, End::FailedBeforeTheName, End::GivenUpAfterTheName, End::Killed}) {
      SCOPED_TRACE(std::string(hadOld ? "an old link, " : "no old link, ") + names[static_cast<int>(end)]);
      const Tree old = hadOld ? With(OldTree(), {{"Play.lnk", FileObject("old link")}}) : OldTree();
      fs::remove_all(Host("Game"));
      Testing::WriteTree(Host("Outside"), {{"target", FileObject("outside")}});
      Testing::WriteTree(Host("Game"), old);
      manager_.Clear();
      context_ = TestCommitContext();
      InstallerStatusList list;
      ASSERT_TRUE(PrepareCommit(manager_, {WriteFile(1, "Play.lnk", "")}, list));
      ASSERT_TRUE(manager_.CommitFiles(list, context_));
      ASSERT_EQ(Testing::ReadFileText(Host("Game/Play.lnk")), "") << "the placeholder is in place";
      ASSERT_TRUE(Replacements::KeepBeforeWriting(GamePath("Play.lnk"), GamePath("Play.lnk.partial")));
      Testing::WriteFileText(Host("Game/Play.lnk.partial"), "new link");
      ASSERT_TRUE(Replacements::KeepBeforeReplacing(GamePath("Play.lnk")));
      if (end == End::FailedBeforeTheName) {
        fs::remove(Host("Game/Play.lnk.partial"));
      } else {
        fs::rename(Host("Game/Play.lnk.partial"), Host("Game/Play.lnk"));
      }
      if (end == End::FailedBeforeTheName || end == End::GivenUpAfterTheName) fs::remove(Host("Game/Play.lnk"));
      Tree expected = With(OldTree(), {{"Play.lnk", FileObject("new link")}});
      if (end == End::FailedBeforeTheName || end == End::GivenUpAfterTheName) expected = OldTree();
      if (end == End::Killed) {
        manager_.Clear();  // the journal stays as a killed run leaves it
        LogLineList log;
        EXPECT_FALSE(RecoverInterruptedCommit(JournalPath(), log, StagingFolder).IsError());
        expected = old;
      } else {
        EXPECT_TRUE(manager_.FinishCommit(list, context_));
      }
      const Tree game = Testing::ReadTree(Host("Game"));
      EXPECT_EQ(game, expected) << Testing::DescribeTree(game);
      EXPECT_TRUE(Testing::ReadTree(Host("Journals")).empty()) << "the journal is retired";
    }
  }
}

TEST_F(ConflictCommitTest, AnOptionalObjectThatCannotMoveInKeepsItsOldVersion) {
  // old.dat is the first object in descending order: its old version moves aside (move 1), the new one
  // cannot move in (move 2 on), and the old one goes back at once.
  Run({"optional object failing",
       {WriteFile(1, "old.dat", "NEW", true), WriteFile(1, "new.dat", "N")},
       With(OldTree(), {{"new.dat", FileObject("N")}, {"old.dat.temp", FileObject("NEW")}}),
       true,
       [](ConflictCommitTest& test) { test.FailMoveForGood(2); }});
}

TEST_F(ConflictCommitTest, NothingMovesWhileArchivesCannotBeClosed) {
  Run({"archive close error",
       {WriteFile(1, "new.dat", "N")},
       OldTree(),
       false,
       [](ConflictCommitTest& test) { test.context_.closeStatus = InstallerStatus(StatusError, "archive busy"); },
       {"archive busy"}});
}

// A volume that cannot be synced as a whole: the commit flushes each new file and syncs each folder.
bool RefuseVolumeSync(File::FileSystemLayer*, File::FileRequest*) {
  Debug::SetLastErrorCode(Debug::ErrorUnsupported);
  return false;
}
constinit const File::FileSystemLayer NoVolumeSyncLayer =
    Layer::MakeTemplate(&NoVolumeSyncLayer, {{File::OperationSyncVolume, &RefuseVolumeSync}});

// Many new files, more than the commit flushes at once: where the volume syncs as a whole, no file of
// them is flushed on its own; where it cannot, each is, and one that cannot be flushed in a later batch
// stops the commit before anything moves. Either way a commit that succeeds has made all of them durable.
class ManyNewFilesTest : public ConflictCommitTest {
 protected:
  ManyNewFilesTest() {
    for (int index = 0; index < 700; ++index) {
      const std::string path = "Many/f" + std::to_string(index);
      changes_.push_back(WriteFile(1, path, path));
      added_[path] = FileObject(path);
    }
  }

  // The power goes at the next call: the disk keeps only what was made durable.
  void ExpectDurable() {
    faults_.CutPowerAfter(Testing::FileCallKind::Any, 0, Debug::ErrorFailed);
    EXPECT_EQ(File::GetType("C:\\Game"), 0u);
    ASSERT_TRUE(faults_.PowerIsCut());
    const Tree after = Testing::ReadTree(Host("Game"));
    EXPECT_EQ(after, With(OldTree(), added_)) << Testing::DescribeTree(after);
  }

  std::vector<Change> changes_;
  Tree added_ = {{"Many", FolderObject()}};
};

TEST_F(ManyNewFilesTest, OneVolumeSyncMakesThemDurable) {
  {
    Testing::RecordingFileLayer recorder(stack_);
    Run({"many new files", changes_, With(OldTree(), added_)});
    for (const Testing::RecordedCall& call : recorder.CallsOf(File::OperationFlush))
      EXPECT_EQ(call.path.find("Many"), std::string::npos) << call.path << " is flushed on its own";
    EXPECT_FALSE(recorder.CallsOf(File::OperationSyncVolume).empty());
  }
  ExpectDurable();
}

TEST_F(ManyNewFilesTest, WithoutAVolumeSyncEachIsFlushedAcrossTheFlushBatches) {
  ASSERT_TRUE(stack_.Push(NoVolumeSyncLayer));
  Run({"a flush failing late",
       changes_,
       OldTree(),
       false,
       [](ConflictCommitTest& test) {
         test.faults_.FailNthCall(Testing::FileCallKind::Flush, 600, Debug::ErrorFailed);
       },
       {"(ConflictManager::ResolveConflicts/flush)"}});
  Run({"many new files", changes_, With(OldTree(), added_)});
  ExpectDurable();
}

TEST_F(ConflictCommitTest, TheChangeLogListsTheNetChanges) {
  Run({"log",
       {WriteFile(1, "New/B", "b"), WriteFile(1, "New/a", "a"), WriteFile(1, "old.dat", "n"), DeleteFolder(1, "Gone")},
       With(OldTree(),
            {{"New", FolderObject()},
             {"New/a", FileObject("a")},
             {"New/B", FileObject("b")},
             {"old.dat", FileObject("n")}},
            {"Gone", "Gone/x"})});
  LogLineList log;
  manager_.LogChanges(log);
  // Each kind in the order of the keys, letter case ignored.
  EXPECT_EQ(log.Lines(),
            (std::vector<std::string>{"<InstalledFolderC:\\Game\\New>", "<InstalledFileC:\\Game\\New\\a>",
                                      "<InstalledFileC:\\Game\\New\\B>", "<InstalledFileC:\\Game\\old.dat>",
                                      "<DeletedFileC:\\Game\\Gone\\x>", "<DeletedFolderC:\\Game\\Gone>"}));
}

}  // namespace
}  // namespace Kestrune::Installer
