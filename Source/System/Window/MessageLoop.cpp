/*
 * Implements the queue of posted calls, the timer table and the round of work that joins them. Any
 * thread adds calls or a quit under the queue's lock and signals the condition variable; the loop
 * pops one call, runs it, and then fires the timers that are due. Calls and timer handlers run
 * with the lock released, so they may post more work themselves.
 */
#include "Source/System/Window/MessageLoop.h"

#include <algorithm>
#include <chrono>

namespace Kestrune::Window {

void PostedCalls::Push(std::function<void()> call) {
  {
    std::lock_guard<std::mutex> hold(lock_);
    calls_.push_back(std::move(call));
  }
  arrived_.notify_one();
}

void PostedCalls::RequestQuit(int exitCode) {
  {
    std::lock_guard<std::mutex> hold(lock_);
    quit_ = true;
    exitCode_ = exitCode;
  }
  arrived_.notify_one();
}

bool PostedCalls::Pop(std::function<void()>* call) {
  std::lock_guard<std::mutex> hold(lock_);
  if (calls_.empty()) return false;
  *call = std::move(calls_.front());
  calls_.pop_front();
  return true;
}

bool PostedCalls::TakeQuit(int* exitCode) {
  std::lock_guard<std::mutex> hold(lock_);
  // Calls still queued hold the quit back, including those posted after it was requested.
  if (!quit_ || !calls_.empty()) return false;
  quit_ = false;
  *exitCode = exitCode_;
  return true;
}

bool PostedCalls::IsQuitRequested() {
  std::lock_guard<std::mutex> hold(lock_);
  return quit_;
}

void PostedCalls::Wait(std::int64_t milliseconds) {
  std::unique_lock<std::mutex> hold(lock_);
  // The flag keeps a Wake that comes before the wait from being lost.
  const auto ready = [this] { return !calls_.empty() || quit_ || woken_; };
  if (milliseconds < 0) {
    arrived_.wait(hold, ready);
  } else {
    arrived_.wait_for(hold, std::chrono::milliseconds(milliseconds), ready);
  }
  woken_ = false;
}

void PostedCalls::Wake() {
  {
    std::lock_guard<std::mutex> hold(lock_);
    woken_ = true;
  }
  arrived_.notify_one();
}

void TimerTable::Start(std::uint32_t id, std::uint32_t milliseconds, std::uint64_t now) {
  // A period of 0 would leave the timer due again at the very moment it fired.
  const std::uint64_t period = std::max<std::uint32_t>(milliseconds, 1);
  timers_[id] = Timer{period, now + period};
}

std::uint64_t TimerTable::NextDue() const {
  std::uint64_t due = NeverDue;
  for (const auto& [id, timer] : timers_) due = std::min(due, timer.due);
  return due;
}

std::vector<std::uint32_t> TimerTable::TakeDue(std::uint64_t now) {
  std::vector<std::uint32_t> due;
  for (auto& [id, timer] : timers_) {
    if (timer.due > now) continue;
    // Counted from now, not from the missed time: a 30 ms timer due at 1060 but taken at 1130 is
    // next due at 1160.
    timer.due = now + timer.period;
    due.push_back(id);
  }
  return due;
}

bool RunPendingWork(PostedCalls& calls, TimerTable& timers, WindowEvents* const& events,
                    const std::function<std::uint64_t()>& clock) {
  std::function<void()> call;
  const bool ran = calls.Pop(&call);
  if (ran) call();
  // The clock is read after the call, which may have taken time or moved it.
  const bool fired = FireDueTimers(timers, events, clock());
  return ran || fired;
}

bool FireDueTimers(TimerTable& timers, WindowEvents* const& events, std::uint64_t now) {
  const std::vector<std::uint32_t> due = timers.TakeDue(now);
  for (std::uint32_t id : due) {
    // An earlier handler in this pass may have stopped this timer or cleared the caller's pointer,
    // which is seen here because it is passed by reference.
    if (events != nullptr && timers.IsRunning(id)) events->OnTimer(id);
  }
  return !due.empty();
}

}  // namespace Kestrune::Window
