// What the thread module needs from the operating system: system threads (start, join, detach, name),
// thread ids, priorities, processor affinity, sleeping, and thread-local keys. Thread.h and
// ThreadLocalStorage.h are built on these calls only; Source/Platform/Thread defines them for the host.
//
// Thread safety: every function may be called from any thread. A thread handle is used by one thread
// at a time: joining or detaching it REQUIRES external synchronisation.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Source/System/Debug/ErrorCodes.h"

namespace Kestrune::Thread::Platform {

// The result of a call that can fail: ErrorNone, or the core's code for the system's refusal together
// with the system's own words for it (a text that lives as long as the process).
struct Outcome {
  Debug::ErrorCode code = Debug::ErrorNone;
  const char* reason = "";
  bool Succeeded() const { return code == Debug::ErrorNone; }
};

// One started system thread, from StartThread until it is joined or detached.
struct SystemThreadHandle;
using ThreadRoutine = void (*)(void* argument);

// Starts routine(argument) on a new system thread whose stack holds at least `stackSize` bytes (0: the
// system's default). On success stores the handle in *thread; it must be joined or detached exactly
// once. On failure stores null and starts nothing.
Outcome StartThread(ThreadRoutine routine, void* argument, std::size_t stackSize, SystemThreadHandle** thread);
// Waits until the thread's routine has returned, then releases the handle. On failure (a thread joining
// itself) the handle stays valid.
Outcome JoinThread(SystemThreadHandle* thread);
// Lets the thread end on its own and releases the handle.
void DetachThread(SystemThreadHandle* thread);

// Names the calling thread for the system's tools, which keep its first MaxThreadNameBytes bytes.
constexpr std::size_t MaxThreadNameBytes = 15;
void SetCurrentThreadName(const char* name);
// The system's id of the calling thread: never 0, and no other running thread has it.
std::uint32_t CurrentThreadId();

// Gives the thread with the system id `threadId` the system priority of a ThreadPriority level (Thread.h;
// REQUIRES 0 <= level <= PriorityTimeCritical). Raising a priority may need privileges the process lacks.
Outcome SetThreadPriority(std::uint32_t threadId, std::int32_t level);
// Stores the level whose system priority the thread has in *level; false, leaving it, when the
// priority cannot be read or is no level's.
bool GetThreadPriority(std::uint32_t threadId, std::int32_t* level);

// The number of processors an affinity can name (at least 1): indexes run from 0 to this less one.
std::int32_t AffinityProcessorLimit();
// Lets the thread with the system id `threadId` run only on the processors first .. first + count - 1.
// REQUIRES 0 <= first and count >= 1 and first + count <= AffinityProcessorLimit().
Outcome BindThread(std::uint32_t threadId, std::int32_t first, std::int32_t count);

// Suspends the calling thread for `milliseconds`; 0 gives up the rest of its time slice.
void SleepMilliseconds(std::uint32_t milliseconds);

// Thread-local keys: a key holds one value per thread, null until that thread sets one. When a thread
// ends holding a non-null value of a key with a destructor, the system calls destructor(value) on it.
using KeyDestructor = void (*)(void* value);
// Makes a key and stores it in *key (never all bits set). Fails when the system has no key left.
Outcome CreateKey(KeyDestructor destructor, std::uint32_t* key);
// Sets the calling thread's value of a key made by CreateKey.
Outcome SetKeyValue(std::uint32_t key, void* value);
// The calling thread's value of a key made by CreateKey.
void* GetKeyValue(std::uint32_t key);

}  // namespace Kestrune::Thread::Platform
