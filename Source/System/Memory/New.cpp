// The global operators new and delete, every replaceable form, routed through the process's allocator
// stack. This unit is the object library KestruneNew, linked into every executable of the project so the
// replacement is always in place.
//
// The throwing forms follow the standard: on failure they call the new-handler until there is none, then
// throw std::bad_alloc; the nothrow forms return null instead. Allocations keep working after the stack
// has shut down (AllocateAnyTime), for destructors and the run-time library's teardown at exit.
// Over-aligned blocks are ordinary stack blocks large enough to hold an aligned address at least one
// pointer in; the block's own address is kept in the pointer just below the aligned one.
#include "Source/System/Memory/StackedAllocator.h"

#include <cstdint>
#include <cstring>
#include <limits>
#include <new>

namespace {

using namespace Kestrune::Memory;

constexpr char ThisUnit[] = "New";

constexpr auto DefaultAlignment = std::align_val_t{__STDCPP_DEFAULT_NEW_ALIGNMENT__};
static_assert(__STDCPP_DEFAULT_NEW_ALIGNMENT__ <= SizeHeaderBytes, "stack blocks meet the default alignment");

bool IsOverAligned(std::align_val_t alignment) { return static_cast<std::size_t>(alignment) > SizeHeaderBytes; }

void* NewBlock(std::size_t size, const char* name, std::int32_t line) {
  for (;;) {
    if (void* block = AllocateAnyTime(size, GlobalOperatorFlag, ThisUnit, line, name)) return block;
    std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
  }
}

void* NewBlock(std::size_t size, std::align_val_t alignment, const char* name, std::int32_t line) {
  if (!IsOverAligned(alignment)) return NewBlock(size, name, line);
  auto bytes = static_cast<std::size_t>(alignment);
  if (size > std::numeric_limits<std::size_t>::max() - bytes) throw std::bad_alloc();
  void* block = NewBlock(size + bytes, name, line);
  // Stack blocks are SizeHeaderBytes-aligned and the alignment is larger, so this steps at least
  // SizeHeaderBytes and at most `bytes` forward.
  std::byte* aligned = static_cast<std::byte*>(block) + (bytes - reinterpret_cast<std::uintptr_t>(block) % bytes);
  std::memcpy(aligned - sizeof block, &block, sizeof block);
  return aligned;
}

void* NewBlockOrNull(std::size_t size, std::align_val_t alignment, const char* name, std::int32_t line) noexcept {
  try {
    return NewBlock(size, alignment, name, line);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

void DeleteBlock(void* block, std::align_val_t alignment, const char* name, std::int32_t line) noexcept {
  if (block != nullptr && IsOverAligned(alignment))
    std::memcpy(&block, static_cast<std::byte*>(block) - sizeof block, sizeof block);
  Free(block, GlobalOperatorFlag, ThisUnit, line, name);
}

}  // namespace

void* operator new(std::size_t size) { return NewBlock(size, "new", __LINE__); }
void* operator new[](std::size_t size) { return NewBlock(size, "new[]", __LINE__); }
void* operator new(std::size_t size, std::align_val_t alignment) { return NewBlock(size, alignment, "new", __LINE__); }
void* operator new[](std::size_t size, std::align_val_t alignment) {
  return NewBlock(size, alignment, "new[]", __LINE__);
}

void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return NewBlockOrNull(size, DefaultAlignment, "new", __LINE__);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return NewBlockOrNull(size, DefaultAlignment, "new[]", __LINE__);
}
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return NewBlockOrNull(size, alignment, "new", __LINE__);
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return NewBlockOrNull(size, alignment, "new[]", __LINE__);
}

void operator delete(void* block) noexcept { DeleteBlock(block, DefaultAlignment, "delete", __LINE__); }
void operator delete[](void* block) noexcept { DeleteBlock(block, DefaultAlignment, "delete[]", __LINE__); }
void operator delete(void* block, std::size_t) noexcept { DeleteBlock(block, DefaultAlignment, "delete", __LINE__); }
void operator delete[](void* block, std::size_t) noexcept {
  DeleteBlock(block, DefaultAlignment, "delete[]", __LINE__);
}
void operator delete(void* block, const std::nothrow_t&) noexcept {
  DeleteBlock(block, DefaultAlignment, "delete", __LINE__);
}
void operator delete[](void* block, const std::nothrow_t&) noexcept {
  DeleteBlock(block, DefaultAlignment, "delete[]", __LINE__);
}

void operator delete(void* block, std::align_val_t alignment) noexcept {
  DeleteBlock(block, alignment, "delete", __LINE__);
}
void operator delete[](void* block, std::align_val_t alignment) noexcept {
  DeleteBlock(block, alignment, "delete[]", __LINE__);
}
void operator delete(void* block, std::size_t, std::align_val_t alignment) noexcept {
  DeleteBlock(block, alignment, "delete", __LINE__);
}
void operator delete[](void* block, std::size_t, std::align_val_t alignment) noexcept {
  DeleteBlock(block, alignment, "delete[]", __LINE__);
}
void operator delete(void* block, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  DeleteBlock(block, alignment, "delete", __LINE__);
}
void operator delete[](void* block, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  DeleteBlock(block, alignment, "delete[]", __LINE__);
}
