/*
 * Packs block entries into bit-wide columns (the BET) and finds them by name hash through an
 * open-addressed table (the HET), and turns both into bytes and back. A HET slot holds an 8-bit
 * tag and a block index, while the rest of the hash lies in the BET under that index, so a lookup
 * needs both tables. BuildBetTable runs first because its entry count sizes the HET; BuildHetTable
 * then fills in the BET's name hashes, so SaveBetTable has to come after it. The parsers replace
 * the caller's table only once their checks pass, and an outer header with signature and size
 * wraps the saved bytes.
 */
#include "Source/Packages/vardo/internal/HetBetTables.h"

#include <algorithm>
#include <cstring>

#include "Source/Packages/vardo/internal/NameHash.h"
#include "Source/System/String/String.h"

namespace System_Vardo {
namespace {

constexpr std::uint32_t TableVersion = 1;

// Rounds up to whole bytes: five entries of 31 bits are 155 bits and take 20 bytes.
std::uint64_t ByteLength(std::uint64_t bits) { return (bits + 7) / 8; }

// The width test comes first because shifting a 64-bit value by 64 is undefined in C++. Width 0
// accepts only the value 0.
bool FitsWidth(std::uint64_t value, std::uint32_t width) { return width >= 64 || (value >> width) == 0; }

std::uint64_t WidthMask(std::uint32_t width) {
  return width >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << width) - 1;
}

// The slot walk shared by lookup and insertion.
struct HetProbe {
  // The top eight bits of the hash. Its highest bit is forced on, so a tag is at least 0x80 and
  // cannot be mistaken for the 0 of an empty slot.
  std::uint64_t tag;
  // Where the walk starts; callers step on from here and wrap at the slot count.
  std::uint64_t slot;
  // The hash bits below the tag, compared with what the BET stores for the block.
  std::uint64_t betPart;
};

// Needs a slot count above zero, which both callers check first. With a 16-bit hash width and six
// slots, a hash ending in 0x1234 becomes 0x9234: tag 0x92, BET part 0x34, and 37428 % 6 gives slot
// 0.
HetProbe StartProbe(const HetTable& het, std::uint64_t nameHash) {
  std::uint64_t h = (nameHash & het.mask) | het.top;
  return HetProbe{h >> (het.hashWidth - 8), h % het.slotCount, h & (het.mask >> 8)};
}

// The stored name hash of block `index` equals the probe's part.
bool NameHashMatches(const BetTable& bet, std::uint64_t index, std::uint64_t betPart) {
  std::uint64_t stored = 0;
  // The bound on the index matters because it may come from a parsed HET, where it can be any
  // number that fits the index width.
  return index < bet.entryCount && bet.nameHashes.Read(index * bet.nameHashTotalBits, bet.nameHashWidth, &stored) &&
         stored == betPart;
}

bool IsSpecialName(const std::string& name) {
  for (const char* special : {SignatureName, ListfileName, AttributesName}) {
    if (Kestrune::String::EqualsNoCase(name.c_str(), special)) return true;
  }
  return false;
}

// Sizes the optional columns from openFlags, zero-filled. For all but the markers, an empty vector
// is how ReadBetEntry and WriteBetEntry know that the column is not kept, so entryCount and
// openFlags must be set before this call.
void AllocateAttributeVectors(BetTable& table) {
  std::size_t n = table.entryCount;
  if (table.openFlags & BetKeepCRC32) table.crc32s.assign(n, 0);
  if (table.openFlags & BetKeepMD5) table.md5s.assign(n, {});
  if (table.openFlags & BetKeepFileTime) table.fileTimes.assign(n, 0);
  // One bit per entry, so ten entries take two bytes.
  if (table.openFlags & BetKeepDeltaFlags) table.deltaFlags.assign((n + 7) / 8, 0);
  table.hasMarkers = (table.openFlags & BetMarkerColumn) != 0;
  table.markers = table.hasMarkers ? BitArray(n, 0) : BitArray();
}

}  // namespace

// Counts the bits up to the highest one set: 0 gives 0, 255 gives 8 and 256 gives 9. A column
// whose values are all zero therefore takes no room in an entry.
std::uint32_t BitLength(std::uint64_t value) {
  std::uint32_t length = 0;
  while (value != 0) {
    ++length;
    value >>= 1;
  }
  return length;
}

// --- BET ------------------------------------------------------------------------------------------------

BetTable BuildBetTable(const std::vector<BlockEntry>& blocks, std::uint32_t openFlags) {
  BetTable table;
  table.entryCount = static_cast<std::uint32_t>(blocks.size());
  table.openFlags = openFlags;
  std::uint64_t largestOffset = 0, largestStored = 0, largestFile = 0;
  for (const BlockEntry& block : blocks) {
    largestOffset = std::max(largestOffset, block.offset);
    largestStored = std::max(largestStored, block.storedSize);
    largestFile = std::max(largestFile, block.fileSize);
    // Flag words are kept once each in order of first appearance, and the entries hold only the
    // position in this list.
    if (std::find(table.flagWords.begin(), table.flagWords.end(), block.flags) == table.flagWords.end()) {
      table.flagWords.push_back(block.flags);
    }
  }
  table.widths[BetTable::Offset] = BitLength(largestOffset);
  table.widths[BetTable::FileSize] = BitLength(largestFile);
  table.widths[BetTable::StoredSize] = BitLength(largestStored);
  // With one flag word there is nothing to choose, so the index takes no bits. The width comes
  // from the count, not from the highest index: two words give 2 bits although index 1 would fit
  // in one.
  table.widths[BetTable::FlagIndex] = table.flagWords.size() >= 2 ? BitLength(table.flagWords.size()) : 0;
  table.widths[BetTable::Fifth] = 0;
  // Each field starts where the one before it ends. Widths of 15, 9 and 7 bits with a single flag
  // word give positions 0, 15 and 24 and an entry of 31 bits.
  std::uint32_t position = 0;
  for (int field = 0; field < BetTable::FieldCount; ++field) {
    table.positions[field] = position;
    position += table.widths[field];
  }
  table.bitsPerEntry = position;
  table.entries = BitArray(std::uint64_t{table.entryCount} * table.bitsPerEntry, 0);
  // Must precede the loop below, because WriteBetEntry skips columns that have not been allocated.
  AllocateAttributeVectors(table);
  for (std::uint32_t i = 0; i < table.entryCount; ++i) {
    // Every flag word is in the list and every value fits its width by construction.
    WriteBetEntry(table, i, blocks[i]);
  }
  return table;
}

// Unpacks one entry by adding each field's position to the entry's first bit. It returns false for
// an index past the end, a table without flag words or a flag index outside the list; by then the
// caller's entry has already been reset.
bool ReadBetEntry(const BetTable& table, std::uint32_t index, BlockEntry* entry) {
  *entry = BlockEntry{};
  if (index >= table.entryCount || table.flagWords.empty()) return false;
  std::uint64_t base = std::uint64_t{index} * table.bitsPerEntry;
  std::uint64_t flagIndex = 0;
  if (!table.entries.Read(base + table.positions[BetTable::Offset], table.widths[BetTable::Offset], &entry->offset) ||
      !table.entries.Read(base + table.positions[BetTable::FileSize], table.widths[BetTable::FileSize],
                          &entry->fileSize) ||
      !table.entries.Read(base + table.positions[BetTable::StoredSize], table.widths[BetTable::StoredSize],
                          &entry->storedSize)) {
    return false;
  }
  // A table with a single flag word skips the read and uses index 0, whatever width the field has.
  if (table.flagWords.size() > 1 && (!table.entries.Read(base + table.positions[BetTable::FlagIndex],
                                                         table.widths[BetTable::FlagIndex], &flagIndex) ||
                                     flagIndex >= table.flagWords.size())) {
    return false;
  }
  entry->flags = table.flagWords[static_cast<std::size_t>(flagIndex)];
  std::uint64_t marker = 0;
  if (table.hasMarkers && table.markers.Read(index, 1, &marker)) entry->marker = static_cast<std::uint8_t>(marker);
  if (!table.crc32s.empty()) entry->crc32 = table.crc32s[index];
  if (!table.md5s.empty()) std::memcpy(entry->md5, table.md5s[index].data(), MD5Size);
  if (!table.fileTimes.empty()) entry->timeStamp = table.fileTimes[index];
  // Bits run from the highest down: entry 10 is in byte 1, shifted right by 5, which is the mask
  // 0x20 that WriteBetEntry computes.
  if (!table.deltaFlags.empty()) entry->deltaFlag = (table.deltaFlags[index / 8] >> (7 - index % 8)) & 1;
  return true;
}

// Stores an entry within the layout that is already fixed: the flags must match a listed word
// exactly and each value must fit its column. Attribute values are written only for the columns
// the table keeps.
bool WriteBetEntry(BetTable& table, std::uint32_t index, const BlockEntry& entry) {
  if (index >= table.entryCount) return false;
  auto found = std::find(table.flagWords.begin(), table.flagWords.end(), entry.flags);
  if (found == table.flagWords.end()) return false;
  // The order has to match the field numbering, since the loop below uses one index for values,
  // positions and widths.
  std::uint64_t values[BetTable::FieldCount] = {entry.offset, entry.fileSize, entry.storedSize,
                                                static_cast<std::uint64_t>(found - table.flagWords.begin()), 0};
  std::uint64_t base = std::uint64_t{index} * table.bitsPerEntry;
  for (int field = 0; field < BetTable::FieldCount; ++field) {
    if (field == BetTable::FlagIndex && table.flagWords.size() < 2) continue;
    if (!FitsWidth(values[field], table.widths[field]) ||
        !table.entries.Write(base + table.positions[field], table.widths[field], values[field])) {
      return false;
    }
  }
  if (table.hasMarkers) table.markers.Write(index, 1, entry.marker & 1);
  if (!table.crc32s.empty()) table.crc32s[index] = entry.crc32;
  if (!table.md5s.empty()) std::memcpy(table.md5s[index].data(), entry.md5, MD5Size);
  if (!table.fileTimes.empty()) table.fileTimes[index] = entry.timeStamp;
  if (!table.deltaFlags.empty()) {
    std::uint8_t bit = static_cast<std::uint8_t>(0x80 >> (index % 8));
    table.deltaFlags[index / 8] = static_cast<std::uint8_t>(entry.deltaFlag ? table.deltaFlags[index / 8] | bit
                                                                            : table.deltaFlags[index / 8] & ~bit);
  }
  return true;
}

// Lays out the header, the flag words, the packed entries and the name hashes, in that order. The
// CRC, MD5, time, delta and marker columns are not part of these bytes; parsing allocates them
// again as zeros.
std::vector<std::uint8_t> SaveBetTable(const BetTable& table) {
  std::uint64_t entryBytes = ByteLength(std::uint64_t{table.entryCount} * table.bitsPerEntry);
  std::uint64_t nameHashBytes = ByteLength(std::uint64_t{table.entryCount} * table.nameHashTotalBits);
  std::uint64_t size = BetDataHeaderSize + 4 * table.flagWords.size() + entryBytes + nameHashBytes;
  std::vector<std::uint8_t> data(static_cast<std::size_t>(size), 0);
  std::uint8_t* p = data.data();
  Store32(p + 0, static_cast<std::uint32_t>(size));
  Store32(p + 4, table.entryCount);
  Store32(p + 8, table.openFlags);
  Store32(p + 12, table.bitsPerEntry);
  for (int field = 0; field < BetTable::FieldCount; ++field) {
    Store32(p + 16 + 4 * field, table.positions[field]);
    Store32(p + 36 + 4 * field, table.widths[field]);
  }
  Store32(p + 56, table.nameHashTotalBits);
  Store32(p + 60, table.nameHashExtraBits);
  Store32(p + 64, table.nameHashWidth);
  Store32(p + 68, static_cast<std::uint32_t>(nameHashBytes));
  Store32(p + 72, static_cast<std::uint32_t>(table.flagWords.size()));
  p += BetDataHeaderSize;
  for (std::uint32_t word : table.flagWords) {
    Store32(p, word);
    p += 4;
  }
  // The minimum keeps the copy within the bit array when it holds fewer bytes than the layout
  // calls for; the rest stays zero from the vector's construction.
  std::copy_n(table.entries.Bytes().begin(), std::min<std::uint64_t>(entryBytes, table.entries.Bytes().size()), p);
  p += entryBytes;
  std::copy_n(table.nameHashes.Bytes().begin(), std::min<std::uint64_t>(nameHashBytes, table.nameHashes.Bytes().size()),
              p);
  return data;
}

// Reads the layout SaveBetTable writes, building a local table so that a failed parse leaves the
// caller's as it was. The open flags come from the argument, not from the word stored at offset 8.
bool ParseBetTable(const std::uint8_t* data, std::size_t length, std::uint32_t openFlags, BetTable* out) {
  if (length < BetDataHeaderSize) return false;
  std::uint64_t dataSize = Load32(data);
  if (dataSize < BetDataHeaderSize || dataSize > length) return false;
  BetTable table;
  table.entryCount = Load32(data + 4);
  table.openFlags = openFlags;
  table.bitsPerEntry = Load32(data + 12);
  for (int field = 0; field < BetTable::FieldCount; ++field) {
    table.positions[field] = Load32(data + 16 + 4 * field);
    table.widths[field] = Load32(data + 36 + 4 * field);
  }
  table.nameHashTotalBits = Load32(data + 56);
  table.nameHashExtraBits = Load32(data + 60);
  table.nameHashWidth = Load32(data + 64);
  std::uint64_t nameHashBytes = Load32(data + 68);
  std::uint64_t flagCount = Load32(data + 72);
  // The cap on entries is needed besides the length checks: entries of zero bits take no bytes,
  // yet the attribute columns are allocated by entry count.
  if (table.entryCount > MaxTableEntries || flagCount > MaxTableEntries) return false;
  if (flagCount == 0 && table.entryCount != 0) return false;
  // Each field must lie inside its entry, otherwise a read would take bits of the next entry.
  for (int field = BetTable::Offset; field <= BetTable::FlagIndex; ++field) {
    if (table.widths[field] > 64 || std::uint64_t{table.positions[field]} + table.widths[field] > table.bitsPerEntry) {
      return false;
    }
  }
  if (table.widths[BetTable::FlagIndex] > 32) return false;
  if (table.nameHashWidth > 64 || table.nameHashWidth > table.nameHashTotalBits) return false;
  std::uint64_t entryBytes = ByteLength(std::uint64_t{table.entryCount} * table.bitsPerEntry);
  if (nameHashBytes != ByteLength(std::uint64_t{table.entryCount} * table.nameHashTotalBits)) return false;
  std::uint64_t flagsEnd = BetDataHeaderSize + 4 * flagCount;
  // Checked before anything is copied, so the flag words and both arrays lie within the declared
  // size, which is itself no larger than the input.
  if (flagsEnd + entryBytes + nameHashBytes > dataSize) return false;
  for (std::uint64_t i = 0; i < flagCount; ++i) table.flagWords.push_back(Load32(data + BetDataHeaderSize + 4 * i));
  const std::uint8_t* entries = data + flagsEnd;
  table.entries = BitArray(std::vector<std::uint8_t>(entries, entries + entryBytes),
                           std::uint64_t{table.entryCount} * table.bitsPerEntry);
  const std::uint8_t* hashes = entries + entryBytes;
  table.nameHashes = BitArray(std::vector<std::uint8_t>(hashes, hashes + nameHashBytes),
                              std::uint64_t{table.entryCount} * table.nameHashTotalBits);
  AllocateAttributeVectors(table);
  *out = std::move(table);
  return true;
}

// --- HET ------------------------------------------------------------------------------------------------

HetTable CreateHetTable(std::uint32_t entryCount, std::uint32_t hashWidth) {
  HetTable table;
  table.entryCount = entryCount;
  table.slotCount = static_cast<std::uint32_t>(std::uint64_t{entryCount} * 100 / 75);
  // Below 8 bits there would be no full tag to take from the top of the hash.
  table.hashWidth = std::clamp<std::uint32_t>(hashWidth, 8, 64);
  table.mask = WidthMask(table.hashWidth);
  table.top = std::uint64_t{1} << (table.hashWidth - 1);
  table.indexBits = std::max<std::uint32_t>(1, BitLength(entryCount));
  table.bitsPerSlot = table.indexBits;
  table.tags.assign(table.slotCount, 0);
  // Unused indexes are all ones. That is never a valid block, because the index has enough bits
  // for the entry count itself: four entries use 3 bits, and 7 is out of range.
  table.index = BitArray(std::uint64_t{table.slotCount} * table.bitsPerSlot, 0xFF);
  return table;
}

// Walks from the start slot until an empty tag ends the chain. Eight bits of tag can agree by
// chance, so a match counts only if the BET holds the remaining hash bits for that block;
// otherwise the walk goes on. Returns the block index, or -1.
std::int64_t HetLookup(const HetTable& het, const BetTable& bet, std::uint64_t nameHash) {
  if (het.slotCount == 0) return -1;
  HetProbe probe = StartProbe(het, nameHash);
  std::uint64_t slot = probe.slot;
  // The step count ends the walk when the table is full and has no empty tag to stop at.
  for (std::uint32_t step = 0; step < het.slotCount; ++step) {
    std::uint8_t tag = het.tags[static_cast<std::size_t>(slot)];
    if (tag == 0) break;
    std::uint64_t blockIndex = 0;
    if (tag == probe.tag && het.index.Read(slot * het.bitsPerSlot, het.indexBits, &blockIndex) &&
        NameHashMatches(bet, blockIndex, probe.betPart)) {
      return static_cast<std::int64_t>(blockIndex);
    }
    slot = (slot + 1) % het.slotCount;
  }
  return -1;
}

bool HetInsert(HetTable& het, BetTable& bet, std::uint64_t nameHash, std::uint32_t blockIndex) {
  // These checks and the width check on the hash part come before any write, so an insert refused
  // by them changes neither table.
  if (het.slotCount == 0 || blockIndex >= bet.entryCount || !FitsWidth(blockIndex, het.indexBits)) return false;
  HetProbe probe = StartProbe(het, nameHash);
  if (!FitsWidth(probe.betPart, bet.nameHashWidth)) return false;
  std::uint64_t slot = probe.slot;
  for (std::uint32_t step = 0; step < het.slotCount; ++step) {
    std::uint8_t& tag = het.tags[static_cast<std::size_t>(slot)];
    if (tag == 0) {
      tag = static_cast<std::uint8_t>(probe.tag);
      return het.index.Write(slot * het.bitsPerSlot, het.indexBits, blockIndex) &&
             bet.nameHashes.Write(std::uint64_t{blockIndex} * bet.nameHashTotalBits, bet.nameHashWidth, probe.betPart);
    }
    // The same hash already present is a duplicate and is refused, as a lookup would stop at the
    // first one and never reach the second.
    std::uint64_t present = 0;
    if (tag == probe.tag && het.index.Read(slot * het.bitsPerSlot, het.indexBits, &present) &&
        NameHashMatches(bet, present, probe.betPart)) {
      return false;
    }
    slot = (slot + 1) % het.slotCount;
  }
  return false;
}

std::optional<HetTable> BuildHetTable(const std::vector<std::string>& names, const std::vector<HashEntry>& hashTable,
                                      std::uint16_t locale, std::uint8_t platform, BetTable& bet) {
  // The 64-bit hash leaves 56 bits once the tag is taken. The old name hashes are dropped here, so
  // a build that fails later still leaves the BET changed.
  bet.nameHashTotalBits = 56;
  bet.nameHashExtraBits = 0;
  bet.nameHashWidth = 56;
  bet.nameHashes = BitArray(std::uint64_t{bet.entryCount} * 56, 0);
  HetTable het = CreateHetTable(bet.entryCount, 64);

  // The special names are added unless listed already in any letter case; adding one twice would
  // fail as a duplicate.
  std::vector<std::string> all = names;
  for (const char* special : {SignatureName, ListfileName, AttributesName}) {
    bool listed = std::any_of(names.begin(), names.end(), [special](const std::string& name) {
      return Kestrune::String::EqualsNoCase(name.c_str(), special);
    });
    if (!listed) all.emplace_back(special);
  }
  for (const std::string& name : all) {
    std::int64_t slot = FindHashEntry(hashTable, name.c_str(), locale, platform);
    // Without a hash table entry there is no block index to store, so an ordinary name ends the
    // build. Special names were added without knowing whether the archive has them, so they may be
    // absent.
    if (slot < 0) {
      if (IsSpecialName(name)) continue;
      return std::nullopt;
    }
    if (!HetInsert(het, bet, HetNameHash(name.c_str()), hashTable[static_cast<std::size_t>(slot)].blockIndex)) {
      return std::nullopt;
    }
  }
  return het;
}

std::vector<std::uint8_t> SaveHetTable(const HetTable& table) {
  std::uint64_t indexBytes = ByteLength(std::uint64_t{table.slotCount} * table.bitsPerSlot);
  std::uint64_t size = HetDataHeaderSize + table.slotCount + indexBytes;
  std::vector<std::uint8_t> data(static_cast<std::size_t>(size), 0);
  std::uint8_t* p = data.data();
  Store32(p + 0, static_cast<std::uint32_t>(size));
  Store32(p + 4, table.entryCount);
  Store32(p + 8, table.slotCount);
  Store32(p + 12, table.hashWidth);
  Store32(p + 16, table.bitsPerSlot);
  Store32(p + 20, table.extraBits);
  Store32(p + 24, table.indexBits);
  Store32(p + 28, static_cast<std::uint32_t>(indexBytes));
  std::copy(table.tags.begin(), table.tags.end(), p + HetDataHeaderSize);
  std::copy_n(table.index.Bytes().begin(), std::min<std::uint64_t>(indexBytes, table.index.Bytes().size()),
              p + HetDataHeaderSize + table.slotCount);
  return data;
}

// Accepts only a tag count that equals the slot count worked out from the entry count, because the
// start slot is the hash modulo that number. Four entries must come with exactly 5 tags.
bool ParseHetTable(const std::uint8_t* data, std::size_t length, HetTable* out) {
  if (length < HetDataHeaderSize) return false;
  std::uint64_t dataSize = Load32(data);
  if (dataSize < HetDataHeaderSize || dataSize > length) return false;
  std::uint32_t entryCount = Load32(data + 4);
  std::uint64_t tagBytes = Load32(data + 8);
  std::uint32_t hashWidth = Load32(data + 12);
  std::uint32_t bitsPerSlot = Load32(data + 16);
  std::uint32_t indexBits = Load32(data + 24);
  std::uint64_t indexBytes = Load32(data + 28);
  if (entryCount > MaxTableEntries || hashWidth < 8 || hashWidth > 64) return false;
  if (indexBits > 32 || indexBits > bitsPerSlot || bitsPerSlot > 64) return false;
  // Allocates by entry count before the array lengths are compared, so the cap above is what
  // bounds the memory used here.
  HetTable table = CreateHetTable(entryCount, hashWidth);
  if (tagBytes != table.slotCount || indexBytes != ByteLength(std::uint64_t{table.slotCount} * bitsPerSlot)) {
    return false;
  }
  if (HetDataHeaderSize + tagBytes + indexBytes > dataSize) return false;
  // The stored widths replace the computed ones: slots are spaced by bitsPerSlot, of which
  // indexBits are read as the index.
  table.bitsPerSlot = bitsPerSlot;
  table.indexBits = indexBits;
  table.extraBits = Load32(data + 20);
  const std::uint8_t* tags = data + HetDataHeaderSize;
  table.tags.assign(tags, tags + tagBytes);
  table.index = BitArray(std::vector<std::uint8_t>(tags + tagBytes, tags + tagBytes + indexBytes),
                         std::uint64_t{table.slotCount} * bitsPerSlot);
  *out = std::move(table);
  return true;
}

// --- Stored form ------------------------------------------------------------------------------------------

bool EncodeHetBetTable(std::uint32_t signature, const std::vector<std::uint8_t>& data, std::uint32_t key, bool compress,
                       std::vector<std::uint8_t>* stored) {
  std::vector<std::uint8_t> body;
  if (!EncodeStoredTable(data, key, compress, &body)) return false;
  stored->assign(HetBetTableHeaderSize, 0);
  Store32(stored->data(), signature);
  Store32(stored->data() + 4, TableVersion);
  Store32(stored->data() + 8, static_cast<std::uint32_t>(data.size()));
  stored->insert(stored->end(), body.begin(), body.end());
  return true;
}

bool DecodeHetBetTable(std::uint32_t signature, std::vector<std::uint8_t>& stored, std::uint32_t key,
                       std::vector<std::uint8_t>* data, bool* wasCompressed) {
  if (stored.size() < HetBetTableHeaderSize || Load32(stored.data()) != signature) return false;
  std::uint64_t dataSize = Load32(stored.data() + 8);
  // Decoding works on a copy of the body, so the caller's stored bytes stay as they are.
  // Compression is inferred from the lengths: a body exactly as long as the declared size counts
  // as plain.
  std::vector<std::uint8_t> body(stored.begin() + HetBetTableHeaderSize, stored.end());
  *wasCompressed = dataSize != body.size();
  return DecodeStoredTable(body, key, static_cast<std::size_t>(dataSize), data);
}

}  // namespace System_Vardo
