// The on-disk structures of a Vardo archive and their in-memory forms: the user-data header, the archive
// header (versions 0 to 4), hash entries, block table entries and the in-memory BlockEntry, plus the
// checks that decide whether a header found in a file can be trusted. All integers on disk are
// little-endian; every table offset in a header is relative to the archive start (a multiple of 512 in
// the host file). Nothing here does IO: callers hand in bytes and get bytes back.
//
// Thread safety: plain functions on caller-owned data; reentrant.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "Source/Packages/vardo/internal/NameHash.h"
#include "Source/Packages/vardo/TFile.h"

namespace System_Vardo {

constexpr std::uint32_t ArchiveHeaderMagic = 0x1A414456;   // "VDA" 0x1A
constexpr std::uint32_t UserDataHeaderMagic = 0x1B414456;  // "VDA" 0x1B
constexpr std::uint32_t HetTableSignature = 0x1A544548;    // "HET" 0x1A
constexpr std::uint32_t BetTableSignature = 0x1A544542;    // "BET" 0x1A

constexpr std::uint64_t ArchiveAlignment = 512;  // archive starts lie on multiples of this
constexpr std::size_t ArchiveHeaderImageSize = 208;
constexpr std::size_t UserDataHeaderSize = 12;
constexpr std::size_t HashEntrySize = 16;
constexpr std::size_t BlockTableEntrySize = 16;
constexpr std::size_t MD5Size = 16;
// The smallest header (version 0 is 32 bytes, but the search needs the 44 bytes of version 1 in view).
constexpr std::size_t MinimumHeaderProbe = 44;

// Untrusted counts are capped so that a damaged header cannot make the store allocate without bound.
constexpr std::uint32_t MaxTableEntries = 1u << 22;
// Largest expansion accepted from a compressed table (zlib cannot do much better than about 1:1032).
constexpr std::uint64_t MaxTableExpansion = 1100;

enum BlockFlag : std::uint32_t {
  BlockFlagExists = TFILE_ENTRY_EXISTS,
  BlockFlagSectorChecksums = TFILE_ENTRY_SECTOR_CHECKSUMS,
  BlockFlagDeleteMarker = TFILE_ENTRY_DELETE_MARKER,
  BlockFlagSingleUnit = TFILE_ENTRY_SINGLE_UNIT,
  BlockFlagDelta = TFILE_ENTRY_DELTA,
  BlockFlagDeltaMask = TFILE_ENTRY_DELTA_MASK,
  BlockFlagCipherMask = TFILE_ENTRY_CIPHER_MASK,
  BlockFlagKeyAdjusted = 0x00020000,  // the file key also depends on offset and file size
  BlockFlagCompressionMask = 0x0000FF00,
  BlockFlagCompressed = TFILE_ENTRY_COMPRESSED,
  BlockFlagTransformMask = 0x001FFF00,  // compression, cipher or delta: sizes may differ
};

constexpr std::uint32_t HashEntryEmpty = 0xFFFFFFFF;    // ends a probe sequence
constexpr std::uint32_t HashEntryDeleted = 0xFFFFFFFE;  // skipped, does not end a probe sequence

// The four special files an archive carries next to its data.
inline constexpr const char* ListfileName = TFILE_LISTFILE_NAME;
inline constexpr const char* AttributesName = TFILE_ATTRIBUTES_NAME;
inline constexpr const char* SignatureName = TFILE_SIGNATURE_NAME;
inline constexpr const char* PatchMetadataName = TFILE_PATCH_METADATA_NAME;
inline constexpr const char* SpecialFileNames[] = {ListfileName, AttributesName, SignatureName, PatchMetadataName};
// Whether `name` names one of them (ignoring letter case, as lookups do).
bool IsSpecialFileName(const char* name);

// --- Headers ------------------------------------------------------------------------------------------

struct UserDataHeader {
  std::uint32_t magic;
  std::uint32_t userDataSize;
  std::uint32_t headerDistance;  // from this header to the archive header
};

// The archive header in the field order of its 208-byte image. Fields a version does not have are 0 after
// ParseArchiveHeader + CompleteOlderHeader (the derived ones are computed).
struct ArchiveHeader {
  std::uint32_t magic;
  std::uint32_t headerSize;
  std::uint32_t archiveSize32;
  std::uint16_t version;
  std::uint16_t sectorSizeShift;  // sector size = 512 << (shift & 31)
  std::uint32_t hashTableOffsetLow;
  std::uint32_t blockTableOffsetLow;
  std::uint32_t hashCount;
  std::uint32_t blockCount;
  // version 1 and later
  std::uint64_t hiBlockTableOffset;  // 0 = none
  std::uint16_t hashTableOffsetHigh;
  std::uint16_t blockTableOffsetHigh;
  // version 3 and later
  std::uint64_t archiveSize64;
  std::uint64_t betTableOffset;
  std::uint64_t hetTableOffset;
  std::uint64_t hashTableStoredSize;
  std::uint64_t blockTableStoredSize;
  std::uint64_t hiBlockTableSize;
  std::uint64_t hetTableStoredSize;
  std::uint64_t betTableStoredSize;
  std::uint32_t md5ChunkSize;  // 0 = no MD5 chunks
  std::uint8_t blockTableMD5[MD5Size];
  std::uint8_t hashTableMD5[MD5Size];
  std::uint8_t hiBlockTableMD5[MD5Size];
  std::uint8_t betTableMD5[MD5Size];
  std::uint8_t hetTableMD5[MD5Size];
  std::uint8_t headerMD5[MD5Size];  // MD5 of image bytes 0 to 191

  std::uint64_t HashTableOffset() const { return hashTableOffsetLow | std::uint64_t{hashTableOffsetHigh} << 32; }
  std::uint64_t BlockTableOffset() const { return blockTableOffsetLow | std::uint64_t{blockTableOffsetHigh} << 32; }
  void SetHashTableOffset(std::uint64_t offset);
  void SetBlockTableOffset(std::uint64_t offset);
  std::uint32_t SectorSize() const { return 512u << (sectorSizeShift & 31); }
};

// Reads the 208-byte image (bytes past a short header are taken as they are; CompleteOlderHeader clears
// or derives what an older version does not have).
ArchiveHeader ParseArchiveHeader(const std::uint8_t (&image)[ArchiveHeaderImageSize]);
// Writes the 208-byte image of every field as it is (no sizes or MD5s are computed).
void StoreArchiveHeader(const ArchiveHeader& header, std::uint8_t (&image)[ArchiveHeaderImageSize]);
// Like StoreArchiveHeader, but first sets the magic and the header size for the version (0: 32, 1: 44,
// 2: 68, 3 and later: 208) and, for versions above 1, the header MD5. Returns the header size to write.
std::uint32_t PrepareHeaderForWriting(ArchiveHeader& header, std::uint8_t (&image)[ArchiveHeaderImageSize]);
std::uint32_t HeaderSizeForWriting(std::uint16_t version);

bool ParseUserDataHeader(const std::uint8_t* bytes, std::size_t length, UserDataHeader* header);
void StoreUserDataHeader(const UserDataHeader& header, std::uint8_t (&bytes)[UserDataHeaderSize]);

// True when the image's header MD5 (bytes 192-207) matches bytes 0-191.
bool HeaderMD5Matches(const std::uint8_t (&image)[ArchiveHeaderImageSize]);

// The checks of a candidate header, in order: magic; size by version (0: exactly 32, 1: exactly 44,
// 2: 44 or 68 and then treated as version 1, 3 and later: at least 208); completion of older headers;
// table offsets against each other and against `available` (the bytes from the candidate to the end of
// the file), all in 64-bit arithmetic; counts within MaxTableEntries. On success the header is changed
// as the completion says; on failure it may be partly changed.
bool CheckArchiveHeader(ArchiveHeader& header, std::uint64_t available);

// Fills the derived fields of a version 0, 1 or 2 header (version 2 must already read 1): no MD5
// chunks, stored table sizes and the 64-bit archive size from the offsets; clears the fields of later
// versions. A version 3 header is left alone.
void CompleteOlderHeader(ArchiveHeader& header);

// Stored sizes of the classic tables as loading sees them (relative to the archive start): the hash
// table ends where the block table starts; the block table ends at the hi-block table or at the archive
// end. False when the offsets leave no room for a table (the header is then unusable for tables).
bool ClassicTableStoredSizes(const ArchiveHeader& header, std::uint64_t* hashTableSize, std::uint64_t* blockTableSize);

// Stored size of data with MD5 chunks: size + 16 * ceil(size / chunk); the size itself for a chunk size
// or a size of 0.
std::uint64_t StoredSizeWithMD5Chunks(std::uint64_t size, std::uint32_t md5ChunkSize);

// --- Tables ---------------------------------------------------------------------------------------------

struct HashEntry {
  std::uint32_t check1;   // HashName type 1
  std::uint32_t check2;   // HashName type 2
  std::uint16_t locale;   // 0 = neutral
  std::uint8_t platform;  // 0 = neutral
  std::uint8_t reserved;
  std::uint32_t blockIndex;  // HashEntryEmpty, HashEntryDeleted or an index into the block entries
};

// The in-memory block entry every part of the store passes around. Offsets are absolute in the host
// file (archive start included).
struct BlockEntry {
  std::uint64_t offset;
  std::uint64_t storedSize;
  std::uint64_t fileSize;
  std::uint32_t flags;        // BlockFlag bits
  std::uint64_t timeStamp;    // FILETIME from "(attributes)", 0 when none
  std::uint32_t crc32;        // from "(attributes)", 0 when none
  std::uint8_t md5[MD5Size];  // from "(attributes)", all zero = unknown
  std::uint8_t marker;        // the BET table's optional one-bit column
  std::uint8_t deltaFlag;     // from "(attributes)"
};

// Classic hash lookup: from the home slot (HashName type 0 AND count - 1), wrapping, until an empty slot
// or a full round; a slot whose check hashes match (and is not deleted) answers exactly when its locale
// and platform equal the given ones, else it is remembered as the fallback when its locale and platform
// are each neutral or equal (a later fallback replaces an earlier one). Returns the slot, or -1.
std::int64_t FindHashEntry(const std::vector<HashEntry>& table, const NameHashes& hashes, std::uint16_t locale,
                           std::uint8_t platform);
// The same for a name not hashed yet.
std::int64_t FindHashEntry(const std::vector<HashEntry>& table, const char* name, std::uint16_t locale,
                           std::uint8_t platform);
// Stores a new entry for `name` in the first empty or deleted slot of its probe sequence. False when the
// table is full or empty.
bool InsertHashEntry(std::vector<HashEntry>& table, const char* name, std::uint16_t locale, std::uint8_t platform,
                     std::uint32_t blockIndex);

std::vector<HashEntry> DecodeHashEntries(const std::uint8_t* bytes, std::size_t count);
std::vector<std::uint8_t> EncodeHashEntries(const std::vector<HashEntry>& entries);

// Block table records hold offsets relative to the archive start; `archiveStart` and the hi-block words
// (bits 32-47 of each offset, may be null) make them absolute.
std::vector<BlockEntry> DecodeBlockEntries(const std::uint8_t* bytes, std::size_t count, std::uint64_t archiveStart,
                                           const std::uint16_t* hiBlockWords);
// The 16-byte records of the entries; *needsHiBlock tells whether some relative offset needs more than 32
// bits, and hiBlockWords (when not null) receives bits 32-47 of every relative offset.
std::vector<std::uint8_t> EncodeBlockEntries(const std::vector<BlockEntry>& entries, std::uint64_t archiveStart,
                                             bool* needsHiBlock, std::vector<std::uint16_t>* hiBlockWords);

// Turns a stored table (enciphered, and compressed when its length differs from `plainLength`) back into
// `plainLength` plain bytes. False when the stored bytes are empty, longer than the plain length, expand
// beyond MaxTableExpansion, or do not decompress to exactly the plain length. `stored` is deciphered in
// place.
bool DecodeStoredTable(std::vector<std::uint8_t>& stored, std::uint32_t key, std::size_t plainLength,
                       std::vector<std::uint8_t>* plain);
// The reverse: optionally compressed with the compression dispatcher (zlib) when that makes it shorter,
// then enciphered. False when compression failed.
bool EncodeStoredTable(const std::vector<std::uint8_t>& plain, std::uint32_t key, bool compress,
                       std::vector<std::uint8_t>* stored);

// --- Bit-packed arrays ---------------------------------------------------------------------------------

// Bit i is bit (i mod 8) of byte (i / 8); a field of width w at position p is read and written least
// significant bit first. Reads and writes that would run past the array fail.
class BitArray {
 public:
  BitArray() = default;
  // `bitCount` bits, every byte set to `fill`.
  BitArray(std::uint64_t bitCount, std::uint8_t fill);
  // Adopts stored bytes holding at least `bitCount` bits.
  BitArray(std::vector<std::uint8_t> bytes, std::uint64_t bitCount);

  std::uint64_t BitCount() const { return bitCount_; }
  const std::vector<std::uint8_t>& Bytes() const { return bytes_; }

  // width 0 reads 0 and always succeeds; width above 64 fails.
  bool Read(std::uint64_t position, std::uint32_t width, std::uint64_t* value) const;
  bool Write(std::uint64_t position, std::uint32_t width, std::uint64_t value);

 private:
  std::vector<std::uint8_t> bytes_;
  std::uint64_t bitCount_ = 0;
};

// Little-endian loads and stores shared by the table code.
inline std::uint16_t Load16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
inline std::uint32_t Load32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}
inline std::uint64_t Load64(const std::uint8_t* p) { return Load32(p) | std::uint64_t{Load32(p + 4)} << 32; }
inline void Store16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
inline void Store32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline void Store64(std::uint8_t* p, std::uint64_t v) {
  Store32(p, static_cast<std::uint32_t>(v));
  Store32(p + 4, static_cast<std::uint32_t>(v >> 32));
}

}  // namespace System_Vardo
