#include "Source/System/Thread/internal/ThreadPool.h"

#include "Source/System/Debug/ErrorRecord.h"

#include <new>

namespace Kestrune::Thread {
namespace {

OnceFlag defaultPoolOnce;
ThreadPool* defaultPool = nullptr;

ThreadPool* DefaultPool() {
  RunOnce(&defaultPoolOnce, [] { ThreadPool::Create(&defaultPool, 1, 0, {AffinityAllProcessors, 0}); });
  return defaultPool;
}

bool FailForMemory(const char* method) {
  return Debug::Fail(Debug::ErrorNotEnoughMemory, Debug::FacilityGeneral, "ThreadPool %s - out of memory", method);
}

void FreeWorker(ThreadPoolWorker* worker) {
  CloseEvent(&worker->startEvent);
  CloseEvent(&worker->doneEvent);
  delete worker;
}

}  // namespace

bool ThreadPool::Create(ThreadPool** pool, std::uint32_t initialCount, std::uint32_t maximum, ThreadAffinity affinity) {
  *pool = new (std::nothrow) ThreadPool(initialCount, maximum, affinity);
  if (*pool == nullptr) return FailForMemory("Create");
  return true;
}

ThreadPool::ThreadPool(std::uint32_t initialCount, std::uint32_t maximum, ThreadAffinity affinity)
    : openCount_(initialCount), maximum_(maximum), affinity_(affinity) {
  InitLock(&lock_);
  LockGuard hold(&lock_);
  for (std::uint32_t created = 0; created < initialCount; ++created) {
    ThreadPoolWorker* worker = AddWorker();
    if (worker == nullptr) break;
    idleWorkers_.push_back(worker);
  }
}

ThreadPool::~ThreadPool() { DeleteLock(&lock_); }

void ThreadPool::Destroy(ThreadPool* pool) {
  if (pool == nullptr) return;
  {
    LockGuard hold(&pool->lock_);
    pool->idleWorkers_.clear();
    pool->openCount_ = 0;
  }
  // With the pool closed no worker is added any more, so the vector can be walked without the lock.
  for (ThreadPoolWorker* worker : pool->allWorkers_) {
    StopWorker(worker);
    FreeWorker(worker);
  }
  {
    LockGuard hold(&pool->lock_);
    pool->allWorkers_.clear();
  }
  delete pool;
}

ThreadPoolWorker* ThreadPool::AcquireWorker() {
  LockGuard hold(&lock_);
  if (openCount_ == 0) return nullptr;
  if (!idleWorkers_.empty()) {
    ThreadPoolWorker* worker = idleWorkers_.back();
    idleWorkers_.pop_back();
    return worker;
  }
  if (maximum_ == 0 || allWorkers_.size() < maximum_) return AddWorker();
  return nullptr;
}

ThreadPoolWorker* ThreadPool::AddWorker() {
  auto* worker = new (std::nothrow) ThreadPoolWorker;
  if (worker == nullptr) return nullptr;
  worker->pool = this;
  if (!CreateEvent(&worker->startEvent) || !CreateEvent(&worker->doneEvent) || !StartWorker(worker)) {
    FreeWorker(worker);
    return nullptr;
  }
  allWorkers_.push_back(worker);
  return worker;
}

bool ThreadPool::StartWorker(ThreadPoolWorker* worker) {
  if (!CreateThread(WorkerProc, worker, &worker->thread, WorkerName)) return false;
  worker->thread->poolWorker = worker;
  if (SetAffinity(affinity_, worker->thread)) worker->savedAffinity = affinity_;
  GetPriority(worker->thread, &worker->savedPriority);
  return true;
}

void ThreadPool::StopWorker(ThreadPoolWorker* worker) {
  // A stop is a start with no procedure. Signals do not add up, so a stop given while handed work is
  // still unseen merges with it: once the worker reports done, it is given again.
  SignalEvent(worker->startEvent);
  WaitEvent(worker->doneEvent);
  SignalEvent(worker->startEvent);
  WaitForThread(worker->thread);
  ReleaseThread(worker->thread);
  worker->thread = nullptr;
}

void ThreadPool::ReturnIdleWorker(ThreadPoolWorker* worker) {
  LockGuard hold(&lock_);
  idleWorkers_.push_back(worker);
}

std::int32_t ThreadPool::WorkerProc(void* argument) {
  auto* worker = static_cast<ThreadPoolWorker*>(argument);
  SignalEvent(worker->doneEvent);  // ready
  for (;;) {
    WaitEvent(worker->startEvent);
    if (worker->procedure == nullptr) break;
    ThreadRecord* work = worker->work;
    work->result = worker->procedure(worker->argument);

    // Work may have changed how its thread runs; the next work starts as the pool set it up.
    if (worker->savedPriority >= 0) SetPriority(worker->thread, worker->savedPriority);
    if (IsValidAffinity(worker->savedAffinity)) SetAffinity(worker->savedAffinity, worker->thread);

    worker->work = nullptr;
    worker->procedure = nullptr;
    worker->argument = nullptr;
    // Back on the idle stack before the work counts as finished, so a caller that waited for it can
    // hand the worker its next work at once.
    worker->pool->ReturnIdleWorker(worker);
    work->runState.store(ThreadFinished);
    work->runState.notify_all();
    ReleaseThread(work);
    SignalEvent(worker->doneEvent);
  }
  SignalEvent(worker->doneEvent);
  return 0;
}

bool RunOnPooledThread(ThreadPool* pool, void* argument, ThreadProcedure procedure, ThreadRecord** work) {
  if (work != nullptr) *work = nullptr;
  if (pool == nullptr && (pool = DefaultPool()) == nullptr) return false;
  ThreadPoolWorker* worker = pool->AcquireWorker();
  // Every worker busy is an ordinary answer (callers offer the work again later): no error record.
  if (worker == nullptr) {
    Debug::SetLastErrorCode(Debug::ErrorBusy);
    return false;
  }
  WaitEvent(worker->doneEvent);  // the worker is ready, or done with its previous work

  ThreadRecord* record = NewThreadRecord(procedure, argument, nullptr);
  if (record == nullptr) {
    pool->ReturnIdleWorker(worker);
    SignalEvent(worker->doneEvent);
    return FailForMemory("RunOnPooledThread");
  }
  record->runState.store(ThreadRunning);
  record->poolWorker = worker;
  record->threadId.store(worker->thread->threadId.load());
  worker->work = record;
  worker->procedure = procedure;
  worker->argument = argument;
  if (work != nullptr)
    *work = record;
  else
    ReleaseThread(record);
  SignalEvent(worker->startEvent);
  return true;
}

void DestroyDefaultThreadPool() {
  if (!defaultPoolOnce.ready.load()) return;
  ThreadPool::Destroy(defaultPool);
  defaultPool = nullptr;
  ResetOnce(&defaultPoolOnce);
}

}  // namespace Kestrune::Thread
