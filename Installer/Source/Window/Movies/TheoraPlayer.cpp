/*
 * Update drives playback: UpdatePicture is timed by the window clock, UpdateSound by the frames
 * the device has consumed, and on either path a due picture passes through DecodeFramesUpTo and
 * SwapFrames. StartSound fills the ring and starts the feeder; Rewind tears the sound down so that
 * a later Update builds it anew. Locks are taken in the order control_, then lock_. The feeder
 * takes only lock_ of the two, so a thread holding control_ may join it, but one holding lock_
 * must not.
 */
#include "Installer/Source/Window/Movies/TheoraPlayer.h"

#include "Installer/Source/Window/Movies/FrameConversion.h"
#include "Installer/Source/Window/Sound/Sound.h"
#include "Source/System/Window/WindowBackend.h"

namespace Kestrune::Installer {

namespace {

std::uint64_t WindowClock() { return Window::GetWindowBackend().GetMilliseconds(); }

}  // namespace

TheoraPlayer::~TheoraPlayer() {
  std::lock_guard<std::recursive_mutex> control(control_);
  StopSound();
}

bool TheoraPlayer::Open(const std::string& path) {
  std::unique_ptr<MovieSource> source = OpenMovieFile(path);
  return source != nullptr && Open(std::move(source));
}

bool TheoraPlayer::Open(std::unique_ptr<MovieSource> source) {
  auto reader = std::make_unique<MovieReader>(std::move(source));
  if (!reader->Open()) return false;
  device_ = GetMovieSoundDevice();
  hasAudio_ = reader->HasAudio() && device_ != nullptr;
  hasVideo_ = reader->HasVideo();
  if (!hasAudio_) reader->LeaveOutAudio();
  if (!hasAudio_ && !hasVideo_) return false;
  // Kept only once something can be played: after a failed Open reader_ stays null, which Update
  // and IsFinished take as an empty player.
  reader_ = std::move(reader);
  if (hasVideo_) {
    format_ = reader_->GetVideoFormat();
    clock_ = FrameClock(format_.frameRateNumerator, format_.frameRateDenominator);
    for (auto& frame : frames_) frame.assign(std::size_t{format_.pictureWidth} * format_.pictureHeight, 0xFF000000u);
    ShowFirstFrame();
  }
  return true;
}

std::pair<int, int> TheoraPlayer::GetFrameSize() const {
  if (!hasVideo_) return {0, 0};
  return {static_cast<int>(format_.pictureWidth), static_cast<int>(format_.pictureHeight)};
}

const std::uint32_t* TheoraPlayer::GetFrame() const { return hasVideo_ ? frames_[front_].data() : nullptr; }

void TheoraPlayer::ShowFirstFrame() {
  {
    std::lock_guard<std::mutex> hold(lock_);
    framesDecoded_ = 0;
    videoEnded_ = false;
    DecodeFramesUpTo(0);
  }
  // SwapFrames takes lock_ itself and that mutex is not recursive, so the scope above must close
  // first.
  SwapFrames();
}

// REQUIRES: lock_. Decodes every frame up to `due` (each is needed for the next) and converts only the
// last into the back buffer. False once the video has ended.
bool TheoraPlayer::DecodeFramesUpTo(std::uint64_t due) {
  th_ycbcr_buffer planes;
  bool decoded = false;
  // framesDecoded_ is also the index of the next frame: at 3 with 5 due, frames 3, 4 and 5 are
  // decoded and it ends at 6; with 2 due, nothing is decoded.
  while (!videoEnded_ && framesDecoded_ <= due) {
    if (reader_->DecodeVideoFrame(planes)) {
      ++framesDecoded_;
      decoded = true;
    } else {
      videoEnded_ = true;
    }
  }
  if (decoded && ConvertFrame(planes, format_, Back().data())) backReady_ = true;
  return !videoEnded_;
}

void TheoraPlayer::AdvanceVideoToSound() {
  std::lock_guard<std::mutex> hold(lock_);
  DecodeFramesUpTo(clock_.DueFrame(SoundClock()));
}

bool TheoraPlayer::SwapFrames() {
  std::lock_guard<std::mutex> hold(lock_);
  if (!backReady_) return false;
  front_ = 1 - front_;
  backReady_ = false;
  return true;
}

bool TheoraPlayer::Update() {
  std::lock_guard<std::recursive_mutex> control(control_);
  if (reader_ == nullptr) return false;
  return hasAudio_ ? UpdateSound() : UpdatePicture();
}

bool TheoraPlayer::UpdatePicture() {
  if (ended_ || runState_ == RunState::Stopped) return false;
  const std::uint64_t now = WindowClock();
  if (runState_ == RunState::New) {
    runState_ = RunState::Started;
    // Time starts at the first Update, not at Open, so a delay between them skips no frames.
    startTime_ = now;
  }
  bool playing = true;
  {
    std::lock_guard<std::mutex> hold(lock_);
    playing = DecodeFramesUpTo(clock_.DueFrame(now - startTime_));
  }
  if (!playing) {
    if (looping_) {
      Rewind();
      return true;
    }
    ended_ = true;
  }
  return SwapFrames();
}

bool TheoraPlayer::UpdateSound() {
  if (stream_ == nullptr) {
    if (runState_ == RunState::Stopped) return false;
    runState_ = RunState::Started;
    if (!StartSound()) {
      // The device took no stream: the picture plays alone on the window clock.
      hasAudio_ = false;
      // Makes UpdatePicture take its start time now.
      runState_ = RunState::New;
      {
        std::lock_guard<std::mutex> hold(lock_);
        reader_->LeaveOutAudio();
      }
      return UpdatePicture();
    }
    return true;
  }
  ApplyVolume();
  if (runState_ == RunState::Stopped) return false;
  if (SoundEnded() && looping_) {
    Rewind();
    runState_ = RunState::Started;
    volumeDirty_ = true;
    // stream_ is null after Rewind, so this call goes on to StartSound. It can lock control_ again
    // because that mutex is recursive.
    return Update();
  }
  // The feeder leaves once the last segment is queued, while much of the ring may still be
  // unheard; from then on only this call moves the picture.
  if (hasVideo_) AdvanceVideoToSound();
  return SwapFrames();
}

bool TheoraPlayer::StartSound() {
  stream_ = device_->OpenStream(reader_->GetSampleRate(), reader_->GetChannels());
  if (stream_ == nullptr) return false;
  volumeDirty_ = true;
  ApplyVolume();
  // The whole ring is filled before the device starts, so the clock starts with the first sample heard.
  std::vector<std::int16_t> segment;
  bool more = true;
  for (std::size_t index = 0; more && index < stream_->GetSegmentCount(); ++index) more = QueueNextSegment(segment);
  stream_->Play();
  if (more && !Thread::CreateThread(&TheoraPlayer::FeedThread, this, &feeder_, "MovieSound")) {
    // Without its feeder the sound would stop with the ring: the picture plays alone.
    stream_->Stop();
    stream_.reset();
    return false;
  }
  return true;
}

void TheoraPlayer::StopSound() {
  // Stopping comes first so that a feeder waiting in WaitForFreeSegment is let go; joining it
  // before that would mean waiting while it feeds the rest of the movie.
  if (stream_ != nullptr) stream_->Stop();
  if (feeder_ != nullptr) {
    Thread::WaitForThread(feeder_);
    Thread::ReleaseThread(feeder_);
    feeder_ = nullptr;
  }
}

std::int32_t TheoraPlayer::FeedThread(void* player) {
  static_cast<TheoraPlayer*>(player)->Feed();
  return 0;
}

void TheoraPlayer::Feed() {
  std::vector<std::int16_t> segment;
  while (stream_->WaitForFreeSegment()) {
    if (!QueueNextSegment(segment)) return;
    if (hasVideo_) AdvanceVideoToSound();
  }
}

// Decodes and queues one segment; false when it was the last (short) one.
bool TheoraPlayer::QueueNextSegment(std::vector<std::int16_t>& segment) {
  const std::size_t wanted = stream_->GetSegmentFrames();
  segment.clear();
  std::size_t frames = 0;
  {
    std::lock_guard<std::mutex> hold(lock_);
    frames = reader_->DecodeAudio(segment, wanted);
  }
  if (frames < wanted) lastQueued_ = true;
  // Queued even with zero frames: a sound of exactly three segments ends with an empty fourth, and
  // the short count marks the end for the stream.
  stream_->QueueSegment(segment.data(), frames);
  return frames == wanted;
}

// An empty queue alone may just mean a late feeder, so the last segment must have been queued as
// well.
bool TheoraPlayer::SoundEnded() const { return stream_ != nullptr && lastQueued_ && stream_->HasDrained(); }

std::uint64_t TheoraPlayer::SoundClock() const {
  // Milliseconds, multiplied before dividing to keep the fraction: 66150 frames at 44100 Hz give
  // 1500, not 1000.
  return stream_->GetConsumedFrames() * 1000 / static_cast<std::uint64_t>(reader_->GetSampleRate());
}

void TheoraPlayer::ApplyVolume() {
  // The flag is cleared before the level is read, so a change made meanwhile sets it again and is
  // applied by a later Update. Without a stream it stays set.
  if (stream_ == nullptr || !volumeDirty_.exchange(false)) return;
  stream_->SetVolume(muted_ || IsSoundMuted() ? 0 : effectiveVolume_.load());
}

bool TheoraPlayer::IsFinished() const {
  std::lock_guard<std::recursive_mutex> control(control_);
  if (reader_ == nullptr || ended_) return true;
  if (!hasAudio_) return !hasVideo_;
  if (stream_ == nullptr) return false;
  return runState_ == RunState::Stopped || (SoundEnded() && !looping_);
}

void TheoraPlayer::Rewind() {
  // The feeder must be joined first, as it may still be using the stream and the reader that are
  // reset below.
  StopSound();
  stream_.reset();
  lastQueued_ = false;
  ended_ = false;
  startTime_ = WindowClock();
  {
    std::lock_guard<std::mutex> hold(lock_);
    backReady_ = false;
    if (!reader_->Open()) {
      ended_ = true;
      return;
    }
  }
  if (hasVideo_) ShowFirstFrame();
}

void TheoraPlayer::Restart() {
  std::lock_guard<std::recursive_mutex> control(control_);
  if (reader_ == nullptr) return;
  Rewind();
  runState_ = RunState::Started;
  volumeDirty_ = true;
  Update();
}

void TheoraPlayer::Stop() {
  std::lock_guard<std::recursive_mutex> control(control_);
  runState_ = RunState::Stopped;
  StopSound();
}

void TheoraPlayer::SetVolume(int level) {
  // Remembered even while muted: SetVolume(40) on a muted player leaves the effective level at 0,
  // and Unmute then brings 40.
  userVolume_ = level;
  if (muted_ || IsSoundMuted()) return;
  effectiveVolume_ = level;
  volumeDirty_ = true;
}

void TheoraPlayer::Mute() {
  muted_ = true;
  effectiveVolume_ = 0;
  volumeDirty_ = true;
}

void TheoraPlayer::Unmute() {
  muted_ = false;
  effectiveVolume_ = userVolume_.load();
  volumeDirty_ = true;
}

}  // namespace Kestrune::Installer
