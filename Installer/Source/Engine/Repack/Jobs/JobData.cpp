#include "Installer/Source/Engine/Repack/Jobs/JobData.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <iterator>
#include <map>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "Source/System/NoDestructor/NoDestructor.h"

namespace Kestrune::Installer {

namespace {

struct ByteCounter {
  std::mutex mutex;
  std::condition_variable freed;
  int waiting = 0;  // readers in WaitForRoom: only they need a wake-up when bytes are freed
  std::uint64_t inFlight = 0;
  std::uint64_t releases = 0;
  std::uint64_t peak = 0;
  std::atomic<std::uint64_t> limit{QueuedByteBudget::DefaultLimit};
  // The pool's kept blocks by size, and the size of every block it handed out, under the same lock:
  // what it may keep depends on the bytes in flight.
  std::multimap<std::size_t, std::uint8_t*> pooled;
  std::unordered_map<const std::uint8_t*, std::size_t> handedOut;
  std::uint64_t handedOutBytes = 0;
  std::uint64_t pooledBytes = 0;
  std::uint64_t reused = 0;
};

// Never torn down: job threads may still give blocks back while the process ends, and the kept blocks
// stay reachable from it.
ByteCounter& Counter() {
  static NoDestructor<ByteCounter> counter;
  return *counter;
}

// The block size of `size`'s class: a multiple of an eighth of the power of two at or below it.
std::size_t ClassBytes(std::size_t size) {
  std::size_t power = JobBufferPool::PooledFromBytes;
  while (power * 2 <= size) power *= 2;
  const std::size_t step = power / 8;
  return (size + step - 1) / step * step;
}

void FreeBlocks(const std::vector<std::uint8_t*>& blocks) {
  for (std::uint8_t* block : blocks) delete[] block;
}

std::uint8_t* TakeOut(ByteCounter& counter, std::multimap<std::size_t, std::uint8_t*>::iterator kept) {
  std::uint8_t* block = kept->second;
  counter.pooledBytes -= kept->first;
  counter.handedOut[block] = kept->first;
  counter.handedOutBytes += kept->first;
  counter.pooled.erase(kept);
  return block;
}

// The pool's blocks and `more` bytes fit within its bound: the budget's limit and a quarter more, so that
// blocks are kept while readers hold the bytes in flight at the limit.
bool PoolFits(const ByteCounter& counter, std::uint64_t more) {
  const std::uint64_t limit = counter.limit.load();
  return limit != 0 && counter.handedOutBytes + counter.pooledBytes + more <= limit + limit / 4;
}

// Takes kept blocks out until `room` more bytes fit beside the blocks handed out and the rest of the
// pool, those smaller than `room` first (smallest first: they cannot serve the block that needs the
// room), then the largest; the caller frees them outside the lock.
void TakeOutForRoom(ByteCounter& counter, std::uint64_t room, std::vector<std::uint8_t*>& out) {
  while (!counter.pooled.empty() && !PoolFits(counter, room)) {
    auto kept = counter.pooled.begin()->first < room ? counter.pooled.begin() : std::prev(counter.pooled.end());
    out.push_back(kept->second);
    counter.pooledBytes -= kept->first;
    counter.pooled.erase(kept);
  }
}

class PoolSource final : public String::BlockSource {
 public:
  std::uint8_t* Take(std::size_t size) override {
    if (size < JobBufferPool::PooledFromBytes) return new (std::nothrow) std::uint8_t[size];
    const std::size_t bytes = ClassBytes(size);
    ByteCounter& counter = Counter();
    std::vector<std::uint8_t*> freed;
    {
      std::lock_guard<std::mutex> lock(counter.mutex);
      // The smallest kept block of the class or above, up to a quarter larger.
      const auto fit = counter.pooled.lower_bound(bytes);
      if (fit != counter.pooled.end() && fit->first <= bytes + bytes / 4) {
        ++counter.reused;
        return TakeOut(counter, fit);
      }
      TakeOutForRoom(counter, bytes, freed);
    }
    FreeBlocks(freed);
    std::uint8_t* block = new (std::nothrow) std::uint8_t[bytes];
    if (block == nullptr) return nullptr;
    std::lock_guard<std::mutex> lock(counter.mutex);
    counter.handedOut[block] = bytes;
    counter.handedOutBytes += bytes;
    return block;
  }

  void Give(std::uint8_t* block, std::size_t size) override {
    if (size < JobBufferPool::PooledFromBytes) {
      delete[] block;
      return;
    }
    ByteCounter& counter = Counter();
    {
      std::lock_guard<std::mutex> lock(counter.mutex);
      const auto handed = counter.handedOut.find(block);
      const std::size_t bytes = handed->second;
      counter.handedOut.erase(handed);
      counter.handedOutBytes -= bytes;
      if (PoolFits(counter, bytes)) {
        counter.pooled.emplace(bytes, block);
        counter.pooledBytes += bytes;
        return;
      }
    }
    delete[] block;
  }
};

}  // namespace

String::BlockSource& JobBufferPool::Source() {
  static PoolSource source;
  return source;
}

std::uint64_t JobBufferPool::GetPooledBytes() {
  std::lock_guard<std::mutex> lock(Counter().mutex);
  return Counter().pooledBytes;
}

std::uint64_t JobBufferPool::GetReusedBlocks() {
  std::lock_guard<std::mutex> lock(Counter().mutex);
  return Counter().reused;
}

void JobBufferPool::Drain() {
  std::vector<std::uint8_t*> freed;
  {
    std::lock_guard<std::mutex> lock(Counter().mutex);
    for (const auto& [bytes, block] : Counter().pooled) freed.push_back(block);
    Counter().pooled.clear();
    Counter().pooledBytes = 0;
  }
  FreeBlocks(freed);
}

bool HTFileJobData::Close() {
  HTFILE* handle = handle_;
  handle_ = nullptr;
  return handle == nullptr || TFileCloseFile(handle);
}

ManagedBuffer::ManagedBuffer() : buffer_(&JobBufferPool::Source()) {}

ManagedBuffer::~ManagedBuffer() { Empty(); }

bool ManagedBuffer::Allocate(std::uint32_t size) {
  Empty();
  if (!buffer_.SetCapacity(size)) return false;
  Recount();
  return true;
}

bool ManagedBuffer::Resize(std::uint32_t size) {
  if (!buffer_.SetCapacity(size)) return false;
  Recount();
  return true;
}

void ManagedBuffer::Empty() {
  attached_.Clear();
  buffer_.SetCapacity(0);
  Recount();
}

void ManagedBuffer::Recount() {
  const std::uint64_t now = buffer_.Capacity();
  if (now > counted_) QueuedByteBudget::Add(now - counted_);
  if (now < counted_) QueuedByteBudget::Remove(counted_ - now);
  counted_ = now;
}

std::uint64_t QueuedByteBudget::GetBytesInFlight() {
  std::lock_guard<std::mutex> lock(Counter().mutex);
  return Counter().inFlight;
}

std::uint64_t QueuedByteBudget::GetPeakBytesInFlight() {
  std::lock_guard<std::mutex> lock(Counter().mutex);
  return Counter().peak;
}

void QueuedByteBudget::ResetPeak() {
  std::lock_guard<std::mutex> lock(Counter().mutex);
  Counter().peak = Counter().inFlight;
}

std::uint64_t QueuedByteBudget::GetLimit() { return Counter().limit.load(); }

void QueuedByteBudget::SetLimit(std::uint64_t bytes) {
  std::vector<std::uint8_t*> freed;
  {
    std::lock_guard<std::mutex> lock(Counter().mutex);
    Counter().limit.store(bytes);
    // A lower limit (or none) keeps fewer blocks.
    TakeOutForRoom(Counter(), 0, freed);
  }
  FreeBlocks(freed);
  Counter().freed.notify_all();
}

void QueuedByteBudget::Add(std::uint64_t bytes) {
  std::lock_guard<std::mutex> lock(Counter().mutex);
  Counter().inFlight += bytes;
  Counter().peak = std::max(Counter().peak, Counter().inFlight);
}

void QueuedByteBudget::Remove(std::uint64_t bytes) {
  bool waited = false;
  {
    std::lock_guard<std::mutex> lock(Counter().mutex);
    Counter().inFlight -= bytes;
    ++Counter().releases;
    waited = Counter().waiting != 0;
  }
  if (waited) Counter().freed.notify_all();
}

void QueuedByteBudget::WaitForRoom(std::uint64_t bytes, const std::function<bool()>& cancelled,
                                   std::uint32_t stallMilliseconds) {
  ByteCounter& counter = Counter();
  std::unique_lock<std::mutex> lock(counter.mutex);
  auto full = [&] {
    const std::uint64_t limit = counter.limit.load();
    return limit != 0 && counter.inFlight != 0 && counter.inFlight + bytes > limit;
  };
  while (full()) {
    const std::uint64_t seen = counter.releases;
    ++counter.waiting;
    const bool moved = counter.freed.wait_for(lock, std::chrono::milliseconds(stallMilliseconds),
                                              [&] { return counter.releases != seen || !full(); });
    --counter.waiting;
    if (!moved) return;
    if (cancelled) {
      lock.unlock();
      const bool stop = cancelled();
      lock.lock();
      if (stop) return;
    }
  }
}

}  // namespace Kestrune::Installer
