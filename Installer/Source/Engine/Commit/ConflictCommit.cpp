// The commit: moves, rollback, removals and the change log.
#include <algorithm>
#include <atomic>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "Installer/Source/Foundation/App/NextRandom.h"
#include "Installer/Source/Engine/Commit/internal/CommitCrew.h"
#include "Installer/Source/Engine/Commit/ConflictManager.h"
#include "Installer/Source/Engine/Commit/internal/ConflictModel.h"
#include "Installer/Source/Engine/Commit/internal/DiskObjects.h"
#include "Installer/Source/Foundation/Paths/Paths.h"
#include "Installer/Source/Foundation/Symbols/FormatLocalized.h"
#include "Installer/Source/Foundation/Text/FormatString.h"
#include "Source/System/File/File.h"
#include "Source/System/Replacements/Replacements.h"
#include "Source/System/String/PathText.h"
#include "Source/System/Time/Time.h"

namespace Kestrune::Installer {

struct ConflictManager::Removal {
  PathNode* node;
  std::string path;
  bool folder;
};

namespace {

InstallerStatus RenameError(const char* format, const std::string& from, const std::string& to) {
  return InstallerStatus(StatusError, FormatLocalized(format, from, to));
}

// A name beside the path that is neither on disk, nor in `taken`, nor a name `isTaken` names; it joins `taken`.
template <typename IsTaken>
std::string MakeTrashName(const std::string& path, std::set<std::string, PathKeyLess>& taken, IsTaken isTaken) {
  std::string candidate = path + ".Trash";
  while (taken.count(candidate) != 0 || isTaken(candidate) || ProbeObject(candidate).kind != File::FileTypeMissing)
    candidate = FormatString("%s.%08x.%s", path, NextRandom(), "Trash");
  taken.insert(candidate);
  return candidate;
}

// A path as its folder and its last name: two paths name one object when both parts do (ignoring case),
// since a name holds no separator.
struct SplitPath {
  std::string_view folder;
  std::string_view name;
};

SplitPath SplitAtName(std::string_view path) {
  std::size_t nameStart = path.size();
  while (nameStart > 0 && !File::IsSeparator(path[nameStart - 1])) --nameStart;
  if (nameStart == 0) return {{}, path};
  return {path.substr(0, nameStart - 1), path.substr(nameStart)};
}

bool SplitLess(const SplitPath& a, const SplitPath& b) {
  const PathKeyLess less;
  // The steps of one folder share its path: the same text is the same folder.
  const bool sameFolder = a.folder.data() == b.folder.data() && a.folder.size() == b.folder.size();
  if (!sameFolder) {
    if (less(a.folder, b.folder)) return true;
    if (less(b.folder, a.folder)) return false;
  }
  return less(a.name, b.name);
}

// The sources or the targets of the steps, sorted as paths ignoring case, looked up without a copy of them:
// each path is split once, as views of the steps' own texts.
template <typename Step>
class SortedPaths {
 public:
  SortedPaths(const std::vector<Step>& steps, std::string_view (Step::*name)() const) {
    paths_.reserve(steps.size());
    for (const Step& step : steps)
      paths_.push_back({step.folder != nullptr ? std::string_view(*step.folder) : std::string_view(), (step.*name)()});
    std::sort(paths_.begin(), paths_.end(), SplitLess);
  }
  bool Contains(std::string_view path) const {
    const SplitPath wanted = SplitAtName(path);
    const auto found = std::lower_bound(paths_.begin(), paths_.end(), wanted, SplitLess);
    return found != paths_.end() && !SplitLess(wanted, *found);
  }

 private:
  std::vector<SplitPath> paths_;
};

// The moves of one depth go to the crew from this many on; fewer cost more handed out than they gain.
constexpr std::size_t SpreadMovesFrom = 64;

// A rename holds its folder's lock throughout, so moves in one folder never run side by side: threads
// that try spin on the lock instead. The crew takes the steps of a depth a folder at a time, in the order
// the folders first come.
template <typename Step>
std::vector<std::vector<Step*>> ByFolder(const std::vector<Step*>& group) {
  std::vector<std::vector<Step*>> folders;
  std::map<const PathNode*, std::size_t> indexOf;
  for (Step* step : group) {
    const auto folder = indexOf.emplace(step->node->parent, folders.size());
    if (folder.second) folders.emplace_back();
    folders[folder.first->second].push_back(step);
  }
  return folders;
}

// The lines of moves done side by side reach the log one at a time.
class SerializedLog : public LogLineSink {
 public:
  explicit SerializedLog(LogLineSink& log) : log_(log) {}
  void AddLine(const std::string& line) override {
    std::lock_guard lock(lock_);
    log_.AddLine(line);
  }

 private:
  LogLineSink& log_;
  std::mutex lock_;
};

// The path's depth: its separators. A folder is moved after everything in it, and nothing else orders
// the moves, so the moves of one depth run side by side, the deepest first.
std::size_t DepthOf(std::string_view path) {
  return static_cast<std::size_t>(
      std::count_if(path.begin(), path.end(), [](char c) { return c == '\\' || c == '/'; }));
}

// The node after its object moved from `temporary` to `final` and the object at `final` to `trash`; the
// names it replaced go to `replaced`, which puts them back (RenamedEntry).
void ApplyRenameStep(PathNode& node, const std::string& temporary, const std::string& final, const std::string& trash,
                     std::vector<ConflictManager::RenamedEntry>& replaced) {
  for (std::uint32_t index = 0; index < node.entries.size(); ++index) {
    PassEntry& entry = node.entries[index];
    const bool aside = !trash.empty() && String::EqualsNoCase(entry.name.c_str(), final.c_str());
    if (!aside && !String::EqualsNoCase(entry.name.c_str(), temporary.c_str())) continue;
    replaced.push_back({&node, index, std::exchange(entry.name, aside ? trash : final)});
  }
}

void PutNamesBack(std::vector<ConflictManager::RenamedEntry>& replaced) {
  for (ConflictManager::RenamedEntry& renamed : replaced)
    renamed.node->entries[renamed.entry].name = std::move(renamed.name);
  replaced.clear();
}

bool IsRemovedFile(ObjectState state) {
  return state == ObjectState::FileDeleted || state == ObjectState::FileReplaced ||
         state == ObjectState::FileReplacedByFolder;
}

bool IsRemovedFolder(ObjectState state) {
  return state == ObjectState::FolderDeleted || state == ObjectState::FolderReplacedByFile;
}

// The pass whose placeholder or folder stands for the node's object at the end; false when none does.
bool StandingPass(const PathNode& node, std::uint32_t* pass) {
  bool found = false;
  for (std::uint32_t index = 0; index < node.entries.size(); ++index) {
    if (node.entries[index].removed) found = false;
    if (node.entries[index].created) {
      found = true;
      *pass = index;
    }
  }
  return found;
}

}  // namespace

std::string_view ConflictManager::CommitStep::TargetName() const { return SplitAtName(*key).name; }

std::string ConflictManager::CommitStep::Source() const {
  if (folder == nullptr) return std::string(SourceName());
  std::string path;
  path.reserve(folder->size() + 1 + SourceName().size());
  return path.append(*folder).append(1, '\\').append(SourceName());
}

std::string ConflictManager::CommitStep::Target() const {
  if (folder == nullptr) return std::string(TargetName());
  std::string path;
  path.reserve(folder->size() + 1 + TargetName().size());
  return path.append(*folder).append(1, '\\').append(TargetName());
}

bool ConflictManager::PlanCommit(std::vector<CommitStep>* steps, InstallerStatusList& list) {
  // Every step is held until the commit ends: the vector is made once, at most at its size.
  std::uint32_t pass = 0;
  steps->reserve(static_cast<std::size_t>(std::count_if(
      nodes_.begin(), nodes_.end(), [&](const auto& entry) { return StandingPass(entry.second, &pass); })));
  // The path of each folder in each pass, made once for all the steps inside it.
  std::map<std::pair<const PathNode*, std::uint32_t>, const std::string*> folders;
  for (auto it = nodes_.rbegin(); it != nodes_.rend(); ++it) {
    PathNode& node = it->second;
    if (!StandingPass(node, &pass)) continue;
    // Parents move after their contents, so the folder is still the one of that pass.
    const std::string* folder = nullptr;
    if (node.parent != nullptr) {
      const auto made = folders.emplace(std::make_pair(node.parent, pass), nullptr);
      if (made.second) made.first->second = &commitFolders_.emplace_back(BuildPathInPass(pass, *node.parent));
      folder = made.first->second;
    }
    CommitStep step{&node, &it->first, folder, pass, KindAtEnd(node.entries[pass].state) == KindFile, false, false, {}};
    if (String::EqualsNoCase(step.Source().c_str(), step.Target().c_str())) continue;
    step.inFolderMadeHere = !MayHoldObjectsOnDisk(node.parent);
    steps->push_back(std::move(step));
  }
  const SortedPaths<CommitStep> sources(*steps, &CommitStep::SourceName), targets(*steps, &CommitStep::TargetName);
  std::set<std::string, PathKeyLess> trashNames;
  for (CommitStep& step : *steps) {
    const std::string target = step.Target();
    // An object must never move onto the temporary name of another that is still to move.
    if (sources.Contains(target)) {
      list.push_back(RenameError("{CouldntRename%sTo%s} {ContactTechSupport} (ConflictManager::ResolveConflicts/names)",
                                 step.Source(), target));
      return false;
    }
    if (!step.inFolderMadeHere && ProbeObject(target).kind != File::FileTypeMissing)
      step.trash = std::make_unique<std::string>(
          MakeTrashName(target, trashNames, [&](const std::string& name) { return targets.Contains(name); }));
  }
  return true;
}

// The shares of CommitFiles' progress: the flush, then the moves.
constexpr float FlushShare = 0.85f;

// The new files reach the disk with one sync of each volume that holds them where the volume can be synced
// as a whole, else one by one: thousands of flushes, each waiting for its own journal commit, cost far
// more than one sync that writes them all back together.
bool ConflictManager::FlushNewFiles(std::vector<CommitStep>& steps, InstallerStatusList& list, CommitContext& context,
                                    CommitCrew& crew) {
  std::vector<CommitStep*> newFiles;
  std::vector<std::string> folders;
  std::vector<std::size_t> folderOf;  // per new file, its folder in `folders`
  // A folder is known by its node and pass: its path is made once, for the first file in it.
  std::map<std::pair<const PathNode*, std::uint32_t>, std::size_t> folderIndex;
  for (CommitStep& step : steps) {
    if (!step.newFile) continue;
    newFiles.push_back(&step);
    const auto folder = folderIndex.emplace(std::make_pair(step.node->parent, step.pass), folders.size());
    if (folder.second) folders.push_back(GetPathDirectory(step.Source()));
    folderOf.push_back(folder.first->second);
  }
  const std::function<void(float)> report = [&](float fraction) {
    context.ReportCommitProgress(FlushShare * fraction);
  };
  FlushProgress progress(newFiles.size(), report);
  const std::vector<char> synced =
      SyncVolumesOf(folders, crew, [&](std::size_t, std::size_t) { progress.Tell(0, newFiles.size()); });
  std::vector<CommitStep*> unsynced;
  std::vector<std::string> sources;
  for (std::size_t at = 0; at < newFiles.size(); ++at) {
    if (synced[folderOf[at]]) continue;
    unsynced.push_back(newFiles[at]);
    sources.push_back(newFiles[at]->Source());
  }
  std::vector<const std::string*> paths;
  paths.reserve(sources.size());
  for (const std::string& source : sources) paths.push_back(&source);
  const std::vector<char> flushed = FlushAll(paths, progress, newFiles.size() - unsynced.size(), crew);
  for (std::size_t at = 0; at < unsynced.size(); ++at) {
    CommitStep& step = *unsynced[at];
    if (flushed[at]) continue;
    if (!step.node->allOptional) {
      list.push_back(InstallerStatus(
          StatusError,
          FormatLocalized("{ErrorWriting%s} {ContactTechSupport} (ConflictManager::ResolveConflicts/flush)",
                          step.Source())));
      return false;
    }
    step.leftOut = true;
    leftOut_.insert(step.node);
  }
  return true;
}

bool ConflictManager::MakeMovesDurable(const std::vector<CommitStep>& steps, InstallerStatusList& list,
                                       CommitCrew& crew) {
  // Each folder's path is built once, not once for every object moved into it.
  std::set<std::pair<const PathNode*, std::uint32_t>> parents;
  for (const CommitStep& step : steps)
    if (!step.leftOut && step.node->parent != nullptr) parents.emplace(step.node->parent, step.pass);
  std::set<std::string, PathKeyLess> named;
  for (const auto& [parent, pass] : parents) named.insert(BuildPathInPass(pass, *parent));
  const std::vector<std::string> folders(named.begin(), named.end());
  std::vector<char> synced = SyncVolumesOf(folders, crew, [](std::size_t, std::size_t) {});
  std::vector<std::size_t> unsynced;
  for (std::size_t at = 0; at < folders.size(); ++at)
    if (!synced[at]) unsynced.push_back(at);
  crew.Run(
      unsynced.size(), [&](std::size_t at) { synced[unsynced[at]] = File::SyncFolder(folders[unsynced[at]].c_str()); },
      [](std::size_t, std::size_t) {});
  const auto failed = std::find(synced.begin(), synced.end(), 0);
  if (failed == synced.end()) return true;
  list.push_back(InstallerStatus(
      StatusError, FormatLocalized("{ErrorWriting%s} {ContactTechSupport} (ConflictManager::ResolveConflicts/sync)",
                                   folders[static_cast<std::size_t>(failed - synced.begin())])));
  return false;
}

void ConflictManager::RollBack(const std::vector<DoneMove>& done, const std::vector<CommitStep>& steps,
                               InstallerStatusList& list, CommitContext& context) {
  const std::uint32_t budget = GetMoveRetryBudget(context.GetProcessedBytes());
  for (auto move = done.rbegin(); move != done.rend(); ++move) {
    const CommitStep& step = steps[move->step];
    const std::string from = move->aside ? step.Target() : step.Source();
    // A move aside is made only where the plan named a trash.
    const std::string to = move->aside ? *step.trash : step.Target();
    if (MoveWithRetry(to, from, budget, context)) continue;
    rollbackIncomplete_ = true;
    list.push_back(InstallerStatus(
        StatusWarning,
        FormatLocalized("{CouldntRename%sTo%s} (ConflictManager::ResolveConflicts/rollback)", to, from)));
  }
}

// The moves of one commit: each step's object at the target aside, then the new one in, the steps of a
// depth side by side on the crew when there are many. It keeps the moves done, in order, for a rollback,
// and the first failure of an object that matters, which stops the steps not yet begun.
class ConflictManager::CommitMoves {
 public:
  CommitMoves(const std::vector<CommitStep>& steps, CommitContext& context, InstallerStatusList& list)
      : budget_(GetMoveRetryBudget(context.GetProcessedBytes())),
        steps_(steps),
        context_(context),
        log_(context),
        list_(list) {}

  // Moves the steps by depth, deepest first: a folder moves once all its contents have. The steps of one
  // depth name different objects, so a depth of many steps is spread over the crew; a few run in order
  // here. Tells the progress of the moves as the share of CommitFiles after the flush.
  void MoveByDepth(std::vector<CommitStep>& steps, CommitCrew& crew);
  // The first failure of an object that matters: ok when every move that matters succeeded.
  const InstallerStatus& Failure() const { return failure_; }
  // The moves done, in order.
  std::vector<DoneMove>& Done() { return done_; }

 private:
  void Move(CommitStep& step);
  // The optional object stays out; the version it would have replaced goes back at once.
  void LeaveOut(CommitStep& step);
  void Record(const CommitStep& step, bool aside);
  void Fail(InstallerStatus status);
  std::uint32_t IndexOf(const CommitStep& step) const { return static_cast<std::uint32_t>(&step - steps_.data()); }

  const std::uint32_t budget_;
  const std::vector<CommitStep>& steps_;
  CommitContext& context_;
  SerializedLog log_;
  std::mutex lock_;  // guards the fields below and the list while moves run side by side
  InstallerStatusList& list_;
  std::vector<DoneMove> done_;
  InstallerStatus failure_;
  std::atomic<bool> failed_{false};
};

void ConflictManager::CommitMoves::MoveByDepth(std::vector<CommitStep>& steps, CommitCrew& crew) {
  std::map<std::size_t, std::vector<CommitStep*>, std::greater<>> depths;
  for (CommitStep& step : steps)
    depths[step.folder != nullptr ? DepthOf(*step.folder) + 1 : DepthOf(step.TargetName())].push_back(&step);
  std::size_t begun = 0;
  std::uint64_t toldAt = Time::GetMilliseconds();
  auto tell = [&](std::size_t moved) {
    context_.ReportCommitProgress(FlushShare +
                                  (1.0f - FlushShare) * static_cast<float>(moved) / static_cast<float>(steps.size()));
  };
  for (auto& depth : depths) {
    const std::vector<CommitStep*>& group = depth.second;  // not a binding: the lambda below captures it
    if (failed_.load()) break;
    if (group.size() >= SpreadMovesFrom) {
      const std::vector<std::vector<CommitStep*>> folders = ByFolder(group);
      std::atomic<std::size_t> moved{0};
      crew.Run(
          folders.size(),
          [&](std::size_t at) {
            for (CommitStep* step : folders[at]) {
              Move(*step);
              moved.fetch_add(1);
            }
          },
          [&](std::size_t, std::size_t) { tell(begun + moved.load()); });
    } else {
      for (CommitStep* step : group) {
        if (Time::GetMilliseconds() - toldAt >= CommitProgressMilliseconds) {
          toldAt = Time::GetMilliseconds();
          tell(begun);
        }
        Move(*step);
        ++begun;
      }
      continue;
    }
    begun += group.size();
  }
}

void ConflictManager::CommitMoves::Move(CommitStep& step) {
  if (step.leftOut || failed_.load()) return;
  const bool optional = step.node->allOptional;
  const std::string source = step.Source();
  const std::string target = step.Target();
  if (step.trash != nullptr) {
    if (!MoveWithRetry(target, *step.trash, budget_, log_)) {
      if (!optional) {
        Fail(RenameError("{CouldntRename%sTo%s} {ContactTechSupport} (ConflictManager::ResolveConflicts/3)", target,
                         *step.trash));
        return;
      }
      step.leftOut = true;
      return;
    }
    Record(step, true);
  }
  // A target the plan found empty must still be empty: the journal knows of no move that makes room.
  const MoveNames names{step.inFolderMadeHere, step.trash == nullptr};
  if (MoveWithRetry(source, target, budget_, log_, names)) {
    Record(step, false);
    return;
  }
  if (!optional) {
    Fail(RenameError(step.trash == nullptr
                         ? "{CouldntRename%sTo%s} {ContactTechSupport} (ConflictManager::ResolveConflicts/1)"
                         : "{CouldntRename%sTo%s} {ContactTechSupport} (ConflictManager::ResolveConflicts/2)",
                     source, target));
    return;
  }
  LeaveOut(step);
}

void ConflictManager::CommitMoves::LeaveOut(CommitStep& step) {
  step.leftOut = true;
  if (step.trash == nullptr) return;
  const bool restored = MoveWithRetry(*step.trash, step.Target(), budget_, log_);
  std::lock_guard guard(lock_);
  if (restored) {
    // The step's own move aside, which this thread recorded in Move.
    const auto aside = std::find_if(done_.rbegin(), done_.rend(),
                                    [&](const DoneMove& move) { return move.step == IndexOf(step) && move.aside; });
    done_.erase(std::next(aside).base());
  } else {
    list_.push_back(InstallerStatus(
        StatusWarning, FormatLocalized("{CouldntRename%sTo%s} (ConflictManager::ResolveConflicts/restore)", *step.trash,
                                       step.Target())));
  }
}

void ConflictManager::CommitMoves::Record(const CommitStep& step, bool aside) {
  std::lock_guard guard(lock_);
  done_.push_back(DoneMove{IndexOf(step), aside});
}

void ConflictManager::CommitMoves::Fail(InstallerStatus status) {
  std::lock_guard guard(lock_);
  if (!failure_.IsError()) failure_ = std::move(status);
  failed_.store(true);
}

bool ConflictManager::JournalMoves(const std::vector<CommitStep>& steps, InstallerStatusList& list) {
  if (!journal_.IsOpen()) return true;
  // The moves go to the journal as they are listed: a commit of many files gathers no second list of them.
  const InstallerStatus journaled = journal_.RecordMoves([&](const CommitJournal::MoveSink& add) {
    for (const CommitStep& step : steps) {
      if (step.leftOut) continue;
      const std::string target = step.Target();
      if (step.trash != nullptr) add(target, *step.trash);
      add(step.Source(), target);
    }
  });
  if (journaled.IsError()) {
    list.push_back(journaled);
    return false;
  }
  return true;
}

bool ConflictManager::ResolveConflicts(InstallerStatusList& list, CommitContext& context) {
  return CommitFiles(list, context) && FinishCommit(list, context);
}

// The phases: the plan, the flush of the new files, the journal of the moves, the moves, the syncs that
// make them durable.
bool ConflictManager::CommitFiles(InstallerStatusList& list, CommitContext& context) {
  // The archives close before the lock: closing them takes the installer state's locks.
  const InstallerStatus archives = context.CloseHeldArchives();
  if (archives.IsError()) {
    list.push_back(archives);
    return false;
  }
  std::lock_guard lock(tableLock_);
  std::vector<CommitStep> steps;
  commitFolders_.clear();
  if (!PlanCommit(&steps, list)) return false;
  // No batch of the commit has more items than it has steps.
  CommitCrew crew(std::min(CrewThreads, steps.size()));
  if (!FlushNewFiles(steps, list, context, crew) || !JournalMoves(steps, list)) return false;

  CommitMoves moves(steps, context, list);
  moves.MoveByDepth(steps, crew);
  for (const CommitStep& step : steps)
    if (step.leftOut) leftOut_.insert(step.node);
  std::vector<DoneMove>& done = moves.Done();
  if (moves.Failure().IsError()) {
    list.push_back(moves.Failure());
    RollBack(done, steps, list, context);
    return false;
  }

  // The model follows the moves; the names are kept until the new state is durable and journaled.
  std::vector<RenamedEntry> saved;
  saved.reserve(steps.size());
  for (const CommitStep& step : steps) {
    if (step.leftOut) continue;
    ApplyRenameStep(*step.node, std::string(step.SourceName()), std::string(step.TargetName()),
                    step.trash == nullptr ? std::string() : LastComponent(*step.trash), saved);
  }
  if (!MakeMovesDurable(steps, list, crew)) {
    PutNamesBack(saved);
    RollBack(done, steps, list, context);
    return false;
  }
  committed_ = true;
  for (const CommitStep& step : steps)
    if (!step.leftOut && step.newFile) step.node->placed = true;
  doneMoves_ = std::move(done);
  commitSteps_ = std::move(steps);
  entriesBeforeMoves_ = std::move(saved);
  // From here every file the install replaces is kept in the journal until FinishCommit.
  if (journal_.IsOpen()) Replacements::SetKeeper(this);
  return true;
}

bool ConflictManager::KeepBeforeWriting(const std::string&, const std::string& temporary) {
  std::lock_guard lock(tableLock_);
  if (!journal_.IsOpen() || keptTemporaries_.count(temporary) != 0) return true;
  const std::string folder = temporary.substr(0, temporary.find_last_of("\\/") + 1);
  if (journal_.RecordReplacementTemporary(temporary, MissingFolders(folder)).IsError()) return false;
  keptTemporaries_.insert(temporary);
  return true;
}

bool ConflictManager::KeepBeforeReplacing(const std::string& path) {
  std::lock_guard lock(tableLock_);
  if (!journal_.IsOpen() || keptPaths_.count(path) != 0) return true;
  // A file the commit moved into place (a link's empty placeholder, the uninstall description) is not
  // set aside: undoing the commit's moves takes back whatever has the name, and its old version waits
  // where the commit put it. Kept, the commit's own file would come back in place of a replacement
  // that failed.
  const auto placed = nodes_.find(ToBackslashes(path));
  if (placed != nodes_.end() && placed->second.placed) return true;
  JournalKept kept{path, {}};
  std::set<std::string, PathKeyLess> keptAsides;
  for (const JournalKept& file : kept_)
    if (!file.aside.empty()) keptAsides.insert(file.aside);
  if (ProbeObject(path).kind != File::FileTypeMissing)
    kept.aside = MakeTrashName(path, keptAsides, [&](const std::string& name) {
      const SplitPath split = SplitAtName(name);
      return IsNameOfEntry(std::string(split.folder) + "\\", split.name);
    });
  if (journal_.RecordKept(kept).IsError()) return false;
  // The journal names the aside before the move: a run killed before it finds the old file in place.
  const bool setAside = kept.aside.empty() || (File::Move(path.c_str(), kept.aside.c_str()) &&
                                               File::SyncFolder(GetPathDirectory(path).c_str()));
  if (setAside) keptPaths_.insert(path);
  kept_.push_back(std::move(kept));
  return setAside;
}

void ConflictManager::ReplacementFailed(const std::string& path) {
  std::lock_guard lock(tableLock_);
  if (keptPaths_.count(path) == 0) return;
  const auto file =
      std::find_if(kept_.rbegin(), kept_.rend(), [&](const JournalKept& each) { return each.path == path; });
  if (file == kept_.rend() || file->aside.empty() || ProbeObject(path).kind != File::FileTypeMissing) return;
  if (!File::Move(file->aside.c_str(), path.c_str()) || !File::SyncFolder(GetPathDirectory(path).c_str())) return;
  keptPaths_.erase(path);
  kept_.erase(std::next(file).base());
}

std::vector<JournalKept> ConflictManager::StopKeeping() {
  Replacements::WithdrawKeeper(this);
  keptPaths_.clear();
  keptTemporaries_.clear();
  return std::exchange(kept_, {});
}

bool ConflictManager::FinishCommit(InstallerStatusList& list, CommitContext& context) {
  std::lock_guard lock(tableLock_);
  const std::vector<JournalKept> kept = StopKeeping();
  std::vector<std::string> removals;
  for (std::uint32_t pass = 0; pass <= GetMaxPassLocked(); ++pass)
    for (const Removal& removal : CollectRemovals(pass)) removals.push_back(removal.path);
  std::vector<std::string> asides;
  for (const JournalKept& file : kept) {
    if (file.aside.empty()) continue;
    // A replacement that never took the name (its writer failed) gives the old file its place back.
    const bool named = ProbeObject(file.path).kind != File::FileTypeMissing;
    if (!named && File::Move(file.aside.c_str(), file.path.c_str())) continue;
    asides.push_back(file.aside);
  }
  removals.insert(removals.end(), asides.begin(), asides.end());
  const InstallerStatus journaled = journal_.IsOpen() ? journal_.RecordRemovals(removals) : InstallerStatus();
  if (journaled.IsError()) {
    // The new state cannot be declared complete: the install and what followed it are taken back.
    list.push_back(journaled);
    const InstallerStatus restored = RestoreKeptFiles(kept, context);
    if (restored.IsError()) {
      rollbackIncomplete_ = true;
      list.push_back(DemotedToWarning(restored));
    }
    PutNamesBack(entriesBeforeMoves_);
    RollBack(doneMoves_, commitSteps_, list, context);
    committed_ = false;
    return false;
  }
  std::vector<std::string> failed;
  for (std::uint32_t pass = 0; pass <= GetMaxPassLocked(); ++pass) RemoveObjects(pass, list, context, failed);
  const std::uint32_t budget = GetDeleteRetryBudget(context.GetProcessedBytes());
  // Nothing takes the moves back now: their records go, and their room with them.
  doneMoves_ = std::vector<DoneMove>();
  commitSteps_ = std::vector<CommitStep>();
  commitFolders_ = std::deque<std::string>();
  entriesBeforeMoves_ = std::vector<RenamedEntry>();
  for (const std::string& aside : asides) {
    if (ProbeObject(aside).kind != File::FileTypeMissing && !DeleteWithRetry(aside, budget, context))
      list.push_back(InstallerStatus(StatusError,
                                     FormatLocalized("{ErrorDeletingFile%s} (ConflictManager::FinishCommit)", aside)));
  }
  if (journal_.IsOpen()) {
    const InstallerStatus retired = journal_.Retire();
    if (retired.IsError()) list.push_back(DemotedToWarning(retired));
  }
  return true;
}

std::vector<ConflictManager::Removal> ConflictManager::CollectRemovals(std::uint32_t pass) {
  std::vector<Removal> removals;
  if (pass == 0) return removals;
  for (auto it = nodes_.rbegin(); it != nodes_.rend(); ++it) {
    PathNode& node = it->second;
    if (node.entries.size() <= pass || node.entries[pass].removed || leftOut_.count(&node) != 0) continue;
    const ObjectState state = node.entries[pass].state;
    if (IsRemovedFile(state) || IsRemovedFolder(state))
      removals.push_back(Removal{&node, BuildPathBeforePass(pass, node, it->first), IsRemovedFolder(state)});
  }
  return removals;
}

void ConflictManager::RemoveObjects(std::uint32_t pass, InstallerStatusList& list, CommitContext& context,
                                    std::vector<std::string>& failed) {
  const std::uint32_t budget = GetDeleteRetryBudget(context.GetProcessedBytes());
  for (const Removal& removal : CollectRemovals(pass)) {
    // A folder whose contents could not all be deleted cannot be removed; no retries are spent on it.
    const std::string inside = removal.path + "\\";
    const bool blocked = removal.folder && std::any_of(failed.begin(), failed.end(), [&](const std::string& path) {
                           return String::EqualsNoCaseN(path.c_str(), inside.c_str(), inside.size());
                         });
    if (!blocked && DeleteWithRetry(removal.path, budget, context)) {
      removal.node->entries[pass].removed = true;
      continue;
    }
    failed.push_back(removal.path);
    list.push_back(InstallerStatus(
        StatusError, FormatLocalized(removal.folder ? "{ErrorDeletingFolder%s} (ConflictManager::RemoveObjects)"
                                                    : "{ErrorDeletingFile%s} (ConflictManager::RemoveObjects)",
                                     removal.path)));
  }
}

void ConflictManager::LogChanges(LogLineSink& log) const {
  std::lock_guard lock(tableLock_);
  // Each kind in key order, straight from the path map: a summary of many files is never gathered.
  const std::pair<NetChangeKind, const char*> kinds[] = {
      {NewFolder, "{InstalledFolder%s}"}, {ChangedFolder, "{InstalledFolder%s}"}, {NewFile, "{InstalledFile%s}"},
      {ChangedFile, "{InstalledFile%s}"}, {DeletedFile, "{DeletedFile%s}"},       {DeletedFolder, "{DeletedFolder%s}"},
  };
  bool report = true;
  for (const auto& [kind, format] : kinds) {
    for (const auto& [key, node] : nodes_)
      if ((NetChangesOf(key, node, NetChangeMode::EveryRegistered, report) & kind) != 0)
        log.AddLine(FormatLocalized(format, ToBackslashes(key)));
    report = false;
  }
}

}  // namespace Kestrune::Installer
