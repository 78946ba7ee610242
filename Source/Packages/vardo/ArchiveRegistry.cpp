/*
 * Keeps the process-wide table of open archives and turns opaque handles into archive objects that
 * are counted by reference. CreateArchiveObject builds an archive, RegisterArchive gives it a
 * handle and a place in the table, and the archive lives until its last reference goes back
 * through ReleaseArchivePtr, which writes back or restores its file, unlinks it and deletes it.
 * The TFile functions below look a handle up by value, most through ArchivePtrLock, which holds a
 * reference and optionally the archive's own lock for one scope. Where both registry locks are
 * needed, handleLock is taken before lookupLock. A separate settingsLock covers the base path and
 * the two flags.
 */
#include "Source/Packages/vardo/ArchiveRegistry.h"

#include <algorithm>
#include <initializer_list>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "Source/Packages/vardo/IO/IOUnit.h"
#include "Source/Packages/vardo/internal/WriteCacheBackup.h"
#include "Source/System/Debug/ErrorRecord.h"
#include "Source/System/File/File.h"
#include "Source/System/String/PathText.h"
#include "Source/System/String/String.h"
#include "Source/System/Time/SystemInfo.h"

namespace System_Vardo {
namespace {

using Kestrune::Thread::CriticalSection;
using Kestrune::Thread::LockGuard;

struct ArchiveRegistry {
  // Held for a whole walk over the listed archives and through the write-back and deletion of an
  // archive, so a walker never meets one that is half destroyed.
  CriticalSection handleLock;
  // Guards membership of `archives` and handle validation. A leaf: nothing is locked while it is held, so
  // a handle can be validated under an archive's lock without inverting the handle-then-archive order.
  // Changes to `archives` hold both locks, so walks under the handle lock stay valid.
  CriticalSection lookupLock;
  std::vector<TFileArchive*> archives;  // search order
  std::vector<TFileArchive*> unlisted;  // opened with TFILE_OPEN_UNLISTED and not listed yet
  char basePath[TFILE_MAX_PATH] = {};
  bool streamingInitialized = false;
  bool repairDisabled = false;
  // Guards basePath and the two flags above; it is independent of the two archive locks.
  CriticalSection settingsLock;
};

ArchiveRegistry* g_registry = nullptr;
Kestrune::Thread::OnceFlag g_registryOnce;
// One slot shared by all threads. It carries only the code itself, so relaxed access is enough.
std::atomic<std::int32_t> g_lastError{0};
std::atomic<std::int32_t> g_nextSequence{0};
// Counts up and is never reset, so a handle value is not given to a second archive and a stale
// handle fails the lookup instead of reaching a newer object.
std::atomic<std::uint64_t> g_nextHandle{0};

// The folder of the running executable with its final separator, or empty.
void ProgramFolder(char* out, std::size_t size) {
  out[0] = 0;
  if (!Kestrune::System::GetProgramPath(out, size)) {
    out[0] = 0;
    return;
  }
  // GetFileName points into the buffer itself, so ending the text at that offset drops the file
  // name and keeps the separator: "C:/Games/run.exe" becomes "C:/Games/".
  const char* name = Kestrune::File::GetFileName(out);
  out[name - out] = 0;
}

// Builds the registry on first use, whichever function comes first. The pointer is published only
// after the locks and the base path are ready, and nothing here deletes the object, so references
// to it stay good.
ArchiveRegistry& Registry() {
  Kestrune::Thread::RunOnce(&g_registryOnce, [] {
    auto* registry = new ArchiveRegistry;
    Kestrune::Thread::InitLock(&registry->handleLock);
    Kestrune::Thread::InitLock(&registry->lookupLock);
    Kestrune::Thread::InitLock(&registry->settingsLock);
    ProgramFolder(registry->basePath, sizeof registry->basePath);
    g_registry = registry;
  });
  return *g_registry;
}

// Later sequence numbers first among equal priorities.
bool SearchesBefore(const TFileArchive* a, const TFileArchive* b) {
  // Higher priority wins. With equal priorities the larger sequence wins, so the archive opened or
  // listed last is searched first.
  return a->priority != b->priority ? a->priority > b->priority : a->sequence > b->sequence;
}

// Copies the whole text with its terminator; false (the buffer emptied) when it does not fit.
bool CopyWhole(char* buffer, std::size_t length, const std::string& text) {
  if (buffer == nullptr || length == 0) return false;
  buffer[0] = 0;
  // The terminator needs a byte too: five characters fit in a buffer of six but not in one of
  // five.
  if (text.size() >= length) return false;
  std::memcpy(buffer, text.c_str(), text.size() + 1);
  return true;
}

bool CopyName(char* buffer, std::size_t length, const std::string& name, const char* caller) {
  return CopyWhole(buffer, length, name) ||
         ArchiveFailure(TFILE_ERROR_INSUFFICIENT_BUFFER, "%s - TFILE_ERROR_INSUFFICIENT_BUFFER - %s", caller,
                        name.c_str());
}

}  // namespace

TFileArchive::TFileArchive() {
  Kestrune::Thread::InitLock(&archiveLock);
  Kestrune::Thread::InitLock(&spaceLock);
}

// The locks go last, after everything the archive owns has been released.
TFileArchive::~TFileArchive() {
  if (repairRecord != nullptr && destroyRepairRecord != nullptr) destroyRepairRecord(repairRecord);
  delete checkReadDigests.load();
  archiveFile.Clear();
  Kestrune::Thread::DeleteLock(&spaceLock);
  Kestrune::Thread::DeleteLock(&archiveLock);
}

// Formats into a local buffer, cutting text that is too long, and stores the code for
// TFileGetLastError before reporting it. The bool result lets callers fail and return in one
// statement.
bool ArchiveFailure(std::int32_t code, const char* format, ...) {
  char text[Kestrune::Debug::MaxErrorText + 1];
  va_list arguments;
  va_start(arguments, format);
  std::vsnprintf(text, sizeof text, format, arguments);
  va_end(arguments);
  TFileSetLastError(code);
  // The finished text goes in as an argument, not as the format, so a percent sign in a path is
  // not interpreted a second time.
  return Kestrune::Debug::Fail(code, Kestrune::Debug::FacilityArchive, "%s", text);
}

void ArchiveWarning(const char* format, ...) {
  char text[Kestrune::Debug::MaxErrorText + 1];
  va_list arguments;
  va_start(arguments, format);
  std::vsnprintf(text, sizeof text, format, arguments);
  va_end(arguments);
  Kestrune::Debug::PushError(text, Kestrune::Debug::ErrorNone, Kestrune::Debug::FacilityArchive);
}

// Compares the handle with the stored values and never dereferences it, so an old or invented
// handle is harmless to look up. With addReference the count rises while lookupLock is still held,
// which keeps the final release from deleting the archive in between. Without it, the caller must
// already own a reference or otherwise know the archive stays alive. A null handle returns null
// without setting an error.
TFileArchive* GetArchivePtr(HTARCHIVE handle, bool addReference) {
  if (handle == nullptr) return nullptr;
  ArchiveRegistry& registry = Registry();
  {
    LockGuard lock(&registry.lookupLock);
    auto value = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(handle));
    for (const std::vector<TFileArchive*>* list : {&registry.archives, &registry.unlisted}) {
      for (TFileArchive* archive : *list) {
        if (archive->handleValue != value) continue;
        if (addReference) Kestrune::Thread::AtomicIncrement(&archive->referenceCount);
        return archive;
      }
    }
  }
  ArchiveFailure(TFILE_ERROR_INVALID_HANDLE, "GetArchivePtr - TFILE_ERROR_INVALID_HANDLE");
  return nullptr;
}

// Gives back one reference. The last one runs the closing work under handleLock and then deletes
// the archive, so the pointer must not be used afterwards. False means a null archive or a failed
// write-back or restore; the archive is still removed after such a failure.
bool ReleaseArchivePtr(TFileArchive* archive) {
  if (archive == nullptr) return false;
  if (Kestrune::Thread::AtomicDecrement(&archive->referenceCount) > 0) return true;
  ArchiveRegistry& registry = Registry();
  LockGuard lock(&registry.handleLock);
  {
    LockGuard lookup(&registry.lookupLock);
    // Between the decrement above and this lock, another thread may have looked the handle up and
    // taken a reference. The archive is then left to that holder.
    if (archive->referenceCount.load() != 0) {
      ArchiveWarning("Potential race condition in client code for archive \"%s\"!", archive->path.c_str());
      return true;
    }
    // Nothing else may destroy it while the write-back runs its own calls on it.
    archive->referenceCount.store(1);
  }
  bool result = true;
  if (archive->deferredWrite != nullptr) {
    bool (*write)(TFileArchive*) = archive->deferredWrite;
    // Cleared before the call so the write-back runs at most once, even if another thread ends up
    // doing the final release.
    archive->deferredWrite = nullptr;
    // A failed write-back leaves the archive's magic zeroed and its backup in place for the next open.
    if (!write(archive)) result = false;
  } else if (archive->discardChanges && archive->backup.Exists()) {
    // The changes are dropped: the archive file goes back to its saved state now (or at the next open,
    // when this fails).
    if (RestoreWriteCacheBackup(archive->archiveFile, archive->path.c_str(), true) != BackupRestore::Restored) {
      result = false;
    }
  }
  {
    LockGuard lookup(&registry.lookupLock);
    // A thread that found the archive meanwhile holds it now and destroys it at its own last release.
    if (Kestrune::Thread::AtomicDecrement(&archive->referenceCount) > 0) return result;
    // An archive is in one list or the other depending on whether it was listed, so both are
    // swept.
    for (std::vector<TFileArchive*>* list : {&registry.archives, &registry.unlisted})
      list->erase(std::remove(list->begin(), list->end(), archive), list->end());
  }
  delete archive;
  return result;
}

TFileArchive* CreateArchiveObject(std::int32_t priority, std::uint32_t openFlags) {
  auto* archive = new TFileArchive;
  archive->priority = priority;
  archive->sequence = Kestrune::Thread::AtomicIncrement(&g_nextSequence) - 1;
  archive->openFlags = openFlags;
  return archive;
}

// Makes a new archive reachable. The reference count of one is the opening reference; openCount of
// one is the token that TFileCloseArchive spends to give it back.
void RegisterArchive(TFileArchive* archive) {
  ArchiveRegistry& registry = Registry();
  LockGuard lock(&registry.handleLock);
  LockGuard lookup(&registry.lookupLock);
  // Handles start at 1, since zero would read as a null handle.
  archive->handleValue = g_nextHandle.fetch_add(1) + 1;
  archive->referenceCount.store(1);
  archive->openCount.store(1);
  if (archive->openFlags & TFILE_OPEN_UNLISTED) {
    registry.unlisted.push_back(archive);
    return;
  }
  auto& archives = registry.archives;
  // Keeps the list sorted for searching. With (priority 10, sequence 3) and (5, 1) present, a new
  // (5, 4) lands between them.
  archives.insert(std::upper_bound(archives.begin(), archives.end(), archive, SearchesBefore), archive);
}

// Drops whatever was held before, then takes the reference before waiting for the archive's lock,
// so the archive cannot be deleted while this thread waits. With lock false only the reference is
// held.
bool ArchivePtrLock::Reset(HTARCHIVE handle, bool lock) {
  Release();
  archive_ = GetArchivePtr(handle, true);
  if (archive_ == nullptr) return false;
  locked_ = lock;
  if (lock) Kestrune::Thread::Lock(&archive_->archiveLock);
  return true;
}

void ArchivePtrLock::Release() {
  if (archive_ == nullptr) return;
  // Unlocking has to come before the reference is given back: that call may take handleLock, which
  // ranks before an archive's lock, and may delete the archive together with this lock.
  if (locked_) Kestrune::Thread::Unlock(&archive_->archiveLock);
  TFileArchive* archive = archive_;
  archive_ = nullptr;
  locked_ = false;
  ReleaseArchivePtr(archive);
}

RegistryLock::RegistryLock() { Kestrune::Thread::Lock(&Registry().handleLock); }
RegistryLock::~RegistryLock() { Kestrune::Thread::Unlock(&Registry().handleLock); }

// Returns the live list in search order, without unlisted archives. Hold a RegistryLock for as
// long as the reference or its iterators are in use.
const std::vector<TFileArchive*>& RegisteredArchives() { return Registry().archives; }

bool ResolveArchiveName(const char* name, char* out, std::size_t size) {
  char joined[FilePathRoom];
  {
    ArchiveRegistry& registry = Registry();
    LockGuard lock(&registry.settingsLock);
    // The base path may be changed by another thread, so it is joined into a local buffer under
    // the lock; the rest works on that copy.
    if (!Kestrune::File::JoinPath(joined, sizeof joined, registry.basePath, name)) return false;
  }
  return Kestrune::File::MakeAbsolutePath(joined, out, static_cast<std::uint32_t>(size));
}

bool IsStreamingInitialized() {
  ArchiveRegistry& registry = Registry();
  LockGuard lock(&registry.settingsLock);
  return registry.streamingInitialized;
}

bool IsRepairDisabled() {
  ArchiveRegistry& registry = Registry();
  LockGuard lock(&registry.settingsLock);
  return registry.repairDisabled;
}

}  // namespace System_Vardo

using namespace System_Vardo;

std::int32_t TFileGetLastError() { return g_lastError.load(std::memory_order_relaxed); }
void TFileSetLastError(std::int32_t code) { g_lastError.store(code, std::memory_order_relaxed); }

// Gives back a reference the caller already holds, so the lookup adds none; adding one would
// cancel the release.
bool TFileReleaseArchive(HTARCHIVE handle) {
  TFileArchive* archive = GetArchivePtr(handle, false);
  return archive != nullptr && ReleaseArchivePtr(archive);
}

// Ends the opening, not necessarily the archive. If two open files each hold a reference, the
// count goes from 3 to 2 and the archive stays until both are released.
bool TFileCloseArchive(HTARCHIVE handle) {
  TFileArchive* archive = GetArchivePtr(handle, false);
  if (archive == nullptr) return false;
  // Only the first close gives back the opening reference; a second one would take a reference that
  // belongs to an open file.
  if (!Kestrune::Thread::AtomicCompareExchange(&archive->openCount, 1, 0)) {
    return ArchiveFailure(TFILE_ERROR_INVALID_HANDLE, "TFileCloseArchive - TFILE_ERROR_INVALID_HANDLE");
  }
  // Read before the release, which may delete the archive.
  TFileArchive* parent = archive->parent;
  bool result = ReleaseArchivePtr(archive);
  if (parent != nullptr) {
    TFileArchive* validParent = GetArchivePtr(ArchiveHandle(parent), false);
    // The parent's reference is given back even when the child's release failed; the earlier
    // failure is only merged in at the end.
    result = validParent != nullptr && ReleaseArchivePtr(validParent) && result;
  }
  return result;
}

// Closes while dropping pending changes. Without a deferred write, the final release takes its
// restore branch if a backup exists. The inner scope ends first, so the archive's lock is free and
// the extra reference is gone before the close.
bool TFileCloseArchiveNoWrite(HTARCHIVE handle) {
  {
    ArchivePtrLock archive(handle, true);
    if (!archive) return false;
    archive->deferredWrite = nullptr;
    archive->discardChanges = true;
    if (archive->archiveFile) IOStack::DiscardCache(archive->archiveFile.Unit());
  }
  return TFileCloseArchive(handle);
}

// Moves an unlisted archive into the search order under the given priority. Its handle and
// references are unchanged.
bool TFileListArchive(HTARCHIVE handle, std::int32_t priority) {
  ArchiveRegistry& registry = Registry();
  const auto value = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(handle));
  const auto isHandle = [value](const TFileArchive* archive) { return archive->handleValue == value; };
  bool listedAlready = false;
  {
    LockGuard lock(&registry.handleLock);
    LockGuard lookup(&registry.lookupLock);
    auto& unlisted = registry.unlisted;
    const auto found = handle == nullptr ? unlisted.end() : std::find_if(unlisted.begin(), unlisted.end(), isHandle);
    if (found != unlisted.end()) {
      TFileArchive* archive = *found;
      unlisted.erase(found);
      archive->priority = priority;
      // A fresh sequence number places it ahead of archives already listed at the same priority,
      // as if it had just been opened.
      archive->sequence = Kestrune::Thread::AtomicIncrement(&g_nextSequence) - 1;
      archive->openFlags &= ~std::uint32_t{TFILE_OPEN_UNLISTED};
      auto& archives = registry.archives;
      archives.insert(std::upper_bound(archives.begin(), archives.end(), archive, SearchesBefore), archive);
      return true;
    }
    // Only separates the two errors: an archive already listed, or a handle that is unknown or
    // null. Both are reported after the locks are dropped.
    listedAlready = handle != nullptr && std::any_of(registry.archives.begin(), registry.archives.end(), isHandle);
  }
  if (listedAlready) return ArchiveFailure(TFILE_ERROR_INVALID_PARAMETER, "TFileListArchive - listed already");
  return ArchiveFailure(TFILE_ERROR_INVALID_HANDLE, "TFileListArchive - TFILE_ERROR_INVALID_HANDLE");
}

// Walks the listed archives in search order: null gives the first, and the last one, an unlisted
// one or an unknown handle gives null. The returned handle carries no reference, so it can go
// stale once the lock is dropped.
HTARCHIVE TFileGetNextArchive(HTARCHIVE handle) {
  RegistryLock lock;
  const auto& archives = RegisteredArchives();
  if (handle == nullptr) return archives.empty() ? nullptr : ArchiveHandle(archives.front());
  auto value = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(handle));
  // Stops one short of the end because the last archive has no successor; writing it as i + 1 also
  // copes with an empty list.
  for (std::size_t i = 0; i + 1 < archives.size(); ++i) {
    if (archives[i]->handleValue == value) return ArchiveHandle(archives[i + 1]);
  }
  return nullptr;
}

// A null or empty path goes back to the program's folder. Otherwise the path is stored with a
// trailing separator, ready for joining with archive names.
bool TFileSetBasePath(const char* path) {
  ArchiveRegistry& registry = Registry();
  LockGuard lock(&registry.settingsLock);
  if (path == nullptr || path[0] == 0) {
    ProgramFolder(registry.basePath, sizeof registry.basePath);
    return true;
  }
  // The longest accepted path has 258 characters, which with an added separator and the terminator
  // needs 260 bytes.
  if (std::strlen(path) >= 259) {
    return ArchiveFailure(TFILE_ERROR_BAD_PATHNAME, "TFileSetBasePath - TFILE_ERROR_BAD_PATHNAME");
  }
  Kestrune::String::Copy(registry.basePath, path, sizeof registry.basePath);
  Kestrune::File::EnsureTrailingSeparator(0, registry.basePath, sizeof registry.basePath);
  return true;
}

void TFileGetBasePath(char* buffer, std::size_t length) {
  ArchiveRegistry& registry = Registry();
  LockGuard lock(&registry.settingsLock);
  // A buffer that is too small comes back empty, with no error code set.
  CopyWhole(buffer, length, registry.basePath);
}

bool TFileSetStreamingInitialized() {
  ArchiveRegistry& registry = Registry();
  LockGuard lock(&registry.settingsLock);
  registry.streamingInitialized = true;
  return true;
}

void TFileDisableRepairOnDemand(std::uint8_t disable) {
  ArchiveRegistry& registry = Registry();
  LockGuard lock(&registry.settingsLock);
  registry.repairDisabled = disable != 0;
}

bool TFileGetArchiveName(HTARCHIVE handle, char* buffer, std::size_t length) {
  if (buffer != nullptr && length > 0) buffer[0] = 0;
  ArchivePtrLock archive(handle, false);
  if (!archive) return false;
  return CopyName(buffer, length, archive->path, "TFileGetArchiveName");
}

// The buffer must hold TFILE_MAX_PATH bytes, since no length is passed. An archive "a.dat" with
// prefix "en" shows as "a.dat#en"; a directory shows its path alone.
bool TFileGetArchiveDisplayName(char* buffer, HTARCHIVE handle) {
  buffer[0] = 0;
  ArchivePtrLock archive(handle, false);
  if (!archive) return false;
  std::string name =
      archive->prefix.empty() || archive->isDirectory ? archive->path : archive->path + "#" + archive->prefix;
  return CopyName(buffer, TFILE_MAX_PATH, name, "TFileGetArchiveDisplayName");
}

bool TFileGetArchivePriority(HTARCHIVE handle, std::int32_t* priority) {
  ArchivePtrLock archive(handle, false);
  if (!archive) return false;
  *priority = archive->priority;
  return true;
}

// Zero stands both for an invalid handle and for an archive that was opened rather than created.
std::uint32_t TFileGetArchiveMD5ChunkSize(HTARCHIVE handle) {
  ArchivePtrLock archive(handle, false);
  return archive && archive->created ? archive->createParams.md5ChunkSize : 0;
}

// Returns true even for an invalid handle, which is reported as not backed by a file.
bool TFileArchiveBackedByFile(bool* backed, HTARCHIVE handle) {
  ArchivePtrLock archive(handle, false);
  *backed = archive && static_cast<bool>(archive->archiveFile);
  return true;
}

// On success the caller owns the new HTFILE object; on failure the output is null.
bool TFileGetArchiveIOUnit(HTARCHIVE handle, HTFILE** file) {
  *file = nullptr;
  ArchivePtrLock archive(handle, false);
  if (!archive || !archive->archiveFile) return false;
  *file = new HTFILE(archive->archiveFile);
  return true;
}

bool TFileFlushArchive(HTARCHIVE handle) {
  ArchivePtrLock archive(handle, false);
  if (!archive) return false;
  // An archive without a file has nothing to flush and counts as success.
  return !archive->archiveFile || IOStack::Flush(archive->archiveFile.Unit());
}

// An archive with a parent uses the parent's chunk size. Created archives take it from their
// creation parameters, others from the header, and an invalid handle returns the size unchanged.
std::uint64_t TFileGetArchiveStoredSize(HTARCHIVE handle, std::uint64_t size) {
  ArchivePtrLock archive(handle, false);
  if (!archive) return size;
  const TFileArchive* owner = archive->parent != nullptr ? archive->parent : archive.Get();
  std::uint32_t chunk = owner->created ? owner->createParams.md5ChunkSize : owner->header.md5ChunkSize;
  return StoredSizeWithMD5Chunks(size, chunk);
}

bool TFileGetChecksumFlags(HTARCHIVE handle, std::uint32_t* flags) {
  ArchivePtrLock archive(handle, true);
  if (!archive) return false;
  *flags = archive->checksumFlags;
  return true;
}

bool TFileSetChecksumFlags(HTARCHIVE handle, std::uint32_t flags) {
  ArchivePtrLock archive(handle, true);
  if (!archive) return false;
  archive->checksumFlags = flags;
  return true;
}

bool TFileSetCompressionList(HTARCHIVE handle, std::uint32_t count, const std::uint8_t* pairs) {
  ArchivePtrLock archive(handle, true);
  if (!archive) return false;
  // Count is in pairs, so 3 reads 6 bytes. Widening before doubling keeps a large count from
  // wrapping in 32 bits. The previous list is replaced, and a count of zero empties it.
  archive->compressionList.assign(pairs, pairs + 2 * std::size_t{count});
  return true;
}

// Holds the archive's lock throughout, so other calls that take it wait until the backing file has
// been reopened.
bool TFileReopenArchive(HTARCHIVE handle) {
  ArchivePtrLock archive(handle, true);
  if (!archive || !archive->archiveFile) return false;
  return IOStack::ReopenBackingFile(archive->archiveFile.Unit());
}
