// Random work orders (chains and joins) over the installer's three pools, with random failures and one
// cancel from a second thread while the first keeps producing and pumping. Every job must run at most
// once, on a thread of the pool its type is routed to, on the data its predecessors made, and be skipped
// exactly when a predecessor failed; nothing may be left alive at the end.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "Source/System/Jobs/JobController.h"
#include "Source/System/Jobs/Test/JobTestSupport.h"
#include "Source/System/Jobs/WorkOrder.h"

namespace {

using namespace Kestrune::Jobs;
using namespace Kestrune::Jobs::Testing;
namespace Thread = Kestrune::Thread;

constexpr int PresetTag = 1 << 30;
constexpr int OrderCount = 1500;
constexpr int CancelAfterOrders = OrderCount / 3;
// The installer's producer water marks.
constexpr int HighWater = 200;
constexpr int LowWater = 50;

enum class Pool { Read, Write, Work, Inline };

struct PlannedJob {
  Pool pool;
  Outcome outcome;
  int inputCount = 0;
  std::array<int, Job::MaxInputs> sourceOfSlot{-1, -1, -1, -1};  // job id, or -1 when preset
  bool cancelMayHaveStoppedIt = false;
};

class JobStressTest : public ::testing::TestWithParam<unsigned> {
 protected:
  void SetUp() override {
    Thread::InitializeThreadModule();
    threadRecordsBefore_ = Thread::GetRegisteredThreadCount();
    random_.seed(GetParam());
    controller_ = std::make_unique<JobController>();
    int workThreads = std::max(1, static_cast<int>(std::thread::hardware_concurrency()) - 2);
    ASSERT_EQ(controller_->AddWorkerPool(1), 0);
    ASSERT_EQ(controller_->AddWorkerPool(1), 1);
    ASSERT_EQ(controller_->AddWorkerPool(workThreads), 2);
    workThreads_ = workThreads;
    controller_->MapJobType(ReadType, 0);
    controller_->MapJobType(WriteType, 1);
    controller_->MapJobType(WorkType, 2);
  }

  int Chance(int percent) { return static_cast<int>(random_() % 100) < percent; }
  int Between(int low, int high) { return low + static_cast<int>(random_() % static_cast<unsigned>(high - low + 1)); }

  Outcome RandomOutcome() {
    int roll = Between(0, 99);
    if (roll < 6) return Outcome::Fail;
    if (roll < 8) return Outcome::FailWithOutput;
    if (roll < 10) return Outcome::SucceedWithoutOutput;
    if (roll < 11) return Outcome::DetachSuccessor;
    return Outcome::Succeed;
  }

  // Plans a job with `inputCount` inputs fed by `sources` (fewer sources than inputs: the rest preset)
  // and adds it to the order. Returns its id.
  int AddPlannedJob(WorkOrder& order, std::map<int, int>& indexOfJob, int inputCount, const std::vector<int>& sources,
                    bool cancelMayStopIt) {
    PlannedJob plan;
    int roll = Between(0, 99);
    plan.pool = roll < 5 ? Pool::Inline : roll < 30 ? Pool::Read : roll < 50 ? Pool::Write : Pool::Work;
    plan.outcome = RandomOutcome();
    plan.inputCount = inputCount;
    plan.cancelMayHaveStoppedIt = cancelMayStopIt;
    int id = static_cast<int>(plans_.size());
    std::uint32_t type = plan.pool == Pool::Read    ? (Chance(20) ? UnmappedType : ReadType)
                         : plan.pool == Pool::Write ? WriteType
                         : plan.pool == Pool::Work  ? WorkType
                                                    : (Chance(50) ? ReadType : WorkType);
    records_.emplace_back();
    RefPtr<Job> job =
        new TestJob(&records_.back(), id, inputCount, type, plan.outcome, nullptr, plan.pool == Pool::Inline);
    int index = order.AddJob(job);
    indexOfJob[id] = index;
    for (int slot = 0; slot < inputCount; ++slot) {
      if (slot < static_cast<int>(sources.size())) {
        plan.sourceOfSlot[slot] = sources[slot];
        EXPECT_TRUE(order.Connect(indexOfJob[sources[slot]], index, slot));
      } else {
        job->SetInput(slot, new TaggedData(PresetTag + id));
      }
    }
    plans_.push_back(plan);
    return id;
  }

  // A chain of 1 to 6 jobs, or 2 or 3 short branches joined into one job followed by a short tail.
  void AssignRandomOrder(bool cancelMayStopIt) {
    WorkOrder order;
    std::map<int, int> indexOfJob;
    std::vector<int> tails;
    int branches = Chance(35) ? Between(2, 3) : 1;
    for (int branch = 0; branch < branches; ++branch) {
      int last = AddPlannedJob(order, indexOfJob, Between(0, 1), {}, cancelMayStopIt);
      for (int step = Between(0, branches == 1 ? 5 : 2); step > 0; --step) {
        last = AddPlannedJob(order, indexOfJob, Between(1, 2), {last}, cancelMayStopIt);
      }
      tails.push_back(last);
    }
    if (branches > 1) {
      int last = AddPlannedJob(order, indexOfJob, branches + Between(0, 1), tails, cancelMayStopIt);
      for (int step = Between(0, 2); step > 0; --step) {
        last = AddPlannedJob(order, indexOfJob, 1, {last}, cancelMayStopIt);
      }
    }
    ASSERT_TRUE(order.Assign(*controller_));
  }

  bool AboveWater(int mark) {
    for (int pool = 0; pool < 3; ++pool) {
      if (controller_->GetPendingJobCount(pool) > mark) return true;
    }
    return false;
  }

  // What a job delivered to its successor (when no cancel discarded it).
  enum class Delivered { Output, Skip, Nothing };
  Delivered DeliveredBy(int id) const {
    const PlannedJob& plan = plans_[id];
    const JobRecord& record = records_[id];
    if (record.executions.load() == 0) {
      // A skipped job that was scheduled finished with result false; one that never became ready kept
      // its initial result.
      return record.skippedAtEnd && !record.resultAtEnd ? Delivered::Skip : Delivered::Nothing;
    }
    if (plan.outcome == Outcome::DetachSuccessor) return Delivered::Nothing;
    return plan.outcome == Outcome::Succeed ? Delivered::Output : Delivered::Skip;
  }

  void CheckInvariants() {
    std::set<std::uint32_t> readThreads, writeThreads, workThreads;
    std::uint32_t pumpingThread = Thread::GetCurrentThreadId();
    for (int id = 0; id < static_cast<int>(plans_.size()); ++id) {
      SCOPED_TRACE(id);
      const PlannedJob& plan = plans_[id];
      const JobRecord& record = records_[id];
      ASSERT_TRUE(record.destroyed);
      int executions = record.executions.load();
      ASSERT_LE(executions, 1);
      bool anySkip = false, anyNothing = false;
      for (int slot = 0; slot < plan.inputCount; ++slot) {
        if (plan.sourceOfSlot[slot] < 0) continue;
        Delivered delivered = DeliveredBy(plan.sourceOfSlot[slot]);
        anySkip |= delivered == Delivered::Skip;
        anyNothing |= delivered == Delivered::Nothing;
      }
      if (executions == 1) {
        ASSERT_FALSE(record.skippedAtEnd);
        ASSERT_FALSE(anySkip || anyNothing) << "ran without all its inputs";
        for (int slot = 0; slot < plan.inputCount; ++slot) {
          int source = plan.sourceOfSlot[slot];
          ASSERT_EQ(record.inputTags[slot], source < 0 ? PresetTag + id : source) << slot;
        }
        switch (plan.pool) {
          case Pool::Read: readThreads.insert(record.threadId); break;
          case Pool::Write: writeThreads.insert(record.threadId); break;
          case Pool::Work: workThreads.insert(record.threadId); break;
          case Pool::Inline: ASSERT_EQ(record.threadId, pumpingThread); break;
        }
      }
      if (record.skippedAtEnd) {
        ASSERT_TRUE(anySkip) << "skipped though no predecessor failed";
      }
      if (!plan.cancelMayHaveStoppedIt) {
        // Untouched by the cancel: the job ran unless a predecessor failed or delivered nothing, and it
        // is marked skipped exactly when a predecessor failed.
        ASSERT_EQ(executions == 1, !anySkip && !anyNothing);
        ASSERT_EQ(record.skippedAtEnd, anySkip);
      }
    }
    EXPECT_LE(readThreads.size(), 1u);
    EXPECT_LE(writeThreads.size(), 1u);
    EXPECT_LE(workThreads.size(), static_cast<std::size_t>(workThreads_));
    for (std::uint32_t thread : readThreads) {
      EXPECT_EQ(writeThreads.count(thread) + workThreads.count(thread), 0u);
      EXPECT_NE(thread, pumpingThread);
    }
    for (std::uint32_t thread : writeThreads) {
      EXPECT_EQ(workThreads.count(thread), 0u);
      EXPECT_NE(thread, pumpingThread);
    }
    EXPECT_EQ(workThreads.count(pumpingThread), 0u);
  }

  std::mt19937 random_;
  std::unique_ptr<JobController> controller_;
  int workThreads_ = 1;
  std::vector<PlannedJob> plans_;
  std::deque<JobRecord> records_;
  std::size_t threadRecordsBefore_ = 0;
};

TEST_P(JobStressTest, RandomOrdersSurviveFailuresAndACancel) {
  std::atomic<int> assigned{0};
  std::atomic<bool> cancelDone{false};
  std::thread canceller([&] {
    while (assigned.load() < CancelAfterOrders) Thread::Sleep(0);
    controller_->CancelAndWait();
    controller_->ClearCancel();
    cancelDone.store(true);
  });
  bool cancelSeen = false;
  for (int order = 0; order < OrderCount; ++order) {
    AssignRandomOrder(!cancelSeen);
    if (HasFatalFailure()) break;
    assigned.store(order + 1);
    if (AboveWater(HighWater)) {
      while (controller_->Update() && AboveWater(LowWater)) Thread::Sleep(0);
    } else {
      controller_->Update();
    }
    cancelSeen = cancelSeen || cancelDone.load();
  }
  assigned.store(OrderCount);
  canceller.join();
  while (controller_->Update()) Thread::Sleep(0);
  controller_.reset();

  EXPECT_EQ(liveJobs.load(), 0);
  EXPECT_EQ(liveJobData.load(), 0);
  EXPECT_EQ(Thread::GetRegisteredThreadCount(), threadRecordsBefore_);
  CheckInvariants();
}

INSTANTIATE_TEST_SUITE_P(Seeds, JobStressTest, ::testing::Values(1u, 2u, 3u));

}  // namespace
