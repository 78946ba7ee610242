// Program paths to host paths. The program names files the Windows way; the host layer turns each path
// into a POSIX path before it touches the disk:
//   - '/' and '\' are both separators; repeated separators, "." and ".." are folded as text, and ".."
//     never climbs above the root the path started from (a drive root, '/', or the working directory's
//     own root '/'). A trailing separator is dropped.
//   - "X:" starts a drive path: C: is <prefix>/drive_c, Z: is '/', any other letter is
//     <prefix>/dosdevices/x: (a link or folder that names the disc or folder of that letter). The prefix
//     is the INSTALLER_PREFIX setting (Kestrune::System::GetInstallerPrefix). "C:x" reads as "C:\x".
//   - A path that starts with one separator is a host path; one that starts with two names a network
//     share, which the host does not have.
//   - Anything else is relative to the working directory.
// Resolving then looks up, folder by folder, every component that does not exist as written, ignoring
// (ASCII) case; the first match in byte order wins, an exact match always. Components that match nothing
// stay as written, so a path can name a file that is still to be made. Folders on local file systems
// keep an index of their names that follows every change to them, so a lookup costs a search, not a
// read of the whole folder.
//
// Thread safety: all functions are reentrant; they read the environment and the working directory.
#pragma once

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cstddef>

#include "Source/System/File/FileSystemLayer.h"

namespace Kestrune::HostFile {

// Longest program path (bytes, without the terminator) the layer accepts: the file stack's limit.
constexpr std::size_t MaxPathBytes = File::MaxPathBytes;
// Room for a host path with its terminator.
constexpr std::size_t HostPathBytes = 4096;

struct HostPath {
  char text[HostPathBytes];
  std::size_t length;
  // text[0, rootLength) is the root the path started from ("" for '/'); ".." never removes it and case
  // lookups start behind it.
  std::size_t rootLength;
};

enum class PathResult {
  Ok,
  TooLong,  // the program path or its host form does not fit
  Invalid,  // null or empty, a share path, or no prefix known for a drive letter
};

// What a case lookup learned of the whole path on its way, so that callers need not look again.
enum class PathPresence {
  Present,  // the path exists as written; its lstat is in the caller's status
  Missing,  // a component matched no entry of its folder: the path names nothing (yet)
  Unknown,  // resolved without a look at the path itself (a case variant was taken, or a folder could
            // not be read)
};

// The host form of `path` without touching the disk.
PathResult TranslatePath(const char* path, HostPath* out);
// Replaces, in place, every component behind the root that does not exist as written by the entry of
// its folder that matches it ignoring case (same length, so the text only changes case). `status`
// (optional) receives the path's lstat when the answer is Present.
PathPresence ResolveCase(HostPath* path, struct stat* status = nullptr);
// ResolveCase for a path that its caller just found missing as written, without looking at it again.
PathPresence ResolveMissingCase(HostPath* path, struct stat* status = nullptr);
// TranslatePath, then ResolveCase; `presence` and `status` (both optional) receive what it found, and
// are left alone when the path cannot be translated.
PathResult ResolvePath(const char* path, HostPath* out, PathPresence* presence = nullptr,
                       struct stat* status = nullptr);

// statvfs of the volume that holds `host`: of the path itself, or of its nearest existing folder when it
// does not exist yet. `host` is cut back to the folder that answered; false when none did.
bool StatNearestVolume(HostPath* host, struct statvfs* volume);

// Appends the components of `rest` to `out` (which holds `length` bytes and must keep its first
// `rootLength`), each behind a '/', folding "." and ".." as text. False when the result does not fit
// `capacity` bytes with its terminator. `out` keeps no trailing separator.
bool AppendComponents(char* out, std::size_t capacity, std::size_t* length, std::size_t rootLength, const char* rest);

}  // namespace Kestrune::HostFile
