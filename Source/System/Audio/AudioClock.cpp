/*
 * Gives the sound threads one time base, the steady clock or a virtual one moved by hand, and lets
 * them block on it. Waits and sleeps all end up in WaitFor, which blocks on one condition variable
 * under one mutex until an event, a deadline or the close. Participants are counted, and those
 * asleep hang in a list of nodes on their own stacks. Advance compares the two to learn when woken
 * threads have gone back to waiting.
 */
#include "Source/System/Audio/internal/AudioClock.h"

#include <chrono>
#include <limits>

namespace Kestrune::Audio {

namespace {

constexpr std::uint64_t kForever = std::numeric_limits<std::uint64_t>::max();
// How long Advance waits for the participants of one step: far beyond any real settling, short enough
// that a thread stuck outside the clock does not hang a test run.
constexpr auto kSettleLimit = std::chrono::seconds(10);

std::uint64_t RealMilliseconds() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

}  // namespace

AudioClock::Participant::Participant(AudioClock& clock) : clock_(&clock) {
  std::lock_guard<std::mutex> lock(clock_->mutex_);
  ++clock_->participants_;
}

AudioClock::Participant::~Participant() {
  if (clock_ == nullptr) return;
  {
    std::lock_guard<std::mutex> lock(clock_->mutex_);
    --clock_->participants_;
  }
  // Close and Advance both wait on this count, so they must test it again.
  clock_->changed_.notify_all();
}

bool AudioClock::Participant::Wait(Event& event, std::uint64_t milliseconds) {
  return clock_->WaitFor(&event, milliseconds, true);
}

void AudioClock::Participant::WaitForever(Event& event) { clock_->WaitFor(&event, kForever, true); }

void AudioClock::Participant::Sleep(std::uint64_t milliseconds) { clock_->WaitFor(nullptr, milliseconds, true); }

std::uint64_t AudioClock::GetMilliseconds() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return NowLocked();
}

std::uint64_t AudioClock::NowLocked() const { return virtual_ ? virtualNow_ : RealMilliseconds(); }

void AudioClock::Signal(Event& event) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    event.signalled_ = true;
  }
  // Waiters of all events share one condition variable, so waking just one could pick a thread
  // with another event.
  changed_.notify_all();
}

bool AudioClock::Wait(Event& event, std::uint64_t milliseconds) { return WaitFor(&event, milliseconds, false); }

void AudioClock::WaitForever(Event& event) { WaitFor(&event, kForever, false); }

void AudioClock::Sleep(std::uint64_t milliseconds) { WaitFor(nullptr, milliseconds, false); }

bool AudioClock::WaitFor(Event* event, std::uint64_t milliseconds, bool participant) {
  std::unique_lock<std::mutex> lock(mutex_);
  const std::uint64_t now = NowLocked();
  // A sum that would overflow becomes kForever instead of wrapping to a time already past.
  const std::uint64_t deadline =
      milliseconds == kForever || now > kForever - milliseconds ? kForever : now + milliseconds;
  Waiter waiter{event, deadline, nullptr};
  bool listed = false;
  bool signalled = false;
  for (;;) {
    // The event is tested before the deadline, so a wait of 0 ms still takes a pending signal.
    if (event != nullptr && event->signalled_) {
      event->signalled_ = false;
      signalled = true;
      break;
    }
    const std::uint64_t current = NowLocked();
    if (closed_ || current >= deadline) break;
    if (participant && !listed) {
      waiter.next = waitingParticipants_;
      waitingParticipants_ = &waiter;
      listed = true;
      changed_.notify_all();  // Advance may be waiting for this thread to settle
    }
    // Virtual time passes only when Advance moves it and notifies, so no real time-out applies.
    if (virtual_ || deadline == kForever) {
      changed_.wait(lock);
    } else {
      changed_.wait_for(lock, std::chrono::milliseconds(deadline - current));
    }
  }
  // The node lives on this stack frame, so it must leave the list before the lock is released.
  if (listed) {
    for (Waiter** link = &waitingParticipants_; *link != nullptr; link = &(*link)->next) {
      if (*link == &waiter) {
        *link = waiter.next;
        break;
      }
    }
  }
  return signalled;
}

void AudioClock::Close() {
  std::unique_lock<std::mutex> lock(mutex_);
  closed_ = true;
  changed_.notify_all();
  changed_.wait_for(lock, kSettleLimit, [this] { return participants_ == 0; });
}

void AudioClock::UseVirtualTime(std::uint64_t start) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    virtual_ = true;
    virtualNow_ = start;
  }
  changed_.notify_all();
}

bool AudioClock::IsVirtual() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return virtual_;
}

// A listed waiter whose deadline or event has come is still to run and does not count. With two
// participants, one due at 50 and one at 80, settled is 1 when virtualNow_ reaches 50, and Advance
// goes on waiting.
bool AudioClock::SettledLocked() const {
  int settled = 0;
  for (const Waiter* waiter = waitingParticipants_; waiter != nullptr; waiter = waiter->next) {
    const bool wakes = waiter->deadline <= virtualNow_ || (waiter->event != nullptr && waiter->event->signalled_);
    if (!wakes) ++settled;
  }
  return settled >= participants_;
}

// Advance(25, 10) moves 10, 10 and 5 ms; a step of 0 would never use up the time.
void AudioClock::Advance(std::uint64_t milliseconds, std::uint64_t step) {
  if (step == 0) step = 1;
  std::unique_lock<std::mutex> lock(mutex_);
  if (!virtual_) return;
  // Threads started just before this call settle first.
  changed_.wait_for(lock, kSettleLimit, [this] { return SettledLocked(); });
  while (milliseconds > 0) {
    const std::uint64_t delta = step < milliseconds ? step : milliseconds;
    virtualNow_ += delta;
    milliseconds -= delta;
    changed_.notify_all();
    changed_.wait_for(lock, kSettleLimit, [this] { return SettledLocked(); });
  }
}

}  // namespace Kestrune::Audio
