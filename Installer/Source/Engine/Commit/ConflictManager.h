// ConflictManager: the transactional model of the file system for one install. During the conflict
// check every operation registers what it will create or delete, pass by pass; the model answers where
// each object lives in every pass, refuses impossible combinations, makes the placeholders and folders
// before anything is written, and at the end commits the whole change in one step or undoes it.
//
// New objects live under temporary names (".temp") beside their final places until the commit, which
// moves replaced objects aside under trash names, moves the new ones into place and then deletes what
// the passes deleted or replaced. A commit journal (CommitJournal.h) makes this survive a crash:
// the next run's RecoverInterruptedCommit undoes an unfinished commit or finishes a complete one.
//
// Paths are program paths ('\' or '/' separators). Keys of the path map compare ignoring ASCII case and
// keep the case of the first path that made them; ascending key order visits a folder before its
// contents, descending order contents before their folder.
//
// Thread safety: one lock guards the whole model, taken by every query, registration, placeholder and
// commit call, so the write threads may look paths up (queries make nodes) while the install thread
// queries, registers or withdraws. Each public function takes the lock once; the work is done by
// private functions that require it held (the Locked forms of the public ones that build on one
// another), so no call takes it twice. Node pointers
// (FindNode, CreateFoldersForPath) stay valid until Clear, but their entries change with later calls: read
// them only where no other thread uses the manager (the conflict check, tests).
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "Installer/Source/Engine/Commit/PathNode.h"
#include "Installer/Source/Engine/Commit/Policies.h"
#include "Installer/Source/Engine/Commit/CommitJournal.h"
#include "Installer/Source/Engine/Commit/LogLineSink.h"
#include "Installer/Source/Foundation/Status/InstallerStatus.h"
#include "Source/System/Module/ModuleRegistry.h"
#include "Source/System/Replacements/Replacements.h"

namespace Kestrune::Installer {

// Orders path keys as the path map does: ASCII case ignored.
struct PathKeyLess {
  bool operator()(std::string_view a, std::string_view b) const;
};

// The net change of a run: every key that ends up created, changed or deleted, in key order. The keys
// are views of the manager's own, valid until it is cleared or goes.
struct NetChangeSummary {
  using Owned = std::map<std::string_view, const UninstallInfo*, PathKeyLess>;
  using Keys = std::set<std::string_view, PathKeyLess>;
  Owned newFiles;
  Owned changedFiles;  // replaced
  Keys deletedFiles;
  Owned newFolders;
  Owned changedFolders;  // made where a file was, or deleted and made again
  Keys deletedFolders;
};

enum class NetChangeMode {
  DoneOnDisk,       // only what has been created or removed on disk
  EveryRegistered,  // every registered change counts as done
};

// What the commit needs of the running install (the installer state and the HTML log provide it).
class CommitContext : public LogLineSink {
 public:
  // Closes the archives the run still holds (the reuse list, then the patch list), so that none blocks
  // a move; the first error.
  virtual InstallerStatus CloseHeldArchives() = 0;
  // Bytes the run's targets and converters have processed; the retry budgets grow with them.
  virtual std::uint64_t GetProcessedBytes() const = 0;
  // How far CommitFiles has come, 0 to 1, told on the calling thread at least every
  // CommitProgressMilliseconds while it flushes the new files and as it moves them; nothing by default.
  virtual void ReportCommitProgress(float /*fraction*/) {}
};

// The longest the commit goes without telling its progress while it waits for the disk.
constexpr std::uint32_t CommitProgressMilliseconds = 100;

// An error turned into a warning with the same message, code and detail cleared (how optional objects and
// the uninstall description's update report failures); other statuses unchanged.
InstallerStatus DemotedToWarning(const InstallerStatus& status);

// Ok when the path (with one '\' appended) has a root; otherwise "{File%sNotFound} {ContactTechSupport}
// (IsAbsolutePath/path is not absolute)" (level 3, no code).
InstallerStatus IsAbsolutePath(std::string_view path);

// The helper threads that flush, sync and move side by side during one commit (internal/CommitCrew.h).
class CommitCrew;

class ConflictManager : public Kestrune::Using::GlobalUse, public Replacements::Keeper {
 public:
  // The already-installed messages of the registrations name `productData`'s product.
  explicit ConflictManager(const InstallerProductData& productData) : productData_(productData) {}
  // Withdraws the manager from keeping replaced files.
  ~ConflictManager() override {
    std::lock_guard lock(tableLock_);
    StopKeeping();
  }
  ConflictManager(const ConflictManager&) = delete;
  ConflictManager& operator=(const ConflictManager&) = delete;

  // Where the commit keeps its journal (CommitJournalPath of the install folder), and the folders the
  // run made for it (MakeJournalFolders), which the journal names so that its retirement or a recovery
  // removes them. Without a path nothing is journaled, and a crash during the commit cannot be put right.
  void SetJournalPath(std::string path, JournalFolders journalFolders = {}) {
    journalPath_ = std::move(path);
    journalFolders_ = std::move(journalFolders);
  }

  // --- Queries --------------------------------------------------------------------------------------
  // Every query normalizes the path ('/' to '\', trailing separators removed) and makes its node when it
  // is new, probing the disk; a node made by a query counts in the commit only when a registration
  // changes it.

  // Where the object lives during the pass; a writer of a new file writes this path.
  std::string GetPathInPass(std::uint32_t pass, std::string_view path);
  // Where it lives at the start of the pass: pass 0 gives the path unchanged, any other the path in
  // pass - 1. Readers of what earlier passes wrote use it.
  std::string GetPathBeforePass(std::uint32_t pass, std::string_view path);
  // The kind (ObjectKind) at the start and at the end of the pass.
  ObjectKind GetPathStateClass(std::uint32_t pass, std::string_view path);
  ObjectKind GetPathStateClassAtEnd(std::uint32_t pass, std::string_view path);
  // True when a pass after `pass` creates, replaces or deletes the object.
  bool IsChangedAfterPass(std::uint32_t pass, std::string_view path);
  // True when the pass's placeholder file has been made.
  bool IsPlaceholderCreated(std::uint32_t pass, std::string_view path);
  // Makes the model know every object on disk inside the folder (when the folder is there at the start),
  // down to `depth` levels; the folder's own path is taken as the caller normalized it. Links are not
  // descended into. Errors: "too deep" below depth 1, "no folder" when the folder cannot be listed, and
  // "phantom file"/"phantom folder" when the disk holds an object where the model recorded none.
  InstallerStatus FindObjectsRecursive(std::uint32_t pass, std::string_view folder, int depth);
  // *empty: nothing the model knows inside the folder exists at the end of the pass (after
  // FindObjectsRecursive of the folder).
  InstallerStatus IsFolderEmptyAfterPass(std::uint32_t pass, std::string_view folder, bool* empty);
  // The largest entry count of any node minus one; 0 for an empty map.
  std::uint32_t GetMaxPass() const;
  // Forgets everything, for the next run of the file list. An open journal is left for the recovery.
  void Clear();
  // The node of the path, or null (no node is made).
  const PathNode* FindNode(std::string_view path) const;

  // --- Registrations --------------------------------------------------------------------------------
  // In the conflict check, for the current pass (never 0: "File operations must be wrapped inside a
  // <pass> block."). The policies must outlive the run. Registrations stop at their first error and
  // keep what they changed before it. The OrWarn forms demote the errors of optional objects to
  // warnings (code and detail cleared); the object stays registered.

  // A file written in the pass (its folders are made as needed). A file another registration of the run
  // writes under a name that differs only in letter case is an error: both would be one file.
  InstallerStatus AddFile(std::uint32_t pass, std::string_view path, const UninstallInfo& uninstall,
                          const ConflictResolution& conflict, bool optional);
  InstallerStatus AddFileOrWarn(std::uint32_t pass, std::string_view path, const UninstallInfo& uninstall,
                                const ConflictResolution& conflict, bool optional);
  // A folder made in the pass; grantEveryone becomes the secure flag of it and of its parents.
  InstallerStatus AddFolder(std::uint32_t pass, std::string_view path, const UninstallInfo& uninstall,
                            const ConflictResolution& conflict, bool optional, bool grantEveryone);
  InstallerStatus AddFolderOrWarn(std::uint32_t pass, std::string_view path, const UninstallInfo& uninstall,
                                  const ConflictResolution& conflict, bool optional, bool grantEveryone);
  // A file, or a folder with everything in it, deleted in the pass. A missing object is a warning.
  InstallerStatus DeleteFile(std::uint32_t pass, std::string_view path);
  InstallerStatus DeleteFolder(std::uint32_t pass, std::string_view path);
  // Every folder of the path, from its root down, exists at the end of the pass; *node is the folder's.
  InstallerStatus CreateFoldersForPath(std::uint32_t pass, std::string_view path, const UninstallInfo& uninstall,
                                       PathNode** node);
  // Applies a folder conflict policy to what the folder holds: warn and already_installed report an
  // existing folder, replace marks its contents deleted (never those behind a link), overlay_folders
  // keeps them.
  InstallerStatus ResolveConflictsAgainstFolderContents(std::uint32_t pass, std::string_view folder,
                                                        const ConflictResolution& conflict, bool report);
  // The pass no longer writes the file: its placeholder is deleted and whatever it would have replaced
  // stays (a pass that only created it creates nothing). For a writer that gives up, such as an
  // abandoned update of the uninstall description: the commit then never puts its empty placeholder
  // in place. Only files created or replaced in the pass can be withdrawn.
  InstallerStatus WithdrawFile(std::uint32_t pass, std::string_view path);

  // --- Placeholders ---------------------------------------------------------------------------------

  // Makes the pass's placeholder files and folders, folders before their contents. Errors of optional
  // objects become warnings; every status of level 2 or more is appended; true when no error remained.
  bool CreateObjects(std::uint32_t pass, InstallerStatusList& list);
  // Deletes what CreateObjects made, contents before their folders; failures are warnings.
  void UncreateObjects(std::uint32_t pass, InstallerStatusList& list);
  // Journals, then makes, every pass's objects, stopping at the first pass that fails. With a journal
  // path set, a journal that is already there (an unrecovered crash) is an error and nothing is made.
  bool CreateAllObjects(InstallerStatusList& list);
  // Undoes CreateAllObjects after a failed, cancelled or non-destructive run; `openTargetFile` is the
  // file the current repack target has open (deleted when it exists). After a successful commit it
  // deletes nothing else: the committed objects stay. Retires the journal when everything is undone.
  void UncreateAllObjects(InstallerStatusList& list, std::string_view openTargetFile = {});

  // The net change of the run (NetChangeSummary); in EveryRegistered mode unbalanced counts are printed
  // to the standard error stream.
  void NetChanges(NetChangeMode mode, NetChangeSummary* changes) const;

  // --- Commit ---------------------------------------------------------------------------------------

  // The commit, on the install thread after the execute phase: CommitFiles, then FinishCommit. True when
  // both succeeded: the new state is then final (deletions may still have failed; their errors are in
  // the list).
  bool ResolveConflicts(InstallerStatusList& list, CommitContext& context);
  // Moves every new object into place. True when every move that matters succeeded. False after a
  // rollback, with the failure and the rollback warnings in the list; the caller then runs
  // UncreateAllObjects. Optional objects that cannot move in are left out, their old versions kept.
  // Before it moves anything it flushes every new file and journals its moves. Once it succeeded, and
  // until FinishCommit, every file replaced through Replacements is kept in the journal, so that a crash
  // before FinishCommit takes back the files and the later changes together.
  bool CommitFiles(InstallerStatusList& list, CommitContext& context);
  // Ends the commit once the changes that follow the files are made: journals the removals, deletes
  // what the passes deleted or replaced and the kept old files, retires the journal. False when the
  // removals could not be journaled: the kept files are then put back and the moves rolled back, as in
  // a failed CommitFiles. REQUIRES: CommitFiles succeeded.
  bool FinishCommit(InstallerStatusList& list, CommitContext& context);
  // Replacements::Keeper: journals each temporary file, and the first time a path comes journals it and
  // sets its file aside; a file the commit moved into place is not set aside, since undoing the moves
  // takes back whatever has its name. A replacement that failed gives the file set aside its name back
  // and forgets it: its record's aside is then missing, which the recovery reads as nothing changed.
  bool KeepBeforeWriting(const std::string& path, const std::string& temporary) override;
  bool KeepBeforeReplacing(const std::string& path) override;
  void ReplacementFailed(const std::string& path) override;
  // Writes the net changes of the run to the installation log (after a successful commit).
  void LogChanges(LogLineSink& log) const;
  // True once a commit has succeeded (until Clear).
  bool IsCommitted() const { return committed_; }

  // A name of the model that the commit's moves replaced: the entry of the node it was the name of, kept
  // to be put back when the moves are undone.
  struct RenamedEntry {
    PathNode* node;
    std::uint32_t entry;
    std::string name;
  };

 private:
  using PathMap = std::map<std::string, PathNode, PathKeyLess>;
  // One object the commit moves into place. Its paths are made from the model when they are needed: a
  // commit of many files keeps a few words a file, not its paths.
  struct CommitStep {
    PathNode* node;
    const std::string* key;     // the node's key in the path map
    const std::string* folder;  // the path of its folder in that pass (commitFolders_); null for a root
    std::uint32_t pass;         // whose placeholder or folder stands for the object
    bool newFile;               // the object is a file: it is flushed before anything moves
    bool leftOut = false;       // an optional object that stays out
    // The folder of source and target was not there before the install: nothing but the install's own
    // objects is in it, so the target needs no look and the move takes both names as written.
    bool inFolderMadeHere = false;
    // Where the object at the target goes first; null when nothing is there.
    std::unique_ptr<std::string> trash;

    // The object's name in that pass, and its final name (of the key).
    std::string_view SourceName() const { return node->entries[pass].name; }
    std::string_view TargetName() const;
    // Its path in that pass, and the same folder with the final name. Both hold while the node's entry
    // has its name of the plan: before the moves, or once the names they replaced are back.
    std::string Source() const;
    std::string Target() const;
  };
  // A move the commit made: the step's object at the target aside to its trash name, or its new object
  // from the source to the target.
  struct DoneMove {
    std::uint32_t step;
    bool aside;
  };
  struct Removal;
  class CommitMoves;

  // Every private function REQUIRES: tableLock_ held (the static ones touch no member).

  // The work of the public functions of the same names, for the calls that build on one another.
  std::uint32_t GetMaxPassLocked() const;
  ObjectKind GetPathStateClassLocked(std::uint32_t pass, std::string_view path);
  ObjectKind GetPathStateClassAtEndLocked(std::uint32_t pass, std::string_view path);
  InstallerStatus FindObjectsRecursiveLocked(std::uint32_t pass, std::string_view folder, int depth);
  InstallerStatus CreateFoldersForPathLocked(std::uint32_t pass, std::string_view path, const UninstallInfo& uninstall,
                                             PathNode** node);
  InstallerStatus ResolveConflictsAgainstFolderContentsLocked(std::uint32_t pass, std::string_view folder,
                                                              const ConflictResolution& conflict, bool report);
  bool CreateObjectsLocked(std::uint32_t pass, InstallerStatusList& list);
  void UncreateObjectsLocked(std::uint32_t pass, InstallerStatusList& list);

  PathNode& FindOrCreateNode(std::uint32_t pass, const std::string& key);
  static void ExtendToPass(std::uint32_t pass, PathNode& node);
  static std::string BuildPathInPass(std::uint32_t pass, const PathNode& node);
  static std::string BuildPathBeforePass(std::uint32_t pass, const PathNode& node, const std::string& key);
  void MakeTempName(const std::string& key, PathNode& node, std::uint32_t pass, const char* suffix);
  // True when a node of the folder (`directory`, ending in a separator) has `name` as the name of one of
  // its entries: every name a node is given starts with its final name, so only the nodes named by a
  // part of `name` before one of its dots are looked at.
  bool IsNameOfEntry(const std::string& directory, std::string_view name) const;
  // The start every registration shares: refuses pass 0, makes *key (a folder's key also loses its
  // trailing separators) and checks that it is absolute and that Windows would accept each of its names
  // (FindRefusedName; refused: code 108 for a file, 104 for a folder).
  InstallerStatus RegistrationStart(std::uint32_t pass, std::string_view path, const char* method, bool folder,
                                    std::string* key);
  // An error when a file of this run was registered under a name that differs from key's only in case.
  InstallerStatus RefuseCaseClash(const std::string& key) const;
  // Whether the disk may hold objects inside the folder (null: a root): it was a folder at the start, or
  // the commit has put new objects in place since. The model's start is one snapshot: what was not
  // there at the start had nothing inside it either.
  bool MayHoldObjectsOnDisk(const PathNode* folder) const;
  static bool IsBehindLink(const PathNode* node, const PathNode* folder);
  template <typename Visit>
  void ForEachBelow(const std::string& folder, Visit visit);

  bool PlanCommit(std::vector<CommitStep>* steps, InstallerStatusList& list);
  bool FlushNewFiles(std::vector<CommitStep>& steps, InstallerStatusList& list, CommitContext& context,
                     CommitCrew& crew);
  // Journals the moves the steps will make, before any is made; nothing without a journal.
  bool JournalMoves(const std::vector<CommitStep>& steps, InstallerStatusList& list);
  bool MakeMovesDurable(const std::vector<CommitStep>& steps, InstallerStatusList& list, CommitCrew& crew);
  void RollBack(const std::vector<DoneMove>& done, const std::vector<CommitStep>& steps, InstallerStatusList& list,
                CommitContext& context);
  std::vector<Removal> CollectRemovals(std::uint32_t pass);
  // Deletes what the pass deleted or replaced; `failed` collects the paths that could not go.
  void RemoveObjects(std::uint32_t pass, InstallerStatusList& list, CommitContext& context,
                     std::vector<std::string>& failed);
  // Stops keeping replaced files; those kept return.
  std::vector<JournalKept> StopKeeping();

  const InstallerProductData& productData_;
  // Guards every field below.
  mutable std::mutex tableLock_;
  PathMap nodes_;
  // Optional objects whose new version stays out; the commit removes nothing of theirs.
  std::set<const PathNode*> leftOut_;
  std::string journalPath_;
  JournalFolders journalFolders_;
  CommitJournal journal_;
  bool committed_ = false;
  bool rollbackIncomplete_ = false;
  // What FinishCommit takes back when it cannot journal the removals: the moves (of the steps) and the
  // names they replaced.
  std::vector<DoneMove> doneMoves_;
  std::vector<CommitStep> commitSteps_;
  // The folders the steps name, one path for each folder and pass.
  std::deque<std::string> commitFolders_;
  std::vector<RenamedEntry> entriesBeforeMoves_;
  // The files kept since CommitFiles, and where their old versions went.
  std::set<std::string, PathKeyLess> keptPaths_;
  std::set<std::string, PathKeyLess> keptTemporaries_;
  std::vector<JournalKept> kept_;
};

// The process-wide manager, built on first use.
ConflictManager& GetConflictManager();

}  // namespace Kestrune::Installer
