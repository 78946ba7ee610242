/*
 * Carries a movie's decoded samples to the process's audio device and lets plain Ogg sounds play
 * through the same movie player. A player asks for the current sound device, opens a stream on it,
 * and its feeder thread then alternates between waiting for a free segment and queueing samples,
 * while the consumed frame count serves as the clock. The stream wrapper adds a stop flag to the
 * audio stream, so a blocked feeder can be ended from another thread.
 */
#include "Installer/Source/Window/Movies/MovieSound.h"

#include <atomic>

#include "Installer/Source/Window/Movies/TheoraPlayer.h"
#include "Installer/Source/Window/Sound/Sound.h"
#include "Source/System/Audio/AudioDevice.h"

namespace Kestrune::Installer {

namespace {

// One second of sound in ten segments: each played segment wakes the feeder for the next.
constexpr std::uint32_t SegmentsPerSecond = 10;
// How long one wait of the feeder lasts before it looks whether it was stopped.
constexpr std::uint32_t FeederWaitMilliseconds = 100;

// A movie's sound as a stream of the process's audio device.
class DeviceSoundStream final : public MovieSoundStream {
 public:
  explicit DeviceSoundStream(std::unique_ptr<Audio::Stream> stream) : stream_(std::move(stream)) {}

  std::size_t GetSegmentFrames() const override { return stream_->GetSegmentFrames(); }
  std::size_t GetSegmentCount() const override { return stream_->GetSegmentCount(); }
  bool WaitForFreeSegment() override {
    while (!stopped_) {
      // Checks the flag again after a successful wait, because Stop may have come while the feeder
      // was blocked; the feeder then gets false instead of a segment to fill.
      if (stream_->WaitForFreeSegment(FeederWaitMilliseconds)) return !stopped_;
    }
    return false;
  }
  void QueueSegment(const std::int16_t* samples, std::size_t frames) override {
    if (frames != 0) stream_->Write(samples, frames);
  }
  void Play() override { stream_->Start(); }
  void Stop() override {
    // The flag is set before the wake, so the woken feeder finds it and leaves its loop; in the
    // other order it could go back to waiting for up to another 100 ms. Nothing clears the flag,
    // so playing again takes a new stream.
    stopped_ = true;
    stream_->Stop();
    stream_->Wake();
  }
  std::uint64_t GetConsumedFrames() const override { return stream_->GetConsumedFrames(); }
  bool HasDrained() const override { return stream_->GetConsumedFrames() >= stream_->GetWrittenFrames(); }
  void SetVolume(int level) override { stream_->SetGain(VolumeOfLevel(level)); }

 private:
  std::unique_ptr<Audio::Stream> stream_;
  std::atomic<bool> stopped_{false};
};

class DeviceMovieSound final : public MovieSoundDevice {
 public:
  std::unique_ptr<MovieSoundStream> OpenStream(int sampleRate, int channels) override {
    Audio::AudioDevice* device = Audio::GetAudioDevice();
    // A rate below 10 would give segments of zero frames, since the division below truncates;
    // 22050 gives 2205 frames per segment. Checking before the casts also keeps negative values
    // from turning into huge unsigned ones.
    if (device == nullptr || sampleRate < static_cast<int>(SegmentsPerSecond) || channels <= 0) return nullptr;
    const auto rate = static_cast<std::uint32_t>(sampleRate);
    std::unique_ptr<Audio::Stream> stream =
        device->CreateStream(static_cast<std::uint32_t>(channels), rate, rate / SegmentsPerSecond, SegmentsPerSecond);
    if (stream == nullptr) return nullptr;
    return std::make_unique<DeviceSoundStream>(std::move(stream));
  }
};

DeviceMovieSound deviceMovieSound;
// Not owned; whoever sets it keeps the device alive while it is chosen.
MovieSoundDevice* chosenMovieSoundDevice = nullptr;

}  // namespace

MovieSoundDevice* GetAudioDeviceMovieSound() { return &deviceMovieSound; }

namespace {

// A player of an Ogg sound as the installer's sounds drive it.
class OggSoundPlayer final : public SoundStreamPlayer {
 public:
  // A file that opens but has only a picture counts as a failure here, so the opener below returns
  // null for it.
  bool Open(const std::string& path) { return player_.Open(path) && player_.HasAudio(); }
  void Update() override { player_.Update(); }
  bool IsFinished() override { return player_.IsFinished(); }
  void Restart() override { player_.Restart(); }
  void Stop() override { player_.Stop(); }
  void SetLooping(bool looping) override { player_.SetLooping(looping); }
  void SetVolume(int level) override { player_.SetVolume(level); }
  void Mute() override { player_.Mute(); }
  void Unmute() override { player_.Unmute(); }

 private:
  TheoraPlayer player_;
};

}  // namespace

MovieSoundDevice* GetMovieSoundDevice() {
  if (chosenMovieSoundDevice != nullptr) return chosenMovieSoundDevice;
  return Audio::GetAudioDevice() != nullptr ? GetAudioDeviceMovieSound() : nullptr;
}

void SetMovieSoundDevice(MovieSoundDevice* device) { chosenMovieSoundDevice = device; }

void RegisterOggSoundPlayer() {
  SetSoundStreamOpener([](const std::string& path) -> std::unique_ptr<SoundStreamPlayer> {
    auto player = std::make_unique<OggSoundPlayer>();
    if (!player->Open(path)) return nullptr;
    return player;
  });
}

}  // namespace Kestrune::Installer
