/*
 * Parses, prints and orders version numbers and four-character codes. Parsing scans number by
 * number, each scan consuming its text from the front of a shared view, and any failure yields the
 * unknown version rather than a half-filled one. Codes are ordered through their big-endian
 * integer form, on which the ordering of component records rests.
 */
#include "Installer/Source/Product/Version/Version.h"

#include <charconv>
#include <cstdio>

namespace Kestrune::Installer::Version {

const VersionNumber UnknownVersion;

namespace {

bool IsScanBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// One "%d": blanks, an optional sign, digits. Out-of-range numbers fail (scanf's behaviour there is
// undefined).
bool ScanNumber(std::string_view& text, std::int32_t* value) {
  std::size_t at = 0;
  while (at < text.size() && IsScanBlank(text[at])) ++at;
  bool negative = false;
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) negative = text[at++] == '-';
  const char* begin = text.data() + at;
  const char* end = text.data() + text.size();
  // 64 bits, so that the magnitude of INT32_MIN, 2147483648, fits before the sign is applied.
  std::int64_t magnitude = 0;
  const auto [stop, error] = std::from_chars(begin, end, magnitude);
  // from_chars takes a minus sign itself, so without the check on the first character "--5" would
  // scan as 5. That character is read only after a successful scan, when the range cannot be
  // empty.
  if (error != std::errc{} || stop == begin || *begin == '-' || *begin == '+') return false;
  const std::int64_t signedValue = negative ? -magnitude : magnitude;
  if (signedValue < INT32_MIN || signedValue > INT32_MAX) return false;
  *value = static_cast<std::int32_t>(signedValue);
  text.remove_prefix(static_cast<std::size_t>(stop - text.data()));
  return true;
}

}  // namespace

VersionNumber VersionNumber::Parse(std::string_view text) {
  VersionNumber number;
  for (int index = 0; index < 4; ++index) {
    if (index != 0) {
      if (text.empty() || text.front() != '.') return UnknownVersion;
      text.remove_prefix(1);
    }
    if (!ScanNumber(text, &number.parts_[static_cast<std::size_t>(index)])) return UnknownVersion;
  }
  // The scan accepts negative numbers, so "1.-2.3.4" gets this far and is turned down here.
  return number.IsValid() ? number : UnknownVersion;
}

std::string VersionNumber::ToString() const {
  // Exactly the longest case: four numbers of 11 characters, three dots and the NUL make 48.
  char text[48];
  std::snprintf(text, sizeof text, "%d.%d.%d.%d", parts_[0], parts_[1], parts_[2], parts_[3]);
  return text;
}

bool VersionNumber::IsValid() const {
  for (std::int32_t part : parts_)
    if (part < 0) return false;
  return true;
}

int VersionNumber::Compare(const VersionNumber& a, const VersionNumber& b) {
  for (std::size_t i = 0; i < 4; ++i) {
    if (a.parts_[i] != b.parts_[i]) return a.parts_[i] < b.parts_[i] ? -1 : 1;
  }
  return 0;
}

FourCharCode FourCharCode::FromString(std::string_view text) {
  FourCharCode code;
  for (std::size_t i = 0; i < code.chars_.size() && i < text.size(); ++i) code.chars_[i] = text[i];
  return code;
}

std::string FourCharCode::ToString() const {
  std::string text;
  for (char c : chars_)
    if (c != '\0') text += c;
  return text;
}

// A text shorter than the code fails: "Ry" does not equal "Ryn".
bool FourCharCode::Equals(std::string_view text) const {
  if (text.size() > chars_.size()) return false;
  for (std::size_t i = 0; i < chars_.size() && chars_[i] != '\0'; ++i) {
    if (i >= text.size() || text[i] != chars_[i]) return false;
  }
  return true;
}

std::uint32_t FourCharCode::ToUInt32() const {
  std::uint32_t value = 0;
  // The cast keeps a byte of 0x80 or more from being sign-extended where char is signed, which
  // would overwrite the earlier characters with ones. "enUS" gives 0x656E5553.
  for (char c : chars_) value = value << 8 | static_cast<std::uint8_t>(c);
  return value;
}

bool ComponentRecord::KeyLess::operator()(const ComponentRecord& left, const ComponentRecord& right) const {
  if (left.program_.ToUInt32() != right.program_.ToUInt32()) return left.program_ < right.program_;
  return left.component_ < right.component_;
}

}  // namespace Kestrune::Installer::Version
