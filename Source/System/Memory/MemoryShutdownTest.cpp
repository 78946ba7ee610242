// The process stack shut down while the program still holds and makes blocks, as at process exit when
// destructors run after the memory module is gone. This executable has one case: after it, gtest's own
// teardown and the static destructors below also run against the shut-down stack.
#include "Source/System/Memory/StackedAllocator.h"

#include "Source/System/Memory/StlAllocator.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using namespace Kestrune::Memory;

// Built by a static initialiser, destroyed after the stack has shut down.
std::string earlyText(500, 'e');
std::vector<int, StlAllocator<int>> earlyNumbers(300, 7);

TEST(MemoryShutdown, BlocksOutliveTheStackAndLateAllocationsStillWork) {
  auto owned = std::make_unique<std::string>(1000, 'o');
  void* core = Allocate(64, DebugFillFlag, "MemoryShutdownTest", __LINE__, "");
  ASSERT_NE(core, nullptr);

  ShutdownAllocatorStack();
  ASSERT_TRUE(ProcessAllocatorStack().IsShutDown());

  EXPECT_EQ(Allocate(16, 0, "MemoryShutdownTest", __LINE__, ""), nullptr);
  EXPECT_EQ(Reallocate(core, 128, 0, "MemoryShutdownTest", __LINE__, ""), nullptr);
  EXPECT_EQ(GetBlockSize(core), 0u);

  // Blocks from before the shutdown are released, through every way in.
  Free(core, DebugFillFlag, "MemoryShutdownTest", __LINE__, "");
  owned.reset();
  earlyNumbers.resize(5000, 9);  // the adapter allocates anew and frees the old block

  // operator new and the adapter keep serving, and their blocks are released again.
  auto late = std::make_unique<std::vector<std::string>>(50, std::string(100, 'l'));
  EXPECT_EQ((*late)[49][99], 'l');
  std::vector<int, StlAllocator<int>> lateNumbers(2000, 3);
  EXPECT_EQ(lateNumbers[1999] + earlyNumbers[4999], 12);
  late.reset();

  // The registry's own shutdown call at exit finds nothing more to do.
  ShutdownAllocatorStack();
}

}  // namespace
