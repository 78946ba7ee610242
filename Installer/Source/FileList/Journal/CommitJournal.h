// The commit journal: what makes an install's commit survive a crash. The commit of an install moves
// many objects one by one (old versions aside under trash names, new ones from their temporary names
// into place) and only then deletes what it replaced; a crash in between would leave a mix of old and
// new. So before each step the journal records, durably, what the step is about to do:
//   1. "created": every temporary file and folder the run is about to make (before the first is made);
//   2. "moves": every move of the commit in order (before the first move);
//   3. "kept", once for every file the install replaces after its moves (registry hives, records, links;
//      before the file is first touched): where the old file was set aside, or that there was none;
//      and once for every temporary file such a replacement writes (before it is made);
//   4. "removals": every object the commit deletes, the set-aside files among them, written once all
//      moves are durable and every later change is made (before the first deletion); from then on the
//      new state is complete.
// The next run, before anything else touches the install, calls RecoverInterruptedCommit: without a
// removals record it puts the kept files back, deletes the temporary files of the replacements, undoes
// the moves that were done, newest first, and
// deletes the temporary objects, so the tree and the files changed after it are exactly as before the
// commit; with one it finishes the deletions. Either way it retires the journal. A record cut short by
// the crash counts as not written.
//
// There is one journal per install folder, in a folder of the caller's choice that exists before the
// install touches anything (CommitJournalPath names it).
//
// Thread safety: a CommitJournal is used by one thread at a time (the conflict manager's owner).
// RecoverInterruptedCommit is reentrant for different journals.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "Installer/Source/FileList/Journal/LogLineSink.h"
#include "Installer/Source/Status/InstallerStatus.h"
#include "Source/System/File/FileSystemLayer.h"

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

// What a journal file holds; the records after the first one cut short are left out.
struct JournalContents {
  bool hasCreated = false;
  std::vector<JournalObject> created;
  bool hasMoves = false;
  std::vector<JournalMove> moves;
  std::vector<JournalKept> kept;  // in the order they were recorded
  std::vector<std::string> replacementTemporaries;
  bool hasRemovals = false;
  std::vector<std::string> removals;
};

// The journal of the install into `installFolder`, inside `journalFolder`: one name per install folder,
// the same for every spelling of the folder's path (separators, letter case, trailing separators).
std::string CommitJournalPath(std::string_view journalFolder, std::string_view installFolder);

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
  // its folder synced. Fails, creating nothing, when something is already at the path: an interrupted
  // commit there has not been recovered. Errors: "{CouldntCreateFile%s} {ContactTechSupport}
  // (CommitJournal::Create)" and "{ErrorWriting%s} {ContactTechSupport} (CommitJournal::Write)".
  InstallerStatus Create(const std::string& path, const std::vector<JournalObject>& created);
  // Appends the "moves" record and flushes it. REQUIRES: IsOpen.
  InstallerStatus RecordMoves(const std::vector<JournalMove>& moves);
  // Appends a "kept" record and flushes it; the caller sets the old file aside only afterwards.
  // REQUIRES: IsOpen, after RecordMoves.
  InstallerStatus RecordKept(const JournalKept& kept);
  // Appends a "kept" record naming a temporary file a replacement is about to make, and flushes it.
  // REQUIRES: IsOpen, after RecordMoves.
  InstallerStatus RecordReplacementTemporary(const std::string& temporary);
  // Appends the "removals" record and flushes it. REQUIRES: IsOpen, and every move durable.
  InstallerStatus RecordRemovals(const std::vector<std::string>& paths);
  // The run has nothing left to undo or finish: closes and deletes the journal and syncs its folder.
  // Error: "{ErrorDeletingFile%s} (CommitJournal::Retire)"; the journal then stays for the next run.
  InstallerStatus Retire();
  // Closes the journal and keeps it, so that the next run's recovery puts the install right.
  void Abandon();

 private:
  InstallerStatus Append(const std::string& record);

  File::FileHandle file_ = nullptr;
  std::string path_;
};

// Reads a journal. False when it cannot be read at all; a journal cut short gives what was complete.
bool ReadCommitJournal(const std::string& path, JournalContents* contents);

// Puts back the old versions of the kept files, newest first (a file that was not there goes), as the
// recovery of an unfinished commit does; every step is logged. The first failure returns.
InstallerStatus RestoreKeptFiles(const std::vector<JournalKept>& kept, LogLineSink& log);

// Puts right the install whose commit the journal at `journalPath` describes, then retires the journal
// (see the top of this file); every step is logged. Ok, doing nothing, when there is no journal. An
// error when a move or deletion failed: the journal then stays, and the next call tries again.
InstallerStatus RecoverInterruptedCommit(const std::string& journalPath, LogLineSink& log);

}  // namespace Kestrune::Installer
