// Deleting, moving and copying files.
#include "Source/Platform/HostFile/HostFileOperations.h"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "Source/Platform/HostFile/HostPath.h"
#include "Source/System/File/File.h"
#include "Source/System/File/HostFileLayer.h"
#include "Source/System/Memory/StackedAllocator.h"

namespace Kestrune::HostFile::Operations {

using namespace Kestrune::File;
using Debug::FacilityFileSystem;

namespace {

constexpr std::uint64_t CopyChunkBytes = 10 * 1024 * 1024;

bool SameObject(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

bool SendWholeFile(int from, int to) {
  for (;;) {
    ssize_t count = sendfile(to, from, nullptr, 1 << 30);
    if (count == 0) return true;
    if (count < 0 && errno != EINTR) return false;
  }
}

// A move to another file system: the copy reaches the disk before the original goes, and when the
// original cannot go, neither does the copy.
bool MoveAcrossFileSystems(const char* source, const char* destination, const struct stat& status) {
  int from = open(source, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (from < 0) return false;
  int to = open(destination, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, NewFileMode);
  if (to < 0) {
    close(from);
    return false;
  }
  timespec times[2] = {status.st_atim, status.st_mtim};
  bool copied = SendWholeFile(from, to) && fchmod(to, status.st_mode & (S_IRWXU | S_IRWXG | S_IROTH | S_IXOTH)) == 0 &&
                futimens(to, times) == 0 && fsync(to) == 0;
  close(from);
  copied = close(to) == 0 && copied;
  if (copied && unlink(source) == 0) return true;
  unlink(destination);
  return false;
}

// File::Replace: one rename over the destination file, then the folder's entries reach the disk, so the
// new file is what a crash leaves.
bool ReplaceFile(const HostPath& source, const HostPath& destination, const struct stat& from) {
  struct stat to;
  if (!S_ISREG(from.st_mode) || (lstat(destination.text, &to) == 0 && S_ISDIR(to.st_mode)))
    return Fail(Debug::ErrorFailed);
  if (rename(source.text, destination.text) != 0) return Fail(Debug::ErrorFailed);
  const std::size_t folderLength = static_cast<std::size_t>(std::strrchr(destination.text, '/') - destination.text);
  const std::string folder(destination.text, folderLength);
  int descriptor = open(folder.empty() ? "/" : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  bool synced = descriptor >= 0 && fsync(descriptor) == 0;
  if (descriptor >= 0) close(descriptor);
  if (synced) return true;
  Debug::PushErrorFormat(Debug::ErrorFailed, FacilityFileSystem, "Win32 Replace - folder of %s not synced",
                         DisplayPath(destination.text).text);
  return Fail(Debug::ErrorFailed);
}

// True when both paths name one existing file (a copy onto it would empty the source first).
bool NameSameFile(const char* first, const char* second) {
  HostPath a, b;
  struct stat statusA, statusB;
  return ResolvePath(first, &a) == PathResult::Ok && ResolvePath(second, &b) == PathResult::Ok &&
         stat(a.text, &statusA) == 0 && stat(b.text, &statusB) == 0 && SameObject(statusA, statusB);
}

// A move of names its caller made itself (OpenNamedAsWritten): one rename that never replaces, with no
// look at either path unless the names lie on two file systems.
bool MoveAsWritten(const char* sourcePath, const char* destinationPath) {
  HostPath source, destination;
  struct stat from;
  if (TranslatePath(sourcePath, &source) != PathResult::Ok ||
      TranslatePath(destinationPath, &destination) != PathResult::Ok)
    return Fail(Debug::ErrorFailed);
  if (renameat2(AT_FDCWD, source.text, AT_FDCWD, destination.text, RENAME_NOREPLACE) == 0) return true;
  if (errno == EXDEV && lstat(source.text, &from) == 0 && S_ISREG(from.st_mode) &&
      MoveAcrossFileSystems(source.text, destination.text, from))
    return true;
  return Fail(Debug::ErrorFailed);
}

}  // namespace

bool Delete(FileSystemLayer*, FileRequest* request) {
  HostPath host;
  struct stat status;
  if (request->path == nullptr || ResolvePath(request->path, &host) != PathResult::Ok ||
      lstat(host.text, &status) != 0 || S_ISDIR(status.st_mode))
    return Fail(Debug::ErrorFailed);
  // As on Windows, a read-only file stays until its attribute is cleared, whoever asks.
  if (S_ISREG(status.st_mode) && (status.st_mode & S_IWUSR) == 0) return Fail(Debug::ErrorFailed);
  return unlink(host.text) == 0 || Fail(Debug::ErrorFailed);
}

bool Move(FileSystemLayer*, FileRequest* request) {
  HostPath source, destination;
  struct stat from, to;
  PathPresence sourcePresence = PathPresence::Unknown;
  if (request->path == nullptr || request->secondPath == nullptr) return Fail(Debug::ErrorFailed);
  if (!request->overwrite && (request->mode & OpenNamedAsWritten) != 0)
    return MoveAsWritten(request->path, request->secondPath);
  if (ResolvePath(request->path, &source, &sourcePresence, &from) != PathResult::Ok ||
      TranslatePath(request->secondPath, &destination) != PathResult::Ok)
    return Fail(Debug::ErrorFailed);
  char asWritten[HostPathBytes];
  std::memcpy(asWritten, destination.text, destination.length + 1);
  // What the lookups saw is used, not looked at again: the rename itself never replaces, so a
  // destination made meanwhile still fails the move.
  const PathPresence destinationPresence = ResolveCase(&destination, &to);
  if (sourcePresence != PathPresence::Present && lstat(source.text, &from) != 0) return Fail(Debug::ErrorFailed);
  if (request->overwrite) return ReplaceFile(source, destination, from);
  if (destinationPresence == PathPresence::Present ||
      (destinationPresence == PathPresence::Unknown && lstat(destination.text, &to) == 0)) {
    if (!SameObject(from, to)) return Fail(Debug::ErrorFailed);  // never replace
    // The same object under another case: a rename to the name as written.
    std::size_t nameStart = static_cast<std::size_t>(std::strrchr(destination.text, '/') - destination.text) + 1;
    std::memcpy(destination.text + nameStart, asWritten + nameStart, destination.length - nameStart);
  }
  if (renameat2(AT_FDCWD, source.text, AT_FDCWD, destination.text, RENAME_NOREPLACE) == 0) return true;
  if (errno == EXDEV && S_ISREG(from.st_mode) && MoveAcrossFileSystems(source.text, destination.text, from))
    return true;
  return Fail(Debug::ErrorFailed);
}

// Copies through the top of the stack, so that every layer sees the opens, reads and writes.
bool Copy(FileSystemLayer*, FileRequest* request) {
  const char* source = request->path;
  const char* destination = request->secondPath;
  if (source == nullptr || destination == nullptr) return Fail(Debug::ErrorFailed);
  if (NameSameFile(source, destination)) return Fail(Debug::ErrorOpenFailed);
  FileHandle from = nullptr;
  FileHandle to = nullptr;
  if (!OpenPath(source, OpenRead | OpenShareRead | OpenExisting, &from)) return Fail(Debug::ErrorNotFound);
  std::uint32_t destinationMode = OpenWrite | OpenTruncate | (request->overwrite ? 0u : std::uint32_t{OpenCreateNew});
  if (!OpenPath(destination, destinationMode, &to)) {
    Kestrune::Debug::IgnoreFailure(File::Close(from), "the file was only read");
    return Fail(Debug::ErrorOpenFailed);
  }
  std::uint64_t size = GetCachedFileInfo(from).size;
  bool copied = size != ~std::uint64_t{0};
  if (!copied) Debug::SetLastErrorCode(Debug::ErrorFailed);
  std::size_t bufferBytes = copied ? static_cast<std::size_t>(std::min(size, CopyChunkBytes)) : 0;
  void* buffer = bufferBytes > 0 ? Memory::Allocate(bufferBytes, 0, ThisUnit, __LINE__, "Copy") : nullptr;
  if (bufferBytes > 0 && buffer == nullptr) copied = Fail(Debug::ErrorFailed);
  for (std::uint64_t offset = 0; copied && offset < size;) {
    std::uint32_t chunk = static_cast<std::uint32_t>(std::min(size - offset, CopyChunkBytes));
    std::uint32_t got = chunk;
    copied = File::ReadAt(from, buffer, &got, offset);
    if (copied && got == 0) copied = Fail(Debug::ErrorReadFailed);  // the source shrank under us
    std::uint32_t put = got;
    copied = copied && File::WriteAt(to, buffer, &put, offset);
    offset += put;
  }
  Memory::Free(buffer, 0, ThisUnit, __LINE__, "Copy");
  std::int32_t code = Debug::GetLastErrorCode();
  Kestrune::Debug::IgnoreFailure(File::Close(from), "the file was only read");
  // The copy is whole only once its file closed.
  if (!File::Close(to) && copied) {
    copied = false;
    code = Debug::GetLastErrorCode();
  }
  if (!copied) {
    Kestrune::Debug::IgnoreFailure(File::Delete(destination), "a failed copy is what is reported");
    Debug::SetLastErrorCode(code);
  }
  return copied;
}

}  // namespace Kestrune::HostFile::Operations
