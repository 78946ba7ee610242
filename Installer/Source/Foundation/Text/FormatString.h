// printf into a text: FormatString, and the formatting that it and FormatLocalized share, on top of
// the core's typed formatter (Kestrune::String::FormatV). Every argument travels with its type, and a
// format whose conversions do not match the arguments formats nothing. Formats may come from data
// files (translations, product values such as address templates), so the formatting templates build
// their argument lists here and learn whether the core accepted the format.
// Everything here is reentrant.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <type_traits>

#include "Source/System/String/Format.h"

namespace Kestrune::Installer {

// An argument as the core formatter takes it; a string object is passed as its text.
template <typename T>
Kestrune::String::FormatArgument ToFormatArgument(const T& value) {
  if constexpr (std::is_same_v<T, std::string>) {
    return Kestrune::String::FormatArgument(value.c_str());
  } else {
    return Kestrune::String::FormatArgument(value);
  }
}

// What FormatArguments does with a result longer than its limit.
enum class FormatOverflow : std::uint8_t {
  Cut,     // keep the first bytes (messages)
  Refuse,  // give the empty text (paths and addresses, which a cut would change)
};

// Formats through the core formatter into at most maxLength bytes. False, with an empty result, when
// the core refused the format for these arguments; the refusal stays in the calling thread's error
// records, but its last error code is left as it was, since a message is often being formatted about
// that very failure.
bool FormatArguments(std::string& result, std::size_t maxLength, FormatOverflow overflow, const char* format,
                     std::span<const Kestrune::String::FormatArgument> arguments);

// Largest text FormatString gives; a longer result is refused (the empty text), since the texts it
// builds are often paths and addresses that a cut would change.
constexpr std::size_t MaxFormattedLength = 1 << 20;

// printf into a text through the core formatter (positional "%1$s" arguments allowed). A format
// whose conversions do not match the arguments, or a result above MaxFormattedLength, gives the
// empty text.
template <typename... Args>
std::string FormatString(const char* format, const Args&... args) {
  const std::array<Kestrune::String::FormatArgument, sizeof...(Args)> arguments{ToFormatArgument(args)...};
  std::string result;
  FormatArguments(result, MaxFormattedLength, FormatOverflow::Refuse, format, arguments);
  return result;
}

}  // namespace Kestrune::Installer
