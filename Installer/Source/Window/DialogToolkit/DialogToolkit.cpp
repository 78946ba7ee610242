/*
 * Runs the installer's dialogs: it turns dialog units into pixels, measures and wraps text, and
 * carries input to the controls. The backend hands each event to OnInput, whose handlers change
 * the Control records, tell the dialog through its virtual operations and present a new picture
 * with Redraw. Focus and the pressed control are kept as ids, 0 for none, and looked up again with
 * Find, so they do not depend on where controls_ stores its elements. Controls must be added
 * before SetLayout measures them, and the window and timer calls do nothing until OpenWindow has
 * made a window.
 */
#include "Installer/Source/Window/DialogToolkit/DialogToolkit.h"

#include <algorithm>

#include "Installer/Source/Window/Fonts/Fonts.h"
#include "Installer/Source/Window/InstallerIcons/InstallerIcons.h"

namespace Kestrune::Installer {

using Window::InputEvent;
using Window::Rect;

namespace {

// Lines the wheel scrolls per notch.
constexpr int WheelLines = 3;

// In UTF-8 the bytes after the first of a code point have the form 10xxxxxx, so counting the other
// bytes counts code points.
bool IsContinuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

std::size_t CountCodePoints(const std::string& text) {
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return !IsContinuationByte(c); }));
}

// The right and bottom edges are outside, so a point on the edge shared by two adjoining controls
// belongs to one of them only.
bool Contains(const Rect& rect, int x, int y) {
  return x >= rect.left && x < rect.right && y >= rect.top && y < rect.bottom;
}

// Folds A to Z only; other characters come back unchanged and so must match exactly as mnemonics.
char32_t LowerCase(char32_t c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; }

bool IsScrolled(const Control& control) {
  return control.kind == ControlKind::TextView || control.kind == ControlKind::HtmlView ||
         control.kind == ControlKind::Tree;
}

// The tabStop flag is not looked at here: a control without it can still get the focus by a click,
// a mnemonic or SetFocus, and only MoveFocus passes it over.
bool TakesFocus(const Control& control) {
  switch (control.kind) {
    case ControlKind::Button:
    case ControlKind::CheckBox:
    case ControlKind::Edit:
    case ControlKind::TextView:
    case ControlKind::HtmlView:
    case ControlKind::Tree: return control.visible && control.enabled;
    default: return false;
  }
}

}  // namespace

char32_t DialogMnemonic(const std::string& text) {
  // Stops one short of the end, so a trailing '&' gives no mnemonic. In "A && &B" the pair is
  // skipped as a whole and the result is 'b'.
  for (std::size_t i = 0; i + 1 < text.size(); ++i) {
    if (text[i] != '&') continue;
    if (text[i + 1] != '&') return LowerCase(static_cast<unsigned char>(text[i + 1]));
    ++i;
  }
  return 0;
}

// The options hold only a pointer to the icon, so the icons must outlive their use.
void InitDialogCommon(Window::DialogOptions& options) { options.icon = &GetInstallerIcons().large; }

// Integer division drops the fraction: 50 units across are 50 * 6 / 4 = 75 pixels, and 14 units
// down are 14 * 13 / 8 = 22.
int DialogUnitsToPixelsX(int units) { return units * DialogBaseUnitX / 4; }
int DialogUnitsToPixelsY(int units) { return units * DialogBaseUnitY / 8; }

Rect DialogUnitsToPixels(int x, int y, int width, int height) {
  const int left = DialogUnitsToPixelsX(x);
  const int top = DialogUnitsToPixelsY(y);
  // The far edges are converted from x + width and y + height, not from the sizes alone, so
  // controls that touch in dialog units also touch in pixels. With x = 1 and width = 1 the edges
  // are 1 and 3, while a width converted by itself would be 1.
  return {left, top, DialogUnitsToPixelsX(x + width), DialogUnitsToPixelsY(y + height)};
}

int MeasureDialogText(const std::string& text) {
  const GlyphRun* run = GetGlyphRun(nullptr, text, DialogTextSize, false);
  return run != nullptr ? run->width : 0;
}

// Falls back to the base unit when there is no usable run, so text layout and scrolling still
// advance by a positive height.
int DialogLineHeight() {
  const GlyphRun* run = GetGlyphRun(nullptr, "", DialogTextSize, false);
  return run != nullptr && run->height > 0 ? run->height : DialogBaseUnitY;
}

void DrawDialogText(Window::Surface& target, const std::string& text, int x, int y, std::uint32_t colour) {
  if (text.empty()) return;
  const GlyphRun* run = GetGlyphRun(nullptr, text, DialogTextSize, true);
  if (run == nullptr || run->coverage == nullptr) return;
  target.BlendCoverage(run->coverage.get(), run->width, run->height, x, y, {colour, colour, 0, 0});
}

// Fills each line greedily, word by word, one '\n' paragraph at a time. Each paragraph gives at
// least one line, so an empty text gives one empty line and a final '\n' adds another;
// LayOutTextView relies on this for blank lines.
std::vector<std::string> WrapDialogText(const std::string& text, int width) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find('\n', start);
    const std::string paragraph = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    std::string line;
    std::size_t at = 0;
    // The test includes the size itself so that an empty paragraph still passes through once; npos
    // is cut down to the size, which makes the last word end there and the loop stop after it.
    while (at <= paragraph.size()) {
      const std::size_t blank = std::min(paragraph.find(' ', at), paragraph.size());
      const std::string word = paragraph.substr(at, blank - at);
      const std::string joined = line.empty() ? word : line + " " + word;
      if (line.empty() || MeasureDialogText(joined) <= width) {
        line = joined;
      } else {
        lines.push_back(line);
        line = word;
      }
      // A word wider than the line alone is broken between code points.
      while (MeasureDialogText(line) > width && CountCodePoints(line) > 1) {
        // The cut moves back from the end of the line and passes over continuation bytes, so it
        // lands on the first byte of a code point and a UTF-8 sequence is not split between two
        // lines.
        std::size_t cut = line.size();
        do {
          do --cut;
          while (cut > 0 && IsContinuationByte(line[cut]));
        } while (cut > 1 && MeasureDialogText(line.substr(0, cut)) > width);
        lines.push_back(line.substr(0, cut));
        line = line.substr(cut);
      }
      at = blank + 1;
    }
    lines.push_back(line);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

// One pixel of border is left on each side, and the scroll bar's width is taken off even when the
// content fits: a control 200 pixels wide has 200 - 2 - 17 = 181 for its content. Wrapping
// therefore does not change when scrolling becomes possible.
Rect ScrolledArea(const Control& control) {
  return {control.rect.left + 1, control.rect.top + 1, control.rect.right - 1 - ScrollBarWidth,
          control.rect.bottom - 1};
}

std::vector<TextViewLine> LayOutTextView(const Control& view, int* contentHeight) {
  constexpr int Padding = 3;
  constexpr int PictureGap = 4;
  const Rect area = ScrolledArea(view);
  const int lineHeight = DialogLineHeight();
  std::vector<TextViewLine> lines;
  int top = Padding;
  for (const TextViewParagraph& paragraph : view.paragraphs) {
    // The picture narrows every line of its paragraph, not just the first, so the wrapped lines
    // can be drawn beside it at one indent.
    const int indent = paragraph.picture != nullptr ? paragraph.picture->Width() + PictureGap : 0;
    const std::vector<std::string> wrapped = WrapDialogText(paragraph.text, area.Width() - 2 * Padding - indent);
    const int paragraphTop = top;
    for (std::size_t i = 0; i < wrapped.size(); ++i) {
      lines.push_back({wrapped[i], top, i == 0 ? paragraph.picture : nullptr});
      top += lineHeight;
    }
    // Keeps the next paragraph below a picture taller than the text. With a line height of 13 and
    // a picture of 16, one line starting at 3 would end at 16, but the next paragraph starts at 3
    // + 16 + 1 = 20.
    if (paragraph.picture != nullptr) top = std::max(top, paragraphTop + paragraph.picture->Height() + 1);
  }
  *contentHeight = top + Padding;
  return lines;
}

// Works in one pass because children follow their parent directly in the list. With depths 0, 1,
// 2, 1, 0 and only item 1 collapsed among the parents, item 2 is skipped and the result is 0, 1,
// 3, 4. The results are indexes into items, not row numbers.
std::vector<int> VisibleTreeItems(const Control& tree) {
  std::vector<int> visible;
  int hiddenBelow = -1;  // items deeper than this are inside a collapsed item
  for (std::size_t i = 0; i < tree.items.size(); ++i) {
    const TreeItem& item = tree.items[i];
    if (hiddenBelow >= 0 && item.depth > hiddenBelow) continue;
    hiddenBelow = item.expanded ? -1 : item.depth;
    visible.push_back(static_cast<int>(i));
  }
  return visible;
}

Dialog::Dialog(Window::WindowBackend& backend, int widthUnits, int heightUnits)
    : backend_(backend), width_(DialogUnitsToPixelsX(widthUnits)), height_(DialogUnitsToPixelsY(heightUnits)) {}

// The backend was given this object as the receiver of the window's events, so the window must go
// before the object does.
Dialog::~Dialog() { CloseWindow(); }

Control& Dialog::Add(int id, ControlKind kind, int x, int y, int width, int height, std::string text) {
  Control control;
  control.id = id;
  control.kind = kind;
  control.rect = DialogUnitsToPixels(x, y, width, height);
  control.text = std::move(text);
  controls_.push_back(std::move(control));
  return controls_.back();
}

// Returns the first match in the order of adding, so ids should be unique: a later control with
// the same id cannot be reached this way. The pointer goes stale when Add makes the list grow.
Control* Dialog::Find(int id) {
  for (Control& control : controls_) {
    if (control.id == id) return &control;
  }
  return nullptr;
}

const Control* Dialog::Find(int id) const { return const_cast<Dialog*>(this)->Find(id); }

// The title is stored as well, because OpenWindow passes it on to a window made later.
void Dialog::SetTitle(const std::string& title) {
  title_ = title;
  if (window_ != 0) backend_.SetDialogTitle(window_, title);
}

void Dialog::SetText(int id, const std::string& text) {
  if (Control* control = Find(id)) {
    control->text = text;
    Redraw();
  }
}

void Dialog::Enable(int id, bool enabled) {
  if (Control* control = Find(id)) {
    control->enabled = enabled;
    // The focus is dropped, not handed on: keys then reach no control until a click, a mnemonic or
    // Tab sets it, and Tab begins again at the first tab stop.
    if (!enabled && focus_ == id) focus_ = 0;
    Redraw();
  }
}

void Dialog::ShowControl(int id, bool visible) {
  if (Control* control = Find(id)) {
    control->visible = visible;
    if (!visible && focus_ == id) focus_ = 0;
    Redraw();
  }
}

void Dialog::SetFocus(int id) {
  const Control* control = Find(id);
  focus_ = control != nullptr && TakesFocus(*control) ? id : 0;
  Redraw();
}

// Records margins and sizes as the starting point from which Resize works each time, so rounding
// does not build up over many resizes. In a client 300 wide, a control from 10 to 110 gets left
// 10, width 100 and right 190. A reference that is not found is replaced by the client area, here
// and in Resize alike.
void Dialog::SetLayout(std::vector<DialogLayoutRow> rows) {
  const Rect client{0, 0, width_, height_};
  for (DialogLayoutRow& row : rows) {
    const Control* control = Find(row.control);
    const Control* reference = row.reference != 0 ? Find(row.reference) : nullptr;
    if (control == nullptr) continue;
    const Rect base = reference != nullptr ? reference->rect : client;
    row.left = control->rect.left - base.left;
    row.width = control->rect.Width();
    row.right = base.right - control->rect.right;
    row.top = control->rect.top - base.top;
    row.height = control->rect.Height();
    row.bottom = base.bottom - control->rect.bottom;
  }
  layout_ = std::move(rows);
}

void Dialog::SetResizable(int minimumWidth, int minimumHeight, int maximumHeight) {
  resizable_ = true;
  minimumWidth_ = minimumWidth;
  minimumHeight_ = minimumHeight;
  maximumHeight_ = maximumHeight;
}

void Dialog::Resize(int width, int height) {
  width_ = std::max(width, minimumWidth_);
  height_ = std::max(height, minimumHeight_);
  // The maximum is applied after the minimum, so it wins should the two conflict.
  if (maximumHeight_ > 0) height_ = std::min(height_, maximumHeight_);
  const Rect client{0, 0, width_, height_};
  // The extra room is shared among the stretching parts in proportion to their measured sizes.
  const auto share = [](int extra, int first, bool firstStretches, int second, bool secondStretches, int third,
                        bool thirdStretches, int* firstOut, int* secondOut) {
    // A part measured as 0 gets no share even when it stretches. With 100 extra pixels, left 10
    // and width 100 both stretching, the total is 110: left grows by 9 to 19 and width by 90 to
    // 190. The third part is not returned; it takes what remains, including the pixels lost to
    // rounding.
    const double total = (firstStretches ? first : 0) + (secondStretches ? second : 0) + (thirdStretches ? third : 0);
    *firstOut = first + (firstStretches && total > 0 ? static_cast<int>(extra * first / total) : 0);
    *secondOut = second + (secondStretches && total > 0 ? static_cast<int>(extra * second / total) : 0);
  };
  // Rows are applied in order against the reference's present rectangle, so a reference that moves
  // itself needs its row before the rows that name it.
  for (const DialogLayoutRow& row : layout_) {
    Control* control = Find(row.control);
    const Control* reference = row.reference != 0 ? Find(row.reference) : nullptr;
    if (control == nullptr) continue;
    const Rect base = reference != nullptr ? reference->rect : client;
    int left = 0, controlWidth = 0, top = 0, controlHeight = 0;
    share(base.Width() - (row.left + row.width + row.right), row.left, (row.stretch & StretchLeft) != 0, row.width,
          (row.stretch & StretchWidth) != 0, row.right, (row.stretch & StretchRight) != 0, &left, &controlWidth);
    share(base.Height() - (row.top + row.height + row.bottom), row.top, (row.stretch & StretchTop) != 0, row.height,
          (row.stretch & StretchHeight) != 0, row.bottom, (row.stretch & StretchBottom) != 0, &top, &controlHeight);
    control->rect = {base.left + left, base.top + top, base.left + left + controlWidth, base.top + top + controlHeight};
  }
  // Called before Redraw, so that whatever the dialog adjusts here is in the same picture.
  OnDialogResized();
  Redraw();
}

int ScrolledContentHeight(const Control& control) {
  switch (control.kind) {
    case ControlKind::Tree: return static_cast<int>(VisibleTreeItems(control).size()) * TreeRowHeight;
    case ControlKind::HtmlView: {
      if (control.document == nullptr) return 0;
      const Rect area = ScrolledArea(control);
      // The height depends on the width, so the document is laid out to the present area before it
      // is asked for.
      control.document->Layout(area.Width(), area.Height());
      return control.document->Height();
    }
    default: {
      int height = 0;
      LayOutTextView(control, &height);
      return height;
    }
  }
}

int Dialog::TextViewContentHeight(const Control& view) const { return ScrolledContentHeight(view); }

// Content shorter than the area makes the right side negative, so it counts as read to the end at
// once. With 300 pixels of content in an area of 100 the end is reached at scrollTop 200.
bool Dialog::IsScrolledToEnd(const Control& view) const {
  return view.scrollTop >= TextViewContentHeight(view) - ScrolledArea(view).Height();
}

// Moves by a distance, not to a position, and clamps the result, so callers may pass more than is
// left. A distance of 0 brings scrollTop back into range after the content has shrunk. Text and
// HTML views report the scroll even when the position stays the same.
void Dialog::ScrollTextView(int id, int pixels) {
  Control* view = Find(id);
  if (view == nullptr) return;
  const int most = std::max(0, ScrolledContentHeight(*view) - ScrolledArea(*view).Height());
  view->scrollTop = std::clamp(view->scrollTop + pixels, 0, most);
  if (view->kind != ControlKind::Tree) OnTextViewScrolled(id);
  Redraw();
}

// `parent` must be -1 or a valid index. All the new items get the same depth, so one call fills a
// single level. The parent comes before the replaced range, and its index therefore stays valid
// throughout.
void Dialog::SetTreeChildren(int id, int parent, const std::vector<TreeItem>& children) {
  Control* tree = Find(id);
  if (tree == nullptr) return;
  std::vector<TreeItem>& items = tree->items;
  const int depth = parent >= 0 ? items[parent].depth + 1 : 0;
  // The old children are the items after the parent that are deeper than it.
  const auto first = items.begin() + (parent + 1);
  auto last = first;
  while (last != items.end() && last->depth >= depth && parent >= 0) ++last;
  if (parent < 0) last = items.end();
  const int removed = static_cast<int>(last - first);
  const auto at = items.erase(first, last);
  std::vector<TreeItem> placed = children;
  for (TreeItem& child : placed) child.depth = depth;
  items.insert(at, placed.begin(), placed.end());
  // Keeps the selection on the same item as the list shifts. With parent 2 and three children
  // replaced by five, a selection of 7 becomes 7 + 5 - 3 = 9, while 4 was a replaced child and is
  // cleared. Replacing the roots clears any selection.
  if (tree->selected > parent + removed) {
    tree->selected += static_cast<int>(placed.size()) - removed;
  } else if (tree->selected > parent) {
    tree->selected = -1;  // it was one of the children replaced
  }
  if (parent >= 0) {
    // An empty list also counts as filled, but clears hasChildren, so ToggleTreeItem ignores the
    // item from then on.
    items[parent].filled = true;
    items[parent].expanded = true;
    items[parent].hasChildren = !placed.empty();
  }
  Redraw();
}

// A negative item clears the selection without calling OnTreeSelected. For a real item the
// selection and the scroll position are already set when the dialog is told.
void Dialog::SelectTreeItem(int id, int item) {
  Control* tree = Find(id);
  if (tree == nullptr || item >= static_cast<int>(tree->items.size())) return;
  tree->selected = item;
  if (item >= 0) {
    KeepTreeSelectionVisible(*tree);
    OnTreeSelected(id, item);
  }
  Redraw();
}

// Scrolls by the least amount that shows the whole row. For row 10 in an area 100 high and
// scrollTop 0, the row's top is 170 and the view moves to 170 + 17 - 100 = 87. An item inside a
// collapsed parent has no row, and the position stays.
void Dialog::KeepTreeSelectionVisible(Control& tree) {
  const std::vector<int> visible = VisibleTreeItems(tree);
  const auto found = std::find(visible.begin(), visible.end(), tree.selected);
  if (found == visible.end()) return;
  const int top = static_cast<int>(found - visible.begin()) * TreeRowHeight;
  const int height = ScrolledArea(tree).Height();
  if (top < tree.scrollTop) tree.scrollTop = top;
  if (top + TreeRowHeight > tree.scrollTop + height) tree.scrollTop = top + TreeRowHeight - height;
}

void Dialog::ToggleTreeItem(Control& tree, int item) {
  TreeItem& entry = tree.items[item];
  if (!entry.hasChildren) return;
  if (entry.expanded) {
    entry.expanded = false;
  } else if (!entry.filled) {
    // Filling the children can move the items in memory, so `entry` must not be used after this
    // call. SetTreeChildren also sets expanded; if the dialog does not call it, the item stays
    // collapsed and is asked for again next time.
    OnTreeExpanding(tree.id, item);  // fills the children (SetTreeChildren)
  } else {
    entry.expanded = true;
  }
  // Collapsing can leave scrollTop beyond the shorter content; scrolling by 0 clamps it and
  // redraws.
  ScrollTextView(tree.id, 0);
}

int Dialog::RunModal(Window::DialogId owner) {
  if (!OpenWindow(true, owner, true)) return -1;
  modal_ = true;
  ended_ = false;
  result_ = DialogClosed;
  // End only sets ended_, which the loop learns through this predicate. The window is destroyed
  // after the loop has returned, not from inside an event handler. If the loop stops for another
  // reason ended_ is still false and the result is DialogClosed.
  backend_.RunModalLoop([this] { return ended_; });
  modal_ = false;
  CloseWindow();
  return ended_ ? result_ : DialogClosed;
}

bool Dialog::OpenModeless(bool shown, Window::DialogId owner) { return OpenWindow(shown, owner, false); }

bool Dialog::OpenWindow(bool shown, Window::DialogId owner, bool modal) {
  // Opening again replaces an earlier window, so a dialog has at most one.
  CloseWindow();
  Window::DialogOptions options{title_,     width_,        height_,        owner,          modal,
                                resizable_, minimumWidth_, minimumHeight_, maximumHeight_, maximisable_};
  options.frameless = frameless_;
  InitDialogCommon(options);
  window_ = backend_.CreateDialog(options, this);
  if (window_ == 0) return false;
  // Must be cleared before OnInit: a dialog that ended earlier still has it set, and Redraw does
  // nothing while it is.
  ended_ = false;
  // Runs once window_ is set, so timers can be started in it, and before ShowWindow, so the
  // controls are filled in by then. A focus chosen here is kept; otherwise the first tab stop gets
  // it.
  OnInit();
  if (focus_ == 0) MoveFocus(1);
  ShowWindow(shown);
  return true;
}

void Dialog::ShowWindow(bool shown) {
  if (window_ == 0) return;
  shown_ = shown;
  backend_.ShowDialog(window_, shown);
  Redraw();
}

void Dialog::Minimise() {
  if (window_ != 0) backend_.MinimiseDialog(window_);
}

// A modal dialog keeps its window until RunModal closes it; a modeless one loses it here. From now
// on Redraw does nothing, so handlers may go on to their final Redraw after a command has ended
// the dialog.
void Dialog::End(int result) {
  result_ = result;
  ended_ = true;
  if (!modal_) CloseWindow();
}

// May be called repeatedly: End, RunModal, OpenWindow and the destructor all come here, and only
// the first call with a window destroys it.
void Dialog::CloseWindow() {
  if (window_ == 0) return;
  backend_.DestroyDialog(window_);
  window_ = 0;
  shown_ = false;
}

void Dialog::StartTimer(std::uint32_t id, std::uint32_t milliseconds) {
  if (window_ != 0) backend_.StartDialogTimer(window_, id, milliseconds);
}

void Dialog::StopTimer(std::uint32_t id) {
  if (window_ != 0) backend_.StopDialogTimer(window_, id);
}

void Dialog::Redraw() {
  if (window_ == 0 || ended_) return;
  backend_.PresentDialog(window_, Appearance());
}

void Dialog::OnTimer(std::uint32_t id) { OnDialogTimer(id); }

void Dialog::OnInput(const InputEvent& event) {
  switch (event.kind) {
    case InputEvent::Kind::ButtonDown:
      if (event.buttons == Window::ButtonLeft) HandleClick(event);
      break;
    case InputEvent::Kind::PointerMove:
      // The view is found by the id of the press, not by the pointer's position, so a selection
      // continues when the pointer leaves the view. HandleClick records an HTML view only if it
      // has a document, and the code below relies on it still being there.
      if (Control* view = Find(pressed_);
          view != nullptr && view->kind == ControlKind::HtmlView && (event.buttons & Window::ButtonLeft) != 0) {
        int documentX = 0;
        int documentY = 0;
        DocumentPoint(*view, event.x, event.y, &documentX, &documentY);
        view->document->Select(selectionX_, selectionY_, documentX, documentY);
        selecting_ = true;
        Redraw();
      }
      if (Control* edit = FocusedEdit(); edit != nullptr && editPointer_.IsDragging()) {
        // Turns a dialog position into one within the whole text: with the text area starting at
        // 20 and 30 pixels scrolled off, a pointer at 50 is at 50 - 20 + 30 = 60.
        const int x = event.x - EditTextArea(*edit).left + EditState(*edit).GetScroll();
        if (editPointer_.Drag(EditState(*edit), x, MeasureDialogText)) Redraw();
      }
      break;
    case InputEvent::Kind::ButtonUp: {
      editPointer_.Release();
      Control* control = ControlAt(event.x, event.y);
      // Cleared before Press runs, so that anything the command handler draws shows the button
      // released. The press counts only if the release is over the same control; letting go
      // elsewhere cancels it.
      const int pressed = pressed_;
      pressed_ = 0;
      if (control != nullptr && control->id == pressed && control->kind == ControlKind::HtmlView) {
        // A drag that ended up selecting no text is still taken as a click on a link.
        if (!selecting_ || control->document->SelectedText().empty()) FollowLink(*control, event.x, event.y);
      } else if (control != nullptr && control->id == pressed) {
        Press(*control);
      }
      Redraw();
      break;
    }
    case InputEvent::Kind::Wheel: {
      // The wheel acts on the control under the pointer, whichever has the focus. The sign is
      // turned because a positive wheel value scrolls up: one notch at a line height of 13 moves
      // by -39.
      Control* control = ControlAt(event.x, event.y);
      if (control != nullptr && IsScrolled(*control)) {
        ScrollTextView(control->id, -event.wheel * WheelLines * DialogLineHeight());
      }
      break;
    }
    case InputEvent::Kind::KeyDown: HandleKey(event); break;
    case InputEvent::Kind::Resized:
      if (resizable_) Resize(event.width, event.height);
      break;
    case InputEvent::Kind::TextInput:
    case InputEvent::Kind::TextEditing:
      if (Control* edit = FocusedEdit()) {
        ChangeEdit(*edit, [&](TextEntry& state) {
          if (event.kind == InputEvent::Kind::TextInput) {
            state.Insert(event.text);
          } else {
            state.SetComposition(event.text);
          }
          return true;
        });
      }
      break;
    default: break;
  }
}

// Frames are passed over so that they do not block the controls they surround. Hidden and disabled
// controls are passed over too, so a click there reaches whatever lies beneath.
Control* Dialog::ControlAt(int x, int y) {
  // The last control added is on top.
  for (auto control = controls_.rbegin(); control != controls_.rend(); ++control) {
    if (control->visible && control->enabled && control->kind != ControlKind::Frame && Contains(control->rect, x, y)) {
      return &*control;
    }
  }
  return nullptr;
}

void Dialog::HandleClick(const InputEvent& event) {
  const int x = event.x;
  const int y = event.y;
  Control* control = ControlAt(x, y);
  if (control == nullptr) return;
  // Clicking a control that cannot take the focus leaves it where it was.
  if (TakesFocus(*control)) focus_ = control->id;
  switch (control->kind) {
    case ControlKind::Edit: {
      TextEntry& edit = EditState(*control);
      editPointer_.Press(edit, x - EditTextArea(*control).left + edit.GetScroll(), event.clicks,
                         (event.modifiers & Window::ModifierShift) != 0, MeasureDialogText);
      break;
    }
    case ControlKind::Button:
    case ControlKind::CheckBox: pressed_ = control->id; break;
    case ControlKind::TextView:
    case ControlKind::HtmlView:
    case ControlKind::Tree: {
      const Rect area = ScrolledArea(*control);
      // A page is one line less than the area, so a line of the old content stays in view. The
      // direction depends on which half of the control was hit. ScrollTextView redraws, hence the
      // return.
      if (x >= area.right) {
        // The scroll bar pages towards the pointer.
        const int page = area.Height() - DialogLineHeight();
        ScrollTextView(control->id, y < control->rect.top + control->rect.Height() / 2 ? -page : page);
        return;
      }
      if (control->kind == ControlKind::HtmlView && control->document != nullptr) {
        // A press starts a selection; a release where nothing was selected is a click.
        pressed_ = control->id;
        selecting_ = false;
        DocumentPoint(*control, x, y, &selectionX_, &selectionY_);
        control->document->ClearSelection();
      }
      if (control->kind == ControlKind::Tree) {
        const std::vector<int> visible = VisibleTreeItems(*control);
        // Adding scrollTop gives the position in the content: 40 pixels below the area's top with
        // 34 scrolled off is 74, and 74 / 17 is row 4. The row counts shown items, so it has to go
        // through `visible` to give an index into items.
        const int row = (y - area.top + control->scrollTop) / TreeRowHeight;
        if (row < 0 || row >= static_cast<int>(visible.size())) break;
        const int item = visible[row];
        // Everything left of the item's text toggles it, the indent included. At depth 1 that is
        // the first 19 + 19 = 38 pixels.
        const int boxRight = area.left + control->items[item].depth * TreeIndent + TreeIndent;
        if (x < boxRight) {
          ToggleTreeItem(*control, item);
        } else {
          SelectTreeItem(control->id, item);
        }
      }
      break;
    }
    default: break;
  }
  Redraw();
}

// The document must not be null. It is laid out first because the resulting point only has a
// meaning in the layout for the view's present size.
void Dialog::DocumentPoint(const Control& view, int x, int y, int* documentX, int* documentY) {
  const Rect area = ScrolledArea(view);
  view.document->Layout(area.Width(), area.Height());
  *documentX = x - area.left;
  *documentY = y - area.top + view.scrollTop;
}

void Dialog::FollowLink(Control& view, int x, int y) {
  if (view.document == nullptr || x >= ScrolledArea(view).right) return;
  int documentX = 0;
  int documentY = 0;
  DocumentPoint(view, x, y, &documentX, &documentY);
  // An in-page link scrolls the view to its target, as far as the view scrolls.
  if (view.document->Click(documentX, documentY) && view.document->AnchorTop() >= 0) {
    // ScrollTextView takes a distance, so the present position is subtracted: a target at 500 with
    // scrollTop at 120 scrolls by 380.
    ScrollTextView(view.id, view.document->AnchorTop() - view.scrollTop);
  }
}

// Pointer, Space, Enter and mnemonics all end here. A check box is switched before OnCommand, so
// the handler reads its new state.
void Dialog::Press(Control& control) {
  if (!control.enabled || !control.visible) return;
  if (control.kind == ControlKind::CheckBox) control.checked = !control.checked;
  if (control.kind == ControlKind::Button || control.kind == ControlKind::CheckBox) OnCommand(control.id);
}

void Dialog::MoveFocus(int step) {
  std::vector<int> order;
  for (const Control& control : controls_) {
    if (TakesFocus(control) && control.tabStop) order.push_back(control.id);
  }
  if (order.empty()) return;
  auto at = std::find(order.begin(), order.end(), focus_);
  // Without a focused tab stop, the starting index is chosen so that forward gives the first and
  // backward the last. With four stops, (-1 + 1 + 4) % 4 = 0 and (0 - 1 + 4) % 4 = 3; adding the
  // size keeps the value from going negative. Redrawing is left to the caller.
  int index = at == order.end() ? (step > 0 ? -1 : 0) : static_cast<int>(at - order.begin());
  index = (index + step + static_cast<int>(order.size())) % static_cast<int>(order.size());
  focus_ = order[index];
}

bool Dialog::PressMnemonic(const InputEvent& event) {
  const Control* focused = Find(focus_);
  const bool takesLetters =
      focused != nullptr && (focused->kind == ControlKind::Edit || focused->kind == ControlKind::Tree);
  // Character 0 must be refused, since DialogMnemonic also returns 0 for a text without a mnemonic
  // and such a button would match. The blank is left for pressing the focused control.
  if (event.character == 0 || event.character == ' ' || (event.modifiers & Window::ModifierControl) != 0 ||
      (takesLetters && (event.modifiers & Window::ModifierAlt) == 0)) {
    return false;
  }
  for (Control& control : controls_) {
    if ((control.kind == ControlKind::Button || control.kind == ControlKind::CheckBox) && TakesFocus(control) &&
        DialogMnemonic(control.text) == LowerCase(event.character)) {
      focus_ = control.id;
      Redraw();
      Press(control);
      return true;
    }
  }
  return false;
}

// Offers the key to the mnemonics, then to the focused edit, then to the copying keys of an HTML
// view, and last to the dialog's own keys. What the edit turns down goes on, so the order decides
// who gets a key.
void Dialog::HandleKey(const InputEvent& event) {
  if (PressMnemonic(event)) return;
  if (Control* edit = FocusedEdit()) {
    BackendClipboard clipboard(backend_);
    if (ChangeEdit(*edit, [&](TextEntry& state) { return HandleTextEntryKey(state, event, &clipboard); })) return;
  }
  Control* focused = Find(focus_);
  if (focused != nullptr && focused->kind == ControlKind::HtmlView && focused->document != nullptr &&
      (event.modifiers & Window::ModifierControl) != 0) {
    // Ctrl+A selects the whole document; Ctrl+C and Ctrl+Insert copy the selection.
    if (event.key == 'a') {
      focused->document->SelectAll();
      Redraw();
      return;
    }
    if (event.key == 'c' || event.key == Window::KeyInsert) {
      // An empty selection leaves the clipboard as it was.
      if (const std::string text = focused->document->SelectedText(); !text.empty()) {
        backend_.SetClipboardText(text);
      }
      return;
    }
  }
  switch (event.key) {
    case Window::KeyTab: MoveFocus((event.modifiers & Window::ModifierShift) != 0 ? -1 : 1); break;
    // Sent whether or not the dialog has a cancel button; closing is up to the dialog's OnCommand.
    case Window::KeyEscape: OnCommand(DialogCancel); return;
    case Window::KeyReturn:
    case Window::KeyPadEnter: {
      // A focused button is the default one while it has the focus.
      if (focused != nullptr && focused->kind == ControlKind::Button) {
        Press(*focused);
        return;
      }
      for (Control& control : controls_) {
        if (control.kind == ControlKind::Button && control.defaultButton && control.visible && control.enabled) {
          Press(control);
          return;
        }
      }
      return;
    }
    case Window::KeySpace:
      if (focused != nullptr && (focused->kind == ControlKind::Button || focused->kind == ControlKind::CheckBox)) {
        Press(*focused);
      }
      break;
    case Window::KeyUp:
    case Window::KeyDown:
    case Window::KeyPageUp:
    case Window::KeyPageDown:
    case Window::KeyHome:
    case Window::KeyEnd:
    case Window::KeyLeft:
    case Window::KeyRight:
      if (focused == nullptr) break;
      if (focused->kind == ControlKind::TextView || focused->kind == ControlKind::HtmlView) {
        const int line = DialogLineHeight();
        const int page = ScrolledArea(*focused).Height() - line;
        // Home and End move by the whole content height, more than can be scrolled, and the clamp
        // in ScrollTextView stops them exactly at the ends.
        const int far = TextViewContentHeight(*focused);
        const int step = event.key == Window::KeyUp         ? -line
                         : event.key == Window::KeyDown     ? line
                         : event.key == Window::KeyPageUp   ? -page
                         : event.key == Window::KeyPageDown ? page
                         : event.key == Window::KeyHome     ? -far
                         : event.key == Window::KeyEnd      ? far
                                                            : 0;
        ScrollTextView(focused->id, step);
        return;
      }
      if (focused->kind == ControlKind::Tree && !focused->items.empty()) {
        const std::vector<int> visible = VisibleTreeItems(*focused);
        auto at = std::find(visible.begin(), visible.end(), focused->selected);
        // With nothing selected, or the selection inside a collapsed item, row is -1 and both Up
        // and Down clamp to the first row.
        const int row = at == visible.end() ? -1 : static_cast<int>(at - visible.begin());
        if (event.key == Window::KeyRight && row >= 0 && !focused->items[focused->selected].expanded) {
          ToggleTreeItem(*focused, focused->selected);
        } else if (event.key == Window::KeyLeft && row >= 0 && focused->items[focused->selected].expanded) {
          ToggleTreeItem(*focused, focused->selected);
        } else if (event.key == Window::KeyUp || event.key == Window::KeyDown) {
          const int next =
              std::clamp(row + (event.key == Window::KeyUp ? -1 : 1), 0, static_cast<int>(visible.size()) - 1);
          SelectTreeItem(focused->id, visible[next]);
        }
        return;
      }
      break;
    default: break;
  }
  Redraw();
}

Control* Dialog::FocusedEdit() {
  Control* focused = Find(focus_);
  return focused != nullptr && focused->kind == ControlKind::Edit ? focused : nullptr;
}

TextEntry& Dialog::EditState(const Control& edit) {
  const std::size_t limit = edit.limit == 0 ? TextEntry::DefaultLimit : edit.limit;
  // Rebuilding loses the caret, the selection and the composition, so it is done only when the
  // text or limit differs; setting the same text again keeps them.
  if (edit.edit.GetLimit() != limit || edit.edit.GetText() != edit.text) {
    edit.edit = TextEntry(false, limit);
    edit.edit.SetText(edit.text);
  }
  return edit.edit;
}

bool Dialog::ChangeEdit(Control& edit, const std::function<bool(TextEntry&)>& change) {
  if (!change(EditState(edit))) return false;
  std::string text = edit.edit.GetText();
  const bool changed = text != edit.text;
  // Written back before OnEditChanged, so the handler finds the new text in the control. A change
  // that only moves the caret is redrawn but not reported.
  edit.text = std::move(text);
  if (changed) OnEditChanged(edit.id);
  Redraw();
  return true;
}

}  // namespace Kestrune::Installer
