/*
 * Runs the installer's UI loop without a screen: one thread drains a mutex-guarded queue of calls
 * and fires timers from a steady clock. Other threads add work through Post, which wakes the loop.
 * RequestClose is itself a posted call, so it keeps its place among the others. Each pass handles
 * one thing: a posted call first, then a quit request, and due timers when neither is waiting.
 */
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

#include "Installer/Source/Win32/WindowBackend/WindowBackend.h"

namespace Kestrune::Installer {

namespace {

using Clock = std::chrono::steady_clock;

class HeadlessWindowBackend : public WindowBackend {
 public:
  // Nothing is shown, so the title and size go nowhere.
  bool CreateWindow(const std::string&, int, int, WindowEvents* events) override {
    if (events_ != nullptr) return false;
    events_ = events;
    return true;
  }
  void DestroyWindow() override {
    events_ = nullptr;
    timers_.clear();
  }
  bool HasWindow() const override { return events_ != nullptr; }
  void SetTitle(const std::string&) override {}
  void SetClientSize(int, int) override {}

  void Post(std::function<void()> call) override {
    {
      std::lock_guard<std::mutex> hold(lock_);
      queue_.push_back(std::move(call));
    }
    wake_.notify_one();
  }
  void RequestClose() override {
    Post([this] {
      if (events_ != nullptr) events_->OnClose();
    });
  }
  void StartTimer(std::uint32_t id, std::uint32_t milliseconds) override {
    // A period of 0 becomes 1 ms; otherwise the timer would be due again at once and the loop
    // would never sleep.
    const auto period = std::chrono::milliseconds(milliseconds == 0 ? 1 : milliseconds);
    timers_[id] = Timer{period, Clock::now() + period};
  }
  void StopTimer(std::uint32_t id) override { timers_.erase(id); }

  int RunMessageLoop() override {
    for (;;) {
      std::function<void()> call;
      {
        std::unique_lock<std::mutex> hold(lock_);
        // The conditions are checked again after every wake, so a spurious wake-up or a notify
        // sent before the wait began does no harm.
        while (queue_.empty() && !quit_) {
          if (timers_.empty()) {
            wake_.wait(hold);
            continue;
          }
          const Clock::time_point due = NextDue();
          if (Clock::now() >= due) break;
          wake_.wait_until(hold, due);
        }
        // The queue is looked at before the quit flag, which is how calls posted ahead of Quit
        // still run.
        if (!queue_.empty()) {
          call = std::move(queue_.front());
          queue_.pop_front();
        } else if (quit_) {
          // Cleared so that the backend can run another loop later.
          quit_ = false;
          return exitCode_;
        }
      }
      if (call) {
        // The lock is released by now, so the call may itself use Post or Quit without deadlock.
        call();
      } else {
        FireDueTimers();
      }
    }
  }
  // A headless window shows no dialog of its own.
  void EndModalDialog() override {}

  void Quit(int exitCode) override {
    {
      std::lock_guard<std::mutex> hold(lock_);
      quit_ = true;
      exitCode_ = exitCode;
    }
    wake_.notify_one();
  }

 private:
  struct Timer {
    Clock::duration period;
    Clock::time_point due;
  };

  Clock::time_point NextDue() const {
    Clock::time_point due = Clock::time_point::max();
    for (const auto& [id, timer] : timers_) due = std::min(due, timer.due);
    return due;
  }
  // Each due timer fires once, however late the loop is, and is due again one period after now.
  void FireDueTimers() {
    // With a period of 10 ms and a due time of 100, a loop that arrives at 135 fires once and sets
    // 145.
    const Clock::time_point now = Clock::now();
    std::vector<std::uint32_t> due;
    for (auto& [id, timer] : timers_) {
      if (timer.due > now) continue;
      timer.due = now + timer.period;
      due.push_back(id);
    }
    // Handlers may start or stop timers, which would upset a walk over the map, so ids are
    // gathered first and looked up again before each event.
    for (std::uint32_t id : due) {
      if (events_ != nullptr && timers_.count(id) != 0) events_->OnTimer(id);
    }
  }

  // Window state: UI thread only.
  WindowEvents* events_ = nullptr;
  std::map<std::uint32_t, Timer> timers_;

  std::mutex lock_;  // guards the queue and the quit request
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  bool quit_ = false;
  int exitCode_ = 0;
};

WindowBackend*& InstalledBackend() {
  static WindowBackend* backend = nullptr;
  return backend;
}

}  // namespace

std::unique_ptr<WindowBackend> MakeHeadlessWindowBackend() { return std::make_unique<HeadlessWindowBackend>(); }

WindowBackend& GetWindowBackend() {
  // Kept for the whole process, so its queue survives while another backend is installed.
  static const std::unique_ptr<WindowBackend> headless = MakeHeadlessWindowBackend();
  WindowBackend* installed = InstalledBackend();
  return installed != nullptr ? *installed : *headless;
}

void SetWindowBackend(WindowBackend* backend) { InstalledBackend() = backend; }

}  // namespace Kestrune::Installer
