/*
 * Converts bytes to hexadecimal digits through a digit table, and 32 digits back to 16 bytes
 * through DigitValue.
 */
#include "Source/System/String/HexText.h"

#include "Source/System/String/String.h"

namespace Kestrune::String {
namespace {

constexpr char Digits[] = "0123456789abcdef";

std::uint8_t DigitValue(char c) {
  if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
  // Folding first lets one range check cover both cases of a to f.
  c = FoldCase(c);
  if (c >= 'a' && c <= 'f') return static_cast<std::uint8_t>(c - 'a' + 10);
  return 0;
}

}  // namespace

std::string HexText(const void* bytes, std::size_t length) {
  std::string text(2 * length, '0');
  const auto* byte = static_cast<const std::uint8_t*>(bytes);
  for (std::size_t i = 0; i < length; ++i) {
    // The high half comes first: 0x3c becomes '3', then 'c'.
    text[2 * i] = Digits[byte[i] >> 4];
    text[2 * i + 1] = Digits[byte[i] & 15];
  }
  return text;
}

bool ParseMD5Hex(std::uint8_t (&out)[16], const char* text) {
  // Checked before the first write, so a wrong length leaves out unchanged and the loop can read
  // all 32 characters.
  if (Length(text) != 32) return false;
  for (int i = 0; i < 16; ++i)
    out[i] = static_cast<std::uint8_t>(DigitValue(text[2 * i]) << 4 | DigitValue(text[2 * i + 1]));
  return true;
}

}  // namespace Kestrune::String
