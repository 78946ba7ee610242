/*
 * Builds changed copies of byte strings, and checks that a text splits into complete UTF-8
 * sequences.
 */
#include "Installer/Source/Foundation/Text/Characters.h"

#include <cctype>
#include <cstddef>

namespace Kestrune::Installer {

std::string ReplaceChar(std::string_view text, char from, char to) {
  std::string result(text);
  for (char& c : result) {
    if (c == from) c = to;
  }
  return result;
}

std::string EnsureTrailingChar(std::string_view text, char c) {
  std::string result(text);
  // The empty test comes first because back() must not be called on an empty string.
  if (result.empty() || result.back() != c) result.push_back(c);
  return result;
}

std::string TrimTrailingChar(std::string_view text, char c) {
  // For "path..." the last other character is at 3, so four are kept. An empty text or one made up
  // of `c` gives npos and an empty result.
  const std::size_t last = text.find_last_not_of(c);
  return std::string(text.substr(0, last == std::string_view::npos ? 0 : last + 1));
}

std::string RemoveChar(std::string_view text, char c) {
  std::string result;
  result.reserve(text.size());
  for (char byte : text) {
    if (byte != c) result.push_back(byte);
  }
  return result;
}

std::string ToUpper(std::string_view text) {
  std::string result(text);
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF, which bytes above 0x7F can be where char is signed.
  for (char& c : result) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return result;
}

bool IsWholeUtf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    // The lead byte gives the length: 0xC3 >> 5 is 6, so two bytes. A continuation byte such as
    // 0xA9 fits no pattern and gives 0.
    const std::size_t length = lead < 0x80         ? 1
                               : (lead >> 5) == 6  ? 2
                               : (lead >> 4) == 14 ? 3
                               : (lead >> 3) == 30 ? 4
                                                   : 0;
    if (length == 0 || i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
    }
    i += length;
  }
  return true;
}

}  // namespace Kestrune::Installer
