/*
 * Connects a slideshow that knows only picture handles and timing to the widgets of the page.
 * Build wraps the slide and caption images, hands the wrappers to the slideshow object and shows
 * its slide; Advance and Step then move that object on, and ShowCurrentSlide copies its index back
 * into the widget and marks what must be redrawn. The slideshow holds raw pointers into pictures_,
 * so the wrappers must outlive it. Advance needs a Build that found slides, while stepping, muting
 * and stopping the caption also work on a page without a slideshow.
 */
#include "Installer/Source/Pages/PageView/internal/PageSlideshow.h"

#include <cstdlib>
#include <string>
#include <utility>

#include "Installer/Source/Engine/InstallerEngine/InstallerEngine.h"
#include "Installer/Source/Flow/InstallFlow/FlowSeams.h"
#include "Installer/Source/Foundation/Conditions/Conditions.h"
#include "Installer/Source/Pages/PageView/PageView.h"
#include "Installer/Source/Window/MainWindow/InstallerWindow.h"

namespace Kestrune::Installer {

namespace {

// A slide's picture or caption movie as the slideshow sees it.
class SlideImage : public SlidePicture {
 public:
  explicit SlideImage(Image& image) : image_(image) {}
  bool IsFinished() const override { return image_.IsFinished(); }
  void Restart() override { image_.Restart(); }
  void Stop() override { image_.Stop(); }
  bool IsMuted() const override { return image_.IsMuted(); }
  void SetMuted(bool muted) override { muted ? image_.Mute() : image_.Unmute(); }
  void SetVolume(int volume) override { image_.SetVolume(volume); }

 private:
  Image& image_;
};

// The count is the divisor and must be above zero; Build returns before it hands this function on
// when there are no slides. A random 17 with 5 slides gives slide 2.
std::size_t PickAnySlide(std::size_t count) { return static_cast<std::size_t>(std::rand()) % count; }

}  // namespace

void PageSlideshow::Build() {
  // The old slideshow goes before the pictures it points to.
  slideshow_.reset();
  pictures_.clear();
  Widget* show = page_.GetSlot(SlotSlideshow);
  if (show == nullptr || show->slideshow.slides.empty()) return;
  const auto picture = [this](Image* image) -> SlidePicture* {
    if (image == nullptr) return nullptr;
    // Each wrapper is allocated on its own, so the pointers given out earlier stay valid while
    // pictures_ grows.
    pictures_.push_back(std::make_unique<SlideImage>(*image));
    return pictures_.back().get();
  };
  std::vector<struct Slide> slides;
  for (Image* image : show->slideshow.slides) {
    const auto caption = show->slideshow.captions.find(image);
    slides.push_back({picture(image), picture(caption != show->slideshow.captions.end() ? caption->second : nullptr)});
  }
  SlideshowSettings settings;
  settings.pacing = show->slideshow.pacing;
  settings.random = show->slideshow.random;
  settings.wraps = show->slideshow.wraps;
  if (const Widget* caption = page_.GetSlot(SlotSlideCaption)) settings.captionVolume = caption->sound.volume;
  slideshow_ = std::make_unique<class Slideshow>(std::move(slides), settings, &PickAnySlide);
  ShowCurrentSlide();
  // ShowCurrentSlide returns early when the widget already shows this slide, and then it places no
  // caption, so the caption is placed here in any case.
  ShowSlideCaption();
}

void PageSlideshow::Clear() {
  if (slideshow_ != nullptr) slideshow_->Stop();
  slideshow_.reset();
  pictures_.clear();
  drawn_ = true;
}

void PageSlideshow::Advance(double seconds) {
  const InstallerEngine& engine = page_.Host().Engine();
  const Widget* bar = page_.GetSlot(SlotProgressBar);
  Widget& show = *page_.GetSlot(SlotSlideshow);
  const SlideshowFrame frame =
      PlanSlideshowFrame(show.slideshow.conflictWait, engine.IsInstallStarted(), engine.IsCancelRequested(),
                         bar != nullptr, bar != nullptr ? bar->progress : 0.0f);
  // Only a change between drawn and hidden needs a redraw; a new slide is marked by
  // ShowCurrentSlide.
  if (frame.drawn != drawn_) {
    drawn_ = frame.drawn;
    page_.MarkDirty(show);
  }
  if (frame.advances && slideshow_->Advance(seconds, page_.Host().PageConditions().Test("InstallComplete"))) {
    CallOnUIThread([](void* host) { static_cast<PageHost*>(host)->Pages().ShowInstallCompletePage(); }, &page_.Host(),
                   false);
  }
  ShowCurrentSlide();
}

void PageSlideshow::StopCaption() {
  if (slideshow_ != nullptr && slideshow_->GetCaption() != nullptr) slideshow_->GetCaption()->Stop();
}

void PageSlideshow::FollowMute(bool muted) {
  if (slideshow_ != nullptr && slideshow_->GetCaption() != nullptr) slideshow_->GetCaption()->SetMuted(muted);
}

void PageSlideshow::ShowCurrentSlide() {
  Widget& show = *page_.GetSlot(SlotSlideshow);
  const auto index = static_cast<std::int32_t>(slideshow_->GetIndex());
  // This runs on each Advance, so an unchanged slide must cost nothing and must not restart the
  // caption's layout. The image is compared too, because the same index can stand for another
  // picture.
  if (show.slideshow.index == index && show.currentImage == show.slideshow.slides[slideshow_->GetIndex()]) return;
  show.slideshow.index = index;
  show.currentImage = show.slideshow.slides[slideshow_->GetIndex()];
  page_.MarkDirty(show);
  ShowSlideCaption();
  for (const auto& widget : page_.GetWidgets()) {
    if (widget->type == PrevSlide || widget->type == NextSlide) page_.MarkDirty(*widget);
  }
}

// Once a cancel is asked for, the caption stopped keeps its place.
void PageSlideshow::ShowSlideCaption() {
  Widget* caption = page_.GetSlot(SlotSlideCaption);
  const Widget& show = *page_.GetSlot(SlotSlideshow);
  if (caption == nullptr || page_.Host().Engine().IsCancelRequested()) return;
  const auto found = show.slideshow.captions.find(show.slideshow.slides[slideshow_->GetIndex()]);
  Image* image = found != show.slideshow.captions.end() ? found->second : nullptr;
  // A slide without a caption gets an empty rectangle at the caption's position.
  const auto [width, height] = image != nullptr ? image->GetSize() : std::pair<int, int>{0, 0};
  const Rect next{caption->position.x, caption->position.y, caption->position.x + width, caption->position.y + height};
  // The old area is joined in before bounds is overwritten, so that a smaller caption still erases
  // a larger one: 200 pixels wide followed by 120 keeps the full 200 to redraw.
  caption->drawnBounds = UnionRects(caption->DrawnOrBounds(), next);
  caption->bounds = next;
  caption->currentImage = image;
  page_.MarkDirty(*caption);
}

bool PageSlideshow::Step(SlideButton button, double seconds) {
  if (slideshow_ == nullptr || !slideshow_->Step(button, seconds)) return false;
  ShowCurrentSlide();
  return true;
}

bool PageSlideshow::IsButtonEnabled(SlideButton button) const {
  return slideshow_ != nullptr && slideshow_->IsButtonEnabled(button);
}

}  // namespace Kestrune::Installer
