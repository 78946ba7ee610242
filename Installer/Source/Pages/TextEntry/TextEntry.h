// The edit state of a page's text-entry field (a text_entry widget): its text, the caret, the
// selection, the length limit and the editing keys, with copy, cut and paste through a small clipboard
// interface. The text is kept as code points, so every edit, caret step and cut at the limit falls on a
// code-point boundary of the UTF-8 the field takes in and hands out. A password field shows one bullet
// per character, never its text, and refuses copy and cut; nothing here logs or traces what was typed.
//
// Thread safety: none; a field belongs to the page view on the UI thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "Installer/Source/Foundation/Status/InstallerStatus.h"

namespace Kestrune::Installer {

// Where a field copies to and pastes from: the desktop's clipboard in the window, a plain text in tests.
class TextClipboard {
 public:
  virtual ~TextClipboard() = default;
  virtual void SetText(const std::string& utf8) = 0;
  // Empty when the clipboard holds no text.
  virtual std::string GetText() = 0;
};

enum class TextEntryKey { Left, Right, Home, End, Backspace, Delete, SelectAll, Copy, Cut, Paste };

class TextEntry {
 public:
  // Code points a field takes unless it is given a limit, as many as a single-line edit control takes.
  static constexpr std::size_t DefaultLimit = 32767;
  // What a password field shows for each character (BLACK CIRCLE, which the pages' faces have).
  static constexpr char32_t PasswordBullet = U'\u25CF';

  explicit TextEntry(bool isPassword, std::size_t limit = DefaultLimit);
  TextEntry(const TextEntry&) = delete;
  TextEntry& operator=(const TextEntry&) = delete;

  bool IsPassword() const { return isPassword_; }

  // Typed or pasted text at the caret, in place of the selection: only what comes before a line break,
  // without control characters and malformed UTF-8, and no more than fits under the limit. The caret
  // ends after it. True when the text changed.
  bool Insert(std::string_view utf8);
  // An editing key; with `extendSelection` (Shift held) the caret moves the selection's free end.
  // Without a clipboard, copy, cut and paste do nothing; in a password field copy and cut never do.
  // True when the text, the caret or the selection changed.
  bool HandleKey(TextEntryKey key, bool extendSelection, TextClipboard* clipboard);
  // The caret at a character index (a click in the field), clamped to the text.
  void SetCaret(std::size_t index, bool extendSelection);
  void Clear();

  // The text for the bound symbol.
  std::string GetText() const;
  // What the field draws and all that a trace may show of it: bullets in a password field.
  std::string GetDisplayText() const { return GetDisplayTextBefore(text_.size()); }
  // The first `count` characters of the display text, to place the caret and the selection.
  std::string GetDisplayTextBefore(std::size_t count) const;

  std::size_t GetLength() const { return text_.size(); }
  std::size_t GetCaret() const { return caret_; }
  std::size_t GetSelectionStart() const { return caret_ < anchor_ ? caret_ : anchor_; }
  std::size_t GetSelectionEnd() const { return caret_ < anchor_ ? anchor_ : caret_; }
  bool HasSelection() const { return caret_ != anchor_; }

 private:
  void MoveCaret(std::size_t index, bool extendSelection);
  // Removes the selection; true when there was one.
  bool DeleteSelection();
  void Erase(std::size_t start, std::size_t end);

  bool isPassword_;
  std::size_t limit_;
  std::u32string text_;
  std::size_t caret_ = 0;
  std::size_t anchor_ = 0;  // the selection's fixed end; equal to the caret when nothing is selected
};

// The value of a text_entry's password_field: true only for "true" (any case). A value that other flags
// take as true ("1", "yes") makes no password field, and adds a warning saying so to `status`.
bool ReadPasswordFieldFlag(std::string_view value, InstallerStatus& status);

}  // namespace Kestrune::Installer
