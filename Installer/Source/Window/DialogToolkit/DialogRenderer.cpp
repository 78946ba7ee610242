// The one renderer of every dialog: flat controls in the system's light grey, black text, a blue mark
// for the default button, the focus and selections.
#include <algorithm>

#include "Installer/Source/Window/DialogToolkit/DialogToolkit.h"

namespace Kestrune::Installer {

using Window::Rect;
using Window::Surface;

namespace {

// Colours hold opacity in the top byte, then red, green and blue. All of these are opaque, so
// later fills simply replace what lies under them.
constexpr std::uint32_t FaceColour = 0xFFF0F0F0;
constexpr std::uint32_t TextColour = 0xFF000000;
constexpr std::uint32_t DisabledTextColour = 0xFF6D6D6D;
constexpr std::uint32_t ButtonColour = 0xFFE1E1E1;
constexpr std::uint32_t PressedButtonColour = 0xFFCCE4F7;
constexpr std::uint32_t ButtonBorderColour = 0xFFADADAD;
constexpr std::uint32_t AccentColour = 0xFF0078D7;
constexpr std::uint32_t FieldColour = 0xFFFFFFFF;
constexpr std::uint32_t FieldBorderColour = 0xFF7A7A7A;
constexpr std::uint32_t ScrollTrackColour = 0xFFF0F0F0;
constexpr std::uint32_t ScrollThumbColour = 0xFFC2C2C2;
constexpr std::uint32_t InactiveSelectionColour = 0xFFD9D9D9;
constexpr std::uint32_t ProgressTrackColour = 0xFFE6E6E6;
constexpr std::uint32_t ProgressBorderColour = 0xFFBCBCBC;
constexpr std::uint32_t ProgressColour = 0xFF06B025;
constexpr std::uint32_t FrameColour = 0xFFA0A0A0;

// The border lies wholly inside the rectangle, whose right and bottom edges are exclusive: with a
// bottom of 10 and a thickness of 2, the lower strip covers rows 8 and 9. The strips overlap at
// the corners, which does not show with an opaque colour.
void FrameRect(Surface& target, const Rect& r, std::uint32_t colour, int thickness = 1) {
  target.Fill({r.left, r.top, r.right, r.top + thickness}, colour);
  target.Fill({r.left, r.bottom - thickness, r.right, r.bottom}, colour);
  target.Fill({r.left, r.top, r.left + thickness, r.bottom}, colour);
  target.Fill({r.right - thickness, r.top, r.right, r.bottom}, colour);
}

// The text without its mnemonic marks ("&Agree" shows "Agree"; "&&" shows one '&').
std::string WithoutMnemonics(const std::string& text) {
  std::string shown;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Stepping over the mark takes the next character as it is, so the second '&' of a pair is
    // kept and not read as a new mark. A lone '&' at the very end has nothing to mark and is
    // shown.
    if (text[i] == '&' && i + 1 < text.size()) ++i;
    shown += text[i];
  }
  return shown;
}

// For an area from 10 to 110 and a text 40 wide, this gives 10 for left, 40 for centred and 70 for
// right. A text wider than its area starts left of it when centred or right-aligned.
int AlignedLeft(const Rect& area, int width, TextAlign align) {
  switch (align) {
    case TextAlign::Centre: return area.left + (area.Width() - width) / 2;
    case TextAlign::Right: return area.right - width;
    default: return area.left;
  }
}

void DrawStaticText(Surface& target, const Control& control) {
  const int lineHeight = DialogLineHeight();
  int y = control.rect.top;
  for (const std::string& line : WrapDialogText(control.text, control.rect.Width())) {
    // The test looks at a line's top, so the last line may reach below the control. With a height
    // of 40 and lines of 15, lines start at 0, 15 and 30, and the third ends at 45.
    if (y >= control.rect.bottom) break;
    DrawDialogText(target, line, AlignedLeft(control.rect, MeasureDialogText(line), control.align), y,
                   control.enabled ? TextColour : DisabledTextColour);
    y += lineHeight;
  }
}

void DrawButton(Surface& target, const Control& control, bool focused, bool pressed) {
  const Rect& r = control.rect;
  target.Fill(r, pressed ? PressedButtonColour : ButtonColour);
  // A disabled button keeps the thin grey border even when it is the default or has the focus.
  const bool marked = control.enabled && (control.defaultButton || focused);
  FrameRect(target, r, marked ? AccentColour : ButtonBorderColour, marked ? 2 : 1);
  const std::string text = WithoutMnemonics(control.text);
  const int width = MeasureDialogText(text);
  DrawDialogText(target, text, r.left + (r.Width() - width) / 2, r.top + (r.Height() - DialogLineHeight()) / 2,
                 control.enabled ? TextColour : DisabledTextColour);
  // An inset of 3 leaves one pixel free between the dots and the accent border, which is 2 thick
  // on an enabled focused button.
  if (focused) target.FillDottedFrame({r.left + 3, r.top + 3, r.right - 3, r.bottom - 3}, TextColour);
}

void DrawCheckBox(Surface& target, const Control& control, bool focused) {
  constexpr int Box = 13;
  const Rect& r = control.rect;
  // The box is centred in the control's height: in a control 20 high it starts (20 - 13) / 2 = 3
  // rows down and ends at row 16.
  const Rect box{r.left, r.top + (r.Height() - Box) / 2, r.left + Box, r.top + (r.Height() - Box) / 2 + Box};
  target.Fill(box, FieldColour);
  FrameRect(target, box, FieldBorderColour);
  if (control.checked) {
    // A tick: down from the left to the low point, then up to the right.
    static const int tick[][2] = {{3, 6}, {4, 7}, {5, 8}, {6, 7}, {7, 6}, {8, 5}, {9, 4}};
    // Each point becomes a column one pixel wide and two high, which thickens the stroke. The tick
    // covers columns 3 to 9 and rows 4 to 9, clear of the box's border.
    for (const auto& [x, y] : tick)
      target.Fill({box.left + x, box.top + y, box.left + x + 1, box.top + y + 2}, TextColour);
  }
  const std::string text = WithoutMnemonics(control.text);
  const int textLeft = box.right + 4;
  const int textTop = r.top + (r.Height() - DialogLineHeight()) / 2;
  DrawDialogText(target, text, textLeft, textTop, control.enabled ? TextColour : DisabledTextColour);
  // The focus frame goes round the label and leaves the box alone.
  if (focused) {
    target.FillDottedFrame(
        {textLeft - 1, textTop, textLeft + MeasureDialogText(text) + 2, textTop + DialogLineHeight()}, TextColour);
  }
}

// The caret of the focused edit is where the window system puts the input method's box.
void DrawEdit(Surface& target, const Control& control, bool focused, Window::WindowBackend& backend) {
  const Rect& r = control.rect;
  target.Fill(r, FieldColour);
  FrameRect(target, r, focused ? AccentColour : FieldBorderColour);
  const Rect area = EditTextArea(control);
  // A control too small for any text shows just its field and border, and the backend's input area
  // stays as it was.
  if (area.IsEmpty()) return;
  // These values go by position, so their order must follow TextEntryLook. The last two colour the
  // selection and its text: white on blue with the focus, black on grey without it.
  const TextEntryLook look{MeasureDialogText,
                           DrawDialogText,
                           DialogLineHeight(),
                           control.enabled ? TextColour : DisabledTextColour,
                           focused ? AccentColour : InactiveSelectionColour,
                           focused ? FieldColour : TextColour};
  const Rect caret = PaintTextEntry(target, area, Dialog::EditState(control), focused, look);
  // Other edits must not report their caret, or one drawn later would take the input area away
  // from the focused one.
  if (focused) backend.SetTextInputArea(caret);
}

// The content height must be in the same pixels as scrollTop and cover all that can be scrolled.
// The bar is drawn on the target, just right of the scrolled area, and not on the inner surface.
void DrawScrollBar(Surface& target, const Control& control, int content) {
  const Rect area = ScrolledArea(control);
  const Rect track{area.right, area.top, area.right + ScrollBarWidth, area.bottom};
  target.Fill(track, ScrollTrackColour);
  // Content that fits gets a bare track. Returning here also keeps the divisor below above zero.
  if (content <= area.Height()) return;
  // The thumb takes the share of the track that the area takes of the content, but at least 20
  // pixels so that it can still be seen and grabbed. An area of 200 and content of 800 give 50;
  // content of 8000 would give 5 and gets 20.
  const int thumbHeight = std::max(20, track.Height() * area.Height() / content);
  const int travel = track.Height() - thumbHeight;
  // The scroll position is scaled to the room the thumb can move in, multiplied in 64 bits so that
  // long content cannot overflow. With a travel of 150, scrollTop 300 of at most 600 puts the
  // thumb 75 below the track's top.
  const int thumbTop =
      track.top + static_cast<int>(static_cast<long long>(travel) * control.scrollTop / (content - area.Height()));
  target.Fill({track.left + 2, thumbTop, track.right - 2, thumbTop + thumbHeight}, ScrollThumbColour);
}

// The field of a text view or tree, and the surface its scrolled content is drawn on (empty when there
// is no room).
Surface BeginScrolledField(Surface& target, const Control& control, bool focused) {
  target.Fill(control.rect, FieldColour);
  FrameRect(target, control.rect, focused ? AccentColour : FieldBorderColour);
  const Rect area = ScrolledArea(control);
  // A surface of exactly the area's size cuts off half-scrolled lines at its edges, so they cannot
  // run over the border or the scroll bar. The caller copies it back to the area's place.
  Surface inner(area.Width(), area.Height());
  inner.Fill(inner.Bounds(), FieldColour);
  return inner;
}

void DrawTextView(Surface& target, const Control& control, bool focused) {
  Surface inner = BeginScrolledField(target, control, focused);
  if (inner.IsEmpty()) return;
  const Rect area = ScrolledArea(control);
  int content = 0;
  // The layout also fills in the content height, which the scroll bar needs after the loop, so
  // skipping lines that are out of view does not change the bar.
  for (const TextViewLine& line : LayOutTextView(control, &content)) {
    const int y = line.top - control.scrollTop;
    if (y + DialogLineHeight() < 0 || y >= inner.Height()) continue;
    int x = 3;
    if (line.picture != nullptr) {
      inner.Blend(line.picture->View(), line.picture->Bounds(), x, y, 255);
      x += line.picture->Width() + 4;
    }
    DrawDialogText(inner, line.text, x, y, TextColour);
  }
  target.Copy(inner, inner.Bounds(), area.left, area.top);
  DrawScrollBar(target, control, content);
}

void DrawHtmlView(Surface& target, const Control& control, bool focused) {
  Surface inner = BeginScrolledField(target, control, focused);
  if (inner.IsEmpty()) return;
  const int content = ScrolledContentHeight(control);
  // The document gets the scroll position and the whole inner surface in one call. Without a
  // document the field stays blank, but its scroll bar is still drawn.
  if (control.document != nullptr) control.document->Draw(inner, inner.Bounds(), 0, control.scrollTop);
  const Rect area = ScrolledArea(control);
  target.Copy(inner, inner.Bounds(), area.left, area.top);
  DrawScrollBar(target, control, content);
}

// A 16 x 16 picture of a drive or a folder, drawn at (x, y).
void DrawTreeIcon(Surface& target, int x, int y, bool drive) {
  if (drive) {
    target.Fill({x + 1, y + 5, x + 15, y + 12}, 0xFF8C8C8C);
    target.Fill({x + 2, y + 6, x + 14, y + 11}, 0xFFC8C8C8);
    target.Fill({x + 11, y + 8, x + 13, y + 10}, 0xFF2DB34A);
    return;
  }
  // The tab and the body come first in the dark shade; the lighter fill one pixel inside leaves
  // them as the outline.
  target.Fill({x + 1, y + 3, x + 7, y + 5}, 0xFFC8962E);
  target.Fill({x + 1, y + 4, x + 15, y + 14}, 0xFFC8962E);
  target.Fill({x + 2, y + 5, x + 14, y + 13}, 0xFFF2C657);
}

void DrawTree(Surface& target, const Control& control, bool focused) {
  Surface inner = BeginScrolledField(target, control, focused);
  if (inner.IsEmpty()) return;
  const Rect area = ScrolledArea(control);
  // These are indexes into the control's items. A row's place in this list sets its height on
  // screen, while the index finds the item and is what the selection is compared with.
  const std::vector<int> visible = VisibleTreeItems(control);
  for (std::size_t row = 0; row < visible.size(); ++row) {
    const int y = static_cast<int>(row) * TreeRowHeight - control.scrollTop;
    if (y + TreeRowHeight < 0 || y >= inner.Height()) continue;
    const TreeItem& item = control.items[visible[row]];
    const int boxLeft = item.depth * TreeIndent + 4;
    if (item.hasChildren) {
      const Rect box{boxLeft, y + 4, boxLeft + 9, y + 13};
      FrameRect(inner, box, 0xFF919191);
      inner.Fill({box.left + 2, box.top + 4, box.right - 2, box.top + 5}, TextColour);
      // The bar across is drawn for every item with children and reads as a minus; this upright
      // one turns it into a plus while the item is collapsed.
      if (!item.expanded) inner.Fill({box.left + 4, box.top + 2, box.left + 5, box.bottom - 2}, TextColour);
    }
    // The icon stands one indent further in than the item's own level, which leaves a column for
    // the box. Items without children keep that column empty, so siblings line up.
    const int iconLeft = item.depth * TreeIndent + TreeIndent;
    // The computer and its drives, then folders.
    DrawTreeIcon(inner, iconLeft, y, item.depth <= 1);
    const int textLeft = iconLeft + 20;
    const bool selected = visible[row] == control.selected;
    if (selected) {
      inner.Fill({textLeft - 2, y, textLeft + MeasureDialogText(item.text) + 2, y + TreeRowHeight},
                 focused ? AccentColour : InactiveSelectionColour);
    }
    DrawDialogText(inner, item.text, textLeft, y + (TreeRowHeight - DialogLineHeight()) / 2,
                   selected && focused ? FieldColour : TextColour);
  }
  target.Copy(inner, inner.Bounds(), area.left, area.top);
  // This must use the same row height as the drawing above, or the thumb would not match the rows
  // shown.
  DrawScrollBar(target, control, static_cast<int>(visible.size()) * TreeRowHeight);
}

void DrawProgressBar(Surface& target, const Control& control) {
  const Rect& r = control.rect;
  target.Fill(r, ProgressTrackColour);
  FrameRect(target, r, ProgressBorderColour);
  const int inner = r.Width() - 2;
  // The position is held within 0 and the range, and a range of zero or less shows an empty bar
  // instead of dividing by it. A bar 202 wide has 200 inside its border; position 2 of 3 fills
  // 133.
  const int filled = control.range > 0
                         ? static_cast<int>(static_cast<long long>(inner) *
                                            std::clamp(control.position, 0, control.range) / control.range)
                         : 0;
  target.Fill({r.left + 1, r.top + 1, r.left + 1 + filled, r.bottom - 1}, ProgressColour);
}

}  // namespace

Rect EditTextArea(const Control& edit) {
  const Rect& r = edit.rect;
  // The maximums keep a tiny edit from giving an inverted rectangle. From left 10 to right 14, the
  // text would run from 13 to 11; it becomes 13 to 13, which is empty and makes DrawEdit stop
  // early.
  return {r.left + 3, r.top + 1, std::max(r.right - 3, r.left + 3), std::max(r.bottom - 1, r.top + 1)};
}

// Each call paints the whole dialog afresh, in the order of the controls, so a later control
// covers an earlier one. Although const, it can move the backend's text input area through
// DrawEdit.
Surface Dialog::Render() const {
  Surface surface(width_, height_);
  surface.Fill(surface.Bounds(), FaceColour);
  for (const Control& control : controls_) {
    if (!control.visible) continue;
    // A focus of 0 means that no control has it; without the second test, controls with id 0 would
    // then all look focused.
    const bool focused = control.id == focus_ && focus_ != 0;
    switch (control.kind) {
      case ControlKind::StaticText: DrawStaticText(surface, control); break;
      case ControlKind::Button: DrawButton(surface, control, focused, control.id == pressed_); break;
      case ControlKind::CheckBox: DrawCheckBox(surface, control, focused); break;
      case ControlKind::Edit: DrawEdit(surface, control, focused, backend_); break;
      case ControlKind::TextView: DrawTextView(surface, control, focused); break;
      case ControlKind::HtmlView: DrawHtmlView(surface, control, focused); break;
      case ControlKind::Tree: DrawTree(surface, control, focused); break;
      case ControlKind::ProgressBar: DrawProgressBar(surface, control); break;
      case ControlKind::Picture:
        surface.Blend(control.picture.View(), control.picture.Bounds(), control.rect.left, control.rect.top, 255);
        break;
      case ControlKind::Frame: FrameRect(surface, control.rect, FrameColour); break;
    }
  }
  return surface;
}

}  // namespace Kestrune::Installer
