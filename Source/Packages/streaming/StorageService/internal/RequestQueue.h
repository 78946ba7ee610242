// The request queue: ranges of streamed files asked for ahead of their use are fetched in the order
// they came by the queue's threads, each named "StreamingProcessThread", one fetch per thread at a
// time: as many fetches as threads are in flight at once. A request ends Present, WriteFailed or Refused and
// then leaves the queue, waking whoever waits for it; a request whose fetch failed is never retried
// behind the caller's back, so it cannot hold up the requests queued after it. Stop fails and wakes
// every request still queued.
//
// Thread safety: every method may be called from any thread. Each request has its own lock; the queue
// has one for its list. A fetch runs without either.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "Source/Packages/storage/StreamingStorage.h"

namespace Kestrune::Thread {
struct ThreadRecord;
}

namespace Kestrune::Streaming {

// One range to fetch. The fetch is whatever its creator gives it; it must keep what it fetches into
// alive on its own (it runs after the creator may have gone).
class StreamRequest {
 public:
  using Fetch = std::function<Storage::RangeState()>;
  // A read-ahead request may be withdrawn by a reader that fetches its range itself; one asked for
  // has its waiters and is never withdrawn.
  enum class Purpose { AskedFor, ReadAhead };
  StreamRequest(std::uint64_t offset, std::uint64_t size, Fetch fetch, Purpose purpose = Purpose::AskedFor)
      : offset_(offset), size_(size), fetch_(std::move(fetch)), purpose_(purpose) {}

  std::uint64_t Offset() const { return offset_; }
  std::uint64_t Size() const { return size_; }
  // Queued until the request ended.
  Storage::RangeState State() const;
  // Waits at most `milliseconds` for the request to end; its state then.
  Storage::RangeState Wait(std::uint32_t milliseconds) const;
  // No one waits any more: a request not yet fetched is dropped.
  void Abandon();
  bool IsAbandoned() const;
  // True while its fetch runs.
  bool IsFetching() const;
  // The caller fetches the range itself: a read-ahead request whose fetch has not started ends Refused
  // at once and is never fetched (true); false once the fetch started or the request ended, and for a
  // request asked for.
  bool Withdraw();

  // Runs the fetch on the calling thread (the processing thread, or a reader that fetches a read-ahead
  // meanwhile), or ends an abandoned request unfetched; nothing when the fetch runs elsewhere or the
  // request ended.
  void Run();
  void Finish(Storage::RangeState state);

 private:
  const std::uint64_t offset_;
  const std::uint64_t size_;
  const Fetch fetch_;
  const Purpose purpose_;
  mutable std::mutex lock_;
  mutable std::condition_variable ended_;
  Storage::RangeState state_ = Storage::RangeState::Queued;
  bool abandoned_ = false;
  bool fetching_ = false;
};

class RequestQueue {
 public:
  // `threads` processing threads (at least 1).
  explicit RequestQueue(int threads = 1) : threadCount_(threads < 1 ? 1 : threads) {}
  ~RequestQueue();
  RequestQueue(const RequestQueue&) = delete;
  RequestQueue& operator=(const RequestQueue&) = delete;

  // Starts the processing threads (nothing when they run). False when one cannot be started (none is
  // left running then).
  bool Start();
  // Ends the processing threads once their current fetches returned, then ends every queued request
  // Refused. A request pushed afterwards is refused at once.
  void Stop();
  // Queues the request; false (the request ended Refused) while the queue is not running.
  bool Push(std::shared_ptr<StreamRequest> request);
  bool IsRunning() const;

 private:
  static std::int32_t ProcessThreadProc(void* argument);
  static void JoinThreads(const std::vector<Thread::ThreadRecord*>& threads);
  // The next request, or null once the queue stops.
  std::shared_ptr<StreamRequest> WaitForWork();

  mutable std::mutex lock_;
  std::condition_variable wake_;
  std::deque<std::shared_ptr<StreamRequest>> queued_;
  const int threadCount_;
  bool running_ = false;
  bool stop_ = false;
  std::vector<Thread::ThreadRecord*> threads_;
};

}  // namespace Kestrune::Streaming
