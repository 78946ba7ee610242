// The scroll bar: where its parts lie for a range and a position, what a press, a hold and a drag post,
// and how it paints.
#include <gtest/gtest.h>

#include <map>
#include <utility>
#include <vector>

#include "Installer/Source/Window/SkinnedControls/Test/FakeWindows.h"
#include "Installer/Source/Window/SkinnedControls/internal/ScrollBar.h"

using namespace Kestrune::Installer;
using Kestrune::Installer::Testing::FakeWindow;
using Kestrune::Window::Rect;
using Kestrune::Window::Surface;

namespace {

// A bar 17 wide and 217 high with arrows 17 high: up arrow (1, 1)-(16, 17), down arrow (1, 200)-(16, 216),
// a track of 183 pixels from y 17.
const Rect BarClient{0, 0, 17, 217};
constexpr int ArrowHeight = 17;

TEST(ScrollBarLayoutTest, TheThumbStandsForPageAndPosition) {
  struct Case {
    ScrollRange range;
    int position;
    int thumbTop;
    int thumbHeight;
    int clampedPosition;
  };
  const std::vector<Case> cases = {
      {{0, 100, -1}, 50, 17, 183, 50},                                 // no page: the thumb fills the track
      {{0, 100, 0}, 50, 17, 183, 50},    {{0, 0, 10}, 0, 17, 183, 0},  // an empty range
      {{0, 100, 100}, 50, 17, 183, 50},                                // a page as big as the range
      {{0, 100, 10}, 0, 17, 18, 0},                                    // 10 / 100 of 183
      {{0, 100, 10}, 45, 99, 18, 45},                                  // 45 / 90 of the 165 free pixels
      {{0, 100, 10}, 90, 182, 18, 90},                                 // the last page: the thumb meets the down arrow
      {{0, 100, 10}, 100, 182, 18, 100}, {{0, 100, 10}, 150, 182, 18, 100},  // clamped into the range
      {{0, 100, 10}, -5, 17, 18, 0},     {{0, 2000000000, 1000000000}, 2000000000, 109, 91, 2000000000},  // no overflow
  };
  for (const Case& c : cases) {
    const ScrollBarLayout layout = LayOutScrollBar(BarClient, ArrowHeight, c.range, c.position);
    EXPECT_EQ(layout.upArrow, (Rect{1, 1, 16, 17}));
    EXPECT_EQ(layout.downArrow, (Rect{1, 200, 16, 216}));
    EXPECT_EQ(layout.thumb, (Rect{1, c.thumbTop, 16, c.thumbTop + c.thumbHeight}))
        << c.range.minimum << ".." << c.range.maximum << " page " << c.range.pageSize << " at " << c.position;
    EXPECT_EQ(layout.position, c.clampedPosition);
    EXPECT_EQ(layout.pageUp.Height(), c.thumbTop - 17);
    EXPECT_EQ(layout.pageDown.Height(), 200 - c.thumbTop - c.thumbHeight);
  }
}

TEST(ScrollBarLayoutTest, AThumbTopStandsForAPosition) {
  struct Case {
    ScrollRange range;
    int thumbTop;
    int position;
  };
  const std::vector<Case> cases = {
      {{0, 100, 10}, 17, 0},    {{0, 100, 10}, 182, 90},
      {{0, 100, 10}, 99, 44},   {{0, 100, -1}, 99, 0},  // the thumb fills the track: it cannot move
      {{50, 150, 10}, 182, 90},                         // not offset by the minimum
  };
  for (const Case& c : cases) {
    const ScrollBarLayout layout = LayOutScrollBar(BarClient, ArrowHeight, c.range, c.range.minimum);
    EXPECT_EQ(ScrollPositionAtThumbTop(layout, c.range, c.thumbTop), c.position) << c.thumbTop;
  }
}

TEST(ScrollBarLayoutTest, HitTestFindsTheParts) {
  struct Case {
    int position;
    int x;
    int y;
    ScrollBarPart part;
  };
  const std::vector<Case> cases = {
      {0, 8, 5, ScrollPartUpArrow},    {0, 8, 210, ScrollPartDownArrow}, {0, 8, 20, ScrollPartThumb},
      {0, 8, 100, ScrollPartPageDown}, {90, 8, 100, ScrollPartPageUp},   {0, 0, 5, ScrollPartNone},
      {0, 8, 216, ScrollPartNone},
  };
  for (const Case& c : cases) {
    const ScrollBarLayout layout = LayOutScrollBar(BarClient, ArrowHeight, {0, 100, 10}, c.position);
    EXPECT_EQ(HitTestScrollBar(layout, c.x, c.y), c.part) << c.x << "," << c.y;
  }
}

class ScrollBarTest : public ::testing::Test {
 protected:
  ScrollBarTest() {
    bar_.Attach(window_);
    bar_.SetRange(0, 100, false);
    bar_.SetPageSize(10, false);
  }
  FakeWindow window_{BarClient};
  CKSScrollBar bar_{ArrowHeight};
};

TEST_F(ScrollBarTest, AnArrowHeldDownRepeatsWhileThePointerStaysOnIt) {
  using Posts = std::vector<std::pair<int, int>>;
  bar_.OnLeftButtonDown(8, 210);
  EXPECT_EQ(window_.TakePosted(), (Posts{{ScrollLineDown, 0}}));
  EXPECT_EQ(window_.timers, (std::map<int, int>{{FirstRepeatTimer, 250}}));
  bar_.OnTimer(FirstRepeatTimer);
  EXPECT_EQ(window_.TakePosted(), (Posts{{ScrollLineDown, 0}}));
  EXPECT_EQ(window_.timers, (std::map<int, int>{{NextRepeatTimer, 50}}));
  bar_.OnTimer(NextRepeatTimer);
  bar_.OnTimer(NextRepeatTimer);
  EXPECT_EQ(window_.TakePosted(), (Posts{{ScrollLineDown, 0}, {ScrollLineDown, 0}}));
  // Off the arrow the repeat pauses; back on it, it goes on.
  bar_.OnMouseMove(8, 100);
  bar_.OnTimer(NextRepeatTimer);
  EXPECT_EQ(window_.TakePosted(), Posts{});
  EXPECT_EQ(window_.timers.count(NextRepeatTimer), 1u);
  bar_.OnMouseMove(8, 205);
  bar_.OnTimer(NextRepeatTimer);
  EXPECT_EQ(window_.TakePosted(), (Posts{{ScrollLineDown, 0}}));
  bar_.OnLeftButtonUp(8, 205);
  bar_.OnTimer(NextRepeatTimer);
  EXPECT_EQ(window_.TakePosted(), (Posts{{ScrollEnd, 0}}));
  EXPECT_TRUE(window_.timers.empty());
}

TEST_F(ScrollBarTest, AQuickClickEndsWhenTheFirstRepeatIsDue) {
  using Posts = std::vector<std::pair<int, int>>;
  bar_.OnLeftButtonDown(8, 100);
  bar_.OnLeftButtonUp(8, 100);
  bar_.OnTimer(FirstRepeatTimer);
  EXPECT_EQ(window_.TakePosted(), (Posts{{ScrollPageDown, 0}, {ScrollEnd, 0}}));
  EXPECT_TRUE(window_.timers.empty());
}

TEST_F(ScrollBarTest, ADragEndingOutsideTheBarStillReportsItsEnd) {
  using Posts = std::vector<std::pair<int, int>>;
  bar_.OnLeftButtonDown(8, 20);
  bar_.OnMouseMove(8, 102);  // the thumb's top from 17 to 99
  EXPECT_EQ(window_.TakePosted(), (Posts{{ScrollThumbTrack, 44}}));
  EXPECT_EQ(bar_.Layout().thumb.top, 99);
  // A range set during the drag waits for the release; positions are refused meanwhile.
  EXPECT_TRUE(bar_.SetRange(0, 200, true));
  EXPECT_EQ(bar_.SetPos(50, true), 0);
  EXPECT_FALSE(bar_.SetRange(10, 5, true));
  bar_.OnMouseMove(300, 1000);
  EXPECT_EQ(window_.TakePosted(), (Posts{{ScrollThumbTrack, 90}}));
  EXPECT_EQ(bar_.Layout().thumb.top, 182);
  bar_.OnLeftButtonUp(300, 1000);
  EXPECT_EQ(window_.TakePosted(), (Posts{{ScrollThumbPosition, 90}, {ScrollEnd, 0}}));
  // Now the range 0..200 holds: the thumb is 10 / 200 of the track.
  EXPECT_EQ(bar_.Layout().thumb.Height(), 9);
  EXPECT_EQ(bar_.SetPos(150, false), 0);
  EXPECT_EQ(bar_.GetPos(), 150);
}

TEST_F(ScrollBarTest, WithoutAPageTheThumbCannotMove) {
  bar_.SetPageSize(-1, false);
  bar_.OnLeftButtonDown(8, 50);
  bar_.OnMouseMove(8, 150);
  bar_.OnLeftButtonUp(8, 150);
  EXPECT_EQ(window_.TakePosted(), (std::vector<std::pair<int, int>>{{ScrollThumbPosition, 0}, {ScrollEnd, 0}}));
  EXPECT_EQ(bar_.Layout().thumb, (Rect{1, 17, 16, 200}));
}

TEST_F(ScrollBarTest, PaintsTrackArrowsAndThumbInTheSkinColours) {
  Surface target(17, 217);
  bar_.SetPos(0, false);
  bar_.Paint(target);
  EXPECT_EQ(target.Pixel(0, 0), 0xFF2F2F2Fu);    // the frame
  EXPECT_EQ(target.Pixel(8, 150), 0xFF161616u);  // the track below the thumb
  EXPECT_EQ(target.Pixel(8, 25), 0xFF585858u);   // the thumb
  EXPECT_EQ(target.Pixel(8, 7), 0xFF2F2F2Fu);    // the up arrow's apex
  EXPECT_EQ(target.Pixel(5, 7), 0xFF585858u);    // beside it, the arrow box
  EXPECT_EQ(target.Pixel(5, 10), 0xFF2F2F2Fu);   // the widest row
  EXPECT_EQ(target.Pixel(8, 210), 0xFF2F2F2Fu);  // the down arrow's apex
  EXPECT_EQ(target.Pixel(8, 211), 0xFF585858u);

  // Pressed, the down arrow's frame takes the pressed pen and its head sinks by a pixel.
  bar_.OnLeftButtonDown(8, 210);
  Surface pressed(17, 217);
  bar_.Paint(pressed);
  EXPECT_EQ(pressed.Pixel(1, 200), 0xFF585858u);
  EXPECT_EQ(pressed.Pixel(9, 211), 0xFF2F2F2Fu);
  EXPECT_EQ(pressed.Pixel(8, 211), 0xFF585858u);
  EXPECT_EQ(pressed.Pixel(8, 7), 0xFF2F2F2Fu);  // the up arrow stays
}

}  // namespace
