/*
 * Builds the installer's text results from two private scanners, TrimTrailing and AppendSegments,
 * and from the core routines for encoding, joining and path roots. The core routines take
 * terminated strings, so a view is copied into a std::string before its c_str() is passed on. No
 * state is kept here between calls. The localized texts depend on the message table, and
 * FindExistingFolder depends on what is on the disk at the time of the call.
 */
#include "Installer/Source/App/StringHelpers.h"

#include <cctype>

#include "Installer/Source/App/FormatLocalized.h"
#include "Source/System/File/File.h"
#include "Source/System/String/Encoding.h"
#include "Source/System/String/PathText.h"
#include "Source/System/String/String.h"

namespace Kestrune::Installer {

namespace {

using Kestrune::File::IsSeparator;

// The sizes are compared first, so one index is in range for both texts. Folding goes byte by
// byte: "OGG" equals "ogg".
bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (Kestrune::String::FoldCase(a[i]) != Kestrune::String::FoldCase(b[i])) return false;
  }
  return true;
}

// The byte c is handed through to the test so that callers can pass lambdas without captures,
// which convert to a plain function pointer. The result still points into the caller's bytes and
// must be copied before those go away.
std::string_view TrimTrailing(std::string_view text, bool (*isTrimmed)(char, char), char c) {
  while (!text.empty() && isTrimmed(text.back(), c)) text.remove_suffix(1);
  return text;
}

// Appends every non-empty segment of the text between bytes for which isDelimiter holds.
template <typename IsDelimiter>
std::size_t AppendSegments(std::string_view text, IsDelimiter isDelimiter, std::vector<std::string>& list) {
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    // The loop runs one step past the last byte so that the end of the text closes the last
    // segment; testing the size first keeps text[i] in range.
    if (i == text.size() || isDelimiter(text[i])) {
      if (i > start) list.emplace_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return list.size();
}

}  // namespace

std::string ReplaceChar(std::string_view text, char from, char to) {
  std::string result(text);
  for (char& c : result) {
    // With ASCII arguments this cannot damage UTF-8, whose multi-byte sequences hold no byte below
    // 0x80.
    if (c == from) c = to;
  }
  return result;
}

std::string ToBackslashes(std::string_view text) { return ReplaceChar(text, '/', '\\'); }

std::string EnsureTrailingChar(std::string_view text, char c) {
  std::string result(text);
  // The empty test must come first, because back() on an empty string is undefined.
  if (result.empty() || result.back() != c) result.push_back(c);
  return result;
}

std::string EnsureTrailingSeparator(std::string_view text) {
  const bool usesSlashesOnly = text.find('\\') == std::string_view::npos && text.find('/') != std::string_view::npos;
  return EnsureTrailingChar(text, usesSlashesOnly ? '/' : '\\');
}

std::string TrimTrailingChar(std::string_view text, char c) {
  return std::string(TrimTrailing(text, [](char byte, char trimmed) { return byte == trimmed; }, c));
}

std::string TrimTrailingSlashes(std::string_view text) {
  // The '\0' just fills the parameter the lambda ignores. Roots are not spared: "C:\" becomes
  // "C:".
  return std::string(TrimTrailing(text, [](char byte, char) { return IsSeparator(byte); }, '\0'));
}

std::string RemoveChar(std::string_view text, char c) {
  std::string result;
  result.reserve(text.size());
  for (char byte : text) {
    if (byte != c) result.push_back(byte);
  }
  return result;
}

std::string ToUpper(std::string_view text) {
  std::string result(text);
  // Without the cast to unsigned char, a byte above 0x7F could reach toupper as a negative value,
  // which is undefined.
  for (char& c : result) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return result;
}

// The conversions read up to a terminator, so a sequence cut by the end of the text counts as malformed.
std::string WideToUtf8(std::u16string_view text) {
  // A view need not end in a terminator, so the copy supplies one. A zero unit inside the text
  // ends the conversion there.
  const std::u16string terminated(text);
  // Six bytes per unit and the terminator always suffice.
  std::string utf8(terminated.size() * 6 + 1, '\0');
  std::size_t written = 0;
  Kestrune::String::Utf16ToUtf8(utf8.data(), utf8.size(), terminated.c_str(), Kestrune::String::Terminated, &written,
                                nullptr);
  // The count includes the terminator: "ab" gives 3, and 2 bytes stay. The test for 0 keeps the
  // subtraction from wrapping to a huge size.
  utf8.resize(written > 0 ? written - 1 : 0);
  return utf8;
}

std::string WideToUtf8C(const char16_t* text) {
  // A string view must not be built from a null pointer, hence the choice before the call.
  return WideToUtf8(text != nullptr ? std::u16string_view(text) : std::u16string_view());
}

std::u16string Utf8ToWide(std::string_view text) {
  const std::string terminated(text);
  // UTF-8 never takes fewer bytes than UTF-16 takes units.
  std::u16string wide(terminated.size() + 1, u'\0');
  std::size_t written = 0;
  Kestrune::String::Utf8ToUtf16(wide.data(), wide.size(), terminated.c_str(), Kestrune::String::Terminated, &written,
                                nullptr);
  // The terminator is dropped as in WideToUtf8: the four bytes of U+1F600 give a count of 3, and
  // two units stay.
  wide.resize(written > 0 ? written - 1 : 0);
  return wide;
}

std::u16string Utf8ToWideC(const char* text) {
  return Utf8ToWide(text != nullptr ? std::string_view(text) : std::string_view());
}

bool JoinPath(std::string& out, std::string_view folder, std::string_view name) {
  // The extra byte holds the terminator, so a path of exactly MaxJoinedPath bytes fits.
  char joined[MaxJoinedPath + 1];
  if (!Kestrune::File::JoinPath(joined, sizeof joined, std::string(folder).c_str(), std::string(name).c_str())) {
    return false;
  }
  // Assigned last, so a refused join leaves out alone, and folder or name may be views into out.
  out = joined;
  return true;
}

std::string GetDelimitedField(std::string_view text, char c, std::size_t n) {
  std::size_t start = 0;
  for (std::size_t field = 0; field < n; ++field) {
    const std::size_t separator = text.find(c, start);
    if (separator == std::string_view::npos) return {};
    // After a trailing separator start equals the text's size, which find and substr both accept,
    // giving an empty field. For field 2 of "a,b,,c" start goes 0, 2, 4, and the separator at 4
    // ends the field at once.
    start = separator + 1;
  }
  const std::size_t end = text.find(c, start);
  return std::string(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
}

std::size_t SplitAt(std::string_view text, char c, std::vector<std::string>& list) {
  return AppendSegments(text, [c](char byte) { return byte == c; }, list);
}

std::size_t SplitPath(std::string_view path, std::vector<std::string>& list) {
  return AppendSegments(path, IsSeparator, list);
}

std::string EscapeXml(std::string_view text) {
  std::string result;
  result.reserve(text.size());
  for (char c : text) {
    // The output is not scanned again, so the '&' of an added "&lt;" stays as it is, while an
    // "&lt;" in the input becomes "&amp;lt;".
    switch (c) {
      case '"': result += "&quot;"; break;
      case '&': result += "&amp;"; break;
      case '<': result += "&lt;"; break;
      case '>': result += "&gt;"; break;
      default: result.push_back(c); break;
    }
  }
  return result;
}

std::string EscapeUrl(std::string_view text) {
  static constexpr char HexDigits[] = "0123456789abcdef";
  std::string result;
  result.reserve(text.size());
  for (char c : text) {
    const unsigned char byte = static_cast<unsigned char>(c);
    // An address that is already escaped is escaped again: "%20" becomes "%2520". The '/', '?',
    // '=' and '&' that divide an address pass unchanged.
    const bool escaped = byte < 0x21 || byte > 0x7F || c == '%' || c == '<' || c == '>' || c == '{' || c == '}' || c == '"';
    if (escaped) {
      result.push_back('%');
      // Indexing needs the unsigned byte: 0xC3 gives digits 12 and 3, so "%c3".
      result.push_back(HexDigits[byte >> 4]);
      result.push_back(HexDigits[byte & 0x0F]);
    } else {
      result.push_back(c);
    }
  }
  return result;
}

std::string FormatByteSize(std::uint64_t bytes, bool dashForZero) {
  if (dashForZero && bytes == 0) return "--";
  // The unit is chosen from the exact count before rounding, so 999,999,999 bytes show as 1000.0
  // in the smaller unit.
  if (bytes >= 1000000000ULL) return FormatLocalized("{%.1fGB}", static_cast<double>(bytes) / 1e9);
  return FormatLocalized("{%.1fMB}", static_cast<double>(bytes) / 1e6);
}

std::string GetPrettyName(std::string_view identifier) { return FormatLocalized("{Pretty_%s}", std::string(identifier)); }

std::string GetPathDirectory(std::string_view path) {
  const std::size_t last = path.find_last_of("/\\");
  if (last == std::string_view::npos) return {};
  return ToBackslashes(path.substr(0, last + 1));
}

std::string GetVolumeOfPath(std::string_view path) {
  const std::string backslashed = ToBackslashes(path);
  // Measured after the slashes are turned, so "//server/share/dir" is seen as a share. The length
  // also fits the returned text, since the replacement keeps every byte's position.
  const std::uint32_t rootLength = Kestrune::File::GetRootLength(backslashed.c_str());
  if (rootLength == 0) return "<unknown>";
  return backslashed.substr(0, rootLength);
}

std::string FindExistingFolder(std::string_view path) {
  const std::string whole(path);
  const std::size_t rootLength = Kestrune::File::GetRootLength(whole.c_str());
  for (std::size_t length = whole.size(); length > rootLength; --length) {
    // The whole path is tried even without a trailing separator; after that, only cuts just behind
    // one. "C:\A\B" is tried at lengths 6 and 5, and the loop ends at the root's 3.
    if (length != whole.size() && !IsSeparator(whole[length - 1])) continue;
    const std::string candidate = whole.substr(0, length);
    if (Kestrune::File::IsDirectory(candidate.c_str())) return candidate;
  }
  // A relative path has a root length of 0, so this gives the empty text when no folder was found.
  return whole.substr(0, rootLength);
}

std::string ReplaceExtension(std::string_view text, std::string_view oldExtension, std::string_view newExtension) {
  const std::size_t lastSeparator = text.find_last_of("/\\");
  const std::size_t nameStart = lastSeparator == std::string_view::npos ? 0 : lastSeparator + 1;
  const std::size_t dot = text.find_last_of('.');
  // The npos test must come first: npos + 1 wraps to 0, and a name without a dot would be compared
  // whole. In "dir.ogg/Music" the dot at 3 lies before the name's start at 8, so it belongs to the
  // folder.
  if (dot == std::string_view::npos || dot < nameStart || !EqualsNoCase(text.substr(dot + 1), oldExtension)) {
    return std::string(text);
  }
  // The dot is kept, so an empty newExtension turns "Music.ogg" into "Music.".
  std::string result(text.substr(0, dot + 1));
  result += newExtension;
  return result;
}

}  // namespace Kestrune::Installer
