#include "Source/System/Jobs/JobController.h"

#include <chrono>
#include <new>

namespace Kestrune::Jobs {

namespace {

constexpr char WorkerThreadName[] = "Kestrune Job Worker";

// How long a pool's idle thread looks for the next job before it sleeps: about the time between two small
// files of a busy install, far shorter than a sleep and a wake-up cost the thread that queues.
constexpr auto SpinBeforeSleep = std::chrono::microseconds(40);

}  // namespace

WorkerPool::~WorkerPool() {
  Close();
  Join();
}

bool WorkerPool::Start(JobController* controller) {
  controller_ = controller;
  for (int index = 0; index < threadCount_; ++index) {
    Thread::ThreadRecord* thread = nullptr;
    if (!Thread::CreateThread(Serve, this, &thread, WorkerThreadName)) {
      Close();
      Join();
      return false;
    }
    threads_.push_back(thread);
  }
  return true;
}

void WorkerPool::Close() {
  std::lock_guard<std::mutex> guard(mutex_);
  closing_ = true;
  spinnerCalled_.store(true);
  jobQueued_.notify_all();
}

void WorkerPool::Join() {
  for (Thread::ThreadRecord* thread : threads_) {
    Thread::WaitForThread(thread);
    Thread::ReleaseThread(thread);
  }
  threads_.clear();
}

bool WorkerPool::IsStopped() const { return controller_->stopped_.load(); }

bool WorkerPool::IsClosedToStarts() const { return IsStopped() || controller_->held_.load(); }

void WorkerPool::Synchronize() { const std::lock_guard<std::mutex> guard(mutex_); }

bool WorkerPool::Queue(const RefPtr<Job>& job, bool handedOn) {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    // After a cancel the jobs that were running hand nothing on.
    if (handedOn && IsStopped()) return false;
    if (job->RunsInline()) {
      inlinePending_.push_back(job);
      return true;
    }
    pending_.push_back(job);
    // A thread looking for work takes the job without a wake-up.
    if (spinning_) {
      spinnerCalled_.store(true);
      return true;
    }
  }
  // Outside the lock, so the thread woken does not wait for it at once.
  jobQueued_.notify_one();
  return true;
}

bool WorkerPool::TakeInline(RefPtr<Job>& job) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (IsClosedToStarts() || inlinePending_.empty()) return false;
  job = std::move(inlinePending_.front());
  inlinePending_.pop_front();
  return true;
}

std::deque<RefPtr<Job>> WorkerPool::TakeAll() {
  std::lock_guard<std::mutex> guard(mutex_);
  std::deque<RefPtr<Job>> taken = std::move(pending_);
  for (RefPtr<Job>& job : inlinePending_) taken.push_back(std::move(job));
  pending_.clear();
  inlinePending_.clear();
  return taken;
}

void WorkerPool::Restart() {
  std::lock_guard<std::mutex> guard(mutex_);
  spinnerCalled_.store(true);
  jobQueued_.notify_all();
}

std::size_t WorkerPool::GetPendingCount() {
  std::lock_guard<std::mutex> guard(mutex_);
  return pending_.size() + inlinePending_.size();
}

std::int32_t WorkerPool::Serve(void* pool) {
  static_cast<WorkerPool*>(pool)->ServeJobs();
  return 0;
}

bool WorkerPool::HasWork() const { return closing_ || (!IsClosedToStarts() && !pending_.empty()); }

void WorkerPool::SpinForWork(std::unique_lock<std::mutex>& lock) {
  spinning_ = true;
  spinnerCalled_.store(false);
  lock.unlock();
  const auto until = std::chrono::steady_clock::now() + SpinBeforeSleep;
  while (!spinnerCalled_.load(std::memory_order_acquire) && std::chrono::steady_clock::now() < until) {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
  lock.lock();
  spinning_ = false;
}

void WorkerPool::ServeJobs() {
  JobController& controller = *controller_;
  for (;;) {
    RefPtr<Job> job;
    bool atWakeMark = false;
    bool moreWaiting = false;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      // One idle thread of the pool at a time looks for work a little before it sleeps; the others
      // sleep at once. Jobs queued meanwhile wake no one.
      if (!HasWork() && !spinning_) SpinForWork(lock);
      jobQueued_.wait(lock, [this] { return HasWork(); });
      if (closing_) return;
      job = std::move(pending_.front());
      pending_.pop_front();
      // Counted under the pool lock, so a cancel that stopped the pool sees every job taken before.
      controller.running_.fetch_add(1);
      atWakeMark = static_cast<int>(pending_.size()) == controller.wakeMark_.load();
      moreWaiting = !pending_.empty() && !spinning_;
    }
    if (atWakeMark) controller.WakeWaiters();
    // Jobs that were queued for a thread looking for work, without a wake-up, get a thread of their own.
    if (moreWaiting) jobQueued_.notify_one();
    job->Run();
    controller.FinishOnWorker(job);
  }
}

JobController::JobController() { Thread::InitLock(&lock_); }

JobController::~JobController() {
  {
    Thread::LockGuard guard(&lock_);
    StopPools();
    for (std::unique_ptr<WorkerPool>& pool : pools_) pool->Close();
  }
  // Every pool is stopped before the first is joined: a finishing job hands nothing to a pool that is
  // already gone.
  for (std::unique_ptr<WorkerPool>& pool : pools_) pool->Join();
  pools_.clear();
  Thread::DeleteLock(&lock_);
}

int JobController::AddWorkerPool(int threadCount) {
  if (threadCount < 1) return -1;
  Thread::LockGuard guard(&lock_);
  std::unique_ptr<WorkerPool> pool(new (std::nothrow) WorkerPool(threadCount));
  if (pool == nullptr || !pool->Start(this)) return -1;
  std::unique_lock<std::shared_mutex> routes(routeLock_);
  pools_.push_back(std::move(pool));
  return static_cast<int>(pools_.size()) - 1;
}

int JobController::GetWorkerPoolCount() {
  Thread::LockGuard guard(&lock_);
  return static_cast<int>(pools_.size());
}

int JobController::GetWorkerThreadCount(int poolIndex) {
  Thread::LockGuard guard(&lock_);
  if (poolIndex < 0 || poolIndex >= static_cast<int>(pools_.size())) return 0;
  return static_cast<int>(pools_[poolIndex]->threads_.size());
}

bool JobController::MapJobType(std::uint32_t type, int poolIndex) {
  Thread::LockGuard guard(&lock_);
  if (poolIndex < 0 || poolIndex >= static_cast<int>(pools_.size())) return false;
  std::unique_lock<std::shared_mutex> routes(routeLock_);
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
  Dispatch(job, true);
  return true;
}

void JobController::Dispatch(RefPtr<Job> job, bool scheduled) {
  // A loop rather than recursion: a skip may travel down a long chain.
  while (job->IsSkipped()) {
    job->FinishSkipped();
    job = HandOn(*job);
    if (!job) return;
    scheduled = false;
  }
  WorkerPool* pool = nullptr;
  {
    std::shared_lock<std::shared_mutex> routes(routeLock_);
    pool = &RouteJob(job->GetType());
  }
  outstanding_.fetch_add(1);
  // Scheduled jobs come with the controller lock held, which keeps the stop flag as read; a held
  // controller queues the job for the pump that follows the Resume.
  if (job->RunsInline() && scheduled && !stopped_.load() && !held_.load()) {
    RunHere(job);
    return;
  }
  if (!pool->Queue(job, !scheduled)) {
    job.Reset();
    CountDropped(1);
    return;
  }
  // Only a pump runs it.
  if (job->RunsInline()) WakeWaiters();
}

RefPtr<Job> JobController::HandOn(Job& finished) {
  Job* successor = finished.GetSuccessor().Get();
  if (successor == nullptr) return nullptr;
  auto stripe = reinterpret_cast<std::uintptr_t>(successor) / alignof(Job) % HandOffStripeCount;
  std::lock_guard<std::mutex> guard(handOffStripes_[stripe]);
  RefPtr<Job> next = finished.PassResultToSuccessor();
  if (!next || !next->IsReady()) return nullptr;
  return next;
}

void JobController::PassOn(Job& finished) {
  RefPtr<Job> next = HandOn(finished);
  if (next) Dispatch(std::move(next), false);
}

void JobController::RunHere(const RefPtr<Job>& job) {
  running_.fetch_add(1);
  job->Run();
  PassOn(*job);
  CountDone(!job->GetResult());
}

void JobController::FinishOnWorker(RefPtr<Job>& job) {
  while (job) {
    const bool failed = !job->GetResult();
    const bool keeps = job->KeepsSuccessorOnThread();
    RefPtr<Job> next = HandOn(*job);
    // The successor counts as running before its predecessor counts as done, so neither the jobs left
    // nor the jobs running fall to zero between them.
    const bool here = next && keeps && StartHere(*next);
    if (next && !here) Dispatch(std::move(next), false);
    // The job, and what only it holds, goes on this thread before the job counts as done, so nothing of
    // it is still in use once a cancel returned.
    job.Reset();
    CountDone(failed);
    if (!here) return;
    next->Run();
    job = std::move(next);
  }
}

bool JobController::StartHere(const Job& next) {
  if (next.RunsInline() || next.IsSkipped()) return false;
  outstanding_.fetch_add(1);
  running_.fetch_add(1);
  // Read after the job counts as running: a cancel or hold that comes later waits for it (running_), as
  // for a job a pool thread took off its queue before the flag.
  if (!stopped_.load() && !held_.load()) return true;
  // The predecessor still counts on both, so neither falls to zero here.
  running_.fetch_sub(1);
  outstanding_.fetch_sub(1);
  return false;
}

void JobController::CountDone(bool failed) {
  const bool noneRunning = running_.fetch_sub(1) == 1;
  const bool noneLeft = outstanding_.fetch_sub(1) == 1;
  // Not on every idle moment: in a chain with one job in flight, every hop would wake the waiters.
  if (failed || noneLeft || (noneRunning && cancelWaiters_.load() != 0)) WakeWaiters();
}

void JobController::CountDropped(int jobs) {
  if (outstanding_.fetch_sub(jobs) == jobs) WakeWaiters();
}

bool JobController::Update() {
  Thread::LockGuard guard(&lock_);
  if (pools_.empty()) return false;
  // Indexes rather than iterators: an inline job may add a pool.
  for (bool ran = true; ran;) {
    ran = false;
    for (std::size_t index = 0; index < pools_.size(); ++index) {
      RefPtr<Job> job;
      if (!pools_[index]->TakeInline(job)) continue;
      RunHere(job);
      ran = true;
    }
  }
  return outstanding_.load() != 0;
}

void JobController::StopPools() {
  stopped_.store(true);
  // Each pool lock is taken once after the flag is set: a thread that took a job before counted it as
  // running, and every later look at the queue sees the flag.
  int dropped = 0;
  for (std::unique_ptr<WorkerPool>& pool : pools_) dropped += static_cast<int>(pool->TakeAll().size());
  if (dropped != 0) CountDropped(dropped);
  // A job waiting at the hold ends now rather than at the Resume.
  WakeHeldJobs();
}

void JobController::Hold() {
  held_.store(true);
  // As with a stop: a thread that took a job before the flag counted it as running, and every later
  // look at a queue sees the flag.
  const std::shared_lock<std::shared_mutex> routes(routeLock_);
  for (std::unique_ptr<WorkerPool>& pool : pools_) pool->Synchronize();
}

void JobController::Resume() {
  if (!held_.exchange(false)) return;
  {
    const std::shared_lock<std::shared_mutex> routes(routeLock_);
    for (std::unique_ptr<WorkerPool>& pool : pools_) pool->Restart();
  }
  WakeHeldJobs();
  WakeWaiters();
}

void JobController::WakeHeldJobs() {
  // Taking the lock orders this wake after a held job's last look at the flags.
  { const std::lock_guard<std::mutex> guard(holdMutex_); }
  holdLifted_.notify_all();
}

bool JobController::WaitWhileHeld(const std::function<bool()>& isStopRequested) {
  const auto givenUp = [this, &isStopRequested] { return stopped_.load() || (isStopRequested && isStopRequested()); };
  if (held_.load() && !givenUp()) {
    std::unique_lock<std::mutex> lock(holdMutex_);
    heldJobs_.fetch_add(1);
    holdLifted_.wait(lock, [this, &givenUp] { return !held_.load() || givenUp(); });
    heldJobs_.fetch_sub(1);
  }
  return !givenUp();
}

void JobController::CancelAll() {
  Thread::LockGuard guard(&lock_);
  StopPools();
}

void JobController::CancelAndWait() {
  CancelAll();
  cancelWaiters_.fetch_add(1);
  std::uint64_t seen = GetWakeCount();
  while (running_.load() != 0) seen = WaitForWake(seen, 10);
  cancelWaiters_.fetch_sub(1);
}

void JobController::ClearCancel() {
  Thread::LockGuard guard(&lock_);
  stopped_.store(false);
  for (std::unique_ptr<WorkerPool>& pool : pools_) pool->Restart();
}

int JobController::GetPendingJobCount(int poolIndex) {
  Thread::LockGuard guard(&lock_);
  if (poolIndex < 0 || poolIndex >= static_cast<int>(pools_.size())) return 0;
  return static_cast<int>(pools_[poolIndex]->GetPendingCount());
}

void JobController::WakeWaiters() {
  wakeCount_.fetch_add(1);
  if (waiters_.load() == 0) return;
  // Taking the lock orders this wake after a waiter's last look at the count.
  { std::lock_guard<std::mutex> guard(wakeMutex_); }
  wakeSignal_.notify_all();
}

std::uint64_t JobController::WaitForWake(std::uint64_t seen, std::uint32_t milliseconds) {
  waiters_.fetch_add(1);
  {
    std::unique_lock<std::mutex> lock(wakeMutex_);
    wakeSignal_.wait_for(lock, std::chrono::milliseconds(milliseconds), [&] { return wakeCount_.load() != seen; });
  }
  waiters_.fetch_sub(1);
  return wakeCount_.load();
}

}  // namespace Kestrune::Jobs
