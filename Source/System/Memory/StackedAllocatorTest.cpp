/*
 * Checks the process-wide stack through its different ways in: the memory calls, the global
 * operators new and delete, and the container adapter. Many tests take a pointer from one of these
 * and ask GetBlockSize for it, which matches only if the block came from the stack. The stack is
 * shared with the test framework and stays running throughout, so tests free what they take and
 * leave no new-handler installed.
 */
#include "Source/System/Memory/StackedAllocator.h"

#include "Source/System/Memory/StlAllocator.h"
#include "Source/System/Module/ModuleRegistry.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <limits>
#include <new>
#include <string>
#include <vector>

namespace {

using namespace Kestrune::Memory;

// The smallest size the stack must refuse, so failure can be tested without using up memory.
constexpr std::size_t Unservable = std::size_t{MaxBlockSize} + 1;

TEST(StackedAllocator, ProcessStackIsBuiltAndRegisteredAsTheMemoryModule) {
  // No request is needed first: allocations made before the test, through the replaced operator
  // new, have already built the stack.
  AllocatorLayer* top = ProcessAllocatorStack().Top();
  ASSERT_NE(top, nullptr);
  EXPECT_EQ(top->identity, &LockingAllocatorLayer);

  Kestrune::Using::ModuleEntry* memory = Kestrune::Using::GetModule(MemoryModule);
  ASSERT_NE(memory, nullptr);
  EXPECT_EQ(memory->shutdown, &ShutdownAllocatorStack);
  // A lower bound, because other code may hold further uses.
  EXPECT_GE(memory->useCount, 2) << "the registration and the first request each hold a use";
  EXPECT_EQ(memory->dependencyCount, 1) << "Kestrune::Debug";
}

TEST(StackedAllocator, GlobalOperatorsAllocateThroughTheStack) {
  char* bytes = new char[37];
  auto* number = new std::uint64_t(5);
  EXPECT_EQ(GetBlockSize(bytes), 37u);
  EXPECT_EQ(GetBlockSize(number), sizeof(std::uint64_t));
  delete number;
  delete[] bytes;

  void* nothrowBlock = ::operator new(12, std::nothrow);
  EXPECT_EQ(GetBlockSize(nothrowBlock), 12u);
  ::operator delete(nothrowBlock, std::nothrow);
}

TEST(StackedAllocator, ThrowingNewThrowsAfterTheNewHandlerGivesUpAndNothrowNewReturnsNull) {
  // Static so that the handler lambda can use it without a capture; only a lambda without captures
  // converts to a new_handler.
  static int handlerCalls;
  handlerCalls = 0;
  std::set_new_handler([] {
    ++handlerCalls;
    // The handler removes itself, or operator new would retry for ever. The first attempt fails
    // and calls it, the second fails, finds no handler and throws, which gives exactly one call.
    std::set_new_handler(nullptr);
  });
  EXPECT_THROW(static_cast<void>(::operator new(Unservable)), std::bad_alloc);
  EXPECT_EQ(handlerCalls, 1);

  EXPECT_THROW(static_cast<void>(::operator new[](Unservable)), std::bad_alloc);
  // Adding 64 to the largest size would wrap to 63, so this must be refused before the addition.
  EXPECT_THROW(static_cast<void>(::operator new (std::numeric_limits<std::size_t>::max(), std::align_val_t{64})),
               std::bad_alloc);
  EXPECT_EQ(::operator new(Unservable, std::nothrow), nullptr);
  EXPECT_EQ(::operator new[](Unservable, std::nothrow), nullptr);
  // Here the padded size does not wrap; the stack itself refuses it, and the exception is turned
  // into null.
  EXPECT_EQ(::operator new (Unservable, std::align_val_t{64}, std::nothrow), nullptr);
  EXPECT_EQ(Allocate(Unservable, 0, "StackedAllocatorTest", __LINE__, ""), nullptr);
}

TEST(StackedAllocator, OverAlignedNewMeetsTheAlignment) {
  // The size is rounded up to a multiple of the alignment: 100 bytes become 128, and the 3 bytes
  // of Wider become 256.
  struct alignas(64) Wide {
    unsigned char bytes[100];
  };
  struct alignas(256) Wider {
    unsigned char bytes[3];
  };
  auto* wide = new Wide;
  auto* wides = new Wide[3];
  auto* wider = new (std::nothrow) Wider;
  ASSERT_NE(wider, nullptr);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(wide) % 64, 0u);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(wides) % 64, 0u);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(wider) % 256, 0u);
  // Every byte of each object is usable (AddressSanitizer checks).
  std::memset(wide, 1, sizeof *wide);
  // Covers 3 * 128 = 384 bytes, so padding that ate into the requested size would be caught.
  std::memset(wides, 2, 3 * sizeof *wides);
  std::memset(wider, 3, sizeof *wider);
  // These deletes receive the aligned address, which is not the block's own, and depend on the
  // pointer stored just below it.
  delete wider;
  delete[] wides;
  delete wide;

  // An explicit alignment no larger than the header's is served like plain new.
  void* modest = ::operator new (20, std::align_val_t{8});
  // The reported 20, and not 28, shows that no alignment padding was added.
  EXPECT_EQ(GetBlockSize(modest), 20u);
  ::operator delete (modest, std::align_val_t{8});
}

// Resident bytes of this process, from the kernel's own count.
std::size_t ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  // The second number in the file is the resident count in pages; it stays 0 if the file cannot be
  // read.
  statm >> pages >> resident;
  return resident * 4096;
}

// Whole-file buffers freed give their memory back: a run's footprint follows what it holds. (The C heap
// left to itself serves them from the heap after the first large free, and keeps them.)
TEST(StackedAllocator, FreedLargeBlocksLeaveTheProcess) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator keeps freed blocks in quarantine";
#endif
  constexpr std::size_t BlockBytes = 1 << 20, Blocks = 64;
  // Performs the first large free before the baseline is measured, so the blocks below meet the
  // heap in the state that follows it.
  Kestrune::Memory::FreeBlock(Kestrune::Memory::AllocateBlock(BlockBytes));
  const std::size_t before = ResidentBytes();
  std::vector<void*> blocks;
  for (std::size_t at = 0; at < Blocks; ++at) {
    blocks.push_back(Kestrune::Memory::AllocateBlock(BlockBytes));
    ASSERT_NE(blocks.back(), nullptr);
    // Pages count as resident only once they are touched, so every block is written in full.
    std::memset(blocks.back(), 0x5a, BlockBytes);
  }
  void* small = Kestrune::Memory::AllocateBlock(64);  // above the large ones on the heap, if they were there
  // The blocks total 64 MiB. At least 32 MiB must show up while they are held and less than 16 MiB
  // may remain afterwards; the wide margins absorb other memory use of the process.
  EXPECT_GE(ResidentBytes(), before + Blocks * BlockBytes / 2);
  for (void* block : blocks) Kestrune::Memory::FreeBlock(block);
  EXPECT_LT(ResidentBytes(), before + Blocks * BlockBytes / 4);
  Kestrune::Memory::FreeBlock(small);
}

TEST(StackedAllocator, ShortFormsAndFills) {
  auto* zeroed = static_cast<unsigned char*>(AllocateBlockFlags(64, ZeroFlag));
  ASSERT_NE(zeroed, nullptr);
  for (int index = 0; index < 64; ++index) ASSERT_EQ(zeroed[index], 0) << index;
  FreeBlockFlags(zeroed, DebugFillFlag);

  void* plain = AllocateBlock(5);
  EXPECT_EQ(GetBlockSize(plain), 5u);
  plain = Reallocate(plain, 50, 0, "StackedAllocatorTest", __LINE__, "grow");
  EXPECT_EQ(GetBlockSize(plain), 50u);
  FreeNamed(plain, "StackedAllocatorTest", __LINE__);
  FreeBlock(nullptr);

  char text[] = "abcdefgh";
  // A plain forward byte copy would reread bytes it had already overwritten and give "abababah".
  Copy(text + 2, text, 5);  // overlapping ranges
  EXPECT_STREQ(text, "ababcdeh");
  Fill(text, 3, 'x');
  EXPECT_STREQ(text, "xxxbcdeh");
}

TEST(StackedAllocator, FreeBlockChainFreesEveryLinkedBlockButTheHead) {
  // With 8-byte pointers, padding after `value` puts `link` at offset 8, the second pointer-sized
  // word, where FreeBlockChain looks for it.
  struct Node {
    int value;
    Node* link;
  };
  Node head{0, nullptr};
  for (int value = 1; value <= 3; ++value) {
    auto* node = static_cast<Node*>(AllocateBlock(sizeof(Node)));
    ASSERT_NE(node, nullptr);
    *node = Node{value, head.link};
    // Each node goes in right behind the head, so the finished chain is head, 3, 2, 1.
    head.link = node;
  }
  FreeBlockChain(&head);  // LeakSanitizer reports any block left behind
  EXPECT_EQ(head.link, nullptr);
  // The first word of the head must be left as it was; only its link is cleared.
  EXPECT_EQ(head.value, 0);
}

TEST(StackedAllocator, ContainerAdapterAllocatesThroughTheStackAndThrowsWhenItCannot) {
  std::vector<int, StlAllocator<int>> numbers;
  for (int value = 0; value < 1000; ++value) numbers.push_back(value);
  EXPECT_EQ(GetBlockSize(numbers.data()), numbers.capacity() * sizeof(int));
  EXPECT_EQ(numbers[999], 999);

  // 200 characters are too many for the string's internal buffer, so the text is in a heap block.
  std::basic_string<char, std::char_traits<char>, StlAllocator<char>> text(200, 'k');
  // The extra character is the terminator, which capacity does not count.
  EXPECT_EQ(GetBlockSize(text.data()), text.capacity() + 1);

  StlAllocator<std::uint64_t> adapter;
  // The count times 8 bytes does not fit in size_t, so it is refused before the stack is asked.
  EXPECT_THROW(adapter.allocate(std::numeric_limits<std::size_t>::max() / 4), std::bad_array_new_length);
  // This product fits in size_t but is above MaxBlockSize, so it is the stack's null that becomes
  // bad_alloc.
  EXPECT_THROW(adapter.allocate(Unservable / sizeof(std::uint64_t) + 1), std::bad_alloc);
  // Adapters of different element types compare equal, which tells containers that one may free
  // what another allocated.
  EXPECT_TRUE(adapter == StlAllocator<char>());
}

}  // namespace
