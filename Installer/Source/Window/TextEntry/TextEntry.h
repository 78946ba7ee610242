// The edit state of a text field (a page's text_entry, a dialog's edit): its text, the caret, the
// selection, the composition an input method is making, the length limit and the editing keys, with
// copy, cut and paste through a small clipboard interface. The text is kept as code points, so every
// edit, caret step, click and cut at the limit falls on a code-point boundary of the UTF-8 the field
// takes in and hands out. A password field shows one bullet per character, never its text, refuses
// copy and cut, and its word steps go to the ends, so they tell nothing of its words; nothing here
// logs or traces what was typed.
//
// Thread safety: none; a field belongs to its page view or dialog on the UI thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "Source/System/Window/Surface.h"
#include "Source/System/Window/WindowBackend.h"

namespace Kestrune::Installer {

// Where a field copies to and pastes from: the desktop's clipboard in the window, a plain text in tests.
class TextClipboard {
 public:
  virtual ~TextClipboard() = default;
  virtual void SetText(const std::string& utf8) = 0;
  // Empty when the clipboard holds no text.
  virtual std::string GetText() = 0;
};

// The window backend's clipboard (the desktop's in a real window).
class BackendClipboard : public TextClipboard {
 public:
  explicit BackendClipboard(Window::WindowBackend& backend) : backend_(backend) {}
  void SetText(const std::string& utf8) override { backend_.SetClipboardText(utf8); }
  std::string GetText() override { return backend_.GetClipboardText(); }

 private:
  Window::WindowBackend& backend_;
};

// WordLeft and WordRight step over a word and the blanks and marks beside it.
enum class TextEntryKey { Left, Right, WordLeft, WordRight, Home, End, Backspace, Delete, SelectAll, Copy, Cut, Paste };

// The width in pixels of a piece of a field's display text, as the field draws it.
using MeasureTextWidth = std::function<int(const std::string& utf8)>;

class TextEntry {
 public:
  // Code points a field takes unless it is given a limit, as many as a single-line edit control takes.
  static constexpr std::size_t DefaultLimit = 32767;
  // What a password field shows for each character (BLACK CIRCLE, which the pages' faces have).
  static constexpr char32_t PasswordBullet = U'\u25CF';

  explicit TextEntry(bool isPassword, std::size_t limit = DefaultLimit);

  bool IsPassword() const { return isPassword_; }
  std::size_t GetLimit() const { return limit_; }

  // Typed or pasted text at the caret, in place of the selection: only what comes before a line break,
  // without control characters and malformed UTF-8, and no more than fits under the limit. The caret
  // ends after it. True when the text changed.
  bool Insert(std::string_view utf8);
  // An editing key; with `extendSelection` (Shift held) the caret moves the selection's free end.
  // Without a clipboard, copy, cut and paste do nothing; in a password field copy and cut never do.
  // True when the text, the caret or the selection changed.
  bool HandleKey(TextEntryKey key, bool extendSelection, TextClipboard* clipboard);
  // The caret at a character index (a click in the field, or a drag with `extendSelection`), clamped to
  // the text.
  void SetCaret(std::size_t index, bool extendSelection);
  // A double click: the word (or the run of blanks and marks) at the index; all of a password field.
  void SelectWordAt(std::size_t index);
  void SelectAll();
  // The whole text anew (as a program sets it, with no limit but the field's), the caret at its end.
  void SetText(std::string_view utf8);
  void Clear();

  // What an input method is composing at the caret, shown there until it commits it through Insert
  // (which ends the composition) or drops it (an empty text).
  void SetComposition(std::string_view utf8);
  const std::string& GetComposition() const { return composition_; }

  // The character index nearest to `x` pixels from the start of the display text, by the widths
  // `measure` gives of its beginnings.
  std::size_t IndexAtX(int x, const MeasureTextWidth& measure) const;
  // How far the field's text is scrolled (pixels hidden left of its inner area), so that the caret,
  // `caretX` pixels into a display text `textWidth` wide, shows in `fieldWidth` pixels: unchanged while
  // it shows, no more than the text needs.
  int ScrollToShowCaret(int caretX, int textWidth, int fieldWidth);
  int GetScroll() const { return scroll_; }

  // The text for the bound symbol.
  std::string GetText() const;
  // What the field draws and all that a trace may show of it: bullets in a password field.
  std::string GetDisplayText() const { return GetDisplayText(0, text_.size()); }
  // The characters from `start` to `end` of the display text (clamped), to place the caret and the
  // selection.
  std::string GetDisplayText(std::size_t start, std::size_t end) const;

  std::size_t GetLength() const { return text_.size(); }
  std::size_t GetCaret() const { return caret_; }
  std::size_t GetSelectionStart() const { return caret_ < anchor_ ? caret_ : anchor_; }
  std::size_t GetSelectionEnd() const { return caret_ < anchor_ ? anchor_ : caret_; }
  bool HasSelection() const { return caret_ != anchor_; }

 private:
  void MoveCaret(std::size_t index, bool extendSelection);
  std::size_t WordStepLeft(std::size_t from) const;
  std::size_t WordStepRight(std::size_t from) const;
  // Removes the selection; true when there was one.
  bool DeleteSelection();
  void Erase(std::size_t start, std::size_t end);

  bool isPassword_;
  std::size_t limit_;
  std::u32string text_;
  std::size_t caret_ = 0;
  std::size_t anchor_ = 0;  // the selection's fixed end; equal to the caret when nothing is selected
  std::string composition_;
  int scroll_ = 0;
};

// What a key pressed in a field does to it: the editing keys (arrows, Home, End, Backspace, Delete, with
// Control by words and with Shift extending the selection; Control with A, C, X, V and Insert, Shift
// with Delete and Insert). `keyDown` is a KeyDown event. False when the key is not one of them, so it
// is left to whatever else takes keys; true when the field took it (changed or not).
bool HandleTextEntryKey(TextEntry& entry, const Window::InputEvent& keyDown, TextClipboard* clipboard);

// How a field is drawn: its font's text at a place and colour (0xAARRGGBB), the line height and colours.
struct TextEntryLook {
  MeasureTextWidth measure;
  std::function<void(Window::Surface& target, const std::string& utf8, int x, int y, std::uint32_t colour)> draw;
  int lineHeight = 0;
  std::uint32_t text = 0;
  std::uint32_t selection = 0;  // behind selected text
  std::uint32_t selectedText = 0;
};

// Draws the field's display text in `area` of `target`, scrolled so the caret shows, with the selection
// highlighted, the input method's composition underlined at the caret and, when `focused`, the caret.
// Returns where the caret is drawn (empty when it is not), for the input method's candidate list.
Window::Rect PaintTextEntry(Window::Surface& target, const Window::Rect& area, TextEntry& entry, bool focused,
                            const TextEntryLook& look);

// A text field's share of the pointer, in coordinates along its display text (x = 0 where the text
// starts, after any scroll): a press places the caret (Shift extends the selection, a second click
// selects a word, a third all), and a move with the button held drags the selection's free end.
class TextEntryPointer {
 public:
  void Press(TextEntry& entry, int x, int clicks, bool extendSelection, const MeasureTextWidth& measure);
  // True when a drag from a press in this field moved the caret.
  bool Drag(TextEntry& entry, int x, const MeasureTextWidth& measure);
  void Release() { dragging_ = false; }
  bool IsDragging() const { return dragging_; }

 private:
  bool dragging_ = false;
};

// The value of a text_entry's password_field: true only for "true" (any case). A value that other flags
// take as true ("1", "yes") makes no password field, and `authorNote` receives a line saying so for the
// page's author (it is left as it is otherwise).
bool ReadPasswordFieldFlag(std::string_view value, std::string& authorNote);

}  // namespace Kestrune::Installer
