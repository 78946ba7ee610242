#include "Source/System/Jobs/JobController.h"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <memory>
#include <thread>
#include <vector>

#include "Source/System/Jobs/Test/JobTestSupport.h"
#include "Source/System/Jobs/WorkOrder.h"

namespace {

using namespace Kestrune::Jobs;
using namespace Kestrune::Jobs::Testing;
namespace Thread = Kestrune::Thread;

// A long job of `blocks` short blocks that looks at the hold between them, as the installer's copying
// jobs do; it counts the blocks it finished and ends early when the pools are stopped.
class BlockJob : public Job {
 public:
  BlockJob(JobController& controller, int blocks, std::atomic<int>& done)
      : Job(0), controller_(controller), blocks_(blocks), done_(done) {
    ++liveJobs;
  }
  ~BlockJob() override { --liveJobs; }
  bool Execute() override {
    for (int block = 0; block < blocks_; ++block) {
      if (!controller_.WaitWhileHeld()) return false;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      ++done_;
    }
    return true;
  }
  std::uint32_t GetType() const override { return WorkType; }

 private:
  JobController& controller_;
  const int blocks_;
  std::atomic<int>& done_;
};

// A job that asks for its successor to run next on its own thread.
class KeepingJob : public TestJob {
 public:
  using TestJob::TestJob;
  bool KeepsSuccessorOnThread() const override { return true; }
};

// Tries the condition until it holds, for at most ten seconds: an event the test waits for.
template <typename Condition>
bool Eventually(Condition condition) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// What does not happen is watched for this long.
constexpr auto QuietTime = std::chrono::milliseconds(100);

// Pools 0 (read, 1 thread), 1 (write, 1 thread) and 2 (work, 2 threads), the way the installer routes
// its job types. Every case must leave no job, job data or thread record behind.
class JobControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Thread::InitializeThreadModule();
    threadRecordsBefore_ = Thread::GetRegisteredThreadCount();
    controller_ = std::make_unique<JobController>();
    ASSERT_EQ(controller_->AddWorkerPool(1), 0);
    ASSERT_EQ(controller_->AddWorkerPool(1), 1);
    ASSERT_EQ(controller_->AddWorkerPool(2), 2);
    ASSERT_TRUE(controller_->MapJobType(ReadType, 0));
    ASSERT_TRUE(controller_->MapJobType(WriteType, 1));
    ASSERT_TRUE(controller_->MapJobType(WorkType, 2));
  }
  void TearDown() override {
    controller_.reset();
    EXPECT_EQ(liveJobs.load(), 0);
    EXPECT_EQ(liveJobData.load(), 0);
    EXPECT_EQ(Thread::GetRegisteredThreadCount(), threadRecordsBefore_);
  }

  JobRecord& Record(int tag) { return records_[tag]; }
  // A job whose tag is the index of its record.
  template <typename Kind = TestJob>
  RefPtr<Job> NewJob(int inputCount, std::uint32_t type, Outcome outcome = Outcome::Succeed, const Gate* gate = nullptr,
                     bool runInline = false) {
    int tag = static_cast<int>(records_.size());
    records_.emplace_back();
    return new Kind(&records_.back(), tag, inputCount, type, outcome, gate, runInline);
  }
  // Schedules a chain of the jobs, each feeding slot 0 of the next, and lets go of them.
  void ScheduleChain(std::vector<RefPtr<Job>> chain) {
    for (std::size_t index = 0; index + 1 < chain.size(); ++index) chain[index]->SetSuccessor(chain[index + 1], 0);
    EXPECT_TRUE(controller_->Schedule(chain.front()));
  }
  // Cancels and waits while another thread opens the gate a little later: the jobs held by it were
  // running when the cancel came.
  void CancelAndWaitOpening(Gate& gate) {
    std::thread opener([&gate] {
      Thread::Sleep(20);
      gate.Open();
    });
    controller_->CancelAndWait();
    opener.join();
  }
  void RunAll() {
    while (controller_->Update()) Thread::Sleep(0);
  }
  // Pumps until the job has started on its thread.
  void PumpUntilStarted(int tag) {
    while (Record(tag).executions.load() == 0) {
      controller_->Update();
      Thread::Sleep(0);
    }
  }

  // A block job of BlockJobBlocks blocks started, and the pools held once it has done a few: returns the
  // blocks it had done when it began to wait at the hold.
  static constexpr int BlockJobBlocks = 400;
  int StartHeldBlockJob(std::atomic<int>& done) {
    controller_->Schedule(new BlockJob(*controller_, BlockJobBlocks, done));
    EXPECT_TRUE(Eventually([&] { return done.load() >= 3; }));
    controller_->Hold();
    // The block under way ends; the job then waits before its next one.
    EXPECT_TRUE(Eventually([&] { return controller_->GetHeldJobCount() == 1; }));
    EXPECT_LT(done.load(), BlockJobBlocks);
    return done.load();
  }

  std::unique_ptr<JobController> controller_;
  std::deque<JobRecord> records_;
  std::size_t threadRecordsBefore_ = 0;
};

TEST_F(JobControllerTest, RoutesTypesToTheirPoolsAndUnmappedTypesToTheFirst) {
  // Every thread of every pool is held, so a routed job stays queued where it was routed.
  Gate gate;
  for (std::uint32_t type : {ReadType, WriteType, WorkType, WorkType}) {
    controller_->Schedule(NewJob(0, type, Outcome::Succeed, &gate));
  }
  for (int tag = 0; tag < 4; ++tag) PumpUntilStarted(tag);
  struct Case {
    std::uint32_t type;
    int expectedPool;
  };
  int queued[3] = {0, 0, 0};
  for (Case c : {Case{ReadType, 0}, Case{WriteType, 1}, Case{WorkType, 2}, Case{UnmappedType, 0}}) {
    EXPECT_TRUE(controller_->Schedule(NewJob(0, c.type)));
    ++queued[c.expectedPool];
    for (int pool = 0; pool < 3; ++pool) {
      EXPECT_EQ(controller_->GetPendingJobCount(pool), queued[pool]) << c.type << " " << pool;
    }
  }
  ASSERT_TRUE(controller_->MapJobType(WorkType, 1));
  controller_->Schedule(NewJob(0, WorkType));
  EXPECT_EQ(controller_->GetPendingJobCount(1), queued[1] + 1);
  EXPECT_EQ(controller_->GetPendingJobCount(2), queued[2]);
  gate.Open();
  RunAll();
  EXPECT_FALSE(controller_->MapJobType(ReadType, 3));
  EXPECT_FALSE(controller_->MapJobType(ReadType, -1));
  EXPECT_EQ(controller_->GetPendingJobCount(3), 0);
  for (const JobRecord& record : records_) EXPECT_EQ(record.executions.load(), 1);
}

TEST_F(JobControllerTest, ScheduleRefusesAJobThatIsNotReady) {
  RefPtr<Job> job = NewJob(1, ReadType);
  EXPECT_FALSE(controller_->Schedule(job));
  EXPECT_EQ(controller_->GetPendingJobCount(0), 0);
  EXPECT_FALSE(controller_->Update());
}

TEST_F(JobControllerTest, UpdateIsFalseWithoutPoolsAndOnceEverythingIsCollected) {
  JobController empty;
  EXPECT_FALSE(empty.Update());
  EXPECT_FALSE(empty.Schedule(NewJob(0, ReadType)));
  EXPECT_EQ(empty.AddWorkerPool(0), -1);
  EXPECT_FALSE(controller_->Update());
  Gate gate;
  controller_->Schedule(NewJob(0, ReadType, Outcome::Succeed, &gate));
  PumpUntilStarted(1);
  EXPECT_TRUE(controller_->Update());
  gate.Open();
  RunAll();
  EXPECT_FALSE(controller_->Update());
}

// A chain of four jobs across the pools; the job at `failing` ends badly in one of the ways that
// must stop the rest of the chain.
TEST_F(JobControllerTest, AFailureSkipsEveryJobDownstream) {
  struct Case {
    const char* name;
    int failing;  // -1: none
    Outcome outcome;
  };
  const Case cases[] = {
      {"no failure", -1, Outcome::Succeed},
      {"first fails", 0, Outcome::Fail},
      {"second fails", 1, Outcome::Fail},
      {"second fails with an output", 1, Outcome::FailWithOutput},
      {"third makes no output", 2, Outcome::SucceedWithoutOutput},
      {"last fails", 3, Outcome::Fail},
  };
  const std::uint32_t types[] = {ReadType, WorkType, WorkType, WriteType};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    records_.clear();
    {
      WorkOrder order;
      for (int index = 0; index < 4; ++index) {
        order.AddJob(NewJob(index == 0 ? 0 : 1, types[index], index == c.failing ? c.outcome : Outcome::Succeed));
        if (index > 0) {
          ASSERT_TRUE(order.Connect(index - 1, index, 0));
        }
      }
      ASSERT_TRUE(order.Assign(*controller_));
    }
    RunAll();
    for (int index = 0; index < 4; ++index) {
      const JobRecord& record = Record(index);
      bool downstream = c.failing >= 0 && index > c.failing;
      ASSERT_TRUE(record.destroyed) << index;
      EXPECT_EQ(record.executions.load(), downstream ? 0 : 1) << index;
      EXPECT_EQ(record.skippedAtEnd, downstream) << index;
      if (index > 0 && !downstream) {
        EXPECT_EQ(record.inputTags, std::vector<int>{index - 1}) << index;
      }
    }
    EXPECT_EQ(Record(3).resultAtEnd, c.failing < 0);
  }
}

// Two predecessors feed slots 0 and 1 of a join, which feeds a last job. The join starts only after
// both predecessors have finished, and is skipped when either failed.
TEST_F(JobControllerTest, AJoinWaitsForBothPredecessorsAndIsSkippedWhenEitherFailed) {
  struct Case {
    const char* name;
    Outcome left;
    Outcome right;
  };
  const Case cases[] = {
      {"both succeed", Outcome::Succeed, Outcome::Succeed},
      {"left fails", Outcome::Fail, Outcome::Succeed},
      {"right fails", Outcome::Succeed, Outcome::Fail},
      {"both fail", Outcome::Fail, Outcome::Fail},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    records_.clear();
    Gate leftGate;
    {
      WorkOrder order;
      order.AddJob(NewJob(0, ReadType, c.left, &leftGate));
      order.AddJob(NewJob(0, WorkType, c.right));
      order.AddJob(NewJob(2, WorkType));
      order.AddJob(NewJob(1, WriteType));
      ASSERT_TRUE(order.Connect(0, 2, 0));
      ASSERT_TRUE(order.Connect(1, 2, 1));
      ASSERT_TRUE(order.Connect(2, 3, 0));
      ASSERT_TRUE(order.Assign(*controller_));
    }
    // The right job finishes and is collected while the left one is held.
    while (Record(1).executions.load() == 0 || controller_->GetPendingJobCount(2) != 0) controller_->Update();
    for (int pump = 0; pump < 100; ++pump) controller_->Update();
    EXPECT_EQ(Record(2).executions.load(), 0);
    EXPECT_FALSE(Record(2).destroyed);
    leftGate.Open();
    RunAll();
    bool skipped = c.left != Outcome::Succeed || c.right != Outcome::Succeed;
    EXPECT_EQ(Record(2).executions.load(), skipped ? 0 : 1);
    EXPECT_EQ(Record(2).skippedAtEnd, skipped);
    EXPECT_EQ(Record(3).skippedAtEnd, skipped);
    if (!skipped) {
      EXPECT_EQ(Record(2).inputTags, (std::vector<int>{0, 1}));
    }
    EXPECT_TRUE(Record(3).destroyed);
  }
}

TEST_F(JobControllerTest, AJobThatLetsGoOfItsSuccessorEndsTheChainQuietly) {
  {
    WorkOrder order;
    order.AddJob(NewJob(0, ReadType, Outcome::DetachSuccessor));
    order.AddJob(NewJob(1, WorkType));
    order.AddJob(NewJob(1, WriteType));
    ASSERT_TRUE(order.Connect(0, 1, 0));
    ASSERT_TRUE(order.Connect(1, 2, 0));
    ASSERT_TRUE(order.Assign(*controller_));
  }
  RunAll();
  EXPECT_EQ(Record(0).executions.load(), 1);
  for (int index : {1, 2}) {
    EXPECT_EQ(Record(index).executions.load(), 0);
    EXPECT_FALSE(Record(index).skippedAtEnd);
    EXPECT_TRUE(Record(index).destroyed);
  }
}

TEST_F(JobControllerTest, APoolRunsNoMoreJobsAtOnceThanItHasThreads) {
  Gate gate;
  for (int index = 0; index < 3; ++index) controller_->Schedule(NewJob(0, ReadType, Outcome::Succeed, &gate));
  PumpUntilStarted(0);
  for (int pump = 0; pump < 20; ++pump) controller_->Update();
  // Only the pending queue counts: the running job is not in it.
  EXPECT_EQ(controller_->GetPendingJobCount(0), 2);
  EXPECT_EQ(Record(1).executions.load() + Record(2).executions.load(), 0);
  gate.Open();
  RunAll();
  for (int index = 0; index < 3; ++index) EXPECT_EQ(Record(index).executions.load(), 1);
}

TEST_F(JobControllerTest, ReadyJobsRunWithoutAPump) {
  // A chain across the pools, then a lone job: nobody calls Update, yet every job runs and is handed on.
  {
    WorkOrder order;
    order.AddJob(NewJob(0, ReadType));
    order.AddJob(NewJob(1, WorkType));
    order.AddJob(NewJob(1, WriteType));
    ASSERT_TRUE(order.Connect(0, 1, 0));
    ASSERT_TRUE(order.Connect(1, 2, 0));
    ASSERT_TRUE(order.Assign(*controller_));
  }
  controller_->Schedule(NewJob(0, WorkType));
  std::uint64_t seen = controller_->GetWakeCount();
  while (Record(2).executions.load() == 0 || Record(3).executions.load() == 0) {
    seen = controller_->WaitForWake(seen, 10);
  }
  EXPECT_EQ(Record(2).inputTags, std::vector<int>{1});
  RunAll();
}

TEST_F(JobControllerTest, InlineJobsRunOnTheSchedulingThread) {
  // Scheduled directly: it runs inside Schedule.
  controller_->Schedule(NewJob(0, WriteType, Outcome::Succeed, nullptr, true));
  EXPECT_EQ(Record(0).executions.load(), 1);
  EXPECT_EQ(Record(0).threadId, Thread::GetCurrentThreadId());
  EXPECT_EQ(controller_->GetPendingJobCount(1), 0);
  RunAll();

  // Fed by a pooled job: it runs inside the Update that collects its predecessor.
  {
    WorkOrder order;
    order.AddJob(NewJob(0, ReadType));
    order.AddJob(NewJob(1, WorkType, Outcome::Succeed, nullptr, true));
    order.AddJob(NewJob(1, WriteType));
    ASSERT_TRUE(order.Connect(1, 2, 0));
    ASSERT_TRUE(order.Connect(0, 1, 0));
    ASSERT_TRUE(order.Assign(*controller_));
  }
  // The pump that runs it may find the rest done already: its successor starts on the write thread at once.
  while (Record(2).executions.load() == 0) controller_->Update();
  EXPECT_EQ(Record(2).threadId, Thread::GetCurrentThreadId());
  EXPECT_NE(Record(2).threadId, Record(1).threadId);
  RunAll();
  EXPECT_EQ(Record(3).executions.load(), 1);
  EXPECT_EQ(Record(3).inputTags, std::vector<int>{2});
}

TEST_F(JobControllerTest, CancelDropsWaitingJobsLetsRunningOnesFinishAndHoldsNewOnes) {
  Gate gate;
  RefPtr<Job> running = NewJob(0, ReadType, Outcome::Succeed, &gate);
  RefPtr<Job> successor = NewJob(1, WorkType);
  running->SetSuccessor(successor, 0);
  controller_->Schedule(running);
  running.Reset();
  successor.Reset();
  for (int index = 0; index < 3; ++index) controller_->Schedule(NewJob(0, ReadType));
  controller_->Schedule(NewJob(0, WorkType, Outcome::Succeed, &gate));
  PumpUntilStarted(0);
  PumpUntilStarted(5);

  CancelAndWaitOpening(gate);
  for (int tag : {0, 5}) {
    EXPECT_EQ(Record(tag).running.load(), 0) << "CancelAndWait returned while a job still ran";
    EXPECT_EQ(Record(tag).executions.load(), 1);
  }
  for (int tag = 1; tag <= 4; ++tag) {
    EXPECT_EQ(Record(tag).executions.load(), 0) << tag;
    EXPECT_TRUE(Record(tag).destroyed) << tag;
  }
  for (int pool = 0; pool < 3; ++pool) EXPECT_EQ(controller_->GetPendingJobCount(pool), 0);

  // Stopped pools hold new jobs, inline ones included, until the cancel is cleared.
  controller_->Schedule(NewJob(0, ReadType));
  controller_->Schedule(NewJob(0, WriteType, Outcome::Succeed, nullptr, true));
  for (int pump = 0; pump < 20; ++pump) EXPECT_TRUE(controller_->Update());
  EXPECT_EQ(controller_->GetPendingJobCount(0), 1);
  EXPECT_EQ(controller_->GetPendingJobCount(1), 1);
  EXPECT_EQ(Record(6).executions.load() + Record(7).executions.load(), 0);
  controller_->ClearCancel();
  RunAll();
  EXPECT_EQ(Record(6).executions.load(), 1);
  EXPECT_EQ(Record(7).executions.load(), 1);
}

TEST_F(JobControllerTest, AKeptSuccessorRunsOnItsPredecessorsThreadWhereverItIsRouted) {
  // Tags 0-2: two kept hops take the chain across the work, write and read pools on one thread.
  ScheduleChain({NewJob<KeepingJob>(0, WorkType), NewJob<KeepingJob>(1, WriteType), NewJob(1, ReadType)});
  RunAll();
  for (int tag = 0; tag <= 2; ++tag) EXPECT_EQ(Record(tag).executions.load(), 1) << tag;
  EXPECT_EQ(Record(1).threadId, Record(0).threadId);
  EXPECT_EQ(Record(2).threadId, Record(0).threadId);
  EXPECT_EQ(Record(2).inputTags, std::vector<int>{1});
  // Tags 3-4: the successor of a keeper that failed is skipped, as ever.
  ScheduleChain({NewJob<KeepingJob>(0, WorkType, Outcome::Fail), NewJob(1, WriteType)});
  RunAll();
  EXPECT_EQ(Record(4).executions.load(), 0);
  EXPECT_TRUE(Record(4).skippedAtEnd);
  // Tags 5-6: an inline successor still runs on the pumping thread.
  ScheduleChain({NewJob<KeepingJob>(0, WorkType), NewJob(1, WriteType, Outcome::Succeed, nullptr, true)});
  RunAll();
  EXPECT_EQ(Record(6).executions.load(), 1);
  EXPECT_EQ(Record(6).threadId, Thread::GetCurrentThreadId());
}

TEST_F(JobControllerTest, AKeptSuccessorWaitsOutAHoldAndIsDroppedByACancel) {
  // Held while the keeper runs: its successor waits in its queue until the Resume.
  Gate held;
  ScheduleChain({NewJob<KeepingJob>(0, WorkType, Outcome::Succeed, &held), NewJob(1, WriteType)});
  PumpUntilStarted(0);
  controller_->Hold();
  held.Open();
  EXPECT_TRUE(Eventually([&] { return controller_->GetPendingJobCount(1) == 1; }));
  EXPECT_EQ(Record(1).executions.load(), 0);
  controller_->Resume();
  RunAll();
  EXPECT_EQ(Record(1).executions.load(), 1);

  // Cancelled while the keeper runs: its successor never starts.
  Gate cancelled;
  ScheduleChain({NewJob<KeepingJob>(0, WorkType, Outcome::Succeed, &cancelled), NewJob(1, WriteType)});
  PumpUntilStarted(2);
  CancelAndWaitOpening(cancelled);
  EXPECT_EQ(Record(2).executions.load(), 1);
  EXPECT_EQ(Record(3).executions.load(), 0);
  EXPECT_TRUE(Record(3).destroyed);
  controller_->ClearCancel();
  EXPECT_FALSE(controller_->Update());
}

TEST_F(JobControllerTest, AHoldStopsJobsBetweenTheirBlocksAndStartsNoneUntilResumed) {
  std::atomic<int> done{0};
  const int heldAt = StartHeldBlockJob(done);
  EXPECT_TRUE(controller_->IsHeld());
  // Jobs made ready while held stay queued, a pooled one and an inline one alike, however often pumped.
  controller_->Schedule(NewJob(0, ReadType));
  controller_->Schedule(NewJob(0, WriteType, Outcome::Succeed, nullptr, true));
  const auto until = std::chrono::steady_clock::now() + QuietTime;
  while (std::chrono::steady_clock::now() < until) {
    EXPECT_TRUE(controller_->Update());
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(done.load(), heldAt);
  EXPECT_EQ(Record(0).executions.load() + Record(1).executions.load(), 0);
  EXPECT_EQ(controller_->GetPendingJobCount(0), 1);
  EXPECT_EQ(controller_->GetPendingJobCount(1), 1);

  controller_->Resume();
  EXPECT_FALSE(controller_->IsHeld());
  RunAll();
  EXPECT_EQ(done.load(), BlockJobBlocks);
  EXPECT_EQ(Record(0).executions.load(), 1);
  EXPECT_EQ(Record(1).executions.load(), 1);
  EXPECT_EQ(controller_->GetHeldJobCount(), 0);
}

TEST_F(JobControllerTest, ACancelWhileHeldEndsTheWaitingJobsAndDropsTheQueuedOnes) {
  std::atomic<int> done{0};
  const int heldAt = StartHeldBlockJob(done);
  controller_->Schedule(NewJob(0, ReadType));
  // Returns only once the held job has seen the stop and ended.
  controller_->CancelAndWait();
  EXPECT_EQ(controller_->GetHeldJobCount(), 0);
  EXPECT_EQ(done.load(), heldAt);
  EXPECT_EQ(Record(0).executions.load(), 0);
  EXPECT_TRUE(Record(0).destroyed);
  EXPECT_FALSE(controller_->Update());
  // A job that asks while stopped is told to end, held or not.
  EXPECT_FALSE(controller_->WaitWhileHeld());
  controller_->Resume();
  EXPECT_FALSE(controller_->WaitWhileHeld());
  controller_->ClearCancel();
  EXPECT_TRUE(controller_->WaitWhileHeld());
}

std::atomic<bool> workGivenUp{false};
bool IsWorkGivenUp() { return workGivenUp.load(); }

TEST_F(JobControllerTest, AHeldJobWhoseWorkIsGivenUpEndsWhileThePoolsStayHeld) {
  controller_->Hold();
  std::atomic<int> returned{0};
  std::atomic<bool> goOn{true};
  std::thread held([&] {
    goOn.store(controller_->WaitWhileHeld(&IsWorkGivenUp));
    ++returned;
  });
  ASSERT_TRUE(Eventually([&] { return controller_->GetHeldJobCount() == 1; }));
  // A wake with nothing given up changes nothing.
  controller_->WakeHeldJobs();
  std::this_thread::sleep_for(QuietTime);
  EXPECT_EQ(returned.load(), 0);
  workGivenUp.store(true);
  controller_->WakeHeldJobs();
  held.join();
  EXPECT_FALSE(goOn.load());
  EXPECT_TRUE(controller_->IsHeld());
  // Still held: a queued job does not start.
  controller_->Schedule(NewJob(0, ReadType));
  std::this_thread::sleep_for(QuietTime);
  EXPECT_EQ(Record(0).executions.load(), 0);
  EXPECT_FALSE(controller_->WaitWhileHeld(&IsWorkGivenUp));
  workGivenUp.store(false);
  controller_->Resume();
  RunAll();
  EXPECT_EQ(Record(0).executions.load(), 1);
}

TEST_F(JobControllerTest, AOneThreadPoolStartsItsJobsInTheOrderTheyWereScheduled) {
  Gate gate;
  controller_->Schedule(NewJob(0, WriteType, Outcome::Succeed, &gate));
  PumpUntilStarted(0);
  for (int index = 1; index <= 5; ++index) controller_->Schedule(NewJob(0, WriteType));
  gate.Open();
  RunAll();
  for (int index = 1; index <= 5; ++index) {
    EXPECT_EQ(Record(index).executions.load(), 1);
    EXPECT_EQ(Record(index).startNumber, Record(index - 1).startNumber + 1) << index;
  }
}

TEST_F(JobControllerTest, DestroyingTheControllerWaitsForRunningJobsAndReleasesTheRest) {
  Gate gate;
  {
    WorkOrder order;
    order.AddJob(NewJob(0, ReadType, Outcome::Succeed, &gate));
    order.AddJob(NewJob(1, WriteType));
    ASSERT_TRUE(order.Connect(0, 1, 0));
    order.AddJob(NewJob(0, ReadType));
    ASSERT_TRUE(order.Assign(*controller_));
  }
  PumpUntilStarted(0);
  std::thread opener([&gate] {
    Thread::Sleep(20);
    gate.Open();
  });
  controller_.reset();
  opener.join();
  EXPECT_EQ(Record(0).executions.load(), 1);
  EXPECT_EQ(Record(0).running.load(), 0);
  EXPECT_EQ(Record(1).executions.load(), 0);
  EXPECT_EQ(Record(2).executions.load(), 0);
}

}  // namespace
