// The installer's text helpers on top of the core string and path routines: separators, printf into
// a text, field splitting, XML and URL escaping, byte-size texts and small path queries. Texts are
// UTF-8; every helper returns a new text and leaves its inputs unchanged. All are safe on any thread
// (the localized ones read the message table, which other threads only read).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "Installer/Source/App/FormatArguments.h"

namespace Kestrune::Installer {

// Separators and characters.
std::string ReplaceChar(std::string_view text, char from, char to);
std::string ToBackslashes(std::string_view text);
// Appends c unless the text is non-empty and already ends with it.
std::string EnsureTrailingChar(std::string_view text, char c);
// The separator appended is '\' when the text holds one, else '/' when it holds one, else '\'.
std::string EnsureTrailingSeparator(std::string_view text);
std::string TrimTrailingChar(std::string_view text, char c);
// Removes every trailing '\' and '/'.
std::string TrimTrailingSlashes(std::string_view text);
std::string RemoveChar(std::string_view text, char c);
// Byte by byte through the run-time library's toupper.
std::string ToUpper(std::string_view text);

// Conversions through the core converter; a null text counts as empty. Malformed UTF-8 becomes
// U+FFFD; any UTF-16, unpaired surrogates included, survives the way to UTF-8 and back.
std::string WideToUtf8(std::u16string_view text);
std::string WideToUtf8C(const char16_t* text);
std::u16string Utf8ToWide(std::string_view text);
std::u16string Utf8ToWideC(const char* text);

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

// Longest path JoinPath makes, in bytes.
constexpr std::size_t MaxJoinedPath = 260;

// The core path join of folder and name (one separator between them, every separator of the kind
// of the first one) stored in out. A result longer than MaxJoinedPath is refused, never cut: false,
// and out is left as it was.
bool JoinPath(std::string& out, std::string_view folder, std::string_view name);

// Fields and lists.
// The n-th field (from 0) of the text split at c; empty when the text has fewer than n separators.
std::string GetDelimitedField(std::string_view text, char c, std::size_t n);
// Appends every non-empty segment between occurrences of c to the list; returns the list's size.
std::size_t SplitAt(std::string_view text, char c, std::vector<std::string>& list);
// Appends every non-empty component between '/' or '\' separators; returns the list's size.
std::size_t SplitPath(std::string_view path, std::vector<std::string>& list);

// Escaping and display.
// Double quote, ampersand, less-than and greater-than become "&quot;", "&amp;", "&lt;", "&gt;".
std::string EscapeXml(std::string_view text);
// Every byte below 0x21 or above 0x7F and every '%', '<', '>', '{', '}' and double quote becomes '%'
// and two lower-case hex digits. The system code page of this platform is UTF-8, so the bytes are
// those of the UTF-8 text; the whole text is escaped (an address is never cut).
std::string EscapeUrl(std::string_view text);
// "--" for 0 when dashForZero is set; else the localized "{%.1fGB}" of bytes / 1e9 from
// 1,000,000,000 bytes up, and "{%.1fMB}" of bytes / 1e6 below.
std::string FormatByteSize(std::uint64_t bytes, bool dashForZero);
// The localized "{Pretty_%s}" formatted with the identifier.
std::string GetPrettyName(std::string_view identifier);

// Paths.
// The path up to and including its last '/' or '\' (empty when it has none), '/' turned into '\'.
std::string GetPathDirectory(std::string_view path);
// The root part of the path (a drive "C:\" or a share "\\server\share\"), with '/' turned into '\';
// "<unknown>" when it has none.
std::string GetVolumeOfPath(std::string_view path);
// The longest of the path and its prefixes that end just after a separator that exists as a folder
// (asked of the file system); the path's root (which may not exist, a missing drive's for example)
// when none does.
std::string FindExistingFolder(std::string_view path);
// When the text behind the last '.' of the file-name part equals oldExtension (no dot) ignoring
// case, it is replaced by newExtension; otherwise the text is returned unchanged.
std::string ReplaceExtension(std::string_view text, std::string_view oldExtension, std::string_view newExtension);

}  // namespace Kestrune::Installer
