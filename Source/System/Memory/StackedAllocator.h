// The core's memory calls, served by the process's allocator stack (AllocatorStack.h). Every heap block
// of the program comes from here: the global operators new and delete (New.cpp) and the container
// adapter (StlAllocator.h) go through the same stack.
//
// The process stack is built by its first request, whenever that comes (static initialisers included),
// and shut down by the module registry when the last use of module "Kestrune::Memory" is released at
// process exit. After that, Allocate and Reallocate return null and GetBlockSize 0, while Free and
// AllocateAnyTime keep working on the C heap, so late destructors neither leak nor crash.
//
// Thread safety: every call may be made from any thread (the stack's lock serialises them), except
// PushAllocatorLayer and ShutdownAllocatorStack, which REQUIRE that no other thread uses the stack.
#pragma once

#include "Source/System/Memory/AllocatorStack.h"

#include <cstddef>
#include <cstdint>

namespace Kestrune::Memory {

// The module whose last use shuts the process stack down.
inline constexpr char MemoryModule[] = "Kestrune::Memory";

// The process stack. Its first request acquires one use of MemoryModule, released again at process exit.
AllocatorStack& ProcessAllocatorStack();

// A block of `size` bytes, or null (out of memory, size above MaxBlockSize, or after shutdown).
// `file`, `line` and `name` say who asked; layers may record them.
void* Allocate(std::size_t size, std::uint32_t flags, const char* file, std::int32_t line, const char* name);

// Allocate that also serves requests made after shutdown (see AllocatorStack::AllocateAnyTime); for
// callers that must not fail merely because the process is exiting, such as operator new.
void* AllocateAnyTime(std::size_t size, std::uint32_t flags, const char* file, std::int32_t line, const char* name);

// Releases a block of the process stack; null sends nothing.
void Free(void* block, std::uint32_t flags, const char* file, std::int32_t line, const char* name);

// Resizes a block (null: allocates). Returns the block, or null when it failed; the old block then
// stays allocated. New bytes are zeroed with flag 1, filled with 0xDD with flag 4.
void* Reallocate(void* block, std::size_t size, std::uint32_t flags, const char* file, std::int32_t line,
                 const char* name);

// The size the block was asked for; 0 for null or after shutdown.
std::uint32_t GetBlockSize(const void* block);

// Short forms for core code: they name this unit and its line, and no allocation.
void* AllocateBlock(std::size_t size);
void* AllocateBlockFlags(std::size_t size, std::uint32_t flags);
void FreeBlock(void* block);
void FreeBlockFlags(void* block, std::uint32_t flags);
// Frees with the caller's file and line and the name "free".
void FreeNamed(void* block, const char* file, std::int32_t line);

// Pushes a heap copy of `layerTemplate` on `stack` and returns the new top (null on failure). A layer
// pushed on the process stack must keep the block layout of the layers below it.
AllocatorLayer* PushAllocatorLayer(const AllocatorLayer& layerTemplate,
                                   AllocatorStack& stack = ProcessAllocatorStack());

// Shuts the process stack down: the shutdown callback of MemoryModule.
void ShutdownAllocatorStack();

// Sets `count` bytes to `value`.
void Fill(void* destination, std::size_t count, unsigned char value);
// Copies `count` bytes; the ranges may overlap.
void Copy(void* destination, const void* source, std::size_t count);

// Frees every block of a singly linked chain whose link is each block's second pointer-sized word,
// starting at the head's second word, and clears the head's link. The head itself is not freed.
void FreeBlockChain(void* head);

}  // namespace Kestrune::Memory
