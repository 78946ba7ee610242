#include "Source/Platform/HostFile/HostPath.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "Source/System/String/PathText.h"
#include "Source/System/String/String.h"
#include "Source/System/Time/SystemInfo.h"

namespace Kestrune::HostFile {
namespace {

constexpr std::size_t NoPosition = static_cast<std::size_t>(-1);
constexpr std::size_t NameBytes = 256;  // longest directory entry name with its terminator

bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// `first` followed by `second` into out; false when it does not fit.
bool CopyJoined(char* out, std::size_t size, const char* first, const char* second) {
  int written = std::snprintf(out, size, "%s%s", first, second);
  return written >= 0 && static_cast<std::size_t>(written) < size;
}

PathResult CopyDriveRoot(char letter, HostPath* out) {
  char lower = String::FoldCase(letter);
  if (lower == 'z') return PathResult::Ok;  // '/': the empty root
  std::string root;
  if (!System::GetInstallerPrefix(root)) return PathResult::Invalid;
  if (lower == 'c') {
    root.append("/").append(System::SystemDriveFolder);
  } else {
    root.append("/dosdevices/").append(1, lower).append(":");
  }
  if (!CopyJoined(out->text, sizeof out->text, root.c_str(), "")) return PathResult::TooLong;
  out->length = std::strlen(out->text);
  return PathResult::Ok;
}

// The last '/' at or behind `floor` and before `end`, or NoPosition.
std::size_t PreviousSeparator(const char* text, std::size_t end, std::size_t floor) {
  for (std::size_t at = end; at > floor;) {
    --at;
    if (text[at] == '/') return at;
  }
  return NoPosition;
}

// The component text[separator + 1, end) gets the case of the entry of its folder that matches it.
// False when the folder cannot be read or holds no match.
bool FixComponentCase(char* text, std::size_t separator, std::size_t end) {
  char saved = text[end];
  text[end] = '\0';
  text[separator] = '\0';
  DIR* folder = opendir(separator == 0 ? "/" : text);
  text[separator] = '/';
  char* name = text + separator + 1;
  char best[NameBytes] = "";
  bool exact = false;
  if (folder != nullptr) {
    while (dirent* entry = readdir(folder)) {
      if (std::strcmp(entry->d_name, name) == 0) {
        exact = true;
        break;
      }
      if (String::EqualsNoCase(entry->d_name, name) && (best[0] == '\0' || std::strcmp(entry->d_name, best) < 0))
        std::snprintf(best, sizeof best, "%s", entry->d_name);
    }
    closedir(folder);
  }
  bool found = exact || best[0] != '\0';
  if (!exact && found) std::memcpy(name, best, end - separator - 1);  // ASCII case keeps the length
  text[end] = saved;
  return found;
}

}  // namespace

bool AppendComponents(char* out, std::size_t capacity, std::size_t* length, std::size_t rootLength,
                      const char* rest) {
  std::size_t used = *length;
  for (const char* at = rest; *at != '\0';) {
    while (File::IsSeparator(*at)) ++at;
    const char* start = at;
    while (*at != '\0' && !File::IsSeparator(*at)) ++at;
    std::size_t count = static_cast<std::size_t>(at - start);
    if (count == 0 || (count == 1 && start[0] == '.')) continue;
    if (count == 2 && start[0] == '.' && start[1] == '.') {
      while (used > rootLength && out[used - 1] != '/') --used;
      if (used > rootLength) --used;
      continue;
    }
    if (used + 1 + count + 1 > capacity) return false;
    out[used++] = '/';
    std::memcpy(out + used, start, count);
    used += count;
  }
  out[used] = '\0';
  *length = used;
  return true;
}

PathResult TranslatePath(const char* path, HostPath* out) {
  if (path == nullptr || path[0] == '\0') return PathResult::Invalid;
  if (strnlen(path, MaxPathBytes + 1) > MaxPathBytes) return PathResult::TooLong;
  out->length = 0;
  out->rootLength = 0;
  const char* rest = path;
  if (path[1] == ':' && IsAsciiLetter(path[0])) {
    PathResult root = CopyDriveRoot(path[0], out);
    if (root != PathResult::Ok) return root;
    rest = path + 2;
  } else if (File::IsSeparator(path[0])) {
    if (File::IsSeparator(path[1])) return PathResult::Invalid;
  } else {
    if (getcwd(out->text, sizeof out->text) == nullptr) return errno == ERANGE ? PathResult::TooLong : PathResult::Invalid;
    out->length = std::strlen(out->text);
  }
  // Roots keep no trailing separator: components go behind a '/'. A relative path may climb out of
  // the working directory, so only drive roots are fixed.
  while (out->length > 0 && out->text[out->length - 1] == '/') --out->length;
  if (rest != path) out->rootLength = out->length;
  if (!AppendComponents(out->text, sizeof out->text, &out->length, out->rootLength, rest)) return PathResult::TooLong;
  if (out->length == 0) {
    out->text[0] = '/';
    out->text[1] = '\0';
    out->length = 1;
  }
  return PathResult::Ok;
}

void ResolveCase(HostPath* path) {
  char* text = path->text;
  struct stat status;
  if (lstat(text, &status) == 0) return;
  // The separator in front of the first component that is missing as written.
  std::size_t missing = path->length;
  for (;;) {
    missing = PreviousSeparator(text, missing, path->rootLength);
    if (missing == NoPosition) return;
    if (missing <= path->rootLength) break;  // the root itself is taken as it is
    text[missing] = '\0';
    bool exists = lstat(text, &status) == 0;
    text[missing] = '/';
    if (exists) break;
  }
  for (std::size_t separator = missing; separator < path->length;) {
    std::size_t end = separator + 1;
    while (end < path->length && text[end] != '/') ++end;
    if (!FixComponentCase(text, separator, end)) return;
    separator = end;
  }
}

PathResult ResolvePath(const char* path, HostPath* out) {
  PathResult result = TranslatePath(path, out);
  if (result == PathResult::Ok) ResolveCase(out);
  return result;
}

}  // namespace Kestrune::HostFile
