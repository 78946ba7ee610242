// The skinned looks of the error-list and progress dialogs, and the process-wide switch that chooses
// them. The switch is off at start and nothing in the installer turns it on, so the dialogs keep their
// plain look; what is here runs only when it is on. UI thread only.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <string_view>

#include "Installer/Source/Window/SkinnedControls/internal/ControlLayout.h"
#include "Installer/Source/Window/SkinnedControls/internal/ScrollBar.h"
#include "Installer/Source/Window/SkinnedControls/internal/SkinResourceManager.h"
#include "Installer/Source/Window/SkinnedControls/internal/ToolkitWindows.h"

namespace Kestrune::Installer {

class InstallerProductData;
class LocalizationTable;

bool IsSkinnedDialogSwitchOn();
void SetSkinnedDialogSwitch(bool on);
// Turns the switch off for as long as it lives and then gives it back what it was: the prompt for the
// game folder runs with the plain dialogs.
class SkinnedDialogSwitchOff {
 public:
  SkinnedDialogSwitchOff() : saved_(IsSkinnedDialogSwitchOn()) { SetSkinnedDialogSwitch(false); }
  ~SkinnedDialogSwitchOff() { SetSkinnedDialogSwitch(saved_); }
  SkinnedDialogSwitchOff(const SkinnedDialogSwitchOff&) = delete;
  SkinnedDialogSwitchOff& operator=(const SkinnedDialogSwitchOff&) = delete;

 private:
  bool saved_;
};

// The skin locale of the product: its "ProductLocaleCode", enUS when the product data has none.
SkinLocaleCode SkinLocaleOfProduct(const InstallerProductData& productData);

// The off, over, down and disabled picture names of a button with the caption: the OK set for "{OK}"
// and "{Install}" as the message table words them, the Cancel and Repair sets for "{Cancel}" and
// "{RepairButton}"; empty names for any other caption.
std::array<std::string, 4> ButtonImageNamesForCaption(const LocalizationTable& messages, std::string_view caption);

// What a skinned dialog reads of the product when it is put on: the message table its buttons'
// captions are matched in, and the product data whose locale chooses the pictures (SkinLocaleOfProduct).
struct SkinWords {
  const LocalizationTable& messages;
  const InstallerProductData& productData;
};

// Control ids of the dialogs.
enum SkinnedDialogControl : int {
  DialogFirstButton = 1004,
  DialogSecondButton = 1005,
  ErrorDialogHeading = 1026,
  ProgressDialogBar = 1022,
};

// The skinned frame's caption: the installer's small icon (GetInstallerIcons) in SkinnedIconArea, and
// its buttons in the dialog's top right corner: close (control 255) and, when asked for, minimise (254,
// 23 pixels left of it), with the "btn_window_close_" and "btn_window_minimum_" pictures.
class CaptionButtons {
 public:
  static constexpr int CloseId = 255;
  static constexpr int MinimiseId = 254;

  void Create(Dialog& dialog, ToolkitDialogWindow& window, CSkinResMng& pictures, bool withMinimise);
  void Detach();
  const CKSCustomWnd* SkinnedControlOf(int id) const;
  // What a caption button's command does: close asks the dialog to close, minimise sends its window to
  // the task bar. False for other commands.
  static bool OnCommand(Dialog& dialog, int id);
  // The caption strip (the top 27 pixels) where no control is: the window is dragged by it.
  static bool IsDragArea(const Dialog& dialog, int x, int y);
  // The caption buttons' hover follows the pointer, and a double click on the icon asks the dialog to
  // close (as the close button does); true when it did.
  bool OnInput(Dialog& dialog, const Window::InputEvent& event);
  // The icon the caption shows; empty while the installer data has none.
  const Window::Surface& Icon() const { return icon_; }

 private:
  CKSBmpButton close_;
  CKSBmpButton minimise_;
  Window::Surface icon_;
};

// The error-list dialog in its skin: "pref_backgnd.png" (the dialog takes its size), the list (1032) at
// (20, 52) in light grey on black beside a skinned scroll bar (control 1100, added when the dialog has
// none) that follows and moves the list, the heading (1026) hidden, and the buttons of SetupButtons.
// The host dialog passes on what the bar needs: the list's scrolling, the pointer and the timers.
class CErrorDlg {
 public:
  static constexpr int ListId = 1032;
  static constexpr int ScrollBarId = 1100;

  explicit CErrorDlg(SkinPictureSource& pictures) : pictures_(pictures) {}
  // The dialog must outlive the attachment (until Detach).
  void Attach(Dialog& dialog, const SkinWords& words, std::string_view firstCaption, std::string_view secondCaption);
  // The second button is shown only when it has a caption; each gets the pictures of its caption and
  // stands at the dialog's foot (the second at x 200, the first at x 321).
  void SetupButtons(SkinnedDialogWindow& dialog, const SkinWords& words, std::string_view firstCaption,
                    std::string_view secondCaption);
  void Detach();
  bool IsAttachedTo(const Dialog& dialog) const { return dialog_ == &dialog; }

  // The list was scrolled: the bar follows.
  void OnTextViewScrolled();
  // Pointer input in the dialog's client coordinates: the buttons' hover follows it; true when the bar
  // took it.
  bool OnInput(const Window::InputEvent& event);
  bool IsDragArea(int x, int y) const { return dialog_ != nullptr && CaptionButtons::IsDragArea(*dialog_, x, y); }
  void OnTimer(int id) { bar_.OnTimer(id); }
  // A command of the dialog; true when it was a caption button's.
  bool OnCommand(int id) { return dialog_ != nullptr && CaptionButtons::OnCommand(*dialog_, id); }

  // The dialog as its skin shows it.
  Window::Surface Render() const;
  const CKSScrollBar& ScrollBar() const { return bar_; }
  const CKSBmpButton& Button(int index) const { return buttons_[index]; }

 private:
  void SetupButton(CKSBmpButton& button, SkinnedWindow& window, const LocalizationTable& messages,
                   std::string_view caption);
  void OnBarScroll(int code, int position);
  const CKSCustomWnd* SkinnedControlOf(int id) const;

  CSkinResMng pictures_;
  Dialog* dialog_ = nullptr;
  std::unique_ptr<ToolkitDialogWindow> window_;
  const Window::Surface* background_ = nullptr;
  CaptionButtons captionButtons_;
  CColorEdit edit_;
  CKSScrollBar bar_{ScrollBarWidth};
  bool barHeld_ = false;
  CKSBmpButton buttons_[2];
};

// The progress dialog: its layout (ProgressDialogLayout) over "main_backgnd.png", or
// "main_backgnd_patchnote.png" with the patch-note area; the bar's range is 0 to 10000.
class CProgressDlg {
 public:
  static constexpr int BarRange = 10000;

  explicit CProgressDlg(SkinPictureSource& pictures) : pictures_(pictures) {}
  // The dialog must outlive the attachment (until Detach); the product data's locale chooses the pictures.
  void Attach(Dialog& dialog, const InstallerProductData& productData, bool patchNote);
  // A command of the dialog; true when it was a caption button's.
  bool OnCommand(int id) { return dialog_ != nullptr && CaptionButtons::OnCommand(*dialog_, id); }
  // Pointer input in the dialog's client coordinates: the buttons' hover follows it.
  void OnInput(const Window::InputEvent& event);
  bool IsDragArea(int x, int y) const { return dialog_ != nullptr && CaptionButtons::IsDragArea(*dialog_, x, y); }
  // The dialog as its skin shows it.
  Window::Surface Render() const;
  // The Cancel button becomes OK.
  void SetOkButton();
  void Detach();
  bool IsAttachedTo(const Dialog& dialog) const { return dialog_ == &dialog; }
  CKSProgressBar* ProgressBar() const;
  const ControlLayoutTable& Layout() const { return layout_; }
  const Window::Surface* Background() const { return background_; }

 private:
  CSkinResMng pictures_;
  Dialog* dialog_ = nullptr;
  std::unique_ptr<ToolkitDialogWindow> window_;
  ControlLayoutTable layout_;
  CaptionButtons captionButtons_;
  const Window::Surface* background_ = nullptr;
};

// The skinned looks of the error-list and progress dialogs, which the dialogs are handed and share: one
// error list wears the skin at a time. Their pictures come from the source given (it must outlive the
// holder); without one, as in a run of the installer, every picture is missing.
class SkinnedDialogHolder {
 public:
  SkinnedDialogHolder() : errorDialog_(none_), progressDialog_(none_) {}
  explicit SkinnedDialogHolder(SkinPictureSource& pictures) : errorDialog_(pictures), progressDialog_(pictures) {}
  SkinnedDialogHolder(const SkinnedDialogHolder&) = delete;
  SkinnedDialogHolder& operator=(const SkinnedDialogHolder&) = delete;
  CErrorDlg& ErrorDialog() { return errorDialog_; }
  CProgressDlg& ProgressDialog() { return progressDialog_; }

 private:
  class NoPictures : public SkinPictureSource {
   public:
    bool ReadPicture(const std::string&, std::vector<std::uint8_t>*) override { return false; }
  };

  NoPictures none_;  // made before the dialogs that read it
  CErrorDlg errorDialog_;
  CProgressDlg progressDialog_;
};

}  // namespace Kestrune::Installer
