/*
 * Takes paths apart, joins them, converts them between host and drive form, and checks their
 * names. The functions hand back new strings and share no state, except that the errors log path
 * is built once and kept. FindExistingFolder looks at the disk, while ToShownPath and
 * GetInstallerErrorsLogPath ask the system for folders. Views are copied into strings before many
 * calls because the file functions take null-terminated text.
 */
#include "Installer/Source/Foundation/Paths/Paths.h"

#include <algorithm>
#include <cstdint>
#include <mutex>

#include "Installer/Source/Foundation/Text/Characters.h"
#include "Source/System/File/File.h"
#include "Source/System/String/PathText.h"
#include "Source/System/String/String.h"
#include "Source/System/Time/SystemInfo.h"

namespace Kestrune::Installer {

std::string ToBackslashes(std::string_view text) { return ReplaceChar(text, '/', '\\'); }

// "a/b" is given a slash; text with a backslash, or with no separator at all, is given a
// backslash.
std::string EnsureTrailingSeparator(std::string_view text) {
  const bool usesSlashesOnly = text.find('\\') == std::string_view::npos && text.find('/') != std::string_view::npos;
  return EnsureTrailingChar(text, usesSlashesOnly ? '/' : '\\');
}

// A root loses its separator too: "C:\" becomes "C:". Text made only of separators becomes empty.
std::string TrimTrailingSlashes(std::string_view text) {
  const std::size_t last = text.find_last_not_of("/\\");
  return std::string(text.substr(0, last == std::string_view::npos ? 0 : last + 1));
}

// Leaves `out` untouched on failure. The result is built in a local buffer first, so `folder` or
// `name` may be a view of `out` itself.
bool JoinPath(std::string& out, std::string_view folder, std::string_view name) {
  char joined[MaxJoinedPath + 1];
  if (!Kestrune::File::JoinPath(joined, sizeof joined, std::string(folder).c_str(), std::string(name).c_str())) {
    return false;
  }
  out = joined;
  return true;
}

std::string GetPathDirectory(std::string_view path) {
  const std::string whole(path);
  const char* name = Kestrune::File::GetFileName(whole.c_str());
  // `name` points into `whole`, so the distance between them is the length of the folder part.
  return ToBackslashes(std::string_view(whole.c_str(), static_cast<std::size_t>(name - whole.c_str())));
}

std::string GetVolumeOfPath(std::string_view path) {
  const std::string backslashed = ToBackslashes(path);
  const std::uint32_t rootLength = Kestrune::File::GetRootLength(backslashed.c_str());
  if (rootLength == 0) return "<unknown>";
  return backslashed.substr(0, rootLength);
}

std::string ReplaceExtension(std::string_view text, std::string_view oldExtension, std::string_view newExtension) {
  std::string result(text);
  const char* dot = Kestrune::File::FindExtensionDot(result.c_str());
  if (*dot != '.' || !Kestrune::String::EqualsNoCase(dot + 1, std::string(oldExtension).c_str())) return result;
  // Keeps the dot, so both extensions are given without one: "setup.exe" with "exe" and "dat"
  // becomes "setup.dat".
  result.resize(static_cast<std::size_t>(dot + 1 - result.c_str()));
  result += newExtension;
  return result;
}

namespace {

bool IsRefusedCharacter(char c) {
  // Without the cast, bytes from 0x80 up would be negative where char is signed and would count as
  // control characters.
  return static_cast<unsigned char>(c) < 0x20 || std::string_view("<>\"|?*").find(c) != std::string_view::npos;
}

bool IsDeviceName(std::string_view name) {
  // Only the part before the first dot counts, so "nul.txt" is a device name as well. COM and LPT
  // need exactly one digit from 1 to 9: "COM1" matches, "COM10" does not.
  const std::string base(name.substr(0, name.find('.')));
  for (const char* device : {"CON", "PRN", "AUX", "NUL"}) {
    if (Kestrune::String::EqualsNoCase(base.c_str(), device)) return true;
  }
  if (base.size() != 4 || base[3] < '1' || base[3] > '9') return false;
  const std::string prefix = base.substr(0, 3);
  return Kestrune::String::EqualsNoCase(prefix.c_str(), "COM") || Kestrune::String::EqualsNoCase(prefix.c_str(), "LPT");
}

}  // namespace

std::string FindRefusedName(std::string_view path) {
  const std::string whole(path);
  // Starting behind the root keeps the drive or share out of the check. Doubled separators give
  // empty names, which pass.
  for (std::size_t start = Kestrune::File::GetRootLength(whole.c_str()); start < whole.size();) {
    std::size_t end = start;
    while (end < whole.size() && !Kestrune::File::IsSeparator(whole[end])) ++end;
    const std::string_view name = std::string_view(whole).substr(start, end - start);
    for (const char c : name) {
      if (IsRefusedCharacter(c)) return std::string(name);
    }
    if (IsDeviceName(name)) return std::string(name);
    start = end + 1;
  }
  return {};
}

std::string ToDriveForm(std::string_view path) {
  // Exactly one leading separator marks a host path: "/home/x" becomes "Z:\home\x", while
  // "//server/x" is a share and gets no drive.
  const bool hostPath = !path.empty() && Kestrune::File::IsSeparator(path[0]) &&
                        (path.size() == 1 || !Kestrune::File::IsSeparator(path[1]));
  return ToBackslashes(hostPath ? "Z:" + std::string(path) : std::string(path));
}

std::string ToShownPath(std::string_view path) {
  std::string prefix;
  if (path.empty() || !Kestrune::File::IsSeparator(path[0]) || !System::GetInstallerPrefix(prefix))
    return ToDriveForm(path);
  const std::string drive = ReplaceChar(prefix + "/" + std::string(System::SystemDriveFolder), '\\', '/');
  const std::string slashed = ReplaceChar(path, '\\', '/');
  // The match must end at a separator, or a sibling folder whose name merely begins with the drive
  // folder's name would be shown as part of C:.
  if (!slashed.starts_with(drive) || (slashed.size() > drive.size() && slashed[drive.size()] != '/'))
    return ToDriveForm(path);
  const std::string below = slashed.substr(drive.size());
  return ToBackslashes("C:" + (below.empty() ? std::string("/") : below));
}

std::string FindExistingFolder(std::string_view path) {
  const std::string whole(path);
  const std::size_t rootLength = Kestrune::File::GetRootLength(whole.c_str());
  for (std::size_t length = whole.size(); length > rootLength; --length) {
    // After the whole path, only cuts just behind a separator are tried, so no name is split. A
    // parent is returned with its trailing separator.
    if (length != whole.size() && !Kestrune::File::IsSeparator(whole[length - 1])) continue;
    const std::string candidate = whole.substr(0, length);
    if (Kestrune::File::IsDirectory(candidate.c_str())) return candidate;
  }
  // The root is returned without asking whether it exists; for a relative path it is empty.
  return whole.substr(0, rootLength);
}

const char* GetInstallerErrorsLogPath() {
  static std::once_flag made;
  static char path[261] = {};
  // Threads that arrive together wait for one build. A failure is kept as well: later calls return
  // the empty path without trying again.
  std::call_once(made, [] {
    char base[261] = {};
    char first[261] = {};
    char second[261] = {};
    if (!System::GetCommonAppDataPath(base, sizeof base) || !File::JoinPath(first, sizeof first, base, "Kestrune") ||
        !File::JoinPath(second, sizeof second, first, "InstallerErrors") ||
        !File::JoinPath(path, sizeof path, second, "InstallerErrors.log")) {
      path[0] = '\0';
    }
  });
  return path;
}

std::optional<SafeRelativeName> SafeRelativeName::Check(std::string_view name) {
  if (name.empty() || name.front() == '\\' || name.front() == '/' || name.find(':') != std::string_view::npos)
    return std::nullopt;
  std::size_t start = 0;
  // The bound includes the end, so the part behind a trailing separator is looked at as an empty
  // name. Whole parts are compared: "a\..\b" is refused, "a..b" is not.
  while (start <= name.size()) {
    const std::size_t end = std::min(name.find_first_of("\\/", start), name.size());
    if (name.substr(start, end - start) == "..") return std::nullopt;
    start = end + 1;
  }
  return SafeRelativeName(std::string(name));
}

}  // namespace Kestrune::Installer
