// The install thread's run over a case's steps: how it ends, what it reports and plays, and the wait
// cursor while it prepares and commits.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "Installer/Source/Flow/InstallFlow/FlowSeams.h"
#include "Installer/Source/Flow/InstallFlow/Test/InstallFlowSteps.h"
#include "Installer/Source/Flow/InstallFlow/Test/RecordedFlowSounds.h"
#include "Installer/Source/Window/MainWindow/InstallerWindow.h"
#include "Source/System/Window/WindowBackend.h"
#include "Tests/Support/FileContents.h"

namespace Kestrune::Installer {
namespace {

using FlowTesting::InstallFlowSteps;
using FlowTesting::ScriptedOperation;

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

}  // namespace
}  // namespace Kestrune::Installer
