/*
 * Hands out codec state from a per-thread arena by moving a fill offset, and goes to the heap when
 * the arena is absent or full. Single arena blocks are not given back; ResetCodecWorkspace drops
 * them all together, so pointers from before a reset must no longer be used. Heap requests for
 * codec blocks and scratch buffers pass through AllocateCodecBlock, which counts them per thread.
 */
#include "Source/System/Compression/CodecMemory.h"

#include "Source/System/Memory/StackedAllocator.h"
#include "Source/System/Thread/ThreadLocalStorage.h"

namespace System_TComp {
namespace {

Kestrune::ThreadLocalStorage::ThreadLocalSlot workspaceSlot;
thread_local std::uint64_t heapBlockCount = 0;

void* CreateWorkspace(void*) {
  auto* workspace = static_cast<CodecWorkspace*>(Kestrune::Memory::AllocateBlock(sizeof(CodecWorkspace)));
  // Only the offset is set; the arena bytes stay uninitialised.
  if (workspace != nullptr) workspace->fill = 0;
  return workspace;
}

void DestroyWorkspace(void* workspace) { Kestrune::Memory::FreeBlock(workspace); }

constexpr std::size_t ArenaAlignment = 16;

std::uintptr_t Address(const void* pointer) { return reinterpret_cast<std::uintptr_t>(pointer); }

}  // namespace

CodecWorkspace* GetThreadCodecWorkspace() {
  return static_cast<CodecWorkspace*>(
      Kestrune::ThreadLocalStorage::GetOrCreateValue(&workspaceSlot, CreateWorkspace, nullptr, DestroyWorkspace));
}

void ResetCodecWorkspace(CodecWorkspace* workspace) {
  if (workspace != nullptr) workspace->fill = 0;
}

void* CodecWorkspaceAllocate(CodecWorkspace* workspace, std::size_t count, std::size_t size) {
  if (size != 0 && count > SIZE_MAX / size) return nullptr;
  std::size_t bytes = count * size;
  // Leaves room for the rounding below, which turns 15 bytes into 16 and 17 into 32.
  if (bytes > SIZE_MAX - ArenaAlignment) return nullptr;
  bytes = (bytes + ArenaAlignment - 1) & ~(ArenaAlignment - 1);
  if (workspace != nullptr) {
    // Align by address: the workspace itself may come from an allocator with a smaller alignment.
    std::uintptr_t base = Address(workspace->arena);
    std::size_t start = ((base + workspace->fill + ArenaAlignment - 1) & ~(ArenaAlignment - 1)) - base;
    // start is checked first, since the subtraction would wrap if alignment had pushed start past
    // the end.
    if (start <= CodecWorkspaceSize && bytes <= CodecWorkspaceSize - start) {
      workspace->fill = static_cast<std::uint32_t>(start + bytes);
      return workspace->arena + start;
    }
  }
  return AllocateCodecBlock(bytes);
}

void CodecWorkspaceRelease(CodecWorkspace* workspace, void* block) {
  // The address tells arena and heap blocks apart, so this must be the workspace the block was
  // requested from.
  if (workspace != nullptr && Address(block) >= Address(workspace->arena) &&
      Address(block) < Address(workspace->arena) + CodecWorkspaceSize)
    return;
  FreeCodecBlock(block);
}

void* AllocateCodecBlock(std::size_t size) {
  // Counted before the allocation, so failed requests count too.
  ++heapBlockCount;
  return Kestrune::Memory::AllocateBlock(size);
}

void FreeCodecBlock(void* block) { Kestrune::Memory::FreeBlock(block); }

std::uint64_t CodecHeapBlockCount() { return heapBlockCount; }

ScratchBuffer::ScratchBuffer(std::size_t size)
    : data_(size <= StackScratchSize ? stack_ : static_cast<std::uint8_t*>(AllocateCodecBlock(size))) {}

ScratchBuffer::~ScratchBuffer() {
  if (data_ != stack_) FreeCodecBlock(data_);
}

bool RangesOverlap(const void* a, std::size_t aLength, const void* b, std::size_t bLength) {
  // Without this an empty range inside the other range would count as an overlap.
  if (aLength == 0 || bLength == 0) return false;
  return Address(a) < Address(b) + bLength && Address(b) < Address(a) + aLength;
}

}  // namespace System_TComp
