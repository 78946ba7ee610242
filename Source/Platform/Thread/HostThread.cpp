// The thread module's platform on Linux: POSIX threads and keys, thread ids from gettid, priorities as
// nice values of single threads, affinity through sched_setaffinity.
#include "Source/System/Thread/ThreadPlatform.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <new>
#include <thread>
#include <utility>

namespace Kestrune::Thread::Platform {

struct SystemThreadHandle {
  pthread_t thread;
};

namespace {

// Keys are small indexes, so a key never has all bits set.
static_assert(sizeof(pthread_key_t) <= sizeof(std::uint32_t));

// How far each ThreadPriority level moves a thread's nice value from the process's, for a process at
// nice 0: the lowest level is the system's lowest (19), the highest its highest (-20).
constexpr int NiceOffsetOfLevel[] = {19, 10, 5, 0, -5, -10, -20};
constexpr std::int32_t LevelCount = sizeof NiceOffsetOfLevel / sizeof NiceOffsetOfLevel[0];
constexpr int LowestNice = 19;
constexpr int HighestNice = -20;

// The nice value the process started with (`nice`, a scheduler's class): the levels are relative to it,
// as a thread's priority is relative to its process's class, Normal being the process's own.
const int ProcessNice = [] {
  errno = 0;
  const int nice = getpriority(PRIO_PROCESS, 0);
  return nice == -1 && errno != 0 ? 0 : nice;
}();

// The nice value of a level: the offsets scaled into the room between the process's nice and the
// system's ends, so that the levels keep apart (and in order) under any starting nice that leaves room.
int NiceOfLevel(std::int32_t level) {
  const int offset = NiceOffsetOfLevel[level];
  if (offset >= 0) return ProcessNice + offset * (LowestNice - ProcessNice) / LowestNice;
  return ProcessNice + offset * (ProcessNice - HighestNice) / -HighestNice;
}

// The core's code for each refusal the thread calls can give; anything else is ErrorFailed.
constexpr std::pair<int, Debug::ErrorCode> CodeOfError[] = {
    {EAGAIN, Debug::ErrorTryAgain},    {ENOMEM, Debug::ErrorNotEnoughMemory}, {EINVAL, Debug::ErrorInvalidParameter},
    {EPERM, Debug::ErrorAccessDenied}, {EACCES, Debug::ErrorAccessDenied},    {EDEADLK, Debug::ErrorWouldDeadlock},
    {ESRCH, Debug::ErrorNotFound},
};

Outcome Failed(int error) {
  Debug::ErrorCode code = Debug::ErrorFailed;
  for (const auto& [known, knownCode] : CodeOfError) {
    if (known == error) code = knownCode;
  }
  const char* reason = strerrordesc_np(error);
  return Outcome{code, reason != nullptr ? reason : "unknown error"};
}

// The routine and its argument, owned by the new thread once it runs.
struct StartBlock {
  ThreadRoutine routine;
  void* argument;
};

void* RunStartBlock(void* block) {
  StartBlock start = *static_cast<StartBlock*>(block);
  delete static_cast<StartBlock*>(block);
  start.routine(start.argument);
  return nullptr;
}

}  // namespace

Outcome StartThread(ThreadRoutine routine, void* argument, std::size_t stackSize, SystemThreadHandle** thread) {
  *thread = nullptr;
  auto* handle = new (std::nothrow) SystemThreadHandle;
  auto* start = new (std::nothrow) StartBlock{routine, argument};
  if (handle == nullptr || start == nullptr) {
    delete handle;
    delete start;
    return Failed(ENOMEM);
  }
  pthread_attr_t attributes;
  int error = pthread_attr_init(&attributes);
  if (error == 0) {
    if (stackSize != 0) error = pthread_attr_setstacksize(&attributes, stackSize);
    if (error == 0) error = pthread_create(&handle->thread, &attributes, &RunStartBlock, start);
    pthread_attr_destroy(&attributes);
  }
  if (error != 0) {
    delete handle;
    delete start;
    return Failed(error);
  }
  *thread = handle;
  return {};
}

Outcome JoinThread(SystemThreadHandle* thread) {
  int error = pthread_join(thread->thread, nullptr);
  if (error != 0) return Failed(error);
  delete thread;
  return {};
}

void DetachThread(SystemThreadHandle* thread) {
  pthread_detach(thread->thread);
  delete thread;
}

void SetCurrentThreadName(const char* name) {
  char systemName[MaxThreadNameBytes + 1];
  std::snprintf(systemName, sizeof systemName, "%s", name);
  pthread_setname_np(pthread_self(), systemName);
}

std::uint32_t CurrentThreadId() { return static_cast<std::uint32_t>(gettid()); }

Outcome SetThreadPriority(std::uint32_t threadId, std::int32_t level) {
  if (setpriority(PRIO_PROCESS, threadId, NiceOfLevel(level)) != 0) return Failed(errno);
  return {};
}

bool GetThreadPriority(std::uint32_t threadId, std::int32_t* level) {
  errno = 0;
  int nice = getpriority(PRIO_PROCESS, threadId);
  if (nice == -1 && errno != 0) return false;
  for (std::int32_t candidate = 0; candidate < LevelCount; ++candidate) {
    if (NiceOfLevel(candidate) == nice) {
      *level = candidate;
      return true;
    }
  }
  return false;
}

std::int32_t AffinityProcessorLimit() { return CPU_SETSIZE; }

Outcome BindThread(std::uint32_t threadId, std::int32_t first, std::int32_t count) {
  cpu_set_t processors;
  CPU_ZERO(&processors);
  for (std::int32_t index = first; index < first + count; ++index) CPU_SET(index, &processors);
  if (sched_setaffinity(static_cast<pid_t>(threadId), sizeof processors, &processors) != 0) return Failed(errno);
  return {};
}

void SleepMilliseconds(std::uint32_t milliseconds) {
  if (milliseconds == 0)
    std::this_thread::yield();
  else
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

Outcome CreateKey(KeyDestructor destructor, std::uint32_t* key) {
  pthread_key_t created;
  int error = pthread_key_create(&created, destructor);
  if (error != 0) return Failed(error);
  *key = static_cast<std::uint32_t>(created);
  return {};
}

Outcome SetKeyValue(std::uint32_t key, void* value) {
  int error = pthread_setspecific(static_cast<pthread_key_t>(key), value);
  if (error != 0) return Failed(error);
  return {};
}

void* GetKeyValue(std::uint32_t key) { return pthread_getspecific(static_cast<pthread_key_t>(key)); }

}  // namespace Kestrune::Thread::Platform
