#include "Source/System/Memory/AllocatorStack.h"

#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <thread>

#include "Source/System/Memory/HeapPlatform.h"

namespace Kestrune::Memory {
namespace {

using Layer::Forward;

std::byte* Bytes(void* block) { return static_cast<std::byte*>(block); }

// ---- Lazy layer

bool BuildThenServe(AllocatorLayer*, AllocatorRequest* request) {
  AllocatorStack& stack = *request->stack;
  // A thread whose first request raced another's finds the stack built by that one.
  stack.Build();
  return stack.Top() != &LazyInitAllocatorLayer && stack.Send(*request);
}

// ---- C heap layer

// Blocks from this size up (whole-file buffers, codec windows) go back to the system when freed, so
// the process's footprint follows what it holds, not the most it ever held.
constexpr std::size_t OwnMappingBytes = 128 * 1024;

bool FitsInMemory(std::uint64_t size) { return size <= std::numeric_limits<std::size_t>::max(); }

// malloc(0) may give null and realloc(p, 0) frees p; asking for at least one byte keeps null meaning
// "out of memory" only.
std::size_t CrtSize(std::uint64_t size) { return size != 0 ? static_cast<std::size_t>(size) : 1; }

bool CrtAllocate(AllocatorLayer*, AllocatorRequest* request) {
  request->pointer = FitsInMemory(request->size) ? std::malloc(CrtSize(request->size)) : nullptr;
  return request->pointer != nullptr;
}

bool CrtGetSize(AllocatorLayer*, AllocatorRequest* request) {
  request->size = SizeNotAvailable;
  return true;
}

bool CrtFree(AllocatorLayer*, AllocatorRequest* request) {
  request->oldSize = -1;
  std::free(request->pointer);
  return true;
}

bool CrtReallocate(AllocatorLayer*, AllocatorRequest* request) {
  request->oldSize = -1;
  request->oldPointer = request->pointer;
  request->pointer = FitsInMemory(request->size) ? std::realloc(request->pointer, CrtSize(request->size)) : nullptr;
  return request->pointer != nullptr;
}

bool Succeed(AllocatorLayer*, AllocatorRequest*) { return true; }

// ---- Size-header layer

std::uint32_t ReadHeader(const void* block) {
  std::uint32_t size;
  std::memcpy(&size, static_cast<const std::byte*>(block) - SizeHeaderBytes, sizeof size);
  return size;
}

bool FitsWithHeader(std::uint64_t size) {
  return size <= MaxBlockSize && size <= std::numeric_limits<std::size_t>::max() - SizeHeaderBytes;
}

// Forwards an Allocate or Reallocate for the size plus the header, then writes the header and hands
// the caller the address behind it.
bool ForwardWithHeader(AllocatorLayer* through, AllocatorRequest* request) {
  std::uint64_t size = request->size;
  if (!FitsWithHeader(size)) {
    request->pointer = nullptr;
    return false;
  }
  request->size = size + SizeHeaderBytes;
  bool forwarded = Forward(through, request);
  request->size = size;
  if (!forwarded) return false;
  auto header = static_cast<std::uint32_t>(size);
  std::memcpy(request->pointer, &header, sizeof header);
  request->pointer = Bytes(request->pointer) + SizeHeaderBytes;
  return true;
}

bool HeaderGetSize(AllocatorLayer*, AllocatorRequest* request) {
  request->size = ReadHeader(request->pointer);
  return true;
}

bool HeaderFree(AllocatorLayer* through, AllocatorRequest* request) {
  void* block = request->pointer;
  std::uint32_t size = ReadHeader(block);
  request->pointer = Bytes(block) - SizeHeaderBytes;
  bool forwarded = Forward(through, request);
  request->pointer = block;
  request->oldSize = size;
  return forwarded;
}

bool HeaderReallocate(AllocatorLayer* through, AllocatorRequest* request) {
  void* block = request->pointer;
  std::int64_t oldSize = 0;
  if (block != nullptr) {
    oldSize = ReadHeader(block);
    request->pointer = Bytes(block) - SizeHeaderBytes;
  }
  bool forwarded = ForwardWithHeader(through, request);
  request->oldPointer = block;
  request->oldSize = oldSize;
  return forwarded;
}

// ---- Debug-fill layer

// Fills the new bytes [from, size) of a block: zero wins over the debug fill.
void FillNewBytes(const AllocatorRequest& request, std::uint64_t from) {
  std::size_t count = static_cast<std::size_t>(request.size - from);
  if (request.flags & ZeroFlag)
    std::memset(Bytes(request.pointer) + from, 0, count);
  else if (request.flags & DebugFillFlag)
    std::memset(Bytes(request.pointer) + from, NewMemoryFill, count);
}

bool FillAllocate(AllocatorLayer* through, AllocatorRequest* request) {
  if (!Forward(through, request)) return false;
  FillNewBytes(*request, 0);
  return true;
}

bool FillFree(AllocatorLayer* through, AllocatorRequest* request) {
  // Only a debug fill needs the size, so only then is the whole stack asked for it.
  if (request->flags & DebugFillFlag) {
    AllocatorRequest sizeQuery{OperationGetSize, 0,      request->pointer, 0, "StackedAllocator", __LINE__, "", -1,
                               nullptr,          nullptr};
    if (request->stack->Send(sizeQuery) && sizeQuery.size != SizeNotAvailable)
      std::memset(request->pointer, FreedMemoryFill, static_cast<std::size_t>(sizeQuery.size));
  }
  return Forward(through, request);
}

bool FillReallocate(AllocatorLayer* through, AllocatorRequest* request) {
  if (!Forward(through, request)) return false;
  if (request->oldSize >= 0 && request->size > static_cast<std::uint64_t>(request->oldSize))
    FillNewBytes(*request, static_cast<std::uint64_t>(request->oldSize));
  return true;
}

// ---- Locking layer

bool LockedForward(AllocatorLayer* through, AllocatorRequest* request) {
  std::lock_guard guard(request->stack->Lock());
  return Forward(through, request);
}

bool DestroyLockThenForward(AllocatorLayer* through, AllocatorRequest* request) {
  request->stack->Lock().Destroy();
  return Forward(through, request);
}

constexpr AllocatorLayer WithNext(const AllocatorLayer& layer, AllocatorLayer* next) {
  AllocatorLayer copy = layer;
  copy.next = next;
  return copy;
}

}  // namespace

constexpr AllocatorLayer LazyInitAllocatorLayer = Layer::MakeUniformTemplate(&LazyInitAllocatorLayer, &BuildThenServe);
constexpr AllocatorLayer CrtAllocatorLayer =
    Layer::MakeTemplate(&CrtAllocatorLayer, {{OperationAllocate, &CrtAllocate},
                                             {OperationGetSize, &CrtGetSize},
                                             {OperationFree, &CrtFree},
                                             {OperationReallocate, &CrtReallocate},
                                             {OperationShutdown, &Succeed}});
constexpr AllocatorLayer SizeHeaderAllocatorLayer =
    Layer::MakeTemplate(&SizeHeaderAllocatorLayer, {{OperationAllocate, &ForwardWithHeader},
                                                    {OperationGetSize, &HeaderGetSize},
                                                    {OperationFree, &HeaderFree},
                                                    {OperationReallocate, &HeaderReallocate}});
constexpr AllocatorLayer DebugFillAllocatorLayer = Layer::MakeTemplate(
    &DebugFillAllocatorLayer,
    {{OperationAllocate, &FillAllocate}, {OperationFree, &FillFree}, {OperationReallocate, &FillReallocate}});
constexpr AllocatorLayer LockingAllocatorLayer =
    Layer::MakeTemplate(&LockingAllocatorLayer, {{OperationAllocate, &LockedForward},
                                                 {OperationGetSize, &LockedForward},
                                                 {OperationFree, &LockedForward},
                                                 {OperationReallocate, &LockedForward},
                                                 {OperationShutdown, &DestroyLockThenForward}});

namespace {

// What serves a stack's blocks once it has shut down: the size header straight over the C heap, with
// neither lock nor fills. It knows the block layout of the standard layers, so blocks allocated before
// shutdown are still released correctly.
constinit AllocatorLayer afterShutdownCrt = WithNext(CrtAllocatorLayer, nullptr);
constinit AllocatorLayer afterShutdownHeader = WithNext(SizeHeaderAllocatorLayer, &afterShutdownCrt);

bool SendAfterShutdown(AllocatorRequest& request) { return Layer::Dispatch(&afterShutdownHeader, &request); }

}  // namespace

namespace {

// A byte of each thread whose address names the thread to the lock: ready before any code of the
// thread runs, as the allocator may be the first thing a new thread calls.
thread_local char threadMark;

}  // namespace

void AllocatorLock::lock() {
  const void* self = &threadMark;
  // Only the owner finds its own mark here: another thread's write of it happens after it took the word.
  if (owner_.load(std::memory_order_relaxed) != self) {
    Acquire();
    owner_.store(self, std::memory_order_relaxed);
  }
  ++depth_;
}

void AllocatorLock::unlock() {
  if (--depth_ != 0) return;
  owner_.store(nullptr, std::memory_order_relaxed);
  if (state_.exchange(Free, std::memory_order_release) == HeldWithSleepers) state_.notify_one();
}

void AllocatorLock::Acquire() {
  std::uint32_t seen = Free;
  if (state_.compare_exchange_strong(seen, Held, std::memory_order_acquire)) return;
  for (int spin = 0; spin < SpinsBeforeSleep; ++spin) {
    seen = state_.load(std::memory_order_relaxed);
    if (seen == Free && state_.compare_exchange_weak(seen, Held, std::memory_order_acquire)) return;
    if (seen == HeldWithSleepers) break;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
  // From now on the word says someone may sleep, so the holder's release wakes one sleeper, which takes
  // the word again in that state (there may be others).
  while (state_.exchange(HeldWithSleepers, std::memory_order_acquire) != Free) state_.wait(HeldWithSleepers);
}

void AllocatorLock::Destroy() {
  owner_.store(nullptr, std::memory_order_relaxed);
  depth_ = 0;
  state_.store(Free, std::memory_order_release);
}

bool AllocatorStack::Send(AllocatorRequest& request) {
  request.stack = this;
  return layers_.Dispatch(&request);
}

bool AllocatorStack::Build() {
  {
    std::lock_guard guard(buildLock_);
    if (Top() != &LazyInitAllocatorLayer) return false;
    Platform::ReturnBlocksFromSize(OwnMappingBytes);
    // The layers are chained aside and become the top in one step: requests of other threads meanwhile
    // still reach the lazy layer and wait for this build.
    Layer::LayerStack<AllocatorLayer> built;
    for (const AllocatorLayer* layer : buildLayers_) {
      if (built.Push(*layer) == nullptr) {
        built.Release();
        return false;
      }
    }
    layers_.SetTop(built.Top());
  }
  // Outside the lock: the routine may take locks of its own that a thread waiting for the build holds.
  if (onFirstBuild_ != nullptr) onFirstBuild_();
  return true;
}

void* AllocatorStack::Allocate(std::size_t size, std::uint32_t flags, const char* file, std::int32_t line,
                               const char* name) {
  AllocatorRequest request{OperationAllocate, size, nullptr, flags, file, line, name, -1, nullptr, nullptr};
  return Send(request) ? request.pointer : nullptr;
}

void* AllocatorStack::AllocateAnyTime(std::size_t size, std::uint32_t flags, const char* file, std::int32_t line,
                                      const char* name) {
  if (void* block = Allocate(size, flags, file, line, name)) return block;
  if (!IsShutDown()) return nullptr;
  AllocatorRequest request{OperationAllocate, size, nullptr, flags, file, line, name, -1, nullptr, nullptr};
  return SendAfterShutdown(request) ? request.pointer : nullptr;
}

void AllocatorStack::Free(void* block, std::uint32_t flags, const char* file, std::int32_t line, const char* name) {
  if (block == nullptr) return;
  AllocatorRequest request{OperationFree, 0, block, flags, file, line, name, -1, nullptr, nullptr};
  // A stack that is shut down sends nothing, so the block is released exactly once either way.
  if (!Send(request) && IsShutDown()) SendAfterShutdown(request);
}

void* AllocatorStack::Reallocate(void* block, std::size_t size, std::uint32_t flags, const char* file,
                                 std::int32_t line, const char* name) {
  AllocatorRequest request{OperationReallocate, size, block, flags, file, line, name, -1, nullptr, nullptr};
  return Send(request) ? request.pointer : nullptr;
}

std::uint32_t AllocatorStack::GetBlockSize(const void* block) {
  if (block == nullptr) return 0;
  AllocatorRequest request{OperationGetSize, 0,      const_cast<void*>(block), 0, "StackedAllocator", __LINE__, "", -1,
                           nullptr,          nullptr};
  return Send(request) ? static_cast<std::uint32_t>(request.size) : 0;
}

AllocatorLayer* AllocatorStack::Push(const AllocatorLayer& layerTemplate) {
  // Packing moves slots of the records below, so a layer never goes on top of the shared lazy template.
  if (Top() == &LazyInitAllocatorLayer) Build();
  if (Top() == &LazyInitAllocatorLayer || IsShutDown()) return nullptr;
  return layers_.Push(layerTemplate);
}

void AllocatorStack::Shutdown() {
  if (IsShutDown()) return;
  if (Top() == &LazyInitAllocatorLayer) {  // never built: nothing to shut down
    layers_.SetTop(nullptr);
    return;
  }
  AllocatorRequest request{OperationShutdown, 0, nullptr, 0, nullptr, 0, nullptr, -1, nullptr, nullptr};
  Send(request);
  layers_.Release();
}

}  // namespace Kestrune::Memory
