// The toolkit through the headless backend: units, keys and clicks, the nested modal loop, layouts,
// wrapping, text views, trees and edits.
#include "Installer/Source/Window/DialogToolkit/DialogToolkit.h"

#include <gtest/gtest.h>

#include "Installer/Source/Window/DialogToolkit/Test/DialogTestSupport.h"
#include "Installer/Source/Window/InstallerIcons/InstallerIcons.h"
#include "Tests/Support/ChildPrograms.h"

using namespace Kestrune::Installer;
using Kestrune::Window::Rect;

namespace {

// The variable is only there so that the registration runs during static initialisation, before
// the test program's main starts the tests. GoogleTest takes ownership of the environment and
// deletes it itself, so it must not be freed here.
const auto* const temporaryFolderEnvironment =
    ::testing::AddGlobalTestEnvironment(new Kestrune::Installer::Testing::TemporaryFolderEnvironment);

// A dialog whose every command ends it with the command's id.
class CommandDialog : public Dialog {
 public:
  // The order of the Add calls matters: the Tab cases below expect the focus to start in the edit
  // and to walk the controls in this order. The disabled button sits between the second button and
  // the check box, so that walking backwards from the check box has to step over it.
  explicit CommandDialog(Kestrune::Window::WindowBackend& backend) : Dialog(backend, 200, 100) {
    Add(10, ControlKind::Edit, 7, 7, 100, 14).limit = 5;
    Add(11, ControlKind::Button, 40, 80, 50, 14, "&First").defaultButton = true;
    Add(12, ControlKind::Button, 100, 80, 50, 14, "Second");
    Add(13, ControlKind::Button, 150, 80, 40, 14, "Off").enabled = false;
    Add(14, ControlKind::CheckBox, 7, 30, 100, 10, "&Choice");
  }
  void OnCommand(int id) override {
    // Without this return a toggle would end the loop with 14, and the cases that toggle the box
    // and then press another key would never get to that key.
    if (id == 14) return;  // the check box only toggles
    End(id);
  }
  void OnEditChanged(int) override { ++edits; }
  int edits = 0;
};

class DialogToolkitTest : public Kestrune::Installer::Testing::DialogSandbox {};

// A horizontal unit is 6/4 of a pixel and a vertical one 13/8, rounded down. The edges are
// converted, not the sizes: the header's right edge is (7 + 303) * 6 / 4 = 465, while adding a
// rounded width of 454 to the rounded left edge of 10 would give 464.
TEST(DialogUnits, BecomePixelsAtTheFixedBaseUnits) {
  struct Case {
    int x, y, width, height;
    Rect pixels;
  };
  const Case cases[] = {
      {0, 0, 4, 8, {0, 0, 6, 13}},
      {7, 10, 303, 8, {10, 16, 465, 29}},        // the error list's header
      {265, 139, 57, 14, {397, 225, 483, 248}},  // its first button
  };
  for (const Case& c : cases) EXPECT_EQ(DialogUnitsToPixels(c.x, c.y, c.width, c.height), c.pixels) << c.x;
  EXPECT_EQ(DialogUnitsToPixelsX(329), 493);
  EXPECT_EQ(DialogUnitsToPixelsY(160), 260);
}

// Each script runs inside the dialog's modal loop; the dialog's result tells which command ended it.
TEST_F(DialogToolkitTest, KeysAndClicksEndWithTheirCommand) {
  // This dialog is never opened. It only lends its rectangles, which hold for the dialogs of the
  // loop below because the same constructor lays them out.
  CommandDialog probe(Backend());
  const Rect first = probe.Find(11)->rect;
  const Rect off = probe.Find(13)->rect;
  struct Case {
    const char* what;
    std::function<void()> input;
    int result;
    bool checked = false;  // the check box afterwards
  };
  using Kestrune::Window::ModifierAlt;
  using Kestrune::Window::ModifierControl;
  using Kestrune::Window::ModifierShift;
  // The scripts capture by reference and run later, inside RunModal, so the rectangles they use
  // have to outlive the loop over the cases.
  const std::vector<Case> cases = {
      {"Enter in the edit presses the default button", [&] { Key(Kestrune::Window::KeyReturn); }, 11},
      {"Escape is the cancel command", [&] { Key(Kestrune::Window::KeyEscape); }, DialogCancel},
      {"Tab to the second button, then Enter presses it",
       [&] {
         // The first Tab goes from the edit to button 11, the second to button 12. Enter then has
         // to press the focused button and not the default one, which would give 11.
         Key(Kestrune::Window::KeyTab);
         Key(Kestrune::Window::KeyTab);
         Key(Kestrune::Window::KeyReturn);
       },
       12},
      {"Space presses the focused button",
       [&] {
         Key(Kestrune::Window::KeyTab);
         Key(Kestrune::Window::KeySpace);
       },
       11},
      {"Shift+Tab goes backwards, round the start: from the edit to the check box, then the second button",
       [&] {
         Key(Kestrune::Window::KeyTab, ModifierShift);
         Key(Kestrune::Window::KeySpace);
         // The focus goes from the check box to button 12, since 13 is disabled. Had the focus
         // stopped at 13, the Space after it would not give 12.
         Key(Kestrune::Window::KeyTab, ModifierShift);
         Key(Kestrune::Window::KeySpace);
       },
       12, true},
      {"Alt and a button's mnemonic press it, in the edit too", [&] { Key('f', ModifierAlt); }, 11},
      {"the mnemonic alone in the edit is typing, not a press",
       [&] {
         // If the letter were taken as a mnemonic, the dialog would end with 11 before Escape
         // arrives.
         Key('f');
         Key(Kestrune::Window::KeyEscape);
       },
       DialogCancel},
      {"the mnemonic alone with the focus on a button presses it, in either case",
       [&] {
         Key(Kestrune::Window::KeyTab);
         Key(Kestrune::Window::KeyTab);
         Key('F', ModifierShift);
       },
       11},
      {"a check box's mnemonic toggles it",
       [&] {
         Key('c', ModifierAlt);
         Key(Kestrune::Window::KeyEscape);
       },
       DialogCancel, true},
      {"Ctrl and a mnemonic, or a letter no control has, do nothing",
       [&] {
         // The Tab takes the focus out of the edit, where letters are typing, so that the letters
         // that follow could act as mnemonics at all. The 's' begins "Second", but that text has
         // no ampersand and so no mnemonic.
         Key(Kestrune::Window::KeyTab);
         Key('f', ModifierControl);
         Key('s');
         Key(Kestrune::Window::KeyEscape);
       },
       DialogCancel},
      {"a click presses the button", [&] { Click(first); }, 11},
      // A dialog that ignores its input fails at once: the script's end closes it, with no answer.
      {"a key no control has, and nothing after it", [&] { Key('s'); }, DialogClosed},
      {"a disabled button ignores clicks",
       [&] {
         Click(off);
         Key(Kestrune::Window::KeyEscape);
       },
       DialogCancel},
  };
  for (const Case& c : cases) {
    CommandDialog dialog(Backend());
    // The script has to be posted before RunModal, which does not return until the dialog has
    // ended. The steps wait in the backend's queue and the modal loop runs them.
    Script({c.input});
    EXPECT_EQ(dialog.RunModal(), c.result) << c.what;
    // The dialog object outlives its window, so its controls can still be read once the loop is
    // over.
    EXPECT_EQ(dialog.Find(14)->checked, c.checked) << c.what;
    EXPECT_TRUE(Backend().GetDialogs().empty()) << c.what;
  }
  CommandDialog closed(Backend());
  Script({[&] { closed.OnClose(); }});
  EXPECT_EQ(closed.RunModal(), DialogClosed);
}

TEST_F(DialogToolkitTest, ModalLoopsNestAndEndModalDialogEndsTheInnermost) {
  CommandDialog outer(Backend());
  CommandDialog inner(Backend());
  int innerResult = -5;
  // The first step blocks in the inner RunModal, whose loop runs the inner script: it sees two
  // dialogs, then Escape ends the inner one with DialogCancel. A script posts a step only after
  // the one before it has returned, so the outer script's second step cannot run in the inner
  // loop. It runs once the outer dialog is the innermost again and ends that one.
  Script({[&] {
            EXPECT_EQ(Backend().GetDialogs().size(), 1u);
            Script({[&] { EXPECT_EQ(Backend().GetDialogs().size(), 2u); }, [&] { Key(Kestrune::Window::KeyEscape); }});
            innerResult = inner.RunModal(outer.WindowId());
          },
          [&] { Backend().EndModalDialog(); }});
  EXPECT_EQ(outer.RunModal(), DialogClosed);
  EXPECT_EQ(innerResult, DialogCancel);
}

// The window system learns which window a dialog belongs over and whether it runs modally (a modal one
// takes the focus back from the other windows).
TEST_F(DialogToolkitTest, TheWindowSystemKnowsADialogsOwnerAndWhetherItIsModal) {
  CommandDialog modeless(Backend());
  ASSERT_TRUE(modeless.OpenModeless(false));
  CommandDialog modal(Backend());
  Kestrune::Window::DialogOptions shown;
  // The options are copied while the loop runs, because the modal dialog's window is gone once
  // RunModal has returned.
  Script({[&] {
    shown = Backend().GetDialogOptions(modal.WindowId());
    modal.End(DialogOk);
  }});
  EXPECT_EQ(modal.RunModal(modeless.WindowId()), DialogOk);
  EXPECT_TRUE(shown.modal);
  EXPECT_EQ(shown.owner, modeless.WindowId());
  EXPECT_FALSE(Backend().GetDialogOptions(modeless.WindowId()).modal);
  EXPECT_EQ(Backend().GetDialogOptions(modeless.WindowId()).owner, 0u);
}

// Every dialog's window shows the installer's icon from its data's Installer.ico; without one, the
// system's own.
TEST_F(DialogToolkitTest, DialogWindowsShowTheInstallersIcon) {
  KESTRUNE_REQUIRE_TOOLS("convert-im6.q16");
  // The round without the file comes first, since the file stays in the sandbox until the
  // fixture's destructor removes it. The second round also shows that a lookup that found nothing
  // does not keep a later dialog from getting the icon.
  for (const bool iconInTheData : {false, true}) {
    if (iconInTheData) {
      Kestrune::Testing::RunCommand("convert-im6.q16 -size 48x48 xc:orange -define icon:auto-resize=48,32,16 '" +
                                    Temporary("Installer.ico") + "'");
    }
    CommandDialog dialog(Backend());
    ASSERT_TRUE(dialog.OpenModeless(false));
    const Kestrune::Window::Surface* icon = Backend().GetDialogOptions(dialog.WindowId()).icon;
    ASSERT_NE(icon, nullptr);
    // Without the file the pointer is still set but the surface is empty, with a width of 0. With
    // it, the LargeIconSide picture is the one taken from the three sizes in the file.
    EXPECT_EQ(icon->Width(), iconInTheData ? LargeIconSide : 0) << iconInTheData;
    if (iconInTheData) {
      // Orange is red 255, green 165 and blue 0, with full opacity in the top byte.
      EXPECT_EQ(icon->Pixel(3, 3), 0xFFFFA500u);
    }
  }
  ReleaseInstallerIcons();
}

TEST_F(DialogToolkitTest, EditsTakeTextUpToTheirLimitAndCheckBoxesToggle) {
  CommandDialog dialog(Backend());
  Script({[&] {
            // The last two bytes are one UTF-8 character. Backspace must remove both and leave
            // "ab", after which three of the next five letters fit into the limit of 5.
            Type("ab\xC3\xA9");
            Key(Kestrune::Window::KeyBackspace);
            Type("cdefg");
            Click(dialog.Find(14)->rect);
          },
          [&] { Key(Kestrune::Window::KeyEscape); }});
  EXPECT_EQ(dialog.RunModal(), DialogCancel);
  EXPECT_EQ(dialog.Find(10)->text, "abcde");  // the two-byte é went as one
  // One call for each of the two typed texts and one for the backspace: a text counts once however
  // many characters it brings, even when the limit cuts it short.
  EXPECT_EQ(dialog.edits, 3);
  EXPECT_TRUE(dialog.Find(14)->checked);
}

// The mnemonic comes back in lower case, or as 0 when there is none. A doubled ampersand is a
// literal one and is skipped as a pair, so in "&&&Back" the third ampersand marks the 'b'. An
// ampersand at the very end marks nothing.
TEST(DialogMnemonics, AreTheLetterAfterASingleAmpersand) {
  const std::pair<const char*, char32_t> cases[] = {
      {"&Agree", 'a'}, {"Dis&agree", 'a'}, {"&OK", 'o'}, {"Save && Quit", 0}, {"Save && &Quit", 'q'}, {"&&&Back", 'b'},
      {"Plain", 0},    {"End&", 0},        {"", 0},
  };
  for (const auto& [text, mnemonic] : cases) EXPECT_EQ(DialogMnemonic(text), mnemonic) << text;
}

// A resizable dialog opens in a window the user may resize within its limits; the rows follow the new
// size. Another dialog keeps its size.
TEST_F(DialogToolkitTest, TheUserResizesAResizableDialogWithinItsLimits) {
  Dialog dialog(Backend(), 329, 160);
  dialog.Add(1032, ControlKind::TextView, 7, 26, 315, 108);
  dialog.Add(1004, ControlKind::Button, 265, 139, 57, 14, "OK");
  dialog.SetLayout({{1032, 0, StretchWidth | StretchHeight}, {1004, 0, StretchLeft | StretchTop}});
  // These limits are pixels of the client area, not dialog units: the least width, the least
  // height and the greatest height. The dialog opens at 493 by 260 pixels, which lies between
  // them.
  dialog.SetResizable(480, 150, 300);
  // The rectangles are taken before the first resize, because each case below is checked against
  // the opening layout and not against the case before it.
  const Rect list = dialog.Find(1032)->rect, button = dialog.Find(1004)->rect;
  const int width = dialog.ClientWidth(), height = dialog.ClientHeight();
  ASSERT_TRUE(dialog.OpenModeless(true));
  const Kestrune::Window::DialogOptions options = Backend().GetDialogOptions(dialog.WindowId());
  EXPECT_TRUE(options.resizable);
  EXPECT_EQ(options.minimumWidth, 480);
  EXPECT_EQ(options.minimumHeight, 150);
  EXPECT_EQ(options.maximumHeight, 300);
  struct Case {
    int width, height;  // asked
    int shownWidth, shownHeight;
  };
  // With the opening size of 493 by 260, the second case shrinks the dialog by 13 and 110 pixels,
  // and the third leaves the width alone and adds 40 to the height.
  const Case cases[] = {{width + 100, height + 20, width + 100, height + 20},
                        {100, 100, 480, 150},        // below the minimum
                        {width, 1000, width, 300}};  // above the maximum height
  for (const Case& c : cases) {
    ResizeTo(c.width, c.height);
    // Quit is posted after the resize was injected, so the loop delivers the resize first and then
    // returns. Without it RunMessageLoop would go on waiting.
    Backend().Post([&] { Backend().Quit(0); });
    Backend().RunMessageLoop();
    const Kestrune::Window::Surface& frame = Backend().GetDialogFrame(dialog.WindowId());
    EXPECT_EQ(frame.Width(), c.shownWidth) << c.width;
    EXPECT_EQ(frame.Height(), c.shownHeight) << c.height;
    // The differences may be negative, in which case the list shrinks and the button moves left
    // and up by the same amounts.
    const int dx = c.shownWidth - width, dy = c.shownHeight - height;
    EXPECT_EQ(dialog.Find(1032)->rect, (Rect{list.left, list.top, list.right + dx, list.bottom + dy})) << c.width;
    EXPECT_EQ(dialog.Find(1004)->rect,
              (Rect{button.left + dx, button.top + dy, button.right + dx, button.bottom + dy}));
  }

  Dialog fixed(Backend(), 214, 79);
  ASSERT_TRUE(fixed.OpenModeless(true));
  EXPECT_FALSE(Backend().GetDialogOptions(fixed.WindowId()).resizable);
  // ResizeTo aims at the newest open dialog, which is now the fixed one although the resizable one
  // is still open.
  ResizeTo(600, 400);
  Backend().Post([&] { Backend().Quit(0); });
  Backend().RunMessageLoop();
  EXPECT_EQ(fixed.ClientWidth(), DialogUnitsToPixelsX(214));
  EXPECT_EQ(Backend().GetDialogFrame(fixed.WindowId()).Width(), DialogUnitsToPixelsX(214));
}

// The error list's rows: widening by 100 pixels widens the header and the list and moves the buttons.
TEST_F(DialogToolkitTest, LayoutRowsShareTheExtraRoom) {
  Dialog dialog(Backend(), 329, 160);
  dialog.Add(1026, ControlKind::StaticText, 7, 10, 303, 8);
  dialog.Add(1032, ControlKind::TextView, 7, 26, 315, 108);
  dialog.Add(1004, ControlKind::Button, 265, 139, 57, 14);
  dialog.SetLayout({{1026, 0, StretchWidth | StretchBottom},
                    {1032, 0, StretchWidth | StretchHeight},
                    {1004, 0, StretchLeft | StretchTop}});
  const Rect header = dialog.Find(1026)->rect, list = dialog.Find(1032)->rect, button = dialog.Find(1004)->rect;
  // No window is open here: Resize lays the controls out directly, in client pixels.
  dialog.Resize(dialog.ClientWidth() + 100, dialog.ClientHeight());
  EXPECT_EQ(dialog.Find(1026)->rect, (Rect{header.left, header.top, header.right + 100, header.bottom}));
  EXPECT_EQ(dialog.Find(1032)->rect, (Rect{list.left, list.top, list.right + 100, list.bottom}));
  EXPECT_EQ(dialog.Find(1004)->rect, (Rect{button.left + 100, button.top, button.right + 100, button.bottom}));
  // The width goes back to where it began while the height grows by 40. The right edges must
  // return exactly to their first places, so nothing may be left over from the earlier resize.
  dialog.Resize(dialog.ClientWidth() - 100, dialog.ClientHeight() + 40);
  EXPECT_EQ(dialog.Find(1032)->rect, (Rect{list.left, list.top, list.right, list.bottom + 40}));
  EXPECT_EQ(dialog.Find(1004)->rect, (Rect{button.left, button.top + 40, button.right, button.bottom + 40}));
}

TEST_F(DialogToolkitTest, TextsWrapAtBlanksAndInsideOverlongWords) {
  // The width is measured from a text rather than written as a number, so the cases do not depend
  // on the font's metrics. It also tests the boundary: a line exactly as wide as the room still
  // fits.
  const int width = MeasureDialogText("Install the game");
  struct Case {
    std::string text;
    std::vector<std::string> lines;
  };
  // A line feed always starts a new line, and an empty text still gives one empty line rather than
  // none.
  const std::vector<Case> cases = {
      {"Install the game", {"Install the game"}},
      {"Install the game now", {"Install the game", "now"}},
      {"one\ntwo", {"one", "two"}},
      {"", {""}},
  };
  for (const Case& c : cases) EXPECT_EQ(WrapDialogText(c.text, width), c.lines) << c.text;
  // The path has one blank and otherwise long runs without any, so it has to be broken inside
  // words as well as at the blank.
  const std::vector<std::string> broken = WrapDialogText("C:\\Program Files\\Kestrune\\Dunmarrow\\Data", width);
  ASSERT_GT(broken.size(), 2u);
  std::string joined;
  for (const std::string& line : broken) {
    EXPECT_LE(MeasureDialogText(line), width) << line;
    joined += line;
  }
  EXPECT_EQ(joined, "C:\\ProgramFiles\\Kestrune\\Dunmarrow\\Data");  // the blank it broke at goes
}

TEST_F(DialogToolkitTest, TextViewsKnowWhenTheirEndIsInView) {
  Dialog dialog(Backend(), 200, 100);
  Control& view = dialog.Add(1, ControlKind::TextView, 0, 0, 200, 60);
  view.paragraphs = {{"short", nullptr}};
  EXPECT_TRUE(dialog.IsScrolledToEnd(*dialog.Find(1)));  // shorter than the view: at its end already
  // The view is 60 units high, which is 97 pixels, far too little for forty paragraphs of at least
  // one line each.
  std::vector<TextViewParagraph> many(40, {"A line of the licence text.", nullptr});
  dialog.Find(1)->paragraphs = many;
  EXPECT_FALSE(dialog.IsScrolledToEnd(*dialog.Find(1)));
  // Distances far beyond the content are cut to the valid range, which runs from 0 to the
  // content's height less the height of the visible area.
  dialog.ScrollTextView(1, 100000);
  EXPECT_TRUE(dialog.IsScrolledToEnd(*dialog.Find(1)));
  const int most = dialog.Find(1)->scrollTop;
  EXPECT_EQ(most, dialog.TextViewContentHeight(*dialog.Find(1)) - ScrolledArea(*dialog.Find(1)).Height());
  dialog.ScrollTextView(1, -100000);
  EXPECT_EQ(dialog.Find(1)->scrollTop, 0);
}

class TreeDialog : public Dialog {
 public:
  explicit TreeDialog(Kestrune::Window::WindowBackend& backend) : Dialog(backend, 200, 150) {
    Add(1, ControlKind::Tree, 0, 0, 200, 150);
  }
  void OnTreeExpanding(int id, int item) override {
    ++expansions;
    // The children are set before this call returns, so the expansion under way can show them. The
    // counter above tells whether the toolkit asks again for an item that already has its
    // children.
    SetTreeChildren(id, item, {{"child one", "1", 0, true}, {"child two", "2", 0, false}});
  }
  void OnTreeSelected(int, int item) override { selected.push_back(Find(1)->items[item].text); }
  void OnCommand(int id) override { End(id); }
  int expansions = 0;
  std::vector<std::string> selected;
};

TEST_F(DialogToolkitTest, TreesFillChildrenOnceAndSelectByClickAndKeys) {
  TreeDialog dialog(Backend());
  // The parent -1 stands for the top level.
  dialog.SetTreeChildren(1, -1, {{"C:", "C:\\", 0, true}, {"Z:", "Z:\\", 0, true}});
  const Rect area = ScrolledArea(*dialog.Find(1));
  // The middle of the first row. Adding TreeRowHeight gives the row below it, which is "Z:" at
  // first and "child one" once "C:" is expanded.
  const int rowY = area.top + TreeRowHeight / 2;
  Script({[&] {
            ClickAt(area.left + 8, rowY);                   // C:'s box: expands it
            ClickAt(area.left + 60, rowY + TreeRowHeight);  // "child one"
            Key(Kestrune::Window::KeyDown);                 // "child two"
            ClickAt(area.left + 8, rowY);                   // collapses C:
            ClickAt(area.left + 8, rowY);                   // expands it again, from what it had
          },
          [&] { Key(Kestrune::Window::KeyEscape); }});
  EXPECT_EQ(dialog.RunModal(), DialogCancel);
  EXPECT_EQ(dialog.expansions, 1);
  // Clicks on the expansion box select nothing, and neither collapsing nor expanding again reports
  // the selection anew.
  EXPECT_EQ(dialog.selected, (std::vector<std::string>{"child one", "child two"}));
  const std::vector<int> visible = VisibleTreeItems(*dialog.Find(1));
  EXPECT_EQ(visible.size(), 4u);
  // The items form one flat list with the children right behind their parent, so "child one" is
  // now at index 1, where "Z:" was. An index kept from before a SetTreeChildren call may therefore
  // mean another item afterwards.
  EXPECT_EQ(dialog.Find(1)->items[1].depth, 1);
  // An empty list removes the children the item had and also marks it as having none.
  dialog.SetTreeChildren(1, 0, {});
  EXPECT_EQ(dialog.Find(1)->selected, -1);  // the selected child went
  EXPECT_FALSE(dialog.Find(1)->items[0].hasChildren);
}

}  // namespace
