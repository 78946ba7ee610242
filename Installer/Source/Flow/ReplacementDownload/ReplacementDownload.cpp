/*
 * Asks a web service for the address of a replacement installer, downloads the archive found
 * there, unpacks it by the list inside and moves the result to a per-product folder.
 * StartReplacementCheck runs this once per process on its own thread, where
 * DownloadReplacementInstaller takes the steps in order and RunReplacementCheck turns the outcome
 * into conditions and an error page. Two query threads may race for the address. The state shared
 * between threads is the CheckControl, through which CancelReplacementCheck stops running requests
 * and joins the thread, and one QueryRound per check. Where both locks are needed, the round's is
 * taken before the control's.
 */
#include "Installer/Source/Flow/ReplacementDownload/ReplacementDownload.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <memory>
#include <mutex>
#include <vector>

#include "Installer/Source/Foundation/Conditions/Conditions.h"
#include "Installer/Source/Engine/Progress/ProgressDisplay.h"
#include "Installer/Source/Foundation/Paths/Paths.h"
#include "Installer/Source/Product/ExecutableVersion/ExecutableVersion.h"
#include "Installer/Source/Engine/Sources/SourceArchives.h"
#include "Installer/Source/Foundation/Symbols/SymbolTable.h"
#include "Installer/Source/Foundation/Text/FormatString.h"
#include "Source/Packages/streaming/Web/DownloadCallbacks.h"
#include "Source/Packages/streaming/Web/DownloadURL.h"
#include "Source/System/File/File.h"
#include "Source/System/Log/Log.h"
#include "Source/System/Memory/StackedAllocator.h"
#include "Source/System/Process/Process.h"
#include "Source/System/Thread/Thread.h"
#include "Source/System/Time/SystemInfo.h"
#include "Source/System/Debug/ErrorRecord.h"

namespace Kestrune::Installer {
namespace {

constexpr std::int32_t ReplacementLogChannel = 4;
constexpr char ReplacementLogName[] = "InstallerReplacement.log";
constexpr char PrepatchListName[] = "prepatch.lst";
// Size of the fixed buffers that receive paths from the system calls below.
constexpr std::size_t PathBytes = 1024;
// Caps a service reply at 65536 bytes; the download of the archive itself does not use this limit.
constexpr std::size_t ServiceReplyLimit = 64 * 1024;
constexpr auto SecondQueryDelay = std::chrono::milliseconds(100);
// Longest pause between two attempts to hand over to the window; a cancel cuts it short.
constexpr auto WindowPollInterval = std::chrono::milliseconds(50);

// True from before the service is asked until the queries, and the streaming start if there is
// one, have ended.
constexpr char ConnectingCondition[] = "ConnectingToInstallerServerReplacement";
constexpr char AvailableCondition[] = "ReplacementInstallerAvailable";
// This and the next are set by RunReplacementCheck from the outcome, not at the place where the
// failure happens.
constexpr char ConnectFailedCondition[] = "ConnectingToInstallerServerFailed";
constexpr char DownloadFailedCondition[] = "DownloadingNewInstallerFailed";

// --- The log and the conditions ----------------------------------------------------------------------

void ReplacementLog(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Works out the log's path anew on each call and drops the message when there is no folder for it,
// so logging can't fail the check.
void ReplacementLog(const char* format, ...) {
  std::string path = GetReplacementFolder();
  if (path.empty() || !JoinPath(path, path, ReplacementLogName)) return;
  va_list arguments;
  va_start(arguments, format);
  Log::ProcessLogRegistry().PrintV(ReplacementLogChannel, path.c_str(), format, arguments);
  va_end(arguments);
}

// The conditions of this check are changed through here, so that the log holds the full sequence
// of them.
void SetCondition(Conditions& conditions, const char* name, bool on) {
  conditions.Set(name, on);
  ReplacementLog("Set %s = %s\n", name, on ? "true" : "false");
}

// Hooks are optional: an empty one means that no page is asked for.
void RequestPage(const ReplacementHooks& hooks, std::string_view page) {
  if (hooks.requestPage) hooks.requestPage(page);
}

// --- What the installer knows of itself ---------------------------------------------------------------

Version::VersionNumber OwnVersion() {
  char path[PathBytes] = {};
  Version::VersionNumber version;
  // Leaves a defined value for callers when the program's path can't be found.
  version.Reset();
  if (System::GetProgramPath(path, sizeof path)) Version::TryGetExecutableVersion(path, &version);
  return version;
}

// --- Cancelling -----------------------------------------------------------------------------------------

// The process's check: its thread, the requests in flight and the cancel request.
struct CheckControl {
  std::mutex lock;
  std::condition_variable changed;
  bool cancelled = false;                        // guarded by lock
  std::vector<URL::WaitableDownload*> inFlight;  // guarded by lock
  // Written by StartReplacementCheck and taken by CancelReplacementCheck, both under the lock.
  Thread::ThreadRecord* thread = nullptr;
  // Not reset once set, so a second start in the same process does nothing. Also used under the
  // lock.
  bool started = false;
};

CheckControl& Control() {
  // Built on first use, which C++ makes thread-safe, so the order of static initialisation doesn't
  // matter.
  static CheckControl control;
  return control;
}

// Keeps a request cancellable for as long as it runs.
class InFlight {
 public:
  // Declare it after the download it refers to, so that it is destroyed first and the list never
  // holds a pointer to a download already gone.
  explicit InFlight(URL::WaitableDownload& download) : download_(download) {
    std::lock_guard hold(Control().lock);
    Control().inFlight.push_back(&download_);
    // Catches a cancel that came before this request was listed; CancelReplacementCheck could not
    // have reached it.
    if (Control().cancelled) download_.RequestCancel();
  }
  ~InFlight() {
    // Waits for a cancel pass in progress, which may be using this very pointer.
    std::lock_guard hold(Control().lock);
    std::erase(Control().inFlight, &download_);
  }
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;

 private:
  URL::WaitableDownload& download_;
};

// The caller holds Control().lock, which keeps the listed downloads alive during the loop.
void CancelInFlightLocked() {
  for (URL::WaitableDownload* download : Control().inFlight) download->RequestCancel();
}

// --- The two service queries -----------------------------------------------------------------------

enum class QueryState { Pending, Answered, Failed };

struct QueryRound {
  // Filled before a query thread starts and only read afterwards, so it needs no lock.
  std::string urls[2];
  std::mutex lock;
  std::condition_variable changed;
  QueryState state = QueryState::Pending;  // guarded by lock
  // Set when a query has ended, whatever its result. The second stays false when it was not
  // started.
  bool done[2] = {false, false};           // guarded by lock
  // Meaningful only in the state Answered, where an empty string is a real answer: there is no
  // replacement.
  std::string answer;                      // guarded by lock
};

// The thread function takes a single pointer, so the round and the query's index travel together.
struct QueryArgument {
  QueryRound* round;
  int index;
};

// Gives an empty string when the product data lacks the symbol, which RunQuery counts as a failed
// query.
std::string QueryUrl(const ReplacementObjects& objects, int index, const std::string& productCode) {
  const InstallerProductData& data = objects.productData;
  const char* symbol = index == 0 ? "ReplacementInstallerURL" : "ReplacementInstallerURL2";
  if (!data.Has(symbol)) return {};
  // Symbols inside the address are expanded first; the result is then the format for the product
  // code, part 3 of this installer's version, the platform and the language.
  const std::string format = data.Expand(std::string("{") + symbol + "}");
  return FormatString(format.c_str(), productCode, OwnVersion().Part(3), "Win",
                      objects.productDefs.Expand("{LocCode}"));
}

// Body of a query thread. It downloads without holding the round's lock and takes it only to
// report: the first answer wins, and a failure settles the round only when the other query has
// ended as well.
std::int32_t RunQuery(void* argument) {
  auto* query = static_cast<QueryArgument*>(argument);
  QueryRound& round = *query->round;
  const std::string& url = round.urls[query->index];
  std::optional<std::string> answer;
  if (!url.empty()) {
    ReplacementLog("Looking for replacement installer information at '%s'.\n", url.c_str());
    Rimel::TextFetcher fetcher(url, nullptr, ReplacementQueryWaitMilliseconds);
    fetcher.SetReplyLimit(ServiceReplyLimit);
    // Comes after `fetcher` on purpose, so the request leaves the cancel list before the fetcher
    // is destroyed.
    InFlight cancellable(fetcher);
    if (URL::DownloadURL(url.c_str(), &fetcher)) {
      const URL::DownloadResult result = fetcher.GetResult();
      // A 200 whose body was cut short, or any failed transfer, answers nothing.
      const bool whole = result == URL::DownloadOk || result == URL::DownloadNotFound;
      // A status of 0 stands for a broken transfer and gives no answer, while a complete 404 is
      // the answer "no replacement".
      answer = ReplacementAddressFromReply(whole ? fetcher.GetStatusCode() : 0, fetcher.GetReply());
    } else {
      ReplacementLog("Couldn't download from '%s'.\n", url.c_str());
    }
  }
  std::lock_guard hold(round.lock);
  round.done[query->index] = true;
  // The other query has already settled the round, so a late result must not overwrite it.
  if (round.state != QueryState::Pending) return 0;
  if (answer) {
    round.answer = *answer;
    round.state = QueryState::Answered;
  } else if (round.done[0] && round.done[1]) {
    round.state = QueryState::Failed;
  }
  // Also wakes the waiter after a lone failure; it tests its condition again and goes on waiting.
  round.changed.notify_all();
  return 0;
}

// Asks the service (a second address joins when the first has not answered within 100 ms); the
// queries are joined before the round goes. No answer when both failed or the check was cancelled.
std::optional<std::string> AskReplacementService(const ReplacementObjects& objects, const std::string& productCode) {
  // Declared before the threads and left only after both are joined, because they hold pointers to
  // it and to `arguments`.
  QueryRound round;
  QueryArgument arguments[2] = {{&round, 0}, {&round, 1}};
  Thread::ThreadRecord* threads[2] = {nullptr, nullptr};
  for (int index = 0; index < 2; ++index) round.urls[index] = QueryUrl(objects, index, productCode);
  // Reads the state, so it is called with the round's lock held, and it takes Control().lock
  // inside. Taking the two in the opposite order elsewhere could deadlock.
  const auto settled = [&] { return round.state != QueryState::Pending || IsReplacementCancelled(); };
  for (int index = 0; index < 2; ++index) {
    std::unique_lock hold(round.lock);
    // If the first query answers after 40 ms, the second is never started. If it fails after 40
    // ms, the round is still pending, so the wait runs its full 100 ms before the second starts.
    if (index == 1 && round.changed.wait_for(hold, SecondQueryDelay, settled)) break;
    hold.unlock();
    if (!Thread::CreateThread(RunQuery, &arguments[index], &threads[index], "ReplacementQuery")) {
      hold.lock();
      // A thread that did not start will not report, so it is marked as ended here; otherwise the
      // wait below could go on for ever.
      round.done[index] = true;
      if (round.done[0] && round.done[1] && round.state == QueryState::Pending) round.state = QueryState::Failed;
    }
  }
  {
    std::unique_lock hold(round.lock);
    // Every query ends within its own wait; a cancel ends them sooner.
    round.changed.wait(hold, [&] { return settled() || (round.done[0] && round.done[1]); });
  }
  {
    std::lock_guard hold(Control().lock);
    CancelInFlightLocked();  // the query still running has nothing left to tell
  }
  // Joined without a lock held, since the query threads need both locks to finish.
  for (Thread::ThreadRecord* thread : threads) {
    Thread::WaitForThread(thread);
    Thread::ReleaseThread(thread);
  }
  // A cancel outweighs an answer that arrived just before it.
  if (round.state != QueryState::Answered || IsReplacementCancelled()) return std::nullopt;
  return round.answer;
}

// --- The archive ------------------------------------------------------------------------------------------

// The bytes of a block that `load` fills (freed here); false when it filled none.
template <typename Load>
bool LoadBytes(Load load, std::string* bytes) {
  // `bytes` is changed only on success. The block is copied and then freed, so the caller has
  // nothing to release.
  void* block = nullptr;
  std::uint32_t size = 0;
  if (!load(&block, &size)) return false;
  bytes->assign(static_cast<const char*>(block), size);
  Memory::FreeBlock(block);
  return true;
}

bool LoadArchiveFile(HTARCHIVE archive, const std::string& name, std::string* bytes) {
  return LoadBytes(
      [&](void** block, std::uint32_t* size) { return TFileLoadFile(archive, name.c_str(), block, size, 0); }, bytes);
}

bool ReadDiskFile(const std::string& path, std::string* bytes) {
  return LoadBytes([&](void** block, std::uint32_t* size) { return File::ReadFileToBuffer(path.c_str(), block, size); },
                   bytes);
}

// The lines of prepatch.lst that end with CR LF.
std::vector<std::string_view> PrepatchLines(std::string_view list) {
  std::vector<std::string_view> lines;
  for (std::size_t end; (end = list.find("\r\n")) != std::string_view::npos; list.remove_prefix(end + 2)) {
    lines.push_back(list.substr(0, end));
  }
  return lines;
}

// A text shorter than `start` simply compares unequal, as substr stops at its end.
bool StartsWith(std::string_view text, std::string_view start) { return text.substr(0, start.size()) == start; }

// The folder of a host path, as written ('/' kept: a leading '\' would name the current drive).
std::string FolderOf(const std::string& path) {
  // "a/b/c.dat" gives "a/b", and a bare "c.dat" gives "." for the current folder.
  const std::size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

// Joins without checking: names taken from the list must have passed IsNameInsideFolder first.
// Folder "C:\Temp" and name "data\a.txt" give "C:/Temp/data/a.txt".
std::string InFolder(const std::string& folder, std::string_view name) {
  std::string path = folder + "/" + std::string(name);
  std::replace(path.begin(), path.end(), '\\', '/');
  return path;
}

bool WriteDiskFile(const std::string& path, const std::string& bytes) {
  // Creates the missing parent folders too, as a listed name may contain subfolders.
  if (!File::CreateDirectoryUnsecured(FolderOf(path).c_str(), true)) return false;
  File::FileHandle file = nullptr;
  if (!File::OpenPath(path.c_str(), File::OpenRead | File::OpenWrite | File::OpenTruncate, &file)) return false;
  std::uint32_t length = static_cast<std::uint32_t>(bytes.size());
  // The size is tested first because the 32-bit length would wrap above 4294967295. Write returns
  // the count through `length`, so a short write counts as a failure.
  const bool written = bytes.size() <= UINT32_MAX && File::Write(file, bytes.data(), &length) && length == bytes.size();
  // Close comes first in the expression so that the file is closed even when the write failed.
  return File::Close(file) && written;
}

// The archive opened only when it is authentic; the `weaksignaturecheck` warning counts as a refusal.
PrepatchCode OpenAuthentic(const std::string& archivePath, VDAArchive& archive) {
  // A plain open first tells an archive that can't be opened from one that is refused: the first
  // gives OpenFailed, the second NotAuthentic.
  if (archive.Open(archivePath, 0, 0).IsError()) return PrepatchCode::OpenFailed;
  IgnoreStatus(archive.Close(), "the archive was only read");
  const InstallerStatus status = archive.OpenEx(archivePath, 0, 0);
  // On success the archive stays open, ready for the caller to load from it.
  if (status.GetLevel() >= StatusWarning) {
    IgnoreStatus(archive.Close(), "the archive was only read");
    return PrepatchCode::NotAuthentic;
  }
  return PrepatchCode::Success;
}

}  // namespace

// The specific code is preferred to the type code. With neither the result is empty, and
// StoreReplacement then refuses to store.
std::string GetReplacementProductCode(const SymbolTable& defs) {
  if (defs.Has("ProductCode")) return defs.Expand("{ProductCode}");
  if (defs.Has("ProductTypeCode")) return defs.Expand("{ProductTypeCode}");
  return {};
}

// Empty parts are left out, so a call without arguments gives the common root, where the log lies.
// An empty result means that some step failed.
std::string GetReplacementFolder(std::string_view first, std::string_view second) {
  char common[PathBytes] = {};
  if (!System::GetCommonAppDataPath(common, sizeof common)) return {};
  std::string folder;
  if (!JoinPath(folder, common, "Kestrune Entertainment") || !JoinPath(folder, folder, "InstallerReplacements") ||
      (!first.empty() && !JoinPath(folder, folder, first)) || (!second.empty() && !JoinPath(folder, folder, second))) {
    return {};
  }
  return folder;
}

// Tells three cases apart: no value when the service gave no usable reply, an empty string when it
// knows of no replacement, otherwise the address.
std::optional<std::string> ReplacementAddressFromReply(int statusCode, std::string_view body) {
  if (statusCode == 404) return std::string();
  if (statusCode != 200) return std::nullopt;
  const std::size_t at = body.find("URL:");
  if (at == std::string_view::npos) return std::string();
  // Takes the rest of the line behind "URL:" and trims it: "URL: abc \r\nmore" gives "abc".
  std::string_view address = body.substr(at + 4);
  address = address.substr(0, address.find_first_of("\r\n"));
  const std::size_t first = address.find_first_not_of(" \t");
  if (first == std::string_view::npos) return std::string();
  return std::string(address.substr(first, address.find_last_not_of(" \t") - first + 1));
}

// Accepts only relative names that stay below the folder. Both slashes count as separators,
// because InFolder turns one into the other.
bool IsNameInsideFolder(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.front() == '\\') return false;
  for (char c : name) {
    // Refuses control characters, and the colon, which on Windows marks a drive or a stream.
    if (static_cast<unsigned char>(c) < 0x20 || c == ':') return false;
  }
  // `<=` lets a trailing separator be seen: for "a/" the second round starts at 2, the size, finds
  // an empty part and refuses. For "ab" the start becomes 3 and the loop ends.
  for (std::size_t start = 0; start <= name.size();) {
    const std::size_t end = std::min(name.find_first_of("/\\", start), name.size());
    const std::string_view part = name.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}

// Carries out the list in the archive inside the archive's own folder. The result pairs the code
// with the path or list line that failed; lines of neither kind are skipped.
PrepatchResult ProcessPrepatchArchive(const std::string& archivePath) {
  VDAArchive archive;
  const PrepatchCode opened = OpenAuthentic(archivePath, archive);
  if (opened != PrepatchCode::Success) return {opened, archivePath};
  std::string list;
  if (!LoadArchiveFile(archive.GetHandle(), PrepatchListName, &list)) return {PrepatchCode::ListNotLoaded, archivePath};
  const std::string folder = FolderOf(archivePath);
  const std::vector<std::string_view> lines = PrepatchLines(list);
  // Every name is checked before the first file is written, so a refused list leaves nothing behind.
  for (std::string_view line : lines) {
    // Each command is paired with the code reported when its name is refused.
    for (const auto& [kind, code] :
         {std::pair{"extract ", PrepatchCode::ExtractFailed}, {"delete ", PrepatchCode::DeleteFailed}}) {
      if (StartsWith(line, kind) && !IsNameInsideFolder(line.substr(std::string_view(kind).size()))) {
        return {code, std::string(line)};
      }
    }
  }
  // Runs in the order of the list, so a delete may follow an extract. A failure midway leaves the
  // earlier files; DownloadReplacementInstaller then removes the whole folder.
  for (std::string_view line : lines) {
    if (StartsWith(line, "extract ")) {
      // 8 is the length of "extract " with its space; the 7 used for "delete " counts likewise.
      const std::string name(line.substr(8));
      std::string bytes;
      const std::string path = InFolder(folder, name);
      if (!LoadArchiveFile(archive.GetHandle(), name, &bytes)) return {PrepatchCode::ExtractFailed, archivePath};
      if (!WriteDiskFile(path, bytes)) return {PrepatchCode::ExtractFailed, path};
    } else if (StartsWith(line, "delete ")) {
      const std::string path = InFolder(folder, line.substr(7));
      // A file that is already absent counts as deleted.
      if (File::GetTypeOfPath(path.c_str()) != 0 && !File::Delete(path.c_str()))
        return {PrepatchCode::DeleteFailed, path};
    }
  }
  return {PrepatchCode::Success, {}};
}

// Compares the stored files with the archive kept beside them, byte for byte. One missing or
// changed file gives false, and so does a list that doesn't extract the installer itself.
bool VerifyStoredReplacement(const std::string& installerPath) {
  const std::string folder = FolderOf(installerPath);
  VDAArchive archive;
  std::string list;
  if (OpenAuthentic(InFolder(folder, ReplacementArchiveName), archive) != PrepatchCode::Success ||
      !LoadArchiveFile(archive.GetHandle(), PrepatchListName, &list)) {
    return false;
  }
  bool installerChecked = false;
  for (std::string_view line : PrepatchLines(list)) {
    if (!StartsWith(line, "extract ")) continue;
    const std::string name(line.substr(8));
    std::string expected, stored;
    if (!IsNameInsideFolder(name) || !LoadArchiveFile(archive.GetHandle(), name, &expected) ||
        !ReadDiskFile(InFolder(folder, name), &stored) || stored != expected) {
      return false;
    }
    // Both names go through InFolder so that the kind of slash makes no difference.
    installerChecked = installerChecked || InFolder(folder, name) == InFolder(folder, ReplacementInstallerName);
  }
  return installerChecked;
}

namespace {

// Downloads the replacement's archive from the address to the target path: false, logged, when the
// server cannot be reached, answers with an error or breaks off.
bool FetchReplacementArchive(const std::string& address, const std::string& target,
                             const ProgressDisplaySlot& progress) {
  Rimel::FileFetcher fetcher(
      address, target, nullptr, ReplacementDownloadWaitMilliseconds,
      [](Rimel::FileFetcher&) { return IsReplacementCancelled(); },
      [&progress](std::int64_t received, std::int64_t total) {
        // Without a known total there is no fraction to show, and the test also avoids dividing by
        // zero. 50 bytes of 200 give 0.25.
        if (total > 0) progress.Get().SetReplacementProgress(static_cast<float>(received) / static_cast<float>(total));
      });
  InFlight cancellable(fetcher);
  if (!URL::DownloadURL(address.c_str(), &fetcher)) {
    ReplacementLog("File download failed.\n");
    return false;
  }
  const int status = fetcher.GetStatusCode();
  // Looked at before the transfer's result, so that a server error is logged with its number.
  if (status < 200 || status > 299) {
    ReplacementLog("File download failed (HTTP error %d).\n", status);
    return false;
  }
  // A good status alone doesn't prove that the whole body arrived.
  if (fetcher.GetResult() != URL::DownloadOk) {
    ReplacementLog("File download failed.\n");
    return false;
  }
  return true;
}

void LogPrepatchFailure(PrepatchCode code) {
  switch (code) {
    case PrepatchCode::OpenFailed: ReplacementLog("Failed to open archive.\n"); break;
    case PrepatchCode::NotAuthentic: ReplacementLog("Failed to authenticate archive.\n"); break;
    case PrepatchCode::ListNotLoaded: ReplacementLog("Failed to load prepatch.lst file.\n"); break;
    case PrepatchCode::ExtractFailed: ReplacementLog("Failed to extract prepatch.lst file.\n"); break;
    case PrepatchCode::DeleteFailed: ReplacementLog("Failed to delete a file specified in prepatch.lst.\n"); break;
    case PrepatchCode::Success: break;
  }
}

// Moves the unpacked replacement in `folder` to the product's replacement folder, under this
// installer's version: false, logged, when its version cannot be read or the move fails.
bool StoreReplacement(const SymbolTable& productDefs, const std::string& folder, const std::string& productCode) {
  Version::VersionNumber replacementVersion;
  // Proves that the list really unpacked an installer, before the store is touched. Its version is
  // only logged; the destination is named after the running one.
  if (!Version::TryGetExecutableVersion(InFolder(folder, ReplacementInstallerName).c_str(), &replacementVersion)) {
    return false;
  }
  ReplacementLog("Replacement installer's version is '%s'.\n", replacementVersion.ToString().c_str());
  const std::string store =
      productCode.empty() ? std::string() : GetReplacementFolder(productCode, productDefs.Expand("{LocCode}"));
  ReplacementLog("Replacement installer folder is '%s'.\n", store.c_str());
  if (store.empty()) return false;
  // Creates only the parent; the last folder comes into being through the move.
  if (!File::CreateDirectoryUnsecured(store.c_str(), true)) {
    ReplacementLog("Failed to create replacement installer folder at '%s'.\n", store.c_str());
    return false;
  }
  std::string destination;
  if (!JoinPath(destination, store, OwnVersion().ToString())) return false;
  ReplacementLog("Moving replacement installer to '%s'.\n", destination.c_str());
  // Moves the folder as a whole, archive included, which VerifyStoredReplacement needs later for
  // its comparison.
  if (!File::Move(folder.c_str(), destination.c_str())) {
    ReplacementLog("Failed to move replacement installer from '%s' to '%s'.\n", folder.c_str(), destination.c_str());
    return false;
  }
  return true;
}

}  // namespace

// Goes from the query to the hand-over and reports how it ended; the failure conditions and the
// error page are left to the caller.
ReplacementOutcome DownloadReplacementInstaller(const ReplacementObjects& objects, const ReplacementHooks& hooks) {
  // Declared first and so destroyed last, which closes the logs on every way out.
  struct FlushLogs {
    ~FlushLogs() { Log::CloseAll(); }
  } flushLogs;
  const std::string productCode = GetReplacementProductCode(objects.productDefs);
  SetCondition(objects.conditions, ConnectingCondition, true);
  ReplacementLog("Checking new installer start.\n");
  std::optional<std::string> answer = AskReplacementService(objects, productCode);
  ReplacementLog("Checking new installer %s.\n", answer ? "succeeded" : "failed");
  // Streaming is started only when there is no replacement, since otherwise this installer is
  // about to be replaced.
  if (answer && answer->empty() && hooks.initStreaming) {
    ReplacementLog("InitStreaming start.\n");
    const bool streaming = hooks.initStreaming();
    ReplacementLog("InitStreaming %s.\n", streaming ? "succeeded" : "failed");
    // A failed start is treated as if the service had not answered, so the caller reports a
    // connection failure.
    if (!streaming) answer.reset();
  }
  SetCondition(objects.conditions, ConnectingCondition, false);
  if (!answer) return ReplacementOutcome::NoAnswer;
  if (answer->empty()) {
    if (objects.conditions.Test("InstallerCheckingLoaded")) {
      ReplacementLog("Try to load InstallerPage.xml\n");
      RequestPage(hooks, "InstallerPage.xml");
    } else {
      ReplacementLog("Don't need to load InstallerPage.xml\n");
    }
    return ReplacementOutcome::Done;
  }

  SetCondition(objects.conditions, AvailableCondition, true);
  RequestPage(hooks, "InstallerReplaced.xml");
  char temporary[PathBytes] = {};
  if (!Process::GetUniqueTempDirectory(objects.processes, "Installer", temporary, sizeof temporary)) {
    ReplacementLog("Failed to create temporary folder at '%s'\n", "Installer");
    // There is no folder to remove yet, so `failed` isn't needed.
    return ReplacementOutcome::FailedAfterDownload;
  }
  const std::string folder = temporary;
  // Whatever does not end as the stored replacement goes with the temporary folder.
  const auto failed = [&](ReplacementOutcome outcome) {
    Kestrune::Debug::IgnoreFailure(File::RemoveDirectoryTree(folder.c_str(), true),
                                   "a temporary folder left only takes room");
    return outcome;
  };
  const std::string target = InFolder(folder, ReplacementArchiveName);
  ReplacementLog("Downloading from '%s' to '%s'\n", answer->c_str(), target.c_str());
  // Reported as NoAnswer, like an unreachable service, so the connection failure condition is set
  // and not the download one.
  if (!FetchReplacementArchive(*answer, target, objects.progress)) return failed(ReplacementOutcome::NoAnswer);
  ReplacementLog("File download succeeded.\n");

  const PrepatchResult result = ProcessPrepatchArchive(target);
  if (result.code != PrepatchCode::Success) {
    LogPrepatchFailure(result.code);
    ReplacementLog("Prepatch file parsing failed!\n");
    return failed(ReplacementOutcome::FailedAfterDownload);
  }
  ReplacementLog("Prepatch file parsing succeeded.\n");

  if (!StoreReplacement(objects.productDefs, folder, productCode))
    return failed(ReplacementOutcome::FailedAfterDownload);
  ReplacementLog("Move succeeded.\n");
  // The hand-over waits for the window (polled), or ends with a cancel.
  while (!IsReplacementCancelled() && hooks.postReady && !hooks.postReady()) {
    std::unique_lock hold(Control().lock);
    // Reads the flag directly: IsReplacementCancelled would lock the mutex that is already held
    // here.
    Control().changed.wait_for(hold, WindowPollInterval, [] { return Control().cancelled; });
  }
  ReplacementLog("Success!\n");
  return ReplacementOutcome::Done;
}

namespace {

// What the check's thread is handed, and owns.
struct CheckArgument {
  ReplacementObjects objects;
  ReplacementHooks hooks;
};

std::int32_t RunReplacementCheck(void* data) {
  // Takes ownership of the argument, which is freed when the thread function returns.
  const std::unique_ptr<const CheckArgument> argument(static_cast<const CheckArgument*>(data));
  const ReplacementObjects& objects = argument->objects;
  const ReplacementOutcome outcome = DownloadReplacementInstaller(objects, argument->hooks);
  if (outcome == ReplacementOutcome::NoAnswer) SetCondition(objects.conditions, ConnectFailedCondition, true);
  if (outcome == ReplacementOutcome::FailedAfterDownload) {
    SetCondition(objects.conditions, DownloadFailedCondition, true);
  }
  // A check ended by shutdown has nobody left to show its error page to.
  if (outcome != ReplacementOutcome::Done && !IsReplacementCancelled()) {
    RequestPage(argument->hooks, "InstallerCheckingError.xml");
  }
  return 0;
}

}  // namespace

void StartReplacementCheck(const ReplacementObjects& objects, ReplacementHooks hooks) {
  CheckControl& control = Control();
  std::lock_guard hold(control.lock);
  // Also true after a start that found no service, so the decision is made once per process.
  if (control.started) return;
  control.started = true;
  // Without a service to ask there is nothing to check, and nothing is written (not even the log):
  // a run that changes nothing leaves the prefix as it was.
  if (!objects.productData.Has("ReplacementInstallerURL")) return;
  auto* argument = new CheckArgument{objects, std::move(hooks)};
  // Started with the lock held, so a cancel can't look for the thread before its record is stored.
  // If no thread starts, nobody else owns the argument and it is deleted here.
  if (!Thread::CreateThread(RunReplacementCheck, argument, &control.thread, "ReplacementCheck")) delete argument;
}

// Blocks until the check has ended, so it must not be called from the check's own thread, which
// includes the hooks. The cancelled flag stays set afterwards.
void CancelReplacementCheck() {
  CheckControl& control = Control();
  Thread::ThreadRecord* thread = nullptr;
  {
    std::lock_guard hold(control.lock);
    control.cancelled = true;
    CancelInFlightLocked();
    control.changed.notify_all();
    // Taken out under the lock, so only one of two callers gets the record to join and release.
    thread = std::exchange(control.thread, nullptr);
  }
  // Outside the lock, because the check needs it to see the cancel and finish; joining with it
  // held would deadlock.
  Thread::WaitForThread(thread);
  Thread::ReleaseThread(thread);
}

// Locks the control itself, so it must not be called by code that already holds that lock.
bool IsReplacementCancelled() {
  std::lock_guard hold(Control().lock);
  return Control().cancelled;
}

}  // namespace Kestrune::Installer
