// The write side of the data handlers: placing new files at the archive's data end, cutting sectored
// files into sectors, compressing and checksumming them, and closing them with their tables.
#include <algorithm>
#include <cstring>
#include <new>

#include "Source/Packages/vardo/ArchiveFormat.h"
#include "Source/Packages/vardo/IO/IOHandler.h"
#include "Source/Packages/vardo/IO/IOUnit.h"
#include "Source/Packages/vardo/IO/internal/MD5ChunkIOLayer.h"
#include "Source/Packages/vardo/IO/OwnerArchive.h"
#include "Source/Packages/vardo/internal/NameHash.h"
#include "Source/System/Debug/ErrorRecord.h"
#include "Source/System/String/Buffers.h"

namespace System_Vardo {

using Kestrune::Debug::FacilityArchive;
using Kestrune::Debug::Fail;
namespace {

// Sector table entries are 32-bit offsets, so a sectored file has to stay below 2^32 bytes. The
// plain handler uses the limit only for the offset at which a write starts.
constexpr std::uint64_t SectoredFileLimit = std::uint64_t{1} << 32;
// Whole sectors are compressed in runs of at most this many bytes, so one large write needs no scratch
// area as large as itself.
constexpr std::uint64_t RunScratchBytes = 0x100000;
constexpr System_TComp::CompressionRequest ChecksumTableCompression{System_TComp::CompressionSparse, 0};

// The top bit marks a file without a place: an offset of all ones is -1 when signed, while 0 and
// 512 both count as placed.
bool IsUnplaced(std::uint64_t baseOffset) { return static_cast<std::int64_t>(baseOffset) < 0; }

}  // namespace

// --- VardoReadWriteHandler ------------------------------------------------------------------------------

bool VardoReadWriteHandler::PlaceFile() {
  TFileArchive* archive = owner_->ownerArchive;
  if (archive == nullptr) {
    return Fail(TFILE_ERROR_INVALID_PARAMETER, FacilityArchive,
                "System_Vardo::VardoReadWriteHandler::WriteData - no place for %s",
                owner_->name != nullptr ? owner_->name : "");
  }
  BlockEntry& entry = owner_->entry;
  // A nonzero stored size wins, since that many bytes will arrive: with storedSize 300 and
  // fileSize 1000, 300 bytes are allocated. Without one, the file is stored as it is and takes its
  // full size.
  std::uint64_t size = entry.storedSize != 0 ? entry.storedSize : entry.fileSize;
  std::uint64_t offset = 0;
  if (!AllocateArchiveSpace(archive, size, &offset)) return false;
  entry.offset = offset;
  baseOffset_ = offset;
  SetMD5ChunkBase(source_, offset);
  // Kept so that FinishWrite can tell the archive how much of the allocation was really used.
  placedSize_ = size;
  // A negative block index means the unit has no entry in the archive's block vector, so only the
  // unit's own entry changes.
  return owner_->blockIndex < 0 || StoreArchiveEntry(archive, owner_->blockIndex, entry);
}

// Stores the size actually written even after a failure, but sets the exists flag only on success.
bool VardoReadWriteHandler::FinishEntry() {
  BlockEntry& entry = owner_->entry;
  entry.storedSize = bytesWritten_;
  if (!failed_) entry.flags |= BlockFlagExists;
  finished_ = true;
  TFileArchive* archive = owner_->ownerArchive;
  return archive == nullptr || owner_->blockIndex < 0 || StoreArchiveEntry(archive, owner_->blockIndex, entry);
}

bool VardoReadWriteHandler::WriteData(const void* buffer, std::uint64_t offset, std::uint32_t count) {
  const BlockEntry& entry = owner_->entry;
  std::uint64_t limit = std::max(entry.storedSize, entry.fileSize);
  // Writes must follow one another without gaps or overlaps. A refused call does not set failed_,
  // so the writer can still go on at the right offset; a failed placement or write below does set
  // it and ends the file.
  if (failed_ || finished_ || offset != bytesWritten_ || offset >= SectoredFileLimit || offset + count > limit) {
    return Fail(TFILE_ERROR_INVALID_PARAMETER, FacilityArchive,
                "%s - write of %u bytes at %llu refused (written %llu of %llu)",
                "System_Vardo::VardoReadWriteHandler::WriteData", count, static_cast<unsigned long long>(offset),
                static_cast<unsigned long long>(bytesWritten_), static_cast<unsigned long long>(limit));
  }
  if ((IsUnplaced(baseOffset_) && !PlaceFile()) || !IOStack::Write(source_, baseOffset_ + offset, buffer, count)) {
    failed_ = true;
    return false;
  }
  bytesWritten_ += count;
  // The write that reaches the limit also completes the entry: with a limit of 1000, writes of 600
  // and 400 bytes finish the file at the second one, and FinishWrite then has nothing left to do.
  return bytesWritten_ != limit || FinishEntry();
}

bool VardoReadWriteHandler::FinishWrite() {
  if (finished_) return !failed_;
  BlockEntry& entry = owner_->entry;
  bool placed = placedSize_ != 0 || !IsUnplaced(baseOffset_);
  if (placed && owner_->ownerArchive != nullptr) {
    // Reached only when the file did not complete during its writes. A file declared with 1000
    // bytes and closed after 600 reports 1000 allocated and 600 used.
    AdjustArchiveSpace(owner_->ownerArchive, entry.offset, placedSize_, bytesWritten_);
  }
  if (failed_) {
    FinishEntry();
    return false;
  }
  if (bytesWritten_ == 0) {
    // Never written: an empty file, not the bytes at some offset.
    entry.offset = 0;
    entry.fileSize = 0;
    return FinishEntry();
  }
  if ((expectedSize_ != 0 && bytesWritten_ == expectedSize_) || bytesWritten_ == entry.fileSize) return true;
  if (bytesWritten_ == entry.storedSize) return true;  // a copy of stored bytes, complete as copied
  // Closed early: the file now ends at the bytes written, and FinishEntry gives the stored size
  // the same value.
  entry.fileSize = bytesWritten_;
  return FinishEntry();
}

bool VardoInPlaceReadWriteHandler::WriteData(const void* buffer, std::uint64_t offset, std::uint32_t count) {
  BlockEntry& entry = owner_->entry;
  // A rewrite is one call that holds the whole new content. The limit shrinks with it: after 600
  // bytes replace a 1000-byte file, the next rewrite may have at most 600.
  if (failed_ || offset != 0 || count > entry.fileSize) {
    return Fail(TFILE_ERROR_INVALID_PARAMETER, FacilityArchive, "%s - rewrite of %u bytes at %llu refused",
                "System_Vardo::VardoInPlaceReadWriteHandler::WriteData", count,
                static_cast<unsigned long long>(offset));
  }
  // Both sizes are set before PlaceFile can run, because it allocates according to them.
  entry.storedSize = count;
  entry.fileSize = count;
  if ((IsUnplaced(baseOffset_) && !PlaceFile()) || !IOStack::Write(source_, baseOffset_, buffer, count)) {
    failed_ = true;
    return false;
  }
  bytesWritten_ = count;
  return FinishEntry();
}

// --- SectorReadWriteHandler -----------------------------------------------------------------------------

SectorReadWriteHandler::SectorReadWriteHandler(IOUnit* owner, std::uint32_t* tableRoom, std::uint32_t roomEntries)
    : SectorReadHandler(owner, tableRoom, roomEntries),
      reservedSize_(owner->entry.fileSize),
      oldStoredSize_(owner->entry.storedSize),
      archiveSectorSize_(owner->ownerArchive != nullptr ? ArchiveSectorSize(owner->ownerArchive) : 0),
      singleUnitRequested_((owner->entry.flags & BlockFlagSingleUnit) != 0) {
  if (owner->ownerArchive != nullptr) {
    compressionList_ = ArchiveCompressionList(owner->ownerArchive);
  } else {
    // Without an archive there is no sector size either, so ChooseLayout then accepts only a file
    // opened as a single unit.
    compressionList_.push_back({System_TComp::CompressionZlib, 0});
  }
}

SectorReadWriteHandler::~SectorReadWriteHandler() {
  // Covers a handler destroyed between EnsurePlaced and FinishEntry; without this the placement
  // begun in the archive would never be ended.
  if (spaceHeld_) EndPlacement(owner_->ownerArchive, true, storedEnd_, reservedSize_);
}

bool SectorReadWriteHandler::ReadData(void* buffer, std::uint64_t offset, std::uint32_t* count) {
  // Between the first write and the end of the file the sector table is incomplete and the sector
  // buffer may hold pending bytes, so a read would return wrong data. Before the layout is chosen
  // reads still see the old file, and after finishing they see the new one.
  if (layoutChosen_ && !finished_) return RefuseReadWhileWriting();
  return SectorReadHandler::ReadData(buffer, offset, count);
}

bool SectorReadWriteHandler::InitializeAndRead(void* buffer, std::uint64_t offset, std::uint32_t* count) {
  if (layoutChosen_ && !finished_) return RefuseReadWhileWriting();
  return SectorReadHandler::InitializeAndRead(buffer, offset, count);
}

bool SectorReadWriteHandler::RefuseReadWhileWriting() const {
  return Fail(TFILE_ERROR_INVALID_PARAMETER, FacilityArchive,
              "System_Vardo::SectorReadWriteHandler::ReadData - %s is being written",
              owner_->name != nullptr ? owner_->name : "");
}

bool SectorReadWriteHandler::IsSingleUnit() const { return (owner_->entry.flags & BlockFlagSingleUnit) != 0; }

// A single unit has no offset table in front of its data, so the data starts at 0, and it carries
// no sector checksums. With no tables to load, reads can go straight to the standard path.
void SectorReadWriteHandler::MakeSingleUnit() {
  BlockEntry& entry = owner_->entry;
  entry.flags = (entry.flags | BlockFlagSingleUnit) & ~BlockFlagSectorChecksums;
  sectorTable_[0] = 0;
  FreeChecksumTable();
  owner_->readData = &IOHandler::StandardReadData;
}

bool SectorReadWriteHandler::ChooseLayout() {
  BlockEntry& entry = owner_->entry;
  if (entry.fileSize >= SectoredFileLimit) {
    return Fail(TFILE_ERROR_INVALID_PARAMETER, FacilityArchive, "%s - %llu bytes are too many for a sectored file",
                "System_Vardo::SectorReadWriteHandler::WriteData", static_cast<unsigned long long>(entry.fileSize));
  }
  // A requested single unit is one sector as large as the file. The minimum of 1 keeps an empty
  // file from giving a sector size of zero, which is refused below and would break the divisions
  // by it.
  sectorSize_ = singleUnitRequested_ ? std::max<std::uint32_t>(static_cast<std::uint32_t>(entry.fileSize), 1)
                                     : archiveSectorSize_;
  if (sectorSize_ == 0) {
    return Fail(TFILE_ERROR_INVALID_PARAMETER, FacilityArchive,
                "System_Vardo::SectorReadWriteHandler::WriteData - no sector size");
  }
  std::uint64_t sectors = SectorCount(entry.fileSize, sectorSize_);
  // Even an empty file needs entries 0 and 1, because WriteChecksumTable sets entry n + 1 with n =
  // 0.
  if (!EnsureSectorTable(std::max<std::uint64_t>(sectors, 1))) return false;
  // Whatever a read before the first write loaded describes the old file.
  delete[] sectorBuffer_;
  sectorBuffer_ = nullptr;
  cachedSector_ = -1;
  FreeChecksumTable();
  sectorCount_ = static_cast<std::uint32_t>(sectors);
  if (sectors <= 1) {
    MakeSingleUnit();
  } else {
    entry.flags &= ~BlockFlagSingleUnit;
    // The data starts behind the offset table, which has one entry per sector, one for the end of
    // the data and one for the end of the checksum table. For 10000 bytes in sectors of 4096 that
    // is 3 + 2 entries, or 20 bytes.
    sectorTable_[0] = static_cast<std::uint32_t>(4 * sectors + 8);
  }
  layoutChosen_ = true;
  return true;
}

// Placement waits until the first stored bytes are ready. The final size is unknown at that point
// because of compression, so the space is held from here until EndPlacement reports where the data
// ended.
bool SectorReadWriteHandler::EnsurePlaced() {
  if (!IsUnplaced(baseOffset_)) return true;
  std::uint64_t dataEnd = 0;
  if (owner_->ownerArchive == nullptr || !BeginPlacement(owner_->ownerArchive, &dataEnd)) {
    return Fail(TFILE_ERROR_INVALID_PARAMETER, FacilityArchive,
                "System_Vardo::SectorReadWriteHandler::WriteRaw - no place for %s",
                owner_->name != nullptr ? owner_->name : "");
  }
  spaceHeld_ = true;
  owner_->entry.offset = dataEnd;
  baseOffset_ = dataEnd;
  SetMD5ChunkBase(source_, dataEnd);
  // The key can depend on the offset, so the one computed before placement may no longer hold.
  if (enciphered_) fileKey_ = ComputeFileKey();
  return true;
}

bool SectorReadWriteHandler::WriteRaw(const void* data, std::uint64_t offset, std::uint32_t count) {
  if (!EnsurePlaced() || !IOStack::Write(source_, baseOffset_ + offset, data, count)) return false;
  // A high-water mark: the offset table is written last but at offset 0, and must not pull the end
  // back.
  storedEnd_ = std::max(storedEnd_, offset + count);
  return true;
}

bool SectorReadWriteHandler::FitsInPlace(std::uint64_t end) const {
  // Ends are kept within 32 bits, so an old size above that has room for any of them. Otherwise,
  // with an old stored size of 500, an end of 500 fits and 501 does not.
  return !inPlace_ || oldStoredSize_ > 0xFFFFFFFFu || end <= oldStoredSize_;
}

bool SectorReadWriteHandler::CompressSector(const std::uint8_t* data, std::uint32_t dataLength, std::uint32_t sector,
                                            std::uint8_t* out, std::uint32_t* storedLength) {
  std::uint32_t length = dataLength;
  bool wantsChecksum = false;
  // A stored sector may be as long as its plain bytes but not longer. CompressRun relies on this
  // when it sizes its scratch area by the plain sector size.
  if (!System_TComp::Compress(out, &length, &wantsChecksum, data, dataLength,
                              static_cast<std::uint32_t>(compressionList_.size()), compressionList_.data()) ||
      length == 0 || length > dataLength) {
    return Fail(TFILE_ERROR_FILE_INVALID, FacilityArchive, "%s - sector %u of %u bytes did not compress",
                "System_Vardo::SectorReadWriteHandler::WriteSectors", sector, dataLength);
  }
  if (wantsChecksum && !IsSingleUnit()) {
    if (checksumTable_ == nullptr) {
      // Zero-initialised, so a sector for which Compress asks no checksum keeps the entry 0.
      checksumTable_ = new (std::nothrow) std::uint32_t[sectorCount_]();
      if (checksumTable_ == nullptr) {
        return Fail(Kestrune::Debug::ErrorNotEnoughMemory, FacilityArchive,
                    "System_Vardo::SectorReadWriteHandler::WriteSectors - out of memory");
      }
    }
    // Taken over the compressed bytes, before WriteRun enciphers them.
    checksumTable_[sector] = SectorChecksum(out, length);
  }
  *storedLength = length;
  return true;
}

// Packs the compressed sectors one after another and records where each ends; nothing is written
// yet. Each end builds on the entry before it, so runs must come in ascending order: from a start
// of 20, sectors stored in 1000 and 800 bytes set the next entries to 1020 and 1820.
bool SectorReadWriteHandler::CompressRun(const std::uint8_t* data, std::uint32_t first, std::uint32_t count,
                                         ScratchBuffer* run, std::uint32_t* runLength) {
  if (!run->Resize(std::size_t{count} * sectorSize_)) {
    return Fail(Kestrune::Debug::ErrorNotEnoughMemory, FacilityArchive,
                "System_Vardo::SectorReadWriteHandler::WriteSectors - out of memory");
  }
  std::uint64_t length = 0;
  for (std::uint32_t i = first; i < first + count; ++i) {
    std::uint32_t stored = 0;
    if (!CompressSector(data + std::size_t{i - first} * sectorSize_, SectorDataLength(i), i, run->Data() + length,
                        &stored)) {
      return false;
    }
    std::uint64_t end = std::uint64_t{sectorTable_[i]} + stored;
    if (end > 0xFFFFFFFFu) {
      return Fail(TFILE_ERROR_INVALID_PARAMETER, FacilityArchive,
                  "System_Vardo::SectorReadWriteHandler::WriteSectors - stored data passes 4 GiB");
    }
    sectorTable_[i + 1] = static_cast<std::uint32_t>(end);
    length += stored;
  }
  *runLength = static_cast<std::uint32_t>(length);
  return true;
}

bool SectorReadWriteHandler::WriteRun(std::uint8_t* run, std::uint32_t first, std::uint32_t count,
                                      std::uint32_t runLength) {
  if (enciphered_) {
    // The key may depend on the file's offset, which is known once the file is placed.
    if (!EnsurePlaced()) return false;
    std::uint8_t* sector = run;
    for (std::uint32_t i = first; i < first + count; ++i) {
      std::uint32_t stored = sectorTable_[i + 1] - sectorTable_[i];
      // Each sector has its own key, the file key plus its index. Only whole 4-byte words are
      // enciphered: of 1002 stored bytes, the last 2 stay as they are. This happens inside the
      // scratch area, so the caller's data is not changed.
      EncryptBlock(fileKey_ + i, sector, stored & ~3u);
      sector += stored;
    }
  }
  return WriteRaw(run, sectorTable_[first], runLength);
}

bool SectorReadWriteHandler::WriteSectors(const std::uint8_t* data, std::uint32_t first, std::uint32_t count) {
  ScratchBuffer run;
  std::uint32_t runLength = 0;
  if (!CompressRun(data, first, count, &run, &runLength)) return false;
  // Checked before WriteRun, so a run that is too long for the old space does not overwrite what
  // lies behind it.
  if (!FitsInPlace(sectorTable_[first + count])) return RefuseInPlace(sectorTable_[first + count]);
  return WriteRun(run.Data(), first, count, runLength);
}

bool SectorReadWriteHandler::RefuseInPlace(std::uint64_t end) const {
  return Fail(TFILE_ERROR_INVALID_PARAMETER, FacilityArchive,
              "%s - rewritten data would end at %llu, past the old stored size %llu",
              "System_Vardo::SectorInPlaceReadWriteHandler::WriteData", static_cast<unsigned long long>(end),
              static_cast<unsigned long long>(oldStoredSize_));
}

// Works in three steps: fill up the pending sector, write whole sectors directly from the caller's
// data, and keep the rest pending. With sectors of 4096 and a file of 10000, a first write of 5000
// stores sector 0 and keeps 904 bytes. A second write of 5000 adds 3192 to finish sector 1 and
// stores the last 1808 as sector 2. The caller advances bytesWritten_ afterwards.
bool SectorReadWriteHandler::AppendSectors(const std::uint8_t* data, std::uint32_t count, bool reachesEnd) {
  std::uint64_t size = sectorSize_;
  std::uint64_t position = bytesWritten_;
  std::uint64_t left = count;
  if (position % size != 0) {
    // Completes the pending sector, or adds to it when the bytes do not complete it yet.
    std::uint64_t sector = position / size;
    std::uint64_t inSector = position % size;
    // The last sector can be shorter than the others, so it counts as complete at the end of the
    // file rather than at the full sector size.
    std::uint64_t missing = SectorDataLength(sector) - inSector;
    std::uint64_t part = std::min(missing, left);
    std::memcpy(sectorBuffer_ + inSector, data, part);
    if (part < missing) return true;
    if (!WriteSectors(sectorBuffer_, static_cast<std::uint32_t>(sector), 1)) return false;
    data += part;
    position += part;
    left -= part;
  }
  // Sectors of 4096 bytes go in runs of 256; a sector larger than the scratch limit still goes
  // alone.
  std::uint64_t sectorsPerRun = std::max<std::uint64_t>(RunScratchBytes / size, 1);
  while (left >= size || (reachesEnd && left > 0)) {
    // Only the write that reaches the file's end may round up and take a short last sector;
    // otherwise a partial sector waits for more bytes.
    std::uint64_t sectors = std::min(reachesEnd ? (left + size - 1) / size : left / size, sectorsPerRun);
    std::uint64_t bytes = std::min(left, sectors * size);
    if (!WriteSectors(data, static_cast<std::uint32_t>(position / size), static_cast<std::uint32_t>(sectors))) {
      return false;
    }
    data += bytes;
    position += bytes;
    left -= bytes;
  }
  if (left > 0) {
    std::uint8_t* pending = SectorBuffer();
    if (pending == nullptr) return false;
    cachedSector_ = -1;  // the buffer now collects a sector instead of caching one
    std::memcpy(pending, data, left);
  }
  return true;
}

bool SectorReadWriteHandler::WriteData(const void* buffer, std::uint64_t offset, std::uint32_t count) {
  std::uint64_t size = owner_->entry.fileSize;
  if (failed_ || finished_ || offset != bytesWritten_ || offset + count > size) {
    return Fail(TFILE_ERROR_INVALID_PARAMETER, FacilityArchive,
                "%s - write of %u bytes at %llu refused (written %llu of %llu)",
                "System_Vardo::SectorReadWriteHandler::WriteData", count, static_cast<unsigned long long>(offset),
                static_cast<unsigned long long>(bytesWritten_), static_cast<unsigned long long>(size));
  }
  bool reachesEnd = offset + count == size;
  if ((!layoutChosen_ && !ChooseLayout()) ||
      !AppendSectors(static_cast<const std::uint8_t*>(buffer), count, reachesEnd)) {
    failed_ = true;
    return false;
  }
  bytesWritten_ += count;
  // The tables follow the last data byte at once, so a file written to its declared size is
  // complete before it is closed.
  return !reachesEnd || WriteSectorTables();
}

// Leaves the length at 0 and succeeds when there is no table to store. Otherwise the table, 12
// bytes for 3 sectors, is compressed in place, and its end is checked to fit a 32-bit entry.
bool SectorReadWriteHandler::BuildChecksumTable(ScratchBuffer* bytes, std::uint32_t* length) {
  *length = 0;
  if (checksumTable_ == nullptr || IsSingleUnit()) return true;
  std::uint32_t plainLength = 4 * sectorCount_;
  if (!bytes->Resize(plainLength)) {
    return Fail(Kestrune::Debug::ErrorNotEnoughMemory, FacilityArchive,
                "System_Vardo::SectorReadWriteHandler::WriteChecksumTable - out of memory");
  }
  for (std::uint32_t i = 0; i < sectorCount_; ++i) Store32(bytes->Data() + 4 * i, checksumTable_[i]);
  *length = plainLength;
  bool unused = false;
  if (!System_TComp::Compress(bytes->Data(), length, &unused, bytes->Data(), plainLength, 1,
                              &ChecksumTableCompression)) {
    return Fail(TFILE_ERROR_FILE_INVALID, FacilityArchive,
                "System_Vardo::SectorReadWriteHandler::WriteChecksumTable - compression failed");
  }
  std::uint64_t end = std::uint64_t{sectorTable_[sectorCount_]} + *length;
  if (end > 0xFFFFFFFFu) {
    return Fail(TFILE_ERROR_INVALID_PARAMETER, FacilityArchive,
                "System_Vardo::SectorReadWriteHandler::WriteChecksumTable - stored data passes 4 GiB");
  }
  return true;
}

bool SectorReadWriteHandler::WriteChecksumTable() {
  std::uint32_t n = sectorCount_;
  ScratchBuffer bytes;
  std::uint32_t length = 0;
  if (!BuildChecksumTable(&bytes, &length)) return false;
  if (!FitsInPlace(std::uint64_t{sectorTable_[n]} + length))
    return RefuseInPlace(std::uint64_t{sectorTable_[n]} + length);
  if (length > 0 && !WriteRaw(bytes.Data(), sectorTable_[n], length)) return false;
  // Has to be set before WriteOffsetTable stores the entries. Without a checksum table the last
  // two entries are equal, which records a length of zero.
  sectorTable_[n + 1] = sectorTable_[n] + length;
  return true;
}

bool SectorReadWriteHandler::WriteOffsetTable() {
  if (IsSingleUnit()) return true;
  std::uint32_t entries = sectorCount_ + 2;
  ScratchBuffer bytes;
  if (!bytes.Resize(std::size_t{entries} * 4)) {
    return Fail(Kestrune::Debug::ErrorNotEnoughMemory, FacilityArchive,
                "System_Vardo::SectorReadWriteHandler::WriteSectorTables - out of memory");
  }
  for (std::uint32_t i = 0; i < entries; ++i) Store32(bytes.Data() + 4 * i, sectorTable_[i]);
  if (!EnsurePlaced()) return false;
  // Uses the key just below that of sector 0. The entries are enciphered in the scratch copy, so
  // sectorTable_ stays readable for later use.
  if (enciphered_) EncryptBlock(fileKey_ - 1, bytes.Data(), std::size_t{entries} * 4);
  return WriteRaw(bytes.Data(), 0, entries * 4);
}

bool SectorReadWriteHandler::WriteSectorTables() {
  bool written = WriteChecksumTable() && WriteOffsetTable();
  if (!written) failed_ = true;
  // FinishEntry comes first because it must also run after a failure, to give back the held space
  // and store the entry.
  return FinishEntry(written) && written;
}

bool SectorReadWriteHandler::FinishEntry(bool complete) {
  BlockEntry& entry = owner_->entry;
  // The last table entry is the end of everything stored, including the checksum table; for a
  // single unit it equals the end of the data.
  entry.storedSize = sectorTable_ != nullptr ? sectorTable_[sectorCount_ + 1] : 0;
  if (complete) {
    entry.flags |= BlockFlagExists;
    // The tables in memory are the file's: later reads need not load them again.
    if (!IsSingleUnit()) owner_->readData = &IOHandler::StandardReadData;
  }
  finished_ = true;
  TFileArchive* archive = owner_->ownerArchive;
  if (spaceHeld_) {
    // The space goes back before the block vector is touched: the archive lock is never taken inside the
    // space lock.
    spaceHeld_ = false;
    EndPlacement(archive, true, std::max(storedEnd_, entry.storedSize), reservedSize_);
  }
  return archive == nullptr || owner_->blockIndex < 0 || StoreArchiveEntry(archive, owner_->blockIndex, entry);
}

bool SectorReadWriteHandler::FinishWrite() {
  if (finished_) return !failed_;
  BlockEntry& entry = owner_->entry;
  if (failed_) {
    // An in-place rewrite that was refused for its size has reset layoutChosen_, so the archive's
    // entry is left alone.
    if (layoutChosen_) FinishEntry(false);
    return false;
  }
  if (bytesWritten_ == 0) {
    // Never written: an empty single-unit file at offset 0.
    entry.fileSize = 0;
    entry.offset = 0;
    // Offset 0 counts as placed, so EnsurePlaced would not begin a placement for a file without
    // bytes.
    baseOffset_ = 0;
    return ChooseLayout() && WriteSectorTables();
  }
  if (expectedSize_ != 0 && bytesWritten_ == expectedSize_) return true;
  // Closed early: the file ends at the bytes written.
  if (enciphered_ && (entry.flags & BlockFlagKeyAdjusted) != 0 && spaceHeld_) {
    // Here the key depends on the file size, and sectors may already be stored under the key for
    // the declared size. They could not be read with the key of the shorter file, so closing early
    // is an error. While nothing has been placed, the key can still be computed again below.
    failed_ = true;
    FinishEntry(false);
    return Fail(TFILE_ERROR_INVALID_PARAMETER, FacilityArchive,
                "%s - %s was enciphered for %llu bytes but closed after %llu",
                "System_Vardo::SectorReadWriteHandler::FinishWrite", owner_->name != nullptr ? owner_->name : "",
                static_cast<unsigned long long>(entry.fileSize), static_cast<unsigned long long>(bytesWritten_));
  }
  entry.fileSize = bytesWritten_;
  if (enciphered_) fileKey_ = ComputeFileKey();
  std::uint64_t sectors = SectorCount(bytesWritten_, sectorSize_);
  sectorCount_ = static_cast<std::uint32_t>(sectors);
  // A remainder means the last sector is still pending in the buffer. For 5000 of 10000 declared
  // bytes in sectors of 4096, sector 0 is stored and the 904 pending bytes become sector 1. The
  // data still starts at 20, although the table now needs only 16 bytes.
  if (bytesWritten_ % sectorSize_ != 0) {
    // Possible only while nothing is stored, since the data start moves to 0. A file closed after
    // exactly 4096 bytes skips this: its one sector already lies behind the table, so it stays
    // sectored.
    if (sectors == 1 && !IsSingleUnit()) MakeSingleUnit();
    if (!WriteSectors(sectorBuffer_, sectorCount_ - 1, 1)) {
      failed_ = true;
      FinishEntry(false);
      return false;
    }
  }
  return WriteSectorTables();
}

bool SectorReadWriteHandler::BeginWrite() {
  if (bytesWritten_ != 0 || layoutChosen_ || finished_) {
    return Fail(TFILE_ERROR_INVALID_PARAMETER, FacilityArchive,
                "System_Vardo::SectorReadWriteHandler::BeginWrite - %s is being written",
                owner_->name != nullptr ? owner_->name : "");
  }
  return true;  // the table is sized for the final file size at the first write
}

// --- SectorInPlaceReadWriteHandler ----------------------------------------------------------------------

SectorInPlaceReadWriteHandler::SectorInPlaceReadWriteHandler(IOUnit* owner, std::uint32_t* tableRoom,
                                                             std::uint32_t roomEntries)
    : SectorReadWriteHandler(owner, tableRoom, roomEntries) {
  // Turns on the size check in FitsInPlace, which otherwise accepts any end.
  inPlace_ = true;
}

bool SectorInPlaceReadWriteHandler::WriteData(const void* buffer, std::uint64_t offset, std::uint32_t count) {
  BlockEntry& entry = owner_->entry;
  if (failed_ || finished_ || offset != 0 || count > entry.fileSize) {
    return Fail(TFILE_ERROR_INVALID_PARAMETER, FacilityArchive, "%s - rewrite of %u bytes at %llu refused",
                "System_Vardo::SectorInPlaceReadWriteHandler::WriteData", count,
                static_cast<unsigned long long>(offset));
  }
  // Kept for the way back, because ChooseLayout changes the flags as well as the size.
  BlockEntry original = entry;
  entry.fileSize = count;
  if (enciphered_) fileKey_ = ComputeFileKey();
  // Everything is compressed and measured before the first byte is written, so a rewrite that does not
  // fit leaves the old file untouched.
  ScratchBuffer run;
  ScratchBuffer checksums;
  std::uint32_t runLength = 0;
  std::uint32_t checksumLength = 0;
  // The chain stops at the first failure. The whole file is one run here, so the scratch area is
  // as large as the new content.
  bool fits = ChooseLayout() &&
              CompressRun(static_cast<const std::uint8_t*>(buffer), 0, sectorCount_, &run, &runLength) &&
              BuildChecksumTable(&checksums, &checksumLength);
  std::uint64_t end = fits ? std::uint64_t{sectorTable_[sectorCount_]} + checksumLength : 0;
  if (fits && !FitsInPlace(end)) fits = RefuseInPlace(end);
  if (!fits) {
    entry = original;
    // Makes a later FinishWrite return without storing an entry. The tables in memory describe the
    // refused rewrite, so they are dropped too.
    layoutChosen_ = false;
    failed_ = true;
    ForgetTables();
    return false;
  }
  // WriteChecksumTable is not used on this path, so the last entry is set here, before
  // WriteOffsetTable stores it.
  sectorTable_[sectorCount_ + 1] = static_cast<std::uint32_t>(end);
  bool written = (sectorCount_ == 0 || WriteRun(run.Data(), 0, sectorCount_, runLength)) &&
                 (checksumLength == 0 || WriteRaw(checksums.Data(), sectorTable_[sectorCount_], checksumLength)) &&
                 WriteOffsetTable();
  bytesWritten_ = count;
  if (!written) {
    entry = original;
    failed_ = true;
    ForgetTables();
    return false;
  }
  return FinishEntry(true);
}

}  // namespace System_Vardo
