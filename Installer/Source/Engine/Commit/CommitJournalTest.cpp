/*
 * Tests the journal that lets an interrupted install commit be undone or finished. One group
 * writes records through CommitJournal and reads them back with ReadCommitJournal, also from files
 * cut short or altered byte by byte, to show that an incomplete record counts as not written. The
 * other group builds by hand the disk state of an install stopped part way, writes the matching
 * journal, lets RecoverInterruptedCommit run and compares the game folder with the tree before or
 * after the update. The records decide the direction: without a removals record the commit is
 * rolled back, with one it is carried through. Journal objects are left unretired at the end of an
 * inner scope to imitate a run that died.
 */
#include "Installer/Source/Engine/Commit/CommitJournal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include "Tests/Support/FileContents.h"
#include "Tests/Support/TemporaryFolder.h"
#include "Tests/Support/TreeSnapshot.h"

namespace Kestrune::Installer {
namespace {

namespace fs = std::filesystem;
using Testing::FileObject;
using Testing::FolderObject;
using Testing::Tree;

// The path as the installer sees it; the tests reach the same file on the host as
// Host("Journals/Commit.journal").
const char JournalPath[] = "C:\\Journals\\Commit.journal";

TEST(CommitJournalPath, OneNamePerInstallFolderWhateverItsSpelling) {
  const std::string path = CommitJournalPath("C:\\Journals", "C:\\Games\\Tower");
  // A result of 0 from rfind with start position 0 means the path begins with this prefix.
  EXPECT_EQ(path.rfind("C:\\Journals\\Commit-", 0), 0u) << path;
  // Letter case, slash direction and a trailing separator on either folder must not change the
  // name, or a later run that spells the folder differently would miss the journal of the earlier
  // one.
  EXPECT_EQ(CommitJournalPath("C:\\Journals\\", "c:/games/tower/"), path);
  EXPECT_NE(CommitJournalPath("C:\\Journals", "C:\\Games\\Tower2"), path);
}

class CommitJournalTest : public ::testing::Test {
 protected:
  // Turns a path relative to drive C into the host path inside the sandbox, so that a test can
  // check with std::filesystem what the installer did under "C:\\".
  std::string Host(const std::string& relative) { return sandbox_.DriveC(relative); }

  // googletest builds a new fixture for each test, so journals and folders do not carry over from
  // one test to the next; loops inside a test have to clean up for themselves.
  Testing::SandboxPrefix sandbox_;
};

TEST_F(CommitJournalTest, RecordsReadBackAsWritten) {
  // The second path holds a line break, spaces and digits, so the reader cannot rely on a path
  // ending at the end of its line.
  const std::vector<JournalObject> created = {{true, "C:\\Game\\New folder.temp"},
                                              {false, "C:\\Game\\New folder.temp\\two\nlines 12 .temp"}};
  const std::vector<JournalMove> moves = {{"C:\\Game\\a", "C:\\Game\\a.Trash"}, {"C:\\Game\\a.temp", "C:\\Game\\a"}};
  // The empty string is a legal entry and has to survive the round trip as an entry of its own.
  const std::vector<std::string> removals = {"C:\\Game\\a.Trash", ""};
  CommitJournal journal;
  ASSERT_FALSE(journal.Create(JournalPath, created).IsError());
  JournalContents contents;
  // The journal is still open here: a record is readable as soon as its call has returned, without
  // closing the file first.
  ASSERT_TRUE(ReadCommitJournal(JournalPath, &contents));
  EXPECT_TRUE(contents.hasCreated);
  EXPECT_FALSE(contents.hasMoves);
  ASSERT_FALSE(journal.RecordMoves(moves).IsError());
  ASSERT_FALSE(journal.RecordRemovals(removals).IsError());
  // Reads into the same object a second time. The sizes of 2 below also show that reading replaces
  // the earlier contents, since appending would give four created objects.
  ASSERT_TRUE(ReadCommitJournal(JournalPath, &contents));
  ASSERT_TRUE(contents.hasCreated && contents.hasMoves && contents.hasRemovals);
  ASSERT_EQ(contents.created.size(), 2u);
  for (std::size_t i = 0; i < created.size(); ++i) {
    EXPECT_EQ(contents.created[i].folder, created[i].folder);
    EXPECT_EQ(contents.created[i].path, created[i].path);
  }
  ASSERT_EQ(contents.moves.size(), 2u);
  EXPECT_EQ(contents.moves[1].from, "C:\\Game\\a.temp");
  EXPECT_EQ(contents.moves[1].to, "C:\\Game\\a");
  EXPECT_EQ(contents.removals, removals);
  // Retiring deletes the file. Destroying the object without this call leaves the file on disk,
  // which the tests below depend on.
  ASSERT_FALSE(journal.Retire().IsError());
  EXPECT_FALSE(fs::exists(Host("Journals/Commit.journal")));
}

// A commit of many files writes its records in pieces as they are listed: they read back whole, and one
// cut anywhere, also between its pieces, counts as not written.
TEST_F(CommitJournalTest, RecordsOfManyPiecesReadBackWholeAndCutShortCountAsNotWritten) {
  constexpr int Files = 3000;  // each record several pieces long
  // Spreads the files over folders of a hundred: file 250 becomes C:\Game\Data\Part2\file250.
  auto path = [](int file) {
    return "C:\\Game\\Data\\Part" + std::to_string(file / 100) + "\\file" + std::to_string(file);
  };
  {
    CommitJournal journal;
    // This form of Create takes a function that feeds the entries one by one into a sink, so the
    // caller needs no complete list in memory.
    ASSERT_FALSE(journal
                     .Create(JournalPath,
                             [&](const CommitJournal::ObjectSink& add) {
                               // Marks files 0, 100, 200 and so on as folders, so that the flag
                               // varies within the record and a shifted entry would show up.
                               for (int file = 0; file < Files; ++file) add(file % 100 == 0, path(file) + ".temp");
                             })
                     .IsError());
    ASSERT_FALSE(journal
                     .RecordMoves([&](const CommitJournal::MoveSink& add) {
                       for (int file = 0; file < Files; ++file) add(path(file) + ".temp", path(file));
                     })
                     .IsError());
  }  // abandoned: the file stays
  JournalContents contents;
  ASSERT_TRUE(ReadCommitJournal(JournalPath, &contents));
  ASSERT_TRUE(contents.hasCreated && contents.hasMoves);
  ASSERT_EQ(contents.created.size(), static_cast<std::size_t>(Files));
  ASSERT_EQ(contents.moves.size(), static_cast<std::size_t>(Files));
  for (int file = 0; file < Files; ++file) {
    EXPECT_EQ(contents.created[file].folder, file % 100 == 0);
    EXPECT_EQ(contents.created[file].path, path(file) + ".temp");
    EXPECT_EQ(contents.moves[file].from, path(file) + ".temp");
    EXPECT_EQ(contents.moves[file].to, path(file));
  }
  const std::string whole = Testing::ReadFileText(Host("Journals/Commit.journal"));
  const std::size_t movesBegin = whole.find("begin moves");
  // Makes sure that the moves record is longer than 196608 bytes, so that the cuts below fall well
  // inside it.
  ASSERT_GT(whole.size() - movesBegin, 3 * 64 * 1024u);
  // The cuts keep 64 KiB of the moves record, one byte more, half of it, and all of it but the
  // last byte. The created record lies before movesBegin and stays whole in each case.
  for (std::size_t cut :
       {movesBegin + 64 * 1024, movesBegin + 64 * 1024 + 1, (movesBegin + whole.size()) / 2, whole.size() - 1}) {
    Testing::WriteFileText(Host("Journals/Cut.journal"), whole.substr(0, cut));
    ASSERT_TRUE(ReadCommitJournal("C:\\Journals\\Cut.journal", &contents)) << cut;
    EXPECT_TRUE(contents.hasCreated) << cut;
    EXPECT_FALSE(contents.hasMoves) << cut;
    // The object still held 3000 moves from the read of the whole file, so this also proves that a
    // cut record leaves no entries behind, neither old ones nor those read before the cut.
    EXPECT_TRUE(contents.moves.empty()) << cut;
  }
}

TEST_F(CommitJournalTest, ARecordCutShortOrChangedCountsAsNotWritten) {
  {
    CommitJournal journal;
    ASSERT_FALSE(journal.Create(JournalPath, {{false, "C:\\Game\\x.temp"}}).IsError());
    ASSERT_FALSE(journal.RecordMoves({{"C:\\Game\\x.temp", "C:\\Game\\x"}}).IsError());
    ASSERT_FALSE(journal.RecordRemovals({"C:\\Game\\x.Trash"}).IsError());
  }  // abandoned: the file stays
  const std::string whole = Testing::ReadFileText(Host("Journals/Commit.journal"));
  const std::size_t createdEnd = whole.find("end created");
  const std::size_t movesEnd = whole.find("end moves");
  const std::size_t removalsEnd = whole.find("end removals");
  ASSERT_NE(removalsEnd, std::string::npos);
  // Despite the name these are offsets from the start of the file: each is the position just after
  // the line break that closes the record's "end" line. A record counts from that length on, so
  // its last line break is part of it.
  const std::size_t recordLength[] = {whole.find('\n', createdEnd) + 1, whole.find('\n', movesEnd) + 1,
                                      whole.find('\n', removalsEnd) + 1};
  // Nothing follows the last record, so the loop over the lengths ends exactly where the removals
  // become complete.
  ASSERT_EQ(recordLength[2], whole.size());
  // Starts at 0 because an empty file must read successfully too: the return value says that the
  // journal could be read, not that it holds a complete record.
  for (std::size_t length = 0; length <= whole.size(); ++length) {
    Testing::WriteFileText(Host("Journals/Cut.journal"), whole.substr(0, length));
    JournalContents contents;
    ASSERT_TRUE(ReadCommitJournal("C:\\Journals\\Cut.journal", &contents)) << length;
    EXPECT_EQ(contents.hasCreated, length >= recordLength[0]) << length;
    EXPECT_EQ(contents.hasMoves, length >= recordLength[1]) << length;
    EXPECT_EQ(contents.hasRemovals, length >= recordLength[2]) << length;
    EXPECT_EQ(contents.created.size(), contents.hasCreated ? 1u : 0u) << length;
    EXPECT_EQ(contents.moves.size(), contents.hasMoves ? 1u : 0u) << length;
  }
  for (std::size_t position = 0; position < whole.size(); ++position) {
    std::string changed = whole;
    // Flipping this bit always yields a different byte. It swaps the case of a letter and turns a
    // line break (0x0A) into an asterisk (0x2A), so both the text of a path and the structure of
    // the record get damaged.
    changed[position] ^= 0x20;
    Testing::WriteFileText(Host("Journals/Changed.journal"), changed);
    JournalContents contents;
    ASSERT_TRUE(ReadCommitJournal("C:\\Journals\\Changed.journal", &contents));
    // Finds the record that holds the changed byte. That record and those after it are lost, while
    // earlier ones still count: a change in the moves (record 1) keeps the created objects but
    // drops the removals as well, although their own bytes are intact.
    const std::size_t record = position < recordLength[0] ? 0 : position < recordLength[1] ? 1 : 2;
    EXPECT_EQ(contents.hasCreated, record > 0) << position;
    EXPECT_EQ(contents.hasMoves, record > 1) << position;
    EXPECT_FALSE(contents.hasRemovals) << position;
  }
}

TEST_F(CommitJournalTest, KeptRecordsCutShortCountAsNotWritten) {
  {
    CommitJournal journal;
    ASSERT_FALSE(journal.Create(JournalPath, std::vector<JournalObject>{}).IsError());
    ASSERT_FALSE(journal.RecordMoves({{"C:\\Game\\x.temp", "C:\\Game\\x"}}).IsError());
    // A replacement's temporary file is stored in a record of the same "kept" kind, which is why
    // three such records are expected below after two calls of RecordKept.
    ASSERT_FALSE(journal.RecordReplacementTemporary("C:\\Settings\\hive.new", {}).IsError());
    ASSERT_FALSE(journal.RecordKept({"C:\\Settings\\hive", "C:\\Settings\\hive.Trash"}).IsError());
    // An empty second member means that nothing was set aside, as for a file that did not exist
    // before.
    ASSERT_FALSE(journal.RecordKept({"C:\\Settings\\fresh", ""}).IsError());
    ASSERT_FALSE(journal.RecordRemovals({"C:\\Settings\\hive.Trash"}).IsError());
  }
  const std::string whole = Testing::ReadFileText(Host("Journals/Commit.journal"));
  std::vector<std::size_t> keptEnds;
  // Collects the offset just after each "end kept" line; continuing at end + 1 keeps find from
  // returning the same match again.
  for (std::size_t end = whole.find("end kept"); end != std::string::npos; end = whole.find("end kept", end + 1))
    keptEnds.push_back(whole.find('\n', end) + 1);
  ASSERT_EQ(keptEnds.size(), 3u);
  // Starts one byte before the first of these records is complete, so that the step from none to
  // one is covered.
  for (std::size_t length = keptEnds.front() - 1; length <= whole.size(); ++length) {
    Testing::WriteFileText(Host("Journals/Cut.journal"), whole.substr(0, length));
    JournalContents contents;
    ASSERT_TRUE(ReadCommitJournal("C:\\Journals\\Cut.journal", &contents)) << length;
    // Counts the records that lie wholly within the cut, the one ending exactly at the cut
    // included.
    const std::size_t records =
        std::count_if(keptEnds.begin(), keptEnds.end(), [&](std::size_t end) { return end <= length; });
    EXPECT_EQ(contents.replacementTemporaries.size(), records >= 1 ? 1u : 0u) << length;
    // The first record is the temporary file, so it does not count here: with two complete records
    // there is one temporary file and one kept entry.
    EXPECT_EQ(contents.kept.size(), records >= 1 ? records - 1 : 0u) << length;
    // The removals are the last record, so they count at the full length and at no shorter one.
    EXPECT_EQ(contents.hasRemovals, length == whole.size()) << length;
  }
  JournalContents contents;
  ASSERT_TRUE(ReadCommitJournal(JournalPath, &contents));
  ASSERT_EQ(contents.kept.size(), 2u);
  EXPECT_EQ(contents.kept[0].aside, "C:\\Settings\\hive.Trash");
  EXPECT_EQ(contents.kept[1].path, "C:\\Settings\\fresh");
  EXPECT_EQ(contents.kept[1].aside, "");
}

// An existing file may be the only account of an earlier commit that still needs recovery, so
// Create has to fail, stay closed and leave the bytes alone, even if they are no valid journal.
TEST_F(CommitJournalTest, AJournalAlreadyThereIsNeverReplaced) {
  fs::create_directories(Host("Journals"));
  Testing::WriteFileText(Host("Journals/Commit.journal"), "earlier run");
  CommitJournal journal;
  InstallerStatus status = journal.Create(JournalPath, std::vector<JournalObject>{});
  EXPECT_TRUE(status.IsError());
  EXPECT_NE(status.GetMessage().find("(CommitJournal::Create)"), std::string::npos) << status.GetMessage();
  EXPECT_FALSE(journal.IsOpen());
  EXPECT_EQ(Testing::ReadFileText(Host("Journals/Commit.journal")), "earlier run");
}

// An install of C:\Game interrupted somewhere in its commit: it replaces "old", deletes "gone" and adds
// the folder "dir" with a file and the file "new".
class RecoveryTest : public CommitJournalTest {
 protected:
  const Tree before_ = {{"keep", FileObject("kept")}, {"old", FileObject("old version")}, {"gone", FileObject("gone")}};
  const Tree after_ = {{"keep", FileObject("kept")},
                       {"old", FileObject("new version")},
                       {"dir", FolderObject()},
                       {"dir/in", FileObject("inside")},
                       {"new", FileObject("new file")}};
  // A folder comes before the file inside it, the order in which they can be made.
  const std::vector<JournalObject> created_ = {{true, "C:\\Game\\dir.temp"},
                                               {false, "C:\\Game\\dir.temp\\in.temp"},
                                               {false, "C:\\Game\\new.temp"},
                                               {false, "C:\\Game\\old.temp"}};
  // The order matters: "old" has to leave its name before "old.temp" can take it, and "in.temp" is
  // renamed while its folder is still called "dir.temp", because its recorded path would no longer
  // exist after the folder's own move.
  const std::vector<JournalMove> moves_ = {{"C:\\Game\\old", "C:\\Game\\old.Trash"},
                                           {"C:\\Game\\old.temp", "C:\\Game\\old"},
                                           {"C:\\Game\\new.temp", "C:\\Game\\new"},
                                           {"C:\\Game\\dir.temp\\in.temp", "C:\\Game\\dir.temp\\in"},
                                           {"C:\\Game\\dir.temp", "C:\\Game\\dir"}};
  // "gone" is deleted in place without being moved aside first, so until the removals record is
  // written it must still be there, or a rollback could not bring it back.
  const std::vector<std::string> removals_ = {"C:\\Game\\old.Trash", "C:\\Game\\gone"};

  // The tree with the temporary objects written and the first `moves` moves and `removals` removals done.
  void Interrupt(std::size_t moves, std::size_t removals) {
    Tree tree = before_;
    tree["dir.temp"] = FolderObject();
    tree["dir.temp/in.temp"] = FileObject("inside");
    tree["new.temp"] = FileObject("new file");
    tree["old.temp"] = FileObject("new version");
    Testing::WriteTree(Host("Game"), tree);
    for (std::size_t move = 0; move < moves; ++move) fs::rename(HostOf(moves_[move].from), HostOf(moves_[move].to));
    for (std::size_t removal = 0; removal < removals; ++removal) fs::remove(HostOf(removals_[removal]));
  }

  std::string HostOf(const std::string& programPath) {
    // Drops the leading "C:\\", which the path must have: "C:\\Game\\dir.temp\\in.temp" becomes
    // "Game/dir.temp/in.temp" below the sandbox's drive.
    std::string relative = programPath.substr(3);
    for (char& c : relative)
      if (c == '\\') c = '/';
    return Host(relative);
  }

  Tree GameTree() { return Testing::ReadTree(Host("Game")); }

  // Collects the messages of all recoveries in a test; it is not emptied between loop passes.
  LogLineList log_;
};

// A missing journal is the normal case at the start of a run, so it counts as success and logs
// nothing.
TEST_F(RecoveryTest, NothingToDoWithoutAJournal) {
  EXPECT_FALSE(RecoverInterruptedCommit(JournalPath, log_).IsError());
  EXPECT_TRUE(log_.Lines().empty());
}

// The journal lists all five moves however many were done, so the recovery has to tell from the
// disk which ones to undo. After two moves "old" is the new version: it must go back to "old.temp"
// before "old.Trash" can return to "old", hence newest first.
TEST_F(RecoveryTest, UnfinishedMovesAreUndoneNewestFirst) {
  for (std::size_t done = 0; done <= moves_.size(); ++done) {
    SCOPED_TRACE(done);
    fs::remove_all(Host("Game"));
    Interrupt(done, 0);
    {
      CommitJournal journal;
      ASSERT_FALSE(journal.Create(JournalPath, created_).IsError());
      ASSERT_FALSE(journal.RecordMoves(moves_).IsError());
    }
    EXPECT_FALSE(RecoverInterruptedCommit(JournalPath, log_).IsError());
    EXPECT_EQ(GameTree(), before_) << Testing::DescribeTree(GameTree());
    EXPECT_FALSE(fs::exists(Host("Journals/Commit.journal")));
  }
}

// A missing "old.temp" beside an existing "old" is also what the second move leaves behind. The
// absent "old.Trash" shows that the first move never ran; undoing the second one anyway would
// carry off the old version as if it were the temporary file.
TEST_F(RecoveryTest, AnOldVersionStaysWhenItsReplacementVanishedBeforeItsMove) {
  // A power cut before any move forgets the creation of the placeholders that no folder sync made
  // durable: "old.temp" is gone, while "old" is still the old version.
  Interrupt(0, 0);
  fs::remove(Host("Game/old.temp"));
  // For this move neither the source nor the target exists, and the recovery has to accept that as
  // nothing to undo.
  fs::remove(Host("Game/new.temp"));
  {
    CommitJournal journal;
    ASSERT_FALSE(journal.Create(JournalPath, created_).IsError());
    ASSERT_FALSE(journal.RecordMoves(moves_).IsError());
  }
  EXPECT_FALSE(RecoverInterruptedCommit(JournalPath, log_).IsError());
  EXPECT_EQ(GameTree(), before_) << Testing::DescribeTree(GameTree());
}

TEST_F(RecoveryTest, WithoutAMovesRecordOnlyTheTemporaryObjectsGo) {
  Interrupt(0, 0);
  {
    CommitJournal journal;
    ASSERT_FALSE(journal.Create(JournalPath, created_).IsError());
  }
  EXPECT_FALSE(RecoverInterruptedCommit(JournalPath, log_).IsError());
  EXPECT_EQ(GameTree(), before_) << Testing::DescribeTree(GameTree());
  EXPECT_FALSE(fs::exists(Host("Journals/Commit.journal")));
  // A journal cut short before its first record is retired as well.
  Testing::WriteFileText(Host("Journals/Commit.journal"), "");
  EXPECT_FALSE(RecoverInterruptedCommit(JournalPath, log_).IsError());
  EXPECT_FALSE(fs::exists(Host("Journals/Commit.journal")));
}

// Once the removals are recorded the old version may already be deleted, so there is no way back
// and the recovery goes forward. It starts with none, one or both removals done, and an object
// that is already gone must not count as a failure.
TEST_F(RecoveryTest, BegunRemovalsAreFinished) {
  for (std::size_t done = 0; done <= removals_.size(); ++done) {
    SCOPED_TRACE(done);
    fs::remove_all(Host("Game"));
    Interrupt(moves_.size(), done);
    {
      CommitJournal journal;
      ASSERT_FALSE(journal.Create(JournalPath, created_).IsError());
      ASSERT_FALSE(journal.RecordMoves(moves_).IsError());
      ASSERT_FALSE(journal.RecordRemovals(removals_).IsError());
    }
    EXPECT_FALSE(RecoverInterruptedCommit(JournalPath, log_).IsError());
    EXPECT_EQ(GameTree(), after_) << Testing::DescribeTree(GameTree());
    EXPECT_FALSE(fs::exists(Host("Journals/Commit.journal")));
  }
  // The log has grown over all passes, so its front is the first message of the first pass.
  EXPECT_EQ(log_.Lines().front(), "Found the journal of an interrupted commit: C:\\Journals\\Commit.journal");
}

// After its moves the install replaces "settings" and makes "fresh", each kept in the journal before it
// is touched; a kill may come after any step.
TEST_F(RecoveryTest, ChangesAfterTheMovesAreUndoneWithThemOrKept) {
  const std::vector<JournalKept> kept = {{"C:\\Game\\settings", "C:\\Game\\settings.Trash"}, {"C:\\Game\\fresh", ""}};
  Tree before = before_;
  before["settings"] = FileObject("old settings");
  Tree after = after_;
  after["settings"] = FileObject("new settings");
  after["fresh"] = FileObject("fresh");
  const std::size_t stepCount = 5;
  for (const bool finished : {false, true}) {
    for (std::size_t steps = 0; steps <= stepCount; ++steps) {
      SCOPED_TRACE(testing::Message() << (finished ? "finished, " : "unfinished, ") << steps << " steps");
      // The removals record is written after all the changes, so a finished commit with fewer
      // steps cannot occur. That leaves six unfinished runs and one finished run.
      if (finished && steps < stepCount) continue;
      fs::remove_all(Host("Game"));
      Interrupt(moves_.size(), 0);
      Testing::WriteFileText(Host("Game/settings"), "old settings");
      {
        CommitJournal journal;
        ASSERT_FALSE(journal.Create(JournalPath, created_).IsError());
        ASSERT_FALSE(journal.RecordMoves(moves_).IsError());
        // Each change is recorded before it touches the disk. A kill between the two leaves a
        // record without a change, which does no harm, whereas a change without a record could not
        // be undone.
        const std::function<void()> step[stepCount] = {
            [&] { ASSERT_FALSE(journal.RecordKept(kept[0]).IsError()); },
            [&] { fs::rename(Host("Game/settings"), Host("Game/settings.Trash")); },
            [&] { Testing::WriteFileText(Host("Game/settings"), "new settings"); },
            [&] { ASSERT_FALSE(journal.RecordKept(kept[1]).IsError()); },
            [&] { Testing::WriteFileText(Host("Game/fresh"), "fresh"); },
        };
        for (std::size_t done = 0; done < steps; ++done) step[done]();
        std::vector<std::string> removals = removals_;
        // The set-aside settings have to be listed for deletion too, or "settings.Trash" would
        // remain after a finished commit. "fresh" replaced nothing and has no such file.
        removals.push_back(kept[0].aside);
        if (finished) {
          ASSERT_FALSE(journal.RecordRemovals(removals).IsError());
        }
      }
      // Has to be read before the recovery, which retires the journal.
      JournalContents contents;
      ASSERT_TRUE(ReadCommitJournal(JournalPath, &contents));
      // The records are written in the first and the fourth step: steps 1 to 3 give one entry, 4
      // and 5 give two.
      EXPECT_EQ(contents.kept.size(), steps >= 4 ? 2u : steps >= 1 ? 1u : 0u);
      EXPECT_EQ(contents.hasRemovals, finished);
      EXPECT_FALSE(RecoverInterruptedCommit(JournalPath, log_).IsError());
      EXPECT_EQ(GameTree(), finished ? after : before) << Testing::DescribeTree(GameTree());
      EXPECT_FALSE(fs::exists(Host("Journals/Commit.journal")));
    }
  }
}

// What the writers after the moves leave in the folders the install makes: recorded temporary files at
// the paths they were made at (inside "dir", which the recovery then moves back to "dir.temp"), and the
// files of writers cut short under their temporary names. Any other file is not the install's to delete.
TEST_F(RecoveryTest, WhatTheWritersLeftInANewFolderGoesWithIt) {
  struct Case {
    const char* name;
    std::size_t movesDone;
    Tree left;             // inside the game folder, besides the interrupted install
    std::string recorded;  // a temporary file of a replacement in the journal
    // False means that the recovery must report an error, keep the journal and leave the file
    // alone.
    bool recovered;
  };
  // The folder in each path follows from movesDone: "dir" after all moves, "dir.temp" before the
  // first. The unrecorded files are told apart by name alone, and the last case misses the pattern
  // by a single character, as "g" is no hexadecimal digit.
  const Case cases[] = {
      {"a recorded link at its final folder",
       moves_.size(),
       {{"dir/in.lnk.partial", FileObject("link")}},
       "C:\\Game\\dir\\in.lnk.partial",
       true},
      {"a recorded whole-file write at its final folder",
       moves_.size(),
       {{"dir/Uninstall.xml.0badcafe.temp", FileObject("<uninstall>")}},
       "C:\\Game\\dir\\Uninstall.xml.0badcafe.temp",
       true},
      {"writers' files in the placeholder folder",
       0,
       {{"dir.temp/Uninstall.xml.4c387c00.temp", FileObject("")}, {"dir.temp/in.lnk.partial", FileObject("")}},
       "",
       true},
      {"a file of another name", 0, {{"dir.temp/notes.txt", FileObject("mine")}}, "", false},
      {"a name like a writer's but not quite", 0, {{"dir.temp/x.0badcafg.temp", FileObject("mine")}}, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(Host("Game"));
    Interrupt(c.movesDone, 0);
    Testing::WriteTree(Host("Game"), c.left);
    {
      CommitJournal journal;
      ASSERT_FALSE(journal.Create(JournalPath, created_).IsError());
      ASSERT_FALSE(journal.RecordMoves(moves_).IsError());
      if (!c.recorded.empty()) {
        ASSERT_FALSE(journal.RecordReplacementTemporary(c.recorded, {}).IsError());
      }
    }
    const InstallerStatus status = RecoverInterruptedCommit(JournalPath, log_);
    EXPECT_EQ(status.IsError(), !c.recovered) << status.GetMessage();
    EXPECT_EQ(fs::exists(Host("Journals/Commit.journal")), !c.recovered);
    if (c.recovered) {
      EXPECT_EQ(GameTree(), before_) << Testing::DescribeTree(GameTree());
    } else {
      // Each failing case leaves a single file, so the first entry is the one to check. The rest
      // of the tree is not compared, because its folder cannot go while the file is in it.
      EXPECT_EQ(GameTree().at(c.left.begin()->first), c.left.begin()->second) << Testing::DescribeTree(GameTree());
    }
    // After a case that was not recovered the journal is still there, and Create would refuse to
    // replace it in the next pass.
    fs::remove(Host("Journals/Commit.journal"));
  }
}

// The folders made for the journal go once it is retired; those made for a replacement after the moves
// go with the replacement when the commit is undone, and stay with it when the commit is finished; a
// folder something else has filled since stays.
TEST_F(RecoveryTest, FoldersMadeForTheJournalAndForReplacementsGoWhenEmpty) {
  // The outer folder comes first, so removing them has to go through the list backwards.
  const std::vector<std::string> entryFolders = {"C:\\Menu", "C:\\Menu\\Group"};
  for (const bool finished : {false, true}) {
    for (const bool filled : {false, true}) {
      SCOPED_TRACE(testing::Message() << (finished ? "finished" : "unfinished") << (filled ? ", filled" : ""));
      fs::remove_all(Host("Game"));
      fs::remove_all(Host("Menu"));
      Interrupt(moves_.size(), 0);
      {
        CommitJournal journal;
        JournalFolders folders;
        ASSERT_FALSE(MakeJournalFolders(JournalPath, "C:\\", &folders).IsError());
        ASSERT_FALSE(journal.Create(JournalPath, created_, folders).IsError());
        EXPECT_FALSE(fs::exists(Host("Commit.journal"))) << "the stand-in goes once the journal names the folders";
        ASSERT_FALSE(journal.RecordMoves(moves_).IsError());
        // The temporary file and its folders are recorded before they are made in the next lines,
        // so a kill in between leaves nothing on disk that the journal does not name.
        ASSERT_FALSE(journal.RecordReplacementTemporary("C:\\Menu\\Group\\entry.partial", entryFolders).IsError());
        fs::create_directories(Host("Menu/Group"));
        Testing::WriteFileText(Host("Menu/Group/entry.partial"), "entry");
        ASSERT_FALSE(journal.RecordKept({"C:\\Menu\\Group\\entry", ""}).IsError());
        fs::rename(Host("Menu/Group/entry.partial"), Host("Menu/Group/entry"));
        if (finished) {
          ASSERT_FALSE(journal.RecordRemovals(removals_).IsError());
        }
      }
      // Stands for a second install that shares the folder: the recovery may retire its own
      // journal but must leave the folder, although this run made it.
      if (filled) Testing::WriteFileText(Host("Journals/Other.journal"), "another install's");
      EXPECT_FALSE(RecoverInterruptedCommit(JournalPath, log_, "C:\\").IsError());
      EXPECT_EQ(GameTree(), finished ? after_ : before_) << Testing::DescribeTree(GameTree());
      EXPECT_EQ(fs::exists(Host("Menu/Group/entry")), finished);
      EXPECT_EQ(fs::exists(Host("Menu")), finished);
      EXPECT_EQ(fs::exists(Host("Journals")), filled);
      // In the filled passes the folder remains. It has to go here, or the next pass would find it
      // there and MakeJournalFolders would not count it as made.
      fs::remove_all(Host("Journals"));
    }
  }
}

// A run stopped after it made the journal's folders and before it wrote the journal: the stand-in beside
// the claim names them, and the next run removes them (and only those that were missing).
TEST_F(RecoveryTest, FoldersMadeBeforeTheJournalGoWithTheirStandIn) {
  const std::string journal = "C:\\Data\\Maker\\Journals\\Commit.journal";
  for (const bool dataWasThere : {false, true}) {
    SCOPED_TRACE(dataWasThere ? "C:\\Data was there" : "no C:\\Data");
    if (dataWasThere) fs::create_directories(Host("Data"));
    JournalFolders folders;
    ASSERT_FALSE(MakeJournalFolders(journal, "C:\\", &folders).IsError());
    // The path has three folders, Data, Maker and Journals; the one that already existed is not
    // listed and so is not removed later.
    EXPECT_EQ(folders.made.size(), dataWasThere ? 2u : 3u);
    EXPECT_TRUE(fs::is_directory(Host("Data/Maker/Journals")));
    EXPECT_TRUE(fs::exists(Host("Commit.journal")));
    EXPECT_FALSE(RecoverInterruptedCommit(journal, log_, "C:\\").IsError());
    EXPECT_EQ(fs::exists(Host("Data")), dataWasThere);
    EXPECT_FALSE(fs::exists(Host("Data/Maker")));
    EXPECT_FALSE(fs::exists(Host("Commit.journal")));
    fs::remove_all(Host("Data"));
  }
}

// One object that cannot be deleted must neither stop the rest of the rollback nor let the journal
// be retired, since the next run needs it to try again.
TEST_F(RecoveryTest, TheJournalStaysWhileTheInstallCannotBePutRight) {
  Interrupt(0, 0);
  // A temporary file that has become read-only since: the file layer refuses to delete it.
  Testing::WriteTree(Host("Game"), {{"x.temp", FileObject("")}});
  fs::permissions(Host("Game/x.temp"), fs::perms::owner_write | fs::perms::group_write, fs::perm_options::remove);
  std::vector<JournalObject> created = created_;
  // The file has to be in the created record, or the recovery would not try to delete it and would
  // succeed.
  created.push_back(JournalObject{false, "C:\\Game\\x.temp"});
  {
    CommitJournal journal;
    ASSERT_FALSE(journal.Create(JournalPath, created).IsError());
  }
  InstallerStatus status = RecoverInterruptedCommit(JournalPath, log_);
  EXPECT_TRUE(status.IsError());
  EXPECT_NE(status.GetMessage().find("(RecoverInterruptedCommit)"), std::string::npos) << status.GetMessage();
  EXPECT_TRUE(fs::exists(Host("Journals/Commit.journal")));
  EXPECT_EQ(log_.Lines().back(), "The journal C:\\Journals\\Commit.journal stays for the next run.");
  // Everything else was put right all the same.
  Tree expected = before_;
  // The tree before the install plus the one file that could not be deleted: the other temporary
  // objects are gone.
  expected["x.temp"] = FileObject("");
  EXPECT_EQ(GameTree(), expected) << Testing::DescribeTree(GameTree());
}

}  // namespace
}  // namespace Kestrune::Installer
