/*
 * Escapes text byte by byte into a new string, so that what an escape inserts is not escaped again
 * within the same call.
 */
#include "Installer/Source/Foundation/Text/Escaping.h"

namespace Kestrune::Installer {

std::string EscapeXml(std::string_view text) {
  std::string result;
  result.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '"': result += "&quot;"; break;
      case '&': result += "&amp;"; break;
      case '<': result += "&lt;"; break;
      case '>': result += "&gt;"; break;
      default: result.push_back(c); break;
    }
  }
  return result;
}

std::string EscapeUrl(std::string_view text) {
  static constexpr char HexDigits[] = "0123456789abcdef";
  std::string result;
  result.reserve(text.size());
  for (char c : text) {
    const unsigned char byte = static_cast<unsigned char>(c);
    // A percent sign is escaped too, so text that is already escaped changes again: "%20" becomes
    // "%2520".
    const bool escaped =
        byte < 0x21 || byte > 0x7F || c == '%' || c == '<' || c == '>' || c == '{' || c == '}' || c == '"';
    if (escaped) {
      result.push_back('%');
      // High half first: 0xC3 gives 12 and 3, written as "%c3".
      result.push_back(HexDigits[byte >> 4]);
      result.push_back(HexDigits[byte & 0x0F]);
    } else {
      result.push_back(c);
    }
  }
  return result;
}

}  // namespace Kestrune::Installer
