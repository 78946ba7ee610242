// Conversions between the installer's UTF-8 texts and UTF-16 texts, through the core converter
// (Kestrune::String::Utf8ToUtf16 and Utf16ToUtf8). A null text counts as empty. Malformed UTF-8
// becomes U+FFFD; any UTF-16, unpaired surrogates included, survives the way to UTF-8 and back.
// All functions are reentrant.
#pragma once

#include <string>
#include <string_view>

namespace Kestrune::Installer {

std::string WideToUtf8(std::u16string_view text);
std::string WideToUtf8C(const char16_t* text);
std::u16string Utf8ToWide(std::string_view text);
std::u16string Utf8ToWideC(const char* text);

}  // namespace Kestrune::Installer
