// The special files "(listfile)" (the plain names of an archive's files, each ended by CR LF) and
// "(attributes)" (per-file CRC32, FILETIME, MD5 and delta flag by block index). This header reads both,
// matches the names of the "(listfile)" to the hash table into the archive's pending name list, keeps that
// list while files are created and deleted, and builds the contents of both files for the write-back,
// which creates and writes them.
//
// Locks: callers hold the archive lock around everything that touches the pending list.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Source/Packages/vardo/ArchiveRegistry.h"

namespace System_Vardo {

// Every CR and every LF ends a name; a CR or LF directly followed by an LF is one break; text after the
// last break is not a name; empty names are dropped.
std::vector<std::string> SplitListfileText(const char* text, std::size_t length);

// Matches archive->listfile.names (and the special names) to the live hash entries, fills the pending
// list sorted by name and block index, and returns whether every live entry got a name. Unknown names and
// an incomplete list are reported as warning records (ArchiveWarning). An archive with only HET and BET tables
// is matched to the HET table instead and counts as complete.
bool MatchListfile(TFileArchive* archive);

// The first acquire loads the tables, reads the "(listfile)" (once per archive) and matches it; every
// acquire raises the count. Returns the complete flag.
bool AcquireListfile(TFileArchive* archive);
// The last release frees the pending list and clears the complete flag.
void ReleaseListfile(TFileArchive* archive);

// The pending list as the writers keep it: a created file adds its name, a deleted name loses every pair
// that carries it (case-insensitively).
void AddPendingName(TFileArchive* archive, const std::string& name, std::int32_t blockIndex);
void RemovePendingNames(TFileArchive* archive, const std::string& name);

// "(listfile)" contents for the write-back: the pending names with a block index (sorted by name, then
// block index), each followed by CR LF.
std::string BuildListfileText(TFileArchive* archive);

enum AttributeFlag : std::uint32_t {
  AttributeCRC32 = 1,
  AttributeFileTime = 2,
  AttributeMD5 = 4,
  AttributeDeltaFlag = 8,
};
constexpr std::uint32_t AttributesVersion = 100;

// "(attributes)" contents for the write-back over the current block entries (b of them, before the
// "(attributes)" entry itself exists): the 8-byte header and each block whose values are not all zero,
// the CRC32, time and MD5 arrays with b + 1 elements, the delta bits covering b entries. Empty when no
// block has a value.
std::vector<std::uint8_t> BuildAttributesData(const TFileArchive* archive);

// Applies "(attributes)" contents to an archive with `blockCount` entries (the header's count): the size
// must lie between 8 and 512 * n + 8 and match the flags' blocks. Values go to the block entries, or to
// the BET object's kept vectors by the archive's open flags. Clears every marker. False for contents that
// do not fit.
bool ApplyAttributes(TFileArchive* archive, const std::vector<std::uint8_t>& contents, std::uint32_t blockCount);

// Reads "(attributes)" through the archive's own files and applies it. True when the archive has no such
// file; false when it has one that cannot be read or does not fit.
bool ReadAttributes(TFileArchive* archive);

// Reads a special file of the archive whole (file-open flag 0x10); a file longer than `maxSize` is not
// read. *present tells whether the archive has an entry of that name at all.
bool ReadSpecialFile(TFileArchive* archive, const char* name, std::uint64_t maxSize,
                     std::vector<std::uint8_t>* contents, bool* present);

// The largest "(listfile)" that is read.
constexpr std::uint64_t MaxListfileSize = std::uint64_t{256} << 20;

}  // namespace System_Vardo
