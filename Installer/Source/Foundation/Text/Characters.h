// Copies of a text with single characters replaced, appended, trimmed or removed, or with its letters
// upper-cased, and a check that a text is whole UTF-8. Texts are bytes (UTF-8); every function returns a
// new text and leaves its input unchanged. All are reentrant.
#pragma once

#include <string>
#include <string_view>

namespace Kestrune::Installer {

std::string ReplaceChar(std::string_view text, char from, char to);
// Appends c unless the text is non-empty and already ends with it.
std::string EnsureTrailingChar(std::string_view text, char c);
// Removes every trailing c.
std::string TrimTrailingChar(std::string_view text, char c);
std::string RemoveChar(std::string_view text, char c);
// Byte by byte through the run-time library's toupper.
std::string ToUpper(std::string_view text);
// True when the text is whole UTF-8: no sequence cut short, none started in the middle.
bool IsWholeUtf8(std::string_view text);

}  // namespace Kestrune::Installer
