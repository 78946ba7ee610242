// Opening: a program path to a descriptor opened, locked and truncated as the mode asks, and the
// record that the handle points at.
#include "Source/Platform/HostFile/HostFileOperations.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>

#include "Source/Platform/HostFile/HostPath.h"
#include "Source/System/Debug/ErrorRecord.h"
#include "Source/System/File/File.h"
#include "Source/System/File/HostFileLayer.h"
#include "Source/System/Memory/StackedAllocator.h"

namespace Kestrune::HostFile::Operations {

using namespace Kestrune::File;
using Debug::FacilityFileSystem;

namespace {

// How long a locking open waits for another process's lock, and how often it looks again.
constexpr int LockWaitMilliseconds = 5000;
constexpr int LockPollMilliseconds = 20;

// Takes the lock OpenLock asks for: exclusive for a writer, shared for a reader, waiting up to
// LockWaitMilliseconds for another process to let go. A file system without locks opens unlocked.
bool LockDescriptor(int descriptor, std::uint32_t mode) {
  const int kind = (mode & OpenWrite) != 0 ? LOCK_EX : LOCK_SH;
  for (int waited = 0;; waited += LockPollMilliseconds) {
    if (flock(descriptor, kind | LOCK_NB) == 0) return true;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return errno == ENOLCK || errno == EINVAL || errno == EOPNOTSUPP;
    if (waited >= LockWaitMilliseconds) return false;
    const timespec pause{0, LockPollMilliseconds * 1000000L};
    nanosleep(&pause, nullptr);
  }
}

// A descriptor for `path` opened as `mode` asks, or -1. *pathResult tells whether the path translated;
// *direct whether an unbuffered open bypasses the cache (a file system that refuses that gets
// synchronous writes instead); *locked is false when OpenLock met another process's lock.
int OpenDescriptor(const char* path, std::uint32_t mode, PathResult* pathResult, bool* direct, bool* locked) {
  *direct = false;
  *locked = true;
  HostPath host;
  PathPresence presence = PathPresence::Unknown;
  struct stat status;
  *pathResult = ResolvePath(path, &host, &presence, &status);
  if (*pathResult != PathResult::Ok) return -1;
  bool writing = (mode & OpenWrite) != 0;
  int flags = O_CLOEXEC | O_NOCTTY | (writing ? ((mode & OpenRead) != 0 ? O_RDWR : O_WRONLY) : O_RDONLY);
  // A locking open truncates only once it holds the lock; another writer lets the open itself truncate.
  const bool locking = (mode & OpenLock) != 0;
  const bool truncateOnOpen = writing && !locking;
  bool truncate = false;
  if ((mode & OpenCreateNew) != 0) {
    flags |= O_CREAT | O_EXCL | O_NOFOLLOW;
  } else if ((mode & (OpenCreateAlways | OpenTruncate)) != 0) {
    flags |= O_CREAT | (truncateOnOpen ? O_TRUNC : 0);
    truncate = !truncateOnOpen;
  } else if ((mode & OpenExisting) == 0) {
    flags |= O_CREAT;
  }
  if ((mode & OpenWriteThrough) != 0) flags |= O_DSYNC;
  if (writing && (mode & OpenAppendAlways) != 0) flags |= O_APPEND;
  if ((mode & OpenUnbuffered) != 0) flags |= O_DIRECT;

  // A read-only file is not opened for writing, whoever asks (root included), as on Windows. The case
  // lookup's own look at the path answers that unless the path is a link or was not looked at.
  if (writing && presence != PathPresence::Missing) {
    const bool known = presence == PathPresence::Present && !S_ISLNK(status.st_mode);
    if ((known || stat(host.text, &status) == 0) && S_ISREG(status.st_mode) && (status.st_mode & S_IWUSR) == 0)
      return -1;
  }
  int descriptor;
  do {
    descriptor = open(host.text, flags, NewFileMode);
  } while (descriptor < 0 && errno == EINTR);
  if (descriptor < 0 && errno == EINVAL && (flags & O_DIRECT) != 0) {
    flags = (flags & ~O_DIRECT) | O_DSYNC;
    do {
      descriptor = open(host.text, flags, NewFileMode);
    } while (descriptor < 0 && errno == EINTR);
  }
  if (descriptor < 0) return -1;
  *direct = (flags & O_DIRECT) != 0;
  // The lock before the truncation: a writer waiting for another must not cut the file under it.
  *locked = !locking || LockDescriptor(descriptor, mode);
  // A folder never opens for writing (EISDIR), so only a reader needs to look at what it opened.
  bool usable = *locked && (writing || (fstat(descriptor, &status) == 0 && !S_ISDIR(status.st_mode))) &&
                (!truncate || ftruncate(descriptor, 0) == 0);
  if (!usable) {
    close(descriptor);
    return -1;
  }
  return descriptor;
}

}  // namespace

void FreeRecord(HostFileRecord* record) {
  if (record->descriptor >= 0) close(record->descriptor);
  record->~HostFileRecord();
  Memory::Free(record, 0, ThisUnit, __LINE__, "HostFileRecord");
}

bool Open(FileSystemLayer*, FileRequest* request) {
  DisplayPath shown(request->path);
  PathResult pathResult;
  bool direct = false;
  bool locked = true;
  int descriptor = OpenDescriptor(request->path, request->mode, &pathResult, &direct, &locked);
  std::size_t pathLength = std::strlen(shown.text);
  void* block = descriptor < 0 ? nullptr
                               : Memory::Allocate(sizeof(HostFileRecord) + pathLength + 1, Memory::ZeroFlag, ThisUnit,
                                                  __LINE__, "HostFileRecord");
  if (block == nullptr) {
    if (descriptor >= 0) close(descriptor);
    if (!locked) {
      return Debug::Fail(Debug::ErrorSharingViolation, FacilityFileSystem,
                         "Win32 Open - locked by another process - %s", shown.text);
    }
    std::int32_t code = pathResult == PathResult::TooLong ? Debug::ErrorFailed : Debug::ErrorOpenFailed;
    return Debug::Fail(code, FacilityFileSystem, "Win32 Open - %s", shown.text);
  }
  auto* record = new (block) HostFileRecord{};
  std::memcpy(PathStorage(record), shown.text, pathLength + 1);
  record->object = FileObject{request->mode, PathStorage(record), nullptr};
  record->descriptor = descriptor;
  record->direct = direct;
  // The file's information is read when first asked for (GetInfo): most handles never ask, except an
  // appending one, whose look at the file tells where its end is (a file found empty is positioned there
  // already) and is what its caller mostly asks for next.
  // Positioned here, not through the top of the stack: a caller that opened through a lower layer
  // (the streaming layer's own data files) must not have its new handle sent to the layers above.
  if ((request->mode & OpenAppend) != 0 && !(RefreshInfo(record) && record->info.size == 0) &&
      lseek(descriptor, 0, SEEK_END) < 0) {
    FreeRecord(record);
    return Fail(Debug::ErrorOpenFailed);
  }
  request->file = &record->object;
  return true;
}

bool Reopen(FileSystemLayer*, FileRequest* request) {
  HostFileRecord* record = RecordOf(request->file);
  if (record == nullptr) return Fail(Debug::ErrorFailed);
  std::uint32_t mode = ReopenMode(request->mode | (record->object.mode & ~OpenWriteThrough));
  if (record->descriptor >= 0) close(record->descriptor);
  record->infoValid = false;  // the path may name another file by now
  record->lookedAtMode = 0;
  PathResult pathResult;
  bool locked = true;
  record->descriptor = OpenDescriptor(record->object.path, mode, &pathResult, &record->direct, &locked);
  if (!locked) {
    return Debug::Fail(Debug::ErrorSharingViolation, FacilityFileSystem,
                       "Win32 Reopen - locked by another process - %s", record->object.path);
  }
  if (record->descriptor < 0) {
    return Debug::Fail(Debug::ErrorOpenFailed, FacilityFileSystem, "Win32 Close");
  }
  record->object.mode = mode;
  return true;
}

}  // namespace Kestrune::HostFile::Operations
