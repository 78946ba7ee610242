// What moves on the clock: the frame rate by processor count, fades, the stillness of a page while an
// install runs, slides and their pacing, and a picture's glide.
#include "Installer/Source/Pages/PageView/PageView.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "Installer/Source/Engine/InstallerEngine/InstallerEngine.h"
#include "Installer/Source/Pages/PageFrontEnd/Test/PageTestSupport.h"
#include "Installer/Source/Pages/PageView/Test/PageViewFixture.h"

using namespace Kestrune::Installer;
using Kestrune::Installer::Testing::PageViewTest;

namespace {

// The expected values are 1000 ms divided by the rate, cut to whole milliseconds: 15 frames a
// second give 66, not 66.67. The cases take both ends of the 3 to 5 band, and 6 and 64 for the
// open band above it.
TEST(FrameRateTest, TheCoresOfTheMachineSetTheFrameRateWhileFilesAreWritten) {
  const std::pair<std::uint32_t, std::uint64_t> cases[] = {{1, 200}, {2, 100}, {3, 66}, {5, 66}, {6, 33}, {64, 33}};
  for (const auto& [cores, interval] : cases)
    EXPECT_EQ(FrameIntervalMilliseconds(cores), interval) << cores << " cores";
}

TEST_F(PageViewTest, FadesFollowTheClockAndAreSkippedOnOneCore) {
  // The last two numbers of a fade are its opacity at the start and at the end, here over the
  // first second. An end of 2 is clamped at full opacity, so "over" is opaque from 0.5 s on. The
  // "plain" link asks for a loop but has no fade, so it stays at 255.
  WritePage("Fade.xml",
            "<page backdrop=\"Back.png\">"
            "<page_link label=\"in\" data=\"B.xml\" position=\"10,10\" image=\"Normal.png\" fade=\"0,1,0,1\"/>"
            "<page_link label=\"over\" position=\"60,10\" image=\"Normal.png\" fade=\"0,1,0,2\"/>"
            "<page_link label=\"plain\" position=\"110,10\" image=\"Normal.png\" fade_loop=\"true\"/>"
            "<page_link label=\"loop\" position=\"160,10\" image=\"Normal.png\" fade=\"0,1,0,1\" fade_loop=\"true\"/>"
            "</page>");
  struct Case {
    std::uint32_t cores;
    double seconds;
    int in, over, plain, loop;
  };
  // Opacities are cut, not rounded: 0.25 * 255 = 63.75 gives 63. At 1.5 s "in" has ended at 255
  // while "loop" is half way through its second pass, 127. With one core the same 0.5 s gives 255
  // for all four.
  const std::vector<Case> cases = {
      {6, 0.0, 0, 0, 255, 0},      {6, 0.5, 127, 255, 255, 127}, {6, 1.5, 255, 255, 255, 127},
      {3, 0.25, 63, 127, 255, 63}, {2, 0.5, 127, 255, 255, 127}, {1, 0.5, 255, 255, 255, 255},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.cores) + " cores at " + std::to_string(c.seconds));
    // The count is set before the load, so the load and the fade query both see it. The seconds
    // are passed in, so no frame has to run. The load replaces the widgets, which is why they are
    // looked up again in every case.
    Backend().SetProcessorCountOverride(c.cores);
    ASSERT_LT(LoadPage(View(), "Fade.xml").GetLevel(), StatusWarning);
    const PageView& view = View();
    EXPECT_EQ(view.GetFadeAlpha(*FindWidget("in"), c.seconds), c.in);
    EXPECT_EQ(view.GetFadeAlpha(*FindWidget("over"), c.seconds), c.over);
    EXPECT_EQ(view.GetFadeAlpha(*FindWidget("plain"), c.seconds), c.plain);
    EXPECT_EQ(view.GetFadeAlpha(*FindWidget("loop"), c.seconds), c.loop);
  }
}

TEST_F(PageViewTest, AWidgetFadedOutCannotBeClickedButTheCancelButtonNeverFades) {
  WritePage("Faded.xml",
            "<page backdrop=\"Back.png\">"
            "<page_link data=\"B.xml\" position=\"10,10\" image=\"Normal.png\" fade=\"0,0.5,1,0\"/>"
            "<cancel_install position=\"100,10\" image=\"Normal.png\" fade=\"0,0.5,1,0\"/>"
            "</page>");
  ASSERT_LT(LoadPage(View(), "Faded.xml").GetLevel(), StatusWarning);
  // One second is past the half-second fade, so both widgets would be at opacity 0 if the cancel
  // button faded too.
  Frame(1000);
  EXPECT_EQ(View().GetWidgets()[0]->alpha, 0);
  EXPECT_EQ(View().GetWidgets()[1]->alpha, 255);
  EXPECT_EQ(Shown(20, 15), 0xFF101010u);
  EXPECT_EQ(Shown(110, 15), Normal);
  // The link leads to B.xml, so a click that still reached it would change the current page's
  // name.
  Click(20, 15);
  EXPECT_EQ(CurrentPageName(), "Faded.xml");
}

// While an install runs, the page animates only when the progress shows in the main window; in the
// progress dialog's form it stands still.
TEST_F(PageViewTest, AnInstallAnimatesThePageOnlyInTheMainWindowForm) {
  WritePage("Fading.xml",
            "<page backdrop=\"Back.png\">"
            "<page_link data=\"B.xml\" position=\"10,10\" image=\"Normal.png\" fade=\"0,1,0,1\"/>"
            "</page>");
  for (const bool mainWindow : {true, false}) {
    SCOPED_TRACE(mainWindow ? "main window" : "progress dialog");
    ShowAfresh();
    InstallerEngine& engine = Own().engine;
    // The progress dialog's form is the pass without this symbol.
    if (mainWindow) Own().productData.Define("ProgressBarInMainWindow", "1");
    ASSERT_LT(LoadPage(View(), "Fading.xml").GetLevel(), StatusWarning);
    Frame();
    // Sampled near the start of the one-second fade, before the install is flagged as running.
    // Half a second more of fading gives the pixel another colour; a page standing still leaves it
    // as it was.
    const std::uint32_t before = Shown(20, 15);
    engine.SetInstallRunning(true);
    Frame(500);
    engine.SetInstallRunning(false);
    EXPECT_EQ(Shown(20, 15) != before, mainWindow) << std::hex << before;
  }
}

TEST_F(PageViewTest, EachSlideShowsForItsPacingWithItsCaptionAndTheSlideButtonsStopAtTheEnds) {
  constexpr std::uint32_t First = 0xFFC02020;
  constexpr std::uint32_t Second = 0xFF2020C0;
  constexpr std::uint32_t FirstCaption = 0xFFE0D080;
  WriteSolidPicture("First.png", 40, 20, First);
  WriteSolidPicture("Second.png", 40, 20, Second);
  WriteSolidPicture("FirstCaption.png", 60, 10, FirstCaption);
  // The second slide has no caption: nothing is drawn where the first one's was.
  WritePage("Show.xml",
            "<page backdrop=\"Back.png\">"
            "<slideshow position=\"10,60\" image=\"First.png\" image_text=\"FirstCaption.png\" slide_pacing=\"2\">"
            "<slide image=\"Second.png\"/></slideshow>"
            "<slide_text position=\"10,100\"/>"
            "<prev_slide position=\"100,60\" image=\"Normal.png\"/>"
            "<next_slide position=\"150,60\" image=\"Normal.png\"/>"
            "</page>");
  ASSERT_LT(LoadPage(View(), "Show.xml").GetLevel(), StatusWarning);
  // The backdrop's colour: a hidden button or an absent caption shows as the backdrop at its
  // sample point.
  constexpr std::uint32_t Hidden = 0xFF101010;
  struct Step {
    const char* what;
    std::function<void()> script;
    std::uint32_t slide, caption, previous, next;
  };
  // The steps share one clock and build on each other. 1990 ms is short of the 2 s pacing and 20
  // more pass it. After the step back, 1900 ms must still show the first slide, which fails if the
  // pacing is not restarted; 200 more pass it again.
  const std::vector<Step> steps = {
      {"just before the pacing time", [this] { Frame(1990); }, First, FirstCaption, Hidden, Normal},
      {"just after it", [this] { Frame(20); }, Second, Hidden, Normal, Hidden},
      {"long after: the last slide stays", [this] { Frame(5000); }, Second, Hidden, Normal, Hidden},
      {"next at the last slide does nothing",
       [this] {
         Click(160, 65);
         Frame();
       },
       Second, Hidden, Normal, Hidden},
      {"previous steps back",
       [this] {
         Click(110, 65);
         Frame();
       },
       First, FirstCaption, Hidden, Normal},
      {"the stepped-to slide keeps its full pacing", [this] { Frame(1900); }, First, FirstCaption, Hidden, Normal},
      {"and then moves on", [this] { Frame(200); }, Second, Hidden, Normal, Hidden},
  };
  for (const Step& step : steps) {
    step.script();
    EXPECT_EQ(Shown(20, 65), step.slide) << step.what;
    // The caption picture is 60 wide from x = 10, so x = 65 lies near its right end, beyond the 40
    // pixels of a slide's width.
    EXPECT_EQ(Shown(65, 105), step.caption) << step.what;
    EXPECT_EQ(Shown(110, 65), step.previous) << step.what;
    EXPECT_EQ(Shown(160, 65), step.next) << step.what;
  }
}

TEST_F(PageViewTest, AVsyncPictureGlidesFromItsStartToItsEndOnTheClock) {
  WritePage("Glide.xml",
            "<page backdrop=\"Back.png\">"
            "<vsync image=\"Normal.png\" start_position=\"0,100\" end_position=\"200,100\" duration=\"2000\"/>"
            "</page>");
  ASSERT_LT(LoadPage(View(), "Glide.xml").GetLevel(), StatusWarning);
  constexpr std::uint32_t Back = 0xFF101010;
  struct Step {
    const char* what;
    // Added to the clock by this step, not counted from the load: the third step is at 1500 ms.
    std::uint64_t milliseconds;
    std::uint32_t at10, at120, at170;  // the colours shown at x = 10, 120 and 170 on the glide's row
  };
  // 200 pixels in 2000 ms is 0.1 pixel a millisecond, so 1500 ms puts the left edge at 150. The
  // picture is 40 wide and covers 100 to 139 at half way, then 150 to 189. So x = 120 must turn
  // back to the backdrop in the last step, which fails if the place it left is not repainted.
  const std::vector<Step> steps = {
      {"at its start", 0, Normal, Back, Back},
      {"half way: x = 100", 1000, Back, Normal, Back},
      {"three quarters: x = 150, the old place drawn over", 500, Back, Back, Normal},
  };
  for (const Step& step : steps) {
    Frame(step.milliseconds);
    EXPECT_EQ(Shown(10, 110), step.at10) << step.what;
    EXPECT_EQ(Shown(120, 110), step.at120) << step.what;
    EXPECT_EQ(Shown(170, 110), step.at170) << step.what;
  }
}

}  // namespace
