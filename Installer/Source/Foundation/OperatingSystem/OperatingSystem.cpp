#include "Installer/Source/Foundation/OperatingSystem/OperatingSystem.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <array>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "Installer/Source/Foundation/Symbols/SymbolTable.h"
#include "Source/System/Drives/Drives.h"
#include "Source/System/File/File.h"
#include "Source/System/OperatingSystem/OperatingSystem.h"
#include "Source/System/String/PathText.h"
#include "Source/System/String/String.h"
#include "Source/System/SystemChanges/SystemChanges.h"
#include "Source/System/Debug/ErrorRecord.h"

namespace Kestrune::Installer {
namespace {

using Kestrune::OperatingSystem::GetOperatingSystem;
using Kestrune::OperatingSystem::SpecialFolder;

constexpr char RequirementPattern[] =
    "^(\\d+)(?:,(\\d+))?(?:,(\\d+))?(?:,(\\d+))?(?:-SP(\\d+)(?:,(\\d+))?)?(?:\\s+.*)?$";
constexpr std::string_view ProgramFilesName = "Program Files";

OSVersion RunningVersion(OperatingSystem::OperatingSystemPlatform& system) {
  OSVersion version;
  version.Query(system);
  return version;
}

// The compiled requirement pattern, made once and freed at exit.
class CompiledPattern {
 public:
  CompiledPattern() {
    int error = 0;
    PCRE2_SIZE offset = 0;
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(RequirementPattern), PCRE2_ZERO_TERMINATED, 0, &error, &offset,
                          nullptr);
  }
  ~CompiledPattern() { pcre2_code_free(code_); }
  CompiledPattern(const CompiledPattern&) = delete;
  CompiledPattern& operator=(const CompiledPattern&) = delete;

  // The requirement one piece states; false when the piece does not match.
  bool Match(std::string_view piece, OSVersion* record) const {
    if (code_ == nullptr) return false;
    pcre2_match_data* match = pcre2_match_data_create_from_pattern(code_, nullptr);
    if (match == nullptr) return false;
    int groups = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(piece.data()), piece.size(), 0, 0, match, nullptr);
    if (groups > 0) {
      const PCRE2_SIZE* offsets = pcre2_get_ovector_pointer(match);
      std::int32_t* fields[] = {
          &record->major,           &record->minor, &record->third, &record->build, &record->servicePackMajor,
          &record->servicePackMinor};
      *record = OSVersion{};
      for (int group = 1; group < groups && group <= 6; ++group) {
        if (offsets[2 * group] == PCRE2_UNSET) continue;
        std::string digits(piece.substr(offsets[2 * group], offsets[2 * group + 1] - offsets[2 * group]));
        *fields[group - 1] = std::atoi(digits.c_str());
      }
    }
    pcre2_match_data_free(match);
    return groups > 0;
  }

 private:
  pcre2_code* code_ = nullptr;
};

const CompiledPattern& Pattern() {
  static const CompiledPattern pattern;
  return pattern;
}

std::string FolderWithSeparator(std::string folder) { return folder.ends_with('\\') ? folder : folder + "\\"; }

bool MeetsRequirementOf(OperatingSystem::OperatingSystemPlatform& system, const InstallerProductData& product,
                        const char* productValue) {
  OSVersion required;
  FindOSRequirement(system, product.Expand(productValue).c_str(), &required);
  return RunningVersion(system).Compare(required) >= 0;
}

}  // namespace

void OSVersion::Query(OperatingSystem::OperatingSystemPlatform& system) {
  Kestrune::OperatingSystem::SystemVersion version;
  if (!system.GetVersion(&version)) {
    *this = OSVersion{};
    return;
  }
  *this = OSVersion{version.major,
                    version.minor,
                    0,
                    version.build,
                    version.servicePackMajor,
                    version.servicePackMinor,
                    static_cast<std::int32_t>(version.family)};
}

int OSVersion::Compare(const OSVersion& other) const {
  const std::array<std::int32_t, 6> mine = {major, minor, third, servicePackMajor, servicePackMinor, build};
  const std::array<std::int32_t, 6> theirs = {
      other.major, other.minor, other.third, other.servicePackMajor, other.servicePackMinor, other.build};
  return mine < theirs ? -1 : (mine == theirs ? 0 : 1);
}

std::string GetOSDisplayName(const OSVersion& version) {
  const std::string numbers = std::to_string(version.major) + "." + std::to_string(version.minor);
  std::string name = "Windows " + numbers;
  if (version.major < 5) {
    name = "Windows NT " + numbers;
  } else if (version.major == 5 && version.minor == 0) {
    name = "Windows 2000";
  } else if (version.major == 5 && (version.minor == 1 || version.minor == 2)) {
    name = "Windows XP";
  } else if (version.major == 6 && version.minor == 0) {
    name = "Windows Vista";
  } else if (version.major == 6 && version.minor == 1) {
    name = "Windows 7";
  }
  if (version.servicePackMajor > 0) {
    name += " Service Pack " + std::to_string(version.servicePackMajor);
    if (version.servicePackMinor > 0) name += "." + std::to_string(version.servicePackMinor);
  }
  return name;
}

bool FindOSRequirement(OperatingSystem::OperatingSystemPlatform& system, const char* requirements, OSVersion* out) {
  const OSVersion running = RunningVersion(system);
  OSVersion best;
  best.major = 99;
  best.minor = 99;
  bool found = false;
  std::string_view rest = requirements != nullptr ? requirements : "";
  for (bool last = false; !last;) {
    std::size_t colon = rest.find(':');
    last = colon == std::string_view::npos;
    std::string_view piece = rest.substr(0, colon);
    rest.remove_prefix(last ? rest.size() : colon + 1);
    OSVersion record;
    if (!Pattern().Match(piece, &record)) continue;
    found = true;
    if (record.major == running.major && record.minor == running.minor) {
      *out = record;
      return true;
    }
    if (best.Compare(record) > 0) best = record;
  }
  *out = best;
  return found;
}

bool IsSupportedOS(OperatingSystem::OperatingSystemPlatform& system, const InstallerProductData& product) {
  return IsWindowsNT(system) && MeetsRequirementOf(system, product, "{WinNT_SupportedOS}");
}

bool IsRecommendedOS(OperatingSystem::OperatingSystemPlatform& system, const InstallerProductData& product) {
  if (!IsWindowsNT(system)) return false;
  return !product.Has("WinNT_RecommendedOS") || MeetsRequirementOf(system, product, "{WinNT_RecommendedOS}");
}

bool IsWindowsNT(OperatingSystem::OperatingSystemPlatform& system) {
  return RunningVersion(system).kind == OSKindWindowsNT;
}
bool IsWindows2000OrLater(OperatingSystem::OperatingSystemPlatform& system) { return RunningVersion(system).major > 4; }
bool IsVistaOrLater(OperatingSystem::OperatingSystemPlatform& system) { return RunningVersion(system).major > 5; }

bool IsUserAdmin(OperatingSystem::OperatingSystemPlatform& system) {
  return !IsWindowsNT(system) || system.IsAdministrator();
}

std::string GetWindowsFolder(OperatingSystem::OperatingSystemPlatform& system) {
  std::string folder;
  if (!system.GetSpecialFolder(SpecialFolder::Windows, false, &folder)) folder = "C:\\windows";
  return FolderWithSeparator(folder);
}

namespace {
// The folders GetLockFolder made, outermost first.
std::vector<std::string> lockFoldersMade;
}  // namespace

std::string GetLockFolder(OperatingSystem::OperatingSystemPlatform& system) {
  const std::string windows = GetWindowsFolder(system);
  const std::string folder = windows + "Temp\\";
  for (const std::string& level : {windows, folder}) {
    if (File::IsDirectory(level.c_str())) continue;
    if (!File::CreateDirectoryUnsecured(level.c_str(), true) && !File::IsDirectory(level.c_str())) return {};
    lockFoldersMade.push_back(level);
  }
  return folder;
}

void RemoveLockFoldersThisRunMade() {
  // Another run's lock file keeps its folder: only an empty folder goes.
  for (auto level = lockFoldersMade.rbegin(); level != lockFoldersMade.rend(); ++level)
    Kestrune::Debug::IgnoreFailure(File::RemoveDirectory(level->c_str()), "only an empty folder goes");
  lockFoldersMade.clear();
}

std::string GetProgramFilesFolder() {
  const std::string fallback = "C:\\Program Files\\";
  OperatingSystem::OperatingSystemPlatform& system = GetOperatingSystem();
  if (IsWindowsNT(system)) {
    std::string folder;
    if (!system.GetSpecialFolder(SpecialFolder::ProgramFiles, true, &folder)) return fallback;
    return FolderWithSeparator(folder);
  }
  for (char letter = 'C'; letter <= 'Z'; ++letter) {
    std::string candidate = fallback;
    candidate[0] = letter;
    if (File::IsDirectory(candidate.c_str())) return candidate;
  }
  return fallback;
}

std::string GetCommonFilesFolder() {
  std::string folder;
  if (GetOperatingSystem().GetSpecialFolder(SpecialFolder::CommonFiles, false, &folder)) {
    return FolderWithSeparator(folder);
  }
  return GetProgramFilesFolder() + "Common Files\\";
}

std::string GetVirtualStorePath(OperatingSystem::OperatingSystemPlatform& system, const std::string& path) {
  if (RunningVersion(system).major <= 5) return {};
  std::size_t programFiles = path.find(ProgramFilesName);
  if (programFiles == std::string::npos) return {};
  std::string localData;
  if (!system.GetSpecialFolder(SpecialFolder::LocalAppData, true, &localData)) return {};
  return localData + "\\VirtualStore\\" + path.substr(programFiles);
}

bool IsOnRemovableDrive(Drives::DrivesPlatform& drives, const char* path) {
  if (path == nullptr || path[0] == '\0' || path[1] != ':' || !File::IsSeparator(path[2])) return false;
  const char root[] = {path[0], ':', '\\', '\0'};
  Drives::DriveType type = drives.GetDriveType(root);
  return type == Drives::DriveType::CdRom || type == Drives::DriveType::Removable;
}

bool AddWinInitRename(SystemChanges::SystemChangesPlatform& changes, const char* destination, const char* source) {
  const bool deletes = destination == nullptr || String::EqualsNoCase(destination, "NUL");
  return changes.ScheduleAtRestart(source, deletes ? nullptr : destination);
}

bool UpdateDefenderProtection(SystemChanges::SystemChangesPlatform& changes, bool restoring) {
  using SystemChanges::DefenderState;
  const DefenderState wanted = restoring ? DefenderState::Off : DefenderState::On;
  return changes.GetDefenderProtection() == wanted && changes.EnableDefenderProtection();
}

}  // namespace Kestrune::Installer
