// The progress display's page form on the headless window: what the bars and texts of "Installing.xml"
// show for each fraction, and the cancel button that stops being one.
#include "Installer/Source/Pages/PageFrontEnd/PageProgress.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Installer/Source/Foundation/Conditions/Conditions.h"
#include "Installer/Source/Foundation/Symbols/SymbolTable.h"
#include "Installer/Source/Pages/PageFrontEnd/Test/PageTestSupport.h"

using namespace Kestrune::Installer;

namespace {

// Initialised before main runs, so the environments are registered before the first test starts.
const auto* const pageEnvironments = Kestrune::Installer::Testing::AddPageTestEnvironments();

// Gives each test a fresh "Installing.xml" with a widget for every slot the progress code writes
// to, in plain colours so that one pixel tells which picture is on top.
class PageProgressTest : public Kestrune::Installer::Testing::PageSandbox {
 protected:
  PageProgressTest() {
    WriteSolidPicture("Back.png", 320, 200, 0xFF101010);
    WriteSolidPicture("Fill.png", 200, 10, 0xFF30C030);
    WriteSolidPicture("Button.png", 60, 20, 0xFF2050A0);
    WritePage("Installing.xml",
              "<page backdrop=\"Back.png\">"
              "<progress_bar position=\"10,10\" image_progress=\"Fill.png\"/>"
              "<progress_bar_replacement position=\"10,30\" image_progress=\"Fill.png\"/>"
              "<percent_text position=\"220,10\"/><percent_text_replacement position=\"220,30\"/>"
              "<xofn_text position=\"10,50\"/><progress_text position=\"10,80\"/>"
              "<cancel_install label=\"Cancel\" position=\"200,150\" image=\"Button.png\"/>"
              "</page>");
    // The item count is formatted through this entry: "00003 / 00045" is shown as "Item 00003 /
    // 00045".
    Own().installerLocalization.Define("InstallingNumber%s", "Item %s");
  }
  // Dereferences without a null check, so it may only be asked for slots that the page above
  // defines.
  Widget& Slot(PageSlot slot) { return *View().GetSlot(slot); }
};

TEST_F(PageProgressTest, BarsAndTextsFollowTheFraction) {
  MainWindowProgress progress(Own().host);
  progress.Show();
  EXPECT_EQ(CurrentPageName(), "Installing.xml");
  EXPECT_TRUE(Own().conditions.Test("InstallProgress"));
  struct Case {
    float fraction;
    float bar;
    const char* percent;
  };
  // The rows run in order on one progress object, so each starts from what the row before left.
  // The last one relies on this: its fraction of 0 must still show 0.996 and "100%".
  const std::vector<Case> cases = {
      {0.0f, 0.0f, ""},        // nothing changes
      {0.004f, 0.004f, "1%"},  // any progress shows at least one percent
      {0.5f, 0.5f, "50%"},      {0.995f, 0.995f, "99%"},
      {0.996f, 0.996f, "100%"}, {0.0f, 0.996f, "100%"},  // a fraction of 0 keeps what shows
  };
  for (const Case& c : cases) {
    progress.SetInstallProgress(c.fraction, {3, 45});
    EXPECT_FLOAT_EQ(Slot(SlotProgressBar).progress, c.bar) << c.fraction;
    EXPECT_EQ(Slot(SlotPercentText).label, c.percent) << c.fraction;
    // Expected in every row, as the count is written even when the fraction is 0.
    EXPECT_EQ(Slot(SlotItemCountText).label, "Item 00003 / 00045");
  }
  // The replacement has its own bar and percent text, apart from the install's, which stand at
  // 0.996 by now.
  progress.SetReplacementProgress(0.25f);
  EXPECT_FLOAT_EQ(Slot(SlotReplacementProgressBar).progress, 0.25f);
  EXPECT_EQ(Slot(SlotReplacementPercentText).label, "25%");
  progress.SetStatusText("Installing Maps.vda...", "", true);
  EXPECT_EQ(Slot(SlotProgressText).label, "Installing Maps.vda...");
}

TEST_F(PageProgressTest, ADisabledCancelButtonIsInvisibleAndCannotBeClicked) {
  MainWindowProgress progress(Own().host);
  progress.Show();
  Frame();
  Widget& cancel = *View().GetSlot(SlotCancelButton);
  // The button is 60 by 20 at (200,150), so (210,155) lies inside it. Finding it here first shows
  // that the later null comes from disabling it and not from a wrong point.
  EXPECT_EQ(View().Input().WidgetAt({210, 155}), &cancel);
  progress.DisableCancel();
  Frame(1000);
  EXPECT_EQ(cancel.alpha, 0);
  EXPECT_EQ(View().Input().WidgetAt({210, 155}), nullptr);
  EXPECT_EQ(View().Input().FindWidgetByKey('C'), nullptr);
  // (205,152) is also inside the button's area, where the backdrop's colour must now show in place
  // of the button's 0xFF2050A0.
  EXPECT_EQ(Backend().GetFrame().Pixel(205, 152), 0xFF101010u);
}

TEST_F(PageProgressTest, AMissingPageIsReportedAndTheConditionStillSet) {
  // The fixture's constructor wrote this page; removing it makes the load in Show fail.
  std::filesystem::remove(Temporary("Installing.xml"));
  MainWindowProgress(Own().host).Show();
  EXPECT_TRUE(Own().conditions.Test("InstallProgress"));
}

}  // namespace
