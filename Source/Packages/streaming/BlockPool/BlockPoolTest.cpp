#include "Source/Packages/streaming/BlockPool/BlockPool.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace Kestrune::Storage {
namespace {

TEST(BlockPoolTest, RunsAreHandedOutOnceAndComeBack) {
  BlockPool pool;
  PoolRun first = pool.AcquireExact(100);
  ASSERT_NE(first, 0u);
  EXPECT_EQ(BlockPool::RunBlocks(first), 100u);
  // 28 blocks are left: an exact run of 29 is refused, the best one is the 28 that are free.
  EXPECT_EQ(pool.AcquireExact(29), 0u);
  PoolRun rest = pool.AcquireBest(29);
  ASSERT_NE(rest, 0u);
  EXPECT_EQ(BlockPool::RunFirst(rest), 100u);
  EXPECT_EQ(BlockPool::RunBlocks(rest), 28u);
  EXPECT_EQ(pool.BlocksInUse(), BlockPool::BlockCount);
  EXPECT_EQ(pool.AcquireBest(1), 0u);
  EXPECT_EQ(pool.GetBlock(rest), pool.GetBlock(first) + 100 * BlockPool::BlockSize);
  pool.Release(first);
  pool.Release(rest);
  EXPECT_EQ(pool.BlocksInUse(), 0u);
  EXPECT_EQ(BlockPool::RunBlocks(pool.AcquireExact(BlockPool::MaxRunBlocks)), BlockPool::MaxRunBlocks);
}

TEST(BlockPoolTest, ExactRunsSkipHolesThatAreTooShort) {
  BlockPool pool;
  std::vector<PoolRun> singles;
  for (int i = 0; i < 4; ++i) singles.push_back(pool.AcquireExact(1));
  pool.Release(singles[1]);  // a hole of one block at 1
  PoolRun pair = pool.AcquireExact(2);
  EXPECT_EQ(BlockPool::RunFirst(pair), 4u);
  PoolRun one = pool.AcquireBest(1);
  EXPECT_EQ(BlockPool::RunFirst(one), 1u);
  EXPECT_EQ(pool.AcquireExact(0), 0u);
  EXPECT_EQ(pool.AcquireExact(BlockPool::BlockCount), 0u);
}

// Without a pool block a fetch gets the thread's spare buffer, kept for the next fetch; a second fetch
// while the spare is held gets memory of its own, never the same bytes.
TEST(BlockPoolTest, FetchBuffersBesideThePoolNeverShareBytes) {
  std::uint8_t* spare = nullptr;
  {
    FetchBuffer first(nullptr, 1000);
    FetchBuffer second(nullptr, 1000);
    EXPECT_FALSE(first.IsFromPool());
    EXPECT_NE(first.Data(), second.Data());
    spare = first.Data();
    std::memset(first.Data(), 1, 1000);
    std::memset(second.Data(), 2, 1000);
    EXPECT_EQ(first.Data()[999], 1);
  }
  FetchBuffer again(nullptr, 500);
  EXPECT_EQ(again.Data(), spare);
}

}  // namespace
}  // namespace Kestrune::Storage
