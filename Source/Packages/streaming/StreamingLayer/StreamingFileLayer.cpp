/*
 * Serves opens, reads, writes and path queries for files the streaming manifest lists, and
 * forwards the rest to the layer below. Open takes a storage file from the registry and attaches
 * it to a handle opened below; the handlers that get a handle find it again through StreamedOf,
 * and Close detaches it and gives it back. Path queries use the manifest or the registry instead,
 * so a listed file has a size and a type before it exists on disk. Streamed reads and writes are
 * counted by one process-wide gate that shutdown can wait on.
 */
#include "Source/Packages/streaming/StreamingLayer/StreamingFileLayer.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>

#include "Source/Packages/streaming/Manifest/ManifestInfo.h"
#include "Source/Packages/streaming/StorageService/StorageRegistry.h"
#include "Source/Packages/streaming/StreamingLayer/StreamingStartup.h"
#include "Source/System/Debug/ErrorRecord.h"
#include "Source/System/File/CanonicalPath.h"

namespace Kestrune::Streaming {
namespace {

using File::FileRequest;
using File::FileSystemLayer;

std::atomic<bool> streamedWritesEnabled{false};

// Counts the transfers of streamed files running in the layer, so shutdown can wait for them. Every
// read passes it: the count is atomic, and the lock is taken only by the last transfer out.
class TransferGate {
 public:
  // Enter takes no lock, so an idle result from WaitIdle holds only for that moment: a new
  // transfer may start right after it.
  void Enter() { running_.fetch_add(1); }
  void Leave() {
    // fetch_sub returns the count before the subtraction, so 1 means this was the last transfer;
    // with two running, the first to leave sees 2 and returns without the lock.
    if (running_.fetch_sub(1) != 1) return;
    // Under the lock, so that a waiter between its test and its wait does not miss the notification.
    std::lock_guard<std::mutex> guard(lock_);
    idle_.notify_all();
  }
  bool WaitIdle(std::uint32_t milliseconds) {
    std::unique_lock<std::mutex> guard(lock_);
    // The predicate is tested before any waiting, so 0 milliseconds simply asks whether a transfer
    // runs now.
    return idle_.wait_for(guard, std::chrono::milliseconds(milliseconds), [this] { return running_.load() == 0; });
  }

 private:
  std::mutex lock_;
  std::condition_variable idle_;
  std::atomic<int> running_{0};
};
// Never destroyed: the file-system stack's shutdown, which shuts streaming down, may run during static
// destruction.
TransferGate& Gate() {
  static auto* gate = new TransferGate;
  return *gate;
}

// Holds one count in the gate for its scope, so every return path leaves the gate. Copying is
// deleted because a copy would leave without having entered.
class Transfer {
 public:
  Transfer() { Gate().Enter(); }
  ~Transfer() { Gate().Leave(); }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
};

// Null means the handle is not a streamed one: no handle, no storage file attached, or a partial
// file of another type. Callers then forward the request unchanged.
Storage::StreamedPartialFile* StreamedOf(File::FileHandle file) {
  if (file == nullptr || file->storageFile == nullptr) return nullptr;
  return dynamic_cast<Storage::StreamedPartialFile*>(file->storageFile->partialFile);
}

// Returns false so that it can end a handler as `work || Refuse(code)`: the error code is set only
// when the work failed.
bool Refuse(Debug::ErrorCode code) {
  Debug::SetLastErrorCode(code);
  return false;
}

// The manifest's item of a listed path (a file or a directory entry) while streaming is on.
std::optional<Manifests::FileItem> ListedItem(const char* path) {
  if (path == nullptr || !IsStreamingEnabled()) return std::nullopt;
  const std::string canonical = File::GetCanonicalPath(path);
  if (canonical.empty()) return std::nullopt;
  return ManifestInfo::Instance().FindFileItem(canonical);
}

bool IsInUse(const char* path) {
  return path != nullptr && IsStreamingEnabled() && StorageRegistry::Instance().IsInUse(File::GetCanonicalPath(path));
}

// --- Open and close -----------------------------------------------------------------------------------

bool Open(FileSystemLayer* through, FileRequest* request) {
  if (request->path == nullptr || !IsStreamingEnabled()) return Layer::Forward(through, request);
  const std::string canonical = File::GetCanonicalPath(request->path);
  bool listed = false;
  // The registry is handed the layer below this one. `listed` separates two null results: a path
  // the manifest does not have is forwarded, while a listed file that could not be acquired fails
  // the open.
  StorageFile* storage =
      canonical.empty() ? nullptr : StorageRegistry::Instance().AcquireForOpen(canonical, through->next, &listed);
  if (!listed) return Layer::Forward(through, request);
  if (storage == nullptr) return Refuse(Debug::ErrorOpenFailed);
  // The handle below only reads the partial file: every change goes through the partial file itself.
  FileRequest below = *request;
  // The caller's mode is replaced, not extended: an open that asks to write or create still gets a
  // read-only handle on the existing partial file. Write sharing is allowed because the partial
  // file is written while this handle is open.
  below.mode = File::OpenRead | File::OpenShareRead | File::OpenShareWrite | File::OpenExisting;
  // Cleared so that the test below can tell a handle really returned from one left over in the
  // copied request.
  below.file = nullptr;
  if (!Layer::Forward(through, &below) || below.file == nullptr) {
    // Every successful acquire needs exactly one release: here when the open below fails,
    // otherwise in Close.
    StorageRegistry::Instance().Release(canonical, storage);
    return Refuse(Debug::ErrorOpenFailed);
  }
  below.file->storageFile = storage;
  request->file = below.file;
  return true;
}

bool Close(FileSystemLayer* through, FileRequest* request) {
  StorageFile* storage = request->file != nullptr ? request->file->storageFile : nullptr;
  if (storage == nullptr) return Layer::Forward(through, request);
  // The path is taken before the close is forwarded, since the handle must not be read after it.
  const std::string canonical = File::GetCanonicalPath(request->file->path);
  request->file->storageFile = nullptr;
  const bool closed = Layer::Forward(through, request);
  // Released last, so the handle on the partial file is closed before the registry may let the
  // file go, and released even when the close below failed. Streaming being switched off does not
  // matter here.
  StorageRegistry::Instance().Release(canonical, storage);
  return closed;
}

// --- Transfers ----------------------------------------------------------------------------------------

// Serves a read of `request->length` bytes at `offset` of a streamed file from the partial file and the
// servers: the bytes past the data (the bitmap and trailer) are never read.
bool ReadStreamed(FileRequest* request, Storage::StreamedPartialFile& streamed, std::uint64_t offset) {
  const std::uint64_t size = streamed.Disk().GetDataSize();
  // A read at the end succeeds with length 0 and the end-of-file code. A zero-length read succeeds
  // up to the end, but fails beyond it.
  if (offset == size || request->length == 0) {
    request->length = 0;
    if (offset == size) Debug::SetLastErrorCode(Debug::ErrorEndOfFile);
    return offset <= size || Refuse(Debug::ErrorReadFailed);
  }
  if (offset > size) return Refuse(Debug::ErrorReadFailed);
  // Here offset is below size, so the subtraction cannot wrap. With 200000 bytes of data, a read
  // of 100 at 199990 becomes 10. The minimum is taken in 64 bits and never exceeds the 32-bit
  // length, so the cast loses nothing.
  request->length = static_cast<std::uint32_t>(std::min<std::uint64_t>(request->length, size - offset));
  Transfer transfer;
  return streamed.ReadInto(request->buffer, offset, request->length) || Refuse(Debug::ErrorReadFailed);
}

bool ReadAt(FileSystemLayer* through, FileRequest* request) {
  Storage::StreamedPartialFile* streamed = StreamedOf(request->file);
  if (streamed == nullptr) return Layer::Forward(through, request);
  return ReadStreamed(request, *streamed, request->value);
}

// Gets or sets the position of the handle below (GetPosition or SetPosition from the start). The layer
// serves neither: the record it was called through holds the handlers below it.
bool PositionBelow(FileSystemLayer* through, File::FileHandle file, std::uint32_t operation, std::uint64_t* value) {
  FileRequest position{};
  position.operation = operation;
  position.file = file;
  position.value = *value;
  if (!Layer::Dispatch(through, &position)) return false;
  *value = position.value;
  return true;
}

// Does a sequential read as three steps: ask the handle below for its position, read there, then
// move the position. A failed read leaves the position where it was.
bool Read(FileSystemLayer* through, FileRequest* request) {
  Storage::StreamedPartialFile* streamed = StreamedOf(request->file);
  if (streamed == nullptr) return Layer::Forward(through, request);
  std::uint64_t offset = 0;
  if (!PositionBelow(through, request->file, File::OperationGetPosition, &offset))
    return Refuse(Debug::ErrorReadFailed);
  if (!ReadStreamed(request, *streamed, offset)) return false;
  // ReadStreamed has already cut the length to what was read, so the position stops at the end of
  // the data: from 199990 of 200000 it moves to 200000, and the next read returns 0 bytes.
  std::uint64_t next = offset + request->length;
  return PositionBelow(through, request->file, File::OperationSetPosition, &next) || Refuse(Debug::ErrorReadFailed);
}

bool WriteAt(FileSystemLayer* through, FileRequest* request) {
  Storage::StreamedPartialFile* streamed = StreamedOf(request->file);
  if (streamed == nullptr) return Layer::Forward(through, request);
  // Tested after the forward, so the switch never affects ordinary files. The mode the caller
  // opened with plays no part, as the write goes to the partial file and not to the read-only
  // handle.
  if (!streamedWritesEnabled.load()) return Refuse(Debug::ErrorWriteFailed);
  Transfer transfer;
  if (!streamed->Disk().WriteData(request->buffer, request->value, request->length)) {
    return Refuse(Debug::ErrorWriteFailed);
  }
  return true;
}

// Sequential writes, size changes and reopens would change the partial file behind its bitmap.
bool RefusedForStreamed(FileSystemLayer* through, FileRequest* request) {
  if (StreamedOf(request->file) == nullptr) return Layer::Forward(through, request);
  return Refuse(request->operation == File::OperationWrite ? Debug::ErrorWriteFailed : Debug::ErrorUnsupported);
}

bool Flush(FileSystemLayer* through, FileRequest* request) {
  Storage::StreamedPartialFile* streamed = StreamedOf(request->file);
  if (streamed == nullptr) return Layer::Forward(through, request);
  // The handle below was opened for reading only and has nothing to save, so the flush goes to the
  // partial file instead.
  return streamed->Disk().FlushHeader() || Refuse(Debug::ErrorWriteFailed);
}

// --- Paths --------------------------------------------------------------------------------------------

void FillListedInfo(const Manifests::FileItem& item, File::FileInfo* info) {
  *info = File::FileInfo{};
  // Size alone decides the kind: 200000 gives a normal file, while 0, as folder entries have,
  // gives a directory. A negative size counts as 0 and does not wrap into a huge unsigned one.
  info->size = item.size > 0 ? static_cast<std::uint64_t>(item.size) : 0;
  info->attributes = item.size > 0 ? File::FileAttributeNormal : File::FileAttributeDirectory;
  info->type = item.size > 0 ? File::FileTypeFile : File::FileTypeDirectory;
  info->normal = item.size > 0 ? 1 : 0;
}

bool GetInfo(FileSystemLayer* through, FileRequest* request) {
  if (request->file != nullptr) {
    Storage::StreamedPartialFile* streamed = StreamedOf(request->file);
    if (!Layer::Forward(through, request)) return false;
    // The size from below counts the bitmap and trailer too, so it is replaced by the data's size
    // after the forward has filled the rest.
    if (streamed != nullptr && request->info != nullptr) request->info->size = streamed->Disk().GetDataSize();
    return true;
  }
  std::optional<Manifests::FileItem> item = ListedItem(request->path);
  if (!item) return Layer::Forward(through, request);
  // Without a caller's buffer the request is pointed at its own embedded one, so the answer can be
  // found through `info` either way.
  if (request->info == nullptr) request->info = &request->embeddedInfo;
  FillListedInfo(*item, request->info);
  return true;
}

bool GetType(FileSystemLayer* through, FileRequest* request) {
  std::optional<Manifests::FileItem> item = ListedItem(request->path);
  if (!item) return Layer::Forward(through, request);
  // Only the type is written; the other fields of the caller's info stay as they were.
  File::FileInfo* info = request->info != nullptr ? request->info : &request->embeddedInfo;
  info->type = item->size > 0 ? File::FileTypeFile : File::FileTypeDirectory;
  return true;
}

// A streamed file in use keeps its name and its partial file.
bool DeleteOrMove(FileSystemLayer* through, FileRequest* request) {
  // Only use blocks the change: a listed file that is not in use goes to the layer below like any
  // other.
  if (IsInUse(request->path)) return Refuse(Debug::ErrorSharingViolation);
  return Layer::Forward(through, request);
}

struct MergedListing {
  // emplace keeps an entry that is already there, so the order of filling decides the kind: disk
  // first, then the manifest's files, then its directories.
  std::map<std::string, bool> entries;  // name: is a directory
};

bool CollectEntry(const File::FileEnumerateEntry& entry) {
  static_cast<MergedListing*>(entry.userValue)->entries.emplace(entry.name, entry.isDirectory);
  return true;
}

// The folder's entries on disk merged with the manifest's files and directory entries in it; a name on
// disk keeps the disk's kind.
bool Enumerate(FileSystemLayer* through, FileRequest* request) {
  if (request->path == nullptr || !IsStreamingEnabled()) return Layer::Forward(through, request);
  MergedListing listing;
  FileRequest below = *request;
  below.enumerateUserValue = &listing;
  below.enumerateCallback = &CollectEntry;
  const bool listedBelow = Layer::Forward(through, &below);
  // Saved at once, because the manifest lookups that follow may change the last error.
  const std::int32_t belowError = Debug::GetLastErrorCode();
  ManifestInfo& manifest = ManifestInfo::Instance();
  const std::size_t onDisk = listing.entries.size();
  for (const std::string& name : manifest.ListFileEntries(request->path)) listing.entries.emplace(name, false);
  for (const std::string& name : manifest.ListDirectoryEntries(request->path)) listing.entries.emplace(name, true);
  // A failed listing below counts only if the manifest added no name. For a folder not yet on disk
  // with two listed files, the count goes from 0 to 2 and the listing succeeds.
  if (!listedBelow && listing.entries.size() == onDisk) {
    Debug::SetLastErrorCode(belowError);
    return false;
  }
  for (const auto& [name, isDirectory] : listing.entries) {
    File::FileEnumerateEntry entry{request->path, name.c_str(), request->enumerateUserValue, isDirectory};
    // The entry's name points into `listing`, which ends with this call. A callback that returns
    // false stops the listing and makes it fail.
    if (!request->enumerateCallback(entry)) return false;
  }
  return true;
}

bool Shutdown(FileSystemLayer* through, FileRequest* request) {
  // Streaming goes down first, while the layers below can still serve its partial files. Having no
  // layer below counts as success.
  ShutdownStreaming();
  return through->next == nullptr || Layer::Forward(through, request);
}

}  // namespace

// Affects writes that test the switch afterwards; one already past the test in WriteAt still
// completes.
void SetStreamedWritesEnabled(bool enabled) { streamedWritesEnabled.store(enabled); }

bool WaitForStreamedTransfers(std::uint32_t milliseconds) { return Gate().WaitIdle(milliseconds); }

// Operations without an entry pass to the layer below even for streamed handles, so a new
// operation that reads, sizes or changes a file needs one here. GetPosition and SetPosition must
// stay out: PositionBelow relies on the record holding the handlers below for them.
constinit const File::FileSystemLayer StreamingFileLayer =
    Layer::MakeTemplate(&StreamingFileLayer, {{File::OperationOpen, &Open},
                                              {File::OperationClose, &Close},
                                              {File::OperationRead, &Read},
                                              {File::OperationReadAt, &ReadAt},
                                              {File::OperationWrite, &RefusedForStreamed},
                                              {File::OperationWriteAt, &WriteAt},
                                              {File::OperationSetSize, &RefusedForStreamed},
                                              {File::OperationReopen, &RefusedForStreamed},
                                              {File::OperationFlush, &Flush},
                                              {File::OperationGetInfo, &GetInfo},
                                              {File::OperationGetType, &GetType},
                                              {File::OperationDelete, &DeleteOrMove},
                                              {File::OperationMove, &DeleteOrMove},
                                              {File::OperationEnumerate, &Enumerate},
                                              {File::OperationShutdown, &Shutdown}});

}  // namespace Kestrune::Streaming
