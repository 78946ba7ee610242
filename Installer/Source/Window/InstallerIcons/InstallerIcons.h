// The installer's icons: the large and the small image of "Installer.ico" in the installer data, which
// the main window and every dialog show (the window manager's icon of the window, in its title bar, task
// bar and window switcher). Without that file the windows keep the system's own icon.
//
// Thread safety: UI thread only.
#pragma once

#include "Source/System/Window/Surface.h"

namespace Kestrune::Installer {

class InstallerData;

// The pixel sizes of the two icons.
inline constexpr int LargeIconSide = 32;
inline constexpr int SmallIconSide = 16;

struct InstallerIcons {
  Window::Surface large;  // the image nearest LargeIconSide; empty for none
  Window::Surface small;  // the image nearest SmallIconSide
};

// The installer data the icons are read from (start-up sets the run's); none until it is set.
void SetIconData(InstallerData* data);
// The icons, read once found: while there is no icon data or it has no readable "Installer.ico" (data
// without one) both are empty and the next call looks again.
const InstallerIcons& GetInstallerIcons();
// Forgets the icons read and the icon data (at shutdown).
void ReleaseInstallerIcons();

}  // namespace Kestrune::Installer
