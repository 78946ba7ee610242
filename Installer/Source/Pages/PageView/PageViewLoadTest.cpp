// What a page's load does: a fresh run from the main page, redirects on the next frame, the timed launch
// and the install folder's check.
#include "Installer/Source/Pages/PageView/PageView.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Installer/Source/Engine/InstallerEngine/InstallerEngine.h"
#include "Installer/Source/Flow/InstallFlow/FlowSeams.h"
#include "Installer/Source/Foundation/Conditions/Conditions.h"
#include "Installer/Source/Pages/PageFrontEnd/Test/PageTestSupport.h"
#include "Installer/Source/Pages/PageView/Test/PageViewFixture.h"
#include "Installer/Source/State/InstallerState/InstallerState.h"

using namespace Kestrune::Installer;
using Kestrune::Installer::Testing::PageViewTest;

namespace {

// The main page starts a fresh run (the last attempt's outcome goes and the options count as changed),
// unless an install is still running; other pages keep the run as it is.
TEST_F(PageViewTest, TheMainPageStartsAFreshRunUnlessAnInstallRuns) {
  struct Case {
    const char* page;
    bool installing;
    bool reset;
  };
  const Case cases[] = {
      {"MainPage.xml", false, true},
      {"MainPage.xml", true, false},
      {"Other.xml", false, false},
  };
  InstallerEngine& engine = Own().engine;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.page) + (c.installing ? " while installing" : ""));
    WritePage(c.page, "<page backdrop=\"Back.png\"/>");
    Own().conditions.Set("OptionsChanged", false);
    engine.SetInstallSucceeded(true);
    engine.SetInstallRunning(c.installing);
    EXPECT_LT(LoadPage(View(), c.page).GetLevel(), StatusWarning);
    engine.SetInstallRunning(false);
    EXPECT_EQ(engine.HasInstallSucceeded(), !c.reset);
    EXPECT_EQ(Own().conditions.Test("OptionsChanged"), c.reset);
  }
}

TEST_F(PageViewTest, ARedirectLoadsOnTheNextFrame) {
  WritePage("Hop.xml", "<page backdrop=\"Back.png\"><page_redirect_on_page_load page=\"C.xml\"/></page>");
  ASSERT_LT(LoadPage(View(), "Hop.xml").GetLevel(), StatusWarning);
  EXPECT_EQ(CurrentPageName(), "Hop.xml");
  Frame();
  EXPECT_EQ(CurrentPageName(), "C.xml");
  // Redirects and requests wait while a page is parsed.
  View().SetRedirect("B.xml");
  View().Loads().BeginParse();
  Frame();
  EXPECT_EQ(CurrentPageName(), "C.xml");
  View().Loads().EndParse();
  Frame();
  EXPECT_EQ(CurrentPageName(), "B.xml");
}

// An automatic install loads its progress page before the first page's redirect had its tick: the
// progress page stays, with its cancel button, rather than the page the first one named.
TEST_F(PageViewTest, APageLoadedBeforeTheRedirectTickDropsTheRedirect) {
  WritePage("Hop.xml", "<page backdrop=\"Back.png\"><page_redirect_on_page_load page=\"C.xml\"/></page>");
  ASSERT_LT(LoadPage(View(), "Hop.xml").GetLevel(), StatusWarning);
  ASSERT_LT(LoadPage(View(), "B.xml").GetLevel(), StatusWarning);
  Frame();
  Frame();
  EXPECT_EQ(CurrentPageName(), "B.xml");
  EXPECT_EQ(View().GetRedirect(), "");
}

// Records what the page's timed launch asks for, at which time since the page load.
class RecordedLaunches : public LaunchTarget {
 public:
  explicit RecordedLaunches(bool starts) : starts_(starts) {}
  bool Launch(const std::string& programs, const std::string& arguments) override {
    calls.push_back("launch " + programs + " " + arguments);
    return starts_;
  }
  void Quit() override { calls.push_back("quit"); }
  std::vector<std::string> calls;

 private:
  bool starts_;
};

TEST_F(PageViewTest, ATimedLaunchStartsAtItsDelayAndQuitsOnlyAfterItStarted) {
  WritePage("Launch.xml",
            "<page backdrop=\"Back.png\">"
            "<launch_app_on_page_load regpath=\"Game\\Path\" args=\"-play\" delay=\"3\" quitdelay=\"1\" quit=\"1\"/>"
            "</page>");
  struct Case {
    const char* what;
    bool starts;
    std::vector<std::string> atThree;
  };
  const std::vector<Case> cases = {
      {"the program starts: the quit follows at once, the quit delay being below the launch delay",
       true,
       {"launch Game\\Path -play", "quit"}},
      {"the program fails to start: no quit", false, {"launch Game\\Path -play"}},
  };
  LaunchTarget* const installed = View().GetLaunchTarget();
  InstallerEngine& engine = Own().engine;
  for (const Case& c : cases) {
    RecordedLaunches launches(c.starts);
    View().SetLaunchTarget(&launches);
    EXPECT_LT(LoadPage(View(), "Launch.xml").GetLevel(), StatusWarning) << c.what;
    Frame(2990);
    EXPECT_TRUE(launches.calls.empty()) << c.what;
    Frame(20);
    EXPECT_EQ(launches.calls, c.atThree) << c.what;
    Frame(5000);
    EXPECT_EQ(launches.calls, c.atThree) << c.what << ": once only";
    View().Clear();
  }
  // An install in the progress dialog keeps the page still, but not the timed launch.
  RecordedLaunches launches(true);
  View().SetLaunchTarget(&launches);
  EXPECT_LT(LoadPage(View(), "Launch.xml").GetLevel(), StatusWarning);
  engine.SetInstallRunning(true);
  Frame(3010);
  engine.SetInstallRunning(false);
  EXPECT_EQ(launches.calls, (std::vector<std::string>{"launch Game\\Path -play", "quit"}));
  View().Clear();
  View().SetLaunchTarget(installed);
}

// Counts the install-folder dialogs asked for, answering each with a cancel.
class CountedFolderDialogs : public FlowFolderDialogs {
 public:
  std::string ChooseInstallFolder(const InstallFolderRequest&) override {
    ++asked;
    return {};
  }
  int asked = 0;
};

TEST_F(PageViewTest, AnInstallFolderThatFailsItsCheckDisablesBeginInstallAndOpensTheFolderChoice) {
  const std::string usable = Temporary("Game");
  WritePage("FindInstall.xml",
            "<page backdrop=\"Back.png\">"
            "<begin_install position=\"10,10\" image=\"Normal.png\" image_disabled=\"Selected.png\"/>"
            "<begin_install data=\"NoCheckDiskSpace\" position=\"100,10\" image=\"Normal.png\" "
            "image_disabled=\"Selected.png\"/>"
            "</page>");
  struct Case {
    const char* what;
    std::string installPath;
    bool fails;
  };
  const std::vector<Case> cases = {
      {"a usable folder", usable, false},
      {"a path too short to be a folder", "C:", true},
      {"a path with a wildcard", "C:\\Games\\*", true},
  };
  CountedFolderDialogs dialogs;
  SetFlowFolderDialogs(&dialogs);
  for (const Case& c : cases) {
    Own().state.Paths().SetInstallPath(c.installPath);
    dialogs.asked = 0;
    EXPECT_LT(LoadPage(View(), "FindInstall.xml").GetLevel(), StatusWarning) << c.what;
    Frame();
    const auto& widgets = View().GetWidgets();
    EXPECT_EQ(widgets.size(), 2u) << c.what;
    if (widgets.size() != 2) continue;
    EXPECT_EQ(widgets[0]->state == StateDisabled, c.fails) << c.what;
    EXPECT_EQ(Shown(20, 15), c.fails ? 0xFF30C030u : Normal) << c.what;
    EXPECT_NE(widgets[1]->state, StateDisabled) << c.what << ": the page asked for no check";
    EXPECT_EQ(dialogs.asked, c.fails ? 1 : 0) << c.what;
    EXPECT_FALSE(View().IsBusy()) << c.what << ": the cancelled choice ends the busy period";
    if (!c.fails) continue;
    // Hovered and clicked, the disabled button stays disabled and does nothing.
    Move(20, 15);
    Frame();
    EXPECT_EQ(widgets[0]->state, StateDisabled) << c.what << ": hovered";
    EXPECT_EQ(Shown(20, 15), 0xFF30C030u) << c.what << ": hovered";
    Click(20, 15);
    Frame();
    EXPECT_EQ(widgets[0]->state, StateDisabled) << c.what << ": clicked";
    EXPECT_EQ(Shown(20, 15), 0xFF30C030u) << c.what << ": clicked";
    EXPECT_EQ(dialogs.asked, 1) << c.what << ": the click asked again";
    EXPECT_EQ(CurrentPageName(), "FindInstall.xml") << c.what;
    EXPECT_FALSE(Own().engine.IsInstallRunning()) << c.what;
    Move(300, 300);
  }
  SetFlowFolderDialogs(nullptr);
}

}  // namespace
