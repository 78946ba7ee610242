// Inside the archive store: changing a writable archive. The public calls (TFileCreateFile,
// TFileDeleteFile, TFileCreateDeleteMarker, the copies) change the tables in memory and append new data
// at the archive's data end; WriteArchiveChanges, the deferred write-back of the last release, appends
// the special files and the tables and writes the new header.
//
// Crash safety rests on three rules: nothing is overwritten before the write-cache backup holds it (the
// backup is extended before a deleted last file's space is reused); the archive's magic is zeroed
// before the first overwrite and written again only as the last step, after every table is flushed; the
// backup is deleted only after that. A failure anywhere leaves the magic zeroed and the backup in
// place, so the next open restores the archive as it was.
//
// Locks: callers hold a reference on the archive; these functions take the archive lock (and, inside
// it, the space lock) themselves.
#pragma once

#include <cstdint>
#include <vector>

#include "Source/Packages/vardo/ArchiveRegistry.h"
#include "Source/System/Hash/MD5.h"

namespace System_Vardo {

// The whole-file checksums (CRC-32 and MD5) of a file's bytes as they pass, in order, compared at the
// end with those its entry holds (TFileCheckFileChecksums).
class FileDigest {
 public:
  FileDigest();
  void Update(const void* bytes, std::uint64_t size);
  // True when the bytes passed match the checksums the entry holds; false (TFILE_ERROR_NOT_OPENABLE and an
  // error record) otherwise. Ends the digest.
  bool Matches(HTFILE* file);

 private:
  std::uint32_t crc_;
  Kestrune::Hash::MD5Context md5_;
};

// Makes the archive ready for its first change: tables loaded (an archive whose tables failed refuses),
// space bookkeeping started, the write-cache backup made, the name list acquired, the special files'
// entries removed, the magic zeroed and the write-back armed. True at once when already done.
bool PrepareArchiveForWrite(TFileArchive* archive);

// Saves [position, position + length) in the backup before it is overwritten in place (no-op for bytes
// saved already or beyond the file's original size). REQUIRES: PrepareArchiveForWrite succeeded.
bool ExtendArchiveBackup(TFileArchive* archive, std::uint64_t position, std::uint64_t length);

// Removes the entry `name` finds (with locale fallback): its names leave the name list, its block loses
// the exists flag, its slot becomes empty or deleted, and its space is given back when it is the last
// thing placed (after the backup holds it). False when the name is not there.
bool RemoveEntry(TFileArchive* archive, const char* name);

// Rebuilds the hash table at `count` entries (a power of two) from the name list; false (the old table
// kept) when a live entry has no name or the table would be full.
bool RebuildHashTable(TFileArchive* archive, std::uint32_t count);
// The hash table size the write-back uses for `blockCount` blocks.
std::uint32_t HashTableSizeFor(std::uint32_t blockCount);

// Bytes a new file may still take (MaxFreeSpace for archives without limit).
std::uint64_t ArchiveFreeSpace(TFileArchive* archive);
constexpr std::uint64_t MaxFreeSpace = ~std::uint64_t{0};

// The deferred write-back (TFileArchive::deferredWrite).
bool WriteArchiveChanges(TFileArchive* archive);

// "(attributes)" and "(listfile)" contents are built by Listfile.h; these write them as files of the
// archive. Failures are TFILE_ERROR_WRITE_FAILED with a record naming the step.
bool WriteListfile(TFileArchive* archive, std::string* text);
bool WriteAttributeFile(TFileArchive* archive);

}  // namespace System_Vardo
