#include "Installer/Source/Engine/FileList/Operations/FileOperationList.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Installer/Source/Foundation/CommandLine/CommandLine.h"
#include "Installer/Source/Engine/FileList/Operations/Test/OperationTestSupport.h"

namespace Kestrune::Installer {
namespace {

using OperationTesting::TestOperationContext;

// An operation that writes "<name>.<phase>" into a shared record for every step it is given, and
// answers each phase with the status set for it.
class RecordedOperation : public FileOperation {
 public:
  RecordedOperation(std::string name, std::vector<std::string>& record) : name_(std::move(name)), record_(record) {}

  InstallerStatus Validate() override { return Step("validate"); }
  InstallerStatus CalculateDiskSpaceAndInstallDuration() override {
    weight_ = rawWeight;
    requiredBytes_ = bytes;
    return Step("diskspace");
  }
  InstallerStatus ConflictCheck() override { return Step("conflict"); }
  InstallerStatus Preflight() override { return Step("preflight"); }
  InstallerStatus Execute() override { return Step("execute"); }
  InstallerStatus Postflight() override { return Step("postflight"); }
  int SyncFlags() override { return syncFlags; }

  float rawWeight = 1.0f;
  std::uint64_t bytes = 0;
  int syncFlags = SyncBeforeExecute;
  std::map<std::string, InstallerStatus> answers;
  std::function<void()> onStep;  // runs inside every step

 private:
  InstallerStatus Step(const std::string& phase) {
    record_.push_back(name_ + "." + phase);
    if (onStep) onStep();
    const auto found = answers.find(phase);
    return found == answers.end() ? InstallerStatus() : found->second;
  }

  std::string name_;
  std::vector<std::string>& record_;
};

// Reports progress from its own work instead of taking a slice, as the operations do whose jobs report.
class SelfReportingOperation : public RecordedOperation {
 public:
  using RecordedOperation::RecordedOperation;
  void BeginProgress(OperationContext&, bool*) override {}
};

// The list under test and what its runs report to.
struct Harness {
  std::vector<std::string> record;
  FileOperationList list;
  TestOperationContext context;
  InstallerStatusList statuses;
};

class FileOperationListTest : public ::testing::Test {
 public:
  using PhaseRun = bool (FileOperationList::*)(InstallerStatusList&, OperationContext&);

 protected:
  void TearDown() override { ParseCommand({"installer"}); }

  static void ParseCommand(std::vector<const char*> arguments) {
    ASSERT_EQ(ParseCommandLine(static_cast<int>(arguments.size()), arguments.data()).exitStatus, 0);
  }

  // Starts over with an empty list and a fresh context.
  void Fresh() { h = std::make_unique<Harness>(); }

  template <typename Operation = RecordedOperation>
  Operation& Add(const std::string& name) {
    auto operation = std::make_unique<Operation>(name, h->record);
    Operation& added = *operation;
    h->list.Append(std::move(operation));
    return added;
  }

  bool Run(PhaseRun phase) { return (h->list.*phase)(h->statuses, h->context); }

  std::unique_ptr<Harness> h = std::make_unique<Harness>();
};

struct PhaseCase {
  const char* name;
  FileOperationListTest::PhaseRun run;
};
const PhaseCase Phases[] = {
    {"validate", &FileOperationList::Validate},
    {"diskspace", &FileOperationList::CalculateDiskSpaceAndInstallDurations},
    {"conflict", &FileOperationList::ConflictCheck},
    {"preflight", &FileOperationList::Preflight},
    {"execute", &FileOperationList::Execute},
    {"postflight", &FileOperationList::Postflight},
};

TEST_F(FileOperationListTest, EveryPhaseRunsItsStepInFileOrderThenWaitsAndClosesTheArchives) {
  Add("a");
  Add("b").syncFlags = 0;
  Add("c");
  for (const PhaseCase& phase : Phases) {
    SCOPED_TRACE(phase.name);
    h->record.clear();
    h->context.run.waitCount = 0;
    h->context.closeAllCount = 0;
    h->context.channelArchives = 2;
    h->context.pass = 7;
    EXPECT_TRUE(Run(phase.run));
    const std::string step = std::string(".") + phase.name;
    EXPECT_EQ(h->record, (std::vector<std::string>{"a" + step, "b" + step, "c" + step}));
    // The execute phase also waits before each operation whose flags ask for it.
    EXPECT_EQ(h->context.run.waitCount, std::string(phase.name) == "execute" ? 3 : 1);
    EXPECT_EQ(h->context.closeAllCount, 1);
    EXPECT_EQ(h->context.channelArchives, 0);
    EXPECT_EQ(h->context.pass, 0u);
    EXPECT_FALSE(h->context.run.cancelRequested);
  }
  EXPECT_TRUE(h->statuses.empty());
  EXPECT_EQ(h->context.operationsTotal, 3);
  EXPECT_EQ(h->context.operationsDone, 3) << "the executing phase counts each operation it executed";
}

// The repack target is released as the phase ends: a release that could not write the target back fails
// the phase as a step's error would, and is listed with the phase's statuses.
TEST_F(FileOperationListTest, ATargetWhoseReleaseFailsFailsThePhase) {
  for (const PhaseCase& phase : Phases) {
    SCOPED_TRACE(phase.name);
    Fresh();
    Add("a");
    h->context.closeAllStatus = ErrorStatus("the target could not be written back");
    EXPECT_FALSE(Run(phase.run));
    ASSERT_EQ(h->statuses.size(), 1u);
    EXPECT_EQ(h->statuses[0].GetMessage(), "the target could not be written back");
  }
}

TEST_F(FileOperationListTest, AnEmptyListWaitsOnceAndReportsTheWait) {
  for (const PhaseCase& phase : Phases) {
    SCOPED_TRACE(phase.name);
    h->context.run.waitCount = 0;
    h->context.run.waitStatus = InstallerStatus();
    EXPECT_TRUE(Run(phase.run));
    EXPECT_EQ(h->context.run.waitCount, 1);
    h->context.run.waitStatus = WarningStatus("late job warning");
    EXPECT_TRUE(Run(phase.run));
  }
  EXPECT_EQ(h->list.GetTotalRequiredBytes(), 0u);
  ASSERT_EQ(h->statuses.size(), 6u);
  EXPECT_EQ(h->statuses[0].GetMessage(), "late job warning");
}

// How one status of the second of three operations ends a run.
TEST_F(FileOperationListTest, TheSecondOperationsStatusDecides) {
  struct Case {
    const char* name;
    InstallerStatus status;
    bool goesOn;
    std::size_t listed;  // statuses in the caller's list
  };
  const Case cases[] = {
      {"ok", InstallerStatus(), true, 0},
      {"log line", LogStatus("a log line"), true, 0},
      {"warning", WarningStatus("careful"), true, 1},
      {"error", ErrorStatus("broken"), false, 1},
      {"cancelled", CancelledStatus("stopped"), false, 0},
  };
  for (const PhaseCase& phase : Phases) {
    for (const Case& test : cases) {
      SCOPED_TRACE(std::string(phase.name) + " " + test.name);
      Fresh();
      Add("a");
      Add("b").answers[phase.name] = test.status;
      Add("c");
      EXPECT_EQ(Run(phase.run), test.goesOn);
      EXPECT_EQ(h->record.size(), test.goesOn ? 3u : 2u);
      EXPECT_EQ(h->context.run.cancelRequested, !test.goesOn);
      EXPECT_EQ(h->context.run.abortCount, test.goesOn ? 0 : 1);
      EXPECT_EQ(h->context.closeAllCount, 1);
      ASSERT_EQ(h->statuses.size(), test.listed);
      if (test.listed != 0) {
        EXPECT_EQ(h->statuses[0].GetMessage(), test.status.GetMessage());
      }
      if (!test.status.GetMessage().empty()) {
        EXPECT_EQ(h->context.logLines, std::vector<std::string>{test.status.GetMessage()});
      }
    }
  }
}

TEST_F(FileOperationListTest, ErrorsInsideANonfatalBlockOfTheExecutePhaseBecomeLogLines) {
  Add("begin").onStep = [&] { h->context.BeginNonfatal(); };
  RecordedOperation& failing = Add("failing");
  InstallerStatus failure = ErrorStatusWithDetail("disk trouble", StatusDetail(StatusCodeMediaReadError, "D:"));
  failing.answers["execute"] = failure;
  failing.answers["validate"] = failure;
  Add("end").onStep = [&] { h->context.EndNonfatal(); };
  Add("after").answers["execute"] = ErrorStatus("outside");

  EXPECT_FALSE(Run(&FileOperationList::Execute));
  EXPECT_EQ(h->record, (std::vector<std::string>{"begin.execute", "failing.execute", "end.execute", "after.execute"}));
  // The demoted error is logged, not listed; the error after the block stops the run.
  ASSERT_EQ(h->statuses.size(), 1u);
  EXPECT_EQ(h->statuses[0].GetMessage(), "outside");
  EXPECT_EQ(h->context.logLines, (std::vector<std::string>{"disk trouble", "outside"}));

  // Other phases never open the block (here the test's steps do, so the depth is what counts): with
  // no block open the same error stops the validate phase at once.
  Fresh();
  Add("plain");
  Add("failing").answers["validate"] = failure;
  Add("never");
  EXPECT_FALSE(Run(&FileOperationList::Validate));
  EXPECT_EQ(h->record, (std::vector<std::string>{"plain.validate", "failing.validate"}));
  ASSERT_EQ(h->statuses.size(), 1u);
  EXPECT_EQ(h->statuses[0].GetCode(), StatusCodeMediaReadError);
}

TEST_F(FileOperationListTest, ACancelRequestedDuringAStepStopsTheRunWithTheCancelMessage) {
  Add("a").onStep = [&] { h->context.run.RequestCancel(); };
  Add("b");
  EXPECT_FALSE(Run(&FileOperationList::Execute));
  EXPECT_EQ(h->record, std::vector<std::string>{"a.execute"});
  EXPECT_TRUE(h->statuses.empty());  // a cancel is not an error to list
  EXPECT_EQ(h->context.logLines, std::vector<std::string>{"<InstallCanceled>"});
  EXPECT_EQ(h->context.run.abortCount, 1);
}

TEST_F(FileOperationListTest, AFailedFinalWaitEndsTheRunWithoutCancelling) {
  Add("a");
  h->context.run.waitStatus = ErrorStatus("a job failed");
  EXPECT_FALSE(Run(&FileOperationList::Postflight));
  EXPECT_FALSE(h->context.run.cancelRequested);
  EXPECT_EQ(h->context.run.abortCount, 0);
  ASSERT_EQ(h->statuses.size(), 1u);
  EXPECT_EQ(h->statuses[0].GetMessage(), "a job failed");
  EXPECT_EQ(h->context.closeAllCount, 1);
}

TEST_F(FileOperationListTest, ExecuteWaitsForJobsWhereTheOperationAsks) {
  struct Case {
    int flags;
    InstallerStatus wait;
    int waits;      // the step's own waits
    bool executed;  // Execute ran
  };
  const Case cases[] = {
      {0, InstallerStatus(), 0, true},
      {FileOperation::SyncBeforeExecute, InstallerStatus(), 1, true},
      {FileOperation::SyncAfterExecute, InstallerStatus(), 1, true},
      {FileOperation::SyncBeforeExecute | FileOperation::SyncAfterExecute, InstallerStatus(), 2, true},
      // A job failure before the operation keeps it from running; the run stops there.
      {FileOperation::SyncBeforeExecute, ErrorStatus("job failed"), 1, false},
      {1, InstallerStatus(), 0, true},  // other flags mean nothing here
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.flags);
    Fresh();
    h->context.run.waitStatus = test.wait;
    Add("a").syncFlags = test.flags;
    const bool goesOn = Run(&FileOperationList::Execute);
    EXPECT_EQ(goesOn, !test.wait.IsError());
    EXPECT_EQ(h->context.run.waitCount, test.waits + (goesOn ? 1 : 0));
    EXPECT_EQ(h->record.size(), test.executed ? 1u : 0u);
  }
}

TEST_F(FileOperationListTest, WeightsAreNormalisedToTheWholeRangeAndTotalsSaturate) {
  const float weights[] = {1.0f, 3.0f, 0.0f, 4.0f};
  for (int index = 0; index < 4; ++index) Add(std::to_string(index)).rawWeight = weights[index];
  dynamic_cast<RecordedOperation&>(*h->list.GetOperations()[0]).bytes = std::numeric_limits<std::uint64_t>::max() - 1;
  dynamic_cast<RecordedOperation&>(*h->list.GetOperations()[1]).bytes = 5;
  ASSERT_TRUE(Run(&FileOperationList::CalculateDiskSpaceAndInstallDurations));
  EXPECT_EQ(h->list.GetTotalRequiredBytes(), std::numeric_limits<std::uint64_t>::max());
  const float expected[] = {0.125f, 0.375f, 0.0f, 0.5f};
  for (int index = 0; index < 4; ++index) EXPECT_FLOAT_EQ(h->list.GetOperations()[index]->GetWeight(), expected[index]);

  // Each operation's slice follows the last; together they cover the phase's range.
  std::vector<float> ends;
  for (const auto& operation : h->list.GetOperations()) {
    dynamic_cast<RecordedOperation&>(*operation).onStep = [&] { ends.push_back(h->context.progress.GetPosition()); };
  }
  std::vector<float> reported;
  h->context.progress.SetReporter([&](float overall) { reported.push_back(overall); });
  h->context.progress.Reset();
  h->context.progress.Push(0.25f, 0.5f);  // the phase's range, as the install procedure enters it
  ASSERT_TRUE(Run(&FileOperationList::Preflight));
  EXPECT_EQ(ends, (std::vector<float>{0.125f, 0.5f, 0.5f, 1.0f}));
  // Each slice reports its start; the empty one adds nothing.
  ASSERT_EQ(reported.size(), 3u);
  EXPECT_NEAR(reported[1], 0.25f + 0.5f * 0.125f + ProgressRangeStack::Step, 1e-6);
  EXPECT_NEAR(reported[2], 0.25f + 0.5f * 0.5f + ProgressRangeStack::Step, 1e-6);
  EXPECT_NEAR(h->context.progress.GetOverallProgress(), 0.75f, 1e-6);
}

// On a volume every operation takes its bytes in whole blocks and a block more for its entry, its folder
// and its records: files of sizes just off a block's take what the disk gives them, not their bytes.
TEST_F(FileOperationListTest, TheRoomOnAVolumeCountsWholeBlocks) {
  const std::uint64_t sizes[] = {0, 1, 4096, 4097, 12288};
  for (std::size_t index = 0; index < std::size(sizes); ++index) Add(std::to_string(index)).bytes = sizes[index];
  ASSERT_TRUE(Run(&FileOperationList::CalculateDiskSpaceAndInstallDurations));
  EXPECT_EQ(h->list.GetTotalRequiredBytes(), 0u + 1 + 4096 + 4097 + 12288);
  EXPECT_EQ(h->list.GetRequiredVolumeBytes(4096), 4096u * ((0 + 1) + (1 + 1) + (1 + 1) + (2 + 1) + (3 + 1)));
  EXPECT_EQ(h->list.GetRequiredVolumeBytes(65536), 65536u * (1 + 2 + 2 + 2 + 2));
  // It saturates instead of wrapping.
  Add("huge").bytes = std::numeric_limits<std::uint64_t>::max() - 1;
  ASSERT_TRUE(Run(&FileOperationList::CalculateDiskSpaceAndInstallDurations));
  EXPECT_EQ(h->list.GetRequiredVolumeBytes(4096), std::numeric_limits<std::uint64_t>::max());
}

TEST_F(FileOperationListTest, WeightsOfZeroBecomeEqualShares) {
  for (int index = 0; index < 4; ++index) Add(std::to_string(index)).rawWeight = 0.0f;
  ASSERT_TRUE(Run(&FileOperationList::CalculateDiskSpaceAndInstallDurations));
  for (const auto& operation : h->list.GetOperations()) EXPECT_FLOAT_EQ(operation->GetWeight(), 0.25f);
}

TEST_F(FileOperationListTest, AFailedDiskSpacePhaseLeavesTheTotalsAlone) {
  Add("a").bytes = 10;
  Add("b").answers["diskspace"] = ErrorStatus("no");
  EXPECT_FALSE(Run(&FileOperationList::CalculateDiskSpaceAndInstallDurations));
  EXPECT_EQ(h->list.GetTotalRequiredBytes(), 0u);
  EXPECT_EQ(h->list.GetOperations()[0]->GetWeight(), 1.0f);  // raw, not normalised
}

TEST_F(FileOperationListTest, TheCancelPointStopsTheExecutePhaseAtItsShareOfTheProgress) {
  ParseCommand({"installer", "--cancelAt=50"});
  for (int index = 0; index < 4; ++index) Add(std::to_string(index));
  ASSERT_TRUE(Run(&FileOperationList::CalculateDiskSpaceAndInstallDurations));
  // Other phases never stop there.
  ASSERT_TRUE(Run(&FileOperationList::Preflight));
  h->context.progress.Reset();
  h->record.clear();
  EXPECT_FALSE(Run(&FileOperationList::Execute));
  EXPECT_EQ(h->record, (std::vector<std::string>{"0.execute", "1.execute"}));
  EXPECT_TRUE(h->context.run.cancelRequested);
  EXPECT_EQ(h->context.run.abortCount, 1);
  EXPECT_TRUE(h->statuses.empty());
  EXPECT_TRUE(h->context.logLines.empty());  // no cancelled status of its own
}

TEST_F(FileOperationListTest, TheCancelPointSeesProgressReportedByOperationsThatTakeNoSlice) {
  ParseCommand({"installer", "--cancelAt=50"});
  Add<SelfReportingOperation>("repack").onStep = [&] { h->context.progress.SetProgress(0.6f); };
  Add("later");
  ASSERT_TRUE(Run(&FileOperationList::CalculateDiskSpaceAndInstallDurations));
  h->record.clear();
  EXPECT_FALSE(Run(&FileOperationList::Execute));
  EXPECT_EQ(h->record, std::vector<std::string>{"repack.execute"});
  EXPECT_EQ(h->context.progress.GetPosition(), 0.0f);  // the cursor never moved
}

}  // namespace
}  // namespace Kestrune::Installer
