// The completion of an attempt: the box still open, the page it keeps or shows, and a licence closed by a
// stop request.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "Installer/Source/Flow/InstallFlow/FlowSeams.h"
#include "Installer/Source/Flow/InstallFlow/InstallCompletion.h"
#include "Installer/Source/Flow/InstallFlow/Test/InstallFlowSteps.h"
#include "Installer/Source/Foundation/MessageLog/MessageLog.h"
#include "Source/System/Process/Process.h"
#include "Source/System/Process/ProcessPlatform.h"

namespace Kestrune::Installer {
namespace {

using FlowTesting::InstallFlowSteps;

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

}  // namespace
}  // namespace Kestrune::Installer
