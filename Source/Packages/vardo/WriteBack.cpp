// Writing a changed archive back: compaction, the special files, the tables and the header. The header
// is the commit: the tables are flushed first, the header is written with the magic last, and only then
// is the write-cache backup deleted. A failure before the header leaves the magic zeroed and the backup
// in place, so the next open brings the archive back as it was.
#include <algorithm>
#include <cstring>

#include "Source/Packages/vardo/internal/ArchiveTables.h"
#include "Source/Packages/vardo/internal/ArchiveWrite.h"
#include "Source/Packages/vardo/IO/IOUnit.h"
#include "Source/Packages/vardo/internal/Listfile.h"
#include "Source/Packages/vardo/internal/NameHash.h"

namespace System_Vardo {
namespace {

// Largest single write, 1 MiB, which also keeps each count within the 32 bits passed to
// IOStack::Write. A table of 2.5 MiB goes out in three writes.
constexpr std::uint32_t WritePiece = 1 << 20;

// Appends `bytes` at the data end; *offset receives their place (absolute).
bool PlaceAndWrite(TFileArchive* archive, const std::vector<std::uint8_t>& bytes, std::uint64_t* offset) {
  // Held from reading the data end until it is advanced, so two callers cannot be given the same
  // place. WriteArchiveChanges already holds archiveLock when it gets here, which makes the order
  // archiveLock first, then spaceLock.
  Kestrune::Thread::LockGuard space(&archive->spaceLock);
  IOUnit* host = archive->archiveFile.Unit();
  *offset = archive->dataEnd;
  for (std::size_t done = 0; done < bytes.size();) {
    auto count = static_cast<std::uint32_t>(std::min<std::size_t>(WritePiece, bytes.size() - done));
    if (!IOStack::Write(host, *offset + done, bytes.data() + done, count)) return false;
    done += count;
  }
  // Advanced only after every piece is written. After a failure the data end stays put and the
  // next call starts at the same place, though *offset has been set. Empty input writes nothing
  // and succeeds.
  archive->dataEnd += bytes.size();
  return true;
}

// One failed step of the write-back, named in the record; the write-back goes on as far as it may.
bool Fail(const TFileArchive* archive, const char* step) {
  // Callers write `step || Fail(...)` or return the result directly, so it has to be false.
  return ArchiveFailure(TFILE_ERROR_WRITE_FAILED, "WriteArchiveChanges - %s - %s", step, archive->path.c_str());
}

// Drops the blocks without the exists flag (unfinished or removed files), renumbers the rest in order
// and points the hash entries and names at the new numbers; entries of dropped blocks go too.
void CompactBlocks(TFileArchive* archive) {
  // Maps old block numbers to new ones, with -1 for a dropped block: if the middle one of three
  // blocks is dropped, the map is 0, -1, 1.
  std::vector<std::int64_t> renumbered(archive->blocks.size(), -1);
  std::vector<BlockEntry> kept;
  for (std::size_t i = 0; i < archive->blocks.size(); ++i) {
    if (!(archive->blocks[i].flags & BlockFlagExists)) continue;
    renumbered[i] = static_cast<std::int64_t>(kept.size());
    kept.push_back(archive->blocks[i]);
  }
  for (HashEntry& entry : archive->hashes) {
    // Values from HashEntryDeleted upwards are marks, not block numbers, and stay as they are.
    if (entry.blockIndex >= HashEntryDeleted) continue;
    // A number beyond the block table counts as dropped, so a stray entry becomes a deleted mark
    // instead of reading past the map.
    std::int64_t index = entry.blockIndex < renumbered.size() ? renumbered[entry.blockIndex] : -1;
    entry.blockIndex = index < 0 ? HashEntryDeleted : static_cast<std::uint32_t>(index);
  }
  std::vector<PendingName>& pending = archive->listfile.pending;
  pending.erase(std::remove_if(pending.begin(), pending.end(),
                               [&](PendingName& name) {
                                 // A name with a negative number has no block to follow and is
                                 // kept.
                                 if (name.blockIndex < 0) return false;
                                 std::size_t index = static_cast<std::size_t>(name.blockIndex);
                                 std::int64_t now = index < renumbered.size() ? renumbered[index] : -1;
                                 // The predicate renumbers survivors while it selects what to
                                 // drop. That works because remove_if applies it once per element;
                                 // a second call would map a number that is already new.
                                 name.blockIndex = static_cast<std::int32_t>(now);
                                 return now < 0;
                               }),
                pending.end());
  archive->blocks = std::move(kept);
  // The block numbers have moved, so an index built over the old ones no longer holds.
  archive->md5IndexBuilt = false;
}

void StoreMD5(const std::vector<std::uint8_t>& bytes, std::uint8_t (&digest)[MD5Size]) {
  Kestrune::Hash::MD5Digest(bytes.size(), bytes.data(), digest);
}

// A HET or BET table: its stored form, then (with MD5 chunks) one MD5 per chunk of it.
bool WriteHetBetTable(TFileArchive* archive, std::uint32_t signature, const std::vector<std::uint8_t>& data,
                      std::uint32_t key, std::uint64_t* offset, std::uint64_t* storedSize,
                      std::uint8_t (&md5)[MD5Size]) {
  std::vector<std::uint8_t> stored;
  if (!EncodeHetBetTable(signature, data, key, archive->createParams.compressTables != 0, &stored)) return false;
  std::uint64_t place = 0;
  if (!PlaceAndWrite(archive, stored, &place)) return false;
  *offset = place - archive->archiveStart;
  *storedSize = stored.size();
  // The table's digest and stored size cover the stored form alone, without the chunk digests that
  // follow.
  StoreMD5(stored, md5);
  const std::uint32_t chunk = archive->header.md5ChunkSize;
  if (chunk == 0) return true;
  std::vector<std::uint8_t> digests;
  // The last chunk may be short. With chunks of 16384 bytes, a stored table of 40000 bytes gives
  // three digests, over 16384, 16384 and 7232 bytes, 48 bytes in all.
  for (std::size_t at = 0; at < stored.size(); at += chunk) {
    std::uint8_t digest[MD5Size];
    Kestrune::Hash::MD5Digest(std::min<std::size_t>(chunk, stored.size() - at), stored.data() + at, digest);
    digests.insert(digests.end(), digest, digest + MD5Size);
  }
  // The place is not recorded in the header: the digests go to the data end, which the write above
  // has just moved to the end of the table.
  std::uint64_t digestPlace = 0;
  return PlaceAndWrite(archive, digests, &digestPlace);
}

bool WriteHetAndBet(TFileArchive* archive, const std::string& listfileText) {
  ArchiveHeader& h = archive->header;
  // Cleared first, so that the early returns below leave a header without HET and BET tables
  // instead of one pointing at tables from an earlier write.
  h.hetTableOffset = h.betTableOffset = h.hetTableStoredSize = h.betTableStoredSize = 0;
  std::memset(h.hetTableMD5, 0, MD5Size);
  std::memset(h.betTableMD5, 0, MD5Size);
  // Without listfile text there are no names to build a HET table from. That is no failure, as the
  // classic tables are still written.
  if (listfileText.empty()) return true;
  BetTable bet = BuildBetTable(archive->blocks, archive->openFlags);
  std::optional<HetTable> het = BuildHetTable(SplitListfileText(listfileText.data(), listfileText.size()),
                                              archive->hashes, archive->locale, archive->platform, bet);
  // Without a HET table the BET table is of no use: readers fall back to the classic tables.
  if (!het.has_value()) return true;
  if (!WriteHetBetTable(archive, HetTableSignature, SaveHetTable(*het), HashTableKey, &h.hetTableOffset,
                        &h.hetTableStoredSize, h.hetTableMD5)) {
    return Fail(archive, "writing hash table failed");
  }
  if (!WriteHetBetTable(archive, BetTableSignature, SaveBetTable(bet), BlockTableKey, &h.betTableOffset,
                        &h.betTableStoredSize, h.betTableMD5)) {
    return Fail(archive, "writing block table failed");
  }
  return true;
}

bool FitsVersion0(const TFileArchive* archive, std::uint64_t place) {
  // Version 0 is held to 32-bit offsets counted from the archive start: a distance of 0xFFFFFFFF
  // passes, one more fails.
  return archive->header.version != 0 || place - archive->archiveStart <= 0xFFFFFFFFu;
}

bool WriteHashTable(TFileArchive* archive) {
  ArchiveHeader& h = archive->header;
  std::vector<std::uint8_t> stored;
  std::uint64_t place = 0;
  // The order of the conditions matters, as the place is known only after PlaceAndWrite. Only the
  // start is checked here; the block table lies behind this one and is checked by its end, which
  // covers this table's end too. The header fields change only if all three succeed.
  if (!EncodeStoredTable(EncodeHashEntries(archive->hashes), HashTableKey, archive->createParams.compressTables != 0,
                         &stored) ||
      !PlaceAndWrite(archive, stored, &place) || !FitsVersion0(archive, place)) {
    return Fail(archive, "writing hash table failed");
  }
  h.SetHashTableOffset(place - archive->archiveStart);
  h.hashCount = static_cast<std::uint32_t>(archive->hashes.size());
  h.hashTableStoredSize = stored.size();
  StoreMD5(stored, h.hashTableMD5);
  return true;
}

bool WriteBlockTables(TFileArchive* archive) {
  ArchiveHeader& h = archive->header;
  bool needsHiBlock = false;
  std::vector<std::uint16_t> hiWords;
  std::vector<std::uint8_t> plain = EncodeBlockEntries(archive->blocks, archive->archiveStart, &needsHiBlock, &hiWords);
  // Refused before anything is placed, so the data end does not move.
  if (needsHiBlock && h.version == 0) return Fail(archive, "archive is unable to support 64 bit offsets");
  std::vector<std::uint8_t> stored;
  std::uint64_t place = 0;
  if (!EncodeStoredTable(plain, BlockTableKey, archive->createParams.compressTables != 0, &stored) ||
      !PlaceAndWrite(archive, stored, &place) || !FitsVersion0(archive, place + stored.size())) {
    return Fail(archive, "writing block table failed");
  }
  h.SetBlockTableOffset(place - archive->archiveStart);
  h.blockCount = static_cast<std::uint32_t>(archive->blocks.size());
  h.blockTableStoredSize = stored.size();
  StoreMD5(stored, h.blockTableMD5);
  std::uint64_t end = place + stored.size();
  // Reset even when no high words are needed, since the header may still describe an extended
  // table from an earlier write.
  h.hiBlockTableOffset = 0;
  h.hiBlockTableSize = 0;
  std::memset(h.hiBlockTableMD5, 0, MD5Size);
  if (needsHiBlock) {
    // Two bytes per block, in block order and written without encoding: three blocks take 6 bytes.
    std::vector<std::uint8_t> hiBytes(2 * hiWords.size());
    for (std::size_t i = 0; i < hiWords.size(); ++i) Store16(hiBytes.data() + 2 * i, hiWords[i]);
    if (!PlaceAndWrite(archive, hiBytes, &place)) return Fail(archive, "writing extended block table failed");
    h.hiBlockTableOffset = place - archive->archiveStart;
    h.hiBlockTableSize = hiBytes.size();
    StoreMD5(hiBytes, h.hiBlockTableMD5);
    end = place + hiBytes.size();
  }
  // The archive ends with the last table written here, so no table may be placed after this
  // method; it would lie outside the recorded size. The 32-bit field keeps just the low half of a
  // larger size.
  h.archiveSize64 = end - archive->archiveStart;
  h.archiveSize32 = static_cast<std::uint32_t>(h.archiveSize64);
  return true;
}

// Finds the smallest shift whose sector holds the wanted size: 4096 gives 3, and 5000 is rounded
// up to 8192 with 4. Sizes under 1024 give 0.
std::uint16_t SectorSizeShift(std::uint32_t sectorSize) {
  std::uint16_t shift = 0;
  while (sectorSize >= 1024 && (512u << shift) < sectorSize) ++shift;
  return shift;
}

// The commit: everything but the magic, flushed, then the magic, flushed.
bool WriteHeader(TFileArchive* archive) {
  IOUnit* host = archive->archiveFile.Unit();
  // Works on a copy, so the archive's own header and end change only after both writes and both
  // flushes succeed.
  ArchiveHeader header = archive->header;
  header.sectorSizeShift = SectorSizeShift(archive->createParams.sectorSize);
  std::uint8_t image[ArchiveHeaderImageSize];
  std::uint32_t size = PrepareHeaderForWriting(header, image);
  // Starts at byte 4, behind the magic. The flush between the two writes keeps the magic from
  // reaching the disk ahead of the fields it vouches for.
  if (!IOStack::Write(host, archive->archiveStart + 4, image + 4, size - 4) || !IOStack::Flush(host) ||
      !IOStack::Write(host, archive->archiveStart, image, 4) || !IOStack::Flush(host)) {
    return Fail(archive, "writing archive header failed");
  }
  archive->header = header;
  archive->archiveEnd = archive->archiveStart + header.archiveSize64;
  return true;
}

bool WriteAttributeBlock(const TFileArchive* archive, HTFILE* file, const std::uint8_t* data, std::size_t length,
                         const char* failure) {
  return length == 0 || TFileWriteFile(file, data, static_cast<std::uint32_t>(length)) || Fail(archive, failure);
}

}  // namespace

// Hands the text back so that the HET table is built from the same names that went into the file.
bool WriteListfile(TFileArchive* archive, std::string* text) {
  *text = BuildListfileText(archive);
  HTFILE* file = nullptr;
  if (!TFileCreateFile(ArchiveHandle(archive), ListfileName, text->size(), BlockFlagCompressed, &file)) {
    return Fail(archive, "creating listfile failed");
  }
  bool written = text->empty() || TFileWriteFile(file, text->data(), static_cast<std::uint32_t>(text->size()));
  // The close comes first in the expression, so the handle is closed even when the write failed,
  // and a failed close counts as a failed write.
  written = TFileCloseFile(file) && written;
  return written || Fail(archive, "writing listfile failed");
}

bool WriteAttributeFile(TFileArchive* archive) {
  // Read before the file is created, so it leaves out the attributes file's own block; elements
  // adds that one back.
  const std::size_t count = archive->blocks.size();
  const std::vector<std::uint8_t> data = BuildAttributesData(archive);
  if (data.empty()) return true;
  // Declared as long as what is written: a file that ends where its last block ends.
  HTFILE* file = nullptr;
  if (!TFileCreateFile(ArchiveHandle(archive), AttributesName, data.size(), BlockFlagCompressed, &file)) {
    return Fail(archive, "creating attributes file failed");
  }
  const std::uint32_t flags = Load32(data.data() + 4);
  const std::size_t elements = count + 1;
  struct Block {
    std::uint32_t flag;
    std::size_t length;
    const char* failure;
  };
  // The rows stand in the order the arrays have in the data. With two earlier blocks, elements is
  // 3 and the CRC, time and MD5 arrays take 12, 24 and 48 bytes.
  const Block blocks[] = {
      {AttributeCRC32, 4 * elements, "writing attributes file CRC block failed"},
      {AttributeFileTime, 8 * elements, "writing attributes file time block failed"},
      {AttributeMD5, MD5Size * elements, "writing attributes file MD5 block failed"},
      {AttributeDeltaFlag, (count + 7) / 8, "writing attributes file deltaFlag block failed"},
  };
  bool written = WriteAttributeBlock(archive, file, data.data(), 8, "writing attributes file header failed");
  std::size_t at = 8;
  for (const Block& block : blocks) {
    // An array whose flag is not set takes no room in the data, so the position must not move for
    // it. After a failure the rest is skipped, but the file is still closed below.
    if (!written || !(flags & block.flag)) continue;
    written = WriteAttributeBlock(archive, file, data.data() + at, block.length, block.failure);
    at += block.length;
  }
  written = TFileCloseFile(file) && written;
  return written || Fail(archive, "closing attributes file failed");
}

bool WriteArchiveChanges(TFileArchive* archive) {
  Kestrune::Thread::LockGuard lock(&archive->archiveLock);
  // Set before the special files are created and the HET table is built, as both steps work on
  // this archive state. Neither value is put back here.
  archive->locale = 0;
  archive->platform = 0;
  archive->checksumFlags = TFILE_CHECKSUM_CRC32;  // the special files get a CRC-32 and no MD5
  // Runs before the special files are written, so the listfile and the attributes see the final
  // numbers of the surviving blocks.
  CompactBlocks(archive);
  std::string listfileText;
  bool written = WriteListfile(archive, &listfileText);
  // The call stands before `&& written`, so the attributes are attempted even after the listfile
  // failed. They come second because their arrays are sized by the block count at that moment.
  written = WriteAttributeFile(archive) && written;
  // Sized by the block count after the special files, and done before the HET table, which is
  // built from these hash entries.
  RebuildHashTable(archive, HashTableSizeFor(static_cast<std::uint32_t>(archive->blocks.size())));
  if (written && archive->header.version >= 3) written = WriteHetAndBet(archive, listfileText);
  // The block tables go last because they fix the archive size that the file size below and the
  // header use.
  written = written && WriteHashTable(archive) && WriteBlockTables(archive);
  IOUnit* host = archive->archiveFile.Unit();
  if (written && archive->createParams.setFileSizeOnWrite) {
    // Takes the larger of the archive's end and the minimum: an archive at 512 with 10000 bytes
    // ends at 10512, but a minimum of 1048576 would win.
    std::uint64_t size =
        std::max(archive->archiveStart + archive->header.archiveSize64, archive->createParams.minimumFileSize);
    written = IOStack::SetSize(host, size) || Fail(archive, "setting the archive file's size failed");
  }
  // The tables reach the disk before the header that points at them.
  written = written && (IOStack::Flush(host) || Fail(archive, "flushing archive failed"));
  written = written && WriteHeader(archive);
  // Done after success and failure alike. A count still above zero afterwards means unbalanced
  // acquires, which is reported but does not fail the write-back.
  ReleaseListfile(archive);
  if (archive->listfile.acquireCount > 0) {
    ArchiveWarning("WriteArchiveChanges - listfile was Acquired more than Released - %s", archive->path.c_str());
  }
  // Returns before the backup is touched, so any failed step keeps it for the next open.
  if (!written) return false;
  // Committed. A backup that cannot be deleted is stale now: the next open removes it.
  if (!archive->backup.Delete()) {
    ArchiveWarning("WriteArchiveChanges - cannot delete %s", archive->backup.Path().c_str());
  }
  return true;
}

}  // namespace System_Vardo
