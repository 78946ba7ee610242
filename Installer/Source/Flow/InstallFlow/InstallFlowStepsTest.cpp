#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "Installer/Source/Flow/InstallFlow/Test/OwnFlowObjects.h"
#include "Installer/Source/Flow/InstallFlow/Test/RecordedFlowSounds.h"
#include "Installer/Source/Foundation/CommandLine/CommandLine.h"
#include "Installer/Source/Foundation/DataFolders/DataFolders.h"
#include "Installer/Source/Foundation/ProgressRangeStack/ProgressRangeStack.h"
#include "Installer/Source/Engine/InstallLog/InstallLog.h"
#include "Installer/Source/Foundation/Conditions/Conditions.h"
#include "Installer/Source/Foundation/MessageLog/MessageLog.h"
#include "Installer/Source/Foundation/OperatingSystem/OperatingSystem.h"
#include "Source/System/OperatingSystem/OperatingSystem.h"
#include "Installer/Source/Foundation/App/StartupValues.h"
#include "Installer/Source/State/InstallerState/InstallerState.h"
#include "Installer/Source/Engine/Commit/ConflictManager.h"
#include "Installer/Source/Engine/InstallerData/DataLocator.h"
#include "Installer/Source/Engine/InstallerEngine/InstallerEngine.h"
#include "Installer/Source/Flow/InstallFlow/FileListLoad.h"
#include "Installer/Source/Flow/InstallFlow/FlowSeams.h"
#include "Installer/Source/Flow/InstallFlow/InstallCompletion.h"
#include "Installer/Source/Flow/InstallFlow/InstallFlow.h"
#include "Installer/Source/Foundation/ProductRegistry/ProductRegistry.h"
#include "Installer/Source/Flow/InstallFlow/internal/InstallProcedure.h"
#include "Installer/Source/Product/UsageReport/UsageReport.h"
#include "Installer/Source/Foundation/Symbols/SymbolTable.h"
#include "Installer/Source/Window/MainWindow/InstallerWindow.h"
#include "Installer/Source/Window/SkinnedControls/SkinnedDialogs.h"
#include "Source/Packages/streaming/StreamingLayer/StreamingStartup.h"
#include "Source/System/Process/Process.h"
#include "Source/System/Process/ProcessPlatform.h"
#include "Source/System/Time/Time.h"
#include "Source/System/Window/WindowBackend.h"
#include "Tests/Support/FileContents.h"
#include "Tests/Support/NginxTestServer.h"
#include "Tests/Support/ScopedEnvironment.h"
#include "Tests/Support/TemporaryFolder.h"

namespace Kestrune::Installer {
namespace {

using Testing::OwnFlowObjects;

// An operation whose preflight and postflight do what the test says.
class ScriptedOperation : public FileOperation {
 public:
  std::function<InstallerStatus()> preflight = [] { return InstallerStatus(); };
  std::function<InstallerStatus()> execute = [] { return InstallerStatus(); };
  std::function<InstallerStatus()> postflight = [] { return InstallerStatus(); };

  InstallerStatus Validate() override { return InstallerStatus(); }
  InstallerStatus Preflight() override { return preflight(); }
  InstallerStatus Execute() override { return execute(); }
  InstallerStatus Postflight() override { return postflight(); }
};

// The steps of the flow run in this process, over a file list beside the installer and objects of the
// case's own, unattended (every box goes to the errors file).
class InstallFlowSteps : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(sandbox_.DriveC("Program Files"));
    std::filesystem::create_directories(sandbox_.Join("bin"));
    temporary_.Set("TMPDIR", sandbox_.Path());
    SetBootstrapFolder(sandbox_.Join("bin") + "/");
    const std::string errors = "--errors=" + ErrorsFile();
    const char* arguments[] = {"installer", errors.c_str()};
    ASSERT_TRUE(ParseCommandLine(2, arguments).accepted);
    MakeObjects();
  }
  void TearDown() override {
    // A run's completion with no message loop running (a close it asks for) leaves its calls queued:
    // they run out here, so that the next case's loop starts with its own calls only.
    Window::GetWindowBackend().Quit(0);
    RunMessageLoop(Window::GetWindowBackend());
    const char* none[] = {"installer"};
    ParseCommandLine(1, none);
  }

  // The objects of the case's next run (its first is made before the case starts), with the game's names.
  void MakeObjects() {
    objects_.emplace();
    InstallerProductData& product = objects_->own.productData;
    product.Define("ProductName", "Tower");
    product.Define("DisplayProductName", "Tower Demo");
    product.Define("LogFileName", "Tower Install Log");
  }
  OwnFlowObjects& Objects() { return *objects_; }
  FlowObjects Flow() { return objects_->Flow(); }
  InstallerEngine& Engine() { return objects_->engine; }
  InstallerState& State() { return objects_->own.state; }
  Conditions& CaseConditions() { return objects_->own.conditions; }
  InstallerProductData& Product() { return objects_->own.productData; }

  // The main window over the case's objects, as the flow's run has it. The window closes within the case
  // (each run ends the installer, or the case's end runs the close it asked for out), so its closing
  // steps see the case's conditions.
  bool CreateMainWindow() {
    return GetInstallerWindow().CreateMainWindow(
        {Window::GetWindowBackend(), Product(), CaseConditions(), objects_->installerData});
  }

  std::string ErrorsFile() const { return sandbox_.Join("errors.txt"); }
  std::string Errors() const {
    return std::filesystem::exists(ErrorsFile()) ? Testing::ReadFileText(ErrorsFile()) : std::string();
  }
  std::string Game(const std::string& relative = "") const { return sandbox_.DriveC("Games/Tower/" + relative); }

  // Loads a file list that makes the folder Saves in the game folder, then appends `extra`.
  void LoadGameFolders(std::unique_ptr<FileOperation> extra) {
    Testing::WriteFileText(sandbox_.Join("bin/InstallerFileList.xml"),
                           "<install><target location=\"user\"><create_folder path=\"Saves\"/></target></install>");
    ASSERT_FALSE(LoadFileList(Flow()).IsError()) << Errors();
    Engine().GetOperations().Append(std::move(extra));
    State().Paths().SetInstallPath("C:\\Games\\Tower\\");
  }

  // What the main flow does before it hands over: the conflict check and the placeholders.
  void MakePlaceholders() {
    InstallerStatusList statuses;
    ASSERT_TRUE(Engine().GetOperations().ConflictCheck(statuses, Objects().flowContext));
    ASSERT_TRUE(Objects().conflicts.CreateAllObjects(statuses));
  }

  // Starts the main flow with the conditions on the UI thread and runs the message loop until the attempt
  // ends the installer; false when it did not within 30 s (the run is then ended here).
  bool RunUntilTheAttemptEnds(const char* conditions) {
    struct Start {
      FlowObjects flow;
      const char* conditions;
    } start{Flow(), conditions};
    CallOnUIThread(
        [](void* data) {
          const Start& start = *static_cast<const Start*>(data);
          BeginInstallFlow(start.flow, start.conditions);
        },
        &start, false);
    std::promise<void> ended;
    std::atomic<bool> endedByTest{false};
    std::thread watchdog([&, done = ended.get_future()] {
      if (done.wait_for(std::chrono::seconds(30)) == std::future_status::ready) return;
      endedByTest = true;
      CallOnUIThread([](void*) { QuitInstaller(); }, nullptr, false);
    });
    RunMessageLoop(Window::GetWindowBackend());
    ended.set_value();
    watchdog.join();
    return !endedByTest.load();
  }

  // The install thread's body, here, over the case's objects.
  void RunInstallProcedure() { InstallProcedure(Flow()); }

  Testing::SandboxPrefix sandbox_;
  Testing::ScopedEnvironment temporary_;

 private:
  std::optional<OwnFlowObjects> objects_;
};

// A postflight step after the commit that reports `outcome`; whatever it reports, the committed folder
// stays, and only a success is reported as one: a warning is a change the install lacks.
struct PostflightCase {
  const char* name;
  InstallerStatus outcome;
  RunOutcome run;
  const char* inErrors;  // in the errors file besides the step's own message
  const char* inLog;     // in the committed install's log
  const char* neverReported;
};

class InstallFlowPostflight : public InstallFlowSteps, public ::testing::WithParamInterface<PostflightCase> {};

TEST_P(InstallFlowPostflight, TheCommittedInstallStays) {
  const PostflightCase& which = GetParam();
  auto step = std::make_unique<ScriptedOperation>();
  step->postflight = [&] { return which.outcome; };
  LoadGameFolders(std::move(step));
  MakePlaceholders();
  // No window: the completion step runs on this thread when the procedure ends.
  RunInstallProcedure();

  EXPECT_EQ(Engine().GetRunOutcome(), which.run);
  EXPECT_TRUE(std::filesystem::is_directory(Game("Saves")));
  const std::string errors = Errors();
  EXPECT_NE(errors.find(which.outcome.GetMessage()), std::string::npos) << errors;
  EXPECT_NE(errors.find(which.inErrors), std::string::npos) << errors;
  EXPECT_EQ(errors.find(which.neverReported), std::string::npos) << errors;
  // The committed install keeps its log, which tells what happened.
  ASSERT_TRUE(std::filesystem::exists(Game("Tower Install Log.html")));
  EXPECT_NE(Testing::ReadFileText(Game("Tower Install Log.html")).find(which.inLog), std::string::npos);
  // Only an install that succeeded tells the shell that file associations may have changed.
  const std::string notices = sandbox_.Prefix() + "/shell-notices.log";
  EXPECT_EQ(std::filesystem::exists(notices) ? Testing::ReadFileText(notices) : std::string(),
            which.run == RunOutcome::Installed ? "associations-changed\n" : "");
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, InstallFlowPostflight,
    ::testing::Values(PostflightCase{"Failure", ErrorStatus("The game's settings could not be written."),
                                     RunOutcome::Failed, "FilesMayBeLeftBehind", "FilesMayBeLeftBehind",
                                     "InstallSuccessful"},
                      PostflightCase{"Warning", WarningStatus("The desktop shortcut could not be made."),
                                     RunOutcome::Failed, "InstalledButChangesNotMade", "InstalledButChangesNotMade",
                                     "InstallSuccessful"}),
    [](const ::testing::TestParamInfo<PostflightCase>& info) { return std::string(info.param.name); });

// A step that fails stops the rest of the install through a cancel of its own: the run failed, and its box
// leads with the failure. Only a stop that was asked for ends the run as cancelled.
TEST_F(InstallFlowSteps, AFailingStepEndsTheRunAsAFailureNotAsAStop) {
  auto step = std::make_unique<ScriptedOperation>();
  step->execute = [] { return ErrorStatus("The disk is full."); };
  LoadGameFolders(std::move(step));
  MakePlaceholders();
  RunInstallProcedure();

  EXPECT_EQ(Engine().GetRunOutcome(), RunOutcome::Failed) << Errors();
  const std::string errors = Errors();
  const std::size_t firstLine = errors.find("  ERROR: ");
  ASSERT_NE(firstLine, std::string::npos) << errors;
  EXPECT_EQ(errors.find("\r\n", errors.find("====  Message Log")) + 2, firstLine) << errors;
  EXPECT_EQ(errors.compare(firstLine, 26, "  ERROR: The disk is full."), 0) << errors;
  // The completion page leads with the box's first line.
  const std::size_t words = firstLine + std::string_view("  ERROR: ").size();
  EXPECT_EQ(Engine().GetIncompleteReason(), errors.substr(words, errors.find("\r\n", words) - words));
}

TEST_F(InstallFlowSteps, AStopAskedForEndsTheRunAsCancelled) {
  auto step = std::make_unique<ScriptedOperation>();
  step->execute = [this] {
    Engine().RequestCancel();
    return InstallerStatus();
  };
  LoadGameFolders(std::move(step));
  MakePlaceholders();
  RunInstallProcedure();

  EXPECT_EQ(Engine().GetRunOutcome(), RunOutcome::Cancelled) << Errors();
  EXPECT_EQ(Errors().find("  ERROR: "), std::string::npos) << Errors();
}

// The install stands without its log: a log that cannot be written is a warning of the install, not
// dropped and not a failure.
TEST_F(InstallFlowSteps, ALogThatCannotBeWrittenIsAWarningOfTheInstall) {
  LoadGameFolders(std::make_unique<ScriptedOperation>());
  std::filesystem::create_directories(Game("Tower Install Log.html"));  // a folder holds the log's name
  MakePlaceholders();
  RunInstallProcedure();

  EXPECT_EQ(Engine().GetRunOutcome(), RunOutcome::Installed) << Errors();
  const std::string errors = Errors();
  EXPECT_NE(errors.find("WARNING: <CouldntCreateFileC:\\Games\\Tower\\Tower Install Log.html>"), std::string::npos)
      << errors;
  EXPECT_TRUE(std::filesystem::is_directory(Game("Tower Install Log.html")));
}

// Writes the file, making its folders first.
void WriteFileAndFolders(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  Testing::WriteFileText(path, text);
}

// Scratch folders that appear while the game installs, in the game folder and in the folder of an earlier
// installation, are gone after a successful install; those that were there before it stay, and so does
// all of them after a failed one.
struct ScratchCase {
  const char* name;
  InstallerStatus postflight;
  bool removed;
};

class InstallFlowScratch : public InstallFlowSteps, public ::testing::WithParamInterface<ScratchCase> {};

TEST_P(InstallFlowScratch, OnlyTheScratchFoldersOfTheInstallGo) {
  const std::string earlier = sandbox_.DriveC("Games/Old Tower/");
  const std::vector<std::string> before = {Game("Trash/old.dat"), Game("Maps/temp/mine.txt"), earlier + "TEMP/old.dat"};
  const std::vector<std::string> made = {Game("temp/a.dat"), Game("Levels/Temporary/b.dat"),
                                         Game("Levels/1/2/3/4/Trash/c.dat"), earlier + "Trash/d.dat"};
  for (const std::string& file : before) WriteFileAndFolders(file, "there before");
  auto step = std::make_unique<ScriptedOperation>();
  step->execute = [&] {
    for (const std::string& file : made) WriteFileAndFolders(file, "made by the install");
    WriteFileAndFolders(Game("Trash/new.dat"), "in a folder that was there before");
    return InstallerStatus();
  };
  step->postflight = [&] { return GetParam().postflight; };
  LoadGameFolders(std::move(step));
  Objects().own.symbols.Define("OriginalInstallPath", "C:\\Games\\OLD TOWER");
  MakePlaceholders();
  RunInstallProcedure();

  EXPECT_EQ(Engine().GetRunOutcome() == RunOutcome::Installed, GetParam().removed) << Errors();
  for (const std::string& file : before) EXPECT_TRUE(std::filesystem::exists(file)) << file;
  EXPECT_TRUE(std::filesystem::exists(Game("Trash/new.dat")));
  for (const std::string& file : made) {
    const std::string folder = std::filesystem::path(file).parent_path().string();
    EXPECT_NE(std::filesystem::exists(folder), GetParam().removed) << folder;
  }
  EXPECT_TRUE(std::filesystem::is_directory(Game("Levels/1/2/3/4")));
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, InstallFlowScratch,
    ::testing::Values(ScratchCase{"Installed", InstallerStatus(), true},
                      ScratchCase{"Failed", ErrorStatus("The game's settings could not be written."), false}),
    [](const ::testing::TestParamInfo<ScratchCase>& info) { return std::string(info.param.name); });

// Under Program Files the system keeps the game's own writes in its virtual store, where stale "kvf"
// files would hide the installed ones: a successful install deletes those, and nothing else there.
TEST_F(InstallFlowSteps, AnInstallUnderProgramFilesDeletesTheStaleVirtualStoreFiles) {
  LoadGameFolders(std::make_unique<ScriptedOperation>());
  State().Paths().SetInstallPath("C:\\Program Files\\Tower\\");
  const std::string store = GetVirtualStorePath(Objects().operations.operatingSystem, State().Paths().GetInstallPath());
  ASSERT_EQ(store.rfind("C:\\", 0), 0u) << store;
  std::string relative = store.substr(3);
  std::replace(relative.begin(), relative.end(), '\\', '/');
  const std::string host = sandbox_.DriveC(relative + "KVF/");
  for (const char* file : {"kvf", "other.dat", "deeper/kvf"}) WriteFileAndFolders(host + file, file);
  MakePlaceholders();
  RunInstallProcedure();

  ASSERT_EQ(Engine().GetRunOutcome(), RunOutcome::Installed) << Errors();
  EXPECT_FALSE(std::filesystem::exists(host + "kvf"));
  EXPECT_TRUE(std::filesystem::exists(host + "other.dat"));
  EXPECT_TRUE(std::filesystem::exists(host + "deeper/kvf"));
}

// A box still open when the attempt ends (the completion arrives while it waits for its button).
class CompletingDialog : public ErrorListDialog {
 public:
  explicit CompletingDialog(const FlowObjects& flow) : flow_(flow) {}
  int ShowErrorList(const InstallerStatusList&, const std::string&, const char*, const char*, int preset) override {
    if (!completed) {
      completed = true;
      OnInstallComplete(flow_);
    }
    return preset;
  }
  void CloseErrorDialog() override { ++closes; }
  bool completed = false;
  int closes = 0;

 private:
  const FlowObjects flow_;
};

TEST_F(InstallFlowSteps, TheCompletionClosesABoxThatIsStillOpen) {
  const char* attended[] = {"installer"};
  ASSERT_TRUE(ParseCommandLine(1, attended).accepted);
  CompletingDialog dialog(Flow());
  SetErrorListDialog(&dialog);
  ShowResultBox(WarningStatus("Still open"), "Title", "OK", nullptr, 1);
  SetErrorListDialog(nullptr);
  EXPECT_TRUE(dialog.completed);
  EXPECT_EQ(dialog.closes, 1);
  EXPECT_FALSE(Engine().IsErrorBoxShown());
}

// Answers every box with its second button (Cancel) and notes whether the skinned dialogs were on.
class SwitchRecordingDialog : public ErrorListDialog {
 public:
  int ShowErrorList(const InstallerStatusList&, const std::string&, const char*, const char*, int) override {
    switchOn.push_back(IsSkinnedDialogSwitchOn());
    return 2;
  }
  void CloseErrorDialog() override {}
  std::vector<bool> switchOn;
};

TEST_F(InstallFlowSteps, TheGameFolderPromptRunsWithPlainDialogsAndGivesTheSwitchBack) {
  const char* attended[] = {"installer"};
  ASSERT_TRUE(ParseCommandLine(1, attended).accepted);
  SwitchRecordingDialog dialog;
  SetErrorListDialog(&dialog);
  for (const bool before : {true, false}) {
    SetSkinnedDialogSwitch(before);
    FlowFolderDialogs folders;
    FlowDecisions decisions;
    EXPECT_EQ(PromptForGameFolder(folders, decisions, "C:\\Games\\", "Tower Demo"), "");
    EXPECT_EQ(IsSkinnedDialogSwitchOn(), before);
  }
  SetSkinnedDialogSwitch(false);
  SetErrorListDialog(nullptr);
  EXPECT_EQ(dialog.switchOn, (std::vector<bool>{false, false}));
}

// Answers every box with its first button (Browse) and counts the boxes.
class BrowsingDialog : public ErrorListDialog {
 public:
  int ShowErrorList(const InstallerStatusList&, const std::string&, const char*, const char*, int) override {
    ++shown;
    return 1;
  }
  void CloseErrorDialog() override {}
  int shown = 0;
};

// The folder dialog gives its answers in turn (the empty text is Cancel) and keeps what it was asked.
class ScriptedFolderDialog : public FlowFolderDialogs {
 public:
  std::string ChooseFolder(const std::string& start, const std::string& text) override {
    starts.push_back(start);
    texts.push_back(text);
    return next < answers.size() ? answers[next++] : std::string();
  }
  std::vector<std::string> answers;
  std::size_t next = 0;
  std::vector<std::string> starts;
  std::vector<std::string> texts;
};

// A folder without the game is refused and the prompt asks again, until the person picks the game's
// folder (returned normalised) or cancels the folder dialog (nothing returned).
TEST_F(InstallFlowSteps, TheGameFolderPromptAsksAgainUntilTheFolderHoldsTheGame) {
  std::filesystem::create_directories(Game());
  Testing::WriteFileText(Game("Ryn.exe"), "game");
  std::filesystem::create_directories(sandbox_.DriveC("Other"));
  const char* attended[] = {"installer"};
  ASSERT_TRUE(ParseCommandLine(1, attended).accepted);
  struct Case {
    const char* what;
    std::vector<std::string> answers;
    std::string result;
  };
  const Case cases[] = {
      {"a folder without the game, then Cancel", {"C:/Other", ""}, ""},
      {"a folder without the game, then the game's", {"C:/Other", "C:/Games/Tower"}, "C:\\Games\\Tower\\"},
  };
  for (const Case& which : cases) {
    BrowsingDialog boxes;
    ScriptedFolderDialog folders;
    folders.answers = which.answers;
    FlowDecisions decisions;
    SetErrorListDialog(&boxes);
    EXPECT_EQ(PromptForGameFolder(folders, decisions, "C:\\Games\\", "Tower Demo"), which.result) << which.what;
    SetErrorListDialog(nullptr);
    EXPECT_EQ(boxes.shown, 2) << which.what;
    EXPECT_EQ(folders.starts, (std::vector<std::string>{"C:\\Games\\", "C:\\Games\\"})) << which.what;
    EXPECT_EQ(folders.texts, (std::vector<std::string>{"Tower Demo", "Tower Demo"})) << which.what;
  }
}

// Answers every box with one button and keeps the statuses of the boxes shown.
class AnsweringDialog : public ErrorListDialog {
 public:
  explicit AnsweringDialog(int answer) : answer_(answer) {}
  int ShowErrorList(const InstallerStatusList& statuses, const std::string&, const char*, const char*, int) override {
    for (const InstallerStatus& status : statuses) shown.push_back(status.GetMessage());
    return answer_;
  }
  void CloseErrorDialog() override {}
  std::vector<std::string> shown;

 private:
  int answer_;
};

// A file list that loads with warnings shows them before the install: "Install" goes on with the list,
// "Cancel" gives the load up with the failure sound.
TEST_F(InstallFlowSteps, TheFileListsWarningsAreShownAndCancelGivesTheLoadUp) {
  struct Case {
    const char* name;
    int answer;
    StatusLevel level;
    std::vector<std::string> sounds;
  };
  const Case cases[] = {
      {"installed", 1, StatusWarning, {}},
      {"cancelled", 2, StatusCancelled, {"Audio\\InstallFailed.wav@40"}},
  };
  const char* attended[] = {"installer"};
  ASSERT_TRUE(ParseCommandLine(1, attended).accepted);
  Testing::WriteFileText(sandbox_.Join("bin/InstallerFileList.xml"),
                         "<install><target location=\"user\"><create_folder path=\"Saves\"/></target>\n"
                         "<if true_condition=\"No\"><copy from=\"a\" to=\"b\"/></if></install>");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AnsweringDialog dialog(c.answer);
    SetErrorListDialog(&dialog);
    Testing::RecordedFlowSounds sounds;
    MakeObjects();
    Objects().sounds = &sounds;
    const InstallerStatus loaded = LoadFileList(Flow());
    SetErrorListDialog(nullptr);
    EXPECT_EQ(loaded.GetLevel(), c.level) << loaded.GetMessage();
    ASSERT_EQ(dialog.shown.size(), 1u);
    EXPECT_NE(dialog.shown[0].find("The <copy> and <extract> tags are deprecated."), std::string::npos)
        << dialog.shown[0];
    EXPECT_EQ(sounds.played, c.sounds);
  }
}

// A streaming run's install as the usage report tells it: the trial edition reports to nginx, whose
// /shape location records each announce; the install takes a clock second at least, so it has a time.
struct ReportedInstallCase {
  const char* name;
  InstallerStatus preflight;
  const char* stats;  // what the shutdown report says of the install
  const char* title;  // of the outcome box; null: none shown
};

// Keeps the title of every box shown.
class TitleRecordingDialog : public ErrorListDialog {
 public:
  int ShowErrorList(const InstallerStatusList&, const std::string& title, const char*, const char*,
                    int preset) override {
    titles.push_back(title);
    return preset;
  }
  void CloseErrorDialog() override {}
  std::vector<std::string> titles;
};

class InstallFlowReport : public InstallFlowSteps, public ::testing::WithParamInterface<ReportedInstallCase> {
 protected:
  void SetUp() override {
    InstallFlowSteps::SetUp();
    KESTRUNE_START_NGINX_OR_SKIP(server_);
    server_.PutFile("Tower.vda", "tower");
    const std::string manifest = sandbox_.Join("bin/Installer.mfil");
    Testing::WriteFileText(manifest, "version=2\r\nserver=main\r\n\tlocation=" + server_.Url("/files/") +
                                         "\r\nfile=Tower.vda\r\n\tname=Tower.vda\r\n\tsize=5\r\n");
    ASSERT_TRUE(Streaming::InitializeStreaming(manifest.c_str(), sandbox_.Join("bin").c_str()));
    Product().Define("UsageReportURL_US", server_.Url("/shape"));
    // Attended: the boxes show, so their titles can be seen.
    const char* attended[] = {"installer"};
    ASSERT_TRUE(ParseCommandLine(1, attended).accepted);
    SetErrorListDialog(&dialog_);
  }
  void TearDown() override {
    SetErrorListDialog(nullptr);
    Streaming::ShutdownStreaming();
    InstallFlowSteps::TearDown();
  }

  // The stats of the announces nginx received, in order, once `announces` of them are logged.
  std::vector<std::string> ReportedStats(std::size_t announces) const {
    Testing::NginxTestServer::CountInLog(server_.ShapeLog(), "event=", announces);
    const std::string log = Testing::NginxTestServer::ReadLog(server_.ShapeLog());
    std::vector<std::string> stats;
    for (std::size_t at = log.find("stats="); at != std::string::npos; at = log.find("stats=", at + 1))
      stats.push_back(log.substr(at, log.find_first_of(" \n", at) - at));
    return stats;
  }

  Testing::NginxTestServer server_;
  TitleRecordingDialog dialog_;
};

TEST_P(InstallFlowReport, TheShutdownReportTellsTheInstallsStageResultAndTime) {
  const ReportedInstallCase& which = GetParam();
  auto step = std::make_unique<ScriptedOperation>();
  step->preflight = [&] {
    const std::uint64_t started = Time::GetSeconds();
    for (int wait = 0; wait < 500 && Time::GetSeconds() == started; ++wait)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return which.preflight;
  };
  LoadGameFolders(std::move(step));
  MakePlaceholders();
  UsageReport& report = Objects().report;
  report.ReportInitStage();
  report.ReportStartOfRun(Product(), "RYT", "77", "enUS");
  RunInstallProcedure();
  report.ReportShutdown();

  // A started and a stopped announce at the start of the run and at shutdown; the started ones carry the stats.
  const std::vector<std::string> stats = ReportedStats(4);
  ASSERT_EQ(stats.size(), 2u) << Testing::NginxTestServer::ReadLog(server_.ShapeLog());
  EXPECT_EQ(stats[0], "stats=app=STIN,ver=77,lang=enUS,stg=init,sta=0,pd=RYT");
  EXPECT_TRUE(std::regex_match(stats[1], std::regex(which.stats))) << stats[1];
  EXPECT_EQ(dialog_.titles,
            which.title == nullptr ? std::vector<std::string>{} : std::vector<std::string>{which.title});
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, InstallFlowReport,
    ::testing::Values(
        ReportedInstallCase{"Installed", InstallerStatus(),
                            "stats=app=STIN,ver=77,lang=enUS,pd=RYT,sta=1,it=[1-9][0-9]*,stg=fini,rt=[1-9][0-9]*",
                            nullptr},
        // A failed step stops the run as a cancel does (2); a streaming install that ends so has stopped.
        ReportedInstallCase{"Failed", ErrorStatus("The game's folder could not be read."),
                            "stats=app=STIN,ver=77,lang=enUS,pd=RYT,sta=2,it=[1-9][0-9]*,stg=fini,rt=[1-9][0-9]*",
                            "<InstallStopped>"}),
    [](const ::testing::TestParamInfo<ReportedInstallCase>& info) { return std::string(info.param.name); });

// An install that fails (here a change after the commit that could not be made) plays the failure
// sound; one the user cancelled ends without it.
TEST_F(InstallFlowSteps, OnlyAFailureNotACancelPlaysTheFailureSound) {
  struct Case {
    const char* name;
    bool cancel;
    std::vector<std::string> sounds;
  };
  const Case cases[] = {
      {"failed", false, {"Audio\\InstallFailed.wav@40"}},
      {"cancelled", true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MakeObjects();
    auto step = std::make_unique<ScriptedOperation>();
    if (c.cancel) {
      step->preflight = [this] {
        Engine().RequestCancel();
        return CancelledStatus("");
      };
    } else {
      step->postflight = [] { return ErrorStatus("The shortcut could not be made."); };
    }
    LoadGameFolders(std::move(step));
    MakePlaceholders();
    Testing::RecordedFlowSounds sounds;
    Objects().sounds = &sounds;
    // On an install thread of its own, as the flow runs it, with the window's loop serving its calls.
    ASSERT_TRUE(CreateMainWindow());
    std::thread install([this] {
      RunInstallProcedure();
      CallOnUIThread([](void*) { Window::GetWindowBackend().Quit(0); }, nullptr, false);
    });
    RunMessageLoop(Window::GetWindowBackend());
    install.join();
    EXPECT_EQ(sounds.played, c.sounds);
  }
}

// The pages' wait cursor as the install thread turns it on and off.
class WaitCursorPages : public FlowPages {
 public:
  void ShowWaitCursor(bool shown) override {
    this->shown = shown;
    changes.push_back(shown);
  }
  bool shown = false;
  std::vector<bool> changes;
};

// The wait cursor shows while the install prepares and while it commits, when nothing can be done on the
// page; not while the files are written (the page's Stop answers then), nor once the install has ended.
TEST_F(InstallFlowSteps, TheWaitCursorShowsWhileTheInstallPreparesAndCommits) {
  WaitCursorPages pages;
  Objects().pages = &pages;
  bool duringPreflight = false, duringPostflight = true;
  auto step = std::make_unique<ScriptedOperation>();
  step->preflight = [&] {
    duringPreflight = pages.shown;
    return InstallerStatus();
  };
  step->postflight = [&] {
    duringPostflight = pages.shown;
    return InstallerStatus();
  };
  LoadGameFolders(std::move(step));
  MakePlaceholders();
  RunInstallProcedure();

  EXPECT_TRUE(Engine().HasInstallSucceeded()) << Errors();
  EXPECT_TRUE(duringPreflight);
  EXPECT_FALSE(duringPostflight);
  // On for preparing, off, on for the commit, off, and off at the end.
  EXPECT_EQ(pages.changes, (std::vector<bool>{true, false, true, false, false}));
}

// Every press of an install button starts the runtime's installer through the shell, also a press that
// starts nothing else because an install runs; whether the program is there is not looked at.
TEST_F(InstallFlowSteps, EveryFlowStartsTheRuntimesInstaller) {
  const std::string notices = sandbox_.Prefix() + "/shell-notices.log";
  const std::string start =
      "shell-open " + GetInstallerTempFolder() + "vcredist_x86.exe [/q:a /c:\"msiexec /i vcredist.msi /qnx22]\n";
  ASSERT_FALSE(std::filesystem::exists(GetInstallerTempFolder() + "vcredist_x86.exe"));
  Engine().SetInstallRunning(true);
  BeginInstallFlow(Flow(), "");
  BeginInstallFlow(Flow(), "");
  Engine().SetInstallRunning(false);
  ASSERT_TRUE(std::filesystem::exists(notices));
  EXPECT_EQ(Testing::ReadFileText(notices), start + start);
  EXPECT_FALSE(CaseConditions().Test("FileListFirstTimeLoaded"));  // nothing else began
}

// What the completion asks of the pages.
class CompletionPages : public FlowPages {
 public:
  explicit CompletionPages(bool stays) : stays_(stays) {}
  bool StaysOnPageAfterInstall() override { return stays_; }
  void ShowLaunchButton() override { shown.push_back("launch button"); }
  void ShowInstallCompletePage() override { shown.push_back("completion page"); }
  std::vector<std::string> shown;

 private:
  bool stays_;
};

// Only a successful install on a page that stays keeps the page, with its cancel button as the launch
// button; every other ending shows the completion page.
TEST_F(InstallFlowSteps, TheCompletionKeepsThePageOnlyAfterASuccessThatStays) {
  struct Case {
    bool succeeded;
    bool stays;
    const char* shown;
  };
  for (const Case& c : {Case{true, true, "launch button"}, Case{true, false, "completion page"},
                        Case{false, true, "completion page"}, Case{false, false, "completion page"}}) {
    SCOPED_TRACE(std::string(c.succeeded ? "success" : "failure") + (c.stays ? ", stays" : ", redirects"));
    CompletionPages pages(c.stays);
    MakeObjects();
    Objects().pages = &pages;
    Engine().SetInstallSucceeded(c.succeeded);
    OnInstallComplete(Flow());
    EXPECT_EQ(pages.shown, std::vector<std::string>{c.shown});
  }
}

// A licence closed because the system asked the run to stop was declined by nobody: no page is made for
// the window about to close, and the licence does not stand declined; closed by the person, it does.
TEST_F(InstallFlowSteps, ALicenceClosedByAStopRequestMakesNoPageAndDeclinesNothing) {
  CompletionPages pages(false);
  Objects().pages = &pages;
  ASSERT_TRUE(Kestrune::Process::WatchStopRequests(Kestrune::Process::GetHostProcessPlatform(), [] {}));
  kill(getpid(), SIGTERM);
  for (int answer : {0, 2}) {
    EulaAnswered(Flow(), answer);
    EXPECT_EQ(pages.shown, std::vector<std::string>{}) << answer;
    EXPECT_FALSE(CaseConditions().Test(EulaDeclinedCondition)) << answer;
  }
  Kestrune::Process::EndStopRequestWatch(Kestrune::Process::GetHostProcessPlatform());
  // A later watch starts with no request: the rest of this process runs as it should.
  ASSERT_TRUE(Kestrune::Process::WatchStopRequests(Kestrune::Process::GetHostProcessPlatform(), [] {}));
  Kestrune::Process::EndStopRequestWatch(Kestrune::Process::GetHostProcessPlatform());
  EulaAnswered(Flow(), 2);
  EXPECT_EQ(pages.shown, std::vector<std::string>{"completion page"});
  EXPECT_TRUE(CaseConditions().Test(EulaDeclinedCondition));
}

// Quits the message loop once the completion page would be shown.
class QuittingPages : public FlowPages {
 public:
  void ShowInstallCompletePage() override {
    ++completions;
    CallOnUIThread([](void*) { QuitInstaller(); }, nullptr, false);
  }
  int completions = 0;
};

TEST_F(InstallFlowSteps, TheFlowStaysBusyWhileItHandsOverToTheInstallThread) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> preflights{0};
  auto gate = std::make_unique<ScriptedOperation>();
  gate->preflight = [&] {
    ++preflights;
    released.wait();
    return InstallerStatus();
  };
  LoadGameFolders(std::move(gate));
  CaseConditions().Set("FileListFirstTimeLoaded", true);
  QuittingPages pages;
  Objects().pages = &pages;

  struct Press {
    FlowObjects flow;
    bool busyAfterFirst = false;
    std::promise<void>* release;
  } press{Flow(), false, &release};
  ASSERT_TRUE(CreateMainWindow());
  CallOnUIThread(
      [](void* argument) {
        auto& press = *static_cast<Press*>(argument);
        BeginInstallFlow(press.flow, "");
        press.busyAfterFirst = press.flow.engine.IsInstallRunning();
        // A second press while the install thread is starting or running starts nothing.
        BeginInstallFlow(press.flow, "");
        press.release->set_value();
      },
      &press, false);
  EXPECT_EQ(RunMessageLoop(Window::GetWindowBackend()), 0);

  EXPECT_TRUE(press.busyAfterFirst);
  EXPECT_EQ(preflights.load(), 1);
  EXPECT_EQ(pages.completions, 1);
  EXPECT_FALSE(Engine().IsInstallRunning());
  EXPECT_TRUE(Engine().HasInstallSucceeded());
  EXPECT_TRUE(std::filesystem::is_directory(Game("Saves")));
}

// The install-folder dialog of a streaming install: it keeps what it was asked, and answers `folder`
// with the desktop shortcut declined.
class RecordingFolderDialog : public FlowFolderDialogs {
 public:
  explicit RecordingFolderDialog(InstallerState& state) : state_(state) {}
  std::string ChooseInstallFolder(const InstallFolderRequest& asked) override {
    ++shown;
    request = asked;
    state_.Counters().SetDesktopShortcutChoice(false);
    return folder;
  }
  std::string folder;
  InstallFolderRequest request;
  int shown = 0;

 private:
  InstallerState& state_;
};

struct StreamingInstallCase {
  const char* name;
  const char* chosen;  // the dialog's answer
  bool installs;
};

class InstallFlowStreaming : public InstallFlowSteps, public ::testing::WithParamInterface<StreamingInstallCase> {
 protected:
  void TearDown() override {
    SetStreamingInstall(false);
    InstallFlowSteps::TearDown();
  }
};

// A streaming install without a destination asks for the folder, and the installer closes when the
// attempt ends, whether it installed or not (nothing else would end this run: it is not unattended).
TEST_P(InstallFlowStreaming, TheUserPicksTheFolderAndTheAttemptEndsTheInstaller) {
  const StreamingInstallCase& which = GetParam();
  std::atomic<int> preflights{0};
  std::atomic<std::uint32_t> optionFlags{0};
  auto step = std::make_unique<ScriptedOperation>();
  step->preflight = [&] {
    ++preflights;
    optionFlags = State().Counters().GetOptionFlags();
    return InstallerStatus();
  };
  LoadGameFolders(std::move(step));
  State().Paths().SetInstallPath({});
  CaseConditions().Set("FileListFirstTimeLoaded", true);
  const char* attended[] = {"installer"};
  ASSERT_TRUE(ParseCommandLine(1, attended).accepted);
  InstallerProductData& product = Product();
  product.Define("RequiredSpace", "123456");
  product.Define("CanCreateDesktopShortcut", "1");
  product.Define("AppendToInstallLocation", "Tower");
  product.Define("MustInstallInNewFolder", "1");
  SetStreamingInstall(true);
  RecordingFolderDialog dialog(State());
  dialog.folder = which.chosen;
  Objects().folderDialogs = &dialog;

  ASSERT_TRUE(CreateMainWindow());
  EXPECT_TRUE(RunUntilTheAttemptEnds("")) << "the attempt did not end the installer";
  EXPECT_EQ(dialog.shown, 1);
  EXPECT_EQ(dialog.request.currentPath, "");
  EXPECT_EQ(dialog.request.productName, "Tower Demo");
  EXPECT_EQ(dialog.request.appendText, "Tower");
  // The product's figure is the least the folder must hold; the blocks the file list takes and the
  // margin may ask more.
  EXPECT_GE(dialog.request.requiredBytes, 123456u);
  EXPECT_TRUE(dialog.request.canCreateShortcut);
  EXPECT_EQ(dialog.request.policy, NewFolder);
  EXPECT_FALSE(dialog.request.defaultLocation.empty());
  EXPECT_EQ(preflights.load(), which.installs ? 1 : 0) << Errors();
  EXPECT_EQ(std::filesystem::is_directory(Game("Saves")), which.installs) << Errors();
  // The declined shortcut reached the option flags of the install.
  if (which.installs) {
    EXPECT_EQ(optionFlags.load() & DesktopShortcutOption, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Answers, InstallFlowStreaming,
                         ::testing::Values(StreamingInstallCase{"FolderChosen", "C:\\Games\\Tower", true},
                                           StreamingInstallCase{"Cancelled", "", false}),
                         [](const ::testing::TestParamInfo<StreamingInstallCase>& info) {
                           return std::string(info.param.name);
                         });

// A repair that asks nothing (SetInstallPathToBaseReg among the install's conditions) installs into the
// folder the product's registry value records, whatever folder the pages held; with no folder recorded
// it installs nowhere and says why, rather than into the root of the drive.
struct RecordedRepairCase {
  const char* name;
  bool recorded;
};
class InstallFlowRecordedRepair : public InstallFlowSteps, public ::testing::WithParamInterface<RecordedRepairCase> {};

TEST_P(InstallFlowRecordedRepair, InstallsIntoTheRecordedFolderOrNowhere) {
  const RecordedRepairCase& which = GetParam();
  // The install's one step only notes the folder it would install into, and no log is asked for: nothing
  // is written where a wrong folder would lead.
  InstallerProductData& product = Product();
  product.Clear();
  product.Define("ProductName", "Tower");
  product.Define("DisplayProductName", "Tower Demo");
  std::atomic<int> preflights{0};
  std::string folder;
  auto step = std::make_unique<ScriptedOperation>();
  step->preflight = [&] {
    ++preflights;
    folder = State().Paths().GetInstallPath();
    return InstallerStatus();
  };
  Testing::WriteFileText(sandbox_.Join("bin/InstallerFileList.xml"), "<install></install>");
  ASSERT_FALSE(LoadFileList(Flow()).IsError()) << Errors();
  Engine().GetOperations().Append(std::move(step));
  State().Paths().SetInstallPath("C:\\Elsewhere\\");
  CaseConditions().Set("FileListFirstTimeLoaded", true);
  product.Define("BaseInstallRegistryKey", "Tower\\InstallPath");
  if (which.recorded) {
    std::filesystem::create_directories(Game());
    ASSERT_TRUE(WriteProductRegistryString("Tower", "InstallPath", ProductRegistryLocalMachineOnly,
                                           "C:\\Games\\Tower\\", false));
  }

  ASSERT_TRUE(CreateMainWindow());
  EXPECT_TRUE(RunUntilTheAttemptEnds("SetInstallPathToBaseReg")) << "the attempt did not end the installer";
  EXPECT_EQ(preflights.load(), which.recorded ? 1 : 0) << "installing into " << folder << "; " << Errors();
  if (which.recorded) {
    EXPECT_EQ(folder, "C:\\Games\\Tower\\");
  }
  EXPECT_EQ(Errors().find("DunmarrowhollowNotInstalled") != std::string::npos, !which.recorded) << Errors();
}

INSTANTIATE_TEST_SUITE_P(Registry, InstallFlowRecordedRepair,
                         ::testing::Values(RecordedRepairCase{"FolderRecorded", true},
                                           RecordedRepairCase{"NothingRecorded", false}),
                         [](const ::testing::TestParamInfo<RecordedRepairCase>& info) {
                           return std::string(info.param.name);
                         });

TEST_F(InstallFlowSteps, FindInstallRefusesADriveWithoutTheRequiredSpace) {
  Product().Define("RequiredSpace", "900000000000000000");
  std::filesystem::create_directories(Game());
  EXPECT_FALSE(FindInstall(Flow(), "C:\\Games\\Tower", nullptr, false));
  EXPECT_EQ(State().Paths().GetInstallPath(), "");
  EXPECT_NE(Errors().find("CertainDiskHas"), std::string::npos) << Errors();
}

TEST_F(InstallFlowSteps, FindInstallAppendsToTheFolderWithBackslashes) {
  EXPECT_TRUE(FindInstall(Flow(), "C:\\", "Games/Tower", false));
  EXPECT_EQ(State().Paths().GetInstallPath(), "C:\\Games\\Tower\\");
  EXPECT_EQ(Errors(), "");
}

TEST_F(InstallFlowSteps, FindInstallInFindModeTakesOnlyAFolderThatHoldsTheGame) {
  std::filesystem::create_directories(sandbox_.DriveC("Empty"));
  CaseConditions().Set("FindInstall", true);
  EXPECT_TRUE(FindInstall(Flow(), "C:/Empty", nullptr, false));
  EXPECT_EQ(State().Paths().GetInstallPath(), "");
  EXPECT_FALSE(CaseConditions().Test("FindInstall"));

  std::filesystem::create_directories(Game());
  Testing::WriteFileText(Game("Ryn.exe"), "game");
  CaseConditions().Set("FindInstall", true);
  EXPECT_TRUE(FindInstall(Flow(), "C:/Games/Tower", nullptr, false));
  EXPECT_EQ(State().Paths().GetInstallPath(), "C:\\Games\\Tower\\");
  EXPECT_EQ(Objects().own.symbols.Expand("{OriginalInstallPath}"), "C:\\Games\\Tower\\");
}

TEST_F(InstallFlowSteps, IsGameFolderNormalisesTheFolderAndLooksForTheGame) {
  std::filesystem::create_directories(Game());
  Testing::WriteFileText(Game("Ryn.exe"), "game");
  std::filesystem::create_directories(sandbox_.DriveC("Other"));
  struct Case {
    std::string folder;
    std::string normalised;
    bool holdsGame;
  } cases[] = {
      {"C:/Games/Tower", "C:\\Games\\Tower\\", true},
      {"C:\\Games\\Tower\\", "C:\\Games\\Tower\\", true},
      {"C:/Other", "C:\\Other\\", false},
      {"C:/Missing", "C:\\Missing\\", false},
  };
  FlowDecisions decisions;  // names the game's executable Ryn.exe
  for (Case& which : cases) {
    std::string folder = which.folder;
    EXPECT_EQ(IsGameFolder(decisions, folder), which.holdsGame) << which.folder;
    EXPECT_EQ(folder, which.normalised);
  }
}

}  // namespace
}  // namespace Kestrune::Installer
