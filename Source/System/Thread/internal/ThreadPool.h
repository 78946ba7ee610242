// A pool of named worker threads ("Kestrune Thread Pool Worker") that run handed procedures. Workers are
// created with the pool and, up to the pool's maximum, on demand; an idle worker is reused before a new
// one is started. Callers that name no pool use the default pool: one thread at first, growing without
// limit.
//
// Thread safety: RunOnPooledThread may be called from any thread. Destroy REQUIRES that no other
// thread hands work to the pool any more; work already running finishes first.
#pragma once

#include "Source/System/Thread/Synchronization.h"
#include "Source/System/Thread/Thread.h"

#include <cstdint>
#include <vector>

namespace Kestrune::Thread {

class ThreadPool;

// One worker thread and its handshake: the start event says that work (or a stop) was handed over, the
// done event that the worker is ready for work or has finished it. Whoever hands work consumes the done
// signal first.
struct ThreadPoolWorker {
  ThreadRecord* thread = nullptr;  // the worker's own thread
  ThreadPool* pool = nullptr;
  Event* startEvent = nullptr;
  Event* doneEvent = nullptr;
  ThreadRecord* work = nullptr;         // the work it is running, null when idle
  ThreadProcedure procedure = nullptr;  // null when handed a stop
  void* argument = nullptr;
  std::int32_t savedPriority = -1;      // the level found at start, -1 when unknown
  ThreadAffinity savedAffinity{-1, 0};  // restored after each work when valid
};

class ThreadPool {
 public:
  static constexpr const char* WorkerName = "Kestrune Thread Pool Worker";

  // Creates a pool with `initialCount` idle workers (fewer when workers cannot be started), at most
  // `maximum` workers in all (0 = no limit), each bound by `affinity`. A pool created with 0 initial
  // workers hands out none. False (null stored) only when memory ran out.
  static bool Create(ThreadPool** pool, std::uint32_t initialCount, std::uint32_t maximum, ThreadAffinity affinity);
  // Stops every worker (a busy one finishes its work first) and frees the pool. Null is ignored.
  static void Destroy(ThreadPool* pool);

  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

 private:
  friend bool RunOnPooledThread(ThreadPool* pool, void* argument, ThreadProcedure procedure, ThreadRecord** work);

  ThreadPool(std::uint32_t initialCount, std::uint32_t maximum, ThreadAffinity affinity);
  ~ThreadPool();

  // An idle worker, else a new one while the maximum allows; null when the pool is closed or full.
  ThreadPoolWorker* AcquireWorker();
  // Creates, starts and enters a worker in the all-workers vector. REQUIRES: the pool lock is held.
  ThreadPoolWorker* AddWorker();
  bool StartWorker(ThreadPoolWorker* worker);
  static void StopWorker(ThreadPoolWorker* worker);
  static std::int32_t WorkerProc(void* worker);
  void ReturnIdleWorker(ThreadPoolWorker* worker);

  std::uint32_t openCount_;  // 0 once destroyed (or created empty): no worker is handed out
  std::uint32_t maximum_;
  CriticalSection lock_;                        // guards both vectors
  std::vector<ThreadPoolWorker*> idleWorkers_;  // a stack: the most recently idled worker goes out first
  std::vector<ThreadPoolWorker*> allWorkers_;   // owned
  ThreadAffinity affinity_;
};

// Runs procedure(argument) on a worker of `pool` (null = the default pool, created on first use). On
// success stores the work's record in `*work` (when `work` is not null), whose one reference the caller
// must release with ReleaseThread (WaitForThread first to wait for the work); with a null `work` the
// reference is dropped at once. False (null stored) when the pool is closed, all workers are busy and
// the maximum is reached (last error code ErrorBusy, no error record: offer the work again later), or a
// new worker or the record cannot be created.
bool RunOnPooledThread(ThreadPool* pool, void* argument, ThreadProcedure procedure, ThreadRecord** work);

// Destroys the default pool when it exists (module shutdown); a later RunOnPooledThread creates a new one.
// REQUIRES: no other thread uses the default pool any more.
void DestroyDefaultThreadPool();

}  // namespace Kestrune::Thread
