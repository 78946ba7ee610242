#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>

#include "Installer/Source/App/CommandLine/CommandLine.h"
#include "Installer/Source/App/Conditions.h"
#include "Installer/Source/App/StartupValues.h"
#include "Installer/Source/App/State/InstallerState.h"
#include "Installer/Source/FileList/Conflicts/ConflictManager.h"
#include "Installer/Source/FrontEnd/Engine/InstallerEngine.h"
#include "Installer/Source/FrontEnd/InstallFlow/FileListLoad.h"
#include "Installer/Source/FrontEnd/InstallFlow/FlowSeams.h"
#include "Installer/Source/FrontEnd/InstallFlow/InstallFlow.h"
#include "Installer/Source/FrontEnd/InstallFlow/InstallProcedure.h"
#include "Installer/Source/Symbols/SymbolTable.h"
#include "Installer/Source/Win32/MainWindow/InstallerWindow.h"
#include "Tests/Support/FileContents.h"
#include "Tests/Support/ScopedEnvironment.h"
#include "Tests/Support/TemporaryFolder.h"

namespace Kestrune::Installer {
namespace {

// An operation whose preflight and postflight do what the test says.
class ScriptedOperation : public FileOperation {
 public:
  std::function<InstallerStatus()> preflight = [] { return InstallerStatus(); };
  std::function<InstallerStatus()> postflight = [] { return InstallerStatus(); };

  InstallerStatus Validate() override { return InstallerStatus(); }
  InstallerStatus Preflight() override { return preflight(); }
  InstallerStatus Execute() override { return InstallerStatus(); }
  InstallerStatus Postflight() override { return postflight(); }
};

// The steps of the flow run in this process, over a file list beside the installer and the engine of
// the process, unattended (every box goes to the errors file).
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
    InstallerProductData& product = GetInstallerProductData();
    product.Define("ProductName", "Tower");
    product.Define("DisplayProductName", "Tower Demo");
    product.Define("LogFileName", "Tower Install Log");
  }
  void TearDown() override {
    GetInstallerEngine().ResetRunState();
    GetConditions().Set("FileListFirstTimeLoaded", false);
    GetConditions().Set("FindInstall", false);
    const char* none[] = {"installer"};
    ParseCommandLine(1, none);
    GetInstallerProductData().Clear();
    GetSymbols().Clear();
    SetFlowPages(nullptr);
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
    ASSERT_FALSE(LoadFileList().IsError()) << Errors();
    GetInstallerEngine().GetOperations().Append(std::move(extra));
    GetInstallerState().InstallPath() = "C:\\Games\\Tower\\";
  }

  // What the main flow does before it hands over: the conflict check and the placeholders.
  void MakePlaceholders() {
    InstallerStatusList statuses;
    ASSERT_TRUE(GetInstallerEngine().GetOperations().ConflictCheck(statuses, GetFlowContext()));
    ASSERT_TRUE(GetConflictManager().CreateAllObjects(statuses));
  }

  Testing::SandboxPrefix sandbox_;
  Testing::ScopedEnvironment temporary_;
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
  InstallProcedure();

  EXPECT_EQ(GetInstallerEngine().GetRunOutcome(), which.run);
  EXPECT_TRUE(std::filesystem::is_directory(Game("Saves")));
  const std::string errors = Errors();
  EXPECT_NE(errors.find(which.outcome.GetMessage()), std::string::npos) << errors;
  EXPECT_NE(errors.find(which.inErrors), std::string::npos) << errors;
  EXPECT_EQ(errors.find(which.neverReported), std::string::npos) << errors;
  // The committed install keeps its log, which tells what happened.
  ASSERT_TRUE(std::filesystem::exists(Game("Tower Install Log.html")));
  EXPECT_NE(Testing::ReadFileText(Game("Tower Install Log.html")).find(which.inLog), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, InstallFlowPostflight,
    ::testing::Values(PostflightCase{"Failure", ErrorStatus("The game's settings could not be written."),
                                     RunOutcome::Failed, "FilesMayBeLeftBehind", "FilesMayBeLeftBehind",
                                     "InstallSuccessful"},
                      PostflightCase{"Warning", WarningStatus("The desktop shortcut could not be made."),
                                     RunOutcome::Failed, "these changes after them could not be made",
                                     "these changes after them could not be made", "InstallSuccessful"}),
    [](const ::testing::TestParamInfo<PostflightCase>& info) { return std::string(info.param.name); });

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
  GetConditions().Set("FileListFirstTimeLoaded", true);
  QuittingPages pages;
  SetFlowPages(&pages);

  struct Press {
    bool busyAfterFirst = false;
    std::promise<void>* release;
  } press{false, &release};
  ASSERT_TRUE(GetInstallerWindow().CreateMainWindow());
  CallOnUIThread(
      [](void* argument) {
        auto& press = *static_cast<Press*>(argument);
        BeginInstallFlow("");
        press.busyAfterFirst = GetInstallerEngine().IsInstallRunning();
        // A second press while the install thread is starting or running starts nothing.
        BeginInstallFlow("");
        press.release->set_value();
      },
      &press, false);
  EXPECT_EQ(RunMessageLoop(), 0);

  EXPECT_TRUE(press.busyAfterFirst);
  EXPECT_EQ(preflights.load(), 1);
  EXPECT_EQ(pages.completions, 1);
  EXPECT_FALSE(GetInstallerEngine().IsInstallRunning());
  EXPECT_TRUE(GetInstallerEngine().HasInstallSucceeded());
  EXPECT_TRUE(std::filesystem::is_directory(Game("Saves")));
}

TEST_F(InstallFlowSteps, FindInstallRefusesADriveWithoutTheRequiredSpace) {
  GetInstallerProductData().Define("RequiredSpace", "900000000000000000");
  std::filesystem::create_directories(Game());
  EXPECT_FALSE(FindInstall("C:\\Games\\Tower", nullptr, false));
  EXPECT_EQ(GetInstallerState().InstallPath(), "");
  EXPECT_NE(Errors().find("CertainDiskHas"), std::string::npos) << Errors();
}

TEST_F(InstallFlowSteps, FindInstallAppendsToTheFolderWithBackslashes) {
  EXPECT_TRUE(FindInstall("C:\\", "Games/Tower", false));
  EXPECT_EQ(GetInstallerState().InstallPath(), "C:\\Games\\Tower\\");
  EXPECT_EQ(Errors(), "");
}

TEST_F(InstallFlowSteps, FindInstallInFindModeTakesOnlyAFolderThatHoldsTheGame) {
  std::filesystem::create_directories(sandbox_.DriveC("Empty"));
  GetConditions().Set("FindInstall", true);
  EXPECT_TRUE(FindInstall("C:/Empty", nullptr, false));
  EXPECT_EQ(GetInstallerState().InstallPath(), "");
  EXPECT_FALSE(GetConditions().Test("FindInstall"));

  std::filesystem::create_directories(Game());
  Testing::WriteFileText(Game("Ryn.exe"), "game");
  GetConditions().Set("FindInstall", true);
  EXPECT_TRUE(FindInstall("C:/Games/Tower", nullptr, false));
  EXPECT_EQ(GetInstallerState().InstallPath(), "C:\\Games\\Tower\\");
  EXPECT_EQ(GetSymbols().Expand("{OriginalInstallPath}"), "C:\\Games\\Tower\\");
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
  for (Case& which : cases) {
    std::string folder = which.folder;
    EXPECT_EQ(IsGameFolder(folder), which.holdsGame) << which.folder;
    EXPECT_EQ(folder, which.normalised);
  }
}

}  // namespace
}  // namespace Kestrune::Installer
