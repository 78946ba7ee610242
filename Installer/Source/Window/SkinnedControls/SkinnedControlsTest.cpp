/*
 * Checks the skinned controls from single calculations up to whole dialogs. The first cases drive
 * scroll bar, progress bar, button, picture manager and layout table against FakeWindow and
 * FakeDialog, which record what they are asked to do and run no timers or messages of their own.
 * Later fixtures attach the same objects to toolkit dialogs, feed them input events and compare
 * pixels or golden pictures. Pictures come from in-memory PNG files held by FakePictures, whose
 * list of requested paths is itself checked.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "Installer/Source/Foundation/Symbols/SymbolTable.h"
#include "Installer/Source/Window/DialogToolkit/Test/DialogTestSupport.h"
#include "Installer/Source/Window/SkinnedControls/internal/ControlLayout.h"
#include "Installer/Source/Window/SkinnedControls/internal/ScrollBar.h"
#include "Installer/Source/Window/SkinnedControls/internal/SkinResourceManager.h"
#include "Installer/Source/Window/SkinnedControls/SkinnedDialogs.h"
#include "Installer/Source/Window/SkinnedControls/Test/SkinArt.h"
#include "Installer/Source/Window/SkinnedControls/internal/ToolkitWindows.h"

using namespace Kestrune::Installer;
using Kestrune::Installer::Testing::BarPicture;
using Kestrune::Installer::Testing::ButtonPicture;
using Kestrune::Installer::Testing::FakePictures;
using Kestrune::Installer::Testing::PanelPicture;
using Kestrune::Window::Rect;
using Kestrune::Window::Surface;

namespace {

// A control that records what the skinned objects ask of it.
class FakeWindow : public SkinnedWindow {
 public:
  // The parameter hides the member of the same name; in the initialiser the outer name is the
  // member and the inner one the argument.
  explicit FakeWindow(Rect bounds = {}) : bounds(bounds) {}
  Rect Bounds() const override { return bounds; }
  void SetBounds(const Rect& to) override { bounds = to; }
  void Hide() override { hidden = true; }
  void Disable() override { enabled = false; }
  bool IsEnabled() const override { return enabled; }
  void SetText(std::string_view to) override { text = std::string(to); }
  std::string Text() const override { return text; }
  // Nothing is painted in answer. Tests count the requests and call Paint themselves.
  void Invalidate() override { ++invalidations; }
  // Keeps just the interval under its id, so starting an id again replaces it. No timer ever fires
  // here: a test plays the tick by calling OnTimer.
  void StartTimer(int id, int milliseconds) override { timers[id] = milliseconds; }
  void KillTimer(int id) override { timers.erase(id); }
  // Posts are queued and go to no owner. The bar's position therefore stays as it is unless the
  // test calls SetPos, which is why repeated steps report the same position.
  void PostScroll(int code, int position) override { posted.emplace_back(code, position); }
  std::uint32_t Style() const override { return style; }
  // The notifications posted since the last call.
  std::vector<std::pair<int, int>> TakePosted() { return std::exchange(posted, {}); }

  Rect bounds;
  bool hidden = false;
  bool enabled = true;
  std::string text;
  std::uint32_t style = 0;
  int invalidations = 0;
  std::map<int, int> timers;
  std::vector<std::pair<int, int>> posted;
};

// A dialog of a fixed client size whose controls are the ids it was built with. The map holds the
// windows by value, and its entries do not move, so the pointers from FindControl stay good while
// the dialog lives.
class FakeDialog : public SkinnedDialogWindow {
 public:
  FakeDialog(int width, int height, std::initializer_list<int> ids) : width_(width), height_(height) {
    // Each control starts as a 10 by 10 box at the origin, so that a later check of its bounds
    // shows whether a layout moved it.
    for (int id : ids) controls[id].bounds = {0, 0, 10, 10};
  }
  int ClientWidth() const override { return width_; }
  int ClientHeight() const override { return height_; }
  // Null for an id the dialog was not given. Tests use this to act out a control that is missing
  // from a dialog. Reading controls[id] directly would create the entry instead.
  SkinnedWindow* FindControl(int id) override {
    const auto found = controls.find(id);
    return found != controls.end() ? &found->second : nullptr;
  }
  std::map<int, FakeWindow> controls;

 private:
  int width_;
  int height_;
};

// A PNG file of one colour. It passes through the real encoder and decoder, so a pixel read back
// later proves both that the file was decoded and which file it was.
std::vector<std::uint8_t> PngOf(int width, int height, std::uint32_t pixel) {
  Surface surface(width, height);
  surface.Fill(surface.Bounds(), pixel);
  return Kestrune::Window::EncodePng(surface);
}

// --- Scroll bar -------------------------------------------------------------------------------------------

// A bar 17 wide and 217 high with arrows 17 high: up arrow (1, 1)-(16, 17), down arrow (1, 200)-(16, 216),
// a track of 183 pixels from y 17.
const Rect BarClient{0, 0, 17, 217};
constexpr int ArrowHeight = 17;

// The bar's geometry for each kind of range. With page 10 of 100 the thumb is 18 high and 165
// pixels are free; position 45 of the last position 90 gives 45 * 165 / 90 = 82 after rounding
// down, and so a top of 17 + 82 = 99.
TEST(ScrollBarLayoutTest, TheThumbStandsForPageAndPosition) {
  struct Case {
    ScrollRange range;
    int position;
    int thumbTop;
    int thumbHeight;
    // The position the layout reports. It is clamped to the range and not to the last page, so 100
    // stays 100 although the thumb already rests at position 90.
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
    // The arrows depend on the client size alone and are the same in each case; the thumb and the
    // page areas carry the differences.
    const ScrollBarLayout layout = LayOutScrollBar(BarClient, ArrowHeight, c.range, c.position);
    EXPECT_EQ(layout.upArrow, (Rect{1, 1, 16, 17}));
    EXPECT_EQ(layout.downArrow, (Rect{1, 200, 16, 216}));
    EXPECT_EQ(layout.thumb, (Rect{1, c.thumbTop, 16, c.thumbTop + c.thumbHeight}))
        << c.range.minimum << ".." << c.range.maximum << " page " << c.range.pageSize << " at " << c.position;
    EXPECT_EQ(layout.position, c.clampedPosition);
    // The page areas take up exactly what the thumb leaves of the track. An empty one is reset to
    // the zero rectangle, whose height is 0 as well, so the sums hold in that case too.
    EXPECT_EQ(layout.pageUp.Height(), c.thumbTop - 17);
    EXPECT_EQ(layout.pageDown.Height(), 200 - c.thumbTop - c.thumbHeight);
  }
}

// The way back from pixels to a position. A top of 99 is 82 pixels down, and 90 * 82 / 165 rounds
// down to 44, one less than the 45 that the layout test puts at the same top.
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
    // Laid out at the range's minimum, since only the track and the thumb's height matter here:
    // the top to convert is passed in separately.
    const ScrollBarLayout layout = LayOutScrollBar(BarClient, ArrowHeight, c.range, c.range.minimum);
    EXPECT_EQ(ScrollPositionAtThumbTop(layout, c.range, c.thumbTop), c.position) << c.thumbTop;
  }
}

// The points are chosen for page 10 of 0..100. At position 0 the thumb covers rows 17 to 34, at
// position 90 rows 182 to 199, so row 100 is below the thumb in one case and above it in the
// other. Column 0 is the bar's rim, and row 216 is just past the down arrow's exclusive bottom
// edge.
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

// A bar on a fake window with range 0..100, page 10 and position 0, so each case starts with an
// 18-pixel thumb whose top is at 17. The cases rely on these numbers for their press points.
class ScrollBarTest : public ::testing::Test {
 protected:
  ScrollBarTest() {
    bar_.Attach(window_);
    bar_.SetRange(0, 100, false);
    bar_.SetPageSize(10, false);
  }
  // Declared before the bar, and so destroyed after it: the bar keeps a pointer to this window.
  FakeWindow window_{BarClient};
  CKSScrollBar bar_{ArrowHeight};
};

// Follows one press on the down arrow through both timers. The test plays the clock, so what is
// checked is which timer runs at each step and what each tick posts.
TEST_F(ScrollBarTest, AnArrowHeldDownRepeatsWhileThePointerStaysOnIt) {
  using Posts = std::vector<std::pair<int, int>>;
  bar_.OnLeftButtonDown(8, 210);
  // The first step is posted by the press itself and does not wait for a timer.
  EXPECT_EQ(window_.TakePosted(), (Posts{{ScrollLineDown, 0}}));
  EXPECT_EQ(window_.timers, (std::map<int, int>{{FirstRepeatTimer, 250}}));
  bar_.OnTimer(FirstRepeatTimer);
  EXPECT_EQ(window_.TakePosted(), (Posts{{ScrollLineDown, 0}}));
  // The first tick has swapped the 250 millisecond delay for the 50 millisecond repeat; the old
  // timer is gone from the map.
  EXPECT_EQ(window_.timers, (std::map<int, int>{{NextRepeatTimer, 50}}));
  bar_.OnTimer(NextRepeatTimer);
  bar_.OnTimer(NextRepeatTimer);
  EXPECT_EQ(window_.TakePosted(), (Posts{{ScrollLineDown, 0}, {ScrollLineDown, 0}}));
  // Off the arrow the repeat pauses; back on it, it goes on.
  bar_.OnMouseMove(8, 100);
  // The pointer now lies on the page area below the thumb, which is not the pressed part, so the
  // tick posts nothing but leaves the timer running.
  bar_.OnTimer(NextRepeatTimer);
  EXPECT_EQ(window_.TakePosted(), Posts{});
  EXPECT_EQ(window_.timers.count(NextRepeatTimer), 1u);
  bar_.OnMouseMove(8, 205);
  bar_.OnTimer(NextRepeatTimer);
  EXPECT_EQ(window_.TakePosted(), (Posts{{ScrollLineDown, 0}}));
  // The release posts nothing itself. The next tick finds the button up, stops the timer and posts
  // ScrollEnd, so the end comes exactly once.
  bar_.OnLeftButtonUp(8, 205);
  bar_.OnTimer(NextRepeatTimer);
  EXPECT_EQ(window_.TakePosted(), (Posts{{ScrollEnd, 0}}));
  EXPECT_TRUE(window_.timers.empty());
}

// A click shorter than the first delay. The press at row 100 posts one page down; the release
// comes before any tick, so the first timer's tick closes the scroll and starts no repeat timer.
TEST_F(ScrollBarTest, AQuickClickEndsWhenTheFirstRepeatIsDue) {
  using Posts = std::vector<std::pair<int, int>>;
  bar_.OnLeftButtonDown(8, 100);
  bar_.OnLeftButtonUp(8, 100);
  bar_.OnTimer(FirstRepeatTimer);
  EXPECT_EQ(window_.TakePosted(), (Posts{{ScrollPageDown, 0}, {ScrollEnd, 0}}));
  EXPECT_TRUE(window_.timers.empty());
}

// A drag from start to release, with a range change and a position change arriving in the middle.
TEST_F(ScrollBarTest, ADragEndingOutsideTheBarStillReportsItsEnd) {
  using Posts = std::vector<std::pair<int, int>>;
  // Row 20 is three pixels below the thumb's top at 17, and the drag keeps that distance.
  bar_.OnLeftButtonDown(8, 20);
  bar_.OnMouseMove(8, 102);  // the thumb's top from 17 to 99
  // 82 pixels down of 165 free: 90 * 82 / 165 = 44.
  EXPECT_EQ(window_.TakePosted(), (Posts{{ScrollThumbTrack, 44}}));
  EXPECT_EQ(bar_.Layout().thumb.top, 99);
  // A range set during the drag waits for the release; positions are refused meanwhile.
  EXPECT_TRUE(bar_.SetRange(0, 200, true));
  // 0 here means refused. The same value would come back if the previous position were 0.
  EXPECT_EQ(bar_.SetPos(50, true), 0);
  // The order of the limits is checked before the drag is considered, so this call fails at once
  // and leaves the waiting range 0..200 in place.
  EXPECT_FALSE(bar_.SetRange(10, 5, true));
  // Far outside the bar on both axes. The column plays no part in a drag, and the row is clamped
  // so that the thumb stops at 200 - 18 = 182, the last page.
  bar_.OnMouseMove(300, 1000);
  EXPECT_EQ(window_.TakePosted(), (Posts{{ScrollThumbTrack, 90}}));
  EXPECT_EQ(bar_.Layout().thumb.top, 182);
  bar_.OnLeftButtonUp(300, 1000);
  // The final position is still measured on the range 0..100 that the drag began with; the waiting
  // range is applied after that. A drag ends at once and needs no timer tick.
  EXPECT_EQ(window_.TakePosted(), (Posts{{ScrollThumbPosition, 90}, {ScrollEnd, 0}}));
  // Now the range 0..200 holds: the thumb is 10 / 200 of the track.
  EXPECT_EQ(bar_.Layout().thumb.Height(), 9);
  // The previous position is 0 because the drag only reported positions and did not store any. 150
  // is accepted, which shows again that the range has grown.
  EXPECT_EQ(bar_.SetPos(150, false), 0);
  EXPECT_EQ(bar_.GetPos(), 150);
}

// With page -1 the thumb fills the track from 17 to 200, so row 50 is on the thumb and the press
// begins a drag. The clamp holds the top at 17, the position stays 0, and so no ScrollThumbTrack
// is posted, only the final position and the end.
TEST_F(ScrollBarTest, WithoutAPageTheThumbCannotMove) {
  bar_.SetPageSize(-1, false);
  bar_.OnLeftButtonDown(8, 50);
  bar_.OnMouseMove(8, 150);
  bar_.OnLeftButtonUp(8, 150);
  EXPECT_EQ(window_.TakePosted(), (std::vector<std::pair<int, int>>{{ScrollThumbPosition, 0}, {ScrollEnd, 0}}));
  EXPECT_EQ(bar_.Layout().thumb, (Rect{1, 17, 16, 200}));
}

// Samples single pixels at places worked out from the layout. The up arrow's box starts at row 1
// and its apex is 6 rows lower at row 7; the down arrow's box starts at 200 with its apex 10 rows
// lower at 210. Each head is four rows high and centred on column 8.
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
  // The corner of the down arrow's box, where only the frame is drawn.
  EXPECT_EQ(pressed.Pixel(1, 200), 0xFF585858u);
  // The head moves one pixel right and one down, from (8, 210) to (9, 211). The apex is one pixel
  // wide, so (8, 211) beside it shows the box again.
  EXPECT_EQ(pressed.Pixel(9, 211), 0xFF2F2F2Fu);
  EXPECT_EQ(pressed.Pixel(8, 211), 0xFF585858u);
  EXPECT_EQ(pressed.Pixel(8, 7), 0xFF2F2F2Fu);  // the up arrow stays
}

// --- Progress bar -----------------------------------------------------------------------------------------

TEST(ProgressBarTest, TheFillEdgeFollowsThePositionsShareOfTheRange) {
  // The inner area runs from column 12 to 499, 487 pixels. The edge is 12 plus the position's
  // share of them, rounded down: 50 of 100 gives 12 + 243 = 255, and 9999 of 10000 gives 498, so
  // the bar looks full only at the very end.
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
  // Declared outside the loop so that they outlive each bar that is given their addresses.
  const Surface fill(511, 40), empty(511, 40);
  for (const Case& c : cases) {
    CKSProgressBar bar;
    bar.SetImages(&fill, &empty, {12, 0, 499, 40});
    bar.SetRange(c.low, c.high, false);
    bar.SetPos(c.position);
    EXPECT_EQ(bar.FillEdge(), c.edge) << c.low << ".." << c.high << " at " << c.position;
  }
}

// 100 pixels for 10000 positions make 100 positions per pixel. Position 100 moves the edge to 1;
// position 150 still rounds down to 1, so SetPos returns false and asks for no repaint. The single
// invalidation also shows that attaching, setting the pictures and setting the range without
// redraw ask for none.
TEST(ProgressBarTest, RedrawsOnlyWhenTheEdgeMoves) {
  const Surface fill(100, 10), empty(100, 10);
  FakeWindow window({0, 0, 100, 10});
  CKSProgressBar bar;
  bar.Attach(window);
  bar.SetImages(&fill, &empty, {0, 0, 100, 10});
  bar.SetRange(0, 10000, false);
  EXPECT_TRUE(bar.SetPos(100));
  EXPECT_FALSE(bar.SetPos(150));  // still 1 pixel
  EXPECT_EQ(window.invalidations, 1);
}

// Red fill over a blue empty picture, so the colour of each column tells which picture it came
// from. The default range behaves as 0..100: position 25 fills 10 of 40 columns.
TEST(ProgressBarTest, FullShowsTheFillAcrossTheInnerAreaAndEmptyOnlyTheEmptyPicture) {
  Surface fill(40, 8), empty(40, 8);
  fill.Fill(fill.Bounds(), 0xFFFF0000);
  empty.Fill(empty.Bounds(), 0xFF0000FF);
  FakeWindow window({0, 0, 1, 1});
  CKSProgressBar bar;
  // An empty inner area stands for the whole picture, as the full bar below reaches all 40
  // columns.
  bar.SetImages(&fill, &empty, {});
  bar.Attach(window);
  // Needs both the pictures and the window, so it comes after SetImages and Attach. The window
  // starts at 1 by 1 to make the change visible.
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

// --- Bitmap button and static -----------------------------------------------------------------------------

TEST(BitmapButtonTest, TheStateChoosesThePicture) {
  // Blank pictures of the same size: they are told apart by address and not by what they show.
  const Surface off(4, 4), over(4, 4), down(4, 4), disabled(4, 4);
  struct Case {
    std::uint32_t itemState;
    bool hover;
    const Surface* shown;
  };
  // The cases fix the order of precedence: disabled wins over selected, selected wins over hover,
  // and hover matters only when neither is set.
  const std::vector<Case> cases = {
      {0, false, &off},
      {0, true, &over},
      {ButtonItemSelected, true, &down},
      {ButtonItemSelected | ButtonItemDisabled, true, &disabled},
      {ButtonItemDisabled, false, &disabled},
  };
  for (const Case& c : cases) {
    CKSBmpButton button;
    button.SetImages({&off, &over, &down, &disabled}, CKSBmpButton::DialogKeyColour);
    button.SetHover(c.hover);
    EXPECT_EQ(button.StateImage(c.itemState), c.shown) << c.itemState << " hover " << c.hover;
  }
  // Without an off picture the button is not drawn at all.
  CKSBmpButton bare;
  // The other three pictures are present, so it is the missing off picture alone that makes
  // StateImage return null and DrawItem report that nothing was drawn.
  bare.SetImages({nullptr, &over, &down, &disabled}, CKSBmpButton::DialogKeyColour);
  Surface target(4, 4);
  EXPECT_EQ(bare.StateImage(0), nullptr);
  EXPECT_FALSE(bare.DrawItem(target, 0));
}

// The three pictures have different colours and cover the whole button, so one pixel tells which
// was drawn last.
TEST(BitmapButtonTest, TheCheckMarkShowsOverTheStatePicture) {
  Surface off(2, 2), checked(2, 2), disabledChecked(2, 2);
  off.Fill(off.Bounds(), 0xFF101010);
  checked.Fill(checked.Bounds(), 0xFF00FF00);
  disabledChecked.Fill(disabledChecked.Bounds(), 0xFF808080);
  struct Case {
    bool isChecked;
    std::uint32_t itemState;
    std::uint32_t pixel;
  };
  for (const Case& c :
       {Case{false, 0, 0xFF101010}, Case{true, 0, 0xFF00FF00}, Case{true, ButtonItemDisabled, 0xFF808080}}) {
    CKSBmpButton box;
    // The same picture serves each state, so any change of the pixel must come from the check
    // mark.
    box.SetImages({&off, &off, &off, &off}, CKSBmpButton::DialogKeyColour);
    box.SetCheckImages(&checked, &disabledChecked);
    box.SetChecked(c.isChecked);
    Surface target(2, 2);
    ASSERT_TRUE(box.DrawItem(target, c.itemState));
    EXPECT_EQ(target.Pixel(1, 1), c.pixel) << c.isChecked << " " << c.itemState;
  }
}

// A drop target is highlighted whatever the focus. A selected row is highlighted only if the list
// has the focus or is set to show its selection at all times, and a row in neither state stays
// plain even when both of those hold.
TEST(ColorListTest, RowsAreHighlightedWhenDroppedOnOrSelectedAndShown) {
  struct Case {
    std::uint32_t state;
    bool focused;
    bool showAlways;
    bool highlighted;
  };
  const std::vector<Case> cases = {
      {0, true, true, false},
      {ListRowDropHighlighted, false, false, true},
      {ListRowSelected, false, false, false},
      {ListRowSelected, true, false, true},
      {ListRowSelected, false, true, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CColorListCtrl::IsRowHighlighted(c.state, c.focused, c.showAlways), c.highlighted)
        << c.state << " " << c.focused << " " << c.showAlways;
  }
}

// --- Skin resource manager --------------------------------------------------------------------------------

TEST(SkinResourceManagerTest, NamesAreLookedForAlongTheLocaleChain) {
  // The cases cover a locale with a related one, a locale without, no default at all, names too
  // short for a code, a name with extra characters, and a locale passed to Load that overrides the
  // default. The bare file name comes last in each chain.
  struct Case {
    const char* defaultLocale;  // for SetLocale; null: none set
    SkinLocaleCode asked;
    std::vector<std::string> present;
    std::vector<std::string> tried;
    SkinLocaleCode servedBy;
  };
  const std::vector<Case> cases = {
      {"enGB", 0, {}, {"enGB/bg.png", "enUS/bg.png", "bg.png"}, 0},
      {"deDE", 0, {}, {"deDE/bg.png", "bg.png"}, 0},
      {"enCN", 0, {}, {"enCN/bg.png", "zhCN/bg.png", "bg.png"}, 0},
      {"enTW", 0, {}, {"enTW/bg.png", "zhTW/bg.png", "bg.png"}, 0},
      {nullptr, 0, {}, {"enUS/bg.png", "bg.png"}, 0},
      {"", 0, {}, {"enUS/bg.png", "bg.png"}, 0},  // a missing locale name is enUS
      {"en", 0, {}, {"enUS/bg.png", "bg.png"}, 0},
      {"enGBx", 0, {"enUS/bg.png"}, {"enGB/bg.png", "enUS/bg.png"}, SkinLocaleEnUS},
      {"enGB", 0, {"enGB/bg.png", "bg.png"}, {"enGB/bg.png"}, MakeSkinLocaleCode("enGB")},
      {"enGB", MakeSkinLocaleCode("frFR"), {"bg.png"}, {"frFR/bg.png", "bg.png"}, 0},
  };
  for (const Case& c : cases) {
    FakePictures pictures;
    for (const std::string& path : c.present) pictures.files[path] = PngOf(2, 2, 0xFF102030);
    CSkinResMng manager(pictures);
    if (c.defaultLocale != nullptr) manager.SetLocale(c.defaultLocale);
    const Surface* picture = manager.Load("bg.png", c.asked);
    // Compares the whole list of requests, in order. A search that went on after finding its
    // picture would show up as an extra path.
    EXPECT_EQ(pictures.asked, c.tried) << (c.defaultLocale ? c.defaultLocale : "(none)");
    EXPECT_EQ(picture != nullptr, !c.present.empty());
    if (picture != nullptr) {
      // The record is stored under the full path, so the folder that served the picture can be
      // read from its locale; 0 stands for the file without a folder.
      EXPECT_EQ(manager.FindCached(c.tried.back())->locale, c.servedBy);
      EXPECT_EQ(picture->Pixel(1, 1), 0xFF102030u);
    }
  }
}

// Follows one manager through its life: a picture served twice from one read, two that cannot be
// decoded, a path over the limit, and the release of everything.
TEST(SkinResourceManagerTest, PicturesAreKeptUntilReleased) {
  FakePictures pictures;
  pictures.files["enUS/btn_ok_off.PNG"] = PngOf(3, 2, 0xFFFFFFFF);
  pictures.files["enUS/photo.jpg"] = {0xFF, 0xD8, 0xFF};
  pictures.files["enUS/broken.png"] = {1, 2, 3};
  CSkinResMng manager(pictures);
  const Surface* first = manager.Load("btn_ok_off.PNG");  // an upper-case extension is PNG too
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->Width(), 3);
  EXPECT_EQ(manager.Load("btn_ok_off.PNG"), first);
  // Two loads but one request, and the same address both times, so callers share one surface.
  EXPECT_EQ(pictures.asked.size(), 1u);
  EXPECT_EQ(manager.FindCached("enUS/btn_ok_off.PNG")->loadCount, 2);

  // Pictures that do not decode give null and are asked for again next time.
  for (const char* name : {"photo.jpg", "broken.png"}) {
    pictures.asked.clear();
    EXPECT_EQ(manager.Load(name), nullptr) << name;
    EXPECT_EQ(manager.Load(name), nullptr) << name;
    // A file that exists but does not decode ends the search: the bare name is not tried. Nothing
    // is cached for it, so the second load asks the source once more.
    EXPECT_EQ(pictures.asked, (std::vector<std::string>{std::string("enUS/") + name, std::string("enUS/") + name}));
  }
  EXPECT_EQ(MissingStandInsRecorded().count("OleLoadPicture"), 1u);

  // A path that does not fit is not looked for, not cut.
  pictures.asked.clear();
  EXPECT_EQ(manager.Load(std::string(256, 'x') + ".png"), nullptr);
  // The name alone is 260 bytes, over the limit of 259, so neither the folder path nor the bare
  // name reaches the source.
  EXPECT_EQ(pictures.asked, std::vector<std::string>{});

  // Surfaces handed out before this belong to the released records, so first is not used again.
  manager.ReleaseAll();
  EXPECT_EQ(manager.FindCached("enUS/btn_ok_off.PNG"), nullptr);
}

// Packing and unpacking are inverse for a four-character name. 0 serves both as the code of a name
// that is too short and as the answer for a locale with no related one.
TEST(SkinResourceManagerTest, LocaleCodesAreFourCharacters) {
  EXPECT_EQ(MakeSkinLocaleCode("enUS"), SkinLocaleEnUS);
  EXPECT_EQ(SkinLocaleCodeText(SkinLocaleEnUS), "enUS");
  EXPECT_EQ(MakeSkinLocaleCode("enU"), 0u);
  EXPECT_EQ(RelatedSkinLocale(MakeSkinLocaleCode("enGB")), SkinLocaleEnUS);
  EXPECT_EQ(RelatedSkinLocale(MakeSkinLocaleCode("deDE")), 0u);
}

// --- Layout tables and the dialogs ------------------------------------------------------------------------

constexpr int PatchNoteArea = 1067;
// Given as plain int constants, which is why the lists below convert the named ids with int{...}:
// the elements of such a list need one common type.
constexpr int StatusLine = 1024;

// One table for both forms of the progress dialog. Only the visibility of the patch note area
// differs between them; the places are the same and are checked in full for a client area of 530
// by 420.
TEST(ControlLayoutTest, TheProgressLayoutPlacesAndSkinsTheControls) {
  struct Case {
    bool patchNote;
    bool areaHidden;
  };
  for (const Case& c : {Case{false, true}, Case{true, false}}) {
    FakeDialog dialog(530, 420, {PatchNoteArea, ProgressDialogBar, StatusLine, DialogFirstButton});
    ControlLayoutTable table;
    // No picture manager is given, so the controls are made and placed without any pictures.
    table.SetLayout(ProgressDialogLayout(c.patchNote), nullptr);
    table.SkinDialog(dialog);
    EXPECT_EQ(dialog.controls[PatchNoteArea].hidden, c.areaHidden);
    EXPECT_EQ(dialog.controls[PatchNoteArea].bounds, (Rect{20, 52, 510, 360}));
    // The row's y is -85, counted up from the foot of the dialog: 420 - 85 = 335.
    EXPECT_EQ(dialog.controls[ProgressDialogBar].bounds, (Rect{9, 335, 520, 375}));
    EXPECT_EQ(dialog.controls[StatusLine].bounds, (Rect{30, 379, 386, 398}));
    EXPECT_EQ(dialog.controls[DialogFirstButton].bounds, (Rect{399, 372, 510, 405}));
    // The layout places this area but makes no skinned object for it, in contrast to the bar, the
    // button and the label, each of which must have its own type.
    EXPECT_EQ(table.FindControl(PatchNoteArea), nullptr);
    EXPECT_NE(dynamic_cast<CKSProgressBar*>(table.FindControl(ProgressDialogBar)), nullptr);
    EXPECT_NE(dynamic_cast<CKSBmpButton*>(table.FindControl(DialogFirstButton)), nullptr);
    auto* label = dynamic_cast<CKSStatic*>(table.FindControl(StatusLine));
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->TextColour(), 0xC8C8C8u);
    EXPECT_EQ(label->BackgroundColour(), 0xFFFFFFu);  // the second default colour
    EXPECT_EQ(label->TextLayoutFlags(0) & TextVerticalCentre, TextVerticalCentre);
    for (const int id : {int{ProgressDialogBar}, StatusLine, int{DialogFirstButton}})
      EXPECT_FALSE(dialog.controls[id].hidden) << id;
    table.ReleaseControls();
    // The skinned objects are gone after the release, although the dialog's own controls are still
    // there.
    EXPECT_EQ(table.FindControl(ProgressDialogBar), nullptr);
  }
}

// Positions counted from the bottom are resolved against the dialog's size, so two tables made
// from the same rows must not share the result: 420 - 85 = 335 in one dialog and 500 - 85 = 415 in
// the other.
TEST(ControlLayoutTest, EachDialogResolvesItsOwnCopyOfTheRows) {
  FakeDialog small(530, 420, {ProgressDialogBar}), large(600, 500, {ProgressDialogBar});
  ControlLayoutTable first, second;
  first.SetLayout(ProgressDialogLayout(false), nullptr);
  second.SetLayout(ProgressDialogLayout(false), nullptr);
  first.SkinDialog(small);
  second.SkinDialog(large);
  EXPECT_EQ(small.controls[ProgressDialogBar].bounds.top, 335);
  EXPECT_EQ(large.controls[ProgressDialogBar].bounds.top, 415);
  EXPECT_EQ(ProgressDialogLayout(false)[1].y, -85);  // the shared rows stay as written
  // One table resolves once: applied again elsewhere it keeps its positions.
  first.SkinDialog(large);
  EXPECT_EQ(large.controls[ProgressDialogBar].bounds.top, 335);
}

// The dialog has just the button. The bar and the label of the layout find no window, and
// SkinDialog passes over them and goes on to the button.
TEST(ControlLayoutTest, MissingControlsAreSkippedAndImageSetsAreOnePerId) {
  FakeDialog dialog(530, 420, {DialogFirstButton});
  ControlLayoutTable table;
  table.SetLayout(ProgressDialogLayout(true), nullptr);
  const Surface off(111, 33);
  // The second set repeats the button's id with no pictures. The call reports false, the first set
  // keeps its pictures, and no set for id 7 is found afterwards.
  const ControlImageSet sets[] = {{DialogFirstButton, {&off, &off, &off, &off}}, {DialogFirstButton, {}}, {7, {}}};
  EXPECT_FALSE(table.AddImageSets(sets));
  EXPECT_EQ(table.FindImageSet(DialogFirstButton)->images[0], &off);
  EXPECT_EQ(table.FindImageSet(7), nullptr);
  table.SkinDialog(dialog);
  EXPECT_EQ(table.FindControl(ProgressDialogBar), nullptr);
  auto* button = dynamic_cast<CKSBmpButton*>(table.FindControl(DialogFirstButton));
  ASSERT_NE(button, nullptr);
  EXPECT_EQ(button->Images().off, &off);
  // The layout gives the button magenta as its key colour.
  EXPECT_EQ(button->KeyColour(), 0xFF00FFu);
  // 399 + 111 = 510 and 372 + 33 = 405, from the size of the off picture.
  EXPECT_EQ(dialog.controls[DialogFirstButton].bounds, (Rect{399, 372, 510, 405}));  // sized to its picture
}

// Messages, product data and pictures for the dialog skins. Button pictures exist twice: grey ones
// in the enUS folder and coloured ones without a folder, so a pixel's colour tells which step of
// the locale search supplied it.
class SkinnedDialogsTest : public ::testing::Test {
 protected:
  static constexpr std::uint32_t OkColour = 0xFF00FF00;
  static constexpr std::uint32_t CancelColour = 0xFFFF0000;

  SkinnedDialogsTest() {
    // The key "RepairButton" differs from its text "Repair", so a match on the key instead of the
    // text would show in the caption test.
    for (const auto& [key, text] : std::vector<std::pair<const char*, const char*>>{
             {"OK", "OK"}, {"Install", "Install"}, {"Cancel", "Cancel"}, {"RepairButton", "Repair"}}) {
      messages_.Define(key, text);
    }
    for (const char* name : {"enUS/btn_ok_off.png", "enUS/btn_cancel_off.png", "enUS/btn_repair_off.png"}) {
      pictures_.files[name] = PngOf(111, 33, 0xFF808080);
    }
    // Reached by a locale that has no files of its own and no related locale.
    pictures_.files["btn_ok_off.png"] = PngOf(111, 33, OkColour);
    pictures_.files["btn_cancel_off.png"] = PngOf(111, 33, CancelColour);
  }
  MessageTable messages_;
  InstallerProductData product_;
  FakePictures pictures_;
  // Where the dialogs would open; none of the cases opens one.
  const std::unique_ptr<Kestrune::Window::HeadlessWindowBackend> backend_ =
      Kestrune::Window::MakeHeadlessWindowBackend();
};

// A caption is compared with the texts of the message table, and a match selects a family of
// picture names. "OK" and "Install" share one family; an unknown or empty caption gives empty
// names.
TEST_F(SkinnedDialogsTest, ButtonCaptionsChooseTheirPictures) {
  struct Case {
    const char* caption;
    const char* off;
  };
  const std::vector<Case> cases = {
      {"OK", "btn_ok_off.png"},
      {"Install", "btn_ok_off.png"},
      {"Cancel", "btn_cancel_off.png"},
      {"Repair", "btn_repair_off.png"},
      {"Other", ""},
      {"", ""},
  };
  // Index 0 is the off picture and index 3, checked below, the disabled one.
  for (const Case& c : cases) EXPECT_EQ(ButtonImageNamesForCaption(messages_, c.caption)[0], c.off) << c.caption;
  EXPECT_EQ(ButtonImageNamesForCaption(messages_, "Cancel")[3], "btn_cancel_disabled.png");
}

// An empty second caption stands for a dialog with one button. The control still exists in the
// dialog and is hidden instead of being left out.
TEST_F(SkinnedDialogsTest, AnErrorListWithOneButtonHidesTheSecond) {
  struct Case {
    const char* second;
    bool secondHidden;
  };
  for (const Case& c : {Case{"", true}, Case{"Cancel", false}}) {
    FakeDialog dialog(450, 300, {DialogFirstButton, DialogSecondButton});
    CErrorDlg skin(pictures_);
    // The product data names no locale here, so the pictures come from the enUS folder.
    skin.SetupButtons(dialog, {messages_, product_}, "Install", c.second);
    EXPECT_EQ(dialog.controls[DialogSecondButton].hidden, c.secondHidden) << c.second;
    EXPECT_EQ(dialog.controls[DialogFirstButton].bounds, (Rect{321, 257, 432, 290}));
    EXPECT_NE(skin.Button(0).Images().off, nullptr);
    if (!c.secondHidden) {
      // Ten pixels to the left of the first button: 321 - 10 = 311, less the picture's width of
      // 111 gives 200.
      EXPECT_EQ(dialog.controls[DialogSecondButton].bounds, (Rect{200, 257, 311, 290}));
    }
    skin.Detach();
  }
}

// Attaches the progress skin to a toolkit dialog for a German product. There is no deDE folder and
// no locale related to it, so the pictures without a folder are used and the grey enUS ones are
// passed over.
TEST_F(SkinnedDialogsTest, TheProgressDialogTakesItsBackgroundAndBar) {
  product_.Define("ProductLocaleCode", "deDE");
  pictures_.files["main_backgnd_patchnote.png"] = PngOf(530, 420, 0xFF000000);
  pictures_.files["progressbar.png"] = PngOf(511, 40, 0xFFFF0000);
  pictures_.files["progressbar_empty.png"] = PngOf(511, 40, 0xFF0000FF);
  Dialog dialog(*backend_, 353, 258);
  // Added with the same small rectangle each, so the places checked below come from the layout.
  // The button has no caption either.
  for (const int id : {PatchNoteArea, int{ProgressDialogBar}, StatusLine, int{DialogFirstButton}}) {
    dialog.Add(id, ControlKind::StaticText, 0, 0, 10, 10);
  }
  CProgressDlg skin(pictures_);
  skin.Attach(dialog, product_, true);
  // With the patch note flag set, the background has its own file name, and the product's locale
  // decides the first folder asked.
  EXPECT_EQ(pictures_.asked.front(), "deDE/main_backgnd_patchnote.png");
  ASSERT_NE(skin.Background(), nullptr);
  EXPECT_TRUE(dialog.Find(PatchNoteArea)->visible);
  EXPECT_EQ(dialog.Find(PatchNoteArea)->rect, (Rect{20, 52, 510, 360}));
  CKSProgressBar* bar = skin.ProgressBar();
  ASSERT_NE(bar, nullptr);
  bar->SetPos(CProgressDlg::BarRange / 2);
  // The bar's inner area is 487 pixels wide and begins at column 12; half of it, rounded down, is
  // 243.
  EXPECT_EQ(bar->FillEdge(), 12 + 487 / 2);
  // Cancel turns into OK.
  const auto& button = dynamic_cast<const CKSBmpButton&>(*skin.Layout().FindControl(DialogFirstButton));
  ASSERT_NE(button.Images().off, nullptr);
  EXPECT_EQ(button.Images().off->Pixel(0, 0), CancelColour);
  skin.SetOkButton();
  EXPECT_EQ(button.Images().off->Pixel(0, 0), OkColour);
  skin.Detach();
  // The bar belonged to the layout, so the pointer taken from ProgressBar above must not be used
  // after Detach.
  EXPECT_EQ(skin.ProgressBar(), nullptr);
}

// --- Drawn through the dialog toolkit ---------------------------------------------------------------------

class SkinnedRenderTest : public Testing::DialogSandbox {
 protected:
  MessageTable messages_;
  // Left empty, so the cases built on this fixture read their pictures from the enUS folder.
  InstallerProductData product_;
};

// Renders the whole progress dialog and compares it with a stored picture. The sizes and places
// that the picture depends on are asserted first, so a failure there points at the layout and not
// at the drawing.
TEST_F(SkinnedRenderTest, TheProgressDialogShowsItsSkin) {
  FakePictures pictures;
  pictures.files["enUS/main_backgnd.png"] = PanelPicture(529, 419);
  pictures.files["enUS/progressbar.png"] = BarPicture(511, 40, true);
  pictures.files["enUS/progressbar_empty.png"] = BarPicture(511, 40, false);
  pictures.files["enUS/btn_cancel_off.png"] = ButtonPicture(111, 33, "Cancel");
  pictures.files["enUS/btn_window_close_off.png"] = ButtonPicture(19, 19, "x");
  pictures.files["enUS/btn_window_minimum_off.png"] = ButtonPicture(19, 19, "_");
  Dialog dialog(Backend(), 353, 258);
  dialog.SetTitle("42% - Ashfall Keep");
  dialog.Add(PatchNoteArea, ControlKind::TextView, 10, 30, 330, 180);
  dialog.Add(ProgressDialogBar, ControlKind::ProgressBar, 7, 190, 340, 20);
  dialog.Add(StatusLine, ControlKind::StaticText, 20, 230, 230, 10, "Copying Data\\Sound.vda");
  dialog.Add(DialogFirstButton, ControlKind::Button, 260, 225, 74, 16, "Cancel");
  // The toolkit turns the dialog's 353 by 258 units into pixels by its font. The background
  // picture was made for exactly 529 by 419, so any other result stops the test here.
  ASSERT_EQ(dialog.ClientWidth(), 529);
  ASSERT_EQ(dialog.ClientHeight(), 419);
  CProgressDlg skin(pictures);
  // Without the patch note flag the plain background is used and the text view is hidden.
  skin.Attach(dialog, product_, false);
  ASSERT_NE(skin.ProgressBar(), nullptr);
  skin.ProgressBar()->SetPos(4200);
  // Each button takes the 19 by 19 size of its picture. The close button ends 8 pixels from the
  // right edge, 529 - 8 = 521, and the minimise button stands 4 pixels to its left.
  EXPECT_EQ(dialog.Find(CaptionButtons::CloseId)->rect, (Rect{502, 4, 521, 23}));
  EXPECT_EQ(dialog.Find(CaptionButtons::MinimiseId)->rect, (Rect{479, 4, 498, 23}));
  const Surface frame = skin.Render();
  EXPECT_EQ(frame.Pixel(0, 0), 0u);  // the cut corner
  ExpectGolden(frame, "Installer/Source/Window/SkinnedControls", "ProgressDialog.png");
  skin.Detach();
}

// Some rows have no control: the table draws their text itself. Four rows with different flags are
// drawn at once, and each is checked for its colour and for staying inside its own rectangle.
TEST_F(SkinnedRenderTest, TheTableDrawsItsOwnTextsInTheirRows) {
  struct Case {
    std::uint32_t flags;
    bool drawn;
    bool grey;
  };
  // Hiding wins over drawing. Disabling keeps the text but makes it grey, and a row without
  // LayoutDrawnText is left alone.
  const std::vector<Case> cases = {
      {LayoutDrawnText, true, false},
      {LayoutDrawnText | LayoutHide, false, false},
      {LayoutDrawnText | LayoutDisable, true, true},
      {0, false, false},
  };
  std::vector<ControlLayout> rows;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Rows are 60 by 20 and lie 30 apart, which leaves a 10-pixel gap above each one where stray
    // drawing would show. The text is too long for the width, and the colour 0x0000FF is red,
    // since the lowest byte holds red.
    rows.push_back({static_cast<int>(i + 1), 10, 10 + 30 * static_cast<int>(i), 60, 20, "Wrapped text here",
                    cases[i].flags, 0x0000FF, 0});
  }
  // No controls are needed; ResolvePositions takes just the client size from it.
  FakeDialog dialog(300, 200, {});
  ControlLayoutTable table;
  table.SetLayout(rows, nullptr);
  table.ResolvePositions(dialog);
  Surface target(300, 200);
  target.Fill(target.Bounds(), 0xFF000000);
  table.DrawTexts(target);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    int red = 0, grey = 0;
    for (int y = 0; y < 30; ++y) {
      for (int x = 0; x < 300; ++x) {
        const std::uint32_t pixel = target.Pixel(x, 30 * static_cast<int>(i) + y);
        // Black is the ground the surface was filled with, so any other pixel is text.
        if (pixel == 0xFF000000) continue;
        const bool inside = x >= 10 && x < 70 && y >= 10 && y < 30;
        EXPECT_TRUE(inside) << "row " << i << " drew at " << x << "," << y;
        const int r = (pixel >> 16) & 0xFF, g = (pixel >> 8) & 0xFF, b = pixel & 0xFF;
        // Any strength of pure red counts, because the smoothed edges of letters are mixed with
        // the black ground. The grey test below allows for this in the same way.
        if (r > 0 && g == 0 && b == 0) ++red;
        if (r > 0 && r == g && g == b) ++grey;
      }
    }
    EXPECT_EQ(red > 0, cases[i].drawn && !cases[i].grey) << "row " << i;
    EXPECT_EQ(grey > 0, cases[i].grey) << "row " << i;
  }
}

// A dialog that notes the requests to close it.
class ClosingDialog : public Dialog {
 public:
  using Dialog::Dialog;
  // Counts the request and leaves the dialog open, so a test can go on using it after the close
  // button was pressed.
  void OnCloseRequest() override { ++closeRequests; }
  int closeRequests = 0;
};

// An error list laid out as the toolkit's error-list dialog lays it out, with more lines than fit.
class SkinnedErrorDialogTest : public SkinnedRenderTest {
 protected:
  // The size is in dialog units. Attaching the skin later changes the client area to the size of
  // the background picture.
  SkinnedErrorDialogTest() : dialog_(Backend(), 329, 160) {}
  // The art needs the dialog font, which the sandbox sets up.
  void SetUp() override {
    // Runs first because it prepares the font that ButtonPicture and the dialog need.
    SkinnedRenderTest::SetUp();
    // A skip in the base SetUp returns from that function only, so this one has to stop by itself.
    if (IsSkipped()) return;
    for (const auto& [key, text] :
         std::vector<std::pair<const char*, const char*>>{{"Install", "Install"}, {"Cancel", "Cancel"}}) {
      messages_.Define(key, text);
    }
    pictures_.files["enUS/pref_backgnd.png"] = PanelPicture(450, 300);
    pictures_.files["enUS/btn_window_close_off.png"] = ButtonPicture(19, 19, "x");
    // The "Install" caption selects the family of the OK pictures, hence the file name.
    pictures_.files["enUS/btn_ok_off.png"] = ButtonPicture(111, 33, "Install");
    pictures_.files["enUS/btn_cancel_off.png"] = ButtonPicture(111, 33, "Cancel");
    dialog_.SetTitle("Ashfall Keep");
    dialog_.Add(ErrorDialogHeading, ControlKind::StaticText, 7, 10, 303, 8, "The install stopped");
    Control& list = dialog_.Add(CErrorDlg::ListId, ControlKind::TextView, 7, 26, 315, 108);
    // Enough long paragraphs to overflow the list. The scrolling cases depend on it, and the first
    // case asserts it through MostListTop.
    for (int i = 1; i <= 14; ++i) {
      list.paragraphs.push_back({"Error " + std::to_string(i) +
                                     ": Data\\Sound.vda could not be read from the disc. "
                                     "Insert the disc again and make sure it is clean.",
                                 nullptr});
    }
    dialog_.Add(DialogFirstButton, ControlKind::Button, 265, 139, 57, 14, "Install");
    dialog_.Add(DialogSecondButton, ControlKind::Button, 199, 139, 57, 14, "Cancel");
  }

  // A press and release of the left button at a point of the bar (its own coordinates).
  void ClickBar(int x, int y) {
    // The release follows with no timer tick between, so one click makes exactly one step.
    Press(Kestrune::Window::InputEvent::Kind::ButtonDown, x, y);
    Press(Kestrune::Window::InputEvent::Kind::ButtonUp, x, y);
  }
  // Takes a point relative to the bar and sends it in dialog coordinates. It also expects the skin
  // to take the event, so it does not suit points that belong to the dialog.
  void Press(Kestrune::Window::InputEvent::Kind kind, int x, int y) {
    Kestrune::Window::InputEvent event;
    event.kind = kind;
    event.buttons = Kestrune::Window::ButtonLeft;
    event.x = BarLeft + x;
    event.y = BarTop + y;
    EXPECT_TRUE(skin_.OnInput(event));
  }
  int ListTop() const { return dialog_.Find(CErrorDlg::ListId)->scrollTop; }
  // The largest scrollTop the list can have: the height of all its text less the part that shows
  // at one time.
  int MostListTop() const {
    const Control& list = *dialog_.Find(CErrorDlg::ListId);
    return dialog_.TextViewContentHeight(list) - ScrolledArea(list).Height();
  }

  // The bar's place in the attached dialog. The first case checks both numbers against the real
  // rectangle, so a change of layout fails there before it misdirects the clicks.
  static constexpr int BarLeft = 412;
  static constexpr int BarTop = 52;
  FakePictures pictures_;
  ClosingDialog dialog_;
  // Declared last, so it is destroyed before the pictures and the dialog it works with.
  CErrorDlg skin_{pictures_};
};

// What Attach changes in a dialog that was laid out by the toolkit: the client size, a hidden
// heading, new places for list and buttons, and two added controls, the scroll bar and the close
// button.
TEST_F(SkinnedErrorDialogTest, TakesOverTheListHeadingAndButtons) {
  skin_.Attach(dialog_, {messages_, product_}, "Install", "Cancel");
  EXPECT_EQ(dialog_.ClientWidth(), 450);  // the size of its background
  EXPECT_FALSE(dialog_.Find(ErrorDialogHeading)->visible);
  EXPECT_EQ(dialog_.Find(CErrorDlg::ListId)->rect, (Rect{20, 52, 413, 220}));
  EXPECT_EQ(dialog_.Find(CErrorDlg::ScrollBarId)->rect, (Rect{BarLeft, BarTop, 429, 220}));
  EXPECT_EQ(dialog_.Find(DialogFirstButton)->rect, (Rect{321, 257, 432, 290}));
  EXPECT_EQ(dialog_.Find(DialogSecondButton)->rect, (Rect{200, 257, 311, 290}));
  EXPECT_EQ(dialog_.Find(CaptionButtons::CloseId)->rect, (Rect{423, 4, 442, 23}));
  // The error list gets no minimise button at all, not just a hidden one.
  EXPECT_EQ(dialog_.Find(CaptionButtons::MinimiseId), nullptr);
  // Stops the test if the list does not overflow, as the stored picture shows a bar with something
  // to scroll.
  ASSERT_GT(MostListTop(), 0);
  ExpectGolden(skin_.Render(), "Installer/Source/Window/SkinnedControls", "ErrorDialog.png");
  // The close button asks the dialog to close; other commands stay the dialog's.
  EXPECT_TRUE(skin_.OnCommand(CaptionButtons::CloseId));
  // False tells the caller that the command is still to be handled by the dialog.
  EXPECT_FALSE(skin_.OnCommand(DialogFirstButton));
  EXPECT_EQ(dialog_.closeRequests, 1);
}

// The skin's buttons show the state the dialog gives them as the pointer and the left button meet
// them: over while the pointer is on one, down while the button is held on it (whatever the hover), off
// again when the pointer leaves, the disabled picture once disabled. The focus has no picture of its own.
TEST_F(SkinnedErrorDialogTest, TheButtonsShowTheStateThePointerGivesThem) {
  constexpr std::uint32_t Off = 0xFF9C4128, Over = 0xFFC85A38, Down = 0xFF4A1A10, Disabled = 0xFF707070;
  for (const auto& [name, colour] : std::vector<std::pair<const char*, std::uint32_t>>{
           {"off", Off}, {"over", Over}, {"down", Down}, {"disabled", Disabled}}) {
    // Must be in place before Attach, which loads the pictures. The off picture replaces the one
    // that SetUp made; the "Install" button keeps its own.
    pictures_.files["enUS/btn_cancel_" + std::string(name) + ".png"] = PngOf(111, 33, colour);
  }
  skin_.Attach(dialog_, {messages_, product_}, "Install", "Cancel");
  const Rect cancel = dialog_.Find(DialogSecondButton)->rect;
  const int x = (cancel.left + cancel.right) / 2;
  const int y = (cancel.top + cancel.bottom) / 2;
  // As the host dialog passes input on: the skin first, then the toolkit.
  const auto send = [&](Kestrune::Window::InputEvent::Kind kind, int atX, int atY) {
    Kestrune::Window::InputEvent event;
    event.kind = kind;
    event.buttons = Kestrune::Window::ButtonLeft;
    event.x = atX;
    event.y = atY;
    // An event the skin does not take goes on to the dialog, which keeps track of the pointer and
    // the held button.
    if (!skin_.OnInput(event)) dialog_.OnInput(event);
  };
  // Renders afresh at each call, since the state is looked up while drawing. The point lies 4
  // pixels inside the button, where its one-colour picture shows the state directly.
  const auto shown = [&] { return skin_.Render().Pixel(cancel.left + 4, cancel.top + 4); };
  using Kind = Kestrune::Window::InputEvent::Kind;
  EXPECT_EQ(shown(), Off);
  dialog_.SetFocus(DialogSecondButton);
  EXPECT_EQ(shown(), Off) << "focused";
  send(Kind::PointerMove, x, y);
  EXPECT_EQ(shown(), Over);
  send(Kind::ButtonDown, x, y);
  EXPECT_EQ(shown(), Down) << "held down";
  send(Kind::ButtonUp, x, y);
  EXPECT_EQ(shown(), Over) << "released";
  // Five pixels left of the button, which is outside both buttons, as the other one lies to the
  // right.
  send(Kind::PointerMove, cancel.left - 5, y);
  EXPECT_EQ(shown(), Off) << "left";
  dialog_.Enable(DialogSecondButton, false);
  EXPECT_EQ(shown(), Disabled);
}

// Checks both directions of the link: the bar's posts scroll the list, and a list scrolled by
// other means moves the bar. One position unit of the bar is one pixel of the list, as GetPos and
// scrollTop are compared directly.
TEST_F(SkinnedErrorDialogTest, TheScrollBarMovesTheListAndFollowsIt) {
  skin_.Attach(dialog_, {messages_, product_}, "Install", "");
  const int line = DialogLineHeight();
  // The bar is 220 - 52 = 168 high, so row 160 falls in the arrow at its foot.
  ClickBar(8, 160);  // the down arrow
  EXPECT_EQ(ListTop(), line);
  EXPECT_EQ(skin_.ScrollBar().GetPos(), line);
  // A reference to the bar's current layout. It follows each relayout, so the thumb read on the
  // next line is the one after the first click.
  const ScrollBarLayout& layout = skin_.ScrollBar().Layout();
  ClickBar(8, (layout.thumb.bottom + layout.downArrow.top) / 2);  // below the thumb: a page
  // A page is the height of the visible part of the list and is added to the line already
  // scrolled.
  EXPECT_EQ(ListTop(), line + ScrolledArea(*dialog_.Find(CErrorDlg::ListId)).Height());
  // The thumb dragged past the bar's end takes the list to its end.
  const int thumbMiddle = (skin_.ScrollBar().Layout().thumb.top + skin_.ScrollBar().Layout().thumb.bottom) / 2;
  Press(Kestrune::Window::InputEvent::Kind::ButtonDown, 8, thumbMiddle);
  // Outside the bar to the right and far below it. The skin still has to take the event because
  // the drag is under way, and Press checks that it does.
  Press(Kestrune::Window::InputEvent::Kind::PointerMove, 30, 1000);
  Press(Kestrune::Window::InputEvent::Kind::ButtonUp, 30, 1000);
  EXPECT_EQ(ListTop(), MostListTop());
  EXPECT_EQ(skin_.ScrollBar().GetPos(), MostListTop());
  // At the end of the list the thumb touches the down arrow with no gap left by rounding.
  EXPECT_EQ(skin_.ScrollBar().Layout().thumb.bottom, skin_.ScrollBar().Layout().downArrow.top);
  // The list scrolled another way: the bar follows.
  dialog_.ScrollTextView(CErrorDlg::ListId, -100000);
  // The bar does not watch the list; this call makes it read the new place.
  skin_.OnTextViewScrolled();
  EXPECT_EQ(skin_.ScrollBar().GetPos(), 0);
  EXPECT_EQ(skin_.ScrollBar().Layout().thumb.top, skin_.ScrollBar().Layout().upArrow.bottom);
  // Clicks beside the bar are the dialog's.
  Kestrune::Window::InputEvent outside;
  outside.kind = Kestrune::Window::InputEvent::Kind::ButtonDown;
  outside.buttons = Kestrune::Window::ButtonLeft;
  // One pixel left of the bar, so the skin leaves the press to the dialog.
  outside.x = BarLeft - 1;
  outside.y = BarTop + 10;
  EXPECT_FALSE(skin_.OnInput(outside));
}

}  // namespace

namespace {

// --- Painting helpers and painted controls ----------------------------------------------------------------

TEST(SkinDCTest, AMinusOneSizeReachesThePicturesEdgeFromTheSourcePoint) {
  Surface picture(6, 4);
  for (int y = 0; y < 4; ++y) {
    // Each pixel holds its own coordinates, row * 16 + column, so a copied pixel shows where in
    // the picture it came from.
    for (int x = 0; x < 6; ++x) picture.Row(y)[x] = 0xFF000000u | static_cast<std::uint32_t>(y * 16 + x);
  }
  struct Case {
    int width, height, sourceX, sourceY;
    Rect drawn;  // in a 10 x 10 target drawn at (1, 1)
  };
  // From source point (2, 1) the 6 by 4 picture has 4 columns and 3 rows left, which drawn at (1,
  // 1) end at (5, 4). The last case starts in the picture's far corner and draws a single pixel.
  const Case cases[] = {{-1, -1, 2, 1, {1, 1, 5, 4}}, {2, -1, 0, 0, {1, 1, 3, 5}}, {-1, 1, 5, 3, {1, 1, 2, 2}}};
  for (const Case& c : cases) {
    Surface target(10, 10);
    SkinDC(target).BlendBitmap(&picture, 1, 1, c.width, c.height, c.sourceX, c.sourceY);
    for (int y = 0; y < 10; ++y) {
      for (int x = 0; x < 10; ++x) {
        const bool inside = x >= c.drawn.left && x < c.drawn.right && y >= c.drawn.top && y < c.drawn.bottom;
        // Maps the target point back to the source point. Everything outside the drawn area must
        // still be 0, the value of an untouched surface.
        const std::uint32_t expected = inside ? picture.Pixel(x - 1 + c.sourceX, y - 1 + c.sourceY) : 0u;
        ASSERT_EQ(target.Pixel(x, y), expected) << c.width << "x" << c.height << " at " << x << "," << y;
      }
    }
  }
  // Row 3, column 5 holds 3 * 16 + 5 = 53, which is 0x35. Column 6 is the first one outside and
  // reads as 0.
  EXPECT_EQ(SkinDC::GetBitmapPixel(picture, 5, 3), 0xFF000035u);
  EXPECT_EQ(SkinDC::GetBitmapPixel(picture, 6, 0), 0u);
}

class PaintedControlsTest : public Testing::DialogSandbox {
 protected:
  // Where the stored pictures of these cases are kept, relative to the source root.
  static constexpr const char* Folder = "Installer/Source/Window/SkinnedControls";
};

// The caption of a bitmap button in each state: shadow, outline and the state's colour, pressed moved.
TEST_F(PaintedControlsTest, ButtonCaptionsHaveShadowAndOutline) {
  // One face serves for all four states, so the differences in the stored picture come from the
  // caption alone.
  Surface off(111, 33);
  off.Fill(off.Bounds(), 0xFF3C4650);
  FakeWindow window({0, 0, 111, 33});
  window.text = "Install";
  CKSBmpButton button;
  button.SetImages({&off, &off, &off, &off}, CKSBmpButton::DialogKeyColour);
  button.Attach(window);
  button.SetDrawCaption(true);
  ButtonCaptionStyle style;
  style.hover = 0x80E0FF;
  button.SetCaptionStyle(style);
  Surface sheet(111, 4 * 33);
  // Normal, hover, pressed and disabled from top to bottom. The first two have the same item
  // state; the hover is switched on for the second face only.
  const std::uint32_t states[] = {0, 0, ButtonItemSelected, ButtonItemDisabled};
  for (int i = 0; i < 4; ++i) {
    button.SetHover(i == 1);
    Surface face(111, 33);
    ASSERT_TRUE(button.DrawItem(face, states[i]));
    sheet.Copy(face, face.Bounds(), 0, 33 * i);
  }
  ExpectGolden(sheet, Folder, "ButtonCaptions.png");
  // Without the outline nothing is drawn in its colour.
  const auto count = [](const Surface& surface, std::uint32_t pixel) {
    return std::count(surface.Pixels(), surface.Pixels() + surface.PixelCount(), pixel);
  };
  // The last turn of the loop left the hover off, so this face is in the normal state, as is the
  // plain one below.
  Surface outlined(111, 33);
  button.DrawItem(outlined, 0);
  style.outline = false;
  button.SetCaptionStyle(style);
  Surface plain(111, 33);
  button.DrawItem(plain, 0);
  // The colour looked for is that of the outline. More than 20 pixels of it show that an outline
  // was drawn and not a few stray matches; without the outline there must be none.
  EXPECT_GT(count(outlined, SkinColourPixel(0x050B0E)), 20);
  EXPECT_EQ(count(plain, SkinColourPixel(0x050B0E)), 0);
}

// A static underlined always, or only while the pointer is on it.
TEST_F(PaintedControlsTest, StaticTextsAreUnderlinedAlwaysOrWhileHovered) {
  // Counts the rows that hold an unbroken run of at least 40 pixels in the text colour. Letters
  // are far narrower than that, so each such row is an underline.
  const auto underlinedRows = [](const Surface& surface, std::uint32_t pixel) {
    int rows = 0;
    for (int y = 0; y < surface.Height(); ++y) {
      int run = 0, longest = 0;
      for (int x = 0; x < surface.Width(); ++x) {
        run = surface.Pixel(x, y) == pixel ? run + 1 : 0;
        longest = std::max(longest, run);
      }
      rows += longest >= 40;  // a line as long as the words, not a letter's stroke
    }
    return rows;
  };
  FakeWindow window({0, 0, 200, 20});
  window.text = "Read the licence";
  CKSStatic label;
  label.Attach(window);
  label.SetColours(0xC8C8C8, 0);
  label.SetExtraTextFlags(TextVerticalCentre);
  const std::uint32_t text = SkinColourPixel(0xC8C8C8);
  Surface sheet(200, 60);
  struct Case {
    bool always, onHover, hovering;
    int lines;
  };
  // The underline shows when it is always on, or when the hover underline is on and the pointer is
  // there. The first case has the option but no pointer and shows none.
  const Case cases[] = {{false, true, false, 0}, {false, true, true, 1}, {true, false, false, 1}};
  for (int i = 0; i < 3; ++i) {
    label.SetAlwaysUnderline(cases[i].always);
    label.SetHoverUnderline(cases[i].onHover);
    label.SetHover(cases[i].hovering);
    Surface face(200, 20);
    label.Paint(face);
    EXPECT_EQ(underlinedRows(face, text), cases[i].lines) << i;
    // The three faces are stacked 20 rows apart so that one stored picture covers them all.
    sheet.Copy(face, face.Bounds(), 0, 20 * i);
  }
  ExpectGolden(sheet, Folder, "StaticUnderline.png");
}

// A toolkit check box that a layout row skins shows the tick picture while the dialog has it ticked (a
// click ticks it), and the disabled tick once the box is disabled.
TEST_F(PaintedControlsTest, ACheckBoxShowsItsTickWhileTheDialogHasItTicked) {
  // Three colours for the three pictures that can show, so one pixel names the picture.
  constexpr std::uint32_t Off = 0xFF202830, Ticked = 0xFF30C060, DisabledTicked = 0xFF808080;
  Surface off(20, 20), ticked(20, 20), disabledTicked(20, 20);
  off.Fill(off.Bounds(), Off);
  ticked.Fill(ticked.Bounds(), Ticked);
  disabledTicked.Fill(disabledTicked.Bounds(), DisabledTicked);
  constexpr int BoxId = 7;
  Dialog dialog(Backend(), 100, 50);
  dialog.Add(BoxId, ControlKind::CheckBox, 5, 5, 40, 10, "Shortcut");
  // Places the box at (10, 10) with 20 by 20 pixels, away from where the toolkit put it. The point
  // (15, 15) used for both drawing and clicking is therefore inside.
  const ControlLayout rows[] = {{BoxId, 10, 10, 20, 20, "", LayoutPlace | LayoutCheckBox, 0, 0}};
  ControlLayoutTable table;
  table.SetLayout(rows, nullptr);
  // The first four pictures are for the button's states and are all alike; the fifth is the tick
  // and the sixth the tick of a disabled box.
  ASSERT_TRUE(table.AddImageSet({BoxId, {&off, &off, &off, &off, &ticked, &disabledTicked}}));
  ToolkitDialogWindow window(dialog);
  table.SkinDialog(window);
  // Draws the whole dialog each time, so the tick is taken from the dialog's state at that moment.
  const auto shown = [&] { return RenderSkinnedDialog(dialog, nullptr, Surface(), table).Pixel(15, 15); };
  EXPECT_EQ(shown(), Off);
  for (const auto kind :
       {Kestrune::Window::InputEvent::Kind::ButtonDown, Kestrune::Window::InputEvent::Kind::ButtonUp}) {
    Kestrune::Window::InputEvent event;
    event.kind = kind;
    event.buttons = Kestrune::Window::ButtonLeft;
    event.x = event.y = 15;
    // Sent to the toolkit dialog and not to the skin: the dialog does the ticking, and the skinned
    // box only shows the result.
    dialog.OnInput(event);
  }
  ASSERT_TRUE(dialog.Find(BoxId)->checked);
  EXPECT_EQ(shown(), Ticked);
  dialog.Enable(BoxId, false);
  EXPECT_EQ(shown(), DisabledTicked);
  // The dialog window is declared after the table and so is destroyed before it. The table lets go
  // of its controls here, while that window still exists.
  table.ReleaseControls();
}

// The columns and text rows a painted static put text in (any pixel not of the background colour).
struct TextExtent {
  // -1 means no text was found, which the caller checks before trusting the other values.
  int left = -1, right = -1;  // columns [left, right]
  int lines = 0;              // bands of rows with text
};
// Scans row by row. A line is counted when a row with text follows one without, so lines that
// touch with no empty row between them would count as one.
TextExtent ExtentOf(const Surface& painted, std::uint32_t background) {
  TextExtent extent;
  bool inLine = false;
  for (int y = 0; y < painted.Height(); ++y) {
    bool any = false;
    for (int x = 0; x < painted.Width(); ++x) {
      if (painted.Pixel(x, y) == background) continue;
      any = true;
      if (extent.left < 0 || x < extent.left) extent.left = x;
      extent.right = std::max(extent.right, x);
    }
    if (any && !inLine) ++extent.lines;
    inLine = any;
  }
  return extent;
}

// The static lays its text out as its window's style says: left, centred or right; wrapped, or on one
// line with an ellipsis where the style asks for one; over its background colour where it has no
// background picture. The toolkit's statics give their alignment as that style.
TEST_F(PaintedControlsTest, TheStaticsStyleLaysOutItsText) {
  // Red is the lowest byte, so this colour appears on the surface as 0xFF102030. It differs from
  // the text colour, which lets ExtentOf tell text from ground.
  constexpr SkinColour Fill = 0x302010;
  const std::uint32_t fill = SkinColourPixel(Fill);
  const std::string shortText = "Read the licence";
  const std::string longText = "Data\\Sound\\Voices\\English\\Chapter Nine\\Harbour Bells.vda";
  const int shortWidth = MeasureDialogText(shortText);
  struct Case {
    const char* what;
    std::uint32_t style;
    const std::string* text;
    int width;
    int left;  // the text's first column, -1: not checked
    int lines;
  };
  // The expected left edge for the short text follows from its measured width: half of what is
  // left over when centred, all of it when aligned right. For the long text only the number of
  // lines is checked.
  const Case cases[] = {
      {"left", 0, &shortText, 200, 0, 1},
      {"centred", StaticCentre, &shortText, 200, (200 - shortWidth) / 2, 1},
      {"right", StaticRight, &shortText, 200, 200 - shortWidth, 1},
      {"wrapped", 0, &longText, 150, -1, 3},
      {"one line", StaticSingleLineStyles, &longText, 150, -1, 1},
      {"path ellipsis", StaticPathEllipsis, &longText, 150, -1, 1},
  };
  for (const Case& c : cases) {
    FakeWindow window({0, 0, c.width, 60});
    window.text = *c.text;
    window.style = c.style;
    CKSStatic label;
    label.Attach(window);
    label.SetColours(0xC8C8C8, Fill);
    Surface painted(c.width, 60);
    label.Paint(painted);
    const TextExtent extent = ExtentOf(painted, fill);
    // The far corner holds no text, so it shows whether the background colour was painted over the
    // whole surface.
    EXPECT_EQ(painted.Pixel(c.width - 1, 59), fill) << c.what;
    EXPECT_GE(extent.left, 0) << c.what << ": nothing drawn";
    if (c.left >= 0) {
      // Two pixels of leeway, as a letter's first coloured column need not be the column where the
      // line starts.
      EXPECT_NEAR(extent.left, c.left, 2) << c.what;
    }
    EXPECT_EQ(extent.lines, c.lines) << c.what;
  }
  // An ellipsis keeps the text inside the width; a plain single line runs to the edge and is cut.
  for (const std::uint32_t style : {std::uint32_t{StaticPathEllipsis}, std::uint32_t{0x4000}}) {
    FakeWindow window({0, 0, 150, 60});
    window.text = longText;
    window.style = style;
    CKSStatic label;
    label.Attach(window);
    label.SetColours(0xC8C8C8, Fill);
    Surface painted(150, 60);
    label.Paint(painted);
    // Column 149 is the last one of the surface, so the text has to end before it.
    EXPECT_LT(ExtentOf(painted, fill).right, 149) << std::hex << style;
  }
  // A static of the toolkit, centred, skinned over its dialog's background picture: no fill there.
  Dialog dialog(Backend(), 100, 30);
  // Add returns the new control, whose alignment is then set directly. The skinned label gets it
  // through the window's style.
  dialog.Add(9, ControlKind::StaticText, 0, 0, 100, 10, shortText).align = TextAlign::Centre;
  Surface background(dialog.ClientWidth(), dialog.ClientHeight());
  background.Fill(background.Bounds(), 0xFF000000);
  ToolkitDialogWindow toolkit(dialog);
  CKSStatic label;
  label.Attach(*toolkit.FindControl(9));
  // The label takes its part of the background picture. The colour set on the next line is given
  // as well, to show that the picture wins.
  label.SetBitmap(&background, 0, 0);
  label.SetColours(0xC8C8C8, Fill);
  const Rect shownAt = dialog.Find(9)->rect;
  // Sized to the control's rectangle in pixels, which the dialog worked out from its own units.
  Surface painted(shownAt.Width(), shownAt.Height());
  label.Paint(painted);
  // Black from the picture and not the fill colour.
  EXPECT_EQ(painted.Pixel(0, 0), 0xFF000000u);
  EXPECT_NEAR(ExtentOf(painted, 0xFF000000u).left, (shownAt.Width() - shortWidth) / 2, 2);
  // A disabled label is grey.
  dialog.Enable(9, false);
  // Read after Enable with no further call to the label: it asks its window whether it is enabled,
  // and grey takes the place of the colour it was given.
  EXPECT_EQ(label.TextColour(), 0x7F7F7Fu);
}

// A list in the skin's colours: its header, a selected row, a row the parent coloured, a focused row.
TEST_F(PaintedControlsTest, TheColourListDrawsItsHeaderAndRows) {
  // The list paints from a description of its contents, so no window is needed. The stored picture
  // covers text, alignment and colours; two pixels are checked on their own.
  CColorListCtrl list;
  list.SetColors(0xFFFFFF, 0x000000, 0x000000);
  list.Header().SetColors({0xFFFFFF, 0x000000, 0x000000, 0x393939});
  ListContents contents;
  // The columns are 150 + 70 + 80 = 300 wide in a surface of 340, which leaves a strip on the
  // right that belongs to none of them.
  contents.columns = {{"Component", 150, ListColumnAlign::Left},
                      {"Size", 70, ListColumnAlign::Right},
                      {"State", 80, ListColumnAlign::Centre}};
  contents.headerHeight = 22;
  contents.rowHeight = 20;
  contents.focused = true;
  // One row for each way of drawing. The second brings its own text and background colours, and
  // its first text is too long for its column.
  contents.rows = {
      {{"Game data", "4.2 GB", "ready"}, ListRowSelected},
      {{"Voice packs for every language of the release", "812 MB", "missing"}, 0, true, 0x30C0FF, 0x202020},
      {{"Cinematics", "1.1 GB", "ready"}, ListRowFocused}};
  Surface target(340, 100);
  list.PaintList(target, contents);
  ExpectGolden(target, Folder, "ColourList.png");
  // Row 32 is the middle of the first row, which starts below the 22-pixel header.
  EXPECT_EQ(target.Pixel(75, 22 + 10) & 0xFFFFFF, 0x3161C5u & 0xFFFFFF);  // the highlight, as 0xRRGGBB
  // Level with the second row, which has a background of its own. Black here shows that the row's
  // colour ends with the last column and the list's background follows.
  EXPECT_EQ(target.Pixel(320, 50), 0xFF000000u);                          // right of the columns
}

}  // namespace
