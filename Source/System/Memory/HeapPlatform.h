// What the memory module needs from the operating system's C heap beyond malloc and free: that large
// blocks go back to the system when they are freed. Source/Platform/Memory defines it for the host.
//
// Thread safety: may be called from any thread, any number of times.
#pragma once

#include <cstddef>

namespace Kestrune::Memory::Platform {

// Blocks of at least `bytes` come from memory of their own, returned to the system when freed. Without
// it the heap keeps what freed whole-file buffers held, and a run keeps its peak for good.
void ReturnBlocksFromSize(std::size_t bytes);

}  // namespace Kestrune::Memory::Platform
