// Thread-local slots over the platform's thread-local keys (ThreadPlatform.h). Each key carries the
// slot's destructor, so the system destroys a thread's remaining values when any thread ends, whoever
// started it. Threads the module started and the main thread at shutdown destroy theirs earlier with
// RunSlotDestructors, which clears each value before destroying it so that the system finds nothing
// left: every value is destroyed once.
#include "Source/System/Thread/ThreadLocalStorage.h"

#include "Source/System/Debug/ErrorRecord.h"
#include "Source/System/Module/ModuleRegistry.h"
#include "Source/System/Thread/ThreadPlatform.h"

#include <cstring>
#include <mutex>

namespace Kestrune::ThreadLocalStorage {
namespace {

std::mutex slotListLock;  // guards the slot list and slot allocation
ThreadLocalSlot* slotList[MaxSlots];
int slotCount = 0;

std::uint32_t KeyOf(std::uint32_t complementedIndex) { return ~complementedIndex; }

bool Fail(Debug::ErrorCode code, const char* method, const char* reason) {
  return Debug::Fail(code, Debug::FacilityGeneral, "ThreadLocalStorage %s - %s", method, reason);
}

constexpr char ThreadLocalStorageModule[] = "Kestrune::ThreadLocalStorage";

// Registers module "Kestrune::ThreadLocalStorage" and holds one use of it until static destruction.
struct ThreadLocalStorageModuleRegistration : Using::ScopedUse {
  ThreadLocalStorageModuleRegistration() : ScopedUse(ThreadLocalStorageModule) {
    Using::SetModuleShutdown(ThreadLocalStorageModule, &RunAllExitCallbacks);
    for (const char* used : {"Kestrune::Memory", "Kestrune::Thread"})
      Using::AddModuleDependency(ThreadLocalStorageModule, used);
  }
} threadLocalStorageModuleRegistration;

}  // namespace

bool AllocateSlot(ThreadLocalSlot* slot, SlotDestructor destructor) {
  std::lock_guard<std::mutex> hold(slotListLock);
  if (IsSlotAllocated(slot)) return true;
  if (slotCount == MaxSlots) return Fail(Debug::ErrorTryAgain, "AllocateSlot", "all slots are in use");
  std::uint32_t key;
  Thread::Platform::Outcome created = Thread::Platform::CreateKey(destructor, &key);
  if (!created.Succeeded()) return Fail(created.code, "AllocateSlot", created.reason);
  slot->destructor = destructor;
  slot->complementedIndex.store(~key, std::memory_order_release);
  slotList[slotCount++] = slot;
  return true;
}

bool IsSlotAllocated(const ThreadLocalSlot* slot) {
  return slot->complementedIndex.load(std::memory_order_acquire) != 0;
}

bool SetValue(void* value, ThreadLocalSlot* slot) {
  std::uint32_t complementedIndex = slot->complementedIndex.load(std::memory_order_acquire);
  if (complementedIndex == 0) return Fail(Debug::ErrorInvalidParameter, "SetValue", "slot not allocated");
  Thread::Platform::Outcome set = Thread::Platform::SetKeyValue(KeyOf(complementedIndex), value);
  return set.Succeeded() || Fail(set.code, "SetValue", set.reason);
}

void* GetValue(const ThreadLocalSlot* slot) {
  std::uint32_t complementedIndex = slot->complementedIndex.load(std::memory_order_acquire);
  return complementedIndex != 0 ? Thread::Platform::GetKeyValue(KeyOf(complementedIndex)) : nullptr;
}

void* GetOrCreateValue(ThreadLocalSlot* slot, ValueFactory factory, void* factoryArgument, SlotDestructor destructor) {
  if (void* value = GetValue(slot)) return value;
  if (!AllocateSlot(slot, destructor)) return nullptr;
  void* value = factory(factoryArgument);
  if (value == nullptr || SetValue(value, slot)) return value;
  if (destructor != nullptr) destructor(value);
  return nullptr;
}

void RunSlotDestructors() {
  // Destructors run outside the lock: one may wait for another thread that is ending and needs the lock.
  ThreadLocalSlot* slots[MaxSlots];
  int count;
  {
    std::lock_guard<std::mutex> hold(slotListLock);
    count = slotCount;
    std::memcpy(slots, slotList, sizeof(ThreadLocalSlot*) * count);
  }
  for (int index = 0; index < count; ++index) {
    ThreadLocalSlot* slot = slots[index];
    if (slot->destructor == nullptr) continue;
    void* value = GetValue(slot);
    if (value == nullptr) continue;
    Thread::Platform::SetKeyValue(KeyOf(slot->complementedIndex.load(std::memory_order_acquire)), nullptr);
    slot->destructor(value);
  }
}

void RunAllExitCallbacks() { RunSlotDestructors(); }

}  // namespace Kestrune::ThreadLocalStorage
