// Drawing the page on screen, driven by change: the rectangles the widgets changed since the last draw,
// merged, and the page drawn into one of them (the background, then every widget that meets it, clipped
// to it, so what lies over a changed widget is drawn again there). Neither collecting nor drawing
// allocates memory.
//
// Thread safety: UI thread only.
#pragma once

#include <cstdint>
#include <vector>

#include "Installer/Source/Pages/Widgets/Widget.h"

namespace Kestrune::Window {
class WindowBackend;
}

namespace Kestrune::Installer {

class PageView;

class PagePainter {
 public:
  explicit PagePainter(PageView& page);
  PagePainter(const PagePainter&) = delete;
  PagePainter& operator=(const PagePainter&) = delete;

  // The rectangles changed since the last draw, merged; valid until the next call.
  const std::vector<Rect>& CollectDirtyRects();
  void ClearDirtyFlags();
  // True when the whole page or a widget must be drawn again.
  bool IsDirty() const;
  void MarkWholePageDirty() { wholePageDirty_ = true; }
  // Redraws `area` into the target (the main window's back buffer). While files are written, at most
  // once a frame (FrameIntervalMilliseconds).
  void Draw(Window::Surface& target, const Rect& area);

 private:
  void DrawWidget(Window::Surface& target, Widget& widget);
  void DrawTextEntry(Window::Surface& target, const Widget& widget);
  void DrawFocusRing(Window::Surface& target, const Widget& widget) const;

  PageView& page_;
  bool wholePageDirty_ = false;
  std::uint64_t drawFrameAt_ = 0;
  std::vector<Rect> dirtyRects_;
};

// Where a text field's text goes.
Rect TextEntryArea(const Widget& widget);
// The width of a text in the field's font.
MeasureTextWidth TextEntryMeasure(const Widget& widget);
// True, remembering now in `lastFrame`, when a frame interval (by the backend's clock and processors)
// has passed since `lastFrame`.
bool IsFrameDue(Window::WindowBackend& backend, std::uint64_t& lastFrame);

}  // namespace Kestrune::Installer
