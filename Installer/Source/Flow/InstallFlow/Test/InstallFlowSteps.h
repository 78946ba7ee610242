// The fixture of the flow's step tests: the steps run in this process, over a file list beside the
// installer and objects of the case's own, unattended; and an operation whose steps do what a case says.
// Header-only; test code only.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "Installer/Source/Engine/FileList/Operations/FileOperation.h"
#include "Installer/Source/Engine/InstallerEngine/InstallerEngine.h"
#include "Installer/Source/Flow/InstallFlow/FileListLoad.h"
#include "Installer/Source/Flow/InstallFlow/InstallFlow.h"
#include "Installer/Source/Flow/InstallFlow/Test/OwnFlowObjects.h"
#include "Installer/Source/Flow/InstallFlow/internal/InstallProcedure.h"
#include "Installer/Source/Foundation/App/StartupValues.h"
#include "Installer/Source/Foundation/CommandLine/CommandLine.h"
#include "Installer/Source/Foundation/Conditions/Conditions.h"
#include "Installer/Source/State/InstallerState/InstallerState.h"
#include "Installer/Source/Window/MainWindow/InstallerWindow.h"
#include "Source/System/Window/WindowBackend.h"
#include "Tests/Support/FileContents.h"
#include "Tests/Support/ScopedEnvironment.h"
#include "Tests/Support/TemporaryFolder.h"

namespace Kestrune::Installer::FlowTesting {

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

}  // namespace Kestrune::Installer::FlowTesting
