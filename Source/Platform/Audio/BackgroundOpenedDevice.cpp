// A device opened on a thread of its own: the sound card's open (its driver may look for cards for a
// tenth of a second) runs beside the rest of the start-up. Until the open has ended a voice is a stand-in
// that keeps a copy of its samples and becomes the device's voice at its first call, which waits for the
// open; the master gain is kept and handed on; the clock is this device's own (real time).
#include <condition_variable>
#include <mutex>
#include <vector>

#include "Source/System/Audio/AudioDevice.h"
#include "Source/System/Thread/Thread.h"

namespace Kestrune::Audio {

namespace {

class BackgroundOpenedDevice final : public AudioDevice {
 public:
  BackgroundOpenedDevice(AudioDeviceOpener open, std::chrono::milliseconds bound)
      : open_(std::move(open)), bound_(bound) {}

  bool Start() { return Thread::CreateThread(&OpenerThread, this, &opener_, "AudioOpen"); }

  ~BackgroundOpenedDevice() override {
    clock_.Close();
    Thread::WaitForThread(opener_);
    Thread::ReleaseThread(opener_);
  }

  std::unique_ptr<Voice> CreateVoice(const PcmFormat& format, const void* samples, std::size_t bytes) override;

  std::unique_ptr<Stream> CreateStream(std::uint32_t channels, std::uint32_t sampleRate, std::uint32_t segmentFrames,
                                       std::uint32_t segmentCount) override {
    AudioDevice* device = Wait();
    return device != nullptr ? device->CreateStream(channels, sampleRate, segmentFrames, segmentCount) : nullptr;
  }

  void SetMasterGain(std::int32_t gain) override {
    std::lock_guard<std::mutex> lock(mutex_);
    gain_ = gain;
    if (device_ != nullptr) device_->SetMasterGain(gain);
  }
  std::int32_t GetMasterGain() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    return gain_;
  }

  AudioClock& GetClock() override { return clock_; }

  // True once the open has ended (or was given up).
  bool HasEnded() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return ended_;
  }

  // The device once the open has ended; after `bound_` of waiting the open is given up and the silent
  // device stands in. Null when there is none at all.
  AudioDevice* Wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!openEnded_.wait_for(lock, bound_, [this] { return ended_; })) {
      abandoned_ = true;
      UseLocked(MakeSilentAudioDevice());
    }
    return device_;
  }

 private:
  static std::int32_t OpenerThread(void* device) {
    static_cast<BackgroundOpenedDevice*>(device)->Open();
    return 0;
  }

  void Open() {
    std::unique_ptr<AudioDevice> opened = open_();
    if (opened == nullptr) opened = MakeSilentAudioDevice();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!abandoned_) UseLocked(std::move(opened));
    }
    openEnded_.notify_all();
    // A device that came too late closes here, outside the lock.
  }

  void UseLocked(std::unique_ptr<AudioDevice> device) {
    owned_ = std::move(device);
    device_ = owned_.get();
    if (device_ != nullptr) device_->SetMasterGain(gain_);
    ended_ = true;
  }

  AudioDeviceOpener open_;
  std::chrono::milliseconds bound_;
  Thread::ThreadRecord* opener_ = nullptr;
  AudioClock clock_;
  mutable std::mutex mutex_;
  std::condition_variable openEnded_;
  bool ended_ = false;
  bool abandoned_ = false;
  std::int32_t gain_ = kFullGain;
  std::unique_ptr<AudioDevice> owned_;
  AudioDevice* device_ = nullptr;
};

// A voice made before the open ended: at its first call it waits for the device and makes the voice
// there; when the device has none (no device, or no room) it stays a stopped voice.
class LateVoice final : public Voice {
 public:
  LateVoice(BackgroundOpenedDevice& device, const PcmFormat& format, const void* samples, std::size_t bytes)
      : device_(device),
        format_(format),
        samples_(static_cast<const std::uint8_t*>(samples), static_cast<const std::uint8_t*>(samples) + bytes) {}

  void Play(bool loop) override {
    if (Voice* voice = Get()) voice->Play(loop);
  }
  void Stop() override {
    if (Voice* voice = Get()) voice->Stop();
  }
  void Rewind() override {
    if (Voice* voice = Get()) voice->Rewind();
  }
  bool IsPlaying() const override {
    const Voice* voice = Get();
    return voice != nullptr && voice->IsPlaying();
  }
  void SetGain(std::int32_t gain) override {
    if (Voice* voice = Get()) voice->SetGain(gain);
  }
  std::int32_t GetGain() const override {
    const Voice* voice = Get();
    return voice != nullptr ? voice->GetGain() : kFullGain;
  }
  std::unique_ptr<Voice> Duplicate() override {
    Voice* voice = Get();
    return voice != nullptr ? voice->Duplicate() : nullptr;
  }
  std::uint32_t GetId() const override {
    const Voice* voice = Get();
    return voice != nullptr ? voice->GetId() : 0;
  }

 private:
  Voice* Get() const {
    std::call_once(made_, [this] {
      if (AudioDevice* device = device_.Wait()) voice_ = device->CreateVoice(format_, samples_.data(), samples_.size());
      samples_ = {};
    });
    return voice_.get();
  }

  BackgroundOpenedDevice& device_;
  PcmFormat format_;
  mutable std::vector<std::uint8_t> samples_;
  mutable std::once_flag made_;
  mutable std::unique_ptr<Voice> voice_;
};

std::unique_ptr<Voice> BackgroundOpenedDevice::CreateVoice(const PcmFormat& format, const void* samples,
                                                           std::size_t bytes) {
  if (HasEnded()) {
    AudioDevice* device = Wait();
    return device != nullptr ? device->CreateVoice(format, samples, bytes) : nullptr;
  }
  // What the device would refuse for any state is refused now.
  if (!format.IsSupported() || samples == nullptr || bytes / format.BytesPerFrame() == 0) return nullptr;
  const std::size_t whole = bytes - bytes % format.BytesPerFrame();
  return std::make_unique<LateVoice>(*this, format, samples, whole);
}

}  // namespace

std::unique_ptr<AudioDevice> OpenAudioDeviceInBackground(AudioDeviceOpener open, std::chrono::milliseconds bound) {
  auto device = std::make_unique<BackgroundOpenedDevice>(std::move(open), bound);
  if (!device->Start()) return nullptr;
  return device;
}

}  // namespace Kestrune::Audio
