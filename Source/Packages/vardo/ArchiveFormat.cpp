/*
 * Converts archive headers, hash and block tables and bit-packed fields between their stored bytes
 * and the structures used in memory. A header found in a file goes through ParseArchiveHeader and
 * then CheckArchiveHeader, which also derives what older versions lack; the table sizes can be
 * worked out only after that. Table bytes are deciphered and expanded first and split into entries
 * second, and writing runs the same steps backwards. The functions share no state, so each pair of
 * reader and writer must agree on the byte offsets, and lookup and insertion must agree on the
 * probe order.
 */
#include "Source/Packages/vardo/ArchiveFormat.h"

#include <algorithm>
#include <cstring>

#include "Source/Packages/vardo/internal/NameHash.h"
#include "Source/System/Compression/Compression.h"
#include "Source/System/Hash/MD5.h"
#include "Source/System/String/String.h"

namespace System_Vardo {

bool IsSpecialFileName(const char* name) {
  return std::any_of(std::begin(SpecialFileNames), std::end(SpecialFileNames),
                     [name](const char* special) { return Kestrune::String::EqualsNoCase(name, special); });
}

// The offset is kept in 48 bits: 0x123456789A becomes low 0x3456789A and high 0x0012. Bits 48 and
// up are dropped.
void ArchiveHeader::SetHashTableOffset(std::uint64_t offset) {
  hashTableOffsetLow = static_cast<std::uint32_t>(offset);
  hashTableOffsetHigh = static_cast<std::uint16_t>(offset >> 32);
}

void ArchiveHeader::SetBlockTableOffset(std::uint64_t offset) {
  blockTableOffsetLow = static_cast<std::uint32_t>(offset);
  blockTableOffsetHigh = static_cast<std::uint16_t>(offset >> 32);
}

// Fields are loaded one by one because the image is packed: archiveSize64 sits at byte 44, where a
// compiler would normally pad the structure to a multiple of 8, so copying the bytes over the
// structure would shift the later fields.
ArchiveHeader ParseArchiveHeader(const std::uint8_t (&image)[ArchiveHeaderImageSize]) {
  const std::uint8_t* p = image;
  ArchiveHeader h{};
  h.magic = Load32(p + 0);
  h.headerSize = Load32(p + 4);
  h.archiveSize32 = Load32(p + 8);
  h.version = Load16(p + 12);
  h.sectorSizeShift = Load16(p + 14);
  h.hashTableOffsetLow = Load32(p + 16);
  h.blockTableOffsetLow = Load32(p + 20);
  h.hashCount = Load32(p + 24);
  h.blockCount = Load32(p + 28);
  h.hiBlockTableOffset = Load64(p + 32);
  h.hashTableOffsetHigh = Load16(p + 40);
  h.blockTableOffsetHigh = Load16(p + 42);
  h.archiveSize64 = Load64(p + 44);
  h.betTableOffset = Load64(p + 52);
  h.hetTableOffset = Load64(p + 60);
  h.hashTableStoredSize = Load64(p + 68);
  h.blockTableStoredSize = Load64(p + 76);
  h.hiBlockTableSize = Load64(p + 84);
  h.hetTableStoredSize = Load64(p + 92);
  h.betTableStoredSize = Load64(p + 100);
  h.md5ChunkSize = Load32(p + 108);
  std::memcpy(h.blockTableMD5, p + 112, MD5Size);
  std::memcpy(h.hashTableMD5, p + 128, MD5Size);
  std::memcpy(h.hiBlockTableMD5, p + 144, MD5Size);
  std::memcpy(h.betTableMD5, p + 160, MD5Size);
  std::memcpy(h.hetTableMD5, p + 176, MD5Size);
  std::memcpy(h.headerMD5, p + 192, MD5Size);
  return h;
}

// The offsets must mirror ParseArchiveHeader; a field moved in one and not in the other corrupts
// the header on the next load.
void StoreArchiveHeader(const ArchiveHeader& h, std::uint8_t (&image)[ArchiveHeaderImageSize]) {
  std::uint8_t* p = image;
  Store32(p + 0, h.magic);
  Store32(p + 4, h.headerSize);
  Store32(p + 8, h.archiveSize32);
  Store16(p + 12, h.version);
  Store16(p + 14, h.sectorSizeShift);
  Store32(p + 16, h.hashTableOffsetLow);
  Store32(p + 20, h.blockTableOffsetLow);
  Store32(p + 24, h.hashCount);
  Store32(p + 28, h.blockCount);
  Store64(p + 32, h.hiBlockTableOffset);
  Store16(p + 40, h.hashTableOffsetHigh);
  Store16(p + 42, h.blockTableOffsetHigh);
  Store64(p + 44, h.archiveSize64);
  Store64(p + 52, h.betTableOffset);
  Store64(p + 60, h.hetTableOffset);
  Store64(p + 68, h.hashTableStoredSize);
  Store64(p + 76, h.blockTableStoredSize);
  Store64(p + 84, h.hiBlockTableSize);
  Store64(p + 92, h.hetTableStoredSize);
  Store64(p + 100, h.betTableStoredSize);
  Store32(p + 108, h.md5ChunkSize);
  std::memcpy(p + 112, h.blockTableMD5, MD5Size);
  std::memcpy(p + 128, h.hashTableMD5, MD5Size);
  std::memcpy(p + 144, h.hiBlockTableMD5, MD5Size);
  std::memcpy(p + 160, h.betTableMD5, MD5Size);
  std::memcpy(p + 176, h.hetTableMD5, MD5Size);
  std::memcpy(p + 192, h.headerMD5, MD5Size);
}

// Each size ends behind the last field the version has: blockCount at 32, blockTableOffsetHigh at
// 44, hetTableOffset at 68.
std::uint32_t HeaderSizeForWriting(std::uint16_t version) {
  switch (version) {
    case 0: return 32;
    case 1: return 44;
    case 2: return 68;
    // Every later version keeps the full header (its MD5 covers 192 bytes): a shorter one would not load.
    default: return 208;
  }
}

std::uint32_t PrepareHeaderForWriting(ArchiveHeader& header, std::uint8_t (&image)[ArchiveHeaderImageSize]) {
  // Magic and size have to be set before the image is stored, since both lie in the 192 bytes the
  // digest covers.
  header.magic = ArchiveHeaderMagic;
  header.headerSize = HeaderSizeForWriting(header.version);
  StoreArchiveHeader(header, image);
  // The digest goes into the structure and the image alike. For version 2 it lies beyond the 68
  // bytes returned as the size to write.
  if (header.version > 1) {
    Kestrune::Hash::MD5Digest(192, image, header.headerMD5);
    std::memcpy(image + 192, header.headerMD5, MD5Size);
  }
  return header.headerSize;
}

bool ParseUserDataHeader(const std::uint8_t* bytes, std::size_t length, UserDataHeader* header) {
  // The length is tested first so that a short buffer is not read; on failure *header is left
  // untouched.
  if (length < UserDataHeaderSize || Load32(bytes) != UserDataHeaderMagic) return false;
  header->magic = UserDataHeaderMagic;
  header->userDataSize = Load32(bytes + 4);
  header->headerDistance = Load32(bytes + 8);
  return true;
}

void StoreUserDataHeader(const UserDataHeader& header, std::uint8_t (&bytes)[UserDataHeaderSize]) {
  Store32(bytes, header.magic);
  Store32(bytes + 4, header.userDataSize);
  Store32(bytes + 8, header.headerDistance);
}

// This says something only about headers of the full 208 bytes; behind a shorter header, bytes 192
// to 207 are whatever follows it in the file.
bool HeaderMD5Matches(const std::uint8_t (&image)[ArchiveHeaderImageSize]) {
  std::uint8_t digest[MD5Size];
  Kestrune::Hash::MD5Digest(192, image, digest);
  return Kestrune::Hash::MD5Equal(digest, image + 192);
}

void CompleteOlderHeader(ArchiveHeader& h) {
  if (h.version >= 3) return;
  // A version 0 header ends at byte 32, so the hi-block offset and the high offset words were read
  // from foreign bytes. They must be cleared before the table offsets are computed below.
  if (h.version == 0) {
    h.hiBlockTableOffset = 0;
    h.hashTableOffsetHigh = 0;
    h.blockTableOffsetHigh = 0;
  }
  // The image past a short header holds whatever followed it in the file; none of it means anything.
  h.betTableOffset = h.hetTableOffset = 0;
  h.hetTableStoredSize = h.betTableStoredSize = 0;
  // One call clears all six digests, which relies on their being declared next to each other, from
  // blockTableMD5 to headerMD5. A field inserted among them would be wiped too, and the last
  // digest would not be fully cleared.
  std::memset(h.blockTableMD5, 0, MD5Size * 6);
  h.md5ChunkSize = 0;
  std::uint64_t hashOffset = h.HashTableOffset();
  std::uint64_t blockOffset = h.BlockTableOffset();
  // Offsets in the wrong order give 0 here instead of wrapping around; CheckArchiveHeader then
  // refuses such a header.
  h.hashTableStoredSize = blockOffset >= hashOffset ? blockOffset - hashOffset : 0;
  std::uint64_t blockBytes = std::uint64_t{h.blockCount} * BlockTableEntrySize;
  // The hi-block table has 2 bytes per block entry and is taken as the last thing in the archive.
  // The block table fills the gap before it, which is smaller than 16 bytes per entry when the
  // table is compressed.
  if (h.hiBlockTableOffset != 0) {
    h.blockTableStoredSize = h.hiBlockTableOffset >= blockOffset ? h.hiBlockTableOffset - blockOffset : 0;
    h.hiBlockTableSize = 2 * std::uint64_t{h.blockCount};
    h.archiveSize64 = h.hiBlockTableOffset + 2 * std::uint64_t{h.blockCount};
  } else {
    h.blockTableStoredSize = blockBytes;
    h.hiBlockTableSize = 0;
    // The smaller end wins because the block table may be compressed. At offset 1000 with 10
    // entries the plain end is 1160; an archiveSize32 of 1100 gives 1100. ClassicTableStoredSizes
    // then yields 100 stored bytes, whereas blockTableStoredSize keeps the plain 160.
    h.archiveSize64 = std::min(blockOffset + blockBytes, std::uint64_t{h.archiveSize32});
  }
}

bool CheckArchiveHeader(ArchiveHeader& h, std::uint64_t available) {
  if (h.magic != ArchiveHeaderMagic) return false;
  switch (h.version) {
    case 0:
      if (h.headerSize != 32) return false;
      break;
    case 1:
      if (h.headerSize != 44) return false;
      break;
    case 2:
      if (h.headerSize != 44 && h.headerSize != 68) return false;
      // The version is lowered before CompleteOlderHeader runs, so even a 68-byte header loses its
      // HET and BET offsets and is loaded through the classic tables.
      h.version = 1;
      break;
    default:
      if (h.headerSize < ArchiveHeaderImageSize) return false;
      break;
  }
  CompleteOlderHeader(h);
  // With counts of at most 2^22 and table offsets of 48 bits, the sums of offset and table size
  // below cannot overflow 64 bits.
  if (h.hashCount > MaxTableEntries || h.blockCount > MaxTableEntries) return false;
  std::uint64_t hashOffset = h.HashTableOffset();
  std::uint64_t blockOffset = h.BlockTableOffset();
  std::uint64_t hiBlock = h.hiBlockTableOffset;
  if (hashOffset == 0 || hashOffset > available) return false;
  // The hash table may be stored compressed, so the block table may start anywhere from the hash
  // table's start to its plain end. With 16 entries at offset 44 that is 44 to 300.
  if (blockOffset < hashOffset || blockOffset > hashOffset + std::uint64_t{h.hashCount} * HashEntrySize) return false;
  if (blockOffset > available) return false;
  if (hiBlock != 0 && hiBlock < blockOffset) return false;
  if (hiBlock > blockOffset + std::uint64_t{h.blockCount} * BlockTableEntrySize) return false;
  // The first comparison bounds hiBlock, so the addition in the second cannot wrap.
  if (hiBlock > available || hiBlock + 2 * std::uint64_t{h.blockCount} > available) return false;
  // Older headers had this size derived by CompleteOlderHeader, so it is compared with the file
  // only where it was read from the header.
  if (h.version >= 3 && h.archiveSize64 > available) return false;
  return true;
}

// For older headers archiveSize64 must already be derived, so CompleteOlderHeader has to run
// first. The outputs are not written when the result is false.
bool ClassicTableStoredSizes(const ArchiveHeader& h, std::uint64_t* hashTableSize, std::uint64_t* blockTableSize) {
  std::uint64_t hashOffset = h.HashTableOffset();
  std::uint64_t blockOffset = h.BlockTableOffset();
  std::uint64_t blockEnd = h.hiBlockTableOffset != 0 ? h.hiBlockTableOffset : h.archiveSize64;
  if (blockOffset < hashOffset || blockEnd < blockOffset) return false;
  *hashTableSize = blockOffset - hashOffset;
  *blockTableSize = blockEnd - blockOffset;
  return true;
}

// For example, 10000 bytes in chunks of 4096 make 3 chunks, the last one partial, and give 10048.
// The early return also avoids dividing by a chunk size of 0.
std::uint64_t StoredSizeWithMD5Chunks(std::uint64_t size, std::uint32_t md5ChunkSize) {
  if (size == 0 || md5ChunkSize == 0) return size;
  return size + MD5Size * ((size + md5ChunkSize - 1) / md5ChunkSize);
}

std::int64_t FindHashEntry(const std::vector<HashEntry>& table, const char* name, std::uint16_t locale,
                           std::uint8_t platform) {
  return FindHashEntry(table, HashNameForLookup(name), locale, platform);
}

std::int64_t FindHashEntry(const std::vector<HashEntry>& table, const NameHashes& hashes, std::uint16_t locale,
                           std::uint8_t platform) {
  if (table.empty()) return -1;
  std::size_t count = table.size();
  // The mask reaches every slot only when the table size is a power of two; with 12 slots the mask
  // 11 would never give 4 to 7 as a home slot.
  std::size_t home = hashes.homeSlot & (count - 1);
  const std::uint32_t check1 = hashes.check1;
  const std::uint32_t check2 = hashes.check2;
  std::int64_t fallback = -1;
  std::size_t slot = home;
  do {
    const HashEntry& entry = table[slot];
    // An empty slot proves the name is not further on, because InsertHashEntry would have used
    // that slot. Deleted slots prove nothing, so the probe goes past them.
    if (entry.blockIndex == HashEntryEmpty) break;
    if (entry.check1 == check1 && entry.check2 == check2 && entry.blockIndex != HashEntryDeleted) {
      if (entry.locale == locale && entry.platform == platform) return static_cast<std::int64_t>(slot);
      // When locale 0x409 and platform 0 are asked for, a 0x409/0 entry has already returned
      // above, a 0/0 entry is kept as the fallback, and a 0x407/0 entry is ignored. The search
      // goes on, as an exact match may still follow.
      if ((entry.locale == 0 || entry.locale == locale) && (entry.platform == 0 || entry.platform == platform)) {
        fallback = static_cast<std::int64_t>(slot);
      }
    }
    slot = slot + 1 == count ? 0 : slot + 1;
  } while (slot != home);
  return fallback;
}

// No check is made for an entry that already exists. A second insert of the same name, locale and
// platform leaves two entries, and FindHashEntry returns whichever comes first in probe order, so
// callers that want to replace one must look it up beforehand.
bool InsertHashEntry(std::vector<HashEntry>& table, const char* name, std::uint16_t locale, std::uint8_t platform,
                     std::uint32_t blockIndex) {
  if (table.empty()) return false;
  std::size_t count = table.size();
  std::size_t home = HashName(name, HashTypeHomeSlot) & (count - 1);
  std::size_t slot = home;
  do {
    HashEntry& entry = table[slot];
    // Reusing a deleted slot keeps the probe sequence unbroken, so entries stored behind it are
    // still found.
    if (entry.blockIndex == HashEntryEmpty || entry.blockIndex == HashEntryDeleted) {
      entry =
          HashEntry{HashName(name, HashTypeCheck1), HashName(name, HashTypeCheck2), locale, platform, 0, blockIndex};
      return true;
    }
    slot = (slot + 1) % count;
  } while (slot != home);
  return false;
}

// `bytes` must hold count * 16 bytes; the length is not known here and not checked.
std::vector<HashEntry> DecodeHashEntries(const std::uint8_t* bytes, std::size_t count) {
  std::vector<HashEntry> entries(count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t* p = bytes + i * HashEntrySize;
    entries[i] = HashEntry{Load32(p), Load32(p + 4), Load16(p + 8), p[10], p[11], Load32(p + 12)};
  }
  return entries;
}

// The byte positions must match DecodeHashEntries. The reserved byte is carried along, so decoded
// entries encode back to the same bytes.
std::vector<std::uint8_t> EncodeHashEntries(const std::vector<HashEntry>& entries) {
  std::vector<std::uint8_t> bytes(entries.size() * HashEntrySize);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    std::uint8_t* p = bytes.data() + i * HashEntrySize;
    Store32(p, entries[i].check1);
    Store32(p + 4, entries[i].check2);
    Store16(p + 8, entries[i].locale);
    p[10] = entries[i].platform;
    p[11] = entries[i].reserved;
    Store32(p + 12, entries[i].blockIndex);
  }
  return bytes;
}

std::vector<BlockEntry> DecodeBlockEntries(const std::uint8_t* bytes, std::size_t count, std::uint64_t archiveStart,
                                           const std::uint16_t* hiBlockWords) {
  std::vector<BlockEntry> entries(count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t* p = bytes + i * BlockTableEntrySize;
    // A hi-block word of 1 with a low half of 0x200 gives 0x100000200, and an archive start of 512
    // makes that 0x100000400 in the host file.
    std::uint64_t high = hiBlockWords != nullptr ? std::uint64_t{hiBlockWords[i]} << 32 : 0;
    BlockEntry& e = entries[i];
    // Time stamp, checksums and marker start at zero because the 16-byte record does not carry
    // them.
    e = BlockEntry{};
    e.offset = archiveStart + (Load32(p) | high);
    e.storedSize = Load32(p + 4);
    e.fileSize = Load32(p + 8);
    e.flags = Load32(p + 12);
  }
  return entries;
}

std::vector<std::uint8_t> EncodeBlockEntries(const std::vector<BlockEntry>& entries, std::uint64_t archiveStart,
                                             bool* needsHiBlock, std::vector<std::uint16_t>* hiBlockWords) {
  std::vector<std::uint8_t> bytes(entries.size() * BlockTableEntrySize);
  *needsHiBlock = false;
  if (hiBlockWords != nullptr) hiBlockWords->assign(entries.size(), 0);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // Offsets must not lie below archiveStart: the unsigned difference would wrap to a huge value
    // and also set *needsHiBlock.
    std::uint64_t relative = entries[i].offset - archiveStart;
    if ((relative >> 32) != 0) *needsHiBlock = true;
    if (hiBlockWords != nullptr) (*hiBlockWords)[i] = static_cast<std::uint16_t>(relative >> 32);
    std::uint8_t* p = bytes.data() + i * BlockTableEntrySize;
    Store32(p, static_cast<std::uint32_t>(relative));
    Store32(p + 4, static_cast<std::uint32_t>(entries[i].storedSize));
    Store32(p + 8, static_cast<std::uint32_t>(entries[i].fileSize));
    Store32(p + 12, entries[i].flags);
  }
  return bytes;
}

bool DecodeStoredTable(std::vector<std::uint8_t>& stored, std::uint32_t key, std::size_t plainLength,
                       std::vector<std::uint8_t>* plain) {
  // An empty table is valid when nothing is expected: both lengths are 0, and the equal-length
  // case below returns an empty result.
  if (stored.size() > plainLength || (stored.empty() && plainLength != 0)) return false;
  // The cap is 2^22 * 16 * 4 = 2^28 bytes, so the lengths also fit the 32-bit casts below.
  if (plainLength > std::uint64_t{MaxTableEntries} * HashEntrySize * 4) return false;
  // Deciphering comes first because EncodeStoredTable enciphers last. It changes `stored` even if
  // a later step fails, so the same buffer cannot be passed in again.
  DecryptBlock(key, stored.data(), stored.size());
  // The length is the only sign of compression; no flag is stored with the table.
  if (stored.size() == plainLength) {
    *plain = stored;
    return true;
  }
  // Tested before the allocation: 100 stored bytes may claim at most 110000 plain ones.
  if (plainLength > stored.size() * MaxTableExpansion) return false;
  plain->assign(plainLength, 0);
  std::uint32_t length = static_cast<std::uint32_t>(plainLength);
  if (!System_TComp::Decompress(plain->data(), &length, stored.data(), static_cast<std::uint32_t>(stored.size()))) {
    return false;
  }
  // `length` comes back as the number of bytes produced, so output that is too short is refused.
  // *plain has been overwritten by then.
  return length == plainLength;
}

bool EncodeStoredTable(const std::vector<std::uint8_t>& plain, std::uint32_t key, bool compress,
                       std::vector<std::uint8_t>* stored) {
  *stored = plain;
  // The copy made above doubles as the output buffer, so the compressor is given exactly the plain
  // size as room. An empty table skips this step and stays empty.
  if (compress && !plain.empty()) {
    const System_TComp::CompressionRequest zlib{System_TComp::CompressionZlib, 0};
    std::uint32_t length = static_cast<std::uint32_t>(plain.size());
    bool needsChecksum = false;
    if (!System_TComp::Compress(stored->data(), &length, &needsChecksum, plain.data(),
                                static_cast<std::uint32_t>(plain.size()), 1, &zlib)) {
      return false;
    }
    stored->resize(length);
  }
  EncryptBlock(key, stored->data(), stored->size());
  return true;
}

// The bit count is rounded up to whole bytes, so 9 bits take 2, and the unused bits of the last
// byte get the fill as well.
BitArray::BitArray(std::uint64_t bitCount, std::uint8_t fill)
    : bytes_(static_cast<std::size_t>((bitCount + 7) / 8), fill), bitCount_(bitCount) {}

// The count is cut down to what the bytes hold: 3 bytes with a count of 30 give 24 bits. It is
// computed from bytes_, which is declared before bitCount_ and thus initialized first; the
// parameter has been moved from by then.
BitArray::BitArray(std::vector<std::uint8_t> bytes, std::uint64_t bitCount)
    : bytes_(std::move(bytes)), bitCount_(std::min<std::uint64_t>(bitCount, std::uint64_t{bytes_.size()} * 8)) {}

bool BitArray::Read(std::uint64_t position, std::uint32_t width, std::uint64_t* value) const {
  *value = 0;
  // Subtracting instead of adding position and width keeps a huge position from wrapping past the
  // check.
  if (width > 64 || position > bitCount_ || width > bitCount_ - position) return false;
  std::uint64_t result = 0;
  // Each round takes the bits left in one byte. Position 5 with width 7 takes bits 5 to 7 of byte
  // 0 as the low 3 bits of the result, then bits 0 to 3 of byte 1 shifted up by 3.
  for (std::uint32_t done = 0; done < width;) {
    std::uint64_t bit = position + done;
    std::uint32_t shift = static_cast<std::uint32_t>(bit & 7);
    std::uint32_t take = std::min(8 - shift, width - done);
    std::uint64_t part = (bytes_[static_cast<std::size_t>(bit >> 3)] >> shift) & ((1u << take) - 1);
    result |= part << done;
    done += take;
  }
  *value = result;
  return true;
}

bool BitArray::Write(std::uint64_t position, std::uint32_t width, std::uint64_t value) {
  if (width > 64 || position > bitCount_ || width > bitCount_ - position) return false;
  // Writing 5 with width 3 at position 6 puts binary 01 into bits 6 and 7 of the first byte (mask
  // 0xC0, part 0x40) and 1 into bit 0 of the next. The mask preserves neighbouring fields, and
  // bits of `value` above the width are ignored.
  for (std::uint32_t done = 0; done < width;) {
    std::uint64_t bit = position + done;
    std::uint32_t shift = static_cast<std::uint32_t>(bit & 7);
    std::uint32_t take = std::min(8 - shift, width - done);
    std::uint8_t mask = static_cast<std::uint8_t>(((1u << take) - 1) << shift);
    std::uint8_t part = static_cast<std::uint8_t>(((value >> done) << shift) & mask);
    std::uint8_t& byte = bytes_[static_cast<std::size_t>(bit >> 3)];
    byte = static_cast<std::uint8_t>((byte & ~mask) | part);
    done += take;
  }
  return true;
}

}  // namespace System_Vardo

bool TFileIsSpecialFileName(const char* name) { return System_Vardo::IsSpecialFileName(name); }
