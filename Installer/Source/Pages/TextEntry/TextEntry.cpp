/*
 * Keeps a single line of text as code points and edits it through two indexes, the caret and the
 * anchor, whose span is the selection. Text comes in through Insert, typed or pasted: DecodeLine
 * filters the UTF-8 first, then the limit cuts what is left. Removals end in Erase, which brings
 * both indexes back to one place. MoveCaret checks nothing, so its callers keep the index within
 * the text. The last function stands apart and reads the flag for a password field.
 */
#include "Installer/Source/Pages/TextEntry/TextEntry.h"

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
    // Length 0 marks a byte that cannot begin a sequence: a continuation byte, 0xC0 or 0xC1
    // (overlong forms only), or a value above 0xF4.
    const std::size_t length = lead < 0x80 ? 1 : lead >= 0xC2 && lead <= 0xDF ? 2 : (lead & 0xF0) == 0xE0 ? 3
                             : lead >= 0xF0 && lead <= 0xF4 ? 4 : 0;
    if (length == 0 || i + length > utf8.size()) {
      ++i;
      continue;
    }
    // The mask keeps the lead's payload bits: 0x1F, 0x0F or 0x07 for two, three or four bytes. For
    // E2 82 AC the value grows from 0x2 to 0x82 to 0x20AC.
    char32_t point = length == 1 ? lead : lead & (0x7F >> length);
    std::size_t used = 1;
    while (used < length && IsContinuation(static_cast<unsigned char>(utf8[i + used]))) {
      point = point << 6 | (static_cast<unsigned char>(utf8[i + used]) & 0x3F);
      ++used;
    }
    // Two-byte forms need no minimum here, since a lead of 0xC2 or more already gives at least
    // 0x80.
    const char32_t smallest = length == 3 ? 0x800 : length == 4 ? 0x10000 : 0;
    const bool wellFormed = used == length && point >= smallest && point <= 0x10FFFF && (point < 0xD800 || point > 0xDFFF);
    // Steps over the matched bytes only, so the byte that broke off a sequence is read next as a
    // lead of its own.
    i += used;
    if (!wellFormed) continue;
    // Must come before the control-character test, which would merely drop the break and join the
    // lines.
    if (point == U'\r' || point == U'\n') break;
    if (point < 0x20 || (point >= 0x7F && point < 0xA0)) continue;
    out.push_back(point);
  }
  return out;
}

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

}  // namespace

TextEntry::TextEntry(bool isPassword, std::size_t limit) : isPassword_(isPassword), limit_(limit) {}

bool TextEntry::Insert(std::string_view utf8) {
  std::u32string typed = DecodeLine(utf8);
  // The selection is about to go, so its length counts as free room: with limit 4, "abcd" and two
  // characters selected, 2 are kept and 2 may come in.
  const std::size_t kept = text_.size() - (GetSelectionEnd() - GetSelectionStart());
  typed.resize(std::min(typed.size(), limit_ > kept ? limit_ - kept : 0));
  // Leaving before DeleteSelection keeps the selection when nothing usable was typed or no room is
  // left.
  if (typed.empty()) return false;
  DeleteSelection();
  text_.insert(caret_, typed);
  MoveCaret(caret_ + typed.size(), false);
  return true;
}

bool TextEntry::HandleKey(TextEntryKey key, bool extendSelection, TextClipboard* clipboard) {
  const std::size_t caret = caret_;
  const std::size_t anchor = anchor_;
  const std::size_t length = text_.size();
  // Without Shift, Left and Right first give up a selection at its near end.
  const bool collapse = HasSelection() && !extendSelection;
  switch (key) {
    case TextEntryKey::Left:
      MoveCaret(collapse ? GetSelectionStart() : caret_ - (caret_ > 0), extendSelection);
      break;
    case TextEntryKey::Right:
      MoveCaret(collapse ? GetSelectionEnd() : caret_ + (caret_ < text_.size()), extendSelection);
      break;
    case TextEntryKey::Home:
      MoveCaret(0, extendSelection);
      break;
    case TextEntryKey::End:
      MoveCaret(text_.size(), extendSelection);
      break;
    case TextEntryKey::Backspace:
      // A removed selection is the whole effect of the key; a neighbouring character goes only
      // when nothing was selected.
      if (!DeleteSelection() && caret_ > 0) Erase(caret_ - 1, caret_);
      break;
    case TextEntryKey::Delete:
      if (!DeleteSelection() && caret_ < text_.size()) Erase(caret_, caret_ + 1);
      break;
    case TextEntryKey::SelectAll:
      anchor_ = 0;
      caret_ = text_.size();
      break;
    case TextEntryKey::Copy:
    case TextEntryKey::Cut:
      if (isPassword_ || clipboard == nullptr || !HasSelection()) return false;
      clipboard->SetText(EncodeUtf8(std::u32string_view(text_).substr(GetSelectionStart(), GetSelectionEnd() - GetSelectionStart())));
      // Copy reports false even after writing to the clipboard, because the field itself is
      // unchanged.
      if (key == TextEntryKey::Copy) return false;
      DeleteSelection();
      return true;
    case TextEntryKey::Paste:
      return clipboard != nullptr && Insert(clipboard->GetText());
  }
  // The length is compared too, since Delete without a selection leaves both indexes where they
  // were.
  return caret != caret_ || anchor != anchor_ || length != text_.size();
}

void TextEntry::SetCaret(std::size_t index, bool extendSelection) {
  MoveCaret(std::min(index, text_.size()), extendSelection);
}

void TextEntry::Clear() {
  text_.clear();
  caret_ = anchor_ = 0;
}

std::string TextEntry::GetText() const { return EncodeUtf8(text_); }

std::string TextEntry::GetDisplayTextBefore(std::size_t count) const {
  const std::u32string_view shown = std::u32string_view(text_).substr(0, std::min(count, text_.size()));
  if (!isPassword_) return EncodeUtf8(shown);
  std::string bullets;
  for (std::size_t i = 0; i < shown.size(); ++i) AppendUtf8(PasswordBullet, bullets);
  return bullets;
}

void TextEntry::MoveCaret(std::size_t index, bool extendSelection) {
  caret_ = index;
  if (!extendSelection) anchor_ = index;
}

bool TextEntry::DeleteSelection() {
  if (!HasSelection()) return false;
  Erase(GetSelectionStart(), GetSelectionEnd());
  return true;
}

// Both indexes end at `start`, so neither can point past the shortened text.
void TextEntry::Erase(std::size_t start, std::size_t end) {
  text_.erase(start, end - start);
  MoveCaret(start, false);
}

bool ReadPasswordFieldFlag(std::string_view value, InstallerStatus& status) {
  const std::string upper = ToUpper(value);
  if (upper == "TRUE") return true;
  // The warning quotes the value as it was written, not its upper-case form. Other values, such as
  // "no" or an empty one, give false without a warning.
  if (upper == "1" || upper == "YES") {
    status.MergeWorse(WarningStatus("The password_field value \"" + std::string(value) +
                                    "\" is not \"true\": the field shows what is typed in it."));
  }
  return false;
}

}  // namespace Kestrune::Installer
