/*
 * Keeps the state of an install consistent while archives are opened and closed, jobs are queued
 * and runs are reset. Source archives sit on channel stacks, ordered across channels by a shared
 * priority counter, next to reuse and patch lists that CloseAllArchives leaves open and Reset
 * closes. Lookups use a cached search list, which pushes and pops mark stale when they touch its
 * content. An entry leaves its list before its archive is closed, so a failed close is reported
 * once and not tried again. SetupQueues has to succeed before the job types are routed to their
 * pools.
 */
#include "Installer/Source/State/InstallerState/InstallerState.h"

#include <algorithm>

#include "Installer/Source/Foundation/Symbols/FormatLocalized.h"
#include "Installer/Source/Foundation/Symbols/SymbolTable.h"
#include "Installer/Source/Foundation/Files/VDAFile.h"
#include "Source/System/String/PathText.h"
#include "Source/System/Time/SystemInfo.h"

namespace Kestrune::Installer {
namespace {

using Jobs::PackJobType;

constexpr std::string_view TwinMark = ".patch";

// Closes one archive; the error status names it and the archive store's code.
InstallerStatus CloseArchive(const LocalizationTable& messages, HTARCHIVE archive, const char* origin) {
  // An entry may hold no archive, so null counts as closed.
  if (archive == nullptr) return InstallerStatus();
  // Read before the close, while the handle can still be asked for its name.
  const std::string name = ArchiveDisplayName(archive);
  if (TFileCloseArchive(archive)) return InstallerStatus();
  // The placeholders stand inside the message key, %d before %s, so the error code has to be
  // passed before the name.
  const std::string format = std::string("{Error%dClosing%s} {ContactTechSupport} (") + origin + ")";
  return ErrorStatus(FormatLocalized(messages, format.c_str(), TFileGetLastError(), name));
}

}  // namespace

InstallerJobController::InstallerJobController() : jobData_(new InstallerJobData(&statusQueue_)) {}

bool InstallerJobController::SetupQueues() {
  // A cancel also stops pools that do not exist yet (an attempt that failed before its first job): the
  // pools made now would otherwise never take a job.
  ClearCancel();
  // Later calls keep the pools and routes they find and have done no more than lift the cancel.
  if (setUp_) return true;
  const int cores = static_cast<int>(System::GetProcessorCoreCount());
  // No more work threads than processors the process may run on (taskset, cgroups): the read and write
  // threads mostly wait for the disk, so the work threads can have them all.
  const int allowed = static_cast<int>(System::GetAvailableProcessorCount());
  readPool_ = AddWorkerPool(1);
  // With 8 cores and 8 allowed processors this makes 6 threads, with 8 cores and 2 allowed it
  // makes 2, and with 2 cores the inner max lifts 0 to 1.
  workPool_ = AddWorkerPool(std::min(std::max(cores - 2, 1), allowed));
  // A disk target's outputs are files of their own, written side by side; an archive target lets one
  // writer in at a time, so more threads only wait there.
  writePool_ = AddWorkerPool(std::clamp(allowed, 1, MaxWriteThreads));
  if (readPool_ < 0 || workPool_ < 0 || writePool_ < 0) return false;
  MapJobType(PackJobType("read"), readPool_);
  MapJobType(PackJobType("mird"), writePool_);
  for (const char* type : {"srea", "dcmp", "cmpr", "psup", "ptch", "ogwa", "blke", "lfpc"}) {
    // PackJobType is given arrays of five characters elsewhere, but the loop variable is a
    // pointer, so the letters are copied into such an array with its ending zero.
    const char letters[5] = {type[0], type[1], type[2], type[3], '\0'};
    MapJobType(PackJobType(letters), workPool_);
  }
  MapJobType(PackJobType("writ"), writePool_);
  MapJobType(PackJobType("zwrt"), writePool_);
  // Set last, so that an attempt which failed on a pool does not count as done.
  setUp_ = true;
  return true;
}

int InstallerJobController::GetLoad() {
  // The fullest pool decides, not the sum: 3, 40 and 2 waiting jobs give 40.
  return std::max({GetPendingJobCount(readPool_), GetPendingJobCount(writePool_), GetPendingJobCount(workPool_)});
}

bool InstallerJobController::SetQueueLimits(int low, int high) {
  if (low < 0 || high < 0 || low > high) return false;
  lowWaterMark_ = low;
  highWaterMark_ = high;
  return true;
}

// GetOperationsDone subtracts this count: 10 operations executed with 3 items in flight are
// reported as 7. The state is held by reference and has to outlive the item.
ItemInFlight::ItemInFlight(InstallerState& state) : state_(state) { ++state_.Counters().itemsInFlight_; }

ItemInFlight::~ItemInFlight() { --state_.Counters().itemsInFlight_; }

InstallerState::InstallerState(const LocalizationTable& messages) : archives_(messages) {
  Thread::InitLock(&converterLock_);
}

InstallerState::~InstallerState() { Thread::DeleteLock(&converterLock_); }

bool InstallerState::ArchiveStacks::PushArchive(int channel, HTARCHIVE archive) {
  if (channel < 0 || channel >= ArchiveChannelCount) return false;
  // The counter is used as it stands, so two pushes without NextArchivePriority between them get
  // the same priority.
  channels_[channel].push_back(ArchiveEntry{archive, priorityCounter_});
  // The cached list holds entries of one channel only; a push on another channel leaves it valid.
  if (channel == searchListChannel_) MarkSearchListStale();
  return true;
}

void InstallerState::ArchiveStacks::PushReuseArchive(HTARCHIVE archive) {
  reuseArchives_.push_back(ArchiveEntry{archive, ReuseArchivePriority});
  MarkSearchListStale();
}

void InstallerState::ArchiveStacks::PushPatchArchive(HTARCHIVE archive) {
  patchArchives_.push_back(ArchiveEntry{archive, PatchArchivePriority});
  MarkSearchListStale();
}

int InstallerState::ArchiveStacks::GetTopChannel() const {
  int top = -1;
  for (int channel = 0; channel < ArchiveChannelCount; ++channel) {
    if (channels_[channel].empty()) continue;
    // Testing top < 0 first keeps index -1 from being read. If channel 2 ends at 6001 and channel
    // 5 at 6003, channel 5 wins; at equal priorities channel 2 stays.
    if (top < 0 || channels_[channel].back().priority > channels_[top].back().priority) top = channel;
  }
  return top;
}

const ArchiveEntry* InstallerState::ArchiveStacks::GetTopArchive() const {
  int top = GetTopChannel();
  // Points into the channel's vector, so it holds only until that channel is next pushed or
  // popped.
  return top < 0 ? nullptr : &channels_[top].back();
}

InstallerStatus InstallerState::ArchiveStacks::PopArchive() {
  int channel = GetTopChannel();
  if (channel < 0) return ErrorStatusFromText("Archive stack is unbalanced. (InstallerState::PopArchive)");
  // Copied, because pop_back destroys the element before its archive is closed.
  const ArchiveEntry entry = channels_[channel].back();
  channels_[channel].pop_back();
  if (channel == searchListChannel_) MarkSearchListStale();
  return CloseArchive(messages_, entry.archive, "InstallerState::PopArchive");
}

InstallerStatus InstallerState::ArchiveStacks::ClearArchiveList(std::vector<ArchiveEntry>& list, const char* origin) {
  InstallerStatus first;
  while (!list.empty()) {
    const ArchiveEntry entry = list.back();
    list.pop_back();
    // Inside the loop, so clearing an empty list does not force a rebuild.
    MarkSearchListStale();
    InstallerStatus closed = CloseArchive(messages_, entry.archive, origin);
    if (closed.IsError() && !first.IsError()) first = closed;
  }
  return first;
}

InstallerStatus InstallerState::ArchiveStacks::ClearReuseArchives() {
  return ClearArchiveList(reuseArchives_, "InstallerState::ClearReuseArchives");
}

InstallerStatus InstallerState::ArchiveStacks::ClearPatchArchives() {
  return ClearArchiveList(patchArchives_, "InstallerState::ClearPatchArchives");
}

const std::vector<ArchiveEntry>& InstallerState::ArchiveStacks::GetArchiveSearchList(int channel) {
  if (!searchListStale_ && channel == searchListChannel_) return searchList_;
  searchListChannel_ = channel;
  // Rebuilt in the same vector, so a reference from an earlier call shows the new content. A
  // channel out of range gets the reuse and patch entries alone.
  searchList_ = reuseArchives_;
  searchList_.insert(searchList_.end(), patchArchives_.begin(), patchArchives_.end());
  if (channel >= 0 && channel < ArchiveChannelCount) {
    searchList_.insert(searchList_.end(), channels_[channel].begin(), channels_[channel].end());
  }
  searchListStale_ = false;
  return searchList_;
}

InstallerStatus InstallerState::ArchiveStacks::CloseRepackTarget() {
  // The leftover file belongs to the target being released; a later undo must not delete it by a stale
  // name.
  currentTargetFilePath_.clear();
  if (repackTarget_ == nullptr) return InstallerStatus();
  TargetHandle* target = repackTarget_;
  // Cleared before the release, so a failed release leaves no pointer behind and a second call
  // returns ok.
  repackTarget_ = nullptr;
  return target->ReleaseTarget();
}

InstallerStatus InstallerState::ArchiveStacks::CloseChannels() {
  // Counted up front, since each pop removes one entry and a pop with none left returns an error.
  std::size_t count = 0;
  for (const auto& channel : channels_) count += channel.size();
  for (std::size_t i = 0; i < count; ++i) IgnoreStatus(PopArchive(), "the archive was only read");
  const InstallerStatus released = CloseRepackTarget();
  ClearCurrentDisc();
  // The first archive opened after this gets 6001 again, as NextArchivePriority raises the counter
  // before returning it.
  priorityCounter_ = BaseArchivePriority;
  return released;
}

// The operation counters and the items in flight are left alone; the pass counter is cleared by
// CloseAllArchives instead.
void InstallerState::RunCounters::Reset() {
  nonfatalDepth_ = 0;
  bytesCounter_ = 0;
  optionFlags_ = DesktopShortcutOption;
}

InstallerStatus InstallerState::CloseAllArchives() {
  const InstallerStatus released = archives_.CloseChannels();
  paths_.SetSourcePath({});
  paths_.SetBasePath({});
  paths_.SetTargetPath({});
  counters_.SetPassCounter(0);
  return released;
}

// The progress text, game GUID, locales, launch paths and desktop shortcut choice are not touched
// and carry over to the next run.
void InstallerState::Reset() {
  IgnoreStatus(CloseAllArchives(), "every phase run released its target as it ended");
  paths_.SetInstallPath({});
  paths_.SetUninstallDataFolder({});
  records_.ClearUninstallRecords();
  archives_.GetPatchIndex().clear();
  counters_.Reset();
  IgnoreStatus(archives_.ClearReuseArchives(), "the archive was only read");
  IgnoreStatus(archives_.ClearPatchArchives(), "the archive was only read");
}

bool InstallerState::LocaleList::IsLocaleInList(const std::string& code) const {
  return locales_.empty() || std::find(locales_.begin(), locales_.end(), code) != locales_.end();
}

void InstallerState::LaunchOnShutdown::SetLaunchOnShutdown(const char* path) {
  if (path == nullptr) {
    launchPath_.clear();
    launchBusyCheckPath_.clear();
    return;
  }
  launchPath_ = path;
  // Done before the twin is built, so both paths get backslashes.
  std::replace(launchPath_.begin(), launchPath_.end(), '/', '\\');
  // Turns the found position into an index: in C:\Game\Run.exe the dot is at 11, which gives
  // C:\Game\Run.patch.exe. An index equal to the length is allowed too: the second substr is then
  // empty and the mark ends up last.
  const std::size_t dot = static_cast<std::size_t>(File::FindExtensionDot(launchPath_.c_str()) - launchPath_.c_str());
  launchBusyCheckPath_ = launchPath_.substr(0, dot) + std::string(TwinMark) + launchPath_.substr(dot);
}

InstallerState& GetInstallerState() {
  // The language makes a local static once, even when several threads arrive together. The
  // localization table is fetched in that first call and kept by reference.
  static InstallerState state(GetInstallerLocalization());
  return state;
}

}  // namespace Kestrune::Installer
