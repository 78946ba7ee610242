#include "Installer/Source/Pages/PageView/PageView.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>

#include "Installer/Source/Engine/InstallerData/DataLocator.h"
#include "Installer/Source/Engine/InstallerEngine/InstallerEngine.h"
#include "Installer/Source/Engine/FileList/InstallFolder/InstallPathCheck.h"
#include "Installer/Source/Flow/InstallFlow/FileListLoad.h"
#include "Installer/Source/Flow/InstallFlow/FlowSeams.h"
#include "Installer/Source/Foundation/App/Conditions.h"
#include "Installer/Source/Foundation/MessageLog/MessageLog.h"
#include "Installer/Source/Foundation/Symbols/FormatLocalized.h"
#include "Installer/Source/Foundation/Symbols/SymbolTable.h"
#include "Installer/Source/Foundation/Text/Fields.h"
#include "Installer/Source/Window/MainWindow/InstallerWindow.h"
#include "Installer/Source/Window/Sound/Sound.h"

namespace Kestrune::Installer {

namespace {

// Room between a field's edge and its text.
constexpr int TextEntryMargin = 4;
// Selected text in a field: the system's highlight, whatever the page's colours.
constexpr std::uint32_t TextEntrySelectionColour = 0xFF3399FF;
constexpr std::uint32_t TextEntrySelectedTextColour = 0xFFFFFFFF;

MeasureTextWidth TextEntryMeasure(const Widget& widget) {
  return [&widget](const std::string& text) { return MeasureText(widget.font, text, widget.fontSize).first; };
}
// How far inside a button's edge its focus ring runs.
constexpr int FocusRingInset = 3;

PageLoadFunction pageLoad = nullptr;

std::uint64_t Now() { return Window::GetWindowBackend().GetMilliseconds(); }
std::uint32_t ProcessorCount() { return Window::GetWindowBackend().GetProcessorCount(); }

bool PageLinkAction(Widget& widget);
bool ExitAction(Widget&) {
  PlayClickSound();
  QuitInstaller();
  return true;
}
bool RadioAction(Widget& widget) {
  GetPageView().SelectRadio(GetDelimitedField(widget.data, '/', 0), GetDelimitedField(widget.data, '/', 1));
  PlayClickSound();
  GetPageView().RefreshRadioButtons();
  return true;
}
bool CheckBoxAction(Widget& widget) {
  const std::string option = GetDelimitedField(widget.data, '/', 1);
  PlayClickSound();
  Conditions& conditions = GetConditions();
  widget.selected = !widget.selected;
  widget.currentImage = widget.selected ? widget.GetImage(ImageSelectedSlot) : widget.GetImage(ImageNormal);
  conditions.Set(option, widget.selected);
  conditions.MarkChanged(option);
  conditions.Set("OptionsChanged", true);
  GetPageView().MarkDirty(widget);
  // A page decides what it shows from the conditions when it is built: a box whose page has lines
  // that follow it names that page as its next page, which is built again with the new choice.
  if (widget.nextPage.empty()) return true;
  LoadNextPage(widget);
  return false;
}

std::array<WidgetAction, PathLabel + 1>& Actions() {
  static std::array<WidgetAction, PathLabel + 1> actions = [] {
    std::array<WidgetAction, PathLabel + 1> table{};
    table[PageLink] = &PageLinkAction;
    table[ExitButton] = &ExitAction;
    table[RadioButton] = &RadioAction;
    table[CheckBox] = &CheckBoxAction;
    return table;
  }();
  return actions;
}

// A page link whose page cannot be shown falls back to the first page after the checks, or, during an
// install, stops the install.
bool PageLinkAction(Widget& widget) {
  if (widget.data.empty()) return true;
  InstallerStatus status;
  FindInstallerDataFile(widget.data, status, true);
  if (status.GetLevel() < StatusError) status = LoadPageThroughView(widget.data);
  if (status.GetLevel() < StatusError) {
    PlayClickSound();
    return false;
  }
  ShowLoadFailureBox(status);
  if (GetInstallerEngine().IsInstallRunning()) {
    GetInstallerEngine().RequestCancel();
  } else {
    IgnoreStatus(LoadPageThroughView("InstallerPage.xml"),
                 "the failure that led here was shown; the first page is the last resort");
  }
  return false;
}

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

std::size_t PickAnySlide(std::size_t count) { return static_cast<std::size_t>(std::rand()) % count; }

std::int64_t Area(const Rect& rect) {
  return rect.IsEmpty() ? 0 : static_cast<std::int64_t>(rect.Width()) * rect.Height();
}

}  // namespace

struct PageView::PageRequest {
  std::string name;
  bool wait = false;
  std::mutex lock;
  std::condition_variable served;
  bool done = false;
};

bool CaseInsensitiveLess::operator()(const std::string& a, const std::string& b) const {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) < std::tolower(static_cast<unsigned char>(y));
  });
}

void SetPageLoadFunction(PageLoadFunction load) { pageLoad = load; }
InstallerStatus LoadPageThroughView(std::string_view name) {
  if (pageLoad == nullptr) return ErrorStatus("No page can be loaded here.");
  return pageLoad(name);
}
void SetWidgetAction(WidgetType type, WidgetAction action) { Actions()[type] = action; }

void PlayClickSound() {
  IgnoreStatus(GetFlowSounds().Play("Audio\\PageLink.wav", 40), "a sound that cannot play leaves the page silent");
}
void PlayLinkSound() {
  IgnoreStatus(GetFlowSounds().Play("Audio\\ExternalLink.wav", 40), "a sound that cannot play leaves the page silent");
}

void ShowLoadFailureBox(const InstallerStatus& status) {
  ShowResultBox(status, FormatLocalized("{UnableToLoadData}"), FormatLocalized("{OK}").c_str(), nullptr, 1);
}

bool LoadNextPage(const Widget& widget) {
  if (widget.nextPage.empty()) return true;
  const InstallerStatus status = LoadPageThroughView(widget.nextPage);
  if (status.GetLevel() < StatusWarning) return true;
  ShowLoadFailureBox(status);
  return false;
}

PageView::PageView() {
  dirtyRects_.reserve(64);
}

PageView::~PageView() {
  ProcessPageRequests(true);
  Clear();
}

PageView& GetPageView() {
  static PageView view;
  return view;
}

// --- The frame loop -------------------------------------------------------------------------------------------

bool PageView::Tick() {
  if (!GetInstallerWindow().Exists()) return false;
  // The install thread turns the wait cursor on and off: the pointer shows it at once, not at its next move.
  if (showWaitCursor_.load() != waitCursorShown_) {
    waitCursorShown_ = !waitCursorShown_;
    UpdateCursor(pointerInside_ ? WidgetAt(pointer_) : nullptr, pointerInside_);
  }
  FlushSoundRequests();
  const bool loadsWait = LoadsMustWait();
  if (!loadsWait && !deferred_.empty()) {
    RunDeferred();
  } else if (!loadsWait && !redirect_.empty()) {
    const std::string page = std::move(redirect_);
    redirect_.clear();
    // The page reached so is told about like one reached by a click.
    const InstallerStatus status = LoadPageThroughView(page);
    if (status.GetLevel() >= StatusWarning) ShowLoadFailureBox(status);
  } else if (!loadsWait && ProcessPageRequests(false)) {
    // The new page draws on this tick.
  } else {
    if (IsAnimationAllowed()) AdvanceFrame(SecondsSincePageLoad());
    // The timed launch keeps its time also while the page stands still (an install in the progress
    // dialog). Last: starting the program may show a box whose message loop ticks, or quit, or change
    // the page.
    if (launchTarget_ != nullptr) launch_.Tick(SecondsSincePageLoad(), *launchTarget_);
  }
  if (wholePageDirty_) return true;
  for (const auto& widget : widgets_) {
    if (widget->dirty) return true;
  }
  return false;
}

void PageView::FlushSoundRequests() {
  for (const PageSound& request : std::exchange(soundRequests_, {})) {
    const SoundSettings& sound = request.sound;
    if (request.stop) {
      StopSound(sound.file);
      continue;
    }
    PlaySoundFile(sound.file, {sound.playGlobal, sound.loop, sound.fadeInDelay, sound.fadeInDuration, sound.fadeOutDelay,
                               sound.fadeOutDuration, sound.startVolume, sound.volume, sound.endVolume});
  }
}

bool PageView::LoadsMustWait() const {
  return IsParsing() || IsErrorDialogOpen() || Window::GetWindowBackend().IsInModalLoop();
}

void PageView::RunDeferred() {
  while (!LoadsMustWait() && !deferred_.empty()) {
    for (auto& step : TakeDeferred()) step();
  }
}

double PageView::SecondsSincePageLoad() const { return static_cast<double>(Now() - pageLoadedAt_) / 1000.0; }

void PageView::AdvanceFrame(double seconds) {
  if (slideshow_ != nullptr) AdvanceSlideshow(seconds);
  const bool cancelled = GetInstallerEngine().IsCancelRequested();
  for (const auto& owned : widgets_) {
    Widget& widget = *owned;
    Image* image = widget.currentImage;
    if (image != nullptr && cancelled && widget.type == Slideshow) image->Stop();
    if (widget.type == Vsync) GlideVsync(widget);
    if (image != nullptr && widget.imageKind == KindOnLoad && image->IsFinished()) {
      SetWidgetImage(widget, KindImage);
      MarkDirty(widget);
    } else if (image != nullptr && image->Update()) {
      MarkDirty(widget);
    } else if (GetFadeAlpha(widget, seconds) != widget.alpha) {
      MarkDirty(widget);
    }
  }
}

void PageView::GlideVsync(Widget& widget) {
  // The glides of every vsync widget pause together, across pages too.
  static std::uint64_t pauseUntil = 0;
  if (widget.currentImage == nullptr) return;
  const auto [width, height] = widget.currentImage->GetSize();
  const VsyncGlide glide{widget.startPosition.x, widget.startPosition.y, widget.endPosition.x, widget.endPosition.y,
                         widget.duration, widget.vsyncPause, widget.viewport, width, height};
  const VsyncFrame frame = StepVsyncGlide(glide, Now(), widget.createdAt, pauseUntil, ProcessorCount());
  // DrawImage puts the clip's corner at the position; the bounds are what shows.
  const Rect shown = frame.clip.IsEmpty() ? Rect{0, 0, width, height} : frame.clip;
  const Rect next = frame.drawn ? Rect{frame.x + shown.left, frame.y + shown.top, frame.x + shown.right, frame.y + shown.bottom}
                                : Rect{};
  if (next == widget.bounds && frame.clip == widget.clip) return;
  MarkDirty(widget);
  widget.position = {next.left, next.top};
  widget.bounds = next;
  widget.clip = frame.clip;
}

void PageView::BuildSlideshow() {
  slideshow_.reset();
  slidePictures_.clear();
  Widget* show = slots_[SlotSlideshow];
  if (show == nullptr || show->slides.empty()) return;
  const auto picture = [this](Image* image) -> SlidePicture* {
    if (image == nullptr) return nullptr;
    slidePictures_.push_back(std::make_unique<SlideImage>(*image));
    return slidePictures_.back().get();
  };
  std::vector<struct Slide> slides;
  for (Image* image : show->slides) {
    const auto caption = show->slideCaptions.find(image);
    slides.push_back({picture(image), picture(caption != show->slideCaptions.end() ? caption->second : nullptr)});
  }
  SlideshowSettings settings;
  settings.pacing = show->slidePacing;
  settings.random = show->random;
  settings.wraps = show->slideshowWraps;
  if (const Widget* caption = slots_[SlotSlideCaption]) settings.captionVolume = caption->sound.volume;
  slideshow_ = std::make_unique<class Slideshow>(std::move(slides), settings, &PickAnySlide);
  ShowCurrentSlide();
  ShowSlideCaption();
}

void PageView::AdvanceSlideshow(double seconds) {
  const InstallerEngine& engine = GetInstallerEngine();
  const Widget* bar = slots_[SlotProgressBar];
  const SlideshowFrame frame = PlanSlideshowFrame(slots_[SlotSlideshow]->conflictWait, engine.IsInstallStarted(),
                                                  engine.IsCancelRequested(), bar != nullptr,
                                                  bar != nullptr ? bar->progress : 0.0f);
  if (frame.drawn != slideshowDrawn_) {
    slideshowDrawn_ = frame.drawn;
    MarkDirty(*slots_[SlotSlideshow]);
  }
  if (frame.advances && slideshow_->Advance(seconds, GetConditions().Test("InstallComplete"))) {
    CallOnUIThread([](void*) { GetFlowPages().ShowInstallCompletePage(); }, nullptr, false);
  }
  ShowCurrentSlide();
}

void PageView::StopSlideCaption() {
  if (slideshow_ != nullptr && slideshow_->GetCaption() != nullptr) slideshow_->GetCaption()->Stop();
}

void PageView::ShowCurrentSlide() {
  Widget& show = *slots_[SlotSlideshow];
  const auto index = static_cast<std::int32_t>(slideshow_->GetIndex());
  if (show.slideIndex == index && show.currentImage == show.slides[slideshow_->GetIndex()]) return;
  show.slideIndex = index;
  show.currentImage = show.slides[slideshow_->GetIndex()];
  MarkDirty(show);
  ShowSlideCaption();
  for (const auto& widget : widgets_) {
    if (widget->type == PrevSlide || widget->type == NextSlide) MarkDirty(*widget);
  }
}

// Once a cancel is asked for, the caption stopped keeps its place.
void PageView::ShowSlideCaption() {
  Widget* caption = slots_[SlotSlideCaption];
  const Widget& show = *slots_[SlotSlideshow];
  if (caption == nullptr || GetInstallerEngine().IsCancelRequested()) return;
  const auto found = show.slideCaptions.find(show.slides[slideshow_->GetIndex()]);
  Image* image = found != show.slideCaptions.end() ? found->second : nullptr;
  const auto [width, height] = image != nullptr ? image->GetSize() : std::pair<int, int>{0, 0};
  const Rect next{caption->position.x, caption->position.y, caption->position.x + width, caption->position.y + height};
  caption->drawnBounds = UnionRects(caption->DrawnOrBounds(), next);
  caption->bounds = next;
  caption->currentImage = image;
  MarkDirty(*caption);
}

bool PageView::StepSlideshow(SlideButton button) {
  if (slideshow_ == nullptr || !slideshow_->Step(button, SecondsSincePageLoad())) return false;
  ShowCurrentSlide();
  return true;
}

bool PageView::IsSlideButtonEnabled(SlideButton button) const {
  return slideshow_ != nullptr && slideshow_->IsButtonEnabled(button);
}

std::uint8_t PageView::GetFadeAlpha(const Widget& widget, double seconds) const {
  if (&widget == slots_[SlotCancelButton]) return widget.alpha;
  if (ProcessorCount() <= 1) return 255;
  const double delay = widget.fade.delay;
  const double length = widget.fade.duration;
  const double start = widget.fade.start;
  const double end = widget.fade.end;
  const double cycle = delay + length;
  if (cycle == 0) return 255;
  double d = seconds;
  // Looping needs a finite, positive cycle: anything else would make the time NaN.
  if (widget.fadeLoop && std::isfinite(cycle) && cycle > 0) d = seconds - cycle * std::trunc(seconds / cycle);
  double opacity;
  if (d >= cycle) {
    opacity = end;
  } else if (d <= delay || d == 0) {
    opacity = start;
  } else {
    const double u = (d - delay) / length;
    opacity = start * (1 - u) + end * u;
  }
  if (std::isnan(opacity)) opacity = 1;
  opacity = std::clamp(opacity, 0.0, 1.0);
  return static_cast<std::uint8_t>(opacity * 255);
}

std::uint64_t FrameIntervalMilliseconds(std::uint32_t cores) {
  const std::uint64_t rate = cores >= 6 ? 30 : cores >= 3 ? 15 : cores == 2 ? 10 : 5;
  return 1000 / rate;
}

bool PageView::IsFrameDue(std::uint64_t& lastFrame) const {
  const std::uint64_t now = Now();
  if (now - lastFrame < FrameIntervalMilliseconds(ProcessorCount())) return false;
  lastFrame = now;
  return true;
}

bool PageView::IsAnimationAllowed() {
  InstallerEngine& engine = GetInstallerEngine();
  if (engine.IsExecuting() && !IsFrameDue(tickFrameAt_)) return false;
  return !engine.IsInstallRunning() || GetInstallerProductData().Has("ProgressBarInMainWindow");
}

void MergeDirtyRects(std::vector<Rect>& rects) {
  for (bool merged = true; merged;) {
    merged = false;
    for (std::size_t i = 0; i < rects.size() && !merged; ++i) {
      for (std::size_t j = i + 1; j < rects.size(); ++j) {
        if (RectsIntersect(rects[i], rects[j])) {
          rects[i] = UnionRects(rects[i], rects[j]);
          rects.erase(rects.begin() + static_cast<long>(j));
          merged = true;
          break;
        }
      }
    }
  }
  for (std::size_t i = 0; i < rects.size(); ++i) {
    for (std::size_t j = i + 1; j < rects.size();) {
      const Rect both = UnionRects(rects[i], rects[j]);
      const std::int64_t waste =
          Area(both) - Area(rects[i]) - Area(rects[j]) + Area(IntersectRects(rects[i], rects[j]));
      if (Area(both) / 10 >= waste) {
        rects[i] = both;
        rects.erase(rects.begin() + static_cast<long>(j));
      } else {
        ++j;
      }
    }
  }
}

const std::vector<Rect>& PageView::CollectDirtyRects() {
  dirtyRects_.clear();
  if (wholePageDirty_) {
    dirtyRects_.push_back({0, 0, windowWidth_, windowHeight_});
    for (const auto& widget : widgets_) {
      if (widget->dirty) widget->drawnBounds = widget->bounds;
    }
    return dirtyRects_;
  }
  for (const auto& owned : widgets_) {
    Widget& widget = *owned;
    if (!widget.dirty) continue;
    const Rect covered = widget.drawnBounds.IsEmpty() ? widget.bounds : widget.drawnBounds;
    if (!covered.IsEmpty()) dirtyRects_.push_back(covered);
    if (!widget.bounds.IsEmpty() && widget.bounds != covered) dirtyRects_.push_back(widget.bounds);
    widget.drawnBounds = widget.bounds;
  }
  MergeDirtyRects(dirtyRects_);
  return dirtyRects_;
}

void PageView::ClearDirtyFlags() {
  for (const auto& widget : widgets_) widget->dirty = false;
  wholePageDirty_ = false;
}

void PageView::Draw(Window::Surface& target, const Rect& area) {
  if (GetInstallerEngine().IsExecuting() && !IsFrameDue(drawFrameAt_)) return;
  Image* background = background_.Get();
  if (background == nullptr) return;
  const double seconds = SecondsSincePageLoad();
  target.Fill(area, 0xFF000000);
  DrawImage(target, *background, area.left, area.top, area, 255, false);
  for (const auto& owned : widgets_) {
    Widget& widget = *owned;
    if (!RectsIntersect(widget.ScreenRect(), area)) continue;
    widget.alpha = GetFadeAlpha(widget, seconds);
    if (widget.type == Vsync && ProcessorCount() <= 1) continue;
    if (widget.type == Slideshow && !slideshowDrawn_) continue;
    if ((widget.type == PrevSlide || widget.type == NextSlide) &&
        !IsSlideButtonEnabled(widget.type == NextSlide ? SlideButton::Next : SlideButton::Previous)) {
      continue;
    }
    DrawWidget(target, widget);
    if (&widget == keyFocus_) DrawFocusRing(target, widget);
  }
}

// A dotted line just inside the button's edge, in its hover colour.
void PageView::DrawFocusRing(Window::Surface& target, const Widget& widget) const {
  const Rect screen = widget.ScreenRect();
  const Rect ring{screen.left + FocusRingInset, screen.top + FocusRingInset, screen.right - FocusRingInset,
                  screen.bottom - FocusRingInset};
  if (ring.Width() >= 2 && ring.Height() >= 2) target.FillDottedFrame(ring, widget.colorOver | 0xFF000000);
}

void PageView::DrawWidget(Window::Surface& target, Widget& widget) {
  if (widget.currentImage != nullptr) {
    const auto [width, height] = widget.currentImage->GetSize();
    const Rect whole{0, 0, width, height};
    DrawImage(target, *widget.currentImage, widget.position.x, widget.position.y,
              widget.clip.IsEmpty() ? whole : widget.clip, widget.alpha, false);
  }
  if (!widget.label.empty()) {
    const Point shift = widget.state == StatePressed ? widget.textDepress : Point{};
    const std::uint32_t alpha = static_cast<std::uint32_t>(widget.alpha) << 24;
    DrawTextWithFont(target, widget.font, widget.label, widget.fontSize, widget.textPos.x + shift.x,
                     widget.textPos.y + shift.y, (widget.currentTextColor & 0xFFFFFF) | alpha, 0xFFFFFF | alpha,
                     widget.dropShadow);
  }
  if (widget.textEntry != nullptr) DrawTextEntry(target, widget);
  Image* progressImage = widget.GetImage(ImageProgressSlot);
  if ((widget.type == ProgressBar || widget.type == ProgressBarReplacement) && progressImage != nullptr) {
    const auto [width, height] = progressImage->GetSize();
    const auto part = [&, width = width, height = height](float fraction) {
      return Rect{0, 0, static_cast<int>(static_cast<float>(width) * std::clamp(fraction, 0.0f, 1.0f)), height};
    };
    if (widget.downloadAlpha != 0) {
      DrawImage(target, *progressImage, widget.position.x, widget.position.y, part(widget.progressPeak),
                widget.downloadAlpha, false);
    }
    DrawImage(target, *progressImage, widget.position.x, widget.position.y, part(widget.progress), widget.alpha,
              false);
  }
}

// A field shows what it displays (bullets for a password), its selection, and the caret while it has
// the focus.
void PageView::DrawTextEntry(Window::Surface& target, const Widget& widget) {
  const std::uint32_t colour = widget.color | 0xFF000000;
  const TextEntryLook look{TextEntryMeasure(widget),
                           [&widget](Window::Surface& surface, const std::string& text, int x, int y, std::uint32_t tint) {
                             DrawTextWithFont(surface, widget.font, text, widget.fontSize, x, y, tint, tint, false);
                           },
                           MeasureText(widget.font, "", widget.fontSize).second, colour, TextEntrySelectionColour,
                           TextEntrySelectedTextColour};
  const bool focused = &widget == focusedEntry_;
  const Rect caret = PaintTextEntry(target, TextEntryArea(widget), *widget.textEntry, focused, look);
  if (focused) Window::GetWindowBackend().SetTextInputArea(caret);
}

Rect PageView::TextEntryArea(const Widget& widget) {
  const Rect& place = widget.nativeBounds;
  return {place.left + TextEntryMargin, place.top, std::max(place.right - TextEntryMargin, place.left + TextEntryMargin),
          place.bottom};
}

int PageView::TextEntryX(const Widget& widget, int x) const {
  return x - TextEntryArea(widget).left + widget.textEntry->GetScroll();
}

// --- Pointer and keys ---------------------------------------------------------------------------------------

Widget* PageView::WidgetAt(Point point) const {
  for (auto it = widgets_.rbegin(); it != widgets_.rend(); ++it) {
    const Rect screen = (*it)->ScreenRect();
    if (point.x >= screen.left && point.x < screen.right && point.y >= screen.top && point.y < screen.bottom &&
        IsInteractive(**it)) {
      return it->get();
    }
  }
  return nullptr;
}

Widget* PageView::FindWidgetByKey(std::uint32_t key) const {
  if (key == 0) return nullptr;
  for (const auto& widget : widgets_) {
    if (!IsInteractive(*widget)) continue;
    if (key == Window::KeyEscape ? widget->isEscape
                         : key < 0x80 && widget->hotkey != 0 &&
                               static_cast<std::uint32_t>(std::toupper(static_cast<int>(key))) ==
                                   static_cast<unsigned char>(widget->hotkey)) {
      return widget.get();
    }
  }
  return nullptr;
}

void PageView::UpdatePointer(Point point, bool inside) {
  pointer_ = point;
  pointerInside_ = inside;
  Widget* under = inside ? WidgetAt(point) : nullptr;
  UpdateWidgetStates(under, false);
  UpdateCursor(under, inside);
}

void PageView::OnButtonDown(Point point) {
  UpdatePointer(point, true);
  if (Widget* entry = TextEntryAt(point); entry != focusedEntry_) {
    if (focusedEntry_ != nullptr) MarkDirty(*focusedEntry_);
    focusedEntry_ = entry;
    if (entry != nullptr) MarkDirty(*entry);
  }
  Widget* under = WidgetAt(point);
  const bool changed = slots_[SlotPressed] != under;
  slots_[SlotPressed] = under;
  if (changed) UpdateWidgetStates(under, false);
}

void PageView::OnButtonUp(Point point) {
  UpdatePointer(point, true);
  Widget* under = WidgetAt(point);
  const bool wasPressed = under != nullptr && under == slots_[SlotPressed];
  // A release on another widget than the one pressed activates nothing.
  const bool pageKept = wasPressed ? ActivateWidget(*under) : true;
  slots_[SlotPressed] = nullptr;
  if (wasPressed && pageKept) UpdateWidgetStates(under, false);
}

void PageView::OnPointerLeave() {
  slots_[SlotPressed] = nullptr;
  UpdatePointer({0, 0}, false);
}

void PageView::OnKey(std::uint32_t key) {
  if (Widget* widget = FindWidgetByKey(key); widget != nullptr && ActivateWidget(*widget)) {
    UpdateWidgetStates(widget, true);
  }
  UpdatePointer(pointer_, pointerInside_);
}

bool PageView::OnTextEntryInput(const Window::InputEvent& event) {
  using Kind = Window::InputEvent::Kind;
  const Point point{event.x, event.y};
  switch (event.kind) {
    case Kind::ButtonDown: {
      Widget* entry = event.buttons == Window::ButtonLeft ? TextEntryAt(point) : nullptr;
      if (entry == nullptr) return false;
      OnButtonDown(point);
      entryPointer_.Press(*entry->textEntry, TextEntryX(*entry, event.x), event.clicks,
                          (event.modifiers & Window::ModifierShift) != 0, TextEntryMeasure(*entry));
      MarkDirty(*entry);
      return true;
    }
    case Kind::PointerMove:
      if (focusedEntry_ != nullptr &&
          entryPointer_.Drag(*focusedEntry_->textEntry, TextEntryX(*focusedEntry_, event.x), TextEntryMeasure(*focusedEntry_))) {
        MarkDirty(*focusedEntry_);
      }
      return false;  // the pointer still moves over the page
    case Kind::ButtonUp:
      if (event.buttons == Window::ButtonLeft) entryPointer_.Release();
      return false;
    default: break;
  }
  if (focusedEntry_ == nullptr) return false;
  class TextEntry& entry = *focusedEntry_->textEntry;
  switch (event.kind) {
    case Kind::KeyDown: {
      BackendClipboard clipboard(Window::GetWindowBackend());
      if (HandleTextEntryKey(entry, event, &clipboard)) break;
      // A letter without Control or Alt types into the field (it comes as text), so it is no hotkey.
      const bool plain = (event.modifiers & (Window::ModifierControl | Window::ModifierAlt)) == 0;
      return plain && event.key >= 0x20 && event.key < 0x7F;
    }
    case Kind::TextInput: entry.Insert(event.text); break;
    case Kind::TextEditing: entry.SetComposition(event.text); break;
    default: return false;
  }
  MarkDirty(*focusedEntry_);
  return true;
}

bool PageView::IsFocusable(const Widget& widget) const {
  if (widget.type == TextEntry) return !widget.nativeBounds.IsEmpty();
  if (!IsInteractive(widget) || widget.state == StateDisabled || widget.type == Panel || widget.type == UnnamedPanel ||
      widget.ScreenRect().IsEmpty()) {
    return false;
  }
  if (widget.type == PrevSlide || widget.type == NextSlide) {
    return IsSlideButtonEnabled(widget.type == NextSlide ? SlideButton::Next : SlideButton::Previous);
  }
  return true;
}

void PageView::MoveKeyFocus(bool backwards) {
  const Widget* current = keyFocus_ != nullptr ? keyFocus_ : focusedEntry_;
  const std::size_t count = widgets_.size();
  std::size_t from = count;
  for (std::size_t i = 0; i < count; ++i) {
    if (widgets_[i].get() == current) from = i;
  }
  for (std::size_t step = 1; step <= count; ++step) {
    const std::size_t index = from == count ? (backwards ? count - step : step - 1)
                                            : (backwards ? from + count - step : from + step) % count;
    Widget& next = *widgets_[index];
    if (!IsFocusable(next)) continue;
    for (Widget* old : {keyFocus_, focusedEntry_}) {
      if (old != nullptr) MarkDirty(*old);
    }
    // A text field shows its focus with its caret; a button with its ring.
    keyFocus_ = next.type == TextEntry ? nullptr : &next;
    focusedEntry_ = next.type == TextEntry ? &next : nullptr;
    MarkDirty(next);
    return;
  }
}

bool PageView::OnFocusKey(std::uint32_t key, bool backwards) {
  if (key == Window::KeyTab) {
    MoveKeyFocus(backwards);
    return true;
  }
  const bool press = key == Window::KeyReturn || key == Window::KeyPadEnter || key == Window::KeySpace;
  if (!press || keyFocus_ == nullptr || focusedEntry_ != nullptr || !IsFocusable(*keyFocus_)) return false;
  Widget* widget = keyFocus_;
  if (ActivateWidget(*widget)) UpdateWidgetStates(widget, true);
  UpdatePointer(pointer_, pointerInside_);
  return true;
}

Widget* PageView::TextEntryAt(Point point) const {
  for (const auto& widget : widgets_) {
    const Rect& place = widget->nativeBounds;
    if (widget->type == TextEntry && point.x >= place.left && point.x <= place.right && point.y >= place.top &&
        point.y <= place.bottom) {
      return widget.get();
    }
  }
  return nullptr;
}

void PageView::ReadTextEntries() {
  for (const auto& widget : widgets_) {
    if (widget->type == TextEntry && !widget->boundSymbol.empty()) {
      GetSymbols().Set(widget->boundSymbol, widget->textEntry->GetText());
    }
  }
}

bool PageView::ActivateWidget(Widget& widget) {
  if (IsBusy()) return true;
  ReadTextEntries();
  const WidgetAction action = Actions()[widget.type];
  return action == nullptr || action(widget);
}

void PageView::UpdateWidgetStates(Widget* under, bool fromKey) {
  const bool busy = IsBusy();
  for (const auto& owned : widgets_) {
    Widget& widget = *owned;
    WidgetState next = StateNormal;
    const bool isUnder = &widget == under;
    if (widget.state == StateDisabled) {
      next = StateDisabled;
    } else if (widget.selected) {
      next = StateSelected;
      if (widget.type == CheckBox && isUnder && !busy) next = IsPressed(&widget) ? StateSelectedPressed : StateSelectedHovered;
    } else if (busy) {
      next = StateNormal;
    } else if (isUnder) {
      const bool passive = widget.type == Vsync || widget.type == Slideshow || widget.type == Slide ||
                           widget.type == SlideText || widget.type == XofnText;
      if ((widget.type == SystemButton && widget.command == CommandToggleSound && fromKey) || passive) {
        next = StateNormal;
      } else {
        next = IsPressed(&widget) ? StatePressed : StateHovered;
      }
    }
    if (next == widget.state) continue;
    const bool navigable = widget.type != Slideshow && widget.type != Panel;
    if ((widget.state == StateNormal || widget.state == StateSelected) && navigable) {
      IgnoreStatus(GetFlowSounds().Play("Audio\\Hover.wav", 35), "a sound that cannot play leaves the page silent");
    }
    SetWidgetImage(widget, ImageKindOfState(next));
    widget.currentTextColor = next == StateHovered || next == StateSelectedHovered ? widget.colorOver
                              : next == StatePressed || next == StateSelectedPressed ? widget.colorDown
                                                                                      : widget.color;
    widget.state = next;
    MarkDirty(widget);
  }
}

void PageView::UpdateCursor(const Widget* widget, bool inside) {
  if (!inside) return SetArrowCursor();
  if (showWaitCursor_.load()) return SetWaitCursor();
  for (const Window::CursorId* cursor : {widget != nullptr ? widget->cursor : nullptr, pageCursor_}) {
    if (cursor != nullptr && *cursor != 0) return SetCursorIfAny(cursor);
  }
  SetArrowCursor();
}

namespace {
bool Inside(const Rect& inclusive, Point point) {
  return point.x >= inclusive.left && point.x <= inclusive.right && point.y >= inclusive.top &&
         point.y <= inclusive.bottom;
}
}  // namespace

bool PageView::IsInIconRegion(Point point) const { return mask_ != nullptr && Inside(mask_->iconRegion, point); }
bool PageView::IsInTitlebarRegion(Point point) const {
  return mask_ != nullptr && Inside(mask_->titleRegion, point);
}

// --- What the parser builds -------------------------------------------------------------------------------

void PageView::SetBackground(Image* image) {
  if (image == background_.Get()) return;
  background_.Release();
  background_.Set(image);
  const auto [width, height] = image != nullptr ? image->GetSize() : std::pair<int, int>{DefaultPageWidth, DefaultPageHeight};
  windowWidth_ = width;
  windowHeight_ = height;
  GetInstallerWindow().SetClientSize(width, height);
  wholePageDirty_ = true;
}

void PageView::SetPageCursor(const Window::CursorId* cursor) {
  if (cursor == nullptr) return;
  pageCursor_ = cursor;
  wholePageDirty_ = true;
}

void PageView::SetMask(std::unique_ptr<PageMask> mask) {
  if (mask_ != nullptr && mask_->image != nullptr) mask_->image->Release();
  mask_ = std::move(mask);
}

void PageView::SetLaunchOnPageLoad(std::string program, std::string arguments, int delay, int quitDelay, bool quit) {
  launch_.Set(std::move(program), std::move(arguments), delay, quitDelay, quit);
}

Widget& PageView::AddWidget(std::unique_ptr<Widget> owned) {
  Widget& widget = *owned;
  if (widget.type == TextEntry) widget.textEntry = std::make_unique<class TextEntry>(widget.isPassword);
  widgets_.push_back(std::move(owned));
  ImageKind kind = widget.GetImage(ImageOnLoad) != nullptr ? KindOnLoad : KindImage;
  if (widget.type == CheckBox && widget.selected) kind = KindSelected;
  // An install cannot begin into a folder that fails the install-path check, unless the page says so.
  if (widget.type == BeginInstall && widget.data.find("NoCheckDiskSpace") == std::string::npos &&
      CheckDefaultInstallPath() != InstallPathOk) {
    widget.state = StateDisabled;
    kind = KindDisabled;
  }
  SetWidgetImage(widget, kind);
  widget.currentTextColor = widget.color;
  MarkDirty(widget);
  const auto fill = [&](PageSlot slot) { slots_[slot] = &widget; };
  switch (widget.type) {
    case ProgressBar: fill(SlotProgressBar); break;
    case ProgressBarReplacement: fill(SlotReplacementProgressBar); break;
    case ProgressText: fill(SlotProgressText); break;
    case ProgressTextReplacement: fill(SlotReplacementProgressText); break;
    case PercentText: fill(SlotPercentText); break;
    case PercentTextReplacement: fill(SlotReplacementPercentText); break;
    case XofnText: fill(SlotItemCountText); break;
    case CancelInstall:
      fill(SlotCancelButton);
      redirectAfterInstall_ = widget.redirectAfterInstall;
      break;
    case Slideshow: fill(SlotSlideshow); break;
    case SoundPlay: soundRequests_.push_back({false, widget.sound}); break;
    case SoundStop: soundRequests_.push_back({true, widget.sound}); break;
    case SlideText: fill(SlotSlideCaption); break;
    case InstallingText: installingText_ = &widget; break;
    case SystemButton:
      if (widget.command == CommandClose) fill(SlotCloseButton);
      if (widget.command == CommandToggleSound) fill(SlotSoundToggle);
      break;
    default: break;
  }
  return widget;
}

std::string PageView::GetRadioSelection(const std::string& group) const {
  const auto found = radioChoices_.find(group);
  return found != radioChoices_.end() ? found->second : std::string();
}

void PageView::RefreshRadioButtons() {
  for (const auto& owned : widgets_) {
    Widget& widget = *owned;
    if (widget.type != RadioButton) continue;
    widget.selected = GetRadioSelection(GetDelimitedField(widget.data, '/', 0)) == GetDelimitedField(widget.data, '/', 1);
    Image* image = widget.selected ? widget.GetImage(ImageSelectedSlot) : widget.GetImage(ImageNormal);
    if (image != nullptr) widget.currentImage = image;
    widget.state = widget.selected ? StateSelected : (widget.state == StateSelected ? StateNormal : widget.state);
    MarkDirty(widget);
  }
}

// --- Widgets ------------------------------------------------------------------------------------------------

void PageView::SetWidgetImage(Widget& widget, ImageKind kind) {
  widget.imageKind = kind;
  Image* chosen = widget.ImageOfKind(kind);
  // The cancel button of a finished install has become the launch button; the sound toggle shows muting.
  const bool alternative =
      (widget.type == CancelInstall && !redirectAfterInstall_ && GetConditions().Test("InstallComplete")) ||
      (widget.type == SystemButton && widget.command == CommandToggleSound && GetInstallerEngine().IsSoundMuted());
  if (alternative && kind <= KindDown) {
    Image* replacement = widget.GetImage(kind == KindImage ? ImageNormal2 : kind == KindOver ? ImageOver2 : ImageDown2);
    if (replacement != nullptr) chosen = replacement;
  }
  Image* previous = widget.currentImage;
  if (chosen != nullptr) widget.currentImage = chosen;
  if (widget.currentImage == nullptr) return;
  const auto [width, height] = widget.currentImage->GetSize();
  int newWidth = width;
  if ((widget.type == RadioButton || widget.type == CheckBox) && previous != nullptr) {
    const int oldWidth = previous->GetSize().first;
    if (oldWidth > 0) widget.textPos.x += width - oldWidth;
    newWidth = std::max(width, widget.textPos.x + widget.textSize.first - widget.position.x);
  }
  const Rect next{widget.position.x, widget.position.y, widget.position.x + newWidth, widget.position.y + height};
  if (widget.bounds.Width() != newWidth && widget.nativeBounds.IsEmpty()) {
    const int oldShift = AlignmentShift(widget.align, widget.bounds.Width());
    const int newShift = AlignmentShift(widget.align, newWidth);
    widget.drawnBounds = UnionRects(widget.DrawnOrBounds(), next);
    widget.bounds = UnionRects(next, {widget.textPos.x, widget.textPos.y, widget.textPos.x + widget.textSize.first,
                                      widget.textPos.y + widget.textSize.second});
    if (!widget.bounds.IsEmpty() && oldShift != newShift && previous != nullptr) {
      const int move = oldShift - newShift;
      widget.bounds.left += move;
      widget.bounds.right += move;
      widget.textPos.x += move;
      widget.position.x += move;
    }
  }
  widget.currentImage->Restart();
}

// Only the widget: the repaint draws what lies over it again within its rectangle.
void PageView::MarkDirty(Widget& widget) { widget.dirty = true; }

void PageView::LayOutText(Widget& widget) {
  widget.textSize = MeasureText(widget.font, widget.label, widget.fontSize);
  Image* reference = widget.ReferenceImage();
  const Rect old = widget.DrawnOrBounds();
  if (reference != nullptr) {
    const auto [width, height] = reference->GetSize();
    widget.textPos = {widget.position.x + width / 2 - widget.textSize.first / 2,
                      widget.position.y + height / 2 - widget.textSize.second / 2};
  } else {
    widget.textPos = widget.position;
  }
  const Rect image = reference != nullptr ? Rect{widget.position.x, widget.position.y,
                                                 widget.position.x + reference->GetSize().first,
                                                 widget.position.y + reference->GetSize().second}
                                          : Rect{};
  Rect text{widget.textPos.x, widget.textPos.y, widget.textPos.x + widget.textSize.first,
            widget.textPos.y + widget.textSize.second};
  widget.bounds = UnionRects(image, text);
  const int shift = AlignmentShift(widget.align, widget.bounds.Width());
  widget.bounds.left -= shift;
  widget.bounds.right -= shift;
  widget.textPos.x -= shift;
  widget.drawnBounds = UnionRects(old, widget.bounds);
}

void PageView::SetWidgetText(Widget& widget, const std::string& text, const std::string& format, bool force) {
  const std::uint64_t now = Now();
  if (!force && now - widget.textUpdatedAt < 100) return;
  std::string shown = format.empty() ? text : FormatLocalized(format.c_str(), text);
  const auto [width, height] = MeasureText(widget.font, shown, widget.fontSize);
  if (width > widget.maxPixelWidth) {
    const int allowed = widget.maxPixelWidth - MeasureText(widget.font, "", widget.fontSize).first;
    const bool fitted = widget.type == PathLabel ? FitPathLabel(allowed, height, widget.font, widget.fontSize, shown)
                                                 : FitTextEnd(allowed, height, widget.font, widget.fontSize, shown, "...");
    if (!fitted) return;
  }
  widget.label = std::move(shown);
  LayOutText(widget);
  widget.textUpdatedAt = now;
  MarkDirty(widget);
}

void PageView::ForceRedraw(Widget& widget) {
  widget.alpha = 0;
  MarkDirty(widget);
}

void PageView::SetProgress(float value, int slot) {
  Widget* bar = slots_[slot == 0 ? SlotProgressBar : SlotReplacementProgressBar];
  if (bar == nullptr) return;
  bar->progress = value;
  MarkDirty(*bar);
}

void PageView::RaiseProgressPeak(float value, int slot) {
  Widget* bar = slots_[slot == 0 ? SlotProgressBar : SlotReplacementProgressBar];
  if (bar != nullptr && value > bar->progressPeak) bar->progressPeak = value;
}

void PageView::SetInstallingHighlight(bool on) {
  if (installingText_ == nullptr) return;
  SetWidgetImage(*installingText_, on ? KindConditional : KindImage);
  MarkDirty(*installingText_);
}

void PageView::OnSoundMuteChanged(bool muted) {
  const auto follow = [muted](Image* movie) {
    if (movie != nullptr) muted ? movie->Mute() : movie->Unmute();
  };
  if (const Widget* caption = slots_[SlotSlideCaption]) follow(caption->currentImage);
  if (slideshow_ != nullptr && slideshow_->GetCaption() != nullptr) slideshow_->GetCaption()->SetMuted(muted);
  if (Widget* toggle = slots_[SlotSoundToggle]) {
    SetWidgetImage(*toggle, ImageKindOfState(toggle->state));
    MarkDirty(*toggle);
  }
}

// --- The page ----------------------------------------------------------------------------------------------

void PageView::Clear() {
  // Pictures are shared through the cache: a movie of this page must not play on under the next one.
  for (const auto& list : {&widgets_, &extraWidgets_}) {
    for (const auto& widget : *list) {
      if (widget->currentImage != nullptr) widget->currentImage->Stop();
    }
  }
  if (slideshow_ != nullptr) slideshow_->Stop();
  // The slideshow reaches into the widgets' pictures: it goes first.
  slideshow_.reset();
  slidePictures_.clear();
  slideshowDrawn_ = true;
  while (!widgets_.empty()) widgets_.pop_back();
  while (!extraWidgets_.empty()) extraWidgets_.pop_back();
  slots_.fill(nullptr);
  installingText_ = nullptr;
  focusedEntry_ = nullptr;
  keyFocus_ = nullptr;
  background_.Release();
  launch_.Clear();
  SetMask(nullptr);
}

void PageView::EndBusy() {
  int busy = busy_.load();
  while (busy > 0 && !busy_.compare_exchange_weak(busy, busy - 1)) {
  }
}

void PageView::AfterPageLoad(const std::string& path) {
  // A page without a background shows in the window's default size.
  InstallerWindow& window = GetInstallerWindow();
  if (background_.Get() == nullptr &&
      (window.GetClientWidth() != DefaultPageWidth || window.GetClientHeight() != DefaultPageHeight)) {
    windowWidth_ = DefaultPageWidth;
    windowHeight_ = DefaultPageHeight;
    window.SetClientSize(windowWidth_, windowHeight_);
  }
  RefreshRadioButtons();
  BuildSlideshow();
  currentPage_ = path;
  pageLoadedAt_ = Now();
  wholePageDirty_ = true;
  // A click made while the page was loading (the second of a double click on a link) was meant for the
  // page before: it must not land on this one.
  window.FlushMouseMessages();
}

// --- Page requests -------------------------------------------------------------------------------------------

bool PageView::QueuePageRequest(const std::string& name, bool wait) {
  auto request = std::make_shared<PageRequest>();
  request->name = name;
  request->wait = wait;
  {
    std::lock_guard<std::mutex> hold(queueLock_);
    if (closed_) return false;
    requests_.push_back(request);
  }
  if (wait) {
    std::unique_lock<std::mutex> hold(request->lock);
    request->served.wait(hold, [&] { return request->done; });
  }
  return true;
}

bool PageView::ProcessPageRequests(bool force) {
  std::vector<std::shared_ptr<PageRequest>> taken;
  {
    std::lock_guard<std::mutex> hold(queueLock_);
    if (force) closed_ = true;
    taken.swap(requests_);
  }
  if (taken.empty()) return false;
  // Only the newest page is shown; the load runs outside the queue lock, so requesters never wait on it.
  if (!force) {
    // The requester does not wait for the status: a page that cannot be shown is told as a click's.
    const InstallerStatus status = LoadPageThroughView(taken.back()->name);
    if (status.GetLevel() >= StatusWarning) ShowLoadFailureBox(status);
  }
  for (const auto& request : taken) {
    std::lock_guard<std::mutex> hold(request->lock);
    request->done = true;
    request->served.notify_all();
  }
  return true;
}

}  // namespace Kestrune::Installer
