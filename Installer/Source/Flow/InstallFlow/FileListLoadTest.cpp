// The load of the file list before the install: its warnings, shown, and the answer that gives it up.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Installer/Source/Flow/InstallFlow/FileListLoad.h"
#include "Installer/Source/Flow/InstallFlow/Test/InstallFlowSteps.h"
#include "Installer/Source/Flow/InstallFlow/Test/RecordedFlowSounds.h"
#include "Installer/Source/Foundation/MessageLog/MessageLog.h"
#include "Tests/Support/FileContents.h"

namespace Kestrune::Installer {
namespace {

using FlowTesting::InstallFlowSteps;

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

}  // namespace
}  // namespace Kestrune::Installer
