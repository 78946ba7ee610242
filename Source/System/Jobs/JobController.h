// The job controller owns worker pools and routes every job to the pool mapped to its four-letter type
// (pool 0 for types without a mapping). Each pool keeps a queue of ready jobs that its own named
// threads take and run by themselves; a thread that finishes a job hands the result to the successor
// and queues the successor once it is ready, so a chain runs through without anyone pumping. Only
// inline jobs wait for a pump: Update runs them on the pumping thread.
//
// A thread that waits for the pools does not poll: it takes the wake count, looks (Update and its own
// checks), and waits for the count to move on (WaitForWake). The count moves when a job fails, when no
// job is left (or, after a cancel, none runs any more), when an inline job waits for a pump, and when a
// pool's waiting jobs fall to the wake mark.
//
// The pools can be held (Hold): no job starts until Resume, and a long job that looks between its blocks
// (WaitWhileHeld) waits there, so work stands still, with nothing dropped, while someone decides.
//
// Thread safety: every JobController operation may be called from any thread; scheduling, pumping,
// cancelling, adding pools and mapping types are serialised by one recursive controller lock. Pool
// threads hand on without it: hand-offs to one job are serialised among themselves, and one made while
// the pools are stopped is dropped. Hold and Resume do without the controller lock (an inline job may be
// waiting at the hold inside a pump). Update, CancelAndWait and WaitForWake must not be called from
// inside a job's Execute.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "Source/System/Jobs/Job.h"
#include "Source/System/Thread/Synchronization.h"
#include "Source/System/Thread/Thread.h"

namespace Kestrune::Jobs {

class JobController;

// A queue of ready jobs served by the pool's own threads ("Kestrune Job Worker"), which live as long as
// the pool. An idle thread sleeps until a job is queued for it, except one at a time, which first looks
// for the next job a little: jobs that come one after another each a few microseconds apart (the small
// files of an install) are taken by it without a wake-up each. Used only by its controller.
class WorkerPool {
 public:
  explicit WorkerPool(int threadCount) : threadCount_(threadCount) {}
  // Lets the running jobs finish, ends the threads, then releases the queued jobs without running them.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

 private:
  friend class JobController;

  // Starts the threads, which serve `controller`; false (no thread left) when one cannot be started.
  bool Start(JobController* controller);
  // Tells the threads to end after their current job.
  void Close();
  // Waits until every thread has ended.
  void Join();

  // Queues a ready job for the threads or, when it runs inline, for the pumping thread. While the
  // controller is stopped a scheduled job is held, but one handed on by a finished job is refused (false).
  bool Queue(const RefPtr<Job>& job, bool handedOn);
  // Takes the first inline job for the pumping thread; false when there is none or the controller is
  // stopped or held.
  bool TakeInline(RefPtr<Job>& job);
  // Takes every queued job off the pool and returns them.
  std::deque<RefPtr<Job>> TakeAll();
  // Lets the threads look at the queue again after the controller's stop was lifted.
  void Restart();
  std::size_t GetPendingCount();
  bool IsStopped() const;
  // Stopped or held: no job may start.
  bool IsClosedToStarts() const;
  // Takes and drops the pool lock: a thread that looked at the flags before has taken its job by then.
  void Synchronize();

  static std::int32_t Serve(void* pool);
  void ServeJobs();
  // A job can start (or the pool closes). REQUIRES the pool lock.
  bool HasWork() const;
  // Makes the calling thread the pool's one thread that looks for work: without the pool lock it
  // watches for a job queued for it, a close or a restart, for at most a few tens of microseconds, then
  // takes the lock again. REQUIRES the pool lock, held by `lock`, and no other thread looking.
  void SpinForWork(std::unique_lock<std::mutex>& lock);

  const int threadCount_;
  JobController* controller_ = nullptr;
  std::vector<Thread::ThreadRecord*> threads_;

  std::mutex mutex_;  // guards the queues and the closing flag
  std::condition_variable jobQueued_;
  std::deque<RefPtr<Job>> pending_;
  std::deque<RefPtr<Job>> inlinePending_;
  bool closing_ = false;
  bool spinning_ = false;                   // a thread looks for work (SpinForWork)
  std::atomic<bool> spinnerCalled_{false};  // set under the pool lock for the looking thread
};

class JobController {
 public:
  JobController();
  // Stops every pool, waits for the running jobs, ends the pool threads and releases the queued jobs.
  virtual ~JobController();
  JobController(const JobController&) = delete;
  JobController& operator=(const JobController&) = delete;

  // Appends a pool of threadCount (at least 1) threads and returns its index; -1 when it cannot be made.
  int AddWorkerPool(int threadCount);
  int GetWorkerPoolCount();
  // The threads a pool runs its jobs on; 0 for an index that names no pool.
  int GetWorkerThreadCount(int poolIndex);
  // Routes a job type to a pool, replacing an earlier mapping. False for an index that names no pool.
  bool MapJobType(std::uint32_t type, int poolIndex);

  // Queues a ready job on the pool its type is routed to, where a free thread starts it at once; an
  // inline job runs at once on the calling thread. False, queuing nothing, when the job is not ready or
  // there is no pool.
  bool Schedule(const RefPtr<Job>& job);
  // One pump: runs the inline jobs that became ready (and those they make ready). True while any job is
  // queued, running or not yet handed on; false at once without pools.
  bool Update();

  // Drops every pool's queued jobs and stops starting jobs; running jobs finish, and hand nothing on.
  void CancelAll();
  // CancelAll, then returns once no job runs on any pool (waiting for the wake-up, not polling). The
  // pools stay stopped: jobs scheduled afterwards wait until ClearCancel.
  void CancelAndWait();
  // Lets the pools start jobs again.
  void ClearCancel();
  // True from a cancel until ClearCancel: a long job that looks at it between its blocks stops early,
  // since nothing it makes would be handed on.
  bool IsStopped() const { return stopped_.load(); }

  // Holds the pools: once it returns no job starts (queued ones stay queued, also inline ones), and a
  // job that calls WaitWhileHeld waits there, until Resume. A cancel drops the queued jobs as ever and
  // lets the waiting ones go (they see the stop). Holding twice is holding once.
  void Hold();
  // Lifts the hold: the pools start their queued jobs, the waiting jobs go on, and waiters for the
  // pools are woken so a pump runs the inline jobs that became ready meanwhile.
  void Resume();
  bool IsHeld() const { return held_.load(); }
  // For a job between two of its blocks: returns at once unless the pools are held, else once they
  // are resumed or stopped, or `isStopRequested` (when given) says the job's work is given up, which it
  // tests at each WakeHeldJobs. False when stopped or given up (the job had better end).
  bool WaitWhileHeld(const std::function<bool()>& isStopRequested = {});
  // Lets the jobs waiting at the hold look at their stop test again; the pools stay held.
  void WakeHeldJobs();
  // The jobs waiting in WaitWhileHeld now.
  int GetHeldJobCount() const { return heldJobs_.load(); }

  // The number of jobs waiting to start on a pool (not running ones); 0 for an index that names no pool.
  int GetPendingJobCount(int poolIndex);

  // The wake count; it only grows.
  std::uint64_t GetWakeCount() const { return wakeCount_.load(); }
  // Waits until the wake count differs from `seen` or `milliseconds` have passed, without using the
  // processor, and returns the count then.
  std::uint64_t WaitForWake(std::uint64_t seen, std::uint32_t milliseconds);
  // Wakes waiters when a pool's waiting jobs fall to this number (producers resume at their low water
  // mark); -1, the default, for never.
  void SetWakeMark(int pendingJobs) { wakeMark_.store(pendingJobs); }
  // Moves the wake count on: for news the pools cannot know of, such as a stop asked for by the user.
  void WakeWaiters();

 private:
  friend class WorkerPool;

  WorkerPool& RouteJob(std::uint32_t type);
  // Queues a ready job; one that is skipped is finished here and its skip travels on. A scheduled job
  // (`scheduled`: it comes from Schedule on this thread) that runs inline runs here; one that was handed
  // on waits for a pump.
  void Dispatch(RefPtr<Job> job, bool scheduled);
  // Hands a finished job's result to its successor; returns the successor when that made it ready.
  RefPtr<Job> HandOn(Job& finished);
  // HandOn, then dispatches the successor.
  void PassOn(Job& finished);
  // Runs an inline job on the calling thread and hands it on.
  void RunHere(const RefPtr<Job>& job);
  // Called by a pool thread after it ran `job`: hands it on and releases it; a successor the job keeps
  // on its thread (Job::KeepsSuccessorOnThread) runs here next, and so on down the chain.
  void FinishOnWorker(RefPtr<Job>& job);
  // Counts `next` as started on the calling pool thread, unless it runs inline, is skipped, or the pools
  // are stopped or held (false, nothing counted: it is dispatched as ever).
  bool StartHere(const Job& next);
  // Counts a job as done; wakes waiters when it failed, when it was the last one left, or when it was the
  // last one running while a cancel waits.
  void CountDone(bool failed);
  // Counts jobs as left without running (dropped by a cancel, or handed on while stopped).
  void CountDropped(int jobs);
  // Stops every pool: no job starts and finished jobs hand nothing on.
  void StopPools();

  std::vector<std::unique_ptr<WorkerPool>> pools_;
  std::map<std::uint32_t, int> poolOfType_;
  Thread::CriticalSection lock_;
  // Guards pools_ and poolOfType_ for the pool threads: changed under the controller lock and this one.
  std::shared_mutex routeLock_;
  // Hand-offs to one successor take the same stripe, so of two predecessors finishing at once exactly
  // one finds the join ready.
  static constexpr std::size_t HandOffStripeCount = 64;
  std::array<std::mutex, HandOffStripeCount> handOffStripes_;

  // Set by a cancel until ClearCancel: one flag for all pools, so a restart is never seen half done.
  // Written under the controller lock; pool threads read it under their pool lock.
  std::atomic<bool> stopped_{false};
  // Set by Hold until Resume; pool threads read it under their pool lock, held jobs under holdMutex_.
  std::atomic<bool> held_{false};
  std::atomic<int> heldJobs_{0};
  std::mutex holdMutex_;
  std::condition_variable holdLifted_;
  // Jobs queued, running or being handed on.
  std::atomic<int> outstanding_{0};
  // Jobs between the start of Execute and the end of their release by the thread that ran them.
  std::atomic<int> running_{0};

  std::atomic<std::uint64_t> wakeCount_{0};
  std::atomic<int> waiters_{0};
  std::atomic<int> cancelWaiters_{0};
  std::atomic<int> wakeMark_{-1};
  std::mutex wakeMutex_;
  std::condition_variable wakeSignal_;
};

}  // namespace Kestrune::Jobs
