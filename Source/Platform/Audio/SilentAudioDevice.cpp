// The device without a sound card. On real time a thread of its own consumes the mix: every 10 ms while
// a stream runs (its feeder waits for the room), every 50 ms while only voices play (nobody hears them:
// only their ends are kept in time), and not at all while nothing plays, until a voice or stream starts;
// on virtual time AdvanceClock does, on the caller's thread, before each step of the clock.
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "Source/System/Audio/AudioDevice.h"
#include "Source/System/Audio/Mixer.h"
#include "Source/System/Thread/Thread.h"

namespace Kestrune::Audio {

namespace {

constexpr std::uint64_t kRealTimeTick = 10;
constexpr std::uint64_t kVoicesOnlyTick = 50;

class SilentDevice final : public MixingDevice<SilentAudioDevice>, private VoiceObserver {
 public:
  SilentDevice() : MixingDevice(this) {}

  // Starts the real-time consumer; false when its thread cannot start.
  bool Start() { return Thread::CreateThread(&ConsumerThread, this, &consumer_, "SilentAudio"); }

  ~SilentDevice() override {
    clock_.Close();
    StopRealTime();
  }

  AudioClock& GetClock() override { return clock_; }

  void UseVirtualTime(std::uint64_t start) override {
    StopRealTime();
    clock_.UseVirtualTime(start);
  }

  void AdvanceClock(std::uint64_t milliseconds) override {
    if (!clock_.IsVirtual()) return;
    for (std::uint64_t i = 0; i < milliseconds; ++i) {
      ++virtualMilliseconds_;
      const std::uint64_t due = virtualMilliseconds_ * kDeviceSampleRate / 1000;
      MixFrames(static_cast<std::size_t>(due - virtualFrames_));
      virtualFrames_ = due;
      clock_.Advance(1);
    }
  }

  void StartRecording() override {
    std::lock_guard<std::mutex> lock(mutex_);
    recording_ = true;
    recorded_.clear();
  }
  void StopRecording() override {
    std::lock_guard<std::mutex> lock(mutex_);
    recording_ = false;
  }
  std::vector<std::int16_t> GetRecording() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    return recorded_;
  }
  std::vector<VoiceEvent> GetVoiceLog() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    return log_;
  }
  void ClearVoiceLog() override {
    std::lock_guard<std::mutex> lock(mutex_);
    log_.clear();
  }

 private:
  void OnVoiceEvent(std::uint32_t voice, VoiceEvent::Kind kind, std::int32_t gain) override {
    if (kind == VoiceEvent::Kind::Play || kind == VoiceEvent::Kind::PlayLooping) {
      {
        std::lock_guard<std::mutex> lock(realTimeMutex_);
        started_ = true;
      }
      realTimeStopped_.notify_all();
    }
    VoiceEvent event;
    event.milliseconds = clock_.GetMilliseconds();
    event.voice = voice;
    event.kind = kind;
    event.gain = gain;
    std::lock_guard<std::mutex> lock(mutex_);
    log_.push_back(event);
  }

  void MixFrames(std::size_t frames) {
    if (frames == 0) return;
    scratch_.resize(frames * kDeviceChannels);
    mixer_.Mix(scratch_.data(), frames);
    std::lock_guard<std::mutex> lock(mutex_);
    if (recording_) recorded_.insert(recorded_.end(), scratch_.begin(), scratch_.end());
  }

  static std::int32_t ConsumerThread(void* device) {
    static_cast<SilentDevice*>(device)->ConsumeInRealTime();
    return 0;
  }

  void ConsumeInRealTime() {
    const auto start = std::chrono::steady_clock::now();
    const auto due = [start] {
      const auto elapsed =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
      return static_cast<std::uint64_t>(elapsed.count()) * kDeviceSampleRate / 1000;
    };
    std::uint64_t mixed = 0;
    std::unique_lock<std::mutex> lock(realTimeMutex_);
    while (!stopRealTime_) {
      if (mixer_.WasAudible() || started_) {
        const bool prompt = mixer_.WasAwaited() || started_;
        realTimeStopped_.wait_for(lock, std::chrono::milliseconds(prompt ? kRealTimeTick : kVoicesOnlyTick));
      } else {
        // Nothing can be heard: no mixing until something starts, and the silence meanwhile is not mixed.
        realTimeStopped_.wait(lock, [this] { return stopRealTime_ || started_; });
        mixed = due();
        continue;
      }
      const std::uint64_t now = due();
      // What started is in the mix once some of it was mixed.
      if (now > mixed) started_ = false;
      lock.unlock();
      MixFrames(static_cast<std::size_t>(now - mixed));
      mixed = now;
      lock.lock();
    }
  }

  void StopRealTime() {
    {
      std::lock_guard<std::mutex> lock(realTimeMutex_);
      stopRealTime_ = true;
    }
    realTimeStopped_.notify_all();
    Thread::WaitForThread(consumer_);
    Thread::ReleaseThread(consumer_);
    consumer_ = nullptr;
  }

  AudioClock clock_;
  Thread::ThreadRecord* consumer_ = nullptr;
  std::mutex realTimeMutex_;
  std::condition_variable realTimeStopped_;
  bool stopRealTime_ = false;
  bool started_ = true;                // a voice or stream started since the consumer last looked (the first mix runs)
  std::vector<std::int16_t> scratch_;  // the consumer's: the real-time thread, later AdvanceClock's caller
  std::uint64_t virtualMilliseconds_ = 0;
  std::uint64_t virtualFrames_ = 0;
  mutable std::mutex mutex_;
  bool recording_ = false;
  std::vector<std::int16_t> recorded_;
  std::vector<VoiceEvent> log_;
};

}  // namespace

std::unique_ptr<SilentAudioDevice> MakeSilentAudioDevice() {
  auto device = std::make_unique<SilentDevice>();
  if (!device->Start()) return nullptr;
  return device;
}

}  // namespace Kestrune::Audio
