// What the frame loop paints and presents: pictures following the pointer, idle and unseen frames, dirty
// rectangles and the redraw of a change, a page without a backdrop and an on-load picture.
#include "Installer/Source/Pages/PageView/PageView.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "Installer/Source/Pages/PageFrontEnd/Test/PageTestSupport.h"
#include "Installer/Source/Pages/PageView/Test/PageViewFixture.h"

using namespace Kestrune::Installer;
using Kestrune::Installer::Testing::PageViewTest;

namespace {

// What the person sees: the link's picture and state follow the pointer, and a frame with nothing new
// paints nothing.
TEST_F(PageViewTest, HoverAndPressShowTheirPicturesAndIdleFramesPaintNothing) {
  LoadStart();
  Widget* link = FindWidget("|N|ext");
  ASSERT_NE(link, nullptr);
  // (12, 12) is the link's picture beside its text.
  EXPECT_EQ(Shown(12, 12), Normal);
  EXPECT_EQ(Shown(150, 100), 0xFF101010u);
  struct Step {
    std::function<void()> input;
    WidgetState state;
    std::uint32_t pixel;
  };
  const std::vector<Step> steps = {
      {[this] { Move(20, 15); }, StateHovered, Over},
      {[this] { Press(20, 15); }, StatePressed, Down},
      {[this] { Move(300, 150); }, StateNormal, Normal},
      {[this] { Move(21, 16); }, StatePressed, Down},  // the button is still down on it
  };
  for (const Step& step : steps) {
    step.input();
    EXPECT_EQ(link->state, step.state);
    EXPECT_EQ(Shown(12, 12), step.pixel);
  }
  const std::uint64_t presents = Backend().GetPresentCount();
  for (int i = 0; i < 10; ++i) Frame();
  EXPECT_EQ(Backend().GetPresentCount(), presents);
  // Only the link's rectangle was presented for a hover.
  Release(300, 150);
  Move(20, 15);
  EXPECT_EQ(Backend().GetPresentCount(), presents + 2);
}

// A page whose fades have ended presents nothing, frame after frame; a window nobody can see presents
// nothing even while its page fades in, and shows the page as it is now once it can be seen again.
TEST_F(PageViewTest, AnIdlePageAndAnUnseenWindowPresentNothing) {
  WritePage("Idle.xml",
            "<page backdrop=\"Back.png\">"
            "<page_link label=\"in\" data=\"B.xml\" position=\"10,10\" image=\"Normal.png\" fade=\"0,0.5,0,1\"/>"
            "<static_text label=\"words\" position=\"100,100\"/>"
            "</page>");
  ASSERT_LT(LoadPage(View(), "Idle.xml").GetLevel(), StatusWarning);
  const auto framesPresenting = [this](int frames) {
    const std::uint64_t before = Backend().GetPresentCount();
    for (int i = 0; i < frames; ++i) Frame();
    return Backend().GetPresentCount() - before;
  };
  EXPECT_GT(framesPresenting(40), 0u) << "the fade is drawn";
  EXPECT_EQ(Shown(12, 12), Normal);
  EXPECT_EQ(framesPresenting(100), 0u) << "once the fade has ended";

  ASSERT_LT(LoadPage(View(), "Idle.xml").GetLevel(), StatusWarning);
  Backend().SetVisible(false);
  EXPECT_EQ(framesPresenting(100), 0u) << "minimised, hidden or covered";
  const std::uint64_t before = Backend().GetPresentCount();
  Backend().SetVisible(true);
  EXPECT_EQ(Backend().GetPresentCount(), before + 1) << "seen again";
  EXPECT_EQ(Shown(12, 12), Normal);
  EXPECT_EQ(framesPresenting(100), 0u);
}

TEST(DirtyRectsTest, OverlappingAndNearRectanglesMergeDistantOnesStay) {
  struct Case {
    const char* what;
    std::vector<Rect> rects;
    std::vector<Rect> merged;
  };
  const std::vector<Case> cases = {
      {"two overlapping", {{0, 0, 50, 50}, {40, 40, 90, 90}}, {{0, 0, 90, 90}}},
      {"two small distant", {{0, 0, 10, 10}, {300, 300, 310, 310}}, {{0, 0, 10, 10}, {300, 300, 310, 310}}},
      {"side by side with a small gap", {{0, 0, 100, 20}, {102, 0, 200, 20}}, {{0, 0, 200, 20}}},
      {"a chain through a middle one", {{0, 0, 10, 10}, {20, 0, 30, 10}, {5, 0, 25, 10}}, {{0, 0, 30, 10}}},
      {"one inside another", {{10, 10, 20, 20}, {0, 0, 100, 100}}, {{0, 0, 100, 100}}},
      {"touching edges are near neighbours", {{0, 0, 10, 10}, {10, 0, 20, 10}}, {{0, 0, 20, 10}}},
      {"none", {}, {}},
  };
  for (const Case& c : cases) {
    std::vector<Rect> rects = c.rects;
    MergeDirtyRects(rects);
    EXPECT_EQ(rects, c.merged) << c.what;
  }
}

TEST_F(PageViewTest, AChangedWidgetAloneIsDirtyAndOnlyItsRectangleIsRepainted) {
  WritePage("Stack.xml",
            "<page backdrop=\"Back.png\">"
            "<page_link position=\"10,10\" image=\"Normal.png\" image_over=\"Over.png\"/>"
            "<static_text position=\"30,15\" image=\"Normal.png\"/>"
            "<static_text position=\"250,150\" image=\"Normal.png\"/>"
            "</page>");
  ASSERT_LT(LoadPage(View(), "Stack.xml").GetLevel(), StatusWarning);
  Frame();
  PageView& view = View();
  view.MarkDirty(*view.GetWidgets()[0]);
  // The widget over it is drawn again within the link's rectangle, so it need not be repainted whole.
  EXPECT_FALSE(view.GetWidgets()[1]->dirty);
  EXPECT_FALSE(view.GetWidgets()[2]->dirty);
  EXPECT_EQ(view.Painter().CollectDirtyRects(), (std::vector<Rect>{{10, 10, 50, 30}}));
  view.Painter().ClearDirtyFlags();
}

// A change draws the back buffer again only where it is presented, with what lies over the changed
// widget drawn over it again; what a person sees is what a full draw of the page shows.
TEST_F(PageViewTest, AChangeIsDrawnOnlyWhereItIsPresentedAndShowsWhatAFullDrawShows) {
  WritePage("Stack.xml",
            "<page backdrop=\"Back.png\">"
            "<page_link position=\"10,10\" image=\"Normal.png\" image_over=\"Over.png\"/>"
            "<static_text position=\"30,15\" image=\"Selected.png\"/>"
            "<static_text position=\"250,150\" image=\"Normal.png\"/>"
            "</page>");
  ASSERT_LT(LoadPage(View(), "Stack.xml").GetLevel(), StatusWarning);
  Frame();
  Kestrune::Window::Surface& backBuffer = Own().objects.window.GetBackBuffer();
  constexpr std::uint32_t Untouched = 0xFF00FF00;
  backBuffer.Row(100)[200] = Untouched;
  Move(20, 15);
  EXPECT_EQ(backBuffer.Pixel(200, 100), Untouched) << "drawn beyond the change";
  EXPECT_EQ(backBuffer.Clip(), backBuffer.Bounds()) << "the clip outlives the paint";
  EXPECT_EQ(Shown(12, 12), Over);
  EXPECT_EQ(Shown(35, 20), 0xFF30C030u) << "the widget over the link stays over it";
  Kestrune::Window::Surface full(backBuffer.Width(), backBuffer.Height());
  View().Painter().Draw(full, full.Bounds());
  const Kestrune::Window::Surface& shown = Backend().GetFrame();
  ASSERT_EQ(shown.Width(), full.Width());
  ASSERT_EQ(shown.Height(), full.Height());
  std::size_t different = 0;
  for (int y = 0; y < full.Height(); ++y) {
    for (int x = 0; x < full.Width(); ++x) different += shown.Pixel(x, y) != full.Pixel(x, y);
  }
  EXPECT_EQ(different, 0u);
}

TEST_F(PageViewTest, APageWithoutABackgroundDrawsNothing) {
  WritePage("Bare.xml", "<page><static_text position=\"10,10\" image=\"Normal.png\"/></page>");
  ASSERT_LT(LoadPage(View(), "Bare.xml").GetLevel(), StatusWarning);
  Own().objects.window.GetBackBuffer().Fill({0, 0, 640, 480}, 0xFF00FF00);
  Frame();
  EXPECT_EQ(Own().objects.window.GetClientWidth(), 640);
  EXPECT_EQ(Own().objects.window.GetBackBuffer().Pixel(20, 15), 0xFF00FF00u);
}

// A still picture shown on load has nothing more to show, so it counts as finished: the widget's own
// picture takes its place from the first frame on.
TEST_F(PageViewTest, AStillOnLoadPictureGivesWayToTheWidgetsPicture) {
  constexpr std::uint32_t OnLoad = 0xFFC02020;
  WriteSolidPicture("OnLoad.png", 40, 20, OnLoad);
  WritePage("OnLoad.xml",
            "<page backdrop=\"Back.png\">"
            "<page_link data=\"B.xml\" position=\"10,10\" image=\"Normal.png\" image_onload=\"OnLoad.png\"/>"
            "</page>");
  ASSERT_LT(LoadPage(View(), "OnLoad.xml").GetLevel(), StatusWarning);
  Frame();
  EXPECT_EQ(Shown(20, 15), Normal) << "the on-load picture stays";
  Frame(5000);
  EXPECT_EQ(Shown(20, 15), Normal);
}

}  // namespace
