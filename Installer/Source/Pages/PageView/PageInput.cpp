/*
 * Turns pointer, key and text events into widget states, focus and activations. Pointer and key
 * handlers find a widget, activate it through the page, then let UpdateWidgetStates choose every
 * widget's look from the pointer, the press and the page's busy state. The pressed widget, the
 * focused text field and the key focus are plain pointers into the page's widget list, so
 * ForgetWidgets has to drop them when those widgets go. An activation can also replace the page; a
 * false result means the widget must not be touched again.
 */
#include "Installer/Source/Pages/PageView/internal/PageInput.h"

#include <cctype>

#include "Installer/Source/Flow/InstallFlow/FlowSeams.h"
#include "Installer/Source/Pages/PageView/internal/PageDrawing.h"
#include "Installer/Source/Pages/PageView/PageView.h"
#include "Installer/Source/Window/MainWindow/InstallerWindow.h"
#include "Source/System/Window/WindowBackend.h"

namespace Kestrune::Installer {

namespace {

// The pixels along a field's text of the pointer at `x`.
int TextEntryX(const Widget& widget, int x) {
  // The scroll is added back because the text is shifted left by it: with the field's left at 100,
  // a scroll of 30 and the pointer at 120, the result is 120 - 104 + 30 = 46.
  return x - TextEntryArea(widget).left + widget.textField.entry->GetScroll();
}

}  // namespace

Widget* PageInput::WidgetAt(Point point) const {
  const auto& widgets = page_.GetWidgets();
  // Going backwards finds the widget painted last, and so on top, first. Right and bottom edges
  // are excluded, so widgets side by side never both claim a pixel. One that is not interactive
  // lets the point through to those below.
  for (auto it = widgets.rbegin(); it != widgets.rend(); ++it) {
    const Rect screen = (*it)->ScreenRect();
    if (point.x >= screen.left && point.x < screen.right && point.y >= screen.top && point.y < screen.bottom &&
        IsInteractive(**it)) {
      return it->get();
    }
  }
  return nullptr;
}

Widget* PageInput::FindWidgetByKey(std::uint32_t key) const {
  if (key == 0) return nullptr;
  for (const auto& widget : page_.GetWidgets()) {
    if (!IsInteractive(*widget)) continue;
    // Escape matches only the isEscape mark, never a hotkey. Other keys are raised to upper case
    // before comparing, so 'n' (0x6E) finds a hotkey stored as 'N' (0x4E); one stored in lower
    // case would not match. The limit of 0x80 keeps the value within what toupper accepts.
    if (key == Window::KeyEscape ? widget->isEscape
                                 : key < 0x80 && widget->hotkey != 0 &&
                                       static_cast<std::uint32_t>(std::toupper(static_cast<int>(key))) ==
                                           static_cast<unsigned char>(widget->hotkey)) {
      return widget.get();
    }
  }
  return nullptr;
}

void PageInput::UpdatePointer(Point point, bool inside) {
  // The position is kept so that key presses and wait cursor changes can work out the hover again
  // without a pointer event.
  pointer_ = point;
  pointerInside_ = inside;
  Widget* under = inside ? WidgetAt(point) : nullptr;
  UpdateWidgetStates(under, false);
  UpdateCursor(under, inside);
}

void PageInput::OnButtonDown(Point point) {
  UpdatePointer(point, true);
  // A press outside every field gives a null entry, which takes the focus from the current one.
  // Both fields are repainted, as the caret leaves one and appears in the other.
  if (Widget* entry = TextEntryAt(point); entry != focusedEntry_) {
    if (focusedEntry_ != nullptr) page_.MarkDirty(*focusedEntry_);
    focusedEntry_ = entry;
    if (entry != nullptr) page_.MarkDirty(*entry);
  }
  Widget* under = WidgetAt(point);
  // UpdatePointer ran with the old pressed_, so the states are worked out once more for the
  // pressed look to show.
  const bool changed = pressed_ != under;
  pressed_ = under;
  if (changed) UpdateWidgetStates(under, false);
}

void PageInput::OnButtonUp(Point point) {
  UpdatePointer(point, true);
  Widget* under = WidgetAt(point);
  const bool wasPressed = under != nullptr && under == pressed_;
  // A release on another widget than the one pressed activates nothing.
  const bool pageKept = wasPressed ? page_.ActivateWidget(*under) : true;
  // Cleared before the states are updated, so the widget falls back from pressed to hovered. The
  // update is skipped when activation did not keep the page, since `under` may then be gone.
  pressed_ = nullptr;
  if (wasPressed && pageKept) UpdateWidgetStates(under, false);
}

void PageInput::OnPointerLeave() {
  // Forgetting the press first means that a release after the pointer comes back activates
  // nothing.
  pressed_ = nullptr;
  UpdatePointer({0, 0}, false);
}

void PageInput::OnKey(std::uint32_t key) {
  if (Widget* widget = FindWidgetByKey(key); widget != nullptr && page_.ActivateWidget(*widget)) {
    // The widget is treated as if the pointer were on it; the UpdatePointer call below then sets
    // the states back to where the pointer really is.
    UpdateWidgetStates(widget, true);
  }
  UpdatePointer(pointer_, pointerInside_);
}

// Returns true when the field has used the event up and false when the page should still handle
// it. The first switch deals with the pointer, whether or not a field has the focus; the second
// needs a focused field.
bool PageInput::OnTextEntryInput(const Window::InputEvent& event) {
  using Kind = Window::InputEvent::Kind;
  const Point point{event.x, event.y};
  switch (event.kind) {
    case Kind::ButtonDown: {
      Widget* entry = event.buttons == Window::ButtonLeft ? TextEntryAt(point) : nullptr;
      if (entry == nullptr) return false;
      // Runs first so that the field has the focus before the press places its caret or selection.
      OnButtonDown(point);
      entryPointer_.Press(*entry->textField.entry, TextEntryX(*entry, event.x), event.clicks,
                          (event.modifiers & Window::ModifierShift) != 0, TextEntryMeasure(*entry));
      page_.MarkDirty(*entry);
      return true;
    }
    case Kind::PointerMove:
      if (focusedEntry_ != nullptr &&
          entryPointer_.Drag(*focusedEntry_->textField.entry, TextEntryX(*focusedEntry_, event.x),
                             TextEntryMeasure(*focusedEntry_))) {
        page_.MarkDirty(*focusedEntry_);
      }
      return false;  // the pointer still moves over the page
    case Kind::ButtonUp:
      if (event.buttons == Window::ButtonLeft) entryPointer_.Release();
      return false;
    default: break;
  }
  if (focusedEntry_ == nullptr) return false;
  class TextEntry& entry = *focusedEntry_->textField.entry;
  switch (event.kind) {
    case Kind::KeyDown: {
      BackendClipboard clipboard(page_.Host().Backend());
      // A key the field handles leaves the switch, so the field is repainted and the event counts
      // as used.
      if (HandleTextEntryKey(entry, event, &clipboard)) break;
      // A letter without Control or Alt types into the field (it comes as text), so it is no hotkey.
      const bool plain = (event.modifiers & (Window::ModifierControl | Window::ModifierAlt)) == 0;
      // 0x20 to 0x7E is taken: a plain 'n' stops here and its text follows as TextInput, while Alt
      // with 'n' is passed on and can still act as a hotkey.
      return plain && event.key >= 0x20 && event.key < 0x7F;
    }
    case Kind::TextInput: entry.Insert(event.text); break;
    case Kind::TextEditing: entry.SetComposition(event.text); break;
    default: return false;
  }
  page_.MarkDirty(*focusedEntry_);
  return true;
}

// With onceShown the widget is judged by its kind instead of by whether it is interactive at this
// moment, which lets ChooseStartFocus recognise one that is still fading in. Slide buttons also
// depend on the slideshow having somewhere to go.
bool PageInput::IsFocusable(const Widget& widget, bool onceShown) const {
  if (widget.type == TextEntry) return !widget.nativeBounds.IsEmpty();
  if (!(onceShown ? IsInteractiveKind(widget) : IsInteractive(widget)) || widget.state == StateDisabled ||
      widget.type == Panel || widget.type == UnnamedPanel || widget.ScreenRect().IsEmpty()) {
    return false;
  }
  if (widget.type == PrevSlide || widget.type == NextSlide) {
    return page_.Slides().IsButtonEnabled(widget.type == NextSlide ? SlideButton::Next : SlideButton::Previous);
  }
  return true;
}

void PageInput::MoveKeyFocus(bool backwards) {
  const auto& widgets = page_.GetWidgets();
  const Widget* current = keyFocus_ != nullptr ? keyFocus_ : focusedEntry_;
  const std::size_t count = widgets.size();
  std::size_t from = count;
  for (std::size_t i = 0; i < count; ++i) {
    if (widgets[i].get() == current) from = i;
  }
  for (std::size_t step = 1; step <= count; ++step) {
    // The walk wraps round the list. With five widgets and the focus on index 3, forward gives 4,
    // then 5 % 5 = 0; backwards gives (3 + 5 - 1) % 5 = 2. Without a focus it starts at index 0,
    // or at 4 when going backwards. The last step comes back to the current widget, so a lone
    // focusable one keeps the focus.
    const std::size_t index =
        from == count ? (backwards ? count - step : step - 1) : (backwards ? from + count - step : from + step) % count;
    Widget& next = *widgets[index];
    if (!IsFocusable(next)) continue;
    for (Widget* old : {keyFocus_, focusedEntry_}) {
      if (old != nullptr) page_.MarkDirty(*old);
    }
    // A text field shows its focus with its caret; a button with its ring.
    startFocusChosen_ = true;
    // One of the two pointers is set and the other cleared, so a move never leaves a button and a
    // field focused together.
    keyFocus_ = next.type == TextEntry ? nullptr : &next;
    focusedEntry_ = next.type == TextEntry ? &next : nullptr;
    page_.MarkDirty(next);
    return;
  }
}

void PageInput::ChooseStartFocus() {
  if (startFocusChosen_) return;
  if (keyFocus_ != nullptr || focusedEntry_ != nullptr) {
    startFocusChosen_ = true;
    return;
  }
  for (const auto& owned : page_.GetWidgets()) {
    Widget& widget = *owned;
    // System buttons, text fields and the Escape widget are passed over, so the focus starts on
    // the first ordinary control.
    if (widget.type == SystemButton || widget.type == TextEntry || widget.isEscape || !IsFocusable(widget, true))
      continue;
    // One still fading in takes the focus once it can be clicked.
    if (!IsFocusable(widget)) return;
    keyFocus_ = &widget;
    startFocusChosen_ = true;
    if (keyboardCues_) page_.MarkDirty(widget);
    return;
  }
}

bool PageInput::OnFocusKey(std::uint32_t key, bool backwards) {
  if (!keyboardCues_) {
    keyboardCues_ = true;
    // The ring and the underlines show from now on.
    page_.Painter().MarkWholePageDirty();
  }
  // Chosen before Tab is handled, so when a start widget is found the first Tab moves on from it.
  ChooseStartFocus();
  if (key == Window::KeyTab) {
    startFocusChosen_ = true;
    MoveKeyFocus(backwards);
    return true;
  }
  const bool press = key == Window::KeyReturn || key == Window::KeyPadEnter || key == Window::KeySpace;
  // With a text field focused, Return and Space are left to other handlers. The focused widget is
  // tested again because it may have been disabled since it took the focus.
  if (!press || keyFocus_ == nullptr || focusedEntry_ != nullptr || !IsFocusable(*keyFocus_)) return false;
  Widget* widget = keyFocus_;
  if (page_.ActivateWidget(*widget)) UpdateWidgetStates(widget, true);
  UpdatePointer(pointer_, pointerInside_);
  return true;
}

Widget* PageInput::TextEntryAt(Point point) const {
  for (const auto& widget : page_.GetWidgets()) {
    const Rect& place = widget->nativeBounds;
    // Unlike WidgetAt, this counts the right and bottom edges as inside and tests nativeBounds.
    if (widget->type == TextEntry && point.x >= place.left && point.x <= place.right && point.y >= place.top &&
        point.y <= place.bottom) {
      return widget.get();
    }
  }
  return nullptr;
}

void PageInput::UpdateWidgetStates(Widget* under, bool fromKey) {
  const bool busy = page_.IsBusy();
  for (const auto& owned : page_.GetWidgets()) {
    Widget& widget = *owned;
    WidgetState next = StateNormal;
    const bool isUnder = &widget == under;
    // The order of the tests sets the priority: disabled wins over selected, selected over busy,
    // and busy over hover. A disabled widget is never enabled here, and among selected ones only a
    // check box reacts to the pointer.
    if (widget.state == StateDisabled) {
      next = StateDisabled;
    } else if (widget.selected) {
      next = StateSelected;
      if (widget.type == CheckBox && isUnder && !busy)
        next = IsPressed(&widget) ? StateSelectedPressed : StateSelectedHovered;
    } else if (busy) {
      next = StateNormal;
    } else if (isUnder) {
      const bool passive = widget.type == Vsync || widget.type == Slideshow || widget.type == Slide ||
                           widget.type == SlideText || widget.type == XofnText;
      // The sound button stays normal when a key activated it, and so do widgets that only display
      // something.
      if ((widget.type == SystemButton && widget.command == CommandToggleSound && fromKey) || passive) {
        next = StateNormal;
      } else {
        next = IsPressed(&widget) ? StatePressed : StateHovered;
      }
    }
    if (next == widget.state) continue;
    const bool navigable = widget.type != Slideshow && widget.type != Panel;
    // The sound marks leaving a resting state: normal to hovered plays it, hovered to pressed does
    // not. Unchanged widgets were skipped above, so moving about within one widget stays silent.
    if ((widget.state == StateNormal || widget.state == StateSelected) && navigable) {
      IgnoreStatus(page_.Host().Sounds().Play("Audio\\Hover.wav", 35),
                   "a sound that cannot play leaves the page silent");
    }
    page_.SetWidgetImage(widget, ImageKindOfState(next));
    widget.currentTextColor = next == StateHovered || next == StateSelectedHovered   ? widget.colorOver
                              : next == StatePressed || next == StateSelectedPressed ? widget.colorDown
                                                                                     : widget.color;
    widget.state = next;
    page_.MarkDirty(widget);
  }
}

void PageInput::SetShowWaitCursor(bool on) {
  // The exchange returns the previous value, so repeating the same request asks for no further
  // frame.
  if (showWaitCursor_.exchange(on) == on) return;
  // A still page's window has no frame coming that would follow it.
  page_.Host().MainWindow().RequestFrame();
}

void PageInput::FollowWaitCursor() {
  if (showWaitCursor_.load() == waitCursorShown_) return;
  // Flipping is enough because the two values were just found to differ. If the flag changes again
  // in between, the next call notices.
  waitCursorShown_ = !waitCursorShown_;
  UpdateCursor(pointerInside_ ? WidgetAt(pointer_) : nullptr, pointerInside_);
}

void PageInput::UpdateCursor(const Widget* widget, bool inside) {
  Window::WindowBackend& backend = page_.Host().Backend();
  if (!inside) return SetArrowCursor(backend);
  if (showWaitCursor_.load()) return SetWaitCursor(backend);
  // The widget's own cursor goes before the page's, and a null pointer or an id of 0 counts as
  // having none. The wait cursor overrides both, but only while the pointer is inside.
  for (const Window::CursorId* cursor : {widget != nullptr ? widget->cursor : nullptr, page_.GetPageCursor()}) {
    if (cursor != nullptr && *cursor != 0) return SetCursorIfAny(backend, cursor);
  }
  SetArrowCursor(backend);
}

void PageInput::ForgetWidgets() {
  // Clearing startFocusChosen_ as well lets the next set of widgets get a start focus of its own.
  // The pointer position and the keyboard cues are kept, so a user working by keyboard goes on
  // seeing the ring.
  pressed_ = nullptr;
  focusedEntry_ = nullptr;
  keyFocus_ = nullptr;
  startFocusChosen_ = false;
}

}  // namespace Kestrune::Installer
