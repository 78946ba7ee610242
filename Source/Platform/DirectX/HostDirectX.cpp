/*
 * Answers questions about DirectX from text settings and stands in for its setup program. The
 * public methods look their setting up anew through MachineSetting, so an edit to the settings
 * file shows at the next call and no state is kept in the object. The version and licence queries
 * just read; RunSetup also appends a line to the log of system changes, and its result depends on
 * that line being written. GetDirectX hands out the one shared instance.
 */
#include "Source/Platform/DirectX/internal/HostDirectX.h"

#include <cstdio>
#include <string>

#include "Source/Platform/PrefixFiles/PrefixFiles.h"
#include "Source/Platform/PrefixRecords/PrefixRecords.h"
#include "Source/Platform/SystemChanges/HostSystemChanges.h"
#include "Source/System/Debug/ErrorRecord.h"
#include "Source/System/NoDestructor/NoDestructor.h"
#include "Source/System/String/String.h"

namespace Kestrune::Platform {
namespace {

using DirectX::SetupResult;

constexpr DirectX::DirectXVersion DirectX9c{0x00040009, 0x00000904};

// The machine's setting of that name; empty when it has none.
std::string MachineSetting(const char* name) {
  std::string path;
  // Without a path the result is the same empty string as for an absent setting, so callers fall
  // back to their defaults.
  if (!GetPrefixFilePath(MachineSettingsFile, &path)) return {};
  const Settings settings = ReadSettingsFile(path);
  const auto found = settings.find(name);
  return found != settings.end() ? found->second : std::string();
}

bool ReadVersion(const std::string& text, DirectX::DirectXVersion* version) {
  unsigned int major = 0, revision = 0;
  char end = 0;
  // The trailing %c catches leftovers: "40009,904" converts two fields and passes, "40009,904 and
  // more" converts three and "9.0c" just one, so both are refused. The output is written after
  // this check, so a refused text leaves it as it was.
  if (std::sscanf(text.c_str(), "%x,%x%c", &major, &revision, &end) != 2) return false;
  *version = DirectX::DirectXVersion{major, revision};
  return true;
}

// Failed shares the final return, so a value outside the enumeration is also logged as "failed".
const char* ResultWord(SetupResult result) {
  switch (result) {
    case SetupResult::Installed: return "installed";
    case SetupResult::InstalledRestartNeeded: return "restart";
    case SetupResult::Failed: break;
  }
  return "failed";
}

}  // namespace

bool HostDirectX::GetInstalledVersion(const char*, DirectX::DirectXVersion* installed) {
  const std::string setting = MachineSetting("directx_version");
  // A setting present with an empty value counts as absent here and gives the default version, not
  // an error.
  if (setting.empty()) {
    *installed = DirectX9c;
    return true;
  }
  return ReadVersion(setting, installed) ||
         Debug::Fail(Debug::ErrorInvalidParameter, Debug::FacilityFileSystem,
                     "GetInstalledVersion - directx_version \"%s\" is not <version>,<revision>", setting.c_str());
}

bool HostDirectX::ShowLicence(const char*) {
  return !String::EqualsNoCase(MachineSetting("directx_licence").c_str(), "declined");
}

SetupResult HostDirectX::RunSetup(const char* directXFolder) {
  // The folder becomes one field of a tab-separated line, so it is checked before anything is read
  // or logged; a refused call leaves no line.
  if (directXFolder == nullptr || directXFolder[0] == '\0' || !IsRecordField(directXFolder)) {
    Debug::Fail(Debug::ErrorInvalidParameter, Debug::FacilityFileSystem, "RunSetup - no usable DirectX folder");
    return SetupResult::Failed;
  }
  const std::string setting = MachineSetting("directx_setup");
  SetupResult result = SetupResult::Installed;
  if (String::EqualsNoCase(setting.c_str(), "restart")) result = SetupResult::InstalledRestartNeeded;
  if (String::EqualsNoCase(setting.c_str(), "failed")) result = SetupResult::Failed;
  std::string log;
  // A "failed" or "restart" outcome is logged just like a successful one.
  if (!GetPrefixFilePath(SystemChangesLogFile, &log) ||
      !AppendLine(log, std::string("directx-setup\t") + directXFolder + "\t" + ResultWord(result))) {
    return SetupResult::Failed;  // a setup that leaves no trace did not happen
  }
  return result;
}

}  // namespace Kestrune::Platform

namespace Kestrune::DirectX {

DirectXPlatform& GetDirectX() {
  static NoDestructor<Platform::HostDirectX> directX;
  return *directX;
}

}  // namespace Kestrune::DirectX
