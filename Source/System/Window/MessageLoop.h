// The message loop every backend shares: the queue of calls posted from any thread (and the quit
// request), the table of the window's timers, and the loop over them. A backend adds only how it waits
// and what its system delivers.
//
// Thread safety: PostedCalls may be used from any thread; TimerTable only on the UI thread;
// LoopingBackend as WindowBackend says.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "Source/System/Window/WindowBackend.h"

namespace Kestrune::Window {

class PostedCalls {
 public:
  void Push(std::function<void()> call);
  void RequestQuit(int exitCode);
  // The oldest call into *call; false when there is none.
  bool Pop(std::function<void()>* call);
  // True once per quit request, with its exit code, when no call is left before it.
  bool TakeQuit(int* exitCode);
  // Waits until a call or quit arrives, Wake is called, or `milliseconds` pass (negative: no limit).
  void Wait(std::int64_t milliseconds);
  void Wake();

 private:
  std::mutex lock_;
  std::condition_variable arrived_;
  std::deque<std::function<void()>> calls_;
  bool quit_ = false;
  bool woken_ = false;
  int exitCode_ = 0;
};

class TimerTable {
 public:
  static constexpr std::uint64_t NeverDue = UINT64_MAX;

  void Start(std::uint32_t id, std::uint32_t milliseconds, std::uint64_t now);
  void Stop(std::uint32_t id) { timers_.erase(id); }
  void Clear() { timers_.clear(); }
  bool IsRunning(std::uint32_t id) const { return timers_.count(id) != 0; }
  std::uint64_t NextDue() const;
  // The timers due at `now`, each due again one period after now: a late loop fires each once.
  std::vector<std::uint32_t> TakeDue(std::uint64_t now);

 private:
  struct Timer {
    std::uint64_t period;
    std::uint64_t due;
  };
  std::map<std::uint32_t, Timer> timers_;
};

// One round of a loop: the oldest posted call, then the timers due by the clock (each told to `*events`
// while it is set and the timer still runs). A call never starves the timers, nor timers the calls.
// False when there was nothing to do.
bool RunPendingWork(PostedCalls& calls, TimerTable& timers, WindowEvents* const& events, const WindowBackend& clock);

// The loop half of a backend; `Interface` is WindowBackend or an extension of it.
template <class Interface>
class LoopingBackend : public Interface {
 public:
  void Post(std::function<void()> call) override {
    calls_.Push(std::move(call));
    WakeLoop();
  }
  void RequestClose() override {
    Post([this] {
      if (events_ != nullptr) events_->OnClose();
    });
  }
  void StartTimer(std::uint32_t id, std::uint32_t milliseconds) override {
    timers_.Start(id, milliseconds, this->GetMilliseconds());
  }
  void StopTimer(std::uint32_t id) override { timers_.Stop(id); }
  int RunMessageLoop() override {
    for (;;) {
      if (RunPendingWork(calls_, timers_, events_, *this)) continue;
      int exitCode = 0;
      if (calls_.TakeQuit(&exitCode)) return exitCode;
      const std::uint64_t due = timers_.NextDue();
      const std::uint64_t now = this->GetMilliseconds();
      WaitForWork(due == TimerTable::NeverDue ? -1 : static_cast<std::int64_t>(due > now ? due - now : 0));
    }
  }
  void Quit(int exitCode) override {
    calls_.RequestQuit(exitCode);
    WakeLoop();
  }

 protected:
  // Waits until a call is posted, the system delivers something (handled here), or the milliseconds
  // pass (negative: no limit).
  virtual void WaitForWork(std::int64_t milliseconds) = 0;
  // Makes a waiting WaitForWork return; the posted-call queue wakes its own waiters.
  virtual void WakeLoop() {}

  WindowEvents* events_ = nullptr;  // UI thread only
  TimerTable timers_;
  PostedCalls calls_;
};

}  // namespace Kestrune::Window
