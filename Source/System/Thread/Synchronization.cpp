/*
 * Builds the locks and events on the standard library's recursive mutex and condition variable. A
 * lock keeps its mutex in an optional, so initialising and deleting it construct and destroy the
 * mutex in place, without touching the heap. An event pairs a flag with a condition variable: a
 * signal sets the flag, and the wait that sees it clears it under the same mutex, so one signal
 * satisfies one wait.
 */
#include "Source/System/Thread/Synchronization.h"

#include "Source/System/Thread/Thread.h"

#include <chrono>
#include <condition_variable>
#include <new>

namespace Kestrune::Thread {

void InitLock(CriticalSection* lock) { lock->mutex.emplace(); }

void Lock(CriticalSection* lock) { lock->mutex->lock(); }

bool TryLock(CriticalSection* lock) { return lock->mutex->try_lock(); }

void Unlock(CriticalSection* lock) { lock->mutex->unlock(); }

void DeleteLock(CriticalSection* lock) { lock->mutex.reset(); }

bool IsLockInitialized(const CriticalSection* lock) { return lock->mutex.has_value(); }

struct Event {
  std::mutex mutex;
  std::condition_variable signalled;
  bool isSignalled = false;
};

bool CreateEvent(Event** event) {
  *event = new (std::nothrow) Event;
  return *event != nullptr;
}

// Notifies under the lock: a waiter that returns may destroy the event at once, so nothing of it may be
// touched after the lock is released.
void SignalEvent(Event* event) {
  std::lock_guard<std::mutex> hold(event->mutex);
  event->isSignalled = true;
  event->signalled.notify_one();
}

void WaitEvent(Event* event) {
  std::unique_lock<std::mutex> hold(event->mutex);
  // The flag is tested before sleeping and after each wake-up, so an earlier signal returns at
  // once and a spurious wake-up goes back to waiting.
  event->signalled.wait(hold, [event] { return event->isSignalled; });
  event->isSignalled = false;
}

bool WaitEventTimeout(std::uint32_t milliseconds, Event* event) {
  std::unique_lock<std::mutex> hold(event->mutex);
  if (!event->signalled.wait_for(hold, std::chrono::milliseconds(milliseconds), [event] { return event->isSignalled; }))
    return false;
  event->isSignalled = false;
  return true;
}

void CloseEvent(Event** event) {
  delete *event;
  *event = nullptr;
}

// The acquire load pairs with the release store in RunOnce: whoever leaves this loop also sees
// everything the initialiser wrote.
void WaitUntilReady(OnceFlag* once) {
  while (!once->ready.load(std::memory_order_acquire)) Sleep(1);
}

}  // namespace Kestrune::Thread
