// The host's OperatingSystemPlatform (System/OperatingSystem/OperatingSystem.h): the stand-in machine's
// facts come from <prefix>/machine.ini ("name = value" lines, PrefixFiles.h), each with a default:
//   windows_version = 6.1      major.minor                              (default 6.1, Windows 7)
//   windows_build = 7601                                                (default 7601)
//   service_pack = 1           major or major.minor                     (default 1)
//   windows_family = nt        nt or 9x                                 (default nt)
//   administrator = yes        yes or no                                (default: the effective user is root)
//   user_name = player         the user's folder under C:\users         (default: the login name)
// A fact that is set but does not read as its kind makes GetVersion fail. Special folders are folders
// of drive C: (the prefix's drive_c): C:\windows, C:\Program Files, C:\Program Files\Common Files,
// C:\ProgramData and C:\users\<user_name>\AppData\Local.
//
// Thread safety: every method may be called from any thread; the settings are read on every call.
#pragma once

#include <string>

#include "Source/System/OperatingSystem/OperatingSystem.h"

namespace Kestrune::Platform {

class HostOperatingSystem : public OperatingSystem::OperatingSystemPlatform {
 public:
  HostOperatingSystem() = default;
  HostOperatingSystem(const HostOperatingSystem&) = delete;
  HostOperatingSystem& operator=(const HostOperatingSystem&) = delete;

  bool GetVersion(OperatingSystem::SystemVersion* version) override;
  bool IsAdministrator() override;
  bool GetSpecialFolder(OperatingSystem::SpecialFolder folder, bool create, std::string* path) override;

  // The user_name setting, else the login name of the effective user, else "user"; never a name that
  // holds a separator.
  static std::string GetUserName();
};

}  // namespace Kestrune::Platform
