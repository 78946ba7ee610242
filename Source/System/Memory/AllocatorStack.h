// The allocator stack: every heap block of the program is obtained and released through one chain of
// allocator layers. A caller fills an AllocatorRequest (operation code first) and sends it to the top
// layer; each layer does its share and forwards the request to the layer below. It is an instance of
// the generic layer stack (System/Layer/LayerStack.h).
//
// A stack starts out holding only the lazy layer; the first request of any kind builds its layers (the
// standard ones, from the top: locking, debug fill, size header, C heap) and is then served by them.
// Stacks are constant-initialised, so the process stack serves requests made before any dynamic
// initialiser runs. After shutdown a stack still releases its blocks, using the size-header layout.
//
// Thread safety: requests may be sent from any thread; once the stack is built every request runs under
// the stack's recursive lock. First requests of several threads at once build the stack once: the others
// wait for that build and are served by it. Push() and Shutdown() REQUIRE a single thread: the program's
// shutdown comes from static destruction.
#pragma once

#include "Source/System/Layer/LayerStack.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>

namespace Kestrune::Memory {

class AllocatorStack;

// Operation codes, the first word of every request.
enum AllocatorOperation : std::uint32_t {
  OperationAllocate = 8,
  OperationGetSize = 12,
  OperationFree = 16,
  OperationReallocate = 20,
  OperationShutdown = 24,
};

// Request flags; other bits travel down the stack without effect.
enum AllocatorFlags : std::uint32_t {
  ZeroFlag = 0x1,             // new memory is zeroed (wins over DebugFillFlag)
  DebugFillFlag = 0x4,        // new memory is filled with NewMemoryFill, freed memory with FreedMemoryFill
  GlobalOperatorFlag = 0x80,  // the request comes from the global operators new and delete
};
constexpr unsigned char NewMemoryFill = 0xDD;
constexpr unsigned char FreedMemoryFill = 0xBB;

// GetSize's answer when no layer knows the block's size.
constexpr std::uint64_t SizeNotAvailable = ~std::uint64_t{0};

struct AllocatorRequest {
  std::uint32_t operation;  // AllocatorOperation
  std::uint64_t size;       // in: Allocate, Reallocate; out: GetSize (SizeNotAvailable when unknown)
  void* pointer;            // out: Allocate, Reallocate; in: GetSize, Free, Reallocate
  std::uint32_t flags;      // AllocatorFlags
  const char* file;         // caller's source unit
  std::int32_t line;        // caller's source line
  const char* name;         // short name of the allocation, often empty
  std::int64_t oldSize;     // out: Free, Reallocate; -1 when no size is available
  void* oldPointer;         // out: Reallocate
  AllocatorStack* stack;    // the stack the request was sent to (set by AllocatorStack::Send)
};

// One layer record: five operation slots in the order Allocate, GetSize, Free, Reallocate, Shutdown.
// A handler is called with the record it was reached through, which after packing may be the record of
// a layer above its own: handlers use it only to forward (Layer::Forward).
using AllocatorLayer = Layer::LayerRecord<AllocatorRequest, 5>;

// Every block handed out by the standard layers starts this many bytes behind the address malloc gave:
// the header holds the size the caller asked for and keeps malloc's alignment.
constexpr std::size_t SizeHeaderBytes = alignof(std::max_align_t);
// Largest block the size header can describe.
constexpr std::uint64_t MaxBlockSize = 0xFFFFFFFFu;

// Templates of the standard layers (a template's identity points to itself).
extern const AllocatorLayer LazyInitAllocatorLayer;    // every slot builds the stack, then serves the request
extern const AllocatorLayer CrtAllocatorLayer;         // malloc, free, realloc; knows no sizes
extern const AllocatorLayer SizeHeaderAllocatorLayer;  // the size header in front of every block
extern const AllocatorLayer DebugFillAllocatorLayer;   // zero and debug fills (flags 1 and 4)
extern const AllocatorLayer LockingAllocatorLayer;     // the stack's recursive lock around every request

// The recursive lock of one stack. It is a word of its own, ready without any set-up, so a
// constant-initialised stack needs no dynamic initialiser. Its holders keep it for one trip down the
// layers, a fraction of a microsecond: a thread that finds it taken spins on it a little before it
// sleeps, so threads that allocate side by side seldom go to sleep and wake each other for it (a sleep
// and a wake are two system calls and a switch each way). Meets BasicLockable.
class AllocatorLock {
 public:
  // Times a thread looks at a taken lock before it sleeps: a few microseconds.
  static constexpr int SpinsBeforeSleep = 200;

  constexpr AllocatorLock() = default;
  AllocatorLock(const AllocatorLock&) = delete;
  AllocatorLock& operator=(const AllocatorLock&) = delete;

  void lock();
  void unlock();
  // Leaves the lock free, as it was made (the stack's shutdown). REQUIRES: no thread holds it.
  void Destroy();

 private:
  enum State : std::uint32_t { Free = 0, Held = 1, HeldWithSleepers = 2 };
  // Takes the word for the calling thread, spinning and then sleeping while another thread has it.
  void Acquire();

  std::atomic<std::uint32_t> state_{Free};
  std::atomic<const void*> owner_{nullptr};  // the holder's mark
  std::uint32_t depth_ = 0;                  // written only by the owner
};

// The layers a stack is built from, bottom first: the C heap at the bottom, the lock on top.
inline constexpr const AllocatorLayer* StandardAllocatorLayers[] = {&CrtAllocatorLayer, &SizeHeaderAllocatorLayer,
                                                                    &DebugFillAllocatorLayer, &LockingAllocatorLayer};

// One allocator stack. Its destructor does nothing: Shutdown() releases the layer records, and the
// process stack, never destroyed, serves until the module registry shuts it down at exit.
class AllocatorStack {
 public:
  using FirstBuildRoutine = void (*)();

  // `layers` (bottom first, kept by reference) are pushed by the first request; a composition must
  // start with the C heap and size-header layers, whose block layout Free relies on after shutdown.
  // `onFirstBuild` runs once, right after the first request built the stack.
  constexpr explicit AllocatorStack(std::span<const AllocatorLayer* const> layers = StandardAllocatorLayers,
                                    FirstBuildRoutine onFirstBuild = nullptr)
      : layers_(const_cast<AllocatorLayer*>(&LazyInitAllocatorLayer)),
        buildLayers_(layers),
        onFirstBuild_(onFirstBuild) {}
  AllocatorStack(const AllocatorStack&) = delete;
  AllocatorStack& operator=(const AllocatorStack&) = delete;

  // Sets request.stack and sends the request to the top layer. False when the stack is shut down or a
  // layer failed.
  bool Send(AllocatorRequest& request);

  // A block of `size` bytes, or null when a layer failed, size exceeds MaxBlockSize or the stack is
  // shut down.
  void* Allocate(std::size_t size, std::uint32_t flags, const char* file, std::int32_t line, const char* name);

  // Allocate that keeps working after Shutdown(): the block then comes straight from the C heap in the
  // standard block layout, so destructors running after shutdown (the run-time library's teardown among
  // them) can still allocate, and Free() releases the block correctly. Null when memory ran out.
  void* AllocateAnyTime(std::size_t size, std::uint32_t flags, const char* file, std::int32_t line, const char* name);

  // Frees a block of this stack; null sends nothing. After Shutdown() the block is still released
  // through the standard block layout.
  void Free(void* block, std::uint32_t flags, const char* file, std::int32_t line, const char* name);

  // Resizes a block (null: a new one). Returns the block, or null when the layers failed or the stack is
  // shut down; the old block then stays allocated.
  void* Reallocate(void* block, std::size_t size, std::uint32_t flags, const char* file, std::int32_t line,
                   const char* name);

  // The size the block was asked for; 0 for null or when the stack is shut down.
  std::uint32_t GetBlockSize(const void* block);

  // Pushes a heap copy of `layerTemplate` (building the stack first if it is still lazy) and returns the
  // new top; null when the stack is shut down or the copy could not be allocated.
  AllocatorLayer* Push(const AllocatorLayer& layerTemplate);

  // Sends the shutdown request, then frees every layer record (a stack that was never built has none).
  // Later requests get the results described above; the stack is never rebuilt. Calling it again does
  // nothing.
  void Shutdown();

  AllocatorLayer* Top() const { return layers_.Top(); }
  bool IsShutDown() const { return layers_.Empty(); }
  AllocatorLock& Lock() { return lock_; }

  // The lazy layer's work: pushes the build layers and runs the first-build routine. False, doing
  // nothing, unless the stack is still lazy; on failure the stack stays lazy and the next request tries
  // again. Safe from several threads at once: one builds, the others wait for it and return false.
  bool Build();

 private:
  Layer::LayerStack<AllocatorLayer> layers_;
  std::span<const AllocatorLayer* const> buildLayers_;
  FirstBuildRoutine onFirstBuild_;
  std::mutex buildLock_;  // held while the lazy stack is built
  AllocatorLock lock_;
};

}  // namespace Kestrune::Memory
