/*
 * Shows a tray balloon while the main window exists but is not in front, and later takes its icon
 * away. An atomic flag, set by showing and cleared by removal, links the two calls.
 */
#include "Installer/Source/Window/TrayNotice/TrayNotice.h"

#include <atomic>

#include "Installer/Source/Window/MainWindow/InstallerWindow.h"
#include "Source/System/Shell/ShellLinks.h"

namespace Kestrune::Installer {

namespace {

// Whether the icon is there, so that removing it is told to the shell only then.
std::atomic<bool> iconShown{false};

}  // namespace

std::string CutToUtf16Units(const std::string& text, std::size_t units) {
  std::size_t used = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    const auto lead = static_cast<unsigned char>(text[at]);
    const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    const std::size_t needed = length == 4 ? 2 : 1;
    // Stops before a character that exceeds the room or whose bytes run past the end: with 62 of
    // 63 units used, a four-byte character needs two and is left out.
    if (used + needed > units || at + length > text.size()) break;
    used += needed;
    at += length;
  }
  return text.substr(0, at);
}

void ShowTrayBalloon(Shell::ShellPlatform& shell, const InstallerWindow& window, const std::string& title,
                     const std::string& text, const std::string& icon) {
  if (!window.Exists() || window.IsInFront()) return;
  // The shell's failures change nothing for the install.
  iconShown = true;
  shell.ShowTrayBalloon(CutToUtf16Units(title, TrayTipUnits), CutToUtf16Units(title, TrayTitleUnits),
                        CutToUtf16Units(text, TrayTextUnits), icon);
}

void RemoveTrayIcon(Shell::ShellPlatform& shell, const InstallerWindow& window) {
  // The exchange reads and clears the flag in one step, so a repeated call does nothing.
  if (window.Exists() && iconShown.exchange(false)) shell.RemoveTrayIcon();
}

}  // namespace Kestrune::Installer
