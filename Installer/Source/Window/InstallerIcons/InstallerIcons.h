// The installer's icons: the large and the small image of "Installer.ico" in the installer data, which
// the main window and every dialog show (the window manager's icon of the window, in its title bar, task
// bar and window switcher). Without that file the windows keep the system's own icon.
//
// Thread safety: UI thread only.
#pragma once

#include "Source/System/Window/Surface.h"

namespace Kestrune::Installer {

// The pixel sizes of the two icons.
inline constexpr int LargeIconSide = 32;
inline constexpr int SmallIconSide = 16;

struct InstallerIcons {
  Window::Surface large;  // the image nearest LargeIconSide; empty for none
  Window::Surface small;  // the image nearest SmallIconSide
};

// The icons, read once found: while the installer data has no readable "Installer.ico" (a box before the
// data is unpacked, or data without one) both are empty and the next call looks again.
const InstallerIcons& GetInstallerIcons();
// Forgets the icons read (at shutdown); the next call reads them again.
void ReleaseInstallerIcons();

}  // namespace Kestrune::Installer
