#include "Source/System/File/HostFileLayer.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <iterator>
#include <limits>
#include <mutex>
#include <new>
#include <string>

#include "Source/Platform/HostFile/HostModes.h"
#include "Source/Platform/HostFile/HostPath.h"
#include "Source/System/Debug/ErrorRecord.h"
#include "Source/System/File/EntryList.h"
#include "Source/System/File/File.h"
#include "Source/System/Memory/StackedAllocator.h"
#include "Source/System/String/PathText.h"
#include "Source/System/Thread/Thread.h"

namespace Kestrune::HostFile {
namespace {

using namespace Kestrune::File;
using Debug::FacilityFileSystem;

constexpr char ThisUnit[] = "HostFile";
constexpr std::int64_t SecondsFrom1970To2000 = 946684800;
constexpr std::int64_t NanosecondsPerSecond = 1000000000;
// New files and folders: never writable by others (the umask may take more away). A file becomes a
// program (ExecuteBitsFollowHead) only by what is written at its start.
constexpr mode_t NewFileMode = 0644;
constexpr mode_t NewFolderMode = 0775;
constexpr mode_t ExecuteBits = S_IXUSR | S_IXGRP | S_IXOTH;
// The first bytes of a file that tell a program: "\x7fELF" or a script's "#!".
constexpr std::size_t HeadBytes = 4;
constexpr std::uint64_t CopyChunkBytes = 10 * 1024 * 1024;
constexpr unsigned StatxFields = STATX_BASIC_STATS | STATX_BTIME;
// How long a locking open waits for another process's lock, and how often it looks again.
constexpr int LockWaitMilliseconds = 5000;
constexpr int LockPollMilliseconds = 20;

// The open-file record of this layer; the path's characters follow it in the same block.
struct HostFileRecord {
  FileObject object;  // first, so that a FileHandle points at the record
  int descriptor;     // -1 when not open
  bool direct;        // transfers bypass the cache (OpenUnbuffered was granted)
  // info is current. Concurrent WriteAt calls through one handle all clear it.
  std::atomic<bool> infoValid;
  FileInfo info;
  std::atomic<bool> written;  // a write went through the page cache
  // The bytes this handle wrote among the file's first HeadBytes, and which of them it wrote (bit n for
  // byte n). Pieces written side by side through WriteAt each keep their own bytes.
  std::atomic<unsigned char> head[HeadBytes];
  std::atomic<unsigned> headWritten;
};

HostFileRecord* RecordOf(FileHandle file) { return reinterpret_cast<HostFileRecord*>(file); }
char* PathStorage(HostFileRecord* record) { return reinterpret_cast<char*>(record + 1); }

bool Fail(std::int32_t code) {
  Debug::SetLastErrorCode(code);
  return false;
}

// The caller's path with '\' separators, as error records show it.
struct DisplayPath {
  explicit DisplayPath(const char* path) { ToBackslashes(path != nullptr ? path : "", text, sizeof text); }
  char text[MaxPathBytes + 1];
};

bool HasOpenDescriptor(const HostFileRecord* record) { return record != nullptr && record->descriptor >= 0; }

// --- Times and information ------------------------------------------------------------------------------

Time::Timestamp TimestampFrom(const statx_timestamp& time) {
  std::int64_t seconds, nanoseconds, result;
  if (__builtin_sub_overflow(time.tv_sec, SecondsFrom1970To2000, &seconds) ||
      __builtin_mul_overflow(seconds, NanosecondsPerSecond, &nanoseconds) ||
      __builtin_add_overflow(nanoseconds, std::int64_t{time.tv_nsec}, &result))
    return time.tv_sec < 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
  return result;
}

timespec TimespecFrom(Time::Timestamp timestamp) {
  std::int64_t seconds = timestamp / NanosecondsPerSecond;
  std::int64_t nanoseconds = timestamp % NanosecondsPerSecond;
  if (nanoseconds < 0) {
    nanoseconds += NanosecondsPerSecond;
    --seconds;
  }
  return timespec{static_cast<time_t>(seconds + SecondsFrom1970To2000), static_cast<long>(nanoseconds)};
}

void FillInfo(const struct statx& status, bool isLink, FileInfo* info) {
  bool isDirectory = S_ISDIR(status.stx_mode);
  std::uint32_t attributes = isDirectory ? FileAttributeDirectory : FileAttributeNormal;
  if ((status.stx_mode & S_IWUSR) == 0) attributes |= FileAttributeReadOnly;
  if (isLink) attributes |= FileAttributeSymbolicLink;
  Time::Timestamp modified = TimestampFrom(status.stx_mtime);
  info->size = isDirectory ? 0 : status.stx_size;
  info->attributes = attributes;
  info->creationTime = (status.stx_mask & STATX_BTIME) != 0 ? TimestampFrom(status.stx_btime)
                                                            : std::min(modified, TimestampFrom(status.stx_ctime));
  info->lastWriteTime = modified;
  info->lastAccessTime = TimestampFrom(status.stx_atime);
  info->type = isDirectory ? FileTypeDirectory : FileTypeFile;
  info->normal = (attributes & FileAttributeNormal) != 0 ? 1 : 0;
  info->volume = ((static_cast<std::uint64_t>(status.stx_dev_major) << 32) | status.stx_dev_minor) + 1;
}

// Describes what the path names; a symbolic link is described by its target when it has one.
bool QueryPath(const char* text, FileInfo* info) {
  struct statx status;
  if (statx(AT_FDCWD, text, AT_SYMLINK_NOFOLLOW, StatxFields, &status) != 0) return false;
  bool isLink = S_ISLNK(status.stx_mode);
  struct statx target;
  if (isLink && statx(AT_FDCWD, text, 0, StatxFields, &target) == 0) status = target;
  FillInfo(status, isLink, info);
  info->name = nullptr;
  return true;
}

bool RefreshInfo(HostFileRecord* record) {
  if (record->infoValid && (record->object.mode & OpenShareWrite) == 0) return true;
  record->infoValid = false;
  struct statx status;
  if (record->descriptor < 0 || statx(record->descriptor, "", AT_EMPTY_PATH, StatxFields, &status) != 0) return false;
  FillInfo(status, false, &record->info);
  record->info.name = record->object.path;
  record->infoValid = true;
  return true;
}

// --- Opening ----------------------------------------------------------------------------------------------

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

// Starting the disk on the bytes of a file just closed, so that a later flush mostly waits for writes
// already under way. The start itself waits while the disk's queue is full (for a large file, a good part
// of a second), so a closing writer hands its descriptor (its lock let go) to one thread of the starter's
// own, which starts the disk and closes it: the writer never waits for the disk. While that thread is
// QueuedDescriptors files behind, a descriptor closes at once without the start; the flush writes
// those bytes. Only a hint: durability still needs Flush.
class WritebackStarter {
 public:
  static constexpr std::size_t QueuedDescriptors = 256;

  // The one starter; never destroyed, as its thread may be serving while the process ends.
  static WritebackStarter& Get() {
    static WritebackStarter* starter = new WritebackStarter();
    return *starter;
  }

  // True when the starter took the descriptor, which it closes; false when it is full (or has no thread).
  bool Take(int descriptor) {
    std::lock_guard lock(lock_);
    if (queued_.size() >= QueuedDescriptors) return false;
    if (!serving_) {
      if (!Thread::CreateDetachedThread(&ServeThread, this, "FileWriteback")) return false;
      serving_ = true;
    }
    queued_.push_back(descriptor);
    arrived_.notify_one();
    return true;
  }

 private:
  static std::int32_t ServeThread(void* starter) {
    static_cast<WritebackStarter*>(starter)->Serve();
    return 0;
  }

  void Serve() {
    std::unique_lock lock(lock_);
    for (;;) {
      arrived_.wait(lock, [this] { return !queued_.empty(); });
      const int descriptor = queued_.front();
      queued_.pop_front();
      lock.unlock();
      sync_file_range(descriptor, 0, 0, SYNC_FILE_RANGE_WRITE);
      close(descriptor);
      lock.lock();
    }
  }

  std::mutex lock_;  // guards the fields below
  std::condition_variable arrived_;
  std::deque<int> queued_;
  bool serving_ = false;
};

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
  // The file's information is read when first asked for (GetInfo): most handles never ask.
  // Positioned here, not through the top of the stack: a caller that opened through a lower layer
  // (the streaming layer's own data files) must not have its new handle sent to the layers above.
  if ((request->mode & OpenAppend) != 0 && lseek(descriptor, 0, SEEK_END) < 0) {
    FreeRecord(record);
    return Fail(Debug::ErrorOpenFailed);
  }
  request->file = &record->object;
  return true;
}

// The archive keeps no mode bits, so what a file is decides them: a file whose first bytes are an ELF
// header or "#!" gets the execute bits (0755 less the umask), every other file none (0644 less the
// umask). Decided when the handle that wrote the file's first byte closes; bytes of the start this
// handle did not write count as no program. Files whose start this handle did not write keep their
// mode. `mode` is the file's mode, and becomes the mode it is left with.
void ExecuteBitsFollowHead(HostFileRecord* record, mode_t* mode) {
  const unsigned written = record->headWritten.load();
  if ((written & 1u) == 0 || !S_ISREG(*mode)) return;
  unsigned char head[HeadBytes] = {};
  std::size_t known = 0;
  while (known < HeadBytes && (written & (1u << known)) != 0) {
    head[known] = record->head[known].load();
    ++known;
  }
  const bool program =
      (known >= 2 && head[0] == '#' && head[1] == '!') || (known == HeadBytes && std::memcmp(head,
                                                                                             "\x7f"
                                                                                             "ELF",
                                                                                             HeadBytes) == 0);
  const mode_t bits = *mode & 07777;
  const mode_t wanted = (bits & ~ExecuteBits) | (program ? ProgramMode() & ExecuteBits : 0);
  // Ignored when refused: a file system without modes of its own (FAT) keeps the mode it gives every
  // file, and the file is complete either way.
  if (wanted != bits && fchmod(record->descriptor, wanted) == 0) *mode = (*mode & ~07777) | wanted;
}

bool Close(FileSystemLayer*, FileRequest* request) {
  HostFileRecord* record = RecordOf(request->file);
  if (record == nullptr) return Fail(Debug::ErrorFailed);
  // One look at the file serves the mode bits and the writeback start; a handle that wrote nothing
  // needs neither.
  struct stat status;
  const bool wrote = record->written || (record->headWritten.load() & 1u) != 0;
  if (wrote && HasOpenDescriptor(record) && fstat(record->descriptor, &status) == 0) {
    ExecuteBitsFollowHead(record, &status.st_mode);
    // The disk starts on what was written now (WritebackStarter); the lock goes now, as a close lets it
    // go. A program stays out of the starter, since a file still open for writing cannot be started
    // (ETXTBSY).
    if (record->written && (status.st_mode & ExecuteBits) == 0 && flock(record->descriptor, LOCK_UN) == 0 &&
        WritebackStarter::Get().Take(record->descriptor)) {
      record->descriptor = -1;
    }
  }
  FreeRecord(record);
  return true;
}

bool Reopen(FileSystemLayer*, FileRequest* request) {
  HostFileRecord* record = RecordOf(request->file);
  if (record == nullptr) return Fail(Debug::ErrorFailed);
  std::uint32_t mode = ReopenMode(request->mode | (record->object.mode & ~OpenWriteThrough));
  if (record->descriptor >= 0) close(record->descriptor);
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

// --- Reading and writing ------------------------------------------------------------------------------------

bool ReadFromFile(FileRequest* request, bool positioned) {
  HostFileRecord* record = RecordOf(request->file);
  if (!HasOpenDescriptor(record))
    return Debug::Fail(Debug::ErrorFailed, FacilityFileSystem, "Win32 Execute - %s",
                       record != nullptr ? record->object.path : "");
  std::uint32_t wanted = request->length;
  if (wanted == 0) return true;
  int descriptor = record->descriptor;
  bool failed = positioned && request->value > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());
  off_t start = positioned ? static_cast<off_t>(request->value) : lseek(descriptor, 0, SEEK_CUR);
  failed = failed || start < 0;
  auto* bytes = static_cast<char*>(request->buffer);
  std::uint32_t got = 0;
  while (!failed && got < wanted) {
    ssize_t count = positioned ? pread(descriptor, bytes + got, wanted - got, start + got)
                               : read(descriptor, bytes + got, wanted - got);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) {
      failed = count < 0;
      break;
    }
    got += static_cast<std::uint32_t>(count);
    // A short unbuffered read ends at the end of the file; asking on would be an unaligned transfer.
    if (record->direct && got < wanted) break;
  }
  request->length = got;
  if (!failed && got == 0) {
    // Nothing at all: fine at the very end of the file, an error beyond it.
    struct stat status;
    failed = fstat(descriptor, &status) != 0 || start > status.st_size;
    if (!failed) {
      // The read succeeds; the code and the record tell the caller it stopped at the end.
      Debug::Fail(Debug::ErrorEndOfFile, FacilityFileSystem, "Win32 Read - End of File - %s", record->object.path);
      return true;
    }
  }
  if (failed)
    return Debug::Fail(Debug::ErrorReadFailed, FacilityFileSystem, "Win32 Read - %s %u %u", record->object.path, wanted,
                       got);
  return true;
}

// Keeps what a write of `count` bytes at `start` put among the file's first bytes.
void NoteHead(HostFileRecord* record, off_t start, const char* bytes, std::uint32_t count) {
  const off_t end = start + static_cast<off_t>(count);
  for (off_t at = std::max<off_t>(start, 0); at < static_cast<off_t>(HeadBytes) && at < end; ++at) {
    record->head[at].store(static_cast<unsigned char>(bytes[at - start]), std::memory_order_relaxed);
    record->headWritten.fetch_or(1u << at, std::memory_order_relaxed);
  }
}

bool WriteToFile(FileRequest* request, bool positioned) {
  HostFileRecord* record = RecordOf(request->file);
  if (!HasOpenDescriptor(record)) return Fail(Debug::ErrorFailed);
  std::uint32_t wanted = request->length;
  if (wanted == 0) return true;
  record->infoValid = false;
  int descriptor = record->descriptor;
  bool failed = positioned && request->value > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());
  off_t start = static_cast<off_t>(request->value);
  // An appending file takes every write at its end; write() says so where pwrite() would not.
  positioned = positioned && (record->object.mode & OpenAppendAlways) == 0;
  const auto* bytes = static_cast<const char*>(request->buffer);
  std::uint32_t written = 0;
  while (!failed && written < wanted) {
    ssize_t count = positioned ? pwrite(descriptor, bytes + written, wanted - written, start + written)
                               : write(descriptor, bytes + written, wanted - written);
    if (count < 0 && errno == EINTR) continue;
    failed = count <= 0;
    if (!failed) written += static_cast<std::uint32_t>(count);
  }
  request->length = written;
  if (written > 0 && !record->direct) record->written = true;
  // A sequential write (an appending one too) ended where the position now is.
  if (!positioned && written > 0) {
    const off_t end = lseek(descriptor, 0, SEEK_CUR);
    start = end >= 0 ? end - static_cast<off_t>(written) : static_cast<off_t>(HeadBytes);
  }
  NoteHead(record, start, bytes, written);
  if (failed) return Debug::Fail(Debug::ErrorWriteFailed, FacilityFileSystem, "Win32 Write - %s", record->object.path);
  return true;
}

bool Read(FileSystemLayer*, FileRequest* request) { return ReadFromFile(request, false); }
bool ReadAt(FileSystemLayer*, FileRequest* request) { return ReadFromFile(request, true); }
bool Write(FileSystemLayer*, FileRequest* request) { return WriteToFile(request, false); }
bool WriteAt(FileSystemLayer*, FileRequest* request) { return WriteToFile(request, true); }

bool Flush(FileSystemLayer*, FileRequest* request) {
  HostFileRecord* record = RecordOf(request->file);
  return (HasOpenDescriptor(record) && fsync(record->descriptor) == 0) || Fail(Debug::ErrorFailed);
}

// --- Position and size --------------------------------------------------------------------------------------

bool SetPosition(FileSystemLayer*, FileRequest* request) {
  HostFileRecord* record = RecordOf(request->file);
  if (!HasOpenDescriptor(record)) return Fail(Debug::ErrorFailed);
  int whence = request->whence == 0 ? SEEK_SET : request->whence == 1 ? SEEK_CUR : SEEK_END;
  return lseek(record->descriptor, static_cast<off_t>(request->value), whence) >= 0 || Fail(Debug::ErrorFailed);
}

bool GetPosition(FileSystemLayer*, FileRequest* request) {
  HostFileRecord* record = RecordOf(request->file);
  off_t position = HasOpenDescriptor(record) ? lseek(record->descriptor, 0, SEEK_CUR) : -1;
  if (position < 0) return Fail(Debug::ErrorFailed);
  request->value = static_cast<std::uint64_t>(position);
  return true;
}

bool IsOutOfSpace(int error) { return error == ENOSPC || error == EDQUOT; }

// Makes the file `end` bytes long. Growth reserves the space, so that a full disk shows here, as it
// does on Windows, and not at some later write. Returns 0 or the error code.
std::int32_t ResizeTo(int descriptor, off_t end) {
  struct stat status;
  if (fstat(descriptor, &status) != 0) return Debug::ErrorFailed;
  if (end > status.st_size) {
    if (fallocate(descriptor, 0, status.st_size, end - status.st_size) == 0) return 0;
    if (IsOutOfSpace(errno)) return Debug::ErrorDiskFull;
    if (errno != EOPNOTSUPP) return Debug::ErrorFailed;
  }
  if (ftruncate(descriptor, end) == 0) return 0;
  return IsOutOfSpace(errno) ? Debug::ErrorDiskFull : Debug::ErrorFailed;
}

bool SetSize(FileSystemLayer*, FileRequest* request) {
  HostFileRecord* record = RecordOf(request->file);
  if (!HasOpenDescriptor(record)) return Fail(Debug::ErrorFailed);
  // A size is always counted from the start (File::SetSize), so the position need not move to find it.
  const off_t end = request->value > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())
                        ? -1
                        : static_cast<off_t>(request->value);
  const std::int32_t code = end < 0 ? Debug::ErrorFailed : ResizeTo(record->descriptor, end);
  record->infoValid = false;
  // Bytes cut off the start are no longer what this handle wrote there.
  if (code == 0 && end < static_cast<off_t>(HeadBytes)) record->headWritten.fetch_and((1u << end) - 1);
  return code == 0 || Fail(code);
}

// --- Information ----------------------------------------------------------------------------------------------

bool GetInfo(FileSystemLayer*, FileRequest* request) {
  if (request->path != nullptr) {
    HostPath host;
    PathPresence presence = PathPresence::Unknown;
    if (request->info == nullptr) request->info = &request->embeddedInfo;
    return (ResolvePath(request->path, &host, &presence) == PathResult::Ok && presence != PathPresence::Missing &&
            QueryPath(host.text, request->info)) ||
           Fail(Debug::ErrorFailed);
  }
  HostFileRecord* record = RecordOf(request->file);
  if (record == nullptr) return Fail(Debug::ErrorFailed);
  request->info = &record->info;
  return RefreshInfo(record) || Fail(Debug::ErrorFailed);
}

bool GetType(FileSystemLayer*, FileRequest* request) {
  FileInfo* info = request->info != nullptr ? request->info : &request->embeddedInfo;
  info->type = FileTypeMissing;
  HostPath host;
  PathPresence presence = PathPresence::Unknown;
  struct stat status;
  PathResult result =
      request->path != nullptr ? ResolvePath(request->path, &host, &presence, &status) : PathResult::Invalid;
  // A path that does not fit must not answer for the shorter path it would be cut to.
  if (result == PathResult::TooLong) return Fail(Debug::ErrorFailed);
  if (result == PathResult::Ok && presence != PathPresence::Missing) {
    // The case lookup's own look answers unless the path is a link (followed here) or was not looked at.
    if (presence == PathPresence::Present && !S_ISLNK(status.st_mode))
      info->type = S_ISDIR(status.st_mode) ? FileTypeDirectory : FileTypeFile;
    else if (stat(host.text, &status) == 0)
      info->type = S_ISDIR(status.st_mode) ? FileTypeDirectory : FileTypeFile;
    else if (lstat(host.text, &status) == 0)
      info->type = FileTypeFile;  // a link that leads nowhere is still something to delete
  }
  return true;
}

bool IsReadOnly(FileSystemLayer*, FileRequest* request) {
  HostPath host;
  struct stat status;
  if (ResolvePath(request->path, &host) != PathResult::Ok || stat(host.text, &status) != 0)
    return Fail(Debug::ErrorFailed);
  return (status.st_mode & S_IWUSR) == 0;
}

bool ApplyAttributes(const char* path, std::uint32_t attributes) {
  HostPath host;
  struct stat status;
  if (ResolvePath(path, &host) != PathResult::Ok || lstat(host.text, &status) != 0) return false;
  if (S_ISLNK(status.st_mode)) return true;  // a link has no attributes of its own to change
  mode_t mode = status.st_mode & 07777;
  mode = (attributes & FileAttributeReadOnly) != 0 ? mode & ~(S_IWUSR | S_IWGRP | S_IWOTH) : mode | S_IWUSR;
  return fchmodat(AT_FDCWD, host.text, mode, 0) == 0;
}

bool SetInfo(FileSystemLayer*, FileRequest* request) {
  const FileInfo* info = request->info;
  HostFileRecord* record = RecordOf(request->file);
  if (info == nullptr) return Fail(Debug::ErrorFailed);
  if ((request->infoMask & InfoMaskLastWriteTime) != 0) {
    timespec times[2] = {{0, UTIME_OMIT}, TimespecFrom(info->lastWriteTime)};
    if (!HasOpenDescriptor(record) || futimens(record->descriptor, times) != 0) return Fail(Debug::ErrorFailed);
    record->info.lastWriteTime = info->lastWriteTime;
    request->infoMask &= ~InfoMaskLastWriteTime;
  }
  if ((request->infoMask & InfoMaskAttributes) != 0) {
    const char* path = request->path != nullptr ? request->path : record != nullptr ? record->object.path : nullptr;
    if (path == nullptr || !ApplyAttributes(path, info->attributes)) return Fail(Debug::ErrorFailed);
    if (record != nullptr) record->infoValid = false;
    request->infoMask &= ~InfoMaskAttributes;
  }
  return request->infoMask == 0 || Fail(Debug::ErrorFailed);
}

bool GetFreeSpace(FileSystemLayer*, FileRequest* request) {
  const char* path = request->path;
  std::size_t length = path != nullptr ? strnlen(path, MaxPathBytes + 1) : 0;
  if (length == 0 || length > MaxPathBytes) return Fail(Debug::ErrorFailed);
  // The folder part; a path without one is asked as a whole.
  char folder[MaxPathBytes + 1];
  const char* lastSeparator = FindLastSeparatorN(path, length);
  std::size_t folderLength = lastSeparator != nullptr ? static_cast<std::size_t>(lastSeparator - path) + 1 : length;
  std::memcpy(folder, path, folderLength);
  folder[folderLength] = '\0';
  HostPath host;
  if (ResolvePath(folder, &host) != PathResult::Ok) return Fail(Debug::ErrorFailed);
  struct statvfs volume;
  // The path need not exist: the nearest folder that does tells the volume.
  if (!StatNearestVolume(&host, &volume)) return Fail(Debug::ErrorFailed);
  request->value = static_cast<std::uint64_t>(volume.f_bavail) * volume.f_frsize;
  return true;
}

// --- Path text --------------------------------------------------------------------------------------------------

bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool GetRootLength(FileSystemLayer*, FileRequest* request) {
  const char* path = request->path != nullptr ? request->path : "";
  std::uint64_t length = 0;
  if (path[0] != '\0' && path[1] == ':') {
    length = IsSeparator(path[2]) ? 3 : 2;
  } else if (IsSeparator(path[0]) && IsSeparator(path[1])) {
    // A share: through the separator behind the share name, or the whole path when there is none.
    length = std::strlen(path);
    int separators = 0;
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
  bool share = IsSeparator(path[0]) && IsSeparator(path[1]) && path[2] != '\0';
  bool drive = IsAsciiLetter(path[0]) && path[1] == ':' && IsSeparator(path[2]) && path[3] != '\0';
  bool host = IsSeparator(path[0]) && path[1] != '\0' && !IsSeparator(path[1]);
  return share || drive || host || Fail(Debug::ErrorFailed);
}

bool MakeAbsolutePath(FileSystemLayer*, FileRequest* request) {
  const char* path = request->path;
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
  std::size_t rootLength = rest == path ? 0 : length;
  if (!AppendComponents(full, sizeof full - 1, &length, rootLength, rest)) return Fail(Debug::ErrorFailed);
  bool endsWithSeparator = IsSeparator(path[std::strlen(path) - 1]);
  if ((length == rootLength || endsWithSeparator) && (length == 0 || full[length - 1] != '/')) {
    full[length++] = '/';
    full[length] = '\0';
  }
  if (length + 1 > request->outSize) return Fail(Debug::ErrorFailed);
  ToSlashes(full, request->outBuffer, request->outSize);
  return true;
}

bool GetWorkingDirectory(FileSystemLayer*, FileRequest* request) {
  if (request->outBuffer == nullptr || request->outSize < 1) return Fail(Debug::ErrorFailed);
  request->outBuffer[0] = '\0';
  char folder[HostPathBytes];
  if (getcwd(folder, sizeof folder) == nullptr || std::strlen(folder) + 1 > request->outSize)
    return Fail(Debug::ErrorFailed);
  std::memcpy(request->outBuffer, folder, std::strlen(folder) + 1);
  return true;
}

bool SetWorkingDirectory(FileSystemLayer*, FileRequest* request) {
  HostPath host;
  return (ResolvePath(request->path, &host) == PathResult::Ok && chdir(host.text) == 0) || Fail(Debug::ErrorFailed);
}

// --- Folders ----------------------------------------------------------------------------------------------------

// Makes one folder. True when it exists afterwards, whoever made it: a refusal ("access denied",
// "exists") counts only when the folder is then really there. A folder made with the shared rights
// (`secure`) gets the mode of every other folder, the umask applied: the rights granted to every user
// are what the permissions stand-in records, never more mode bits than the user lets programs give.
bool MakeFolder(const char* text, bool /*secure*/) {
  if (mkdir(text, NewFolderMode) == 0) return true;
  struct stat status;
  return stat(text, &status) == 0 && S_ISDIR(status.st_mode);
}

bool CreateDirectory(FileSystemLayer*, FileRequest* request) {
  HostPath host;
  if (request->path == nullptr || ResolvePath(request->path, &host) != PathResult::Ok) return Fail(Debug::ErrorFailed);
  if (!request->createParents) return MakeFolder(host.text, request->secure) || Fail(Debug::ErrorFailed);
  // Walk up to the nearest existing folder (a file on the way fails), then make each folder down.
  char* text = host.text;
  bool found = false;
  for (;;) {
    struct stat status;
    if (stat(text, &status) == 0) {
      if (!S_ISDIR(status.st_mode)) return Fail(Debug::ErrorFailed);
      found = true;
      break;
    }
    char* cut = std::strrchr(text, '/');
    if (errno != ENOENT || cut == nullptr || cut == text) break;
    *cut = '\0';
  }
  if (!found && !MakeFolder(text, request->secure)) return Fail(Debug::ErrorFailed);
  for (std::size_t made = std::strlen(text); made < host.length; made = std::strlen(text)) {
    text[made] = '/';
    if (!MakeFolder(text, request->secure)) return Fail(Debug::ErrorFailed);
  }
  return true;
}

// fsync of the folder itself, so that the entries made, renamed or removed in it survive a crash. A file
// system that cannot sync folders (EINVAL) keeps nothing to sync.
bool SyncFolder(FileSystemLayer*, FileRequest* request) {
  HostPath host;
  if (request->path == nullptr || ResolvePath(request->path, &host) != PathResult::Ok) return Fail(Debug::ErrorFailed);
  int folder = open(host.text, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) return Fail(Debug::ErrorFailed);
  bool synced = fsync(folder) == 0 || errno == EINVAL;
  close(folder);
  return synced || Fail(Debug::ErrorFailed);
}

// syncfs() of the file system holding the path, on the file systems whose syncfs writes every dirty file
// and folder of it and commits their journal or log before it returns (and reports a failed write-back),
// so that it stands for a flush of each file and a sync of each folder. Others are refused: a network or
// user-space file system may sync less.
bool SyncVolume(FileSystemLayer*, FileRequest* request) {
  constexpr unsigned long WholeSyncFileSystems[] = {
      0xEF53,      // ext2, ext3 and ext4
      0x58465342,  // XFS
      0x9123683E,  // Btrfs
      0xF2F52010,  // F2FS
      0x01021994,  // tmpfs: nothing on it survives a power cut, as with Flush there
  };
  HostPath host;
  if (request->path == nullptr || ResolvePath(request->path, &host) != PathResult::Ok) return Fail(Debug::ErrorFailed);
  int object = open(host.text, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (object < 0) return Fail(Debug::ErrorFailed);
  struct statfs system;
  const bool known = fstatfs(object, &system) == 0 &&
                     std::find(std::begin(WholeSyncFileSystems), std::end(WholeSyncFileSystems),
                               static_cast<unsigned long>(system.f_type)) != std::end(WholeSyncFileSystems);
  const bool synced = known && syncfs(object) == 0;
  close(object);
  return synced || Fail(known ? Debug::ErrorFailed : Debug::ErrorUnsupported);
}

bool RemoveDirectory(FileSystemLayer*, FileRequest* request) {
  if (request->createParents) return RemoveDirectoryTree(request->path, false);
  HostPath host;
  if (request->path == nullptr || ResolvePath(request->path, &host) != PathResult::Ok) return Fail(Debug::ErrorFailed);
  struct stat status;
  if (lstat(host.text, &status) == 0 && S_ISLNK(status.st_mode)) {
    // A link to a folder stands for the folder; removing it removes the link only.
    return (stat(host.text, &status) == 0 && S_ISDIR(status.st_mode) && unlink(host.text) == 0) ||
           Fail(Debug::ErrorFailed);
  }
  return rmdir(host.text) == 0 || Fail(Debug::ErrorFailed);
}

bool Enumerate(FileSystemLayer*, FileRequest* request) {
  HostPath host;
  if (request->path == nullptr || request->enumerateCallback == nullptr ||
      ResolvePath(request->path, &host) != PathResult::Ok)
    return Fail(Debug::ErrorFailed);
  DIR* folder = opendir(host.text);
  if (folder == nullptr) return Fail(Debug::ErrorFailed);
  EntryList entries;
  bool listed = true;
  while (dirent* entry = readdir(folder)) {
    const char* name = entry->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    bool isDirectory = entry->d_type == DT_DIR;
    struct stat status;
    if (entry->d_type == DT_UNKNOWN)
      isDirectory = fstatat(dirfd(folder), name, &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(status.st_mode);
    listed = entries.Add(name, isDirectory);
    if (!listed) break;
  }
  closedir(folder);
  if (!listed) return Fail(Debug::ErrorFailed);
  entries.SortByName();
  for (std::size_t index = 0; index < entries.Count(); ++index) {
    FileEnumerateEntry entry{request->path, entries.Name(index), request->enumerateUserValue,
                             entries.IsDirectory(index)};
    if (!request->enumerateCallback(entry)) return false;
  }
  return true;
}

// --- Deleting, moving and copying ---------------------------------------------------------------------------------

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

bool Move(FileSystemLayer*, FileRequest* request) {
  HostPath source, destination;
  struct stat from, to;
  PathPresence sourcePresence = PathPresence::Unknown;
  if (request->path == nullptr || request->secondPath == nullptr ||
      ResolvePath(request->path, &source, &sourcePresence, &from) != PathResult::Ok ||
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

// True when both paths name one existing file (a copy onto it would empty the source first).
bool NameSameFile(const char* first, const char* second) {
  HostPath a, b;
  struct stat statusA, statusB;
  return ResolvePath(first, &a) == PathResult::Ok && ResolvePath(second, &b) == PathResult::Ok &&
         stat(a.text, &statusA) == 0 && stat(b.text, &statusB) == 0 && SameObject(statusA, statusB);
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

// --- The rest ---------------------------------------------------------------------------------------------------

bool Unused(FileSystemLayer*, FileRequest*) { return Fail(Debug::ErrorUnsupported); }
bool Shutdown(FileSystemLayer*, FileRequest*) { return true; }

}  // namespace

mode_t ProcessUmask() {
  std::FILE* status = std::fopen("/proc/self/status", "re");
  unsigned mask = 022;
  if (status == nullptr) return mask;
  char line[256];
  while (std::fgets(line, sizeof line, status) != nullptr) {
    if (std::sscanf(line, "Umask: %o", &mask) == 1) break;
  }
  std::fclose(status);
  return static_cast<mode_t>(mask);
}

constinit const FileSystemLayer HostFileSystemLayer =
    Layer::MakeTemplate(&HostFileSystemLayer, {
                                                  {OperationSetWorkingDirectory, &SetWorkingDirectory},
                                                  {OperationClose, &Close},
                                                  {OperationUnused, &Unused},
                                                  {OperationGetWorkingDirectory, &GetWorkingDirectory},
                                                  {OperationEnumerate, &Enumerate},
                                                  {OperationGetType, &GetType},
                                                  {OperationFlush, &Flush},
                                                  {OperationGetInfo, &GetInfo},
                                                  {OperationGetFreeSpace, &GetFreeSpace},
                                                  {OperationGetPosition, &GetPosition},
                                                  {OperationGetRootLength, &GetRootLength},
                                                  {OperationIsAbsolutePath, &IsAbsolutePath},
                                                  {OperationIsReadOnly, &IsReadOnly},
                                                  {OperationMakeAbsolutePath, &MakeAbsolutePath},
                                                  {OperationCreateDirectory, &CreateDirectory},
                                                  {OperationMove, &Move},
                                                  {OperationCopy, &Copy},
                                                  {OperationOpen, &Open},
                                                  {OperationRead, &Read},
                                                  {OperationReadAt, &ReadAt},
                                                  {OperationRemoveDirectory, &RemoveDirectory},
                                                  {OperationReopen, &Reopen},
                                                  {OperationSetSize, &SetSize},
                                                  {OperationSetInfo, &SetInfo},
                                                  {OperationSetPosition, &SetPosition},
                                                  {OperationDelete, &Delete},
                                                  {OperationWrite, &Write},
                                                  {OperationWriteAt, &WriteAt},
                                                  {OperationShutdown, &Shutdown},
                                                  {OperationSyncFolder, &SyncFolder},
                                                  {OperationSyncVolume, &SyncVolume},
                                              });

}  // namespace Kestrune::HostFile
