// The installer's one audio device, declared here and defined in Source/Platform/Audio: SDL2 audio (a real
// sound card), a silent device that consumes samples on its clock without a sound card (tests, machines
// without sound), or none. The device plays at 22050 Hz, 16-bit stereo; a callback mixer sums its voices.
//
// A Voice is one sound loaded whole (as a sound buffer); a Stream is a voice fed while it plays, through a
// ring of segments, for movie sound tracks and streamed music. Gains are attenuations in hundredths of a
// decibel: 0 is full level, -10000 (kSilentGain) silence.
//
// Thread safety: every call of a device, voice or stream may be made from any thread. The mixer never
// blocks, never allocates and never waits for a lock a caller can hold: voices and streams talk to it
// through atomics only.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Source/System/Audio/internal/AudioClock.h"

namespace Kestrune::Audio {

inline constexpr std::uint32_t kDeviceSampleRate = 22050;
inline constexpr std::uint32_t kDeviceChannels = 2;
inline constexpr std::int32_t kSilentGain = -10000;
inline constexpr std::int32_t kFullGain = 0;

// Interleaved PCM samples: 8-bit unsigned or 16-bit signed little-endian, 1 or 2 channels.
struct PcmFormat {
  std::uint32_t channels = 0;
  std::uint32_t sampleRate = 0;
  std::uint32_t bitsPerSample = 0;
  bool IsSupported() const;
  std::uint32_t BytesPerFrame() const { return channels * (bitsPerSample / 8); }
};

// One sound loaded whole. It starts stopped at its beginning, at full gain. Destroying it stops it; the
// mixer has let go of its samples when the destructor returns.
class Voice {
 public:
  virtual ~Voice() = default;
  // Plays from the current position; a looping voice starts again at its end, another one stops there
  // and goes back to its beginning.
  virtual void Play(bool loop) = 0;
  // Stops where it is (Play goes on from there).
  virtual void Stop() = 0;
  // Back to the beginning, playing or not.
  virtual void Rewind() = 0;
  // True from Play until Stop or the end of a voice that does not loop.
  virtual bool IsPlaying() const = 0;
  virtual void SetGain(std::int32_t gain) = 0;
  virtual std::int32_t GetGain() const = 0;
  // A second voice over the same samples, stopped at its beginning, with this voice's gain (so a sound
  // can be heard twice at once). Null when the device has no room for another voice.
  virtual std::unique_ptr<Voice> Duplicate() = 0;
  // A number that names the voice in the silent device's log (unique per device).
  virtual std::uint32_t GetId() const = 0;
};

// A voice fed while it plays: `segmentCount` segments of `segmentFrames` frames (16-bit signed
// interleaved, the stream's own channels and rate). The feeder writes a segment into each free one; the
// mixer plays the written segments in order and frees each when it has played it, which wakes the feeder.
// When no written segment is left the stream is silent and its clock stands still.
class Stream {
 public:
  virtual ~Stream() = default;
  std::uint32_t GetSegmentFrames() const { return segmentFrames_; }
  std::uint32_t GetSegmentCount() const { return segmentCount_; }
  std::uint32_t GetChannels() const { return channels_; }
  std::uint32_t GetSampleRate() const { return sampleRate_; }

  // Copies up to one segment of frames into the next free segment. False (nothing written) when none is
  // free or `frames` is 0 or more than a segment. REQUIRES: one feeder at a time.
  virtual bool Write(const std::int16_t* samples, std::size_t frames) = 0;
  // The number of free segments.
  virtual std::uint32_t GetFreeSegments() const = 0;
  // Waits until a segment is free (true) or Wake was called or `milliseconds` (real time) passed.
  virtual bool WaitForFreeSegment(std::uint32_t milliseconds) = 0;
  // Ends a WaitForFreeSegment now (a stop from outside).
  virtual void Wake() = 0;

  // The mixer consumes written segments only between Start and Stop; Stop keeps what is written.
  virtual void Start() = 0;
  virtual void Stop() = 0;
  virtual bool IsStarted() const = 0;
  virtual void SetGain(std::int32_t gain) = 0;
  virtual std::int32_t GetGain() const = 0;
  // Frames (of the stream's rate) written so far, and those the device has played: the movie clock.
  virtual std::uint64_t GetWrittenFrames() const = 0;
  virtual std::uint64_t GetConsumedFrames() const = 0;
  virtual std::uint32_t GetId() const = 0;

 protected:
  Stream(std::uint32_t channels, std::uint32_t sampleRate, std::uint32_t segmentFrames, std::uint32_t segmentCount)
      : channels_(channels), sampleRate_(sampleRate), segmentFrames_(segmentFrames), segmentCount_(segmentCount) {}

 private:
  std::uint32_t channels_;
  std::uint32_t sampleRate_;
  std::uint32_t segmentFrames_;
  std::uint32_t segmentCount_;
};

class AudioDevice {
 public:
  virtual ~AudioDevice() = default;
  // A stopped voice holding a copy of the samples (whole frames of `bytes`). Null when the format is not
  // supported, there are no whole frames, or the device has no room for another voice (64 at once).
  virtual std::unique_ptr<Voice> CreateVoice(const PcmFormat& format, const void* samples, std::size_t bytes) = 0;
  // A stopped, empty stream of 16-bit samples; null for 0 or more than 2 channels, a rate of 0, empty
  // segments, fewer than 2 segments, or no room.
  virtual std::unique_ptr<Stream> CreateStream(std::uint32_t channels, std::uint32_t sampleRate,
                                               std::uint32_t segmentFrames, std::uint32_t segmentCount) = 0;
  // The gain of the whole mix (kFullGain at start).
  virtual void SetMasterGain(std::int32_t gain) = 0;
  virtual std::int32_t GetMasterGain() const = 0;
  // The clock effects on this device are timed by.
  virtual AudioClock& GetClock() = 0;
};

// What the silent device records: every change of a voice or stream, on the device clock.
struct VoiceEvent {
  enum class Kind { Created, Play, PlayLooping, Stop, Rewind, Gain, Destroyed };
  std::uint64_t milliseconds = 0;
  std::uint32_t voice = 0;  // GetId of the voice or stream
  Kind kind = Kind::Created;
  std::int32_t gain = 0;  // the voice's gain after the event (the new one for Gain)
};

// The device without a sound card: it consumes samples as time passes on its clock (real time, or virtual
// after UseVirtualTime) and keeps a log of voice events and, when asked, the mix itself.
class SilentAudioDevice : public AudioDevice {
 public:
  // The clock stands at `start` and moves only through AdvanceClock.
  virtual void UseVirtualTime(std::uint64_t start) = 0;
  // Mixes `milliseconds` of sound (virtual time only; whole device frames, the remainder carried to the
  // next call) and moves the clock on in 1 ms steps, letting the clock's participants settle each step.
  virtual void AdvanceClock(std::uint64_t milliseconds) = 0;
  // Keeps the mix (interleaved stereo 16-bit at the device rate) from now on until StopRecording.
  virtual void StartRecording() = 0;
  virtual void StopRecording() = 0;
  virtual std::vector<std::int16_t> GetRecording() const = 0;
  virtual std::vector<VoiceEvent> GetVoiceLog() const = 0;
  virtual void ClearVoiceLog() = 0;
};

// Null when the thread that consumes in real time cannot start (the error record says why).
std::unique_ptr<SilentAudioDevice> MakeSilentAudioDevice();
// SDL2 audio on its default output (SDL_AUDIODRIVER chooses the driver), or null with the reason in
// *reason when no output can be opened.
std::unique_ptr<AudioDevice> MakeSdlAudioDevice(std::string* reason);

// Makes a device; null when none opens.
using AudioDeviceOpener = std::function<std::unique_ptr<AudioDevice>()>;
// A device opened by `open` on a thread of its own, so the caller goes on meanwhile; when `open` gives
// none, the silent device stands in. Until the open has ended, a voice is made at once and waits for the
// device at its first call, a stream waits when it is made; a wait that reaches `bound` gives the open
// up for the silent device (a device that comes later is closed). The master gain is kept and handed to
// the device; the clock is this device's own, on real time. Destroying it waits for the open to end.
// Null when the thread cannot start.
std::unique_ptr<AudioDevice> OpenAudioDeviceInBackground(AudioDeviceOpener open, std::chrono::milliseconds bound);

// The process's device: null (no sound) until one is installed. REQUIRES: no voice or stream of the
// previous device is alive when another is installed.
AudioDevice* GetAudioDevice();
void SetAudioDevice(AudioDevice* device);

}  // namespace Kestrune::Audio
