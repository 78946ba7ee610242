/*
 * Sums voices and streams into 16-bit stereo at the device rate. Samples are converted to that
 * rate before the mixer sees them, once for a voice and at each Write for a stream, so a mixing
 * pass only adds scaled frames to a float sum, applies the master gain and clamps. Each voice or
 * stream owns a channel through a ChannelRegistration, which enters it in a table of atomic
 * pointers and takes it out again. The table, the channels' atomics and the pass counter are all
 * that callers and the mixing thread share.
 */
#include "Source/System/Audio/Mixer.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

namespace Kestrune::Audio {

namespace {

// One frame in the resampler's fixed-point positions: whole frames in the upper 32 bits, the
// fraction in the lower 32.
constexpr std::uint64_t kFixedOne = std::uint64_t{1} << 32;

// Frames of any supported format as 16-bit samples of the same rate and channels.
std::vector<std::int16_t> ToSixteenBit(const PcmFormat& format, const void* samples, std::size_t frames) {
  const std::size_t count = frames * format.channels;
  std::vector<std::int16_t> out(count);
  const auto* bytes = static_cast<const std::uint8_t*>(samples);
  for (std::size_t i = 0; i < count; ++i) {
    if (format.bitsPerSample == 8) {
      // Unsigned 8-bit samples rest at 128, so 0 becomes -32768, 128 becomes 0 and 255 becomes
      // 32512.
      out[i] = static_cast<std::int16_t>((static_cast<int>(bytes[i]) - 128) * 256);
    } else {
      out[i] = static_cast<std::int16_t>(static_cast<std::uint16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8)));
    }
  }
  return out;
}

}  // namespace

// Gains are hundredths of a decibel, and 20 dB is a factor of ten in amplitude, hence the 2000: a
// gain of -2000 gives 0.1. Values outside the range are held at silence or full level.
float GainFactor(std::int32_t gain) {
  if (gain <= kSilentGain) return 0.0f;
  if (gain >= kFullGain) return 1.0f;
  return static_cast<float>(std::pow(10.0, gain / 2000.0));
}

bool PcmFormat::IsSupported() const {
  return (channels == 1 || channels == 2) && sampleRate > 0 && (bitsPerSample == 8 || bitsPerSample == 16);
}

// The step is how far the input moves for each output frame: 2.0 for 44100 Hz, 0.5 for 11025 Hz.
// Index 0 stands for the frame before the block, so starting at one begins exactly on the first
// input frame. REQUIRES: a rate above 0, as MaxOutputFrames divides by the step.
Resampler::Resampler(std::uint32_t channels, std::uint32_t sampleRate)
    : channels_(channels),
      step_((static_cast<std::uint64_t>(sampleRate) << 32) / kDeviceSampleRate),
      position_(kFixedOne) {}

std::size_t Resampler::MaxOutputFrames(std::size_t frames) const {
  // Positions run up to the input's end (frames + 1 in the fixed scale, plus the carried fraction).
  return static_cast<std::size_t>(((static_cast<unsigned __int128>(frames + 1) << 32) / step_)) + 2;
}

// Interpolates linearly between neighbouring input frames and carries the position and last frame
// over, so blocks join without a gap. At 44100 Hz a first block of 3 frames gives output at
// positions 1 and 3 and leaves position 2; the next block of 3 gives output at 2 only. A very
// short block may give no output at all. `out` must have room for MaxOutputFrames(frames).
std::size_t Resampler::Convert(const std::int16_t* in, std::size_t frames, std::int16_t* out) {
  if (frames == 0) return 0;
  // Index 0 is the last frame of the previous block; a mono source is read for both output
  // channels.
  const auto sampleAt = [&](std::size_t index, std::uint32_t channel) -> std::int32_t {
    const std::uint32_t source = channels_ == 1 ? 0 : channel;
    return index == 0 ? previous_[source] : in[(index - 1) * channels_ + source];
  };
  std::size_t written = 0;
  const std::uint64_t end = static_cast<std::uint64_t>(frames) << 32;
  while (position_ <= end) {
    const std::size_t index = static_cast<std::size_t>(position_ >> 32);
    const std::int64_t fraction = static_cast<std::int64_t>(position_ & (kFixedOne - 1));
    for (std::uint32_t channel = 0; channel < kDeviceChannels; ++channel) {
      const std::int64_t a = sampleAt(index, channel);
      // The index reaches `frames` only when the position equals the end, where the fraction is 0,
      // so the last frame stands in for the next one and nothing past the input is read.
      const std::int64_t b = index < frames ? sampleAt(index + 1, channel) : a;
      out[written * kDeviceChannels + channel] = static_cast<std::int16_t>(a + (((b - a) * fraction) >> 32));
    }
    ++written;
    position_ += step_;
  }
  for (std::uint32_t channel = 0; channel < channels_; ++channel)
    previous_[channel] = in[(frames - 1) * channels_ + channel];
  // Makes the position relative to the next block, whose index 0 is the frame just saved.
  position_ -= end;
  return written;
}

// The part of a voice or stream that the mixing thread works on. Callers change it through atomics
// while a pass may be running.
struct Mixer::Channel {
  explicit Channel(std::uint32_t channelId) : id(channelId) {}
  virtual ~Channel() = default;
  // Adds `frames` device frames of this source, at its gain, to `sum`.
  virtual void MixInto(float* sum, std::size_t frames) = 0;
  // Whether the next mix may add anything (a voice that plays, a stream that runs).
  virtual bool IsAudible() const = 0;
  // Whether someone waits for the mix to take what it holds (a stream's feeder), so that it is mixed promptly.
  virtual bool IsAwaited() const { return false; }

  const std::uint32_t id;
  std::atomic<std::int32_t> gain{kFullGain};
  // The gain as a multiplier, worked out by SetGain so that the mixing pass needs no power
  // function.
  std::atomic<float> factor{1.0f};
};

namespace {

void AddScaled(float* sum, const std::int16_t* samples, std::size_t frames, float factor) {
  for (std::size_t i = 0; i < frames * kDeviceChannels; ++i) sum[i] += samples[i] * factor;
}

// Plays a sound already converted to the device rate. REQUIRES: at least one frame, since a
// looping channel without frames would never leave the loop in MixInto.
struct BufferChannel final : Mixer::Channel {
  BufferChannel(std::uint32_t channelId, std::shared_ptr<const std::vector<std::int16_t>> deviceSamples)
      : Channel(channelId), samples(std::move(deviceSamples)), frames(samples->size() / kDeviceChannels) {}

  bool IsAudible() const override { return playing.load(std::memory_order_acquire); }
  // Copies up to the end of the sound, then wraps or stops. With 100 frames, position 90 and 30
  // wanted, a looping voice adds 10 frames, then 20 from the beginning, and ends at position 20;
  // another one adds 10, stops and goes back to 0. An end that falls exactly on the end of a pass
  // is noticed in the next pass.
  void MixInto(float* sum, std::size_t wanted) override {
    if (!playing.load(std::memory_order_acquire)) return;
    const float gainFactor = factor.load(std::memory_order_relaxed);
    std::size_t start = position.load(std::memory_order_acquire);
    std::size_t at = start;
    std::size_t done = 0;
    while (done < wanted) {
      if (at >= frames) {
        if (!looping.load(std::memory_order_relaxed)) {
          playing.store(false, std::memory_order_release);
          at = 0;
          break;
        }
        at = 0;
      }
      const std::size_t count = std::min(wanted - done, frames - at);
      AddScaled(sum + done * kDeviceChannels, samples->data() + at * kDeviceChannels, count, gainFactor);
      done += count;
      at += count;
    }
    // A Rewind made while this pass ran wins over the pass's own position.
    position.compare_exchange_strong(start, at, std::memory_order_acq_rel);
  }

  // Shared with the voices that Duplicate makes, so the samples live until the last of them goes.
  const std::shared_ptr<const std::vector<std::int16_t>> samples;
  const std::size_t frames;
  std::atomic<std::size_t> position{0};
  std::atomic<bool> playing{false};
  std::atomic<bool> looping{false};
};

// A segment is free while its length is 0; the feeder fills it and then stores its length, the mixer
// plays it and then stores 0.
struct StreamChannel final : Mixer::Channel {
  StreamChannel(std::uint32_t channelId, std::uint32_t channels, std::uint32_t sampleRate, std::uint32_t segmentFrames,
                std::uint32_t count)
      : Channel(channelId),
        resampler(channels, sampleRate),
        capacity(resampler.MaxOutputFrames(segmentFrames)),
        segmentCount(count),
        storage(capacity * kDeviceChannels * count),
        lengths(new std::atomic<std::uint32_t>[count]),
        sourceFrames(new std::uint32_t[count]) {
    for (std::uint32_t i = 0; i < count; ++i) {
      lengths[i].store(0);
      sourceFrames[i] = 0;
    }
  }

  // Every segment takes `capacity` frames of storage however few are filled, so its place does not
  // depend on the other segments.
  std::int16_t* SegmentData(std::uint32_t segment) { return storage.data() + segment * capacity * kDeviceChannels; }

  bool IsAudible() const override { return started.load(std::memory_order_acquire); }
  bool IsAwaited() const override { return IsAudible(); }
  void MixInto(float* sum, std::size_t wanted) override {
    if (!started.load(std::memory_order_acquire)) return;
    const float gainFactor = factor.load(std::memory_order_relaxed);
    std::size_t done = 0;
    while (done < wanted) {
      const std::uint32_t length = lengths[readSegment].load(std::memory_order_acquire);
      if (length == 0) break;  // nothing written: silence, the clock waits
      const std::size_t count = std::min<std::size_t>(wanted - done, length - readOffset);
      AddScaled(sum + done * kDeviceChannels, SegmentData(readSegment) + readOffset * kDeviceChannels, count,
                gainFactor);
      // Counts progress in the stream's own frames as the difference of two rounded-down totals,
      // so rounding never adds up. For 100 source frames that became 201 device frames, a pass
      // that plays 100 counts 49 and the one that plays the other 101 counts 51.
      const std::uint64_t source = sourceFrames[readSegment];
      const std::uint64_t before = source * readOffset / length;
      readOffset += static_cast<std::uint32_t>(count);
      consumed.fetch_add(source * readOffset / length - before, std::memory_order_release);
      done += count;
      if (readOffset == length) {
        readOffset = 0;
        // Storing 0 hands the segment back to the feeder, which may overwrite it at once, so its
        // data and sourceFrames must have been read before this.
        lengths[readSegment].store(0, std::memory_order_release);
        readSegment = (readSegment + 1) % segmentCount;
        freed.notify_one();
      }
    }
  }

  Resampler resampler;  // the feeder's
  // Members are initialised in the order they are declared: capacity needs the resampler, and
  // storage needs capacity.
  const std::size_t capacity;
  const std::uint32_t segmentCount;
  std::vector<std::int16_t> storage;
  std::unique_ptr<std::atomic<std::uint32_t>[]> lengths;
  std::unique_ptr<std::uint32_t[]> sourceFrames;  // written before the length is stored
  std::uint32_t readSegment = 0;                  // the mixer's
  std::uint32_t readOffset = 0;                   // the mixer's
  std::uint32_t writeSegment = 0;                 // the feeder's
  std::atomic<bool> started{false};
  // Frames at the stream's own rate, like `written`, so that the two can be compared.
  std::atomic<std::uint64_t> consumed{0};
  std::atomic<std::uint64_t> written{0};
  // Stays set until a WaitForFreeSegment takes it, so a Wake that comes before the wait is not
  // lost.
  std::atomic<bool> woken{false};
  std::mutex waitMutex;
  std::condition_variable freed;
};

}  // namespace

// Holds a channel in the mixer's table for the life of its voice or stream, and reports its events.
struct ChannelRegistration {
  ChannelRegistration(Mixer& owner, std::unique_ptr<Mixer::Channel> made) : mixer(owner), channel(std::move(made)) {}
  // Detach returns only when no pass can still read the channel; the channel member is freed after
  // this body, so the order holds. A registration that got no place reported no Created and
  // reports no Destroyed.
  ~ChannelRegistration() {
    if (!attached) return;
    mixer.Detach(channel.get());
    Report(VoiceEvent::Kind::Destroyed);
  }
  bool Attach() {
    attached = mixer.Attach(channel.get());
    if (attached) Report(VoiceEvent::Kind::Created);
    return attached;
  }
  // Events come from the calls made on a voice or stream, on the caller's thread. The mixing pass
  // reports nothing, so a voice that runs to its end leaves no Stop event.
  void Report(VoiceEvent::Kind kind) const {
    if (mixer.observer_ != nullptr) mixer.observer_->OnVoiceEvent(channel->id, kind, channel->gain.load());
  }
  void SetGain(std::int32_t gain) {
    channel->gain.store(gain);
    channel->factor.store(GainFactor(gain));
    Report(VoiceEvent::Kind::Gain);
  }
  std::uint32_t NewId() const { return mixer.nextId_.fetch_add(1); }

  Mixer& mixer;
  std::unique_ptr<Mixer::Channel> channel;
  bool attached = false;
};

namespace {

class MixerVoice final : public Voice {
 public:
  // The plain pointer is taken before the channel moves into the registration; this relies on
  // buffer_ being declared before registration_.
  MixerVoice(Mixer& mixer, std::unique_ptr<BufferChannel> channel)
      : buffer_(channel.get()), registration_(mixer, std::move(channel)) {}
  bool Attach() { return registration_.Attach(); }

  void Play(bool loop) override {
    // Set before `playing` is released, so a pass that sees the voice playing also sees this loop
    // setting.
    buffer_->looping.store(loop);
    buffer_->playing.store(true, std::memory_order_release);
    registration_.Report(loop ? VoiceEvent::Kind::PlayLooping : VoiceEvent::Kind::Play);
  }
  void Stop() override {
    buffer_->playing.store(false, std::memory_order_release);
    registration_.Report(VoiceEvent::Kind::Stop);
  }
  void Rewind() override {
    buffer_->position.store(0, std::memory_order_release);
    registration_.Report(VoiceEvent::Kind::Rewind);
  }
  bool IsPlaying() const override { return buffer_->playing.load(std::memory_order_acquire); }
  void SetGain(std::int32_t gain) override { registration_.SetGain(gain); }
  std::int32_t GetGain() const override { return buffer_->gain.load(); }
  std::uint32_t GetId() const override { return buffer_->id; }

  // The copy is attached before it gets its gain, so the observer hears Created at full gain and
  // then Gain. When the table is full, the copy is dropped without an event.
  std::unique_ptr<Voice> Duplicate() override {
    auto copy = std::make_unique<MixerVoice>(registration_.mixer,
                                             std::make_unique<BufferChannel>(registration_.NewId(), buffer_->samples));
    if (!copy->Attach()) return nullptr;
    copy->SetGain(GetGain());
    return copy;
  }

 private:
  BufferChannel* buffer_;
  ChannelRegistration registration_;
};

class MixerStream final : public Stream {
 public:
  // The base class reads the segment count from the channel before the channel is moved into the
  // registration.
  MixerStream(Mixer& mixer, std::uint32_t channels, std::uint32_t sampleRate, std::uint32_t segmentFrames,
              std::unique_ptr<StreamChannel> channel)
      : Stream(channels, sampleRate, segmentFrames, channel->segmentCount),
        stream_(channel.get()),
        registration_(mixer, std::move(channel)) {}
  bool Attach() { return registration_.Attach(); }

  bool Write(const std::int16_t* samples, std::size_t frames) override {
    if (frames == 0 || frames > GetSegmentFrames()) return false;
    const std::uint32_t segment = stream_->writeSegment;
    // Segments are freed in the order they were filled, so when the next one is still in use no
    // other one is free.
    if (stream_->lengths[segment].load(std::memory_order_acquire) != 0) return false;
    const std::size_t length = stream_->resampler.Convert(samples, frames, stream_->SegmentData(segment));
    // Counted before the segment is published, so the consumed count never runs ahead of the
    // written one.
    stream_->written.fetch_add(frames);
    if (length == 0) {
      // Too few frames for one device frame: heard as nothing, and counted as played at once.
      stream_->consumed.fetch_add(frames);
      return true;
    }
    stream_->sourceFrames[segment] = static_cast<std::uint32_t>(frames);
    // This store publishes the segment: the mixer may read it from here on, so the samples and
    // sourceFrames must be complete by now.
    stream_->lengths[segment].store(static_cast<std::uint32_t>(length), std::memory_order_release);
    stream_->writeSegment = (segment + 1) % stream_->segmentCount;
    return true;
  }
  std::uint32_t GetFreeSegments() const override {
    std::uint32_t free = 0;
    for (std::uint32_t i = 0; i < stream_->segmentCount; ++i) {
      if (stream_->lengths[i].load(std::memory_order_acquire) == 0) ++free;
    }
    return free;
  }
  bool WaitForFreeSegment(std::uint32_t milliseconds) override {
    // The mixer wakes the feeder without the lock (it never takes one), so a wake-up can slip between the
    // test and the wait: short waits bound that to a few milliseconds.
    constexpr auto kRecheck = std::chrono::milliseconds(5);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    std::unique_lock<std::mutex> lock(stream_->waitMutex);
    for (;;) {
      // Wake ends one wait only, as the exchange clears the flag; the result still tells whether a
      // segment is free.
      if (stream_->woken.exchange(false)) return GetFreeSegments() > 0;
      if (GetFreeSegments() > 0) return true;
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) return false;
      stream_->freed.wait_for(lock, std::min<std::chrono::steady_clock::duration>(deadline - now, kRecheck));
    }
  }
  void Wake() override {
    stream_->woken.store(true);
    stream_->freed.notify_all();
  }
  void Start() override {
    stream_->started.store(true, std::memory_order_release);
    // VoiceEvent has no kind of its own for streams, so a start is reported as PlayLooping.
    registration_.Report(VoiceEvent::Kind::PlayLooping);
  }
  void Stop() override {
    stream_->started.store(false, std::memory_order_release);
    registration_.Report(VoiceEvent::Kind::Stop);
  }
  bool IsStarted() const override { return stream_->started.load(); }
  void SetGain(std::int32_t gain) override { registration_.SetGain(gain); }
  std::int32_t GetGain() const override { return stream_->gain.load(); }
  std::uint64_t GetWrittenFrames() const override { return stream_->written.load(); }
  std::uint64_t GetConsumedFrames() const override { return stream_->consumed.load(std::memory_order_acquire); }
  std::uint32_t GetId() const override { return stream_->id; }

 private:
  StreamChannel* stream_;
  ChannelRegistration registration_;
};

}  // namespace

Mixer::Mixer(VoiceObserver* observer) : observer_(observer) {
  for (auto& channel : channels_) channel.store(nullptr);
}

Mixer::~Mixer() = default;

// Claims the first empty entry by swapping it from null, so two threads attaching at once cannot
// get the same one. False when the table is full.
bool Mixer::Attach(Channel* channel) {
  for (auto& entry : channels_) {
    Channel* expected = nullptr;
    if (entry.compare_exchange_strong(expected, channel)) return true;
  }
  return false;
}

// REQUIRES: not called from the thread that is mixing, inside a pass; it would wait for itself
// forever.
void Mixer::Detach(Channel* channel) {
  for (auto& entry : channels_) {
    Channel* expected = channel;
    if (entry.compare_exchange_strong(expected, nullptr)) break;
  }
  // A pass that began before the removal may still read the channel: wait for it (a pass is short).
  const std::uint64_t pass = passes_.load();
  // MixChunk adds one before it reads the table and one after, so an odd count means a pass is
  // running. If it reads 7, the wait ends at 8; if it is even, a later pass finds the entry
  // already empty. This relies on the default sequentially consistent order of the table and
  // counter operations.
  if (pass % 2 == 1) {
    while (passes_.load() == pass) std::this_thread::yield();
  }
}

std::unique_ptr<Voice> Mixer::CreateVoice(const PcmFormat& format, const void* samples, std::size_t bytes) {
  if (!format.IsSupported() || samples == nullptr) return nullptr;
  // Bytes after the last whole frame are dropped: 10 bytes of 16-bit stereo, at 4 bytes a frame,
  // are 2 frames.
  const std::size_t frames = bytes / format.BytesPerFrame();
  if (frames == 0) return nullptr;
  const std::vector<std::int16_t> sixteen = ToSixteenBit(format, samples, frames);
  Resampler resampler(format.channels, format.sampleRate);
  auto device = std::make_shared<std::vector<std::int16_t>>(resampler.MaxOutputFrames(frames) * kDeviceChannels);
  // The buffer is made at the upper bound first, then cut to what Convert really wrote.
  device->resize(resampler.Convert(sixteen.data(), frames, device->data()) * kDeviceChannels);
  if (device->empty()) return nullptr;
  auto voice =
      std::make_unique<MixerVoice>(*this, std::make_unique<BufferChannel>(nextId_.fetch_add(1), std::move(device)));
  if (!voice->Attach()) return nullptr;
  return voice;
}

std::unique_ptr<Stream> Mixer::CreateStream(std::uint32_t channels, std::uint32_t sampleRate,
                                            std::uint32_t segmentFrames, std::uint32_t segmentCount) {
  if (channels < 1 || channels > 2 || sampleRate == 0 || segmentFrames == 0 || segmentCount < 2) return nullptr;
  auto channel =
      std::make_unique<StreamChannel>(nextId_.fetch_add(1), channels, sampleRate, segmentFrames, segmentCount);
  auto stream = std::make_unique<MixerStream>(*this, channels, sampleRate, segmentFrames, std::move(channel));
  if (!stream->Attach()) return nullptr;
  return stream;
}

void Mixer::SetMasterGain(std::int32_t gain) {
  masterGain_.store(gain);
  masterFactor_.store(GainFactor(gain));
}

// Works in chunks because MixChunk sums into the one buffer sum_. Each chunk is a pass of its own,
// so Detach waits for one chunk at most, not for the whole request. `out` must hold two samples
// per frame.
void Mixer::Mix(std::int16_t* out, std::size_t frames) {
  while (frames > 0) {
    const std::size_t chunk = std::min(frames, kChunkFrames);
    MixChunk(out, chunk);
    out += chunk * kDeviceChannels;
    frames -= chunk;
  }
}

// REQUIRES: one mixing thread at a time, since sum_ is shared between passes and the odd and even
// counts that Detach reads would lose their meaning.
void Mixer::MixChunk(std::int16_t* out, std::size_t frames) {
  std::fill(sum_.begin(), sum_.begin() + frames * kDeviceChannels, 0.0f);
  passes_.fetch_add(1);
  bool audible = false;
  bool awaited = false;
  for (auto& entry : channels_) {
    Channel* channel = entry.load();
    if (channel == nullptr) continue;
    channel->MixInto(sum_.data(), frames);
    // Asked after mixing, so a voice that stopped during this pass no longer counts as audible.
    audible = audible || channel->IsAudible();
    awaited = awaited || channel->IsAwaited();
  }
  passes_.fetch_add(1);
  // Overwritten by every chunk, so after Mix these tell of the last one.
  audible_ = audible;
  awaited_ = awaited;
  const float master = masterFactor_.load(std::memory_order_relaxed);
  for (std::size_t i = 0; i < frames * kDeviceChannels; ++i) {
    // The limit is applied after the master gain: two samples of 30000 under a master factor of
    // 0.5 give 30000 undistorted, while at full level their 60000 is held at 32767. Without the
    // clamp, converting a value out of range to 16 bits would be undefined.
    const float value = std::nearbyint(sum_[i] * master);
    out[i] = static_cast<std::int16_t>(std::clamp(value, -32768.0f, 32767.0f));
  }
}

}  // namespace Kestrune::Audio
