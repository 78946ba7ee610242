// Crash and failure sweeps over the install of a realistic change set (CommitSweepTestChanges.h):
// whatever call the process dies at, loses power at or sees fail, the install ends up exactly as it was
// or exactly as the update makes it, byte for byte, with no temporary or trash object and no journal
// left, nor the folder made for the journal. Kills sweep from the making of the journal's folder on, power
// cuts from the placeholders on, failures the commit.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "Installer/Source/Engine/Commit/Test/CommitSweepTestChanges.h"
#include "Source/System/Debug/ErrorCodes.h"
#include "Tests/Support/ChildPrograms.h"
#include "Tests/Support/FaultFileLayer.h"
#include "Tests/Support/TemporaryFolder.h"
#include "Installer/Source/Foundation/Symbols/SymbolTable.h"

namespace Kestrune::Installer {
namespace {

namespace fs = std::filesystem;
using namespace ConflictTesting;
using Testing::Tree;

class CommitSweepTest : public ::testing::Test {
 protected:
  void ResetInstall(const Tree& old = SweepOldTree()) {
    fs::remove_all(sandbox_.DriveC("Game"));
    fs::remove_all(sandbox_.DriveC("Journals"));
    fs::remove(StagedJournal());
    Testing::WriteTree(sandbox_.DriveC("Game"), old);
  }

  Tree Install() { return Testing::ReadTree(sandbox_.DriveC("Game")); }

  std::string StagedJournal() {
    const std::string path = StagedJournalPath(StagingFolder, JournalPath());
    return sandbox_.DriveC(path.substr(3));
  }

  // The install is the old or the new tree and nothing of the commit is left; counts which.
  void ExpectOldOrNew(const std::string& when, const Tree& oldTree = SweepOldTree(),
                      const Tree& newTree = SweepNewTree()) {
    const Tree tree = Install();
    const bool old = tree == oldTree;
    const bool fresh = tree == newTree;
    EXPECT_TRUE(old || fresh) << when << "\n" << Testing::DescribeTree(tree);
    EXPECT_EQ(Testing::FindNamesEndingWith(tree, {".temp", ".Trash"}), "") << when;
    // The journal's folder was made for it: it goes with the journal, wherever the run stopped.
    EXPECT_FALSE(fs::exists(sandbox_.DriveC("Journals"))) << when;
    EXPECT_FALSE(fs::exists(StagedJournal())) << when;
    (old ? olds_ : news_) += 1;
  }

  void SweepPowerCuts(const std::vector<Change>& changes, const Tree& oldTree, const Tree& newTree, int stride);

  Testing::SandboxPrefix sandbox_;
  const InstallerProductData product_;
  int olds_ = 0;
  int news_ = 0;
};

// From the journal's folder on: the journal, or its stand-in, covers the install from the moment it first
// changes the disk.
TEST_F(CommitSweepTest, KilledAtEveryCallOfTheInstallTheNextRunRestoresTheOldOrTheNewInstall) {
  ResetInstall();
  std::string output;
  ASSERT_EQ(Testing::RunBuiltProgram("CommitSweepTestChild", "commit 0", &output), 0) << output;
  ASSERT_EQ(Install(), SweepNewTree()) << Testing::DescribeTree(Install());
  const std::size_t at = output.find("calls=");
  ASSERT_NE(at, std::string::npos) << output;
  const int calls = std::stoi(output.substr(at + 6));
  ASSERT_GT(calls, 50);
  for (int n = 1; n <= calls; ++n) {
    const std::string when = "killed at call " + std::to_string(n);
    ResetInstall();
    const int exitCode = Testing::RunBuiltProgram("CommitSweepTestChild", "commit " + std::to_string(n), &output);
    ASSERT_TRUE(exitCode != 0 && exitCode != 2 && exitCode != 3) << when << ": the run was not killed\n" << output;
    ASSERT_EQ(Testing::RunBuiltProgram("CommitSweepTestChild", "recover", &output), 0) << when << "\n" << output;
    ExpectOldOrNew(when + "; the recovery said:\n" + output);
  }
  EXPECT_GT(olds_, 0);
  EXPECT_GT(news_, 0);
}

// The messages of the list, one a line.
std::string Messages(const InstallerStatusList& list) {
  std::string messages;
  for (const InstallerStatus& status : list) messages += status.GetMessage() + "\n";
  return messages;
}

TEST_F(CommitSweepTest, AFailureAtEveryCallOfTheCommitEndsInTheOldOrTheNewInstall) {
  std::vector<Testing::RecordedCall> calls;
  {
    ResetInstall();
    Testing::ScopedFileSystemStack stack;
    ConflictManager manager(product_);
    InstallerStatusList list;
    ASSERT_TRUE(PrepareCommit(manager, SweepChanges(), list));
    Testing::RecordingFileLayer recorder(stack);
    TestCommitContext context;
    ASSERT_TRUE(manager.ResolveConflicts(list, context)) << Messages(list);
    calls = recorder.Calls();
  }
  for (std::size_t n = 1; n <= calls.size(); ++n) {
    // A failed close leaves nothing to report or undo, and its handle would stay open.
    if (calls[n - 1].operation == File::OperationClose) continue;
    const std::string when = "call " + std::to_string(n) + " (" + File::OperationName(calls[n - 1].operation) + " " +
                             calls[n - 1].path + ") failed";
    ResetInstall();
    bool committed = false;
    InstallerStatusList list;
    {
      Testing::ScopedFileSystemStack stack;
      Testing::FaultFileLayer faults(stack);
      ConflictManager manager(product_);
      ASSERT_TRUE(PrepareCommit(manager, SweepChanges(), list));
      faults.FailNthCall(Testing::FileCallKind::Any, static_cast<int>(n), Debug::ErrorFailed);
      TestCommitContext context;
      committed = manager.ResolveConflicts(list, context);
      if (!committed) manager.UncreateAllObjects(list);
      EXPECT_EQ(faults.InjectedFailures(), 1) << when;
    }
    // A journal the run could not retire is the next run's to finish.
    LogLineList log;
    EXPECT_FALSE(RecoverInterruptedCommit(JournalPath(), log, StagingFolder).IsError()) << when;
    const Tree tree = Install();
    if (committed && tree != SweepNewTree()) {
      // Only a deletion may have failed, and it was reported: what is left over is named in the list.
      const std::string messages = Messages(list);
      for (const auto& [path, object] : tree) {
        std::string shown = "C:\\Game\\" + path;
        for (char& c : shown)
          if (c == '/') c = '\\';
        if (SweepNewTree().count(path) == 0) {
          EXPECT_NE(messages.find(shown), std::string::npos) << when << ": " << path << " is left\n" << messages;
        }
      }
      continue;
    }
    EXPECT_EQ(tree, committed ? SweepNewTree() : SweepOldTree()) << when << "\n"
                                                                 << Testing::DescribeTree(tree) << Messages(list);
    ExpectOldOrNew(when);
  }
  EXPECT_GT(olds_, 0);
  EXPECT_GT(news_, 0);
}

// Cuts the power at every `stride`th call of the install of `changes` over `oldTree` (after the checks);
// the next run's recovery leaves the old or the new tree.
void CommitSweepTest::SweepPowerCuts(const std::vector<Change>& changes, const Tree& oldTree, const Tree& newTree,
                                     int stride) {
  int calls = 0;
  {
    ResetInstall(oldTree);
    Testing::ScopedFileSystemStack stack;
    Testing::FaultFileLayer faults(stack);
    ConflictManager manager(product_);
    InstallerStatusList list;
    ASSERT_TRUE(CheckChanges(manager, changes, list));
    const int before = faults.Count(Testing::FileCallKind::Any);
    ASSERT_TRUE(MakeAndWrite(manager, changes, list));
    TestCommitContext context;
    ASSERT_TRUE(manager.ResolveConflicts(list, context)) << Messages(list);
    calls = faults.Count(Testing::FileCallKind::Any) - before;
  }
  for (int n = 1; n <= calls; n += stride) {
    const std::string when = "the power cut at call " + std::to_string(n);
    ResetInstall(oldTree);
    {
      // The install writes through the layer, so what it did not make durable is lost at the cut.
      Testing::ScopedFileSystemStack stack;
      Testing::FaultFileLayer faults(stack);
      ConflictManager manager(product_);
      InstallerStatusList list;
      ASSERT_TRUE(CheckChanges(manager, changes, list));
      faults.CutPowerAfter(Testing::FileCallKind::Any, n - 1, Debug::ErrorFailed);
      TestCommitContext context;
      if (!MakeAndWrite(manager, changes, list) || !manager.ResolveConflicts(list, context))
        manager.UncreateAllObjects(list);
      ASSERT_TRUE(faults.PowerIsCut()) << when;
    }
    // The machine starts again; the next run puts the install right.
    LogLineList log;
    EXPECT_FALSE(RecoverInterruptedCommit(JournalPath(), log, StagingFolder).IsError()) << when;
    ExpectOldOrNew(when, oldTree, newTree);
  }
  EXPECT_GT(olds_, 0);
  EXPECT_GT(news_, 0);
}

TEST_F(CommitSweepTest, APowerCutAtEveryCallOfTheInstallLeavesTheOldOrTheNewInstall) {
  SweepPowerCuts(SweepChanges(), SweepOldTree(), SweepNewTree(), 1);
}

// Replaced and new files enough for their moves to run side by side, with the power cut at every 7th
// call (a prime stride, so the cuts fall at every kind of call): still the old or the new install.
TEST_F(CommitSweepTest, APowerCutDuringMovesSideBySideLeavesTheOldOrTheNewInstall) {
  SweepPowerCuts(WideSweepChanges(), WideSweepOldTree(), WideSweepNewTree(), 7);
}

}  // namespace
}  // namespace Kestrune::Installer
