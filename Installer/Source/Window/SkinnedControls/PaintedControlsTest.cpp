// The controls that paint themselves from pictures and colours: the bitmap button, the static, the
// colour list, and the painting helper they share.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "Installer/Source/Window/DialogToolkit/Test/DialogTestSupport.h"
#include "Installer/Source/Window/SkinnedControls/Test/FakeWindows.h"
#include "Installer/Source/Window/SkinnedControls/internal/BitmapControls.h"
#include "Installer/Source/Window/SkinnedControls/internal/ControlLayout.h"
#include "Installer/Source/Window/SkinnedControls/internal/ListControls.h"
#include "Installer/Source/Window/SkinnedControls/internal/SkinDC.h"
#include "Installer/Source/Window/SkinnedControls/internal/ToolkitWindows.h"

using namespace Kestrune::Installer;
using Kestrune::Installer::Testing::FakeWindow;
using Kestrune::Window::Rect;
using Kestrune::Window::Surface;

namespace {

// --- Bitmap button and static -----------------------------------------------------------------------------

TEST(BitmapButtonTest, TheStateChoosesThePicture) {
  const Surface off(4, 4), over(4, 4), down(4, 4), disabled(4, 4);
  struct Case {
    std::uint32_t itemState;
    bool hover;
    const Surface* shown;
  };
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
  bare.SetImages({nullptr, &over, &down, &disabled}, CKSBmpButton::DialogKeyColour);
  Surface target(4, 4);
  EXPECT_EQ(bare.StateImage(0), nullptr);
  EXPECT_FALSE(bare.DrawItem(target, 0));
}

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
    box.SetImages({&off, &off, &off, &off}, CKSBmpButton::DialogKeyColour);
    box.SetCheckImages(&checked, &disabledChecked);
    box.SetChecked(c.isChecked);
    Surface target(2, 2);
    ASSERT_TRUE(box.DrawItem(target, c.itemState));
    EXPECT_EQ(target.Pixel(1, 1), c.pixel) << c.isChecked << " " << c.itemState;
  }
}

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

// --- Painting helpers and painted controls ----------------------------------------------------------------

TEST(SkinDCTest, AMinusOneSizeReachesThePicturesEdgeFromTheSourcePoint) {
  Surface picture(6, 4);
  for (int y = 0; y < 4; ++y) {
    for (int x = 0; x < 6; ++x) picture.Row(y)[x] = 0xFF000000u | static_cast<std::uint32_t>(y * 16 + x);
  }
  struct Case {
    int width, height, sourceX, sourceY;
    Rect drawn;  // in a 10 x 10 target drawn at (1, 1)
  };
  const Case cases[] = {{-1, -1, 2, 1, {1, 1, 5, 4}}, {2, -1, 0, 0, {1, 1, 3, 5}}, {-1, 1, 5, 3, {1, 1, 2, 2}}};
  for (const Case& c : cases) {
    Surface target(10, 10);
    SkinDC(target).BlendBitmap(&picture, 1, 1, c.width, c.height, c.sourceX, c.sourceY);
    for (int y = 0; y < 10; ++y) {
      for (int x = 0; x < 10; ++x) {
        const bool inside = x >= c.drawn.left && x < c.drawn.right && y >= c.drawn.top && y < c.drawn.bottom;
        const std::uint32_t expected = inside ? picture.Pixel(x - 1 + c.sourceX, y - 1 + c.sourceY) : 0u;
        ASSERT_EQ(target.Pixel(x, y), expected) << c.width << "x" << c.height << " at " << x << "," << y;
      }
    }
  }
  EXPECT_EQ(SkinDC::GetBitmapPixel(picture, 5, 3), 0xFF000035u);
  EXPECT_EQ(SkinDC::GetBitmapPixel(picture, 6, 0), 0u);
}

class PaintedControlsTest : public Testing::DialogSandbox {
 protected:
  static constexpr const char* Folder = "Installer/Source/Window/SkinnedControls";
};

// The caption of a bitmap button in each state: shadow, outline and the state's colour, pressed moved.
TEST_F(PaintedControlsTest, ButtonCaptionsHaveShadowAndOutline) {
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
  Surface outlined(111, 33);
  button.DrawItem(outlined, 0);
  style.outline = false;
  button.SetCaptionStyle(style);
  Surface plain(111, 33);
  button.DrawItem(plain, 0);
  EXPECT_GT(count(outlined, SkinColourPixel(0x050B0E)), 20);
  EXPECT_EQ(count(plain, SkinColourPixel(0x050B0E)), 0);
}

// A static underlined always, or only while the pointer is on it.
TEST_F(PaintedControlsTest, StaticTextsAreUnderlinedAlwaysOrWhileHovered) {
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
  const Case cases[] = {{false, true, false, 0}, {false, true, true, 1}, {true, false, false, 1}};
  for (int i = 0; i < 3; ++i) {
    label.SetAlwaysUnderline(cases[i].always);
    label.SetHoverUnderline(cases[i].onHover);
    label.SetHover(cases[i].hovering);
    Surface face(200, 20);
    label.Paint(face);
    EXPECT_EQ(underlinedRows(face, text), cases[i].lines) << i;
    sheet.Copy(face, face.Bounds(), 0, 20 * i);
  }
  ExpectGolden(sheet, Folder, "StaticUnderline.png");
}

// A toolkit check box that a layout row skins shows the tick picture while the dialog has it ticked (a
// click ticks it), and the disabled tick once the box is disabled.
TEST_F(PaintedControlsTest, ACheckBoxShowsItsTickWhileTheDialogHasItTicked) {
  constexpr std::uint32_t Off = 0xFF202830, Ticked = 0xFF30C060, DisabledTicked = 0xFF808080;
  Surface off(20, 20), ticked(20, 20), disabledTicked(20, 20);
  off.Fill(off.Bounds(), Off);
  ticked.Fill(ticked.Bounds(), Ticked);
  disabledTicked.Fill(disabledTicked.Bounds(), DisabledTicked);
  constexpr int BoxId = 7;
  Dialog dialog(Backend(), 100, 50);
  dialog.Add(BoxId, ControlKind::CheckBox, 5, 5, 40, 10, "Shortcut");
  const ControlLayout rows[] = {{BoxId, 10, 10, 20, 20, "", LayoutPlace | LayoutCheckBox, 0, 0}};
  ControlLayoutTable table;
  table.SetLayout(rows, nullptr);
  ASSERT_TRUE(table.AddImageSet({BoxId, {&off, &off, &off, &off, &ticked, &disabledTicked}}));
  ToolkitDialogWindow window(dialog);
  table.SkinDialog(window);
  const auto shown = [&] { return RenderSkinnedDialog(dialog, nullptr, Surface(), table).Pixel(15, 15); };
  EXPECT_EQ(shown(), Off);
  for (const auto kind :
       {Kestrune::Window::InputEvent::Kind::ButtonDown, Kestrune::Window::InputEvent::Kind::ButtonUp}) {
    Kestrune::Window::InputEvent event;
    event.kind = kind;
    event.buttons = Kestrune::Window::ButtonLeft;
    event.x = event.y = 15;
    dialog.OnInput(event);
  }
  ASSERT_TRUE(dialog.Find(BoxId)->checked);
  EXPECT_EQ(shown(), Ticked);
  dialog.Enable(BoxId, false);
  EXPECT_EQ(shown(), DisabledTicked);
  table.ReleaseControls();
}

// The columns and text rows a painted static put text in (any pixel not of the background colour).
struct TextExtent {
  int left = -1, right = -1;  // columns [left, right]
  int lines = 0;              // bands of rows with text
};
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
    EXPECT_EQ(painted.Pixel(c.width - 1, 59), fill) << c.what;
    EXPECT_GE(extent.left, 0) << c.what << ": nothing drawn";
    if (c.left >= 0) {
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
    EXPECT_LT(ExtentOf(painted, fill).right, 149) << std::hex << style;
  }
  // A static of the toolkit, centred, skinned over its dialog's background picture: no fill there.
  Dialog dialog(Backend(), 100, 30);
  dialog.Add(9, ControlKind::StaticText, 0, 0, 100, 10, shortText).align = TextAlign::Centre;
  Surface background(dialog.ClientWidth(), dialog.ClientHeight());
  background.Fill(background.Bounds(), 0xFF000000);
  ToolkitDialogWindow toolkit(dialog);
  CKSStatic label;
  label.Attach(*toolkit.FindControl(9));
  label.SetBitmap(&background, 0, 0);
  label.SetColours(0xC8C8C8, Fill);
  const Rect shownAt = dialog.Find(9)->rect;
  Surface painted(shownAt.Width(), shownAt.Height());
  label.Paint(painted);
  EXPECT_EQ(painted.Pixel(0, 0), 0xFF000000u);
  EXPECT_NEAR(ExtentOf(painted, 0xFF000000u).left, (shownAt.Width() - shortWidth) / 2, 2);
  // A disabled label is grey.
  dialog.Enable(9, false);
  EXPECT_EQ(label.TextColour(), 0x7F7F7Fu);
}

// A list in the skin's colours: its header, a selected row, a row the parent coloured, a focused row.
TEST_F(PaintedControlsTest, TheColourListDrawsItsHeaderAndRows) {
  CColorListCtrl list;
  list.SetColors(0xFFFFFF, 0x000000, 0x000000);
  list.Header().SetColors({0xFFFFFF, 0x000000, 0x000000, 0x393939});
  ListContents contents;
  contents.columns = {{"Component", 150, ListColumnAlign::Left},
                      {"Size", 70, ListColumnAlign::Right},
                      {"State", 80, ListColumnAlign::Centre}};
  contents.headerHeight = 22;
  contents.rowHeight = 20;
  contents.focused = true;
  contents.rows = {
      {{"Game data", "4.2 GB", "ready"}, ListRowSelected},
      {{"Voice packs for every language of the release", "812 MB", "missing"}, 0, true, 0x30C0FF, 0x202020},
      {{"Cinematics", "1.1 GB", "ready"}, ListRowFocused}};
  Surface target(340, 100);
  list.PaintList(target, contents);
  ExpectGolden(target, Folder, "ColourList.png");
  EXPECT_EQ(target.Pixel(75, 22 + 10) & 0xFFFFFF, 0x3161C5u & 0xFFFFFF);  // the highlight, as 0xRRGGBB
  EXPECT_EQ(target.Pixel(320, 50), 0xFF000000u);                          // right of the columns
}

}  // namespace
