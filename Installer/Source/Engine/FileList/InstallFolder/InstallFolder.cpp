/*
 * Decides where the product may be installed and prepares folders for it. The policy is worked out
 * from flags in the product data, a chosen folder is checked against the Windows directory, and
 * permissions are granted on the install folder and a shared one. Files that have to go at the
 * next restart are scheduled in the way the running system supports. Failures come back as a
 * status for the caller to handle.
 */
#include "Installer/Source/Engine/FileList/InstallFolder/InstallFolder.h"

#include <cstdlib>
#include <string>

#include "Installer/Source/Foundation/OperatingSystem/OperatingSystem.h"
#include "Installer/Source/Foundation/Paths/Paths.h"
#include "Installer/Source/Product/InstallLocation/InstallLocation.h"
#include "Installer/Source/Foundation/Symbols/FormatLocalized.h"
#include "Installer/Source/Foundation/Symbols/SymbolTable.h"
#include "Installer/Source/Foundation/Text/FormatString.h"
#include "Source/System/File/CanonicalPath.h"
#include "Source/System/File/File.h"
#include "Source/System/String/String.h"
#include "Source/System/SystemChanges/SystemChanges.h"

namespace Kestrune::Installer {

namespace {

InstallerStatus GrantFullControl(SystemChanges::SystemChangesPlatform& changes, const std::string& folder) {
  if (changes.GrantUsersFullControl(folder.c_str())) return InstallerStatus();
  return InstallerStatus(StatusError, FormatString("Could not set permissions for folder %s", folder.c_str()),
                         StatusDetail(StatusCodeAccessDenied, nullptr));
}

}  // namespace

// The value counts as set when it starts with a number other than 0: "1" and "-1" are set, while
// "0", an empty text and "true" are not, since strtoll gives 0 where it finds no digits.
bool IsProductValueSet(const InstallerProductData& productData, std::string_view name) {
  const std::string value = productData.Expand("{" + std::string(name) + "}");
  return std::strtoll(value.c_str(), nullptr, 10) != 0;
}

// The flags are ranked. Keeping out of the game folder comes first and can be combined only with a
// new folder; a required existing folder is then ignored. Without it, an existing folder wins over
// a new one, so those two flags together give ExistingFolder.
InstallFolderPolicy GetInstallFolderPolicy(const InstallerProductData& productData) {
  const bool notUnderGame = IsProductValueSet(productData, "CantInstallUnderRynFolder");
  const bool mustExist = IsProductValueSet(productData, "MustInstallInExistingFolder");
  const bool mustBeNew = IsProductValueSet(productData, "MustInstallInNewFolder");
  if (notUnderGame) return mustBeNew ? NewFolderNotUnderGameFolder : NotUnderGameFolder;
  if (mustExist) return ExistingFolder;
  return mustBeNew ? NewFolder : AnyFolder;
}

InstallerStatus ValidateNotSystemDirectory(OperatingSystem::OperatingSystemPlatform& system, std::string_view folder) {
  const std::string absolute = File::MakeAbsolutePathString(std::string(folder).c_str());
  // A folder that cannot be made absolute is refused like a system folder, as its place is
  // unknown. The separator is added so that C:\Windows itself is asked about as C:\Windows\.
  if (absolute.empty() || IsUnderWindowsDirectory(system, absolute + "\\")) {
    return InstallerStatus(StatusError, "{CannotInstallInSystemDirectory}");
  }
  return InstallerStatus();
}

InstallerStatus GrantInstallFolderPermissions(SystemChanges::SystemChangesPlatform& changes,
                                              const std::string& installPath) {
  InstallerStatus result;
  const std::string programFiles = EnsureTrailingSeparator(GetProgramFilesFolder());
  if (String::FindNoCaseN(installPath.c_str(), programFiles.c_str(), installPath.size()) != nullptr) {
    result.MergeWorse(GrantFullControl(changes, installPath));
  }
  std::string sharedFolder;
  // The shared folder gets the permission only when it already exists; it is not created here.
  // This step runs even if the grant above failed, and the results are merged.
  if (JoinPath(sharedFolder, GetCommonFilesFolder(), "Kestrune Entertainment") &&
      File::IsDirectory(sharedFolder.c_str())) {
    result.MergeWorse(GrantFullControl(changes, sharedFolder));
  }
  return result;
}

InstallerStatus ScheduleDeleteOnReboot(OperatingSystem::OperatingSystemPlatform& system,
                                       SystemChanges::SystemChangesPlatform& changes, std::string_view path) {
  // The calls below need a terminated string, which a string_view does not promise.
  const std::string local(path);
  bool scheduled;
  if (!IsWindowsNT(system)) {
    // Systems before NT have no restart call, so a rename to NUL is written for WinInit, which
    // deletes the file. A file that is already missing counts as done.
    scheduled = !File::IsFile(local.c_str()) || AddWinInitRename(changes, "NUL", local.c_str());
  } else {
    // A null target asks for deletion at the restart. Here the path must exist, and folders are
    // accepted as well as files; a missing path ends in the error below.
    scheduled =
        File::GetType(local.c_str()) != File::FileTypeMissing && changes.ScheduleAtRestart(local.c_str(), nullptr);
  }
  if (scheduled) return InstallerStatus();
  return InstallerStatus(StatusError, FormatLocalized("{ErrorDeletingFile%s}", ToShownPath(local).c_str()),
                         StatusDetail(StatusCodeAccessDenied, nullptr));
}

}  // namespace Kestrune::Installer
