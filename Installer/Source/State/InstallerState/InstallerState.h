// InstallerState: the one object holding what file operations, repack targets, jobs and flows share
// during an install: the installer's job controller with its three worker pools and the status queue
// that jobs report to, the stacks of open source archives on eight channels, the reuse and patch
// archive lists, the current repack target, the current disc and paths, the counters of the current
// install, the uninstall records, the locale list and the program to launch at shutdown. Between runs
// it is reset in place.
//
// Thread safety: the status queue is the only part written by worker threads (it has its own lock);
// the job controller is safe from any thread. Everything else is used by the install thread and the UI
// thread, never at the same time (the flows hand the state over when the install thread starts and
// ends): REQUIRES external synchronization.
#pragma once

#include <array>
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "Installer/Source/State/InstallerState/TargetHandle.h"
#include "Installer/Source/Foundation/Status/InstallerStatus.h"
#include "Source/Packages/vardo/TFile.h"
#include "Source/System/Jobs/Job.h"
#include "Source/System/Jobs/JobController.h"
#include "Source/System/Thread/Synchronization.h"
#include "Source/System/Util/ThreadSafeQueue.h"

namespace Kestrune::Installer {

using StatusQueue = Util::ThreadSafeQueue<InstallerStatus>;

// The job data every installer job can reach: the queue its statuses go to.
class InstallerJobData : public Jobs::JobData {
 public:
  explicit InstallerJobData(StatusQueue* statusQueue) : statusQueue_(statusQueue) {}
  StatusQueue* GetStatusQueue() const { return statusQueue_; }

 private:
  StatusQueue* statusQueue_;
};

// The job controller of the installer: a read pool, a work pool and a write pool, and the water marks
// that producers of jobs watch.
class InstallerJobController : public Jobs::JobController {
 public:
  InstallerJobController();
  ~InstallerJobController() override = default;

  // At most this many write threads.
  static constexpr int MaxWriteThreads = 4;

  // The first call makes the pools (read: 1 thread; work: processor cores - 2 but at least 1; write: one
  // per processor the process may run on, up to MaxWriteThreads) and routes the job types to them; every call lets the pools start jobs again after a cancel, also one made before they existed.
  // False when a pool could not be made (the next call tries again).
  bool SetupQueues();
  bool IsSetUp() const { return setUp_; }

  // The most jobs waiting to start on any of the three pools.
  virtual int GetLoad();
  // False, changing nothing, when low < 0, high < 0 or low > high.
  bool SetQueueLimits(int low, int high);
  int GetLowWaterMark() const { return lowWaterMark_; }
  int GetHighWaterMark() const { return highWaterMark_; }
  bool IsBelowLowWater() { return GetLoad() <= lowWaterMark_; }
  // Producers of jobs wait while this is true.
  bool IsAboveHighWater() { return GetLoad() > highWaterMark_; }

  int GetReadPool() const { return readPool_; }
  int GetWorkPool() const { return workPool_; }
  int GetWritePool() const { return writePool_; }

  StatusQueue& GetStatusQueue() { return statusQueue_; }
  const Jobs::RefPtr<InstallerJobData>& GetJobData() const { return jobData_; }

 private:
  int highWaterMark_ = 0;
  int lowWaterMark_ = 0;
  int readPool_ = -1;
  int writePool_ = -1;
  int workPool_ = -1;
  bool setUp_ = false;
  // Declared before the job data that points at it, so it outlives that reference.
  StatusQueue statusQueue_;
  Jobs::RefPtr<InstallerJobData> jobData_;
};

// An open archive on a channel or list and its priority. The archive may be null (an optional archive
// that did not open still takes its place on the stack).
struct ArchiveEntry {
  HTARCHIVE archive = nullptr;
  std::int32_t priority = 0;
};

constexpr int ArchiveChannelCount = 8;
constexpr std::int32_t ReuseArchivePriority = -1;
constexpr std::int32_t PatchArchivePriority = -2;
// The priority counter after construction and after every CloseAllArchives.
constexpr std::int32_t BaseArchivePriority = 6000;

// An entry of installerpatch.lst: what a patch archive can supply, under the digest of the content a
// file has before patching (filled and read by the patch-list and repack-target code).
using ContentDigest = std::array<std::uint8_t, 16>;
struct PatchListEntry {
  ContentDigest keyDigest{};
  ContentDigest secondDigest{};
  ContentDigest thirdDigest{};
  std::string firstText;
  std::string secondText;
};
using PatchIndex = std::map<ContentDigest, PatchListEntry>;

// The disc the install currently reads from.
struct DiscRequest {
  std::string title;
  std::string checkFile;
  std::string name;
};

// Bit of the option flags: make the desktop shortcut.
inline constexpr std::uint32_t DesktopShortcutOption = 1;

class InstallerState;
class LocalizationTable;

// An item of the install (an operation) whose work goes on in jobs after the operation returned: from
// its making until its last copy goes, the item counter counts it as not yet done, so the counter
// follows the files as they are written rather than as they are queued. Its copies travel with the
// jobs that finish the item's output. Safe from any thread.
class ItemInFlight {
 public:
  explicit ItemInFlight(InstallerState& state);
  ~ItemInFlight();
  ItemInFlight(const ItemInFlight&) = delete;
  ItemInFlight& operator=(const ItemInFlight&) = delete;

 private:
  InstallerState& state_;
};

class InstallerState : public InstallerJobController {
 public:
  // `messages` words the errors of archives that do not close; it outlives the state.
  explicit InstallerState(const LocalizationTable& messages);
  // Releases the job data reference, the status queue and the pools; archives still open are not closed
  // here (Reset does that).
  ~InstallerState() override;
  InstallerState(const InstallerState&) = delete;
  InstallerState& operator=(const InstallerState&) = delete;

  // The parts of the state, in the order they are kept.

  // The open source archives of the install: eight channel stacks, the reuse and patch lists and the
  // search list built from them, the patch index, the current repack target with the file it writes, and
  // the disc the install reads from.
  class ArchiveStacks {
   public:
    explicit ArchiveStacks(const LocalizationTable& messages) : messages_(messages) {}

    // Appends (archive, current priority counter) to the channel's stack (0 to 7; others are refused).
    bool PushArchive(int channel, HTARCHIVE archive);
    void PushReuseArchive(HTARCHIVE archive);
    void PushPatchArchive(HTARCHIVE archive);
    // The channel whose newest entry has the highest priority (a later channel only with a strictly higher
    // one); -1 when every channel is empty.
    int GetTopChannel() const;
    // The newest entry of the top channel; null when every channel is empty.
    const ArchiveEntry* GetTopArchive() const;
    // Closes and removes the newest entry of the top channel. An error when every channel is empty or the
    // archive did not close.
    InstallerStatus PopArchive();
    // Close every archive of the list, newest first, even after one failed to close; the list ends empty
    // and the first failure is returned.
    InstallerStatus ClearReuseArchives();
    InstallerStatus ClearPatchArchives();
    bool HasReuseArchives() const { return !reuseArchives_.empty(); }
    // Every reuse entry, then every patch entry, then every entry of the channel, each oldest first. The
    // list holds copies of the entries and is rebuilt only by this call, when a push or pop touched it
    // (or another channel is asked for); the reference stays valid and unchanged until the next call.
    const std::vector<ArchiveEntry>& GetArchiveSearchList(int channel);
    std::int32_t GetPriorityCounter() const { return priorityCounter_; }
    // Archive-opening operations raise the counter before each open and push with the new value.
    std::int32_t NextArchivePriority() { return ++priorityCounter_; }
    // Pops every channel archive (the highest priorities first), releases the repack target, clears the
    // disc and sets the priority counter to 6000. Returns the target's release status.
    InstallerStatus CloseChannels();

    // The current repack target, null when none is open.
    RepackTarget* GetRepackTarget() const { return repackTarget_ ? repackTarget_->GetRepackTarget() : nullptr; }
    void SetRepackTarget(TargetHandle* target) { repackTarget_ = target; }
    // Releases the current target and returns its status; ok when there is none. Clears the current
    // target file path either way.
    InstallerStatus CloseRepackTarget();
    // The file the current repack target writes, when this run created it (never a file that existed
    // before); the conflict manager deletes it when an install is undone.
    const std::string& GetCurrentTargetFilePath() const { return currentTargetFilePath_; }
    void SetCurrentTargetFilePath(std::string path) { currentTargetFilePath_ = std::move(path); }
    PatchIndex& GetPatchIndex() { return patchIndex_; }

    void SetCurrentDisc(const DiscRequest& disc) { currentDisc_ = disc; }
    void ClearCurrentDisc() { currentDisc_ = DiscRequest{}; }
    const DiscRequest& GetCurrentDisc() const { return currentDisc_; }

   private:
    void MarkSearchListStale() { searchListStale_ = true; }
    // Closes every archive of the list, newest first; `origin` names the caller in the failure status.
    InstallerStatus ClearArchiveList(std::vector<ArchiveEntry>& list, const char* origin);

    const LocalizationTable& messages_;
    std::array<std::vector<ArchiveEntry>, ArchiveChannelCount> channels_;
    std::vector<ArchiveEntry> reuseArchives_;
    std::vector<ArchiveEntry> patchArchives_;
    std::vector<ArchiveEntry> searchList_;
    bool searchListStale_ = true;
    int searchListChannel_ = 0;
    PatchIndex patchIndex_;
    TargetHandle* repackTarget_ = nullptr;
    std::string currentTargetFilePath_;
    DiscRequest currentDisc_;
    std::int32_t priorityCounter_ = BaseArchivePriority;
  };

  // The folders of the install and the texts the flows and the progress display share.
  class InstallPaths {
   public:
    const std::string& GetInstallPath() const { return installPath_; }
    void SetInstallPath(std::string path) { installPath_ = std::move(path); }
    const std::string& GetUninstallDataFolder() const { return uninstallDataFolder_; }
    void SetUninstallDataFolder(std::string folder) { uninstallDataFolder_ = std::move(folder); }
    const std::string& GetSourcePath() const { return sourcePath_; }
    void SetSourcePath(std::string path) { sourcePath_ = std::move(path); }
    const std::string& GetBasePath() const { return basePath_; }
    void SetBasePath(std::string path) { basePath_ = std::move(path); }
    const std::string& GetTargetPath() const { return targetPath_; }
    void SetTargetPath(std::string path) { targetPath_ = std::move(path); }
    const std::string& GetProgressText() const { return progressText_; }
    void SetProgressText(std::string text) { progressText_ = std::move(text); }
    // Set by register_games_explorer while the file list is read, copied by the later task operations.
    const std::string& GetGameGuid() const { return gameGuid_; }
    void SetGameGuid(std::string guid) { gameGuid_ = std::move(guid); }

   private:
    std::string installPath_;
    std::string uninstallDataFolder_;
    std::string sourcePath_;
    std::string basePath_;
    std::string targetPath_;
    std::string progressText_;
    std::string gameGuid_;
  };

  // The counters and flags of the current install.
  class RunCounters {
   public:
    bool IsTestUI() const { return testUI_; }
    void SetTestUI(bool testUI) { testUI_ = testUI; }

    void BeginNonfatal() { ++nonfatalDepth_; }
    void EndNonfatal() { --nonfatalDepth_; }
    bool IsNonfatal() const { return nonfatalDepth_ != 0; }
    std::int32_t GetPassCounter() const { return passCounter_; }
    void SetPassCounter(std::int32_t pass) { passCounter_ = pass; }
    // Safe from any thread: the write threads count what they close.
    void AddBytes(std::uint64_t bytes) { bytesCounter_ += bytes; }
    std::uint64_t GetBytesCounter() const { return bytesCounter_; }
    // The operations executed so far, less those whose jobs still work for them (ItemInFlight).
    std::int32_t GetOperationsDone() const {
      const std::int32_t done = operationsDone_ - itemsInFlight_.load();
      return done < 0 ? 0 : done;
    }
    std::int32_t GetOperationsTotal() const { return operationsTotal_; }
    void SetOperationCounters(std::int32_t done, std::int32_t total) {
      operationsDone_ = done;
      operationsTotal_ = total;
    }
    void CountOperation() { ++operationsDone_; }
    // The desktop-shortcut choice of the install-folder dialog (true at first; kept across runs), and the
    // option flags of the install (bit 0: make the desktop shortcut), which the main flow takes from the
    // choice before the install starts and a reset sets back to 1.
    bool GetDesktopShortcutChoice() const { return desktopShortcutChoice_; }
    void SetDesktopShortcutChoice(bool create) { desktopShortcutChoice_ = create; }
    std::uint32_t GetOptionFlags() const { return optionFlags_; }
    void SetOptionFlags(std::uint32_t flags) { optionFlags_ = flags; }
    // Nonfatal depth and bytes counter 0, option flags 1.
    void Reset();

   private:
    friend class ItemInFlight;

    bool testUI_ = false;
    std::int32_t nonfatalDepth_ = 0;
    std::int32_t passCounter_ = 0;
    std::atomic<std::uint64_t> bytesCounter_ = 0;
    std::int32_t operationsDone_ = 0;
    std::atomic<std::int32_t> itemsInFlight_ = 0;
    std::int32_t operationsTotal_ = 0;
    bool desktopShortcutChoice_ = true;
    std::uint32_t optionFlags_ = DesktopShortcutOption;
  };

  // What the install did that the uninstaller undoes.
  class UninstallRecords {
   public:
    // Adds the record unless it is there already: an operation run twice (a reload, a second pass) is
    // undone once.
    void AddUninstallRecord(std::string record) {
      if (std::find(records_.begin(), records_.end(), record) == records_.end()) records_.push_back(std::move(record));
    }
    const std::vector<std::string>& GetUninstallRecords() const { return records_; }
    void ClearUninstallRecords() { records_.clear(); }

   private:
    std::vector<std::string> records_;
  };

  // The locales the installer data offers.
  class LocaleList {
   public:
    const std::vector<std::string>& GetLocales() const { return locales_; }
    void SetLocales(std::vector<std::string> locales) { locales_ = std::move(locales); }
    // True when the list is empty or holds exactly this code.
    bool IsLocaleInList(const std::string& code) const;

   private:
    std::vector<std::string> locales_;
  };

  // The program to start when the installer shuts down.
  class LaunchOnShutdown {
   public:
    // Stores the program with every '/' turned into '\', and its busy-check twin: the same path with
    // ".patch" before the extension of its file name (so "...Launcher.exe" gets "...Launcher.patch.exe"),
    // or appended when the file name has none. Null clears both.
    void SetLaunchOnShutdown(const char* path);
    const std::string& GetLaunchPath() const { return launchPath_; }
    const std::string& GetLaunchBusyCheckPath() const { return launchBusyCheckPath_; }
    // True from construction on; nothing clears it.
    bool IsLaunchAllowed() const { return launchAllowed_; }
    // A program is armed for launch at shutdown: a launch path is set and launching is allowed.
    bool IsLaunchArmed() const { return launchAllowed_ && !launchPath_.empty(); }

   private:
    bool launchAllowed_ = true;
    std::string launchPath_;
    std::string launchBusyCheckPath_;
  };

  ArchiveStacks& Archives() { return archives_; }
  InstallPaths& Paths() { return paths_; }
  RunCounters& Counters() { return counters_; }
  UninstallRecords& Records() { return records_; }
  LocaleList& Locales() { return locales_; }
  LaunchOnShutdown& Launch() { return launch_; }
  const ArchiveStacks& Archives() const { return archives_; }
  const InstallPaths& Paths() const { return paths_; }
  const RunCounters& Counters() const { return counters_; }
  const UninstallRecords& Records() const { return records_; }
  const LocaleList& Locales() const { return locales_; }
  const LaunchOnShutdown& Launch() const { return launch_; }

  // Closes every channel archive and the repack target (ArchiveStacks::CloseChannels), clears the source,
  // base and target paths and sets the pass counter to 0. Every phase run ends with it. Returns the
  // target's release status.
  InstallerStatus CloseAllArchives();
  // Per run: CloseAllArchives, clears the install path, the uninstall data folder, the uninstall records
  // and the patch index, sets the nonfatal depth and the bytes counter to 0 and the option flags to 1,
  // and closes the reuse and patch archives.
  void Reset();

  // Taken by the converters around their shared preload state only.
  Thread::CriticalSection& ConverterLock() { return converterLock_; }

 private:
  ArchiveStacks archives_;
  InstallPaths paths_;
  RunCounters counters_;
  UninstallRecords records_;
  LocaleList locales_;
  LaunchOnShutdown launch_;
  Thread::CriticalSection converterLock_;
};

// The process's installer state, made on first use and destroyed at exit.
InstallerState& GetInstallerState();

}  // namespace Kestrune::Installer
