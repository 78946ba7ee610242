// The silent device: it consumes sound on its clock, virtual or real, and records the mix and the voice
// events.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "Source/System/Audio/AudioDevice.h"

namespace Kestrune::Audio {
namespace {

// These tests drive the silent audio device through virtual and real time. Under virtual time a
// test moves the clock itself, so frame counts, mixed samples and event times can be compared
// exactly. Under real time the device consumes sound on a thread of its own, so the tests poll a
// voice until it stops, or count thread wake-ups to show that the device sleeps when nothing
// plays. The voices play from one shared constant tone, which makes the expected mix a single
// value.
const std::vector<std::int16_t> kTone(22050 * 2, 1234);  // one second of stereo

TEST(SilentAudioDevice, VirtualTimeConsumesWholeFramesOfTheDeviceRate) {
  auto device = MakeSilentAudioDevice();
  device->UseVirtualTime(1000);
  device->StartRecording();
  const struct {
    std::uint64_t milliseconds;
    // Totals follow from the whole time elapsed, not from a sum of rounded steps: 10 ms is 220.5
    // frames, cut to 220, and 1000 ms is exactly 22050. Rounding each step would lose frames.
    std::size_t totalFrames;
  } steps[] = {{1, 22}, {1, 44}, {8, 220}, {990, 22050}, {1000, 44100}};
  for (const auto& step : steps) {
    device->AdvanceClock(step.milliseconds);
    EXPECT_EQ(device->GetRecording().size(), step.totalFrames * 2);
  }
  EXPECT_EQ(device->GetClock().GetMilliseconds(), 3000u);
}

TEST(SilentAudioDevice, RecordsTheMixAndTheVoiceEventsOnItsClock) {
  auto device = MakeSilentAudioDevice();
  device->UseVirtualTime(0);
  auto voice = device->CreateVoice({2, 22050, 16}, kTone.data(), 441 * 4);  // 20 ms
  ASSERT_NE(voice, nullptr);
  device->AdvanceClock(5);
  device->StartRecording();
  voice->SetGain(-2000);
  voice->Play(false);
  device->AdvanceClock(30);
  voice.reset();
  const std::vector<std::int16_t> mix = device->GetRecording();
  // Recording begins at 5 ms, so the frames are the difference of two truncated clock positions:
  // 771 - 110 = 661, times two channels.
  ASSERT_EQ(mix.size(), (35 * 22050 / 1000 - 5 * 22050 / 1000) * 2);
  // A gain of -2000 is -20 dB in hundredths, a factor of 0.1, so 1234 becomes 123.4.
  EXPECT_NEAR(mix[0], 123.4, 1.0);
  // Frame 440 is the last of the voice's 441; the next one must already be silence.
  EXPECT_NEAR(mix[440 * 2], 123.4, 1.0);
  EXPECT_EQ(mix[441 * 2], 0);
  const std::vector<VoiceEvent> log = device->GetVoiceLog();
  ASSERT_EQ(log.size(), 4u);
  const VoiceEvent::Kind kinds[] = {VoiceEvent::Kind::Created, VoiceEvent::Kind::Gain, VoiceEvent::Kind::Play,
                                    VoiceEvent::Kind::Destroyed};
  // The creation at 0 is logged although recording starts only at 5.
  const std::uint64_t times[] = {0, 5, 5, 35};
  for (std::size_t i = 0; i < log.size(); ++i) {
    EXPECT_EQ(log[i].kind, kinds[i]);
    EXPECT_EQ(log[i].milliseconds, times[i]);
  }
  EXPECT_EQ(log[1].gain, -2000);
}

TEST(SilentAudioDevice, RealTimeConsumesOnItsOwn) {
  auto device = MakeSilentAudioDevice();
  auto voice = device->CreateVoice({2, 22050, 16}, kTone.data(), 2205 * 4);  // 100 ms
  voice->Play(false);
  // The deadline turns a stalled device into a failure instead of a hang.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (voice->IsPlaying() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_FALSE(voice->IsPlaying());
}

// How often the process's threads other than this one gave up the processor to wait (each wait that
// ended is a wake-up), as Linux counts them.
std::uint64_t OtherThreadsWakeUps() {
  std::uint64_t total = 0;
  const std::string self = std::to_string(static_cast<long>(::gettid()));
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    if (task.path().filename() == self) continue;
    std::ifstream status(task.path() / "status");
    for (std::string line; std::getline(status, line);) {
      // Matching at the line's start keeps out the nonvoluntary counter, whose name contains this
      // one.
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) total += std::stoull(line.substr(line.find(':') + 1));
    }
  }
  return total;
}

TEST(SilentAudioDevice, RealTimeRestsWhileNothingCanBeHeard) {
  auto device = MakeSilentAudioDevice();
  // Mixing every 10 ms would wake the device's thread about 50 times over the half second watched.
  constexpr std::uint64_t MostWakeUps = 5;
  const auto watched = [] {
    const std::uint64_t before = OtherThreadsWakeUps();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    return OtherThreadsWakeUps() - before;
  };
  EXPECT_LE(watched(), MostWakeUps) << "with no voice";
  auto voice = device->CreateVoice({2, 22050, 16}, kTone.data(), 2205 * 4);  // 100 ms
  EXPECT_LE(watched(), MostWakeUps) << "with a voice that does not play";
  voice->Play(false);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (voice->IsPlaying() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_FALSE(voice->IsPlaying()) << "a voice started while the device rested was not mixed";
  EXPECT_LE(watched(), MostWakeUps) << "after the voice ended";
}

}  // namespace
}  // namespace Kestrune::Audio
