#include "Source/Platform/Process/internal/HostProcessPlatform.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <sys/file.h>

#include <atomic>
#include <map>
#include <mutex>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string_view>
#include <vector>

#include "Source/Platform/HostFile/HostPath.h"
#include "Source/System/Debug/ErrorRecord.h"
#include "Source/System/NoDestructor/NoDestructor.h"
#include "Source/System/Process/Process.h"
#include "Source/System/String/String.h"
#include "Source/System/Thread/Thread.h"

extern char** environ;

namespace Kestrune::Platform {
namespace {

using Process::DirectoryCreation;
using Process::ModuleMatch;
using Process::ProcessEntry;
using Process::ProcessId;

constexpr std::string_view DeletedSuffix = " (deleted)";

bool HostPathOf(const char* path, std::string* host) {
  HostFile::HostPath resolved;
  if (HostFile::ResolvePath(path, &resolved) != HostFile::PathResult::Ok) return false;
  host->assign(resolved.text, resolved.length);
  return true;
}

// How a program file without the permission to execute it starts: Windows starts a program by its file
// alone, while here a file needs its execute bits, which the file layer gives the programs an install
// writes but a file system without modes, or an older install, may not have. A script (a first line
// "#!interpreter [argument]") starts through the interpreter that line names, as the system starts it
// once it may execute the file: the interpreter, its argument when there is one, then the script. Empty
// for anything else (it is started as it is, and fails as the system says).
std::vector<std::string> ScriptLauncher(const std::string& program) {
  if (access(program.c_str(), X_OK) == 0) return {};
  struct stat status;
  if (stat(program.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return {};
  const int descriptor = open(program.c_str(), O_RDONLY | O_CLOEXEC);
  if (descriptor < 0) return {};
  char head[256];
  ssize_t length;
  do {
    length = read(descriptor, head, sizeof head);
  } while (length < 0 && errno == EINTR);
  close(descriptor);
  if (length < 3) return {};
  std::string_view line(head, static_cast<std::size_t>(length));
  if (!line.starts_with("#!")) return {};
  const std::size_t end = line.find('\n');
  if (end == std::string_view::npos) return {};
  line = line.substr(2, end - 2);
  const auto trim = [](std::string_view text) {
    const std::size_t first = text.find_first_not_of(" \t\r");
    if (first == std::string_view::npos) return std::string_view{};
    return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
  };
  line = trim(line);
  const std::size_t blank = line.find_first_of(" \t");
  std::vector<std::string> launcher{std::string(line.substr(0, blank))};
  if (launcher[0].empty() || launcher[0][0] != '/') return {};
  if (blank != std::string_view::npos) launcher.emplace_back(trim(line.substr(blank)));
  launcher.push_back(program);
  return launcher;
}

// The target of a /proc link, without the mark of a deleted file; empty when it cannot be read.
std::string ReadLinkText(const std::string& link) {
  char target[4096];
  ssize_t length = readlink(link.c_str(), target, sizeof target);
  if (length <= 0 || static_cast<std::size_t>(length) == sizeof target) return {};
  std::string text(target, static_cast<std::size_t>(length));
  if (text.ends_with(DeletedSuffix)) text.resize(text.size() - DeletedSuffix.size());
  return text;
}

// The text of a /proc file; what was read before an error (a process that ends meanwhile makes the read
// fail with ESRCH), empty when it cannot be opened.
std::string ReadWholeFile(const std::string& path) {
  std::string text;
  const int file = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (file < 0) return text;
  char chunk[4096];
  for (ssize_t got; (got = read(file, chunk, sizeof chunk)) != 0;) {
    if (got < 0) {
      if (errno == EINTR) continue;
      break;
    }
    text.append(chunk, static_cast<std::size_t>(got));
  }
  close(file);
  return text;
}

std::string_view LastComponent(std::string_view path) {
  std::size_t separator = path.find_last_of("/\\");
  return separator == std::string_view::npos ? path : path.substr(separator + 1);
}

bool IsProcessFolderName(const char* name) {
  if (name[0] == '\0') return false;
  for (const char* c = name; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9') return false;
  }
  return true;
}

// "scheme:" with a scheme of two or more characters (one letter followed by ':' is a drive).
bool HasUrlScheme(std::string_view address) {
  std::size_t colon = address.find(':');
  if (colon == std::string_view::npos || colon < 2) return false;
  auto isLetter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!isLetter(address[0])) return false;
  for (char c : address.substr(0, colon)) {
    if (!isLetter(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

void SleepMilliseconds(long milliseconds) {
  timespec pause{milliseconds / 1000, (milliseconds % 1000) * 1000000};
  while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
  }
}

// --- Owner locks ---

constexpr long OwnerLockPollMilliseconds = 20;
constexpr mode_t OwnerLockFileMode = 0600;

// A new file at `path`, locked before it has its name. -1 when something has the name or it cannot be
// made.
int CreateLockedFile(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  int descriptor = open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, OwnerLockFileMode);
  if (descriptor >= 0) {
    const std::string self = "/proc/self/fd/" + std::to_string(descriptor);
    if (flock(descriptor, LOCK_EX | LOCK_NB) == 0 &&
        linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0)
      return descriptor;
    close(descriptor);
    return -1;
  }
  // A file system without unnamed files: the file is locked a moment after it has its name.
  descriptor = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, OwnerLockFileMode);
  if (descriptor >= 0 && flock(descriptor, LOCK_EX | LOCK_NB) != 0) {
    close(descriptor);
    return -1;
  }
  return descriptor;
}

// True while the descriptor's file is still the one `path` names: a holder may delete its lock file, and
// whoever locked that file meanwhile holds a lock nobody else can see.
bool StillNamedBy(int descriptor, const std::string& path) {
  struct stat held {};
  struct stat named {};
  return fstat(descriptor, &held) == 0 && lstat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
         held.st_ino == named.st_ino;
}

// Opens the lock file as `file` asks; *created tells whether this call made it.
int OpenLockFile(const std::string& path, Process::OwnerLockFile file, bool* created) {
  using Process::OwnerLockFile;
  constexpr int flags = O_RDONLY | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC;
  *created = false;
  if (file == OwnerLockFile::CreateLocked) {
    *created = true;
    return CreateLockedFile(path);
  }
  int descriptor = -1;
  do {
    if (file == OwnerLockFile::OpenOrCreateTemporary) {
      descriptor = open(path.c_str(), flags | O_CREAT | O_EXCL, OwnerLockFileMode);
      *created = descriptor >= 0;
      if (descriptor < 0 && errno == EEXIST) descriptor = open(path.c_str(), flags);
    } else {
      descriptor = open(path.c_str(), flags | (file == OwnerLockFile::OpenOrCreate ? O_CREAT : 0), OwnerLockFileMode);
    }
    // A temporary file deleted between the two opens: make it again.
  } while (descriptor < 0 && (errno == EINTR || (file == OwnerLockFile::OpenOrCreateTemporary && errno == ENOENT)));
  return descriptor;
}

// The lock files that locks of this process made as OwnerLockFile::OpenOrCreateTemporary, by descriptor.
std::mutex temporaryLockFilesLock;
std::map<int, std::string> temporaryLockFiles;

// --- Stop requests ---

static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler sets the flag");
std::atomic<bool> stopRequested{false};
// Read end, write end; made once and kept for the life of the process, so a signal handler that runs
// while the watch ends never writes into a closed descriptor.
int stopPipe[2] = {-1, -1};
constexpr char StopRequestByte = 'S';
constexpr char EndOfWatchByte = 'E';
constexpr int StopSignals[] = {SIGINT, SIGTERM, SIGHUP};
struct sigaction replacedActions[std::size(StopSignals)];
Thread::ThreadRecord* stopWatch = nullptr;
Process::StopRequestHandler stopHandler = nullptr;  // set before the watch thread starts

void OnStopSignal(int) {
  const int saved = errno;
  stopRequested.store(true);
  // A full pipe holds wake-ups enough already.
  [[maybe_unused]] ssize_t written = write(stopPipe[1], &StopRequestByte, 1);
  errno = saved;
}

std::int32_t RunStopWatch(void*) {
  for (;;) {
    char request = 0;
    const ssize_t got = read(stopPipe[0], &request, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0 || request == EndOfWatchByte) return 0;
    stopHandler();
  }
}

}  // namespace

HostProcessPlatform::HostProcessPlatform(std::string opener) : opener_(std::move(opener)) {}

bool HostProcessPlatform::Spawn(const std::string& program, const std::vector<std::string>& argv, bool searchPath,
                                int* id) {
  ReapForgotten();
  std::vector<char*> vector;
  for (const std::string& argument : argv) vector.push_back(const_cast<char*>(argument.c_str()));
  vector.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  // Nothing of this process leaks into the program but the standard streams.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t child = 0;
  int error = searchPath ? posix_spawnp(&child, program.c_str(), &actions, &attributes, vector.data(), environ)
                         : posix_spawn(&child, program.c_str(), &actions, &attributes, vector.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) {
    Debug::PushErrorFormat(error, 0, "posix_spawn - %s: %s", program.c_str(), std::strerror(error));
    return false;
  }
  *id = child;
  return true;
}

bool HostProcessPlatform::StartProgram(const char* executable, const std::vector<std::string>& arguments,
                                       ProcessId* id) {
  std::string program;
  if (!HostPathOf(executable, &program)) return false;
  std::vector<std::string> argv = ScriptLauncher(program);
  if (argv.empty()) argv.push_back(program);
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return Spawn(argv[0], argv, false, id);
}

bool HostProcessPlatform::HasEnded(ProcessId id) {
  int status;
  pid_t result;
  do {
    result = waitpid(id, &status, WNOHANG);
  } while (result < 0 && errno == EINTR);
  return result != 0;  // ended now, or no such child any more
}

void HostProcessPlatform::Forget(ProcessId id) {
  {
    std::lock_guard lock(forgottenLock_);
    forgotten_.push_back(id);
  }
  ReapForgotten();
}

void HostProcessPlatform::ReapForgotten() {
  std::lock_guard lock(forgottenLock_);
  std::erase_if(forgotten_, [this](int id) { return HasEnded(id); });
}

bool HostProcessPlatform::AddressTarget(const char* address, std::string* target) {
  std::string_view text(address != nullptr ? address : "");
  if (text.empty()) return false;
  if (text.starts_with("file://")) return HostPathOf(std::string(text.substr(7)).c_str(), target);
  if (HasUrlScheme(text)) {
    target->assign(text);
    return true;
  }
  return HostPathOf(address, target);
}

bool HostProcessPlatform::OpenAddress(const char* address) {
  std::string target;
  // Host paths start with '/' and URLs with a letter, so the opener never takes the target for an option.
  if (!AddressTarget(address, &target) || target[0] == '-') return false;
  int id = 0;
  if (!Spawn(opener_, {opener_, target}, opener_.find('/') == std::string::npos, &id)) return false;
  constexpr long Step = 10;
  for (long waited = 0; waited < OpenerVerdictMilliseconds; waited += Step) {
    int status;
    pid_t result = waitpid(id, &status, WNOHANG);
    if (result < 0 && errno == EINTR) continue;
    if (result != 0) return result == id && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    SleepMilliseconds(Step);
  }
  Forget(id);
  return true;
}

bool HostProcessPlatform::ListProcesses(std::vector<ProcessEntry>* processes) {
  DIR* folder = opendir("/proc");
  if (folder == nullptr) return false;
  processes->clear();
  while (dirent* entry = readdir(folder)) {
    if (!IsProcessFolderName(entry->d_name)) continue;
    std::string base = std::string("/proc/") + entry->d_name;
    std::string program = ReadLinkText(base + "/exe");
    if (program.empty()) {
      std::string commandLine = ReadWholeFile(base + "/cmdline");
      program = commandLine.substr(0, commandLine.find('\0'));
    }
    std::string_view name = LastComponent(program);
    if (name.empty()) continue;  // kernel threads, processes that ended meanwhile
    processes->push_back({static_cast<ProcessId>(std::atoi(entry->d_name)), std::string(name)});
  }
  closedir(folder);
  return true;
}

ModuleMatch HostProcessPlatform::MatchMainModule(ProcessId id, const char* path) {
  std::string module = ReadLinkText("/proc/" + std::to_string(id) + "/exe");
  if (module.empty()) return ModuleMatch::Unknown;
  std::string host;
  if (!HostPathOf(path, &host)) return ModuleMatch::Different;
  return String::EqualsNoCase(module.c_str(), host.c_str()) ? ModuleMatch::Same : ModuleMatch::Different;
}

bool HostProcessPlatform::GetTemporaryFolder(std::string* folder) {
  const char* setting = std::getenv("TMPDIR");
  *folder = setting != nullptr && setting[0] == '/' ? setting : "/tmp";
  if (folder->back() != '/') *folder += '/';
  return true;
}

DirectoryCreation HostProcessPlatform::CreatePrivateFolder(const char* path) {
  HostFile::HostPath host;
  // The new folder's own name is translated only: a case-insensitive lookup could pick a folder that
  // is already there. Its parent is looked up ignoring case, as every path is.
  if (HostFile::TranslatePath(path, &host) != HostFile::PathResult::Ok) {
    Debug::SetLastErrorCode(Debug::ErrorInvalidParameter);
    return DirectoryCreation::Failed;
  }
  char* lastSlash = std::strrchr(host.text, '/');
  if (lastSlash != nullptr && lastSlash > host.text + host.rootLength) {
    const std::size_t wholeLength = host.length;
    *lastSlash = '\0';
    host.length = static_cast<std::size_t>(lastSlash - host.text);
    HostFile::ResolveCase(&host);
    *lastSlash = '/';
    host.length = wholeLength;
  }
  if (mkdir(host.text, 0700) == 0) return DirectoryCreation::Created;
  if (errno == EEXIST) return DirectoryCreation::Exists;
  Debug::Fail(Debug::ErrorCannotMake, Debug::FacilityFileSystem, "CreatePrivateFolder - %s: %s", host.text,
              std::strerror(errno));
  return DirectoryCreation::Failed;
}

bool HostProcessPlatform::IsPrivateFolder(const char* path) {
  HostFile::HostPath host;
  struct stat status;
  if (HostFile::TranslatePath(path, &host) != HostFile::PathResult::Ok || lstat(host.text, &status) != 0) return false;
  return S_ISDIR(status.st_mode) && status.st_uid == geteuid() && (status.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

std::uint32_t HostProcessPlatform::UnpredictableNumber() {
  std::uint32_t number = 0;
  ssize_t got;
  do {
    got = getrandom(&number, sizeof number, 0);
  } while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof number)) return number;
  return std::random_device()();
}

bool HostProcessPlatform::GetCommandLineArguments(std::vector<std::string>* arguments) {
  std::string text = ReadWholeFile("/proc/self/cmdline");
  if (text.empty()) return false;
  arguments->clear();
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\0', start);
    if (end == std::string::npos) end = text.size();
    arguments->emplace_back(text, start, end - start);
    start = end + 1;
  }
  return true;
}

Process::OwnerLockResult HostProcessPlatform::LockOwnerFile(const char* path, Process::OwnerLockFile file,
                                                            std::uint32_t waitMilliseconds,
                                                            Process::OwnerLockHandle* lock) {
  using Process::OwnerLockFile;
  using Process::OwnerLockResult;
  std::string host;
  if (!HostPathOf(path, &host)) return OwnerLockResult::Failed;
  for (long waited = 0;;) {
    bool created = false;
    const int descriptor = OpenLockFile(host, file, &created);
    if (descriptor < 0) {
      return file == OwnerLockFile::Existing && errno == ENOENT ? OwnerLockResult::Missing : OwnerLockResult::Failed;
    }
    bool locked = false;
    for (;; waited += OwnerLockPollMilliseconds) {
      if (flock(descriptor, LOCK_EX | LOCK_NB) == 0) {
        locked = true;
        break;
      }
      if (errno == EINTR) continue;
      if (errno != EWOULDBLOCK || waited >= static_cast<long>(waitMilliseconds)) break;
      SleepMilliseconds(OwnerLockPollMilliseconds);
    }
    if (!locked) {
      const OwnerLockResult result = errno == EWOULDBLOCK ? OwnerLockResult::Held : OwnerLockResult::Failed;
      close(descriptor);
      return result;
    }
    if (file == OwnerLockFile::CreateLocked || StillNamedBy(descriptor, host)) {
      if (created && file == OwnerLockFile::OpenOrCreateTemporary) {
        const std::lock_guard<std::mutex> guard(temporaryLockFilesLock);
        temporaryLockFiles[descriptor] = host;
      }
      *lock = descriptor;
      return OwnerLockResult::Taken;
    }
    // The holder deleted the file while this call waited: start again on what the name holds now.
    close(descriptor);
  }
}

void HostProcessPlatform::UnlockOwnerFile(Process::OwnerLockHandle lock) {
  const int descriptor = static_cast<int>(lock);
  {
    const std::lock_guard<std::mutex> guard(temporaryLockFilesLock);
    const auto made = temporaryLockFiles.find(descriptor);
    if (made != temporaryLockFiles.end()) {
      // Deleted while still held, so a waiter that then gets the lock sees the name gone and starts again.
      if (StillNamedBy(descriptor, made->second)) unlink(made->second.c_str());
      temporaryLockFiles.erase(made);
    }
  }
  close(descriptor);
}

bool HostProcessPlatform::WatchStopRequests(Process::StopRequestHandler handler) {
  if (stopWatch != nullptr || handler == nullptr) return false;
  // Held back while the watch is set up, so a request that comes meanwhile waits for its handler rather
  // than ending the process; the watch thread keeps them held back for good, so they reach the others.
  sigset_t stopSet, before;
  sigemptyset(&stopSet);
  for (int signal : StopSignals) sigaddset(&stopSet, signal);
  pthread_sigmask(SIG_BLOCK, &stopSet, &before);
  if (stopPipe[0] < 0) {
    if (pipe2(stopPipe, O_CLOEXEC) != 0) {
      pthread_sigmask(SIG_SETMASK, &before, nullptr);
      return false;
    }
    // The handler must never block; the watch thread waits on its end.
    fcntl(stopPipe[1], F_SETFL, O_NONBLOCK);
  }
  stopRequested.store(false);
  stopHandler = handler;
  if (!Thread::CreateThread(&RunStopWatch, nullptr, &stopWatch, "StopWatch")) {
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return false;
  }
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (std::size_t index = 0; index < std::size(StopSignals); ++index)
    sigaction(StopSignals[index], &action, &replacedActions[index]);
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  return true;
}

bool HostProcessPlatform::IsStopRequested() { return stopRequested.load(); }

void HostProcessPlatform::EndStopRequestWatch() {
  if (stopWatch == nullptr) return;
  for (std::size_t index = 0; index < std::size(StopSignals); ++index)
    sigaction(StopSignals[index], &replacedActions[index], nullptr);
  // Behind any stop request still in the pipe, which the watch thread handles first.
  while (write(stopPipe[1], &EndOfWatchByte, 1) != 1) SleepMilliseconds(OwnerLockPollMilliseconds);
  Thread::WaitForThread(stopWatch);
  Thread::ReleaseThread(stopWatch);
  stopWatch = nullptr;
}

}  // namespace Kestrune::Platform

namespace Kestrune::Process {

ProcessPlatform& GetHostProcessPlatform() {
  static NoDestructor<Platform::HostProcessPlatform> host;
  return *host;
}

}  // namespace Kestrune::Process
