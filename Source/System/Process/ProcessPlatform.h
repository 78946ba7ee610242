// What the process utilities need from the operating system: starting programs, the list of running
// processes, the desktop's opener for addresses, the temporary folder and private folders in it, an
// unpredictable number, the process's own arguments, owner locks and the system's stop requests. Process.h builds its services on this interface
// only; the host's implementation lives in Source/Platform/Process, and tests may hand their own in.
//
// Thread safety: every method may be called from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Kestrune::Process {

using ProcessId = std::int32_t;

// One running process: its id and the file name (no folder) of the program it runs.
struct ProcessEntry {
  ProcessId id;
  std::string executableName;
};

// What the main module of a process says about a program path.
enum class ModuleMatch {
  Unknown,    // the process's modules cannot be read (another user's process, one that is ending ...)
  Same,       // the process runs the program at that path
  Different,  // it runs another program
};

enum class DirectoryCreation {
  Created,  // the folder did not exist and has been made by this call
  Exists,   // something (a folder, a file, a link) already has the name; nothing was changed
  Failed,
};

// How LockOwnerFile finds the lock file.
enum class OwnerLockFile {
  Existing,      // the file must exist: a missing one is OwnerLockResult::Missing
  OpenOrCreate,  // the file is made when missing, and stays
  CreateLocked,  // the file must not exist yet; it appears under its name already locked
  // The file is made when missing, and a file this lock made is deleted again when it is let go, so a
  // run that must leave no trace still excludes the others. Takers of a file that lost its name while
  // they waited start again on the file the name has now: a deleted lock file never has two holders.
  OpenOrCreateTemporary,
};

enum class OwnerLockResult {
  Taken,    // this call holds the lock now
  Held,     // another holder has it (another process, or another lock of this one)
  Missing,  // OwnerLockFile::Existing, and there is no file
  Failed,   // the file could not be opened or made (CreateLocked: something has the name)
};

// The handle of a lock LockOwnerFile took.
using OwnerLockHandle = std::intptr_t;

// Called, on a thread of the watch's own, for each stop request.
using StopRequestHandler = void (*)();

class ProcessPlatform {
 public:
  virtual ~ProcessPlatform() = default;

  // Starts the program at `executable` (a program path) with exactly `arguments` behind its own path,
  // each one argument as given (no shell, no splitting, no quoting). The program inherits no open
  // files beyond standard input, output and error, and gets this process's environment and working
  // folder. True with *id once the program runs; false when it could not be started.
  virtual bool StartProgram(const char* executable, const std::vector<std::string>& arguments, ProcessId* id) = 0;
  // True once a program started by StartProgram has ended; its id is then no longer valid.
  virtual bool HasEnded(ProcessId id) = 0;
  // The caller stops watching a started program; its end is collected without the caller.
  virtual void Forget(ProcessId id) = 0;

  // Hands an address (a URL, or a program path of a file or folder) to the desktop's opener, which
  // shows it with the user's preferred program. True when the opener accepted it.
  virtual bool OpenAddress(const char* address) = 0;

  // Every running process the system lists. False when the list cannot be read.
  virtual bool ListProcesses(std::vector<ProcessEntry>* processes) = 0;
  // Compares the program of a listed process with the program path `path`.
  virtual ModuleMatch MatchMainModule(ProcessId id, const char* path) = 0;

  // The system temporary folder, ending with a separator.
  virtual bool GetTemporaryFolder(std::string* folder) = 0;
  // Makes one folder (its parent must exist) that only the current user may enter, read or change.
  // Never follows or reuses what is already there.
  virtual DirectoryCreation CreatePrivateFolder(const char* path) = 0;
  // True when the path is a folder itself (not a link to one), owned by the current user, that no
  // other user may change.
  virtual bool IsPrivateFolder(const char* path) = 0;
  // A number nobody can predict (the system's random source).
  virtual std::uint32_t UnpredictableNumber() = 0;

  // The process's own arguments as the system started it, the program name first.
  virtual bool GetCommandLineArguments(std::vector<std::string>* arguments) = 0;

  // Owner locks (Process.h, OwnerLock). Locks the file at `path` (a program path) exclusively, against
  // other processes and other locks of this one alike, waiting up to `waitMilliseconds` for another
  // holder. The system lets go of the lock when the process ends, however it ends. On Taken, *lock is
  // the handle for UnlockOwnerFile.
  virtual OwnerLockResult LockOwnerFile(const char* path, OwnerLockFile file, std::uint32_t waitMilliseconds,
                                        OwnerLockHandle* lock) = 0;
  // Lets go of a lock that LockOwnerFile took; the file stays unless it was deleted meanwhile or this
  // lock made it as OwnerLockFile::OpenOrCreateTemporary.
  virtual void UnlockOwnerFile(OwnerLockHandle lock) = 0;

  // Stop requests (Process.h, WatchStopRequests): from this call until EndStopRequestWatch, a stop
  // request no longer ends the process; it marks the process (IsStopRequested) at once and then calls
  // `handler`. False when the watch could not be set up. REQUIRES: no watch is running.
  virtual bool WatchStopRequests(StopRequestHandler handler) = 0;
  // True once a stop request arrived since the watch began. Safe anywhere, a signal context included.
  virtual bool IsStopRequested() = 0;
  // Ends the watch: stop requests act as before it again. Returns once no handler call runs.
  virtual void EndStopRequestWatch() = 0;
};

// The host's implementation, defined in Source/Platform/Process. The process makes it its own at start-up
// and hands it down; tests may hand their own in its place.
ProcessPlatform& GetHostProcessPlatform();

}  // namespace Kestrune::Process
