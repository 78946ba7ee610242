// The progress bar: where its fill ends for a position, when it redraws, what it paints.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "Installer/Source/Window/SkinnedControls/Test/FakeWindows.h"
#include "Installer/Source/Window/SkinnedControls/internal/BitmapControls.h"

using namespace Kestrune::Installer;
using Kestrune::Installer::Testing::FakeWindow;
using Kestrune::Window::Rect;
using Kestrune::Window::Surface;

namespace {

// The edge is the inner area's left plus the position's share of its width, rounded down. Here the
// width is 499 - 12 = 487: position 50 of 100 gives 12 + 243.5, so 255, and 9999 of 10000 gives
// 498, so the bar looks full only at the very end.
TEST(ProgressBarTest, TheFillEdgeFollowsThePositionsShareOfTheRange) {
  struct Case {
    int low;
    int high;
    int position;
    int edge;
  };
  const std::vector<Case> cases = {
      {0, 100, 0, 12},     {0, 100, 100, 499}, {0, 100, 50, 255}, {0, 10000, 9999, 498},
      {-100, 0, -50, 255}, {50, 50, 50, 12},   {50, 50, 70, 12},  // an empty range stays empty
  };
  const Surface fill(511, 40), empty(511, 40);
  for (const Case& c : cases) {
    CKSProgressBar bar;
    bar.SetImages(&fill, &empty, {12, 0, 499, 40});
    bar.SetRange(c.low, c.high, false);
    bar.SetPos(c.position);
    EXPECT_EQ(bar.FillEdge(), c.edge) << c.low << ".." << c.high << " at " << c.position;
  }
}

TEST(ProgressBarTest, RedrawsOnlyWhenTheEdgeMoves) {
  const Surface fill(100, 10), empty(100, 10);
  FakeWindow window({0, 0, 100, 10});
  CKSProgressBar bar;
  bar.Attach(window);
  bar.SetImages(&fill, &empty, {0, 0, 100, 10});
  bar.SetRange(0, 10000, false);
  EXPECT_TRUE(bar.SetPos(100));
  EXPECT_FALSE(bar.SetPos(150));  // still 1 pixel
  // The count also covers the set-up calls, so they may not add an invalidation to the one for the
  // edge moving from 0 to 1.
  EXPECT_EQ(window.invalidations, 1);
}

TEST(ProgressBarTest, FullShowsTheFillAcrossTheInnerAreaAndEmptyOnlyTheEmptyPicture) {
  Surface fill(40, 8), empty(40, 8);
  fill.Fill(fill.Bounds(), 0xFFFF0000);
  empty.Fill(empty.Bounds(), 0xFF0000FF);
  FakeWindow window({0, 0, 1, 1});
  CKSProgressBar bar;
  // The empty inner rectangle stands for the whole picture, and without SetRange the range is 0 to
  // 100: position 25 fills 10 of 40 columns.
  bar.SetImages(&fill, &empty, {});
  bar.Attach(window);
  // Needs both the pictures and the window, which starts at 1 x 1 to show that it is resized.
  bar.SizeToBitmap();
  EXPECT_EQ(window.bounds, (Rect{0, 0, 40, 8}));
  for (const auto& [position, filledColumns] : std::vector<std::pair<int, int>>{{100, 40}, {0, 0}, {25, 10}}) {
    bar.SetPos(position);
    Surface target(40, 8);
    bar.Paint(target);
    for (int x = 0; x < 40; ++x) {
      EXPECT_EQ(target.Pixel(x, 4), x < filledColumns ? 0xFFFF0000u : 0xFF0000FFu) << position << " x " << x;
    }
  }
}

}  // namespace
