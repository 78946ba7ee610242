#include "Installer/Source/Engine/Repack/Jobs/JobData.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace Kestrune::Installer {

namespace {

struct ByteCounter {
  std::mutex mutex;
  std::condition_variable freed;
  std::uint64_t inFlight = 0;
  std::uint64_t releases = 0;
  std::uint64_t peak = 0;
  std::atomic<std::uint64_t> limit{QueuedByteBudget::DefaultLimit};
};

ByteCounter& Counter() {
  static ByteCounter counter;
  return counter;
}

}  // namespace

bool HTFileJobData::Close() {
  HTFILE* handle = handle_;
  handle_ = nullptr;
  return handle == nullptr || TFileCloseFile(handle);
}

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
  Counter().limit.store(bytes);
  Counter().freed.notify_all();
}

void QueuedByteBudget::Add(std::uint64_t bytes) {
  std::lock_guard<std::mutex> lock(Counter().mutex);
  Counter().inFlight += bytes;
  Counter().peak = std::max(Counter().peak, Counter().inFlight);
}

void QueuedByteBudget::Remove(std::uint64_t bytes) {
  {
    std::lock_guard<std::mutex> lock(Counter().mutex);
    Counter().inFlight -= bytes;
    ++Counter().releases;
  }
  Counter().freed.notify_all();
}

void QueuedByteBudget::WaitForRoom(std::uint64_t bytes, bool (*cancelled)(), std::uint32_t stallMilliseconds) {
  ByteCounter& counter = Counter();
  std::unique_lock<std::mutex> lock(counter.mutex);
  auto full = [&] {
    const std::uint64_t limit = counter.limit.load();
    return limit != 0 && counter.inFlight != 0 && counter.inFlight + bytes > limit;
  };
  while (full()) {
    const std::uint64_t seen = counter.releases;
    const bool moved = counter.freed.wait_for(lock, std::chrono::milliseconds(stallMilliseconds),
                                              [&] { return counter.releases != seen || !full(); });
    if (!moved) return;
    if (cancelled != nullptr) {
      lock.unlock();
      const bool stop = cancelled();
      lock.lock();
      if (stop) return;
    }
  }
}

}  // namespace Kestrune::Installer
