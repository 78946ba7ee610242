#include "Installer/Source/Window/SkinnedControls/SkinnedDialogs.h"

#include <atomic>

#include "Installer/Source/Foundation/Symbols/FormatLocalized.h"
#include "Installer/Source/Foundation/Symbols/SymbolTable.h"

namespace Kestrune::Installer {

namespace {

std::atomic<bool> skinnedDialogSwitch{false};

constexpr int ButtonFootOffset = 43;
constexpr int FirstButtonX = 321;
constexpr int SecondButtonX = 200;

std::array<std::string, 4> ButtonImageSet(const std::string& stem) {
  return {stem + "off.png", stem + "over.png", stem + "down.png", stem + "disabled.png"};
}

ButtonImages LoadButtonImages(CSkinResMng& pictures, const std::array<std::string, 4>& names) {
  return {pictures.Load(names[0]), pictures.Load(names[1]), pictures.Load(names[2]), pictures.Load(names[3])};
}

void PlaceAtFoot(SkinnedDialogWindow& dialog, SkinnedWindow& window, int x) {
  const Window::Rect bounds = window.Bounds();
  const int top = dialog.ClientHeight() - ButtonFootOffset;
  window.SetBounds({x, top, x + bounds.Width(), top + bounds.Height()});
}

}  // namespace

bool IsSkinnedDialogSwitchOn() { return skinnedDialogSwitch.load(); }
void SetSkinnedDialogSwitch(bool on) { skinnedDialogSwitch.store(on); }

SkinLocaleCode SkinLocaleOfProduct() {
  InstallerProductData& product = GetInstallerProductData();
  if (!product.Has("ProductLocaleCode")) return SkinLocaleEnUS;
  const SkinLocaleCode code = MakeSkinLocaleCode(product.Expand("{ProductLocaleCode}"));
  return code != 0 ? code : SkinLocaleEnUS;
}

std::array<std::string, 4> ButtonImageNamesForCaption(std::string_view caption) {
  const struct {
    const char* text;
    const char* stem;
  } sets[] = {{"{OK}", "btn_ok_"}, {"{Install}", "btn_ok_"}, {"{Cancel}", "btn_cancel_"}, {"{RepairButton}", "btn_repair_"}};
  for (const auto& set : sets) {
    if (caption == FormatLocalized(set.text)) return ButtonImageSet(set.stem);
  }
  return {};
}

void CErrorDlg::SetupButtons(SkinnedDialogWindow& dialog, std::string_view firstCaption, std::string_view secondCaption) {
  pictures_.SetLocaleCode(SkinLocaleOfProduct());
  if (SkinnedWindow* second = dialog.FindControl(DialogSecondButton)) {
    if (secondCaption.empty()) {
      second->Hide();
    } else {
      SetupButton(buttons_[1], *second, secondCaption);
      PlaceAtFoot(dialog, *second, SecondButtonX);
    }
  }
  if (SkinnedWindow* first = dialog.FindControl(DialogFirstButton)) {
    SetupButton(buttons_[0], *first, firstCaption);
    PlaceAtFoot(dialog, *first, FirstButtonX);
  }
}

void CErrorDlg::SetupButton(CKSBmpButton& button, SkinnedWindow& window, std::string_view caption) {
  button.Attach(window);
  const std::array<std::string, 4> names = ButtonImageNamesForCaption(caption);
  if (!names[0].empty()) {
    button.SetImages(LoadButtonImages(pictures_, names), CKSBmpButton::DialogKeyColour);
  }
  button.SizeToBitmap();
  button.SetCornerRadius(CKSBmpButton::DialogCornerRadius);
}

void CErrorDlg::Detach() {
  for (CKSBmpButton& button : buttons_) button.Detach();
  pictures_.ReleaseAll();
}

void CProgressDlg::Attach(SkinnedDialogWindow& dialog, bool patchNote) {
  pictures_.SetLocaleCode(SkinLocaleOfProduct());
  background_ = pictures_.Load(patchNote ? "main_backgnd_patchnote.png" : "main_backgnd.png");
  layout_.Reset();
  layout_.SetLayout(ProgressDialogLayout(patchNote), background_);
  const ButtonImages cancel = LoadButtonImages(pictures_, ButtonImageSet("btn_cancel_"));
  const ControlImageSet sets[] = {
      {DialogFirstButton, {cancel.off, cancel.over, cancel.down, cancel.disabled, nullptr, nullptr}},
      {ProgressDialogBar, {pictures_.Load("progressbar.png"), pictures_.Load("progressbar_empty.png")}},
  };
  layout_.AddImageSets(sets);
  layout_.SkinDialog(dialog);
  if (CKSProgressBar* bar = ProgressBar()) bar->SetRange(0, BarRange, false);
}

void CProgressDlg::SetOkButton() { layout_.SetButtonImages(DialogFirstButton, LoadButtonImages(pictures_, ButtonImageSet("btn_ok_"))); }

void CProgressDlg::Detach() {
  layout_.ReleaseControls();
  pictures_.ReleaseAll();
  background_ = nullptr;
}

CKSProgressBar* CProgressDlg::ProgressBar() const {
  return dynamic_cast<CKSProgressBar*>(layout_.FindControl(ProgressDialogBar));
}


}  // namespace Kestrune::Installer
