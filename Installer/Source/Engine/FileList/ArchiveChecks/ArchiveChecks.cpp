#include "Installer/Source/Engine/FileList/ArchiveChecks/ArchiveChecks.h"

#include <algorithm>
#include <atomic>
#include <chrono>

#include "Installer/Source/Engine/Sources/SourceArchives.h"
#include "Source/Packages/storage/StreamingStorage.h"
#include "Source/Packages/vardo/Auth/ArchiveAuthentication.h"
#include "Source/Packages/vardo/TFileDiskFiles.h"
#include "Source/System/Debug/ErrorRecord.h"
#include "Source/System/File/File.h"
#include "Source/System/Process/Process.h"
#include "Source/System/Thread/Thread.h"
#include "Source/System/Time/SystemInfo.h"

namespace Kestrune::Installer {

namespace {

// How often a taker that waits for a check moves its progress.
constexpr std::chrono::milliseconds ProgressInterval(100);

bool IsAuthenticOnce(HTARCHIVE archive, const WeakSignatureKey& key) {
  if (TFileAuthenticateArchiveCrypto(archive, nullptr)) return true;
  return TFileAuthenticateArchiveEx(archive, nullptr, key.modulus.data(),
                                    static_cast<std::uint32_t>(key.modulus.size()), key.exponent.data(),
                                    static_cast<std::uint32_t>(key.exponent.size()), key.text.c_str());
}

}  // namespace

bool IsArchiveAuthentic(HTARCHIVE archive, const WeakSignatureKey& key) {
  // The strong signature, and whenever it does not pass (also when it could not be checked at all: a
  // "(signature)" that is missing, unreadable or stored compressed proves nothing), the weak one.
  return IsAuthenticOrFetchedAgain(archive, [&key](HTARCHIVE opened) { return IsAuthenticOnce(opened, key); });
}

struct ArchiveChecks::Check {
  enum class State { Waiting, Running, Ended, Taken };

  Ticket ticket = NoTicket;
  std::string path;
  WeakSignatureKey key;
  State state = State::Waiting;  // under mutex_
  // Nobody will take it: it stops reading, and its archive is closed once it ended. Under mutex_.
  bool dropped = false;
  // What the check found, once it ended; under mutex_.
  CheckedArchive found;
  // Read by the check's thread at each block.
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> hashed{0};
  std::atomic<std::uint64_t> size{0};
};

namespace {

// The observer of the blocks one check reads, on the check's own thread.
struct CheckReader {
  InstallRun& run;
  Process::ProcessPlatform& processes;
  std::atomic<bool>& stop;
  std::atomic<std::uint64_t>& hashed;
  const std::string& path;
  const ArchiveChecks::ReadObserver& observer;
  bool stopped = false;

  static bool Observe(void* context, std::uint32_t bytesRead) {
    auto& reader = *static_cast<CheckReader*>(context);
    const std::uint64_t hashed = reader.hashed.fetch_add(bytesRead, std::memory_order_relaxed) + bytesRead;
    // No waiter for jobs runs meanwhile to turn a stop request into a cancel: the check does.
    if (Process::IsStopRequested(reader.processes)) reader.run.RequestCancel();
    // The check reads no further while the person is asked whether to stop.
    const bool goOn =
        !reader.stop.load() && reader.run.WaitWhileHeld() && (!reader.observer || reader.observer(reader.path, hashed));
    if (!goOn) reader.stopped = true;
    return goOn;
  }
};

std::uint64_t SizeOfFile(const std::string& path) {
  File::FileInfo info{};
  return File::GetPathInfo(path.c_str(), &info) ? info.size : 0;
}

void CloseUntaken(HTARCHIVE archive) {
  if (archive != nullptr)
    Kestrune::Debug::IgnoreFailure(TFileCloseArchive(archive), "nothing was read from an archive nobody took");
}

}  // namespace

ArchiveChecks::~ArchiveChecks() {
  Abandon();
  std::unique_lock<std::mutex> lock(mutex_);
  ended_.wait(lock, [this] { return idleOrRunning_ == 0; });
}

void ArchiveChecks::SetReadObserver(ReadObserver observer) {
  const std::lock_guard<std::mutex> lock(mutex_);
  readObserver_ = std::move(observer);
}

std::shared_ptr<ArchiveChecks::Check> ArchiveChecks::Find(Ticket ticket) const {
  const auto found = std::find_if(checks_.begin(), checks_.end(),
                                  [ticket](const std::shared_ptr<Check>& check) { return check->ticket == ticket; });
  return found == checks_.end() ? nullptr : *found;
}

bool ArchiveChecks::StartWorkerIfNeeded() {
  const auto unfinished =
      static_cast<std::size_t>(std::count_if(checks_.begin(), checks_.end(), [](const std::shared_ptr<Check>& check) {
        return check->state == Check::State::Waiting || check->state == Check::State::Running;
      }));
  // One thread a check, as many as the processors the process may run on.
  const std::size_t limit = std::max<std::size_t>(1, System::GetAvailableProcessorCount());
  if (idleOrRunning_ >= unfinished || idleOrRunning_ >= limit) return true;
  // Nobody waits for a check thread: it ends once no check is left for it, and the destructor waits
  // for that.
  if (!Thread::CreateDetachedThread(&ArchiveChecks::RunWorker, this, "archive check")) return idleOrRunning_ > 0;
  ++idleOrRunning_;
  return true;
}

ArchiveChecks::Ticket ArchiveChecks::Begin(const std::string& path, const WeakSignatureKey& key) {
  const std::lock_guard<std::mutex> lock(mutex_);
  for (const std::shared_ptr<Check>& check : checks_) {
    if (check->path == path && check->key == key && check->state != Check::State::Taken && !check->dropped)
      return check->ticket;
  }
  auto check = std::make_shared<Check>();
  check->ticket = nextTicket_++;
  check->path = path;
  check->key = key;
  checks_.push_back(check);
  if (StartWorkerIfNeeded()) return check->ticket;
  // No thread runs it: the element checks its archive itself.
  checks_.pop_back();
  return NoTicket;
}

std::int32_t ArchiveChecks::RunWorker(void* checks) {
  static_cast<ArchiveChecks*>(checks)->RunChecks();
  return 0;
}

void ArchiveChecks::RunChecks() {
  for (;;) {
    std::shared_ptr<Check> check;
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      const auto found = std::find_if(checks_.begin(), checks_.end(), [](const std::shared_ptr<Check>& waiting) {
        return waiting->state == Check::State::Waiting;
      });
      if (found == checks_.end()) {
        // Told while the lock is held: once it is let go, this thread touches nothing of the object.
        --idleOrRunning_;
        ended_.notify_all();
        return;
      }
      check = *found;
      check->state = Check::State::Running;
    }
    RunCheck(*check);
  }
}

void ArchiveChecks::RunCheck(Check& check) {
  ReadObserver observer;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    observer = readObserver_;
  }
  CheckReader reader{run_, processes_, check.stop, check.hashed, check.path, observer};
  TFileSetCheckObserver(&CheckReader::Observe, &reader);
  // A thread checks one archive after another: what a server did wrong for the last one is not this one's.
  Streaming::NoteFetchProblem("");
  CheckedArchive found;
  found.outcome = TFILE_ERROR_FILE_NOT_FOUND;
  HTFILE* unit = nullptr;
  // As the element opens it (TFileOpenDiskFile, then the archive on that unit), but unlisted and at no
  // priority yet: the element gives it its priority when it lists it. What a failed open found is read
  // on this thread, whose own last error code and open damage are the open's.
  if (!check.stop.load() && TFileOpenDiskFile(check.path.c_str(), TFILE_DISK_SHARE_WRITE, nullptr, nullptr, &unit)) {
    found.fileOpened = true;
    Kestrune::Debug::SetLastErrorCode(0);
    if (TFileOpenArchiveOnIOUnit(*unit, check.path.c_str(), 0, TFILE_OPEN_UNLISTED, &found.archive)) {
      found.outcome = 0;
    } else {
      found.outcome = Kestrune::Debug::GetLastErrorCode();
      if (found.outcome == 0) found.outcome = TFILE_ERROR_NOT_ARCHIVE;
      found.damage = TFileGetLastOpenDamage();
    }
    Kestrune::Debug::IgnoreFailure(TFileCloseFile(unit), "the archive holds its own reference to its file");
  }
  if (found.outcome == 0) {
    check.size.store(SizeOfFile(check.path));
    found.authentic = IsArchiveAuthentic(found.archive, check.key);
  }
  TFileSetCheckObserver(nullptr, nullptr);
  found.stopped = reader.stopped;
  found.fetchProblem = Streaming::GetFetchProblem();
  // A stop request that ended a streamed read before a block came in is a cancel all the same.
  if (!found.authentic && Process::IsStopRequested(processes_)) run_.RequestCancel();

  HTARCHIVE dropped = nullptr;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    check.found = std::move(found);
    if (check.dropped) dropped = std::exchange(check.found.archive, nullptr);
    check.state = Check::State::Ended;
  }
  CloseUntaken(dropped);
  ended_.notify_all();
}

std::optional<ArchiveChecks::CheckedArchive> ArchiveChecks::Take(
    Ticket ticket, const std::string& path, const std::function<void(const CheckProgress&)>& waiting) {
  std::unique_lock<std::mutex> lock(mutex_);
  const std::shared_ptr<Check> check = Find(ticket);
  if (check == nullptr || check->state == Check::State::Taken || check->dropped) return std::nullopt;
  if (check->path != path) {
    // The element's archive lies elsewhere now: the check is of no use.
    check->dropped = true;
    check->stop.store(true);
    HTARCHIVE untaken = nullptr;
    if (check->state != Check::State::Running) {
      untaken = std::exchange(check->found.archive, nullptr);
      check->state = Check::State::Taken;
    }
    lock.unlock();
    CloseUntaken(untaken);
    return std::nullopt;
  }
  const auto progress = [&check] { return CheckProgress{check->hashed.load(), check->size.load()}; };
  while (check->state != Check::State::Ended && !check->dropped) {
    ended_.wait_for(lock, ProgressInterval);
    lock.unlock();
    if (waiting) waiting(progress());
    lock.lock();
  }
  // Abandoned meanwhile: nothing is left to take (its archive is closed by whoever dropped it).
  if (check->state != Check::State::Ended || check->dropped) return std::nullopt;
  check->state = Check::State::Taken;
  const CheckedArchive checked = std::exchange(check->found, CheckedArchive{});
  lock.unlock();
  if (waiting) waiting(progress());
  return checked;
}

void ArchiveChecks::Abandon() {
  std::vector<HTARCHIVE> untaken;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    for (const std::shared_ptr<Check>& check : checks_) {
      check->dropped = true;
      check->stop.store(true);
      // A check still reading closes its archive itself once it stops.
      if (check->state == Check::State::Running) continue;
      if (check->found.archive != nullptr) untaken.push_back(std::exchange(check->found.archive, nullptr));
      check->state = Check::State::Taken;
    }
    checks_.clear();
  }
  ended_.notify_all();
  for (HTARCHIVE archive : untaken) CloseUntaken(archive);
}

}  // namespace Kestrune::Installer
