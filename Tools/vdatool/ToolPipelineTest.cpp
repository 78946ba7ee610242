// The pools vdatool's commands run on: the byte budget bounds what is in flight, the shelf hands memory
// items let go of to later ones, each item's steps run in order on their own threads, and a failure stops
// the items not yet started.
#include "Tools/vdatool/ToolPipeline.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

using Kestrune::Jobs::RefPtr;
using VdaTool::ByteBudget;
using VdaTool::PipelineItem;
using VdaTool::ToolPipeline;

// A block given back serves a later file that fits it (and is not far smaller), once; small blocks and
// blocks beyond the shelf's limit are not kept.
TEST(BufferShelf, HandsBackKeptBlocksThatFitOnceAndKeepsNoMoreThanItsLimit) {
  constexpr std::size_t MiB = 1 << 20;
  VdaTool::BufferShelf shelf(3 * MiB);
  VdaTool::ShelfBlock big = shelf.Take(MiB + 1);
  EXPECT_EQ(big.Capacity(), 2 * MiB);
  VdaTool::ShelfBlock small = shelf.Take(1000);
  EXPECT_EQ(small.Capacity(), 1000u);
  VdaTool::ShelfBlock other = shelf.Take(MiB);
  std::uint8_t* const bigBytes = big.Data();
  std::uint8_t* const otherBytes = other.Data();
  shelf.Give(std::move(big));
  shelf.Give(std::move(small));
  shelf.Give(std::move(other));     // 2 + 1 MiB: at the limit
  shelf.Give(shelf.Take(4 * MiB));  // beyond it: freed
  // Kept now: the 2 MiB and the 1 MiB block.
  struct Case {
    std::size_t size;
    std::uint8_t* expected;  // null: a new block
  } const cases[] = {
      {3 * MiB, nullptr},                              // larger than every kept block (the 4 MiB one was not kept)
      {600 << 10, otherBytes},                         // the smallest that fits
      {900 << 10, nullptr},                            // the 2 MiB block holds it but is more than twice as large
      {1500 << 10, bigBytes},  {1500 << 10, nullptr},  // each block is handed out once
  };
  std::vector<VdaTool::ShelfBlock> held;
  for (const Case& test : cases) {
    SCOPED_TRACE(test.size);
    held.push_back(shelf.Take(test.size));
    EXPECT_GE(held.back().Capacity(), test.size);
    if (test.expected != nullptr) {
      EXPECT_EQ(held.back().Data(), test.expected);
    } else {
      EXPECT_NE(held.back().Data(), bigBytes);
      EXPECT_NE(held.back().Data(), otherBytes);
    }
  }
}

// Below a MiB blocks come in powers of two; a block given to a full shelf pushes out the blocks kept
// longest, larger or not.
TEST(BufferShelf, SmallBlocksComeInPowersOfTwoAndPushOutTheOldestWhenFull) {
  constexpr std::size_t MiB = 1 << 20;
  VdaTool::BufferShelf shelf(3 * MiB);
  EXPECT_EQ(shelf.Take(5000).Capacity(), 8192u);
  EXPECT_EQ(shelf.Take(3000).Capacity(), 3000u) << "below 4 KiB, as asked";
  VdaTool::ShelfBlock one = shelf.Take(MiB), two = shelf.Take(2 * MiB), half = shelf.Take(300000);
  EXPECT_EQ(half.Capacity(), 512u << 10);
  std::uint8_t* const twoBytes = two.Data();
  std::uint8_t* const halfBytes = half.Data();
  // A block pushed out may come back from the system at the same address, but as fresh zero pages.
  one.Data()[0] = 'o';
  shelf.Give(std::move(one));
  shelf.Give(std::move(two));   // full
  shelf.Give(std::move(half));  // kept: it pushes out the 1 MiB block, given first
  EXPECT_EQ(shelf.Take(1500 << 10).Data(), twoBytes);
  EXPECT_EQ(shelf.Take(300 << 10).Data(), halfBytes);
  const VdaTool::ShelfBlock fresh = shelf.Take(600 << 10);
  EXPECT_NE(fresh.Data()[0], 'o');
}

TEST(ByteBudget, WaitsForRoomLetsAnOversizedTakeGoAloneAndFailsOnceClosed) {
  ByteBudget budget(100);
  ASSERT_TRUE(budget.Take(60));
  std::atomic<bool> taken{false};
  std::thread waiter([&] {
    EXPECT_TRUE(budget.Take(50));
    taken = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(taken.load());  // 60 + 50 would pass the limit
  budget.Give(60);
  waiter.join();
  EXPECT_TRUE(taken.load());
  budget.Give(50);
  EXPECT_TRUE(budget.Take(1000));  // nothing else taken: it goes alone
  std::thread closed([&] { EXPECT_FALSE(budget.Take(1)); });
  budget.Close();
  closed.join();
  budget.Give(1000);
  EXPECT_FALSE(budget.Take(1));
}

// Records which thread ran each step and what was in flight; fails its work step when asked.
struct Record {
  std::atomic<int> inFlight{0};
  std::atomic<int> mostInFlight{0};
  std::atomic<int> written{0};
  std::atomic<bool> outOfOrder{false};
  std::atomic<bool> sameThread{false};
};

class CountingItem : public PipelineItem {
 public:
  CountingItem(Record& record, ToolPipeline& pipeline, bool failWork)
      : record_(record), pipeline_(pipeline), failWork_(failWork) {
    const int now = ++record_.inFlight;
    int most = record_.mostInFlight.load();
    while (now > most && !record_.mostInFlight.compare_exchange_weak(most, now)) {
    }
  }
  ~CountingItem() override { --record_.inFlight; }

  bool Read() override {
    readThread_ = std::this_thread::get_id();
    return Step(1);
  }
  bool Work() override {
    if (readThread_ == std::this_thread::get_id()) record_.sameThread = true;
    if (failWork_) {
      pipeline_.Fail("work failed");
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return Step(2);
  }
  bool Write() override {
    if (!Step(3)) return false;
    ++record_.written;
    return true;
  }

 private:
  bool Step(int step) {
    if (step != ++steps_) record_.outOfOrder = true;
    return true;
  }

  Record& record_;
  ToolPipeline& pipeline_;
  const bool failWork_;
  int steps_ = 0;
  std::thread::id readThread_;
};

TEST(ToolPipeline, RunsEachItemsStepsInOrderWithinTheBudget) {
  Record record;
  {
    ToolPipeline pipeline(4, 3000);
    for (int i = 0; i < 200; ++i) {
      // The item is made before its budget is had: at most 3 held by the pools, one more waiting here.
      ASSERT_TRUE(pipeline.Run(RefPtr<PipelineItem>(new CountingItem(record, pipeline, false)), 1000));
    }
    std::string error;
    EXPECT_TRUE(pipeline.Finish(&error)) << error;
  }
  EXPECT_EQ(record.written.load(), 200);
  EXPECT_FALSE(record.outOfOrder.load());
  EXPECT_FALSE(record.sameThread.load());
  EXPECT_LE(record.mostInFlight.load(), 4);
  EXPECT_EQ(record.inFlight.load(), 0);
}

TEST(ToolPipeline, AFailureStopsTheItemsNotYetStartedAndKeepsTheFirstMessage) {
  Record record;
  {
    ToolPipeline pipeline(2, 1 << 20);
    bool running = true;
    for (int i = 0; i < 1000 && running; ++i) {
      running = pipeline.Run(RefPtr<PipelineItem>(new CountingItem(record, pipeline, i == 10)), 10);
    }
    // The items may all have been taken before item 10's work step ran: its failure comes first all the same.
    for (int wait = 0; wait < 1000 && !pipeline.HasFailed(); ++wait)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(pipeline.HasFailed());
    pipeline.Fail("a later failure");
    std::string error;
    EXPECT_FALSE(pipeline.Finish(&error));
    EXPECT_EQ(error, "work failed");
    EXPECT_FALSE(pipeline.Run(RefPtr<PipelineItem>(new CountingItem(record, pipeline, false)), 10));
  }
  EXPECT_LT(record.written.load(), 1000);
  EXPECT_EQ(record.inFlight.load(), 0);
}

}  // namespace
