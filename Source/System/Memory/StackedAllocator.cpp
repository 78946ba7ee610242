/*
 * Serves the program's memory calls by passing them to one process-wide stack, and ties that
 * stack's life to the module registry. The stack's first request runs a hook that takes a use of
 * the memory module and arranges its release at exit. A static object holds a second use and
 * registers the shutdown callback, so the stack stays up until both uses are gone. The short forms
 * differ from the full calls only in the caller details and flags they fill in.
 */
#include "Source/System/Memory/StackedAllocator.h"

#include "Source/System/Module/ModuleRegistry.h"

#include <cstdlib>
#include <cstring>

namespace Kestrune::Memory {
namespace {

constexpr char ThisUnit[] = "StackedAllocator";

void ReleaseFirstBuildUse() { Using::ReleaseModule(MemoryModule); }

// The process stack's first request keeps the memory module alive until process exit.
void HoldMemoryModuleUntilExit() {
  Using::AcquireModule(MemoryModule);
  // Exit handlers and static destructors run in reverse order, so statics whose construction
  // finishes after this call are destroyed while this use is still held.
  std::atexit(&ReleaseFirstBuildUse);
}

// constinit makes the stack ready before any dynamic initialiser runs, so static initialisers of
// other units can already allocate from it.
constinit AllocatorStack processStack{StandardAllocatorLayers, &HoldMemoryModuleUntilExit};

// Registers the memory module and holds one use of it until static destruction.
struct MemoryModuleRegistration : Using::ScopedUse {
  MemoryModuleRegistration() : ScopedUse(MemoryModule) {
    // The ScopedUse base is constructed first, so the module is already in use when its callback
    // and dependency are set.
    Using::SetModuleShutdown(MemoryModule, &ShutdownAllocatorStack);
    Using::AddModuleDependency(MemoryModule, "Kestrune::Debug");
  }
} memoryModuleRegistration;

}  // namespace

AllocatorStack& ProcessAllocatorStack() { return processStack; }

void* Allocate(std::size_t size, std::uint32_t flags, const char* file, std::int32_t line, const char* name) {
  return processStack.Allocate(size, flags, file, line, name);
}

void* AllocateAnyTime(std::size_t size, std::uint32_t flags, const char* file, std::int32_t line, const char* name) {
  return processStack.AllocateAnyTime(size, flags, file, line, name);
}

void Free(void* block, std::uint32_t flags, const char* file, std::int32_t line, const char* name) {
  processStack.Free(block, flags, file, line, name);
}

void* Reallocate(void* block, std::size_t size, std::uint32_t flags, const char* file, std::int32_t line,
                 const char* name) {
  return processStack.Reallocate(block, size, flags, file, line, name);
}

std::uint32_t GetBlockSize(const void* block) { return processStack.GetBlockSize(block); }

void* AllocateBlock(std::size_t size) { return processStack.Allocate(size, 0, ThisUnit, __LINE__, ""); }

void* AllocateBlockFlags(std::size_t size, std::uint32_t flags) {
  return processStack.Allocate(size, flags, ThisUnit, __LINE__, "");
}

void FreeBlock(void* block) { processStack.Free(block, 0, ThisUnit, __LINE__, ""); }

void FreeBlockFlags(void* block, std::uint32_t flags) { processStack.Free(block, flags, ThisUnit, __LINE__, ""); }

void FreeNamed(void* block, const char* file, std::int32_t line) { processStack.Free(block, 0, file, line, "free"); }

AllocatorLayer* PushAllocatorLayer(const AllocatorLayer& layerTemplate, AllocatorStack& stack) {
  return stack.Push(layerTemplate);
}

void ShutdownAllocatorStack() { processStack.Shutdown(); }

void Fill(void* destination, std::size_t count, unsigned char value) { std::memset(destination, value, count); }

void Copy(void* destination, const void* source, std::size_t count) { std::memmove(destination, source, count); }

// Follows the links until one is null, so the chain must end in null and `head` must not be null.
// With 8-byte pointers the link is bytes 8 to 15 of each block.
void FreeBlockChain(void* head) {
  // The links are read and written as bytes: the chain's blocks are of the caller's own types.
  auto linkOf = [](void* block) { return static_cast<std::byte*>(block) + sizeof(void*); };
  void* block;
  std::memcpy(&block, linkOf(head), sizeof block);
  void* const noLink = nullptr;
  // The head is detached before anything is freed, so it never points at a released block.
  std::memcpy(linkOf(head), &noLink, sizeof noLink);
  while (block != nullptr) {
    void* next;
    // The link has to be read before FreeBlock, as it lies inside the block being released.
    std::memcpy(&next, linkOf(block), sizeof next);
    FreeBlock(block);
    block = next;
  }
}

}  // namespace Kestrune::Memory
