// The install folder the flow takes (FindInstall), and the game's folder it asks for when it must.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "Installer/Source/Flow/InstallFlow/FileListLoad.h"
#include "Installer/Source/Flow/InstallFlow/FlowSeams.h"
#include "Installer/Source/Flow/InstallFlow/InstallCompletion.h"
#include "Installer/Source/Flow/InstallFlow/Test/InstallFlowSteps.h"
#include "Installer/Source/Foundation/MessageLog/MessageLog.h"
#include "Installer/Source/Window/SkinnedControls/SkinnedDialogs.h"
#include "Tests/Support/FileContents.h"

namespace Kestrune::Installer {
namespace {

using FlowTesting::InstallFlowSteps;

// Answers every box with its second button (Cancel) and notes whether the skinned dialogs were on.
class SwitchRecordingDialog : public ErrorListDialog {
 public:
  // The switch is read while the box is open, so the list holds what was in force during the
  // prompt, not after it.
  int ShowErrorList(const InstallerStatusList&, const std::string&, const char*, const char*, int) override {
    switchOn.push_back(IsSkinnedDialogSwitchOn());
    return 2;
  }
  void CloseErrorDialog() override {}
  std::vector<bool> switchOn;
};

// Both starting values are tried: with false alone, a prompt that simply left the switch off would
// pass too.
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
  // The dialog is a local of this test, so it is withdrawn before it goes out of scope, and the
  // switch is turned off even if an expectation above failed.
  SetSkinnedDialogSwitch(false);
  SetErrorListDialog(nullptr);
  // One entry for each pass: the switch is off during the box even in the pass that began with it
  // on.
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
    // Running out of answers counts as Cancel, so a prompt that asks too often ends instead of
    // looping for ever.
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
  // This folder exists but has no Ryn.exe, so its refusal comes from the missing game and not from
  // a missing folder.
  std::filesystem::create_directories(sandbox_.DriveC("Other"));
  const char* attended[] = {"installer"};
  ASSERT_TRUE(ParseCommandLine(1, attended).accepted);
  struct Case {
    const char* what;
    std::vector<std::string> answers;
    std::string result;
  };
  // In the first case, Browse leads to C:/Other, which is refused; the second box's Browse leads
  // to the empty answer, which ends the prompt with nothing.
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
    // Two answers take two boxes: each folder dialog is reached through a box of its own.
    EXPECT_EQ(boxes.shown, 2) << which.what;
    // The second dialog starts from the original folder again, not from the refused C:/Other.
    EXPECT_EQ(folders.starts, (std::vector<std::string>{"C:\\Games\\", "C:\\Games\\"})) << which.what;
    EXPECT_EQ(folders.texts, (std::vector<std::string>{"Tower Demo", "Tower Demo"})) << which.what;
  }
}

TEST_F(InstallFlowSteps, FindInstallRefusesADriveWithoutTheRequiredSpace) {
  // 9e17 is more than a real drive has free, yet below the signed 64-bit limit of about 9.2e18.
  Product().Define("RequiredSpace", "900000000000000000");
  std::filesystem::create_directories(Game());
  EXPECT_FALSE(FindInstall(Flow(), "C:\\Games\\Tower", nullptr, false));
  // A refused folder must not be left behind as the install path.
  EXPECT_EQ(State().Paths().GetInstallPath(), "");
  EXPECT_NE(Errors().find("CertainDiskHas"), std::string::npos) << Errors();
}

// The subfolder's forward slash is turned and a closing backslash added: "C:\" with "Games/Tower"
// gives "C:\Games\Tower\".
TEST_F(InstallFlowSteps, FindInstallAppendsToTheFolderWithBackslashes) {
  EXPECT_TRUE(FindInstall(Flow(), "C:\\", "Games/Tower", false));
  EXPECT_EQ(State().Paths().GetInstallPath(), "C:\\Games\\Tower\\");
  EXPECT_EQ(Errors(), "");
}

TEST_F(InstallFlowSteps, FindInstallInFindModeTakesOnlyAFolderThatHoldsTheGame) {
  std::filesystem::create_directories(sandbox_.DriveC("Empty"));
  CaseConditions().Set("FindInstall", true);
  // Finding no game is not a failure here: the call still returns true, and only the empty install
  // path tells that nothing was taken.
  EXPECT_TRUE(FindInstall(Flow(), "C:/Empty", nullptr, false));
  EXPECT_EQ(State().Paths().GetInstallPath(), "");
  EXPECT_FALSE(CaseConditions().Test("FindInstall"));

  std::filesystem::create_directories(Game());
  Testing::WriteFileText(Game("Ryn.exe"), "game");
  // The call above cleared the condition although it found nothing, so find mode has to be set
  // again.
  CaseConditions().Set("FindInstall", true);
  EXPECT_TRUE(FindInstall(Flow(), "C:/Games/Tower", nullptr, false));
  EXPECT_EQ(State().Paths().GetInstallPath(), "C:\\Games\\Tower\\");
  // A found game also sets this symbol, the name under which ScratchRoots looks up the earlier
  // installation's folder.
  EXPECT_EQ(Objects().own.symbols.Expand("{OriginalInstallPath}"), "C:\\Games\\Tower\\");
}

TEST_F(InstallFlowSteps, IsGameFolderNormalisesTheFolderAndLooksForTheGame) {
  std::filesystem::create_directories(Game());
  Testing::WriteFileText(Game("Ryn.exe"), "game");
  std::filesystem::create_directories(sandbox_.DriveC("Other"));
  struct Case {
    std::string folder;
    std::string normalised;
    // The rows cover forward slashes, a path already in its final form (no second backslash is
    // added), a folder without the game and one that does not exist.
    bool holdsGame;
  } cases[] = {
      {"C:/Games/Tower", "C:\\Games\\Tower\\", true},
      {"C:\\Games\\Tower\\", "C:\\Games\\Tower\\", true},
      {"C:/Other", "C:\\Other\\", false},
      {"C:/Missing", "C:\\Missing\\", false},
  };
  FlowDecisions decisions;  // names the game's executable Ryn.exe
  for (Case& which : cases) {
    // IsGameFolder rewrites its argument in place, so it gets a copy and the failure message can
    // still show the original.
    std::string folder = which.folder;
    EXPECT_EQ(IsGameFolder(decisions, folder), which.holdsGame) << which.folder;
    // The path is normalised even when the answer is no: "C:/Missing" still becomes "C:\Missing\".
    EXPECT_EQ(folder, which.normalised);
  }
}

}  // namespace
}  // namespace Kestrune::Installer
