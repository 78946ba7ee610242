// The slideshow of the page on screen: built from the page's slideshow widget once the page has loaded,
// paced by the frame loop (a finished install's last slide asks for the install-complete page), stepped
// by the slide buttons. The slideshow widget shows the current slide and the caption widget its caption.
//
// Thread safety: UI thread only.
#pragma once

#include <memory>
#include <vector>

#include "Installer/Source/Pages/Slideshow/Slideshow.h"

namespace Kestrune::Installer {

class PageView;

class PageSlideshow {
 public:
  explicit PageSlideshow(PageView& page) : page_(page) {}
  PageSlideshow(const PageSlideshow&) = delete;
  PageSlideshow& operator=(const PageSlideshow&) = delete;

  // Builds the slideshow of the page's slideshow widget (none without one).
  void Build();
  // Stops the slideshow and forgets it, before the page's widgets go: it reaches into their pictures.
  void Clear();
  bool Exists() const { return slideshow_ != nullptr; }
  // Paces the slideshow at `seconds` after the page load.
  void Advance(double seconds);
  // A slide button's step: false, doing nothing, without a slideshow or while the button is disabled.
  bool Step(SlideButton button, double seconds);
  // Disabled slide buttons (at the end of a slideshow that does not wrap) are not drawn.
  bool IsButtonEnabled(SlideButton button) const;
  // The slideshow widget is hidden while the install waits for its conflict check.
  bool IsDrawn() const { return drawn_; }
  // Stops the caption movie the slideshow shows with its current slide (nothing without one).
  void StopCaption();
  // The caption movie follows the global mute.
  void FollowMute(bool muted);

 private:
  // The slideshow widget shows the slideshow's current slide, and the caption widget its caption.
  void ShowCurrentSlide();
  // The caption widget shows the current slide's caption, in the caption's size, or nothing when the slide
  // has none; where the old caption was is drawn again.
  void ShowSlideCaption();

  PageView& page_;
  std::vector<std::unique_ptr<SlidePicture>> pictures_;
  std::unique_ptr<class Slideshow> slideshow_;
  bool drawn_ = true;
};

}  // namespace Kestrune::Installer
