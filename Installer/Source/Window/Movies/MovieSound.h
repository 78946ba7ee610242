// Where a movie's sound goes: a streaming voice of the audio device, a ring of segments the player's
// feeder thread fills while the device plays them. The consumption of a segment wakes the feeder; the
// count of sample frames the device has consumed is the movie's clock.
//
// Thread safety: every method may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace Kestrune::Installer {

class MovieSoundStream {
 public:
  virtual ~MovieSoundStream() = default;
  // Sample frames per segment, and segments in the ring.
  virtual std::size_t GetSegmentFrames() const = 0;
  virtual std::size_t GetSegmentCount() const = 0;
  // Blocks until a segment is free; false once the stream is stopped.
  virtual bool WaitForFreeSegment() = 0;
  // Queues interleaved 16-bit samples (at most one segment). A short segment is the last one.
  virtual void QueueSegment(const std::int16_t* samples, std::size_t frames) = 0;
  // Starts playing what is queued; nothing is consumed before.
  virtual void Play() = 0;
  // Stops playing and wakes a waiting feeder.
  virtual void Stop() = 0;
  // Sample frames consumed since Play.
  virtual std::uint64_t GetConsumedFrames() const = 0;
  // True when every queued frame has been consumed.
  virtual bool HasDrained() const = 0;
  // Volume level 0-100.
  virtual void SetVolume(int level) = 0;
};

class MovieSoundDevice {
 public:
  virtual ~MovieSoundDevice() = default;
  // A stopped stream for 16-bit samples at the rate and channel count; null when the device cannot.
  virtual std::unique_ptr<MovieSoundStream> OpenStream(int sampleRate, int channels) = 0;
};

// The device movies play their sound on: the one set, else the process's audio device
// (Audio::GetAudioDevice) when there is one; null without sound, and movies then play their pictures
// alone.
MovieSoundDevice* GetMovieSoundDevice();
// Movie sound on the process's audio device (Audio::GetAudioDevice); its streams are null without one.
MovieSoundDevice* GetAudioDeviceMovieSound();
// Null brings back the process's audio device. REQUIRES: no player is open.
void SetMovieSoundDevice(MovieSoundDevice* device);

// Makes the installer's Ogg sounds (SetSoundStreamOpener) play through movie players.
void RegisterOggSoundPlayer();

}  // namespace Kestrune::Installer
