// Program paths as text: their roots, whether they are absolute, their absolute form, and the working
// directory.
#include "Source/Platform/HostFile/HostFileOperations.h"

#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "Source/Platform/HostFile/HostPath.h"
#include "Source/System/String/PathText.h"

namespace Kestrune::HostFile::Operations {

using namespace Kestrune::File;

namespace {

// Works out a program path's root, absoluteness and absolute form from its characters, consulting
// the system only for the process's working directory. Each operation reads its input from the
// request and answers there, in value or outBuffer, or by its result alone; failures set the error
// code through Fail. SetWorkingDirectory changes the folder that MakeAbsolutePath puts before a
// relative path.
bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

bool GetRootLength(FileSystemLayer*, FileRequest* request) {
  const char* path = request->path != nullptr ? request->path : "";
  std::uint64_t length = 0;
  if (path[0] != '\0' && path[1] == ':') {
    length = IsSeparator(path[2]) ? 3 : 2;
  } else if (IsSeparator(path[0]) && IsSeparator(path[1])) {
    // A share: through the separator behind the share name, or the whole path when there is none.
    length = std::strlen(path);
    int separators = 0;
    // In "//srv/share/dir" the second separator counted is at index 11, so the root is 12 long.
    for (std::size_t at = 2; path[at] != '\0'; ++at) {
      if (IsSeparator(path[at]) && ++separators == 2) {
        length = at + 1;
        break;
      }
    }
  } else if (IsSeparator(path[0])) {
    length = 1;  // a host path
  }
  request->value = length;
  return true;
}

bool IsAbsolutePath(FileSystemLayer*, FileRequest* request) {
  const char* path = request->path != nullptr ? request->path : "";
  // Something must follow the root: "C:/" and "/" alone are not absolute, though "//srv" is.
  bool share = IsSeparator(path[0]) && IsSeparator(path[1]) && path[2] != '\0';
  bool drive = IsAsciiLetter(path[0]) && path[1] == ':' && IsSeparator(path[2]) && path[3] != '\0';
  bool host = IsSeparator(path[0]) && path[1] != '\0' && !IsSeparator(path[1]);
  return share || drive || host || Fail(Debug::ErrorFailed);
}

bool MakeAbsolutePath(FileSystemLayer*, FileRequest* request) {
  const char* path = request->path;
  // The loops below that copy a share's root into full check no bound themselves, so they rely on
  // this limit.
  if (path == nullptr || path[0] == '\0' || request->outBuffer == nullptr ||
      strnlen(path, MaxPathBytes + 1) > MaxPathBytes)
    return Fail(Debug::ErrorFailed);
  char full[HostPathBytes];
  std::size_t length = 0;
  const char* rest = path;
  if (IsAsciiLetter(path[0]) && path[1] == ':') {
    full[length++] = path[0];
    full[length++] = ':';
    rest = path + 2;
  } else if (IsSeparator(path[0]) && IsSeparator(path[1])) {
    // "//server/share" is the root of a share path.
    full[length++] = '/';
    full[length++] = '/';
    rest = path + 2;
    for (int part = 0; part < 2; ++part) {
      while (IsSeparator(*rest)) ++rest;
      if (*rest == '\0') break;
      if (part == 1) full[length++] = '/';
      while (*rest != '\0' && !IsSeparator(*rest)) full[length++] = *rest++;
    }
  } else if (!IsSeparator(path[0])) {
    if (getcwd(full, sizeof full) == nullptr) return Fail(Debug::ErrorFailed);
    length = std::strlen(full);
    while (length > 0 && full[length - 1] == '/') --length;
  }
  // Only a drive or share moved rest, so only those prefixes are a root that ".." cannot remove:
  // "C:\..\.." stays at "C:", while ".." may climb out of the working directory.
  std::size_t rootLength = rest == path ? 0 : length;
  if (!AppendComponents(full, sizeof full - 1, &length, rootLength, rest)) return Fail(Debug::ErrorFailed);
  bool endsWithSeparator = IsSeparator(path[std::strlen(path) - 1]);
  // A bare root gains its separator ("C:" becomes "C:/") and a trailing one in the input is kept.
  // The length test comes first because "/" arrives here with nothing in full.
  if ((length == rootLength || endsWithSeparator) && (length == 0 || full[length - 1] != '/')) {
    full[length++] = '/';
    full[length] = '\0';
  }
  // The extra byte is the terminator; a result that does not fit fails and is never cut.
  if (length + 1 > request->outSize) return Fail(Debug::ErrorFailed);
  ToSlashes(full, request->outBuffer, request->outSize);
  return true;
}

bool GetWorkingDirectory(FileSystemLayer*, FileRequest* request) {
  if (request->outBuffer == nullptr || request->outSize < 1) return Fail(Debug::ErrorFailed);
  // Emptied first, so a failure below leaves an empty string and not old contents.
  request->outBuffer[0] = '\0';
  char folder[HostPathBytes];
  if (getcwd(folder, sizeof folder) == nullptr || std::strlen(folder) + 1 > request->outSize)
    return Fail(Debug::ErrorFailed);
  std::memcpy(request->outBuffer, folder, std::strlen(folder) + 1);
  return true;
}

bool SetWorkingDirectory(FileSystemLayer*, FileRequest* request) {
  HostPath host;
  // chdir acts on the whole process, so relative paths change meaning for every thread.
  return (ResolvePath(request->path, &host) == PathResult::Ok && chdir(host.text) == 0) || Fail(Debug::ErrorFailed);
}

}  // namespace Kestrune::HostFile::Operations
