// Text helpers of the manifest reader: comparisons without case and the split of one line into a tag
// and a value. All functions are reentrant.
#pragma once

#include <charconv>
#include <cstdint>
#include <limits>
#include <string_view>

namespace Kestrune::Streaming::Manifests {

// ASCII case folding only: tags and attribute names are ASCII.
bool EqualsNoCase(std::string_view a, std::string_view b);
bool StartsWithNoCase(std::string_view text, std::string_view prefix);

// Spaces, tabs, CR and LF removed from both ends.
std::string_view TrimWhitespace(std::string_view text);

// A line's tag (before the first '=') and value (after the last '='), both trimmed. False for a line
// that is not blank and has no '='; a blank line gives an empty tag.
bool GetItemTag(std::string_view line, std::string_view* tag, std::string_view* value);

// A decimal number read as atoi reads one (an optional sign and digits, the rest ignored; no digits give
// 0), except that a number outside the type's range is refused (false, `out` untouched) rather than
// left undefined.
template <typename Integer>
bool ParseDecimal(std::string_view text, Integer* out) {
  std::int64_t value = 0;
  const char* first = text.data();
  const char* last = first + text.size();
  if (first != last && *first == '+') ++first;
  auto [end, error] = std::from_chars(first, last, value);
  (void)end;
  if (error == std::errc::invalid_argument)
    value = 0;
  else if (error != std::errc())
    return false;
  if (value < std::numeric_limits<Integer>::min() || value > std::numeric_limits<Integer>::max()) return false;
  *out = static_cast<Integer>(value);
  return true;
}

}  // namespace Kestrune::Streaming::Manifests
