// What a page shows on its own clock: the slideshow's pacing, its captions and its slide buttons; the
// glide of a vsync picture; the program a page starts some seconds after it was loaded, and the quit
// that follows. The page view owns one of each per page and drives them from its tick and its drawing;
// pictures, captions, programs and the quit are reached through the small interfaces below, so the
// timing can run on the window backend's clock (virtual under tests). Times are seconds since the page
// was loaded, or the backend's milliseconds.
//
// Thread safety: none; UI thread only, like the page view.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "Source/System/Window/Surface.h"

namespace Kestrune::Installer {

// A slide's picture or its caption movie, as the page view holds them.
class SlidePicture {
 public:
  virtual ~SlidePicture() = default;
  // Played to its end (a still picture is finished once drawn).
  virtual bool IsFinished() const = 0;
  virtual void Restart() = 0;
  virtual void Stop() = 0;
  virtual bool IsMuted() const = 0;
  virtual void SetMuted(bool muted) = 0;
  virtual void SetVolume(int volume) = 0;
};

// Named "struct Slide" where it is used: the page widgets name a widget type Slide too.
struct Slide {
  SlidePicture* picture = nullptr;
  SlidePicture* caption = nullptr;  // none for a slide without an image_text
};

struct SlideshowSettings {
  double pacing = 12.0;  // seconds a slide shows at least
  bool random = false;
  bool wraps = false;      // loop_slideshow: the slide buttons go round
  int captionVolume = -1;  // the slide_text widget's volume for every caption; -1 without one
};

enum class SlideButton { Previous, Next };

class Slideshow {
 public:
  // Picks the next slide of a random slideshow: a number below `count`.
  using RandomPick = std::function<std::size_t(std::size_t count)>;

  // Shows slide 0 (its caption the current one) from t = 0. REQUIRES: at least one slide; the pictures
  // outlive the slideshow.
  Slideshow(std::vector<struct Slide> slides, SlideshowSettings settings, RandomPick pick);

  // The drawing's step at t: once the slide has shown for the pacing time and its caption (or, without
  // one, its picture) has finished, the next slide shows; a random show picks any slide, the same one
  // too. A non-random show stays on its last slide; there, once the install is complete, it returns
  // true, which asks for the install-complete page: once only, however often it is called after.
  bool Advance(double t, bool installComplete);
  // A slide button: false, doing nothing, when the button is disabled (at the end of a show that does
  // not wrap); otherwise the show moves one slide, round the end when it wraps, from t on.
  bool Step(SlideButton button, double t);
  // Disabled slide buttons are not drawn and do nothing.
  bool IsButtonEnabled(SlideButton button) const;
  // A cancel stops what plays.
  void Stop();

  std::size_t GetIndex() const { return index_; }
  SlidePicture* GetPicture() const { return slides_[index_].picture; }
  SlidePicture* GetCaption() const { return caption_; }

 private:
  void Show(std::size_t index, double t, bool carryMute);

  std::vector<struct Slide> slides_;
  SlideshowSettings settings_;
  RandomPick pick_;
  std::size_t index_ = 0;
  double shownAt_ = 0;
  SlidePicture* caption_ = nullptr;
  bool completionRequested_ = false;
};

// Whether the page's slideshow is drawn this frame, and whether it advances first: hidden while it
// waits for the install thread (conflict_wait), still once the progress bar is full or after a cancel.
struct SlideshowFrame {
  bool drawn = false;
  bool advances = false;
};
SlideshowFrame PlanSlideshowFrame(bool conflictWait, bool installStarted, bool cancelRequested, bool hasProgressBar,
                                  float progress);

// A vsync widget: a picture gliding from start to end, once per duration, pausing after each glide.
struct VsyncGlide {
  int startX = 0;
  int startY = 0;
  int endX = 0;
  int endY = 0;
  std::int64_t durationMs = 0;  // 0 or less: the picture stays at its start
  std::int64_t pauseMs = 0;
  Window::Rect viewport;  // where the picture may show; empty: anywhere
  int pictureWidth = 0;
  int pictureHeight = 0;
};

struct VsyncFrame {
  bool drawn = false;
  int x = 0;
  int y = 0;
  Window::Rect clip;  // the part of the picture to draw, relative to (x, y); empty: all of it
};

// The glide at `now` for a widget created (or last restarted) at `createdAt`. `pauseUntil` is shared
// by every vsync widget of the process: while `now` is before it nothing glides and `createdAt`
// restarts; the end of a glide sets it. Machines with one processor show no glide.
VsyncFrame StepVsyncGlide(const VsyncGlide& glide, std::uint64_t now, std::uint64_t& createdAt,
                          std::uint64_t& pauseUntil, std::uint32_t processorCount);

// What a page's timed launch starts and stops.
class LaunchTarget {
 public:
  virtual ~LaunchTarget() = default;
  // Starts the first program the comma-separated registry value paths name; false when none started
  // (the failure has been shown to the user, possibly in a box with its own message loop).
  virtual bool Launch(const std::string& programs, const std::string& arguments) = 0;
  virtual void Quit() = 0;
};

// A page's launch_app_on_page_load: the program starts once, `delay` seconds after the page load; with
// `quit`, the installer quits at the quit delay (never before the launch delay), but only after the
// program started, or when the page stored none.
class LaunchOnLoad {
 public:
  void Set(std::string programs, std::string arguments, int delay, int quitDelay, bool quit);
  void Clear();
  void Tick(double t, LaunchTarget& target);
  // Seconds from `t` (since the page load) until a Tick has something to do; negative when nothing is left.
  double SecondsToNextStep(double t) const;

 private:
  enum class Launch { None, Waiting, Starting, Started, Failed };
  std::string programs_;
  std::string arguments_;
  int delay_ = 0;
  int quitDelay_ = 0;
  bool quit_ = false;
  Launch launch_ = Launch::None;
};

}  // namespace Kestrune::Installer
