// Threads of the core: every thread the program starts gets a reference-counted ThreadRecord and runs
// its procedure through one start routine that sets up its thread-local state and destroys it when the
// procedure returns. Priority and affinity are applied through the record. The pool of named worker
// threads is in ThreadPool.h, thread-local slots in ThreadLocalStorage.h, locks and events in
// Synchronization.h.
//
// Thread safety: every function may be called from any thread. A record must be kept alive (a
// reference held) by whoever passes it in.
#pragma once

#include "Source/System/Thread/Synchronization.h"

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace Kestrune::Thread {

// What a thread runs; its return value becomes the record's result.
using ThreadProcedure = std::int32_t (*)(void* argument);

// Thread priority levels, mapped to the system's priorities (nice values on Linux).
enum ThreadPriority : std::int32_t {
  PriorityIdle = 0,
  PriorityLowest = 1,
  PriorityBelowNormal = 2,
  PriorityNormal = 3,
  PriorityAboveNormal = 4,
  PriorityHighest = 5,
  PriorityTimeCritical = 6,
};

// Affinity modes. Any other mode is invalid.
enum AffinityMode : std::int32_t {
  AffinityOneProcessor = 0,   // the processor `processorIndex`, 0 <= index < processor count
  AffinityAllProcessors = 1,  // every processor
};

struct ThreadAffinity {
  std::int32_t mode;
  std::int32_t processorIndex;
};

// Run states of a record.
enum ThreadRunState : std::int32_t {
  ThreadFinished = -1,
  ThreadCreated = 0,  // created, not yet released to run
  ThreadRunning = 1,
};

struct SystemThread;      // the system's thread handle, owned by the record
struct ThreadPoolWorker;  // ThreadPool.h

// One per thread the module started, per work item handed to a pool worker, and for the main thread.
// The block is followed by a copy of the name.
struct ThreadRecord {
  SystemThread* handle;                 // null for the main thread and for pooled work
  std::atomic<std::uint32_t> threadId;  // the system's id of the thread running it; 0 until known
  ThreadAffinity affinity;              // as last applied by SetAffinity
  void* argument;
  ThreadProcedure procedure;
  std::atomic<std::int32_t> runState;        // ThreadRunState
  std::atomic<std::int32_t> referenceCount;  // the last ReleaseThread frees the record
  std::int32_t result;                       // the procedure's return value, valid once finished
  ThreadPoolWorker* poolWorker;              // for a pool worker's thread and work handed to it

  const char* Name() const { return reinterpret_cast<const char*>(this + 1); }
};

// Runs once (concurrent first callers wait for the first): creates the module's locks and slot and the
// calling thread's record as the main thread's. Every operation that needs the module calls it.
void InitializeThreadModule();
// The module's shutdown: destroys the calling thread's thread-local values, frees the main thread's
// record and destroys the default thread pool.
void ShutdownThreadModule();

// Allocates a registered record with reference count 2 (creator and thread), run state ThreadCreated and
// a copy of `name` (null = ""). Null when memory ran out.
ThreadRecord* NewThreadRecord(ThreadProcedure procedure, void* argument, const char* name);

// Starts a system thread running procedure(argument) under `name` (the system sees the first 15 bytes).
// On success stores the record, whose thread id is already known, in `*record` (the caller owns one
// reference) and returns true. When the thread cannot be created stores null, sets the last error code
// and pushes an error record, and returns false. `flags` must be 0 (no held starts). A stack size of 0
// means the default; a smaller positive size is raised to MinimumStackSize.
bool CreateThread(ThreadProcedure procedure, void* argument, ThreadRecord** record, const char* name,
                  std::uint32_t flags = 0, std::size_t stackSize = 0);
// The same with the default stack, keeping no reference.
bool CreateDetachedThread(ThreadProcedure procedure, void* argument, const char* name);

// Stacks are reserved, not committed, so a generous floor costs nothing and leaves room for sanitizer
// builds.
constexpr std::size_t MinimumStackSize = 1 << 20;

// Drops one reference; the last one closes the handle, unregisters the record and frees it. Null is ignored.
void ReleaseThread(ThreadRecord* record);
// Removes the record from the thread registry (freed when it becomes empty). For code that frees a
// record itself; ReleaseThread already does it.
void UnregisterThread(ThreadRecord* record);
// The number of records in the thread registry (live records of every kind).
std::size_t GetRegisteredThreadCount();

// Waits without time-out until the record's procedure has returned. True at once for null or a finished
// record. A thread of its own is joined (true when the join succeeded, false e.g. for a thread waiting
// for itself); work handed to a pool worker is waited for on its own run state. False for a record that
// nothing runs (the main thread's, or a record that was never started).
bool WaitForThread(ThreadRecord* record);
// True while the record is created or running.
bool IsThreadRunning(const ThreadRecord* record);

// The calling thread's record: on a pool worker, the record of the work it is running (null while idle);
// null on a thread the module did not start.
ThreadRecord* GetCurrentThreadRecord();
// The system's id of the calling thread (any thread).
std::uint32_t GetCurrentThreadId();

// Applies a ThreadPriority level to the record's thread. False for a level outside 0..6, a record
// without a known thread, or when the system refuses (raising priority may need privileges).
bool SetPriority(ThreadRecord* record, std::int32_t level);
// Stores the level matching the thread's system priority in `*level` and returns true; leaves it
// unchanged and returns false when the priority cannot be read or matches no level.
bool GetPriority(ThreadRecord* record, std::int32_t* level);

// The number of processors affinities refer to (at least 1).
std::int32_t GetProcessorCount();
bool IsValidAffinity(ThreadAffinity affinity);
// Binds the record's thread as `affinity` says; on success stores it in the record. False (record
// unchanged) for an invalid affinity, a record without a known thread, or when the system refuses.
bool SetAffinity(ThreadAffinity affinity, ThreadRecord* record);

// Sleeps `milliseconds`; 0 gives up the rest of the time slice. Returns true.
bool Sleep(std::uint32_t milliseconds);

}  // namespace Kestrune::Thread
