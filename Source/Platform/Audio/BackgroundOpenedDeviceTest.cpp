// The device opened on a thread of its own: what needs no device goes on while the open is held, the
// first sound waits for it and plays, a failed or late open leaves the silent device, and the device may
// go while the open still runs.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "Source/System/Audio/AudioDevice.h"

namespace Kestrune::Audio {
namespace {

using VoiceKind = VoiceEvent::Kind;
constexpr auto kBound = std::chrono::seconds(30);
const std::vector<std::int16_t> kTone(2205 * 2, 1234);  // 100 ms of stereo at 22050 Hz

// Holds the open until the test lets it go.
class Gate {
 public:
  void Release() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      released_ = true;
    }
    changed_.notify_all();
  }
  void Pass() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return released_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool released_ = false;
};

// The silent device, telling when it goes.
class WatchedDevice final : public AudioDevice {
 public:
  explicit WatchedDevice(std::atomic<bool>* gone) : silent_(MakeSilentAudioDevice()), gone_(gone) {}
  ~WatchedDevice() override { gone_->store(true); }
  std::unique_ptr<Voice> CreateVoice(const PcmFormat& format, const void* samples, std::size_t bytes) override {
    return silent_->CreateVoice(format, samples, bytes);
  }
  std::unique_ptr<Stream> CreateStream(std::uint32_t channels, std::uint32_t rate, std::uint32_t frames,
                                       std::uint32_t count) override {
    return silent_->CreateStream(channels, rate, frames, count);
  }
  void SetMasterGain(std::int32_t gain) override { silent_->SetMasterGain(gain); }
  std::int32_t GetMasterGain() const override { return silent_->GetMasterGain(); }
  AudioClock& GetClock() override { return silent_->GetClock(); }
  SilentAudioDevice& Silent() { return *silent_; }

 private:
  std::unique_ptr<SilentAudioDevice> silent_;
  std::atomic<bool>* gone_;
};

// True when `call` returned within the bound while `gate` held the open (on a thread of its own, so a
// call that waits fails here); the gate is released after.
bool ReturnsWhileHeld(Gate& gate, const std::function<void()>& call) {
  auto done = std::async(std::launch::async, call);
  const bool returned = done.wait_for(kBound) == std::future_status::ready;
  gate.Release();
  return returned;
}

bool PlaysToItsEnd(Voice& voice) {
  const auto deadline = std::chrono::steady_clock::now() + kBound;
  while (voice.IsPlaying() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return !voice.IsPlaying();
}

TEST(BackgroundOpenedDevice, GoesOnWhileTheOpenRunsAndTheFirstSoundWaitsForIt) {
  Gate gate;
  std::atomic<bool> gone{false};
  WatchedDevice* opened = nullptr;
  auto device = OpenAudioDeviceInBackground(
      [&]() -> std::unique_ptr<AudioDevice> {
        gate.Pass();
        auto made = std::make_unique<WatchedDevice>(&gone);
        opened = made.get();
        return made;
      },
      kBound);
  ASSERT_NE(device, nullptr);
  std::unique_ptr<Voice> voice;
  const bool returned = ReturnsWhileHeld(gate, [&] {
    device->SetMasterGain(-300);
    device->GetClock().GetMilliseconds();
    voice = device->CreateVoice({2, 22050, 16}, kTone.data(), kTone.size() * 2 + 1);
  });
  ASSERT_TRUE(returned) << "a call that needs no device waited for the open";
  ASSERT_NE(voice, nullptr);
  EXPECT_EQ(device->GetMasterGain(), -300);
  voice->SetGain(-500);
  voice->Play(false);
  ASSERT_NE(opened, nullptr);
  EXPECT_EQ(opened->GetMasterGain(), -300) << "the gain set before the open was not handed on";
  EXPECT_TRUE(PlaysToItsEnd(*voice));
  std::vector<VoiceKind> kinds;
  for (const VoiceEvent& event : opened->Silent().GetVoiceLog()) kinds.push_back(event.kind);
  EXPECT_EQ(kinds, (std::vector<VoiceKind>{VoiceKind::Created, VoiceKind::Gain, VoiceKind::Play}));
  EXPECT_EQ(voice->GetGain(), -500);
  voice.reset();
  device.reset();
  EXPECT_TRUE(gone.load());
}

TEST(BackgroundOpenedDevice, AFailedOrLateOpenLeavesTheSilentDevice) {
  const struct {
    const char* name;
    bool opens;  // the open gives a device, but only after the bound was reached
  } cases[] = {{"failed", false}, {"late", true}};
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    Gate gate;
    std::atomic<bool> gone{false};
    WatchedDevice* opened = nullptr;
    auto device = OpenAudioDeviceInBackground(
        [&]() -> std::unique_ptr<AudioDevice> {
          if (!test.opens) return nullptr;
          gate.Pass();
          auto made = std::make_unique<WatchedDevice>(&gone);
          opened = made.get();
          return made;
        },
        test.opens ? std::chrono::milliseconds(0) : kBound);
    ASSERT_NE(device, nullptr);
    auto voice = device->CreateVoice({2, 22050, 16}, kTone.data(), kTone.size() * 2);
    ASSERT_NE(voice, nullptr);
    voice->Play(false);
    EXPECT_TRUE(PlaysToItsEnd(*voice)) << "no device consumed the sound";
    gate.Release();
    auto stream = device->CreateStream(2, 22050, 441, 4);
    EXPECT_NE(stream, nullptr);
    stream.reset();
    voice.reset();
    device.reset();
    EXPECT_EQ(gone.load(), test.opens) << "the late device is closed";
    EXPECT_EQ(opened == nullptr, !test.opens);
  }
}

TEST(BackgroundOpenedDevice, GoesWhileTheOpenStillRuns) {
  Gate gate;
  std::atomic<bool> gone{false};
  std::atomic<bool> released{false};
  auto device = OpenAudioDeviceInBackground(
      [&]() -> std::unique_ptr<AudioDevice> {
        gate.Pass();
        return std::make_unique<WatchedDevice>(&gone);
      },
      kBound);
  ASSERT_NE(device, nullptr);
  auto voice = device->CreateVoice({1, 22050, 16}, kTone.data(), 200);
  ASSERT_NE(voice, nullptr);
  std::atomic<bool> releasedBeforeEnd{false};
  auto ended = std::async(std::launch::async, [&] {
    voice.reset();  // never used: no voice is made on the device
    device.reset();
    releasedBeforeEnd.store(released.load());
  });
  released.store(true);
  gate.Release();
  ASSERT_EQ(ended.wait_for(kBound), std::future_status::ready);
  EXPECT_TRUE(releasedBeforeEnd.load()) << "the device went before its open ended";
  EXPECT_TRUE(gone.load()) << "the device the open made was not closed";
}

}  // namespace
}  // namespace Kestrune::Audio
