/*
 * Checks the queue from a single thread for order, refusal when empty and release of its elements,
 * then with several producers at once. The ownership cases read a shared_ptr's use count, so a
 * copy left behind in the queue shows up as a count that is too high. The concurrent case needs no
 * bookkeeping shared between threads, because each value carries its producer and sequence number.
 */
#include "Source/System/Util/ThreadSafeQueue.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

namespace {

using Kestrune::Util::ThreadSafeQueue;

TEST(ThreadSafeQueueTest, KeepsFirstInFirstOutOrder) {
  ThreadSafeQueue<int> queue;
  for (int value : {3, 1, 2}) queue.Push(value);
  EXPECT_EQ(queue.Size(), 3u);
  EXPECT_EQ(queue.Front(), 3);
  EXPECT_TRUE(queue.Pop());
  int out = 0;
  EXPECT_TRUE(queue.TryPop(out));
  EXPECT_EQ(out, 1);
  EXPECT_TRUE(queue.TryPop(out));
  EXPECT_EQ(out, 2);
  EXPECT_TRUE(queue.IsEmpty());
}

TEST(ThreadSafeQueueTest, EmptyQueueRefusesPopsAndLeavesTheOutputAlone) {
  ThreadSafeQueue<int> queue;
  int out = 42;
  EXPECT_FALSE(queue.TryPop(out));
  EXPECT_EQ(out, 42);
  EXPECT_FALSE(queue.Pop());
}

TEST(ThreadSafeQueueTest, ClearAndDestructionReleaseTheElements) {
  auto counted = std::make_shared<int>(7);
  {
    ThreadSafeQueue<std::shared_ptr<int>> queue;
    queue.Push(counted);
    queue.Push(counted);
    // One owner is the local variable, the other two are the copies in the queue.
    EXPECT_EQ(counted.use_count(), 3);
    queue.Clear();
    EXPECT_EQ(counted.use_count(), 1);
    EXPECT_TRUE(queue.IsEmpty());
    queue.Push(counted);
  }
  EXPECT_EQ(counted.use_count(), 1);
}

TEST(ThreadSafeQueueTest, TryPopReplacesWhatTheOutputHeld) {
  auto first = std::make_shared<int>(1);
  auto held = std::make_shared<int>(2);
  ThreadSafeQueue<std::shared_ptr<int>> queue;
  queue.Push(first);
  std::shared_ptr<int> out = held;
  ASSERT_TRUE(queue.TryPop(out));
  EXPECT_EQ(out, first);
  // The pop released what out held before, and moved or copied the element without leaving an
  // owner in the queue.
  EXPECT_EQ(held.use_count(), 1);
  EXPECT_EQ(first.use_count(), 2);
}

// Several producers and one consumer: every element arrives exactly once and each producer's elements
// arrive in the order pushed.
TEST(ThreadSafeQueueTest, ConcurrentProducersLoseAndReorderNothing) {
  constexpr int Producers = 4;
  constexpr int PerProducer = 20000;
  ThreadSafeQueue<int> queue;
  std::vector<std::thread> producers;
  for (int producer = 0; producer < Producers; ++producer) {
    producers.emplace_back([&queue, producer] {
      // Producer 2's sequence 5 is pushed as 40005; the consumer divides by 20000 to get back 2,
      // with remainder 5.
      for (int sequence = 0; sequence < PerProducer; ++sequence) queue.Push(producer * PerProducer + sequence);
    });
  }
  std::vector<int> next(Producers, 0);
  int received = 0;
  while (received < Producers * PerProducer) {
    int value = 0;
    if (!queue.TryPop(value)) {
      std::this_thread::yield();
      continue;
    }
    int producer = value / PerProducer;
    // A lost, repeated or overtaken element of a producer breaks the count at this point.
    ASSERT_EQ(value % PerProducer, next[producer]);
    ++next[producer];
    ++received;
  }
  for (std::thread& thread : producers) thread.join();
  EXPECT_TRUE(queue.IsEmpty());
}

}  // namespace
