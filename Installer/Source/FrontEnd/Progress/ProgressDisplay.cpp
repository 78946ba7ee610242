/*
 * Keeps the current display in one atomic pointer, where null selects the silent display, so
 * GetProgressDisplay has a display to return before one is set.
 */
#include "Installer/Source/FrontEnd/Progress/ProgressDisplay.h"

#include <atomic>

namespace Kestrune::Installer {
namespace {

ProgressDisplay silentDisplay;
std::atomic<ProgressDisplay*> currentDisplay{nullptr};

}  // namespace

void SetProgressDisplay(ProgressDisplay* display) { currentDisplay.store(display); }

ProgressDisplay& GetProgressDisplay() {
  ProgressDisplay* display = currentDisplay.load();
  return display == nullptr ? silentDisplay : *display;
}

}  // namespace Kestrune::Installer
