/*
 * Serves reads from a file that is only partly on disk, fetching what is missing. ReadInto walks
 * the range, taking present bytes from the disk file; for each missing run ClaimRun decides
 * whether to wait for a running request or to fetch, and FetchRun does the fetching. NoteRead
 * spots reads that go on in order and queues windows ahead of them. Explicit requests and
 * read-ahead share requests_, guarded by lock_, which is not held while a thread fetches or waits.
 * Queued work holds parts_ rather than this object.
 */
#include "Source/Packages/streaming/StorageService/StreamedPartialFile.h"

#include <algorithm>
#include <cstring>

#include "Source/Packages/streaming/BlockPool/BlockPool.h"
#include "Source/Packages/streaming/Transport/Transport.h"

namespace Kestrune::Storage {

namespace {

// Longest wait for a fetch another thread runs for the blocks a read needs: past the transport's own
// deadline, so it ends with the fetch.
constexpr std::uint32_t RunningFetchWait = Streaming::Transport::DefaultReadDeadline + 10000;

}  // namespace

StreamedPartialFile::StreamedPartialFile(std::shared_ptr<StreamedFileParts> parts, Streaming::RequestQueue& queue)
    : parts_(std::move(parts)), queue_(queue) {
  // NoRead matches no offset; with zeros here, a first read at offset 0 would pass for one that
  // goes on in order.
  readEnds_.fill(NoRead);
}

StreamedPartialFile::~StreamedPartialFile() {
  // A fetch already running may go on after this: its closure shares the parts, so the disk file
  // and source live until it ends.
  for (const auto& request : requests_) request->Abandon();
}

bool StreamedPartialFile::IsRangePresent(std::uint64_t offset, std::uint64_t size) {
  return parts_->disk->IsRangePresent(offset, size);
}

bool StreamedPartialFile::MarkRangeMissing(std::uint64_t offset, std::uint64_t size) {
  return parts_->disk->MarkRangeMissing(offset, size);
}

bool StreamedPartialFile::MarkRangeAvailable(std::uint64_t offset, std::uint64_t size) {
  return parts_->disk->MarkRangeAvailable(offset, size);
}

// Matches the exact range only: a request for [0, 100) is not found by asking for [0, 50).
std::shared_ptr<Streaming::StreamRequest> StreamedPartialFile::FindLocked(std::uint64_t offset,
                                                                          std::uint64_t size) const {
  for (const auto& request : requests_) {
    if (request->Offset() == offset && request->Size() == size) return request;
  }
  return nullptr;
}

void StreamedPartialFile::ForgetEndedLocked() {
  // Requests that ended and were never waited for go; a new call asks afresh.
  requests_.erase(std::remove_if(requests_.begin(), requests_.end(),
                                 [](const auto& request) { return request->State() != RangeState::Queued; }),
                  requests_.end());
}

// Does nothing when the request is no longer listed, as when another waiter has already removed
// it.
void StreamedPartialFile::ForgetLocked(const std::shared_ptr<Streaming::StreamRequest>& request) {
  requests_.erase(std::remove(requests_.begin(), requests_.end(), request), requests_.end());
}

RangeState StreamedPartialFile::RequestRange(std::uint64_t offset, std::uint64_t size) {
  DiskPartialFile& disk = *parts_->disk;
  // Compares with the space left instead of adding, since offset + size could overflow. With 100
  // bytes of data, offset 90 and size 20 are refused because 20 exceeds 10; the first test keeps
  // the subtraction from wrapping.
  if (offset > disk.GetDataSize() || size > disk.GetDataSize() - offset) return RangeState::Refused;
  // Comes before the read-only test, so a range already on disk is Present even in a file that
  // cannot fetch.
  if (disk.IsRangePresent(offset, size)) return RangeState::Present;
  if (disk.IsReadOnly() || parts_->source == nullptr) return RangeState::Refused;
  // Held from the search to the push_back, so two callers asking for the same range cannot both
  // queue it.
  std::lock_guard<std::mutex> guard(lock_);
  ForgetEndedLocked();
  if (FindLocked(offset, size) != nullptr) return RangeState::Queued;
  std::shared_ptr<StreamedFileParts> parts = parts_;
  auto request = std::make_shared<Streaming::StreamRequest>(
      offset, size, [parts, offset, size] { return parts->disk->RequestRange(offset, size); });
  if (!queue_.Push(request)) return RangeState::Refused;
  requests_.push_back(std::move(request));
  return RangeState::Queued;
}

RangeState StreamedPartialFile::WaitForRange(std::uint64_t offset, std::uint64_t size, std::uint32_t milliseconds) {
  std::shared_ptr<Streaming::StreamRequest> request;
  {
    std::lock_guard<std::mutex> guard(lock_);
    request = FindLocked(offset, size);
  }
  if (request == nullptr) {
    RangeState state = RequestRange(offset, size);
    if (state != RangeState::Queued) return state;
    std::lock_guard<std::mutex> guard(lock_);
    request = FindLocked(offset, size);
    // Between the two locks the request may have ended and been forgotten by another thread, so
    // the disk tells how it went.
    if (request == nullptr) return IsRangePresent(offset, size) ? RangeState::Present : RangeState::Refused;
  }
  // Waits without lock_, so other reads and requests of this file go on meanwhile.
  RangeState state = request->Wait(milliseconds);
  // A wait that ends with the request still Queued leaves it listed, and a later call waits for
  // the same one.
  if (state != RangeState::Queued) {
    std::lock_guard<std::mutex> guard(lock_);
    ForgetLocked(request);
  }
  return state;
}

void StreamedPartialFile::AbandonRange(std::uint64_t offset, std::uint64_t size) {
  std::lock_guard<std::mutex> guard(lock_);
  if (std::shared_ptr<Streaming::StreamRequest> request = FindLocked(offset, size)) {
    request->Abandon();
    ForgetLocked(request);
  }
}

bool StreamedPartialFile::PrepareRead(std::uint64_t offset, std::uint64_t size) {
  return parts_->disk->PrepareRead(offset, size);
}

// --- Reads ------------------------------------------------------------------------------------------

bool StreamedPartialFile::ReadInto(void* buffer, std::uint64_t offset, std::uint32_t size) {
  DiskPartialFile& disk = *parts_->disk;
  auto* bytes = static_cast<std::uint8_t*>(buffer);
  const std::uint64_t end = offset + size;
  // Noted before any data is read, so that the windows ahead can be fetched while this read is
  // still being served.
  NoteRead(offset, end);
  // A fetch another thread runs is waited for once per run; if the blocks are still missing after it,
  // the reader fetches them itself.
  std::uint64_t waitedFor = NoRead;
  // Each pass serves the present bytes before the next missing run, then the run itself. With
  // blocks of 100 and [100, 200) missing, a read of [0, 300) takes 0 to 100 from the disk, fetches
  // 100 to 200, and the next pass finds nothing missing and reads the rest.
  for (std::uint64_t from = offset; from < end;) {
    std::uint64_t runStart = 0, runSize = 0;
    if (!disk.FindMissingRun(from, end - from, &runStart, &runSize)) {
      return disk.Read(bytes + (from - offset), static_cast<std::int64_t>(from), static_cast<std::int64_t>(end - from));
    }
    if (runStart > from) {
      if (!disk.Read(bytes + (from - offset), static_cast<std::int64_t>(from),
                     static_cast<std::int64_t>(runStart - from))) {
        return false;
      }
      from = runStart;
    }
    std::uint64_t runEnd = runStart + runSize;
    std::shared_ptr<Streaming::StreamRequest> running = ClaimRun(runStart, &runEnd);
    if (running != nullptr && waitedFor != runStart) {
      waitedFor = runStart;
      running->Wait(RunningFetchWait);
      // Looks again from the same place, as the fetch may have failed or brought only part of the
      // run.
      continue;
    }
    // Of a read-ahead taken over, the reader fetches what it reads; the rest goes back to the queue, so
    // that bytes the server may not have fail the read-ahead, not this read.
    const std::uint64_t block = disk.GetBlockSize();
    // Rounds the read's end up to a block boundary: with blocks of 100, a read ending at 250 and a
    // run reaching 800, this reader fetches up to 300 and [300, 800) is queued again.
    const std::uint64_t readEnd = std::min(runEnd, (end + block - 1) / block * block);
    if (readEnd < runEnd) {
      std::lock_guard<std::mutex> guard(lock_);
      // The result doesn't matter to this read: bytes the queue refuses are fetched when a later
      // read needs them.
      QueueReadAheadLocked(readEnd, runEnd);
    }
    runEnd = readEnd;
    if (!FetchRun(bytes, offset, end, runStart, runEnd)) return false;
    // The last block may reach past the read, so the position is held at its end.
    from = std::min(end, runEnd);
  }
  return true;
}

// Goes piece by piece. For a read of [50, 250) in pieces of 100, the first and last pieces pass
// through a buffer, which gives up bytes 50 to 100 and 200 to 250, while [100, 200) is fetched
// straight to position 50 of the reader's memory.
bool StreamedPartialFile::FetchRun(std::uint8_t* bytes, std::uint64_t offset, std::uint64_t end, std::uint64_t runStart,
                                   std::uint64_t runEnd) {
  DiskPartialFile& disk = *parts_->disk;
  const std::uint64_t piece = disk.GetFetchPieceSize();
  for (std::uint64_t at = runStart; at < runEnd; at += piece) {
    const auto count = static_cast<std::uint32_t>(std::min(piece, runEnd - at));
    if (at >= offset && at + count <= end) {
      // Whole blocks of the read: they land where the reader wants them, and are written from there.
      if (disk.FetchBlocks(bytes + (at - offset), at, count) == RangeState::Refused) return false;
      continue;
    }
    FetchBuffer fetched(disk.GetPool(), count);
    if (disk.FetchBlocks(fetched.Data(), at, count) == RangeState::Refused) return false;
    const std::uint64_t first = std::max(at, offset);
    std::memcpy(bytes + (first - offset), fetched.Data() + (first - at), std::min(at + count, end) - first);
  }
  return true;
}

std::shared_ptr<Streaming::StreamRequest> StreamedPartialFile::ClaimRun(std::uint64_t runStart, std::uint64_t* runEnd) {
  DiskPartialFile& disk = *parts_->disk;
  const std::uint64_t block = disk.GetBlockSize();
  // Offsets are rounded down to their block because blocks are fetched whole: with blocks of 100,
  // a request from 150 counts as starting at 100.
  const auto firstBlockOf = [block](const auto& request) { return request->Offset() / block * block; };
  const auto endOf = [](const auto& request) { return request->Offset() + request->Size(); };
  std::lock_guard<std::mutex> guard(lock_);
  // Taken over rather than fetched twice: the queue's thread may reach it while this reader fetches.
  std::uint64_t claimedEnd = *runEnd;
  for (const auto& request : requests_) {
    // Withdraw comes last in the condition, so requests that don't cover the start of the run are
    // left in the queue.
    if (firstBlockOf(request) <= runStart && endOf(request) > runStart && request->Withdraw()) {
      claimedEnd = std::max(claimedEnd, endOf(request));
    }
  }
  // Part of the withdrawn range may be on disk by now, so the run grows only over what is missing
  // without a gap. If [0, 100) grows to 800 but [400, 500) is present, the run ends at 400.
  std::uint64_t missingStart = 0, missingSize = 0;
  if (claimedEnd > *runEnd && disk.FindMissingRun(runStart, claimedEnd - runStart, &missingStart, &missingSize) &&
      missingStart == runStart) {
    *runEnd = std::max(*runEnd, runStart + missingSize);
  }
  std::shared_ptr<Streaming::StreamRequest> covering;
  for (const auto& request : requests_) {
    // A request still queued is not waited for: fetching now is sooner, and it fetches only what is
    // still missing when its turn comes.
    if (!request->IsFetching() || firstBlockOf(request) >= *runEnd || endOf(request) <= runStart) continue;
    // A fetch over the first block is one to wait for; one that starts later cuts the run short.
    // With a run of [0, 400) and a fetch running from 200, the caller fetches up to 200 and meets
    // that fetch on its next pass. The cut always lies after runStart, so the run is never empty.
    if (firstBlockOf(request) <= runStart) {
      covering = request;
    } else {
      *runEnd = firstBlockOf(request);
    }
  }
  return covering;
}

// --- Read-ahead -------------------------------------------------------------------------------------

void StreamedPartialFile::NoteRead(std::uint64_t offset, std::uint64_t end) {
  std::lock_guard<std::mutex> guard(lock_);
  auto found = std::find(readEnds_.begin(), readEnds_.end(), offset);
  const bool inOrder = found != readEnds_.end();
  if (!inOrder) found = readEnds_.end() - 1;  // the oldest read gives way
  // Brings the matched or oldest entry to the front and moves those before it back by one. With
  // ends 300 and 900 in front, a read of [900, 1000) leaves 1000, 300 and the rest as they were,
  // so interleaved readers keep their own entries.
  std::rotate(readEnds_.begin(), found, found + 1);
  readEnds_.front() = end;
  if (inOrder) ReadAheadLocked(end);
}

// Both ranges exclude their end, so a request for [0, 100) doesn't overlap [100, 200).
bool StreamedPartialFile::IsAskedForLocked(std::uint64_t offset, std::uint64_t end) const {
  return std::any_of(requests_.begin(), requests_.end(), [&](const auto& request) {
    return request->Offset() < end && offset < request->Offset() + request->Size();
  });
}

void StreamedPartialFile::ReadAheadLocked(std::uint64_t from) {
  DiskPartialFile& disk = *parts_->disk;
  if (disk.IsReadOnly() || parts_->source == nullptr || disk.IsWhole()) return;
  // Ended requests go first; otherwise a failed read-ahead would still make its window look asked
  // for.
  ForgetEndedLocked();
  const std::uint64_t size = disk.GetDataSize();
  const std::uint64_t block = disk.GetBlockSize();
  // The block the read ended in was fetched whole with it.
  const std::uint64_t start = std::min(size, (from + block - 1) / block * block);
  const std::uint64_t limit = std::min(size, from + ReadAheadDistance);
  // Windows start at multiples of ReadAheadWindow, so successive small reads arrive at the same
  // windows and skip those already asked for. A read that ends halfway through a window asks for
  // its second half, then for the windows after it.
  for (std::uint64_t window = start / ReadAheadWindow * ReadAheadWindow; window < limit; window += ReadAheadWindow) {
    const std::uint64_t first = std::max(window, start);
    const std::uint64_t last = std::min(window + ReadAheadWindow, size);
    if (first >= last || disk.IsRangePresent(first, last - first) || IsAskedForLocked(first, last)) continue;
    // A queue that refuses one window is not offered the others.
    if (!QueueReadAheadLocked(first, last)) return;
  }
}

bool StreamedPartialFile::QueueReadAheadLocked(std::uint64_t first, std::uint64_t last) {
  std::shared_ptr<StreamedFileParts> parts = parts_;
  auto request = std::make_shared<Streaming::StreamRequest>(
      first, last - first, [parts, first, last] { return parts->disk->RequestRange(first, last - first); },
      Streaming::StreamRequest::Purpose::ReadAhead);
  if (!queue_.Push(request)) return false;
  // Listed so that ClaimRun can withdraw it or wait for it, and IsAskedForLocked doesn't let its
  // range be queued twice.
  requests_.push_back(std::move(request));
  return true;
}

}  // namespace Kestrune::Storage
