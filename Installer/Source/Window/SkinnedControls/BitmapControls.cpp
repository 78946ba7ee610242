/*
 * Paints dialog controls from pictures: buttons by state, text labels and progress bars, each over
 * a background drawn first by CKSBmpWnd. The setters keep picture pointers without copying the
 * pixels, so the pictures must outlive their use by the controls. Paint reads the stored state
 * together with the attached window's text, style and enabled state. Sizing and repainting need an
 * attached window and are skipped without one.
 */
#include "Installer/Source/Window/SkinnedControls/internal/BitmapControls.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "Installer/Source/Window/DialogToolkit/DialogToolkit.h"

namespace Kestrune::Installer {

namespace {

constexpr SkinColour DisabledTextColour = 0x7F7F7F;

// DrawCaption draws size times size shadow copies, so this limit means at most 25 of them.
constexpr int MostShadowSize = 5;

// The area is the part to take from the picture; x and y say where it lands in the target, at the
// same size.
void DrawPicture(Window::Surface& target, const Window::Surface* picture, const Window::Rect& area, int x, int y) {
  SkinDC(target).BlendBitmap(picture, x, y, area.Width(), area.Height(), area.left, area.top);
}

Window::Rect Moved(const Window::Rect& rect, int x, int y) {
  return {rect.left + x, rect.top + y, rect.right + x, rect.bottom + y};
}

}  // namespace

// --- CKSBmpWnd -------------------------------------------------------------------------------------------

void CKSBmpWnd::SetBitmap(const Window::Surface* background, int sourceX, int sourceY) {
  background_ = background;
  sourceX_ = sourceX;
  sourceY_ = sourceY;
}

void CKSBmpWnd::SizeToBitmap() { SizeTo(background_); }

// Keeps the top left corner and changes only the width and height.
void CKSBmpWnd::SizeTo(const Window::Surface* picture) {
  SkinnedWindow* window = AttachedWindow();
  if (window == nullptr || picture == nullptr) return;
  const Window::Rect bounds = window->Bounds();
  window->SetBounds({bounds.left, bounds.top, bounds.left + picture->Width(), bounds.top + picture->Height()});
  window->Invalidate();
}

void CKSBmpWnd::SetHover(bool hover) {
  if (hover == hover_) return;
  hover_ = hover;
  if (AttachedWindow() != nullptr) AttachedWindow()->Invalidate();
}

void CKSBmpWnd::PaintBackground(Window::Surface& target) const {
  if (background_ == nullptr) return;
  // Two negative offsets mean the picture is copied from its own corner. Otherwise the control
  // shows the part at its offset: a 111 by 33 target with source 30, 337 takes the area 30, 337 to
  // 141, 370.
  if (sourceX_ < 0 && sourceY_ < 0) {
    SkinDC(target).CopyBitmap(background_, 0, 0);
    return;
  }
  const Window::Rect part{sourceX_, sourceY_, sourceX_ + target.Width(), sourceY_ + target.Height()};
  DrawPicture(target, background_, part, 0, 0);
}

// --- CKSBmpButton ----------------------------------------------------------------------------------------

void CKSBmpButton::SetImages(const ButtonImages& images, SkinColour keyColour) {
  images_ = images;
  keyColour_ = keyColour;
}

void CKSBmpButton::SetCheckImages(const Window::Surface* checked, const Window::Surface* disabledChecked) {
  checkedImage_ = checked;
  disabledCheckedImage_ = disabledChecked;
}

void CKSBmpButton::SetCornerRadius(int radius) {
  cornerRadius_ = radius;
  RecordMissingStandIn("SetWindowRgn");
}

// Disabled wins over pressed, and pressed over hover. The result is null when the picture for that
// state was not given, and DrawItem then leaves just the background there.
const Window::Surface* CKSBmpButton::StateImage(std::uint32_t itemState) const {
  if (images_.off == nullptr) return nullptr;
  if ((itemState & ButtonItemDisabled) != 0) return images_.disabled;
  if ((itemState & ButtonItemSelected) != 0) return images_.down;
  return IsHovering() ? images_.over : images_.off;
}

void CKSBmpButton::SizeToBitmap() {
  SizeTo(images_.off);
  if (cornerRadius_ > 0) SetCornerRadius(cornerRadius_);
}

// Paints from back to front: background, state picture, caption, check mark. False means there is
// no normal picture and nothing was drawn.
bool CKSBmpButton::DrawItem(Window::Surface& target, std::uint32_t itemState) const {
  if (images_.off == nullptr) return false;
  PaintBackground(target);
  const Window::Surface* state = StateImage(itemState);
  if (state != nullptr) DrawPicture(target, state, state->Bounds(), 0, 0);
  if (drawCaption_ && AttachedWindow() != nullptr) DrawCaption(target, itemState);
  // The mark needs both check pictures, even though one is drawn at a time.
  if (IsChecked() && checkedImage_ != nullptr && disabledCheckedImage_ != nullptr) {
    const Window::Surface* mark = (itemState & ButtonItemDisabled) != 0 ? disabledCheckedImage_ : checkedImage_;
    DrawPicture(target, mark, mark->Bounds(), 0, 0);
  }
  return true;
}

// The caller must make sure a window is attached, since the text is read from it unchecked.
void CKSBmpButton::DrawCaption(Window::Surface& target, std::uint32_t itemState) const {
  const ButtonCaptionStyle& style = captionStyle_;
  Window::Rect rect = target.Bounds();
  SkinColour colour = IsHovering() ? style.hover : style.normal;
  if ((itemState & ButtonItemDisabled) != 0) {
    colour = style.disabled;
  } else if ((itemState & ButtonItemSelected) != 0) {
    colour = style.pressed;
    // The shadow and outline are placed from this same rectangle, so they move with the pressed
    // caption.
    rect = Moved(rect, style.pressedShiftX, style.pressedShiftY);
  }
  const std::string text = AttachedWindow()->Text();
  constexpr std::uint32_t flags = TextSingleLine | TextVerticalCentre | TextCentre;
  SkinDC dc(target);
  // A size of zero or less gives no shadow. With offset 3 and size 2 the copies are shifted by 3
  // and 2 on each axis, four in all.
  const int size = std::clamp(style.shadowSize, 0, MostShadowSize);
  for (int i = 0; i < size; ++i) {
    for (int j = 0; j < size; ++j)
      dc.DrawText(text, Moved(rect, style.shadowOffset - i, style.shadowOffset - j), flags, style.shadow);
  }
  // Draws the text at the eight neighbouring positions, one pixel away; the centre is left for the
  // caption, which goes on last so that it stays on top.
  if (style.outline) {
    for (int dy = -1; dy <= 1; ++dy) {
      for (int dx = -1; dx <= 1; ++dx) {
        if (dx != 0 || dy != 0) dc.DrawText(text, Moved(rect, dx, dy), flags, style.outlineColour);
      }
    }
  }
  dc.DrawText(text, rect, flags, colour);
}

// Either the button's own flag or the window's check state is enough.
bool CKSBmpButton::IsChecked() const {
  return checked_ || (AttachedWindow() != nullptr && AttachedWindow()->IsChecked());
}

// Without a window the state is 0, which paints the normal or hover look.
std::uint32_t CKSBmpButton::WindowItemState() const {
  const SkinnedWindow* window = AttachedWindow();
  if (window == nullptr) return 0;
  std::uint32_t state = 0;
  if (!window->IsEnabled()) state |= ButtonItemDisabled;
  if (window->IsPressed()) state |= ButtonItemSelected;
  if (window->HasFocus()) state |= ButtonItemFocus;
  return state;
}

void CKSBmpButton::Paint(Window::Surface& target) const { DrawItem(target, WindowItemState()); }

// --- CKSStatic -------------------------------------------------------------------------------------------

void CKSStatic::SetColours(SkinColour text, SkinColour background) {
  textColour_ = text;
  backgroundColour_ = background;
}

SkinColour CKSStatic::TextColour() const {
  const SkinnedWindow* window = AttachedWindow();
  return window != nullptr && !window->IsEnabled() ? DisabledTextColour : textColour_;
}

// The order of these steps matters: the single-line case removes the ellipsis and word-break flags
// set before it, and the path case comes last so that its own flags survive.
std::uint32_t CKSStatic::TextLayoutFlags(std::uint32_t style) const {
  std::uint32_t flags = extraFlags_ | TextWordBreak | TextNoPrefix;
  if ((style & StaticCentre) != 0) flags |= TextCentre;
  if ((style & StaticRight) != 0) flags |= TextRight;
  if ((style & StaticEllipsisStyles) != 0) flags = (flags & ~TextEllipsisFlags) | TextWordEllipsis;
  // Every bit of the mask must be set here, unlike the ellipsis test above, where one bit is
  // enough.
  if ((style & StaticSingleLineStyles) == StaticSingleLineStyles) {
    flags = (flags & ~(TextEllipsisFlags | TextWordBreak)) | TextSingleLine;
  }
  if ((style & StaticEllipsisStyles) == StaticPathEllipsis) flags |= TextPathEllipsis | TextSingleLine;
  return flags;
}

void CKSStatic::Paint(Window::Surface& target) const {
  const SkinnedWindow* window = AttachedWindow();
  if (window == nullptr) return;
  // The plain colour is used only without a picture, and PaintBackground then does nothing.
  if (Background() == nullptr) target.Fill(target.Bounds(), SkinColourPixel(backgroundColour_));
  PaintBackground(target);
  SkinDC(target).DrawText(window->Text(), target.Bounds(), TextLayoutFlags(window->Style()), TextColour(),
                          IsUnderlined());
}

// --- CKSProgressBar --------------------------------------------------------------------------------------

void CKSProgressBar::SetImages(const Window::Surface* fill, const Window::Surface* empty, const Window::Rect& inner) {
  fill_ = fill;
  empty_ = empty;
  inner_ = inner;
  // The edge depends on the inner area, so it is worked out again whenever that area changes.
  UpdateFillEdge();
}

void CKSProgressBar::SetRange(int low, int high, bool redraw) {
  low_ = low;
  high_ = high;
  if (UpdateFillEdge() && redraw && AttachedWindow() != nullptr) AttachedWindow()->Invalidate();
}

// Returns true only if the edge moved by a whole pixel. With an inner width of 487 and a range of
// 0 to 1000, positions 0, 1 and 2 share one edge, so no repaint is asked for between them.
bool CKSProgressBar::SetPos(int position) {
  position_ = position;
  if (!UpdateFillEdge()) return false;
  if (AttachedWindow() != nullptr) AttachedWindow()->Invalidate();
  return true;
}

bool CKSProgressBar::UpdateFillEdge() {
  int edge = inner_.left;
  // An empty range has no share to show: the bar stays empty rather than dividing by zero.
  if (high_ != low_) {
    // 64-bit arithmetic keeps the product and the differences from overflowing an int. For an
    // inner area from 12 to 499, range 0 to 100 and position 50, the edge is 12 + 487 * 50 / 100 =
    // 255.
    const std::int64_t width = inner_.Width();
    edge = static_cast<int>(inner_.left + width * (static_cast<std::int64_t>(position_) - low_) /
                                              (static_cast<std::int64_t>(high_) - low_));
  }
  if (edge == fillEdge_) return false;
  fillEdge_ = edge;
  return true;
}

void CKSProgressBar::SizeToBitmap() {
  SizeTo(empty_);
  // With no inner area given, the whole empty picture becomes the fill area. It is then no longer
  // empty, so a later call keeps it.
  if (inner_.IsEmpty() && empty_ != nullptr) {
    inner_ = empty_->Bounds();
    UpdateFillEdge();
  }
}

void CKSProgressBar::Paint(Window::Surface& target) const {
  if (fill_ == nullptr || empty_ == nullptr) return;
  PaintBackground(target);
  DrawPicture(target, empty_, empty_->Bounds(), 0, 0);
  // A position outside the range puts the edge outside the inner area. Position 150 of 100 gives
  // 730 pixels for an inner width of 487, which is cut to 487; one below the range gives 0.
  const int width = std::clamp(fillEdge_ - inner_.left, 0, inner_.Width());
  // The fill is taken from the same coordinates it is drawn at, so both pictures must share one
  // layout.
  DrawPicture(target, fill_, {inner_.left, inner_.top, inner_.left + width, inner_.bottom}, inner_.left, inner_.top);
}

}  // namespace Kestrune::Installer
