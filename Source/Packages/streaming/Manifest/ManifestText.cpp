/*
 * Compares text without regard to ASCII case, trims blanks and splits a manifest line at its
 * equals signs. The views handed back point into the caller's text, so they stay valid only as
 * long as that text does.
 */
#include "Source/Packages/streaming/Manifest/ManifestText.h"

namespace Kestrune::Streaming::Manifests {

namespace {

char FoldCase(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (FoldCase(a[i]) != FoldCase(b[i])) return false;
  }
  return true;
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && EqualsNoCase(text.substr(0, prefix.size()), prefix);
}

std::string_view TrimWhitespace(std::string_view text) {
  constexpr std::string_view Blanks = " \t\r\n";
  const std::size_t first = text.find_first_not_of(Blanks);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(Blanks) - first + 1);
}

bool GetItemTag(std::string_view line, std::string_view* tag, std::string_view* value) {
  // The two ends are searched separately: "a = b = c" gives tag "a" and value "c", and the middle
  // part is dropped.
  const std::size_t firstEquals = line.find('=');
  if (firstEquals == std::string_view::npos) {
    *tag = *value = {};
    return TrimWhitespace(line).empty();
  }
  *tag = TrimWhitespace(line.substr(0, firstEquals));
  *value = TrimWhitespace(line.substr(line.rfind('=') + 1));
  return true;
}

}  // namespace Kestrune::Streaming::Manifests
