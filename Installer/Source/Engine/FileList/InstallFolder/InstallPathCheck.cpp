/*
 * Decides whether a path may become the install folder and turns a refusal into a code and a
 * localized message. A path first passes rules on its text alone, then is brought to drive form
 * and traced to its nearest existing parent, where the free space is measured and a probe folder
 * is made and removed. The order of the steps decides which reason the user is told when several
 * rules fail. The room for the uninstall data is worked out from the product values both when
 * checking and when wording its message, so both calls need the same product data.
 */
#include "Installer/Source/Engine/FileList/InstallFolder/InstallPathCheck.h"

#include <algorithm>
#include <cstdlib>

#include "Installer/Source/Engine/FileList/AddRemovePrograms/AddRemovePrograms.h"
#include "Installer/Source/Foundation/Paths/Paths.h"
#include "Installer/Source/Foundation/Symbols/FormatLocalized.h"
#include "Installer/Source/Foundation/Symbols/SymbolTable.h"
#include "Installer/Source/Foundation/Text/Characters.h"
#include "Source/System/File/File.h"
#include "Source/System/Process/Process.h"
#include "Source/System/String/String.h"
#include "Source/System/Debug/ErrorRecord.h"

namespace Kestrune::Installer {

namespace {

// Both bounds are inclusive: "C:\" with 3 characters fails, "C:\a" with 4 passes, and 259 is the
// last length that passes.
constexpr std::size_t ShortestPathCharacters = 4;
constexpr std::size_t LongestPathCharacters = 259;
constexpr char ProbeFolderName[] = "InstallerTemp";
constexpr std::uint64_t BytesPerMegabyte = 1048576;

// Counts the bytes that do not have the form 10xxxxxx, which in UTF-8 are the ones that start a
// character: "é" is C3 A9 and counts once. The text is not checked for being valid UTF-8.
std::size_t CountCharacters(std::string_view text) {
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// The length and character rules; `path` is in drive form, so its separators are all '\'.
bool IsWellFormed(const std::string& path) {
  const std::size_t characters = CountCharacters(path);
  if (characters < ShortestPathCharacters || characters > LongestPathCharacters) return false;
  // The search starts at index 2 so that the drive's own colon at index 1 passes, while the second
  // colon of "C:\Games:Ryn" is found.
  if (path.find_first_of("*/:><|?\"", 2) != std::string::npos) return false;
  if (path.find_first_of(";#") != std::string::npos) return false;
  // A root length of 0 has to be ruled out first, because root - 1 would then wrap round and index
  // outside the text.
  const std::uint32_t root = File::GetRootLength(path.c_str());
  if (root == 0 || path[root - 1] != '\\') return false;
  // The search for a doubled separator starts at index 1, so a pair at the very front is not
  // counted here; "C:\Games\\Ryn" is caught.
  return path.find(" \\") == std::string::npos && path.find("\\ ") == std::string::npos &&
         path.find("\\\\", 1) == std::string::npos;
}

// The path names a drive that is not there ("Q:\Games" with no Q:); shares and host paths have none.
bool DriveIsMissing(const std::string& path) {
  // The size test keeps path[1] in range and makes sure the three characters taken below are a
  // full root such as "Q:\".
  if (path.size() < 3 || path[1] != ':') return false;
  return !File::IsDirectory(path.substr(0, 3).c_str());
}

// Something other than a folder has the name of the path's first folder below `parent` (the nearest
// existing folder), so no folder of the path can be made.
bool FileIsInTheWay(const std::string& path, const std::string& parent) {
  // Works by length, so `parent` must be the leading part of `path`. With "C:\Games" and
  // "C:\Games\notes.txt\Ryn" the scan skips the separator, and the name tested is
  // "C:\Games\notes.txt".
  std::size_t start = parent.size();
  while (start < path.size() && path[start] == '\\') ++start;
  // Nothing is left behind the parent: the whole path exists as a folder, so no name can be in the
  // way.
  if (start >= path.size()) return false;
  // For the last name of a path `end` is npos; the count end - start is then still larger than the
  // rest, and substr stops at the end of the text.
  const std::size_t end = path.find('\\', start);
  const std::string next = EnsureTrailingChar(parent, '\\') + path.substr(start, end - start);
  const std::uint32_t type = File::GetType(next.c_str());
  return type != 0 && type != File::FileTypeDirectory;
}

// The trailing '\' on the game folder makes the prefix comparison stop at a whole name:
// "C:\Games\Ryn\" does not match "C:\Games\Rynx". "C:\Games\Ryn" is shorter than that prefix and
// so is not inside either.
bool LiesInsideGameFolder(const SymbolTable& symbols, const std::string& path) {
  if (!symbols.Has("OriginalInstallPath")) return false;
  const std::string gameFolder = EnsureTrailingChar(ToDriveForm(symbols.Expand("{OriginalInstallPath}")), '\\');
  // A bare "\" means the value held no folder, and then nothing counts as inside it.
  return gameFolder != "\\" && path.size() >= gameFolder.size() &&
         String::EqualsNoCaseN(path.c_str(), gameFolder.c_str(), gameFolder.size());
}

std::int32_t CheckPolicy(const SymbolTable& symbols, const std::string& path, InstallFolderPolicy policy) {
  const bool exists = File::IsDirectory(path.c_str());
  switch (policy) {
    case ExistingFolder: return exists ? InstallPathOk : InstallPathMustExist;
    case NewFolder: return exists ? InstallPathMustBeNew : InstallPathOk;
    case NewFolderNotUnderGameFolder:
      // Existence is judged first, so an existing folder within the game folder is reported as one
      // that must be new; only a folder that does not exist goes on to the game folder test.
      if (exists) return InstallPathMustBeNew;
      [[fallthrough]];
    case NotUnderGameFolder: return LiesInsideGameFolder(symbols, path) ? InstallPathUnderGameFolder : InstallPathOk;
    case AnyFolder: break;
  }
  return InstallPathOk;
}

// The product's uninstall data size in bytes; 0 when it names none.
std::uint32_t UninstallDataRequiredBytes(const InstallerProductData& product) {
  if (!product.Has("UninstallDataRequiredSpace")) return 0;
  const std::string value = product.Expand("{UninstallDataRequiredSpace}");
  // Base 0 lets the prefix choose the number system: "0x4C4B40" and "023045500" both give 5000000.
  // Text without a number gives 0, the same as an undefined value.
  return static_cast<std::uint32_t>(std::strtoul(value.c_str(), nullptr, 0));
}

// The uninstall data folder may not have been made yet, so space is asked of its nearest existing
// folder.
std::string UninstallDataVolume(const InstallerProductData& productData) {
  return FindExistingFolder(GetUninstallDataFolder(productData));
}

}  // namespace

InstallPathCheck::InstallPathCheck(const InstallPathObjects& objects, std::string_view path,
                                   std::uint64_t requiredBytes, InstallFolderPolicy policy)
    : code_(InstallPathOk) {
  // Runs in the body, not in the initialiser of code_: freeBytes_ is declared after code_, so its
  // default of 0 would be set later and wipe out the measured bytes.
  code_ = CheckInstallFolder(objects, path, requiredBytes, policy, &freeBytes_);
}

std::int32_t CheckInstallFolder(const InstallPathObjects& objects, std::string_view path, std::uint64_t requiredBytes,
                                InstallFolderPolicy policy, std::uint64_t* freeBytes) {
  *freeBytes = 0;
  const std::int32_t uninstallData = CheckUninstallDataSpace(objects.productData);
  if (uninstallData != InstallPathOk) return uninstallData;
  if (!IsWellFormedInstallPath(path)) return InstallPathInvalid;
  const std::string drivePath = ToDriveForm(path);
  if (DriveIsMissing(drivePath)) return InstallPathNoSuchDrive;
  const std::string parent = FindExistingFolder(drivePath);
  *freeBytes = File::GetFreeSpace(parent.c_str());
  // Must come before the probe, which is made in the parent: beside a file that blocks the path it
  // could succeed and let the path through.
  if (FileIsInTheWay(drivePath, parent)) return InstallPathFileInTheWay;
  if (!CanCreateFolderIn(objects.processes, EnsureTrailingChar(parent, '\\'))) return InstallPathCannotWrite;
  if (*freeBytes < requiredBytes) return InstallPathNotEnoughSpace;
  return CheckPolicy(objects.symbols, drivePath, policy);
}

bool IsWellFormedInstallPath(std::string_view path) {
  // A '\' first names no drive: the root of whatever drive is current, or a share, neither of which is a
  // folder this host can install into. Only '/' starts a host path.
  if (!path.empty() && path[0] == '\\') return false;
  return IsWellFormed(ToDriveForm(path));
}

bool CanCreateFolderIn(Process::ProcessPlatform& processes, const std::string& parent) {
  // Only what the probe made is ever removed: a folder of the user's of that name neither blocks nor goes.
  std::string probe;
  // The probe goes into the parent, so success shows that the first missing folder of the path can
  // be made there too.
  if (!Process::CreateUniqueFolder(processes, parent.c_str(), ProbeFolderName, &probe)) return false;
  // Being able to write is already proved at this point, so a failed removal does not change the
  // answer.
  Kestrune::Debug::IgnoreFailure(File::RemoveDirectory(probe.c_str()), "the empty probe folder only takes room");
  return true;
}

std::int32_t CheckUninstallDataSpace(const InstallerProductData& productData) {
  const std::uint32_t required = UninstallDataRequiredBytes(productData);
  // Without a required size the uninstall data folder is neither looked up nor measured.
  if (required == 0) return InstallPathOk;
  return File::GetFreeSpace(UninstallDataVolume(productData).c_str()) < required ? InstallPathUninstallDataSpace
                                                                                 : InstallPathOk;
}

std::string GetInstallPathErrorText(const LocalizationTable& messages, const InstallerProductData& productData,
                                    std::int32_t code) {
  switch (code) {
    case InstallPathInvalid: return FormatLocalized(messages, "{Win32_InvalidDirectory}");
    case InstallPathNotEnoughSpace: return FormatLocalized(messages, "{Win32_NotEnoughSpace}");
    case InstallPathMustExist: return FormatLocalized(messages, "{Win32_DirectoryDoesNotExist}");
    case InstallPathMustBeNew: return FormatLocalized(messages, "{Win32_DirectoryExists}");
    case InstallPathUnderGameFolder: return FormatLocalized(messages, "{CantInstallUnderRynFolder}");
    case InstallPathUninstallDataSpace: {
      const std::uint32_t required = UninstallDataRequiredBytes(productData);
      // Adding one byte less than a megabyte before dividing rounds up: 1048577 gives 2. The
      // constant is 64 bits wide, so the sum cannot wrap even for 0xFFFFFFFF, which gives 4096.
      const int megabytes = static_cast<int>((required + BytesPerMegabyte - 1) / BytesPerMegabyte);
      // The arguments must follow the order of the placeholders in the key, the number for %d and
      // then the text for %s.
      return FormatLocalized(messages, "{Win32_UninstallDataNotEnoughSpace%d%s}", megabytes,
                             GetVolumeOfPath(UninstallDataVolume(productData)).c_str());
    }
    case InstallPathCannotWrite: return FormatLocalized(messages, "{CannotWriteToDestination}");
    case InstallPathFileInTheWay: return FormatLocalized(messages, "{Win32_FileInTheWay}");
    case InstallPathNoSuchDrive: return FormatLocalized(messages, "{Win32_NoSuchDrive}");
    default: return std::string();
  }
}

}  // namespace Kestrune::Installer
