// Open archives and their registry. Every open archive of the process is a reference-counted
// TFileArchive registered in the one ArchiveRegistry; public calls turn an HTARCHIVE into a referenced
// pointer with GetArchivePtr (which refuses handles that are not registered) and give it back with
// ReleaseArchivePtr. The last release of a changed archive runs its deferred write-back before the archive
// is destroyed. The registry also holds the base path for relative names and two process-wide switches.
//
// Locks, in order: the registry's handle lock, then an archive's lock, then its space lock; the settings
// lock is taken alone. All are recursive. Reference and open counts change only atomically.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Source/Packages/vardo/ArchiveFormat.h"
#include "Source/Packages/vardo/internal/HetBetTables.h"
#include "Source/Packages/vardo/TFile.h"
#include "Source/Packages/vardo/internal/WriteCacheBackup.h"
#include "Source/System/File/FileSystemLayer.h"
#include "Source/System/Thread/Synchronization.h"

namespace System_Vardo {

// Room for the path of an archive file or disk file with its terminator: the file stack's own limit, so
// that no path the file system takes is cut.
constexpr std::size_t FilePathRoom = Kestrune::File::MaxPathBytes + 1;

struct RepairRecord;  // repair on demand's state of one archive

struct ArchiveCreateParams {
  std::uint32_t sectorSize = 0x4000;  // 512 << the header's shift once an archive is opened
  std::uint32_t reserved = 0;
  std::uint8_t compressTables = 0;  // also set when a loaded table turns out compressed
  std::uint8_t extendedHeader = 0;  // version 3 header
  std::uint32_t md5ChunkSize = 0;
  std::uint8_t setFileSizeOnWrite = 1;
  std::uint64_t minimumFileSize = 0;
};

// One name of the archive's pending name list: block index -1 for the special files.
struct PendingName {
  std::string name;
  std::int32_t blockIndex;
};

// The names of an archive's files, matched from its "(listfile)" (Listfile.h).
struct ListfileState {
  bool textLoaded = false;           // the "(listfile)" was read (or found missing)
  std::vector<std::string> names;    // the names of the "(listfile)" text, in file order
  std::vector<PendingName> pending;  // sorted by name (case-insensitive), then block index
  std::int32_t acquireCount = 0;
  bool complete = false;  // every live hash entry was matched by a name
};

// The MD5 of the stored bytes of one file kept as is (Auth/ArchiveAuthentication.h).
struct CheckReadDigest {
  std::uint32_t blockIndex;
  std::uint8_t md5[MD5Size];
};
// The digests a passed strong check took, and the host file as it was before the check read it: a file
// whose size or change time has changed since holds other bytes, and the digests stand for nothing then.
struct CheckReadDigests {
  std::vector<CheckReadDigest> files;  // sorted by block index
  std::uint64_t hostSize = 0;
  std::int64_t hostWriteTime = 0;
  std::int64_t hostChangeTime = 0;  // a write that set the last write's time back still moves this
};

struct TFileArchive {
  TFileArchive();
  ~TFileArchive();
  TFileArchive(const TFileArchive&) = delete;
  TFileArchive& operator=(const TFileArchive&) = delete;

  Kestrune::Thread::CriticalSection archiveLock;  // around table loads and table changes
  HTFILE archiveFile;                             // empty for a directory archive
  std::int32_t priority = 0;
  std::int32_t sequence = 0;       // later archives sort first among equal priorities
  TFileArchive* parent = nullptr;  // set for a view
  ArchiveHeader header{};
  std::uint64_t archiveStart = 0;  // absolute offsets in the archive file
  std::uint64_t archiveEnd = 0;
  std::uint64_t userDataPosition = 0;
  std::uint32_t userDataSize = 0;
  std::uint32_t openFlags = 0;  // TFileArchiveOpenFlag bits
  ArchiveCreateParams createParams;
  bool created = false;           // made by a create call rather than opened
  bool isDirectory = false;       // a plain folder opened as an archive
  std::string path;               // the name it was opened or created with, whole
  std::string prefix;             // a view's sub-folder prefix, or a directory archive's folder
  std::unique_ptr<BetTable> bet;  // both empty for classic archives
  std::unique_ptr<HetTable> het;
  std::vector<BlockEntry> blocks;
  std::vector<HashEntry> hashes;
  std::map<std::vector<std::uint8_t>, std::uint32_t> md5Index;  // MD5 -> first block with it
  bool md5IndexBuilt = false;
  bool tablesLoaded = false;
  // The tables did not load and were replaced by empty ones: the archive must never be written back.
  bool tablesFailed = false;
  std::uint16_t locale = 0;
  std::uint8_t platform = 0;
  std::uint32_t checksumFlags = TFILE_CHECKSUM_BOTH;  // TFileChecksumFlag: the checksums new files get
  std::vector<std::uint8_t> compressionList{2, 0};    // (method, option) pairs
  RepairRecord* repairRecord = nullptr;
  void (*destroyRepairRecord)(RepairRecord*) = nullptr;
  // Armed by the first change (the write-back); cleared by TFileCloseArchiveNoWrite.
  bool (*deferredWrite)(TFileArchive*) = nullptr;
  // PrepareArchiveForWrite (or the creation) has run: the backup is made and the magic zeroed.
  bool writeStarted = false;
  // The write-cache backup this archive object made; the write-back deletes it once the new header is
  // on disk, and a failed write-back leaves it for the next open.
  WriteCacheBackup backup;
  // TFileCloseArchiveNoWrite: the last release puts the archive file back from the backup.
  bool discardChanges = false;
  ListfileState listfile;
  std::uint64_t dataEnd = ~std::uint64_t{0};  // space bookkeeping of the writer
  std::uint64_t reservedBytes = 0;
  Kestrune::Thread::CriticalSection spaceLock;
  std::atomic<std::int32_t> referenceCount{0};
  std::atomic<std::int32_t> openCount{0};
  std::uint64_t handleValue = 0;  // the HTARCHIVE value: a generation that is never reused
  // Set once by the first strong signature check that passed; owned, freed with the archive.
  std::atomic<const CheckReadDigests*> checkReadDigests{nullptr};
};

// The handle of a registered archive.
inline HTARCHIVE ArchiveHandle(const TFileArchive* archive) {
  return archive == nullptr ? nullptr : reinterpret_cast<HTARCHIVE>(static_cast<std::uintptr_t>(archive->handleValue));
}

// Calls `visit` with the index and the entry of each block entry of the archive's own tables (loaded on
// first need), holding the archive lock; false when the tables did not load. REQUIRES: not a view.
bool ForEachBlockEntry(TFileArchive* archive, const std::function<void(std::uint32_t, const BlockEntry&)>& visit);

// The referenced archive behind a handle, or null. A null handle gives null without an error; an
// unregistered one sets TFILE_ERROR_INVALID_HANDLE and pushes "GetArchivePtr - TFILE_ERROR_INVALID_HANDLE".
// With addReference the reference count is raised inside the handle lock.
TFileArchive* GetArchivePtr(HTARCHIVE archive, bool addReference);
// Drops one reference; the last one runs the deferred write, frees the repair record, removes the archive
// from the registry and destroys it. False when the write-back failed.
bool ReleaseArchivePtr(TFileArchive* archive);

// A new archive object with fresh defaults: reference and open counts 0, not registered.
TFileArchive* CreateArchiveObject(std::int32_t priority, std::uint32_t openFlags);
// Gives the archive its handle value, counts of 1 and a place in the search order. REQUIRES: not
// registered yet.
void RegisterArchive(TFileArchive* archive);

// Holds one archive reference and, when locked, the archive lock.
class ArchivePtrLock {
 public:
  ArchivePtrLock() = default;
  ArchivePtrLock(HTARCHIVE archive, bool lock) { Reset(archive, lock); }
  ~ArchivePtrLock() { Release(); }
  ArchivePtrLock(const ArchivePtrLock&) = delete;
  ArchivePtrLock& operator=(const ArchivePtrLock&) = delete;

  // Releases what it holds, then references (and locks, when asked) `archive`. False for an invalid handle.
  bool Reset(HTARCHIVE archive, bool lock);
  void Release();
  TFileArchive* Get() const { return archive_; }
  TFileArchive* operator->() const { return archive_; }
  explicit operator bool() const { return archive_ != nullptr; }

 private:
  TFileArchive* archive_ = nullptr;
  bool locked_ = false;
};

// The registry's lock around a walk of the search order.
class RegistryLock {
 public:
  RegistryLock();
  ~RegistryLock();
  RegistryLock(const RegistryLock&) = delete;
  RegistryLock& operator=(const RegistryLock&) = delete;
};

// The registered archives in search order (descending priority, then descending sequence).
// REQUIRES: a RegistryLock held while the result is used.
const std::vector<TFileArchive*>& RegisteredArchives();

// The base path joined with a relative name and made absolute; false when it does not fit.
bool ResolveArchiveName(const char* name, char* out, std::size_t size);
// Process-wide switches (under the settings lock).
bool IsStreamingInitialized();
bool IsRepairDisabled();

// The store's failure helper: sets the process-wide last-error word and, through Kestrune::Debug::Fail, the
// thread's last error code and an error record (facility 4) with the formatted text; returns false, so
// failing paths can end with `return ArchiveFailure(...)`.
bool ArchiveFailure(std::int32_t code, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Something worth telling that fails nothing (a name list that misses a file): an error record of
// facility 4 with error number 0; no last error code changes.
void ArchiveWarning(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace System_Vardo
