// Threads over the platform's system threads (ThreadPlatform.h). A ThreadRecord's handle owns the system
// thread: the first waiter joins it, and the last reference detaches it when nobody did, so any number of
// threads may wait for one thread.
#include "Source/System/Thread/Thread.h"

#include "Source/System/Debug/ErrorRecord.h"
#include "Source/System/Module/ModuleRegistry.h"
#include "Source/System/Thread/ThreadLocalStorage.h"
#include "Source/System/Thread/ThreadPlatform.h"
#include "Source/System/Thread/internal/ThreadPool.h"
#include "Source/System/Time/SystemInfo.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <set>

namespace Kestrune::Thread {

// Allocated by CreateThread for each thread it starts and deleted with the record's last
// reference, so a waiter must hold a reference for as long as it uses the lock in here.
struct SystemThread {
  Platform::SystemThreadHandle* handle = nullptr;
  std::mutex joinLock;  // serialises waiters: only one may join
  bool joined = false;
};

namespace {

OnceFlag moduleOnce;
// Each thread's own record (for a pool worker, its worker thread's record).
ThreadLocalStorage::ThreadLocalSlot recordSlot;
// The module's own reference to the start-up thread's record; null when it could not be allocated
// and again after shutdown.
ThreadRecord* mainRecord = nullptr;

std::mutex registryLock;
std::set<ThreadRecord*>* registry = nullptr;  // created by the first registration, freed by the last removal

bool Fail(Debug::ErrorCode code, const char* method, const char* what, const char* reason) {
  return Debug::Fail(code, Debug::FacilityGeneral, "Thread %s - %s: %s", method, what, reason);
}
bool Fail(const Platform::Outcome& outcome, const char* method, const char* what) {
  return Fail(outcome.code, method, what, outcome.reason);
}

void RegisterThread(ThreadRecord* record) {
  std::lock_guard<std::mutex> hold(registryLock);
  if (registry == nullptr) registry = new std::set<ThreadRecord*>;
  registry->insert(record);
}

// Places the record and its name in one block, because Name() reads the bytes right behind the
// record. The name "io" adds 3 bytes, its terminator included. The caller's string is copied and
// need not outlive the call.
ThreadRecord* CreateRecord(ThreadProcedure procedure, void* argument, const char* name, std::int32_t references,
                           std::int32_t runState) {
  if (name == nullptr) name = "";
  std::size_t nameSize = std::strlen(name) + 1;
  void* block = ::operator new(sizeof(ThreadRecord) + nameSize, std::nothrow);
  if (block == nullptr) return nullptr;
  auto* record =
      new (block) ThreadRecord{nullptr, {0}, {0, 0}, argument, procedure, {runState}, {references}, 0, nullptr};
  std::memcpy(static_cast<char*>(block) + sizeof(ThreadRecord), name, nameSize);
  RegisterThread(record);
  return record;
}

// Frees the record whatever its reference count says. It leaves the registry first, so the
// registry holds no pointer to freed memory. The destructor is called by hand because the record
// was built with placement new in a raw block.
void FreeRecord(ThreadRecord* record) {
  UnregisterThread(record);
  record->~ThreadRecord();
  ::operator delete(record);
}

// Runs when the last reference goes. A joined thread has nothing left to give back, while one
// nobody joined is detached so that the system reclaims it when it ends. Null is normal for the
// main thread and pooled work.
void CloseSystemThread(SystemThread* thread) {
  if (thread == nullptr) return;
  if (!thread->joined) Platform::DetachThread(thread->handle);
  delete thread;
}

// The first waiter joins while holding the lock; later ones block on it, then find the thread
// joined and succeed without a second join. A failed join leaves the mark unset, so the next
// waiter tries again and the last release still detaches.
bool JoinSystemThread(SystemThread* thread, const char* name) {
  std::lock_guard<std::mutex> hold(thread->joinLock);
  if (thread->joined) return true;
  Platform::Outcome joined = Platform::JoinThread(thread->handle);
  if (!joined.Succeeded()) return Fail(joined, "WaitForThread", name);
  thread->joined = true;
  return true;
}

// The routine of every system thread the module starts.
void ThreadStartTrampoline(void* started) {
  auto* record = static_cast<ThreadRecord*>(started);
  // Set before the procedure runs, so that GetCurrentThreadRecord works inside it.
  ThreadLocalStorage::SetValue(record, &recordSlot);
  if (record->Name()[0] != '\0') Platform::SetCurrentThreadName(record->Name());
  // First half of a handshake with CreateThread, which sleeps until the id is non-zero. This
  // thread then sleeps in turn until the creator moves the run state on from ThreadCreated.
  record->threadId.store(GetCurrentThreadId());
  record->threadId.notify_all();
  // The creator releases the thread once the record is complete.
  while (record->runState.load() == ThreadCreated) record->runState.wait(ThreadCreated);

  // Stored before the state becomes ThreadFinished, so a thread that sees that state can read the
  // result.
  record->result = record->procedure(record->argument);

  // The destructors run while the slot still names this record, so they can ask for the current
  // thread's record. The slot is cleared before the release below, which may free the record.
  ThreadLocalStorage::RunSlotDestructors();
  ThreadLocalStorage::SetValue(nullptr, &recordSlot);
  record->runState.store(ThreadFinished);
  // Gives up the thread's own reference. When the creator has already released its own, this is
  // the last one, and the thread detaches itself here.
  ReleaseThread(record);
}

// 0 stands both for a null record and for a thread whose id is not yet known, so callers need a
// single test.
std::uint32_t KnownThreadId(const ThreadRecord* record) { return record != nullptr ? record->threadId.load() : 0; }

constexpr char ThreadModule[] = "Kestrune::Thread";

// Registers module "Kestrune::Thread" and holds one use of it until static destruction. Initialising
// here makes the start-up thread the main thread.
struct ThreadModuleRegistration : Using::ScopedUse {
  ThreadModuleRegistration() : ScopedUse(ThreadModule) {
    Using::SetModuleShutdown(ThreadModule, &ShutdownThreadModule);
    Using::AddModuleDependency(ThreadModule, "Kestrune::Memory");
    InitializeThreadModule();
  }
} threadModuleRegistration;

}  // namespace

void InitializeThreadModule() {
  RunOnce(&moduleOnce, [] {
    ThreadLocalStorage::AllocateSlot(&recordSlot, nullptr);
    // One reference is enough here: this thread does not pass through ThreadStartTrampoline, which
    // would drop a second. It is already running, so its state skips ThreadCreated.
    mainRecord = CreateRecord(nullptr, nullptr, "", 1, ThreadRunning);
    if (mainRecord == nullptr) return;
    mainRecord->threadId.store(GetCurrentThreadId());
    ThreadLocalStorage::SetValue(mainRecord, &recordSlot);
  });
}

void ShutdownThreadModule() {
  if (mainRecord != nullptr) {
    ThreadLocalStorage::RunSlotDestructors();
    // Shutdown may run on a thread other than the main one; that thread's slot then holds
    // something else and is left alone.
    if (ThreadLocalStorage::GetValue(&recordSlot) == mainRecord) ThreadLocalStorage::SetValue(nullptr, &recordSlot);
    ReleaseThread(mainRecord);
    mainRecord = nullptr;
  }
  DestroyDefaultThreadPool();
}

ThreadRecord* NewThreadRecord(ThreadProcedure procedure, void* argument, const char* name) {
  InitializeThreadModule();
  return CreateRecord(procedure, argument, name, 2, ThreadCreated);
}

bool CreateThread(ThreadProcedure procedure, void* argument, ThreadRecord** record, const char* name,
                  std::uint32_t flags, std::size_t stackSize) {
  *record = nullptr;
  if (name == nullptr) name = "";
  if (flags != 0) return Fail(Debug::ErrorInvalidParameter, "CreateThread", name, "unknown flags");

  ThreadRecord* created = NewThreadRecord(procedure, argument, name);
  SystemThread* thread = created != nullptr ? new (std::nothrow) SystemThread : nullptr;
  // Covers both failed allocations: the record may exist without its handle, and then it must be
  // freed here.
  if (thread == nullptr) {
    if (created != nullptr) FreeRecord(created);
    return Fail(Debug::ErrorNotEnoughMemory, "CreateThread", name, "out of memory");
  }
  created->handle = thread;

  // A request of 65536 bytes is raised to 1048576, while 0 is passed on unchanged and means the
  // default.
  std::size_t stack = stackSize != 0 ? std::max(stackSize, MinimumStackSize) : 0;
  Platform::Outcome started = Platform::StartThread(&ThreadStartTrampoline, created, stack, &thread->handle);
  // No thread ran, so nobody will drop the thread's reference. Both objects are therefore freed
  // directly: ReleaseThread would only lower the count from 2 to 1 and leave the record allocated.
  if (!started.Succeeded()) {
    delete thread;
    FreeRecord(created);
    return Fail(started, "CreateThread", name);
  }

  // The record is complete once the thread has told its id; then it may run.
  while (created->threadId.load() == 0) created->threadId.wait(0);
  // Second half of the handshake: the procedure starts only after this store, when the handle and
  // the thread id are both in place.
  created->runState.store(ThreadRunning);
  created->runState.notify_all();
  *record = created;
  return true;
}

bool CreateDetachedThread(ThreadProcedure procedure, void* argument, const char* name) {
  ThreadRecord* record;
  if (!CreateThread(procedure, argument, &record, name)) return false;
  // The thread's own reference keeps the record alive until its procedure has returned.
  ReleaseThread(record);
  return true;
}

void ReleaseThread(ThreadRecord* record) {
  // Only the caller that takes the count from 1 to 0 goes on, so the clean-up happens once even
  // when several threads release together.
  if (record == nullptr || AtomicDecrement(&record->referenceCount) != 0) return;
  CloseSystemThread(record->handle);
  FreeRecord(record);
}

void UnregisterThread(ThreadRecord* record) {
  std::lock_guard<std::mutex> hold(registryLock);
  if (registry == nullptr) return;
  // Erasing a record that is not in the set changes nothing, so unregistering twice does no harm.
  registry->erase(record);
  if (!registry->empty()) return;
  delete registry;
  registry = nullptr;
}

std::size_t GetRegisteredThreadCount() {
  std::lock_guard<std::mutex> hold(registryLock);
  return registry != nullptr ? registry->size() : 0;
}

bool WaitForThread(ThreadRecord* record) {
  if (record == nullptr) return true;
  // Only an unfinished record is refused as waiting for itself, since its state could not change
  // while its own thread is blocked here.
  const bool finished = record->runState.load() == ThreadFinished;
  if (!finished && record->threadId.load() == GetCurrentThreadId())
    return Fail(Debug::ErrorWouldDeadlock, "WaitForThread", record->Name(), "a thread cannot wait for itself");
  // A system thread whose procedure has returned still runs its thread_local destructors, which may free
  // through modules the waiter is about to shut down: it has ended only once joined.
  if (record->handle != nullptr) return JoinSystemThread(record->handle, record->Name());
  if (finished) return true;
  if (record->poolWorker != nullptr) {
    // The atomic wait sleeps while the state still equals the value just read. The loop is needed
    // because a change from created to running also ends the wait.
    for (std::int32_t state; (state = record->runState.load()) != ThreadFinished;) record->runState.wait(state);
    return true;
  }
  // Reached by an unfinished record with neither a system thread nor a pool worker, such as the
  // main thread's when another thread waits for it. Waiting would have no end, so the call fails
  // instead.
  return Fail(Debug::ErrorInvalidParameter, "WaitForThread", record->Name(), "no thread runs this record");
}

bool IsThreadRunning(const ThreadRecord* record) {
  if (record == nullptr) return false;
  std::int32_t state = record->runState.load();
  return state == ThreadCreated || state == ThreadRunning;
}

ThreadRecord* GetCurrentThreadRecord() {
  InitializeThreadModule();
  auto* record = static_cast<ThreadRecord*>(ThreadLocalStorage::GetValue(&recordSlot));
  // A pool worker's slot holds the worker's own record, so the record of its current work is
  // looked up through the worker.
  if (record != nullptr && record->poolWorker != nullptr) return record->poolWorker->work;
  return record;
}

std::uint32_t GetCurrentThreadId() { return Platform::CurrentThreadId(); }

bool SetPriority(ThreadRecord* record, std::int32_t level) {
  std::uint32_t threadId = KnownThreadId(record);
  if (level < PriorityIdle || level > PriorityTimeCritical || threadId == 0)
    return Debug::Fail(Debug::ErrorInvalidParameter, Debug::FacilityGeneral, "Thread SetPriority - level %d", level);
  Platform::Outcome set = Platform::SetThreadPriority(threadId, level);
  // The name can be read without a null check, because a non-zero thread id implies a record.
  return set.Succeeded() || Fail(set, "SetPriority", record->Name());
}

bool GetPriority(ThreadRecord* record, std::int32_t* level) {
  std::uint32_t threadId = KnownThreadId(record);
  return threadId != 0 && Platform::GetThreadPriority(threadId, level);
}

std::int32_t GetProcessorCount() {
  std::uint32_t count = System::GetLogicalProcessorCount();
  auto limit = static_cast<std::uint32_t>(Platform::AffinityProcessorLimit());
  // Keeps the count from 1 up to what an affinity can express: a reported 0 becomes 1, and 8
  // processors with a limit of 4 give 4.
  return static_cast<std::int32_t>(std::clamp(count, 1u, limit));
}

bool IsValidAffinity(ThreadAffinity affinity) {
  if (affinity.mode == AffinityAllProcessors) return true;
  // The index matters in this mode alone; with all processors chosen it is ignored. On a machine
  // with 4 processors, 3 is accepted and 4 is not.
  return affinity.mode == AffinityOneProcessor && affinity.processorIndex >= 0 &&
         affinity.processorIndex < GetProcessorCount();
}

bool SetAffinity(ThreadAffinity affinity, ThreadRecord* record) {
  std::uint32_t threadId = KnownThreadId(record);
  if (!IsValidAffinity(affinity) || threadId == 0)
    return Debug::Fail(Debug::ErrorInvalidParameter, Debug::FacilityGeneral,
                       "Thread SetAffinity - mode %d, processor %d", affinity.mode, affinity.processorIndex);
  bool one = affinity.mode == AffinityOneProcessor;
  // The choice is passed as a first processor and a count: processor 3 alone becomes 3 and 1, all
  // of 8 processors become 0 and 8.
  Platform::Outcome bound =
      Platform::BindThread(threadId, one ? affinity.processorIndex : 0, one ? 1 : GetProcessorCount());
  if (!bound.Succeeded()) return Fail(bound, "SetAffinity", record->Name());
  // Stored only after the system accepted the binding, so a refused request leaves the previous
  // value in the record.
  record->affinity = affinity;
  return true;
}

bool Sleep(std::uint32_t milliseconds) {
  Platform::SleepMilliseconds(milliseconds);
  return true;
}

}  // namespace Kestrune::Thread
