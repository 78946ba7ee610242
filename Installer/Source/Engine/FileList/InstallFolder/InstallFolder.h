// Utilities the flows use around the install folder: refusing a folder inside the Windows folder,
// opening the install folder (below Program Files) and the maker's shared folder to every user, and
// deleting a file or folder at the next start of the machine when it cannot be deleted now.
//
// Thread safety: the functions run on their caller's thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "Installer/Source/Foundation/Status/InstallerStatus.h"

namespace Kestrune::OperatingSystem {
class OperatingSystemPlatform;
}

namespace Kestrune::SystemChanges {
class SystemChangesPlatform;
}

namespace Kestrune::Installer {

class InstallerProductData;

// "{CannotInstallInSystemDirectory}" (level 3) when the folder lies inside the Windows folder. The folder
// is judged by its absolute form with '\' separators and "." and ".." resolved, so "C:/Windows/x" and
// "C:\Games\..\Windows" are refused like "C:\Windows\x"; a folder that has no absolute form is refused too.
InstallerStatus ValidateNotSystemDirectory(OperatingSystem::OperatingSystemPlatform& system, std::string_view folder);

// The product value (its name in braces, expanded) read as a decimal number is not 0; an undefined
// value or one that starts with no digit reads as 0.
bool IsProductValueSet(const InstallerProductData& productData, std::string_view name);

// Which existence rule an install folder must follow, from the product values
// "CantInstallUnderRynFolder", "MustInstallInExistingFolder" and "MustInstallInNewFolder" (the
// existing-folder rule is dropped when the game folder is ruled out).
enum InstallFolderPolicy : std::int32_t {
  AnyFolder = 0,
  ExistingFolder = 1,
  NewFolder = 2,
  NotUnderGameFolder = 3,
  NewFolderNotUnderGameFolder = 4,
};
InstallFolderPolicy GetInstallFolderPolicy(const InstallerProductData& productData);

// Gives the Users group full control of the install folder when it lies below Program Files, and of the
// maker's shared folder in the common files folder when that exists. The worst failure returns.
InstallerStatus GrantInstallFolderPermissions(SystemChanges::SystemChangesPlatform& changes,
                                              const std::string& installPath);

// Has the file or folder deleted when the machine next starts; "{ErrorDeletingFile%s}" (level 3, code 103)
// when that cannot be arranged, or, on the Windows NT family, when the path does not exist.
InstallerStatus ScheduleDeleteOnReboot(OperatingSystem::OperatingSystemPlatform& system,
                                       SystemChanges::SystemChangesPlatform& changes, std::string_view path);

}  // namespace Kestrune::Installer
