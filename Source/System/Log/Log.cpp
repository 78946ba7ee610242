/*
 * Turns a print call into one line in a file. PrintV enters the registry through Acquire, which
 * starts it on first use and takes the lock; OpenChannelFile then finds or opens the slot for the
 * name, and WriteText sends the line out. Channels and slots are shared by writers and the flush
 * thread, and lock_ guards both. CloseFiles drops file handles but keeps slot names, so the next
 * line for the same name reopens its file. Shutdown is final: a registry does not start again
 * after it.
 */
#include "Source/System/Log/Log.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <new>
#include <string_view>

#include "Source/System/File/File.h"
#include "Source/System/Module/ModuleRegistry.h"
#include "Source/System/String/Format.h"
#include "Source/System/String/String.h"
#include "Source/System/Time/SystemInfo.h"
#include "Source/System/Debug/ErrorRecord.h"

namespace Kestrune::Log {
namespace {

constexpr std::size_t HeaderBufferSize = 4096;
constexpr std::size_t FlushThreadStackSize = 64 * 1024;
constexpr std::uint32_t DefaultOpenLimit = 30000;
constexpr std::uint32_t DefaultIdleLimit = 15000;
// The limit test is strictly greater, so a file opened 2 ms ago is closed and one opened 1 ms ago
// is not. 0 could not serve here, since it means "take channel 0's limit".
constexpr std::uint32_t ClosedAtEveryPass = 1;
// Channels 0 to 3 get settings of their own in EnsureChannels; channel 4 is the first that takes
// everything from channel 0.
constexpr std::int32_t LowestChannelCount = 5;
// The share flags let other programs read and write a log while it is held open here.
constexpr std::uint32_t SharedWriteModes = File::OpenWrite | File::OpenShareRead | File::OpenShareWrite;

class KestruneTimeClock : public LogClock {
 public:
  Time::Timestamp Now() const override { return Time::GetTimestamp(); }
  // Cut to 32 bits, the count wraps after about 49.7 days. The limit checks subtract unsigned
  // values, so a difference stays right across one wrap.
  std::uint32_t Milliseconds() const override { return static_cast<std::uint32_t>(Time::GetMilliseconds()); }
};

Time::DateTime DateOf(Time::Timestamp timestamp) {
  Time::DateTime date;
  Time::DateFromTimestamp(date, timestamp);
  return date;
}

// 123456789 ns gives 1234; the result stays within 0 to 9999, which fits the %04d of its callers.
std::int32_t TenthsOfMilliseconds(const Time::DateTime& date) { return date.nanosecond / 100000; }

// Both headers frame their first line and the computer's name between two rules.
std::string FramedHeader(const char* firstLine, const char* computerName) {
  static constexpr char Rule[] = "#-----------------------------------------------------------\n";
  char text[HeaderBufferSize];
  String::Format(text, sizeof text, "\n%s%s\n# system: %s\n%s", Rule, firstLine, computerName, Rule);
  return text;
}

// The machine's log folder under the prefix: the program's own folder may be read-only and lies
// outside the prefix. Empty when there is no prefix, so nothing is written elsewhere.
std::string MachineLogFolder() {
  char folder[HeaderBufferSize];
  if (!System::GetCommonAppDataPath(folder, sizeof folder)) return {};
  return std::string(folder) + "/" + MachineLogFolderName;
}

// '/' separators and a final '/'.
std::string FolderText(std::string folder) {
  for (char& c : folder) {
    if (c == '\\') c = '/';
  }
  // An empty folder stays empty: a lone '/' would mean the root, and BuildFileNameLocked takes
  // empty as "no folder known".
  if (!folder.empty() && folder.back() != '/') folder += '/';
  return folder;
}

// Only the first letter of the mode counts. 0 stands for a null, empty or unknown mode, and
// OpenChannelFile treats it as a failed open.
std::uint32_t OpenModeFlags(const char* mode) {
  switch (mode != nullptr ? mode[0] : '\0') {
    case 'a': return SharedWriteModes | File::OpenAppend;
    case 'w': return SharedWriteModes | File::OpenCreateAlways;
    default: return 0;
  }
}

// Appends the file-name part with its tokens expanded.
void ExpandTokens(std::string_view name, const Time::DateTime& start, std::string* out) {
  // "100%%-%Q%.log" becomes "100%-log": "%%" gives one '%', while "%Q" and "%." each vanish
  // together with their letter.
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (name[i] != '%') {
      *out += name[i];
      continue;
    }
    // Steps onto the character after '%'. A '%' that ends the name has none and is dropped.
    if (++i == name.size()) break;
    // Starts empty, so an unknown token appends nothing.
    char expanded[32] = "";
    if (name[i] == '%') {
      String::Copy(expanded, "%", sizeof expanded);
    } else if (name[i] == 'T') {
      String::Format(expanded, sizeof expanded, "%02d%02d%02d-%02d%02d%02d", start.year % 100, start.month, start.day,
                     start.hour, start.minute, start.second);
    } else if (name[i] == 'Y') {
      String::Format(expanded, sizeof expanded, "%02d%02d%02d", start.year % 100, start.month, start.day);
    }
    *out += expanded;
  }
}

// Leaves a lock entered by LogRegistry::Acquire when the scope ends.
struct LeaveOnExit {
  // Make one only after Acquire returned true; after false the lock is not held and must not be
  // left.
  Thread::CriticalSection* lock;
  ~LeaveOnExit() { Thread::Unlock(lock); }
};

std::string FormatLine(const char* format, va_list arguments) {
  va_list measuring;
  // The measuring call uses up its argument list, so it gets a copy and the original stays fresh
  // for the second call.
  va_copy(measuring, arguments);
  int length = std::vsnprintf(nullptr, 0, format, measuring);
  va_end(measuring);
  // Covers a format error (negative) as well as empty text; PrintV still writes the time prefix
  // then.
  if (length <= 0) return {};
  std::string text(static_cast<std::size_t>(length), '\0');
  // The size counts the terminator, which lands on the string's own closing '\0'.
  std::vsnprintf(text.data(), text.size() + 1, format, arguments);
  return text;
}

// The process registry lives in static storage and is never destroyed, so a late log call after
// static destruction finds a shut-down registry instead of freed memory.
alignas(LogRegistry) unsigned char processRegistryStorage[sizeof(LogRegistry)];
// Null until the first log call makes the registry, so the free Shutdown can tell that there is
// nothing to stop.
std::atomic<LogRegistry*> processRegistry{nullptr};

// Registers module "Kestrune::Log" and holds one use of it until static destruction.
struct LogModuleRegistration : Using::ScopedUse {
  LogModuleRegistration() : ScopedUse(LogModule) {
    // This is the namespace's free Shutdown, which acts on the process registry if one was made.
    Using::SetModuleShutdown(LogModule, &Shutdown);
    for (const char* used : {"Kestrune::Time", "Kestrune::File", "Kestrune::Thread", "Kestrune::Memory"})
      Using::AddModuleDependency(LogModule, used);
  }
} logModuleRegistration;

}  // namespace

// Never destroyed: the flush thread may still read the clock while static destructors run.
const LogClock& SystemLogClock() {
  static const KestruneTimeClock* clock = new KestruneTimeClock;
  return *clock;
}

std::string StartHeader(const Time::DateTime& processStart, const char* computerName) {
  char firstLine[HeaderBufferSize];
  String::Format(firstLine, sizeof firstLine, "# System started at %04d-%02d-%02d %02d:%02d:%02d.%04d",
                 processStart.year, processStart.month, processStart.day, processStart.hour, processStart.minute,
                 processStart.second, TenthsOfMilliseconds(processStart));
  return FramedHeader(firstLine, computerName);
}

std::string DateHeader(const Time::DateTime& today, const char* computerName) {
  char firstLine[HeaderBufferSize];
  String::Format(firstLine, sizeof firstLine, "# %04d-%02d-%02d", today.year, today.month, today.day);
  return FramedHeader(firstLine, computerName);
}

// --- LogRegistry ---

LogRegistry::LogRegistry() : LogRegistry(Options{}) {}

// clock_ is initialised from options_, which works only while options_ is declared before it in
// the class. The lock, the start time and the flush thread wait for the first Acquire.
LogRegistry::LogRegistry(Options options)
    : options_(std::move(options)), clock_(options_.clock != nullptr ? options_.clock : &SystemLogClock()) {
  if (options_.computerName.empty()) {
    char name[System::ComputerNameSize];
    System::GetComputerName(name);
    options_.computerName = name;
  }
}

// Shutdown joins the flush thread before the lock it uses is deleted. A registry that was never
// used has no initialised lock, hence the check.
LogRegistry::~LogRegistry() {
  Shutdown();
  if (Thread::IsLockInitialized(&lock_)) Thread::DeleteLock(&lock_);
}

// The gate of every public operation except Shutdown. On true the caller holds lock_ and must
// leave it, and channels_[channel] exists; on false nothing is held.
bool LogRegistry::Acquire(std::int32_t channel) {
  if (channel < 0 || channel > MaxChannel || state_.load() == ShutDown) return false;
  Thread::RunOnce(&started_, [this] {
    // The "process start" in names and headers is the moment of the registry's first use, read
    // once and then fixed.
    processStart_ = clock_->Now();
    processStartDate_ = DateOf(processStart_);
    // The lock must be ready before the state says Running, because a Shutdown that sees Running
    // goes on to take it.
    Thread::InitLock(&lock_);
    state_.store(Running);
    // Without the thread, files are still closed by CloseAll and at shutdown.
    if (options_.startFlushThread)
      Thread::CreateThread(&FlushThreadProcedure, this, &flushThread_, "", 0, FlushThreadStackSize);
  });
  Thread::Lock(&lock_);
  // Looks again under the lock: Shutdown may have run between the first check and here, and its
  // cleared channels must not be made anew.
  if (state_.load() != Running) {
    Thread::Unlock(&lock_);
    return false;
  }
  EnsureChannels(channel);
  return true;
}

// Needs the lock. Growing the vector may move the channels, so no reference into it may be kept
// across this call.
void LogRegistry::EnsureChannels(std::int32_t channel) {
  std::size_t needed = static_cast<std::size_t>(std::max(channel + 1, LowestChannelCount));
  // Channel 0 comes first and gets its settings filled, since the others fall back on it.
  if (channels_.empty()) {
    LogChannel first;
    first.openMode = "a";
    first.startHeader = &StartHeader;
    first.dateHeader = &DateHeader;
    first.openLimit = DefaultOpenLimit;
    first.idleLimit = DefaultIdleLimit;
    first.folder = FolderText(options_.logFolder.empty() ? MachineLogFolder() : options_.logFolder);
    channels_.push_back(first);
    LogChannel closedEveryPass = first;
    // Channels 1 and 2 differ from channel 0 only in this limit, so the next pass closes their
    // files.
    closedEveryPass.openLimit = ClosedAtEveryPass;
    channels_.push_back(closedEveryPass);
    channels_.push_back(closedEveryPass);
    LogChannel silent = first;
    silent.disabled = true;
    channels_.push_back(silent);
  }
  // The vector only grows. If channel 6 is the first one used, 7 are needed: 0 to 3 are set up
  // above, and 4 to 6 are empty and follow channel 0.
  if (channels_.size() < needed) channels_.resize(needed);
}

const char* LogRegistry::OpenModeOf(std::int32_t channel) const {
  const char* own = channels_[channel].openMode;
  return own != nullptr && own[0] != '\0' ? own : channels_[0].openMode;
}

HeaderProducer LogRegistry::StartHeaderOf(std::int32_t channel) const {
  return channels_[channel].startHeader != nullptr ? channels_[channel].startHeader : channels_[0].startHeader;
}

HeaderProducer LogRegistry::DateHeaderOf(std::int32_t channel) const {
  return channels_[channel].dateHeader != nullptr ? channels_[channel].dateHeader : channels_[0].dateHeader;
}

// An unset flag looks the same as false, so channel 0's true wins over every channel.
// HasTimePrefix treats noTimePrefix the same way.
bool LogRegistry::IsDisabled(std::int32_t channel) const {
  return channels_[channel].disabled || channels_[0].disabled;
}

bool LogRegistry::HasTimePrefix(std::int32_t channel) const {
  return !channels_[channel].noTimePrefix && !channels_[0].noTimePrefix;
}

std::uint32_t LogRegistry::OpenLimitOf(std::int32_t channel) const {
  return channels_[channel].openLimit != 0 ? channels_[channel].openLimit : channels_[0].openLimit;
}

std::uint32_t LogRegistry::IdleLimitOf(std::int32_t channel) const {
  return channels_[channel].idleLimit != 0 ? channels_[channel].idleLimit : channels_[0].idleLimit;
}

// The result tells whether the registry accepted the call, not whether text reached a file: a
// disabled channel, a null name or a failed open also return true.
bool LogRegistry::PrintV(std::int32_t channel, const char* fileName, const char* format, va_list arguments) {
  if (!Acquire(channel)) return false;
  LeaveOnExit leave{&lock_};
  if (IsDisabled(channel) || fileName == nullptr || format == nullptr) return true;
  FileSlot* slot = OpenChannelFile(channel, fileName);
  if (slot == nullptr) return true;
  std::string line;
  if (HasTimePrefix(channel)) {
    Time::DateTime now = DateOf(clock_->Now());
    char prefix[32];
    String::Format(prefix, sizeof prefix, "%02d:%02d:%02d.%04d ", now.hour, now.minute, now.second,
                   TenthsOfMilliseconds(now));
    line = prefix;
  }
  line += FormatLine(format, arguments);
  WriteText(slot->file, line);
  // Idle time restarts with each line, while openedAt stays, so a busy file still reaches its open
  // limit.
  slot->lastLineAt = clock_->Milliseconds();
  return true;
}

bool LogRegistry::Printf(std::int32_t channel, const char* fileName, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  bool result = PrintV(channel, fileName, format, arguments);
  va_end(arguments);
  return result;
}

// Matches the name exactly as the caller wrote it and ignores the channel: "a/b" and "a\b" take
// two slots, and an open file keeps the path, mode and limits of the channel that opened it.
LogRegistry::FileSlot& LogRegistry::FindFileSlot(const char* fileName, std::uint32_t now) {
  for (FileSlot& slot : slots_) {
    if (slot.name == fileName) return slot;
  }
  for (FileSlot& slot : slots_) {
    if (slot.name.empty()) return slot;
  }
  // Evict the slot idle longest, preferring one whose file is already closed.
  FileSlot* victim = nullptr;
  // The first round looks only at closed slots, the second at open ones. Each slot falls in one of
  // the two, so a victim is found.
  for (bool wantClosed : {true, false}) {
    for (FileSlot& slot : slots_) {
      if ((slot.file == nullptr) != wantClosed) continue;
      // Compares ages, not times, so a wrapped clock does no harm: with now 5 and a last line at
      // 4294967291 the age is 10. On a tie the earlier slot goes.
      if (victim == nullptr || now - slot.lastLineAt > now - victim->lastLineAt) victim = &slot;
    }
    if (victim != nullptr) break;
  }
  // Only the file is closed; the old name stays until OpenChannelFile overwrites it, and
  // startHeaderWritten stays set for the slot's next file.
  CloseSlot(*victim);
  return *victim;
}

LogRegistry::FileSlot* LogRegistry::OpenChannelFile(std::int32_t channel, const char* fileName) {
  std::uint32_t now = clock_->Milliseconds();
  FileSlot& slot = FindFileSlot(fileName, now);
  if (slot.file != nullptr) return &slot;
  std::string path;
  // Done before the slot is touched, so a name that yields no path leaves the slot's record as it
  // was.
  if (!BuildFileNameLocked(fileName, channel, &path)) return nullptr;
  slot.name = fileName;
  slot.path = path;
  slot.channel = channel;
  slot.openedAt = now;
  slot.lastLineAt = now;

  const char* mode = OpenModeOf(channel);
  // Must be asked before the open, which creates the file. Mode "w" counts as a new file each
  // time.
  bool existed = mode[0] == 'a' && File::IsFile(path.c_str());
  std::uint32_t flags = OpenModeFlags(mode);
  // After a failed open the slot keeps its name with no file, so the next line with that name
  // tries again in the same slot.
  if (flags == 0 || !File::OpenPath(path.c_str(), flags, &slot.file)) {
    slot.file = nullptr;
    return nullptr;
  }
  // The flag belongs to the slot, not to the file, and survives closing. It is set at the slot's
  // first successful open and cleared only by Shutdown.
  if (!slot.startHeaderWritten) {
    WriteText(slot.file, StartHeaderOf(channel)(processStartDate_, options_.computerName.c_str()));
    slot.startHeaderWritten = true;
  } else if (!existed) {
    WriteText(slot.file, DateHeaderOf(channel)(DateOf(clock_->Now()), options_.computerName.c_str()));
  }
  return &slot;
}

std::string LogRegistry::BuildFileName(const char* fileName, std::int32_t channel) {
  if (!Acquire(channel)) return {};
  LeaveOnExit leave{&lock_};
  std::string path;
  if (fileName == nullptr || !BuildFileNameLocked(fileName, channel, &path)) path.clear();
  return path;
}

bool LogRegistry::BuildFileNameLocked(const char* fileName, std::int32_t channel, std::string* path) {
  std::string name = fileName;
  for (char& c : name) {
    if (c == '\\') c = '/';
  }
  // The folder part keeps its final '/'; a name without one has none.
  std::size_t fileStart = name.rfind('/') + 1;  // 0 when there is no '/'
  // Tokens are expanded in the file part alone; a '%' in a folder name stays as written. Both
  // views point into name, which must not change from here on.
  std::string_view folderPart = std::string_view(name).substr(0, fileStart);
  std::string_view filePart = std::string_view(name).substr(fileStart);

  std::string out;
  if (!File::IsAbsolutePath(name.c_str())) {
    const std::string& own = channels_[channel].folder;
    const std::string& first = channels_[0].folder;
    // With channel 0 at "/logs/", an own folder "Own/" gives "/logs/Own/" and "/other/" stands
    // alone. If channel 0's folder is itself relative, the own folder is used without it.
    if (own.empty()) {
      out = first;
    } else if (File::IsAbsolutePath(first.c_str()) && !File::IsAbsolutePath(own.c_str())) {
      out = first + own;
    } else {
      out = own;
    }
    // Without a folder (no prefix known) a relative name would land in the working folder.
    if (out.empty()) return false;
  }
  // For an absolute name out is still empty here, so the name's own folder is the whole folder.
  out += folderPart;
  if (!out.empty())
    Debug::IgnoreFailure(File::CreateDirectory(out.c_str(), true, false),
                         "opening the log file in it reports a folder that is not there");
  ExpandTokens(filePart, processStartDate_, &out);
  // Measured after expansion, since tokens change the length: "%T" grows from 2 to 13 bytes.
  if (out.size() > MaxFilePathBytes) return false;
  *path = std::move(out);
  return true;
}

void LogRegistry::WriteText(File::FileHandle file, const std::string& text) {
  const char* data = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    // The file API takes a 32-bit length, so longer text goes out in pieces of at most 1 GiB.
    // Write reports the bytes it took through the same variable.
    std::uint32_t length = static_cast<std::uint32_t>(std::min<std::size_t>(left, 1u << 30));
    // Giving up on zero bytes keeps a file that takes nothing from looping forever; the rest of
    // the text is dropped.
    if (!File::Write(file, data, &length) || length == 0) return;
    data += length;
    left -= length;
  }
}

// The slot keeps its name and header flag, which is how the next line finds it again and reopens
// the file without a second start header.
void LogRegistry::CloseSlot(FileSlot& slot) {
  if (slot.file == nullptr) return;
  Debug::IgnoreFailure(File::Close(slot.file), "a log that cannot be closed has nobody to tell");
  slot.file = nullptr;
}

// The caller holds lock_.
void LogRegistry::CloseFiles(bool closeAll) {
  std::uint32_t now = clock_->Milliseconds();
  for (FileSlot& slot : slots_) {
    if (slot.file == nullptr) continue;
    bool expired = now - slot.openedAt > OpenLimitOf(slot.channel) || now - slot.lastLineAt > IdleLimitOf(slot.channel);
    if (closeAll || expired) CloseSlot(slot);
  }
}

// Acquire starts a registry that has not been used yet, flush thread included, even though there
// is nothing to close.
void LogRegistry::CloseAll() {
  if (!Acquire(0)) return;
  LeaveOnExit leave{&lock_};
  CloseFiles(true);
}

void LogRegistry::CloseExpiredFiles() {
  if (!Acquire(0)) return;
  LeaveOnExit leave{&lock_};
  CloseFiles(false);
}

bool LogRegistry::GetChannel(std::int32_t channel, LogChannel* settings) {
  if (!Acquire(channel)) return false;
  LeaveOnExit leave{&lock_};
  *settings = channels_[channel];
  return true;
}

// Replaces all settings at once; to change one, start from GetChannel. An open file keeps its mode
// and folder until it is reopened, while new limits count from the next pass. The openMode text is
// kept as a pointer and must outlive the channel, and folder must end with '/', because names are
// appended directly.
bool LogRegistry::SetChannel(std::int32_t channel, const LogChannel& settings) {
  if (!Acquire(channel)) return false;
  LeaveOnExit leave{&lock_};
  channels_[channel] = settings;
  return true;
}

std::int32_t LogRegistry::FlushThreadProcedure(void* argument) {
  auto* registry = static_cast<LogRegistry*>(argument);
  std::uint32_t lastPass = registry->clock_->Milliseconds();
  for (;;) {
    {
      // wakeLock_ is held only around the wait and released before the pass, which takes lock_
      // instead.
      std::unique_lock<std::mutex> hold(registry->wakeLock_);
      const auto stopping = [registry] { return registry->state_.load() <= 0; };
      // True means the registry is stopping, false that the pause ran out. The pause is real time,
      // while passes are timed by the registry's clock.
      if (registry->stopped_.wait_for(hold, std::chrono::milliseconds(FlushWakeMilliseconds), stopping)) break;
    }
    std::uint32_t now = registry->clock_->Milliseconds();
    if (now - lastPass <= FlushPassMilliseconds) continue;
    registry->CloseExpiredFiles();
    lastPass = now;
  }
  return 0;
}

void LogRegistry::Shutdown() {
  // The exchange lets only one caller go on. A registry never started is just marked and has
  // nothing to free.
  if (state_.exchange(ShutDown) != Running) return;
  {
    // The flush thread sees the new state at its next look, or is waiting under the lock and is woken.
    std::lock_guard<std::mutex> hold(wakeLock_);
  }
  stopped_.notify_all();
  if (flushThread_ != nullptr) {
    // Must come before lock_ is taken: the thread may be waiting for that lock in its last pass,
    // and joining it while holding the lock would hang.
    Thread::WaitForThread(flushThread_);
    Thread::ReleaseThread(flushThread_);
    flushThread_ = nullptr;
  }
  // A writer that entered before the state changed finishes first; later ones see the new state.
  Thread::LockGuard held(&lock_);
  // Must run before the channels are cleared, because it looks up each open file's limits even
  // when closing everything.
  CloseFiles(true);
  for (FileSlot& slot : slots_) slot = FileSlot{};
  channels_.clear();
  channels_.shrink_to_fit();
}

// --- The process's log ---

LogRegistry& ProcessLogRegistry() {
  LogRegistry* registry = processRegistry.load(std::memory_order_acquire);
  if (registry != nullptr) return *registry;
  // The local static makes sure that threads racing here build one registry. Placement new into
  // static storage means no destructor runs at exit.
  static LogRegistry* made = new (processRegistryStorage) LogRegistry();
  processRegistry.store(made, std::memory_order_release);
  return *made;
}

bool Printf(std::int32_t channel, const char* fileName, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  bool result = ProcessLogRegistry().PrintV(channel, fileName, format, arguments);
  va_end(arguments);
  return result;
}

bool RepairLogPrintf(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  bool result = ProcessLogRegistry().PrintV(0, "Logs/repair-on-demand.log", format, arguments);
  va_end(arguments);
  return result;
}

void CloseAll() { ProcessLogRegistry().CloseAll(); }

void Shutdown() {
  // Does not go through ProcessLogRegistry, which would make a registry just to stop it.
  if (LogRegistry* registry = processRegistry.load(std::memory_order_acquire)) registry->Shutdown();
}

}  // namespace Kestrune::Log
