// The progress dialog: a modeless window with a status line, a progress bar of 0 to 10000 and one
// button, Cancel (it asks the install to stop) until WaitForOk turns it into OK. It lives from Create
// until Destroy (the main window's closing). When its web page exists the dialog shows it above the
// status line in the embedded browser; otherwise, or when the browser cannot start, the dialog is only
// the status line, the bar and the button.
//
// DialogProgressDisplay is the dialog form of the progress display: every call, from any thread, packs
// its values and runs the dialog's operation on the UI thread. The status line is also sent to a
// partner connected to the install.
//
// Thread safety: ProgressDialog on the UI thread only; DialogProgressDisplay from any thread.
#pragma once

#include <functional>
#include <string>

#include "Installer/Source/Engine/Progress/ProgressDisplay.h"
#include "Source/System/Window/WindowBackend.h"

namespace Kestrune::Process {
class ProcessPlatform;
}

namespace Kestrune::Installer {

class InstallerEngine;
class InstallerProductData;
class LocalizationTable;
class SkinnedDialogHolder;

// What the progress dialog works with: the window system its window is made in, the install it shows
// (Cancel asks it to stop; a partner connected to it is sent the progress), the product data (its
// title, and its locale code is the web page's query) and the message table its buttons' words come
// from, the process platform whose stop requests end the web area's layouts, and the skinned looks it wears
// while the skinned-dialog switch is on (none: it keeps its plain look). Each outlives the dialog.
struct ProgressDialogObjects {
  Window::WindowBackend& backend;
  InstallerEngine& engine;
  const InstallerProductData& productData;
  const LocalizationTable& messages;  // the status lines are formatted through it
  Process::ProcessPlatform& processes;
  SkinnedDialogHolder* skins = nullptr;
};

class ProgressDialog {
 public:
  // Opens the dialog, with the web area when the page exists (navigated with the product's locale code
  // as its query); the button is Cancel. A dialog already open stays as it is.
  static void Create(const ProgressDialogObjects& objects, const std::string& webPagePath);
  // With `toggle` shows a hidden dialog and hides a shown one; without, shows it, except while a
  // partner is connected and its logging options do not ask for the dialog.
  static void Show(bool toggle);
  static void EnableCancel(bool enabled);
  // The status line.
  static void SetStatusText(const std::string& text);
  // Bar position fraction x 10000 and title "<percent>% - <product title>[ - <detail>]", with the
  // percentage fraction x 100 plus just below one half, both truncated (ProgressBarPosition and
  // ProgressDialogPercent).
  static void SetProgress(float fraction, const std::string& detail);
  // The button becomes the default "{OK}" button; pressing it calls `pressed` once.
  static void WaitForOk(std::function<void()> pressed);
  static void Destroy();

  static bool IsOpen();
  static Window::DialogId WindowId();
  // What it shows, as a person sees it.
  static int GetBarPosition();
  static std::string GetTitle();
  static std::string GetStatusText();
  static std::string GetButtonText();
  static bool IsButtonEnabled();
};

// The bar position and percentage a fraction gives in the dialog.
int ProgressBarPosition(float fraction);
int ProgressDialogPercent(float fraction);

class DialogProgressDisplay : public ProgressDisplay {
 public:
  // The dialog over `objects`. `locatePage` gives the path of the web area's page when the dialog opens
  // (on the UI thread); a path that names no file, or none, opens the dialog without its web area.
  explicit DialogProgressDisplay(const ProgressDialogObjects& objects,
                                 std::function<std::string()> locatePage = nullptr)
      : objects_(objects), locatePage_(std::move(locatePage)) {}
  // Shows the dialog (the caller waits until it exists).
  void Show() override;
  void SetInstallProgress(float fraction, ProgressItems items) override;
  void SetStatusText(const std::string& text, const std::string& format, bool force) override;
  void DisableCancel() override;
  // Waits until the user pressed OK.
  void WaitForOk() override;

 private:
  const ProgressDialogObjects objects_;
  std::function<std::string()> locatePage_;
};

}  // namespace Kestrune::Installer
