#include "Installer/Source/Foundation/Text/WideText.h"

#include <cstddef>

#include "Source/System/String/Encoding.h"

namespace Kestrune::Installer {
namespace {

// The core converters read up to a terminator, so a sequence cut by the end of the text counts as
// malformed. outputPerInput output units for each input unit, and one for the terminator, always
// suffice.
template <typename Output, typename Input, typename Converter>
std::basic_string<Output> ConvertWhole(std::basic_string_view<Input> text, std::size_t outputPerInput,
                                       Converter convert) {
  const std::basic_string<Input> terminated(text);
  std::basic_string<Output> converted(terminated.size() * outputPerInput + 1, Output{});
  std::size_t written = 0;
  convert(converted.data(), converted.size(), terminated.c_str(), Kestrune::String::Terminated, &written, nullptr);
  converted.resize(written > 0 ? written - 1 : 0);
  return converted;
}

}  // namespace

std::string WideToUtf8(std::u16string_view text) {
  // Six bytes per unit, as much as any UTF-8 form takes.
  return ConvertWhole<char>(text, 6, Kestrune::String::Utf16ToUtf8);
}

std::string WideToUtf8C(const char16_t* text) {
  return WideToUtf8(text != nullptr ? std::u16string_view(text) : std::u16string_view());
}

std::u16string Utf8ToWide(std::string_view text) {
  // UTF-8 never takes fewer bytes than UTF-16 takes units.
  return ConvertWhole<char16_t>(text, 1, Kestrune::String::Utf8ToUtf16);
}

std::u16string Utf8ToWideC(const char* text) {
  return Utf8ToWide(text != nullptr ? std::string_view(text) : std::string_view());
}

}  // namespace Kestrune::Installer
