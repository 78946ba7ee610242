/*
 * Answers what the program asks about the Windows machine it is to see: version, administrator
 * rights, user name and special folders. The first three load the machine settings afresh on each
 * call, so an edit of the file counts from the next call on, and fall back to built-in values or
 * to the host's effective user. Folder paths are Windows paths on drive C:, some of them built on
 * GetUserName, and are resolved to host paths only when the caller wants them made.
 * GetOperatingSystem hands out one shared object, which has no fields of its own.
 */
#include "Source/Platform/OperatingSystem/internal/HostOperatingSystem.h"

#include <pwd.h>
#include <unistd.h>

#include <charconv>
#include <string_view>

#include "Source/Platform/HostFile/HostPath.h"
#include "Source/Platform/PrefixFiles/PrefixFiles.h"
#include "Source/System/Debug/ErrorRecord.h"
#include "Source/System/NoDestructor/NoDestructor.h"
#include "Source/System/String/String.h"

namespace Kestrune::Platform {
namespace {

using OperatingSystem::SpecialFolder;
using OperatingSystem::SystemFamily;
using OperatingSystem::SystemVersion;

constexpr SystemVersion DefaultVersion{6, 1, 7601, 1, 0, SystemFamily::WindowsNT};

// Without a prefix the settings are empty, just as ReadSettingsFile returns them for a file it
// cannot read, so callers use their defaults in both cases.
Settings MachineSettings() {
  std::string path;
  if (!GetPrefixFilePath(MachineSettingsFile, &path)) return {};
  return ReadSettingsFile(path);
}

// The whole text has to be one non-negative decimal number: "7601" reads, while "7601a", "-1" and
// a value too large for 32 bits do not. The target may already be changed when this returns false,
// as with "-1", so callers parse into a copy they can drop.
bool ParseNumber(std::string_view text, std::int32_t* number) {
  if (text.empty()) return false;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), *number);
  return error == std::errc() && end == text.data() + text.size() && *number >= 0;
}

// "major" or "major.minor"; minor stays as it is when absent and `minorOptional`.
bool ParsePair(std::string_view text, std::int32_t* major, std::int32_t* minor, bool minorOptional) {
  // Splits at the first dot, so "6.1.2" leaves "1.2" for the minor number, which ParseNumber
  // refuses, as it does the empty half of "6.".
  std::size_t dot = text.find('.');
  if (dot == std::string_view::npos) {
    if (!minorOptional) return false;
    *minor = 0;
    return ParseNumber(text, major);
  }
  return ParseNumber(text.substr(0, dot), major) && ParseNumber(text.substr(dot + 1), minor);
}

// Reads the setting `name` with `parse` when it is set; false when it is set and does not parse.
template <typename Parse>
bool ReadFact(const Settings& settings, const char* name, Parse parse) {
  auto found = settings.find(name);
  return found == settings.end() || parse(found->second);
}

bool IsSafeUserName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find_first_of("/\\:") == std::string::npos;
}

}  // namespace

bool HostOperatingSystem::GetVersion(SystemVersion* version) {
  const Settings settings = MachineSettings();
  // The facts are read into a copy that starts with the defaults, and the caller's struct is
  // written only after all of them have parsed.
  SystemVersion read = DefaultVersion;
  bool parsed =
      ReadFact(settings, "windows_version",
               [&](const std::string& text) { return ParsePair(text, &read.major, &read.minor, false); }) &&
      ReadFact(settings, "windows_build", [&](const std::string& text) { return ParseNumber(text, &read.build); }) &&
      ReadFact(settings, "service_pack",
               [&](const std::string& text) {
                 return ParsePair(text, &read.servicePackMajor, &read.servicePackMinor, true);
               }) &&
      ReadFact(settings, "windows_family", [&](const std::string& text) {
        if (String::EqualsNoCase(text.c_str(), "nt")) {
          read.family = SystemFamily::WindowsNT;
        } else if (String::EqualsNoCase(text.c_str(), "9x")) {
          read.family = SystemFamily::Windows9x;
        } else {
          return false;
        }
        return true;
      });
  if (!parsed) {
    return Debug::Fail(Debug::ErrorInvalidParameter, Debug::FacilityFileSystem,
                       "HostOperatingSystem::GetVersion - a version fact of %s does not read",
                       MachineSettingsFile.data());
  }
  *version = read;
  return true;
}

bool HostOperatingSystem::IsAdministrator() {
  const Settings settings = MachineSettings();
  auto found = settings.find("administrator");
  // Once the setting exists it decides alone: a value other than "yes", in whatever case, means
  // false even for root.
  if (found != settings.end()) return String::EqualsNoCase(found->second.c_str(), "yes");
  return geteuid() == 0;
}

std::string HostOperatingSystem::GetUserName() {
  const Settings settings = MachineSettings();
  auto found = settings.find("user_name");
  if (found != settings.end() && IsSafeUserName(found->second)) return found->second;
  passwd entry;
  passwd* result = nullptr;
  char buffer[4096];
  // getpwuid_r also returns 0 when the user has no entry and then leaves result null, so both are
  // checked. The entry's strings lie in buffer, which is why the name is returned as a std::string
  // copy.
  if (getpwuid_r(geteuid(), &entry, buffer, sizeof buffer, &result) == 0 && result != nullptr &&
      IsSafeUserName(result->pw_name)) {
    return result->pw_name;
  }
  return "user";
}

bool HostOperatingSystem::GetSpecialFolder(SpecialFolder folder, bool create, std::string* path) {
  std::string found;
  // A new SpecialFolder value needs a case here, or found stays empty.
  switch (folder) {
    case SpecialFolder::Windows: found = "C:\\windows"; break;
    case SpecialFolder::ProgramFiles: found = "C:\\Program Files"; break;
    case SpecialFolder::CommonFiles: found = "C:\\Program Files\\Common Files"; break;
    case SpecialFolder::CommonAppData: found = "C:\\ProgramData"; break;
    case SpecialFolder::LocalAppData: found = "C:\\users\\" + GetUserName() + "\\AppData\\Local"; break;
    case SpecialFolder::Desktop: found = "C:\\users\\" + GetUserName() + "\\Desktop"; break;
    case SpecialFolder::CommonDesktop: found = "C:\\users\\Public\\Desktop"; break;
    case SpecialFolder::Programs:
      found = "C:\\users\\" + GetUserName() + "\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs";
      break;
    case SpecialFolder::CommonPrograms: found = "C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs"; break;
    case SpecialFolder::Documents: found = "C:\\users\\" + GetUserName() + "\\Documents"; break;
  }
  // MakeFolders also makes the missing parents. When this step fails, *path is not written.
  if (create) {
    HostFile::HostPath host;
    if (HostFile::ResolvePath(found.c_str(), &host) != HostFile::PathResult::Ok || !MakeFolders(host.text)) {
      return Debug::Fail(Debug::ErrorCannotMake, Debug::FacilityFileSystem,
                         "HostOperatingSystem::GetSpecialFolder - %s could not be made", found.c_str());
    }
  }
  *path = found;
  return true;
}

}  // namespace Kestrune::Platform

namespace Kestrune::OperatingSystem {

OperatingSystemPlatform& GetOperatingSystem() {
  // Built on the first call; C++ makes the initialisation of a local static safe when several
  // threads arrive at once.
  static NoDestructor<Platform::HostOperatingSystem> system;
  return *system;
}

}  // namespace Kestrune::OperatingSystem
