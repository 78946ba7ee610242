// The job controller owns worker pools and routes every job to the pool mapped to its four-letter type
// (pool 0 for types without a mapping). Each pool keeps a queue of jobs waiting to start and a queue of
// finished jobs, and runs jobs on its own named threads. Nothing moves by itself: one thread pumps the
// controller with Update, which collects finished jobs, hands their results to their successors,
// schedules the successors that became ready and starts waiting jobs on free threads.
//
// Thread safety: every JobController operation may be called from any thread; pumping, scheduling,
// cancelling, adding pools and mapping types are serialised by one recursive controller lock. Pool
// threads touch only the job they run and their pool's finished queue. Update must not be called from
// inside a job's Execute.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "Source/System/Jobs/Job.h"
#include "Source/System/Thread/Synchronization.h"
#include "Source/System/Thread/Thread.h"
#include "Source/System/Thread/ThreadPool.h"
#include "Source/System/Util/ThreadSafeQueue.h"

namespace Kestrune::Jobs {

// A queue of ready jobs served by named pool threads ("Kestrune Thread Pool Worker"). Used only by
// its controller, under the controller lock.
class WorkerPool {
 public:
  // Creates the pool's threads, all of them at once, bound to every processor.
  explicit WorkerPool(int threadCount);
  // Waits for every running job to finish, then releases the queued jobs without passing results on.
  virtual ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

 protected:
  // Runs procedure(argument) on one of the pool's threads; false when no thread is free.
  virtual bool RunOnThread(Thread::ThreadProcedure procedure, void* argument);

 private:
  friend class JobController;

  // Queues a ready job: a skipped one goes straight to the finished queue without running, an inline
  // one runs at once on the calling thread (unless the pool is stopped), any other waits to start.
  void Enqueue(const RefPtr<Job>& job);
  // Starts the job on a pool thread (or inline); false when the pool is stopped or no thread is free.
  bool StartJob(const RefPtr<Job>& job);
  // Starts up to thread-count waiting jobs (discarding finished ones while stopped); true while any job
  // is in flight, pending or finished.
  bool Pump();
  // Drops the pending jobs and the finished ones and stops starting jobs; running jobs go on.
  void Cancel();
  void ClearCancel() { stopped_ = false; }
  // Takes the first finished job off its queue; false when there was none. While the pool is stopped
  // the job is released here and `job` is left null.
  bool PopFinished(RefPtr<Job>& job);
  void DiscardFinished();
  // The procedure of a pool thread: runs the job of a JobPoolStart and hands it to the finished queue.
  static std::int32_t ExecuteJob(void* start);

  const int threadCount_;
  // Jobs started and not yet taken back from the finished queue, those waiting in it included.
  int inFlightCount_ = 0;
  bool stopped_ = false;
  Thread::ThreadPool* threadPool_ = nullptr;
  Util::ThreadSafeQueue<RefPtr<Job>> pendingJobs_;
  // Each raw pointer carries one reference, added when the job started, so a finishing pool thread does
  // no reference counting of its own.
  Util::ThreadSafeQueue<Job*> finishedJobs_;
};

class JobController {
 public:
  JobController();
  // Destroys the pools in index order (each waits for its running jobs).
  virtual ~JobController();
  JobController(const JobController&) = delete;
  JobController& operator=(const JobController&) = delete;

  // Makes the pool AddWorkerPool appends; a derived controller may make its own kind. Null on failure.
  virtual std::unique_ptr<WorkerPool> CreateWorkerPool(int threadCount);

  // Appends a pool of threadCount (at least 1) threads and returns its index; -1 when it cannot be made.
  int AddWorkerPool(int threadCount);
  int GetWorkerPoolCount();
  // Routes a job type to a pool, replacing an earlier mapping. False for an index that names no pool.
  bool MapJobType(std::uint32_t type, int poolIndex);

  // Queues a ready job on the pool its type is routed to; an inline job runs at once on the calling
  // thread. False, queuing nothing, when the job is not ready or there is no pool.
  bool Schedule(const RefPtr<Job>& job);
  // One pump. True while any pool still has jobs in flight, pending or finished; false at once without
  // pools.
  bool Update();

  // Drops every pool's pending and finished jobs and stops starting jobs; running jobs finish.
  void CancelAll();
  // CancelAll, then returns once no job runs on any pool (polling every 10 ms). The pools stay stopped:
  // jobs scheduled afterwards wait until ClearCancel.
  void CancelAndWait();
  // Lets the pools start jobs again.
  void ClearCancel();

  // The number of jobs waiting to start on a pool (not running or finished ones); 0 for an index that
  // names no pool.
  int GetPendingJobCount(int poolIndex);

 private:
  WorkerPool& RouteJob(std::uint32_t type);

  std::vector<std::unique_ptr<WorkerPool>> pools_;
  std::map<std::uint32_t, int> poolOfType_;
  Thread::CriticalSection lock_;
};

}  // namespace Kestrune::Jobs
