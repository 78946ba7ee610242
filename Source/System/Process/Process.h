// Process utilities: starting a program and hearing when it ends, testing whether a program is running,
// opening an address with the user's preferred program, making a private unique temporary folder, the
// process's own arguments as UTF-8, owner locks, and the system's requests that the process stop. All of
// it goes through the ProcessPlatform (ProcessPlatform.h) the caller hands in and the file API, never
// through a shell. A platform handed in outlives what it was handed to (a watched program, a held lock).
//
// Failures return false, set the calling thread's last error code (Debug::ErrorCode: ErrorNotFound for
// a program that could not start, ErrorAccessDenied for a shared temporary folder open to others,
// ErrorCannotMake, ErrorInvalidParameter, ErrorBufferTooSmall, ErrorAlreadyExists) and, where the cause
// is worth a line, push an error record.
//
// Thread safety: every function may be called from any thread. Exit callbacks run on the thread that
// calls CheckLaunchedPrograms (the thread that owns the message loop).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Source/System/Process/ProcessPlatform.h"

namespace Kestrune::Process {

// --- Launching ---------------------------------------------------------------------------------------

using ExitCallback = void (*)(void* argument);

// Each non-empty line ("\n" separated) of the text, as one argument, in order. A line keeps its blanks,
// quotes and backslashes exactly: it reaches the program as one argument, never parsed again.
std::vector<std::string> SplitArgumentLines(const char* argumentText);

// Starts the program at `executable` with the arguments of SplitArgumentLines(argumentText) (null: no
// arguments). The program gets no open files of this process beyond the standard streams. Without an
// exit callback that is all. With one, the program is watched, through `platform`, once it runs: CheckLaunchedPrograms calls
// onExit(argument) once after the program has ended. `unused` is not read. False when the program
// could not be started (nothing is watched then).
bool LaunchProcess(ProcessPlatform& platform, const char* executable, const char* argumentText, ExitCallback onExit,
                   void* argument, std::uint32_t unused = 0);
// The same with the argument vector as the program gets it: every element one argument, an empty one
// too (a line of argument text cannot carry an empty argument).
bool LaunchProcessWithArguments(ProcessPlatform& platform, const char* executable,
                                const std::vector<std::string>& arguments, ExitCallback onExit, void* argument);
bool LaunchProcessNoArguments(ProcessPlatform& platform, const char* executable, ExitCallback onExit, void* argument,
                              std::uint32_t unused = 0);

// The watch timer: while IsWatchingLaunchedPrograms() is true, the thread owning the message loop calls
// CheckLaunchedPrograms every LaunchWatchIntervalMilliseconds. Each call runs the exit callback of every
// watched program that has ended (outside any lock, so a callback may launch again) and stops watching it.
constexpr std::uint32_t LaunchWatchIntervalMilliseconds = 250;
bool IsWatchingLaunchedPrograms();
void CheckLaunchedPrograms();

// --- Running programs --------------------------------------------------------------------------------

// True when the program at `path` is running. Only paths whose extension is "exe" or "com" (any case)
// can be: others are false without looking at processes. A process whose program has the path's file
// name (ignoring case) counts when its main module is that path (ignoring case); when its modules
// cannot be read, the program counts as running exactly when the path cannot be opened for writing
// (a running program's file is busy).
bool IsProcessRunning(ProcessPlatform& platform, const char* path);

// --- Opening addresses -------------------------------------------------------------------------------

// Shows a URL, or a file or folder by its program path, with the user's preferred program. A text that
// starts with "file://" is %-decoded first, prefix included (each '%' and the two characters behind it
// become one byte, a character that is no hex digit counting as 0; a '%' with fewer than two characters
// behind it and the rest stay as written; a decoded zero byte ends the text). The text is handed over
// as one argument and never reaches a shell. True when the desktop's opener accepted it.
bool OpenInBrowser(ProcessPlatform& platform, const char* text);

// --- Temporary folders -------------------------------------------------------------------------------

// Makes a new folder <temporary folder>/Kestrune/<prefix>_<8 upper-case hex digits> ("Temp" for a null
// or empty prefix) that only the current user may use, and stores its path in `out`. The number is
// unpredictable; a name that already exists is never used (whatever is there stays untouched) and
// another number is tried, at most 3 names in all. The shared Kestrune folder is made private on first
// use; when it exists but is a link, someone else's, or open to other users, nothing is made. False,
// with `out` empty, when no new folder was made or the path does not fit `size` bytes.
bool GetUniqueTempDirectory(ProcessPlatform& platform, const char* prefix, char* out, std::size_t size);
// The folder GetUniqueTempDirectory makes its folders in, <temporary folder>/Kestrune, whether it exists
// or not (for a message that says where a folder could not be made); empty when the system names no
// temporary folder.
std::string GetSharedTempDirectory(ProcessPlatform& platform);
// Makes a new folder <parent><name>_<8 upper-case hex digits> inside the existing folder `parent` (a
// program path ending with a separator) that only the current user may use, and stores its path in
// *out. As above, the number is unpredictable and a name that exists is never used, at most 3 names in
// all. False, with *out empty, when no new folder was made (the parent cannot be written, say).
bool CreateUniqueFolder(ProcessPlatform& platform, const char* parent, const char* name, std::string* out);

// --- Owner locks ----------------------------------------------------------------------------------------

// A lock that a process holds for as long as it owns something (a folder it works in, an install it is
// making), so that other processes can tell whether that owner has ended: the system lets go of the lock
// when the process ends, however it ends. A process id cannot tell that (ids are reused). The lock lives
// in a file that names it; locks of one process exclude each other too.
//
// Thread safety: one object is used by one thread at a time; different objects by any threads.
class OwnerLock {
 public:
  OwnerLock() = default;
  // Lets go of the lock.
  ~OwnerLock() { Release(); }
  OwnerLock(const OwnerLock&) = delete;
  OwnerLock& operator=(const OwnerLock&) = delete;

  // Takes the lock of the file at `path`, found or made as `file` says, waiting up to `waitMilliseconds`
  // for another holder (0: not at all). Lets go of a lock held before.
  // The lock is let go through the same platform.
  OwnerLockResult Take(ProcessPlatform& platform, const char* path, OwnerLockFile file, std::uint32_t waitMilliseconds);
  bool IsHeld() const { return platform_ != nullptr; }
  // Lets go of the lock; the file stays.
  void Release();

 private:
  ProcessPlatform* platform_ = nullptr;  // while the lock is held
  OwnerLockHandle handle_ = 0;
};

// --- Stop requests --------------------------------------------------------------------------------------

// The system's request that the process stop: on the host SIGINT (Ctrl+C), SIGTERM (kill) and SIGHUP
// (the end of the session or terminal). Once WatchStopRequests has run, such a request no longer ends
// the process at once: from the moment it arrives IsStopRequested is true, and then `handler` is called
// on a thread of the watch's own (never in a signal context), once per request. False when the watch
// could not be set up. REQUIRES: no watch runs.
bool WatchStopRequests(ProcessPlatform& platform, StopRequestHandler handler);
// True once a stop request arrived since the watch began; cheap, and safe from any thread.
bool IsStopRequested(ProcessPlatform& platform);
// Ends the watch: stop requests end the process again. Returns once no handler call runs.
// REQUIRES: not called from the handler.
void EndStopRequestWatch(ProcessPlatform& platform);

// --- The process's arguments -------------------------------------------------------------------------

// The arguments of the running process as UTF-8 texts (the program name first), owned by the object:
// one block of terminated texts and a vector of pointers into it, ending with a null pointer.
class CommandLineArguments {
 public:
  CommandLineArguments() = default;
  explicit CommandLineArguments(const std::vector<std::string>& arguments);
  CommandLineArguments(CommandLineArguments&&) noexcept = default;
  CommandLineArguments& operator=(CommandLineArguments&&) noexcept = default;
  CommandLineArguments(const CommandLineArguments&) = delete;
  CommandLineArguments& operator=(const CommandLineArguments&) = delete;

  std::size_t Count() const { return pointers_.empty() ? 0 : pointers_.size() - 1; }
  const char* operator[](std::size_t index) const { return pointers_[index]; }
  // argv-style: Count() texts, then null. Null when there are no arguments.
  const char* const* Vector() const { return pointers_.empty() ? nullptr : pointers_.data(); }

 private:
  std::vector<char> text_;
  std::vector<const char*> pointers_;
};

// The process's arguments; empty when the system does not tell them. Arguments are kept whole, however
// long (a cut path argument would name another file).
CommandLineArguments GetCommandLineArgumentsUtf8(ProcessPlatform& platform);

}  // namespace Kestrune::Process
