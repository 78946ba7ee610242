// ProgressDisplay: what the install asks of the progress display. The page form in the main window and
// the progress dialog come with the pages; the headless form (HeadlessProgressDisplay.h) writes to
// standard error. The display is installed in the slot of the install's engine when it exists; until
// then, and in builds without one, a display that does nothing stands in, so the engine can always call
// it.
//
// Progress comes from the install thread, its job threads and the replacement download; a display that
// owns widgets forwards each call to the UI thread itself (with copies of the texts), and every form
// must take calls from any thread. ProgressDisplaySlot::Set is meant for start-up and tests, while no
// install runs.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

namespace Kestrune::Installer {

class InstallerState;
class LocalizationTable;
class ProgressRangeStack;

// The item counters of the install when progress is reported (InstallerState's operation counters).
struct ProgressItems {
  std::int32_t current = 0;
  std::int32_t count = 0;
};

class ProgressDisplay {
 public:
  virtual ~ProgressDisplay() = default;
  // Shows the display (once per install, before the first progress).
  virtual void Show() {}
  // The install's overall fraction, 0 to 1. A fraction of 0 changes no bar or percentage.
  virtual void SetInstallProgress(float /*fraction*/, ProgressItems /*items*/) {}
  // The replacement installer's download, 0 to 1.
  virtual void SetReplacementProgress(float /*fraction*/) {}
  // The status line: the text as it is when format is empty, else the format filled with the text
  // (FormatProgressStatusLine). force asks for the line to be drawn even when it looks unchanged.
  virtual void SetStatusText(const std::string& /*text*/, const std::string& /*format*/, bool /*force*/) {}
  // Disables the cancel control, so the user can no longer ask for a stop.
  virtual void DisableCancel() {}
  // Returns once the user acknowledged the finished install; forms without an OK button return at once.
  virtual void WaitForOk() {}
  // Ends what the display drew in place on standard error, before the run's closing words there.
  virtual void Finish() {}
};

// The display an install talks to. Any thread may read it.
class ProgressDisplaySlot {
 public:
  // Makes `display` the one the install talks to; null restores the display that does nothing. The
  // display must outlive its use.
  void Set(ProgressDisplay* display) { display_.store(display); }
  // The display installed, else the one that does nothing.
  ProgressDisplay& Get() const;
  // True while a display other than the one that does nothing is installed.
  bool IsSet() const { return display_.load() != nullptr; }

 private:
  std::atomic<ProgressDisplay*> display_{nullptr};
};

// The status line the install and the repack targets post. The poster is installed once at start-up
// (ConnectProgressDisplay); until then (and in tests that install none) the lines go nowhere.
using StatusLinePoster = void (*)(const std::string& text, const char* format, bool force);
void SetStatusLinePoster(StatusLinePoster poster);
void PostProgressStatusText(const std::string& text, const char* format, bool force);

// Routes the install's progress to the display of `slot`: the reports of `ranges` go to
// SetInstallProgress with the item counters of `state`, and the status lines posted with
// PostProgressStatusText to SetStatusText. Start-up calls it once; the three objects outlive the run.
void ConnectProgressDisplay(ProgressRangeStack& ranges, const InstallerState& state, const ProgressDisplaySlot& slot);

// The percentage a fraction shows: fraction x 100 rounded as the display always has (just below one
// half rounds up), and at least 1, so any progress at all shows.
int GetProgressPercent(float fraction);
// The status line as the dialog and headless forms show it: the text when format is empty, else
// FormatLocalized(messages, format, text).
std::string FormatProgressStatusLine(const LocalizationTable& messages, const std::string& text,
                                     const std::string& format);

// The percent text of the install. A fraction of 0 (or below) changes nothing: no update. Otherwise the
// text shows GetProgressPercent and is forced when that is 100 or differs from the last one shown. Not
// thread-safe: each form keeps one and calls it on the thread that draws.
class InstallPercentText {
 public:
  struct Update {
    int percent = 0;
    bool force = false;
  };
  std::optional<Update> Next(float fraction);

 private:
  int lastPercentShown_ = 0;
};

}  // namespace Kestrune::Installer
