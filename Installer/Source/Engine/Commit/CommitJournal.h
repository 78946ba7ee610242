// The commit journal: what makes an install's commit survive a crash. The commit of an install moves
// many objects one by one (old versions aside under trash names, new ones from their temporary names
// into place) and only then deletes what it replaced; a crash in between would leave a mix of old and
// new. So before each step the journal records, durably, what the step is about to do:
//   1. "created": every temporary file and folder the run is about to make (before the first is made);
//   2. "moves": every move of the commit in order (before the first move);
//   3. "kept", once for every file the install replaces after its moves (registry hives, records, desktop
//      entries; before the file is first touched): where the old file was set aside, or that there was
//      none (a file the moves put in place, such as a link's placeholder, needs none: undoing the moves
//      takes back its name);
//      and once for every temporary file such a replacement writes, with the folders it makes for it
//      (before they are made);
//   4. "removals": every object the commit deletes, the set-aside files among them, written once all
//      moves are durable and every later change is made (before the first deletion); from then on the
//      new state is complete.
// The next run, before anything else touches the install, calls RecoverInterruptedCommit: without a
// removals record it puts the kept files back, deletes the temporary files of the replacements and the
// folders made for them, undoes the moves that were done, newest first, and deletes the temporary
// objects (with what the writers left in the new folders under their temporary names), so the tree and
// the files changed after it are exactly as before the commit; with one it finishes the deletions.
// Either way it retires the journal and removes the folders made for it when empty. A record cut short by the
// crash counts as not written.
//
// There is one journal per install folder, in a folder of the caller's choice (CommitJournalPath names it).
// Its folder is made before the install looks at the disk (MakeJournalFolders), so that the install sees
// it as there. When that folder or its parents are missing, a stand-in journal in a staging folder that
// exists (beside the claim) names the folders before they are made, until the journal names them itself;
// the journal goes back to the stand-in's place before they are removed. So at every moment a journal
// names each folder made for it, and a run killed in between leaves nothing the next run cannot take
// back. Its claim (JournalClaim) tells whether the run that owns it still runs: only a journal whose
// owner has ended is recovered.
//
// Thread safety: a CommitJournal and a JournalClaim are used by one thread at a time (the conflict
// manager's owner). RecoverInterruptedCommit is reentrant for different journals.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "Installer/Source/Engine/Commit/LogLineSink.h"
#include "Installer/Source/Foundation/Status/InstallerStatus.h"
#include "Source/System/File/FileSystemLayer.h"
#include "Source/System/Process/Process.h"

namespace Kestrune::Installer {

// A temporary object the run makes: a placeholder file or a folder, by its path.
struct JournalObject {
  bool folder = false;
  std::string path;
};

struct JournalMove {
  std::string from;
  std::string to;
};

// A file replaced after the moves: its old version went to `aside`; empty when there was no file.
struct JournalKept {
  std::string path;
  std::string aside;
};

// The folders made for a journal (outermost first), and the stand-in journal that names them until the
// journal does (empty when none was needed).
struct JournalFolders {
  std::vector<std::string> made;
  std::string standIn;
};

// What a journal file holds; the records after the first one cut short are left out.
struct JournalContents {
  bool hasCreated = false;
  std::vector<JournalObject> created;
  bool hasMoves = false;
  std::vector<JournalMove> moves;
  std::vector<JournalKept> kept;  // in the order they were recorded
  std::vector<std::string> replacementTemporaries;
  std::vector<std::string> replacementFolders;  // folders made for them, in the order they were made
  std::vector<std::string> journalFolders;      // folders made for the journal, in the order they were made
  bool hasRemovals = false;
  std::vector<std::string> removals;
};

// The journal of the install into `installFolder`, inside `journalFolder`: one name per install folder,
// the same for every spelling of the folder's path (separators, letter case, trailing separators).
std::string CommitJournalPath(std::string_view journalFolder, std::string_view installFolder);

// The claim of an install folder's journal: an owner lock (Process::OwnerLock) in a lock folder of the
// caller's choice, named after the journal, whose file stays. The run that installs into the folder
// holds it from before it looks at the folder until its install has ended, and whoever recovers the
// journal holds it while recovering. So a journal is recovered only once its owner has ended (the system
// lets go of the lock when a process ends, however it ends), and two runs never work in one folder.
class JournalClaim {
 public:
  // How long a run waits for the run that works in its install folder before it gives up.
  static constexpr std::uint32_t WaitMilliseconds = 10000;

  // Takes the claim of the journal at `journalPath`, waiting up to `waitMilliseconds` for its holder:
  // Taken, Held when another run still holds it, Failed when the lock cannot be made (no lock folder,
  // or one that cannot be written; then nobody may touch the install folder either). A run that must
  // leave no trace takes it with OwnerLockFile::OpenOrCreateTemporary.
  Process::OwnerLockResult Take(Process::ProcessPlatform& processes, std::string_view lockFolder,
                                std::string_view journalPath, std::uint32_t waitMilliseconds,
                                Process::OwnerLockFile file = Process::OwnerLockFile::OpenOrCreate);
  bool IsHeld() const { return lock_.IsHeld(); }
  void Release() { lock_.Release(); }

 private:
  Process::OwnerLock lock_;
};

class CommitJournal {
 public:
  CommitJournal() = default;
  // Closes the file and leaves it for the next run's recovery (as Abandon).
  ~CommitJournal();
  CommitJournal(const CommitJournal&) = delete;
  CommitJournal& operator=(const CommitJournal&) = delete;

  bool IsOpen() const { return file_ != nullptr; }
  const std::string& GetPath() const { return path_; }

  // Creates the journal at `path` (making its folder when missing) with the "created" record, flushed,
  // its folder synced. It names `folders` (MakeJournalFolders), whose stand-in then goes; its
  // retirement, or a recovery, removes them once they are empty. Fails, creating nothing, when something
  // is already at the path: an interrupted commit there has not been recovered. Errors:
  // "{CouldntCreateFile%s} {ContactTechSupport} (CommitJournal::Create)" and "{ErrorWriting%s}
  // {ContactTechSupport} (CommitJournal::Write)".
  InstallerStatus Create(const std::string& path, const std::vector<JournalObject>& created,
                         const JournalFolders& folders = {});
  // Hands each temporary object (whether it is a folder, its path) to the sink it is called with.
  using ObjectSink = std::function<void(bool folder, std::string_view path)>;
  using ObjectList = std::function<void(const ObjectSink&)>;
  // The same for the objects `created` hands out, written as they come.
  InstallerStatus Create(const std::string& path, const ObjectList& created, const JournalFolders& folders = {});
  // Hands each move (from, to) of a commit, in order, to the sink it is called with.
  using MoveSink = std::function<void(std::string_view from, std::string_view to)>;
  using MoveList = std::function<void(const MoveSink&)>;
  // Appends the "moves" record and flushes it. REQUIRES: IsOpen.
  InstallerStatus RecordMoves(const std::vector<JournalMove>& moves);
  // The same for the moves `moves` hands out, written as they come, so the caller need not gather them.
  InstallerStatus RecordMoves(const MoveList& moves);
  // Appends a "kept" record and flushes it; the caller sets the old file aside only afterwards.
  // REQUIRES: IsOpen, after RecordMoves.
  InstallerStatus RecordKept(const JournalKept& kept);
  // Appends a "kept" record naming a temporary file a replacement is about to make, and flushes it.
  // REQUIRES: IsOpen, after RecordMoves.
  // `folders` are the missing folders of its path, which the writer is about to make (outermost first).
  InstallerStatus RecordReplacementTemporary(const std::string& temporary, const std::vector<std::string>& folders);
  // Appends the "removals" record and flushes it. REQUIRES: IsOpen, and every move durable.
  InstallerStatus RecordRemovals(const std::vector<std::string>& paths);
  // The run has nothing left to undo or finish: closes and deletes the journal, syncs its folder and
  // removes the folders made for it when they are empty. Error: "{ErrorDeletingFile%s}
  // (CommitJournal::Retire)"; the journal then stays for the next run.
  InstallerStatus Retire();
  // Closes the journal and keeps it, so that the next run's recovery puts the install right.
  void Abandon();

 private:
  // Writes the record `name` with the entries `entries` gives its writer (RecordWriter in the source),
  // and flushes it.
  template <typename Entries>
  InstallerStatus WriteRecord(std::string_view name, Entries entries);

  File::FileHandle file_ = nullptr;
  std::string path_;
  JournalFolders folders_;
};

// Where the stand-in of the journal at `journalPath` stands in `stagingFolder`: the same name.
std::string StagedJournalPath(std::string_view stagingFolder, std::string_view journalPath);

// Makes the missing folders of the journal at `journalPath`, outermost first, after writing a stand-in
// journal in `stagingFolder` (a folder that exists) that names them; `folders` tells what was made, for
// CommitJournal::Create and ReleaseJournalFolders. Nothing is made without a staging folder. Errors: those
// of CommitJournal::Create for the stand-in, and "{CouldntCreateFolder%s} (MakeJournalFolders)" (then
// nothing is left).
InstallerStatus MakeJournalFolders(const std::string& journalPath, const std::string& stagingFolder,
                                   JournalFolders* folders);
// Removes the folders that are empty (a journal in them keeps them), then the stand-in: for a run whose
// journal was never made or has been retired.
void ReleaseJournalFolders(const JournalFolders& folders);

// The folders of the path `folder` that are not there, outermost first (none above a root).
std::vector<std::string> MissingFolders(const std::string& folder);

// Reads a journal. False when it cannot be read at all; a journal cut short gives what was complete.
bool ReadCommitJournal(const std::string& path, JournalContents* contents);

// Puts back the old versions of the kept files, newest first (a file that was not there goes), as the
// recovery of an unfinished commit does; every step is logged. The first failure returns.
InstallerStatus RestoreKeptFiles(const std::vector<JournalKept>& kept, LogLineSink& log);

// Puts right the install whose commit the journal at `journalPath` (or its stand-in in `stagingFolder`,
// the one given to MakeJournalFolders) describes, then retires the journal (see the top of this file);
// every step is logged. Ok, doing nothing, when there is no journal. An error when a move or deletion failed: the
// journal then stays, and the next call tries again.
// REQUIRES: the caller holds the journal's claim.
InstallerStatus RecoverInterruptedCommit(const std::string& journalPath, LogLineSink& log,
                                         const std::string& stagingFolder = {});

}  // namespace Kestrune::Installer
