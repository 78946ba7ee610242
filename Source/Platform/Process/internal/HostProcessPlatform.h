// The host's ProcessPlatform (System/Process/ProcessPlatform.h) on Linux:
//   - programs start with posix_spawn from an argument vector: no shell, every argument as given; the
//     child gets no descriptor above standard error, a clean signal mask and default signal actions.
//     Program paths are translated as the host file layer does (drive letters through the prefix). A
//     script that may not be executed (the files an install writes never may) starts through the
//     interpreter its "#!" line names, as a Windows program starts by its file alone.
//   - the process list is /proc: a process's program is what /proc/<id>/exe names (or, when that link
//     cannot be read, the first word of its command line), its main module that link's target.
//   - addresses go to the desktop's opener (xdg-open) as its only argument. file:// addresses and
//     program paths become host paths first; other URLs pass as they are.
//   - the temporary folder is $TMPDIR when it is absolute, else /tmp; private folders are made with
//     mode 0700 by one mkdir, which never reuses what is there.
//   - owner locks are flock locks (one per open file, so two locks of one process exclude each other
//     too); a file made locked is made unnamed (O_TMPFILE), locked, and only then linked under its name.
//   - stop requests are SIGINT, SIGTERM and SIGHUP: while watched, their handler marks the process and
//     writes a byte into a pipe (both safe in a signal handler); the watch thread reads the pipe and
//     calls the handler. SA_RESTART keeps the calls the signal interrupts going.
//
// Thread safety: every method may be called from any thread.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "Source/System/Process/ProcessPlatform.h"

namespace Kestrune::Platform {

class HostProcessPlatform : public Process::ProcessPlatform {
 public:
  // How long OpenAddress waits for the opener's verdict. An opener still running then is taken to be
  // showing the address (some run the browser in the foreground).
  static constexpr int OpenerVerdictMilliseconds = 3000;

  // `opener` is the program OpenAddress hands addresses to, looked up in PATH when it has no '/'.
  explicit HostProcessPlatform(std::string opener = "xdg-open");
  ~HostProcessPlatform() override = default;
  HostProcessPlatform(const HostProcessPlatform&) = delete;
  HostProcessPlatform& operator=(const HostProcessPlatform&) = delete;

  bool StartProgram(const char* executable, const std::vector<std::string>& arguments, Process::ProcessId* id) override;
  bool HasEnded(Process::ProcessId id) override;
  void Forget(Process::ProcessId id) override;
  bool OpenAddress(const char* address) override;
  bool ListProcesses(std::vector<Process::ProcessEntry>* processes) override;
  Process::ModuleMatch MatchMainModule(Process::ProcessId id, const char* path) override;
  bool GetTemporaryFolder(std::string* folder) override;
  Process::DirectoryCreation CreatePrivateFolder(const char* path) override;
  bool IsPrivateFolder(const char* path) override;
  std::uint32_t UnpredictableNumber() override;
  bool GetCommandLineArguments(std::vector<std::string>* arguments) override;
  Process::OwnerLockResult LockOwnerFile(const char* path, Process::OwnerLockFile file, std::uint32_t waitMilliseconds,
                                         Process::OwnerLockHandle* lock) override;
  void UnlockOwnerFile(Process::OwnerLockHandle lock) override;
  bool WatchStopRequests(Process::StopRequestHandler handler) override;
  bool IsStopRequested() override;
  void EndStopRequestWatch() override;

  // The host form of what an address names: a host path for file:// addresses and program paths, the
  // address itself for other URLs. False for an address that names nothing usable.
  static bool AddressTarget(const char* address, std::string* target);

 private:
  // Starts `program` (a host path, or a name looked up in PATH) with argv exactly as given.
  bool Spawn(const std::string& program, const std::vector<std::string>& argv, bool searchPath, int* id);
  // Collects the ends of forgotten children that have ended.
  void ReapForgotten();

  std::string opener_;
  std::mutex forgottenLock_;
  std::vector<int> forgotten_;
};

}  // namespace Kestrune::Platform
