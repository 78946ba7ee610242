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
#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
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
  // True while a quit request waits to be taken.
  bool IsQuitRequested();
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

// Whether FlushPointerInput drops the event: a pointer move, or a press or release of the left button.
inline bool IsFlushedPointerInput(const InputEvent& event) {
  using Kind = InputEvent::Kind;
  return event.kind == Kind::PointerMove ||
         ((event.kind == Kind::ButtonDown || event.kind == Kind::ButtonUp) && event.buttons == ButtonLeft);
}

// One round of a loop: the oldest posted call, then the timers due by the clock (each told to `*events`
// while it is set and the timer still runs). A call never starves the timers, nor timers the calls.
// False when there was nothing to do.
bool RunPendingWork(PostedCalls& calls, TimerTable& timers, WindowEvents* const& events,
                    const std::function<std::uint64_t()>& clock);
// Tells `events` of the timers of the table due at `now`; false when none was due.
bool FireDueTimers(TimerTable& timers, WindowEvents* const& events, std::uint64_t now);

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
      // A quit is taken once the calls before it ran, even while timers slower than their period keep
      // every round busy.
      const bool worked = RunRound();
      int exitCode = 0;
      if (calls_.TakeQuit(&exitCode)) return exitCode;
      if (worked) {
        TakeSystemInput();
      } else {
        WaitForWork(MillisecondsToNextTimer());
      }
    }
  }
  void RunModalLoop(const std::function<bool()>& done) override {
    const int depth = ++modalDepth_;
    const auto running = [&] { return !modalLoopsStopped_.load() && modalDepth_ >= depth && !done(); };
    while (running()) {
      if (RunRound()) {
        // What ended the loop is the last thing its windows are told.
        if (running()) TakeSystemInput();
        continue;
      }
      if (calls_.IsQuitRequested()) break;
      WaitForWork(MillisecondsToNextTimer());
    }
    modalDepth_ = depth - 1;
  }
  void EndModalDialog() override {
    if (modalDepth_ > 0) --modalDepth_;
  }
  void StopModalLoops() override {
    modalLoopsStopped_.store(true);
    calls_.Wake();
    WakeLoop();
  }
  bool IsInModalLoop() const override { return modalDepth_ > 0; }
  void StartDialogTimer(DialogId dialog, std::uint32_t id, std::uint32_t milliseconds) override {
    auto found = dialogLoop_.find(dialog);
    if (found != dialogLoop_.end()) found->second->timers.Start(id, milliseconds, this->GetMilliseconds());
  }
  void StopDialogTimer(DialogId dialog, std::uint32_t id) override {
    auto found = dialogLoop_.find(dialog);
    if (found != dialogLoop_.end()) found->second->timers.Stop(id);
  }
  void Quit(int exitCode) override {
    calls_.RequestQuit(exitCode);
    WakeLoop();
  }

 protected:
  // Waits until a call is posted, the system delivers something (handled here), or the milliseconds
  // pass (negative: no limit).
  virtual void WaitForWork(std::int64_t milliseconds) = 0;
  // Handles what the system delivered so far, without waiting. The loops call it after every round
  // that had work: timers slower than their period, or a stream of posted calls, would otherwise keep
  // the windows' input, resizes and exposures waiting for as long as they last.
  virtual void TakeSystemInput() {}
  // Makes a waiting WaitForWork return; the posted-call queue wakes its own waiters.
  virtual void WakeLoop() {}

  // The loop's share of a dialog window: where its events go and its timers. The id is new each time.
  DialogId AddDialogToLoop(WindowEvents* events) {
    const DialogId dialog = nextDialog_++;
    dialogLoop_[dialog] = std::make_shared<DialogLoop>(DialogLoop{events, {}});
    return dialog;
  }
  void RemoveDialogFromLoop(DialogId dialog) {
    auto found = dialogLoop_.find(dialog);
    if (found == dialogLoop_.end()) return;
    // A timer of the dialog may be firing: what it holds must forget the dialog.
    found->second->events = nullptr;
    found->second->timers.Clear();
    dialogLoop_.erase(found);
  }
  WindowEvents* DialogEvents(DialogId dialog) const {
    auto found = dialogLoop_.find(dialog);
    return found != dialogLoop_.end() ? found->second->events : nullptr;
  }

  WindowEvents* events_ = nullptr;  // UI thread only
  TimerTable timers_;
  PostedCalls calls_;

 private:
  struct DialogLoop {
    WindowEvents* events = nullptr;
    TimerTable timers;
  };

  bool RunRound() {
    bool worked = RunPendingWork(calls_, timers_, events_, [this] { return this->GetMilliseconds(); });
    // A timer may close its dialog or others: each is held while its timers fire.
    std::vector<std::shared_ptr<DialogLoop>> dialogs;
    for (const auto& [dialog, loop] : dialogLoop_) dialogs.push_back(loop);
    for (const auto& loop : dialogs) worked |= FireDueTimers(loop->timers, loop->events, this->GetMilliseconds());
    return worked;
  }
  std::int64_t MillisecondsToNextTimer() const {
    std::uint64_t due = timers_.NextDue();
    for (const auto& [dialog, loop] : dialogLoop_) due = std::min(due, loop->timers.NextDue());
    const std::uint64_t now = this->GetMilliseconds();
    return due == TimerTable::NeverDue ? -1 : static_cast<std::int64_t>(due > now ? due - now : 0);
  }

  std::map<DialogId, std::shared_ptr<DialogLoop>> dialogLoop_;
  DialogId nextDialog_ = 1;
  int modalDepth_ = 0;
  std::atomic<bool> modalLoopsStopped_{false};
};

}  // namespace Kestrune::Window
