// The progress display in the main window, chosen when the product data defines
// "ProgressBarInMainWindow": "Installing.xml" is shown, and its progress bars, percent texts, item-count
// text, status text and cancel button follow the install (and the replacement installer's download).
// Standard error shows the progress in every form, as a run without pages shows it.
//
// Thread safety: PageProgressDisplay takes calls from any thread and hands the page's part to the UI
// thread (the show waits for it, the rest is posted). MainWindowProgress runs on the UI thread only.
#pragma once

#include <string>

#include "Installer/Source/Engine/Progress/HeadlessProgressDisplay.h"
#include "Installer/Source/Engine/Progress/ProgressDisplay.h"

namespace Kestrune::Installer {

class InstallerProductData;
class PageHost;

bool IsProgressBarInMainWindow(InstallerProductData& product);

// The page's part, on the UI thread.
class MainWindowProgress {
 public:
  explicit MainWindowProgress(PageHost& host) : host_(host) {}
  // Loads "Installing.xml" (a failed load is shown) and sets the per-run condition "InstallProgress".
  void Show();
  void SetInstallProgress(float fraction, ProgressItems items);
  void SetReplacementProgress(float fraction);
  void SetStatusText(const std::string& text, const std::string& format, bool force);
  // The cancel button turns invisible and can no longer be used while the page stays.
  void DisableCancel();

 private:
  PageHost& host_;
  InstallPercentText installPercent_;
};

class PageProgressDisplay : public ProgressDisplay {
 public:
  explicit PageProgressDisplay(PageHost& host);
  void Show() override;
  void SetInstallProgress(float fraction, ProgressItems items) override;
  void SetReplacementProgress(float fraction) override;
  void SetStatusText(const std::string& text, const std::string& format, bool force) override;
  void DisableCancel() override;
  void Finish() override { standardError_.Finish(); }

 private:
  bool IsInMainWindow() const;

  PageHost& host_;
  HeadlessProgressDisplay standardError_;
  MainWindowProgress page_;  // touched on the UI thread only
};

}  // namespace Kestrune::Installer
