#include "Source/Platform/Process/HostProcessPlatform.h"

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

#include <cstdlib>
#include <cstring>
#include <random>
#include <string_view>

#include "Source/Platform/HostFile/HostPath.h"
#include "Source/System/Debug/ErrorRecord.h"
#include "Source/System/Process/Process.h"
#include "Source/System/String/String.h"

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
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return Spawn(program, argv, false, id);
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
  // Translated only: a case-insensitive lookup could pick a folder that is already there.
  if (HostFile::TranslatePath(path, &host) != HostFile::PathResult::Ok) {
    Debug::SetLastErrorCode(Debug::ErrorInvalidParameter);
    return DirectoryCreation::Failed;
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

}  // namespace Kestrune::Platform

namespace Kestrune::Process {

ProcessPlatform& GetHostProcessPlatform() {
  static Platform::HostProcessPlatform host;
  return host;
}

}  // namespace Kestrune::Process
