// The partial file of a streamed file as the storage hands it out: the file on disk (DiskPartialFile)
// with the servers its missing blocks come from. Reads fetch what they lack on the reading thread,
// straight into the reader's buffer, and wait instead for a fetch of the same blocks already running;
// ranges asked for ahead of use go to the request queue and are fetched by its thread.
//
// Read-ahead: a read that starts where one of the file's latest reads ended goes on in order, and the
// aligned windows of ReadAheadWindow bytes after it, up to ReadAheadDistance past its end (never past
// the file's end), are queued without waiting for them; the queue's threads fetch them at once, each
// window in one request, so that several are in flight while the reader takes what arrived. A random
// read queues nothing. A reader that meets a running fetch of its blocks waits for it (and only for it:
// a window further ahead is never its business); one whose window is still queued takes it over and
// fetches it itself. A failed read-ahead fails only its own request: the reader fetches what is still
// missing itself.
//
// Thread safety: every method may be called from any thread. The disk file locks its own state; the
// list of this file's queued ranges has a lock of its own. Fetches run without this file's lock.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Source/Packages/streaming/PartialFile/DiskPartialFile.h"
#include "Source/Packages/storage/StreamingStorage.h"
#include "Source/Packages/streaming/StorageService/internal/RequestQueue.h"
#include "Source/Packages/streaming/Transport/HttpSource.h"

namespace Kestrune::Storage {

// A window is one request: large enough that a request's own cost (a round trip, a wake-up of the
// thread that waits for it) is small beside its bytes, small enough that the reader has the first
// window soon. Eight in flight (on as many connections) keep the server sending while the windows before
// them are written, so that a reader in order (the signature check hashing the archive) waits on the
// hash, not on the server, on a fast link; they bound the memory the fetches ahead hold (a window's
// buffer per processing thread, 16 MiB in all).
inline constexpr std::uint64_t ReadAheadWindow = MaxFetchSize;
inline constexpr std::uint64_t ReadAheadDistance = 8 * ReadAheadWindow;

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
  std::uint64_t GetDataSize() const override { return parts_->disk->GetDataSize(); }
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
  std::string LastServedFrom() override { return parts_->disk->LastServedFrom(); }

  // Fills `buffer` with [offset, offset + size) of the data (the range lies inside it): present blocks
  // from the disk; missing ones fetched into the buffer (or, for blocks the range covers in part,
  // through a buffer of their own) and written to the partial file from there. The read queues
  // read-ahead when it goes on in order. False, with an error record, when a block can be had neither
  // from the disk nor from the servers.
  bool ReadInto(void* buffer, std::uint64_t offset, std::uint32_t size);

 private:
  // How many of the latest reads a read is compared with to tell whether it goes on in order: one per
  // reader of the file reading in order at once.
  static constexpr std::size_t TrackedReads = 4;

  // Notes the read; when it goes on in order, queues the windows after `end` that are neither present
  // nor asked for.
  void NoteRead(std::uint64_t offset, std::uint64_t end);
  // REQUIRES: lock_ held.
  void ReadAheadLocked(std::uint64_t from);
  // REQUIRES: lock_ held. Queues a read-ahead of [first, last); false when the queue takes no more.
  bool QueueReadAheadLocked(std::uint64_t first, std::uint64_t last);
  // REQUIRES: lock_ held. True when a request not yet forgotten overlaps [offset, end).
  bool IsAskedForLocked(std::uint64_t offset, std::uint64_t end) const;
  // Settles who fetches the missing run [runStart, *runEnd): the fetch running for its first block, to
  // wait for, or null when the caller fetches it. A read-ahead of the first block not started yet is
  // withdrawn and `runEnd` grows over what it would have fetched (the reader queues again what of it lies
  // past its read); it is cut where a fetch running for a later block starts.
  std::shared_ptr<Streaming::StreamRequest> ClaimRun(std::uint64_t runStart, std::uint64_t* runEnd);
  // Fetches the blocks [runStart, runEnd) and copies what lies in [offset, end) to `bytes` (which holds
  // that range).
  bool FetchRun(std::uint8_t* bytes, std::uint64_t offset, std::uint64_t end, std::uint64_t runStart,
                std::uint64_t runEnd);

  // REQUIRES: lock_ held. The outstanding request of exactly this range, or null.
  std::shared_ptr<Streaming::StreamRequest> FindLocked(std::uint64_t offset, std::uint64_t size) const;
  void ForgetLocked(const std::shared_ptr<Streaming::StreamRequest>& request);
  void ForgetEndedLocked();

  const std::shared_ptr<StreamedFileParts> parts_;
  Streaming::RequestQueue& queue_;
  std::mutex lock_;
  std::vector<std::shared_ptr<Streaming::StreamRequest>> requests_;  // asked for and read ahead
  // Ends of the latest reads, the newest first; no read starts at NoRead.
  static constexpr std::uint64_t NoRead = ~std::uint64_t{0};
  std::array<std::uint64_t, TrackedReads> readEnds_;
};

}  // namespace Kestrune::Storage
