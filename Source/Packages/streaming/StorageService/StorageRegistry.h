// The storage of the process: one StorageFile per streamed file in use, by canonical path
// (File::GetCanonicalPath), made from the manifest's item on its first open and closed when its last
// user lets go. Storage runs from Start to Stop: Start starts the request queue and the
// "Streaming Storage Thread", which writes the bitmaps of the files in use at intervals so that what
// was fetched survives a crash, and closes the files their last user let go of: the user does not wait
// for the file's data to reach the disk, and a new open of the same path waits until the close is done.
// Stop cancels the fetches in flight, fails every queued request and joins both threads, so it never
// waits for a slow server; the closes still pending are done by then.
//
// Thread safety: every method may be called from any thread. The storage lock guards the map only:
// partial files are opened, read, written and flushed outside it (each locks its own state).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "Source/Packages/streaming/Manifest/ManifestInfo.h"
#include "Source/Packages/storage/StreamingStorage.h"
#include "Source/Packages/streaming/StorageService/internal/RequestQueue.h"
#include "Source/Packages/streaming/StorageService/StreamedPartialFile.h"
#include "Source/System/File/FileSystemLayer.h"

namespace Kestrune::Streaming {

// What the manifest says of one file, as the storage needs it: where its partial file lives, its size
// and version, and the servers to fetch it from (the one picked by weight first).
Storage::StreamedFileInfo StreamedFileInfoOf(ManifestInfo& manifest, const Manifests::FileItem& item);
// The item's file version as a number (0 when it is none).
std::uint32_t FileVersionOf(const Manifests::FileItem& item);

class StorageRegistry final : public StreamingStorage {
 public:
  StorageRegistry() = default;
  ~StorageRegistry() override;

  static StorageRegistry& Instance();

  // Starts the request queue and the storage thread (nothing when running). False when either thread
  // cannot be started (nothing is left running then).
  bool Start();
  // StopFetches, then joins the storage thread and lets go of the files; files still open elsewhere
  // stay usable (from what their partial files hold) until their last user lets go.
  void Stop();
  // Cancels every fetch in flight, on reading threads and the processing thread (each fails its read or
  // request, waking the waiters), fails every queued request and joins the processing thread. Fetches
  // stay refused until the next Start.
  void StopFetches();
  bool IsRunning() const;

  // The storage file of a file the manifest lists (size above 0), its partial file opened through
  // `below` (the layer under the streaming layer) on first use, with a reference for the caller. Null
  // with *listed false for a path the manifest does not list (or while storage is not running); null
  // with *listed true, and an error record, when its partial file cannot be opened.
  StorageFile* AcquireForOpen(const std::string& canonicalPath, File::FileSystemLayer* below, bool* listed);
  // Drops a reference taken by AcquireForOpen; when only the storage's own is left, the file is closed.
  void Release(const std::string& canonicalPath, StorageFile* file);
  // True while the path has a storage file.
  bool IsInUse(const std::string& canonicalPath);

  // StreamingStorage: a file in use only.
  StorageFile* FindStorageFile(const char* canonicalPath) override;

 private:
  static std::int32_t StorageThreadProc(void* argument);
  void FlushHeaders();
  // REQUIRES: `guard` holds lock_. Closes the files in closing_, each outside the lock.
  void FinishClosesLocked(std::unique_lock<std::mutex>& guard);
  // REQUIRES: lock_ held.
  bool IsClosingLocked(const std::string& canonicalPath) const;
  // REQUIRES: lock_ held. Removes the entry; the caller releases its reference outside the lock.
  StorageFile* TakeLocked(std::map<std::string, StorageFile*>::iterator entry);

  std::mutex startLock_;  // serialises Start and Stop
  // Serialises the opening of partial files; taken before lock_. Recursive: opening one opens its lock
  // file through the stack, and a manifest may list that path too.
  std::recursive_mutex openLock_;
  mutable std::mutex lock_;
  std::condition_variable wake_;
  std::map<std::string, StorageFile*> files_;  // one reference each
  // Files whose last user let go, with the storage's reference, until the storage thread closed them.
  std::deque<std::pair<std::string, StorageFile*>> closing_;
  std::condition_variable closed_;  // a close in closing_ is done
  bool running_ = false;
  bool stop_ = false;
  Thread::ThreadRecord* storageThread_ = nullptr;
  // Shared with the HTTP sources of the files, which may outlive the storage's run.
  const std::shared_ptr<std::atomic<bool>> cancelFetches_ = std::make_shared<std::atomic<bool>>(false);
  // One processing thread per window read ahead: all the windows ahead of a reader are in flight at once.
  RequestQueue queue_{static_cast<int>(Storage::ReadAheadDistance / Storage::ReadAheadWindow)};
};

}  // namespace Kestrune::Streaming
