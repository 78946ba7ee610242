#include "Source/System/Jobs/JobController.h"

#include <new>

namespace Kestrune::Jobs {

namespace {

// What a pool thread is handed: the job (carrying the reference for the finished queue) and the queue.
struct JobPoolStart {
  Job* job;
  Util::ThreadSafeQueue<Job*>* finishedJobs;
};

}  // namespace

WorkerPool::WorkerPool(int threadCount) : threadCount_(threadCount) {
  auto count = static_cast<std::uint32_t>(threadCount);
  Thread::ThreadPool::Create(&threadPool_, count, count, Thread::ThreadAffinity{Thread::AffinityAllProcessors, 0});
}

WorkerPool::~WorkerPool() {
  // The threads end first, so nothing pushes on the finished queue any more.
  Thread::ThreadPool::Destroy(threadPool_);
  Job* job = nullptr;
  while (finishedJobs_.TryPop(job)) job->Release();
}

bool WorkerPool::RunOnThread(Thread::ThreadProcedure procedure, void* argument) {
  // A null pool would mean the process-wide default pool: never hand jobs there.
  if (threadPool_ == nullptr) return false;
  return Thread::RunOnPooledThread(threadPool_, argument, procedure, nullptr);
}

void WorkerPool::Enqueue(const RefPtr<Job>& job) {
  if (job->IsSkipped()) {
    job->AddReference();
    job->FinishSkipped();
    finishedJobs_.Push(job.Get());
    ++inFlightCount_;
    return;
  }
  // An inline job runs here and now (it then sits on the finished queue), unless the pool is stopped.
  if (job->RunsInline() && StartJob(job)) return;
  pendingJobs_.Push(job);
}

bool WorkerPool::StartJob(const RefPtr<Job>& job) {
  if (stopped_) return false;
  auto* start = new (std::nothrow) JobPoolStart{job.Get(), &finishedJobs_};
  if (start == nullptr) return false;
  job->AddReference();
  if (job->RunsInline()) {
    ExecuteJob(start);
  } else if (!RunOnThread(ExecuteJob, start)) {
    job->Release();
    delete start;
    return false;
  }
  ++inFlightCount_;
  return true;
}

std::int32_t WorkerPool::ExecuteJob(void* argument) {
  auto* start = static_cast<JobPoolStart*>(argument);
  start->job->Run();
  // From here on the pumping thread owns the job; this thread must not touch it again.
  start->finishedJobs->Push(start->job);
  Thread::Sleep(0);
  delete start;
  return 0;
}

bool WorkerPool::PopFinished(RefPtr<Job>& job) {
  Job* finished = nullptr;
  if (!finishedJobs_.TryPop(finished)) return false;
  --inFlightCount_;
  RefPtr<Job> taken = RefPtr<Job>::Adopt(finished);
  // While stopped the result is not passed on: the job, and what only it holds, goes now.
  job = stopped_ ? nullptr : std::move(taken);
  return true;
}

void WorkerPool::DiscardFinished() {
  RefPtr<Job> job;
  while (PopFinished(job)) {}
}

bool WorkerPool::Pump() {
  if (stopped_) DiscardFinished();
  for (int started = 0; started < threadCount_ && !pendingJobs_.IsEmpty(); ++started) {
    // A job no thread took stays at the front and is offered again.
    RefPtr<Job> job = pendingJobs_.Front();
    if (StartJob(job)) pendingJobs_.Pop();
  }
  return inFlightCount_ != 0 || !pendingJobs_.IsEmpty() || !finishedJobs_.IsEmpty();
}

void WorkerPool::Cancel() {
  pendingJobs_.Clear();
  stopped_ = true;
  DiscardFinished();
}

JobController::JobController() { Thread::InitLock(&lock_); }

JobController::~JobController() {
  for (std::unique_ptr<WorkerPool>& pool : pools_) pool.reset();
  Thread::DeleteLock(&lock_);
}

std::unique_ptr<WorkerPool> JobController::CreateWorkerPool(int threadCount) {
  std::unique_ptr<WorkerPool> pool(new (std::nothrow) WorkerPool(threadCount));
  if (pool == nullptr || pool->threadPool_ == nullptr) return nullptr;
  return pool;
}

int JobController::AddWorkerPool(int threadCount) {
  if (threadCount < 1) return -1;
  Thread::LockGuard guard(&lock_);
  std::unique_ptr<WorkerPool> pool = CreateWorkerPool(threadCount);
  if (pool == nullptr) return -1;
  pools_.push_back(std::move(pool));
  return static_cast<int>(pools_.size()) - 1;
}

int JobController::GetWorkerPoolCount() {
  Thread::LockGuard guard(&lock_);
  return static_cast<int>(pools_.size());
}

bool JobController::MapJobType(std::uint32_t type, int poolIndex) {
  Thread::LockGuard guard(&lock_);
  if (poolIndex < 0 || poolIndex >= static_cast<int>(pools_.size())) return false;
  poolOfType_[type] = poolIndex;
  return true;
}

WorkerPool& JobController::RouteJob(std::uint32_t type) {
  auto mapping = poolOfType_.find(type);
  return *pools_[mapping == poolOfType_.end() ? 0 : mapping->second];
}

bool JobController::Schedule(const RefPtr<Job>& job) {
  Thread::LockGuard guard(&lock_);
  if (!job || !job->IsReady() || pools_.empty()) return false;
  RouteJob(job->GetType()).Enqueue(job);
  return true;
}

bool JobController::Update() {
  Thread::LockGuard guard(&lock_);
  if (pools_.empty()) return false;
  // Indexes rather than iterators: an inline job run by Schedule may add a pool.
  for (std::size_t index = 0; index < pools_.size(); ++index) {
    RefPtr<Job> finished;
    while (pools_[index]->PopFinished(finished)) {
      if (!finished) continue;
      RefPtr<Job> successor = finished->PassResultToSuccessor();
      if (successor && successor->IsReady()) Schedule(successor);
    }
  }
  bool busy = false;
  for (std::size_t index = 0; index < pools_.size(); ++index) busy |= pools_[index]->Pump();
  return busy;
}

void JobController::CancelAll() {
  Thread::LockGuard guard(&lock_);
  for (std::unique_ptr<WorkerPool>& pool : pools_) pool->Cancel();
}

void JobController::CancelAndWait() {
  CancelAll();
  for (;;) {
    bool busy = false;
    {
      Thread::LockGuard guard(&lock_);
      for (std::unique_ptr<WorkerPool>& pool : pools_) {
        // In flight but not on the finished queue: still running on a pool thread.
        int inFlight = pool->inFlightCount_;
        std::size_t finished = pool->finishedJobs_.Size();
        pool->Pump();
        if (static_cast<std::size_t>(inFlight) != finished) busy = true;
      }
    }
    if (!busy) return;
    Thread::Sleep(10);
  }
}

void JobController::ClearCancel() {
  Thread::LockGuard guard(&lock_);
  for (std::unique_ptr<WorkerPool>& pool : pools_) pool->ClearCancel();
}

int JobController::GetPendingJobCount(int poolIndex) {
  Thread::LockGuard guard(&lock_);
  if (poolIndex < 0 || poolIndex >= static_cast<int>(pools_.size())) return 0;
  return static_cast<int>(pools_[poolIndex]->pendingJobs_.Size());
}

}  // namespace Kestrune::Jobs
