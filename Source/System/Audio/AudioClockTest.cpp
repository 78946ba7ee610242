// The sound clock: events, time-outs, and the virtual clock that waits for its participants.
#include "Source/System/Audio/internal/AudioClock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

namespace Kestrune::Audio {
namespace {

TEST(AudioClock, EventsResetThemselvesAndAreNotLostBeforeAWait) {
  AudioClock clock;
  AudioClock::Event event;
  EXPECT_FALSE(clock.Wait(event, 0));
  clock.Signal(event);
  clock.Signal(event);
  EXPECT_TRUE(clock.Wait(event, 0));
  EXPECT_FALSE(clock.Wait(event, 0));
}

TEST(AudioClock, RealTimeOutsPass) {
  AudioClock clock;
  AudioClock::Event event;
  const std::uint64_t before = clock.GetMilliseconds();
  EXPECT_FALSE(clock.Wait(event, 20));
  EXPECT_GE(clock.GetMilliseconds() - before, 20u);
}

// A playback thread in a long delay (a sound whose fade-out waits a minute) must not keep its device from
// going: closing wakes every wait, now and later, and returns once the thread has left the clock.
TEST(AudioClock, ClosingWakesEveryWaitAndWaitsForTheParticipantsToLeave) {
  for (const bool virtualTime : {false, true}) {
    AudioClock clock;
    if (virtualTime) clock.UseVirtualTime(0);
    AudioClock::Event never;
    std::atomic<int> steps{0};
    std::thread playback([&, participant = AudioClock::Participant(clock)]() mutable {
      participant.Sleep(60000);
      ++steps;
      participant.WaitForever(never);  // after the close: returns at once
      ++steps;
    });
    const auto before = std::chrono::steady_clock::now();
    clock.Close();
    EXPECT_EQ(steps.load(), 2) << virtualTime;  // the thread had left when Close returned
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(9)) << virtualTime;
    EXPECT_FALSE(clock.Wait(never, 60000));
    playback.join();
  }
}

TEST(AudioClock, VirtualTimeWakesParticipantsExactlyOnTime) {
  const struct {
    const char* name;
    std::uint64_t sleep;
    bool signal;  // signalled at 10 ms instead of timing out
    std::uint64_t wokeAt;
    bool signalled;
  } cases[] = {{"sleep 50", 50, false, 50, false},
               {"time-out 30", 30, false, 30, false},
               {"signal at 10", 1000, true, 10, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AudioClock clock;
    clock.UseVirtualTime(100);
    AudioClock::Event event;
    std::atomic<std::uint64_t> wokeAt{0};
    std::atomic<bool> signalled{false};
    AudioClock::Participant participant(clock);
    std::thread thread([&, participant = std::move(participant)]() mutable {
      signalled = participant.Wait(event, c.sleep);
      wokeAt = clock.GetMilliseconds();
    });
    for (std::uint64_t t = 0; t < 200 && wokeAt == 0; ++t) {
      if (c.signal && t == 10) clock.Signal(event);
      clock.Advance(1);
      // Advance returns only when the woken thread has gone on: it is never seen still asleep after its time.
      if (t + 1 >= c.wokeAt + (c.signal ? 1 : 0)) {
        EXPECT_NE(wokeAt.load(), 0u);
      } else {
        EXPECT_EQ(wokeAt.load(), 0u);
      }
    }
    thread.join();
    EXPECT_EQ(wokeAt.load(), 100 + c.wokeAt);
    EXPECT_EQ(signalled.load(), c.signalled);
  }
}

TEST(AudioClock, AdvanceWaitsForAParticipantThatIsStillWorking) {
  AudioClock clock;
  clock.UseVirtualTime(0);
  std::atomic<int> steps{0};
  AudioClock::Participant participant(clock);
  std::thread thread([&, participant = std::move(participant)]() mutable {
    for (int i = 0; i < 5; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));  // work outside the clock
      ++steps;
      participant.Sleep(10);
    }
  });
  for (int i = 1; i <= 5; ++i) {
    // The work the thread does on waking is done when Advance returns.
    clock.Advance(10);
    EXPECT_EQ(steps.load(), std::min(i + 1, 5));
  }
  thread.join();
}

}  // namespace
}  // namespace Kestrune::Audio
