// Thread-local slots of the core: each slot holds one value per thread and may name a destructor. A
// value that is not null when its thread ends is destroyed exactly once, after the thread's last use of
// it: for a thread the module started, right after its procedure returns; for any other thread, when it
// ends; for the main thread, at module shutdown. Setting a new value does not destroy the old one.
//
// Thread safety: every function may be called from any thread; a slot is allocated once, by whichever
// thread comes first.
#pragma once

#include <atomic>
#include <cstdint>

namespace Kestrune::ThreadLocalStorage {

using SlotDestructor = void (*)(void* value);
using ValueFactory = void* (*)(void* argument);

// At most this many slots exist in the process.
constexpr int MaxSlots = 128;

// A slot descriptor. REQUIRES: it lives as long as the process (a zero-initialised global): once
// allocated it stays in the process-wide slot list. The system's slot index is stored complemented, so
// that zero means "not allocated".
struct ThreadLocalSlot {
  std::atomic<std::uint32_t> complementedIndex{0};
  SlotDestructor destructor = nullptr;
};

// Allocates the slot with `destructor` (may be null); true at once when it is already allocated. False
// (slot left unallocated, last error set) when the system or the slot list is out of slots.
bool AllocateSlot(ThreadLocalSlot* slot, SlotDestructor destructor);
bool IsSlotAllocated(const ThreadLocalSlot* slot);
// Sets the calling thread's value. False when the slot is not allocated or the system refused.
bool SetValue(void* value, ThreadLocalSlot* slot);
// The calling thread's value; null for an unallocated slot.
void* GetValue(const ThreadLocalSlot* slot);
// The calling thread's value; when it is null, allocates the slot (with `destructor`) as needed, stores
// factory(factoryArgument) and returns it. Null when the slot cannot be allocated, the factory returns
// null, or the value cannot be stored (it is then destroyed).
void* GetOrCreateValue(ThreadLocalSlot* slot, ValueFactory factory, void* factoryArgument, SlotDestructor destructor);

// Destroys and clears every value of the calling thread that has a destructor, slot by slot.
void RunSlotDestructors();
// The shutdown of module "Kestrune::ThreadLocalStorage": runs the calling thread's destructors (at
// process end, the main thread's, whose ending runs none). Values of other threads are left to those
// threads' own ends: they may still be using them.
void RunAllExitCallbacks();

}  // namespace Kestrune::ThreadLocalStorage
