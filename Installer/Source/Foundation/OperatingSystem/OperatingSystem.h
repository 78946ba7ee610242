// The installer's view of the Windows it runs on: the version record with its comparison, display name
// and the supported and recommended system checks driven by product data, administrator detection,
// special folders, drive types, deletion at restart on old systems, folder permissions and the Windows
// Defender real-time protection switch used around an install. Everything here goes through the
// services of Source/System (OperatingSystem, Drives, SystemChanges), which the caller hands in; only
// the Program Files and common files folders still reach the host's operating system themselves.
//
// Thread safety: every function may be called from any thread; those that read product data need the
// symbol tables to be only read at the time.
#pragma once

#include <cstdint>
#include <string>

namespace Kestrune::OperatingSystem {
class OperatingSystemPlatform;
}

namespace Kestrune::Drives {
class DrivesPlatform;
}

namespace Kestrune::SystemChanges {
class SystemChangesPlatform;
}

namespace Kestrune::Installer {

class InstallerProductData;

struct OSVersion {
  std::int32_t major = 0;
  std::int32_t minor = 0;
  std::int32_t third = 0;  // 0 for the running system; requirements may set it
  std::int32_t build = 0;
  std::int32_t servicePackMajor = 0;
  std::int32_t servicePackMinor = 0;
  std::int32_t kind = 0;  // OSKind

  // Fills the record with the running system's version; all zero when it cannot be told.
  void Query(OperatingSystem::OperatingSystemPlatform& system);
  // -1, 0 or 1, comparing major, minor, third, service-pack major, service-pack minor and last the build.
  int Compare(const OSVersion& other) const;
};

enum OSKind : std::int32_t {
  OSKindUnknown = 0,  // the query failed
  OSKindWindows9x = 1,
  OSKindWindowsNT = 2,
};

// "Windows XP Service Pack 3", "Windows 7", "Windows NT 4.0", "Windows 6.2" ...
std::string GetOSDisplayName(const OSVersion& version);

// The requirement a text such as "5,0-SP4:5,1-SP2 XP" states for the running system: the ':'-separated
// piece whose major and minor are the running system's, else the lowest of the pieces. A piece is
// "major[,minor[,third[,build]]][-SPmajor[,minor]]" with an optional comment behind white space; other
// pieces are skipped. *out is {99, 99, 0, 0, 0, 0} (a requirement no system meets) when no piece reads;
// the result tells whether any did.
bool FindOSRequirement(OperatingSystem::OperatingSystemPlatform& system, const char* requirements, OSVersion* out);

// Windows NT at or above the product values' "{WinNT_SupportedOS}" requirement.
bool IsSupportedOS(OperatingSystem::OperatingSystemPlatform& system, const InstallerProductData& product);
// Windows NT at or above "{WinNT_RecommendedOS}" when the product defines it; any Windows NT otherwise.
bool IsRecommendedOS(OperatingSystem::OperatingSystemPlatform& system, const InstallerProductData& product);
bool IsWindowsNT(OperatingSystem::OperatingSystemPlatform& system);
bool IsWindows2000OrLater(OperatingSystem::OperatingSystemPlatform& system);
bool IsVistaOrLater(OperatingSystem::OperatingSystemPlatform& system);

// True on systems older than Windows NT (which have no administrators); on Windows NT whether the user
// is one.
bool IsUserAdmin(OperatingSystem::OperatingSystemPlatform& system);

// Folders, each with a trailing backslash.
std::string GetWindowsFolder(OperatingSystem::OperatingSystemPlatform& system);
// Where the installer keeps the files of its locks across processes (the single-instance lock, the
// claims of install folders): "<Windows folder>Temp\", made when missing. The lock files stay there,
// empty. Empty when the folder cannot be made.
std::string GetLockFolder(OperatingSystem::OperatingSystemPlatform& system);
// Removes the folders GetLockFolder made in this process (the Windows folder and its Temp folder, as far
// as they were missing), each only when it is empty: for a run that must leave the prefix as it found it.
// Call it once the run's locks are let go.
void RemoveLockFoldersThisRunMade();
// The Program Files folder (made when missing); "C:\Program Files\" when it cannot be told. Systems older
// than Windows NT take the first drive from C: to Z: that has a "Program Files" folder (C: when none has).
std::string GetProgramFilesFolder();
// The common files folder; else the Program Files folder followed by "Common Files\".
std::string GetCommonFilesFolder();
// Where a system with a version above 5 keeps what a program without rights writes below Program
// Files: "<local application data>\VirtualStore\<path from "Program Files" on>". Empty on older systems,
// for paths outside Program Files and when the local application data folder is not known.
std::string GetVirtualStorePath(OperatingSystem::OperatingSystemPlatform& system, const std::string& path);

// True when the path starts with a drive ("D:\...") that is a CD-ROM or removable drive.
bool IsOnRemovableDrive(Drives::DrivesPlatform& drives, const char* path);

// Schedules, for the next start of the machine, the rename of `source` to `destination`, or its
// deletion when `destination` is null or "NUL" (any case).
bool AddWinInitRename(SystemChanges::SystemChangesPlatform& changes, const char* destination, const char* source);

// Around an install: at start-up (restoring false), when real-time protection is on, switches it on
// again and returns whether that worked; when restoring, switches protection back on when it is off and
// returns whether that worked. False in every other case, and when there is no Defender.
bool UpdateDefenderProtection(SystemChanges::SystemChangesPlatform& changes, bool restoring);

}  // namespace Kestrune::Installer
