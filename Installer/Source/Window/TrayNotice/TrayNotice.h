// The notification-area balloon that tells a user who switched to another program that the installer
// has finished, and the removal of its icon. The shell stand-in keeps both in the prefix.
//
// Thread safety: ShowTrayBalloon may be called from any thread (it touches only the shell);
// RemoveTrayIcon on the UI thread.
#pragma once

#include <cstddef>
#include <string>

namespace Kestrune::Shell {
class ShellPlatform;
}

namespace Kestrune::Installer {

class InstallerWindow;

// The rooms of the balloon's texts, in UTF-16 units without the terminating zero.
constexpr std::size_t TrayTipUnits = 127;
constexpr std::size_t TrayTitleUnits = 63;
constexpr std::size_t TrayTextUnits = 255;

// The UTF-8 text cut to at most `units` UTF-16 units, only ever between two code points (a character
// outside the basic plane takes two units and is never halved).
std::string CutToUtf16Units(const std::string& text, std::size_t units);

// The balloon's icon unless its caller names another: the desktop theme's icon of installing software.
inline constexpr char DefaultTrayIcon[] = "system-software-install";

// Nothing while `window`, the main window, does not exist or is in front; otherwise the shell's icon with
// the tip and balloon title from `title` and the balloon text, each cut to its room. The desktop shows it
// as a notification with `icon` (an icon name of its theme or an absolute picture path).
void ShowTrayBalloon(Shell::ShellPlatform& shell, const InstallerWindow& window, const std::string& title,
                     const std::string& text, const std::string& icon = DefaultTrayIcon);
// Removes the shell's icon when a balloon put it there (while `window`, the main window, exists).
void RemoveTrayIcon(Shell::ShellPlatform& shell, const InstallerWindow& window);

}  // namespace Kestrune::Installer
