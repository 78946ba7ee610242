// The clock sound effects are timed by: delays, fades and the polling of playback threads run on it. Real
// time by default; a test (or a run whose device has no sound card) may make it virtual, and then it moves
// only through Advance, which waits for every thread taking part to settle before it returns, so what the
// threads did by a virtual time does not depend on how busy the machine is.
//
// Thread safety: every call may be made from any thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace Kestrune::Audio {

class AudioClock {
 public:
  AudioClock() = default;
  ~AudioClock() { Close(); }
  AudioClock(const AudioClock&) = delete;
  AudioClock& operator=(const AudioClock&) = delete;

  // An auto-reset event: one Signal wakes one Wait (or the next one, when none waits yet).
  class Event {
   private:
    friend class AudioClock;
    bool signalled_ = false;
  };

  // A thread that sleeps and waits on this clock through this token: while the token lives, Advance
  // waits until the thread waits for a later time. Made on the thread that starts the playback thread,
  // before it starts (so no step of the clock can pass it by), and moved into it.
  class Participant {
   public:
    explicit Participant(AudioClock& clock);
    ~Participant();
    Participant(const Participant&) = delete;
    Participant& operator=(const Participant&) = delete;
    Participant(Participant&& other) noexcept : clock_(other.clock_) { other.clock_ = nullptr; }

    // As the clock's own calls below.
    bool Wait(Event& event, std::uint64_t milliseconds);
    void WaitForever(Event& event);
    void Sleep(std::uint64_t milliseconds);

   private:
    AudioClock* clock_;
  };

  std::uint64_t GetMilliseconds() const;

  void Signal(Event& event);
  // Waits until the event is signalled (true, and the event is reset) or `milliseconds` have passed on
  // this clock (false). A time-out of 0 only tests the event.
  bool Wait(Event& event, std::uint64_t milliseconds);
  // Waits until the event is signalled, with no time-out.
  void WaitForever(Event& event);
  void Sleep(std::uint64_t milliseconds);

  // From now on the clock stands at `start` and moves only through Advance.
  void UseVirtualTime(std::uint64_t start);
  bool IsVirtual() const;
  // Moves the virtual clock on by `milliseconds` in steps of at most `step`; after each step it waits
  // (bounded, a few seconds) until every participant waits for a later time or has left. Nothing on a real
  // clock.
  void Advance(std::uint64_t milliseconds, std::uint64_t step = 1);

  // Ends the clock's life: every wait and sleep, now and later, returns at once (as if its time had
  // passed), and the call returns once every participant has left (bounded, a few seconds), so that no
  // playback thread still waits on the clock, or uses its device, when the device goes. The device calls it
  // before it frees anything its voices use; later calls do nothing more.
  void Close();

 private:
  struct Waiter {
    Event* event;
    std::uint64_t deadline;  // on this clock; UINT64_MAX for no time-out
    Waiter* next;
  };
  bool WaitFor(Event* event, std::uint64_t milliseconds, bool participant);
  bool SettledLocked() const;
  std::uint64_t NowLocked() const;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool closed_ = false;
  bool virtual_ = false;
  std::uint64_t virtualNow_ = 0;
  int participants_ = 0;
  Waiter* waitingParticipants_ = nullptr;  // blocked participants, each on its own stack
};

}  // namespace Kestrune::Audio
