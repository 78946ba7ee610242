// The C heap on glibc: a fixed mmap threshold. glibc raises its threshold to the largest block freed
// (up to 32 MiB), after which whole-file buffers come from the heap and stay there when freed.
#include "Source/System/Memory/HeapPlatform.h"

#include <malloc.h>

namespace Kestrune::Memory::Platform {

void ReturnBlocksFromSize(std::size_t bytes) { mallopt(M_MMAP_THRESHOLD, static_cast<int>(bytes)); }

}  // namespace Kestrune::Memory::Platform
