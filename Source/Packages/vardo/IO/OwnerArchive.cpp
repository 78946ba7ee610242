/*
 * Gives the per-file IO code a narrow view of an archive: settings read straight from its fields,
 * block entries copied in and out under the archive lock, and the data end where new files land.
 * Space is taken in two ways. AllocateArchiveSpace moves the data end in a single call for a size
 * known beforehand, while BeginPlacement keeps the space lock until EndPlacement adds the size
 * that was really stored. A thread-local list ties the two together, so a thread that is in the
 * middle of a placement is refused a second offset.
 */
#include "Source/Packages/vardo/IO/OwnerArchive.h"

#include <algorithm>

#include "Source/Packages/vardo/ArchiveRegistry.h"
#include "Source/Packages/vardo/IO/IOUnit.h"
#include "Source/System/Debug/ErrorRecord.h"

namespace System_Vardo {

using Kestrune::Debug::FacilityArchive;
using Kestrune::Debug::Fail;
namespace {

// An all-ones data end marks bookkeeping that has not started; both functions that hand out an
// offset test for it under the space lock.
constexpr std::uint64_t DataEndUnset = ~std::uint64_t{0};

// Allocation, adjustment and release must all count sizes through this function, or the end
// comparison in AdjustArchiveSpace would miss its file. With chunks of 16384 bytes, a size of
// 20000 starts two chunks and counts as 20032.
std::uint64_t WithChunkOverhead(const TFileArchive* archive, std::uint64_t size) {
  return StoredSizeWithMD5Chunks(size, ArchiveMD5ChunkSize(archive));
}

// Archives whose space the calling thread holds for a file being placed.
thread_local std::vector<const TFileArchive*> placingArchives;

// Needs no lock because the list belongs to the calling thread; it says nothing about placements
// of other threads, which wait at the space lock instead.
bool IsPlacing(const TFileArchive* archive) {
  return std::find(placingArchives.begin(), placingArchives.end(), archive) != placingArchives.end();
}

}  // namespace

std::uint32_t ArchiveSectorSize(const TFileArchive* archive) { return archive->createParams.sectorSize; }

std::uint64_t ArchiveStart(const TFileArchive* archive) { return archive->archiveStart; }

IOUnit* ArchiveHostUnit(const TFileArchive* archive) { return archive->archiveFile.Unit(); }

// A failed size query gives 0 just as a missing host does, so callers cannot tell the two apart.
std::uint64_t ArchiveHostSize(const TFileArchive* archive) {
  std::uint64_t size = 0;
  IOUnit* host = ArchiveHostUnit(archive);
  return host != nullptr && IOStack::GetSize(host, &size) ? size : 0;
}

bool ArchiveOpenedWritable(const TFileArchive* archive) { return (archive->openFlags & TFILE_OPEN_WRITABLE) != 0; }

bool ArchiveIsStreamed(const TFileArchive* archive) {
  const IOUnit* host = ArchiveHostUnit(archive);
  return host != nullptr && host->backingFile != nullptr && host->backingFile->storageFile != nullptr;
}

std::uint32_t ArchiveMD5ChunkSize(const TFileArchive* archive) { return archive->header.md5ChunkSize; }

std::vector<System_TComp::CompressionRequest> ArchiveCompressionList(TFileArchive* archive) {
  std::vector<System_TComp::CompressionRequest> list;
  Kestrune::Thread::LockGuard guard(&archive->archiveLock);
  // The list is flat, two numbers per request. Testing i + 1 avoids an unsigned wrap on an empty
  // list and drops an unpaired last number: five numbers give two requests.
  for (std::size_t i = 0; i + 1 < archive->compressionList.size(); i += 2) {
    list.push_back({archive->compressionList[i], archive->compressionList[i + 1]});
  }
  if (list.empty()) list.push_back({System_TComp::CompressionZlib, 0});
  return list;
}

void AddArchiveReference(TFileArchive* archive) { archive->referenceCount.fetch_add(1); }

bool LoadArchiveEntry(TFileArchive* archive, std::int32_t index, BlockEntry* entry) {
  // Held over both the range check and the copy, so the vector cannot change between them.
  Kestrune::Thread::LockGuard guard(&archive->archiveLock);
  if (index < 0 || static_cast<std::size_t>(index) >= archive->blocks.size()) {
    return Fail(TFILE_ERROR_INVALID_PARAMETER, FacilityArchive, "LoadArchiveEntry - no block %d in %s", index,
                archive->path.c_str());
  }
  *entry = archive->blocks[index];
  return true;
}

bool StoreArchiveEntry(TFileArchive* archive, std::int32_t index, const BlockEntry& entry) {
  Kestrune::Thread::LockGuard guard(&archive->archiveLock);
  if (index < 0 || static_cast<std::size_t>(index) >= archive->blocks.size()) {
    return Fail(TFILE_ERROR_INVALID_PARAMETER, FacilityArchive, "StoreArchiveEntry - no block %d in %s", index,
                archive->path.c_str());
  }
  archive->blocks[index] = entry;
  return true;
}

// The placing test comes before the lock: the lock is recursive, so it would let this same thread
// in.
bool AllocateArchiveSpace(TFileArchive* archive, std::uint64_t size, std::uint64_t* offset) {
  // The data end does not move while a sectored file of this thread is being placed there.
  if (IsPlacing(archive)) {
    return Fail(TFILE_ERROR_INVALID_PARAMETER, FacilityArchive,
                "AllocateArchiveSpace - this thread is already placing a file in %s", archive->path.c_str());
  }
  Kestrune::Thread::LockGuard guard(&archive->spaceLock);
  if (archive->dataEnd == DataEndUnset) {
    return Fail(TFILE_ERROR_INVALID_PARAMETER, FacilityArchive, "AllocateArchiveSpace - %s is not prepared for writing",
                archive->path.c_str());
  }
  std::uint64_t counted = WithChunkOverhead(archive, size);
  *offset = archive->dataEnd;
  archive->dataEnd += counted;
  // Clamped because the count is unsigned: with 100 bytes reserved and 132 counted, the
  // reservation becomes 0 instead of wrapping.
  archive->reservedBytes -= std::min(archive->reservedBytes, counted);
  return true;
}

// Only the last file can give space back or grow. A file placed with 10000 bytes and closed at
// 3000 pulls the data end back by 7000; if another file has been placed behind it, nothing moves.
void AdjustArchiveSpace(TFileArchive* archive, std::uint64_t offset, std::uint64_t oldSize, std::uint64_t newSize) {
  Kestrune::Thread::LockGuard guard(&archive->spaceLock);
  if (offset + WithChunkOverhead(archive, oldSize) == archive->dataEnd) {
    archive->dataEnd = offset + WithChunkOverhead(archive, newSize);
  }
}

bool BeginPlacement(TFileArchive* archive, std::uint64_t* dataEnd) {
  if (IsPlacing(archive)) {
    return Fail(TFILE_ERROR_INVALID_PARAMETER, FacilityArchive,
                "SectorReadWriteHandler::WriteRaw - this thread is already placing a file in %s",
                archive->path.c_str());
  }
  // Locked by hand, since a scoped guard would release at the return. On success the lock stays
  // held for EndPlacement; the refusal below has to unlock itself.
  Kestrune::Thread::Lock(&archive->spaceLock);
  if (archive->dataEnd == DataEndUnset) {
    Kestrune::Thread::Unlock(&archive->spaceLock);
    return Fail(TFILE_ERROR_INVALID_PARAMETER, FacilityArchive,
                "SectorReadWriteHandler::WriteRaw - %s is not prepared for writing", archive->path.c_str());
  }
  placingArchives.push_back(archive);
  *dataEnd = archive->dataEnd;
  return true;
}

// Must follow a successful BeginPlacement on the same thread. Without accounting the data end
// stays put, so the next file starts at the same offset.
void EndPlacement(TFileArchive* archive, bool account, std::uint64_t storedSize, std::uint64_t fileSize) {
  if (account) {
    archive->dataEnd += WithChunkOverhead(archive, storedSize);
    // The reservation shrinks by the file size, not the stored size: 12288 bytes stored as 5000
    // move the data end by 5000 and free 12288 reserved bytes, before chunk overhead.
    std::uint64_t reserved = WithChunkOverhead(archive, fileSize);
    archive->reservedBytes -= std::min(archive->reservedBytes, reserved);
  }
  auto placing = std::find(placingArchives.begin(), placingArchives.end(), archive);
  if (placing != placingArchives.end()) placingArchives.erase(placing);
  Kestrune::Thread::Unlock(&archive->spaceLock);
}

}  // namespace System_Vardo
