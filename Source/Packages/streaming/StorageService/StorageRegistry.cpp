/*
 * Maps canonical paths to reference-counted storage files and runs the thread that flushes and
 * closes them. AcquireForOpen checks the manifest, then shares the mapped file or opens a new
 * partial file and adds it. Release gives the reference back and moves a file with no other user
 * from files_ to closing_, which the storage thread empties through FinishClosesLocked. startLock_
 * and openLock_ are each taken before lock_, and lock_ is let go around opening, flushing and
 * closing, so slow disk work doesn't block lookups.
 */
#include "Source/Packages/streaming/StorageService/StorageRegistry.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <vector>

#include "Source/Packages/streaming/BlockPool/BlockPool.h"
#include "Source/System/Debug/ErrorRecord.h"
#include "Source/System/Thread/Thread.h"

namespace Kestrune::Streaming {
namespace {

// How often the storage thread writes the bitmaps of the files in use.
constexpr std::chrono::milliseconds HeaderFlushInterval(5000);

// Null for a null file and for one whose partial file is of another kind, so callers test the
// result before using Disk().
Storage::StreamedPartialFile* StreamedOf(StorageFile* file) {
  return file != nullptr ? dynamic_cast<Storage::StreamedPartialFile*>(file->partialFile) : nullptr;
}

}  // namespace

// Takes the leading decimal digits: "12.3" gives 12, and text that starts with no number gives 0.
std::uint32_t FileVersionOf(const Manifests::FileItem& item) {
  return static_cast<std::uint32_t>(std::strtoul(item.fileVersion.c_str(), nullptr, 10));
}

Storage::StreamedFileInfo StreamedFileInfoOf(ManifestInfo& manifest, const Manifests::FileItem& item) {
  Storage::StreamedFileInfo info;
  info.remotePath = item.GetRemotePath();
  info.size = item.size;
  if (item.transport) info.transport = Transport::TransportLayout{item.transport->md5size, item.transport->splitsize};
  info.pieces = {item.digestPieceSize, item.pieceDigests};
  const std::string picked = manifest.PickServer(item.validServers);
  // An item that names no servers may be fetched from any server of the manifest.
  const std::vector<std::string> keys = item.validServers.empty() ? manifest.ServerKeys() : item.validServers;
  for (const std::string& key : keys) {
    std::optional<Manifests::ServerItem> server = manifest.FindServer(key);
    if (!server || server->enabled == 0 || server->location.empty()) continue;
    Storage::StreamServer entry{server->location, server->maxretry};
    // The picked server goes to the front and the others keep their order: keys A, B, C with B
    // picked give B, A, C.
    if (server->location == picked) {
      info.servers.insert(info.servers.begin(), entry);
    } else {
      info.servers.push_back(entry);
    }
  }
  return info;
}

StorageRegistry::~StorageRegistry() { Stop(); }

StorageRegistry& StorageRegistry::Instance() {
  // Never destroyed: handles closed during static destruction still reach it.
  static StorageRegistry* registry = new StorageRegistry;
  return *registry;
}

bool StorageRegistry::Start() {
  std::lock_guard<std::mutex> start(startLock_);
  // IsRunning locks lock_ itself, so it is asked before this method takes that lock.
  if (IsRunning()) return true;
  {
    std::lock_guard<std::mutex> guard(lock_);
    // Cleared before the thread exists: with stop_ still set from an earlier run, its loop would
    // end at once.
    stop_ = false;
  }
  cancelFetches_->store(false);
  if (!queue_.Start()) return false;
  if (!Thread::CreateThread(&StorageRegistry::StorageThreadProc, this, &storageThread_, "Streaming Storage Thread")) {
    storageThread_ = nullptr;
    queue_.Stop();
    return false;
  }
  // Set last, once both the queue and the thread run; until then AcquireForOpen turns callers
  // away.
  std::lock_guard<std::mutex> guard(lock_);
  running_ = true;
  return true;
}

void StorageRegistry::StopFetches() {
  // Raised before the queue is stopped, so that a running fetch can give up instead of holding up
  // the join in queue_.Stop.
  cancelFetches_->store(true);
  queue_.Stop();
}

void StorageRegistry::Stop() {
  std::lock_guard<std::mutex> start(startLock_);
  StopFetches();
  std::map<std::string, StorageFile*> files;
  Thread::ThreadRecord* thread = nullptr;
  {
    std::lock_guard<std::mutex> guard(lock_);
    // Changed under lock_, so the storage thread cannot miss it between testing its wait condition
    // and going to sleep.
    stop_ = true;
    running_ = false;
    thread = storageThread_;
    storageThread_ = nullptr;
    // Emptied in the same step that clears running_: an AcquireForOpen still opening a file sees
    // running_ false and adds nothing afterwards. A later Release finds no entry and merely drops
    // its own reference.
    files.swap(files_);
  }
  wake_.notify_all();
  Thread::WaitForThread(thread);
  Thread::ReleaseThread(thread);
  {
    // Closes a thread that could not start left, or that were handed over as it stopped.
    std::unique_lock<std::mutex> guard(lock_);
    FinishClosesLocked(guard);
  }
  for (auto& [path, file] : files) ReleaseStorageFile(file);
}

bool StorageRegistry::IsRunning() const {
  std::lock_guard<std::mutex> guard(lock_);
  return running_;
}

StorageFile* StorageRegistry::AcquireForOpen(const std::string& canonicalPath, File::FileSystemLayer* below,
                                             bool* listed) {
  *listed = false;
  if (!IsRunning()) return nullptr;
  ManifestInfo& manifest = ManifestInfo::Instance();
  std::optional<Manifests::FileItem> item = manifest.FindFileItem(canonicalPath);
  if (!item || item->size <= 0) return nullptr;
  *listed = true;
  const auto size = static_cast<std::uint64_t>(item->size);
  const std::uint32_t version = FileVersionOf(*item);
  // One opening at a time: two first opens of one path would contend for its lock file.
  std::lock_guard<std::recursive_mutex> opening(openLock_);
  // Set when the mapped file no longer matches the manifest; the map's reference is then dropped
  // after lock_ is released.
  StorageFile* outdated = nullptr;
  {
    std::unique_lock<std::mutex> guard(lock_);
    // The partial file of a close still being done is not opened twice.
    closed_.wait(guard, [&] { return !IsClosingLocked(canonicalPath); });
    auto found = files_.find(canonicalPath);
    if (found != files_.end()) {
      Storage::StreamedPartialFile* streamed = StreamedOf(found->second);
      if (streamed != nullptr && streamed->Disk().GetDataSize() == size && streamed->Disk().GetVersion() == version) {
        // Counted while lock_ is held, so a Release on another thread cannot find the count at 1
        // and close the file in between.
        AddStorageFileReference(found->second);
        return found->second;
      }
      // The manifest's item changed since the file was opened: later opens get the new one.
      outdated = TakeLocked(found);
    }
  }
  // Closing and opening partial files writes to the disk and may pause: outside the storage lock.
  ReleaseStorageFile(outdated);
  auto parts = std::make_shared<Storage::StreamedFileParts>();
  Storage::StreamedFileInfo info = StreamedFileInfoOf(manifest, *item);
  // Without a usable server the source stays null: the file still opens, and blocks already on
  // disk can be read, but nothing can be fetched.
  if (!info.servers.empty()) parts->source = Storage::HttpSource::Create(std::move(info), {}, cancelFetches_);
  Storage::PartialFileOptions options;
  options.layer = below;
  // A borrowed pointer. The parts own both objects and declare source before disk, so the disk
  // file is destroyed first and never outlives its source.
  options.source = parts->source.get();
  options.pool = &Storage::BlockPool::Instance();
  parts->disk = Storage::DiskPartialFile::Open(item->localPath, size, version, options);
  if (parts->disk == nullptr) {
    Debug::Fail(Debug::ErrorOpenFailed, Debug::FacilityStorage,
                "FileStack_Streaming::StreamingOpen - Unable to open the storage file %s", item->localPath.c_str());
    return nullptr;
  }
  auto* opened = new StorageFile(new Storage::StreamedPartialFile(std::move(parts), queue_));
  StorageFile* result = nullptr;
  {
    std::lock_guard<std::mutex> guard(lock_);
    // Tested again because Stop may have run while the partial file was being opened. An entry
    // added after Stop emptied the map would stay behind in it.
    if (running_) {
      files_.emplace(canonicalPath, opened);
      // The new file's first reference belongs to the map; this second one is the caller's.
      AddStorageFileReference(opened);
      result = opened;
      opened = nullptr;
    }
  }
  // Still set only when storage stopped meanwhile; otherwise the map has taken the file over and
  // this is null.
  ReleaseStorageFile(opened);
  if (result == nullptr) *listed = false;
  return result;
}

StorageFile* StorageRegistry::TakeLocked(std::map<std::string, StorageFile*>::iterator entry) {
  StorageFile* file = entry->second;
  files_.erase(entry);
  return file;
}

void StorageRegistry::Release(const std::string& canonicalPath, StorageFile* file) {
  ReleaseStorageFile(file);
  std::lock_guard<std::mutex> guard(lock_);
  // The file may already be gone here if the map had replaced it by a newer version. It is
  // therefore compared by address first, and its count is read only when the map still holds it,
  // since the map's reference keeps it alive.
  auto found = files_.find(canonicalPath);
  // Only the storage's reference is left: the caller was the last user, and the storage thread closes
  // the file.
  if (found != files_.end() && found->second == file && file->references.load() == 1) {
    // Leaves files_ and enters closing_ under one lock, so an open of the same path sees it in one
    // or the other and never opens the partial file twice.
    closing_.emplace_back(canonicalPath, TakeLocked(found));
    wake_.notify_all();
  }
}

bool StorageRegistry::IsClosingLocked(const std::string& canonicalPath) const {
  return std::any_of(closing_.begin(), closing_.end(), [&](const auto& entry) { return entry.first == canonicalPath; });
}

void StorageRegistry::FinishClosesLocked(std::unique_lock<std::mutex>& guard) {
  while (!closing_.empty()) {
    // The entry stays at the front while the lock is released. Other threads only append, and Stop
    // calls this after joining the storage thread, so the entry popped below is the one just
    // closed.
    StorageFile* file = closing_.front().second;
    guard.unlock();
    ReleaseStorageFile(file);  // flushes and closes its partial file
    guard.lock();
    // Popped only after the close, because AcquireForOpen waits for as long as the path is listed
    // here.
    closing_.pop_front();
    closed_.notify_all();
  }
}

// A file waiting in closing_ no longer counts as in use.
bool StorageRegistry::IsInUse(const std::string& canonicalPath) {
  std::lock_guard<std::mutex> guard(lock_);
  return files_.count(canonicalPath) != 0;
}

// The caller gets a reference of its own and must release it.
StorageFile* StorageRegistry::FindStorageFile(const char* canonicalPath) {
  std::lock_guard<std::mutex> guard(lock_);
  auto found = files_.find(canonicalPath);
  if (found == files_.end()) return nullptr;
  AddStorageFileReference(found->second);
  return found->second;
}

void StorageRegistry::FlushHeaders() {
  std::vector<StorageFile*> files;
  {
    std::lock_guard<std::mutex> guard(lock_);
    for (auto& [path, file] : files_) {
      // The extra reference keeps the file alive while its header is written without lock_.
      AddStorageFileReference(file);
      files.push_back(file);
    }
  }
  for (StorageFile* file : files) {
    if (Storage::StreamedPartialFile* streamed = StreamedOf(file)) streamed->Disk().FlushHeader();
    ReleaseStorageFile(file);
  }
}

std::int32_t StorageRegistry::StorageThreadProc(void* argument) {
  auto* registry = static_cast<StorageRegistry*>(argument);
  std::unique_lock<std::mutex> guard(registry->lock_);
  auto nextFlush = std::chrono::steady_clock::now() + HeaderFlushInterval;
  while (!registry->stop_) {
    // The condition is tested before sleeping, so closes queued during a flush are picked up even
    // though their notification came while nobody waited.
    registry->wake_.wait_until(guard, nextFlush, [registry] { return registry->stop_ || !registry->closing_.empty(); });
    registry->FinishClosesLocked(guard);
    // The deadline stays fixed across wake-ups for closes: one that comes 3 seconds after a flush
    // is done, and the thread then waits the remaining 2 seconds.
    if (registry->stop_ || std::chrono::steady_clock::now() < nextFlush) continue;
    guard.unlock();
    registry->FlushHeaders();
    guard.lock();
    // Counted from the end of the flush, so a slow flush is still followed by a full interval.
    nextFlush = std::chrono::steady_clock::now() + HeaderFlushInterval;
  }
  return 0;
}

}  // namespace Kestrune::Streaming
