/*
 * Lets a test play the part of the sound hardware. The player adds segments to a bounded queue
 * through QueueSegment and blocks in WaitForFreeSegment while it is full; the test moves time on
 * with Consume, which frees slots and wakes the feeder. All waits on a recording stream share one
 * condition variable, so a change that a waiter depends on must notify it. The watcher wraps
 * another device's stream and counts the segments passing through.
 */
#include "Installer/Source/Window/Movies/Test/RecordingSoundDevice.h"

#include <algorithm>
#include <chrono>

namespace Kestrune::Installer::Testing {

// A segment is a tenth of a second, so the full ring holds about one second: at 44100 Hz, ten
// segments of 4410 frames.
RecordingSoundStream::RecordingSoundStream(int sampleRate, int channels)
    : sampleRate_(sampleRate),
      channels_(static_cast<std::size_t>(channels)),
      segmentFrames_(static_cast<std::size_t>(sampleRate) / SegmentCount) {}

bool RecordingSoundStream::WaitForFreeSegment() {
  std::unique_lock<std::mutex> hold(lock_);
  changed_.wait(hold, [this] { return stopped_ || queued_.size() < SegmentCount; });
  return !stopped_;
}

void RecordingSoundStream::QueueSegment(const std::int16_t* samples, std::size_t frames) {
  std::lock_guard<std::mutex> hold(lock_);
  // An empty segment stays out of the queue, since it would keep HasDrained false until another
  // Consume.
  if (frames != 0) queued_.emplace_back(samples, samples + frames * channels_);
  if (frames < segmentFrames_) lastQueued_ = true;
  changed_.notify_all();
}

void RecordingSoundStream::Play() {
  std::lock_guard<std::mutex> hold(lock_);
  playing_ = true;
}

void RecordingSoundStream::Stop() {
  std::lock_guard<std::mutex> hold(lock_);
  playing_ = false;
  stopped_ = true;
  changed_.notify_all();
}

std::uint64_t RecordingSoundStream::GetConsumedFrames() const {
  std::lock_guard<std::mutex> hold(lock_);
  // Counted under the lock and announced, because WaitForClockReads sleeps on the same condition.
  ++clockReads_;
  changed_.notify_all();
  return consumedFrames_;
}

bool RecordingSoundStream::HasDrained() const {
  std::lock_guard<std::mutex> hold(lock_);
  return queued_.empty();
}

void RecordingSoundStream::SetVolume(int level) {
  std::lock_guard<std::mutex> hold(lock_);
  volumes_.push_back(level);
}

// Works in samples, segment by segment: with two channels and 4410-frame segments, Consume(5000)
// wants 10000 samples, takes 8820 from the front and 1180 from the next, and the clock gains 4410
// + 590 frames. If the queue runs dry, the rest of the request is dropped and the clock does not
// count it.
void RecordingSoundStream::Consume(std::size_t frames) {
  std::lock_guard<std::mutex> hold(lock_);
  std::size_t samples = playing_ ? frames * channels_ : 0;
  while (samples != 0 && !queued_.empty()) {
    const std::vector<std::int16_t>& front = queued_.front();
    const std::size_t taken = std::min(samples, front.size() - consumedOfFront_);
    recorded_.insert(recorded_.end(), front.begin() + consumedOfFront_, front.begin() + consumedOfFront_ + taken);
    consumedOfFront_ += taken;
    samples -= taken;
    consumedFrames_ += taken / channels_;
    if (consumedOfFront_ == front.size()) {
      // Only a fully consumed segment frees its slot. The reference front dangles after this.
      queued_.pop_front();
      consumedOfFront_ = 0;
      changed_.notify_all();
    }
  }
}

bool RecordingSoundStream::WaitUntilFilled() {
  std::unique_lock<std::mutex> hold(lock_);
  return changed_.wait_for(hold, std::chrono::seconds(30),
                           [this] { return stopped_ || lastQueued_ || queued_.size() == SegmentCount; });
}

std::vector<std::int16_t> RecordingSoundStream::Recorded() const {
  std::lock_guard<std::mutex> hold(lock_);
  return recorded_;
}

std::vector<int> RecordingSoundStream::Volumes() const {
  std::lock_guard<std::mutex> hold(lock_);
  return volumes_;
}

std::uint64_t RecordingSoundStream::ClockReads() const {
  std::lock_guard<std::mutex> hold(lock_);
  return clockReads_;
}

bool RecordingSoundStream::WaitForClockReads(std::uint64_t count) {
  std::unique_lock<std::mutex> hold(lock_);
  return changed_.wait_for(hold, std::chrono::seconds(30), [this, count] { return clockReads_ >= count; });
}

bool RecordingSoundStream::IsStopped() const {
  std::lock_guard<std::mutex> hold(lock_);
  return stopped_;
}

std::unique_ptr<MovieSoundStream> RecordingSoundDevice::OpenStream(int sampleRate, int channels) {
  auto stream = std::make_unique<RecordingSoundStream>(sampleRate, channels);
  last_ = stream.get();
  ++opened_;
  return stream;
}

// Forwards to the inner stream and counts queued segments under a lock of its own, which the
// test's wait uses.
class WatchedSoundDevice::Watched final : public MovieSoundStream {
 public:
  explicit Watched(std::unique_ptr<MovieSoundStream> inner) : inner_(std::move(inner)) {}
  std::size_t GetSegmentFrames() const override { return inner_->GetSegmentFrames(); }
  std::size_t GetSegmentCount() const override { return inner_->GetSegmentCount(); }
  bool WaitForFreeSegment() override { return inner_->WaitForFreeSegment(); }
  void QueueSegment(const std::int16_t* samples, std::size_t frames) override {
    // Forwarded before counting, so a woken test finds the segment already with the device.
    inner_->QueueSegment(samples, frames);
    std::lock_guard<std::mutex> hold(lock_);
    ++queued_;
    done_ = done_ || frames < GetSegmentFrames();
    changed_.notify_all();
  }
  void Play() override { inner_->Play(); }
  void Stop() override {
    inner_->Stop();
    std::lock_guard<std::mutex> hold(lock_);
    done_ = true;
    changed_.notify_all();
  }
  std::uint64_t GetConsumedFrames() const override { return inner_->GetConsumedFrames(); }
  bool HasDrained() const override { return inner_->HasDrained(); }
  void SetVolume(int level) override { inner_->SetVolume(level); }

  bool WaitUntilFilled() {
    // Total segments that must have been queued since the start: with 10000 frames consumed, 4410
    // per segment and a ring of 10, that is 2 + 10 = 12. A partly consumed segment still holds its
    // slot.
    const std::uint64_t wanted = GetConsumedFrames() / GetSegmentFrames() + GetSegmentCount();
    std::unique_lock<std::mutex> hold(lock_);
    return changed_.wait_for(hold, std::chrono::seconds(30), [&] { return done_ || queued_ >= wanted; });
  }

 private:
  std::unique_ptr<MovieSoundStream> inner_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::uint64_t queued_ = 0;
  bool done_ = false;
};

std::unique_ptr<MovieSoundStream> WatchedSoundDevice::OpenStream(int sampleRate, int channels) {
  std::unique_ptr<MovieSoundStream> inner = inner_->OpenStream(sampleRate, channels);
  // A refusal goes through as null, not wrapped, so the player can notice it.
  if (inner == nullptr) return nullptr;
  auto stream = std::make_unique<Watched>(std::move(inner));
  last_ = stream.get();
  return stream;
}

bool WatchedSoundDevice::WaitUntilFilled() { return last_ == nullptr || last_->WaitUntilFilled(); }

}  // namespace Kestrune::Installer::Testing
