// Finding files by name (and digest) in one archive, in all archives in search order, or on disk, and the
// public file API built on it.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "Source/Packages/vardo/internal/ArchiveTables.h"
#include "Source/Packages/vardo/internal/ArchiveWrite.h"
#include "Source/Packages/vardo/IO/IOHandler.h"
#include "Source/Packages/vardo/IO/IOUnit.h"
#include "Source/Packages/vardo/IO/OwnerArchive.h"
#include "Source/Packages/vardo/IO/internal/MD5ChunkIOLayer.h"
#include "Source/Packages/vardo/internal/NameHash.h"
#include "Source/Packages/vardo/Repair/internal/RepairOnDemand.h"
#include "Source/System/Compression/Compression.h"
#include "Source/System/Debug/ErrorRecord.h"
#include "Source/System/File/File.h"
#include "Source/System/Hash/MD5.h"
#include "Source/System/Hash/SharedMD5Lanes.h"
#include "Source/System/String/PathText.h"
#include "Source/System/Memory/StackedAllocator.h"

namespace System_Vardo {

// SearchArchive takes a reference on the owner whenever it reports a hit inside an archive. It is
// given back here, so the owner can be used for as long as the lookup lives. lookupArchive carries
// no reference of its own.
FileLookup::~FileLookup() {
  if (owner != nullptr) ReleaseArchivePtr(owner);
}

namespace {

// Tells whether the digest leaves the content open, in which case the name alone decides. A null
// pointer and a digest of nothing but zero bytes both count as "any".
bool IsAnyContent(const std::uint8_t* md5) {
  if (md5 == nullptr) return true;
  for (std::size_t i = 0; i < MD5Size; ++i) {
    if (md5[i] != 0) return false;
  }
  return true;
}

// Puts the tail behind the base path. When the joined path cannot be built, this returns false and
// leaves *out as it was.
bool JoinBase(const char* tail, std::string* out) {
  char base[FilePathRoom], joined[FilePathRoom];
  TFileGetBasePath(base, sizeof base);
  if (!Kestrune::File::JoinPath(joined, sizeof joined, base, tail)) return false;
  *out = joined;
  return true;
}

// The disk path of the name: as given when absolute, else in the base path.
bool DiskPathOf(const char* name, std::string* path) {
  if (!Kestrune::File::IsAbsolutePath(name)) return JoinBase(name, path);
  *path = name;
  return true;
}

// Tries up to two places on disk, the bare file name in the base path before the name with its
// folders. With TFILE_FIND_DISK_NAME_FIRST, "Some\Folder\a.txt" is looked for as "a.txt" directly
// in the base path. *path is written only on a hit, so a caller's path survives a miss.
bool FindOnDisk(const char* name, std::uint32_t flags, std::string* path) {
  std::string candidate;
  if ((flags & TFILE_FIND_DISK_NAME_FIRST) && JoinBase(Kestrune::File::GetFileName(name), &candidate) &&
      Kestrune::File::IsFile(candidate.c_str())) {
    *path = candidate;
    return true;
  }
  if ((flags & TFILE_FIND_DISK_FIRST) && DiskPathOf(name, &candidate) && Kestrune::File::IsFile(candidate.c_str())) {
    *path = candidate;
    return true;
  }
  return false;
}

// A lookup that can only find the name on disk under one path: no archive is searched and there is no
// other name to try first.
bool OnlyOneDiskPath(HTARCHIVE archive, std::uint32_t flags) {
  // A given archive rules this out even when no archive is to be searched, because LookUpFileIn
  // must first lock the handle and reports a bad one as not found.
  return archive == nullptr && (flags & TFILE_FIND_NO_ARCHIVES) && (flags & TFILE_FIND_DISK_FIRST) &&
         !(flags & TFILE_FIND_DISK_NAME_FIRST);
}

// Opens the name's disk file for OnlyOneDiskPath without looking at the path first: the open of an
// existing file is itself the look, and only a failed one asks what is there, for the error code.
bool OpenOnlyDiskPath(const char* name, std::uint32_t flags, HTFILE** file, std::int32_t* error) {
  std::string path;
  if (!DiskPathOf(name, &path)) return false;
  // TFILE_DISK_EXISTING keeps an open for writing from creating a file that is missing.
  if (TFileOpenDiskFile(path.c_str(), flags | TFILE_DISK_EXISTING, nullptr, nullptr, file)) return true;
  // *error is changed only when a file is there. For a missing name or a folder the caller's "not
  // found" stands.
  if (Kestrune::File::IsFile(path.c_str())) *error = TFILE_ERROR_NOT_OPENABLE;
  return false;
}

// Finds a block entry by content through a digest-to-index table built on the first such search
// and kept in the archive. The caller must hold the owner's archiveLock, since both the build and
// the flag change shared state.
std::int64_t FindByDigest(TFileArchive* owner, const std::uint8_t* md5) {
  if (!owner->md5IndexBuilt) {
    owner->md5Index.clear();
    std::uint32_t count = BlockEntryCount(owner);
    for (std::uint32_t i = 0; i < count; ++i) {
      BlockEntry entry;
      // Entries that cannot be fetched are left out, and the remaining ones keep their own block
      // index.
      if (GetBlockEntry(owner, i, &entry))
        owner->md5Index.emplace(std::vector<std::uint8_t>(entry.md5, entry.md5 + MD5Size), i);
    }
    owner->md5IndexBuilt = true;
  }
  auto found = owner->md5Index.find(std::vector<std::uint8_t>(md5, md5 + MD5Size));
  return found == owner->md5Index.end() ? -1 : found->second;
}

// `hashes` are those of `name`; a view hashes its prefixed name itself.
std::int32_t SearchArchive(TFileArchive* archive, const char* name, const NameHashes& hashes, const std::uint8_t* md5,
                           std::uint32_t flags, FileLookup* lookup) {
  // An archive that is closed but still referenced can turn up here; its openCount is then no
  // longer above zero.
  if (archive->openCount.load() <= 0 && !(flags & TFILE_FIND_CLOSED_ARCHIVES)) return TFILE_LOOKUP_NOT_FOUND;
  const bool anyContent = IsAnyContent(md5);
  std::string fullName;
  // A directory archive has no tables: the prefix and the name together form a disk path, and
  // being a file there is the whole test. The digest plays no part, and the block index and entry
  // of the lookup are not set.
  if (archive->isDirectory) {
    fullName = archive->prefix + name;
    if (!Kestrune::File::IsFile(fullName.c_str())) return TFILE_LOOKUP_NOT_FOUND;
    lookup->diskPath = fullName;
    lookup->owner = archive;
    // Pairs with the release in ~FileLookup, as does the other increment below.
    Kestrune::Thread::AtomicIncrement(&archive->referenceCount);
    return TFILE_LOOKUP_IN_DIRECTORY_ARCHIVE;
  }
  // Past the directory case, a non-empty prefix marks a view, whose names must get that prefix
  // before they mean anything in the tables.
  const bool view = !archive->prefix.empty();
  if (view && !PrefixedName(archive, name, &fullName)) return TFILE_LOOKUP_NOT_FOUND;
  // LookUpFileIn has already tried the plain name on disk; this tries the prefixed one, which only
  // the view knows. No owner is set and so no reference is taken, because the file belongs to no
  // archive.
  if (view && (flags & TFILE_FIND_DISK_FIRST) && Kestrune::File::IsFile(fullName.c_str())) {
    lookup->diskPath = fullName;
    return TFILE_LOOKUP_ON_DISK;
  }
  // A view uses the tables, lock and digest index of the archive behind it. The lookup's owner is
  // therefore that archive, while lookupArchive, set by LookUpFileIn, stays the view.
  TFileArchive* owner = TableOwner(archive);
  // Locked first: the load then takes the lock it already holds, which costs next to nothing.
  Kestrune::Thread::LockGuard lock(&owner->archiveLock);
  LoadArchiveTables(owner);  // a damaged archive simply holds no files
  // A real digest replaces the name altogether, so a file is found by content under whatever name
  // was asked for. Otherwise the name's hashes decide, and a view cannot use the ones passed in
  // because they were made without its prefix.
  std::int64_t index = !anyContent ? FindByDigest(owner, md5)
                                   : FindBlockIndex(owner, view ? HashNameForLookup(fullName.c_str()) : hashes);
  BlockEntry entry;
  if (index < 0 || !GetBlockEntry(owner, static_cast<std::uint32_t>(index), &entry)) return TFILE_LOOKUP_NOT_FOUND;
  // The digest index is built once and not refreshed here, so the entry's present digest has the
  // last word.
  if (!anyContent && std::memcmp(entry.md5, md5, MD5Size) != 0) return TFILE_LOOKUP_NOT_FOUND;
  if (!(entry.flags & BlockFlagExists)) return TFILE_LOOKUP_NOT_FOUND;
  lookup->owner = owner;
  // Taken while the lock is still held, so the owner is already pinned when the lock goes.
  Kestrune::Thread::AtomicIncrement(&owner->referenceCount);
  lookup->blockIndex = static_cast<std::int32_t>(index);
  // The entry is copied out under the lock; callers read the copy without locking the tables
  // again.
  lookup->entry = entry;
  // A delete marker is reported as a result of its own, not as a miss. That is what stops the
  // search over all archives before it reaches an older file of the same name further down.
  return (entry.flags & BlockFlagDeleteMarker) ? TFILE_LOOKUP_DELETE_MARKER : TFILE_LOOKUP_IN_ARCHIVE;
}

// Common path of the lookups and opens in this API. The disk comes first if the flags ask for it,
// then either the given archive alone or the registered archives in their order. A null name is
// treated as an empty one.
std::int32_t LookUpFileIn(HTARCHIVE handle, const char* name, const std::uint8_t* md5, std::uint32_t flags,
                          FileLookup* lookup) {
  if (name == nullptr) name = "";
  ArchivePtrLock given;
  // The handle is locked before anything else, so a handle that cannot be locked fails the lookup
  // even when the file would be found on disk.
  if (handle != nullptr && !given.Reset(handle, false)) return TFILE_LOOKUP_NOT_FOUND;
  if ((flags & (TFILE_FIND_DISK_FIRST | TFILE_FIND_DISK_NAME_FIRST)) && FindOnDisk(name, flags, &lookup->diskPath)) {
    return lookup->result = TFILE_LOOKUP_ON_DISK;
  }
  // This also holds for a given archive: with TFILE_FIND_NO_ARCHIVES only the disk is looked at.
  if (flags & TFILE_FIND_NO_ARCHIVES) return TFILE_LOOKUP_NOT_FOUND;
  // Hashed once for every archive searched.
  const NameHashes hashes = HashNameForLookup(name);
  if (given && !(flags & TFILE_FIND_FOLLOWING_ARCHIVES)) {
    // Set before the search, so it names the given archive after a miss too.
    lookup->lookupArchive = given.Get();
    return lookup->result = SearchArchive(given.Get(), name, hashes, md5, flags, lookup);
  }
  // Held over the whole walk so that the list cannot change underneath it. SearchArchive takes an
  // archive's lock inside this one; code that needs both must keep that order or risk a deadlock.
  RegistryLock lock;
  const std::vector<TFileArchive*>& archives = RegisteredArchives();
  std::size_t first = 0;
  // The search starts behind the given archive. With three archives and the given one at index 1,
  // first becomes 2 and only the last is searched. If the given one is not in the list, first ends
  // at 4, and the loop below does not run.
  if (given) {
    while (first < archives.size() && archives[first] != given.Get()) ++first;
    ++first;
  }
  for (std::size_t i = first; i < archives.size(); ++i) {
    std::int32_t result = SearchArchive(archives[i], name, hashes, md5, flags, lookup);
    // Whatever is not a plain miss ends the walk, a delete marker included.
    if (result != TFILE_LOOKUP_NOT_FOUND) {
      lookup->lookupArchive = archives[i];
      return lookup->result = result;
    }
  }
  return TFILE_LOOKUP_NOT_FOUND;
}

// Builds the unit for a file found in an archive's tables, opens it and wraps it in a handle.
// *file is written only at the very end, so on failure the caller's null stays.
bool OpenArchiveUnit(FileLookup& lookup, const char* name, std::uint32_t flags, HTFILE** file) {
  TFileArchive* owner = lookup.owner;
  // A rewrite in place overwrites stored bytes the backup does not hold yet: they are saved first.
  if ((flags & TFILE_FILE_IN_PLACE) &&
      (!PrepareArchiveForWrite(owner) ||
       !ExtendArchiveBackup(owner, lookup.entry.offset,
                            StoredSizeWithMD5Chunks(lookup.entry.storedSize, owner->header.md5ChunkSize)))) {
    return false;
  }
  // The flags choose the layers of the unit's stack. The checksum layer is added only for a
  // rewrite in place in an archive that keeps checksums, and the metadata layer only for entries
  // with a delta bit.
  std::uint32_t stackFlags = IOLayerArchiveFile;
  if (flags & TFILE_FILE_LOCKING) stackFlags |= IOLayerLocking;
  if ((flags & TFILE_FILE_IN_PLACE) && (owner->checksumFlags & TFILE_CHECKSUM_BOTH)) stackFlags |= IOLayerFileChecksum;
  if (lookup.entry.flags & BlockFlagDeltaMask) stackFlags |= IOLayerMetadata;
  IOUnit* unit = IOUnit::Create(stackFlags, name, &lookup.entry, owner->createParams.sectorSize, flags);
  if (unit == nullptr) return false;
  unit->ownerArchive = owner;
  // Left null when the file was found directly in its owner, so a set pointer means it was found
  // through a view.
  unit->lookupArchive = lookup.lookupArchive != owner ? lookup.lookupArchive : nullptr;
  IORequest request{};
  request.name = name;
  request.openFlags = flags;
  request.blockEntry = &lookup.entry;
  request.blockIndex = lookup.blockIndex;
  if (!IOUnit::Open(unit, &request)) return false;
  IOUnit::AddRef(unit);
  // Stored bytes of an archive with MD5 chunks are checked against their digests as they are read.
  if (!(lookup.entry.flags & BlockFlagDeltaMask) && !AttachMD5ChunkVerification(unit, flags)) {
    // Gives back the reference taken just above.
    IOUnit::Release(unit);
    return false;
  }
  *file = new HTFILE(unit);
  return true;
}

// Lets the functions below treat a null handle and a handle without a unit as one case.
IOUnit* UnitOf(HTFILE* file) { return file == nullptr ? nullptr : file->Unit(); }

}  // namespace

std::int32_t LookUpFile(HTARCHIVE archive, const char* name, const std::uint8_t* md5, std::uint32_t flags,
                        FileLookup* lookup) {
  return LookUpFileIn(archive, name, md5, flags, lookup);
}

// Hands out the unfiltered result, so callers can tell a file hidden by a delete marker from one
// that is nowhere. TFileFindFileEx reports both as not found.
std::int32_t FindFileResult(HTARCHIVE archive, const char* name, std::uint32_t flags) {
  FileLookup lookup;
  return LookUpFileIn(archive, name, nullptr, flags, &lookup);
}

}  // namespace System_Vardo

using namespace System_Vardo;

std::int32_t TFileFindFileEx(HTARCHIVE archive, const char* name, const std::uint8_t* md5, std::uint32_t flags,
                             HTARCHIVE* foundIn) {
  FileLookup lookup;
  std::int32_t result = LookUpFileIn(archive, name, md5, flags, &lookup);
  // Written on a miss as well. It names the archive that was searched, so a view and not the
  // archive behind it. Where no archive answered, the caller's own handle comes back, which may be
  // null. For a hidden file it names the archive with the marker.
  if (foundIn != nullptr) *foundIn = lookup.lookupArchive != nullptr ? ArchiveHandle(lookup.lookupArchive) : archive;
  return result == TFILE_LOOKUP_DELETE_MARKER ? TFILE_LOOKUP_NOT_FOUND : result;
}

std::int32_t TFileFindFile(HTARCHIVE archive, const char* name, std::uint32_t flags, HTARCHIVE* foundIn) {
  return TFileFindFileEx(archive, name, nullptr, flags, foundIn);
}

// Returns 1 for a file opened from archive tables, 2 for a plain disk file and 0 for failure.
// *file is null after a failure, and the last error tells a missing file from an invalid entry or
// one that would not open.
std::int32_t TFileOpenFileEx(HTARCHIVE archive, const char* name, const std::uint8_t* md5, std::uint32_t flags,
                             HTFILE** file) {
  *file = nullptr;
  if (name == nullptr) name = "";
  std::int32_t opened = 0;
  std::int32_t error = TFILE_ERROR_FILE_NOT_FOUND;
  if (OnlyOneDiskPath(archive, flags)) {
    if (OpenOnlyDiskPath(name, flags, file, &error)) opened = 2;
  } else {
    FileLookup lookup;
    std::int32_t result = LookUpFileIn(archive, name, md5, flags, &lookup);
    // A delete marker fits none of the branches here, so it leaves the error at "file not found",
    // just like a miss.
    if (result == TFILE_LOOKUP_IN_ARCHIVE) {
      const BlockEntry& entry = lookup.entry;
      // Without a transform the stored bytes are the file's bytes, so both sizes must agree. An
      // entry with fileSize 3, storedSize 2 and no transform bit is refused as invalid before a
      // unit is created.
      bool usable = (entry.flags & BlockFlagExists) &&
                    ((entry.flags & BlockFlagTransformMask) != 0 || entry.storedSize == entry.fileSize);
      if (!usable) {
        error = TFILE_ERROR_FILE_INVALID;
      } else if (OpenArchiveUnit(lookup, name, flags, file)) {
        opened = 1;
      } else {
        error = TFILE_ERROR_NOT_OPENABLE;
      }
    } else if (result == TFILE_LOOKUP_IN_DIRECTORY_ARCHIVE || result == TFILE_LOOKUP_ON_DISK) {
      if (TFileOpenDiskFile(lookup.diskPath.c_str(), flags, nullptr, nullptr, file)) {
        opened = 2;
      } else {
        error = TFILE_ERROR_NOT_OPENABLE;
      }
    }
  }
  if (opened != 0) return opened;
  // By now the lookup has left its scope and released its archive, so that clean-up cannot disturb
  // the error set here.
  TFileSetLastError(error);
  Kestrune::Debug::SetLastErrorCode(error);
  if (name[0] != 0)
    Kestrune::Debug::PushErrorFormat(error, Kestrune::Debug::FacilityArchive, "TFileOpenFileEx - %s", name);
  return 0;
}

std::int32_t TFileOpenFile(HTARCHIVE archive, const char* name, std::uint32_t flags, HTFILE** file) {
  return TFileOpenFileEx(archive, name, nullptr, flags, file);
}

// Reads at an explicit offset and leaves the file position alone. A failed read is tried at most
// once more, either after a successful repair or as a plain second attempt. On failure *read is 0.
bool TFileReadFileAt(HTFILE* file, std::uint64_t offset, void* buffer, std::uint32_t count, std::uint32_t* read) {
  if (read != nullptr) *read = 0;
  IOUnit* unit = UnitOf(file);
  if (unit == nullptr) return false;
  std::uint32_t delivered = 0;
  bool ok = IOStack::Read(unit, offset, buffer, count, &delivered);
  // The repair comes first because it may change what a second read sees. Once it has succeeded,
  // the result of the read after it is final.
  if (!ok && RepairFailedRead(file)) {
    // A cache repair may have handed the file another archive's unit.
    unit = file->Unit();
    ok = IOStack::Read(unit, offset, buffer, count, &delivered);
  } else if (!ok && !IsStreamingInitialized()) {
    // Once more (a streamed file fetches bad bytes again itself).
    ok = IOStack::Read(unit, offset, buffer, count, &delivered);
  }
  if (!ok) {
    TFileArchive* owner = unit->ownerArchive;
    if (owner != nullptr) {
      Kestrune::Debug::PushErrorFormat(0, Kestrune::Debug::FacilityArchive, "TFileReadFile - %s - %s", file->GetName(),
                                       owner->path.c_str());
    } else {
      Kestrune::Debug::PushErrorFormat(0, Kestrune::Debug::FacilityArchive, "TFileReadFile - %.259s", file->GetName());
    }
    return false;
  }
  if (read != nullptr) *read = delivered;
  // A short read is still a success. If 100 bytes are asked for and 30 delivered, this returns
  // true with *read at 30 and the last error at TFILE_ERROR_SHORT_READ, so callers that need all
  // the bytes must compare the counts.
  if (delivered != count) {
    TFileSetLastError(TFILE_ERROR_SHORT_READ);
    Kestrune::Debug::SetLastErrorCode(TFILE_ERROR_SHORT_READ);
  }
  return true;
}

// Reads at the file position and then moves it by what was delivered, which may be less than
// count. A failed read leaves the position where it was, so the caller can simply try again.
bool TFileReadFile(HTFILE* file, void* buffer, std::uint32_t count, std::uint32_t* read) {
  IOUnit* unit = UnitOf(file);
  if (unit == nullptr) {
    if (read != nullptr) *read = 0;
    return false;
  }
  // Kept in a local because the unit may be replaced during the read, and the new position must
  // build on the old unit's value.
  const std::uint64_t position = unit->position;
  std::uint32_t delivered = 0;
  const bool ok = TFileReadFileAt(file, position, buffer, count, &delivered);
  if (read != nullptr) *read = delivered;
  if (!ok) return false;
  // A repair may have handed the file another unit, which takes the position on.
  file->Unit()->position = position + delivered;
  return true;
}

// A successful write moves the position by the full count; a failed one does not move it.
bool TFileWriteFile(HTFILE* file, const void* buffer, std::uint32_t count) {
  IOUnit* unit = UnitOf(file);
  if (unit == nullptr) return false;
  std::uint64_t position = unit->position;
  if (!IOStack::Write(unit, position, buffer, count)) return false;
  unit->position = position + count;
  return true;
}

// Origin 1 counts from the current position, 2 from the end, and other values from the start. The
// unnamed third parameter is ignored. The unit keeps the full 64-bit position, but the return
// value is only its low 32 bits.
std::uint32_t TFileSetFilePointer(HTFILE* file, std::int32_t distance, std::int32_t*, std::int32_t origin) {
  IOUnit* unit = UnitOf(file);
  if (unit == nullptr) return 0;
  std::int64_t base = 0;
  if (origin == 1) {
    base = static_cast<std::int64_t>(unit->position);
  } else if (origin == 2) {
    std::uint64_t size = 0;
    // If the size cannot be had, the base stays 0 and the distance counts from the start.
    if (IOStack::GetSize(unit, &size)) base = static_cast<std::int64_t>(size);
  }
  std::int64_t position = base + distance;
  // Moves before the start stop at 0: position 10 with distance -25 gives -15 and thus 0. There is
  // no such limit at the end of the file.
  if (position < 0) position = 0;
  unit->position = static_cast<std::uint64_t>(position);
  return static_cast<std::uint32_t>(position);
}

// All bits set means "no size"; TFileVerifyFileChecksums tests for the same value.
std::uint64_t TFileGetFileSize(HTFILE* file) { return file == nullptr ? ~std::uint64_t{0} : file->GetFileSize(); }

bool TFileSetFileSize(HTFILE* file, std::uint32_t sizeLow, std::uint32_t sizeHigh) {
  IOUnit* unit = UnitOf(file);
  // The high half is widened before the shift, or its bits would be lost. High 1 and low 5 give
  // 4294967301.
  return unit != nullptr && IOStack::SetSize(unit, std::uint64_t{sizeHigh} << 32 | sizeLow);
}

std::uint64_t TFileGetFileCompressedSize(HTFILE* file) {
  return file == nullptr ? ~std::uint64_t{0} : file->GetFileCompressedSize();
}

bool TFileIsCompressed(HTFILE* file) {
  IOUnit* unit = UnitOf(file);
  return unit != nullptr && (unit->entry.flags & BlockFlagCompressed) != 0;
}

std::uint32_t TFileGetFileFlags(HTFILE* file) {
  IOUnit* unit = UnitOf(file);
  return unit == nullptr ? 0 : unit->entry.flags;
}

// Cuts the name to fit and terminates it: "data.bin" in a 5-byte buffer becomes "data". The result
// is true in every case, even when there is no room to write anything, so it does not tell whether
// the name was cut.
bool TFileGetFileName(HTFILE* file, char* buffer, std::size_t length) {
  if (buffer == nullptr || length == 0) return true;
  const char* name = file == nullptr ? "" : file->GetName();
  std::size_t count = std::min(std::strlen(name), length - 1);
  std::memcpy(buffer, name, count);
  buffer[count] = 0;
  return true;
}

// Returns false when the entry's digest is all zeros, which stands for no digest recorded. The
// output is cleared first, so it is defined even for a null handle.
bool TFileGetFileMD5(HTFILE* file, std::uint8_t* md5) {
  IOUnit* unit = UnitOf(file);
  std::memset(md5, 0, MD5Size);
  if (unit == nullptr) return false;
  std::memcpy(md5, unit->entry.md5, MD5Size);
  for (std::size_t i = 0; i < MD5Size; ++i) {
    if (md5[i] != 0) return true;
  }
  return false;
}

// Zero means either no unit or no recorded CRC-32. ChecksumsMatch takes it as nothing to compare.
std::uint32_t TFileGetFileCRC32(HTFILE* file) {
  IOUnit* unit = UnitOf(file);
  return unit == nullptr ? 0 : unit->entry.crc32;
}

namespace {

// Upper bound on the buffer of TFileVerifyFileChecksums, so checking a huge file needs little
// memory.
constexpr std::uint32_t VerifyPiece = 256 * 1024;

}  // namespace

// The CRC starts at 0, the same seed as the one-call Crc32(0, ...) used below, so both ways give
// the same value.
FileDigest::FileDigest() : crc_(0) { Kestrune::Hash::MD5Init(&md5_); }

// Pieces must be passed in file order without gaps, since both running values depend on the order
// of the bytes.
void FileDigest::Update(const void* bytes, std::uint64_t size) {
  crc_ = System_TComp::Crc32(crc_, bytes, static_cast<std::size_t>(size));
  Kestrune::Hash::MD5Update(&md5_, bytes, size);
}

namespace {

// A checksum that was not recorded counts as a match, so a file with neither passes. Those that
// are recorded must all agree.
bool ChecksumsMatch(HTFILE* file, std::uint32_t crc, const std::uint8_t md5[MD5Size]) {
  std::uint8_t expected[MD5Size];
  const std::uint32_t expectedCRC = TFileGetFileCRC32(file);
  const bool crcMatches = expectedCRC == 0 || expectedCRC == crc;
  const bool md5Matches = !TFileGetFileMD5(file, expected) || Kestrune::Hash::MD5Equal(expected, md5);
  if (crcMatches && md5Matches) return true;
  return ArchiveFailure(TFILE_ERROR_NOT_OPENABLE, "TFileCheckFileChecksums - %s - CRC-32 or MD5 does not match",
                        file->GetName());
}

}  // namespace

// Finishes the running MD5 state, so call this once, after the last Update.
bool FileDigest::Matches(HTFILE* file) {
  std::uint8_t actual[MD5Size];
  Kestrune::Hash::MD5Final(&md5_, actual);
  return ChecksumsMatch(file, crc_, actual);
}

// Fetches the digest that the archive's check left for this file, if it still describes the bytes
// on disk. *md5 is written only on success.
bool TFileGetCheckReadMD5(HTFILE* file, std::uint8_t* md5) {
  const IOUnit* unit = UnitOf(file);
  if (unit == nullptr || unit->ownerArchive == nullptr || unit->blockIndex < 0) return false;
  // The acquire load makes the table's contents visible together with the pointer when another
  // thread has published it with a release store.
  const CheckReadDigests* digests = unit->ownerArchive->checkReadDigests.load(std::memory_order_acquire);
  const BlockEntry& entry = unit->entry;
  // Only for an untransformed entry of equal sizes are the stored bytes the file's own bytes, so
  // that one digest can serve for both.
  if (digests == nullptr || (entry.flags & BlockFlagTransformMask) != 0 || entry.storedSize != entry.fileSize)
    return false;
  const auto index = static_cast<std::uint32_t>(unit->blockIndex);
  // Needs the list sorted by block index. The search stops at the first index not below the wanted
  // one: with 2, 5 and 9 in the list, 6 lands on 9, which is why equality is tested afterwards.
  const auto found =
      std::lower_bound(digests->files.begin(), digests->files.end(), index,
                       [](const CheckReadDigest& digest, std::uint32_t at) { return digest.blockIndex < at; });
  if (found == digests->files.end() || found->blockIndex != index) return false;
  // The host file as the check read it, or the digest stands for other bytes. (The file is looked at
  // again when others may write it; without that, the archive holds it locked against writers.)
  const IOUnit* host = ArchiveHostUnit(unit->ownerArchive);
  Kestrune::File::FileInfo now{};
  if (host == nullptr || host->backingFile == nullptr || !Kestrune::File::GetFileInfo(host->backingFile, &now) ||
      now.size != digests->hostSize || now.lastWriteTime != digests->hostWriteTime ||
      now.changeTime != digests->hostChangeTime)
    return false;
  std::memcpy(md5, found->md5, MD5Size);
  return true;
}

// Checks bytes already in memory against the file's recorded checksums. It reuses the check's
// digest if it can, else hashes through the shared lanes, else with a FileDigest.
bool TFileCheckFileChecksums(HTFILE* file, const void* bytes, std::uint64_t size, Kestrune::Hash::SharedMD5Lanes* lanes,
                             const std::uint8_t* checkReadMD5) {
  if (UnitOf(file) == nullptr) return false;
  // Bytes the archive's check hashed as it read them are not hashed again when their CRC-32 still
  // proves that these are the bytes the check read.
  if (checkReadMD5 != nullptr && TFileGetFileCRC32(file) != 0 && size == UnitOf(file)->entry.fileSize &&
      size <= SIZE_MAX)
    return ChecksumsMatch(file, System_TComp::Crc32(0, bytes, static_cast<std::size_t>(size)), checkReadMD5);
  if (lanes == nullptr || size > SIZE_MAX) {
    FileDigest digest;
    digest.Update(bytes, size);
    return digest.Matches(file);
  }
  std::uint8_t md5[MD5Size];
  lanes->Digest(bytes, static_cast<std::size_t>(size), md5);
  return ChecksumsMatch(file, System_TComp::Crc32(0, bytes, static_cast<std::size_t>(size)), md5);
}

// Reads the whole file through TFileReadFile, so it moves the file position and leaves it at the
// start, whether or not the reading worked.
bool TFileVerifyFileChecksums(HTFILE* file) {
  IOUnit* unit = UnitOf(file);
  if (unit == nullptr) return false;
  const std::uint64_t size = file->GetFileSize();
  if (size == ~std::uint64_t{0})
    return ArchiveFailure(TFILE_ERROR_NOT_OPENABLE, "TFileVerifyFileChecksums - %s", file->GetName());
  FileDigest digest;
  // An empty file gets an empty buffer and skips the loop, and the digest of no bytes is compared.
  // A file of 600000 bytes is read as 262144, 262144 and 75712.
  std::vector<std::uint8_t> piece(static_cast<std::size_t>(std::min<std::uint64_t>(VerifyPiece, size)));
  TFileSetFilePointer(file, 0, nullptr, 0);
  bool read = true;
  for (std::uint64_t done = 0; read && done < size;) {
    const auto count = static_cast<std::uint32_t>(std::min<std::uint64_t>(piece.size(), size - done));
    std::uint32_t got = 0;
    // TFileReadFile also returns true for a short read, so the count is compared too. Otherwise
    // stale buffer bytes would be hashed.
    read = TFileReadFile(file, piece.data(), count, &got) && got == count;
    if (read) digest.Update(piece.data(), count);
    done += count;
  }
  TFileSetFilePointer(file, 0, nullptr, 0);
  if (!read)
    return ArchiveFailure(TFILE_ERROR_NOT_OPENABLE, "TFileVerifyFileChecksums - %s - unreadable", file->GetName());
  return digest.Matches(file);
}

// The handle is deleted even when Close reports a failure, so it must not be used or closed again
// after either result.
bool TFileCloseFile(HTFILE* file) {
  if (file == nullptr) return true;
  bool closed = file->Close();
  delete file;
  return closed;
}

bool TFileCommitAndCloseFile(HTFILE* file) {
  // Must come before the close, which deletes the handle.
  if (IOUnit* unit = UnitOf(file)) IOStack::DiscardCache(unit);
  return TFileCloseFile(file);
}

void TFileReleaseOwnerArchive(HTFILE* file) {
  if (IOUnit* unit = UnitOf(file)) unit->ReleaseOwnerArchive();
}

// Loads a whole file into one block that the caller then owns. The file's bytes are followed by
// `extra` zero bytes, which *size does not count. On failure *buffer stays null.
bool TFileLoadFile(HTARCHIVE archive, const char* name, void** buffer, std::uint32_t* size, std::uint32_t extra) {
  *buffer = nullptr;
  HTFILE* file = nullptr;
  if (TFileOpenFile(archive, name, 0, &file) == 0) return false;
  const std::uint64_t fileSize = file->GetFileSize();
  // The size comes from the archive's tables: the block grows only as bytes actually arrive, so a damaged
  // entry cannot make this allocate far more than the archive holds.
  constexpr std::uint64_t FirstChunk = 1 << 20;
  // Keeps fileSize + extra + 1 within 32 bits, which *size and the read counts need. A size that
  // is unknown, with all bits set, fails here as well.
  bool ok = fileSize < 0xFFFFFFFFull - extra;
  std::uint64_t capacity = std::min(fileSize, FirstChunk);
  // The additional byte keeps the request above zero for an empty file without extra bytes.
  void* block = ok ? Kestrune::Memory::Allocate(capacity + extra + 1, 0, __FILE__, __LINE__, "TFileLoadFile") : nullptr;
  ok = block != nullptr;
  for (std::uint64_t done = 0; ok && done < fileSize;) {
    // Grows only once the block is full. A file of 5 MiB goes through 1, 2, 4 and 5 MiB, with
    // reads of 1, 1, 2 and 1 MiB.
    if (done == capacity) {
      capacity = std::min(fileSize, 2 * capacity);
      void* grown = Kestrune::Memory::Reallocate(block, capacity + extra + 1, 0, __FILE__, __LINE__, "TFileLoadFile");
      ok = grown != nullptr;
      // `block` still holds the old pointer here, so the clean-up below frees it.
      if (!ok) break;
      block = grown;
    }
    auto chunk = static_cast<std::uint32_t>(capacity - done);
    std::uint32_t read = 0;
    // A short read means the file holds less than its entry claims, and the load fails.
    ok = TFileReadFile(file, static_cast<std::uint8_t*>(block) + done, chunk, &read) && read == chunk;
    done += read;
  }
  // Closed before the outcome is looked at, so success and failure both give the handle back.
  Kestrune::Debug::IgnoreFailure(TFileCloseFile(file), "the file was only read");
  if (!ok) {
    if (block != nullptr) Kestrune::Memory::Free(block, 0, __FILE__, __LINE__, "TFileLoadFile");
    return false;
  }
  std::memset(static_cast<std::uint8_t*>(block) + fileSize, 0, extra);
  *buffer = block;
  if (size != nullptr) *size = static_cast<std::uint32_t>(fileSize);
  return true;
}

bool TFileSetRawSource(HTFILE* file, HTFILE* source, std::uint32_t offsetLow, std::uint32_t offsetHigh) {
  IOUnit* unit = UnitOf(file);
  if (unit == nullptr || unit->dataHandler == nullptr) return false;
  // The two halves form one 64-bit offset into the source. A null source is passed on as a null
  // unit.
  unit->dataHandler->SetSource(UnitOf(source), std::uint64_t{offsetHigh} << 32 | offsetLow);
  return true;
}
