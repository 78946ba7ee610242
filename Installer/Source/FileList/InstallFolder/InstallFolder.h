// Utilities the flows use around the install folder: refusing a folder inside the Windows folder,
// opening the install folder (below Program Files) and the maker's shared folder to every user, and
// deleting a file or folder at the next start of the machine when it cannot be deleted now.
//
// Thread safety: the functions run on their caller's thread; GrantInstallFolderPermissions reads the
// install path of the installer state, which the UI thread owns.
#pragma once

#include <string_view>

#include "Installer/Source/Status/InstallerStatus.h"

namespace Kestrune::Installer {

// "{CannotInstallInSystemDirectory}" (level 3) when the folder lies inside the Windows folder. The folder
// is judged by its absolute form with '\' separators and "." and ".." resolved, so "C:/Windows/x" and
// "C:\Games\..\Windows" are refused like "C:\Windows\x"; a folder that has no absolute form is refused too.
InstallerStatus ValidateNotSystemDirectory(std::string_view folder);

// Gives the Users group full control of the install path when it lies below Program Files, and of the
// maker's shared folder in the common files folder when that exists. The worst failure returns.
InstallerStatus GrantInstallFolderPermissions();

// Has the file or folder deleted when the machine next starts; "{ErrorDeletingFile%s}" (level 3, code 103)
// when that cannot be arranged, or, on the Windows NT family, when the path does not exist.
InstallerStatus ScheduleDeleteOnReboot(std::string_view path);

}  // namespace Kestrune::Installer
