// Standard error on Linux: isatty, the TIOCGWINSZ window size and write(2).
#include "Source/System/Console/ConsolePlatform.h"

#include <errno.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace Kestrune::Console::Platform {

// Tells whether standard error is a terminal and how wide, with 0 columns when the size query
// fails, and writes text to it unbuffered.
bool IsStandardErrorTerminal() { return isatty(STDERR_FILENO) == 1; }

int GetStandardErrorColumns() {
  winsize size{};
  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) != 0) return 0;
  return size.ws_col;
}

void WriteStandardError(std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = write(STDERR_FILENO, text.data(), text.size());
    if (written < 0 && errno == EINTR) continue;
    // Interrupted writes are retried above; other failures drop the remaining text, so the loop
    // cannot spin.
    if (written <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(written));
  }
}

}  // namespace Kestrune::Console::Platform
