/*
 * Starts programs and reports their end, tells whether a program is running, opens addresses,
 * makes private temporary folders, and wraps owner locks, stop requests and the command line. The
 * system work goes through the ProcessPlatform that the caller passes in; this code adds the
 * checks, the retries and the error codes. A launch with an exit callback goes on a watch list
 * shared by the whole process. Nothing here polls that list by itself: callbacks run only from
 * CheckLaunchedPrograms, on the thread that calls it.
 */
#include "Source/System/Process/Process.h"

#include <mutex>
#include <string_view>
#include <utility>

#include "Source/System/Debug/ErrorRecord.h"
#include "Source/System/File/File.h"
#include "Source/System/NoDestructor/NoDestructor.h"
#include "Source/System/Process/ProcessPlatform.h"
#include "Source/System/String/Format.h"
#include "Source/System/String/PathText.h"
#include "Source/System/String/String.h"

namespace Kestrune::Process {
namespace {

// Returns false so that a caller can set the code and leave in one statement.
bool Fail(std::int32_t code) {
  Debug::SetLastErrorCode(code);
  return false;
}

// --- Launch watch list ---

struct WatchedProgram {
  ProcessPlatform* platform;  // the one it was started through
  ProcessId id;
  ExitCallback onExit;
  void* argument;
};

// Guards the list below; hold it for as long as the reference from WatchList() is in use.
std::mutex watchLock;

std::vector<WatchedProgram>& WatchList() {
  // Never destroyed, so code that runs during static destruction can still ask about launched
  // programs.
  static NoDestructor<std::vector<WatchedProgram>> list;
  return *list;
}

// --- Addresses ---

int HexDigitValue(char c) {
  // Characters that are not hex digits count as 0, so "%G1" decodes to the byte 1 instead of being
  // refused.
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 0;
}

// Turns each %XX into one byte: "%41" gives 4 * 16 + 1 = 65, the letter A. A decoded zero byte
// ends the text.
std::string PercentDecode(std::string_view text) {
  std::string decoded;
  std::size_t i = 0;
  for (; i < text.size(); ++i) {
    if (text[i] != '%') {
      decoded += text[i];
      continue;
    }
    // An escape cut short by the end of the text is kept as it stands, so "a%4" stays "a%4". The
    // append after the loop adds that rest; when the loop ran to the end it adds nothing.
    if (text.size() - i < 3) break;
    decoded += static_cast<char>(HexDigitValue(text[i + 1]) * 16 + HexDigitValue(text[i + 2]));
    i += 2;
  }
  decoded.append(text.substr(i));
  // The text travels on as a zero-terminated string.
  return decoded.substr(0, decoded.find('\0'));
}

// --- Temporary folders ---

constexpr char SharedTemporaryFolderName[] = "Kestrune";
constexpr int UniqueFolderAttempts = 3;

// An empty name passes this test, so the caller puts in its default name first.
bool IsPlainName(const char* name) {
  std::string_view text(name);
  if (text == "." || text == "..") return false;
  for (char c : text) {
    if (File::IsSeparator(c)) return false;
  }
  return true;
}

bool EnsureSharedTemporaryFolder(ProcessPlatform& platform, const std::string& folder) {
  switch (platform.CreatePrivateFolder(folder.c_str())) {
    case DirectoryCreation::Created: return true;
    case DirectoryCreation::Exists:
      // A folder that is already there may have been made by someone else, so it is used only if
      // the platform confirms that it is private.
      if (platform.IsPrivateFolder(folder.c_str())) return true;
      Debug::SetLastErrorCode(Debug::ErrorAccessDenied);
      Debug::PushErrorFormat(Debug::ErrorAccessDenied, Debug::FacilityFileSystem,
                             "GetUniqueTempDirectory - %s is not a private folder", folder.c_str());
      return false;
    case DirectoryCreation::Failed: break;
  }
  return false;
}

}  // namespace

// --- Launching ---

std::vector<std::string> SplitArgumentLines(const char* argumentText) {
  std::vector<std::string> arguments;
  std::string_view rest(argumentText != nullptr ? argumentText : "");
  while (!rest.empty()) {
    std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    if (!line.empty()) arguments.emplace_back(line);
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return arguments;
}

bool LaunchProcess(ProcessPlatform& platform, const char* executable, const char* argumentText, ExitCallback onExit,
                   void* argument, std::uint32_t) {
  return LaunchProcessWithArguments(platform, executable, SplitArgumentLines(argumentText), onExit, argument);
}

bool LaunchProcessWithArguments(ProcessPlatform& platform, const char* executable,
                                const std::vector<std::string>& arguments, ExitCallback onExit, void* argument) {
  if (executable == nullptr || executable[0] == '\0') return Fail(Debug::ErrorInvalidParameter);
  ProcessId id = 0;
  // The program is ready once it runs: the platform reports a program that could not be executed as
  // not started, which is what waiting for its first idle moment guards against.
  if (!platform.StartProgram(executable, arguments, &id)) {
    Debug::PushErrorFormat(Debug::ErrorNotFound, 0, "LaunchProcess - %s", executable);
    return Fail(Debug::ErrorNotFound);
  }
  // Without a callback nobody will ask for the end of this program, so its id is given up at once.
  // This also keeps null callbacks off the list, and CheckLaunchedPrograms calls what it finds
  // there without testing it.
  if (onExit == nullptr) {
    platform.Forget(id);
    return true;
  }
  std::lock_guard lock(watchLock);
  WatchList().push_back({&platform, id, onExit, argument});
  return true;
}

bool LaunchProcessNoArguments(ProcessPlatform& platform, const char* executable, ExitCallback onExit, void* argument,
                              std::uint32_t unused) {
  return LaunchProcess(platform, executable, nullptr, onExit, argument, unused);
}

bool IsWatchingLaunchedPrograms() {
  std::lock_guard lock(watchLock);
  return !WatchList().empty();
}

void CheckLaunchedPrograms() {
  // Ended programs are taken off the list under the lock, but their callbacks run after it is
  // dropped. A callback may launch another program, which locks the same non-recursive mutex and
  // would otherwise deadlock. Removal before the call means each callback runs once.
  std::vector<WatchedProgram> ended;
  {
    std::lock_guard lock(watchLock);
    std::vector<WatchedProgram>& list = WatchList();
    for (auto it = list.begin(); it != list.end();) {
      if (it->platform->HasEnded(it->id)) {
        ended.push_back(*it);
        it = list.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const WatchedProgram& program : ended) program.onExit(program.argument);
}

// --- Running programs ---

bool IsProcessRunning(ProcessPlatform& platform, const char* path) {
  // Paths without an exe or com extension are answered with false before any process is listed.
  const char* extension = File::GetExtension(path);
  if (!String::EqualsNoCase(extension, "exe") && !String::EqualsNoCase(extension, "com")) return false;
  std::string copy(path);
  for (char& c : copy) {
    if (c == '/') c = '\\';
  }
  // Points into copy, which must therefore stay unchanged from here on.
  const char* name = File::GetFileName(copy.c_str());

  std::vector<ProcessEntry> processes;
  if (!platform.ListProcesses(&processes)) return false;
  for (const ProcessEntry& process : processes) {
    // The file name is only a first filter, since programs in different folders can share one; the
    // platform then compares the full path.
    if (!String::EqualsNoCase(process.executableName.c_str(), name)) continue;
    switch (platform.MatchMainModule(process.id, copy.c_str())) {
      case ModuleMatch::Same: return true;
      case ModuleMatch::Different: continue;
      // When the platform cannot tell, the file itself decides, and the search ends here without
      // looking at further processes. A failure to open it, for whatever reason, counts as
      // running.
      case ModuleMatch::Unknown: {
        // A running program's file cannot be opened for writing.
        File::FileHandle file = nullptr;
        if (!File::OpenPath(copy.c_str(), File::OpenWrite | File::OpenExisting, &file)) return true;
        Kestrune::Debug::IgnoreFailure(File::Close(file), "the file was only opened to see that it can be");
        return false;
      }
    }
  }
  return false;
}

// --- Opening addresses ---

bool OpenInBrowser(ProcessPlatform& platform, const char* text) {
  if (text == nullptr || text[0] == '\0') return Fail(Debug::ErrorInvalidParameter);
  std::string_view view(text);
  std::string address = view.starts_with("file://") ? PercentDecode(view) : std::string(view);
  return platform.OpenAddress(address.c_str());
}

// --- Temporary folders ---

bool GetUniqueTempDirectory(ProcessPlatform& platform, const char* prefix, char* out, std::size_t size) {
  if (out == nullptr || size == 0) return Fail(Debug::ErrorBufferTooSmall);
  // Emptied first, so the failures below leave an empty string rather than old text.
  out[0] = '\0';
  const char* name = prefix != nullptr && prefix[0] != '\0' ? prefix : "Temp";
  // The name must stay one folder inside the shared one.
  if (!IsPlainName(name)) return Fail(Debug::ErrorInvalidParameter);

  const std::string shared = GetSharedTempDirectory(platform);
  if (shared.empty()) return Fail(Debug::ErrorCannotMake);
  // The size is checked before any folder is made, so a short buffer leaves nothing behind on
  // disk. For a shared path of 20 characters and the name "Temp", 20 + 4 + 11 = 35 bytes are
  // needed.
  const char separator = File::GetSeparator(shared.c_str());
  // shared, separator, name, '_', 8 digits and the terminator.
  if (shared.size() + String::Length(name) + 11 > size) return Fail(Debug::ErrorBufferTooSmall);
  if (!EnsureSharedTemporaryFolder(platform, shared)) return false;

  std::string made;
  if (!CreateUniqueFolder(platform, (shared + separator).c_str(), name, &made)) return false;
  String::Copy(out, made.c_str(), size);
  return true;
}

std::string GetSharedTempDirectory(ProcessPlatform& platform) {
  std::string shared;
  if (!platform.GetTemporaryFolder(&shared)) return {};
  // No separator is put in between, so the platform's folder must already end in one. An empty
  // result means that the folder could not be found.
  return shared + SharedTemporaryFolderName;
}

// The leaf is appended directly to `parent`, which must end in a separator. *out is set only on
// success and is empty otherwise.
bool CreateUniqueFolder(ProcessPlatform& platform, const char* parent, const char* name, std::string* out) {
  out->clear();
  for (int attempt = 0; attempt < UniqueFolderAttempts; ++attempt) {
    char leaf[String::FormatBufferSize];
    // The number is padded to eight digits: 0x1A2B with the name "Temp" gives "Temp_00001A2B".
    String::Format(leaf, sizeof leaf, "%s_%08X", name, platform.UnpredictableNumber());
    std::string path = std::string(parent) + leaf;
    switch (platform.CreatePrivateFolder(path.c_str())) {
      case DirectoryCreation::Created: *out = std::move(path); return true;
      // Only a name already taken is worth another number; an existing folder is never reused, and
      // any other failure ends the attempts.
      case DirectoryCreation::Exists: continue;
      case DirectoryCreation::Failed: return false;
    }
  }
  Debug::PushErrorFormat(Debug::ErrorAlreadyExists, Debug::FacilityFileSystem,
                         "CreateUniqueFolder - every name tried in %s exists", parent);
  return Fail(Debug::ErrorAlreadyExists);
}

// --- Owner locks ---

OwnerLockResult OwnerLock::Take(ProcessPlatform& platform, const char* path, OwnerLockFile file,
                                std::uint32_t waitMilliseconds) {
  // One object holds at most one lock. The old one is given up before the new one is tried, so it
  // is gone even if this call fails.
  Release();
  const OwnerLockResult result = platform.LockOwnerFile(path, file, waitMilliseconds, &handle_);
  // A non-null platform_ is the mark that a lock is held, so it is set only when the lock was
  // taken. Release relies on it and does nothing when called again.
  if (result == OwnerLockResult::Taken) platform_ = &platform;
  return result;
}

void OwnerLock::Release() {
  if (platform_ != nullptr) platform_->UnlockOwnerFile(handle_);
  platform_ = nullptr;
}

// --- Stop requests ---

bool WatchStopRequests(ProcessPlatform& platform, StopRequestHandler handler) {
  return platform.WatchStopRequests(handler);
}

bool IsStopRequested(ProcessPlatform& platform) { return platform.IsStopRequested(); }

void EndStopRequestWatch(ProcessPlatform& platform) { platform.EndStopRequestWatch(); }

// --- The process's arguments ---

CommandLineArguments::CommandLineArguments(const std::vector<std::string>& arguments) {
  std::size_t total = 0;
  for (const std::string& argument : arguments) total += argument.size() + 1;
  text_.reserve(total);
  // Offsets are collected first and turned into pointers once text_ has its final size, since
  // growth could move the buffer. For "a" and "bc" the text is five bytes with offsets 0 and 2.
  std::vector<std::size_t> offsets;
  for (const std::string& argument : arguments) {
    offsets.push_back(text_.size());
    text_.insert(text_.end(), argument.begin(), argument.end());
    text_.push_back('\0');
  }
  for (std::size_t offset : offsets) pointers_.push_back(text_.data() + offset);
  // Ends the array with a null pointer, as argv does.
  pointers_.push_back(nullptr);
}

CommandLineArguments GetCommandLineArgumentsUtf8(ProcessPlatform& platform) {
  std::vector<std::string> arguments;
  // A failed query and an empty list both give a default-made object, without the closing null
  // pointer that the other constructor adds.
  if (!platform.GetCommandLineArguments(&arguments) || arguments.empty()) return {};
  return CommandLineArguments(arguments);
}

}  // namespace Kestrune::Process
