// What a path or an open file is: its information, type and attributes, and the free space of its volume.
#include "Source/Platform/HostFile/HostFileOperations.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>

#include "Source/Platform/HostFile/HostPath.h"
#include "Source/System/String/PathText.h"

namespace Kestrune::HostFile::Operations {

using namespace Kestrune::File;

namespace {

constexpr std::int64_t SecondsFrom1970To2000 = 946684800;
constexpr std::int64_t NanosecondsPerSecond = 1000000000;
constexpr unsigned StatxFields = STATX_BASIC_STATS | STATX_BTIME;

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
  info->changeTime = TimestampFrom(status.stx_ctime);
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

bool ApplyAttributes(const char* path, std::uint32_t attributes) {
  HostPath host;
  struct stat status;
  if (ResolvePath(path, &host) != PathResult::Ok || lstat(host.text, &status) != 0) return false;
  if (S_ISLNK(status.st_mode)) return true;  // a link has no attributes of its own to change
  mode_t mode = status.st_mode & 07777;
  mode = (attributes & FileAttributeReadOnly) != 0 ? mode & ~(S_IWUSR | S_IWGRP | S_IWOTH) : mode | S_IWUSR;
  return fchmodat(AT_FDCWD, host.text, mode, 0) == 0;
}

}  // namespace

bool LookAtDescriptor(int descriptor, struct statx* status) {
  return statx(descriptor, "", AT_EMPTY_PATH, StatxFields, status) == 0;
}

void TakeInfo(HostFileRecord* record, const struct statx& status) {
  FillInfo(status, false, &record->info);
  record->info.name = record->object.path;
  record->lookedAtMode = status.stx_mode;
  record->infoValid = true;
}

bool RefreshInfo(HostFileRecord* record) {
  if (SizeIsKnown(record)) return true;
  record->infoValid = false;
  struct statx status;
  if (record->descriptor < 0 || !LookAtDescriptor(record->descriptor, &status)) return false;
  TakeInfo(record, status);
  return true;
}

bool GetInfo(FileSystemLayer*, FileRequest* request) {
  if (request->path != nullptr) {
    HostPath host;
    if (request->info == nullptr) request->info = &request->embeddedInfo;
    // The statx of the path as written is also the look that finds it there; only a path that is not
    // there as written is looked up ignoring case, and then described.
    return (TranslatePath(request->path, &host) == PathResult::Ok &&
            (QueryPath(host.text, request->info) ||
             (ResolveMissingCase(&host) != PathPresence::Missing && QueryPath(host.text, request->info)))) ||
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
    if (record != nullptr) {
      record->infoValid = false;
      record->lookedAtMode = 0;
    }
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

}  // namespace Kestrune::HostFile::Operations
