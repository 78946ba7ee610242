// Changing writable archives: preparing them, space bookkeeping, creating, deleting and copying files,
// delete markers, and the hash table's growth and rebuild.
#include "Source/Packages/vardo/internal/ArchiveWrite.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <tuple>

#include "Source/Packages/vardo/internal/ArchiveTables.h"
#include "Source/Packages/vardo/IO/IOUnit.h"
#include "Source/Packages/vardo/internal/Listfile.h"
#include "Source/Packages/vardo/internal/NameHash.h"
#include "Source/Packages/vardo/IO/internal/MD5ChunkIOLayer.h"
#include "Source/System/File/File.h"
#include "Source/System/String/PathText.h"
#include "Source/System/String/String.h"
#include "Source/System/Debug/ErrorRecord.h"

namespace System_Vardo {
namespace {

constexpr std::uint64_t DataEndUnset = ~std::uint64_t{0};
// Copies move the stored bytes in pieces of this size.
constexpr std::uint32_t CopyPiece = 0x20000;
// A copy through the stack is refused from this size on (entries hold 32-bit sizes).
constexpr std::uint64_t SlowCopyLimit = std::uint64_t{1} << 32;
// Options of TFileCreateFile that are not block flags (the writing open shares TFILE_FILE_WRITE's bit).
constexpr std::uint32_t CreateOptionBits = TFILE_CREATE_FILE_REPLACE | TFILE_CREATE_FILE_ON_DISK | TFILE_FILE_WRITE |
                                           TFILE_CREATE_FILE_LOCKING | TFILE_CREATE_FILE_NO_CHECKSUM;

// The hash table: a full one grows to twice its entries, at least to the classic table's size. Growth
// to HashTableWarningEntries or more is warned about on the standard error stream, in the text the store
// has always printed ("2^24 items"), although its tables hold at most MaxTableEntries.
constexpr std::uint64_t ClassicHashTableEntries = 65536;
constexpr std::uint64_t HashTableWarningEntries = std::uint64_t{1} << 20;

// Free space of an archive with classic tables: the largest archive its version can address, less
// what the write-back adds per pending listfile name, per block entry (its block, hi-block and
// "(attributes)" records) and per hash entry, less a margin kept free.
constexpr std::uint64_t Version0ArchiveLimit = 0xFFFFFFFFull;
constexpr std::uint64_t ArchiveLimit = (std::uint64_t{1} << 48) - 1;
constexpr std::uint64_t BytesPerPendingName = 262;
constexpr std::uint64_t BytesPerBlockEntry = 58;
constexpr std::uint64_t BytesPerHashEntry = 16;
constexpr std::uint64_t FreeSpaceMargin = 65536;

std::uint64_t WithChunks(const TFileArchive* archive, std::uint64_t size) {
  return StoredSizeWithMD5Chunks(size, archive->header.md5ChunkSize);
}

bool IsPlaced(const BlockEntry& entry) { return static_cast<std::int64_t>(entry.offset) >= 0; }

// The data end starts behind the header and behind every existing file.
void StartSpaceBookkeeping(TFileArchive* archive, std::uint64_t headerSize) {
  Kestrune::Thread::LockGuard space(&archive->spaceLock);
  if (archive->dataEnd != DataEndUnset) return;
  archive->reservedBytes = 0;
  std::uint64_t end = archive->archiveStart + headerSize;
  for (const BlockEntry& entry : archive->blocks) {
    if ((entry.flags & BlockFlagExists) && IsPlaced(entry) && entry.offset >= archive->archiveStart) {
      end = std::max(end, entry.offset + WithChunks(archive, entry.storedSize));
    }
  }
  archive->dataEnd = end;
}

// Where the backup's saved range starts: the data end, or below it where the special files and the
// tables behind them lie, so that everything from there to the end of the file is saved.
std::uint64_t BackupRangeStart(TFileArchive* archive) {
  std::uint64_t start = std::min(archive->dataEnd, archive->archiveEnd);
  for (const char* special : {AttributesName, ListfileName, SignatureName}) {
    std::int64_t index = FindBlockIndex(archive, HashNameForLookup(special));
    BlockEntry entry;
    if (index >= 0 && GetBlockEntry(archive, static_cast<std::uint32_t>(index), &entry) &&
        (entry.flags & BlockFlagExists) && IsPlaced(entry) && entry.offset >= archive->archiveStart) {
      start = std::min(start, entry.offset);
    }
  }
  return start;
}

bool ReserveArchiveSpace(TFileArchive* archive, std::uint64_t size) {
  std::uint64_t free = ArchiveFreeSpace(archive);
  Kestrune::Thread::LockGuard space(&archive->spaceLock);
  std::uint64_t counted = WithChunks(archive, size);
  if (counted > free) return false;
  archive->reservedBytes += counted;
  return true;
}

void ReleaseReservation(TFileArchive* archive, std::uint64_t size) {
  Kestrune::Thread::LockGuard space(&archive->spaceLock);
  archive->reservedBytes -= std::min(archive->reservedBytes, WithChunks(archive, size));
}

// The space of a removed file goes back when it is the last thing placed; the backup saves it first,
// since the next file placed overwrites it.
void GiveBackSpace(TFileArchive* archive, const BlockEntry& entry) {
  if (!IsPlaced(entry)) return;
  Kestrune::Thread::LockGuard space(&archive->spaceLock);
  std::uint64_t end = entry.offset + WithChunks(archive, entry.storedSize);
  if (end != archive->dataEnd || entry.offset >= end) return;
  if (archive->backup.Exists() &&
      !archive->backup.Extend(archive->archiveFile.Unit(), entry.offset, end - entry.offset)) {
    return;  // the space stays taken: reusing it unsaved could destroy the archive
  }
  archive->dataEnd = entry.offset;
}

// Slot of an entry for exactly `name` with the archive's locale and platform, or -1.
std::int64_t FindExactHashEntry(const TFileArchive* archive, const char* name) {
  const std::vector<HashEntry>& table = archive->hashes;
  if (table.empty()) return -1;
  const std::size_t mask = table.size() - 1;
  const NameHashes hashes = HashNameForLookup(name);
  const std::uint32_t check1 = hashes.check1, check2 = hashes.check2;
  const std::size_t home = hashes.homeSlot & mask;
  for (std::size_t step = 0; step < table.size(); ++step) {
    const HashEntry& entry = table[(home + step) & mask];
    if (entry.blockIndex == HashEntryEmpty) break;
    if (entry.blockIndex != HashEntryDeleted && entry.check1 == check1 && entry.check2 == check2 &&
        entry.locale == archive->locale && entry.platform == archive->platform) {
      return static_cast<std::int64_t>((home + step) & mask);
    }
  }
  return -1;
}

// Empties a slot: empty when the next slot is empty (no probe sequence runs through it), else deleted.
void ClearSlot(std::vector<HashEntry>& table, std::size_t slot) {
  std::size_t next = (slot + 1) & (table.size() - 1);
  table[slot].blockIndex = table[next].blockIndex == HashEntryEmpty ? HashEntryEmpty : HashEntryDeleted;
}

// Slots the write-back needs for "(listfile)" and "(attributes)", with one to spare.
constexpr std::size_t SpecialFileSlots = 3;

bool GrowHashTable(TFileArchive* archive) {
  std::uint64_t grown = std::max<std::uint64_t>(2 * archive->hashes.size(), ClassicHashTableEntries);
  if (grown >= HashTableWarningEntries) {
    ArchiveWarning("TFileCreateFile: warning - hash table about to exceed 2^24 items!");
  }
  return grown <= MaxTableEntries && RebuildHashTable(archive, static_cast<std::uint32_t>(grown));
}

// Inserts a hash entry for `name` pointing at the block `entry` gets (appended), growing the table once
// when it is full. An ordinary file never takes the last slots: without them the write-back could not
// store the special files, and the whole change would be lost.
bool InsertFileEntry(TFileArchive* archive, const char* name, const BlockEntry& entry, std::uint32_t* blockIndex) {
  const auto index = static_cast<std::uint32_t>(archive->blocks.size());
  bool inserted = index < MaxTableEntries;
  if (inserted && !IsSpecialFileName(name) && archive->hashes.size() < archive->blocks.size() + SpecialFileSlots) {
    inserted = GrowHashTable(archive);
  }
  if (inserted && !InsertHashEntry(archive->hashes, name, archive->locale, archive->platform, index)) {
    inserted =
        GrowHashTable(archive) && InsertHashEntry(archive->hashes, name, archive->locale, archive->platform, index);
  }
  if (!inserted) {
    return ArchiveFailure(TFILE_ERROR_FILE_INVALID,
                          "TFileCreateFile - unable to insert an entry for %s into the hash table", name);
  }
  archive->blocks.push_back(entry);
  *blockIndex = index;
  return true;
}

// Undoes InsertFileEntry of the last block when its file could not be set up.
void WithdrawFileEntry(TFileArchive* archive, const char* name, std::uint32_t blockIndex) {
  std::int64_t slot = FindExactHashEntry(archive, name);
  if (slot >= 0 && archive->hashes[static_cast<std::size_t>(slot)].blockIndex == blockIndex) {
    ClearSlot(archive->hashes, static_cast<std::size_t>(slot));
  }
  if (blockIndex + 1 == archive->blocks.size()) archive->blocks.pop_back();
}

bool CreateDiskFile(const std::string& path, std::uint32_t flags, HTFILE** file) {
  if (!Kestrune::File::CreateParentDirectories(path.c_str()) ||
      !TFileCreateDiskFile(path.c_str(), flags & (TFILE_CREATE_REPLACE | TFILE_CREATE_LOCKING), 0, 0, file)) {
    return ArchiveFailure(TFILE_ERROR_FILE_INVALID, "TFileCreateFile - TFILE_ERROR_FILE_INVALID - %s", path.c_str());
  }
  return true;
}

// The stack of a unit that writes a new file of `archive`.
std::uint32_t WritingStackFlags(const TFileArchive* archive, const BlockEntry& entry, std::uint32_t flags) {
  std::uint32_t stackFlags = IOLayerArchiveFile;
  // The whole-file CRC-32 and MD5 that "(attributes)" carries, as the archive's checksum flags ask. A
  // delta's written bytes are its patch, not the file: the delta layer records the target's MD5 and
  // the CRC-32 stays unknown.
  const bool delta = (entry.flags & BlockFlagDelta) != 0;
  if ((archive->checksumFlags & TFILE_CHECKSUM_BOTH) && !(flags & TFILE_CREATE_FILE_NO_CHECKSUM) && !delta) {
    stackFlags |= IOLayerFileChecksum;
  }
  if (flags & TFILE_CREATE_FILE_LOCKING) stackFlags |= IOLayerLocking;
  if (delta) stackFlags |= IOLayerDelta;
  return stackFlags;
}

// The writing unit of a new entry; null when it cannot be opened.
IOUnit* OpenWritingUnit(TFileArchive* archive, const char* name, const BlockEntry& entry, std::uint32_t blockIndex,
                        std::uint32_t flags) {
  IOUnit* unit = IOUnit::Create(WritingStackFlags(archive, entry, flags), name, &entry,
                                archive->createParams.sectorSize, TFILE_FILE_WRITE);
  if (unit == nullptr) return nullptr;
  unit->ownerArchive = archive;
  IORequest request{};
  request.name = name;
  request.openFlags = TFILE_FILE_WRITE;
  request.blockEntry = &entry;
  request.blockIndex = static_cast<std::int32_t>(blockIndex);
  if (!IOUnit::Open(unit, &request)) return nullptr;
  IOUnit::AddRef(unit);
  // In an archive with MD5 chunks the file's digests are made as it is written.
  if (!(entry.flags & BlockFlagDelta) && !AttachMD5ChunkVerification(unit, TFILE_FILE_WRITE)) {
    IOUnit::Release(unit);
    return nullptr;
  }
  return unit;
}

bool CreateArchiveFile(TFileArchive* owner, const std::string& name, std::uint64_t fileSize, std::uint32_t flags,
                       HTFILE** file) {
  if (owner->isDirectory) return CreateDiskFile(owner->prefix + name, flags, file);
  Kestrune::Thread::LockGuard lock(&owner->archiveLock);
  if (!PrepareArchiveForWrite(owner)) return false;
  if (flags & TFILE_CREATE_FILE_REPLACE) {
    RemoveEntry(owner, name.c_str());
  } else if (FindExactHashEntry(owner, name.c_str()) >= 0) {
    return ArchiveFailure(TFILE_ERROR_FILE_INVALID, "TFileCreateFile - %s exists", name.c_str());
  }
  if (!ReserveArchiveSpace(owner, fileSize)) {
    return ArchiveFailure(TFILE_ERROR_FILE_INVALID, "TFileCreateFile - no room for %s in %s", name.c_str(),
                          owner->path.c_str());
  }
  BlockEntry entry{};
  entry.offset = DataEndUnset;
  entry.fileSize = fileSize;
  entry.flags = flags & ~(CreateOptionBits | BlockFlagExists);
  if ((entry.flags & BlockFlagCompressed) && !(entry.flags & BlockFlagSingleUnit))
    entry.flags |= BlockFlagSectorChecksums;
  if (fileSize == 0 || !(entry.flags & BlockFlagCompressionMask)) entry.flags &= ~BlockFlagSingleUnit;
  std::uint32_t blockIndex = 0;
  if (!InsertFileEntry(owner, name.c_str(), entry, &blockIndex)) {
    ReleaseReservation(owner, fileSize);
    return ArchiveFailure(TFILE_ERROR_FILE_INVALID, "TFileCreateFile - TFILE_ERROR_FILE_INVALID");
  }
  IOUnit* unit = OpenWritingUnit(owner, name.c_str(), entry, blockIndex, flags);
  if (unit == nullptr) {
    WithdrawFileEntry(owner, name.c_str(), blockIndex);
    ReleaseReservation(owner, fileSize);
    return ArchiveFailure(TFILE_ERROR_FILE_INVALID, "TFileCreateFile - TFILE_ERROR_FILE_INVALID");
  }
  AddPendingName(owner, name, IsSpecialFileName(name.c_str()) ? -1 : static_cast<std::int32_t>(blockIndex));
  owner->md5IndexBuilt = false;
  *file = new HTFILE(unit);
  return true;
}

// Deletes the entry a copy created when the copy failed.
void DeleteCopyTarget(HTARCHIVE target, const char* name, std::uint32_t flags) {
  bool onDisk = (flags & TFILE_CREATE_FILE_ON_DISK) != 0;
  TFileDeleteFile(target, name, onDisk ? TFILE_FIND_DISK_FIRST | TFILE_FIND_NO_ARCHIVES : 0);
}

bool CopyFileFast(HTFILE* source, HTARCHIVE target, const char* name, std::uint32_t flags) {
  IOUnit* sourceUnit = source->Unit();
  if (sourceUnit == nullptr || sourceUnit->ownerArchive == nullptr) {
    return ArchiveFailure(TFILE_ERROR_NOT_ARCHIVE, "InternalCopyFileFast - TFILE_ERROR_NOT_ARCHIVE");
  }
  const std::uint64_t storedSize = source->GetFileCompressedSize();
  if (storedSize == ~std::uint64_t{0}) {
    return ArchiveFailure(TFILE_ERROR_INVALID_HANDLE, "System_Vardo::CopyFileFast - TFILE_ERROR_INVALID_HANDLE");
  }
  ArchivePtrLock sourceArchive(ArchiveHandle(sourceUnit->ownerArchive), false);
  if (!sourceArchive) return false;
  HTFILE host = sourceArchive->archiveFile;
  std::uint32_t savedFlags = 0;
  if (!TFileGetChecksumFlags(target, &savedFlags)) {
    return ArchiveFailure(TFILE_ERROR_NOT_ARCHIVE, "System_Vardo::CopyFileFast - TFILE_ERROR_NOT_ARCHIVE");
  }
  // The stored bytes are copied as they are: no checksum over them.
  if (!TFileSetChecksumFlags(target, 0)) {
    return ArchiveFailure(TFILE_ERROR_NOT_ARCHIVE, "System_Vardo::CopyFileFast - TFILE_ERROR_NOT_ARCHIVE");
  }
  HTFILE* copy = nullptr;
  // The new entry takes the stored bytes as plain bytes: it compresses nothing and stores no single unit.
  const std::uint32_t storedForm = TFILE_ENTRY_SINGLE_UNIT | TFILE_ENTRY_COMPRESSED;
  bool ok = TFileCreateFile(target, name, storedSize, flags & ~storedForm, &copy);
  Kestrune::Debug::IgnoreFailure(TFileSetChecksumFlags(target, savedFlags),
                                 "the flags were read from the same handle above");
  if (!ok) {
    return ArchiveFailure(TFILE_ERROR_CANNOT_CREATE_COPY_FILE,
                          "System_Vardo::CopyFileFast - TFILE_ERROR_CANNOT_CREATE_COPY_FILE");
  }
  const std::uint64_t offset = sourceUnit->entry.offset;
  std::vector<std::uint8_t> piece(static_cast<std::size_t>(std::min<std::uint64_t>(CopyPiece, storedSize)));
  for (std::uint64_t done = 0; ok && done < storedSize;) {
    auto count = static_cast<std::uint32_t>(std::min<std::uint64_t>(CopyPiece, storedSize - done));
    if (!IOStack::Read(host.Unit(), offset + done, piece.data(), count)) {
      ok = ArchiveFailure(TFILE_ERROR_COPY_READ_FAILED, "System_Vardo::CopyFileFast - TFILE_ERROR_COPY_READ_FAILED");
    } else if (!copy->Write(piece.data(), done, count)) {
      ok = ArchiveFailure(TFILE_ERROR_COPY_WRITE_FAILED, "System_Vardo::CopyFileFast - TFILE_ERROR_COPY_WRITE_FAILED");
    }
    done += count;
  }
  // The entry is the source's (sizes, flags, checksums) once its stored bytes are all there.
  ok = ok && TFileCopyFileEntry(source, copy);
  if (!TFileCloseFile(copy) && ok) {
    ok = ArchiveFailure(TFILE_ERROR_COPY_CLOSE_FAILED, "System_Vardo::CopyFileFast - TFILE_ERROR_COPY_CLOSE_FAILED");
  }
  if (!ok) DeleteCopyTarget(target, name, flags);
  return ok;
}

bool InternalCopyFileSlow(HTFILE* source, HTARCHIVE target, const char* name, std::uint32_t flags,
                          std::uint64_t sourceOffset) {
  const std::uint64_t size = source->GetFileSize();
  if (size == ~std::uint64_t{0}) return false;
  if (size >= SlowCopyLimit || sourceOffset > size) {
    return ArchiveFailure(TFILE_ERROR_FILE_INVALID, "InternalCopyFileSlow - TFILE_ERROR_FILE_INVALID");
  }
  HTFILE* copy = nullptr;
  if (!TFileCreateFile(target, name, size - sourceOffset, flags, &copy)) {
    return ArchiveFailure(TFILE_ERROR_CANNOT_CREATE_COPY_FILE,
                          "InternalCopyFileSlow - TFILE_ERROR_CANNOT_CREATE_COPY_FILE");
  }
  // The bytes copied are checked against the source's checksums as they pass; a copy of a tail is
  // checked by a read of the whole source first.
  bool ok = sourceOffset == 0 || TFileVerifyFileChecksums(source) ||
            ArchiveFailure(TFILE_ERROR_COPY_READ_FAILED, "InternalCopyFileSlow - %s - damaged", source->GetName());
  FileDigest digest;
  std::vector<std::uint8_t> piece(static_cast<std::size_t>(std::min<std::uint64_t>(CopyPiece, size - sourceOffset)));
  for (std::uint64_t position = sourceOffset; ok && position < size;) {
    auto count = static_cast<std::uint32_t>(std::min<std::uint64_t>(CopyPiece, size - position));
    if (!IOStack::Read(source->Unit(), position, piece.data(), count)) {
      ok = ArchiveFailure(TFILE_ERROR_COPY_READ_FAILED, "InternalCopyFileSlow - TFILE_ERROR_COPY_READ_FAILED");
    } else if (!copy->Write(piece.data(), position - sourceOffset, count)) {
      ok = ArchiveFailure(TFILE_ERROR_COPY_WRITE_FAILED, "InternalCopyFileSlow - TFILE_ERROR_COPY_WRITE_FAILED");
    }
    digest.Update(piece.data(), count);
    position += count;
  }
  if (ok && sourceOffset == 0 && !digest.Matches(source)) {
    ok = ArchiveFailure(TFILE_ERROR_COPY_READ_FAILED, "InternalCopyFileSlow - %s - damaged", source->GetName());
  }
  if (!TFileCloseFile(copy) && ok) {
    ok = ArchiveFailure(TFILE_ERROR_COPY_CLOSE_FAILED, "InternalCopyFileSlow - TFILE_ERROR_COPY_CLOSE_FAILED");
  }
  if (!ok) DeleteCopyTarget(target, name, flags);
  return ok;
}

}  // namespace

std::uint64_t ArchiveFreeSpace(TFileArchive* archive) {
  if (archive->bet) return MaxFreeSpace;
  const std::uint64_t limit = archive->header.version == 0 ? Version0ArchiveLimit : ArchiveLimit;
  Kestrune::Thread::LockGuard space(&archive->spaceLock);
  const std::uint64_t used = BytesPerPendingName * archive->listfile.pending.size() +
                             BytesPerBlockEntry * archive->blocks.size() + BytesPerHashEntry * archive->hashes.size() +
                             archive->reservedBytes + archive->dataEnd + FreeSpaceMargin;
  return used >= limit ? 0 : limit - used;
}

bool PrepareArchiveForWrite(TFileArchive* archive) {
  Kestrune::Thread::LockGuard lock(&archive->archiveLock);
  if (!CheckArchiveWritable(archive)) return false;
  if (!archive->archiveFile || archive->writeStarted) return true;
  if (archive->discardChanges) {
    return ArchiveFailure(TFILE_ERROR_INVALID_PARAMETER, "PrepareArchiveForWrite - changes of %s were dropped",
                          archive->path.c_str());
  }
  IOUnit* host = archive->archiveFile.Unit();
  const std::uint32_t headerLength = HeaderSizeForWriting(archive->header.version);
  StartSpaceBookkeeping(archive, std::max(headerLength, archive->header.headerSize));
  if (!archive->backup.Make(host, archive->path.c_str(), archive->archiveStart, headerLength,
                            BackupRangeStart(archive))) {
    return false;
  }
  AcquireListfile(archive);
  for (const char* special : {AttributesName, SignatureName, ListfileName}) RemoveEntry(archive, special);
  // No valid header at the archive start until the write-back's last step; on disk before anything else.
  const std::uint8_t zeros[4] = {};
  if (!IOStack::Write(host, archive->archiveStart, zeros, sizeof zeros) || !IOStack::Flush(host)) {
    ReleaseListfile(archive);
    return ArchiveFailure(TFILE_ERROR_NOT_OPENABLE, "PrepareArchiveForWrite - cannot write %s", archive->path.c_str());
  }
  archive->writeStarted = true;
  archive->deferredWrite = &WriteArchiveChanges;
  return true;
}

bool ExtendArchiveBackup(TFileArchive* archive, std::uint64_t position, std::uint64_t length) {
  Kestrune::Thread::LockGuard lock(&archive->archiveLock);
  return !archive->backup.Exists() || archive->backup.Extend(archive->archiveFile.Unit(), position, length);
}

bool RemoveEntry(TFileArchive* archive, const char* name) {
  Kestrune::Thread::LockGuard lock(&archive->archiveLock);
  std::int64_t slot = FindHashEntry(archive->hashes, name, archive->locale, archive->platform);
  if (slot < 0) return false;
  RemovePendingNames(archive, name);
  const std::uint32_t index = archive->hashes[static_cast<std::size_t>(slot)].blockIndex;
  ClearSlot(archive->hashes, static_cast<std::size_t>(slot));
  if (index < archive->blocks.size()) {
    BlockEntry& entry = archive->blocks[index];
    entry.flags &= ~BlockFlagExists;
    GiveBackSpace(archive, entry);
  }
  archive->md5IndexBuilt = false;
  return true;
}

std::uint32_t HashTableSizeFor(std::uint32_t blockCount) {
  // A table that the classic size fits well keeps that size.
  if (blockCount >= ClassicHashTableEntries / 2 && blockCount < ClassicHashTableEntries) return ClassicHashTableEntries;
  const std::uint64_t wanted = 4 * std::uint64_t{blockCount} / 3;
  std::uint64_t size = 4;
  while (size < wanted) size *= 2;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(size, MaxTableEntries));
}

bool RebuildHashTable(TFileArchive* archive, std::uint32_t count) {
  Kestrune::Thread::LockGuard lock(&archive->archiveLock);
  if (count == 0 || (count & (count - 1)) != 0) return false;
  bool complete = AcquireListfile(archive);
  struct Named {
    std::uint32_t check1, check2;
    const std::string* name;
  };
  std::vector<Named> names;
  for (const PendingName& pending : archive->listfile.pending) {
    names.push_back(Named{HashName(pending.name.c_str(), HashTypeCheck1),
                          HashName(pending.name.c_str(), HashTypeCheck2), &pending.name});
  }
  auto order = [](const Named& a, const Named& b) {
    return std::tie(a.check1, a.check2) < std::tie(b.check1, b.check2);
  };
  std::sort(names.begin(), names.end(), order);
  const HashEntry empty{HashEntryEmpty, HashEntryEmpty, 0xFFFF, 0xFF, 0xFF, HashEntryEmpty};
  std::vector<HashEntry> table(count, empty);
  bool rebuilt = complete;
  for (const HashEntry& entry : archive->hashes) {
    if (!rebuilt) break;
    if (entry.blockIndex >= HashEntryDeleted) continue;
    auto found = std::lower_bound(names.begin(), names.end(), Named{entry.check1, entry.check2, nullptr}, order);
    if (found == names.end() || found->check1 != entry.check1 || found->check2 != entry.check2) {
      rebuilt = false;
      break;
    }
    const std::size_t home = HashName(found->name->c_str(), HashTypeHomeSlot) & (count - 1);
    rebuilt = false;
    for (std::size_t step = 0; step < count; ++step) {
      HashEntry& slot = table[(home + step) & (count - 1)];
      if (slot.blockIndex >= HashEntryDeleted) {
        slot = entry;
        rebuilt = true;
        break;
      }
    }
  }
  if (rebuilt) archive->hashes = std::move(table);
  ReleaseListfile(archive);
  return rebuilt;
}

}  // namespace System_Vardo

using namespace System_Vardo;

bool TFileCreateFile(HTARCHIVE handle, const char* name, std::uint64_t fileSize, std::uint32_t flags, HTFILE** file) {
  *file = nullptr;
  if (name == nullptr || std::strpbrk(name, "\r\n") != nullptr) return false;
  ArchivePtrLock archive(handle, true);
  if (!archive) return false;
  if (flags & TFILE_CREATE_FILE_ON_DISK) {
    char joined[FilePathRoom];
    char base[FilePathRoom];
    TFileGetBasePath(base, sizeof base);
    if (!Kestrune::File::IsAbsolutePath(name) && !Kestrune::File::JoinPath(joined, sizeof joined, base, name)) {
      return ArchiveFailure(TFILE_ERROR_FILE_INVALID, "TFileCreateFile - TFILE_ERROR_FILE_INVALID - %s", name);
    }
    return CreateDiskFile(Kestrune::File::IsAbsolutePath(name) ? name : joined, flags, file);
  }
  std::string stored = (archive->parent != nullptr ? archive->prefix : std::string()) + name;
  std::replace(stored.begin(), stored.end(), '/', '\\');
  // A cut name would be stored under another name.
  if (stored.empty() || stored.size() >= TFILE_MAX_PATH) {
    return ArchiveFailure(TFILE_ERROR_BAD_PATHNAME, "TFileCreateFile - TFILE_ERROR_BAD_PATHNAME - %s", name);
  }
  if (archive->parent == nullptr) return CreateArchiveFile(archive.Get(), stored, fileSize, flags, file);
  ArchivePtrLock parent(ArchiveHandle(archive->parent), true);
  return parent && CreateArchiveFile(parent.Get(), stored, fileSize, flags, file);
}

std::int32_t TFileDeleteFile(HTARCHIVE handle, const char* name, std::uint32_t flags) {
  if ((handle == nullptr && !(flags & TFILE_FIND_NO_ARCHIVES)) || (flags & TFILE_FIND_DISK_NAME_FIRST)) {
    ArchiveFailure(TFILE_ERROR_INVALID_PARAMETER, "TFileDeleteFile - TFILE_ERROR_INVALID_PARAMETER");
    return 0;
  }
  FileLookup lookup;
  std::int32_t result = LookUpFile(handle, name, nullptr, flags, &lookup);
  if (result == TFILE_LOOKUP_IN_ARCHIVE) {
    std::string full;
    PrefixedName(lookup.lookupArchive, name, &full);  // it fits: the lookup found it
    Kestrune::Thread::LockGuard lock(&lookup.owner->archiveLock);
    if (!PrepareArchiveForWrite(lookup.owner) || !RemoveEntry(lookup.owner, full.c_str())) {
      ArchiveFailure(TFILE_ERROR_NOT_OPENABLE, "TFileDeleteFile - %s", name);
      return 0;
    }
    return 1;
  }
  if (result == TFILE_LOOKUP_IN_DIRECTORY_ARCHIVE || result == TFILE_LOOKUP_ON_DISK) {
    if (!Kestrune::File::Delete(lookup.diskPath.c_str())) {
      ArchiveFailure(TFILE_ERROR_NOT_OPENABLE, "TFileDeleteFile - %s", name);
      return 0;
    }
    return 2;
  }
  ArchiveFailure(TFILE_ERROR_FILE_NOT_FOUND, "TFileDeleteFile - TFILE_ERROR_FILE_NOT_FOUND - %s", name);
  return 0;
}

bool TFileCreateDeleteMarker(HTARCHIVE handle, const char* name) {
  {
    ArchivePtrLock archive(handle, false);
    if (!archive) return false;
    if (!TableOwner(archive.Get())->archiveFile) {
      return ArchiveFailure(TFILE_ERROR_NOT_ARCHIVE, "TFileCreateDeleteMarker - TFILE_ERROR_NOT_ARCHIVE");
    }
  }
  HTFILE* marker = nullptr;
  // A marker has no contents, so no digest either (a digest lookup must never find it).
  if (!TFileCreateFile(handle, name, 0, TFILE_CREATE_FILE_NO_CHECKSUM, &marker)) return false;
  marker->Unit()->entry.flags = BlockFlagExists | BlockFlagDeleteMarker;
  return TFileCloseFile(marker);
}

bool TFileCanCopyFileFast(HTFILE* source, HTARCHIVE target, std::uint32_t flags, std::uint64_t sourceOffset) {
  IOUnit* unit = source == nullptr ? nullptr : source->Unit();
  if (unit == nullptr || (flags & BlockFlagDelta) || sourceOffset != 0 || (unit->entry.flags & BlockFlagCipherMask)) {
    return false;
  }
  if (unit->ownerArchive == nullptr) return false;
  ArchivePtrLock from(ArchiveHandle(unit->ownerArchive), false);
  ArchivePtrLock to(target, false);
  if (!from || !to) return false;
  const TFileArchive* toOwner = TableOwner(to.Get());
  return from->archiveFile && toOwner->archiveFile && from->createParams.sectorSize == toOwner->createParams.sectorSize;
}

bool TFileCopyFile(HTFILE* source, HTARCHIVE target, const char* name, std::uint32_t flags,
                   std::uint64_t sourceOffset) {
  if (source == nullptr || source->Unit() == nullptr) return false;
  if (!(flags & TFILE_CREATE_FILE_ON_DISK) && TFileCanCopyFileFast(source, target, flags, sourceOffset)) {
    // The stored bytes go over as they are, so nothing on the way would notice damage: they are checked
    // by what they decompress to before the copy.
    if (!TFileVerifyFileChecksums(source)) {
      return ArchiveFailure(TFILE_ERROR_COPY_READ_FAILED, "TFileCopyFile - %s - damaged", source->GetName());
    }
    if (CopyFileFast(source, target, name, flags)) return true;
  }
  return InternalCopyFileSlow(source, target, name, flags, sourceOffset);
}

bool TFileCopyFileEntry(HTFILE* source, HTFILE* target) {
  IOUnit* from = source == nullptr ? nullptr : source->Unit();
  IOUnit* to = target == nullptr ? nullptr : target->Unit();
  if (from == nullptr || to == nullptr) return false;
  auto copyFields = [from](BlockEntry& entry) {
    const BlockEntry& e = from->entry;
    const std::uint32_t exists = entry.flags & BlockFlagExists;
    entry.storedSize = e.storedSize;
    entry.fileSize = e.fileSize;
    entry.flags = (e.flags & ~BlockFlagExists) | exists;
    entry.timeStamp = e.timeStamp;
    entry.crc32 = e.crc32;
    std::memcpy(entry.md5, e.md5, MD5Size);
    entry.marker = e.marker;
    entry.deltaFlag = e.deltaFlag;
  };
  copyFields(to->entry);
  TFileArchive* owner = to->ownerArchive;
  if (owner != nullptr && to->blockIndex >= 0) {
    Kestrune::Thread::LockGuard lock(&owner->archiveLock);
    if (static_cast<std::size_t>(to->blockIndex) < owner->blocks.size()) copyFields(owner->blocks[to->blockIndex]);
  }
  return true;
}

bool TFileSetFileTime(HTFILE* file, std::uint64_t fileTime) {
  IOUnit* unit = file == nullptr ? nullptr : file->Unit();
  TFileArchive* owner = unit == nullptr ? nullptr : unit->ownerArchive;
  if (owner == nullptr || unit->blockIndex < 0 || !(owner->openFlags & TFILE_OPEN_WRITABLE)) return false;
  unit->entry.timeStamp = fileTime;
  Kestrune::Thread::LockGuard lock(&owner->archiveLock);
  if (static_cast<std::size_t>(unit->blockIndex) < owner->blocks.size())
    owner->blocks[unit->blockIndex].timeStamp = fileTime;
  return true;
}

bool TFileAccountFileSpace(HTFILE* file) {
  IOUnit* unit = file == nullptr ? nullptr : file->Unit();
  TFileArchive* owner = unit == nullptr ? nullptr : unit->ownerArchive;
  if (owner == nullptr) return false;
  Kestrune::Thread::LockGuard space(&owner->spaceLock);
  if (owner->dataEnd == DataEndUnset) return false;
  owner->dataEnd += WithChunks(owner, unit->entry.storedSize);
  owner->reservedBytes -= std::min(owner->reservedBytes, WithChunks(owner, unit->entry.fileSize));
  return true;
}

bool TFileOpenVardoCompressor(HTARCHIVE handle, std::uint64_t fileSize, std::uint32_t flags, HTFILE** file) {
  *file = nullptr;
  ArchivePtrLock archive(handle, true);
  if (!archive) return false;
  TFileArchive* owner = TableOwner(archive.Get());
  BlockEntry entry{};
  entry.offset = DataEndUnset;
  entry.fileSize = fileSize;
  entry.flags = flags & ~(CreateOptionBits | BlockFlagExists);
  const std::uint32_t openFlags = TFILE_FILE_WRITE | (flags & (TFILE_FILE_LOCKING | TFILE_FILE_RAW));
  IOUnit* unit =
      IOUnit::Create(WritingStackFlags(owner, entry, flags), "", &entry, owner->createParams.sectorSize, openFlags);
  bool opened = unit != nullptr;
  if (opened) {
    unit->ownerArchive = owner;
    IORequest request{};
    request.name = "";
    request.openFlags = openFlags;
    request.blockEntry = &entry;
    request.blockIndex = NoBlockIndex;
    opened = IOUnit::Open(unit, &request);
  }
  if (!opened) {
    return ArchiveFailure(TFILE_ERROR_FILE_INVALID, "TFileOpenVardoCompressor - TFILE_ERROR_FILE_INVALID");
  }
  IOUnit::AddRef(unit);
  // It compresses with the archive's settings, taken at the open, but is no file of the archive.
  unit->ReleaseOwnerArchive();
  *file = new HTFILE(unit);
  return true;
}
