// What the installer asks about the Windows it runs on: the version (numbers, service pack, build and
// family), whether the user is an administrator, and where the special folders are. Folders are program
// paths ("C:\Program Files"), without a trailing separator. The host's implementation lives in
// Source/Platform/OperatingSystem.
//
// Thread safety: every method may be called from any thread.
#pragma once

#include <cstdint>
#include <string>

namespace Kestrune::OperatingSystem {

enum class SystemFamily : std::int32_t {
  Unknown = 0,    // the version could not be read
  Windows9x = 1,  // Windows 95, 98, Me and older
  WindowsNT = 2,  // Windows NT, 2000, XP and later
};

struct SystemVersion {
  std::int32_t major = 0;
  std::int32_t minor = 0;
  std::int32_t build = 0;
  std::int32_t servicePackMajor = 0;
  std::int32_t servicePackMinor = 0;
  SystemFamily family = SystemFamily::Unknown;
};

enum class SpecialFolder {
  Windows,         // C:\windows
  ProgramFiles,    // C:\Program Files
  CommonFiles,     // C:\Program Files\Common Files
  CommonAppData,   // C:\ProgramData, the application data of all users
  LocalAppData,    // C:\users\<name>\AppData\Local, the user's application data that does not roam
  Desktop,         // C:\users\<name>\Desktop
  CommonDesktop,   // C:\users\Public\Desktop, shown on every user's desktop
  Programs,        // the user's start-menu programs folder
  CommonPrograms,  // the start-menu programs folder of all users
  Documents,       // C:\users\<name>\Documents
};

class OperatingSystemPlatform {
 public:
  virtual ~OperatingSystemPlatform() = default;

  // The running system's version. False, *version untouched, when it cannot be told.
  virtual bool GetVersion(SystemVersion* version) = 0;
  // True when the user may change what belongs to all users (the machine's hive, Program Files).
  virtual bool IsAdministrator() = 0;
  // The folder's program path in *path; with `create` the folder (and the folders above it) is made
  // when missing. False when the folder is not known, or `create` was asked and it could not be made.
  virtual bool GetSpecialFolder(SpecialFolder folder, bool create, std::string* path) = 0;
};

// The host's, defined in Source/Platform/OperatingSystem.
OperatingSystemPlatform& GetOperatingSystem();

}  // namespace Kestrune::OperatingSystem
