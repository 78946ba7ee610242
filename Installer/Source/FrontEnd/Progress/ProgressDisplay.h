// ProgressDisplay: what the install asks of the progress display (the page form in the main window or
// the progress dialog). The display installs itself when it exists; until then, and in builds without
// one, a display that does nothing stands in, so the engine can always call it.
//
// Thread safety: the calls may come from any thread; a display forwards them to the UI thread itself.
// SetProgressDisplay is meant for start-up and tests, while no install runs.
#pragma once

namespace Kestrune::Installer {

class ProgressDisplay {
 public:
  virtual ~ProgressDisplay() = default;
  // Shows the display again (after it was hidden).
  virtual void Show() {}
  // Disables the cancel control, so the user can no longer ask for a stop.
  virtual void DisableCancel() {}
};

// Makes `display` the one the install talks to; null restores the display that does nothing. The
// display must outlive its use.
void SetProgressDisplay(ProgressDisplay* display);
ProgressDisplay& GetProgressDisplay();

inline void ShowProgressDisplay() { GetProgressDisplay().Show(); }
inline void DisableProgressCancel() { GetProgressDisplay().DisableCancel(); }

}  // namespace Kestrune::Installer
