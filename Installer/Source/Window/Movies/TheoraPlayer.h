// Plays one Ogg movie: a Theora picture, a Vorbis sound, or both. Pages advance it from the frame loop
// with Update. Without sound, Update decodes up to the frame due on the window clock. With sound, the
// player's feeder thread keeps the device's streaming voice filled, and the picture follows the sound
// the device has consumed, so what is seen and what is heard stay together.
//
// The frame is double-buffered: frames are decoded and converted into the back buffer under the
// player's lock (by the feeder or by Update), and Update swaps it to the front, which GetFrame shows.
//
// Thread safety: Update, IsFinished, Restart, Stop, SetLooping and the volume calls may come from any
// thread (an Ogg sound's playback thread drives it while the UI thread stops it); GetFrame and
// GetFrameSize belong to the thread that draws, which must also be the one calling Update.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "Installer/Source/Window/Movies/internal/FrameClock.h"
#include "Installer/Source/Window/Movies/MovieReader.h"
#include "Source/System/Thread/Thread.h"
#include "Installer/Source/Window/Movies/MovieSound.h"

namespace Kestrune::Installer {

class TheoraPlayer {
 public:
  TheoraPlayer() = default;
  ~TheoraPlayer();
  TheoraPlayer(const TheoraPlayer&) = delete;
  TheoraPlayer& operator=(const TheoraPlayer&) = delete;

  // Opens the movie and shows its first frame; its sound goes to GetMovieSoundDevice() when there is
  // one. False when it has no picture and no sound that can be played: the player then stays empty.
  // REQUIRES: called once.
  bool Open(const std::string& path);
  bool Open(std::unique_ptr<MovieSource> source);
  bool HasVideo() const { return hasVideo_; }
  bool HasAudio() const { return hasAudio_; }

  // The shown picture region's size; (0, 0) without a picture.
  std::pair<int, int> GetFrameSize() const;
  // The front frame: width x height opaque B, G, R, A words, rows top-down; null without a picture.
  const std::uint32_t* GetFrame() const;

  // Advances to what is due now (the first call starts the sound); true when the front frame changed.
  bool Update();
  // True when nothing more will change: the end without looping, a stopped sound, or an empty player.
  bool IsFinished() const;
  // From the beginning again, started.
  void Restart();
  // Stops the picture and the sound; Restart plays again.
  void Stop();
  void SetLooping(bool looping) { looping_ = looping; }
  // Level 0-100, heard unless the player or all sound (IsSoundMuted) is muted.
  void SetVolume(int level);
  void Mute();
  void Unmute();

 private:
  enum class RunState { New, Stopped, Started };

  std::vector<std::uint32_t>& Back() { return frames_[1 - front_]; }
  void ShowFirstFrame();
  bool DecodeFramesUpTo(std::uint64_t due);
  void AdvanceVideoToSound();
  bool SwapFrames();
  bool UpdatePicture();
  bool UpdateSound();
  bool StartSound();
  void StopSound();
  void Feed();
  static std::int32_t FeedThread(void* player);
  bool QueueNextSegment(std::vector<std::int16_t>& segment);
  bool SoundEnded() const;
  std::uint64_t SoundClock() const;
  void ApplyVolume();
  void Rewind();

  // Held by the public calls that change the run, so a Stop from one thread and an Update from another
  // never meet halfway; the feeder never takes it.
  mutable std::recursive_mutex control_;
  std::unique_ptr<MovieReader> reader_;
  bool hasVideo_ = false;
  bool hasAudio_ = false;
  VideoFormat format_;
  FrameClock clock_{0, 0};
  RunState runState_ = RunState::New;
  std::atomic<bool> looping_{false};
  bool ended_ = false;
  std::uint64_t startTime_ = 0;  // window clock of frame 0, pictures without sound

  // Guards the reader, the back buffer and what says how far the decode is.
  mutable std::mutex lock_;
  std::vector<std::uint32_t> frames_[2];
  int front_ = 0;
  bool backReady_ = false;
  bool videoEnded_ = false;
  std::uint64_t framesDecoded_ = 0;

  MovieSoundDevice* device_ = nullptr;
  std::unique_ptr<MovieSoundStream> stream_;
  Thread::ThreadRecord* feeder_ = nullptr;  // the thread that keeps the sound's ring filled
  std::atomic<bool> lastQueued_{false};
  std::atomic<int> userVolume_{100};
  std::atomic<int> effectiveVolume_{100};
  std::atomic<bool> volumeDirty_{true};
  std::atomic<bool> muted_{false};
};

}  // namespace Kestrune::Installer
