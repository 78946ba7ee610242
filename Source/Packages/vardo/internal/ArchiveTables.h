// Inside the archive store: loading an archive's tables and reading its entries, as the lookup, the
// special files, the enumerators and the writers need them. Callers hold a reference on the archive;
// these functions take the archive lock themselves (it is recursive).
#pragma once

#include <cstdint>
#include <string>

#include "Source/Packages/vardo/ArchiveRegistry.h"

namespace System_Vardo {

// Loads the tables on first need (a view loads its parent's). A table that cannot be read leaves the
// archive empty (one empty hash entry, no blocks), marks it tablesFailed so it is never written back,
// fails with the reason (TFILE_ERROR_NOT_OPENABLE and its error record); later calls return false again.
bool LoadArchiveTables(TFileArchive* archive);

// Whether the archive may be changed: opened writable and its tables loaded. An archive whose tables
// failed to load holds empty stand-ins, and writing those back would destroy it, so it is refused
// (TFILE_ERROR_NOT_ARCHIVE); a read-only archive gives TFILE_ERROR_INVALID_PARAMETER. The writers call
// this before their first change.
bool CheckArchiveWritable(TFileArchive* archive);

// The archive whose tables a lookup in `archive` uses: the parent of a view, else the archive itself.
TFileArchive* TableOwner(TFileArchive* archive);

// Block index of the name `hashes` were made of in the archive's own tables (classic hash table with
// locale fallback, or HET); -1 when absent. REQUIRES: tables loaded.
std::int64_t FindBlockIndex(TFileArchive* archive, const NameHashes& hashes);
// Entry `index` from the block vector or the BET table; false for an index the archive does not hold.
bool GetBlockEntry(const TFileArchive* archive, std::uint32_t index, BlockEntry* entry);
// Number of block entries (block vector or BET table).
std::uint32_t BlockEntryCount(const TFileArchive* archive);

// What a lookup found (TFileFindFileEx's core).
struct FileLookup {
  std::int32_t result = TFILE_LOOKUP_NOT_FOUND;
  TFileArchive* lookupArchive = nullptr;  // the archive searched or the one that answered
  TFileArchive* owner = nullptr;          // holds one reference for results 1, 2 and 4
  std::int32_t blockIndex = -2;           // NoBlockIndex unless result 1 or 4
  BlockEntry entry{};
  std::string diskPath;

  FileLookup() = default;
  FileLookup(const FileLookup&) = delete;
  FileLookup& operator=(const FileLookup&) = delete;
  ~FileLookup();
};

// The lookup of TFileFindFileEx into *lookup; returns the raw result (TFILE_LOOKUP_DELETE_MARKER stays 4).
std::int32_t LookUpFile(HTARCHIVE archive, const char* name, const std::uint8_t* md5, std::uint32_t flags,
                        FileLookup* lookup);
// The lookup of TFileFindFileEx with the raw result: TFILE_LOOKUP_DELETE_MARKER stays 4.
std::int32_t FindFileResult(HTARCHIVE archive, const char* name, std::uint32_t flags);

// The view prefix put before a name into *full; false when the result is too long for a stored name
// (it then names no file: a cut name would name another).
bool PrefixedName(const TFileArchive* archive, const char* name, std::string* full);

}  // namespace System_Vardo
