// Bytes to the disk: the writeback started on closed files, and the flushes of a file, a folder and a
// volume.
#include "Source/Platform/HostFile/HostFileOperations.h"

#include <fcntl.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <iterator>
#include <mutex>

#include "Source/Platform/HostFile/HostPath.h"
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
