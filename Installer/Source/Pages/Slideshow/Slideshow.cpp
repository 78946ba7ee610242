/*
 * Decides what a page's timed parts do at a given moment: which slide shows, where a gliding
 * picture stands, and when a program starts or the installer quits. No clock is read here; the
 * caller passes the time in, and each part compares it with a time or delay it kept. Slide changes
 * by pacing and by button both end in Show, which restarts the pacing, while LaunchOnLoad steps
 * through its Launch states from Tick.
 */
#include "Installer/Source/Pages/Slideshow/Slideshow.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace Kestrune::Installer {

// slides_ is declared first, so caption_ reads the vector after the move. Slide 0 is neither
// restarted nor given the caption volume here, as Show does for later slides.
Slideshow::Slideshow(std::vector<Slide> slides, SlideshowSettings settings, RandomPick pick)
    : slides_(std::move(slides)), settings_(settings), pick_(std::move(pick)), caption_(slides_.front().caption) {}

bool Slideshow::Advance(double t, bool installComplete) {
  if (t - shownAt_ < settings_.pacing) return false;
  // Tested before the finished check, so the last slide waits for its pacing only, not for its
  // caption to end.
  if (!settings_.random && index_ + 1 == slides_.size()) {
    if (!installComplete || completionRequested_) return false;
    completionRequested_ = true;
    return true;
  }
  const SlidePicture* playing = caption_ != nullptr ? caption_ : GetPicture();
  if (!playing->IsFinished()) return false;
  std::size_t next = index_ + 1;
  if (settings_.random) {
    // A random pick may return the same slide, so its picture is stopped before Show restarts it.
    GetPicture()->Stop();
    next = pick_(slides_.size()) % slides_.size();
  }
  Show(next, t, true);
  return false;
}

bool Slideshow::Step(SlideButton button, double t) {
  if (!IsButtonEnabled(button)) return false;
  const std::size_t last = slides_.size() - 1;
  const std::size_t next =
      button == SlideButton::Next ? (index_ == last ? 0 : index_ + 1) : (index_ == 0 ? last : index_ - 1);
  GetPicture()->Stop();
  Show(next, t, false);
  return true;
}

bool Slideshow::IsButtonEnabled(SlideButton button) const {
  if (settings_.wraps) return true;
  return button == SlideButton::Next ? index_ + 1 < slides_.size() : index_ > 0;
}

void Slideshow::Stop() {
  GetPicture()->Stop();
  if (caption_ != nullptr) caption_->Stop();
}

void Slideshow::Show(std::size_t index, double t, bool carryMute) {
  shownAt_ = t;
  index_ = index;
  GetPicture()->Restart();
  SlidePicture* caption = slides_[index].caption;
  // Read before caption_ is replaced, since the mute belongs to the caption being left.
  const bool muted = caption_ != nullptr && caption_->IsMuted();
  // The old caption stops also when the new slide has none, so it never plays on under another slide.
  if (caption_ != nullptr) caption_->Stop();
  caption_ = caption;
  if (caption == nullptr) return;
  if (carryMute && muted) caption->SetMuted(true);
  if (settings_.captionVolume >= 0) caption->SetVolume(settings_.captionVolume);
  caption->Restart();
}

SlideshowFrame PlanSlideshowFrame(bool conflictWait, bool installStarted, bool cancelRequested, bool hasProgressBar,
                                  float progress) {
  SlideshowFrame frame;
  frame.drawn = !conflictWait || installStarted;
  frame.advances = frame.drawn && !cancelRequested && (!hasProgressBar || progress < 1.0f);
  return frame;
}

VsyncFrame StepVsyncGlide(const VsyncGlide& glide, std::uint64_t now, std::uint64_t& createdAt,
                          std::uint64_t& pauseUntil, std::uint32_t processorCount) {
  VsyncFrame frame;
  if (processorCount <= 1) return frame;
  if (now < pauseUntil) {
    // Moving the creation time along through the pause makes the next glide begin at its start
    // instead of partway.
    createdAt = now;
    return frame;
  }
  const std::uint64_t elapsed = now > createdAt ? now - createdAt : 0;
  const auto duration = static_cast<std::uint64_t>(std::max<std::int64_t>(glide.durationMs, 0));
  // The remainder repeats the glide: 1100 ms into a 1000 ms glide gives phase 0.1. The zero test
  // also keeps the modulo from dividing by zero.
  const double phase = duration == 0 ? 0.0 : static_cast<double>(elapsed % duration) / static_cast<double>(duration);
  frame.x = static_cast<int>(std::trunc(glide.startX + phase * (glide.endX - glide.startX)));
  frame.y = static_cast<int>(std::trunc(glide.startY + phase * (glide.endY - glide.startY)));
  if (!glide.viewport.IsEmpty()) {
    const Window::Rect shown{std::max(frame.x, glide.viewport.left), std::max(frame.y, glide.viewport.top),
                             std::min(frame.x + glide.pictureWidth, glide.viewport.right),
                             std::min(frame.y + glide.pictureHeight, glide.viewport.bottom)};
    // Outside its viewport the picture does not show at all.
    if (shown.IsEmpty()) return frame;
    frame.clip = {shown.left - frame.x, shown.top - frame.y, shown.right - frame.x, shown.bottom - frame.y};
  }
  frame.drawn = true;
  // Only a frame drawn in the last 2% of a glide starts the pause; for 1000 ms that means 981 to
  // 999 ms in.
  if (phase > 0.98) pauseUntil = now + static_cast<std::uint64_t>(std::max<std::int64_t>(glide.pauseMs, 0));
  return frame;
}

void LaunchOnLoad::Set(std::string programs, std::string arguments, int delay, int quitDelay, bool quit) {
  launch_ = programs.empty() ? Launch::None : Launch::Waiting;
  programs_ = std::move(programs);
  arguments_ = std::move(arguments);
  delay_ = delay;
  quitDelay_ = std::max(delay, quitDelay);
  quit_ = quit;
}

void LaunchOnLoad::Clear() { Set({}, {}, 0, 0, false); }

void LaunchOnLoad::Tick(double t, LaunchTarget& target) {
  if (launch_ == Launch::Waiting && t >= delay_) {
    // Forgotten before it starts: a failure's box runs a message loop whose ticks must not start it again.
    const std::string programs = std::exchange(programs_, {});
    // While Starting, a nested Tick neither launches nor quits, as both tests below and above ask
    // for other states.
    launch_ = Launch::Starting;
    const bool started = target.Launch(programs, arguments_);
    if (launch_ != Launch::Starting) return;  // the page changed meanwhile
    launch_ = started ? Launch::Started : Launch::Failed;
  }
  if (quit_ && t >= quitDelay_ && (launch_ == Launch::None || launch_ == Launch::Started)) {
    // Cleared first, so a tick that follows or runs inside Quit does not quit a second time.
    Clear();
    target.Quit();
  }
}

double LaunchOnLoad::SecondsToNextStep(double t) const {
  if (launch_ == Launch::Waiting) return std::max(delay_ - t, 0.0);
  if (quit_ && (launch_ == Launch::None || launch_ == Launch::Started)) return std::max(quitDelay_ - t, 0.0);
  return -1;
}

}  // namespace Kestrune::Installer
