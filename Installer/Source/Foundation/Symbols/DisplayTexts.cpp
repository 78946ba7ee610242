/*
 * Turns byte counts and identifiers into display text by passing a braced reference to the message
 * table, so the translation settles the wording. Both size overloads hand a small lambda to one
 * helper, which keeps the choice of unit in a single place.
 */
#include "Installer/Source/Foundation/Symbols/DisplayTexts.h"

#include "Installer/Source/Foundation/Symbols/FormatLocalized.h"

namespace Kestrune::Installer {

namespace {

// The size through `format`, which formats a message with one number.
template <typename Format>
std::string ByteSizeText(std::uint64_t bytes, bool dashForZero, const Format& format) {
  if (dashForZero && bytes == 0) return "--";
  // The unrounded count picks the unit, so 999999999 stays below the limit and shows as 1000.0 in
  // MB.
  if (bytes >= 1000000000ULL) return format("{%.1fGB}", static_cast<double>(bytes) / 1e9);
  return format("{%.1fMB}", static_cast<double>(bytes) / 1e6);
}

}  // namespace

std::string FormatByteSize(std::uint64_t bytes, bool dashForZero) {
  return ByteSizeText(bytes, dashForZero, [](const char* text, double size) { return FormatLocalized(text, size); });
}

std::string FormatByteSize(const LocalizationTable& messages, std::uint64_t bytes, bool dashForZero) {
  return ByteSizeText(bytes, dashForZero,
                      [&](const char* text, double size) { return FormatLocalized(messages, text, size); });
}

std::string GetPrettyName(const LocalizationTable& messages, std::string_view identifier) {
  return FormatLocalized(messages, "{Pretty_%s}", std::string(identifier));
}

}  // namespace Kestrune::Installer
