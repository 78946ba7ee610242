/*
 * Checks the synchronisation layer with real threads: recursion and exclusion of locks, the single
 * stored signal of events, exact atomic counts and once-initialisation. Contention tests start
 * their workers through RunConcurrently, which returns after all of them are joined, so results
 * can then be read without a lock. Several tests share plain, non-atomic variables on purpose: the
 * primitive under test is all that orders the accesses to them.
 */
#include "Source/System/Thread/Synchronization.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace Kestrune::Thread {
namespace {

constexpr int ThreadCount = 8;

// Runs `body` on ThreadCount threads at once and joins them.
template <typename Body>
void RunConcurrently(Body body) {
  std::vector<std::thread> threads;
  for (int index = 0; index < ThreadCount; ++index) threads.emplace_back(body, index);
  for (std::thread& thread : threads) thread.join();
}

TEST(CriticalSection, IsRecursiveAndExcludesOtherThreads) {
  CriticalSection lock;
  EXPECT_FALSE(IsLockInitialized(&lock));
  InitLock(&lock);
  EXPECT_TRUE(IsLockInitialized(&lock));

  Lock(&lock);
  EXPECT_TRUE(TryLock(&lock));  // the owner enters again
  bool otherEntered = true;
  // The attempt must come from another thread, since the owner would succeed by recursion.
  std::thread([&] { otherEntered = TryLock(&lock); }).join();
  EXPECT_FALSE(otherEntered);
  // Undoes just one of the two entries: the hold count goes from 2 to 1, so the other thread must
  // still be refused.
  Unlock(&lock);
  std::thread([&] { otherEntered = TryLock(&lock); }).join();
  EXPECT_FALSE(otherEntered) << "still held once";
  Unlock(&lock);
  std::thread([&] {
    otherEntered = TryLock(&lock);
    if (otherEntered) Unlock(&lock);
  }).join();
  EXPECT_TRUE(otherEntered);

  DeleteLock(&lock);
  EXPECT_FALSE(IsLockInitialized(&lock));
  DeleteLock(&lock);  // a cleared lock stays cleared
}

TEST(CriticalSection, GuardsCounterUnderContention) {
  CriticalSection lock;
  InitLock(&lock);
  long counter = 0;
  RunConcurrently([&](int) {
    for (int step = 0; step < 20000; ++step) {
      LockGuard hold(&lock);
      ++counter;
    }
  });
  // 20000 steps on 8 threads make 160000; a single lost update of the plain counter would leave it
  // lower.
  EXPECT_EQ(counter, 20000L * ThreadCount);
  DeleteLock(&lock);
}

TEST(CriticalSection, GuardReleasesEarlyOnce) {
  CriticalSection lock;
  InitLock(&lock);
  {
    LockGuard hold(&lock);
    hold.Release();
    bool otherEntered = false;
    std::thread([&] {
      otherEntered = TryLock(&lock);
      if (otherEntered) Unlock(&lock);
    }).join();
    EXPECT_TRUE(otherEntered);
    // The first Release cleared the guard's pointer, so this call and the destructor after it do
    // nothing. Unlocking again would break Unlock's rule that the caller holds the lock.
    hold.Release();
  }
  DeleteLock(&lock);
}

TEST(Event, IsAutoResetAndKeepsOneSignal) {
  Event* event = nullptr;
  ASSERT_TRUE(CreateEvent(&event));
  EXPECT_FALSE(WaitEventTimeout(0, event)) << "created unsignalled";
  SignalEvent(event);
  SignalEvent(event);  // signals do not add up
  EXPECT_TRUE(WaitEventTimeout(0, event));
  EXPECT_FALSE(WaitEventTimeout(10, event));
  SignalEvent(event);
  WaitEvent(event);
  EXPECT_FALSE(WaitEventTimeout(0, event));
  CloseEvent(&event);
  EXPECT_EQ(event, nullptr);
  // The handle is null by now, and deleting null has no effect.
  CloseEvent(&event);
}

TEST(Event, OneSignalReleasesOneWaiter) {
  Event* event;
  ASSERT_TRUE(CreateEvent(&event));
  std::atomic<int> released{0};
  std::vector<std::thread> waiters;
  for (int index = 0; index < 2; ++index)
    waiters.emplace_back([&] {
      // The time-out lets the losing waiter end: one waiter consumes the signal, the other gives
      // up after 300 ms, and the count is 1. The signal may also come before either thread waits,
      // because the flag keeps it.
      if (WaitEventTimeout(300, event)) ++released;
    });
  SignalEvent(event);
  for (std::thread& waiter : waiters) waiter.join();
  EXPECT_EQ(released.load(), 1);
  CloseEvent(&event);
}

// A waiter that returns may close the event at once: the signalling thread must no longer touch it (the
// sanitizer builds catch a notify made after the lock was released).
TEST(Event, WaiterMayCloseTheEventAsSoonAsItReturns) {
  for (int round = 0; round < 2000; ++round) {
    Event* event;
    ASSERT_TRUE(CreateEvent(&event));
    // The lambda holds its own copy of the pointer, and mutable lets CloseEvent null that copy.
    // The outer variable stays intact for the SignalEvent call that runs alongside.
    std::thread waiter([event]() mutable {
      WaitEvent(event);
      CloseEvent(&event);
    });
    SignalEvent(event);
    waiter.join();
  }
}

TEST(Event, PingPongHandsTurnsBackAndForth) {
  Event* ping;
  Event* pong;
  ASSERT_TRUE(CreateEvent(&ping));
  ASSERT_TRUE(CreateEvent(&pong));
  constexpr int Rounds = 2000;
  int turns = 0;  // touched by whoever holds the turn
  std::thread other([&] {
    for (int round = 0; round < Rounds; ++round) {
      WaitEvent(ping);
      ++turns;
      SignalEvent(pong);
    }
  });
  for (int round = 0; round < Rounds; ++round) {
    // Each side increments only after its wait has returned and before its next signal, so the two
    // never touch the plain counter together. 2000 rounds with two increments each give 4000.
    SignalEvent(ping);
    WaitEvent(pong);
    ++turns;
  }
  other.join();
  EXPECT_EQ(turns, 2 * Rounds);
  CloseEvent(&ping);
  CloseEvent(&pong);
}

TEST(Atomics, CountExactlyUnderContention) {
  std::atomic<std::int32_t> counter{0};
  std::atomic<std::int32_t> reachedZero{0};
  RunConcurrently([&](int) {
    for (int step = 0; step < 10000; ++step) AtomicIncrement(&counter);
  });
  EXPECT_EQ(counter.load(), 10000 * ThreadCount);
  // The counter starts at 80000 and is decremented exactly 80000 times, so just the step from 1 to
  // 0 returns 0, whichever thread makes it.
  RunConcurrently([&](int) {
    for (int step = 0; step < 10000; ++step)
      if (AtomicDecrement(&counter) == 0) AtomicIncrement(&reachedZero);
  });
  EXPECT_EQ(counter.load(), 0);
  EXPECT_EQ(reachedZero.load(), 1) << "exactly one caller sees the last release";

  EXPECT_TRUE(AtomicCompareExchange(&counter, 0, 5));
  // The value is 5 by now, so expecting 0 fails and 6 is not stored.
  EXPECT_FALSE(AtomicCompareExchange(&counter, 0, 6));
  EXPECT_EQ(counter.load(), 5);
}

TEST(OnceFlag, InitialisesOnceWhoeverComesFirst) {
  OnceFlag once;
  std::atomic<int> initialisations{0};
  int* object = nullptr;
  int value = 0;
  std::atomic<int> sawObject{0};
  RunConcurrently([&](int) {
    RunOnce(&once, [&] {
      ++initialisations;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));  // others must wait, not pass
      value = 11;
      object = &value;
    });
    // Reads the plain pointer without a lock: returning from RunOnce guarantees that the
    // initialiser's writes are visible on this thread.
    if (object != nullptr && *object == 11) ++sawObject;
  });
  EXPECT_EQ(initialisations.load(), 1);
  EXPECT_EQ(sawObject.load(), ThreadCount);

  // Allowed here because all workers are joined. The flag runs its initialiser anew, which takes
  // the count from 1 to 2.
  ResetOnce(&once);
  RunOnce(&once, [&] { ++initialisations; });
  EXPECT_EQ(initialisations.load(), 2);
}

}  // namespace
}  // namespace Kestrune::Thread
