// Where the game goes and what is already there: the default install location, folder-prefix tests
// (the Windows folder, removable media), folder paths stored in the product registry store, the locale
// of an existing installation, and the free-space check that words the disk-full message.
//
// Paths are UTF-8 program paths. Thread safety: every function may be called from any thread, except
// GetExistingInstallLocale, whose process-wide cache has no lock (the front end calls it on the UI thread).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "Installer/Source/Foundation/Status/InstallerStatus.h"

namespace Kestrune::Drives {
class DrivesPlatform;
}

namespace Kestrune::OperatingSystem {
class OperatingSystemPlatform;
}

namespace Kestrune::Installer {

class InstallerProductData;

// "{Win32_BaseInstallLocation}" of the product values when they define it, else the Program Files folder.
std::string GetBaseInstallLocation(const InstallerProductData& product);
// The base location with "{AppendToInstallLocation}" ('/' turned into '\') and a trailing backslash
// appended when the product values give a non-empty text; the base as it is otherwise.
std::string GetInstallLocation(const InstallerProductData& product);

// Whether `path` begins with `folder` (given a trailing backslash when it lacks one), ignoring case. With
// `strictlyLonger`, a path no longer than that folder text is not inside it. False for an empty folder.
bool PathStartsWithFolder(std::string_view path, std::string_view folder, bool strictlyLonger);
// The path lies inside the Windows folder. The path is compared as given: callers normalise it first.
bool IsUnderWindowsDirectory(OperatingSystem::OperatingSystemPlatform& system, std::string_view path);
// True when the path ('/' read as '\') is on a CD-ROM or removable drive, or is not an existing file.
bool IsRemovableOrNotAFile(Drives::DrivesPlatform& drives, std::string_view path);

// Splits "Key\Value" at its last '/' or '\'. With no separator, or one that is the first or the last
// character, the whole text is the key and the value name is empty.
std::pair<std::string, std::string> SplitRegistryPath(std::string_view text);
// The file or folder path stored under "Key\Value" in the product registry store (flags as
// ReadProductRegistryString takes them), with '\' separators and, for a folder, a trailing backslash.
// Empty when the value cannot be read or names nothing that exists.
std::string ReadPathFromRegistry(std::string_view keyAndValue, std::uint32_t flags);

// The install folder has "Data\<locale>\locale-<locale>.VDA".
bool HasInstalledLocaleArchive(std::string_view locale, std::string_view installFolder);
// The locale the game's own configuration names ("SET locale "xxYY"" in the first RunOnce*.kvf, else
// the first Config*.kvf, of the folder's KVF folder) when its locale archive is installed; else empty.
std::string FindConfiguredLocale(std::string_view installFolder);
// The locale of the existing installation: the cached one, else the configured one, else the first of
// the fixed fallback order whose locale archive is installed. A found locale is cached for the process.
std::string GetExistingInstallLocale(std::string_view installFolder);

// Level 0 when the volume of the nearest existing folder of `path` has `requiredBytes` free; otherwise
// a level-3 status worded by FormatLocalized(messageFormat, subject, free size, required size) with
// code 105 and the missing byte count as its detail text. A failed free-space query counts as 0 free.
InstallerStatus CheckDiskSpace(std::string_view path, std::string_view subject, const char* messageFormat,
                               std::uint64_t requiredBytes);

}  // namespace Kestrune::Installer
