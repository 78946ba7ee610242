// A press of an install button: what every flow starts, the hand-over to the install thread, and the
// folder a streaming install or a repair takes.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <string>

#include "Installer/Source/Flow/InstallFlow/FlowSeams.h"
#include "Installer/Source/Flow/InstallFlow/InstallFlow.h"
#include "Installer/Source/Flow/InstallFlow/Test/InstallFlowSteps.h"
#include "Installer/Source/Foundation/App/StartupValues.h"
#include "Installer/Source/Foundation/DataFolders/DataFolders.h"
#include "Installer/Source/Foundation/ProductRegistry/ProductRegistry.h"
#include "Installer/Source/Window/MainWindow/InstallerWindow.h"
#include "Source/System/Window/WindowBackend.h"
#include "Tests/Support/FileContents.h"

namespace Kestrune::Installer {
namespace {

using FlowTesting::InstallFlowSteps;
using FlowTesting::ScriptedOperation;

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

}  // namespace
}  // namespace Kestrune::Installer
