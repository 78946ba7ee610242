// Whether a folder may become the install folder: the install-folder dialog and the install-folder
// display of the pages ask before they accept one. The path must be well formed, writable, on a volume
// with room for the install, inside or outside existing folders as the product's folder policy wants,
// and the uninstall data must fit where it goes. The answer is one code with a localized message.
//
// Thread safety: the checks run on their caller's thread; they read the tables they are handed, which
// start-up fills, and the file system.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "Installer/Source/Engine/FileList/InstallFolder/InstallFolder.h"

namespace Kestrune::Process {
class ProcessPlatform;
}

namespace Kestrune::Installer {

class InstallerProductData;
class LocalizationTable;
class SymbolTable;

// What the check reads: the run-time values (the folder of the game already installed,
// "{OriginalInstallPath}"), the product values (the uninstall data's size and folder), and the system's
// processes, which make the probe folder.
struct InstallPathObjects {
  const SymbolTable& symbols;
  const InstallerProductData& productData;
  Process::ProcessPlatform& processes;
};

// Result codes of the check; GetInstallPathErrorText gives each one's message.
enum InstallPathCode : std::int32_t {
  InstallPathOk = 0,
  InstallPathInvalid = 1,             // not a usable folder path, or the folder cannot be written
  InstallPathNotEnoughSpace = 2,      // the volume has fewer free bytes than the install needs
  InstallPathMustExist = 3,           // the policy wants an existing folder and there is none
  InstallPathMustBeNew = 4,           // the policy wants a new folder and it exists
  InstallPathUnderGameFolder = 5,     // the folder lies inside the existing game folder
  InstallPathUninstallDataSpace = 6,  // the uninstall data does not fit where it goes
  InstallPathCannotWrite = 7,         // nothing can be made in the folder's nearest existing parent
  InstallPathFileInTheWay = 8,        // a file stands where one of the path's folders must be made
  InstallPathNoSuchDrive = 9,         // the path's drive letter names no drive
};

// The check of one folder, run when the object is made.
class InstallPathCheck {
 public:
  InstallPathCheck(const InstallPathObjects& objects, std::string_view path, std::uint64_t requiredBytes,
                   InstallFolderPolicy policy);

  bool IsOk() const { return code_ == InstallPathOk; }
  std::int32_t GetCode() const { return code_; }
  // Free bytes of the volume of the folder's nearest existing parent; 0 when the check stopped before
  // it measured them.
  std::uint64_t GetFreeSpace() const { return freeBytes_; }

 private:
  std::int32_t code_;
  std::uint64_t freeBytes_ = 0;
};

// The form rule of an install folder: the path's length (more than 3 and fewer than 260 characters) and
// characters (no * : > < | ? " behind its first two, no ';' or '#', a root that ends with a separator, so
// neither a relative path nor one relative to a drive's own folder ("C:Games"), no blank beside a '\',
// no "\\" behind the first character, which leaves share paths alone). A drive's root itself ("C:\")
// is too short. A host path ("/home/...") is judged in its drive form ("Z:\home\..."); '/' counts as '\'
// behind the first character. A path that starts with '\' names no drive ("\Games\Name", a share) and
// is refused.
bool IsWellFormedInstallPath(std::string_view path);

// The rules in order, the first one that fails giving the code: the uninstall data's room; the form
// rule (IsWellFormedInstallPath); a drive letter that names a drive; then, with the free bytes measured
// at the nearest existing parent, no file where a folder of the path must go; a probe folder made (a new
// one of unique name, "InstallerTemp_" and 8 hex digits, in that parent) and removed again; free bytes
// of at least requiredBytes; then the policy. Each says its own reason: a folder that cannot be written
// is never told as one short of space. *freeBytes is 0 until the space is measured.
std::int32_t CheckInstallFolder(const InstallPathObjects& objects, std::string_view path, std::uint64_t requiredBytes,
                                InstallFolderPolicy policy, std::uint64_t* freeBytes);

// Whether a folder can be made in the existing folder `parent` (with its trailing separator): the probe
// of CheckInstallFolder, a folder of a name no one has, made through `processes` and removed again.
bool CanCreateFolderIn(Process::ProcessPlatform& processes, const std::string& parent);

// InstallPathUninstallDataSpace when the product data defines "UninstallDataRequiredSpace" (a number,
// "0x" hexadecimal or leading-0 octal) and the volume of the uninstall data folder has fewer free
// bytes; else InstallPathOk.
std::int32_t CheckUninstallDataSpace(const InstallerProductData& productData);

// The message of a code in the words of `messages`: the empty text for InstallPathOk and unknown codes.
// The uninstall data's message names its size (of the product values) in whole megabytes, rounded up,
// and the volume it goes to.
std::string GetInstallPathErrorText(const LocalizationTable& messages, const InstallerProductData& productData,
                                    std::int32_t code);

}  // namespace Kestrune::Installer
