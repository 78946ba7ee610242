/*
 * Computes and paints a vertical scroll bar and turns mouse and timer input into scroll
 * notifications. LayOutScrollBar maps range, page and position to rectangles, HitTestScrollBar
 * maps a point back to a part, and ScrollPositionAtThumbTop maps a dragged thumb back to a
 * position. CKSScrollBar keeps the latest layout in layout_ and refreshes it through Relayout when
 * its inputs change. Input only posts codes: position_ changes when the owner answers with SetPos
 * or when a relayout clamps it.
 */
#include "Installer/Source/Window/SkinnedControls/internal/ScrollBar.h"

#include <algorithm>
#include <cstdint>

namespace Kestrune::Installer {

namespace {

constexpr SkinColour BackgroundColour = 0x161616;
constexpr SkinColour ArrowColour = 0x585858;
constexpr SkinColour ThumbColour = 0x585858;
constexpr SkinColour PenColour = 0x2F2F2F;
constexpr SkinColour PressedPenColour = 0x585858;

// Right and bottom edges are exclusive, so a row where two parts meet belongs to the lower one
// alone.
bool Contains(const Window::Rect& area, int x, int y) {
  return x >= area.left && x < area.right && y >= area.top && y < area.bottom;
}

// True when the thumb can be smaller than the track. The subtraction is done in 64 bits because
// maximum - minimum can exceed an int.
bool HasPage(const ScrollRange& range) {
  return range.pageSize >= 1 && range.maximum != range.minimum &&
         range.pageSize < static_cast<std::int64_t>(range.maximum) - range.minimum;
}

// Puts the thumb's top at `top` and the page areas around it.
void PlaceThumb(ScrollBarLayout& layout, int top, int height) {
  layout.thumb = {layout.upArrow.left, top, layout.upArrow.right, top + height};
  layout.pageUp = {layout.upArrow.left, layout.upArrow.bottom, layout.upArrow.right, top};
  layout.pageDown = {layout.upArrow.left, top + height, layout.upArrow.right, layout.downArrow.top};
  if (layout.pageUp.IsEmpty()) layout.pageUp = {};
  if (layout.pageDown.IsEmpty()) layout.pageDown = {};
}

// An outlined box: the pen's one-pixel frame around the brush.
void DrawBox(Window::Surface& target, const Window::Rect& box, SkinColour brush, SkinColour pen) {
  if (box.IsEmpty()) return;
  target.Fill(box, SkinColourPixel(pen));
  target.Fill({box.left + 1, box.top + 1, box.right - 1, box.bottom - 1}, SkinColourPixel(brush));
}

// A solid triangle of four rows 1, 3, 5 and 7 pixels wide centred on x; the apex row at apexY, the
// wider rows below it (pointing up) or above it (pointing down).
void DrawArrowHead(Window::Surface& target, int x, int apexY, bool pointsUp, SkinColour colour) {
  for (int row = 0; row < 4; ++row) {
    const int y = pointsUp ? apexY + row : apexY - row;
    target.Fill({x - row, y, x + row + 1, y + 1}, SkinColourPixel(colour));
  }
}

// The thumb and no part at all would also come out as ScrollPageDown, so OnLeftButtonDown asks
// Repeats before it notifies.
ScrollCode CodeOfPart(ScrollBarPart part) {
  switch (part) {
    case ScrollPartUpArrow: return ScrollLineUp;
    case ScrollPartDownArrow: return ScrollLineDown;
    case ScrollPartPageUp: return ScrollPageUp;
    default: return ScrollPageDown;
  }
}

bool Repeats(ScrollBarPart part) { return part != ScrollPartNone && part != ScrollPartThumb; }

}  // namespace

ScrollBarLayout LayOutScrollBar(const Window::Rect& client, int arrowHeight, const ScrollRange& range, int position) {
  ScrollBarLayout layout;
  // The inner max keeps std::clamp's bounds in order when maximum lies below minimum.
  layout.position = std::clamp(position, range.minimum, std::max(range.minimum, range.maximum));
  layout.upArrow = {client.left + 1, client.top + 1, client.right - 1, client.top + arrowHeight};
  layout.downArrow = {client.left + 1, client.bottom - arrowHeight, client.right - 1, client.bottom - 1};
  // A bar too short for its arrows gets a track of zero, not a negative one.
  const std::int64_t track = std::max(0, layout.Track());
  std::int64_t thumbHeight = track;
  std::int64_t offset = 0;
  // Without a usable page the thumb fills the track. For 0..100, page 10, position 45 and a track
  // of 183 pixels, the thumb is 10 * 183 / 100 = 18 high and its offset is 45 * 165 / 90 = 82.
  if (HasPage(range)) {
    const std::int64_t span = static_cast<std::int64_t>(range.maximum) - range.minimum;
    thumbHeight = range.pageSize * track / span;
    // The last position at which a full page still fits; from there on the thumb rests against the
    // down arrow.
    const std::int64_t lastTop = static_cast<std::int64_t>(range.maximum) - range.pageSize;
    offset = std::min(lastTop, static_cast<std::int64_t>(layout.position)) * (track - thumbHeight) /
             (lastTop - range.minimum);
    offset = std::clamp<std::int64_t>(offset, 0, track - thumbHeight);
  }
  PlaceThumb(layout, layout.upArrow.bottom + static_cast<int>(offset), static_cast<int>(thumbHeight));
  return layout;
}

int ScrollPositionAtThumbTop(const ScrollBarLayout& layout, const ScrollRange& range, int thumbTop) {
  const std::int64_t free = layout.Track() - layout.thumb.Height();
  // A thumb that fills the track cannot move; returning here also avoids a division by zero.
  if (free <= 0) return 0;
  const std::int64_t moved = thumbTop - layout.upArrow.bottom;
  const std::int64_t span = static_cast<std::int64_t>(range.maximum) - range.minimum;
  // Rounds down, so a round trip can lose a step: position 45 puts the thumb 82 pixels down, and
  // 90 * 82 / 165 gives 44.
  if (range.pageSize > 0 && range.pageSize < span) return static_cast<int>((span - range.pageSize) * moved / free);
  return static_cast<int>(moved * span / free);
}

ScrollBarPart HitTestScrollBar(const ScrollBarLayout& layout, int x, int y) {
  // The arrows are tested first, so they win where a very short bar makes parts overlap.
  if (Contains(layout.upArrow, x, y)) return ScrollPartUpArrow;
  if (Contains(layout.downArrow, x, y)) return ScrollPartDownArrow;
  if (Contains(layout.thumb, x, y)) return ScrollPartThumb;
  if (Contains(layout.pageUp, x, y)) return ScrollPartPageUp;
  if (Contains(layout.pageDown, x, y)) return ScrollPartPageDown;
  return ScrollPartNone;
}

CKSScrollBar::CKSScrollBar(int arrowHeight) : arrowHeight_(arrowHeight) {}

// Refuses a reversed range. During a thumb drag the new range is parked in pendingRange_ until
// OnLeftButtonUp applies it, so the drag keeps the range it began with.
bool CKSScrollBar::SetRange(int minimum, int maximum, bool redraw) {
  if (maximum < minimum) return false;
  if (IsDraggingThumb()) {
    rangePending_ = true;
    pendingRange_ = {minimum, maximum, range_.pageSize};
    return true;
  }
  range_.minimum = minimum;
  range_.maximum = maximum;
  Relayout();
  if (redraw) Redraw();
  return true;
}

// Returns the previous position, or 0 when refused, so a 0 alone does not tell the two apart.
int CKSScrollBar::SetPos(int position, bool redraw) {
  if (position < range_.minimum || position > range_.maximum || IsDraggingThumb()) return 0;
  const int previous = position_;
  position_ = position;
  Relayout();
  if (redraw) Redraw();
  return previous;
}

void CKSScrollBar::SetPageSize(int pageSize, bool redraw) {
  range_.pageSize = pageSize;
  // Kept in step so that a range waiting for the end of a drag does not bring back the old page
  // size.
  pendingRange_.pageSize = pageSize;
  Relayout();
  if (redraw) Redraw();
}

void CKSScrollBar::OnAttach() { Relayout(); }

void CKSScrollBar::OnSize() {
  Relayout();
  Redraw();
}

void CKSScrollBar::OnLeftButtonDown(int x, int y) {
  RecordMissingStandIn("SetCapture");
  // OnTimer tests this point, since a timer tick carries no position.
  lastMouseX_ = x;
  lastMouseY_ = y;
  pressedPart_ = HitTestScrollBar(layout_, x, y);
  pressed_ = true;
  if (Repeats(pressedPart_)) {
    Notify(pressedPart_);
    if (AttachedWindow() != nullptr) AttachedWindow()->StartTimer(FirstRepeatTimer, FirstRepeatMilliseconds);
  } else if (pressedPart_ == ScrollPartThumb) {
    dragStartY_ = y;
    // The distance from pointer to thumb top is held during the drag: pressed at 20 with the top
    // at 17, a move to 102 puts the top at 99.
    dragStartThumbTop_ = layout_.thumb.top;
    lastThumbTop_ = layout_.thumb.top;
    lastReportedPosition_ = position_;
  }
}

void CKSScrollBar::OnMouseMove(int x, int y) {
  lastMouseX_ = x;
  lastMouseY_ = y;
  if (!IsDraggingThumb()) return;
  const int height = layout_.thumb.Height();
  const int top = std::clamp(y + (dragStartThumbTop_ - dragStartY_), layout_.upArrow.bottom,
                             std::max(layout_.upArrow.bottom, layout_.downArrow.top - height));
  const int position = ScrollPositionAtThumbTop(layout_, range_, top);
  if (position != lastReportedPosition_) {
    lastReportedPosition_ = position;
    Post(ScrollThumbTrack, position);
  }
  // Several thumb tops can round to the same position, so redrawing and posting are decided
  // separately.
  if (top != lastThumbTop_) {
    lastThumbTop_ = top;
    PlaceThumb(layout_, top, height);
    Redraw();
  }
}

void CKSScrollBar::OnLeftButtonUp(int x, int y) {
  lastMouseX_ = x;
  lastMouseY_ = y;
  const bool wasDragging = IsDraggingThumb();
  pressed_ = false;
  if (wasDragging) {
    // Measured with the old range, to which lastThumbTop_ belongs, before a pending range replaces
    // it.
    Post(ScrollThumbPosition, ScrollPositionAtThumbTop(layout_, range_, lastThumbTop_));
    if (rangePending_) {
      rangePending_ = false;
      range_ = pendingRange_;
    }
    Post(ScrollEnd, 0);
  }
  pressedPart_ = ScrollPartNone;
  // The drag moved only the rectangles; this puts the thumb back where position_ says.
  Relayout();
  Redraw();
}

// Drives the repeat and ends it. The first tick swaps the first delay for the repeat interval; a
// tick that finds the button released stops its timer and posts ScrollEnd, which OnLeftButtonUp
// posts only for drags.
void CKSScrollBar::OnTimer(int id) {
  SkinnedWindow* window = AttachedWindow();
  if (window == nullptr || (id != FirstRepeatTimer && id != NextRepeatTimer)) return;
  // With the pointer off the pressed part the timer runs on without posting, so the repeat resumes
  // on return.
  const bool onPressedPart = HitTestScrollBar(layout_, lastMouseX_, lastMouseY_) == pressedPart_;
  if (id == FirstRepeatTimer) {
    if (pressed_ && onPressedPart) Notify(pressedPart_);
    window->KillTimer(FirstRepeatTimer);
    if (pressed_) {
      window->StartTimer(NextRepeatTimer, NextRepeatMilliseconds);
    } else {
      Post(ScrollEnd, 0);
    }
    return;
  }
  if (pressed_) {
    if (onPressedPart) Notify(pressedPart_);
    return;
  }
  window->KillTimer(NextRepeatTimer);
  Post(ScrollEnd, 0);
}

void CKSScrollBar::Paint(Window::Surface& target) const {
  const Window::Rect client = Client();
  DrawBox(target, client, BackgroundColour, PenColour);
  for (const ScrollBarPart arrow : {ScrollPartUpArrow, ScrollPartDownArrow}) {
    const bool up = arrow == ScrollPartUpArrow;
    const Window::Rect& box = up ? layout_.upArrow : layout_.downArrow;
    const bool pressedHere = pressed_ && pressedPart_ == arrow;
    // A pressed arrow sinks by a pixel.
    const int shift = pressedHere ? 1 : 0;
    DrawBox(target, box, ArrowColour, pressedHere ? PressedPenColour : PenColour);
    const int centre = (box.left + box.right) / 2 + shift;
    // For an up arrow box starting at row 1 the apex is at row 7; for a down arrow box starting at
    // 200 it is at 210.
    const int apex = box.top + (up ? 6 : 10) + shift;
    DrawArrowHead(target, centre, apex, up, PenColour);
  }
  target.Fill(layout_.thumb, SkinColourPixel(ThumbColour));
}

// The bounds moved to the origin, so layout and mouse share the bar's own coordinates.
Window::Rect CKSScrollBar::Client() const {
  const SkinnedWindow* window = AttachedWindow();
  if (window == nullptr) return {};
  const Window::Rect bounds = window->Bounds();
  return {0, 0, bounds.Width(), bounds.Height()};
}

void CKSScrollBar::Relayout() {
  layout_ = LayOutScrollBar(Client(), arrowHeight_, range_, position_);
  // Takes the clamped position back, so a shrunken range pulls position_ inside it.
  position_ = layout_.position;
}

void CKSScrollBar::Redraw() {
  if (AttachedWindow() != nullptr) AttachedWindow()->Invalidate();
}

void CKSScrollBar::Notify(ScrollBarPart part) { Post(CodeOfPart(part), position_); }

void CKSScrollBar::Post(int code, int position) {
  if (AttachedWindow() != nullptr) AttachedWindow()->PostScroll(code, position);
}

}  // namespace Kestrune::Installer
