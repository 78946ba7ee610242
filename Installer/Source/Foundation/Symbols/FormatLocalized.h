// FormatLocalized: how every user-visible message is made. The format's "{Key}" references are
// expanded through the message table (GetInstallerLocalization), then the arguments are applied
// printf-style by the core formatter; positional arguments ("%1$s") let a translation reorder them.
// A missing key still formats: "{File%sIsCorrupt}" with a.vda and no such key gives
// "<Filea.vdaIsCorrupt>"; a literal percent sign in a translation must be written "%%".
// Translations come from data files, so a translation whose conversions do not match the arguments
// (a "%n" among them) is never formatted: it is refused (LocalizationTable::NoteRefused, so the author
// learns which text is wrong) and rendered as its key, the other references as they read; when that does
// not match either, the message falls back to the key rendering (every reference rendered as a missing
// key), and when even that does not match, to that text unformatted.
// Safe on any thread while the message table is only read.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string>

#include "Installer/Source/Foundation/Text/FormatString.h"
#include "Installer/Source/Foundation/Text/WideText.h"

namespace Kestrune::Installer {

// Longest message; longer results are cut to their first MaxLocalizedLength bytes.
constexpr std::size_t MaxLocalizedLength = 4095;

class LocalizationTable;

std::string FormatLocalizedV(const char* format, std::span<const Kestrune::String::FormatArgument> arguments);
// The same through the message table `messages`.
std::string FormatLocalizedInV(const LocalizationTable& messages, const char* format,
                               std::span<const Kestrune::String::FormatArgument> arguments);

template <typename... Args>
std::string FormatLocalized(const char* format, const Args&... args) {
  const std::array<Kestrune::String::FormatArgument, sizeof...(Args)> arguments{ToFormatArgument(args)...};
  return FormatLocalizedV(format, arguments);
}

// FormatLocalized through the message table `messages`, for code handed its table.
template <typename... Args>
std::string FormatLocalizedIn(const LocalizationTable& messages, const char* format, const Args&... args) {
  const std::array<Kestrune::String::FormatArgument, sizeof...(Args)> arguments{ToFormatArgument(args)...};
  return FormatLocalizedInV(messages, format, arguments);
}

// The message table's text of `key` (expanded as FormatLocalized("{key}") does), or `fallback` when the
// table has no such key: words the installer shows even when its data names none.
std::string LocalizedTextOr(const std::string& key, const std::string& fallback);

// Whether the message table has a text of the key.
bool HasLocalizedText(const std::string& key);

// FormatLocalized of "{key}" with the arguments, or, when the message table has no such key, of the
// built-in words `fallback` (a format of the same conversions, without references): a message the
// installer shows even when its data names none.
template <typename... Args>
std::string FormatLocalizedOr(const std::string& key, const char* fallback, const Args&... args) {
  const std::string format = HasLocalizedText(key) ? "{" + key + "}" : fallback;
  return FormatLocalized(format.c_str(), args...);
}

// FormatLocalized converted to UTF-16.
template <typename... Args>
std::u16string FormatLocalizedW(const char* format, const Args&... args) {
  return Utf8ToWideC(FormatLocalized(format, args...).c_str());
}

}  // namespace Kestrune::Installer
