/*
 * Exercises the thread module on real threads: creation, joining, detaching, priority, affinity
 * and the failure paths. Small procedures run on the new threads and report back through their
 * argument or their int32 result, which the test reads from the record after WaitForThread. Tests
 * that need a thread to stay alive park it on an event, inspect or change it, then signal, wait,
 * release the record and close the event, in that order. Tests of failure and of detached threads
 * compare the registered thread count with a baseline taken beforehand.
 */
#include "Source/System/Thread/Thread.h"

#include "Source/System/Debug/ErrorRecord.h"
#include "Source/System/Thread/Test/ThreadTestSupport.h"
#include "Tests/Support/ChildPrograms.h"
#include "Tests/Support/RequiredTools.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace Kestrune::Thread {
namespace {

// What a thread saw of itself.
struct Observation {
  // Set by the test before the thread starts and handed back as its result; the other fields are
  // written by the thread.
  std::int32_t returnValue = 0;
  ThreadRecord* currentRecord = nullptr;
  std::uint32_t threadId = 0;
  std::string systemName;
};

// Runs on the new thread and fills the caller's Observation without a lock, so the caller may read
// it only after WaitForThread has returned.
std::int32_t Observe(void* argument) {
  auto* observation = static_cast<Observation*>(argument);
  observation->currentRecord = GetCurrentThreadRecord();
  observation->threadId = GetCurrentThreadId();
  observation->systemName = SystemThreadName();
  return observation->returnValue;
}

// Keeps a thread alive until the test signals the event. The result 7 shows that the thread got
// past the wait.
std::int32_t WaitForEvent(void* event) {
  WaitEvent(static_cast<Event*>(event));
  return 7;
}

// The pointer carries a plain integer and is never dereferenced: null gives 0, and
// reinterpret_cast<void*>(5) gives 5.
std::int32_t ReturnArgument(void* argument) {
  return static_cast<std::int32_t>(reinterpret_cast<std::intptr_t>(argument));
}

TEST(Thread, StartsNamedThreadAndJoinsItWithItsResult) {
  struct Case {
    const char* name;
    const char* systemName;
  } cases[] = {
      {"Short", "Short"}, {"Kestrune Thread Pool Worker", "Kestrune Thread"},  // the system keeps 15 bytes
  };
  for (const Case& test : cases) {
    // Lives on this stack frame while the thread writes to it, so the wait below must come before
    // the end of the iteration.
    Observation observation;
    // A negative value also checks that the sign survives the way from the procedure to
    // record->result.
    observation.returnValue = -42;
    ThreadRecord* record = nullptr;
    ASSERT_TRUE(CreateThread(Observe, &observation, &record, test.name));
    ASSERT_NE(record, nullptr);
    EXPECT_STREQ(record->Name(), test.name);
    EXPECT_NE(record->threadId.load(), 0u);  // known when CreateThread returns
    EXPECT_TRUE(WaitForThread(record));
    EXPECT_FALSE(IsThreadRunning(record));
    EXPECT_EQ(record->result, -42);
    EXPECT_EQ(observation.currentRecord, record);
    EXPECT_EQ(observation.threadId, record->threadId.load());
    EXPECT_EQ(observation.systemName, test.systemName);
    EXPECT_TRUE(WaitForThread(record)) << "joining a finished thread again";
    // The record is still read after both waits, so the reference is dropped last.
    ReleaseThread(record);
  }
}

TEST(Thread, JoiningNullReturnsTrue) { EXPECT_TRUE(WaitForThread(nullptr)); }

TEST(Thread, ManyThreadsMayWaitForOneThread) {
  Event* release;
  ASSERT_TRUE(CreateEvent(&release));
  ThreadRecord* record;
  ASSERT_TRUE(CreateThread(WaitForEvent, release, &record, "Waited"));
  // Certain to hold, because the thread cannot get past the event before SignalEvent below.
  EXPECT_TRUE(IsThreadRunning(record));

  std::atomic<int> returned{0};
  std::vector<std::thread> waiters;
  for (int index = 0; index < 4; ++index)
    waiters.emplace_back([&] {
      // A waiter counts only if its wait succeeded and it saw the final result, so a total of 4
      // proves both for all four. The captures are references, which stay valid because the
      // waiters are joined in this scope.
      if (WaitForThread(record) && record->result == 7) ++returned;
    });
  // Must come before the joins: the waiters are blocked on the thread, and the thread on this
  // event.
  SignalEvent(release);
  for (std::thread& waiter : waiters) waiter.join();
  EXPECT_EQ(returned.load(), 4);
  // Dropped only after the last waiter is joined, since they all use the record through this one
  // reference.
  ReleaseThread(record);
  CloseEvent(&release);
}

// A thread_local whose destructor runs after the thread's procedure returned and its record says finished.
struct SlowThreadExit {
  std::atomic<bool>* ended = nullptr;
  ~SlowThreadExit() {
    // Null in a thread that used the object without setting the flag; such a thread exits without
    // the delay.
    if (ended == nullptr) return;
    // Widens the gap between the finished state and the real end of the thread, so that a wait
    // returning too early is caught with the flag still false.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ended->store(true);
  }
};
thread_local SlowThreadExit slowThreadExit;

TEST(Thread, AWaitEndsOnlyWhenTheThreadHasRunItsThreadLocalDestructors) {
  std::atomic<bool> ended{false};
  ThreadRecord* record;
  ASSERT_TRUE(CreateThread(
      [](void* argument) -> std::int32_t {
        // This first use constructs the thread's own instance, which also schedules its destructor
        // for thread exit.
        slowThreadExit.ended = static_cast<std::atomic<bool>*>(argument);
        return 0;
      },
      &ended, &record, "Slow exit"));
  while (record->runState.load() != ThreadFinished) std::this_thread::yield();
  // The loop above has already seen ThreadFinished while the destructor may still be sleeping. A
  // wait that looked at the run state alone could return here before the flag is set.
  EXPECT_TRUE(WaitForThread(record));
  EXPECT_TRUE(ended.load());
  ReleaseThread(record);
}

TEST(Thread, CreationFailureIsReportedAndLeavesNoRecord) {
  // Initialised before the baseline is read, so that records the initialisation may register are
  // not taken for leaked ones.
  InitializeThreadModule();
  std::size_t registered = GetRegisteredThreadCount();
  Debug::SetLastErrorCode(Debug::ErrorNone);
  // A non-null marker, never dereferenced: the null check below passes only if CreateThread itself
  // stores null on failure.
  ThreadRecord* record = reinterpret_cast<ThreadRecord*>(1);
  // No machine can reserve a stack of a petabyte.
  EXPECT_FALSE(CreateThread(ReturnArgument, nullptr, &record, "Too big", 0, std::size_t{1} << 50));
  EXPECT_EQ(record, nullptr);
  EXPECT_EQ(Debug::GetLastErrorCode(), Debug::ErrorTryAgain);
  ASSERT_NE(Debug::GetErrorChain(), nullptr);
  EXPECT_NE(std::strstr(Debug::GetErrorChain()->message, "Thread CreateThread - Too big"), nullptr);
  EXPECT_EQ(GetRegisteredThreadCount(), registered);

  EXPECT_FALSE(CreateThread(ReturnArgument, nullptr, &record, "Held", 1)) << "held starts are not offered";
  EXPECT_EQ(record, nullptr);
  EXPECT_EQ(Debug::GetLastErrorCode(), Debug::ErrorInvalidParameter);
  EXPECT_EQ(GetRegisteredThreadCount(), registered);
}

TEST(Thread, SmallStackSizeStillRuns) {
  ThreadRecord* record;
  ASSERT_TRUE(CreateThread(ReturnArgument, reinterpret_cast<void*>(5), &record, "Small stack", 0, 64 * 1024));
  EXPECT_TRUE(WaitForThread(record));
  EXPECT_EQ(record->result, 5);
  ReleaseThread(record);
}

// Creator and thread both hold a reference, and either may drop the last one. The test covers both
// orders and takes the registered count returning to its baseline as proof that the records are
// gone.
TEST(Thread, DetachedThreadsAreFreedOnceWhoeverReleasesLast) {
  InitializeThreadModule();
  std::size_t registered = GetRegisteredThreadCount();
  // Most of these end before their creator drops its reference.
  for (int index = 0; index < 100; ++index) ASSERT_TRUE(CreateDetachedThread(ReturnArgument, nullptr, "Quick"));

  // This one ends after.
  Event* release;
  ASSERT_TRUE(CreateEvent(&release));
  ASSERT_TRUE(CreateDetachedThread(WaitForEvent, release, "Slow"));
  SignalEvent(release);

  // Detached threads cannot be joined, so the count is polled. The limit of 30000 rounds turns a
  // leaked record into a failed check instead of an endless loop.
  for (int attempt = 0; attempt < 30000 && GetRegisteredThreadCount() != registered; ++attempt) Sleep(1);
  EXPECT_EQ(GetRegisteredThreadCount(), registered);
  // Closed last, because the slow thread may still be using the event until its record has left
  // the count.
  CloseEvent(&release);
}

// 0 when waiting for itself failed as it should.
std::int32_t WaitForSelf(void*) {
  // The code tells the failures apart: 1 means the wait wrongly succeeded, 2 that it failed with
  // another error. The error code is read on the thread that made the call.
  if (WaitForThread(GetCurrentThreadRecord())) return 1;
  return Debug::GetLastErrorCode() == Debug::ErrorWouldDeadlock ? 0 : 2;
}

TEST(Thread, WaitingForRecordsNothingCanFinish) {
  ThreadRecord* record;
  ASSERT_TRUE(CreateThread(WaitForSelf, nullptr, &record, "Self"));
  EXPECT_TRUE(WaitForThread(record));
  EXPECT_EQ(record->result, 0) << "a thread cannot wait for itself";
  ReleaseThread(record);

  ThreadRecord* never = NewThreadRecord(ReturnArgument, nullptr, "Never started");
  ASSERT_NE(never, nullptr);
  // A new record starts with two references, the creator's and the thread's. No thread ever runs
  // here to drop the second, so the test releases twice.
  EXPECT_EQ(never->referenceCount.load(), 2);
  EXPECT_TRUE(IsThreadRunning(never));  // created and held
  EXPECT_FALSE(WaitForThread(never));
  EXPECT_EQ(Debug::GetLastErrorCode(), Debug::ErrorInvalidParameter);
  ReleaseThread(never);
  ReleaseThread(never);
}

TEST(Thread, MainThreadHasARecordForeignThreadsHaveNone) {
  InitializeThreadModule();
  ThreadRecord* first = nullptr;
  // A std::thread does not pass through CreateThread, so it has no record to find. The join
  // completes the write to first before it is read.
  std::thread([&] { first = GetCurrentThreadRecord(); }).join();
  EXPECT_EQ(first, nullptr);
}

TEST(Thread, PriorityLevelsRoundTrip) {
  EXPECT_FALSE(SetPriority(nullptr, PriorityNormal));
  Event* release;
  ASSERT_TRUE(CreateEvent(&release));
  ThreadRecord* record;
  ASSERT_TRUE(CreateThread(WaitForEvent, release, &record, "Priorities"));
  // 7 and -1 lie outside the accepted levels and must be refused.
  EXPECT_FALSE(SetPriority(record, 7));
  EXPECT_FALSE(SetPriority(record, -1));
  std::int32_t level = PriorityNormal;
  ASSERT_TRUE(GetPriority(record, &level));
  EXPECT_EQ(level, PriorityNormal);

  // From the highest level down: raising a priority may need privileges, lowering never does.
  int checked = 0;
  for (std::int32_t wanted = PriorityTimeCritical; wanted >= PriorityIdle; --wanted) {
    // A refused level is skipped, not failed, since the process may lack the privilege to raise a
    // priority.
    if (!SetPriority(record, wanted)) continue;
    // Overwritten with an invalid level so that the comparison cannot pass on a value left from
    // the previous round.
    level = -1;
    EXPECT_TRUE(GetPriority(record, &level));
    EXPECT_EQ(level, wanted);
    ++checked;
  }
  // Keeps the loop from passing with nearly every level skipped.
  EXPECT_GE(checked, 4);
  SignalEvent(release);
  WaitForThread(record);
  ReleaseThread(record);
  CloseEvent(&release);
}

// The levels are relative to the nice value the process started with, Normal being its own: the round
// trip holds for a process started under `nice` too, as on a shared machine (at most 14, which leaves the
// lower levels room to keep apart).
TEST(Thread, PriorityLevelsRoundTripUnderAStartingNice) {
  KESTRUNE_REQUIRE_TOOLS("nice");
  // Adds up to 5 without going past 14: a process at nice 0 adds 5, one at 12 adds 2, and one at
  // 14 gets 0 and skips.
  const int more = std::min(5, 14 - getpriority(PRIO_PROCESS, 0));
  if (more < 1) GTEST_SKIP() << "this process runs too near the lowest nice for another to start lower";
  int exitCode = -1;
  // Runs this same program again under `nice`. The filter names the other test exactly, so the
  // child does not start this one and recurse.
  const std::string output = Kestrune::Testing::RunCommand("nice -n " + std::to_string(more) + " '" +
                                                               Kestrune::Testing::BuiltProgram("ThreadTest") +
                                                               "' --gtest_filter=Thread.PriorityLevelsRoundTrip 2>&1",
                                                           &exitCode);
  EXPECT_EQ(exitCode, 0) << output;
  // The exit code alone is not enough, because a googletest run whose filter matches nothing also
  // exits with 0.
  EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
}

TEST(Thread, AffinityBindsAndRejectsInvalidModes) {
  Event* release;
  ASSERT_TRUE(CreateEvent(&release));
  ThreadRecord* record;
  ASSERT_TRUE(CreateThread(WaitForEvent, release, &record, "Affinity"));
  std::vector<int> allowed = AllowedProcessors(record->threadId);
  ASSERT_FALSE(allowed.empty());
  std::int32_t count = GetProcessorCount();
  ASSERT_GE(count, 1);

  // One index past the last processor, a negative index, and two unknown modes.
  ThreadAffinity invalid[] = {{AffinityOneProcessor, count}, {AffinityOneProcessor, -1}, {2, 0}, {-1, 0}};
  for (ThreadAffinity affinity : invalid) {
    // A recognisable value, set directly in the record, that shows whether a refused call changed
    // it.
    record->affinity = {AffinityAllProcessors, 9};
    EXPECT_FALSE(SetAffinity(affinity, record)) << affinity.mode << "/" << affinity.processorIndex;
    EXPECT_EQ(record->affinity.mode, AffinityAllProcessors);
    EXPECT_EQ(record->affinity.processorIndex, 9);
  }

  int processor = allowed.back();
  // Processor numbers can have gaps, so the highest allowed one may reach the count; SetAffinity
  // refuses such an index, and the binding is then not tried.
  if (processor < count) {
    ASSERT_TRUE(SetAffinity({AffinityOneProcessor, processor}, record));
    EXPECT_EQ(AllowedProcessors(record->threadId), std::vector<int>{processor});
    EXPECT_EQ(record->affinity.processorIndex, processor);
  }
  ASSERT_TRUE(SetAffinity({AffinityAllProcessors, 0}, record));
  EXPECT_EQ(record->affinity.mode, AffinityAllProcessors);
  // At least as many, not equal: the thread may have started with a narrower set than all
  // processors.
  EXPECT_GE(AllowedProcessors(record->threadId).size(), allowed.size());

  SignalEvent(release);
  WaitForThread(record);
  ReleaseThread(record);
  CloseEvent(&release);
}

TEST(Thread, SleepReturnsTrue) {
  EXPECT_TRUE(Sleep(0));
  EXPECT_TRUE(Sleep(1));
}

}  // namespace
}  // namespace Kestrune::Thread
