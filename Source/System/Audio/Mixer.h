// The mixer both audio devices are built on: it makes the voices and streams of a device and sums them
// into the device's output (22050 Hz, 16-bit stereo). Sources of another rate or channel count are
// converted when they are loaded or written (linear interpolation), so Mix only sums.
//
// Thread safety: Mix runs on the device's thread (the sound card's callback) and never blocks, allocates
// or takes a lock; everything else may run on any thread. One Mix at a time.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "Source/System/Audio/AudioDevice.h"

namespace Kestrune::Audio {

// The linear factor of a gain in hundredths of a decibel (0 at kSilentGain or below).
float GainFactor(std::int32_t gain);

// Converts 16-bit interleaved frames of one rate and 1-2 channels into device frames, keeping its place
// between calls so that a stream cut into pieces converts as one.
class Resampler {
 public:
  Resampler(std::uint32_t channels, std::uint32_t sampleRate);
  // The most device frames `frames` input frames can give.
  std::size_t MaxOutputFrames(std::size_t frames) const;
  // Writes the device frames of `frames` input frames to `out` (room for MaxOutputFrames); returns how
  // many it wrote.
  std::size_t Convert(const std::int16_t* in, std::size_t frames, std::int16_t* out);

 private:
  std::uint32_t channels_;
  std::uint64_t step_;      // input frames per device frame, 32.32 fixed point
  std::uint64_t position_;  // of the next device frame; 0 is `previous_`, 1 the first frame of the next call
  std::int16_t previous_[2] = {0, 0};
};

// Receives every change of a voice or stream (the silent device's log), on the thread that made it.
class VoiceObserver {
 public:
  virtual ~VoiceObserver() = default;
  virtual void OnVoiceEvent(std::uint32_t voice, VoiceEvent::Kind kind, std::int32_t gain) = 0;
};

class Mixer {
 public:
  static constexpr std::size_t kMaxChannels = 64;

  explicit Mixer(VoiceObserver* observer = nullptr);
  ~Mixer();
  Mixer(const Mixer&) = delete;
  Mixer& operator=(const Mixer&) = delete;

  // As AudioDevice's. The voices and streams must die before the mixer.
  std::unique_ptr<Voice> CreateVoice(const PcmFormat& format, const void* samples, std::size_t bytes);
  std::unique_ptr<Stream> CreateStream(std::uint32_t channels, std::uint32_t sampleRate, std::uint32_t segmentFrames,
                                       std::uint32_t segmentCount);
  void SetMasterGain(std::int32_t gain);
  std::int32_t GetMasterGain() const { return masterGain_.load(); }

  // Writes `frames` device frames of the mix to `out` (2 samples a frame).
  void Mix(std::int16_t* out, std::size_t frames);
  // False when the last Mix left nothing that can be heard: until a voice or stream starts, mixing adds
  // only silence. The mixing thread's.
  bool WasAudible() const { return audible_; }
  // True when after the last Mix a stream runs, whose feeder waits for the mix to free its segments.
  bool WasAwaited() const { return awaited_; }

  // What the mixer's sources share with it (defined in Mixer.cpp).
  struct Channel;

 private:
  friend struct ChannelRegistration;
  bool Attach(Channel* channel);
  // Removes the channel; when this returns, no Mix touches it any more.
  void Detach(Channel* channel);
  void MixChunk(std::int16_t* out, std::size_t frames);

  VoiceObserver* observer_;
  std::array<std::atomic<Channel*>, kMaxChannels> channels_;
  // Odd while a Mix runs: Detach waits for the pass that may have seen the channel to end.
  std::atomic<std::uint64_t> passes_{0};
  std::atomic<std::int32_t> masterGain_{kFullGain};
  std::atomic<float> masterFactor_{1.0f};
  std::atomic<std::uint32_t> nextId_{1};
  static constexpr std::size_t kChunkFrames = 1024;
  std::array<float, kChunkFrames * kDeviceChannels> sum_{};
  bool audible_ = false;  // the mixing thread's
  bool awaited_ = false;  // the mixing thread's
};

// A device whose voices, streams and master gain are those of its mixer.
template <class Interface>
class MixingDevice : public Interface {
 public:
  explicit MixingDevice(VoiceObserver* observer = nullptr) : mixer_(observer) {}

  std::unique_ptr<Voice> CreateVoice(const PcmFormat& format, const void* samples, std::size_t bytes) override {
    return mixer_.CreateVoice(format, samples, bytes);
  }
  std::unique_ptr<Stream> CreateStream(std::uint32_t channels, std::uint32_t sampleRate, std::uint32_t segmentFrames,
                                       std::uint32_t segmentCount) override {
    return mixer_.CreateStream(channels, sampleRate, segmentFrames, segmentCount);
  }
  void SetMasterGain(std::int32_t gain) override { mixer_.SetMasterGain(gain); }
  std::int32_t GetMasterGain() const override { return mixer_.GetMasterGain(); }

 protected:
  Mixer mixer_;
};

}  // namespace Kestrune::Audio
