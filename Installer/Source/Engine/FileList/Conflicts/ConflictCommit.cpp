// The commit: moves, rollback, removals and the change log.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <utility>

#include "Installer/Source/Foundation/App/NextRandom.h"
#include "Installer/Source/Engine/FileList/Conflicts/ConflictManager.h"
#include "Installer/Source/Engine/FileList/Conflicts/ConflictModel.h"
#include "Installer/Source/Engine/FileList/Journal/DiskObjects.h"
#include "Installer/Source/Foundation/Paths/Paths.h"
#include "Installer/Source/Foundation/Symbols/FormatLocalized.h"
#include "Installer/Source/Foundation/Text/FormatString.h"
#include "Source/System/File/File.h"
#include "Source/System/Replacements/Replacements.h"
#include "Source/System/Thread/Thread.h"
#include "Source/System/Time/Time.h"

namespace Kestrune::Installer {

// One object the commit moves into place.
struct ConflictManager::CommitStep {
  PathNode* node;
  std::uint32_t pass;  // whose placeholder or folder stands for the object
  std::string source;  // its path in that pass
  std::string target;  // the same folder, the final name
  std::string trash;   // where the object at the target goes first; empty when nothing is there
  bool newFile;        // the object is a file: it is flushed before anything moves
  bool leftOut = false;  // an optional object that stays out
};

struct ConflictManager::Removal {
  PathNode* node;
  std::string path;
  bool folder;
};

namespace {

InstallerStatus RenameError(const char* format, const std::string& from, const std::string& to) {
  return InstallerStatus(StatusError, FormatLocalized(format, from, to));
}

// A name beside the path that is neither on disk nor taken by the plan.
std::string MakeTrashName(const std::string& path, std::set<std::string, PathKeyLess>& taken) {
  std::string candidate = path + ".Trash";
  while (taken.count(candidate) != 0 || ProbeObject(candidate).kind != File::FileTypeMissing)
    candidate = FormatString("%s.%08x.%s", path, NextRandom(), "Trash");
  taken.insert(candidate);
  return candidate;
}

// Flushes run side by side: each one mostly waits for the disk, which serves many requests at once (and a
// journaling file system joins the flushes that wait together into one commit), so the cost is about one
// pass over the disk, not one round trip per file. Files are opened and closed in batches on the calling
// thread, so that the opens, flushes and closes reach the file stack in a fixed order of kinds, and only a
// batch is open at once. One crew of helpers serves every batch of a commit.
constexpr std::size_t FlushThreads = 64;
constexpr std::size_t FlushBatchFiles = 256;

// The open files of one batch and, per file, whether its flush succeeded; shared by the flushing threads.
struct FlushBatch {
  const std::vector<File::FileHandle>& files;
  std::vector<char>& flushed;
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> done{0};
};

void FlushSome(FlushBatch& batch) {
  for (std::size_t at; (at = batch.next.fetch_add(1)) < batch.files.size();) {
    batch.flushed[at] = batch.files[at] != nullptr && File::Flush(batch.files[at]);
    batch.done.fetch_add(1);
  }
}

// The commit's share of its work while it flushes: the files flushed of all, and for the flushes under
// way a share that grows with the time they have taken (half of what is left of them every second), so
// that a display keeps moving while a few large files reach the disk. Never the whole before the end.
class FlushProgress {
 public:
  FlushProgress(std::size_t total, const std::function<void(float)>& report) : total_(total), report_(report) {}

  void Tell(std::size_t done, std::size_t underWay) {
    const std::uint64_t now = Time::GetMilliseconds();
    if (done != lastDone_) {
      lastDone_ = done;
      since_ = now;
    }
    const double waited = static_cast<double>(now - since_) / 1000.0;
    const double started = static_cast<double>(underWay) * (1.0 - std::pow(0.5, waited));
    if (total_ != 0) report_(static_cast<float>((static_cast<double>(done) + started) / static_cast<double>(total_)));
  }

 private:
  const std::size_t total_;
  const std::function<void(float)>& report_;
  std::size_t lastDone_ = static_cast<std::size_t>(-1);
  std::uint64_t since_ = 0;
};

// The helper threads of one commit's flush: started once and handed each batch in turn. The calling
// thread tells the progress while they flush; it flushes itself only when no helper could start, so a
// helper that cannot start only costs speed.
class FlushCrew {
 public:
  explicit FlushCrew(std::size_t helpers) {
    for (std::size_t count = 0; count < helpers; ++count) {
      Thread::ThreadRecord* helper = nullptr;
      if (!Thread::CreateThread(&FlushCrew::Serve, this, &helper, "CommitFlush")) break;
      helpers_.push_back(helper);
    }
  }
  ~FlushCrew() {
    {
      std::lock_guard lock(lock_);
      stopping_ = true;
    }
    handedOut_.notify_all();
    for (Thread::ThreadRecord* helper : helpers_) {
      Thread::WaitForThread(helper);
      Thread::ReleaseThread(helper);
    }
  }
  FlushCrew(const FlushCrew&) = delete;
  FlushCrew& operator=(const FlushCrew&) = delete;

  // Returns when every file of the batch has been flushed; `tell` gets the files flushed so far and
  // those under way, at least every CommitProgressMilliseconds.
  void Flush(FlushBatch& batch, const std::function<void(std::size_t done, std::size_t underWay)>& tell) {
    {
      std::lock_guard lock(lock_);
      batch_ = &batch;
      ++round_;
      working_ = helpers_.size();
    }
    handedOut_.notify_all();
    if (helpers_.empty()) FlushSome(batch);
    std::unique_lock lock(lock_);
    while (!finished_.wait_for(lock, std::chrono::milliseconds(CommitProgressMilliseconds),
                               [this] { return working_ == 0; })) {
      const std::size_t done = batch.done.load();
      const std::size_t started = std::min(batch.next.load(), batch.files.size());
      lock.unlock();
      tell(done, started - std::min(started, done));
      lock.lock();
    }
  }

 private:
  // A helper takes part in every round: the next one is handed out only when all have finished this one.
  static std::int32_t Serve(void* argument) {
    auto& crew = *static_cast<FlushCrew*>(argument);
    std::unique_lock lock(crew.lock_);
    for (std::uint64_t served = 0;; served = crew.round_) {
      crew.handedOut_.wait(lock, [&] { return crew.stopping_ || crew.round_ != served; });
      if (crew.stopping_) return 0;
      FlushBatch& batch = *crew.batch_;
      lock.unlock();
      FlushSome(batch);
      lock.lock();
      if (--crew.working_ == 0) crew.finished_.notify_one();
    }
  }

  std::mutex lock_;  // guards the fields below
  std::condition_variable handedOut_;
  std::condition_variable finished_;
  FlushBatch* batch_ = nullptr;
  std::uint64_t round_ = 0;
  std::size_t working_ = 0;  // helpers still at the current round
  bool stopping_ = false;
  std::vector<Thread::ThreadRecord*> helpers_;
};

// Per path, whether the file opened, reached the disk and closed; the progress (0 to 1) goes to `report`.
std::vector<char> FlushAll(const std::vector<const std::string*>& paths, const std::function<void(float)>& report) {
  std::vector<char> flushed(paths.size(), 0);
  FlushCrew crew(std::min(FlushThreads, paths.size()));
  FlushProgress progress(paths.size(), report);
  for (std::size_t start = 0; start < paths.size(); start += FlushBatchFiles) {
    const std::size_t count = std::min(FlushBatchFiles, paths.size() - start);
    std::vector<File::FileHandle> files(count, nullptr);
    for (std::size_t at = 0; at < count; ++at) {
      if (!File::OpenPath(paths[start + at]->c_str(), File::OpenRead | File::OpenShareRead | File::OpenExisting,
                          &files[at]))
        files[at] = nullptr;
    }
    std::vector<char> batchFlushed(count, 0);
    FlushBatch batch{files, batchFlushed};
    crew.Flush(batch, [&](std::size_t done, std::size_t underWay) { progress.Tell(start + done, underWay); });
    for (std::size_t at = 0; at < count; ++at)
      flushed[start + at] = files[at] != nullptr && File::Close(files[at]) && batchFlushed[at];
    progress.Tell(start + count, 0);
  }
  return flushed;
}

const std::string& KeyOf(const std::string& key) { return key; }
const std::string& KeyOf(const NetChangeSummary::Owned::value_type& entry) { return entry.first; }

bool IsRemovedFile(ObjectState state) {
  return state == ObjectState::FileDeleted || state == ObjectState::FileReplaced ||
         state == ObjectState::FileReplacedByFolder;
}

bool IsRemovedFolder(ObjectState state) {
  return state == ObjectState::FolderDeleted || state == ObjectState::FolderReplacedByFile;
}

}  // namespace

bool ConflictManager::PlanCommit(std::vector<CommitStep>* steps, InstallerStatusList& list) {
  std::set<std::string, PathKeyLess> taken;
  for (auto it = nodes_.rbegin(); it != nodes_.rend(); ++it) {
    PathNode& node = it->second;
    bool found = false;
    std::uint32_t pass = 0;
    for (std::uint32_t index = 0; index < node.entries.size(); ++index) {
      if (node.entries[index].removed) found = false;
      if (node.entries[index].created) {
        found = true;
        pass = index;
      }
    }
    if (!found) continue;
    // Parents move after their contents, so the folder is still the one of that pass.
    std::string source = BuildPathInPass(pass, node);
    std::string target = GetPathDirectory(source) + LastComponent(it->first);
    if (String::EqualsNoCase(source.c_str(), target.c_str())) continue;
    taken.insert(target);
    steps->push_back(CommitStep{&node, pass, std::move(source), std::move(target), {},
                                KindAtEnd(node.entries[pass].state) == KindFile});
  }
  std::set<std::string, PathKeyLess> sources;
  for (const CommitStep& step : *steps) sources.insert(step.source);
  for (CommitStep& step : *steps) {
    // An object must never move onto the temporary name of another that is still to move.
    if (sources.count(step.target) != 0) {
      list.push_back(RenameError("{CouldntRename%sTo%s} {ContactTechSupport} (ConflictManager::ResolveConflicts/names)",
                                 step.source, step.target));
      return false;
    }
    if (ProbeObject(step.target).kind != File::FileTypeMissing) step.trash = MakeTrashName(step.target, taken);
  }
  return true;
}

// The shares of CommitFiles' progress: the flush, then the moves.
constexpr float FlushShare = 0.85f;

bool ConflictManager::FlushNewFiles(std::vector<CommitStep>& steps, InstallerStatusList& list, CommitContext& context) {
  std::vector<CommitStep*> newFiles;
  std::vector<const std::string*> paths;
  for (CommitStep& step : steps) {
    if (!step.newFile) continue;
    newFiles.push_back(&step);
    paths.push_back(&step.source);
  }
  const std::function<void(float)> report = [&](float fraction) { context.ReportCommitProgress(FlushShare * fraction); };
  const std::vector<char> flushed = FlushAll(paths, report);
  for (std::size_t at = 0; at < newFiles.size(); ++at) {
    CommitStep& step = *newFiles[at];
    if (flushed[at]) continue;
    if (!step.node->allOptional) {
      list.push_back(InstallerStatus(
          StatusError, FormatLocalized("{ErrorWriting%s} {ContactTechSupport} (ConflictManager::ResolveConflicts/flush)",
                                       step.source)));
      return false;
    }
    step.leftOut = true;
    leftOut_.insert(step.node);
  }
  return true;
}

bool ConflictManager::MakeMovesDurable(const std::vector<CommitStep>& steps, InstallerStatusList& list) {
  std::set<std::string, PathKeyLess> folders;
  for (const CommitStep& step : steps)
    if (!step.leftOut && step.node->parent != nullptr) folders.insert(BuildPathInPass(step.pass, *step.node->parent));
  for (const std::string& folder : folders) {
    if (File::SyncFolder(folder.c_str())) continue;
    list.push_back(InstallerStatus(
        StatusError, FormatLocalized("{ErrorWriting%s} {ContactTechSupport} (ConflictManager::ResolveConflicts/sync)", folder)));
    return false;
  }
  return true;
}

void ConflictManager::RollBack(const std::vector<JournalMove>& done, InstallerStatusList& list, CommitContext& context) {
  const std::uint32_t budget = GetMoveRetryBudget(context.GetProcessedBytes());
  for (auto move = done.rbegin(); move != done.rend(); ++move) {
    if (MoveWithRetry(move->to, move->from, budget, context)) continue;
    rollbackIncomplete_ = true;
    list.push_back(InstallerStatus(
        StatusWarning, FormatLocalized("{CouldntRename%sTo%s} (ConflictManager::ResolveConflicts/rollback)", move->to, move->from)));
  }
}

bool ConflictManager::ResolveConflicts(InstallerStatusList& list, CommitContext& context) {
  return CommitFiles(list, context) && FinishCommit(list, context);
}

bool ConflictManager::CommitFiles(InstallerStatusList& list, CommitContext& context) {
  // The archives close before the lock: closing them takes the installer state's locks.
  const InstallerStatus archives = context.CloseHeldArchives();
  if (archives.IsError()) {
    list.push_back(archives);
    return false;
  }
  std::lock_guard lock(tableLock_);
  std::vector<CommitStep> steps;
  if (!PlanCommit(&steps, list) || !FlushNewFiles(steps, list, context)) return false;
  std::vector<JournalMove> planned;
  for (const CommitStep& step : steps) {
    if (step.leftOut) continue;
    if (!step.trash.empty()) planned.push_back(JournalMove{step.target, step.trash});
    planned.push_back(JournalMove{step.source, step.target});
  }
  if (journal_.IsOpen()) {
    const InstallerStatus journaled = journal_.RecordMoves(planned);
    if (journaled.IsError()) {
      list.push_back(journaled);
      return false;
    }
  }

  const std::uint32_t budget = GetMoveRetryBudget(context.GetProcessedBytes());
  std::vector<JournalMove> done;
  InstallerStatus failure;
  std::uint64_t toldAt = Time::GetMilliseconds();
  for (std::size_t index = 0; index < steps.size(); ++index) {
    CommitStep& step = steps[index];
    if (Time::GetMilliseconds() - toldAt >= CommitProgressMilliseconds) {
      toldAt = Time::GetMilliseconds();
      context.ReportCommitProgress(FlushShare + (1.0f - FlushShare) * static_cast<float>(index) /
                                                    static_cast<float>(steps.size()));
    }
    if (step.leftOut) continue;
    const bool optional = step.node->allOptional;
    if (!step.trash.empty()) {
      if (!MoveWithRetry(step.target, step.trash, budget, context)) {
        if (!optional) {
          failure = RenameError("{CouldntRename%sTo%s} {ContactTechSupport} (ConflictManager::ResolveConflicts/3)",
                                step.target, step.trash);
          break;
        }
        step.leftOut = true;
        continue;
      }
      done.push_back(JournalMove{step.target, step.trash});
    }
    // A target the plan found empty must still be empty: the journal knows of no move that makes room.
    const bool targetFree = !step.trash.empty() || ProbeObject(step.target).kind == File::FileTypeMissing;
    if (targetFree && MoveWithRetry(step.source, step.target, budget, context)) {
      done.push_back(JournalMove{step.source, step.target});
      continue;
    }
    if (!optional) {
      failure = RenameError(step.trash.empty()
                                ? "{CouldntRename%sTo%s} {ContactTechSupport} (ConflictManager::ResolveConflicts/1)"
                                : "{CouldntRename%sTo%s} {ContactTechSupport} (ConflictManager::ResolveConflicts/2)",
                            step.source, step.target);
      break;
    }
    // The optional object stays out; the version it would have replaced goes back at once.
    step.leftOut = true;
    if (step.trash.empty()) continue;
    if (MoveWithRetry(step.trash, step.target, budget, context)) {
      done.pop_back();
    } else {
      list.push_back(InstallerStatus(StatusWarning, FormatLocalized("{CouldntRename%sTo%s} (ConflictManager::ResolveConflicts/restore)",
                                                                    step.trash, step.target)));
    }
  }
  for (const CommitStep& step : steps)
    if (step.leftOut) leftOut_.insert(step.node);
  if (failure.IsError()) {
    list.push_back(failure);
    RollBack(done, list, context);
    return false;
  }

  // The model follows the moves; the names are kept until the new state is durable and journaled.
  std::vector<std::pair<PathNode*, std::vector<PassEntry>>> saved;
  for (const CommitStep& step : steps) {
    if (step.leftOut) continue;
    saved.emplace_back(step.node, step.node->entries);
    ApplyRenameStep(*step.node, LastComponent(step.source), LastComponent(step.target),
                    step.trash.empty() ? std::string() : LastComponent(step.trash));
  }
  if (!MakeMovesDurable(steps, list)) {
    for (auto& [node, entries] : saved) node->entries = std::move(entries);
    RollBack(done, list, context);
    return false;
  }
  committed_ = true;
  doneMoves_ = std::move(done);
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
  JournalKept kept{path, {}};
  if (ProbeObject(path).kind != File::FileTypeMissing) kept.aside = MakeTrashName(path, temporaryPaths_);
  if (journal_.RecordKept(kept).IsError()) return false;
  // The journal names the aside before the move: a run killed before it finds the old file in place.
  const bool setAside = kept.aside.empty() || (File::Move(path.c_str(), kept.aside.c_str()) &&
                                               File::SyncFolder(GetPathDirectory(path).c_str()));
  if (setAside) keptPaths_.insert(path);
  kept_.push_back(std::move(kept));
  return setAside;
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
    for (auto& [node, entries] : entriesBeforeMoves_) node->entries = std::move(entries);
    RollBack(doneMoves_, list, context);
    committed_ = false;
    return false;
  }
  std::vector<std::string> failed;
  for (std::uint32_t pass = 0; pass <= GetMaxPassLocked(); ++pass) RemoveObjects(pass, list, context, failed);
  const std::uint32_t budget = GetDeleteRetryBudget(context.GetProcessedBytes());
  doneMoves_.clear();
  entriesBeforeMoves_.clear();
  for (const std::string& aside : asides) {
    if (ProbeObject(aside).kind != File::FileTypeMissing && !DeleteWithRetry(aside, budget, context))
      list.push_back(
          InstallerStatus(StatusError, FormatLocalized("{ErrorDeletingFile%s} (ConflictManager::FinishCommit)", aside)));
  }
  if (journal_.IsOpen()) {
    const InstallerStatus retired = journal_.Retire();
    if (retired.IsError()) list.push_back(DemotedToWarning(retired));
  }
  return true;
}

void ConflictManager::ApplyRenameStep(PathNode& node, const std::string& temporary, const std::string& final,
                                      const std::string& trash) {
  for (PassEntry& entry : node.entries) {
    if (!trash.empty() && String::EqualsNoCase(entry.name.c_str(), final.c_str())) {
      entry.name = trash;
    } else if (String::EqualsNoCase(entry.name.c_str(), temporary.c_str())) {
      entry.name = final;
    }
  }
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
    list.push_back(InstallerStatus(StatusError, FormatLocalized(removal.folder
                                                                    ? "{ErrorDeletingFolder%s} (ConflictManager::RemoveObjects)"
                                                                    : "{ErrorDeletingFile%s} (ConflictManager::RemoveObjects)",
                                                                removal.path)));
  }
}

void ConflictManager::LogChanges(LogLineSink& log) const {
  NetChangeSummary changes;
  NetChanges(NetChangeMode::EveryRegistered, &changes);
  auto write = [&](const char* format, const auto& keys) {
    for (const auto& entry : keys) log.AddLine(FormatLocalized(format, ToBackslashes(KeyOf(entry))));
  };
  write("{InstalledFolder%s}", changes.newFolders);
  write("{InstalledFolder%s}", changes.changedFolders);
  write("{InstalledFile%s}", changes.newFiles);
  write("{InstalledFile%s}", changes.changedFiles);
  write("{DeletedFile%s}", changes.deletedFiles);
  write("{DeletedFolder%s}", changes.deletedFolders);
}

}  // namespace Kestrune::Installer
