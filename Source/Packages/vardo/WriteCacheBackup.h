// The write-cache backup: before an archive is first changed, its header and table region are saved in a
// file named like the archive file with ".writeCacheBackup" appended, so that an interrupted write-back can
// be undone at the next open. The writer makes it (the saved bytes first, the record last, so that an
// interrupted backup has no valid record); opening checks the record and restores it.
//
// Backup file layout (little-endian):
//   0  u32  magic WriteCacheBackupMagic ("VWCB"); 0 until the backup is complete
//   4  u32  record version (1)
//   8  u64  header position (the archive start; a multiple of 512)
//  16  u32  header length (32, 44, 68 or 208)
//  20  u32  table region length
//  24  u64  table region position (the lowest offset of the special files, or the archive end)
//  32  u64  the archive file's size when the backup was made
//  40  16   MD5 of the saved bytes (header, then table region)
//  56  u64  0
//  64  the saved header, then the saved table region
//
// Thread safety: plain functions; callers hold the archive (or the open) they work for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class HTFILE;

namespace System_Vardo {

constexpr std::uint32_t WriteCacheBackupMagic = 0x42435756;  // "VWCB"
constexpr std::uint32_t WriteCacheBackupVersion = 1;
constexpr std::size_t WriteCacheBackupRecordSize = 64;
inline constexpr const char* WriteCacheBackupSuffix = ".writeCacheBackup";

struct WriteCacheBackupRecord {
  std::uint64_t headerPosition;
  std::uint32_t headerLength;
  std::uint32_t tableLength;
  std::uint64_t tablePosition;
  std::uint64_t originalFileSize;
  std::uint8_t savedBytesMD5[16];
};

// archivePath + ".writeCacheBackup".
std::string MakeWriteCacheBackupName(const char* archivePath);

// The 64-byte record; `savedBytes` (header then table region) gives the MD5.
std::vector<std::uint8_t> EncodeWriteCacheBackupRecord(const WriteCacheBackupRecord& record,
                                                       const std::vector<std::uint8_t>& savedBytes);
// Parses and checks a whole backup file: magic and version, a header length the format knows, a header
// position on a 512-byte boundary, ranges that do not overlap, lie within the original file size and do
// not overflow, a file exactly as long as the record says, a saved header that starts with the archive
// magic, and the MD5 of the saved bytes. False for anything else.
bool ParseWriteCacheBackup(const std::vector<std::uint8_t>& backup, WriteCacheBackupRecord* record);

enum class BackupRestore {
  None,       // no backup beside the file
  Restored,   // the saved bytes were written back, the file cut to its old size and the backup deleted
  Refused,    // a backup exists but was not applied (bad record, or a read-only open); it stays in place
  Failed,     // applying it failed part-way; it stays in place for the next try
};

// Checks the backup of `archivePath` and, when `writable`, applies it through `archiveFile` (saved table
// region, then header, then the file size, then a flush) and deletes it. Never deletes a backup it did
// not apply. Pushes an error record for Refused and Failed.
BackupRestore RestoreWriteCacheBackup(const HTFILE& archiveFile, const char* archivePath, bool writable);

}  // namespace System_Vardo
