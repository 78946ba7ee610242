#include "Installer/Source/Flow/Startup/Startup.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Installer/Source/Foundation/CommandLine/CommandLine.h"
#include "Installer/Source/Foundation/Conditions/Conditions.h"
#include "Installer/Source/Engine/DataArchive/DataArchive.h"
#include "Installer/Source/Foundation/DataFolders/DataFolders.h"
#include "Installer/Source/Engine/InstallLog/InstallLog.h"
#include "Installer/Source/Engine/InstallerData/DataLocator.h"
#include "Installer/Source/Foundation/MessageLog/MessageLog.h"
#include "Installer/Source/Foundation/OperatingSystem/OperatingSystem.h"
#include "Installer/Source/Flow/ReplacementDownload/ReplacementDownload.h"
#include "Installer/Source/Flow/Startup/ProcessObjects.h"
#include "Installer/Source/Foundation/App/StartupValues.h"
#include "Installer/Source/State/InstallerState/InstallerState.h"
#include "Installer/Source/Foundation/SymbolTableXML/SymbolTableXML.h"
#include "Installer/Source/Engine/FileList/AddRemovePrograms/AddRemovePrograms.h"
#include "Installer/Source/Engine/FileList/Firewall/Firewall.h"
#include "Installer/Source/Engine/FileList/InstallFolder/InstallFolder.h"
#include "Installer/Source/Engine/FileList/InstallFolder/InstallPathCheck.h"
#include "Installer/Source/Engine/Commit/CommitJournal.h"
#include "Installer/Source/Engine/FileList/Shortcuts/Shortcuts.h"
#include "Installer/Source/Engine/FileList/StreamingManifest/StreamingManifest.h"
#include "Installer/Source/Flow/Decisions/FrontEndDecisions.h"
#include "Installer/Source/Flow/InstallFlow/FlowSeams.h"
#include "Installer/Source/Engine/InstallerEngine/InstallerEngine.h"
#include "Installer/Source/Engine/Progress/HeadlessProgressDisplay.h"
#include "Installer/Source/Flow/DialogSeams/DialogSeams.h"
#include "Installer/Source/Flow/InstallFlow/FileListLoad.h"
#include "Installer/Source/Flow/InstallFlow/InstallCompletion.h"
#include "Installer/Source/Flow/PageWalkthrough/PageWalkthrough.h"
#include "Installer/Source/Window/TrayNotice/TrayNotice.h"
#include "Installer/Source/Engine/Progress/ProgressDisplay.h"
#include "Installer/Source/Foundation/Paths/Paths.h"
#include "Installer/Source/Product/ExecutableVersion/ExecutableVersion.h"
#include "Installer/Source/Product/InstallLocation/InstallLocation.h"
#include "Installer/Source/Product/UsageReport/UsageReport.h"
#include "Installer/Source/Engine/VersionService/VersionService.h"
#include "Installer/Source/Foundation/Symbols/FormatLocalized.h"
#include "Installer/Source/Foundation/Symbols/SymbolTable.h"
#include "Installer/Source/Foundation/Text/FormatString.h"
#include "Installer/Source/Window/Fonts/Fonts.h"
#include "Installer/Source/Window/InstallerIcons/InstallerIcons.h"
#include "Installer/Source/Window/MainWindow/InstallerWindow.h"
#include "Installer/Source/Window/Movies/MovieSound.h"
#include "Installer/Source/Window/Pictures/ImageCache.h"
#include "Installer/Source/Window/ResourceCache/ResourceCache.h"
#include "Installer/Source/Window/Sound/Sound.h"
#include "Installer/Source/Flow/InstallFlow/FlowSeams.h"
#include "Source/System/Audio/AudioDevice.h"
#include "Source/Packages/streaming/Storage/StreamingStorage.h"
#include "Source/Packages/streaming/StreamingLayer/StreamingStartup.h"
#include "Source/Packages/streaming/Web/DownloadURL.h"
#include "Source/Packages/vardo/TFile.h"
#include "Source/System/Debug/ErrorRecord.h"
#include "Source/System/File/File.h"
#include "Source/System/Process/Process.h"
#include "Source/System/Thread/Thread.h"
#include "Source/System/Time/SystemInfo.h"
#include "Source/System/Window/WindowBackend.h"

namespace Kestrune::Installer {
namespace {

constexpr std::size_t PathBytes = 1024;

InstallFlowStarter installFlowStarter = nullptr;
bool shutDown = false;
bool replacementMarkedForLaunch = false;
// Why the run stopped before an install could end, for standard error and the exit status.
std::string stopReason;
// The reason as far as standard error has it already, which the end of the run does not repeat.
std::string saidStopReason;
// True when the run's boxes open in a window; without one they go to standard error themselves.
bool boxesInWindow = false;

constexpr char PlainTitle[] = "Sorry, the installer was unable to start up.";
constexpr char PlainButton[] = "&OK";

// The message table's format of `key` ("{key}"), or the built-in English one when `texts` (the installer's
// message texts) lack it: a start-up box has words even when the installer data does not.
std::string LocalizedFormat(const LocalizationTable& texts, const char* key, const char* builtIn) {
  return texts.Has(key) ? "{" + std::string(key) + "}" : builtIn;
}

std::string UnableToStartUpTitle(const LocalizationTable& texts) {
  return FormatLocalized(LocalizedFormat(texts, "UnableToStartUp", PlainTitle).c_str());
}

// A start-up box. A window may open behind others and nobody need be there to close it, so its reason
// goes to standard error as it opens; without a window the box itself is written there.
void ShowStartupBox(const InstallerStatusList& statuses, const std::string& title, const std::string& button) {
  if (!statuses.empty()) stopReason = statuses.back().GetMessage();
  if (boxesInWindow) std::fprintf(stderr, "installer: %s\n", stopReason.c_str());
  if (!IsUnattended()) saidStopReason = stopReason;
  ShowStatusMessages(statuses, title, button.c_str(), nullptr, 1);
}

// The box of fixed English texts, for failures before the localized texts are loaded.
void ShowPlainBox(const InstallerStatus& status) { ShowStartupBox({status}, PlainTitle, PlainButton); }

void ShowLocalizedBox(const LocalizationTable& texts, const InstallerStatusList& statuses) {
  ShowStartupBox(statuses, UnableToStartUpTitle(texts),
                 FormatLocalized(LocalizedFormat(texts, "OK", PlainButton).c_str()));
}

// Shows a status worse than information; true when it stops the start-up.
bool StopsStartup(const LocalizationTable& texts, const InstallerStatus& status) {
  if (status.GetLevel() > StatusInformation) ShowLocalizedBox(texts, {status});
  return status.IsError();
}

std::string ProgramPath() {
  char path[PathBytes] = {};
  return System::GetProgramPath(path, sizeof path) ? std::string(path) : std::string();
}

std::string WithTrailingBackslash(std::string path) {
  if (!path.empty() && path.back() != '\\' && path.back() != '/') path.push_back('\\');
  return path;
}

// The folder dialog's form rule holds for the destination too: a relative folder would land wherever
// the installer happened to be started, and a drive's root is no install folder.
CommandLineParse CheckDestination(CommandLineParse parse) {
  const std::string destination = GetCommandLineOption(CommandLineOption::Destination);
  if (!parse.accepted || destination.empty() || IsWellFormedInstallPath(destination)) return parse;
  parse.accepted = false;
  parse.message = "--destination=" + destination +
                  ": not a folder to install into; give the full path of a folder with its drive letter, such as "
                  "C:\\Games\\Name (not a relative path, not one without a drive and not a drive's root)";
  parse.exitStatus = CommandLineRefusedExitStatus;
  return parse;
}

class InstallLogSink : public LogLineSink {
 public:
  void AddLine(const std::string& line) override { lines.AddLine(line); }
  LogLineList lines;
};

std::string CommitJournalFolder() {
  std::string folder;
  if (!GetNamedShellFolder(NamedLocation::AppDataCommon, &folder) || folder.empty()) return {};
  return WithTrailingBackslash(folder) + "Kestrune Entertainment\\Install Journals";
}

// The names of the journals in a folder; in the lock folder, where journals stage beside the locks,
// only names ending in ".journal" are journals.
struct JournalWalk {
  bool journalsOnly = false;
  std::set<std::string> names;
};

bool CollectJournal(const File::FileEnumerateEntry& entry) {
  auto* walk = static_cast<JournalWalk*>(entry.userValue);
  const std::string_view name(entry.name);
  if (!entry.isDirectory && (!walk->journalsOnly || name.ends_with(".journal"))) walk->names.insert(entry.name);
  return true;
}

// Every commit a killed run left unfinished is put right before anything can touch its install: an
// install over a half-committed tree would mix two versions for good. A journal whose run still goes
// on is left to that run: undoing a commit under way would lose files of both versions.
InstallerStatus RecoverInterruptedCommits() {
  const std::string folder = CommitJournalFolder();
  if (folder.empty()) return InstallerStatus();
  const std::string lockFolder = GetLockFolder();
  JournalWalk walk;
  if (File::IsDirectory(folder.c_str()))
    Kestrune::Debug::IgnoreFailure(File::Enumerate(folder.c_str(), &walk, CollectJournal, false),
                                   "a journal folder that cannot be read holds no journal to recover");
  walk.journalsOnly = true;
  if (!lockFolder.empty())
    Kestrune::Debug::IgnoreFailure(File::Enumerate(lockFolder.c_str(), &walk, CollectJournal, false),
                                   "a lock folder that cannot be read holds no journal to recover");
  InstallerStatus worst;
  LogLineList log;
  for (const std::string& name : walk.names) {
    const std::string journal = folder + "\\" + name;
    JournalClaim claim;
    switch (claim.Take(lockFolder, journal, 0)) {
      case Process::OwnerLockResult::Taken: worst.MergeWorse(RecoverInterruptedCommit(journal, log, lockFolder)); break;
      case Process::OwnerLockResult::Held:
        log.AddLine(FormatString("The installer that owns %s still runs; the journal is left to it.", journal));
        break;
      default:
        log.AddLine(
            FormatString("The journal %s cannot be put right: its lock cannot be made in %s. Make the "
                         "folder writable and run the installer again.",
                         journal, lockFolder));
    }
  }
  for (const std::string& line : log.Lines()) std::fprintf(stderr, "%s\n", line.c_str());
  // A run that ends removes the journal folders it made; those a killed run left go once they are empty.
  if (!worst.IsError()) {
    Kestrune::Debug::IgnoreFailure(File::RemoveDirectory(folder.c_str()), "a journal folder that is not empty stays");
    Kestrune::Debug::IgnoreFailure(File::RemoveDirectory(folder.substr(0, folder.find_last_of('\\')).c_str()),
                                   "a journal folder that is not empty stays");
  }
  return worst;
}

// --- Left-over bootstrap folders --------------------------------------------------------------------

// Part of the name of every folder a bootstrapping copy of the installer runs from.
constexpr char BootstrapMarker[] = "Kestrune Installer Bootstrap - ";

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

// The folder at `path` is `folder` itself or one of the folders it lies in (whole names compared).
bool IsFolderOrAbove(const std::string& path, const std::string& folder) {
  return folder.compare(0, path.size(), path) == 0 &&
         (folder.size() == path.size() || IsSeparator(folder[path.size()]));
}

void SchedulePathOnReboot(InstallLog& log, const std::string& path, bool isFolder);

// The entry's user value is the installation log.
bool ScheduleEntryOnReboot(const File::FileEnumerateEntry& entry) {
  SchedulePathOnReboot(*static_cast<InstallLog*>(entry.userValue), std::string(entry.directoryPath) + "/" + entry.name,
                       entry.isDirectory);
  return true;
}

// A folder's contents go first, depth first. A link is no folder here: it goes itself, and what it
// points to is not this installer's. What cannot be scheduled is logged; the next run tries again.
void SchedulePathOnReboot(InstallLog& log, const std::string& path, bool isFolder) {
  if (isFolder) {
    Kestrune::Debug::IgnoreFailure(File::Enumerate(path.c_str(), &log, ScheduleEntryOnReboot, false),
                                   "the folder's own schedule below reports a folder it cannot read");
  }
  const InstallerStatus scheduled = ScheduleDeleteOnReboot(path);
  if (scheduled.GetLevel() >= StatusWarning) log.AddStatus(WarningStatus(scheduled.GetMessage()));
}

struct BootstrapWalk {
  std::string parent;
  std::string programFolder;
  InstallLog& log;
};

bool ScheduleLeftOverBootstrapEntry(const File::FileEnumerateEntry& entry) {
  const auto* walk = static_cast<const BootstrapWalk*>(entry.userValue);
  const std::string path = walk->parent + entry.name;
  if (std::string_view(entry.name).find(BootstrapMarker) == std::string_view::npos ||
      IsFolderOrAbove(path, walk->programFolder)) {
    return true;
  }
  SchedulePathOnReboot(walk->log, path, entry.isDirectory);
  return true;
}

// The product values the installer reads (ProductVariant.xml, ProductData.xml): a key of those files that
// is a slip for one of them is told.
// clang-format off
constexpr std::string_view ProductDataKeys[] = {
    "AddRemoveProgramsKey", "AppendToInstallLocation", "ApplicationName", "AutopilotInstall", "AutostartInstall",
    "BaseInstallRegistryKey", "BaseUninstallRegistryKey", "DisplayProductName", "GameExecutableName", "LanguageCode",
    "LDAP", "LDAPVersionCode",
    "LogFileName", "MarkLowResTexturesAsLocal", "OriginalInstallPathRegistryKey", "OverrideTitle",
    "ProductLocaleCode", "ProductName", "ProgressBarInMainWindow", "ReplacementInstallerURL", "RequiredProductCode",
    "RequiredSpace", "StartMenuFolderName", "TargetVersion", "TrialCode", "UIRequiredSpace",
    "UninstallDataRequiredSpace", "VdrkLoginURL", "VersionGreaterThanOrEqual", "Web_Install",
    "Win32_BaseInstallLocation", "Win32_InstallerData", "Win32_MainUIData", "Win32_PreloadUIData",
    "WinNT_RecommendedOS",
};
// clang-format on

// A table of the installer data archive, or of `externalFile` when one is given; with the test UI on
// (`testUI`) a file beside the installer wins over the archive's.
InstallerStatus LoadTable(SymbolTable& table, const char* root, bool clearFirst, VDAArchive& archive, bool testUI,
                          const char* externalFile, const char* archiveName, bool optional,
                          std::span<const std::string_view> knownNames = {}) {
  SymbolTableParser parser(table, root, clearFirst, knownNames);
  if (externalFile != nullptr && externalFile[0] != '\0') return parser.LoadXMLFromDisk(externalFile);
  return parser.LoadXML(archive.GetHandle(), archiveName, optional, testUI);
}

void LoadLocaleList(const SymbolTable& defs, InstallerState& state) {
  if (!defs.Has("LocCodeList")) return;
  const std::string list = defs.Expand("{LocCodeList}");
  InstallerState::LocaleList& locales = state.Locales();
  std::vector<std::string> codes = locales.GetLocales();
  std::size_t start = 0;
  for (std::size_t slash; (slash = list.find('/', start)) != std::string::npos; start = slash + 1) {
    codes.push_back(list.substr(start, slash - start));
  }
  codes.push_back(list.substr(start));
  locales.SetLocales(std::move(codes));
}

bool HasEnoughSpaceForUIData(const ProcessObjects& objects) {
  const InstallerProductData& product = objects.productData;
  if (!product.Has("UIRequiredSpace")) return true;
  const std::uint64_t required = std::strtoul(product.Expand("{UIRequiredSpace}").c_str(), nullptr, 0) & 0xffffffffu;
  const std::uint64_t free = File::GetFreeSpace(GetInstallerTempFolder().c_str());
  if (free > required) return true;
  const std::string missing = std::to_string(required - free);
  ShowLocalizedBox(objects.installerLocalization,
                   {ErrorStatusWithDetail(FormatLocalized("{DiskIsTooFullFor%s}", product.Expand("{ProductName}")),
                                          StatusDetail(StatusCodeDiskFull, missing.c_str()))});
  return false;
}

// The machine's conditions, then the front end's, which read them.
bool SetSystemConditions(const ProcessObjects& objects) {
  OSVersion version;
  version.Query();
  MachineFacts machine;
  machine.isAdministrator = IsUserAdmin();
  machine.isSupportedOS = IsSupportedOS();
  machine.isRecommendedOS = machine.isSupportedOS && IsRecommendedOS();
  machine.osMajorVersion = version.major;
  machine.physicalMemoryBytes = System::GetPhysicalMemory();
  machine.cpuSpeedHz = System::GetCpuSpeed();
  if (!objects.conditions.SetSystemConditions(machine)) {
    ShowLocalizedBox(objects.installerLocalization,
                     {ErrorStatus("The system conditions could not be set (out of memory).")});
    return false;
  }
  UpdateFrontEndConditions();
  return true;
}

InstallerStatus LoadFirstPage() {
  const char* xml = GetCommandLineOption(CommandLineOption::Xml);
  return GetFlowPages().LoadPage(IsCommandLineOptionGiven(CommandLineOption::Xml) ? xml : "InstallerChecking.xml");
}

// --- Streaming ---------------------------------------------------------------------------------------

constexpr char StreamingManifestName[] = "Installer.mfil";

bool IsFile(const std::string& path) { return File::GetTypeOfPath(path.c_str()) == 1; }

// The manifest beside the installer data, else one built from the product's streaming service (written
// into the temporary data folder); empty when there is neither. The built manifest's warnings are not
// passed on: without a manifest the installer runs from local data.
InstallerStatus FindStreamingManifest(const InstallerProductData& productData, std::string* manifest) {
  manifest->clear();
  const std::string local = std::string(GetBootstrapPath()) + StreamingManifestName;
  if (IsFile(local)) {
    *manifest = local;
    return {};
  }
  if (!productData.Has("LDAP") || GetInstallerTempFolder().empty()) return {};
  std::string text;
  InstallerStatus status = BuildStreamingManifest(&text);
  if (status.IsError()) return status;
  const std::string built = WithTrailingBackslash(GetInstallerTempFolder()) + StreamingManifestName;
  status.MergeWorse(WriteStringToFile(built, text, true));
  if (status.IsError()) return status;
  *manifest = built;
  return {};
}

// Switches streaming on when there is a manifest. The streamed files' keys are resolved against the
// folder the installer data is looked for in (not the temporary data folder, which goes at shutdown):
// the data archives are found where they would lie unstreamed, and what one run fetched is kept for
// the next.
InstallerStatus SetUpStreaming(const InstallerProductData& productData) {
  std::string manifest;
  const InstallerStatus found = FindStreamingManifest(productData, &manifest);
  if (found.IsError() || manifest.empty()) return found;
  // Archives read from servers are never rewritten in place: a damaged table is an error. A run
  // without manifest keeps repairing its local archives.
  TFileDisableRepairOnDemand(true);
  if (!Streaming::InitializeStreaming(manifest.c_str(), GetBootstrapPath())) {
    return ErrorStatusWithDetailFromText(
        "Unable to initialize streaming. Please check your Internet connection. If "
        "this problem persists, please contact Kestrune Technical Support.",
        {});
  }
  return {};
}

// --- The local replacement installer ------------------------------------------------------------------

Version::VersionNumber GetInstallerVersion() {
  Version::VersionNumber version;
  version.Reset();
  Version::TryGetExecutableVersion(ProgramPath().c_str(), &version);
  return version;
}

// The replacement an earlier run of this installer version stored; empty when there is none.
std::string GetLocalReplacementPath(const SymbolTable& productDefs, const std::string& productCode) {
  std::string path = GetReplacementFolder(productCode, productDefs.Expand("{LocCode}"));
  if (path.empty() || !JoinPath(path, path, GetInstallerVersion().ToString()) ||
      !JoinPath(path, path, "Installer.exe")) {
    return {};
  }
  return File::GetTypeOfPath(path.c_str()) != 0 ? path : std::string();
}

bool StartsWithIgnoringCase(std::string_view text, std::string_view start) {
  if (text.size() < start.size()) return false;
  for (std::size_t index = 0; index < start.size(); ++index) {
    if (std::tolower(static_cast<unsigned char>(text[index])) !=
        std::tolower(static_cast<unsigned char>(start[index]))) {
      return false;
    }
  }
  return true;
}

// The arguments of this run behind the program name, without double quotes, one a line; a `path`
// argument is added when none was given so the replacement finds the same archives.
std::string BuildReplacementArguments() {
  const Process::CommandLineArguments arguments = Process::GetCommandLineArgumentsUtf8();
  std::string text;
  bool hasPath = false;
  for (std::size_t index = 1; index < arguments.Count(); ++index) {
    std::string argument = arguments[index];
    std::erase(argument, '"');
    hasPath = hasPath || StartsWithIgnoringCase(argument, "--path=");
    text += argument + "\n";
  }
  if (!hasPath && GetBootstrapExe()[0] != '\0') text += std::string("--path=") + GetBootstrapExe() + "\n";
  return text;
}

void LaunchReplacement(const ProcessObjects& objects) {
  const std::string productCode = GetReplacementProductCode();
  const std::string path =
      productCode.empty() ? std::string() : GetLocalReplacementPath(objects.productDefs, productCode);
  if (path.empty()) return;
  // The stored copy must still be what its signed archive holds at the moment it is launched.
  if (!VerifyStoredReplacement(path)) {
    objects.log.AddLine(FormatLocalized("The replacement installer at '%s' failed its check.", path));
    return;
  }
  if (!Process::LaunchProcess(path.c_str(), BuildReplacementArguments().c_str(), nullptr, nullptr)) {
    objects.log.AddLine(FormatLocalized("Failed to launch replacement installer from '%s'.", path));
  }
}

// The downloaded replacement is stored: it takes over, or the check's error page is asked for. `data`
// is the run's ProcessObjects.
void OnReplacementReady(void* data) {
  const ProcessObjects& objects = *static_cast<const ProcessObjects*>(data);
  if (CheckLocalReplacementAtStartup(objects)) {
    QuitInstaller();
    return;
  }
  objects.conditions.Set("DownloadingNewInstallerFailed", true);
  IgnoreStatus(GetFlowPages().LoadPage("InstallerCheckingError.xml"),
               "the error page is shown as the checks end; there is nothing after it");
}

// --- Shutdown -------------------------------------------------------------------------------------------

int ExitStatusOfRun(bool started, RunOutcome outcome) {
  const bool passed = outcome == RunOutcome::Installed || outcome == RunOutcome::Checked;
  if (started && passed && !GetMessageLogStatus().IsError()) return InstalledExitStatus;
  if (!stopReason.empty()) {
    if (stopReason != saidStopReason) std::fprintf(stderr, "installer: %s\n", stopReason.c_str());
  } else if (started && outcome == RunOutcome::Left && !GetMessageLogStatus().IsError()) {
    std::fprintf(stderr, "installer: left before installing; nothing was installed\n");
    return LeftExitStatus;
  } else if (started) {
    // The box that stopped the install named the reason; without one, the outcome is all there is.
    const std::string reason = GetFirstErrorShown().GetMessage();
    std::fprintf(stderr, "installer: the install %s%s%s\n",
                 outcome == RunOutcome::Cancelled ? "was cancelled" : "failed", reason.empty() ? "" : ": ",
                 reason.c_str());
  }
  return FailedExitStatus;
}

// The progress display of a run without pages (the headless form on standard error), connected for the
// run and taken away before it is destroyed. A front end that installed a display of its own keeps it.
class RunProgressDisplay {
 public:
  RunProgressDisplay() {
    if (!HasProgressDisplay()) {
      headless_.emplace();
      SetProgressDisplay(&*headless_);
    }
    ConnectProgressDisplay();
  }
  ~RunProgressDisplay() {
    if (headless_) SetProgressDisplay(nullptr);
  }
  RunProgressDisplay(const RunProgressDisplay&) = delete;
  RunProgressDisplay& operator=(const RunProgressDisplay&) = delete;
  // Ends the line drawn in place, before the run's closing words.
  void Finish() { GetProgressDisplay().Finish(); }

 private:
  std::optional<HeadlessProgressDisplay> headless_;
};

// The installer's sounds for the flows.
class InstallerSounds : public FlowSounds {
 public:
  InstallerStatus Play(const std::string& name, int volume) override { return PlayInstallerSound(name, false, volume); }
};

// The audio device of the run: the sound card through SDL2 when somebody may listen and one opens, else
// the silent device; none or the silent one when the setting INSTALLER_AUDIO says "none" or "silent".
// Installed for the run with the flows' sounds and taken away before it is destroyed.
class RunAudio {
 public:
  RunAudio() {
    const char* setting = std::getenv("INSTALLER_AUDIO");
    const std::string chosen = setting != nullptr ? setting : "";
    // The card opens beside the rest of the start-up: its driver may look for cards for a while.
    const auto open = [] {
      std::string reason;
      return Audio::MakeSdlAudioDevice(&reason);
    };
    if (chosen != "none" && chosen != "silent" && !IsUnattended())
      device_ = Audio::OpenAudioDeviceInBackground(open, std::chrono::seconds(3));
    if (device_ == nullptr && chosen != "none") device_ = Audio::MakeSilentAudioDevice();
    Audio::SetAudioDevice(device_.get());
    InitSound();
    SetFlowSounds(&sounds_);
  }
  ~RunAudio() {
    // Shutdown has stopped every sound by now; this also covers a run that ended before it.
    StopAllSounds();
    ReleaseSoundCaches();
    SetFlowSounds(nullptr);
    Audio::SetAudioDevice(nullptr);
    InitSound();
  }
  RunAudio(const RunAudio&) = delete;
  RunAudio& operator=(const RunAudio&) = delete;

 private:
  std::unique_ptr<Audio::AudioDevice> device_;
  InstallerSounds sounds_;
};

// --- Stop requests -------------------------------------------------------------------------------------

constexpr char StoppedReason[] = "the installer was asked to stop";

// A stop request is a cancel: an install that runs stops at its next check, is undone, and its end
// quits the installer; without one the installer closes. `data` is the run's ProcessObjects.
void CloseUnlessInstalling(void* data) {
  const ProcessObjects& objects = *static_cast<const ProcessObjects*>(data);
  if (!objects.engine.IsInstallRunning()) {
    stopReason = StoppedReason;
    objects.window.RunClosingSteps();
  }
}

// The run's objects while they (the engine, the window backend, the UI thread's queue) are there for a
// stop request to act on, else null; the lock keeps a request from acting while they come or go.
std::mutex stopRequestLock;
const ProcessObjects* stopRequestObjects = nullptr;

// On the watch's thread. Before the window exists, the run looks at the request once it has made it.
// Every dialog open or yet to open answers as if closed, so no box holds the run up: one before the
// window ends the start-up, one during an install lets the cancel through.
void OnStopRequest() {
  const std::lock_guard<std::mutex> guard(stopRequestLock);
  if (stopRequestObjects == nullptr) return;  // IsStopRequested holds it for when they are
  stopRequestObjects->engine.RequestCancel();
  Window::GetWindowBackend().StopModalLoops();
  CallOnUIThread(&CloseUnlessInstalling, const_cast<ProcessObjects*>(stopRequestObjects), false);
}

// Stop requests are watched from the first moment of the run, so one that comes before anything is made
// ends the run in its own way rather than killing it half-way; they act as the system's own again after
// it. Until Act, a request is only marked; from Act until Rest it acts, one marked before included.
class StopRequestWatch {
 public:
  StopRequestWatch() { Process::WatchStopRequests(&OnStopRequest); }
  ~StopRequestWatch() {
    Rest();
    Process::EndStopRequestWatch();
  }
  StopRequestWatch(const StopRequestWatch&) = delete;
  StopRequestWatch& operator=(const StopRequestWatch&) = delete;

  // Requests act on `objects`, which outlive the Rest. REQUIRES: the window backend is set.
  void Act(const ProcessObjects& objects) {
    {
      const std::lock_guard<std::mutex> guard(stopRequestLock);
      stopRequestObjects = &objects;
    }
    if (Process::IsStopRequested()) OnStopRequest();
  }
  void Rest() {
    const std::lock_guard<std::mutex> guard(stopRequestLock);
    stopRequestObjects = nullptr;
  }
};
void ReportShownError(const std::string& message) { GetUsageReport().ReportError(message); }

}  // namespace

void SetInstallFlowStarter(InstallFlowStarter starter) { installFlowStarter = starter; }

// A folder left over stays until the next run; what could not be scheduled is in the installation log.
void ScheduleLeftOverBootstrapFolders(InstallLog& log, std::string programFolder) {
  if (programFolder.find(BootstrapMarker) == std::string::npos) return;
  while (!programFolder.empty() && IsSeparator(programFolder.back())) programFolder.pop_back();
  const std::size_t cut = programFolder.find_last_of("\\/");
  if (cut == std::string::npos) return;
  BootstrapWalk walk{programFolder.substr(0, cut + 1), programFolder, log};
  Kestrune::Debug::IgnoreFailure(File::Enumerate(walk.parent.c_str(), &walk, ScheduleLeftOverBootstrapEntry, false),
                                 "a folder that cannot be read shows no left-over folder");
}

bool TryLocalReplacement(const SymbolTable& productDefs, InstallLog& log) {
  const std::string productCode = GetReplacementProductCode();
  if (productCode.empty()) return false;
  const std::string path = GetLocalReplacementPath(productDefs, productCode);
  Version::VersionNumber version;
  if (path.empty() || !Version::TryGetExecutableVersion(path.c_str(), &version)) {
    log.AddLine("No local replacement installer.");
    return false;
  }
  log.AddLine(FormatLocalized("Launching replacement installer version '%s' at '%s'.", version.ToString(), path));
  return true;
}

bool CheckLocalReplacementAtStartup(const ProcessObjects& objects) {
  if (!TryLocalReplacement(objects.productDefs, objects.log)) return false;
  replacementMarkedForLaunch = true;
  stopReason = "a newer installer takes over";
  return true;
}

namespace {

// One run of the start-up sequence: each step is a function, in the order the steps run, and a step
// that returns false has shown why (where there is something to show) and ends the start-up. What the
// run holds between its steps (the tome table, the installer data archive and its name) is released
// when it ends; the archive is closed then at the latest.
class StartupRun {
 public:
  explicit StartupRun(const ProcessObjects& objects) : objects_(objects), symbols_(objects.symbols) {}
  StartupRun(const StartupRun&) = delete;
  StartupRun& operator=(const StartupRun&) = delete;

  // True when the window may be shown.
  bool Run();

 private:
  void ReportInitStage();
  bool RecoverCommitsLeftUnfinished();
  void SetBasePaths();
  void DefineDeprecatedArchiveSymbols();
  void StartTestUI();
  void LocateInstaller();
  bool SetUpStreamingBeside();
  void BuildTomeTable();
  bool OpenInstallerData();
  bool LoadProductDefinitions();
  bool LoadLocalization();
  bool LoadProductVariant();
  bool LoadProductData();
  bool IsOnlyInstance();
  void StartReplacementCheck();
  void DefineProductSymbols();
  bool UnpackUIData();
  bool LoadPageTexts();
  void SetLanguageConditions();
  bool LoadPageMetrics();
  bool CheckInstalledGame();
  bool SetAutomaticInstallPath();
  void ReportStartOfRun();

  // Loads a table of the installer data archive (see LoadTable).
  InstallerStatus LoadTable(SymbolTable& table, const char* root, bool clearFirst, const char* externalFile,
                            const char* archiveName, bool optional, std::span<const std::string_view> knownNames = {});
  bool StopsStartup(const InstallerStatus& status) const {
    return Installer::StopsStartup(objects_.installerLocalization, status);
  }
  void ShowLocalizedBox(const InstallerStatusList& statuses) const {
    Installer::ShowLocalizedBox(objects_.installerLocalization, statuses);
  }

  const ProcessObjects& objects_;
  SymbolTable& symbols_;
  bool streamingBeside_ = false;
  InstallerTomeSymbolTable tomeTable_;
  VDAArchive archive_;
  std::string archiveName_;
};

bool StartupRun::Run() {
  ReportInitStage();
  if (!RecoverCommitsLeftUnfinished()) return false;
  SetBasePaths();
  DefineDeprecatedArchiveSymbols();
  StartTestUI();
  LocateInstaller();
  if (!SetUpStreamingBeside()) return false;
  BuildTomeTable();
  if (!OpenInstallerData()) return false;
  if (!LoadProductDefinitions()) return false;
  if (!LoadLocalization()) return false;
  if (!LoadProductVariant()) return false;
  if (!LoadProductData()) return false;
  if (!HasEnoughSpaceForUIData(objects_)) return false;
  if (!IsOnlyInstance()) return false;
  if (CheckLocalReplacementAtStartup(objects_)) return false;
  StartReplacementCheck();
  DefineProductSymbols();
  if (!UnpackUIData()) return false;
  if (!SetSystemConditions(objects_)) return false;
  if (!LoadPageTexts()) return false;
  SetLanguageConditions();
  if (!LoadPageMetrics()) return false;
  if (StopsStartup(LoadFirstPage())) return false;
  // An opted-out run installs nothing by itself: the pages drive everything.
  if (GetCommandLineOption(CommandLineOption::OptOut)[0] != '\0') return true;
  if (!CheckInstalledGame()) return false;
  if (!SetAutomaticInstallPath()) return false;
  ReportStartOfRun();
  return true;
}

void StartupRun::ReportInitStage() {
  GetUsageReport().ReportInstallResult(false, true);
  GetUsageReport().ReportInitStage();
  // From here every error list the run shows is also reported.
  SetErrorReporter(&ReportShownError);
  Version::UseWebVersionService();
  RegisterOggSoundPlayer();
}

// Before anything can touch an install; each journal's claim keeps this away from a commit under way.
// Then what killed runs left of their temporary data goes; this run's own folder is made here.
bool StartupRun::RecoverCommitsLeftUnfinished() {
  const InstallerStatus recovered = RecoverInterruptedCommits();
  if (recovered.IsError()) {
    ShowPlainBox(recovered);
    return false;
  }
  RemoveEndedInstallerTempFolders();
  return true;
}

void StartupRun::SetBasePaths() {
  Kestrune::Debug::IgnoreFailure(File::SetWorkingDirectory("C:\\"),
                                 "paths the installer uses are absolute; the working folder is only a default");
  // While this is the only thread: the layer passes everything below until streaming is switched on.
  Streaming::PushStreamingFileLayer();
  Kestrune::Debug::IgnoreFailure(TFileSetBasePath("C:\\"), "a path of three characters always fits");
}

void StartupRun::DefineDeprecatedArchiveSymbols() {
  symbols_.Define("BootstrapArchive", "<bootstrap archive is deprecated -- use internal archive>");
  symbols_.Define("SiblingArchive", "<sibling archive is deprecated -- use internal archive>");
}

void StartupRun::StartTestUI() {
  if (!IsCommandLineOptionGiven(CommandLineOption::TestUI)) return;
  objects_.state.Counters().SetTestUI(true);
  LoadTestUIConfig(
      {[](const std::string& page) {
         IgnoreStatus(GetFlowPages().LoadPage(page), "a test run of the pages shows what loads");
       },
       [] { IgnoreStatus(ShowEula(false), "a test run of the pages shows the licence as far as it goes"); },
       [] { ChooseInstallLocation(false); }, &objects_.conditions});
}

// The program folder, the program the archives are looked for beside (`path`, when it names something
// that exists), the folder they are looked for in (`tomes`, else that program's folder), and the
// folders earlier bootstrap copies left.
void StartupRun::LocateInstaller() {
  const std::string program = ProgramPath();
  SetBootstrapFolder(GetPathDirectory(program));
  ScheduleLeftOverBootstrapFolders(objects_.log, program.substr(0, program.find_last_of("\\/") + 1));
  const char* pathOption = GetCommandLineOption(CommandLineOption::Path);
  SetBootstrapExe(pathOption[0] != '\0' && File::GetTypeOfPath(pathOption) != 0 ? pathOption : program.c_str());
  const char* tomes = GetCommandLineOption(CommandLineOption::Tomes);
  SetBootstrapPath(tomes[0] != '\0' ? std::string(tomes) : GetPathDirectory(GetBootstrapExe()));
}

// Streaming is set up now when its manifest lies beside the installer data; otherwise the replacement
// check may set it up later.
bool StartupRun::SetUpStreamingBeside() {
  streamingBeside_ = IsFile(std::string(GetBootstrapPath()) + StreamingManifestName);
  SetStreamingInstall(streamingBeside_);
  if (!streamingBeside_) return true;
  const InstallerStatus streaming = SetUpStreaming(objects_.productData);
  if (!streaming.IsError()) return true;
  ShowPlainBox(streaming);
  return false;
}

void StartupRun::BuildTomeTable() {
  tomeTable_.Define("BootstrapEXE", GetBootstrapExe());
  tomeTable_.Define("BootstrapPath", GetBootstrapPath());
  const std::string exe = GetBootstrapExe();
  symbols_.Define("BootstrapEXE", exe.substr(exe.find_last_of("\\/") + 1));
  FindInstallationDiscs(tomeTable_);
}

bool StartupRun::OpenInstallerData() {
  const InstallerStatus refusal = FindInstallerDataArchive(archive_, archiveName_, tomeTable_);
  if (archive_.GetHandle() != nullptr) return true;
  if (refusal.IsError()) {
    ShowPlainBox(refusal);
    return false;
  }
  // With streaming, what the server did wrong is the cause; nothing wrong it sent was kept.
  const std::string problem = Streaming::GetFetchProblem();
  const std::string text = problem.empty()
                               ? std::string("No installer data could be found.")
                               : "No installer data could be downloaded: " + problem + ". Please try again later.";
  ShowPlainBox(ErrorStatusWithDetailFromText(
      (text + " If this problem persists, please contact Kestrune Technical Support.").c_str(),
      StatusDetail(StatusCodeMediaReadError, archiveName_.c_str())));
  return false;
}

// A streamed product may carry newer product definitions beside its manifest.
bool StartupRun::LoadProductDefinitions() {
  InstallerStatus status;
  const std::string diskProductDefs = std::string(GetBootstrapPath()) + "ProductDefs.xml";
  if (Streaming::IsStreamingEnabled()) {
    status = LoadTable(objects_.productDefs, "product_defs", true, diskProductDefs.c_str(), nullptr, false);
  }
  if (!Streaming::IsStreamingEnabled() || status.GetLevel() > StatusInformation) {
    status = LoadTable(objects_.productDefs, "product_defs", true, nullptr, "ProductDefs.xml", false);
  }
  LoadLocaleList(objects_.productDefs, objects_.state);
  if (status.GetLevel() <= StatusInformation) return true;
  ShowPlainBox(ErrorStatusFromText("The file \"ProductDefs.xml\" could not be loaded."));
  return !status.IsError();
}

bool StartupRun::LoadLocalization() {
  // A product's table may hold only the texts it changes: the others are the installer's own.
  objects_.installerLocalization.SetBuiltInTexts(true);
  const InstallerStatus status =
      LoadTable(objects_.installerLocalization, "localization", true,
                GetCommandLineOption(CommandLineOption::ExternalLocalizationXml), "Localization.xml", false);
  if (status.GetLevel() <= StatusInformation) return true;
  // The parser's message names the place of the problem; the messages themselves are not loaded.
  ShowPlainBox(
      status.IsError()
          ? ErrorStatusFromText(("The file \"Localization.xml\" could not be loaded. " + status.GetMessage()).c_str())
          : status);
  return !status.IsError();
}

InstallerStatus StartupRun::LoadTable(SymbolTable& table, const char* root, bool clearFirst, const char* externalFile,
                                      const char* archiveName, bool optional,
                                      std::span<const std::string_view> knownNames) {
  return Installer::LoadTable(table, root, clearFirst, archive_, objects_.state.Counters().IsTestUI(), externalFile,
                              archiveName, optional, knownNames);
}

// Shows a product table's status worse than information: a file that could not be read is headed so; a
// warning (a key given twice) tells its own place. False when the status stops the start-up.
bool ContinuesAfterProductTable(const LocalizationTable& texts, const char* file, const InstallerStatus& status) {
  if (status.GetLevel() <= StatusInformation) return true;
  if (status.IsError()) {
    ShowLocalizedBox(texts, {LogStatus(FormatLocalized("{ErrorReading%s}", file)), status});
    return false;
  }
  ShowLocalizedBox(texts, {status});
  return true;
}

bool StartupRun::LoadProductVariant() {
  return ContinuesAfterProductTable(objects_.installerLocalization, "ProductVariant.xml",
                                    LoadTable(objects_.productData, "product_data", true,
                                              GetCommandLineOption(CommandLineOption::ExternalProductVariantXml),
                                              "ProductVariant.xml", true, ProductDataKeys));
}

// The install path and the uninstall data folder are read from the product data whether or not all of
// it loaded.
bool StartupRun::LoadProductData() {
  const InstallerStatus status = LoadTable(objects_.productData, "product_data", false,
                                           GetCommandLineOption(CommandLineOption::ExternalProductDataXml),
                                           "ProductData.xml", false, ProductDataKeys);
  objects_.state.Paths().SetInstallPath(GetInstallLocation());
  objects_.state.Paths().SetUninstallDataFolder(GetUninstallDataFolder());
  return ContinuesAfterProductTable(objects_.installerLocalization, "ProductData.xml", status);
}

// Another instance has its window brought to the front instead.
bool StartupRun::IsOnlyInstance() {
  if (!IsAnotherInstanceRunning()) return true;
  stopReason = "another installer of this product is running";
  return false;
}

// The check of a downloadable replacement runs beside the UI thread; it sets up streaming itself when
// start-up did not.
void StartupRun::StartReplacementCheck() {
  std::function<bool()> initStreaming;
  const InstallerProductData& productData = objects_.productData;
  if (!streamingBeside_) initStreaming = [&productData] { return !SetUpStreaming(productData).IsError(); };
  Kestrune::Installer::StartReplacementCheck(
      {initStreaming, [](std::string_view page) { GetFlowPages().RequestPage(page); },
       [this] { return CallOnUIThread(&OnReplacementReady, const_cast<ProcessObjects*>(&objects_), false); }});
}

void StartupRun::DefineProductSymbols() {
  SetDefenderProtectionUpdated(UpdateDefenderProtection(false));
  symbols_.Define("InternalArchive", archiveName_);
  const InstallerProductData& product = objects_.productData;
  if (product.Has("ProductLocaleCode")) symbols_.Define("ProductLocaleCode", product.Expand("{ProductLocaleCode}"));
  if (objects_.productDefs.Has("ProductCode")) {
    symbols_.Define("ProductCode", objects_.productDefs.Expand("{ProductCode}"));
  }
  if (product.Has("OriginalInstallPathRegistryKey")) {
    const std::string original = ReadPathFromRegistry(product.Expand("{OriginalInstallPathRegistryKey}"), 4);
    if (!original.empty()) symbols_.Define("OriginalInstallPath", original);
  }
  if (product.Has("AutostartInstall")) SetAutostartInstall(true);
}

// Any status worse than information stops the start-up here, a warning too.
bool StartupRun::UnpackUIData() {
  const InstallerStatus status = UnpackDataItem("Unpack", DataArchiveKind::PreloadUI, 0);
  if (status.GetLevel() <= StatusInformation) return true;
  // The folder is named only when it is the cause: a damaged file of the data says so itself.
  InstallerStatusList shown{status};
  if (status.GetCode() == StatusCodeFolderNotCreated) {
    const std::string format =
        LocalizedFormat(objects_.installerLocalization, "CouldntCreateFolder%s", "The folder %s could not be made.");
    shown.insert(shown.begin(), LogStatus(FormatLocalized(format.c_str(), GetInstallerTempFolderParent())));
  }
  ShowLocalizedBox(shown);
  return false;
}

bool StartupRun::LoadPageTexts() {
  return !StopsStartup(
             LoadTable(objects_.pageLocalization, "localization", true, nullptr, "PageLocalization.xml", true)) &&
         !StopsStartup(LoadTable(objects_.pageLocalization, "product_data", false,
                                 GetCommandLineOption(CommandLineOption::ExternalProductDataXml), "ProductData.xml",
                                 false));
}

void StartupRun::SetLanguageConditions() {
  Conditions& conditions = objects_.conditions;
  const std::string language = objects_.pageLocalization.Expand("{LanguageCode}");
  conditions.Set(language, true);
  SetTextLanguage(language);
  conditions.Set(objects_.productData.Expand("{ProductLocaleCode}"), true);
}

bool StartupRun::LoadPageMetrics() {
  return !StopsStartup(LoadTable(objects_.pageVisuals, "metrics", true, nullptr, "PageVisuals.xml", true));
}

bool StartupRun::CheckInstalledGame() {
  const InstallerStatus installed = CheckInstalledVersion();
  IgnoreStatus(archive_.Close(), "the archive was only read");
  // A cancel (the game folder was not given) has been answered already; it ends the run silently.
  if (installed.GetLevel() == StatusCancelled) {
    stopReason = "the installed game was not located";
    return false;
  }
  return !StopsStartup(installed);
}

// The destination option, then the installed game's folder for an autopilot or autostart install,
// which wins when both are there.
bool StartupRun::SetAutomaticInstallPath() {
  const char* destination = GetCommandLineOption(CommandLineOption::Destination);
  if (destination[0] != '\0') SetStartupInstallPath(WithTrailingBackslash(std::string(destination)).c_str());
  const InstallerProductData& product = objects_.productData;
  const bool hasOriginal = symbols_.Has("OriginalInstallPath");
  if (product.Has("AutopilotInstall") && !hasOriginal) {
    ShowLocalizedBox({ErrorStatusWithDetailFromText(FormatLocalized("{DunmarrowhollowNotInstalled}").c_str(), {})});
    return false;
  }
  if ((product.Has("AutopilotInstall") || product.Has("AutostartInstall")) && hasOriginal) {
    SetStartupInstallPath(WithTrailingBackslash(symbols_.Expand("{OriginalInstallPath}")).c_str());
  }
  return true;
}

void StartupRun::ReportStartOfRun() {
  if (!Streaming::IsStreamingEnabled()) return;
  Version::VersionNumber version;
  const bool known = Version::GetExecutableVersion(ProgramPath().c_str(), &version);
  GetUsageReport().ReportStartOfRun(GetProductTypeCode(), known ? std::to_string(version.Part(3)) : std::string(),
                                    objects_.productDefs.Expand("{LocCode}"));
}

}  // namespace

bool RunStartup(const ProcessObjects& objects) {
  // Asked to stop before it began: nothing is made, nothing looked at.
  if (Process::IsStopRequested()) {
    stopReason = StoppedReason;
    return false;
  }
  StartupRun run(objects);
  return run.Run();
}

void KickOff(const LocalizationTable& texts) {
  const bool optOut = GetCommandLineOption(CommandLineOption::OptOut)[0] != '\0';
  const char* conditions = GetCommandLineOption(CommandLineOption::Conditions);
  const bool automatic = !optOut && (GetStartupInstallPath()[0] != '\0' || IsAutostartInstall());
  if (automatic && installFlowStarter != nullptr) {
    installFlowStarter(GetStartupInstallPath()[0] != '\0' ? GetStartupInstallPath() : nullptr, conditions);
    return;
  }
  // An unattended run has nobody to drive the pages: without an install to start it can only end.
  if (IsUnattended()) {
    stopReason = optOut      ? "--optout starts no install, and an unattended run has nothing else to do"
                 : automatic ? "the install flow is not part of this installer"
                             : "an unattended run needs --destination or an automatic install";
    ShowResultBox(ErrorStatus(stopReason), UnableToStartUpTitle(texts), FormatLocalized("{OK}").c_str(), nullptr, 1);
    QuitInstaller();
  }
}

bool IsLaunchOnShutdownArmed(const InstallerState& state) { return state.Launch().IsLaunchArmed(); }

void LaunchArmedProgram(const InstallerState& state, const LaunchWait& wait) {
  if (!state.Launch().IsLaunchArmed()) return;
  const std::string path = state.Launch().GetLaunchPath();
  // The launched program may use the network; whether the firewall lets it through does not stop it.
  WindowsFirewall firewall;
  bool listed = false;
  bool enabled = false;
  if (firewall.Connect()) firewall.SetApplicationAuthorization(&listed, &enabled, path, "Kestrune Launcher", true);
  // A patcher still replacing the program runs as its ".patch" twin: the launch waits for it however
  // long it takes. Only a request to stop the installer gives the launch up.
  const std::string twin = state.Launch().GetLaunchBusyCheckPath();
  if (Process::IsProcessRunning(twin.c_str())) {
    std::fprintf(stderr, "installer: waiting for %s to end before starting %s\n", twin.c_str(), path.c_str());
  }
  while (Process::IsProcessRunning(twin.c_str())) {
    if (Process::IsStopRequested()) {
      std::fprintf(stderr, "installer: stopped while %s still runs; %s is not started\n", twin.c_str(), path.c_str());
      return;
    }
    Thread::Sleep(wait.pollMilliseconds);
  }
  if (!Process::LaunchProcess(path.c_str(), GetPassthroughParams().c_str(), nullptr, nullptr)) {
    ShowResultBox(ErrorStatus(FormatLocalized("{CouldntOpenFile%s}", path)), FormatLocalized("{UnableToLoadData}"),
                  FormatLocalized("{OK}").c_str(), nullptr, 1);
  }
}

void ShutdownInstaller(const ProcessObjects& objects, const LaunchWait& wait) {
  if (shutDown) return;
  shutDown = true;
  // Before any state the replacement check shares is reset.
  CancelReplacementCheck();
  if (WasDefenderProtectionUpdated()) UpdateDefenderProtection(true);
  Debug::SetErrorRecording(false);
  MuteAllSounds();
  objects.engine.Shutdown();
  // Before the launch: the launched program finds the archives and files streaming held released.
  Streaming::ShutdownStreaming();
  RemoveTrayIcon();
  LaunchArmedProgram(objects.state, wait);
  if (replacementMarkedForLaunch) LaunchReplacement(objects);
  GetFlowPages().ReleasePages();
  StopAllSounds();
  ReleaseSoundCaches();
  ReleaseFontCache();
  ReleaseInstallerIcons();
  ReleaseImageCache();
  ReleaseFileDataCache();
  // The licence page's unpack writes into the temporary data folder: it ends first (after its file
  // under way, once a stop was asked for), so nothing it writes is left behind.
  while (objects.engine.GetUnpackState() == Unpacking) Thread::Sleep(1);
  // The temporary data folder is this run's own (a new folder made for it), so it goes whole; nothing
  // else that merely carries a temporary name is touched.
  RemoveInstallerTempFolder();
  // While the web client still runs.
  GetUsageReport().ReportShutdown();
  // Last: a request still running could otherwise complete into objects already torn down.
  URL::ShutdownWebClient();
  ReleaseInstanceLock();
  if (IsNonDestructiveRun()) RemoveLockFoldersThisRunMade();
}

// The window system of the run: a real window when a display is there and somebody may use it, the
// headless one for unattended runs. Without a display, the reason the run cannot go on past start-up.
std::string ChooseWindowBackend(std::unique_ptr<Window::WindowBackend>* backend) {
  if (IsUnattended()) return {};
  std::string reason;
  *backend = Window::MakeSdlWindowBackend(&reason);
  if (*backend == nullptr) {
    return "the installer needs a display to show its window (" + reason + "), or --errors=FILE to run unattended";
  }
  Window::SetWindowBackend(backend->get());
  return {};
}

// With a display, a refused command line is told in a box as well as on standard error: a person who
// started the installer from a launcher sees no standard error. The installer data is not read for it, so
// the box has the fixed English words.
void ShowRefusedCommandLine(const ProcessObjects& objects, StopRequestWatch& stopRequests, const std::string& message) {
  std::unique_ptr<Window::WindowBackend> windowBackend;
  if (!ChooseWindowBackend(&windowBackend).empty() || windowBackend == nullptr) return;
  {
    const DiscPromptObjects discObjects{objects.installerLocalization, objects.productData, objects.log, objects.state};
    DialogSeams dialogs(discObjects, objects.state.Counters());
    stopRequests.Act(objects);
    ShowStatusMessages({ErrorStatusFromText(message.c_str())}, PlainTitle, PlainButton, nullptr, 1);
    stopRequests.Rest();
  }
  Window::SetWindowBackend(nullptr);
}

// The prefix holds drive C: and the registry hives. A file standing where it or a folder above it must
// be would be told later as some folder of the prefix that cannot be written: it is told as what it is.
// Empty when the prefix can be used.
std::string PrefixInTheWay() {
  std::string prefix;
  if (!System::GetInstallerPrefix(prefix)) return {};
  for (std::string at = prefix; !at.empty() && at != "/"; at = at.substr(0, std::max<std::size_t>(at.rfind('/'), 1))) {
    const std::uint32_t type = File::GetType(at.c_str());
    if (type == File::FileTypeMissing) continue;
    if (type == File::FileTypeDirectory) return {};
    return "installer: the installer's prefix " + prefix +
           (at == prefix ? " is a file, not a folder" : " cannot be made: " + at + " is a file") +
           "; move the file away or set INSTALLER_PREFIX to a folder";
  }
  return {};
}

int RunInstaller(int count, const char* const* arguments) {
  StopRequestWatch stopRequests;
  // The start-up changes the working directory, and every path under the prefix must keep its place.
  if (!System::MakeInstallerPrefixAbsolute()) {
    std::fprintf(stderr, "installer: the INSTALLER_PREFIX setting cannot be made an absolute folder\n");
    return FailedExitStatus;
  }
  if (const std::string inTheWay = PrefixInTheWay(); !inTheWay.empty()) {
    std::fprintf(stderr, "%s\n", inTheWay.c_str());
    return FailedExitStatus;
  }
  const ProcessObjects& objects = MakeProcessObjects();
  const CommandLineParse parse = CheckDestination(ParseCommandLine(count, arguments));
  if (!parse.accepted) {
    const std::string usage = UsageText(count > 0 && arguments[0] != nullptr ? arguments[0] : "installer");
    if (parse.helpAsked) {
      std::fputs(usage.c_str(), stdout);
    } else {
      std::fprintf(stderr, "%s\n%s", parse.message.c_str(), usage.c_str());
      ShowRefusedCommandLine(objects, stopRequests, parse.message);
    }
    return parse.exitStatus;
  }
  // A run that could not log its boxes would end failed after installing: it is refused untouched.
  const InstallerStatus messageLog = CheckMessageLogWritable();
  if (messageLog.IsError()) {
    std::fprintf(stderr, "installer: the errors file \"%s\" cannot be written: %s\n",
                 GetCommandLineOption(CommandLineOption::Errors), messageLog.GetMessage().c_str());
    return CommandLineRefusedExitStatus;
  }
  std::unique_ptr<Window::WindowBackend> windowBackend;
  const std::string noDisplay = ChooseWindowBackend(&windowBackend);
  boxesInWindow = windowBackend != nullptr;
  // Unattended runs answer every dialog with its preset before one would open. Without a display the
  // start-up still runs, its boxes on standard error, so a reason to stop there is the one told.
  const DiscPromptObjects discObjects{objects.installerLocalization, objects.productData, objects.log, objects.state};
  std::optional<DialogSeams> dialogs;
  if (boxesInWindow) dialogs.emplace(discObjects, objects.state.Counters());
  RunProgressDisplay progress;
  RunAudio audio;
  stopRequests.Act(objects);
  bool started = RunStartup(objects);
  if (started && !noDisplay.empty()) {
    started = false;
    stopReason = noDisplay;
  }
  if (started && dialogs) dialogs->UseProgressDialog(objects.productData);
  RunOutcome outcome = RunOutcome::Failed;
  if (started) {
    if (objects.window.CreateMainWindow()) {
      if (Process::IsStopRequested()) {
        CloseUnlessInstalling(const_cast<ProcessObjects*>(&objects));
      } else {
        KickOff(objects.installerLocalization);
      }
      RunMessageLoop();
      outcome = objects.engine.GetFinalOutcome();
      objects.engine.ResetRunState();
    } else {
      started = false;
      stopReason = "the main window could not be made";
    }
  }
  ShutdownInstaller(objects);
  progress.Finish();
  CloseTestUI();
  dialogs.reset();
  stopRequests.Rest();
  Window::SetWindowBackend(nullptr);
  return ExitStatusOfRun(started, outcome);
}

}  // namespace Kestrune::Installer
