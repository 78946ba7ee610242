// Loose disk files and memory blocks opened as archive-store files: the handles TFileOpenArchiveOnIOUnit
// and TFileCreateArchiveOnIOUnit build archives on, and that the installer reads and writes its own files
// through. Part of the public face of the archive store, beside TFile.h.
//
// Thread safety: as TFile.h: any thread may open; one handle is used by one thread at a time.
#pragma once

#include <cstdint>

#include "Source/Packages/vardo/TFile.h"

namespace Kestrune::String {
class DynamicBuffer;
}

// TFileOpenDiskFile flags: the disk-file bits of the file-open flags, which openers pass on unchanged.
enum TFileDiskFileFlag : std::uint32_t {
  TFILE_DISK_WRITE = TFILE_FILE_WRITE,  // open for writing too (creating the file when missing)
  TFILE_DISK_LOCKING = TFILE_FILE_LOCKING,
  TFILE_DISK_UNBUFFERED = TFILE_FILE_UNBUFFERED,  // write-through, no operating-system buffering
  TFILE_DISK_VERIFIED = TFILE_FILE_VERIFIED,      // every write read back and compared
  TFILE_DISK_SHARE_WRITE = TFILE_FILE_SHARE_WRITE,
  TFILE_DISK_APPEND = TFILE_FILE_APPEND,  // with TFILE_DISK_WRITE: every write at the end of the file
  // Locked against other processes while open: exclusively with TFILE_DISK_WRITE, else shared. The open
  // waits a few seconds for a conflicting holder, then fails (last error Debug::ErrorSharingViolation).
  TFILE_DISK_LOCK = 0x100000,
  // Only an existing file opens: TFILE_DISK_WRITE does not create a missing one.
  TFILE_DISK_EXISTING = 0x200000,
};
// TFileCreateDiskFile flags.
enum TFileCreateDiskFileFlag : std::uint32_t {
  TFILE_CREATE_REPLACE = 0x1,  // replace an existing file (else an existing file fails the call)
  TFILE_CREATE_LOCKING = 0x20,
};

// Opens a disk file (`alternativeName` instead of `name` when given) as a unit. On success *file is a new
// heap handle holding the unit's first reference; on failure it is null and the file system's error
// record says why. TFILE_DISK_UNBUFFERED opens the file past the operating system's cache (writes reach
// the disk before they return) and takes transfers of any alignment; TFILE_DISK_VERIFIED adds a cache of
// 1 MB blocks whose every write is read back and compared, a difference failing the write.
[[nodiscard]] bool TFileOpenDiskFile(const char* name, std::uint32_t flags, const char* alternativeName,
                                     const void* unused, HTFILE** file);
// Creates a disk file for reading and writing as a unit; as TFileOpenDiskFile otherwise.
[[nodiscard]] bool TFileCreateDiskFile(const char* name, std::uint32_t flags, std::uint32_t unused1,
                                       std::uint32_t unused2, HTFILE** file);
// A unit over `buffer` (not owned; its capacity is the file size and grows with writes), or over a new
// owned buffer of 32768 bytes when `buffer` is null.
[[nodiscard]] bool TFileOpenMemoryIOUnit(HTFILE** file, Kestrune::String::DynamicBuffer* buffer);
