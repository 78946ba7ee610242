/*
 * Works out which parts of a page need repainting and paints the page's widgets into a surface.
 * Widgets carry dirty flags; CollectDirtyRects turns them into a short list of rectangles, Draw
 * paints the page within one such area, and ClearDirtyFlags resets the flags. Neither collecting
 * nor drawing clears a flag, so the page stays dirty until that last step. The text field helpers
 * are shared with the input code, so painting and pointer hits use the same text area and the same
 * text widths.
 */
#include "Installer/Source/Pages/PageView/internal/PageDrawing.h"

#include <algorithm>

#include "Installer/Source/Engine/InstallerEngine/InstallerEngine.h"
#include "Installer/Source/Pages/PageView/PageView.h"
#include "Source/System/Window/WindowBackend.h"

namespace Kestrune::Installer {

namespace {

// Room between a field's edge and its text.
constexpr int TextEntryMargin = 4;
// Selected text in a field: the system's highlight, whatever the page's colours.
constexpr std::uint32_t TextEntrySelectionColour = 0xFF3399FF;
constexpr std::uint32_t TextEntrySelectedTextColour = 0xFFFFFFFF;
// How far inside a button's edge its focus ring runs.
constexpr int FocusRingInset = 3;

std::int64_t Area(const Rect& rect) {
  // The cast comes before the multiplication, so the product is formed in 64 bits. An empty
  // rectangle counts as zero, which lets the waste sum in MergeDirtyRects take an empty
  // intersection.
  return rect.IsEmpty() ? 0 : static_cast<std::int64_t>(rect.Width()) * rect.Height();
}

}  // namespace

Rect TextEntryArea(const Widget& widget) {
  const Rect& place = widget.nativeBounds;
  // The right edge is held at or beyond the new left edge, so a narrow field gives zero width, not
  // a negative one: left 10 and right 15 become left 14 and right max(11, 14) = 14.
  return {place.left + TextEntryMargin, place.top,
          std::max(place.right - TextEntryMargin, place.left + TextEntryMargin), place.bottom};
}

MeasureTextWidth TextEntryMeasure(const Widget& widget) {
  // The function returned holds a reference to the widget, so it must not outlive it.
  return [&widget](const std::string& text) { return MeasureText(widget.font, text, widget.fontSize).first; };
}

std::uint64_t FrameIntervalMilliseconds(std::uint32_t cores) {
  // The integer division gives 33 ms from six cores up, 66 ms for three to five, 100 ms for two,
  // and 200 ms for one or a count of zero.
  const std::uint64_t rate = cores >= 6 ? 30 : cores >= 3 ? 15 : cores == 2 ? 10 : 5;
  return 1000 / rate;
}

bool IsFrameDue(Window::WindowBackend& backend, std::uint64_t& lastFrame) {
  const std::uint64_t now = backend.GetMilliseconds();
  // lastFrame moves only when a frame is granted, so refused calls do not push the next frame
  // further away.
  if (now - lastFrame < FrameIntervalMilliseconds(backend.GetProcessorCount())) return false;
  lastFrame = now;
  return true;
}

void MergeDirtyRects(std::vector<Rect>& rects) {
  // Each union may reach a rectangle that was already passed, so the search starts again after
  // every merge and ends once no two rectangles intersect.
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
      // Where the two overlap, their shared area has been subtracted twice, so it is added back
      // once. The result is the area that would be repainted for nothing.
      const std::int64_t waste =
          Area(both) - Area(rects[i]) - Area(rects[j]) + Area(IntersectRects(rects[i], rects[j]));
      // Separate rectangles are joined when at most a tenth of the union is waste. Two of 50x20
      // with a gap of 10 between them make 110x20 = 2200, with 200 wasted; 2200 / 10 = 220 is
      // enough, so they become one. After a merge j stays, as the next rectangle has moved into
      // its place.
      if (Area(both) / 10 >= waste) {
        rects[i] = both;
        rects.erase(rects.begin() + static_cast<long>(j));
      } else {
        ++j;
      }
    }
  }
}

PagePainter::PagePainter(PageView& page) : page_(page) { dirtyRects_.reserve(64); }

const std::vector<Rect>& PagePainter::CollectDirtyRects() {
  // The vector is reused from call to call, so the reference returned holds good only until the
  // next call.
  dirtyRects_.clear();
  if (wholePageDirty_) {
    dirtyRects_.push_back({0, 0, page_.GetWindowWidth(), page_.GetWindowHeight()});
    for (const auto& widget : page_.GetWidgets()) {
      // The whole page covers the old places too, but drawnBounds must still follow, or the next
      // partial repaint would start from an outdated place.
      if (widget->dirty) widget->drawnBounds = widget->bounds;
    }
    return dirtyRects_;
  }
  for (const auto& owned : page_.GetWidgets()) {
    Widget& widget = *owned;
    if (!widget.dirty) continue;
    // A widget that moved needs two areas: the one it was last drawn in, to uncover what lies
    // beneath, and its new one. Empty drawnBounds mean there is no old place to uncover. Since
    // drawnBounds is then moved on, a second call before the next move no longer reports the old
    // place.
    const Rect covered = widget.drawnBounds.IsEmpty() ? widget.bounds : widget.drawnBounds;
    if (!covered.IsEmpty()) dirtyRects_.push_back(covered);
    if (!widget.bounds.IsEmpty() && widget.bounds != covered) dirtyRects_.push_back(widget.bounds);
    widget.drawnBounds = widget.bounds;
  }
  MergeDirtyRects(dirtyRects_);
  return dirtyRects_;
}

void PagePainter::ClearDirtyFlags() {
  for (const auto& widget : page_.GetWidgets()) widget->dirty = false;
  wholePageDirty_ = false;
}

bool PagePainter::IsDirty() const {
  if (wholePageDirty_) return true;
  const auto& widgets = page_.GetWidgets();
  return std::any_of(widgets.begin(), widgets.end(), [](const auto& widget) { return widget->dirty; });
}

void PagePainter::Draw(Window::Surface& target, const Rect& area) {
  // While the engine is executing, frames are limited to the rate the processor count allows, and
  // a refused call paints nothing. The engine is asked first, so the frame time is left alone when
  // nothing is being installed.
  if (page_.Host().Engine().IsExecuting() && !IsFrameDue(page_.Host().Backend(), drawFrameAt_)) return;
  Image* background = page_.GetBackground();
  if (background == nullptr) return;
  const double seconds = page_.SecondsSincePageLoad();
  const PageSlideshow& slides = page_.Slides();
  target.Fill(area, 0xFF000000);
  DrawImage(target, *background, area.left, area.top, area, 255, false);
  // Widgets are painted in list order, so later ones lie on top. PageInput::WidgetAt walks the
  // same list backwards to match.
  for (const auto& owned : page_.GetWidgets()) {
    Widget& widget = *owned;
    if (!RectsIntersect(widget.ScreenRect(), area)) continue;
    widget.alpha = page_.GetFadeAlpha(widget, seconds);
    if (widget.type == Vsync && page_.Host().Backend().GetProcessorCount() <= 1) continue;
    if (widget.type == Slideshow && !slides.IsDrawn()) continue;
    if ((widget.type == PrevSlide || widget.type == NextSlide) &&
        !slides.IsButtonEnabled(widget.type == NextSlide ? SlideButton::Next : SlideButton::Previous)) {
      continue;
    }
    DrawWidget(target, widget);
    if (&widget == page_.Input().GetKeyFocus() && page_.Input().ShowsKeyboardCues()) DrawFocusRing(target, widget);
  }
}

// A dotted line just inside the button's edge, in its hover colour.
void PagePainter::DrawFocusRing(Window::Surface& target, const Widget& widget) const {
  const Rect screen = widget.ScreenRect();
  const Rect ring{screen.left + FocusRingInset, screen.top + FocusRingInset, screen.right - FocusRingInset,
                  screen.bottom - FocusRingInset};
  // The inset takes six pixels off each dimension, so a button under 8 pixels wide or high gets no
  // ring.
  if (ring.Width() >= 2 && ring.Height() >= 2) target.FillDottedFrame(ring, widget.colorOver | 0xFF000000);
}

// The parts are painted from the bottom up: image, label, text field, then progress. An empty clip
// means the whole image.
void PagePainter::DrawWidget(Window::Surface& target, Widget& widget) {
  if (widget.currentImage != nullptr) {
    const auto [width, height] = widget.currentImage->GetSize();
    const Rect whole{0, 0, width, height};
    DrawImage(target, *widget.currentImage, widget.position.x, widget.position.y,
              widget.clip.IsEmpty() ? whole : widget.clip, widget.alpha, false);
  }
  if (!widget.label.empty()) {
    const Point shift = widget.state == StatePressed ? widget.textDepress : Point{};
    // The fade goes into the top byte of the colour, replacing whatever the text colour holds
    // there: an alpha of 128 gives 0x80000000.
    const std::uint32_t alpha = static_cast<std::uint32_t>(widget.alpha) << 24;
    DrawTextWithFont(target, widget.font, widget.label, widget.fontSize, widget.textPos.x + shift.x,
                     widget.textPos.y + shift.y, (widget.currentTextColor & 0xFFFFFF) | alpha, 0xFFFFFF | alpha,
                     widget.dropShadow, widget.hotkey != 0 && page_.Input().ShowsKeyboardCues());
  }
  if (widget.textField.entry != nullptr) DrawTextEntry(target, widget);
  Image* progressImage = widget.GetImage(ImageProgressSlot);
  if ((widget.type == ProgressBar || widget.type == ProgressBarReplacement) && progressImage != nullptr) {
    const auto [width, height] = progressImage->GetSize();
    // The bar is cut from the left of its image: a fraction of 0.25 of a 200 pixel image shows 50
    // pixels, and values outside 0 to 1 are clamped. The sizes are captured by copy under their
    // own names because C++17 lambdas cannot capture structured bindings by reference.
    const auto part = [&, width = width, height = height](float fraction) {
      return Rect{0, 0, static_cast<int>(static_cast<float>(width) * std::clamp(fraction, 0.0f, 1.0f)), height};
    };
    // The peak is painted first, with its own alpha, so the current progress covers it from the
    // left and only the part beyond stays visible as the peak.
    if (widget.downloadAlpha != 0) {
      DrawImage(target, *progressImage, widget.position.x, widget.position.y, part(widget.progressPeak),
                widget.downloadAlpha, false);
    }
    DrawImage(target, *progressImage, widget.position.x, widget.position.y, part(widget.progress), widget.alpha, false);
  }
}

// A field shows what it displays (bullets for a password), its selection, and the caret while it has
// the focus.
void PagePainter::DrawTextEntry(Window::Surface& target, const Widget& widget) {
  const std::uint32_t colour = widget.color | 0xFF000000;
  const TextEntryLook look{
      TextEntryMeasure(widget),
      [&widget](Window::Surface& surface, const std::string& text, int x, int y, std::uint32_t tint) {
        DrawTextWithFont(surface, widget.font, text, widget.fontSize, x, y, tint, tint, false);
      },
      MeasureText(widget.font, "", widget.fontSize).second,
      colour,
      TextEntrySelectionColour,
      TextEntrySelectedTextColour};
  const bool focused = &widget == page_.Input().GetFocusedTextEntry();
  const Rect caret = PaintTextEntry(target, TextEntryArea(widget), *widget.textField.entry, focused, look);
  // Only the focused field reports its caret, so the backend's text input area follows the field
  // being typed in.
  if (focused) page_.Host().Backend().SetTextInputArea(caret);
}

}  // namespace Kestrune::Installer
