// Opening archives: the header search in a host file, table loading, views and directory archives.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <set>
#include <vector>

#include "Source/Packages/storage/StreamingStorage.h"
#include "Source/Packages/vardo/internal/ArchiveTables.h"
#include "Source/Packages/vardo/IO/IOUnit.h"
#include "Source/Packages/vardo/internal/Listfile.h"
#include "Source/Packages/vardo/internal/NameHash.h"
#include "Source/Packages/vardo/Repair/internal/RepairOnDemand.h"
#include "Source/Packages/vardo/internal/WriteCacheBackup.h"
#include "Source/System/Debug/ErrorRecord.h"
#include "Source/System/File/File.h"
#include "Source/System/String/PathText.h"
#include "Source/System/Hash/MD5.h"
#include "Source/System/Log/Log.h"

namespace System_Vardo {
namespace {

// The search reads the host file in blocks that start small (an archive mostly begins where it is
// looked for) and double with every further block up to the largest, so a search through a large
// executable costs few reads.
constexpr std::uint32_t FirstHeaderWindowSize = 4096;
constexpr std::uint32_t LargestHeaderWindowSize = 1u << 20;
// A stored HET or BET table larger than this is not believed.
constexpr std::uint64_t MaxStoredTableSize = std::uint64_t{MaxTableEntries} * 64;

bool HasDownloadFailure() {
  for (const Kestrune::Debug::ErrorRecord* record = Kestrune::Debug::GetErrorChain(); record != nullptr;
       record = record->next) {
    if (record->facility == Kestrune::Debug::FacilityDownload) return true;
  }
  return false;
}

// The bytes of the host file around the search candidate, re-read whenever the candidate's header would
// not lie wholly inside them (so header bytes always come from the file).
class HeaderWindow {
 public:
  HeaderWindow(IOUnit* unit, std::uint64_t fileSize) : unit_(unit), fileSize_(fileSize) {}

  // Up to `wanted` bytes at `offset`; *available tells how many are there. Null when the read failed.
  const std::uint8_t* At(std::uint64_t offset, std::uint32_t wanted, std::uint32_t* available) {
    std::uint64_t want = std::min<std::uint64_t>(wanted, fileSize_ - offset);
    if (offset < position_ || offset + want > position_ + length_) {
      const std::uint32_t size = nextSize_;
      nextSize_ = std::min(nextSize_ * 2, LargestHeaderWindowSize);
      if (bytes_.size() < size) bytes_.resize(size);
      std::uint32_t delivered = 0;
      if (!IOStack::Read(unit_, offset, bytes_.data(), size, &delivered)) return nullptr;
      position_ = offset;
      length_ = delivered;
    }
    *available = static_cast<std::uint32_t>(std::min<std::uint64_t>(want, position_ + length_ - offset));
    return bytes_.data() + (offset - position_);
  }

 private:
  IOUnit* unit_;
  std::uint64_t fileSize_;
  std::uint32_t nextSize_ = FirstHeaderWindowSize;
  std::vector<std::uint8_t> bytes_;
  std::uint64_t position_ = 0;
  std::uint64_t length_ = 0;
};

// The largest table of an executable's headers the search reads to learn where the executable ends.
constexpr std::uint64_t LargestExecutableTable = 1u << 20;

// Where the bytes of a 64-bit little-endian ELF executable end: its file header, its program and section
// header tables, and what its segments and sections hold. 0 for any other file, and for one whose tables
// cannot be read or name bytes beyond the file's `fileSize`: that file is searched whole.
std::uint64_t ExecutableImageEnd(IOUnit* unit, std::uint64_t fileSize) {
  std::uint8_t header[64];
  std::uint32_t delivered = 0;
  if (fileSize < sizeof header || !IOStack::Read(unit, 0, header, sizeof header, &delivered) ||
      delivered != sizeof header ||
      std::memcmp(header,
                  "\x7f"
                  "ELF",
                  4) != 0 ||
      header[4] != 2 || header[5] != 1) {
    return 0;
  }
  std::uint64_t end = sizeof header;
  // A table of `count` entries of `size` bytes at `offset`; `extent` gives an entry's own bytes, false
  // for an entry that holds none in the file.
  const auto within = [&](std::uint64_t offset, std::uint64_t size, std::uint64_t count, std::uint64_t smallest,
                          bool (*extent)(const std::uint8_t*, std::uint64_t*, std::uint64_t*)) {
    if (count == 0) return true;
    const std::uint64_t length = size * count;
    if (size < smallest || length > LargestExecutableTable || offset > fileSize || length > fileSize - offset)
      return false;
    std::vector<std::uint8_t> bytes(length);
    if (!IOStack::Read(unit, offset, bytes.data(), static_cast<std::uint32_t>(length), &delivered) ||
        delivered != length)
      return false;
    end = std::max(end, offset + length);
    for (std::uint64_t entry = 0; entry < count; ++entry) {
      std::uint64_t at = 0;
      std::uint64_t held = 0;
      if (!extent(bytes.data() + entry * size, &at, &held)) continue;
      if (at > fileSize || held > fileSize - at) return false;
      end = std::max(end, at + held);
    }
    return true;
  };
  const auto segment = [](const std::uint8_t* entry, std::uint64_t* at, std::uint64_t* held) {
    *at = Load64(entry + 8);
    *held = Load64(entry + 32);
    return true;
  };
  // A section of no bits (8) takes memory only.
  const auto section = [](const std::uint8_t* entry, std::uint64_t* at, std::uint64_t* held) {
    *at = Load64(entry + 24);
    *held = Load64(entry + 32);
    return Load32(entry + 4) != 8;
  };
  const std::uint64_t sectionTable = Load64(header + 40);
  const std::uint16_t sections = Load16(header + 60);
  // More sections than the header counts keep their count in the first section: not read here.
  if (sections == 0 && sectionTable != 0) return 0;
  return within(Load64(header + 32), Load16(header + 54), Load16(header + 56), 56, segment) &&
                 within(sectionTable, Load16(header + 58), sections, 64, section)
             ? end
             : 0;
}

struct FoundHeader {
  ArchiveHeader header;
  std::uint64_t offset;
  std::uint64_t userDataPosition;
  std::uint32_t userDataSize;
};

enum class SearchResult { Found, NotFound, DownloadFailed };

// TFileGetLastOpenDamage's phrase: what the last search of this thread found wrong first.
thread_local std::string openDamage;

template <typename... Args>
void NoteDamage(const char* format, Args... args) {
  if (!openDamage.empty()) return;
  char text[256];
  std::snprintf(text, sizeof text, format, args...);
  openDamage = text;
}

// Why a header with the archive magic at `offset` was refused.
void NoteRefusedHeader(const ArchiveHeader& header, bool trusted, std::uint64_t offset, std::uint64_t fileSize) {
  const auto at = static_cast<unsigned long long>(offset);
  if (!trusted) return NoteDamage("its header at offset %llu fails its checksum", at);
  if (header.archiveSize64 > fileSize - offset) {
    return NoteDamage("it is cut short at offset %llu, before the end of its archive at offset %llu",
                      static_cast<unsigned long long>(fileSize),
                      static_cast<unsigned long long>(offset + header.archiveSize64));
  }
  NoteDamage("its header at offset %llu holds values no archive has", at);
}

SearchResult SearchHeader(TFileArchive* archive, std::uint32_t openFlags, FoundHeader* found) {
  IOUnit* unit = archive->archiveFile.Unit();
  std::uint64_t fileSize = 0;
  if (unit == nullptr || !IOStack::GetSize(unit, &fileSize)) return SearchResult::NotFound;
  HeaderWindow window(unit, fileSize);
  // An archive's first bytes with too few after them: a file cut short.
  std::uint32_t begun = 0;
  const std::uint8_t* first = archive->archiveStart < fileSize ? window.At(archive->archiveStart, 4, &begun) : nullptr;
  if (first != nullptr && begun == 4 && Load32(first) == ArchiveHeaderMagic &&
      fileSize - archive->archiveStart < MinimumHeaderProbe) {
    NoteDamage("it is cut short at offset %llu, too short for any archive", static_cast<unsigned long long>(fileSize));
  }
  const bool noSearch = (openFlags & TFILE_OPEN_NO_SEARCH) != 0;
  const bool takeLast = (openFlags & TFILE_OPEN_LAST_HEADER) != 0;
  bool haveLast = false;
  FoundHeader last{};
  FoundHeader current{};
  std::uint64_t candidate = archive->archiveStart;
  // An archive appended to an executable starts at the first boundary after the executable's own bytes,
  // which are not searched.
  if (!noSearch && candidate == 0) {
    candidate = (ExecutableImageEnd(unit, fileSize) + ArchiveAlignment - 1) / ArchiveAlignment * ArchiveAlignment;
  }
  while (candidate <= fileSize && fileSize - candidate >= MinimumHeaderProbe) {
    std::uint32_t available = 0;
    const std::uint8_t* bytes = window.At(candidate, ArchiveHeaderImageSize, &available);
    if (bytes == nullptr) return HasDownloadFailure() ? SearchResult::DownloadFailed : SearchResult::NotFound;
    if (available < MinimumHeaderProbe) break;
    std::uint32_t magic = Load32(bytes);
    UserDataHeader userData{};
    if (magic == UserDataHeaderMagic && ParseUserDataHeader(bytes, available, &userData) &&
        userData.headerDistance != 0) {
      // Followed even without a search; a distance of 0 would never move on, so it counts as rejected.
      current.userDataPosition = candidate + UserDataHeaderSize;
      current.userDataSize = userData.userDataSize;
      candidate += userData.headerDistance;
      continue;
    }
    if (magic == ArchiveHeaderMagic) {
      std::uint8_t image[ArchiveHeaderImageSize] = {};
      std::memcpy(image, bytes, available);
      current.header = ParseArchiveHeader(image);
      bool trusted = current.header.version < 3 || current.header.headerSize < ArchiveHeaderImageSize ||
                     (available == ArchiveHeaderImageSize && HeaderMD5Matches(image));
      // Only a header that is plausible but for its MD5 goes to repair: bytes that merely begin with
      // the magic (a search through an executable meets them) are no archive to mend.
      ArchiveHeader plausible = current.header;
      if (!trusted && available == ArchiveHeaderImageSize && CheckArchiveHeader(plausible, fileSize - candidate) &&
          !IsRepairDisabled() &&
          Kestrune::Vardo::VdaRepairOnDemandErrorHandler::HandleVDAHeaderV3Error(ArchiveHeaderImageSize, unit, image,
                                                                                 candidate)) {
        current.header = ParseArchiveHeader(image);
        trusted = true;
      }
      if (!trusted || !CheckArchiveHeader(current.header, fileSize - candidate)) {
        // Where the archive should start, the magic is a damaged archive's; further on, bytes that merely
        // begin with it are, unless their digest says they are a header.
        const bool digested = available == ArchiveHeaderImageSize && current.header.version >= 3 &&
                              current.header.headerSize >= ArchiveHeaderImageSize && HeaderMD5Matches(image);
        if (candidate == archive->archiveStart || digested) {
          NoteRefusedHeader(current.header, trusted, candidate, fileSize);
        }
      } else {
        current.offset = candidate;
        if (!takeLast) {
          *found = current;
          return SearchResult::Found;
        }
        last = current;
        haveLast = true;
      }
    }
    if (noSearch) return SearchResult::NotFound;
    candidate += ArchiveAlignment;
  }
  if (haveLast && !noSearch) {
    *found = last;
    return SearchResult::Found;
  }
  return SearchResult::NotFound;
}

// Undoes a failed open: the archive is destroyed whether or not it was registered yet.
bool FailOpen(TFileArchive* archive, const char* format) {
  ArchiveFailure(TFILE_ERROR_NOT_ARCHIVE, format, archive->path.c_str());
  if (archive->handleValue == 0) {
    delete archive;
  } else {
    archive->openCount.store(0);
    ReleaseArchivePtr(archive);
  }
  return false;
}

// A streamed host file is an archive the manifest names: when none can be found in it, what the server
// gave is not the archive, and none of it is kept. Marks the whole file missing in the streaming
// storage, so its next read downloads it again; false, nothing marked, for a file it does not serve.
bool ForgetStreamedHostFile(TFileArchive* archive) {
  IOUnit* unit = archive->archiveFile.Unit();
  if (unit == nullptr || !Kestrune::Streaming::IsWritableStorageFile(unit->backingFile) ||
      !Kestrune::Streaming::RejectFetchedFile(unit->backingFile, archive->path.c_str(), "hold no archive")) {
    return false;
  }
  Kestrune::Log::RepairLogPrintf("Made remote %s, in which no archive was found\n", archive->path.c_str());
  return true;
}

bool OpenArchive(TFileArchive* archive, std::uint32_t openFlags, HTARCHIVE* out) {
  RegistryLock lock;
  openDamage.clear();
  FoundHeader found{};
  SearchResult result = SearchHeader(archive, openFlags, &found);
  // Fetched again once; bytes that are still no archive are not kept either.
  if (result == SearchResult::NotFound && ForgetStreamedHostFile(archive)) {
    result = SearchHeader(archive, openFlags, &found);
    if (result != SearchResult::Found) ForgetStreamedHostFile(archive);
  }
  if (result == SearchResult::DownloadFailed) return FailOpen(archive, "OpenArchive - HTTP error - %s");
  if (result == SearchResult::NotFound) return FailOpen(archive, "OpenArchive - TFILE_ERROR_NOT_ARCHIVE - %s");
  // A header refused on the way to the one found was not this archive's.
  openDamage.clear();
  archive->header = found.header;
  archive->archiveStart = found.offset;
  archive->archiveEnd = found.offset + found.header.archiveSize64;
  archive->userDataPosition = found.userDataPosition;
  archive->userDataSize = found.userDataSize;
  archive->createParams.sectorSize = found.header.SectorSize();
  if (openFlags & TFILE_OPEN_KEEP_FILE_SIZE) archive->createParams.setFileSizeOnWrite = 0;
  archive->checksumFlags = TFILE_CHECKSUM_BOTH;
  archive->compressionList = {2, 0};
  RegisterArchive(archive);
  if ((openFlags & TFILE_OPEN_LOAD_TABLES) && !LoadArchiveTables(archive)) {
    NoteDamage("its file tables, behind its header at offset %llu, cannot be read",
               static_cast<unsigned long long>(found.offset));
    return FailOpen(archive, "OpenArchive - INIT TABLE ERROR - %s");
  }
  *out = ArchiveHandle(archive);
  return true;
}

// Reads `size` stored bytes of a table at `offset` from the archive start, checking the header's MD5 of
// the table when the archive has MD5 chunks.
bool ReadArchiveTable(TFileArchive* archive, std::uint64_t offset, std::uint64_t size, const std::uint8_t* md5,
                      std::vector<std::uint8_t>* bytes) {
  std::uint64_t archiveSize = archive->archiveEnd - archive->archiveStart;
  if (size > MaxStoredTableSize || offset > archiveSize || size > archiveSize - offset) return false;
  bytes->assign(static_cast<std::size_t>(size), 0);
  if (size != 0 && !IOStack::Read(archive->archiveFile.Unit(), archive->archiveStart + offset, bytes->data(),
                                  static_cast<std::uint32_t>(size))) {
    return false;
  }
  if (archive->header.md5ChunkSize > 0) {
    std::uint8_t digest[MD5Size];
    Kestrune::Hash::MD5Digest(bytes->size(), bytes->data(), digest);
    if (!Kestrune::Hash::MD5Equal(digest, md5)) {
      return !IsRepairDisabled() && Kestrune::Vardo::VdaRepairOnDemandErrorHandler::HandleLoadAndVerify(
                                        static_cast<std::uint32_t>(size), archive->archiveFile.Unit(), bytes->data(),
                                        archive->archiveStart + offset, md5);
    }
  }
  return true;
}

bool LoadHetBetTables(TFileArchive* archive) {
  const ArchiveHeader& h = archive->header;
  std::vector<std::uint8_t> stored, data;
  bool compressed = false;
  auto bet = std::make_unique<BetTable>();
  if (!ReadArchiveTable(archive, h.betTableOffset, h.betTableStoredSize, h.betTableMD5, &stored) ||
      !DecodeHetBetTable(BetTableSignature, stored, BlockTableKey, &data, &compressed) ||
      !ParseBetTable(data.data(), data.size(), archive->openFlags, bet.get()) || bet->entryCount != h.blockCount) {
    return false;
  }
  auto het = std::make_unique<HetTable>();
  if (!ReadArchiveTable(archive, h.hetTableOffset, h.hetTableStoredSize, h.hetTableMD5, &stored) ||
      !DecodeHetBetTable(HetTableSignature, stored, HashTableKey, &data, &compressed) ||
      !ParseHetTable(data.data(), data.size(), het.get())) {
    return false;
  }
  if (compressed) archive->createParams.compressTables = 1;
  archive->bet = std::move(bet);
  archive->het = std::move(het);
  return true;
}

// Reads one classic table into `plain` (entryCount * 16 bytes).
bool LoadClassicTable(TFileArchive* archive, std::uint64_t offset, std::uint64_t storedSize, std::uint32_t key,
                      std::uint32_t entryCount, const std::uint8_t* md5, std::vector<std::uint8_t>* plain) {
  std::vector<std::uint8_t> stored;
  std::size_t plainLength = std::size_t{entryCount} * HashEntrySize;
  if (!ReadArchiveTable(archive, offset, storedSize, md5, &stored)) return false;
  if (stored.size() != plainLength) archive->createParams.compressTables = 1;
  return DecodeStoredTable(stored, key, plainLength, plain);
}

const char* LoadClassicTables(TFileArchive* archive) {
  const ArchiveHeader& h = archive->header;
  std::uint64_t hashSize = 0, blockSize = 0;
  if (!ClassicTableStoredSizes(h, &hashSize, &blockSize)) return "Unable to read archive hash table: \"%s\"";
  std::vector<std::uint8_t> plain;
  if (!LoadClassicTable(archive, h.HashTableOffset(), hashSize, HashTableKey, h.hashCount, h.hashTableMD5, &plain)) {
    return "Unable to read archive hash table: \"%s\"";
  }
  std::vector<HashEntry> hashes = DecodeHashEntries(plain.data(), h.hashCount);
  for (HashEntry& entry : hashes) {
    entry.reserved = 0;
    // Stricter than "below the count, read as signed": every value the lookups may meet is an index.
    if (entry.blockIndex != HashEntryEmpty && entry.blockIndex != HashEntryDeleted &&
        entry.blockIndex >= h.blockCount) {
      return "Unable to read archive hash table: \"%s\"";
    }
  }
  if (!LoadClassicTable(archive, h.BlockTableOffset(), blockSize, BlockTableKey, h.blockCount, h.blockTableMD5,
                        &plain)) {
    return "Unable to read archive block table: \"%s\"";
  }
  std::vector<std::uint16_t> hiWords;
  if (h.hiBlockTableOffset != 0) {
    std::vector<std::uint8_t> hiBytes;
    if (!ReadArchiveTable(archive, h.hiBlockTableOffset, 2 * std::uint64_t{h.blockCount}, h.hiBlockTableMD5,
                          &hiBytes)) {
      return "Unable to read extended block table: \"%s\"";
    }
    hiWords.resize(h.blockCount);
    for (std::uint32_t i = 0; i < h.blockCount; ++i) hiWords[i] = Load16(hiBytes.data() + 2 * i);
  }
  archive->hashes = std::move(hashes);
  archive->blocks =
      DecodeBlockEntries(plain.data(), h.blockCount, archive->archiveStart, hiWords.empty() ? nullptr : hiWords.data());
  return nullptr;
}

// Whether a HET table built from the names reaches every block the classic table does. One built from a
// name list that misses some file must not replace the classic table: that file would be lost.
bool ReachesEveryBlock(const HetTable& het, const std::vector<HashEntry>& hashes) {
  std::set<std::uint64_t> classic, named;
  for (const HashEntry& entry : hashes) {
    if (entry.blockIndex < HashEntryDeleted) classic.insert(entry.blockIndex);
  }
  for (std::uint32_t slot = 0; slot < het.slotCount; ++slot) {
    std::uint64_t index = 0;
    if (het.tags[slot] != 0 && het.index.Read(std::uint64_t{slot} * het.bitsPerSlot, het.indexBits, &index)) {
      named.insert(index);
    }
  }
  return classic == named;
}

// Version 3 archives whose stored HET and BET could not be used, and older ones, under TFILE_OPEN_USE_HET_BET.
void BuildHetBetFromClassic(TFileArchive* archive) {
  archive->bet = std::make_unique<BetTable>(BuildBetTable(archive->blocks, archive->openFlags));
  std::vector<std::uint8_t> text;
  bool present = false;
  std::vector<std::string> names;
  if (ReadSpecialFile(archive, ListfileName, MaxListfileSize, &text, &present)) {
    names = SplitListfileText(reinterpret_cast<const char*>(text.data()), text.size());
  } else if (present) {
    return;  // the names cannot be had: keep the classic hash table (and the block vector beside the BET)
  }
  std::optional<HetTable> het =
      BuildHetTable(names, archive->hashes, archive->locale, archive->platform, *archive->bet);
  archive->blocks.clear();
  archive->blocks.shrink_to_fit();
  if (het.has_value() && ReachesEveryBlock(*het, archive->hashes)) {
    archive->het = std::make_unique<HetTable>(std::move(*het));
    archive->hashes.clear();
    archive->hashes.shrink_to_fit();
  }
}

void MakeEmpty(TFileArchive* archive) {
  archive->hashes.assign(1, HashEntry{0, 0, 0, 0, 0, HashEntryEmpty});
  archive->blocks.clear();
  archive->bet.reset();
  archive->het.reset();
  archive->tablesFailed = true;
  archive->tablesLoaded = true;
}

std::string NormalizedPrefix(const char* folder) {
  std::string prefix = folder == nullptr ? "" : folder;
  std::replace(prefix.begin(), prefix.end(), '/', '\\');
  while (!prefix.empty() && prefix.back() == '\\') prefix.pop_back();
  if (!prefix.empty()) prefix += '\\';
  return prefix;
}

bool OpenDirectoryArchive(const char* folder, std::int32_t priority, std::uint32_t openFlags, HTARCHIVE* out) {
  char absolute[FilePathRoom];
  if (!Kestrune::File::MakeAbsolutePath(folder, absolute, sizeof absolute) ||
      !Kestrune::File::EnsureTrailingSeparator(0, absolute, sizeof absolute)) {
    return ArchiveFailure(TFILE_ERROR_BAD_PATHNAME, "TFileOpenDirectoryArchive - TFILE_ERROR_BAD_PATHNAME - %s",
                          folder);
  }
  TFileArchive* archive = CreateArchiveObject(priority, openFlags);
  archive->isDirectory = true;
  archive->prefix = absolute;
  archive->tablesLoaded = true;
  RegisterArchive(archive);
  *out = ArchiveHandle(archive);
  return true;
}

bool LockRefused() { return Kestrune::Debug::GetLastErrorCode() == Kestrune::Debug::ErrorSharingViolation; }

bool FailLocked(const char* path) {
  return ArchiveFailure(TFILE_ERROR_SHARING_VIOLATION,
                        "TFileOpenArchive - archive is being changed by another process - %s", path);
}

// A read-only open of a file whose write-back was interrupted: the backup is applied through a
// writable unit of its own first, so that every open sees the archive as it was. Both opens take the
// archive's lock, so a write-back still running in another process is waited for, never undone.
bool RestorePendingBackup(const char* path, std::uint32_t diskFlags) {
  if (Kestrune::File::GetType(MakeWriteCacheBackupName(path).c_str()) == Kestrune::File::FileTypeMissing) return true;
  HTFILE* file = nullptr;
  if (!TFileOpenDiskFile(path, diskFlags, nullptr, nullptr, &file)) return !LockRefused() || FailLocked(path);
  bool pending = WriteCacheBackupPending(*file, path);
  Kestrune::Debug::IgnoreFailure(TFileCloseFile(file), "the file was only read");
  if (!pending) return true;
  if (!TFileOpenDiskFile(path, diskFlags | TFILE_DISK_WRITE, nullptr, nullptr, &file)) {
    if (LockRefused()) return FailLocked(path);
    return ArchiveFailure(TFILE_ERROR_NOT_ARCHIVE, "TFileOpenArchive - unfinished write, cannot restore - %s", path);
  }
  BackupRestore restore = RestoreWriteCacheBackup(*file, path, true);
  Kestrune::Debug::IgnoreFailure(TFileCloseFile(file), "the restore result is what counts");
  return restore == BackupRestore::Restored || restore == BackupRestore::None;
}

}  // namespace

TFileArchive* TableOwner(TFileArchive* archive) { return archive->parent != nullptr ? archive->parent : archive; }

bool LoadArchiveTables(TFileArchive* archive) {
  if (archive->parent != nullptr) {
    ArchivePtrLock parent(ArchiveHandle(archive->parent), false);
    return parent && LoadArchiveTables(parent.Get());
  }
  Kestrune::Thread::LockGuard lock(&archive->archiveLock);
  if (archive->tablesLoaded) return !archive->tablesFailed;
  const ArchiveHeader& h = archive->header;
  const char* failure = nullptr;
  if (archive->hashes.empty() && !archive->bet && (h.hashCount == 0 || h.blockCount == 0)) {
    failure = "Unable to read archive hash/block table: \"%s\"";
  }
  const bool useHetBet = (archive->openFlags & TFILE_OPEN_USE_HET_BET) && !(archive->openFlags & TFILE_OPEN_WRITABLE);
  bool haveHetBet = false;
  if (failure == nullptr && useHetBet && h.version >= 3) haveHetBet = LoadHetBetTables(archive);
  if (failure == nullptr && !haveHetBet) {
    archive->bet.reset();
    archive->het.reset();
    failure = LoadClassicTables(archive);
  }
  if (failure != nullptr) {
    MakeEmpty(archive);
    return ArchiveFailure(TFILE_ERROR_NOT_OPENABLE, failure, archive->path.c_str());
  }
  // Loaded from here on: the special files below are read through the archive's own lookups.
  archive->tablesLoaded = true;
  if (useHetBet && !haveHetBet) BuildHetBetFromClassic(archive);
  if (!ReadAttributes(archive)) ArchiveWarning("Unable to read extra attributes: \"%s\"", archive->path.c_str());
  archive->md5IndexBuilt = false;
  archive->md5Index.clear();
  return true;
}

bool CheckArchiveWritable(TFileArchive* archive) {
  if (!(archive->openFlags & TFILE_OPEN_WRITABLE)) {
    return ArchiveFailure(TFILE_ERROR_INVALID_PARAMETER, "CheckArchiveWritable - read-only archive - %s",
                          archive->path.c_str());
  }
  if (!LoadArchiveTables(archive)) {
    return ArchiveFailure(TFILE_ERROR_NOT_ARCHIVE, "CheckArchiveWritable - tables did not load, writes refused - %s",
                          archive->path.c_str());
  }
  return true;
}

std::uint32_t BlockEntryCount(const TFileArchive* archive) {
  return archive->bet ? archive->bet->entryCount : static_cast<std::uint32_t>(archive->blocks.size());
}

bool GetBlockEntry(const TFileArchive* archive, std::uint32_t index, BlockEntry* entry) {
  if (archive->bet) return ReadBetEntry(*archive->bet, index, entry);
  if (index >= archive->blocks.size()) return false;
  *entry = archive->blocks[index];
  return true;
}

bool ForEachBlockEntry(TFileArchive* archive, const std::function<void(std::uint32_t, const BlockEntry&)>& visit) {
  if (!LoadArchiveTables(archive)) return false;
  Kestrune::Thread::LockGuard lock(&archive->archiveLock);
  const std::uint32_t count = BlockEntryCount(archive);
  for (std::uint32_t index = 0; index < count; ++index) {
    BlockEntry entry{};
    if (GetBlockEntry(archive, index, &entry)) visit(index, entry);
  }
  return true;
}

std::int64_t FindBlockIndex(TFileArchive* archive, const NameHashes& hashes) {
  if (!archive->hashes.empty()) {
    std::int64_t slot = FindHashEntry(archive->hashes, hashes, archive->locale, archive->platform);
    return slot < 0 ? -1 : archive->hashes[static_cast<std::size_t>(slot)].blockIndex;
  }
  if (archive->het && archive->bet) return HetLookup(*archive->het, *archive->bet, hashes.het);
  return -1;
}

bool PrefixedName(const TFileArchive* archive, const char* name, std::string* full) {
  *full = archive->isDirectory ? std::string() : archive->prefix;
  *full += name == nullptr ? "" : name;
  return full->size() < TFILE_MAX_PATH;
}

}  // namespace System_Vardo

using namespace System_Vardo;

bool TFileOpenArchiveOnIOUnit(const HTFILE& unit, const char* name, std::int32_t priority, std::uint32_t openFlags,
                              HTARCHIVE* out) {
  System_Vardo::openDamage.clear();
  *out = nullptr;
  std::string path = name == nullptr ? "" : name;
  if (path.size() > Kestrune::File::MaxPathBytes) {
    return ArchiveFailure(TFILE_ERROR_BAD_PATHNAME, "TFileOpenArchiveOnIOUnit - TFILE_ERROR_BAD_PATHNAME - %s",
                          path.c_str());
  }
  BackupRestore backup = RestoreWriteCacheBackup(unit, path.c_str(), (openFlags & TFILE_OPEN_WRITABLE) != 0);
  if (backup == BackupRestore::Refused || backup == BackupRestore::Failed) return false;
  TFileArchive* archive = CreateArchiveObject(priority, openFlags);
  archive->path = path;
  archive->archiveFile = unit;
  return OpenArchive(archive, openFlags, out);
}

const char* TFileGetLastOpenDamage() { return System_Vardo::openDamage.c_str(); }

bool TFileOpenArchive(const char* name, std::int32_t priority, std::uint32_t openFlags, HTARCHIVE* out) {
  *out = nullptr;
  System_Vardo::openDamage.clear();
  if (name == nullptr || name[0] == 0) {
    return ArchiveFailure(TFILE_ERROR_FILE_NOT_FOUND, "TFileOpenArchive - TFILE_ERROR_FILE_NOT_FOUND - %s", "");
  }
  std::string path = name;
  std::uint32_t type = Kestrune::File::GetType(name);
  if (type == Kestrune::File::FileTypeMissing && !Kestrune::File::IsAbsolutePath(name)) {
    char resolved[FilePathRoom];
    if (ResolveArchiveName(name, resolved, sizeof resolved)) {
      path = resolved;
      type = Kestrune::File::GetType(resolved);
    }
  }
  if (type == Kestrune::File::FileTypeDirectory) return OpenDirectoryArchive(path.c_str(), priority, openFlags, out);
  if (type == Kestrune::File::FileTypeFile) {
    // One writer at a time, and readers never while a writer changes the file (across processes).
    std::uint32_t diskFlags = TFILE_DISK_LOCK;
    if (openFlags & TFILE_OPEN_WRITABLE) diskFlags |= TFILE_DISK_WRITE;
    if (openFlags & TFILE_OPEN_SHARE_WRITE) diskFlags |= TFILE_DISK_SHARE_WRITE;
    HTFILE* file = nullptr;
    if (!(openFlags & TFILE_OPEN_WRITABLE) && !RestorePendingBackup(path.c_str(), diskFlags)) return false;
    if (TFileOpenDiskFile(path.c_str(), diskFlags, nullptr, nullptr, &file)) {
      bool opened = TFileOpenArchiveOnIOUnit(*file, path.c_str(), priority, openFlags, out);
      Kestrune::Debug::IgnoreFailure(TFileCloseFile(file), "the archive holds its own reference to its file");
      return opened;
    }
    if (LockRefused()) return FailLocked(path.c_str());
    if (Kestrune::Debug::HasOpenFailureError(Kestrune::Debug::GetErrorChain())) {
      return ArchiveFailure(TFILE_ERROR_OPEN_FAILED, "TFileOpenArchive - %s", name);
    }
  }
  return ArchiveFailure(TFILE_ERROR_FILE_NOT_FOUND, "TFileOpenArchive - TFILE_ERROR_FILE_NOT_FOUND - %s", name);
}

bool TFileOpenArchiveView(HTARCHIVE parentHandle, const char* subFolder, std::int32_t priority, HTARCHIVE* out) {
  *out = nullptr;
  ArchivePtrLock parent(parentHandle, false);
  if (!parent) return false;
  if (parent->isDirectory) {
    char joined[FilePathRoom];
    if (!Kestrune::File::JoinPath(joined, sizeof joined, parent->prefix.c_str(), subFolder)) {
      return ArchiveFailure(TFILE_ERROR_BAD_PATHNAME, "TFileOpenArchiveView - TFILE_ERROR_BAD_PATHNAME - %s",
                            subFolder);
    }
    return TFileOpenArchive(joined, priority, parent->openFlags, out);
  }
  TFileArchive* owner = parent.Get();
  std::string folder = subFolder == nullptr ? "" : subFolder;
  if (owner->parent != nullptr) {  // views never nest
    folder = owner->prefix + folder;
    owner = owner->parent;
  }
  // A prefix longer than any stored name can hold names nothing; cut, it would name other files.
  std::string prefix = NormalizedPrefix(folder.c_str());
  if (prefix.size() >= TFILE_MAX_PATH) {
    return ArchiveFailure(TFILE_ERROR_BAD_PATHNAME, "TFileOpenArchiveView - TFILE_ERROR_BAD_PATHNAME - %s", subFolder);
  }
  TFileArchive* view = CreateArchiveObject(priority, owner->openFlags);
  Kestrune::Thread::AtomicIncrement(&owner->referenceCount);  // given back when the view is closed
  view->parent = owner;
  view->path = owner->path;
  view->archiveFile = owner->archiveFile;
  view->prefix = prefix;
  RegisterArchive(view);
  *out = ArchiveHandle(view);
  return true;
}
