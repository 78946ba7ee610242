// Locks, events, atomics and once-initialisation: the thin synchronisation layer every core module uses.
// A CriticalSection is recursive (the owning thread may enter it again); an Event is auto-reset (one
// signal releases one waiter). All functions here are safe to call from any thread; a lock or event
// must not be deleted or closed while another thread still uses it. Nothing here allocates except
// CreateEvent, so the allocator's own lock can be a CriticalSection.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>

namespace Kestrune::Thread {

// A recursive lock. Zero-initialised (and constant-initialised as a global) it is "cleared": not usable
// until InitLock.
struct CriticalSection {
  std::optional<std::recursive_mutex> mutex;
};

// Makes a cleared lock usable. REQUIRES: the lock is cleared and no other thread touches it yet.
void InitLock(CriticalSection* lock);
// Enters the lock, waiting as long as another thread holds it.
void Lock(CriticalSection* lock);
// Enters the lock only when that needs no waiting; true when the caller now holds it.
bool TryLock(CriticalSection* lock);
// Leaves the lock once. REQUIRES: the calling thread holds it.
void Unlock(CriticalSection* lock);
// Deletes the lock and clears it, so that IsLockInitialized tells it apart. A cleared lock is left as is.
// REQUIRES: no thread holds or waits for it.
void DeleteLock(CriticalSection* lock);
bool IsLockInitialized(const CriticalSection* lock);

// Holds a lock for a scope; Release leaves it early (once).
class LockGuard {
 public:
  explicit LockGuard(CriticalSection* lock) : lock_(lock) { Lock(lock_); }
  ~LockGuard() { Release(); }
  LockGuard(const LockGuard&) = delete;
  LockGuard& operator=(const LockGuard&) = delete;

  void Release() {
    if (lock_ == nullptr) return;
    Unlock(lock_);
    lock_ = nullptr;
  }

 private:
  CriticalSection* lock_;
};

// An auto-reset event, created unsignalled. A signal with no waiter stays until one wait consumes it;
// signalling an already signalled event changes nothing.
struct Event;

// Creates an event into `event`. False (and null stored) when memory ran out.
bool CreateEvent(Event** event);
void SignalEvent(Event* event);
// Waits without time-out until the event is signalled, and consumes the signal.
void WaitEvent(Event* event);
// Waits at most `milliseconds`; true only when the signal came (and was consumed) in time.
bool WaitEventTimeout(std::uint32_t milliseconds, Event* event);
// Closes the event and clears the handle variable; a null handle is ignored.
// REQUIRES: no thread waits for it any more.
void CloseEvent(Event** event);

// Interlocked arithmetic on 32-bit counters (reference counts, once counters). Each returns the new value.
inline std::int32_t AtomicIncrement(std::atomic<std::int32_t>* value) { return value->fetch_add(1) + 1; }
inline std::int32_t AtomicDecrement(std::atomic<std::int32_t>* value) { return value->fetch_sub(1) - 1; }
// Stores `desired` when the value equals `expected`; true when the exchange took place.
inline bool AtomicCompareExchange(std::atomic<std::int32_t>* value, std::int32_t expected, std::int32_t desired) {
  return value->compare_exchange_strong(expected, desired);
}

// Once-initialisation of a process-wide object that any thread may be the first to need: the caller
// whose interlocked increment of the counter returns 1 runs the initialiser and sets the ready flag;
// every other caller sleeps 1 ms at a time until the flag is set. Zero-initialised means "not yet".
struct OnceFlag {
  std::atomic<std::int32_t> counter{0};
  std::atomic<bool> ready{false};
};

// Sleeps 1 ms at a time until `once` is ready.
void WaitUntilReady(OnceFlag* once);

// Runs `initialize` exactly once per flag; returns when the object is ready. The initialiser must not
// itself run the same flag (it would wait for itself).
template <typename Initializer>
void RunOnce(OnceFlag* once, Initializer&& initialize) {
  if (once->ready.load(std::memory_order_acquire)) return;
  if (AtomicIncrement(&once->counter) == 1) {
    initialize();
    once->ready.store(true, std::memory_order_release);
    return;
  }
  WaitUntilReady(once);
}

// Makes the flag "not yet" again, for shutdown routines that free the object.
// REQUIRES: no other thread uses the flag at the same time.
inline void ResetOnce(OnceFlag* once) {
  once->ready.store(false);
  once->counter.store(0);
}

}  // namespace Kestrune::Thread
