// What the per-file IO stack reads and changes of the archive that owns a stored file: its settings
// (sector size, compression list, host-file unit), its block vector, and the space bookkeeping of new
// files appended at its data end. Internal to the IO module.
//
// Locks: block-vector access takes the archive lock; the space functions take the space lock; nothing
// here takes the archive lock while it holds the space lock.
#pragma once

#include <cstdint>
#include <vector>

#include "Source/System/Compression/Compression.h"

namespace System_Vardo {

struct BlockEntry;
struct IOUnit;
struct TFileArchive;

std::uint32_t ArchiveSectorSize(const TFileArchive* archive);
std::uint64_t ArchiveStart(const TFileArchive* archive);
// The archive file's unit (the source of its files' stored bytes); null for a directory archive.
IOUnit* ArchiveHostUnit(const TFileArchive* archive);
// The size of the archive file: the most any stored data of the archive can occupy. 0 without one.
std::uint64_t ArchiveHostSize(const TFileArchive* archive);
// Whether the archive was opened for writing (whether it may be changed is CheckArchiveWritable's).
bool ArchiveOpenedWritable(const TFileArchive* archive);
// True when the archive file is a streamed partial file.
bool ArchiveIsStreamed(const TFileArchive* archive);
std::uint32_t ArchiveMD5ChunkSize(const TFileArchive* archive);
// The compression list for new sectors; an empty list gives zlib alone.
std::vector<System_TComp::CompressionRequest> ArchiveCompressionList(TFileArchive* archive);

void AddArchiveReference(TFileArchive* archive);

// Copies the block vector's entry `index` out of or into the archive; false for an index it does not hold.
bool LoadArchiveEntry(TFileArchive* archive, std::int32_t index, BlockEntry* entry);
bool StoreArchiveEntry(TFileArchive* archive, std::int32_t index, const BlockEntry& entry);

// Space bookkeeping; sizes count 16 bytes per started MD5 chunk of the archive.
// Places `size` bytes at the data end: *offset receives it, the data end grows and the reservation
// shrinks by the size. False when the bookkeeping was never started, or while the calling thread is
// placing a sectored file in the archive (the data end is not final until that file is finished).
bool AllocateArchiveSpace(TFileArchive* archive, std::uint64_t size, std::uint64_t* offset);
// When [offset, offset + oldSize) ends at the data end, the data end moves to offset + newSize.
void AdjustArchiveSpace(TFileArchive* archive, std::uint64_t offset, std::uint64_t oldSize, std::uint64_t newSize);

// The space lock, held by a sectored file from its first stored write until its entry is finished.
// BeginPlacement enters it and gives the data end; it refuses (leaving the lock) when the calling thread
// is already placing a file in this archive, since the lock is recursive and both would land at the same
// offset. EndPlacement accounts the file (stored size used, file size no longer reserved) when asked,
// and leaves the lock. REQUIRES: both on the same thread (the lock is the thread's), so a sectored file
// is written and finished by one thread.
bool BeginPlacement(TFileArchive* archive, std::uint64_t* dataEnd);
void EndPlacement(TFileArchive* archive, bool account, std::uint64_t storedSize, std::uint64_t fileSize);

}  // namespace System_Vardo
