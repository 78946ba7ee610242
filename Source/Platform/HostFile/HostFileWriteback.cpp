// Bytes to the disk: the writeback started on closed files and behind the writes of a growing one, and the flushes of a file, a folder and a
// volume.
#include "Source/Platform/HostFile/HostFileOperations.h"

#include <fcntl.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <iterator>
#include <mutex>

#include "Source/Platform/HostFile/HostPath.h"
#include "Source/System/File/HostFileLayer.h"
#include "Source/System/Thread/Thread.h"

namespace Kestrune::HostFile::Operations {

using namespace Kestrune::File;

namespace {

// Starting the disk on the bytes of a file just closed, so that a later flush mostly waits for writes
// already under way. The start itself waits while the disk's queue is full (for a large file, a good part
// of a second), so a closing writer hands its descriptor (its lock let go) to one thread of the starter's
// own, which starts the disk and closes it: the writer never waits for the disk. While that thread is
// QueuedDescriptors files behind, a descriptor closes at once without the start; the flush writes
// those bytes. Only a hint: durability still needs Flush.
class WritebackStarter {
 public:
  static constexpr std::size_t QueuedDescriptors = 256;

  // The one starter; never destroyed, as its thread may be serving while the process ends.
  static WritebackStarter& Get() {
    static WritebackStarter* starter = new WritebackStarter();
    return *starter;
  }

  // True when the starter took the descriptor, which it closes; false when it is full (or has no thread).
  bool Take(int descriptor) {
    std::lock_guard lock(lock_);
    if (queued_.size() >= QueuedDescriptors) return false;
    if (!serving_) {
      if (!Thread::CreateDetachedThread(&ServeThread, this, "FileWriteback")) return false;
      serving_ = true;
    }
    queued_.push_back(descriptor);
    arrived_.notify_one();
    return true;
  }

 private:
  static std::int32_t ServeThread(void* starter) {
    static_cast<WritebackStarter*>(starter)->Serve();
    return 0;
  }

  void Serve() {
    std::unique_lock lock(lock_);
    for (;;) {
      arrived_.wait(lock, [this] { return !queued_.empty(); });
      const int descriptor = queued_.front();
      queued_.pop_front();
      lock.unlock();
      sync_file_range(descriptor, 0, 0, SYNC_FILE_RANGE_WRITE);
      close(descriptor);
      lock.lock();
    }
  }

  std::mutex lock_;  // guards the fields below
  std::condition_variable arrived_;
  std::deque<int> queued_;
  bool serving_ = false;
};

}  // namespace

bool StartWritebackAndClose(int descriptor) { return WritebackStarter::Get().Take(descriptor); }

namespace {

constexpr std::uint64_t DirectBlock = 4096;  // a multiple of every block size direct writes need here
// Writes this large reach the disk as several requests side by side.
constexpr std::uint32_t DirectBufferBytes = 16u << 20;
constexpr std::uint32_t SmallestDirectWrite = 256u << 10;

int DirectDescriptorOf(HostFileRecord* record) {
  int direct = record->directDescriptor.load();
  if (direct != DirectUnopened) return direct;
  char link[48];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", record->descriptor);
  int opened = open(link, O_WRONLY | O_DIRECT | O_CLOEXEC);
  if (opened < 0) opened = -1;
  if (record->directDescriptor.compare_exchange_strong(direct, opened)) return opened;
  if (opened >= 0) close(opened);  // another writer opened one first
  return direct;
}

}  // namespace

std::uint32_t WriteDirect(HostFileRecord* record, const char* bytes, std::uint32_t count, std::uint64_t start) {
  const std::uint64_t whole = count - count % DirectBlock;
  if (start < WritebackSpan || start % DirectBlock != 0 || whole < SmallestDirectWrite || record->direct ||
      (record->object.mode & (OpenLeaveWriteback | OpenAppendAlways)) != 0)
    return 0;
  if (record->directBusy.exchange(true, std::memory_order_acquire)) return 0;
  if (record->directBuffer == nullptr) record->directBuffer = std::aligned_alloc(DirectBlock, DirectBufferBytes);
  void* const buffer = record->directBuffer;
  const int direct = buffer != nullptr ? DirectDescriptorOf(record) : -1;
  std::uint32_t written = 0;
  while (direct >= 0 && written < whole) {
    const std::uint32_t piece = static_cast<std::uint32_t>(std::min<std::uint64_t>(whole - written, DirectBufferBytes));
    std::memcpy(buffer, bytes + written, piece);
    const ssize_t done = pwrite(direct, buffer, piece, static_cast<off_t>(start + written));
    if (done < 0 && errno == EINTR) continue;
    // A short or refused write leaves the rest to the cache's writes, which report a real failure; a
    // file whose system refuses such writes (their alignment) takes none again.
    if (done < 0 && errno == EINVAL) {
      close(direct);
      record->directDescriptor = -1;
    }
    if (done != static_cast<ssize_t>(piece)) break;
    written += piece;
  }
  record->directBusy.store(false, std::memory_order_release);
  return written;
}

void StartWritebackBehind(HostFileRecord* record, std::uint64_t writeStart) {
  if ((record->object.mode & OpenLeaveWriteback) != 0) return;
  std::uint64_t from = record->writebackFrom.load(std::memory_order_relaxed);
  // Writers side by side through WriteAt: the one that moves the mark starts the bytes behind it.
  if (writeStart < from + WritebackSpan ||
      !record->writebackFrom.compare_exchange_strong(from, writeStart, std::memory_order_relaxed))
    return;
  sync_file_range(record->descriptor, static_cast<off_t>(from), static_cast<off_t>(writeStart - from),
                  SYNC_FILE_RANGE_WRITE);
}

bool Flush(FileSystemLayer*, FileRequest* request) {
  HostFileRecord* record = RecordOf(request->file);
  return (HasOpenDescriptor(record) && fsync(record->descriptor) == 0) || Fail(Debug::ErrorFailed);
}

// fsync of the folder itself, so that the entries made, renamed or removed in it survive a crash. A file
// system that cannot sync folders (EINVAL) keeps nothing to sync.
bool SyncFolder(FileSystemLayer*, FileRequest* request) {
  HostPath host;
  if (request->path == nullptr || ResolvePath(request->path, &host) != PathResult::Ok) return Fail(Debug::ErrorFailed);
  int folder = open(host.text, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) return Fail(Debug::ErrorFailed);
  bool synced = fsync(folder) == 0 || errno == EINVAL;
  close(folder);
  return synced || Fail(Debug::ErrorFailed);
}

// syncfs() of the file system holding the path, on the file systems whose syncfs writes every dirty file
// and folder of it and commits their journal or log before it returns (and reports a failed write-back),
// so that it stands for a flush of each file and a sync of each folder. Others are refused: a network or
// user-space file system may sync less.
bool SyncVolume(FileSystemLayer*, FileRequest* request) {
  constexpr unsigned long WholeSyncFileSystems[] = {
      0xEF53,      // ext2, ext3 and ext4
      0x58465342,  // XFS
      0x9123683E,  // Btrfs
      0xF2F52010,  // F2FS
      0x01021994,  // tmpfs: nothing on it survives a power cut, as with Flush there
  };
  HostPath host;
  if (request->path == nullptr || ResolvePath(request->path, &host) != PathResult::Ok) return Fail(Debug::ErrorFailed);
  int object = open(host.text, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (object < 0) return Fail(Debug::ErrorFailed);
  struct statfs system;
  const bool known = fstatfs(object, &system) == 0 &&
                     std::find(std::begin(WholeSyncFileSystems), std::end(WholeSyncFileSystems),
                               static_cast<unsigned long>(system.f_type)) != std::end(WholeSyncFileSystems);
  const bool synced = known && syncfs(object) == 0;
  close(object);
  return synced || Fail(known ? Debug::ErrorFailed : Debug::ErrorUnsupported);
}

}  // namespace Kestrune::HostFile::Operations
