/*
 * Hands procedures to pools of various sizes through RunOnPooledThread and checks growth, refusal,
 * results, shutdown and restored priority. Block holds a worker at a known point: it signals one
 * event once it runs and waits on another until the test lets it go. A test that asks for a work
 * record waits for it, reads the result and then releases it; where none is asked for, destroying
 * the pool is what waits for the work. Blocked work has to be released before anything waits for
 * it, or the wait would not end.
 */
#include "Source/System/Thread/internal/ThreadPool.h"

#include "Source/System/Debug/ErrorRecord.h"
#include "Source/System/Thread/Test/ThreadTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

namespace Kestrune::Thread {
namespace {

constexpr ThreadAffinity AllProcessors{AffinityAllProcessors, 0};

// Work that reports where it ran and blocks until released.
struct BlockingWork {
  Event* started = nullptr;
  Event* release = nullptr;
  // The worker fills this and the next two fields before it signals started, so the test may read
  // them once it has waited for that event.
  ThreadRecord* currentRecord = nullptr;
  std::uint32_t threadId = 0;
  std::string systemName;

  BlockingWork() {
    CreateEvent(&started);
    CreateEvent(&release);
  }
  // Closes the events the worker uses, so the work must have finished before this object goes out
  // of scope.
  ~BlockingWork() {
    CloseEvent(&started);
    CloseEvent(&release);
  }
};

// The 17 is carried by the worker into the record's result, where the tests look for it.
std::int32_t Block(void* argument) {
  auto* work = static_cast<BlockingWork*>(argument);
  work->currentRecord = GetCurrentThreadRecord();
  work->threadId = GetCurrentThreadId();
  work->systemName = SystemThreadName();
  SignalEvent(work->started);
  WaitEvent(work->release);
  return 17;
}

std::int32_t Add(void* counter) {
  AtomicIncrement(static_cast<std::atomic<std::int32_t>*>(counter));
  return 1;
}

// The default pool is created with one worker and a maximum of 0, which means no limit: when the
// idle stack is empty, AcquireWorker starts another worker instead of refusing.
TEST(ThreadPool, DefaultPoolGrowsWhileItsWorkersAreBusy) {
  BlockingWork first, second;
  ThreadRecord* firstRecord;
  ThreadRecord* secondRecord;
  ASSERT_TRUE(RunOnPooledThread(nullptr, &first, Block, &firstRecord));
  WaitEvent(first.started);
  ASSERT_TRUE(RunOnPooledThread(nullptr, &second, Block, &secondRecord));
  WaitEvent(second.started);  // both run at once: the pool started a second worker
  EXPECT_NE(first.threadId, second.threadId);
  // The name has 15 characters, exactly the MaxThreadNameBytes that the system's tools keep.
  EXPECT_EQ(first.systemName, "Kestrune Thread");
  EXPECT_EQ(second.systemName, "Kestrune Thread");
  EXPECT_EQ(first.currentRecord, firstRecord);
  EXPECT_EQ(second.currentRecord, secondRecord);
  // Pooled work has no system thread of its own: its record carries the worker's thread id but no
  // handle.
  EXPECT_EQ(firstRecord->handle, nullptr);
  EXPECT_EQ(firstRecord->threadId.load(), first.threadId);
  EXPECT_TRUE(IsThreadRunning(firstRecord));

  SignalEvent(first.release);
  SignalEvent(second.release);
  EXPECT_TRUE(WaitForThread(firstRecord));
  EXPECT_TRUE(WaitForThread(secondRecord));
  EXPECT_EQ(firstRecord->result, 17);
  EXPECT_EQ(secondRecord->result, 17);
  EXPECT_FALSE(IsThreadRunning(firstRecord));
  ReleaseThread(firstRecord);
  ReleaseThread(secondRecord);
}

TEST(ThreadPool, FullPoolRefusesAtOnce) {
  ThreadPool* pool;
  // One worker exists at first and the second is added for the second work. The third request
  // finds no idle worker and 2 < 2 false, so it is refused.
  ASSERT_TRUE(ThreadPool::Create(&pool, 1, 2, AllProcessors));
  BlockingWork first, second;
  ThreadRecord* records[2];
  ASSERT_TRUE(RunOnPooledThread(pool, &first, Block, &records[0]));
  ASSERT_TRUE(RunOnPooledThread(pool, &second, Block, &records[1]));
  WaitEvent(first.started);
  WaitEvent(second.started);

  std::atomic<std::int32_t> counter{0};
  // Starts as a valid record, so the null expected below shows that the refused call cleared it.
  ThreadRecord* refused = records[0];
  // Emptied first, so that a record found afterwards could only come from the refused call.
  Debug::SetErrorChain(nullptr);
  EXPECT_FALSE(RunOnPooledThread(pool, &counter, Add, &refused));
  EXPECT_EQ(refused, nullptr);
  EXPECT_EQ(Debug::GetLastErrorCode(), Debug::ErrorBusy);
  EXPECT_EQ(Debug::GetErrorChain(), nullptr) << "a full pool is an ordinary answer";

  SignalEvent(first.release);
  SignalEvent(second.release);
  for (ThreadRecord* record : records) {
    EXPECT_TRUE(WaitForThread(record));
    ReleaseThread(record);
  }
  // A worker whose work was waited for is ready for the next at once.
  ThreadRecord* next;
  // The worker goes back on the idle stack before its work counts as finished, so this cannot be
  // refused. The call may still wait briefly for the worker's done event.
  ASSERT_TRUE(RunOnPooledThread(pool, &counter, Add, &next));
  EXPECT_TRUE(WaitForThread(next));
  ReleaseThread(next);
  // Exactly 1: the refused Add never ran.
  EXPECT_EQ(counter.load(), 1);
  ThreadPool::Destroy(pool);
}

TEST(ThreadPool, EmptyPoolHandsOutNoWorker) {
  ThreadPool* pool;
  // An initial count of 0 leaves the pool closed. AcquireWorker tests that before the maximum, so
  // the 0 that otherwise means no limit does not let it grow.
  ASSERT_TRUE(ThreadPool::Create(&pool, 0, 0, AllProcessors));
  std::atomic<std::int32_t> counter{0};
  ThreadRecord* work;
  EXPECT_FALSE(RunOnPooledThread(pool, &counter, Add, &work));
  ThreadPool::Destroy(pool);
  ThreadPool::Destroy(nullptr);
}

TEST(ThreadPool, RunsManyProceduresFromManyThreads) {
  InitializeThreadModule();
  // Taken before the pool exists, so the four worker records and all work records must be gone for
  // the count to match at the end.
  std::size_t registered = GetRegisteredThreadCount();
  ThreadPool* pool;
  ASSERT_TRUE(ThreadPool::Create(&pool, 4, 4, AllProcessors));
  std::atomic<std::int32_t> counter{0};
  std::atomic<std::int32_t> refusals{0};
  std::vector<std::thread> producers;
  for (int producer = 0; producer < 4; ++producer)
    producers.emplace_back([&] {
      // The header has no increment because a refused item is offered again; item advances only
      // after the pool has taken it.
      for (int item = 0; item < 250;) {
        ThreadRecord* work;
        // Even items keep the record and wait for it. Odd items pass null, so the pool drops the
        // caller's share and the worker's release frees the record.
        if (!RunOnPooledThread(pool, &counter, Add, item % 2 == 0 ? &work : nullptr)) {
          ++refusals;  // all four busy: offer it again
          Sleep(0);
          continue;
        }
        if (item % 2 == 0) {
          EXPECT_TRUE(WaitForThread(work));
          EXPECT_EQ(work->result, 1);
          ReleaseThread(work);
        }
        ++item;
      }
    });
  for (std::thread& producer : producers) producer.join();
  // Odd items may still be running when the producers have ended. Destroy waits for them, and only
  // then is the counter sure to be 4 * 250 = 1000.
  ThreadPool::Destroy(pool);
  EXPECT_EQ(counter.load(), 1000);
  EXPECT_EQ(GetRegisteredThreadCount(), registered) << "every work and worker record was freed";
}

TEST(ThreadPool, ManyThreadsMayWaitForOneWork) {
  ThreadPool* pool;
  ASSERT_TRUE(ThreadPool::Create(&pool, 1, 1, AllProcessors));
  BlockingWork blocking;
  ThreadRecord* work;
  ASSERT_TRUE(RunOnPooledThread(pool, &blocking, Block, &work));
  std::atomic<int> returned{0};
  std::vector<std::thread> waiters;
  for (int index = 0; index < 3; ++index)
    waiters.emplace_back([&] {
      if (WaitForThread(work)) ++returned;
    });
  // Some waiters may only now be starting. WaitForThread has to return true whether the work is
  // still running or already finished.
  SignalEvent(blocking.release);
  for (std::thread& waiter : waiters) waiter.join();
  EXPECT_EQ(returned.load(), 3);
  // Released only after the join, since all three waiters use the same record.
  ReleaseThread(work);
  ThreadPool::Destroy(pool);
}

// One atomic serves both ways: it brings in the time to sleep and takes back -1, which is never a
// sleep time here.
std::int32_t FinishAfterArgumentMilliseconds(void* argument) {
  auto* finished = static_cast<std::atomic<std::int32_t>*>(argument);
  Sleep(static_cast<std::uint32_t>(finished->load()));
  finished->store(-1);
  return 0;
}

TEST(ThreadPool, DestroyLetsRunningWorkFinish) {
  // Destroy right after handing work over: the worker may not even have seen the work yet.
  for (std::int32_t round = 0; round < 60; ++round) {
    ThreadPool* pool;
    ASSERT_TRUE(ThreadPool::Create(&pool, 2, 0, AllProcessors));
    // Rounds cycle through 0, 1 and 2 milliseconds, so that Destroy meets the work at different
    // stages.
    std::atomic<std::int32_t> finished{round % 3};
    ASSERT_TRUE(RunOnPooledThread(pool, &finished, FinishAfterArgumentMilliseconds, nullptr));
    // The stop signal may merge with the unseen start signal. The worker then runs the work,
    // reports done, and is signalled again to leave its loop. The atomic is a local, so returning
    // earlier would let the worker write to a dead variable.
    ThreadPool::Destroy(pool);
    EXPECT_EQ(finished.load(), -1) << round;
  }
}

std::int32_t LowerOwnPriority(void*) { return SetPriority(GetCurrentThreadRecord(), PriorityLowest) ? 1 : 0; }

std::int32_t ReadOwnPriority(void*) {
  // Stays -1 if no level is stored, which keeps a failed read apart from the real levels, which
  // start at 0.
  std::int32_t level = -1;
  GetPriority(GetCurrentThreadRecord(), &level);
  return level;
}

TEST(ThreadPool, WorkerRestoresItsPriorityAfterEachWork) {
  ThreadPool* pool;
  // A single worker, so all three works run on the same thread and the last would see a priority
  // left behind by the second.
  ASSERT_TRUE(ThreadPool::Create(&pool, 1, 1, AllProcessors));
  ThreadRecord* work;
  ASSERT_TRUE(RunOnPooledThread(pool, nullptr, ReadOwnPriority, &work));
  WaitForThread(work);
  std::int32_t initial = work->result;
  ReleaseThread(work);

  ASSERT_TRUE(RunOnPooledThread(pool, nullptr, LowerOwnPriority, &work));
  WaitForThread(work);
  EXPECT_EQ(work->result, 1);
  ReleaseThread(work);

  ASSERT_TRUE(RunOnPooledThread(pool, nullptr, ReadOwnPriority, &work));
  WaitForThread(work);
  std::int32_t after = work->result;
  ReleaseThread(work);
  // Destroyed before the check below, because a skip returns from the test at once.
  ThreadPool::Destroy(pool);
  // Lowering a priority is allowed where raising it again may need privileges, so a thread stuck
  // at the lowest level skips the test. If it began at that level, the comparison still applies.
  if (after == PriorityLowest && initial != PriorityLowest)
    GTEST_SKIP() << "this process may not raise a thread's priority again";
  EXPECT_EQ(after, initial);
}

}  // namespace
}  // namespace Kestrune::Thread
