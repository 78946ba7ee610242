// Creating a new, empty archive on a unit opened for writing.
#include <cstring>

#include "Source/Packages/vardo/internal/ArchiveWrite.h"
#include "Source/Packages/vardo/IO/IOUnit.h"

namespace System_Vardo {
namespace {

// The limit is inclusive: a sector of exactly 16 MiB (1 << 24) passes UsableParams.
constexpr std::uint32_t MaxSectorSize = 1u << 24;

// A power of two has a single bit set, so `sector & (sector - 1)` is 0 for 4096 but 4096 for 4097,
// which is refused. The chunk size matters only when there is user data; 0 means no chunks and
// passes.
bool UsableParams(const TFileArchiveCreateParams& params, std::uint32_t userDataSize) {
  const std::uint32_t sector = params.sectorSize;
  if (sector < 512 || sector > MaxSectorSize || (sector & (sector - 1)) != 0) return false;
  // Chunks smaller than a 512-byte step cannot cover the user data in whole digests.
  return userDataSize == 0 || params.md5ChunkSize == 0 || params.md5ChunkSize >= 512;
}

// Multiples of 512 stay as they are: 512 gives 512, 513 gives 1024.
std::uint64_t RoundUpToAlignment(std::uint64_t value) {
  return (value + ArchiveAlignment - 1) / ArchiveAlignment * ArchiveAlignment;
}

}  // namespace
}  // namespace System_Vardo

using namespace System_Vardo;

// Writes just the user data header and a blanked archive header, then registers an archive whose
// tables are left to the deferred write. On each failure *out stays null, and a parameter or path
// failure returns before anything is written to the unit.
bool TFileCreateArchiveOnIOUnit(const HTFILE& unit, const char* name, std::int32_t priority, std::uint32_t userDataSize,
                                HTARCHIVE* out, const TFileArchiveCreateParams* given) {
  *out = nullptr;
  TFileArchiveCreateParams params;
  if (given != nullptr) {
    params = *given;
  } else {
    params.sectorSize = 4096;
  }
  if (!unit || !UsableParams(params, userDataSize)) {
    return ArchiveFailure(TFILE_ERROR_INVALID_PARAMETER,
                          "TFileCreateArchiveOnIOUnit - TFILE_ERROR_INVALID_PARAMETER - %s",
                          name == nullptr ? "" : name);
  }
  const std::string path = name == nullptr ? "" : name;
  if (path.size() > Kestrune::File::MaxPathBytes) {
    return ArchiveFailure(TFILE_ERROR_BAD_PATHNAME, "TFileCreateArchiveOnIOUnit - TFILE_ERROR_BAD_PATHNAME - %s",
                          path.c_str());
  }
  TFileArchive* archive = CreateArchiveObject(priority, TFILE_OPEN_WRITABLE);
  archive->path = path;
  archive->archiveFile = unit;
  archive->created = true;
  ArchiveCreateParams& p = archive->createParams;
  p.sectorSize = params.sectorSize;
  p.compressTables = params.compressTables;
  p.extendedHeader = params.extendedHeader;
  p.md5ChunkSize = params.md5ChunkSize;
  p.setFileSizeOnWrite = params.setFileSizeOnWrite;
  p.minimumFileSize = params.minimumFileSize;

  ArchiveHeader& h = archive->header;
  // The MD5 chunk size is a field of the version 3 header, so asking for chunks forces that
  // version even without extendedHeader.
  h.version = (params.extendedHeader || params.md5ChunkSize > 0) ? 3 : 1;
  h.headerSize = HeaderSizeForWriting(h.version);
  h.md5ChunkSize = params.md5ChunkSize;
  IOUnit* host = unit.Unit();
  bool written = true;
  if (userDataSize > 0) {
    // With 2000 bytes and a chunk of 1024, the start is first 2048 (2012 rounded up). That exceeds
    // one chunk, so size grows by 16 * (2047 / 1024) + 16 = 32 to 2032, and 2044 rounds up to 2048
    // again.
    std::uint64_t size = userDataSize;
    std::uint64_t start = RoundUpToAlignment(UserDataHeaderSize + size);
    const std::uint32_t chunk = params.md5ChunkSize;
    if (chunk > 0 && start > chunk) {
      // Room for a digest of each MD5 chunk that the start covers.
      size += MD5Size * ((start - 1) / chunk) + MD5Size;
      start = RoundUpToAlignment(UserDataHeaderSize + size);
    }
    archive->userDataPosition = UserDataHeaderSize;
    archive->userDataSize = static_cast<std::uint32_t>(size);
    archive->archiveStart = start;
    std::uint8_t bytes[UserDataHeaderSize];
    StoreUserDataHeader(
        UserDataHeader{UserDataHeaderMagic, static_cast<std::uint32_t>(size), static_cast<std::uint32_t>(start)},
        bytes);
    written = size <= 0xFFFFFFFFu && IOStack::Write(host, 0, bytes, sizeof bytes);
  }
  // Both table offsets equal the header size, so the hash table takes no bytes and the archive
  // ends right behind its header, at 44 for version 1.
  archive->archiveEnd = archive->archiveStart + h.headerSize;
  h.archiveSize64 = h.headerSize;
  h.archiveSize32 = h.headerSize;
  h.SetHashTableOffset(h.headerSize);
  h.SetBlockTableOffset(h.headerSize);
  // The header goes on disk without its magic: the file holds a valid archive only once the
  // write-back has written the tables.
  std::uint8_t image[ArchiveHeaderImageSize];
  // The digest is computed while the magic is still in the image, so blanking bytes 0 to 3
  // afterwards does not change it.
  std::uint32_t size = PrepareHeaderForWriting(h, image);
  std::memset(image, 0, 4);
  written = written && IOStack::Write(host, archive->archiveStart, image, size);
  if (!written) {
    // The archive is not registered yet, so deleting it is all the cleanup this path needs.
    delete archive;
    return ArchiveFailure(TFILE_ERROR_FILE_INVALID, "TFileCreateArchiveOnIOUnit - cannot write %s",
                          name == nullptr ? "" : name);
  }
  archive->checksumFlags = TFILE_CHECKSUM_BOTH;
  archive->compressionList = {2, 0};
  archive->listfile.textLoaded = true;
  archive->listfile.complete = true;
  archive->listfile.acquireCount = 1;
  // FindHashEntry stops at the first empty slot, so every lookup in the new table misses at once.
  // The slot count must stay a power of two, because the home slot is masked with count - 1.
  const HashEntry empty{HashEntryEmpty, HashEntryEmpty, 0xFFFF, 0xFF, 0xFF, HashEntryEmpty};
  archive->hashes.assign(65536, empty);
  archive->tablesLoaded = true;
  archive->dataEnd = archive->archiveStart + h.headerSize;
  archive->reservedBytes = 0;
  archive->writeStarted = true;
  archive->deferredWrite = &WriteArchiveChanges;
  // Registration comes last, after every step that can fail, so no error path has to take an
  // archive out of the registry.
  RegistryLock lock;
  RegisterArchive(archive);
  *out = ArchiveHandle(archive);
  return true;
}
