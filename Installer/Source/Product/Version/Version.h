// The small value types with which the installer talks about installed products: four-part version
// numbers, four-character program and component codes, and component records pairing them with where a
// component was found and which version it carries.
//
// Thread safety: plain values; distinct objects may be used from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace Kestrune::Installer::Version {

// major.minor.patch.build; -1 in a part means "unknown".
class VersionNumber {
 public:
  VersionNumber() = default;
  VersionNumber(std::int32_t major, std::int32_t minor, std::int32_t patch, std::int32_t build)
      : parts_{major, minor, patch, build} {}

  // Four numbers separated by '.', as "%d.%d.%d.%d" scans them (blanks before a number skipped, text
  // after the fourth ignored); anything else, a number out of range or a negative part gives the
  // unknown value.
  static VersionNumber Parse(std::string_view text);

  void Reset() { parts_ = {-1, -1, -1, -1}; }
  // Part 0 to 3: major, minor, patch, build.
  std::int32_t Part(int index) const { return parts_.at(static_cast<std::size_t>(index)); }
  std::int32_t& Part(int index) { return parts_.at(static_cast<std::size_t>(index)); }
  // "%d.%d.%d.%d" ("-1.-1.-1.-1" for the unknown value).
  std::string ToString() const;
  // Every part 0 or greater.
  bool IsValid() const;

  // -1, 0 or +1 by the first part (major first) in which the two differ.
  static int Compare(const VersionNumber& a, const VersionNumber& b);
  static bool IsGreater(const VersionNumber& a, const VersionNumber& b) { return Compare(a, b) > 0; }
  bool operator==(const VersionNumber& other) const = default;

 private:
  std::array<std::int32_t, 4> parts_{-1, -1, -1, -1};
};

// The unknown value, returned where a number cannot be had.
extern const VersionNumber UnknownVersion;

// Four 8-bit characters naming a program ("Ryn") or a component ("Game", "enUS"), NUL-padded.
class FourCharCode {
 public:
  FourCharCode() = default;
  // The first four characters; a shorter text is padded with NULs.
  static FourCharCode FromString(std::string_view text);
  void Assign(const FourCharCode& other) { chars_ = other.chars_; }
  // The characters with every NUL left out.
  std::string ToString() const;
  // Position by position up to the code's first NUL; false for a text longer than four characters.
  bool Equals(std::string_view text) const;
  // Big-endian: the first character is the most significant byte.
  std::uint32_t ToUInt32() const;
  bool IsEmpty() const { return ToUInt32() == 0; }

  friend bool operator<(const FourCharCode& a, const FourCharCode& b) { return a.ToUInt32() < b.ToUInt32(); }
  bool operator==(const FourCharCode& other) const = default;

 private:
  std::array<char, 4> chars_{};
};

// A component of a program, where it was found (a path, or an archive path and a folder joined by '#';
// empty in requests) and its version text.
class ComponentRecord {
 public:
  ComponentRecord() = default;
  ComponentRecord(const FourCharCode& program, const FourCharCode& component, std::string location, std::string version)
      : program_(program), component_(component), location_(std::move(location)), version_(std::move(version)) {}

  FourCharCode Program() const { return program_; }
  FourCharCode Component() const { return component_; }
  std::string Location() const { return location_; }
  std::string VersionText() const { return version_; }

  // The order of records as map keys: by program code, then component code (unsigned values); location
  // and version take no part.
  struct KeyLess {
    bool operator()(const ComponentRecord& left, const ComponentRecord& right) const;
  };
  bool operator==(const ComponentRecord& other) const = default;

 private:
  FourCharCode program_;
  FourCharCode component_;
  std::string location_;
  std::string version_;
};

}  // namespace Kestrune::Installer::Version
