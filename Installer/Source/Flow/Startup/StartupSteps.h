// What the steps of start-up share (Startup.h runs them): the record of why a run stopped, the boxes a
// step shows when it cannot go on, the run of the start-up sequence with what it holds between its steps,
// and the watch of stop requests. Each step lives in the file of its phase: the command line
// (CommandLineStep.cpp), the left-over commits (CommitRecovery.cpp), the prefix and the installer data's
// location (DataLocation.cpp), streaming (StreamingStep.cpp), the product tables (ProductTables.cpp), the
// single instance and the replacement installer (SecondRun.cpp), the window and the pages
// (WindowAndPages.cpp), the automatic install (AutomaticInstall.cpp), stop requests (StopRequests.cpp),
// the run and shutdown (Startup.cpp) and the launch at shutdown (ShutdownLaunch.cpp).
//
// Thread safety: everything here runs on the main thread, which is the UI thread, except where a
// function says otherwise.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "Installer/Source/Engine/DataArchive/DataArchive.h"
#include "Installer/Source/Flow/Decisions/FrontEndDecisions.h"
#include "Installer/Source/Flow/InstallFlow/FlowObjects.h"
#include "Installer/Source/Flow/Startup/ProcessObjects.h"
#include "Installer/Source/Foundation/CommandLine/CommandLine.h"
#include "Installer/Source/Foundation/Status/InstallerStatus.h"
#include "Installer/Source/Foundation/Symbols/SymbolTable.h"

namespace Kestrune::Process {
class ProcessPlatform;
}
namespace Kestrune::Window {
class WindowBackend;
}

namespace Kestrune::Installer {

class FlowPages;
class InstallerProductData;
struct OperationObjects;

namespace StartupSteps {

// --- The run's record (Startup.cpp) ------------------------------------------------------------------

// Why the run stopped before an install could end, for standard error and the exit status.
extern std::string stopReason;
// The reason as far as standard error has it already, which the end of the run does not repeat.
extern std::string saidStopReason;
// True when the run's boxes open in a window; without one they go to standard error themselves.
extern bool boxesInWindow;
// True when a stored replacement installer takes over: shutdown launches it.
extern bool replacementMarkedForLaunch;

inline constexpr char StoppedReason[] = "the installer was asked to stop";

// --- Boxes (StartupBoxes.cpp) -------------------------------------------------------------------------

inline constexpr char PlainTitle[] = "Sorry, the installer was unable to start up.";
inline constexpr char PlainButton[] = "&OK";

// `key`'s format in the message texts `texts`, else the built-in English `builtIn`.
std::string LocalizedFormat(const LocalizationTable& texts, const char* key, const char* builtIn);
std::string UnableToStartUpTitle(const LocalizationTable& texts);
// A box in fixed English words, or in the words of `texts`; each tells its reason on standard error too.
void ShowPlainBox(const InstallerStatus& status);
void ShowLocalizedBox(const LocalizationTable& texts, const InstallerStatusList& statuses);
// True when `status` stops the start-up; one worse than information is shown.
bool StopsStartup(const LocalizationTable& texts, const InstallerStatus& status);

std::string ProgramPath();
std::string WithTrailingBackslash(std::string path);

// --- The steps' free functions, by phase ----------------------------------------------------------------

// The destination option checked for the form of an install folder (CommandLineStep.cpp).
CommandLineParse CheckDestination(CommandLineParse parse);
// Empty when the installer's prefix can be used, else why not (DataLocation.cpp).
std::string PrefixInTheWay();
// Every commit a killed run left unfinished, put right (CommitRecovery.cpp).
InstallerStatus RecoverInterruptedCommits(const OperationObjects& objects);
// Switches streaming on when there is a manifest (StreamingStep.cpp).
InstallerStatus SetUpStreaming(const InstallerProductData& productData);
// Starts the stored replacement installer that takes over (SecondRun.cpp).
void LaunchReplacement(const ProcessObjects& objects);
// On the UI thread: the downloaded replacement is stored; `data` is the run's ProcessObjects (Startup.cpp).
void OnReplacementReady(void* data);
// WindowAndPages.cpp:
std::string ChooseWindowBackend(std::unique_ptr<Window::WindowBackend>* backend);
bool HasEnoughSpaceForUIData(const ProcessObjects& objects);
bool SetSystemConditions(const ProcessObjects& objects);
InstallerStatus LoadFirstPage(FlowPages& pages);
// Unpacks the preload UI data; one that fails is shown in a start-up box, and the result is false.
bool UnpackUIDataOrTell(const ProcessObjects& objects);
// On the UI thread, once the main window shows its first picture, in a run whose start-up left the UI
// data for then: UnpackUIDataOrTell, and the window closes after its box. `data` is the run's
// ProcessObjects.
void UnpackUIDataAfterFirstPicture(void* data);

// --- Stop requests (StopRequests.cpp) -------------------------------------------------------------------

// On the UI thread: a stop request's cancel, or the window's closing when no install runs. `data` is the
// run's ProcessObjects.
void CloseUnlessInstalling(void* data);

// Stop requests are watched from the first moment of the run, so one that comes before anything is made
// ends the run in its own way rather than killing it half-way; they act as the system's own again after
// it. Until Act, a request is only marked; from Act until Rest it acts, one marked before included.
class StopRequestWatch {
 public:
  // Watches through `processes`, which outlives the watch.
  explicit StopRequestWatch(Process::ProcessPlatform& processes);
  ~StopRequestWatch();
  StopRequestWatch(const StopRequestWatch&) = delete;
  StopRequestWatch& operator=(const StopRequestWatch&) = delete;

  // Requests act on `objects` and stop the modal loops of `backend`, which outlive the Rest.
  void Act(const ProcessObjects& objects, Window::WindowBackend& backend);
  void Rest();

 private:
  Process::ProcessPlatform& processes_;
};

// With a display, a refused command line is told in a box as well as on standard error (CommandLineStep.cpp).
void ShowRefusedCommandLine(const ProcessObjects& objects, StopRequestWatch& stopRequests, const std::string& message);

// --- The start-up sequence --------------------------------------------------------------------------------

// One run of the start-up sequence: each step is a function, in the order the steps run, and a step
// that returns false has shown why (where there is something to show) and ends the start-up. What the
// run holds between its steps (the tome table, the installer data archive and its name) is released
// when it ends; the archive is closed then at the latest. `flow` is what the flows the run starts work
// on, with the run's page seam and usage report; `backend` the window system the run's windows open in.
class StartupRun {
 public:
  StartupRun(const ProcessObjects& objects, const FlowObjects& flow, Window::WindowBackend& backend)
      : objects_(objects),
        symbols_(objects.symbols),
        flow_(flow),
        pages_(flow.pages),
        usage_(flow.report),
        backend_(backend) {}
  StartupRun(const StartupRun&) = delete;
  StartupRun& operator=(const StartupRun&) = delete;

  // True when the window may be shown.
  bool Run();

 private:
  // Startup.cpp:
  void ReportInitStage();
  void ReportStartOfRun();
  // CommitRecovery.cpp:
  bool RecoverCommitsLeftUnfinished();
  // DataLocation.cpp:
  void SetBasePaths();
  void LocateInstaller();
  void BuildTomeTable();
  bool OpenInstallerData();
  // StreamingStep.cpp:
  bool SetUpStreamingBeside();
  // ProductTables.cpp:
  void DefineDeprecatedArchiveSymbols();
  bool LoadProductDefinitions();
  bool LoadLocalization();
  bool LoadProductVariant();
  bool LoadProductData();
  void DefineProductSymbols();
  bool LoadPageTexts();
  void SetLanguageConditions();
  bool LoadPageMetrics();
  // SecondRun.cpp:
  bool IsOnlyInstance();
  void StartReplacementCheck();
  // WindowAndPages.cpp:
  void StartTestUI();
  bool UnpackUIData();
  // AutomaticInstall.cpp:
  bool CheckInstalledGame();
  bool SetAutomaticInstallPath();

  // Loads a table of the installer data archive (ProductTables.cpp).
  InstallerStatus LoadTable(SymbolTable& table, const char* root, bool clearFirst, const char* externalFile,
                            const char* archiveName, bool optional, std::span<const std::string_view> knownNames = {});
  bool StopsStartup(const InstallerStatus& status) const {
    return StartupSteps::StopsStartup(objects_.installerLocalization, status);
  }
  void ShowLocalizedBox(const InstallerStatusList& statuses) const {
    StartupSteps::ShowLocalizedBox(objects_.installerLocalization, statuses);
  }

  const ProcessObjects& objects_;
  SymbolTable& symbols_;
  const FlowObjects flow_;
  FlowPages& pages_;
  UsageReport& usage_;
  Window::WindowBackend& backend_;
  bool streamingBeside_ = false;
  InstallerTomeSymbolTable tomeTable_;
  VDAArchive archive_;
  std::string archiveName_;
};

}  // namespace StartupSteps
}  // namespace Kestrune::Installer
