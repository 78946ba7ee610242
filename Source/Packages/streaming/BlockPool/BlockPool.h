// The block pool: a fixed 2 MiB of memory in 128 blocks of 16 KiB that downloads of streamed files land
// in, so fetching needs no allocation per block. Runs of neighbouring blocks are handed out and given
// back; a reader that gets none uses a buffer of its own, so a full pool never fails a read.
//
// Thread safety: every method may be called from any thread; one lock guards the use bytes.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>

namespace Kestrune::Storage {

// A run of pool blocks: first block in bits 0-6, block count in bits 7-13; 0 is no run.
using PoolRun = std::uint32_t;

class BlockPool {
 public:
  static constexpr std::uint32_t BlockSize = 16384;
  static constexpr std::uint32_t BlockCount = 128;
  static constexpr std::uint32_t MaxRunBlocks = BlockCount - 1;

  BlockPool();
  BlockPool(const BlockPool&) = delete;
  BlockPool& operator=(const BlockPool&) = delete;

  // The process's pool.
  static BlockPool& Instance();

  // A run of exactly `count` free neighbouring blocks, marked used; 0 when there is none (or count is 0
  // or above MaxRunBlocks).
  PoolRun AcquireExact(std::uint32_t count);
  // The longest free run of at most `count` blocks (the first one of `count` when there is one), marked
  // used; 0 when no block is free.
  PoolRun AcquireBest(std::uint32_t count);
  // Gives the run's blocks back. 0 is ignored.
  void Release(PoolRun run);

  // The run's memory: BlockSize bytes per block.
  std::uint8_t* GetBlock(PoolRun run) const;
  static std::uint32_t RunBlocks(PoolRun run) { return (run >> 7) & 0x7F; }
  static std::uint32_t RunFirst(PoolRun run) { return run & 0x7F; }

  std::uint32_t BlocksInUse() const;

 private:
  // REQUIRES: lock_ held. The free run starting at the first free block at or after `from`, at most
  // `limit` long; false when no block from `from` on is free.
  bool FindFreeRunLocked(std::uint32_t from, std::uint32_t limit, std::uint32_t* first, std::uint32_t* count) const;
  PoolRun MarkUsedLocked(std::uint32_t first, std::uint32_t count);

  mutable std::mutex lock_;
  std::unique_ptr<std::uint8_t[]> memory_;
  std::array<std::uint8_t, BlockCount> used_{};
  std::uint32_t inUse_ = 0;
};

// The buffer of one fetch: a run of the pool when one is free, else memory of its own, so a full pool
// never fails a fetch. The run goes back to the pool with the object. Memory of its own is the calling
// thread's spare buffer, kept between fetches so that the bytes land in memory already mapped, unless
// another fetch of the thread holds the spare.
class FetchBuffer {
 public:
  // `pool` may be null (memory of its own then).
  FetchBuffer(BlockPool* pool, std::uint32_t size);
  ~FetchBuffer();
  FetchBuffer(const FetchBuffer&) = delete;
  FetchBuffer& operator=(const FetchBuffer&) = delete;

  std::uint8_t* Data() const { return data_; }
  bool IsFromPool() const { return run_ != 0; }

 private:
  BlockPool* const pool_;
  PoolRun run_ = 0;
  bool holdsSpare_ = false;
  std::unique_ptr<std::uint8_t[]> own_;
  std::uint8_t* data_ = nullptr;
};

}  // namespace Kestrune::Storage
