// The container allocator adapter: standard containers and strings that name it allocate through the
// process's allocator stack, tagged with this source unit. Like operator new it keeps working after the
// stack has shut down, and it throws std::bad_alloc when memory runs out: a container needs a block or
// an exception, never null. Stateless; any two adapters are interchangeable.
#pragma once

#include "Source/System/Memory/StackedAllocator.h"

#include <cstddef>
#include <limits>
#include <new>

namespace Kestrune::Memory {

template <typename T>
class StlAllocator {
 public:
  using value_type = T;
  static_assert(alignof(T) <= SizeHeaderBytes, "stack blocks are aligned to SizeHeaderBytes only");

  constexpr StlAllocator() noexcept = default;
  template <typename Other>
  constexpr StlAllocator(const StlAllocator<Other>&) noexcept {}

  T* allocate(std::size_t count) {
    if (count > std::numeric_limits<std::size_t>::max() / sizeof(T)) throw std::bad_array_new_length();
    void* block = AllocateAnyTime(count * sizeof(T), 0, "StlAllocator", __LINE__, "");
    if (block == nullptr) throw std::bad_alloc();
    return static_cast<T*>(block);
  }

  void deallocate(T* block, std::size_t) noexcept { Free(block, 0, "StlAllocator", __LINE__, ""); }

  template <typename Other>
  friend constexpr bool operator==(const StlAllocator&, const StlAllocator<Other>&) noexcept {
    return true;
  }
};

}  // namespace Kestrune::Memory
