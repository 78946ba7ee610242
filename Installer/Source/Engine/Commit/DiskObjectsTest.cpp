/*
 * Runs probing, deleting and retrying against real files in a sandbox folder. The first fixture
 * builds a small tree of files, a folder and links, and tests compare snapshots of it from before
 * and after an action. The second adds a layer that counts file calls and makes chosen ones fail,
 * which steers the retry loop to success, an early end or an exhausted budget; its log lines are
 * then read back. The move and delete budgets last as long as the process, so the first call to
 * each decides what later tests get.
 */
#include "Installer/Source/Engine/Commit/internal/DiskObjects.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "Source/System/Debug/ErrorCodes.h"
#include "Source/System/File/File.h"
#include "Tests/Support/FaultFileLayer.h"
#include "Tests/Support/FileContents.h"
#include "Tests/Support/TemporaryFolder.h"
#include "Tests/Support/TreeSnapshot.h"

namespace Kestrune::Installer {
namespace {

namespace fs = std::filesystem;
using Testing::FileObject;
using Testing::FolderObject;
using Testing::LinkObject;

class DiskObjectsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The tree is written through host paths, while the tests name the same objects as C:\tree\...
    // paths. The target of "dangling" is never created, which gives a link that leads nowhere.
    Testing::WriteTree(sandbox_.DriveC("tree"), {
                                                    {"file", FileObject("bytes")},
                                                    {"locked", FileObject("read-only")},
                                                    {"folder/inner", FileObject("inside")},
                                                    {"link-to-file", LinkObject(sandbox_.DriveC("tree/locked"))},
                                                    {"link-to-folder", LinkObject(sandbox_.DriveC("tree/folder"))},
                                                    {"dangling", LinkObject(sandbox_.DriveC("tree/nowhere"))},
                                                });
    // Done after the tree is written, since the content of "locked" has to be in place first. The
    // probe reports the missing write bits as read-only.
    fs::permissions(sandbox_.DriveC("tree/locked"), fs::perms::owner_write | fs::perms::group_write,
                    fs::perm_options::remove);
  }

  // Reads the disk anew on each call, so a copy taken earlier stays as the state to compare with.
  Testing::Tree Tree() { return Testing::ReadTree(sandbox_.DriveC("tree")); }

  Testing::SandboxPrefix sandbox_;
};

TEST_F(DiskObjectsTest, ProbeSeesLinksAsObjectsOfTheirOwn) {
  struct Case {
    const char* path;
    std::uint32_t kind;
    bool readOnly;
    bool link;
  };
  // "link-to-file" leads to the read-only file, so its false shows that the target's attribute is
  // not passed on. "dangling" counts as a file and not as missing; otherwise DeleteObject would
  // refuse to remove it.
  const Case cases[] = {
      {"C:\\tree\\missing", File::FileTypeMissing, false, false},
      {"C:\\tree\\file", File::FileTypeFile, false, false},
      {"C:\\tree\\locked", File::FileTypeFile, true, false},
      {"C:\\tree\\folder", File::FileTypeDirectory, false, false},
      {"C:/tree/folder/inner", File::FileTypeFile, false, false},
      // A link leads to its target, but has no read-only attribute of its own.
      {"C:\\tree\\link-to-file", File::FileTypeFile, false, true},
      {"C:\\tree\\link-to-folder", File::FileTypeDirectory, false, true},
      {"C:\\tree\\dangling", File::FileTypeFile, false, true},
  };
  for (const Case& c : cases) {
    DiskObject object = ProbeObject(c.path);
    EXPECT_EQ(object.kind, c.kind) << c.path;
    EXPECT_EQ(object.readOnly, c.readOnly) << c.path;
    EXPECT_EQ(object.link, c.link) << c.path;
  }
}

TEST_F(DiskObjectsTest, DeletingALinkNeverTouchesWhatItLeadsTo) {
  Testing::Tree before = Tree();
  for (const char* link : {"link-to-file", "link-to-folder", "dangling"}) {
    EXPECT_TRUE(DeleteObject(std::string("C:\\tree\\") + link)) << link;
    // The expected tree loses just the link, so a target deleted or changed through it would show
    // up in the comparison below.
    before.erase(link);
  }
  EXPECT_EQ(Tree(), before) << Testing::DescribeTree(Tree());
  // The order matters from here: the folder is refused while "inner" is in it, and goes once that
  // file has been deleted.
  EXPECT_FALSE(DeleteObject("C:\\tree\\folder")) << "a folder with contents stays";
  EXPECT_FALSE(DeleteObject("C:\\tree\\missing"));
  EXPECT_TRUE(DeleteObject("C:\\tree\\folder\\inner"));
  EXPECT_TRUE(DeleteObject("C:\\tree\\folder"));
}

TEST(RetryBudget, GrowsWithTheBytesProcessedWithinItsLimits) {
  struct Case {
    std::uint64_t bytes;
    std::uint32_t budget;
  };
  // The budget is bytes * 0.00006, cut to a whole number and held within 5000 and 300000. 83333333
  // bytes give 4999.99998 and are raised to 5000; 1 << 30 bytes give 64424.5 and become 64424. The
  // largest value is limited before the cast, as its product would not fit 32 bits.
  const Case cases[] = {
      {0, 5000},           {83333333, 5000},        {83333334, 5000},        {100000000, 6000},
      {1ull << 30, 64424}, {4999999999ull, 299999}, {5000000000ull, 300000}, {~0ull, 300000},
  };
  for (const Case& c : cases) EXPECT_EQ(RetryBudgetFor(c.bytes), c.budget) << c.bytes;
  // The process keeps the budget of its first call (every test here passes no bytes first).
  EXPECT_EQ(GetMoveRetryBudget(0), MinimumRetryBudget);
  EXPECT_EQ(GetMoveRetryBudget(5000000000ull), MinimumRetryBudget);
  // Deletes keep a budget apart from the moves, so they need a first call with no bytes of their
  // own.
  EXPECT_EQ(GetDeleteRetryBudget(0), MinimumRetryBudget);
  EXPECT_EQ(GetDeleteRetryBudget(5000000000ull), MinimumRetryBudget);
}

class RetryTest : public DiskObjectsTest {
 protected:
  // Declared before faults_, which is built on it: members are destroyed in reverse order, so the
  // layer goes before its stack.
  Testing::ScopedFileSystemStack stack_;
  Testing::FaultFileLayer faults_{stack_};
  LogLineList log_;
};

TEST_F(RetryTest, MissingSourceFailsAtOnceWithoutALine) {
  EXPECT_FALSE(MoveWithRetry("C:\\tree\\missing", "C:\\tree\\moved", 0, log_));
  // Empty names return before any try, so these calls add nothing to the count of moves below. The
  // deletion of a missing object ends at its first probe.
  EXPECT_FALSE(MoveWithRetry("", "C:\\tree\\moved", 0, log_));
  EXPECT_FALSE(MoveWithRetry("C:\\tree\\file", "", 0, log_));
  EXPECT_FALSE(DeleteWithRetry("C:\\tree\\missing", 0, log_));
  EXPECT_FALSE(DeleteWithRetry("", 0, log_));
  EXPECT_TRUE(log_.Lines().empty());
  EXPECT_EQ(faults_.Count(Testing::FileCallKind::Move), 1) << "one try, which found nothing to move";
}

// A move onto a name its caller found free tries once: something there then ends it, as a move never
// replaces, without a line; names taken as written move the same. Without that knowledge it is retried.
TEST_F(RetryTest, AMoveOntoANameFoundFreeEndsAtOnceWhenTheNameIsTaken) {
  const Testing::Tree before = Tree();
  for (bool asWritten : {false, true}) {
    // The second flag is toFree: after the first failure the target is probed, found taken, and
    // the loop ends without using its budget.
    EXPECT_FALSE(MoveWithRetry("C:\\tree\\file", "C:\\tree\\locked", MinimumRetryBudget, log_, {asWritten, true}));
    EXPECT_TRUE(log_.Lines().empty()) << asWritten;
  }
  EXPECT_EQ(faults_.Count(Testing::FileCallKind::Move), 2);
  EXPECT_EQ(Tree(), before) << Testing::DescribeTree(Tree());
  // Without toFree the same failure is logged. A budget of 0 ends the loop once more than 0 ms
  // have passed, at the latest after the first sleep in practice, so the number of earlier "Error"
  // lines depends on the clock and just the last line is checked.
  EXPECT_FALSE(MoveWithRetry("C:\\tree\\file", "C:\\tree\\locked", 0, log_));
  ASSERT_FALSE(log_.Lines().empty());
  EXPECT_EQ(log_.Lines().back().rfind("Failed to move C:\\tree\\file to C:\\tree\\locked.  (", 0), 0u)
      << log_.Lines().back();
  EXPECT_TRUE(MoveWithRetry("C:\\tree\\file", "C:\\tree\\moved", MinimumRetryBudget, log_, {true, true}));
  EXPECT_EQ(Testing::ReadFileText(sandbox_.DriveC("tree/moved")), "bytes");
}

TEST_F(RetryTest, FailedMovesAreRetriedAndLogged) {
  // Tries 1 and 2 fail and try 3 moves the file, after sleeps of 100 and 200 ms, well within the
  // budget of 5000. The checks stop before the elapsed time, which varies.
  faults_.FailNthCall(Testing::FileCallKind::Move, 1, Debug::ErrorFailed);
  faults_.FailNthCall(Testing::FileCallKind::Move, 2, Debug::ErrorFailed);
  ASSERT_TRUE(MoveWithRetry("C:\\tree\\file", "C:\\tree\\moved", MinimumRetryBudget, log_));
  EXPECT_TRUE(fs::exists(sandbox_.DriveC("tree/moved")));
  ASSERT_EQ(log_.Lines().size(), 2u);
  EXPECT_EQ(log_.Lines()[0].rfind("Error moving C:\\tree\\file to C:\\tree\\moved.  Will retry.  (1 attempt(s) in ", 0),
            0u)
      << log_.Lines()[0];
  EXPECT_EQ(log_.Lines()[1].rfind("Error moving C:\\tree\\file to C:\\tree\\moved.  Will retry.  (2 attempt(s) in ", 0),
            0u)
      << log_.Lines()[1];
}

TEST_F(RetryTest, AnExhaustedBudgetEndsWithTheFailureLine) {
  // More faults than the one or two tries expected with a budget of 0, so that no try can succeed.
  for (int n = 1; n <= 5; ++n) faults_.FailNthCall(Testing::FileCallKind::Delete, n, Debug::ErrorFailed);
  EXPECT_FALSE(DeleteWithRetry("C:\\tree\\file", 0, log_));
  EXPECT_TRUE(fs::exists(sandbox_.DriveC("tree/file")));
  ASSERT_FALSE(log_.Lines().empty());
  // Leaves out the last line, and runs no pass when the first failure already exceeded the budget.
  for (std::size_t line = 0; line + 1 < log_.Lines().size(); ++line)
    EXPECT_EQ(log_.Lines()[line].rfind("Error deleting C:\\tree\\file.  Will retry.  (", 0), 0u) << log_.Lines()[line];
  EXPECT_EQ(log_.Lines().back().rfind("Failed to delete C:\\tree\\file.  (", 0), 0u) << log_.Lines().back();
}

TEST_F(RetryTest, ALinkToAFolderIsRemovedAsTheLinkOnEveryTry) {
  // Call 1 is the probe in DeleteWithRetry. Its result is kept for later tries, so the second one
  // still deletes a link instead of removing a folder.
  faults_.FailNthCall(Testing::FileCallKind::Any, 2, Debug::ErrorFailed);  // the first removal
  EXPECT_TRUE(DeleteWithRetry("C:\\tree\\link-to-folder", MinimumRetryBudget, log_));
  EXPECT_TRUE(fs::exists(sandbox_.DriveC("tree/folder/inner")));
  // symlink_status looks at the link itself; a plain exists would follow it to the folder.
  EXPECT_FALSE(fs::exists(fs::symlink_status(sandbox_.DriveC("tree/link-to-folder"))));
  EXPECT_EQ(log_.Lines().size(), 1u);
}

}  // namespace
}  // namespace Kestrune::Installer
