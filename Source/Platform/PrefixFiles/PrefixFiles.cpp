/*
 * Reads and changes text files that several processes may share, such as the settings files below
 * the installer's prefix. WriteSetting and AppendLine hold a FileLock from their first look at the
 * file to the end of the change; ReplaceFile takes no lock, so a caller that derives the new text
 * from the old one must hold it already. ReplaceFile writes a neighbouring file and renames it
 * over the old one. Reader and writer of settings share SplitLines, SettingName and Trim, so they
 * agree on what a setting is. The table of stuck locks is shared by the whole process.
 */
#include "Source/Platform/PrefixFiles/PrefixFiles.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "Source/System/Debug/ErrorRecord.h"
#include "Source/System/Process/Process.h"
#include "Source/System/Process/ProcessPlatform.h"
#include "Source/System/Replacements/Replacements.h"
#include "Source/System/String/String.h"
#include "Source/System/Time/SystemInfo.h"

namespace Kestrune::Platform {
namespace {

// The process's umask still takes bits away from both modes: with 022, a folder gets 0755.
constexpr mode_t NewFolderMode = 0775;
constexpr mode_t NewFileMode = 0644;

// "/a/b" gives "/a", "/a" gives "/" and "a" gives ".". Both "/" and "." give themselves, which is
// how MakeFolders knows that it has reached the top.
std::string FolderOf(const std::string& path) {
  std::size_t separator = path.rfind('/');
  if (separator == std::string::npos) return ".";
  return separator == 0 ? "/" : path.substr(0, separator);
}

bool FailWithErrno(const char* what, const std::string& path) {
  return Debug::Fail(Debug::ErrorFailed, Debug::FacilityFileSystem, "%s - %s: %s", what, path.c_str(),
                     std::strerror(errno));
}

// write may accept only part of the text, so the loop drops what was taken and goes on with the
// rest; a call interrupted by a signal is repeated.
bool WriteAll(int descriptor, std::string_view text) {
  while (!text.empty()) {
    ssize_t written = write(descriptor, text.data(), text.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    text.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

// Syncing a file does not cover its name in the folder; after a create or rename the folder needs
// its own fsync for the entry to survive a power loss.
bool SyncFolder(const std::string& folder) {
  int descriptor = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (descriptor < 0) return false;
  bool synced = fsync(descriptor) == 0;
  close(descriptor);
  return synced;
}

// How often a waiting FileLock tries the lock again.
constexpr std::uint32_t LockPollMilliseconds = 20;

// The process that holds the flock of the open file, from the kernel's table of locks; 0 when none is
// listed (the holder let go meanwhile, or the table cannot be read).
long FindFlockHolder(int descriptor) {
  struct stat status;
  if (fstat(descriptor, &status) != 0) return 0;
  char file[64];
  // Builds the file's id as the kernel prints it, device numbers in hex and inode in decimal:
  // major 254, minor 0 and inode 10961027 give "fe:00:10961027".
  std::snprintf(file, sizeof file, "%02x:%02x:%llu", major(status.st_dev), minor(status.st_dev),
                static_cast<unsigned long long>(status.st_ino));
  std::ifstream table("/proc/locks");
  std::string line;
  while (std::getline(table, line)) {
    // "1: FLOCK  ADVISORY  WRITE 4711 fe:00:10961027 0 EOF"; a waiter's line has "->" behind the number.
    std::istringstream fields(line);
    // In a waiter's line the extra "->" shifts the fields by one, so kind reads "->" and the line
    // is passed over.
    std::string number, kind, mode, access, holder, id;
    if (fields >> number >> kind >> mode >> access >> holder >> id && kind == "FLOCK" && id == file)
      return std::strtol(holder.c_str(), nullptr, 10);
  }
  return 0;
}

// Lock files whose holder kept them past a whole wait, with that holder: while the same process still
// holds one, a later lock of it gives up at once, so a run that meets a stopped holder waits once, not
// once for every change it makes.
std::mutex stuckLocksLock;
// Maps the path of the lock file to its holder's process number; read and written only under
// stuckLocksLock.
std::map<std::string, long> stuckLocks;

// GaveUp has already made its error record, while Failed leaves errno for the caller to report.
enum class LockWait { Taken, GaveUp, Failed };

// Takes the flock of the open lock file, waiting up to `waitMilliseconds` for its holder and no longer
// once the process is asked to stop. Giving up fails with ErrorSharingViolation and a record that
// names the holder.
LockWait WaitForLock(int descriptor, const std::string& lockPath, std::uint32_t waitMilliseconds) {
  const auto start = std::chrono::steady_clock::now();
  for (bool first = true;; first = false) {
    // Asks without blocking, so that the stop request and the time limit can be checked between
    // tries. With a limit of 45 ms the tries come at about 0, 20, 40 and 60 ms, and the last one
    // gives up; with a limit of 0 there is a single try.
    if (flock(descriptor, LOCK_EX | LOCK_NB) == 0) {
      const std::lock_guard<std::mutex> guard(stuckLocksLock);
      // The earlier holder has let go, so its note must not shorten a later wait.
      stuckLocks.erase(lockPath);
      return LockWait::Taken;
    }
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return LockWait::Failed;
    const auto waited =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    long holder = 0;
    const char* reason = nullptr;
    if (Process::IsStopRequested(Process::GetHostProcessPlatform())) {
      reason = "the installer is asked to stop";
    } else if (waited >= waitMilliseconds) {
      reason = "it was not let go in time";
    } else if (first) {
      // Only the first pass compares the holder with the noted one; a different process gets the
      // full wait.
      holder = FindFlockHolder(descriptor);
      const std::lock_guard<std::mutex> guard(stuckLocksLock);
      const auto stuck = stuckLocks.find(lockPath);
      if (holder != 0 && stuck != stuckLocks.end() && stuck->second == holder)
        reason = "it was not let go before either";
    }
    if (reason != nullptr) {
      if (holder == 0) holder = FindFlockHolder(descriptor);
      if (holder != 0) {
        const std::lock_guard<std::mutex> guard(stuckLocksLock);
        stuckLocks[lockPath] = holder;
      }
      Debug::Fail(Debug::ErrorSharingViolation, Debug::FacilityFileSystem,
                  "FileLock - %s is held by process %ld; gave up after %lld ms: %s", lockPath.c_str(), holder,
                  static_cast<long long>(waited), reason);
      return LockWait::GaveUp;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(LockPollMilliseconds));
  }
}

// The carriage return counts as a blank, so files with Windows line ends read without a stray
// character behind each value. Text of blanks alone gives an empty view.
std::string_view Trim(std::string_view text) {
  const char* blanks = " \t\r\n";
  std::size_t first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// The name of a settings line, or empty when the line is no setting.
std::string_view SettingName(std::string_view line) {
  std::string_view trimmed = Trim(line);
  if (trimmed.empty() || trimmed[0] == '#' || trimmed[0] == ';') return {};
  std::size_t equals = trimmed.find('=');
  if (equals == std::string_view::npos) return {};
  return Trim(trimmed.substr(0, equals));
}

// The views point into text, which must outlive them. "a\n\nb" gives "a", "" and "b", while a
// final line break adds no empty line, so rewriting a file does not make it grow.
std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    if (end == std::string_view::npos) end = text.size();
    lines.push_back(text.substr(0, end));
    text.remove_prefix(end == text.size() ? end : end + 1);
  }
  return lines;
}

}  // namespace

bool GetPrefixFilePath(std::string_view name, std::string* path) {
  std::string prefix;
  if (!System::GetInstallerPrefix(prefix)) return false;
  *path = prefix + "/" + std::string(name);
  return true;
}

// Climbs to the nearest ancestor that exists, then makes the missing folders on the way back down.
// A path that exists but is no folder gives false.
bool MakeFolders(const std::string& folder) {
  struct stat status;
  if (stat(folder.c_str(), &status) == 0) return S_ISDIR(status.st_mode);
  std::string parent = FolderOf(folder);
  if (parent != folder && !MakeFolders(parent)) return false;
  if (mkdir(folder.c_str(), NewFolderMode) == 0) return true;
  // Another process may have made the folder between the stat and the mkdir; that counts as
  // success as long as it really is a folder.
  return errno == EEXIST && stat(folder.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

FileLock::FileLock(const std::string& path, std::uint32_t waitMilliseconds) {
  // The lock lies on a file of its own because ReplaceFile puts a new file in the place of path: a
  // lock on path itself would stay with the old file, and the next process would lock the new one.
  std::string lockPath = path + ".lock";
  if (!MakeFolders(FolderOf(lockPath))) {
    FailWithErrno("FileLock folder", lockPath);
    return;
  }
  // Close-on-exec keeps a started program from inheriting the descriptor, which would hold the
  // lock beyond this object's life.
  int descriptor = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, NewFileMode);
  if (descriptor < 0) {
    FailWithErrno("FileLock open", lockPath);
    return;
  }
  // A flock belongs to the open file, not to the process, so a second FileLock on the same path
  // waits even for one held by the same thread. Code that holds the lock must not call
  // WriteSetting or AppendLine for that path.
  const LockWait wait = WaitForLock(descriptor, lockPath, waitMilliseconds);
  if (wait != LockWait::Taken) {
    // Reported before the close, which could overwrite errno.
    if (wait == LockWait::Failed) FailWithErrno("FileLock flock", lockPath);
    heldByAnother_ = wait == LockWait::GaveUp;
    close(descriptor);
    return;
  }
  descriptor_ = descriptor;
}

FileLock::~FileLock() {
  if (descriptor_ >= 0) close(descriptor_);  // closing the descriptor releases the lock
}

// A file that does not exist is told apart from one that cannot be read, and makes no error
// record. In both cases text ends up empty.
ReadResult ReadWholeFile(const std::string& path, std::string* text) {
  text->clear();
  int descriptor = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (descriptor < 0) {
    if (errno == ENOENT) return ReadResult::Missing;
    FailWithErrno("ReadWholeFile open", path);
    return ReadResult::Failed;
  }
  char buffer[8192];
  for (;;) {
    ssize_t count = read(descriptor, buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) {
      FailWithErrno("ReadWholeFile read", path);
      close(descriptor);
      text->clear();
      return ReadResult::Failed;
    }
    if (count == 0) break;
    text->append(buffer, static_cast<std::size_t>(count));
  }
  close(descriptor);
  return ReadResult::Ok;
}

bool ReplaceFile(const std::string& path, std::string_view text) {
  const std::string folder = FolderOf(path);
  const std::string temporary = path + ".new";
  // Kept first: the keeper notes the folders that are about to be made for the file.
  if (!Replacements::KeepBeforeWriting(path, temporary)) return FailWithErrno("ReplaceFile keep", temporary);
  if (!MakeFolders(folder)) return FailWithErrno("ReplaceFile folder", folder);
  // Made in the same folder as the target, since rename cannot move a file between file systems.
  // O_NOFOLLOW makes the open fail if the temporary name is a symbolic link.
  int descriptor = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, NewFileMode);
  if (descriptor < 0) return FailWithErrno("ReplaceFile open", temporary);
  // The data must be on disk before the rename, or a crash could leave the final name on an
  // incomplete file.
  bool written = WriteAll(descriptor, text) && fsync(descriptor) == 0;
  if (close(descriptor) != 0) written = false;
  if (!written) {
    FailWithErrno("ReplaceFile write", temporary);
    unlink(temporary.c_str());
    return false;
  }
  if (!Replacements::KeepBeforeReplacing(path) || rename(temporary.c_str(), path.c_str()) != 0) {
    FailWithErrno("ReplaceFile rename", path);
    unlink(temporary.c_str());
    Replacements::ReplacementFailed(path);
    return false;
  }
  // False here means that the new text is already in place but its folder entry is not known to be
  // on disk.
  if (!SyncFolder(folder)) return FailWithErrno("ReplaceFile sync", folder);
  return true;
}

bool AppendLine(const std::string& path, std::string_view line) {
  FileLock lock(path);
  if (!lock.IsHeld()) return false;
  struct stat status;
  const bool existed = stat(path.c_str(), &status) == 0;
  // Opened for reading as well because pread looks at the last byte; O_APPEND makes the writes go
  // to the end regardless.
  int descriptor = open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, NewFileMode);
  if (descriptor < 0) return FailWithErrno("AppendLine open", path);
  // With "one\ntw" in the file, adding "three" writes "\nthree\n" and leaves the lines "one", "tw"
  // and "three".
  std::string text;
  // A line a crash cut short (its call never returned) is ended first, so this whole line is not read
  // as the rest of that one.
  char last = '\n';
  if (existed && status.st_size > 0 && pread(descriptor, &last, 1, status.st_size - 1) == 1 && last != '\n')
    text.push_back('\n');
  text.append(line);
  text.push_back('\n');
  bool written = WriteAll(descriptor, text) && fsync(descriptor) == 0;
  if (close(descriptor) != 0) written = false;
  if (!written) return FailWithErrno("AppendLine write", path);
  // Appending to an existing file leaves its folder entry alone, so only a new file needs the
  // folder synced.
  if (!existed && !SyncFolder(FolderOf(path))) return FailWithErrno("AppendLine sync", path);
  return true;
}

bool NoCaseLess::operator()(const std::string& left, const std::string& right) const {
  return String::CompareNoCase(left.c_str(), right.c_str()) < 0;
}

Settings ParseSettings(std::string_view text) {
  Settings settings;
  for (std::string_view line : SplitLines(text)) {
    std::string_view name = SettingName(line);
    if (name.empty()) continue;
    std::string_view trimmed = Trim(line);
    // Only the first equals sign separates: "a = b=c" gives the name "a" and the value "b=c". A
    // later line with the same name overrides an earlier one.
    settings[std::string(name)] = std::string(Trim(trimmed.substr(trimmed.find('=') + 1)));
  }
  return settings;
}

Settings ReadSettingsFile(const std::string& path) {
  std::string text;
  // A missing file and an unreadable one both give empty settings, so a caller cannot tell them
  // apart here.
  if (ReadWholeFile(path, &text) != ReadResult::Ok) return {};
  return ParseSettings(text);
}

bool WriteSetting(const std::string& path, std::string_view name, std::string_view value) {
  FileLock lock(path);
  if (!lock.IsHeld()) return false;
  std::string text;
  // A missing file counts as empty and is created below; an unreadable one ends the call, since
  // otherwise its other settings would be lost in the rewrite.
  if (ReadWholeFile(path, &text) == ReadResult::Failed) return false;
  const std::string newLine = std::string(name) + " = " + std::string(value);
  std::string result;
  bool replaced = false;
  for (std::string_view line : SplitLines(text)) {
    std::string lineName(SettingName(line));
    if (!replaced && !lineName.empty() && String::EqualsNoCase(lineName.c_str(), std::string(name).c_str())) {
      result += newLine;
      replaced = true;
    } else {
      // Comments, blank lines and other settings are copied as they stand; only the line of this
      // setting is exchanged, and if there is none, the setting is added at the end.
      result += line;
    }
    result += '\n';
  }
  if (!replaced) result += newLine + "\n";
  return ReplaceFile(path, result);
}

}  // namespace Kestrune::Platform
