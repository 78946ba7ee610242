// The partial file of a streamed file as the storage hands it out: the file on disk (DiskPartialFile)
// with the servers its missing blocks come from. Reads fetch what they lack on the reading thread;
// ranges asked for ahead of use go to the request queue and are fetched by its thread.
//
// Thread safety: every method may be called from any thread. The disk file locks its own state; the
// list of this file's queued ranges has a lock of its own. Fetches run without this file's lock.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "Source/Packages/streaming/PartialFile/DiskPartialFile.h"
#include "Source/Packages/streaming/Storage/StreamingStorage.h"
#include "Source/Packages/streaming/StorageService/RequestQueue.h"
#include "Source/Packages/streaming/Transport/HttpSource.h"

namespace Kestrune::Storage {

// What fetches need: shared with the queued requests, which may outlive the file's record.
struct StreamedFileParts {
  std::unique_ptr<HttpSource> source;  // null: nothing can be fetched
  std::unique_ptr<DiskPartialFile> disk;
};

class StreamedPartialFile final : public PartialFile {
 public:
  // `queue` must outlive the file.
  StreamedPartialFile(std::shared_ptr<StreamedFileParts> parts, Streaming::RequestQueue& queue);
  // Abandons the ranges still queued for the file.
  ~StreamedPartialFile() override;

  DiskPartialFile& Disk() const { return *parts_->disk; }

  bool IsReadOnly() const override { return parts_->disk->IsReadOnly(); }
  bool IsRangePresent(std::uint64_t offset, std::uint64_t size) override;
  bool MarkRangeMissing(std::uint64_t offset, std::uint64_t size) override;
  bool MarkRangeAvailable(std::uint64_t offset, std::uint64_t size) override;
  // Present, Queued (one request per range: asking again while it is queued queues nothing), or
  // Refused for a range outside the file, a read-only file, or a queue that is not running.
  RangeState RequestRange(std::uint64_t offset, std::uint64_t size) override;
  // Waits for the range's request (queuing one when none is outstanding and the range is missing).
  RangeState WaitForRange(std::uint64_t offset, std::uint64_t size, std::uint32_t milliseconds) override;
  void AbandonRange(std::uint64_t offset, std::uint64_t size) override;
  // Fetches what the part of the range inside the file lacks, on the calling thread.
  bool PrepareRead(std::uint64_t offset, std::uint64_t size) override;

 private:
  // REQUIRES: lock_ held. The outstanding request of exactly this range, or null.
  std::shared_ptr<Streaming::StreamRequest> FindLocked(std::uint64_t offset, std::uint64_t size) const;
  void ForgetLocked(const std::shared_ptr<Streaming::StreamRequest>& request);

  const std::shared_ptr<StreamedFileParts> parts_;
  Streaming::RequestQueue& queue_;
  std::mutex lock_;
  std::vector<std::shared_ptr<Streaming::StreamRequest>> requests_;
};

}  // namespace Kestrune::Storage
