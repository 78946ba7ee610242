// The pointer and the keys on the page on screen: the widget under the pointer and the one pressed, the
// button Tab gave the keyboard focus, the text field that has the focus, and the cursor the pointer
// shows. Activating a widget goes back to the page (PageView::ActivateWidget).
//
// Thread safety: UI thread only, except SetShowWaitCursor (a flag the install thread writes).
#pragma once

#include <atomic>
#include <cstdint>

#include "Installer/Source/Pages/Widgets/Widget.h"

namespace Kestrune::Installer {

class PageView;

class PageInput {
 public:
  explicit PageInput(PageView& page) : page_(page) {}
  PageInput(const PageInput&) = delete;
  PageInput& operator=(const PageInput&) = delete;

  // Pointer moves (inside: the pointer is in the window).
  void UpdatePointer(Point point, bool inside);
  void OnButtonDown(Point point);
  void OnButtonUp(Point point);
  // The pointer left the window: no widget is under it, and none is pressed.
  void OnPointerLeave();
  // A key typed (one the focused text field did not take): Esc (27) finds the escape widget, a
  // character the widget of that hotkey.
  void OnKey(std::uint32_t key);
  // The text fields' share of the input, before anything else sees it: a press in a field gives it the
  // focus and places its caret (a second click selects a word, a third all; Shift extends), a drag
  // from there selects, and the editing keys, typed text and an input method's composition go to the
  // focused field, as do the letters it types (which come as text). True when a field took the event,
  // so nothing else acts on it.
  bool OnTextEntryInput(const Window::InputEvent& event);
  // The keys of the keyboard focus: Tab (with Shift: backwards) moves it to the page's next button or
  // text field, in page order and around; Enter and Space press the focused button. False, doing
  // nothing, for other keys, and for Enter and Space while no button has the focus.
  bool OnFocusKey(std::uint32_t key, bool backwards);
  // The button Tab gave the focus (none: no button has it); a ring inside it shows it.
  Widget* GetKeyFocus() const { return keyFocus_; }
  // The focus of a new page starts on its main button: the first that can take the focus, other than the
  // caption's buttons, a text field and the escape button. Taken once it can (a button fading in takes it
  // when it can be clicked), unless the person chose another first. Each frame.
  void ChooseStartFocus();
  // Whether the focus ring and the hotkeys' underlines show: once the person has used the keyboard, as
  // desktops show their keyboard cues.
  bool ShowsKeyboardCues() const { return keyboardCues_; }
  Widget* GetFocusedTextEntry() const { return focusedEntry_; }
  Widget* WidgetAt(Point point) const;
  Widget* FindWidgetByKey(std::uint32_t key) const;
  // Every widget's state (and picture and text colour) for the widget under the pointer or the key.
  void UpdateWidgetStates(Widget* underPointer, bool fromKey);
  bool IsPressed(const Widget* widget) const { return widget != nullptr && widget == pressed_; }
  // The install thread turns the wait cursor on and off; the next tick shows it (FollowWaitCursor).
  void SetShowWaitCursor(bool on);
  // The pointer shows the wait cursor at once when it was turned on or off, not at its next move.
  void FollowWaitCursor();
  // The page's widgets are going: none is pressed or focused any more.
  void ForgetWidgets();

 private:
  void UpdateCursor(const Widget* widget, bool inside);
  // What Tab may give the focus: a text field, or a button that can be used now.
  // `onceShown`: as it will be once it has faded in.
  bool IsFocusable(const Widget& widget, bool onceShown = false) const;
  void MoveKeyFocus(bool backwards);
  // The text field whose place holds the point, or none.
  Widget* TextEntryAt(Point point) const;

  PageView& page_;
  Widget* pressed_ = nullptr;
  Widget* focusedEntry_ = nullptr;
  TextEntryPointer entryPointer_;  // a press in the focused field, while the left button is held
  Widget* keyFocus_ = nullptr;
  bool startFocusChosen_ = false;  // for the page shown: the focus started, or the person moved it
  bool keyboardCues_ = false;
  Point pointer_;
  bool pointerInside_ = false;
  std::atomic<bool> showWaitCursor_{false};
  bool waitCursorShown_ = false;  // what the pointer was last given
};

}  // namespace Kestrune::Installer
