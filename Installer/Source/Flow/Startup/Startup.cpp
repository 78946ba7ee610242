// The run from the first line to the last, and the start-up sequence as its list of steps (each step in the
// file of its phase, StartupSteps.h): the usage report's hooks, the progress display, the audio device,
// shutdown and the exit status.
#include "Installer/Source/Flow/Startup/Startup.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "Installer/Source/Engine/FileList/InstallContext/InstallStateContext.h"
#include "Installer/Source/Engine/InstallerData/InstallerDataFiles.h"
#include "Installer/Source/Engine/InstallerEngine/InstallerEngine.h"
#include "Installer/Source/Engine/Progress/HeadlessProgressDisplay.h"
#include "Installer/Source/Engine/VersionService/VersionService.h"
#include "Installer/Source/Flow/DialogSeams/DialogSeams.h"
#include "Installer/Source/Flow/InstallFlow/FileListLoad.h"
#include "Installer/Source/Flow/InstallFlow/FlowSeams.h"
#include "Installer/Source/Flow/PageWalkthrough/PageWalkthrough.h"
#include "Installer/Source/Flow/ReplacementDownload/ReplacementDownload.h"
#include "Installer/Source/Flow/Startup/StartupSteps.h"
#include "Installer/Source/Foundation/App/StartupValues.h"
#include "Installer/Source/Foundation/Conditions/Conditions.h"
#include "Installer/Source/Foundation/DataFolders/DataFolders.h"
#include "Installer/Source/Foundation/MessageLog/MessageLog.h"
#include "Installer/Source/Foundation/OperatingSystem/OperatingSystem.h"
#include "Installer/Source/Product/ExecutableVersion/ExecutableVersion.h"
#include "Installer/Source/Product/UsageReport/UsageReport.h"
#include "Installer/Source/Window/Fonts/Fonts.h"
#include "Installer/Source/Window/InstallerIcons/InstallerIcons.h"
#include "Installer/Source/Window/MainWindow/InstallerWindow.h"
#include "Installer/Source/Window/Pictures/ImageCache.h"
#include "Installer/Source/Window/ResourceCache/ResourceCache.h"
#include "Installer/Source/Window/Sound/Sound.h"
#include "Installer/Source/Window/TrayNotice/TrayNotice.h"
#include "Source/Packages/storage/StreamingStorage.h"
#include "Source/Packages/streaming/StreamingLayer/StreamingStartup.h"
#include "Source/Packages/streaming/Web/DownloadURL.h"
#include "Source/System/Audio/AudioDevice.h"
#include "Source/System/Debug/ErrorRecord.h"
#include "Source/System/Process/Process.h"
#include "Source/System/Thread/Thread.h"
#include "Source/System/Time/SystemInfo.h"
#include "Source/System/Window/WindowBackend.h"

namespace Kestrune::Installer::StartupSteps {

std::string stopReason;
std::string saidStopReason;
bool boxesInWindow = false;
bool replacementMarkedForLaunch = false;

namespace {

void ReportShownError(const std::string& message) { GetUsageReport().ReportError(message); }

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
  explicit RunProgressDisplay(const ProcessObjects& objects) : slot_(objects.engine.DisplaySlot()) {
    if (!slot_.IsSet()) {
      headless_.emplace(objects.installerLocalization);
      slot_.Set(&*headless_);
    }
    ConnectProgressDisplay(objects.progressRanges, objects.state, slot_);
  }
  ~RunProgressDisplay() {
    if (headless_) slot_.Set(nullptr);
  }
  RunProgressDisplay(const RunProgressDisplay&) = delete;
  RunProgressDisplay& operator=(const RunProgressDisplay&) = delete;
  // Ends the line drawn in place, before the run's closing words.
  void Finish() { slot_.Get().Finish(); }

 private:
  ProgressDisplaySlot& slot_;
  std::optional<HeadlessProgressDisplay> headless_;
};

// The installer's sounds for the flows.
class InstallerSounds : public FlowSounds {
 public:
  explicit InstallerSounds(InstallerData& data) : data_(data) {}
  InstallerStatus Play(const std::string& name, int volume) override {
    return PlayInstallerSound(data_, name, false, volume);
  }

 private:
  InstallerData& data_;
};

// The audio device of the run: the sound card through SDL2 when somebody may listen and one opens, else
// the silent device; none or the silent one when the setting INSTALLER_AUDIO says "none" or "silent".
// Installed for the run with the flows' sounds (data files of `data`) and taken away before it is destroyed.
class RunAudio {
 public:
  explicit RunAudio(InstallerData& data) : sounds_(data) {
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

}  // namespace

// The downloaded replacement is stored: it takes over, or the check's error page is asked for. `data`
// is the run's ProcessObjects.
void OnReplacementReady(void* data) {
  const ProcessObjects& objects = *static_cast<const ProcessObjects*>(data);
  if (CheckLocalReplacementAtStartup(objects)) {
    QuitInstaller();
    return;
  }
  objects.conditions.Set("DownloadingNewInstallerFailed", true);
  IgnoreStatus(FlowObjectsOf(objects).pages.LoadPage("InstallerCheckingError.xml"),
               "the error page is shown as the checks end; there is nothing after it");
}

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
  if (StopsStartup(LoadFirstPage(pages_))) return false;
  // An opted-out run installs nothing by itself: the pages drive everything.
  if (GetCommandLineOption(CommandLineOption::OptOut)[0] != '\0') return true;
  if (!CheckInstalledGame()) return false;
  if (!SetAutomaticInstallPath()) return false;
  ReportStartOfRun();
  return true;
}

void StartupRun::ReportInitStage() {
  usage_.ReportInstallResult(false, true);
  usage_.ReportInitStage();
  // From here every error list the run shows is also reported.
  SetErrorReporter(&ReportShownError);
  Version::UseWebVersionService();
  RegisterOggSoundPlayer();
}

void StartupRun::ReportStartOfRun() {
  if (!Streaming::IsStreamingEnabled()) return;
  Version::VersionNumber version;
  const bool known = Version::GetExecutableVersion(ProgramPath().c_str(), &version);
  usage_.ReportStartOfRun(objects_.productData, GetProductTypeCode(objects_.productDefs),
                          known ? std::to_string(version.Part(3)) : std::string(),
                          objects_.productDefs.Expand("{LocCode}"));
}

namespace {

// The whole process (RunInstaller).
int RunProcess(int count, const char* const* arguments) {
  StopRequestWatch stopRequests(Process::GetHostProcessPlatform());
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
  // Every window and box of the run, the first refusal too, shows the icon and draws its texts in the
  // default face of the run's installer data.
  SetIconData(&objects.installerData);
  SetTextData(&objects.installerData);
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
  // The window system chosen stays the run's until its end.
  Window::WindowBackend& backend = Window::GetWindowBackend();
  // Unattended runs answer every dialog with its preset before one would open. Without a display the
  // start-up still runs, its boxes on standard error, so a reason to stop there is the one told.
  const DiscPromptObjects discObjects{objects.installerLocalization, objects.productData,  objects.log, objects.state,
                                      objects.productDefs,           objects.installerData};
  std::optional<DialogSeams> dialogs;
  if (boxesInWindow)
    dialogs.emplace(*windowBackend, objects.engine, discObjects, objects.symbols, objects.state.Counters(),
                    objects.processes, objects.installerData);
  RunProgressDisplay progress(objects);
  RunAudio audio(objects.installerData);
  stopRequests.Act(objects, backend);
  bool started = RunStartup(objects, backend);
  if (started && !noDisplay.empty()) {
    started = false;
    stopReason = noDisplay;
  }
  if (started && dialogs) dialogs->UseProgressDialog(objects.productData);
  RunOutcome outcome = RunOutcome::Failed;
  if (started) {
    if (objects.window.CreateMainWindow({backend, objects.productData, objects.conditions, objects.installerData})) {
      // A window a person sees shows its first page before the start-up's unpack of the UI data.
      if (boxesInWindow)
        objects.window.CallAfterFirstPresent(&UnpackUIDataAfterFirstPicture, const_cast<ProcessObjects*>(&objects));
      if (Process::IsStopRequested(objects.processes)) {
        CloseUnlessInstalling(const_cast<ProcessObjects*>(&objects));
      } else {
        KickOff(FlowObjectsOf(objects), objects.installerLocalization);
      }
      RunMessageLoop(backend);
      outcome = objects.engine.GetFinalOutcome();
      objects.engine.ResetRunState({objects.conditions, objects.progressRanges, objects.conflicts, objects.log});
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

}  // namespace

}  // namespace Kestrune::Installer::StartupSteps

namespace Kestrune::Installer {
namespace {

bool shutDown = false;

}  // namespace

FlowObjects FlowObjectsOf(const ProcessObjects& objects) {
  return {objects.state,
          objects.engine,
          objects.conflicts,
          objects.flowContext,
          objects.log,
          objects.progressRanges,
          objects.symbols,
          objects.productData,
          objects.conditions,
          GetUsageReport(),
          GetFlowPages(objects.locatedPages),
          GetFlowSounds(),
          GetFlowFolderDialogs(),
          GetFlowLicenceDialog(),
          GetFlowDecisions(),
          objects.processes,
          objects.installerData,
          objects.window};
}

bool RunStartup(const ProcessObjects& objects, Window::WindowBackend& backend) {
  // Asked to stop before it began: nothing is made, nothing looked at.
  if (Process::IsStopRequested(objects.processes)) {
    StartupSteps::stopReason = StartupSteps::StoppedReason;
    return false;
  }
  // Each data archive is looked for and checked once a run, however many files come from it.
  objects.installerData.KeepDataArchivesOpen(true);
  StartupSteps::StartupRun run(objects, FlowObjectsOf(objects), backend);
  return run.Run();
}

void ShutdownInstaller(const ProcessObjects& objects, const LaunchWait& wait) {
  if (shutDown) return;
  shutDown = true;
  const FlowObjects flow = FlowObjectsOf(objects);
  // Before any state the replacement check shares is reset.
  CancelReplacementCheck();
  if (WasDefenderProtectionUpdated()) UpdateDefenderProtection(objects.flowContext.Objects().systemChanges, true);
  Debug::SetErrorRecording(false);
  MuteAllSounds();
  objects.engine.Shutdown();
  // Before the launch: the launched program finds the archives and files streaming held released.
  objects.installerData.KeepDataArchivesOpen(false);
  Streaming::ShutdownStreaming();
  RemoveTrayIcon(objects.flowContext.Objects().shell, objects.window);
  LaunchArmedProgram(objects.processes, objects.flowContext.Objects().firewall, objects.state, wait);
  if (StartupSteps::replacementMarkedForLaunch) StartupSteps::LaunchReplacement(objects);
  flow.pages.ReleasePages();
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
  flow.report.ReportShutdown();
  // Last: a request still running could otherwise complete into objects already torn down.
  URL::ShutdownWebClient();
  ReleaseInstanceLock();
  if (IsNonDestructiveRun()) RemoveLockFoldersThisRunMade();
}

DecisionObjects DecisionObjectsOf(const ProcessObjects& objects) {
  return {objects.conditions, objects.productData,      objects.productDefs,          objects.symbols,
          objects.state,      objects.pageLocalization, objects.installerLocalization};
}

int RunInstaller(int count, const char* const* arguments) { return StartupSteps::RunProcess(count, arguments); }

}  // namespace Kestrune::Installer
