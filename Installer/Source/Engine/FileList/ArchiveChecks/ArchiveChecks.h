// The signature checks of the file list's archives, run ahead of their use. The conflict check of an
// `archive` element that asks for a signature begins the check of its archive here: the archive is
// opened unlisted (TFILE_OPEN_UNLISTED: no lookup over the open archives finds it) and hashed on a
// thread of its own, at most one a processor the process may run on, side by side with the checks of
// the other archives and with whatever the install does meanwhile that needs no archive (its folders
// and placeholders, the preflight, the operations before the element). The element's Execute takes
// the checked archive, waiting for the check when it still runs; only an archive that passed is listed
// and pushed, so nothing looks up or reads a file of it before its check passed.
//
// A check reads the archive file once, in large blocks, into one MD5 (the strong signature) and, only
// when that does not pass, once more into the weak signature's SHA-1: the same checks an element makes
// when it checks its archive itself (IsArchiveAuthentic). The strong check's read also gives the MD5 of
// each file stored as is, kept with the archive when the check passes (TFileGetCheckReadMD5), so that
// the install does not hash those files' bytes again.
//
// Thread safety: every call may come from any thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Installer/Source/Engine/FileList/Operations/InstallRun.h"
#include "Source/Packages/vardo/TFile.h"

namespace Kestrune::Process {
class ProcessPlatform;
}

namespace Kestrune::Installer {

// The weak-signature key an element gives (its little-endian modulus and exponent; none: the built-in
// key) and the text the weak check hashes after the archive.
struct WeakSignatureKey {
  std::vector<std::uint8_t> modulus;
  std::vector<std::uint8_t> exponent;
  std::string text;
  bool operator==(const WeakSignatureKey&) const = default;
};

// The strong signature with the built-in key, else (whenever that does not pass) the weak one with
// `key`; a streamed archive that fails is fetched again and checked once more
// (IsAuthenticOrFetchedAgain).
bool IsArchiveAuthentic(HTARCHIVE archive, const WeakSignatureKey& key);

class ArchiveChecks {
 public:
  using Ticket = std::uint64_t;
  static constexpr Ticket NoTicket = 0;

  // An archive whose check ended, handed to the element that takes it.
  struct CheckedArchive {
    // 0: the archive opened; else why it did not (TFILE_ERROR_FILE_NOT_FOUND when its file did not open,
    // else the code of the failed archive open, TFILE_ERROR_NOT_ARCHIVE when it gave none), with what it
    // found damaged (TFileGetLastOpenDamage on the check's thread).
    std::int32_t outcome = 0;
    bool fileOpened = false;  // the file opened, whether or not an archive was found in it
    std::string damage;
    HTARCHIVE archive = nullptr;  // open and unlisted: the taker lists it (TFileListArchive) or closes it
    bool authentic = false;
    bool stopped = false;  // the check stopped reading (a cancel): the archive is not known to be damaged
    // What a server did wrong as the check fetched a streamed archive: the check thread's fetch problem
    // (Streaming::GetFetchProblem) at its end, which the taker notes as its own before it words a failure.
    std::string fetchProblem;
  };
  // How far a check has come.
  struct CheckProgress {
    std::uint64_t hashed = 0;  // bytes read into its hashes so far
    std::uint64_t size = 0;    // the archive file's size, 0 until it is open
  };
  // Called on a check's thread after each block it read of the archive at `path`, with the bytes it has
  // read so far; false stops that check as a cancel does. For a caller that watches or holds the checks;
  // none by default.
  using ReadObserver = std::function<bool(const std::string& path, std::uint64_t hashed)>;

  // The checks of `run`'s install: they stop when a cancel is asked for, and stand still while the
  // install is held (InstallRun::WaitWhileHeld); a stop request `processes` hears is a cancel.
  ArchiveChecks(InstallRun& run, Process::ProcessPlatform& processes) : run_(run), processes_(processes) {}
  // Abandon, then waits until every check thread has ended.
  ~ArchiveChecks();
  ArchiveChecks(const ArchiveChecks&) = delete;
  ArchiveChecks& operator=(const ArchiveChecks&) = delete;

  // Begins checking the archive in the file at `path` with `key` and returns the check's ticket; the
  // ticket of the check begun for the same path and key when one is not taken yet. NoTicket when no
  // thread could be started for it: the element then checks its archive itself.
  Ticket Begin(const std::string& path, const WeakSignatureKey& key);

  // Takes the archive of the check of `ticket` for the archive at `path`, once the check has ended;
  // while it runs, `waiting` is called on this thread every tenth of a second and once at its end with
  // its progress. Nothing when the ticket names no check (taken already, or abandoned) or the check was
  // begun for another path (it is stopped then): the element then opens and checks its archive itself.
  // A file that did not open at all is told as such (the element looks for it again, as it may be there
  // by now); an archive that did not open in a file that did is not opened again (the file may be a
  // pipe, which gives its bytes once).
  std::optional<CheckedArchive> Take(Ticket ticket, const std::string& path,
                                     const std::function<void(const CheckProgress&)>& waiting);

  // Stops every check (each at its next block) and closes every archive that nobody took: those of the
  // checks that ended now, those of the checks still reading once they stop. It does not wait for them
  // (a read may take long on a slow medium, and the thread that lets the checks go may be the UI
  // thread). Tickets given before name no check from then on.
  void Abandon();

  void SetReadObserver(ReadObserver observer);

 private:
  struct Check;

  // The procedure of a check thread: takes checks waiting for a thread until none is left.
  static std::int32_t RunWorker(void* worker);
  void RunChecks();
  void RunCheck(Check& check);
  // REQUIRES: mutex_ held.
  std::shared_ptr<Check> Find(Ticket ticket) const;
  bool StartWorkerIfNeeded();

  InstallRun& run_;
  Process::ProcessPlatform& processes_;
  mutable std::mutex mutex_;
  std::condition_variable ended_;               // a check or a check thread ended
  std::vector<std::shared_ptr<Check>> checks_;  // in the order begun; under mutex_
  std::size_t idleOrRunning_ = 0;               // check threads that have not ended; under mutex_
  Ticket nextTicket_ = 1;                       // under mutex_
  ReadObserver readObserver_;                   // under mutex_
};

}  // namespace Kestrune::Installer
