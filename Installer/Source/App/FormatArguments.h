// Formatting of the installer's texts on top of the core's typed formatter
// (Kestrune::String::FormatV): every argument travels with its type, and a format whose conversions
// do not match the arguments formats nothing. Formats may come from data files (translations, product
// values such as address templates), so the installer's formatting templates (FormatString,
// FormatLocalized) build their argument lists here and learn whether the core accepted the format.
// Everything here is reentrant.
#pragma once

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

}  // namespace Kestrune::Installer
