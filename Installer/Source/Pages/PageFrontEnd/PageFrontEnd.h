// The page front end in the running installer: the page view drawn into the main window and fed its
// input (pointer, keys, the caption as the drag area), the pages the install flows load, and the close
// guard that turns closing the window during an install into the question whether to cancel it.
//
// Thread safety: UI thread only. Install it before the main window is made and remove it after the
// message loop has ended.
#pragma once

#include <string>
#include <string_view>

#include "Installer/Source/Flow/InstallFlow/FlowSeams.h"
#include "Installer/Source/Pages/Slideshow/Slideshow.h"
#include "Installer/Source/Pages/PageView/PageHost.h"
#include "Installer/Source/Window/MainWindow/InstallerWindow.h"

namespace Kestrune::Installer {

class PageFrontEnd : public FlowPages, public WindowContent, public InstallCloseGuard, public LaunchTarget {
 public:
  // The front end of the host's page view; the host outlives it.
  explicit PageFrontEnd(PageHost& host);
  // What the pages are shown through (the page view, the window, the install's controller...).
  PageHost& Host() const { return host_; }

  // FlowPages
  InstallerStatus LoadPage(std::string_view name) override;
  void RequestPage(std::string_view name) override;
  void ReleasePages() override;
  void EndBusy() override;
  void AfterDialogLoadPage() override;
  void ShowInstallCompletePage() override;
  bool StaysOnPageAfterInstall() override;
  void ShowLaunchButton() override;
  void ShowWaitCursor(bool shown) override;

  // WindowContent: each frame ticks the page view and, when something changed, redraws the back
  // buffer and presents the changed rectangles.
  void OnFrame() override;
  void OnInput(const Window::InputEvent& event) override;
  Window::HitArea HitTest(int x, int y) override;

  // InstallCloseGuard: closing during an install asks first ("{CancelWarning}"); Stop cancels it.
  bool IsInstallRunning() override;
  void RequestCancel() override;

  // LaunchTarget: a page's timed launch starts its program from the registry and quits the installer.
  bool Launch(const std::string& programs, const std::string& arguments) override;
  void Quit() override;

 private:
  // Draws and presents what is dirty.
  void Repaint();

  PageHost& host_;
};

// Makes the front end the process's pages, window content and close guard, with the page actions;
// Remove undoes it.
void InstallPageFrontEnd(PageFrontEnd& frontEnd);
void RemovePageFrontEnd(PageFrontEnd& frontEnd);

}  // namespace Kestrune::Installer
