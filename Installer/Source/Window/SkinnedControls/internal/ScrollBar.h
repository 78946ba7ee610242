// CKSScrollBar: a vertical scroll bar drawn in fixed colours in place of a child window of a skinned
// dialog. Its arithmetic (where the arrows, the thumb and the page areas lie for a range, a position
// and a page size, and which position a dragged thumb stands for) is in LayOutScrollBar and
// ScrollPositionAtThumbTop; the object adds the mouse handling with its auto-repeat timers and posts
// its notifications to the dialog. UI thread only.
#pragma once

#include "Installer/Source/Window/SkinnedControls/internal/SkinnedControl.h"

namespace Kestrune::Installer {

// Parts of the bar, in hit-test order.
enum ScrollBarPart : int {
  ScrollPartNone = 0,
  ScrollPartUpArrow = 1,
  ScrollPartDownArrow = 2,
  ScrollPartThumb = 3,
  ScrollPartPageUp = 4,
  ScrollPartPageDown = 5,
};

// Notification codes the bar posts to its dialog.
enum ScrollCode : int {
  ScrollLineUp = 0,
  ScrollLineDown = 1,
  ScrollPageUp = 2,
  ScrollPageDown = 3,
  ScrollThumbPosition = 4,
  ScrollThumbTrack = 5,
  ScrollEnd = 8,
};

// The first repeat of a part held down comes after FirstRepeatTimer's delay, then every
// NextRepeatTimer's.
constexpr int FirstRepeatTimer = 1115;
constexpr int FirstRepeatMilliseconds = 250;
constexpr int NextRepeatTimer = 1116;
constexpr int NextRepeatMilliseconds = 50;

struct ScrollRange {
  int minimum = 0;
  int maximum = 0;
  int pageSize = -1;  // below 1: none
};

struct ScrollBarLayout {
  Window::Rect upArrow;
  Window::Rect downArrow;
  Window::Rect pageUp;  // empty when it has no height
  Window::Rect pageDown;
  Window::Rect thumb;
  int position = 0;  // clamped into the range
  int Track() const { return downArrow.top - upArrow.bottom; }
};

// The parts of a bar over `client` with arrows `arrowHeight` high. The thumb fills the track when there
// is no page size, an empty range or a page as big as the range; else it is page / range of the track
// and stands as far down as the position (at most maximum - page) is in the range less a page.
ScrollBarLayout LayOutScrollBar(const Window::Rect& client, int arrowHeight, const ScrollRange& range, int position);
// The position a thumb with its top at `thumbTop` stands for (not offset by the minimum); 0 when the
// thumb fills the track.
int ScrollPositionAtThumbTop(const ScrollBarLayout& layout, const ScrollRange& range, int thumbTop);
// The part at the point; ScrollPartNone outside them all.
ScrollBarPart HitTestScrollBar(const ScrollBarLayout& layout, int x, int y);

class CKSScrollBar : public CKSCustomWnd {
 public:
  explicit CKSScrollBar(int arrowHeight);

  // False, changing nothing, when maximum < minimum. During a thumb drag the range waits for the
  // release.
  bool SetRange(int minimum, int maximum, bool redraw);
  // The previous position; 0, changing nothing, for a position outside the range or during a drag.
  int SetPos(int position, bool redraw);
  void SetPageSize(int pageSize, bool redraw);
  int GetPos() const { return position_; }
  const ScrollBarLayout& Layout() const { return layout_; }

  // Mouse and timer events of the attached window, in its client coordinates.
  void OnLeftButtonDown(int x, int y);
  void OnMouseMove(int x, int y);
  void OnLeftButtonUp(int x, int y);
  void OnTimer(int id);
  void OnSize();

  // Draws the bar over the attached window's client area of `target` (at the origin).
  void Paint(Window::Surface& target) const override;

 protected:
  void OnAttach() override;

 private:
  Window::Rect Client() const;
  void Relayout();
  void Redraw();
  void Notify(ScrollBarPart part);
  void Post(int code, int position);
  bool IsDraggingThumb() const { return pressed_ && pressedPart_ == ScrollPartThumb; }

  int arrowHeight_;
  ScrollRange range_;
  int position_ = 0;
  ScrollBarLayout layout_;
  bool pressed_ = false;
  ScrollBarPart pressedPart_ = ScrollPartNone;
  int lastMouseX_ = -1;
  int lastMouseY_ = -1;
  int dragStartY_ = 0;
  int dragStartThumbTop_ = 0;
  int lastReportedPosition_ = -1;
  int lastThumbTop_ = -1;
  bool rangePending_ = false;
  ScrollRange pendingRange_;
};

}  // namespace Kestrune::Installer
