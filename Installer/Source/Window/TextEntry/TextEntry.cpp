/*
 * Edits, measures and paints a single line of text. The text is held as code points, so the caret,
 * the selection's anchor and the limit count characters, and UTF-8 is decoded on the way in and
 * encoded on the way out. Typed and pasted text goes through Insert, which filters it and applies
 * the limit, while moves and deletions end in a caret move that either keeps the anchor or takes
 * it along. Keys and pointer presses are translated into these edits. Painting first updates the
 * scroll position so that the caret stays in view, then draws the text with any composition at the
 * caret.
 */
#include "Installer/Source/Window/TextEntry/TextEntry.h"

#include <algorithm>

#include "Installer/Source/Foundation/Text/Characters.h"

namespace Kestrune::Installer {

namespace {

bool IsContinuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// The code points of well-formed UTF-8 up to the first line break; malformed sequences (stray or
// missing continuation bytes, overlong forms, surrogates, values above U+10FFFF) and control characters
// are left out.
std::u32string DecodeLine(std::string_view utf8) {
  std::u32string out;
  std::size_t i = 0;
  while (i < utf8.size()) {
    const auto lead = static_cast<unsigned char>(utf8[i]);
    // The leads 0xC0 and 0xC1 could only begin overlong forms, and those above 0xF4 lie past the
    // last code point, so they get length 0 like a stray continuation byte.
    const std::size_t length = lead < 0x80                    ? 1
                               : lead >= 0xC2 && lead <= 0xDF ? 2
                               : (lead & 0xF0) == 0xE0        ? 3
                               : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                              : 0;
    if (length == 0 || i + length > utf8.size()) {
      ++i;
      continue;
    }
    // The mask keeps the lead's payload bits: 0x1F for two bytes, 0x0F for three and 0x07 for
    // four.
    char32_t point = length == 1 ? lead : lead & (0x7F >> length);
    std::size_t used = 1;
    // Stops at the first byte that doesn't continue the sequence, so that byte is read again as a
    // lead. In E2 41 the E2 is dropped and the letter A is kept.
    while (used < length && IsContinuation(static_cast<unsigned char>(utf8[i + used]))) {
      point = point << 6 | (static_cast<unsigned char>(utf8[i + used]) & 0x3F);
      ++used;
    }
    // Finds the overlong forms: E0 80 80 decodes to 0, below 0x800, and is dropped. Two bytes need
    // no such check, since their smallest lead is 0xC2.
    const char32_t smallest = length == 3 ? 0x800 : length == 4 ? 0x10000 : 0;
    const bool wellFormed =
        used == length && point >= smallest && point <= 0x10FFFF && (point < 0xD800 || point > 0xDFFF);
    i += used;
    if (!wellFormed) continue;
    if (point == U'\r' || point == U'\n') break;
    if (point < 0x20 || (point >= 0x7F && point < 0xA0)) continue;
    out.push_back(point);
  }
  return out;
}

// Expects a valid code point, as DecodeLine delivers. U+20AC takes the three-byte branch and gives
// E2 82 AC.
void AppendUtf8(char32_t point, std::string& out) {
  if (point < 0x80) {
    out.push_back(static_cast<char>(point));
  } else if (point < 0x800) {
    out.push_back(static_cast<char>(0xC0 | point >> 6));
    out.push_back(static_cast<char>(0x80 | (point & 0x3F)));
  } else if (point < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | point >> 12));
    out.push_back(static_cast<char>(0x80 | (point >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (point & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | point >> 18));
    out.push_back(static_cast<char>(0x80 | (point >> 12 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (point >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (point & 0x3F)));
  }
}

std::string EncodeUtf8(std::u32string_view points) {
  std::string out;
  for (const char32_t point : points) AppendUtf8(point, out);
  return out;
}

// Letters, digits and '_' make words; blanks and marks (a path's '\\', ':' and '.') part them. Beyond
// ASCII only the spaces and the punctuation blocks part words, so a word of any script holds together.
bool IsWordCharacter(char32_t c) {
  if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
  const bool space = c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x206F) || (c >= 0x3000 && c <= 0x303F);
  // The signs 0xD7 and 0xF7 stand among the Latin letters and so have to be excluded one by one.
  return !space && !(c >= 0xA1 && c <= 0xBF) && c != 0xD7 && c != 0xF7;
}

}  // namespace

TextEntry::TextEntry(bool isPassword, std::size_t limit) : isPassword_(isPassword), limit_(limit) {}

// Replaces the selection with as much of the typed text as fits. With a limit of 10 and 8
// characters of which 3 are selected, 5 are kept and 5 more may come in. Any composition is
// dropped, even if nothing is inserted.
bool TextEntry::Insert(std::string_view utf8) {
  composition_.clear();
  std::u32string typed = DecodeLine(utf8);
  const std::size_t kept = text_.size() - (GetSelectionEnd() - GetSelectionStart());
  typed.resize(std::min(typed.size(), limit_ > kept ? limit_ - kept : 0));
  // Returns before the deletion, so a paste of nothing usable leaves the selection and its text
  // alone.
  if (typed.empty()) return false;
  DeleteSelection();
  text_.insert(caret_, typed);
  MoveCaret(caret_ + typed.size(), false);
  return true;
}

// Tells whether the text, caret or selection changed, so a copy returns false. The length is
// compared as well because Delete removes a character without moving the caret.
bool TextEntry::HandleKey(TextEntryKey key, bool extendSelection, TextClipboard* clipboard) {
  const std::size_t caret = caret_;
  const std::size_t anchor = anchor_;
  const std::size_t length = text_.size();
  // Without Shift, Left and Right first give up a selection at its near end.
  const bool collapse = HasSelection() && !extendSelection;
  switch (key) {
    case TextEntryKey::Left: MoveCaret(collapse ? GetSelectionStart() : caret_ - (caret_ > 0), extendSelection); break;
    case TextEntryKey::Right:
      MoveCaret(collapse ? GetSelectionEnd() : caret_ + (caret_ < text_.size()), extendSelection);
      break;
    case TextEntryKey::WordLeft: MoveCaret(WordStepLeft(caret_), extendSelection); break;
    case TextEntryKey::WordRight: MoveCaret(WordStepRight(caret_), extendSelection); break;
    case TextEntryKey::Home: MoveCaret(0, extendSelection); break;
    case TextEntryKey::End: MoveCaret(text_.size(), extendSelection); break;
    case TextEntryKey::Backspace:
      if (!DeleteSelection() && caret_ > 0) Erase(caret_ - 1, caret_);
      break;
    case TextEntryKey::Delete:
      if (!DeleteSelection() && caret_ < text_.size()) Erase(caret_, caret_ + 1);
      break;
    case TextEntryKey::SelectAll: SelectAll(); break;
    case TextEntryKey::Copy:
    case TextEntryKey::Cut:
      // A password is never handed to the clipboard. Leaving here also keeps a cut from deleting
      // text that wasn't copied.
      if (isPassword_ || clipboard == nullptr || !HasSelection()) return false;
      clipboard->SetText(
          EncodeUtf8(std::u32string_view(text_).substr(GetSelectionStart(), GetSelectionEnd() - GetSelectionStart())));
      if (key == TextEntryKey::Copy) return false;
      DeleteSelection();
      return true;
    case TextEntryKey::Paste: return clipboard != nullptr && Insert(clipboard->GetText());
  }
  return caret != caret_ || anchor != anchor_ || length != text_.size();
}

void TextEntry::SetCaret(std::size_t index, bool extendSelection) {
  MoveCaret(std::min(index, text_.size()), extendSelection);
}

// Selects the run of like characters around the index, be it a word or the marks between words. In
// C:\Games index 1 selects the colon and backslash. A password is selected whole, so the selection
// doesn't show where its words end.
void TextEntry::SelectWordAt(std::size_t index) {
  if (isPassword_ || text_.empty()) return SelectAll();
  const std::size_t at = std::min(index, text_.size() - 1);
  const bool word = IsWordCharacter(text_[at]);
  std::size_t start = at;
  std::size_t end = at + 1;
  while (start > 0 && IsWordCharacter(text_[start - 1]) == word) --start;
  while (end < text_.size() && IsWordCharacter(text_[end]) == word) ++end;
  anchor_ = start;
  caret_ = end;
}

void TextEntry::SelectAll() {
  anchor_ = 0;
  caret_ = text_.size();
}

void TextEntry::SetText(std::string_view utf8) {
  // Cleared first, so the new text has the whole limit to itself.
  Clear();
  Insert(utf8);
}

void TextEntry::Clear() {
  text_.clear();
  composition_.clear();
  caret_ = anchor_ = 0;
  scroll_ = 0;
}

// The composition is filtered like typed text but stays apart from it, so the limit doesn't count
// it.
void TextEntry::SetComposition(std::string_view utf8) { composition_ = EncodeUtf8(DecodeLine(utf8)); }

std::size_t TextEntry::IndexAtX(int x, const MeasureTextWidth& measure) const {
  // The widths of the beginnings grow with their length: the first one reaching x is found by halves,
  // then the nearer of it and the one before.
  std::size_t low = 0;
  std::size_t high = text_.size();
  while (low < high) {
    const std::size_t middle = (low + high) / 2;
    if (measure(GetDisplayText(0, middle)) < x) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  // The empty beginning already reaches x, so there is no boundary before it to compare with.
  if (low == 0) return 0;
  const int before = measure(GetDisplayText(0, low - 1));
  const int after = measure(GetDisplayText(0, low));
  // With boundaries at 10 and 20, an x of 14 gives the first and an x of 15 the second. Past the
  // end of the text the difference on the right is negative, which gives the last index.
  return x - before < after - x ? low - 1 : low;
}

// With a field 100 wide and the caret at 150, the end of the text, the scroll becomes 51. If the
// text then shrinks to 120 with the caret at its end, the scroll falls back to 21 and the caret is
// at 99, the last pixel.
int TextEntry::ScrollToShowCaret(int caretX, int textWidth, int fieldWidth) {
  const int room = std::max(fieldWidth - 1, 0);  // the caret's own pixel stays inside
  if (caretX - scroll_ > room) scroll_ = caretX - room;
  if (caretX < scroll_) scroll_ = caretX;
  // A text that shrank (a deletion at the end) is not left scrolled further than it needs.
  scroll_ = std::max(0, std::min(scroll_, std::max(textWidth + 1 - fieldWidth, 0)));
  if (caretX < scroll_) scroll_ = caretX;
  return scroll_;
}

std::string TextEntry::GetText() const { return EncodeUtf8(text_); }

std::string TextEntry::GetDisplayText(std::size_t start, std::size_t end) const {
  // Both ends are brought within the text, and an end before the start gives an empty string.
  const std::size_t from = std::min(start, text_.size());
  const std::u32string_view shown =
      std::u32string_view(text_).substr(from, std::min(end, text_.size()) - std::min(from, end));
  if (!isPassword_) return EncodeUtf8(shown);
  std::string bullets;
  // One bullet per character, so an index means the same place in the shown text as in the real
  // one.
  for (std::size_t i = 0; i < shown.size(); ++i) AppendUtf8(PasswordBullet, bullets);
  return bullets;
}

// The index isn't checked here, so callers must keep it within the text.
void TextEntry::MoveCaret(std::size_t index, bool extendSelection) {
  caret_ = index;
  if (!extendSelection) anchor_ = index;
}

// Passes the marks before the caret and then the word before them. In C:\Games it goes from the
// end to 3 and from there to 0. A password is crossed in one step.
std::size_t TextEntry::WordStepLeft(std::size_t from) const {
  if (isPassword_) return 0;
  std::size_t at = from;
  while (at > 0 && !IsWordCharacter(text_[at - 1])) --at;
  while (at > 0 && IsWordCharacter(text_[at - 1])) --at;
  return at;
}

// Passes the rest of the word and then the marks after it, so it stops where the next word begins:
// from 0 to 3 in C:\Games.
std::size_t TextEntry::WordStepRight(std::size_t from) const {
  if (isPassword_) return text_.size();
  std::size_t at = from;
  while (at < text_.size() && IsWordCharacter(text_[at])) ++at;
  while (at < text_.size() && !IsWordCharacter(text_[at])) ++at;
  return at;
}

bool TextEntry::DeleteSelection() {
  if (!HasSelection()) return false;
  Erase(GetSelectionStart(), GetSelectionEnd());
  return true;
}

void TextEntry::Erase(std::size_t start, std::size_t end) {
  text_.erase(start, end - start);
  MoveCaret(start, false);
}

// True means that the key belongs to the field, even if it changed nothing there. Keys with Alt
// and unknown keys are left to the caller.
bool HandleTextEntryKey(TextEntry& entry, const Window::InputEvent& keyDown, TextClipboard* clipboard) {
  const bool shift = (keyDown.modifiers & Window::ModifierShift) != 0;
  const bool control = (keyDown.modifiers & Window::ModifierControl) != 0;
  if ((keyDown.modifiers & Window::ModifierAlt) != 0) return false;
  TextEntryKey edit = TextEntryKey::Left;
  switch (keyDown.key) {
    case Window::KeyLeft: edit = control ? TextEntryKey::WordLeft : TextEntryKey::Left; break;
    case Window::KeyRight: edit = control ? TextEntryKey::WordRight : TextEntryKey::Right; break;
    case Window::KeyHome: edit = TextEntryKey::Home; break;
    case Window::KeyEnd: edit = TextEntryKey::End; break;
    case Window::KeyBackspace: edit = TextEntryKey::Backspace; break;
    case Window::KeyDelete: edit = shift ? TextEntryKey::Cut : TextEntryKey::Delete; break;
    case Window::KeyInsert:
      // Insert counts with exactly one of Control and Shift; with neither or both it isn't taken.
      if (control == shift) return false;
      edit = control ? TextEntryKey::Copy : TextEntryKey::Paste;
      break;
    case 'a':
    case 'c':
    case 'x':
    case 'v': {
      if (!control) return false;
      edit = keyDown.key == 'a'   ? TextEntryKey::SelectAll
             : keyDown.key == 'c' ? TextEntryKey::Copy
             : keyDown.key == 'x' ? TextEntryKey::Cut
                                  : TextEntryKey::Paste;
      break;
    }
    default: return false;
  }
  // Shift with Delete and Insert names the clipboard key; with the others it extends the selection.
  const bool extend = shift && keyDown.key != Window::KeyDelete && keyDown.key != Window::KeyInsert;
  entry.HandleKey(edit, extend, clipboard);
  return true;
}

Window::Rect PaintTextEntry(Window::Surface& target, const Window::Rect& area, TextEntry& entry, bool focused,
                            const TextEntryLook& look) {
  const std::size_t caret = entry.GetCaret();
  const std::string before = entry.GetDisplayText(0, caret);
  const std::string& composition = entry.GetComposition();
  const std::string shown = before + composition + entry.GetDisplayText(caret, entry.GetLength());
  const int compositionLeft = look.measure(before);
  const int caretX = look.measure(before + composition);
  // Done before anything is placed, because the left edge of the text depends on the scroll. The
  // composition counts in both widths, so the caret after it stays visible.
  const int scroll = entry.ScrollToShowCaret(caretX, look.measure(shown), area.Width());
  const Window::Rect outer = target.Clip();
  const Window::Rect inside{std::max(outer.left, area.left), std::max(outer.top, area.top),
                            std::min(outer.right, area.right), std::min(outer.bottom, area.bottom)};
  // The clip hasn't been changed yet, so there is nothing to restore here.
  if (inside.IsEmpty()) return {};
  target.SetClip(inside);
  const int x = area.left - scroll;
  const int y = area.top + (area.Height() - look.lineHeight) / 2;
  if (!shown.empty()) look.draw(target, shown, x, y, look.text);
  if (entry.HasSelection() && composition.empty()) {
    // The selected part again, over its highlight and cut to it.
    const int left = x + look.measure(entry.GetDisplayText(0, entry.GetSelectionStart()));
    const int right = x + look.measure(entry.GetDisplayText(0, entry.GetSelectionEnd()));
    // Cut to the visible part, since a selection may reach beyond either edge of a scrolled field.
    const Window::Rect selected{std::max(left, inside.left), inside.top, std::min(right, inside.right), inside.bottom};
    if (!selected.IsEmpty()) {
      target.Fill({selected.left, y, selected.right, y + look.lineHeight}, look.selection);
      target.SetClip(selected);
      look.draw(target, shown, x, y, look.selectedText);
      target.SetClip(inside);
    }
  }
  if (!composition.empty()) {
    target.Fill({x + compositionLeft, y + look.lineHeight - 1, x + caretX, y + look.lineHeight}, look.text);
  }
  const Window::Rect caretArea =
      focused ? Window::Rect{x + caretX, y, x + caretX + 1, y + look.lineHeight} : Window::Rect{};
  target.Fill(caretArea, look.text);
  target.SetClip(outer);
  return caretArea;
}

void TextEntryPointer::Press(TextEntry& entry, int x, int clicks, bool extendSelection,
                             const MeasureTextWidth& measure) {
  const std::size_t index = entry.IndexAtX(x, measure);
  // Clicks count on past a triple click in some systems: every third one selects all again.
  const int click = clicks <= 0 ? 1 : (clicks - 1) % 3 + 1;
  // With boundaries at 10 and 20, a double click at 16 gives index 2, but the pointer is still on
  // character 1, which is the one to use.
  if (click == 2) {
    // The word of the character under the pointer, not of the nearer boundary.
    entry.SelectWordAt(index > 0 && measure(entry.GetDisplayText(0, index)) > x ? index - 1 : index);
  } else if (click == 3) {
    entry.SelectAll();
  } else {
    entry.SetCaret(index, extendSelection);
  }
  // Dragging follows a single click only, so moving the pointer after a double or triple click
  // doesn't break up what it selected.
  dragging_ = click == 1;
}

// Extends the selection from the anchor that the press left, and tells whether the caret moved.
bool TextEntryPointer::Drag(TextEntry& entry, int x, const MeasureTextWidth& measure) {
  if (!dragging_) return false;
  const std::size_t caret = entry.GetCaret();
  entry.SetCaret(entry.IndexAtX(x, measure), true);
  return entry.GetCaret() != caret;
}

// Only "true", in any case, makes a password field. The values "1" and "yes" give false and a note
// that says so; any other value gives false and leaves the note as it was.
bool ReadPasswordFieldFlag(std::string_view value, std::string& authorNote) {
  const std::string upper = ToUpper(value);
  if (upper == "TRUE") return true;
  if (upper == "1" || upper == "YES") {
    authorNote =
        "The password_field value \"" + std::string(value) + "\" is not \"true\": the field shows what is typed in it.";
  }
  return false;
}

}  // namespace Kestrune::Installer
