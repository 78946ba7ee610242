// Log channels and log files. A diagnostic line goes through a numbered channel into a file named by the
// caller ("InstallerErrors.log", "Logs/repair-on-demand.log"); the channel decides the folder, the open
// mode, whether lines get a time prefix and how long a file may stay open. Logs have no levels.
//
// Files are opened on demand and kept open in one of 16 slots. A flush thread closes files that have
// been open or idle past their channel's limits, so their contents are complete on the disk even if the
// process dies later; the next line opens the file again and appends. Files are written through the
// file API (System/File/File.h).
//
// Names: '\' and '/' both separate folders. A relative name lands under the channel's folder (for
// channel 0 the machine's log folder under the prefix, MachineLogFolderName) and its folders are made. In the file-name part, %T becomes the
// process start as YYMMDD-HHMMSS, %Y as YYMMDD, "%%" a '%', and '%' with any other character
// nothing. Headers: the first file each slot opens in a process starts with the start header ("# System
// started at ..."); a later open that creates the file writes the date header ("# YYYY-MM-DD"); a
// reopened existing file gets none. Lines start with "HH:MM:SS.tttt " (tenths of milliseconds). All
// times are UTC.
//
// Thread safety: every entry point takes the registry's lock, so lines of different threads never mix.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "Source/System/File/FileSystemLayer.h"
#include "Source/System/Thread/Synchronization.h"
#include "Source/System/Thread/Thread.h"
#include "Source/System/Time/Time.h"

namespace Kestrune::Log {

inline constexpr char LogModule[] = "Kestrune::Log";

constexpr int FileSlotCount = 16;
// Channel 0's folder unless a registry is given another: this folder under the common application data
// folder of the prefix (System::GetCommonAppDataPath), so every log of the installer stays in the prefix.
inline constexpr char MachineLogFolderName[] = "Kestrune";
// Channels 0 to MaxChannel exist; a line for another number is refused.
constexpr std::int32_t MaxChannel = 255;
// The longest built file path (bytes without the terminator); longer paths fail, they are never cut.
constexpr std::size_t MaxFilePathBytes = 1003;
// The flush thread wakes this often and does a pass when FlushPassMilliseconds have gone by; Shutdown
// wakes it at once, so that a process ends without waiting out the flush thread's pause.
constexpr std::uint32_t FlushWakeMilliseconds = 100;
constexpr std::uint32_t FlushPassMilliseconds = 5000;

// The clocks of a registry: the wall clock for names, headers and line prefixes, and a 32-bit
// millisecond clock (it may wrap) for open and idle limits. Tests put their own in place.
class LogClock {
 public:
  virtual ~LogClock() = default;
  virtual Time::Timestamp Now() const = 0;
  virtual std::uint32_t Milliseconds() const = 0;
};
// Kestrune::Time's clocks.
const LogClock& SystemLogClock();

// Produces a header for the date (the process start for the start header, the current date for the
// date header) and the computer name.
using HeaderProducer = std::string (*)(const Time::DateTime& date, const char* computerName);
std::string StartHeader(const Time::DateTime& processStart, const char* computerName);
std::string DateHeader(const Time::DateTime& today, const char* computerName);

// A channel's settings. A field left empty (null, false, 0, "") is taken from channel 0.
struct LogChannel {
  const char* openMode = nullptr;  // "a" appends (open or create), "w" starts the file anew
  HeaderProducer startHeader = nullptr;
  HeaderProducer dateHeader = nullptr;
  bool disabled = false;
  bool noTimePrefix = false;
  std::uint32_t openLimit = 0;  // milliseconds a file may stay open after it was opened
  std::uint32_t idleLimit = 0;  // milliseconds a file may stay open after its last line
  std::string folder;           // '/'-separated, ending with '/'
};

// Everything of the log system: channels, file slots, the lock and the flush thread. The process has
// one (used by the functions at the end); tests make their own with their own clock and folder.
class LogRegistry {
 public:
  struct Options {
    const LogClock* clock = nullptr;  // null: SystemLogClock()
    std::string logFolder;            // channel 0's folder; empty: the machine's (MachineLogFolderName)
    std::string computerName;         // empty: the host's name
    bool startFlushThread = true;
  };

  LogRegistry();  // default options
  explicit LogRegistry(Options options);
  ~LogRegistry();  // Shutdown
  LogRegistry(const LogRegistry&) = delete;
  LogRegistry& operator=(const LogRegistry&) = delete;

  // Writes one line (the format carries its own "\n") on the channel into the file, unless the channel
  // or channel 0 is disabled. True while the registry is usable (false after Shutdown, or for a channel
  // number outside 0 to MaxChannel); a file that cannot be opened or written is not reported.
  bool Printf(std::int32_t channel, const char* fileName, const char* format, ...)
      __attribute__((format(printf, 4, 5)));
  bool PrintV(std::int32_t channel, const char* fileName, const char* format, va_list arguments);

  // Closes every open file; the next line reopens it.
  void CloseAll();
  // One pass of the flush thread: closes the files open longer than their channel's open limit or
  // idle longer than its idle limit.
  void CloseExpiredFiles();
  // Stops the flush thread, closes every file and frees everything; later calls write nothing.
  void Shutdown();

  // Settings of a channel (making channels up to it exist). False after Shutdown or for a bad number.
  bool GetChannel(std::int32_t channel, LogChannel* settings);
  bool SetChannel(std::int32_t channel, const LogChannel& settings);

  // The path a name gets on a channel, folders made; empty when the path cannot be built.
  std::string BuildFileName(const char* fileName, std::int32_t channel);

 private:
  enum State : std::int32_t { NotStarted = 0, Running = 1, ShutDown = -1 };

  struct FileSlot {
    std::string name;  // as the caller wrote it; empty for a free slot
    std::string path;
    File::FileHandle file = nullptr;
    std::int32_t channel = 0;
    std::uint32_t openedAt = 0;
    std::uint32_t lastLineAt = 0;
    bool startHeaderWritten = false;
  };

  // Starts the registry on first use and enters the lock with the channels up to `channel` made.
  // False (lock not held) after Shutdown.
  bool Acquire(std::int32_t channel);
  void EnsureChannels(std::int32_t channel);
  // The effective settings: the channel's own, else channel 0's.
  const char* OpenModeOf(std::int32_t channel) const;
  HeaderProducer StartHeaderOf(std::int32_t channel) const;
  HeaderProducer DateHeaderOf(std::int32_t channel) const;
  bool IsDisabled(std::int32_t channel) const;
  bool HasTimePrefix(std::int32_t channel) const;
  std::uint32_t OpenLimitOf(std::int32_t channel) const;
  std::uint32_t IdleLimitOf(std::int32_t channel) const;

  FileSlot& FindFileSlot(const char* fileName, std::uint32_t now);
  // The slot of the file, opened (null when it cannot be opened).
  FileSlot* OpenChannelFile(std::int32_t channel, const char* fileName);
  bool BuildFileNameLocked(const char* fileName, std::int32_t channel, std::string* path);
  void WriteText(File::FileHandle file, const std::string& text);
  void CloseSlot(FileSlot& slot);
  void CloseFiles(bool closeAll);
  static std::int32_t FlushThreadProcedure(void* registry);

  Options options_;
  const LogClock* clock_;
  std::atomic<std::int32_t> state_{NotStarted};
  Thread::OnceFlag started_;
  Time::Timestamp processStart_ = 0;
  Time::DateTime processStartDate_{};
  std::vector<LogChannel> channels_;
  FileSlot slots_[FileSlotCount];
  Thread::CriticalSection lock_{};
  Thread::ThreadRecord* flushThread_ = nullptr;
  // The flush thread waits on this between its looks; Shutdown wakes it.
  std::mutex wakeLock_;
  std::condition_variable stopped_;
};

// --- The process's log ---------------------------------------------------------------------------------

// The process registry (made on first use); Printf and the rest act on it.
LogRegistry& ProcessLogRegistry();
bool Printf(std::int32_t channel, const char* fileName, const char* format, ...) __attribute__((format(printf, 3, 4)));
// Printf on channel 0 into "Logs/repair-on-demand.log".
bool RepairLogPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Closes every open log file (for callers that need the files complete on the disk).
void CloseAll();
// The shutdown of module "Kestrune::Log".
void Shutdown();

}  // namespace Kestrune::Log
