// Opening: a program path to a descriptor opened, locked and truncated as the mode asks, and the
// record that the handle points at.
#include "Source/Platform/HostFile/HostFileOperations.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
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

// open() of the host path, again on EINTR; an unbuffered open that the file system refuses is made with
// synchronous writes instead. *flags is what the descriptor got.
int OpenHost(const HostPath& host, int* flags) {
  int descriptor;
  do {
    descriptor = open(host.text, *flags, NewFileMode);
  } while (descriptor < 0 && errno == EINTR);
  if (descriptor < 0 && errno == EINVAL && (*flags & O_DIRECT) != 0) {
    *flags = (*flags & ~O_DIRECT) | O_DSYNC;
    do {
      descriptor = open(host.text, *flags, NewFileMode);
    } while (descriptor < 0 && errno == EINTR);
  }
  return descriptor;
}

// A descriptor opened as a mode asks, and what the open learned on its way.
struct OpenedDescriptor {
  int descriptor = -1;                     // -1 when the open failed
  PathResult pathResult = PathResult::Ok;  // whether the path translated
  bool direct = false;  // an unbuffered open bypasses the cache (a file system that refuses that gets
                        // synchronous writes instead)
  bool locked = true;   // false when OpenLock met another process's lock
  bool looked = false;  // `status` describes the open file
  struct statx status;
};

// An open of a file that must exist, which creates and truncates nothing: the path is opened as written
// first, so the open itself is the look that finds it, and only a path missing as written is looked up
// ignoring case. The open file is then looked at once: a read-only file refuses a writer, a folder any
// opener, and the look is kept as the handle's information unless the open then waits for a lock.
void OpenExistingFirst(const char* path, std::uint32_t mode, int flags, OpenedDescriptor* opened) {
  HostPath host;
  opened->pathResult = TranslatePath(path, &host);
  if (opened->pathResult != PathResult::Ok) return;
  int descriptor = OpenHost(host, &flags);
  if (descriptor < 0 && (errno == ENOENT || errno == ENOTDIR) && (mode & OpenNamedAsWritten) == 0 &&
      ResolveMissingCase(&host) != PathPresence::Missing)
    descriptor = OpenHost(host, &flags);
  if (descriptor < 0) return;
  const bool writing = (mode & OpenWrite) != 0;
  if (!LookAtDescriptor(descriptor, &opened->status) || S_ISDIR(opened->status.stx_mode) ||
      (writing && S_ISREG(opened->status.stx_mode) && (opened->status.stx_mode & S_IWUSR) == 0)) {
    close(descriptor);
    return;
  }
  opened->direct = (flags & O_DIRECT) != 0;
  // What a locking open saw before it held the lock may have changed while it waited: not kept.
  const bool locking = (mode & OpenLock) != 0;
  opened->looked = !locking;
  opened->locked = !locking || LockDescriptor(descriptor, mode);
  if (!opened->locked) {
    close(descriptor);
    return;
  }
  opened->descriptor = descriptor;
}

// A descriptor for `path` opened as `mode` asks.
OpenedDescriptor OpenDescriptor(const char* path, std::uint32_t mode) {
  OpenedDescriptor opened;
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
  if ((flags & O_CREAT) == 0) {
    OpenExistingFirst(path, mode, flags, &opened);
    return opened;
  }

  HostPath host;
  PathPresence presence = PathPresence::Unknown;
  struct stat status;
  // Names the caller made itself are taken as written (OpenNamedAsWritten).
  opened.pathResult =
      (mode & OpenNamedAsWritten) != 0 ? TranslatePath(path, &host) : ResolvePath(path, &host, &presence, &status);
  if (opened.pathResult != PathResult::Ok) return opened;
  // A read-only file is not opened for writing, whoever asks (root included), as on Windows. The case
  // lookup's own look at the path answers that unless the path is a link or was not looked at; an open
  // that makes a new file fails on anything it meets.
  if (writing && presence != PathPresence::Missing && (mode & OpenCreateNew) == 0) {
    const bool known = presence == PathPresence::Present && !S_ISLNK(status.st_mode);
    if ((known || stat(host.text, &status) == 0) && S_ISREG(status.st_mode) && (status.st_mode & S_IWUSR) == 0)
      return opened;
  }
  const int descriptor = OpenHost(host, &flags);
  if (descriptor < 0) return opened;
  opened.direct = (flags & O_DIRECT) != 0;
  // The lock before the truncation: a writer waiting for another must not cut the file under it.
  opened.locked = !locking || LockDescriptor(descriptor, mode);
  // A folder never opens for writing (EISDIR), so only a reader needs to look at what it opened.
  bool usable = opened.locked && (writing || (fstat(descriptor, &status) == 0 && !S_ISDIR(status.st_mode))) &&
                (!truncate || ftruncate(descriptor, 0) == 0);
  if (!usable) {
    close(descriptor);
    return opened;
  }
  opened.descriptor = descriptor;
  return opened;
}

}  // namespace

void FreeRecord(HostFileRecord* record) {
  if (record->descriptor >= 0) close(record->descriptor);
  if (record->directDescriptor >= 0) close(record->directDescriptor);
  std::free(record->directBuffer);
  record->~HostFileRecord();
  Memory::Free(record, 0, ThisUnit, __LINE__, "HostFileRecord");
}

bool Open(FileSystemLayer*, FileRequest* request) {
  DisplayPath shown(request->path);
  const OpenedDescriptor opened = OpenDescriptor(request->path, request->mode);
  const int descriptor = opened.descriptor;
  std::size_t pathLength = std::strlen(shown.text);
  void* block = descriptor < 0 ? nullptr
                               : Memory::Allocate(sizeof(HostFileRecord) + pathLength + 1, Memory::ZeroFlag, ThisUnit,
                                                  __LINE__, "HostFileRecord");
  if (block == nullptr) {
    if (descriptor >= 0) close(descriptor);
    if (!opened.locked) {
      return Debug::Fail(Debug::ErrorSharingViolation, FacilityFileSystem,
                         "Win32 Open - locked by another process - %s", shown.text);
    }
    std::int32_t code = opened.pathResult == PathResult::TooLong ? Debug::ErrorFailed : Debug::ErrorOpenFailed;
    return Debug::Fail(code, FacilityFileSystem, "Win32 Open - %s", shown.text);
  }
  auto* record = new (block) HostFileRecord{};
  std::memcpy(PathStorage(record), shown.text, pathLength + 1);
  record->object = FileObject{request->mode, PathStorage(record), nullptr};
  record->descriptor = descriptor;
  record->direct = opened.direct;
  record->directDescriptor = DirectUnopened;
  if (opened.looked) TakeInfo(record, opened.status);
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
  if (record->directDescriptor >= 0) close(record->directDescriptor);
  record->directDescriptor = DirectUnopened;
  record->writebackFrom = 0;
  record->infoValid = false;  // the path may name another file by now
  record->lookedAtMode = 0;
  const OpenedDescriptor opened = OpenDescriptor(record->object.path, mode);
  record->descriptor = opened.descriptor;
  record->direct = opened.direct;
  if (!opened.locked) {
    return Debug::Fail(Debug::ErrorSharingViolation, FacilityFileSystem,
                       "Win32 Reopen - locked by another process - %s", record->object.path);
  }
  if (record->descriptor < 0) {
    return Debug::Fail(Debug::ErrorOpenFailed, FacilityFileSystem, "Win32 Close");
  }
  record->object.mode = mode;
  if (opened.looked) TakeInfo(record, opened.status);
  return true;
}

}  // namespace Kestrune::HostFile::Operations
