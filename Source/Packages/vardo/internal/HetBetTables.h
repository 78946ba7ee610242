// HET and BET tables: the name index (HET: 64-bit name hashes to block indices, open addressing at most
// 75 % full) and the bit-packed block entries (BET) of version 3 archives. This header builds both from
// the classic tables, looks names up, saves them into the byte form that the writer stores after a
// 12-byte table header, and parses that byte form back with every declared length checked, so that a
// damaged table is rejected and the classic tables are used instead.
//
// Thread safety: plain objects; callers hold the archive lock while they use an archive's tables.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Source/Packages/vardo/ArchiveFormat.h"

namespace System_Vardo {

// Archive open flags that shape a BET object (see TFile.h for the whole list).
enum BetOpenFlag : std::uint32_t {
  BetKeepMD5 = 0x40,
  BetKeepCRC32 = 0x80,
  BetKeepFileTime = 0x100,
  BetMarkerColumn = 0x200,
  BetKeepDeltaFlags = 0x1000,
};

constexpr std::size_t HetBetTableHeaderSize = 12;  // signature, version, data size; never enciphered
constexpr std::size_t HetDataHeaderSize = 32;
constexpr std::size_t BetDataHeaderSize = 76;

// 0 for 0, else floor(log2 value) + 1.
std::uint32_t BitLength(std::uint64_t value);

struct BetTable {
  enum Field { Offset, FileSize, StoredSize, FlagIndex, Fifth, FieldCount };

  std::vector<std::uint32_t> flagWords;  // distinct flag words, in order of first appearance
  std::uint32_t bitsPerEntry = 0;
  std::uint32_t positions[FieldCount] = {};
  std::uint32_t widths[FieldCount] = {};
  std::uint32_t nameHashTotalBits = 0;  // bits per entry of the name-hash array
  std::uint32_t nameHashExtraBits = 0;
  std::uint32_t nameHashWidth = 0;  // width of the stored name hash
  std::uint32_t entryCount = 0;
  std::uint32_t openFlags = 0;
  bool hasMarkers = false;  // open flag 0x200: one bit per entry, read into BlockEntry::marker
  BitArray entries;
  BitArray nameHashes;
  BitArray markers;
  // "(attributes)" values kept by open flags (not part of the stored table); empty when not kept.
  std::vector<std::uint32_t> crc32s;
  std::vector<std::array<std::uint8_t, MD5Size>> md5s;
  std::vector<std::uint64_t> fileTimes;
  std::vector<std::uint8_t> deltaFlags;  // bit vector, most significant bit first within each byte
};

struct HetTable {
  std::uint32_t bitsPerSlot = 0;
  std::uint32_t extraBits = 0;
  std::uint32_t indexBits = 0;     // bits of the block index stored in a slot
  std::vector<std::uint8_t> tags;  // one per slot, 0 = empty
  BitArray index;
  std::uint32_t entryCount = 0;
  std::uint32_t slotCount = 0;  // entryCount * 100 / 75
  std::uint32_t hashWidth = 64;
  std::uint64_t mask = ~std::uint64_t{0};
  std::uint64_t top = std::uint64_t{1} << 63;
};

// --- BET ------------------------------------------------------------------------------------------------

// Lays the entries out (offset, file size and stored size as wide as their largest values, a flag index
// only when there are two or more distinct flag words) and packs them. The name-hash fields stay empty
// until BuildHetTable fills them.
BetTable BuildBetTable(const std::vector<BlockEntry>& blocks, std::uint32_t openFlags);
// Entry `index` as a BlockEntry (offset, sizes, flags, marker and the kept attribute values). False for
// an index out of range, a flag index not below the number of flag words, or a table without flag words.
bool ReadBetEntry(const BetTable& table, std::uint32_t index, BlockEntry* entry);
// The reverse; false when the entry's flags are not in the flag-word list or a field does not fit.
bool WriteBetEntry(BetTable& table, std::uint32_t index, const BlockEntry& entry);

// The table data that follows the 12-byte table header (76-byte header, flag words, entry array,
// name-hash array).
std::vector<std::uint8_t> SaveBetTable(const BetTable& table);
// Parses table data (after deciphering and decompressing). Rejects data shorter than 76 bytes, a data
// size beyond `length`, counts above MaxTableEntries, fields that do not fit their entry, array lengths
// that disagree with the counts and widths or run past the data, and a table without flag words.
bool ParseBetTable(const std::uint8_t* data, std::size_t length, std::uint32_t openFlags, BetTable* table);

// --- HET ------------------------------------------------------------------------------------------------

// An empty table for `entryCount` entries with `hashWidth`-bit name hashes (8 to 64).
HetTable CreateHetTable(std::uint32_t entryCount, std::uint32_t hashWidth);
// The block index stored for the name hash (HetNameHash), checked against the BET name-hash array; -1
// when the name is not there.
std::int64_t HetLookup(const HetTable& het, const BetTable& bet, std::uint64_t nameHash);
// Stores the block index for the name hash and its low bits in the BET name-hash array. False when the
// same tag and hash are present already, the table is full or a value does not fit.
bool HetInsert(HetTable& het, BetTable& bet, std::uint64_t nameHash, std::uint32_t blockIndex);

// Builds the HET table of `bet` from names: every name of `names`, then each of "(signature)",
// "(listfile)" and "(attributes)" that `names` lacks; each is found in the classic hash table (locale
// and platform with fallback) and inserted. Special names the hash table lacks are passed over; any other
// missing name, or a name inserted twice, fails the build (nullopt; `bet` keeps its name-hash array).
std::optional<HetTable> BuildHetTable(const std::vector<std::string>& names, const std::vector<HashEntry>& hashTable,
                                      std::uint16_t locale, std::uint8_t platform, BetTable& bet);

std::vector<std::uint8_t> SaveHetTable(const HetTable& table);
// Parses table data; rejects data shorter than 32 bytes, a data size beyond `length`, a hash width
// outside 8 to 64, and tag or index arrays whose lengths disagree with the counts or run past the data.
bool ParseHetTable(const std::uint8_t* data, std::size_t length, HetTable* table);

// --- Stored form ------------------------------------------------------------------------------------------

// 12-byte header (signature, version 1, data size) + data compressed (when `compress` and shorter) and
// enciphered with `key`.
bool EncodeHetBetTable(std::uint32_t signature, const std::vector<std::uint8_t>& data, std::uint32_t key, bool compress,
                       std::vector<std::uint8_t>* stored);
// The reverse: checks the signature, deciphers and, when the data size differs from the stored length,
// decompresses. *wasCompressed tells which. False for a short table, a wrong signature or a data size
// that cannot be right.
bool DecodeHetBetTable(std::uint32_t signature, std::vector<std::uint8_t>& stored, std::uint32_t key,
                       std::vector<std::uint8_t>* data, bool* wasCompressed);

}  // namespace System_Vardo
