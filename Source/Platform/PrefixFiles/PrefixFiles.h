// Files of the stand-in state kept in the installer prefix (registry hives, machine settings, records of
// what the installer asked of the system). Whatever another process may read is replaced at once (a
// temporary file, flushed, renamed over the old one, the folder synced), so a reader sees the old or the
// new contents and never a part; changes that read and write a file hold its lock across processes.
//
// Thread safety: every function may be called from any thread; locks exclude other threads as well as
// other processes.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace Kestrune::Platform {

// The settings of the stand-in machine ("name = value" lines, ParseSettings): Windows version,
// administrator, Defender and the user's name.
constexpr std::string_view MachineSettingsFile = "machine.ini";

// <prefix>/<name>. False (with an error record) when no prefix is known.
bool GetPrefixFilePath(std::string_view name, std::string* path);

// Makes the host folder and the folders above it that are missing (mode 0775 less the umask). True when
// it is a folder afterwards.
bool MakeFolders(const std::string& folder);

// Holds an exclusive lock (flock) on <path>.lock while the object lives. Another holder is waited for,
// but not for ever: a holder that is stopped (SIGSTOP) or hangs would hold every later change up, so the
// wait ends after waitMilliseconds, at once when the process is asked to stop (Process::IsStopRequested),
// and at once when the same holder already kept this lock past a whole wait of this process.
class FileLock {
 public:
  static constexpr std::uint32_t WaitMilliseconds = 10000;

  // Makes the lock file's folder when it is missing.
  explicit FileLock(const std::string& path, std::uint32_t waitMilliseconds = WaitMilliseconds);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  // False when the lock file could not be opened or locked (an error record says why). A wait that
  // gave up sets the last error code ErrorSharingViolation, and its record names the holder's process
  // id: "FileLock - <prefix>/registry.lock is held by process 4711; gave up after 10000 ms: ...".
  bool IsHeld() const { return descriptor_ >= 0; }
  // True when the wait gave up on another holder (rather than failing to open or lock the file).
  bool IsHeldByAnother() const { return heldByAnother_; }

 private:
  int descriptor_ = -1;
  bool heldByAnother_ = false;
};

enum class ReadResult {
  Ok,
  Missing,  // there is no such file: *text is empty
  Failed,   // it exists but could not be read (an error record says why)
};
ReadResult ReadWholeFile(const std::string& path, std::string* text);

// Makes the file hold exactly `text`: written to <path>.new, flushed, renamed over the file and the
// folder synced; the folder is made when missing. New files get mode 0644 less the umask. False, with
// the old file untouched, when any step failed. REQUIRES: the caller holds the file's FileLock.
bool ReplaceFile(const std::string& path, std::string_view text);

// Appends `line` and a line end to the file under its lock and flushes it; a last line without its end
// (cut short by a crash) is ended first. False when it failed.
bool AppendLine(const std::string& path, std::string_view line);

// "name = value" lines: blanks around both are dropped, names compare ignoring ASCII case, lines that
// are empty or start with '#' or ';' are comments, a later line replaces an earlier one of that name.
// A line without '=' is not a setting.
struct NoCaseLess {
  bool operator()(const std::string& left, const std::string& right) const;
};
using Settings = std::map<std::string, std::string, NoCaseLess>;
Settings ParseSettings(std::string_view text);
// The settings of a file; empty when it is missing or unreadable.
Settings ReadSettingsFile(const std::string& path);
// Sets one setting of a file under its lock: the first line of that name gets the new value, or a line
// is appended; every other line stays as written. False when the file could not be read or replaced.
bool WriteSetting(const std::string& path, std::string_view name, std::string_view value);

}  // namespace Kestrune::Platform
