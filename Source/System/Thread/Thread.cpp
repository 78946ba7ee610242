// Threads over POSIX threads. A ThreadRecord's handle owns the pthread: the first waiter joins it, and
// the last reference detaches it when nobody did, so any number of threads may wait for one thread.
#include "Source/System/Thread/Thread.h"

#include "Source/System/Debug/ErrorRecord.h"
#include "Source/System/Module/ModuleRegistry.h"
#include "Source/System/Thread/ReportFailure.h"
#include "Source/System/Thread/ThreadLocalStorage.h"
#include "Source/System/Thread/ThreadPool.h"
#include "Source/System/Time/SystemInfo.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <set>
#include <thread>

namespace Kestrune::Thread {

struct SystemThread {
  pthread_t thread;
  std::mutex joinLock;  // serialises waiters: only one may join
  bool joined = false;
};

namespace {

OnceFlag moduleOnce;
// Each thread's own record (for a pool worker, its worker thread's record).
ThreadLocalStorage::ThreadLocalSlot recordSlot;
ThreadRecord* mainRecord = nullptr;

std::mutex registryLock;
std::set<ThreadRecord*>* registry = nullptr;  // created by the first registration, freed by the last removal

// The system's nice value of each ThreadPriority level.
constexpr int NiceOfLevel[] = {19, 10, 5, 0, -5, -10, -20};
constexpr std::int32_t LevelCount = sizeof NiceOfLevel / sizeof NiceOfLevel[0];

void RegisterThread(ThreadRecord* record) {
  std::lock_guard<std::mutex> hold(registryLock);
  if (registry == nullptr) registry = new std::set<ThreadRecord*>;
  registry->insert(record);
}

ThreadRecord* CreateRecord(ThreadProcedure procedure, void* argument, const char* name, std::int32_t references,
                           std::int32_t runState) {
  if (name == nullptr) name = "";
  std::size_t nameSize = std::strlen(name) + 1;
  void* block = ::operator new(sizeof(ThreadRecord) + nameSize, std::nothrow);
  if (block == nullptr) return nullptr;
  auto* record = new (block) ThreadRecord{nullptr, {0}, {0, 0}, argument, procedure, {runState}, {references}, 0, nullptr};
  std::memcpy(static_cast<char*>(block) + sizeof(ThreadRecord), name, nameSize);
  RegisterThread(record);
  return record;
}

void FreeRecord(ThreadRecord* record) {
  UnregisterThread(record);
  record->~ThreadRecord();
  ::operator delete(record);
}

void CloseSystemThread(SystemThread* handle) {
  if (handle == nullptr) return;
  if (!handle->joined) pthread_detach(handle->thread);
  delete handle;
}

bool JoinSystemThread(SystemThread* handle) {
  std::lock_guard<std::mutex> hold(handle->joinLock);
  if (handle->joined) return true;
  int error = pthread_join(handle->thread, nullptr);
  if (error != 0) return ReportFailure(error, "Thread WaitForThread - %s", std::strerror(error));
  handle->joined = true;
  return true;
}

void SetSystemThreadName(const char* name) {
  if (name[0] == '\0') return;
  char systemName[16];  // the system keeps 15 bytes and the terminator
  std::snprintf(systemName, sizeof systemName, "%s", name);
  pthread_setname_np(pthread_self(), systemName);
}

// The procedure of every thread the module starts.
std::int32_t ThreadStartTrampoline(ThreadRecord* record) {
  ThreadLocalStorage::SetValue(record, &recordSlot);
  SetSystemThreadName(record->Name());
  record->threadId.store(GetCurrentThreadId());
  record->threadId.notify_all();
  // The creator releases the thread once the record is complete.
  while (record->runState.load() == ThreadCreated) record->runState.wait(ThreadCreated);

  std::int32_t result = record->procedure(record->argument);
  record->result = result;

  ThreadLocalStorage::RunSlotDestructors();
  ThreadLocalStorage::SetValue(nullptr, &recordSlot);
  record->runState.store(ThreadFinished);
  ReleaseThread(record);
  return result;
}

void* StartRoutine(void* record) {
  std::intptr_t result = ThreadStartTrampoline(static_cast<ThreadRecord*>(record));
  return reinterpret_cast<void*>(result);
}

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

bool ReportFailure(std::int32_t code, const char* format, ...) {
  char message[Debug::MaxErrorText + 1];
  va_list arguments;
  va_start(arguments, format);
  std::vsnprintf(message, sizeof message, format, arguments);
  va_end(arguments);
  Debug::SetLastErrorCode(code);
  Debug::PushError(message, code, 0);
  return false;
}

void InitializeThreadModule() {
  RunOnce(&moduleOnce, [] {
    ThreadLocalStorage::AllocateSlot(&recordSlot, nullptr);
    mainRecord = CreateRecord(nullptr, nullptr, "", 1, ThreadRunning);
    if (mainRecord == nullptr) return;
    mainRecord->threadId.store(GetCurrentThreadId());
    ThreadLocalStorage::SetValue(mainRecord, &recordSlot);
  });
}

void ShutdownThreadModule() {
  if (mainRecord != nullptr) {
    ThreadLocalStorage::RunSlotDestructors();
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
  if (flags != 0) return ReportFailure(EINVAL, "Thread CreateThread - %s: unknown flags 0x%x", name, flags);

  ThreadRecord* created = NewThreadRecord(procedure, argument, name);
  SystemThread* handle = created != nullptr ? new (std::nothrow) SystemThread : nullptr;
  if (handle == nullptr) {
    if (created != nullptr) FreeRecord(created);
    return ReportFailure(ENOMEM, "Thread CreateThread - %s: out of memory", name);
  }
  created->handle = handle;

  pthread_attr_t attributes;
  int error = pthread_attr_init(&attributes);
  if (error == 0) {
    if (stackSize != 0) error = pthread_attr_setstacksize(&attributes, std::max(stackSize, MinimumStackSize));
    if (error == 0) error = pthread_create(&handle->thread, &attributes, StartRoutine, created);
    pthread_attr_destroy(&attributes);
  }
  if (error != 0) {
    delete handle;
    FreeRecord(created);
    return ReportFailure(error, "Thread CreateThread - %s: %s", name, std::strerror(error));
  }

  // The record is complete once the thread has told its id; then it may run.
  while (created->threadId.load() == 0) created->threadId.wait(0);
  created->runState.store(ThreadRunning);
  created->runState.notify_all();
  *record = created;
  return true;
}

bool CreateDetachedThread(ThreadProcedure procedure, void* argument, const char* name) {
  ThreadRecord* record;
  if (!CreateThread(procedure, argument, &record, name)) return false;
  ReleaseThread(record);
  return true;
}

void ReleaseThread(ThreadRecord* record) {
  if (record == nullptr || AtomicDecrement(&record->referenceCount) != 0) return;
  CloseSystemThread(record->handle);
  FreeRecord(record);
}

void UnregisterThread(ThreadRecord* record) {
  std::lock_guard<std::mutex> hold(registryLock);
  if (registry == nullptr) return;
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
  if (record == nullptr || record->runState.load() == ThreadFinished) return true;
  if (record->threadId.load() == GetCurrentThreadId())
    return ReportFailure(EDEADLK, "Thread WaitForThread - %s: a thread cannot wait for itself", record->Name());
  if (record->handle != nullptr) return JoinSystemThread(record->handle);
  if (record->poolWorker != nullptr) {
    for (std::int32_t state; (state = record->runState.load()) != ThreadFinished;) record->runState.wait(state);
    return true;
  }
  return ReportFailure(EINVAL, "Thread WaitForThread - %s: no thread runs this record", record->Name());
}

bool IsThreadRunning(const ThreadRecord* record) {
  if (record == nullptr) return false;
  std::int32_t state = record->runState.load();
  return state == ThreadCreated || state == ThreadRunning;
}

ThreadRecord* GetCurrentThreadRecord() {
  InitializeThreadModule();
  auto* record = static_cast<ThreadRecord*>(ThreadLocalStorage::GetValue(&recordSlot));
  if (record != nullptr && record->poolWorker != nullptr) return record->poolWorker->work;
  return record;
}

std::uint32_t GetCurrentThreadId() { return static_cast<std::uint32_t>(gettid()); }

bool SetPriority(ThreadRecord* record, std::int32_t level) {
  std::uint32_t threadId = KnownThreadId(record);
  if (level < 0 || level >= LevelCount || threadId == 0)
    return ReportFailure(EINVAL, "Thread SetPriority - level %d", level);
  if (setpriority(PRIO_PROCESS, threadId, NiceOfLevel[level]) != 0)
    return ReportFailure(errno, "Thread SetPriority - %s", std::strerror(errno));
  return true;
}

bool GetPriority(ThreadRecord* record, std::int32_t* level) {
  std::uint32_t threadId = KnownThreadId(record);
  if (threadId == 0) return false;
  errno = 0;
  int nice = getpriority(PRIO_PROCESS, threadId);
  if (nice == -1 && errno != 0) return false;
  for (std::int32_t candidate = 0; candidate < LevelCount; ++candidate) {
    if (NiceOfLevel[candidate] != nice) continue;
    *level = candidate;
    return true;
  }
  return false;
}

std::int32_t GetProcessorCount() {
  std::uint32_t count = System::GetLogicalProcessorCount();
  return static_cast<std::int32_t>(std::clamp(count, 1u, static_cast<std::uint32_t>(CPU_SETSIZE)));
}

bool IsValidAffinity(ThreadAffinity affinity) {
  if (affinity.mode == AffinityAllProcessors) return true;
  return affinity.mode == AffinityOneProcessor && affinity.processorIndex >= 0 &&
         affinity.processorIndex < GetProcessorCount();
}

bool SetAffinity(ThreadAffinity affinity, ThreadRecord* record) {
  std::uint32_t threadId = KnownThreadId(record);
  if (!IsValidAffinity(affinity) || threadId == 0)
    return ReportFailure(EINVAL, "Thread SetAffinity - mode %d, processor %d", affinity.mode, affinity.processorIndex);
  cpu_set_t processors;
  CPU_ZERO(&processors);
  if (affinity.mode == AffinityOneProcessor) {
    CPU_SET(affinity.processorIndex, &processors);
  } else {
    for (std::int32_t index = 0; index < GetProcessorCount(); ++index) CPU_SET(index, &processors);
  }
  if (sched_setaffinity(static_cast<pid_t>(threadId), sizeof processors, &processors) != 0)
    return ReportFailure(errno, "Thread SetAffinity - %s", std::strerror(errno));
  record->affinity = affinity;
  return true;
}

bool Sleep(std::uint32_t milliseconds) {
  if (milliseconds == 0)
    std::this_thread::yield();
  else
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
  return true;
}

}  // namespace Kestrune::Thread
