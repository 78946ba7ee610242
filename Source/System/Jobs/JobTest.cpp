/*
 * Checks jobs first singly and then wired into graphs. The single-job tests call Execute and
 * PassResultToSuccessor directly on the test thread, so no controller or pool takes part. The work
 * order tests add jobs, preset or connect their slots, call Assign and then pump the controller
 * until it has nothing left. Jobs report through records owned by the fixture, and two global
 * counters of live objects show whether any reference was kept too long.
 */
#include "Source/System/Jobs/Job.h"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <vector>

#include "Source/System/Jobs/JobController.h"
#include "Source/System/Jobs/Test/JobTestSupport.h"
#include "Source/System/Jobs/WorkOrder.h"

namespace {

using namespace Kestrune::Jobs;
using namespace Kestrune::Jobs::Testing;

// Every case must leave no job and no job data alive.
class JobTest : public ::testing::Test {
 protected:
  // Runs after the test body, so the body's own references are gone, but before the fixture's
  // members are destroyed. A job still held by a controller in a derived fixture would therefore
  // be counted here.
  void TearDown() override {
    EXPECT_EQ(liveJobs.load(), 0);
    EXPECT_EQ(liveJobData.load(), 0);
  }
  // Records outlive the jobs (a job writes its record when it is destroyed).
  JobRecord* NewRecord() { return &records_.emplace_back(); }
  RefPtr<Job> NewJob(int inputCount, Outcome outcome = Outcome::Succeed) {
    return new TestJob(NewRecord(), static_cast<int>(records_.size()), inputCount, WorkType, outcome);
  }

  // A deque, because adding at its end leaves pointers to earlier records valid, and jobs keep
  // such pointers. As a base class member it is also destroyed after the members of derived
  // fixtures.
  std::deque<JobRecord> records_;
};

TEST_F(JobTest, PacksTypesWithTheFirstLetterMostSignificant) {
  // The first letter takes the top byte: 'r' is 0x72 and 'd', the last, is 0x64 in the lowest
  // byte.
  EXPECT_EQ(PackJobType("read"), 0x72656164u);
  EXPECT_EQ(PackJobType("writ"), 0x77726974u);
}

TEST_F(JobTest, InputCountIsCappedAndAJobWithoutInputsIsReady) {
  struct Case {
    int requested;
    int expected;
  };
  // Requests are clamped to 0 through 4: 7 becomes 4 and -3 becomes 0. With no slot to wait for, a
  // job is ready from the start.
  for (Case c : {Case{7, 4}, Case{4, 4}, Case{2, 2}, Case{0, 0}, Case{-3, 0}}) {
    RefPtr<Job> job = NewJob(c.requested);
    EXPECT_EQ(job->GetInputCount(), c.expected) << c.requested;
    EXPECT_EQ(job->IsReady(), c.expected == 0) << c.requested;
  }
}

TEST_F(JobTest, ReadyOnlyOnceEverySlotBelowTheInputCountHoldsData) {
  RefPtr<Job> job = NewJob(2);
  // The higher slot is filled first, so a check of the last slot alone would wrongly report the
  // job ready.
  EXPECT_TRUE(job->SetInput(1, new TaggedData(1)));
  EXPECT_FALSE(job->IsReady());
  EXPECT_TRUE(job->SetInput(0, new TaggedData(0)));
  EXPECT_TRUE(job->IsReady());
}

TEST_F(JobTest, SetInputRefusesBadSlotsAndNullAndReplacesWhatASlotHeld) {
  RefPtr<Job> job = NewJob(2);
  RefPtr<JobData> first = new TaggedData(1);
  EXPECT_FALSE(job->SetInput(-1, first));
  EXPECT_FALSE(job->SetInput(4, first));
  EXPECT_FALSE(job->SetInput(0, nullptr));
  // Still 1, the local pointer's own reference: a refused call must not keep one.
  EXPECT_EQ(first->GetReferenceCount(), 1);
  EXPECT_TRUE(job->SetInput(0, first));
  EXPECT_EQ(first->GetReferenceCount(), 2);
  EXPECT_TRUE(job->SetInput(0, new TaggedData(2)));
  // Replacing the slot's data released the job's reference to the old one.
  EXPECT_EQ(first->GetReferenceCount(), 1);
  EXPECT_EQ(TagOf(job->GetInput(0)), 2);
  EXPECT_FALSE(job->GetInput(9));
}

TEST_F(JobTest, ReferencePointersCountAndTheLastReleaseDestroys) {
  auto* data = new TaggedData(5);
  EXPECT_EQ(data->GetReferenceCount(), 0);
  {
    RefPtr<JobData> one = data;
    RefPtr<JobData> two = one;
    EXPECT_EQ(data->GetReferenceCount(), 2);
    two = two;  // self-assignment keeps the reference
    one = two;
    EXPECT_EQ(data->GetReferenceCount(), 2);
    // A move hands the reference over without counting: `moved` and `two` now make up the 2.
    RefPtr<JobData> moved = std::move(one);
    EXPECT_FALSE(one);
    EXPECT_EQ(data->GetReferenceCount(), 2);
    two.Reset();
    EXPECT_EQ(liveJobData.load(), 1);
    // Adopt takes over a reference that was already counted, here the one added by hand, which
    // raises 1 to 2. If Adopt counted again, the total would be 3 and the data would outlive the
    // block.
    data->AddReference();
    RefPtr<JobData> adopted = RefPtr<JobData>::Adopt(data);
    EXPECT_EQ(data->GetReferenceCount(), 2);
  }
  EXPECT_EQ(liveJobData.load(), 0);
}

// A job that has not been run keeps its result flag true, so only the output decides here; failed
// and skipped runs are covered through the controller.
TEST_F(JobTest, PassingTheResultGivesTheOutputAwayOrMarksTheSuccessorSkipped) {
  for (Outcome outcome : {Outcome::Succeed, Outcome::SucceedWithoutOutput}) {
    bool withOutput = outcome == Outcome::Succeed;
    SCOPED_TRACE(withOutput ? "with output" : "without output");
    RefPtr<Job> job = NewJob(0, outcome);
    RefPtr<Job> successor = NewJob(3);
    job->SetSuccessor(successor, 2);
    ASSERT_TRUE(job->Execute());
    // Read before passing, since the pass empties the job's output.
    int tag = TagOf(job->GetOutput());
    RefPtr<Job> passed = job->PassResultToSuccessor();
    EXPECT_EQ(passed.Get(), successor.Get());
    EXPECT_EQ(successor->IsSkipped(), !withOutput);
    // The slot is filled even when there was no output, with data whose tag reads as -1. A skipped
    // successor can thus still become ready and carry the skip further down its chain.
    ASSERT_TRUE(successor->GetInput(2));
    EXPECT_EQ(TagOf(successor->GetInput(2)), withOutput ? tag : -1);
    EXPECT_FALSE(job->GetOutput());
  }
}

TEST_F(JobTest, PassingTheResultWithoutAUsableSuccessorGivesNothing) {
  RefPtr<Job> job = NewJob(0);
  ASSERT_TRUE(job->Execute());
  EXPECT_FALSE(job->PassResultToSuccessor());
  RefPtr<Job> successor = NewJob(1);
  job->SetSuccessor(successor, 4);
  EXPECT_FALSE(job->PassResultToSuccessor());
  job->SetSuccessor(nullptr, 0);
  EXPECT_EQ(successor->GetReferenceCount(), 1);
  EXPECT_FALSE(job->PassResultToSuccessor());
  // None of the failed passes may take the output away from the job.
  EXPECT_TRUE(job->GetOutput());
}

class WorkOrderTest : public JobTest {
 protected:
  // No job type is mapped here; unmapped types go to the first pool, so this one pool runs every
  // job.
  void SetUp() override { ASSERT_EQ(controller_.AddWorkerPool(2), 0); }
  void RunAll() {
    while (controller_.Update()) Kestrune::Thread::Sleep(0);
  }
  JobController controller_;
};

TEST_F(WorkOrderTest, AddJobRefusesNullAndRepeatsAndGetJobChecksTheRange) {
  WorkOrder order;
  RefPtr<Job> job = NewJob(0);
  EXPECT_EQ(order.AddJob(job), 0);
  EXPECT_EQ(order.AddJob(NewJob(0)), 1);
  // A repeat gives -1, not the index the job already has.
  EXPECT_EQ(order.AddJob(job), -1);
  EXPECT_EQ(order.AddJob(nullptr), -1);
  EXPECT_EQ(order.GetJob(0).Get(), job.Get());
  EXPECT_FALSE(order.GetJob(-1));
  EXPECT_FALSE(order.GetJob(2));
}

// Jobs 0 and 1 have no inputs, job 2 has two, job 3 has one and its slot 0 preset.
TEST_F(WorkOrderTest, ConnectRefusesWhatWouldBreakTheGraph) {
  struct Case {
    const char* name;
    int from, to, slot;
    bool expected;
  };
  // The rows share one order and depend on their sequence. "first connection" uses up job 0's
  // single outgoing link and slot 0 of job 2, which is why the two rows after it are refused.
  const Case cases[] = {
      {"source below range", -1, 2, 0, false},
      {"source beyond range", 4, 2, 0, false},
      {"target below range", 0, -1, 0, false},
      {"target beyond range", 0, 4, 0, false},
      {"negative slot", 0, 2, -1, false},
      {"slot at the input count", 0, 2, 2, false},
      {"slot beyond four", 0, 2, 5, false},
      {"preset slot", 0, 3, 0, false},
      {"first connection", 0, 2, 0, true},
      {"second connection from the same source", 0, 2, 1, false},
      {"second connection into the same slot", 1, 2, 0, false},
      {"other slot", 1, 2, 1, true},
      {"into a job without inputs", 2, 0, 0, false},
      {"self connection is left to Assign", 3, 3, 0, false},
  };
  WorkOrder order;
  for (int inputs : {0, 0, 2, 1}) order.AddJob(NewJob(inputs));
  order.GetJob(3)->SetInput(0, new TaggedData(0));
  for (const Case& c : cases) EXPECT_EQ(order.Connect(c.from, c.to, c.slot), c.expected) << c.name;

  // In the table the self connection fails on the preset slot. With an empty slot Connect accepts
  // it, and finding the cycle falls to Assign.
  WorkOrder loop;
  loop.AddJob(NewJob(1));
  EXPECT_TRUE(loop.Connect(0, 0, 0));
}

// Orders that Assign must refuse, leaving every job unlinked and never run.
TEST_F(WorkOrderTest, AssignRefusesCyclesAndUnconnectedOrDoublyFedSlots) {
  struct Case {
    const char* name;
    std::vector<int> inputCounts;
    std::vector<JobEdge> edges;
    std::vector<std::pair<int, int>> presetBefore;  // (job, slot) preset before connecting
    std::vector<std::pair<int, int>> presetAfter;   // (job, slot) preset after connecting
  };
  // In "cycle behind a head" job 0 is ready, but job 1 also waits for job 3, which waits for 2,
  // which waits for 1. One ready job is thus not enough to accept an order. In the last row the
  // slot was empty when Connect looked, so Assign has to check it again.
  const Case cases[] = {
      {"self connection", {1}, {{0, 0, 0}}, {}, {}},
      {"two-job cycle", {1, 1}, {{0, 1, 0}, {1, 0, 0}}, {}, {}},
      {"cycle behind a head", {0, 2, 1, 1}, {{0, 1, 0}, {1, 2, 0}, {2, 3, 0}, {3, 1, 1}}, {}, {}},
      {"unconnected slot", {0, 2}, {{0, 1, 0}}, {}, {}},
      {"lone job missing an input", {1}, {}, {}, {}},
      {"slot preset after connecting", {0, 1}, {{0, 1, 0}}, {}, {{1, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WorkOrder order;
    for (int inputs : c.inputCounts) order.AddJob(NewJob(inputs));
    for (auto [job, slot] : c.presetBefore) order.GetJob(job)->SetInput(slot, new TaggedData(0));
    for (const JobEdge& edge : c.edges) ASSERT_TRUE(order.Connect(edge.source, edge.target, edge.slot));
    for (auto [job, slot] : c.presetAfter) order.GetJob(job)->SetInput(slot, new TaggedData(0));
    EXPECT_FALSE(order.Assign(controller_));
    // Links left behind by a refusal could form a ring of references that keeps its jobs alive for
    // good.
    for (int index = 0; index < static_cast<int>(c.inputCounts.size()); ++index) {
      EXPECT_FALSE(order.GetJob(index)->GetSuccessor()) << index;
    }
    EXPECT_EQ(controller_.GetPendingJobCount(0), 0);
    RunAll();
  }
  for (const JobRecord& record : records_) EXPECT_EQ(record.executions.load(), 0);
}

// Every ready job of an assigned order runs, also one that feeds no other job: otherwise its work
// would be lost while the controller reports that nothing is left to do.
TEST_F(WorkOrderTest, AssignRunsEveryReadyJobOnce) {
  struct Case {
    const char* name;
    std::vector<int> inputCounts;
    std::vector<JobEdge> edges;
    std::vector<std::pair<int, int>> preset;
  };
  // Jobs can be ready through presets as well as by having no inputs. In "preset beside connected"
  // job 1 has slot 0 preset and gets slot 1 from job 0.
  const Case cases[] = {
      {"one job", {0}, {}, {}},
      {"jobs without connections", {0, 1, 0}, {}, {{1, 0}}},
      {"chain", {0, 1, 1}, {{0, 1, 0}, {1, 2, 0}}, {}},
      {"chain and a lone job", {0, 1, 0}, {{0, 1, 0}}, {}},
      {"diamond", {0, 0, 2, 1}, {{0, 2, 0}, {1, 2, 1}, {2, 3, 0}}, {}},
      {"preset beside connected", {0, 2}, {{0, 1, 1}}, {{1, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Records pile up over the rows, so this marks where the row's own begin: 0 for the first row,
    // 1 for the second.
    std::size_t firstRecord = records_.size();
    {
      // The order holds references to its jobs, so it must go out of scope before the records can
      // show them destroyed.
      WorkOrder order;
      for (int inputs : c.inputCounts) order.AddJob(NewJob(inputs));
      for (auto [job, slot] : c.preset) order.GetJob(job)->SetInput(slot, new TaggedData(0));
      for (const JobEdge& edge : c.edges) ASSERT_TRUE(order.Connect(edge.source, edge.target, edge.slot));
      ASSERT_TRUE(order.Assign(controller_));
      EXPECT_FALSE(order.Assign(controller_)) << "a second Assign would run the jobs again";
    }
    RunAll();
    for (std::size_t index = firstRecord; index < records_.size(); ++index) {
      EXPECT_EQ(records_[index].executions.load(), 1) << index - firstRecord;
      EXPECT_TRUE(records_[index].destroyed) << index - firstRecord;
    }
  }
}

TEST_F(WorkOrderTest, AssignRefusesAControllerWithoutPools) {
  JobController empty;
  WorkOrder order;
  order.AddJob(NewJob(0));
  EXPECT_FALSE(order.Assign(empty));
  // The refusal left the order usable, so a controller with a pool can still take it.
  EXPECT_TRUE(order.Assign(controller_));
  RunAll();
}

}  // namespace
