// The skinned dialogs drawn through the dialog toolkit: the progress dialog, a layout table's own texts,
// and the error list with its buttons and scroll bar.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "Installer/Source/Foundation/Symbols/SymbolTable.h"
#include "Installer/Source/Window/DialogToolkit/Test/DialogTestSupport.h"
#include "Installer/Source/Window/SkinnedControls/Test/FakeWindows.h"
#include "Installer/Source/Window/SkinnedControls/Test/SkinArt.h"
#include "Installer/Source/Window/SkinnedControls/internal/ControlLayout.h"
#include "Installer/Source/Window/SkinnedControls/internal/ScrollBar.h"
#include "Installer/Source/Window/SkinnedControls/SkinnedDialogs.h"

using namespace Kestrune::Installer;
using Kestrune::Installer::Testing::BarPicture;
using Kestrune::Installer::Testing::ButtonPicture;
using Kestrune::Installer::Testing::FakeDialog;
using Kestrune::Installer::Testing::FakePictures;
using Kestrune::Installer::Testing::PanelPicture;
using Kestrune::Installer::Testing::PatchNoteArea;
using Kestrune::Installer::Testing::PngOf;
using Kestrune::Installer::Testing::StatusLine;
using Kestrune::Window::Rect;
using Kestrune::Window::Surface;

namespace {

// Adds the message and product tables to the sandbox. The product data stays empty in these tests,
// and the skin then finds its pictures in the enUS folder, where all of them are filed.
class SkinnedRenderTest : public Testing::DialogSandbox {
 protected:
  MessageTable messages_;
  InstallerProductData product_;
};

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
  // The background is 529 by 419, so the dialog must come out at exactly that size before
  // positions are compared. These stop the test at once, because the caption button positions
  // below depend on the width.
  ASSERT_EQ(dialog.ClientWidth(), 529);
  ASSERT_EQ(dialog.ClientHeight(), 419);
  CProgressDlg skin(pictures);
  skin.Attach(dialog, product_, false);
  ASSERT_NE(skin.ProgressBar(), nullptr);
  skin.ProgressBar()->SetPos(4200);
  // The close button ends 8 short of the right edge: 529 - 8 is 521, and 19 less is 502. The
  // minimise button ends 4 before that, at 498, and starts at 479.
  EXPECT_EQ(dialog.Find(CaptionButtons::CloseId)->rect, (Rect{502, 4, 521, 23}));
  EXPECT_EQ(dialog.Find(CaptionButtons::MinimiseId)->rect, (Rect{479, 4, 498, 23}));
  const Surface frame = skin.Render();
  EXPECT_EQ(frame.Pixel(0, 0), 0u);  // the cut corner
  ExpectGolden(frame, "Installer/Source/Window/SkinnedControls", "ProgressDialog.png");
  skin.Detach();
}

// Each row gets a band 30 pixels high with its box in the lower 20, so row 2 has its box at 70 to
// 90 in the band from 60 to 90. A text that runs out of its box shows up as a pixel outside it.
TEST_F(SkinnedRenderTest, TheTableDrawsItsOwnTextsInTheirRows) {
  struct Case {
    std::uint32_t flags;
    bool drawn;
    bool grey;
  };
  const std::vector<Case> cases = {
      {LayoutDrawnText, true, false},
      {LayoutDrawnText | LayoutHide, false, false},
      {LayoutDrawnText | LayoutDisable, true, true},
      {0, false, false},
  };
  std::vector<ControlLayout> rows;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // The box is only 60 wide, so the text has to wrap to stay inside. The colour keeps red in its
    // low byte: 0x0000FF is drawn as red.
    rows.push_back({static_cast<int>(i + 1), 10, 10 + 30 * static_cast<int>(i), 60, 20, "Wrapped text here",
                    cases[i].flags, 0x0000FF, 0});
  }
  // The dialog has no controls at all, so the drawn texts can't depend on a control with the row's
  // id.
  FakeDialog dialog(300, 200, {});
  ControlLayoutTable table;
  table.SetLayout(rows, nullptr);
  // Positions are resolved against the dialog's size after the rows are set and before anything is
  // drawn.
  table.ResolvePositions(dialog);
  Surface target(300, 200);
  // Opaque black is the blank value: every pixel that differs from it later counts as drawn.
  target.Fill(target.Bounds(), 0xFF000000);
  table.DrawTexts(target);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    int red = 0, grey = 0;
    for (int y = 0; y < 30; ++y) {
      for (int x = 0; x < 300; ++x) {
        const std::uint32_t pixel = target.Pixel(x, 30 * static_cast<int>(i) + y);
        if (pixel == 0xFF000000) continue;
        const bool inside = x >= 10 && x < 70 && y >= 10 && y < 30;
        EXPECT_TRUE(inside) << "row " << i << " drew at " << x << "," << y;
        const int r = (pixel >> 16) & 0xFF, g = (pixel >> 8) & 0xFF, b = pixel & 0xFF;
        // Smoothed glyph edges mix the text colour with black, so the test looks at the
        // proportions of the channels and not at one exact value. A half-covered red pixel still
        // has no green or blue, and a grey one has three equal channels.
        if (r > 0 && g == 0 && b == 0) ++red;
        if (r > 0 && r == g && g == b) ++grey;
      }
    }
    // Row 0 must give red only and row 2 grey only. Rows 1 and 3 must leave their bands black, the
    // last because text without the LayoutDrawnText flag isn't the table's to draw.
    EXPECT_EQ(red > 0, cases[i].drawn && !cases[i].grey) << "row " << i;
    EXPECT_EQ(grey > 0, cases[i].grey) << "row " << i;
  }
}

// A dialog that notes the requests to close it.
class ClosingDialog : public Dialog {
 public:
  using Dialog::Dialog;
  // Counts and does nothing else, so the dialog stays as it was for the checks that follow.
  void OnCloseRequest() override { ++closeRequests; }
  int closeRequests = 0;
};

// An error list laid out as the toolkit's error-list dialog lays it out, with more lines than fit.
class SkinnedErrorDialogTest : public SkinnedRenderTest {
 protected:
  SkinnedErrorDialogTest() : dialog_(Backend(), 329, 160) {}
  // The art needs the dialog font, which the sandbox sets up.
  void SetUp() override {
    SkinnedRenderTest::SetUp();
    // A skip in the base SetUp only returns from that function, so without this check the pictures
    // would be drawn with no font set up.
    if (IsSkipped()) return;
    for (const auto& [key, text] :
         std::vector<std::pair<const char*, const char*>>{{"Install", "Install"}, {"Cancel", "Cancel"}}) {
      messages_.Define(key, text);
    }
    pictures_.files["enUS/pref_backgnd.png"] = PanelPicture(450, 300);
    pictures_.files["enUS/btn_window_close_off.png"] = ButtonPicture(19, 19, "x");
    // The caption "Install" takes the btn_ok pictures, so the art labelled Install is filed under
    // that name.
    pictures_.files["enUS/btn_ok_off.png"] = ButtonPicture(111, 33, "Install");
    pictures_.files["enUS/btn_cancel_off.png"] = ButtonPicture(111, 33, "Cancel");
    dialog_.SetTitle("Ashfall Keep");
    dialog_.Add(ErrorDialogHeading, ControlKind::StaticText, 7, 10, 303, 8, "The install stopped");
    Control& list = dialog_.Add(CErrorDlg::ListId, ControlKind::TextView, 7, 26, 315, 108);
    // The paging test needs more than two list heights of text: after one line and one page down
    // there must still be room, or the list would stop at its end and the expected sum would be
    // wrong.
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
    Press(Kestrune::Window::InputEvent::Kind::ButtonDown, x, y);
    Press(Kestrune::Window::InputEvent::Kind::ButtonUp, x, y);
  }
  // Sends one event in the bar's coordinates and requires the skin to take it. That holds for
  // points off the bar too, so a drag that leaves the bar must still be handled by it.
  void Press(Kestrune::Window::InputEvent::Kind kind, int x, int y) {
    Kestrune::Window::InputEvent event;
    event.kind = kind;
    event.buttons = Kestrune::Window::ButtonLeft;
    event.x = BarLeft + x;
    event.y = BarTop + y;
    EXPECT_TRUE(skin_.OnInput(event));
  }
  int ListTop() const { return dialog_.Find(CErrorDlg::ListId)->scrollTop; }
  // The largest scroll offset: the height of all the text less the height that shows at once. It
  // is above zero only when the text overflows.
  int MostListTop() const {
    const Control& list = *dialog_.Find(CErrorDlg::ListId);
    return dialog_.TextViewContentHeight(list) - ScrolledArea(list).Height();
  }

  // The bar's top left corner in the dialog, which the first test below checks against the
  // control's real rectangle. If the layout moves the bar, these have to move with it, or Press
  // aims beside it.
  static constexpr int BarLeft = 412;
  static constexpr int BarTop = 52;
  FakePictures pictures_;
  ClosingDialog dialog_;
  // Declared last because it is built from pictures_, which must exist by then. It is also
  // destroyed first, while the dialog and the pictures are still there.
  CErrorDlg skin_{pictures_};
};

TEST_F(SkinnedErrorDialogTest, TakesOverTheListHeadingAndButtons) {
  skin_.Attach(dialog_, {messages_, product_}, "Install", "Cancel");
  EXPECT_EQ(dialog_.ClientWidth(), 450);  // the size of its background
  EXPECT_FALSE(dialog_.Find(ErrorDialogHeading)->visible);
  EXPECT_EQ(dialog_.Find(CErrorDlg::ListId)->rect, (Rect{20, 52, 413, 220}));
  EXPECT_EQ(dialog_.Find(CErrorDlg::ScrollBarId)->rect, (Rect{BarLeft, BarTop, 429, 220}));
  EXPECT_EQ(dialog_.Find(DialogFirstButton)->rect, (Rect{321, 257, 432, 290}));
  EXPECT_EQ(dialog_.Find(DialogSecondButton)->rect, (Rect{200, 257, 311, 290}));
  EXPECT_EQ(dialog_.Find(CaptionButtons::CloseId)->rect, (Rect{423, 4, 442, 23}));
  EXPECT_EQ(dialog_.Find(CaptionButtons::MinimiseId), nullptr);
  // The golden picture shows a list that can scroll, so the test stops here if the text happens to
  // fit.
  ASSERT_GT(MostListTop(), 0);
  ExpectGolden(skin_.Render(), "Installer/Source/Window/SkinnedControls", "ErrorDialog.png");
  // The close button asks the dialog to close; other commands stay the dialog's.
  EXPECT_TRUE(skin_.OnCommand(CaptionButtons::CloseId));
  EXPECT_FALSE(skin_.OnCommand(DialogFirstButton));
  EXPECT_EQ(dialog_.closeRequests, 1);
}

// The skin's buttons show the state the dialog gives them as the pointer and the left button meet
// them: over while the pointer is on one, down while the button is held on it (whatever the hover), off
// again when the pointer leaves, the disabled picture once disabled. The focus has no picture of its own.
TEST_F(SkinnedErrorDialogTest, TheButtonsShowTheStateThePointerGivesThem) {
  // Four flat colours, so a single pixel names the state that was drawn. The off picture here
  // replaces the labelled one from SetUp.
  constexpr std::uint32_t Off = 0xFF9C4128, Over = 0xFFC85A38, Down = 0xFF4A1A10, Disabled = 0xFF707070;
  for (const auto& [name, colour] : std::vector<std::pair<const char*, std::uint32_t>>{
           {"off", Off}, {"over", Over}, {"down", Down}, {"disabled", Disabled}}) {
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
    if (!skin_.OnInput(event)) dialog_.OnInput(event);
  };
  // Renders the whole dialog afresh on each call, so it reads the state as it is at that moment.
  const auto shown = [&] { return skin_.Render().Pixel(cancel.left + 4, cancel.top + 4); };
  using Kind = Kestrune::Window::InputEvent::Kind;
  EXPECT_EQ(shown(), Off);
  dialog_.SetFocus(DialogSecondButton);
  EXPECT_EQ(shown(), Off) << "focused";
  // From here each step starts from the state the one before left: the press needs the pointer
  // already on the button, and the release must fall back to over because the pointer hasn't moved
  // away.
  send(Kind::PointerMove, x, y);
  EXPECT_EQ(shown(), Over);
  send(Kind::ButtonDown, x, y);
  EXPECT_EQ(shown(), Down) << "held down";
  send(Kind::ButtonUp, x, y);
  EXPECT_EQ(shown(), Over) << "released";
  // The button starts at 200, so this is 195, a point on neither button.
  send(Kind::PointerMove, cancel.left - 5, y);
  EXPECT_EQ(shown(), Off) << "left";
  dialog_.Enable(DialogSecondButton, false);
  EXPECT_EQ(shown(), Disabled);
}

TEST_F(SkinnedErrorDialogTest, TheScrollBarMovesTheListAndFollowsIt) {
  skin_.Attach(dialog_, {messages_, product_}, "Install", "");
  const int line = DialogLineHeight();
  // The bar is 17 wide and 168 high, so x 8 is its middle column and y 160 lies 8 above its bottom
  // end.
  ClickBar(8, 160);  // the down arrow
  EXPECT_EQ(ListTop(), line);
  // The bar counts in the same pixels as the list's scroll offset, so the two can be compared
  // directly.
  EXPECT_EQ(skin_.ScrollBar().GetPos(), line);
  const ScrollBarLayout& layout = skin_.ScrollBar().Layout();
  // Halfway between the thumb and the down arrow, which hits the track whatever length the thumb
  // has.
  ClickBar(8, (layout.thumb.bottom + layout.downArrow.top) / 2);  // below the thumb: a page
  EXPECT_EQ(ListTop(), line + ScrolledArea(*dialog_.Find(CErrorDlg::ListId)).Height());
  // The thumb dragged past the bar's end takes the list to its end.
  const int thumbMiddle = (skin_.ScrollBar().Layout().thumb.top + skin_.ScrollBar().Layout().thumb.bottom) / 2;
  Press(Kestrune::Window::InputEvent::Kind::ButtonDown, 8, thumbMiddle);
  // Both coordinates lie outside the bar, so the drag goes on without the pointer over it and the
  // position is held at the end of the range.
  Press(Kestrune::Window::InputEvent::Kind::PointerMove, 30, 1000);
  Press(Kestrune::Window::InputEvent::Kind::ButtonUp, 30, 1000);
  EXPECT_EQ(ListTop(), MostListTop());
  EXPECT_EQ(skin_.ScrollBar().GetPos(), MostListTop());
  EXPECT_EQ(skin_.ScrollBar().Layout().thumb.bottom, skin_.ScrollBar().Layout().downArrow.top);
  // The list scrolled another way: the bar follows.
  dialog_.ScrollTextView(CErrorDlg::ListId, -100000);
  // The scroll above went straight to the dialog, so the skin learns of it only through this call.
  skin_.OnTextViewScrolled();
  EXPECT_EQ(skin_.ScrollBar().GetPos(), 0);
  EXPECT_EQ(skin_.ScrollBar().Layout().thumb.top, skin_.ScrollBar().Layout().upArrow.bottom);
  // Clicks beside the bar are the dialog's.
  Kestrune::Window::InputEvent outside;
  outside.kind = Kestrune::Window::InputEvent::Kind::ButtonDown;
  outside.buttons = Kestrune::Window::ButtonLeft;
  // One pixel left of the bar, at 411. That still lies within the list, whose rectangle reaches to
  // 413.
  outside.x = BarLeft - 1;
  outside.y = BarTop + 10;
  EXPECT_FALSE(skin_.OnInput(outside));
}

}  // namespace
