// The skinned dialogs: the pictures their buttons take, and what the error list and the progress dialog
// make of their controls.
#include <gtest/gtest.h>

#include <memory>
#include <utility>
#include <vector>

#include "Installer/Source/Foundation/Symbols/SymbolTable.h"
#include "Installer/Source/Window/DialogToolkit/DialogToolkit.h"
#include "Installer/Source/Window/SkinnedControls/Test/FakeWindows.h"
#include "Installer/Source/Window/SkinnedControls/Test/SkinArt.h"
#include "Installer/Source/Window/SkinnedControls/internal/BitmapControls.h"
#include "Installer/Source/Window/SkinnedControls/SkinnedDialogs.h"

using namespace Kestrune::Installer;
using Kestrune::Installer::Testing::FakeDialog;
using Kestrune::Installer::Testing::FakePictures;
using Kestrune::Installer::Testing::PatchNoteArea;
using Kestrune::Installer::Testing::PngOf;
using Kestrune::Installer::Testing::StatusLine;
using Kestrune::Window::Rect;

namespace {

class SkinnedDialogsTest : public ::testing::Test {
 protected:
  // Opaque green and red, so one pixel read from a button's picture tells which of the two files
  // it came from.
  static constexpr std::uint32_t OkColour = 0xFF00FF00;
  static constexpr std::uint32_t CancelColour = 0xFFFF0000;

  SkinnedDialogsTest() {
    for (const auto& [key, text] : std::vector<std::pair<const char*, const char*>>{
             {"OK", "OK"}, {"Install", "Install"}, {"Cancel", "Cancel"}, {"RepairButton", "Repair"}}) {
      messages_.Define(key, text);
    }
    // These grey pictures lie in the enUS folder, while the coloured ones below lie under bare
    // names. A German dialog that showed grey would have taken another language's picture ahead of
    // the bare one.
    for (const char* name : {"enUS/btn_ok_off.png", "enUS/btn_cancel_off.png", "enUS/btn_repair_off.png"}) {
      pictures_.files[name] = PngOf(111, 33, 0xFF808080);
    }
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
  // Entry 0 is the off picture. A caption that matches none of the defined messages, the empty one
  // included, gets an empty name instead of a default picture.
  for (const Case& c : cases) EXPECT_EQ(ButtonImageNamesForCaption(messages_, c.caption)[0], c.off) << c.caption;
  EXPECT_EQ(ButtonImageNamesForCaption(messages_, "Cancel")[3], "btn_cancel_disabled.png");
}

TEST_F(SkinnedDialogsTest, AnErrorListWithOneButtonHidesTheSecond) {
  struct Case {
    const char* second;
    bool secondHidden;
  };
  for (const Case& c : {Case{"", true}, Case{"Cancel", false}}) {
    // A new dialog for each case, since Hide only sets a flag that nothing in the fake clears
    // again. Its controls start as 10 by 10 squares, so the bounds checked below can only come
    // from the skin.
    FakeDialog dialog(450, 300, {DialogFirstButton, DialogSecondButton});
    CErrorDlg skin(pictures_);
    skin.SetupButtons(dialog, {messages_, product_}, "Install", c.second);
    EXPECT_EQ(dialog.controls[DialogSecondButton].hidden, c.secondHidden) << c.second;
    // 432 - 321 is 111 and 290 - 257 is 33, the size of the button pictures. The second button
    // ends at 311, which leaves a gap of 10.
    EXPECT_EQ(dialog.controls[DialogFirstButton].bounds, (Rect{321, 257, 432, 290}));
    EXPECT_NE(skin.Button(0).Images().off, nullptr);
    if (!c.secondHidden) {
      EXPECT_EQ(dialog.controls[DialogSecondButton].bounds, (Rect{200, 257, 311, 290}));
    }
    skin.Detach();
  }
}

TEST_F(SkinnedDialogsTest, TheProgressDialogTakesItsBackgroundAndBar) {
  // No file lies under deDE, so every picture in this case is found by falling back to its bare
  // name.
  product_.Define("ProductLocaleCode", "deDE");
  pictures_.files["main_backgnd_patchnote.png"] = PngOf(530, 420, 0xFF000000);
  pictures_.files["progressbar.png"] = PngOf(511, 40, 0xFFFF0000);
  pictures_.files["progressbar_empty.png"] = PngOf(511, 40, 0xFF0000FF);
  Dialog dialog(*backend_, 353, 258);
  // The int{} casts give the braced list a single element type, which the range-for needs to
  // deduce it.
  for (const int id : {PatchNoteArea, int{ProgressDialogBar}, StatusLine, int{DialogFirstButton}}) {
    dialog.Add(id, ControlKind::StaticText, 0, 0, 10, 10);
  }
  CProgressDlg skin(pictures_);
  skin.Attach(dialog, product_, true);
  // The locale's folder is asked first, and the bare name only after that fails.
  EXPECT_EQ(pictures_.asked.front(), "deDE/main_backgnd_patchnote.png");
  ASSERT_NE(skin.Background(), nullptr);
  EXPECT_TRUE(dialog.Find(PatchNoteArea)->visible);
  EXPECT_EQ(dialog.Find(PatchNoteArea)->rect, (Rect{20, 52, 510, 360}));
  CKSProgressBar* bar = skin.ProgressBar();
  ASSERT_NE(bar, nullptr);
  bar->SetPos(CProgressDlg::BarRange / 2);
  // The picture is 511 wide, and taking 12 off each end leaves 487 to fill. Half of that is 243 in
  // whole numbers, so the edge stands at 255.
  EXPECT_EQ(bar->FillEdge(), 12 + 487 / 2);
  // Cancel turns into OK.
  const auto& button = dynamic_cast<const CKSBmpButton&>(*skin.Layout().FindControl(DialogFirstButton));
  ASSERT_NE(button.Images().off, nullptr);
  EXPECT_EQ(button.Images().off->Pixel(0, 0), CancelColour);
  skin.SetOkButton();
  EXPECT_EQ(button.Images().off->Pixel(0, 0), OkColour);
  skin.Detach();
  EXPECT_EQ(skin.ProgressBar(), nullptr);
}

}  // namespace
