// The layout tables: how their rows place, hide and skin a dialog's controls.
#include <gtest/gtest.h>

#include "Installer/Source/Window/SkinnedControls/Test/FakeWindows.h"
#include "Installer/Source/Window/SkinnedControls/internal/ControlLayout.h"
#include "Installer/Source/Window/SkinnedControls/SkinnedDialogs.h"

using namespace Kestrune::Installer;
using Kestrune::Installer::Testing::FakeDialog;
using Kestrune::Installer::Testing::PatchNoteArea;
using Kestrune::Installer::Testing::StatusLine;
using Kestrune::Window::Rect;
using Kestrune::Window::Surface;

namespace {

// Runs the progress layout with and without the patch note. Both cases share the same expected
// bounds, so the flag may change only whether the area is hidden, not where it is placed.
TEST(ControlLayoutTest, TheProgressLayoutPlacesAndSkinsTheControls) {
  struct Case {
    bool patchNote;
    bool areaHidden;
  };
  for (const Case& c : {Case{false, true}, Case{true, false}}) {
    FakeDialog dialog(530, 420, {PatchNoteArea, ProgressDialogBar, StatusLine, DialogFirstButton});
    ControlLayoutTable table;
    table.SetLayout(ProgressDialogLayout(c.patchNote), nullptr);
    table.SkinDialog(dialog);
    EXPECT_EQ(dialog.controls[PatchNoteArea].hidden, c.areaHidden);
    EXPECT_EQ(dialog.controls[PatchNoteArea].bounds, (Rect{20, 52, 510, 360}));
    EXPECT_EQ(dialog.controls[ProgressDialogBar].bounds, (Rect{9, 335, 520, 375}));
    EXPECT_EQ(dialog.controls[StatusLine].bounds, (Rect{30, 379, 386, 398}));
    EXPECT_EQ(dialog.controls[DialogFirstButton].bounds, (Rect{399, 372, 510, 405}));
    // The area's row places and hides it but gives it no control object, so FindControl can return
    // null even for an id that the dialog has.
    EXPECT_EQ(table.FindControl(PatchNoteArea), nullptr);
    EXPECT_NE(dynamic_cast<CKSProgressBar*>(table.FindControl(ProgressDialogBar)), nullptr);
    EXPECT_NE(dynamic_cast<CKSBmpButton*>(table.FindControl(DialogFirstButton)), nullptr);
    // ASSERT_NE below ends the test if this cast fails, which keeps the calls on label from going
    // through null.
    auto* label = dynamic_cast<CKSStatic*>(table.FindControl(StatusLine));
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->TextColour(), 0xC8C8C8u);
    EXPECT_EQ(label->BackgroundColour(), 0xFFFFFFu);  // the second default colour
    EXPECT_EQ(label->TextLayoutFlags(0) & TextVerticalCentre, TextVerticalCentre);
    for (const int id : {int{ProgressDialogBar}, StatusLine, int{DialogFirstButton}})
      EXPECT_FALSE(dialog.controls[id].hidden) << id;
    table.ReleaseControls();
    EXPECT_EQ(table.FindControl(ProgressDialogBar), nullptr);
  }
}

// A negative y counts up from the dialog's bottom edge: -85 gives 420 - 85 = 335 in the small
// dialog and 500 - 85 = 415 in the large one. Were the result written back into the rows that both
// tables read, the second dialog would get 335 as well.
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

TEST(ControlLayoutTest, MissingControlsAreSkippedAndImageSetsAreOnePerId) {
  FakeDialog dialog(530, 420, {DialogFirstButton});
  ControlLayoutTable table;
  table.SetLayout(ProgressDialogLayout(true), nullptr);
  const Surface off(111, 33);
  // Only the first set is taken. The second repeats its id and must not replace the pictures with
  // nulls, and id 7 is turned down too. A false result therefore does not mean that nothing was
  // added.
  const ControlImageSet sets[] = {{DialogFirstButton, {&off, &off, &off, &off}}, {DialogFirstButton, {}}, {7, {}}};
  EXPECT_FALSE(table.AddImageSets(sets));
  EXPECT_EQ(table.FindImageSet(DialogFirstButton)->images[0], &off);
  EXPECT_EQ(table.FindImageSet(7), nullptr);
  table.SkinDialog(dialog);
  EXPECT_EQ(table.FindControl(ProgressDialogBar), nullptr);
  auto* button = dynamic_cast<CKSBmpButton*>(table.FindControl(DialogFirstButton));
  ASSERT_NE(button, nullptr);
  // The button holds the address of the caller's picture, not a copy, so the surface has to live
  // as long as the button may draw it.
  EXPECT_EQ(button->Images().off, &off);
  EXPECT_EQ(button->KeyColour(), 0xFF00FFu);
  EXPECT_EQ(dialog.controls[DialogFirstButton].bounds, (Rect{399, 372, 510, 405}));  // sized to its picture
}

}  // namespace
