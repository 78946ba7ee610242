// Closing: the execute bits that the file's first bytes decide, then the descriptor closes, or goes to the
// writeback starter when the handle wrote through the cache and its opener did not leave the writeback to
// the system.
#include "Source/Platform/HostFile/HostFileOperations.h"

#include <sys/file.h>
#include <sys/stat.h>

#include <cstring>

#include "Source/Platform/HostFile/HostModes.h"
#include "Source/System/File/HostFileLayer.h"

namespace Kestrune::HostFile::Operations {

using namespace Kestrune::File;

namespace {

constexpr mode_t ExecuteBits = S_IXUSR | S_IXGRP | S_IXOTH;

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

// The file's mode: what the handle's own look at it found, where that still holds (no other handle may
// write, and no set-id bit that a write clears), else looked at now.
bool CurrentMode(const HostFileRecord* record, mode_t* mode) {
  const mode_t lookedAt = record->lookedAtMode.load();
  if (lookedAt != 0 && (record->object.mode & OpenShareWrite) == 0 && (lookedAt & (S_ISUID | S_ISGID)) == 0) {
    *mode = lookedAt;
    return true;
  }
  struct stat status;
  if (fstat(record->descriptor, &status) != 0) return false;
  *mode = status.st_mode;
  return true;
}

}  // namespace

bool Close(FileSystemLayer*, FileRequest* request) {
  HostFileRecord* record = RecordOf(request->file);
  if (record == nullptr) return Fail(Debug::ErrorFailed);
  // The file's mode serves the mode bits and the writeback start; a handle that wrote nothing needs
  // neither.
  mode_t mode;
  const bool wrote = record->written || (record->headWritten.load() & 1u) != 0;
  if (wrote && HasOpenDescriptor(record) && CurrentMode(record, &mode)) {
    ExecuteBitsFollowHead(record, &mode);
    // The disk starts on what was written now (WritebackStarter), unless the opener leaves that to the
    // system; the lock goes now, as a close lets it go. A program stays out of the starter, since a file
    // still open for writing cannot be started (ETXTBSY). Only a locking open holds a lock to let go.
    if (record->written && (record->object.mode & OpenLeaveWriteback) == 0 && (mode & ExecuteBits) == 0 &&
        ((record->object.mode & OpenLock) == 0 || flock(record->descriptor, LOCK_UN) == 0) &&
        StartWritebackAndClose(record->descriptor)) {
      record->descriptor = -1;
    }
  }
  FreeRecord(record);
  return true;
}

}  // namespace Kestrune::HostFile::Operations
