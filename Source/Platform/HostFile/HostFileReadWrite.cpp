// Reading and writing through an open handle, at its position or at an offset, and the position and size
// of the file.
#include "Source/Platform/HostFile/HostFileOperations.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <limits>

#include "Source/System/Debug/ErrorRecord.h"

namespace Kestrune::HostFile::Operations {

using namespace Kestrune::File;
using Debug::FacilityFileSystem;

namespace {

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
  const std::uint32_t direct =
      positioned && !failed ? WriteDirect(record, bytes, wanted, static_cast<std::uint64_t>(start)) : 0;
  written = direct;
  while (!failed && written < wanted) {
    ssize_t count = positioned ? pwrite(descriptor, bytes + written, wanted - written, start + written)
                               : write(descriptor, bytes + written, wanted - written);
    if (count < 0 && errno == EINTR) continue;
    failed = count <= 0;
    if (!failed) written += static_cast<std::uint32_t>(count);
  }
  request->length = written;
  if (written > direct && !record->direct) record->written = true;
  // A sequential write (an appending one too) ended where the position now is.
  if (!positioned && written > 0) {
    const off_t end = lseek(descriptor, 0, SEEK_CUR);
    start = end >= 0 ? end - static_cast<off_t>(written) : static_cast<off_t>(HeadBytes);
  }
  NoteHead(record, start, bytes, written);
  if (written > direct && !record->direct && start >= 0)
    StartWritebackBehind(record, static_cast<std::uint64_t>(start));
  if (failed) return Debug::Fail(Debug::ErrorWriteFailed, FacilityFileSystem, "Win32 Write - %s", record->object.path);
  return true;
}

bool IsOutOfSpace(int error) { return error == ENOSPC || error == EDQUOT; }

// Makes the file `end` bytes long. Growth reserves the space, so that a full disk shows here, as it
// does on Windows, and not at some later write. The size it has now is the handle's information where that
// is current (SizeIsKnown), else looked at. Returns 0 or the error code.
std::int32_t ResizeTo(HostFileRecord* record, off_t end) {
  const int descriptor = record->descriptor;
  off_t size;
  struct stat status;
  if (SizeIsKnown(record)) {
    size = static_cast<off_t>(record->info.size);
  } else {
    if (fstat(descriptor, &status) != 0) return Debug::ErrorFailed;
    size = status.st_size;
  }
  if (end > size) {
    if (fallocate(descriptor, 0, size, end - size) == 0) return 0;
    if (IsOutOfSpace(errno)) return Debug::ErrorDiskFull;
    if (errno != EOPNOTSUPP) return Debug::ErrorFailed;
  }
  if (ftruncate(descriptor, end) == 0) return 0;
  return IsOutOfSpace(errno) ? Debug::ErrorDiskFull : Debug::ErrorFailed;
}

}  // namespace

bool Read(FileSystemLayer*, FileRequest* request) { return ReadFromFile(request, false); }
bool ReadAt(FileSystemLayer*, FileRequest* request) { return ReadFromFile(request, true); }
bool Write(FileSystemLayer*, FileRequest* request) { return WriteToFile(request, false); }
bool WriteAt(FileSystemLayer*, FileRequest* request) { return WriteToFile(request, true); }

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

bool SetSize(FileSystemLayer*, FileRequest* request) {
  HostFileRecord* record = RecordOf(request->file);
  if (!HasOpenDescriptor(record)) return Fail(Debug::ErrorFailed);
  // A size is always counted from the start (File::SetSize), so the position need not move to find it.
  const off_t end = request->value > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())
                        ? -1
                        : static_cast<off_t>(request->value);
  const std::int32_t code = end < 0 ? Debug::ErrorFailed : ResizeTo(record, end);
  record->infoValid = false;
  // Bytes cut off the start are no longer what this handle wrote there.
  if (code == 0 && end < static_cast<off_t>(HeadBytes)) record->headWritten.fetch_and((1u << end) - 1);
  return code == 0 || Fail(code);
}

}  // namespace Kestrune::HostFile::Operations
