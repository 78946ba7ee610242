/*
 * Answers requests for system changes by keeping records in the prefix instead of acting on the
 * system. Each change request hands its fields to Record, which joins them with tabs and appends
 * one line to the log. The Defender state lives in the machine settings file, which is read again
 * on each query.
 */
#include "Source/Platform/SystemChanges/HostSystemChanges.h"

#include <sys/stat.h>

#include <cstring>
#include <initializer_list>
#include <string>

#include "Source/Platform/HostFile/HostPath.h"
#include "Source/Platform/PrefixFiles/PrefixFiles.h"
#include "Source/System/Debug/ErrorRecord.h"
#include "Source/System/NoDestructor/NoDestructor.h"
#include "Source/System/String/String.h"

namespace Kestrune::Platform {
namespace {

using SystemChanges::DefenderState;

constexpr char DefenderSetting[] = "defender_protection";

// Appends the fields as one line of the log. Fields that would break the line are refused.
bool Record(std::initializer_list<const char*> fields) {
  std::string line;
  for (const char* field : fields) {
    // The check runs before anything is written, so a refused request leaves no partial line.
    // ScheduleAtRestart relies on it to refuse a null source.
    if (field == nullptr || field[0] == '\0' || std::strpbrk(field, "\t\r\n") != nullptr) {
      return Debug::Fail(Debug::ErrorInvalidParameter, Debug::FacilityFileSystem,
                         "SystemChanges - an empty field, or one holding a tab or line end");
    }
    // Testing for an empty line puts a tab between fields and none in front, which works because
    // empty fields were refused above.
    if (!line.empty()) line.push_back('\t');
    line += field;
  }
  std::string path;
  return GetPrefixFilePath(SystemChangesLogFile, &path) && AppendLine(path, line);
}

bool MachineSettingsPath(std::string* path) { return GetPrefixFilePath(MachineSettingsFile, path); }

}  // namespace

bool HostSystemChanges::GrantUsersFullControl(const char* path) {
  HostFile::HostPath host;
  struct stat status;
  // lstat doesn't follow a link at the end of the path, so a dangling link counts as existing.
  if (path == nullptr || HostFile::ResolvePath(path, &host) != HostFile::PathResult::Ok ||
      lstat(host.text, &status) != 0) {
    return Debug::Fail(Debug::ErrorNotFound, Debug::FacilityFileSystem, "GrantUsersFullControl - %s does not exist",
                       path != nullptr ? path : "(null)");
  }
  return Record({"grant-users-full-control", path});
}

DefenderState HostSystemChanges::GetDefenderProtection() {
  std::string path;
  if (!MachineSettingsPath(&path)) return DefenderState::Missing;
  const Settings settings = ReadSettingsFile(path);
  auto found = settings.find(DefenderSetting);
  if (found == settings.end()) return DefenderState::Missing;
  // "ON" counts as On; any other value, such as "yes", as Off.
  return String::EqualsNoCase(found->second.c_str(), "on") ? DefenderState::On : DefenderState::Off;
}

bool HostSystemChanges::EnableDefenderProtection() {
  if (GetDefenderProtection() == DefenderState::Missing) {
    return Debug::Fail(Debug::ErrorNotFound, Debug::FacilityFileSystem, "EnableDefenderProtection - no Defender");
  }
  std::string path;
  // The order matters: the line is recorded only once the setting has been written.
  return MachineSettingsPath(&path) && WriteSetting(path, DefenderSetting, "on") &&
         Record({"defender-real-time-protection", "on"});
}

bool HostSystemChanges::ScheduleAtRestart(const char* source, const char* destination) {
  // Only null means delete; an empty destination goes on to Record and is refused.
  if (destination == nullptr) return Record({"delete-at-restart", source});
  return Record({"rename-at-restart", source, destination});
}

// The stand-in machine never restarts: the request is recorded.
bool HostSystemChanges::RequestRestart() { return Record({"restart"}); }

}  // namespace Kestrune::Platform

namespace Kestrune::SystemChanges {

SystemChangesPlatform& GetSystemChanges() {
  static NoDestructor<Platform::HostSystemChanges> changes;
  return *changes;
}

}  // namespace Kestrune::SystemChanges
