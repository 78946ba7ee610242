// Thread-local slots over pthread keys. Each key carries the slot's destructor, so the system destroys a
// thread's remaining values when any thread ends, whoever started it. Threads the module started and the
// main thread at shutdown destroy theirs earlier with RunSlotDestructors, which clears each value before
// destroying it so that the system finds nothing left: every value is destroyed once.
#include "Source/System/Thread/ThreadLocalStorage.h"

#include "Source/System/Module/ModuleRegistry.h"
#include "Source/System/Thread/ReportFailure.h"

#include <pthread.h>

#include <cerrno>
#include <cstring>
#include <mutex>

namespace Kestrune::ThreadLocalStorage {
namespace {

static_assert(sizeof(pthread_key_t) == sizeof(std::uint32_t));

std::mutex slotListLock;  // guards the slot list and slot allocation
ThreadLocalSlot* slotList[MaxSlots];
int slotCount = 0;

pthread_key_t KeyOf(std::uint32_t complementedIndex) { return static_cast<pthread_key_t>(~complementedIndex); }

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
  if (slotCount == MaxSlots)
    return Thread::ReportFailure(EAGAIN, "ThreadLocalStorage AllocateSlot - all %d slots are in use", MaxSlots);
  pthread_key_t key;
  int error = pthread_key_create(&key, destructor);
  if (error != 0) return Thread::ReportFailure(error, "ThreadLocalStorage AllocateSlot - %s", std::strerror(error));
  slot->destructor = destructor;
  slot->complementedIndex.store(~static_cast<std::uint32_t>(key), std::memory_order_release);
  slotList[slotCount++] = slot;
  return true;
}

bool IsSlotAllocated(const ThreadLocalSlot* slot) {
  return slot->complementedIndex.load(std::memory_order_acquire) != 0;
}

bool SetValue(void* value, ThreadLocalSlot* slot) {
  std::uint32_t complementedIndex = slot->complementedIndex.load(std::memory_order_acquire);
  if (complementedIndex == 0) return Thread::ReportFailure(EINVAL, "ThreadLocalStorage SetValue - slot not allocated");
  int error = pthread_setspecific(KeyOf(complementedIndex), value);
  if (error != 0) return Thread::ReportFailure(error, "ThreadLocalStorage SetValue - %s", std::strerror(error));
  return true;
}

void* GetValue(const ThreadLocalSlot* slot) {
  std::uint32_t complementedIndex = slot->complementedIndex.load(std::memory_order_acquire);
  return complementedIndex != 0 ? pthread_getspecific(KeyOf(complementedIndex)) : nullptr;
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
    pthread_setspecific(KeyOf(slot->complementedIndex.load(std::memory_order_acquire)), nullptr);
    slot->destructor(value);
  }
}

void RunAllExitCallbacks() { RunSlotDestructors(); }

}  // namespace Kestrune::ThreadLocalStorage
