// The write-cache backup: before an archive is first changed, its header and every byte the change may
// overwrite are saved in a file named like the archive file with ".writeCacheBackup" appended, so that an
// interrupted write-back can be undone at the next open. The writer makes it (saved bytes first, the
// record last, so that an interrupted backup has no valid record), extends it before it reuses space
// below what it saved (a deleted last file), and deletes it only after the new header is on disk.
//
// Backup file layout (little-endian):
//   0  u32  magic WriteCacheBackupMagic ("VWCB"); 0 until the backup is complete
//   4  u32  record version (2)
//   8  u64  header position (the archive start; a multiple of 512)
//  16  u32  header length (32, 44, 68 or 208)
//  20  u32  number of saved ranges
//  24  u64  saved length: the bytes after the record that the record covers
//  32  u64  the archive file's size when the backup was made
//  40  16   MD5 of the saved bytes
//  56  u64  0
//  64  the saved header, then each saved range as u64 position, u64 length and its bytes
// Bytes behind the saved length are an extension that was not finished; they are ignored.
//
// Whether a backup applies is decided by the archive file itself: the writer zeroes the magic at the
// archive start before it overwrites anything and writes the magic last, so a backup beside an archive
// whose magic is in place is stale (the write-back finished, or never began) and is never applied. A
// backup too damaged to name its header position is judged by the file's first header.
//
// Thread safety: plain functions; callers hold the archive (or the open) they work for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Source/System/Hash/MD5.h"

class HTFILE;

namespace System_Vardo {

struct IOUnit;

constexpr std::uint32_t WriteCacheBackupMagic = 0x42435756;  // "VWCB"
constexpr std::uint32_t WriteCacheBackupVersion = 2;
constexpr std::size_t WriteCacheBackupRecordSize = 64;
constexpr std::size_t WriteCacheBackupRangeHeadSize = 16;
inline constexpr const char* WriteCacheBackupSuffix = ".writeCacheBackup";

struct SavedRange {
  std::uint64_t position;
  std::uint64_t length;
};

struct WriteCacheBackupRecord {
  std::uint64_t headerPosition;
  std::uint32_t headerLength;
  std::uint64_t originalFileSize;
  std::vector<SavedRange> ranges;  // in the order they are stored
};

// archivePath + ".writeCacheBackup".
std::string MakeWriteCacheBackupName(const char* archivePath);

// The 64-byte record over saved bytes of `savedLength` bytes with the MD5 `savedMD5`.
std::vector<std::uint8_t> EncodeWriteCacheBackupRecord(const WriteCacheBackupRecord& record, std::uint64_t savedLength,
                                                       const std::uint8_t (&savedMD5)[16]);
// Parses and checks a whole backup file: magic and version, a header length the format knows, a header
// position on a 512-byte boundary, ranges that lie within the original file size, do not overlap each
// other or the header and do not overflow, a file at least as long as the record says, a saved header
// that starts with the archive magic, and the MD5 of the saved bytes. False for anything else.
bool ParseWriteCacheBackup(const std::vector<std::uint8_t>& backup, WriteCacheBackupRecord* record);

// A backup being made or extended by a writer. Every range it saves is read from the archive file
// before anything may overwrite it.
class WriteCacheBackup {
 public:
  WriteCacheBackup() = default;
  ~WriteCacheBackup();
  WriteCacheBackup(const WriteCacheBackup&) = delete;
  WriteCacheBackup& operator=(const WriteCacheBackup&) = delete;

  // Creates the backup file of `archivePath` (failing when one exists: a backup the writer did not make
  // is never touched) and saves the header of `headerLength` bytes at `headerPosition` and the range
  // [rangeStart, file size) of `archiveFile`. The record is written and flushed last. On failure the
  // file is deleted (it is this call's) and false returned.
  bool Make(IOUnit* archiveFile, const char* archivePath, std::uint64_t headerPosition, std::uint32_t headerLength,
            std::uint64_t rangeStart);
  // Saves the part of [position, position + length) that no saved range holds and that lies below the
  // original file size (bytes beyond it are new and go away at a restore): appends it, flushes, then
  // rewrites the record. False when that failed; the old record is then still whole and valid.
  bool Extend(IOUnit* archiveFile, std::uint64_t position, std::uint64_t length);
  // Deletes the backup file (after the new header is on disk). False when it could not be deleted.
  bool Delete();
  bool Exists() const { return !path_.empty(); }
  const std::string& Path() const { return path_; }

 private:
  bool AppendRange(IOUnit* archiveFile, std::uint64_t position, std::uint64_t length);
  bool WriteRecord();

  std::string path_;  // empty while there is no backup of this writer
  WriteCacheBackupRecord record_{};
  std::uint64_t savedLength_ = 0;
  Kestrune::Hash::MD5Context savedMD5_{};
};

enum class BackupRestore {
  None,      // no backup beside the file, or a stale one (the archive's magic is in place)
  Restored,  // the saved bytes were written back, the file cut to its old size and the backup deleted
  Refused,   // a backup that applies was not applied (bad record, or the file cannot be written)
  Failed,    // applying it failed part-way; it stays in place for the next try
};

// Checks the backup of `archivePath` and, when the archive's magic at the saved header position is
// zero, applies it through `archiveFile` (saved ranges, then header, then the file size, then a flush)
// and deletes it; without `writable` such a backup is refused. A stale backup is deleted. Never deletes
// a backup it did not apply or find stale. Pushes an error record for Refused and Failed.
BackupRestore RestoreWriteCacheBackup(const HTFILE& archiveFile, const char* archivePath, bool writable);
// Whether a backup beside `archivePath` must be applied before `archiveFile` can be opened.
bool WriteCacheBackupPending(const HTFILE& archiveFile, const char* archivePath);

}  // namespace System_Vardo
