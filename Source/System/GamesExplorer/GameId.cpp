/*
 * Checks a text for the shape of a GUID and builds the braced upper-case form in the same pass, so
 * the caller's string is written only once every character has passed.
 */
#include "Source/System/GamesExplorer/GameId.h"

#include <cctype>

namespace Kestrune::GamesExplorer {

bool CanonicalGameId(std::string_view text, std::string* canonical) {
  // 38 is 36 characters plus both braces; a text with a single brace has 37 and fails the next
  // check.
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') text = text.substr(1, 36);
  if (text.size() != 36) return false;
  std::string result = "{";
  for (std::size_t at = 0; at < text.size(); ++at) {
    const unsigned char c = static_cast<unsigned char>(text[at]);
    const bool dashPlace = at == 8 || at == 13 || at == 18 || at == 23;
    if (dashPlace ? c != '-' : std::isxdigit(c) == 0) return false;
    result.push_back(static_cast<char>(std::toupper(c)));
  }
  *canonical = result + "}";
  return true;
}

}  // namespace Kestrune::GamesExplorer
