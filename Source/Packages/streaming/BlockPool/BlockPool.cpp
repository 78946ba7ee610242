/*
 * Hands out runs of neighbouring blocks by a first-fit scan over one use byte per block, and packs
 * a run's first block and length into one integer. The acquire calls take the lock, step through
 * the free runs and mark the chosen one used; Release needs nothing but the packed value to undo
 * that. FetchBuffer tries the pool first, then a buffer kept per thread, then the heap, and its
 * destructor gives back what it borrowed.
 */
#include "Source/Packages/streaming/BlockPool/BlockPool.h"

#include <vector>

#include "Source/System/NoDestructor/NoDestructor.h"

namespace Kestrune::Storage {

BlockPool::BlockPool() : memory_(new std::uint8_t[static_cast<std::size_t>(BlockSize) * BlockCount]) {}

BlockPool& BlockPool::Instance() {
  static NoDestructor<BlockPool> pool;
  return *pool;
}

bool BlockPool::FindFreeRunLocked(std::uint32_t from, std::uint32_t limit, std::uint32_t* first,
                                  std::uint32_t* count) const {
  std::uint32_t block = from;
  while (block < BlockCount && used_[block] != 0) ++block;
  if (block >= BlockCount) return false;
  // Cut at `limit`, so a shorter result means that a used block or the pool's end follows. Callers
  // can therefore resume at first + length without missing a longer run.
  std::uint32_t end = block;
  while (end < BlockCount && used_[end] == 0 && end - block < limit) ++end;
  *first = block;
  *count = end - block;
  return true;
}

PoolRun BlockPool::MarkUsedLocked(std::uint32_t first, std::uint32_t count) {
  for (std::uint32_t block = first; block < first + count; ++block) used_[block] = 1;
  inUse_ += count;
  // Blocks 100 to 127 give 100 | (28 << 7) = 3684. A count of at least 1 keeps a run at block 0
  // from being 0.
  return first | (count << 7);
}

PoolRun BlockPool::AcquireExact(std::uint32_t count) {
  if (count == 0 || count > MaxRunBlocks) return 0;
  std::lock_guard<std::mutex> guard(lock_);
  std::uint32_t first = 0, length = 0;
  for (std::uint32_t from = 0; FindFreeRunLocked(from, count, &first, &length); from = first + length) {
    if (length == count) return MarkUsedLocked(first, count);
  }
  return 0;
}

PoolRun BlockPool::AcquireBest(std::uint32_t count) {
  if (count == 0) return 0;
  // A count of 128 would not fit the seven count bits and would read back as 0.
  if (count > MaxRunBlocks) count = MaxRunBlocks;
  std::lock_guard<std::mutex> guard(lock_);
  std::uint32_t bestFirst = 0, bestLength = 0, first = 0, length = 0;
  for (std::uint32_t from = 0; FindFreeRunLocked(from, count, &first, &length); from = first + length) {
    // Strictly longer, so the lowest of equally long runs wins.
    if (length > bestLength) {
      bestFirst = first;
      bestLength = length;
    }
    if (length == count) break;
  }
  return bestLength == 0 ? 0 : MarkUsedLocked(bestFirst, bestLength);
}

void BlockPool::Release(PoolRun run) {
  if (run == 0) return;
  std::lock_guard<std::mutex> guard(lock_);
  for (std::uint32_t block = RunFirst(run); block < RunFirst(run) + RunBlocks(run); ++block) {
    // Only blocks still marked are counted down, so inUse_ stays equal to the number of set bytes.
    if (used_[block] != 0) {
      used_[block] = 0;
      --inUse_;
    }
  }
}

std::uint8_t* BlockPool::GetBlock(PoolRun run) const {
  return memory_.get() + static_cast<std::size_t>(RunFirst(run)) * BlockSize;
}

std::uint32_t BlockPool::BlocksInUse() const {
  std::lock_guard<std::mutex> guard(lock_);
  return inUse_;
}

namespace {

struct SpareBuffer {
  std::vector<std::uint8_t> bytes;
  bool taken = false;
};
thread_local SpareBuffer spare;

}  // namespace

FetchBuffer::FetchBuffer(BlockPool* pool, std::uint32_t size) : pool_(pool) {
  // Rounds up to whole blocks: 16385 bytes ask for two. A size needing more than 127 blocks gets
  // no run.
  if (pool_ != nullptr) run_ = pool_->AcquireExact((size + BlockPool::BlockSize - 1) / BlockPool::BlockSize);
  if (run_ != 0) {
    data_ = pool_->GetBlock(run_);
  } else if (!spare.taken) {
    // Grows only, so a later, smaller fetch finds the same memory.
    if (spare.bytes.size() < size) spare.bytes.resize(size);
    spare.taken = holdsSpare_ = true;
    data_ = spare.bytes.data();
  } else {
    own_.reset(new std::uint8_t[size]);
    data_ = own_.get();
  }
}

FetchBuffer::~FetchBuffer() {
  if (run_ != 0) pool_->Release(run_);
  // `spare` is the current thread's, so an object holding it must be destroyed on the thread that
  // made it.
  if (holdsSpare_) spare.taken = false;
}

}  // namespace Kestrune::Storage
