// Sound devices for the movie tests: a silent one whose streams consume only when the test says so (on
// the test's clock) and record every sample they consume and every volume they were given, and a
// watcher over another device that lets a test wait for the feeder.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "Installer/Source/Window/Movies/MovieSound.h"

namespace Kestrune::Installer::Testing {

class RecordingSoundStream final : public MovieSoundStream {
 public:
  RecordingSoundStream(int sampleRate, int channels);

  std::size_t GetSegmentFrames() const override { return segmentFrames_; }
  std::size_t GetSegmentCount() const override { return SegmentCount; }
  bool WaitForFreeSegment() override;
  void QueueSegment(const std::int16_t* samples, std::size_t frames) override;
  void Play() override;
  void Stop() override;
  std::uint64_t GetConsumedFrames() const override;
  bool HasDrained() const override;
  void SetVolume(int level) override;

  // Consumes up to `frames` queued frames, as a device playing for that long would; nothing before Play.
  void Consume(std::size_t frames);
  // Waits (bounded) until the feeder has filled the ring again, or sent its last segment, or stopped.
  bool WaitUntilFilled();
  // Every sample consumed, interleaved; every volume set, in order.
  std::vector<std::int16_t> Recorded() const;
  std::vector<int> Volumes() const;
  int GetSampleRate() const { return sampleRate_; }
  bool IsStopped() const;
  // How often the consumed count was read, and a bounded wait until it was read `count` times.
  std::uint64_t ClockReads() const;
  bool WaitForClockReads(std::uint64_t count);

 private:
  static constexpr std::size_t SegmentCount = 10;
  const int sampleRate_;
  const std::size_t channels_;
  const std::size_t segmentFrames_;
  mutable std::mutex lock_;
  mutable std::condition_variable changed_;
  std::deque<std::vector<std::int16_t>> queued_;
  std::size_t consumedOfFront_ = 0;  // samples of the front segment already consumed
  bool lastQueued_ = false;
  bool playing_ = false;
  bool stopped_ = false;
  std::uint64_t consumedFrames_ = 0;
  mutable std::uint64_t clockReads_ = 0;
  std::vector<std::int16_t> recorded_;
  std::vector<int> volumes_;
};

class RecordingSoundDevice final : public MovieSoundDevice {
 public:
  std::unique_ptr<MovieSoundStream> OpenStream(int sampleRate, int channels) override;
  // The stream opened last (owned by its player); null before the first.
  RecordingSoundStream* LastStream() const { return last_; }
  int StreamsOpened() const { return opened_; }

 private:
  RecordingSoundStream* last_ = nullptr;
  int opened_ = 0;
};

// Passes streams of another device through and lets a test wait until the feeder has filled the ring
// again after the device consumed from it, so a test on a virtual clock never lets the device run dry.
class WatchedSoundDevice final : public MovieSoundDevice {
 public:
  explicit WatchedSoundDevice(MovieSoundDevice* inner) : inner_(inner) {}
  std::unique_ptr<MovieSoundStream> OpenStream(int sampleRate, int channels) override;
  // Waits (bounded) until every consumed segment of the last stream has been queued again, or its last
  // segment was queued, or it stopped. True without a stream.
  bool WaitUntilFilled();

 private:
  class Watched;
  MovieSoundDevice* inner_;
  Watched* last_ = nullptr;
};

}  // namespace Kestrune::Installer::Testing
