// The progress display of a run without a window: standard error shows the percentage, the item counter
// and the current status line. On a terminal that is one line redrawn in place (cut to the terminal's
// width, so the redraw never wraps); on a pipe or file, a plain line each time what it shows changes.
//
// Thread safety: every call may come from any thread; one lock keeps the lines whole.
#pragma once

#include <mutex>
#include <string>

#include "Installer/Source/Engine/Progress/ProgressDisplay.h"

namespace Kestrune::Installer {

class HeadlessProgressDisplay : public ProgressDisplay {
 public:
  // Reads once whether standard error is a terminal, and its width; the status lines are formatted
  // through `messages`, which outlives the display.
  explicit HeadlessProgressDisplay(const LocalizationTable& messages);
  // Finish.
  ~HeadlessProgressDisplay() override;
  HeadlessProgressDisplay(const HeadlessProgressDisplay&) = delete;
  HeadlessProgressDisplay& operator=(const HeadlessProgressDisplay&) = delete;

  void SetInstallProgress(float fraction, ProgressItems items) override;
  void SetStatusText(const std::string& text, const std::string& format, bool force) override;

  // Ends the line drawn in place, so whatever standard error gets next starts a line of its own. The
  // start-up calls it before it writes its closing words; drawing may start again afterwards.
  void Finish() override;

 private:
  // Writes the line when what it shows changed. REQUIRES: lock_ held.
  void Draw();

  std::mutex lock_;
  const LocalizationTable& messages_;
  const bool terminal_;
  const int columns_;
  InstallPercentText percentText_;
  int percent_ = 0;  // 0 until the first progress
  ProgressItems items_;
  std::string status_;
  std::string lastLine_;
  bool lineOpen_ = false;
};

}  // namespace Kestrune::Installer
