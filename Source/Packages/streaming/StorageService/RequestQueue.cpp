/*
 * Runs queued fetches on a fixed number of threads and lets other threads wait for each result.
 * Push hands a request to the queue, a thread takes the oldest one in WaitForWork, and Run carries
 * it out and ends it through Finish. A request leaves the Queued state once, under its own lock,
 * and that wakes its waiters. Stop joins the threads before it refuses what is left, so no fetch
 * runs after it.
 */
#include "Source/Packages/streaming/StorageService/internal/RequestQueue.h"

#include <chrono>

#include "Source/System/Thread/Thread.h"

namespace Kestrune::Streaming {

using Storage::RangeState;

// --- StreamRequest --------------------------------------------------------------------------------------

RangeState StreamRequest::State() const {
  std::lock_guard<std::mutex> guard(lock_);
  return state_;
}

RangeState StreamRequest::Wait(std::uint32_t milliseconds) const {
  std::unique_lock<std::mutex> guard(lock_);
  // The condition is checked before sleeping, so a request that has already ended returns at once.
  // When the time runs out first, the result is still Queued.
  ended_.wait_for(guard, std::chrono::milliseconds(milliseconds), [this] { return state_ != RangeState::Queued; });
  return state_;
}

// Only leaves a mark for Run to find; a fetch that has already started goes on and its result
// counts.
void StreamRequest::Abandon() {
  std::lock_guard<std::mutex> guard(lock_);
  abandoned_ = true;
}

bool StreamRequest::IsAbandoned() const {
  std::lock_guard<std::mutex> guard(lock_);
  return abandoned_;
}

bool StreamRequest::IsFetching() const {
  std::lock_guard<std::mutex> guard(lock_);
  return fetching_;
}

bool StreamRequest::Withdraw() {
  {
    // Run claims a request under this same lock, so either the withdrawal or the fetch wins. A
    // withdrawn request stays in the queue, and Run skips it later because its state is no longer
    // Queued.
    std::lock_guard<std::mutex> guard(lock_);
    if (purpose_ != Purpose::ReadAhead || fetching_ || state_ != RangeState::Queued) return false;
    abandoned_ = true;
    state_ = RangeState::Refused;
  }
  ended_.notify_all();
  return true;
}

void StreamRequest::Run() {
  bool fetch = false;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (fetching_ || state_ != RangeState::Queued) return;
    // Sets both flags together: a request not abandoned is marked as fetching, an abandoned one
    // gets false for both and is refused without calling its fetch.
    fetch = fetching_ = !abandoned_;
  }
  // The fetch runs without the lock, so State, Abandon and timed waits keep working during a long
  // one.
  Finish(fetch ? fetch_() : RangeState::Refused);
}

void StreamRequest::Finish(RangeState state) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    fetching_ = false;
    // The first ending stands; a later one changes nothing and wakes nobody.
    if (state_ != RangeState::Queued) return;
    // A fetch never leaves a request queued: it ended one way or the other.
    state_ = state == RangeState::Queued ? RangeState::Refused : state;
  }
  ended_.notify_all();
}

// --- RequestQueue ---------------------------------------------------------------------------------------

RequestQueue::~RequestQueue() { Stop(); }

bool RequestQueue::Start() {
  std::vector<Thread::ThreadRecord*> started;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (running_) return true;
    stop_ = false;
    for (int i = 0; i < threadCount_; ++i) {
      Thread::ThreadRecord* thread = nullptr;
      if (!Thread::CreateThread(&RequestQueue::ProcessThreadProc, this, &thread, "StreamingProcessThread")) break;
      started.push_back(thread);
    }
    if (started.size() == static_cast<std::size_t>(threadCount_)) {
      threads_ = std::move(started);
      running_ = true;
      return true;
    }
    // Reached when a thread could not be made, say the second of three. The one already started
    // must see stop_ to leave its wait, and the lock is released before joining because that
    // thread needs it.
    stop_ = true;
  }
  wake_.notify_all();
  JoinThreads(started);
  return false;
}

void RequestQueue::Stop() {
  std::vector<Thread::ThreadRecord*> threads;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (!running_) return;
    stop_ = true;
    threads.swap(threads_);
  }
  wake_.notify_all();
  JoinThreads(threads);
  std::deque<std::shared_ptr<StreamRequest>> left;
  {
    std::lock_guard<std::mutex> guard(lock_);
    left.swap(queued_);
    running_ = false;
  }
  // Done after the threads are gone and outside the queue's lock, so each waiter wakes with
  // Refused instead of waiting out its time.
  for (const auto& request : left) request->Finish(RangeState::Refused);
}

void RequestQueue::JoinThreads(const std::vector<Thread::ThreadRecord*>& threads) {
  for (Thread::ThreadRecord* thread : threads) {
    Thread::WaitForThread(thread);
    Thread::ReleaseThread(thread);
  }
}

bool RequestQueue::Push(std::shared_ptr<StreamRequest> request) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (running_ && !stop_) {
      queued_.push_back(request);
      wake_.notify_one();
      return true;
    }
  }
  // A request the queue does not take is ended here, so that nobody waits for a fetch that will
  // not come.
  request->Finish(RangeState::Refused);
  return false;
}

bool RequestQueue::IsRunning() const {
  std::lock_guard<std::mutex> guard(lock_);
  return running_ && !stop_;
}

std::shared_ptr<StreamRequest> RequestQueue::WaitForWork() {
  std::unique_lock<std::mutex> guard(lock_);
  wake_.wait(guard, [this] { return stop_ || !queued_.empty(); });
  // Checked before the queue, so threads leave even with requests pending; Stop refuses those.
  if (stop_) return nullptr;
  std::shared_ptr<StreamRequest> request = std::move(queued_.front());
  queued_.pop_front();
  return request;
}

std::int32_t RequestQueue::ProcessThreadProc(void* argument) {
  auto* queue = static_cast<RequestQueue*>(argument);
  while (std::shared_ptr<StreamRequest> request = queue->WaitForWork()) request->Run();
  return 0;
}

}  // namespace Kestrune::Streaming
