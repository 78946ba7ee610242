/*
 * Checks the layered allocator on stacks built for each test: the lazy first build, the order of
 * layers, fills, sizes, refused requests, shutdown and locking. Two extra layers make the traffic
 * visible. One is pushed on top and records requests as they enter; the other sits under the debug
 * fill and copies a block's bytes just before the block is released. Both pass the request on with
 * Forward and leave what they saw in file-level variables, which the tests reset or overwrite
 * before reading. The tests with threads join them all before they look at the results.
 */
#include "Source/System/Memory/AllocatorStack.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace Kestrune::Memory;
using Kestrune::Layer::Forward;

// A private stack, shut down when the test ends.
struct PrivateStack : AllocatorStack {
  using AllocatorStack::AllocatorStack;
  // Some tests shut their stack down themselves, so this may be the second call, which has to be
  // harmless.
  ~PrivateStack() { Shutdown(); }
};

constexpr char Here[] = "AllocatorStackTest";

// Tests the half-open range from `from` up to but not including `to`; an empty range passes.
bool AllBytesAre(const void* block, std::size_t from, std::size_t to, unsigned char value) {
  const auto* bytes = static_cast<const unsigned char*>(block);
  for (std::size_t index = from; index < to; ++index)
    if (bytes[index] != value) return false;
  return true;
}

// ---- A recording layer: notes every request on its way down.

struct Noted {
  std::uint32_t operation;
  std::uint64_t size;
  std::uint32_t flags;
  // An owned copy, so a record does not depend on how long the caller's string lives. A null name
  // is noted as an empty one.
  std::string name;
  // Lets a test compare a whole expected sequence with what was noted in one EXPECT_EQ.
  bool operator==(const Noted&) const = default;
};
std::vector<Noted> noted;

bool NoteThenForward(AllocatorLayer* through, AllocatorRequest* request) {
  // Noted before forwarding, so a request that a lower layer sends while serving this one comes
  // later in the list. push_back allocates with the global operator new, which uses the process
  // stack, so recording on a private stack adds no entries of its own.
  noted.push_back({request->operation, request->size, request->flags, request->name ? request->name : ""});
  return Forward(through, request);
}

// The identity is the template's own address. The stack works with copies, so the tests recognise
// a layer by this pointer and not by the address of the layer itself.
constexpr AllocatorLayer RecordingLayer{
    &RecordingLayer,
    nullptr,
    {&NoteThenForward, &NoteThenForward, &NoteThenForward, &NoteThenForward, &NoteThenForward}};

// ---- A probe between the size-header and debug-fill layers: sees each freed block after its fill.

std::vector<unsigned char> freedContents;

bool CopyFreedBlockThenForward(AllocatorLayer* through, AllocatorRequest* request) {
  AllocatorRequest sizeQuery{OperationGetSize, 0, request->pointer, 0, Here, __LINE__, "", -1, nullptr, nullptr};
  // The query starts again at the top of the stack while the free is still in progress, so the
  // lock is taken a second time by the same thread. The answer comes back in the query's size
  // field.
  request->stack->Send(sizeQuery);
  const auto* bytes = static_cast<const unsigned char*>(request->pointer);
  // The copy has to be made before Forward, because the layers below release the block.
  freedContents.assign(bytes, bytes + sizeQuery.size);
  return Forward(through, request);
}

constexpr AllocatorLayer FreeProbeLayer{
    &FreeProbeLayer, nullptr, {nullptr, nullptr, &CopyFreedBlockThenForward, nullptr, nullptr}};

// Listed from the bottom up: the C heap first, the lock last and so on top. A free passes the
// debug fill before it reaches the probe, which is why the probe sees the filled bytes.
constexpr const AllocatorLayer* ProbedLayers[] = {&CrtAllocatorLayer, &SizeHeaderAllocatorLayer, &FreeProbeLayer,
                                                  &DebugFillAllocatorLayer, &LockingAllocatorLayer};

// A plain int is enough here, as the tests that use it send their requests from one thread.
int firstBuilds = 0;
void CountFirstBuild() { ++firstBuilds; }

TEST(AllocatorStack, FirstRequestOfAnyKindBuildsTheStackAndIsServed) {
  PrivateStack source;
  // Passed to every case but used only by "get size" and "free". The free case releases it through
  // another stack, so it must run after any case that reads the block, and only one case may free
  // it.
  void* sourceBlock = source.Allocate(24, 0, Here, __LINE__, "");
  ASSERT_NE(sourceBlock, nullptr);

  // Each case sends one request to a fresh stack; both stacks have the same block layout.
  struct Case {
    const char* what;
    void (*firstRequest)(AllocatorStack& stack, void* sourceBlock);
  } cases[] = {
      {"allocate",
       [](AllocatorStack& stack, void*) {
         void* block = stack.Allocate(24, 0, Here, __LINE__, "");
         ASSERT_NE(block, nullptr);
         stack.Free(block, 0, Here, __LINE__, "");
       }},
      {"get size", [](AllocatorStack& stack, void* block) { EXPECT_EQ(stack.GetBlockSize(block), 24u); }},
      {"reallocate",
       [](AllocatorStack& stack, void*) {
         void* block = stack.Reallocate(nullptr, 24, 0, Here, __LINE__, "");
         ASSERT_NE(block, nullptr);
         stack.Free(block, 0, Here, __LINE__, "");
       }},
      {"free", [](AllocatorStack& stack, void* block) { stack.Free(block, 0, Here, __LINE__, ""); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    firstBuilds = 0;
    PrivateStack stack{StandardAllocatorLayers, &CountFirstBuild};
    // Before the first request the top is the lazy layer object itself, so its address is compared
    // directly; after the build the comparison goes through identity.
    EXPECT_EQ(stack.Top(), &LazyInitAllocatorLayer);
    c.firstRequest(stack, sourceBlock);
    ASSERT_NE(stack.Top(), nullptr);
    EXPECT_EQ(stack.Top()->identity, &LockingAllocatorLayer);
    EXPECT_EQ(firstBuilds, 1);
    // A second round of requests must find the finished stack and leave the build count at 1.
    void* block = stack.Allocate(8, 0, Here, __LINE__, "");
    stack.Free(block, 0, Here, __LINE__, "");
    EXPECT_EQ(firstBuilds, 1) << "the stack is built once";
  }
}

TEST(AllocatorStack, BuiltStackHasTheStandardLayersWithLockOnTop) {
  PrivateStack stack;
  stack.Build();
  std::vector<const AllocatorLayer*> identities;
  for (AllocatorLayer* layer = stack.Top(); layer != nullptr; layer = layer->next)
    identities.push_back(layer->identity);
  EXPECT_EQ(identities, (std::vector<const AllocatorLayer*>{&LockingAllocatorLayer, &DebugFillAllocatorLayer,
                                                            &SizeHeaderAllocatorLayer, &CrtAllocatorLayer}));
  EXPECT_FALSE(stack.Build()) << "only a lazy stack is built";
}

TEST(AllocatorStack, PushedLayerSeesRequestsInOrderAndNullsSendNothing) {
  PrivateStack stack;
  // Push has to build the standard layers first; otherwise the new layer would have nothing
  // beneath it to forward to.
  ASSERT_NE(stack.Push(RecordingLayer), nullptr);
  EXPECT_EQ(stack.Top()->identity, &RecordingLayer);
  EXPECT_EQ(stack.Top()->next->identity, &LockingAllocatorLayer) << "pushing onto a lazy stack builds it first";
  // Starts the record afresh, so that the list compared at the end holds only the requests sent
  // below.
  noted.clear();

  stack.Free(nullptr, 0, Here, __LINE__, "nothing");
  EXPECT_EQ(stack.GetBlockSize(nullptr), 0u);
  EXPECT_TRUE(noted.empty());

  void* block = stack.Allocate(10, DebugFillFlag, Here, __LINE__, "first");
  block = stack.Reallocate(block, 20, 0, Here, __LINE__, "grow");
  EXPECT_EQ(stack.GetBlockSize(block), 20u);
  // The extra bit 2 must reach the layers unchanged next to the fill flag.
  stack.Free(block, DebugFillFlag | 2, Here, __LINE__, "last");

  // The debug fill asks the whole stack for the size of a block it fills on free.
  std::vector<Noted> expected{{OperationAllocate, 10, DebugFillFlag, "first"},
                              {OperationReallocate, 20, 0, "grow"},
                              {OperationGetSize, 0, 0, ""},
                              {OperationFree, 0, DebugFillFlag | 2, "last"},
                              {OperationGetSize, 0, 0, ""}};
  // Five entries for four calls: the free carries the fill flag, so the fill layer sends a size
  // query from the top, and the recording layer notes it after the free itself. The reallocate has
  // no flags and causes no such query.
  EXPECT_EQ(noted, expected);
}

TEST(AllocatorStack, GetBlockSizeIsTheRequestedSizeAndBlocksKeepMallocAlignment) {
  PrivateStack stack;
  // Size 0 must also give a real block that reports 0. The sizes 15, 16 and 17 lie around a
  // 16-byte boundary, where rounding the reported size would show.
  for (std::size_t size : {0u, 1u, 15u, 16u, 17u, 4096u, 100000u}) {
    void* block = stack.Allocate(size, 0, Here, __LINE__, "");
    ASSERT_NE(block, nullptr) << size;
    EXPECT_EQ(stack.GetBlockSize(block), size);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % alignof(std::max_align_t), 0u) << size;
    std::memset(block, 0x5A, size);  // the whole requested size is usable
    stack.Free(block, 0, Here, __LINE__, "");
  }
}

TEST(AllocatorStack, FlagsChooseTheFillOfNewAndFreedMemory) {
  PrivateStack stack{ProbedLayers};
  struct Case {
    std::uint32_t flags;
    unsigned char newFill;
  } cases[] = {{ZeroFlag | DebugFillFlag, 0}, {ZeroFlag, 0}, {DebugFillFlag, NewMemoryFill}};
  for (const Case& c : cases) {
    void* block = stack.Allocate(100, c.flags, Here, __LINE__, "");
    ASSERT_NE(block, nullptr);
    EXPECT_TRUE(AllBytesAre(block, 0, 100, c.newFill)) << "flags " << c.flags;
    stack.Free(block, 0, Here, __LINE__, "");
  }

  struct FreeCase {
    std::uint32_t flags;
    bool filled;
  } freeCases[] = {{DebugFillFlag, true}, {ZeroFlag, false}, {0, false}};
  // The flags of the Free call decide the fill, not those of the allocation, which are 0 in every
  // case here.
  for (const FreeCase& c : freeCases) {
    void* block = stack.Allocate(64, 0, Here, __LINE__, "");
    // A known pattern tells a block that was left alone from one that was filled.
    std::memset(block, 0x11, 64);
    stack.Free(block, c.flags, Here, __LINE__, "");
    // The next check reads 64 bytes of the copy, so the test stops here if the probe caught fewer.
    ASSERT_EQ(freedContents.size(), 64u);
    EXPECT_TRUE(AllBytesAre(freedContents.data(), 0, 64, c.filled ? FreedMemoryFill : 0x11)) << "flags " << c.flags;
  }
}

TEST(AllocatorStack, ReallocateFillsOnlyTheGrownTailAndKeepsTheContents) {
  PrivateStack stack;
  struct Case {
    std::size_t from, to;
    std::uint32_t flags;
    unsigned char tailFill;
  } cases[] = {
      {8, 24, ZeroFlag, 0},       {8, 24, ZeroFlag | DebugFillFlag, 0}, {8, 4000, DebugFillFlag, NewMemoryFill},
      {24, 8, ZeroFlag, 0},  // shrinking fills nothing
      {16, 16, DebugFillFlag, 0},
  };
  // For 8 -> 24 with ZeroFlag, bytes 0 to 7 must still be 0x77 and bytes 8 to 23 must be 0. In the
  // cases that do not grow there is no tail, and their tailFill is not looked at.
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.from << " -> " << c.to << " flags " << c.flags);
    void* block = stack.Allocate(c.from, 0, Here, __LINE__, "");
    std::memset(block, 0x77, c.from);
    // The block may move, so the old pointer must not be used after this line.
    block = stack.Reallocate(block, c.to, c.flags, Here, __LINE__, "");
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(stack.GetBlockSize(block), c.to);
    // The smaller size bounds what survives: 8 bytes both for 8 -> 24 and for 24 -> 8.
    std::size_t kept = std::min(c.from, c.to);
    EXPECT_TRUE(AllBytesAre(block, 0, kept, 0x77));
    if (c.to > c.from) {
      EXPECT_TRUE(AllBytesAre(block, c.from, c.to, c.tailFill));
    }
    stack.Free(block, 0, Here, __LINE__, "");
  }

  void* fresh = stack.Reallocate(nullptr, 32, ZeroFlag, Here, __LINE__, "");
  ASSERT_NE(fresh, nullptr);
  EXPECT_TRUE(AllBytesAre(fresh, 0, 32, 0)) << "reallocating null fills the whole new block";
  stack.Free(fresh, 0, Here, __LINE__, "");
}

TEST(AllocatorStack, SizesTheHeaderCannotHoldFailAndLeaveTheBlockAlone) {
  PrivateStack stack;
  // The last size is chosen for wrap-around: adding SizeHeaderBytes to it gives exactly 0, so a
  // limit checked only after the addition would let it through as a tiny request. The largest
  // size_t wraps to SizeHeaderBytes - 1 in the same way.
  for (std::size_t size : {std::size_t{MaxBlockSize} + 1, std::numeric_limits<std::size_t>::max(),
                           std::numeric_limits<std::size_t>::max() - SizeHeaderBytes + 1}) {
    EXPECT_EQ(stack.Allocate(size, 0, Here, __LINE__, ""), nullptr) << size;
  }
  void* block = stack.Allocate(12, 0, Here, __LINE__, "");
  std::memset(block, 0x42, 12);
  // The result is not assigned to `block`: after a failed reallocate the old block still belongs
  // to the caller, who has to free it.
  EXPECT_EQ(stack.Reallocate(block, std::numeric_limits<std::size_t>::max(), 0, Here, __LINE__, ""), nullptr);
  EXPECT_EQ(stack.GetBlockSize(block), 12u);
  EXPECT_TRUE(AllBytesAre(block, 0, 12, 0x42));
  stack.Free(block, 0, Here, __LINE__, "");
}

TEST(AllocatorStack, AfterShutdownAllocateFailsButEarlierBlocksAreStillReleased) {
  PrivateStack stack;
  void* early = stack.Allocate(40, 0, Here, __LINE__, "");
  void* late = stack.Allocate(40, 0, Here, __LINE__, "");
  ASSERT_NE(early, nullptr);
  stack.Shutdown();

  EXPECT_TRUE(stack.IsShutDown());
  EXPECT_EQ(stack.Top(), nullptr);
  EXPECT_EQ(stack.Allocate(16, 0, Here, __LINE__, ""), nullptr);
  // A refused reallocate leaves `late` allocated, which is why it is freed separately below.
  EXPECT_EQ(stack.Reallocate(late, 80, 0, Here, __LINE__, ""), nullptr);
  // The block is still live, yet a stack that is shut down reports 0, so 0 does not prove that a
  // block is gone.
  EXPECT_EQ(stack.GetBlockSize(early), 0u);
  EXPECT_EQ(stack.Push(RecordingLayer), nullptr);

  // Blocks from before the shutdown and blocks made after it are released on the C heap (ASan and
  // LeakSanitizer check that each is freed exactly once).
  stack.Free(early, DebugFillFlag, Here, __LINE__, "");
  stack.Free(late, 0, Here, __LINE__, "");
  void* afterwards = stack.AllocateAnyTime(48, ZeroFlag, Here, __LINE__, "");
  ASSERT_NE(afterwards, nullptr);
  // Writes all 48 bytes to show that the late block has its full size.
  std::memset(afterwards, 1, 48);
  stack.Free(afterwards, 0, Here, __LINE__, "");

  stack.Shutdown();  // again: nothing happens
  EXPECT_EQ(stack.Top(), nullptr);
}

TEST(AllocatorStack, ShuttingDownAStackThatWasNeverBuiltBuildsNothing) {
  firstBuilds = 0;
  PrivateStack stack{StandardAllocatorLayers, &CountFirstBuild};
  // Shutdown must not count as a first request, and the allocate at the end must get null instead
  // of starting a build.
  stack.Shutdown();
  EXPECT_TRUE(stack.IsShutDown());
  EXPECT_EQ(firstBuilds, 0);
  EXPECT_EQ(stack.Allocate(8, 0, Here, __LINE__, ""), nullptr);
}

TEST(AllocatorStack, ThreadsShareTheStackUnderItsLock) {
  PrivateStack stack;
  // Built before the threads start, so this test exercises only the lock; the race for the first
  // build has its own test.
  stack.Build();
  std::vector<std::thread> threads;
  for (int thread = 0; thread < 4; ++thread) {
    threads.emplace_back([&stack, thread] {
      for (int round = 0; round < 2000; ++round) {
        // Sizes run from 1 to 300 and differ between threads: round 43 on thread 0 gives 1 + 301 %
        // 300 = 2. Doubling them makes every round also grow a block.
        std::size_t size = static_cast<std::size_t>(1 + (round * 7 + thread) % 300);
        void* block = stack.Allocate(size, DebugFillFlag, Here, __LINE__, "");
        ASSERT_NE(block, nullptr);
        block = stack.Reallocate(block, size * 2, ZeroFlag, Here, __LINE__, "");
        ASSERT_EQ(stack.GetBlockSize(block), size * 2);
        stack.Free(block, DebugFillFlag, Here, __LINE__, "");
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
}

// More threads than processors take the lock at once, also again while they hold it (as a free's size
// query does): each holder is alone, whether a waiter spun or slept, and its nested lock returns at once.
TEST(AllocatorStack, TheLockLetsInOneThreadAtATimeAndItsHolderAgain) {
  AllocatorLock lock;
  // hardware_concurrency may return 0 when the count is unknown; adding 3 still leaves enough
  // threads to compete.
  const int threadCount = static_cast<int>(std::thread::hardware_concurrency()) + 3;
  constexpr int Rounds = 20000;
  // `inside` and `total` are deliberately not atomic: the lock alone protects them, so a lock that
  // fails shows up as an overlap or a lost count.
  int inside = 0;
  long total = 0;
  std::atomic<bool> overlapped{false};
  std::vector<std::thread> threads;
  for (int thread = 0; thread < threadCount; ++thread) {
    threads.emplace_back([&] {
      for (int round = 0; round < Rounds; ++round) {
        std::lock_guard outer(lock);
        // `inside` counts the threads in the outer section. A holder that finds anything but 1
        // after its own increment has company.
        if (++inside != 1) overlapped = true;
        {
          // Leaving this inner scope must not release the outer hold. The yields that follow run
          // with `inside` still at 1, so a thread let in too early would raise it to 2.
          std::lock_guard nested(lock);
          ++total;
        }
        // Sometimes longer than the waiters spin, so they go to sleep.
        for (int pass = 0; round % 500 == 0 && pass < 50; ++pass) std::this_thread::yield();
        --inside;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_FALSE(overlapped.load());
  // Each thread adds one per round, so 11 threads, for example, must reach 220000.
  EXPECT_EQ(total, long{threadCount} * Rounds);
}

// Atomic because the hook runs on whichever thread does the build, and a wrong second build could
// run at the same time.
std::atomic<int> racedBuilds{0};
void CountRacedBuild() { racedBuilds.fetch_add(1); }

TEST(AllocatorStack, ThreadsWhoseFirstRequestsRaceBuildTheStackOnceAndAreAllServed) {
  constexpr int Threads = 8;
  // Many fresh stacks, so the first requests meet inside the build more than once.
  for (int round = 0; round < 200; ++round) {
    racedBuilds = 0;
    PrivateStack stack{StandardAllocatorLayers, &CountRacedBuild};
    // A starting gate: each thread counts itself down and then yields until the count is 0, so
    // that all eight send their first request at nearly the same moment.
    std::atomic<int> waiting{Threads};
    std::atomic<int> served{0};
    std::vector<std::thread> threads;
    for (int thread = 0; thread < Threads; ++thread) {
      threads.emplace_back([&] {
        waiting.fetch_sub(1);
        while (waiting.load() > 0) std::this_thread::yield();
        void* block = stack.Allocate(32, DebugFillFlag, Here, __LINE__, "");
        // A request that overtook the build could return a block without fill or size header, so
        // both are checked before the thread counts as served.
        if (block != nullptr && AllBytesAre(block, 0, 32, NewMemoryFill) && stack.GetBlockSize(block) == 32)
          served.fetch_add(1);
        stack.Free(block, 0, Here, __LINE__, "");
      });
    }
    for (std::thread& thread : threads) thread.join();
    ASSERT_EQ(served.load(), Threads) << "round " << round;
    ASSERT_EQ(racedBuilds.load(), 1) << "round " << round;
    std::vector<const AllocatorLayer*> identities;
    // The layers are walked without the lock, which is fine once every thread has been joined.
    for (AllocatorLayer* layer = stack.Top(); layer != nullptr; layer = layer->next)
      identities.push_back(layer->identity);
    // Checks the layers as well as the hook's count, since a stack assembled twice would show
    // repeated or missing ones.
    ASSERT_EQ(identities, (std::vector<const AllocatorLayer*>{&LockingAllocatorLayer, &DebugFillAllocatorLayer,
                                                              &SizeHeaderAllocatorLayer, &CrtAllocatorLayer}))
        << "round " << round;
  }
}

}  // namespace
