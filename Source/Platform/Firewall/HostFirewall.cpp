/*
 * Keeps a firewall's list of authorised programs in a record file, with the firewall's state taken
 * from the machine settings. Changes go through RequireChangeable first, which turns away unusable
 * paths and a firewall that is off or missing, and then edit the records inside a callback given
 * to ChangeRecordFile. Lookups skip that gate, so the list can be read whatever the state.
 * Programs are matched by path without regard to case, and both lookups and edits use FindEntry
 * for it.
 */
#include "Source/Platform/Firewall/internal/HostFirewall.h"

#include <algorithm>
#include <string>
#include <vector>

#include "Source/Platform/PrefixFiles/PrefixFiles.h"
#include "Source/Platform/PrefixRecords/PrefixRecords.h"
#include "Source/System/Debug/ErrorRecord.h"
#include "Source/System/NoDestructor/NoDestructor.h"
#include "Source/System/String/String.h"

namespace Kestrune::Platform {
namespace {

using Firewall::FirewallState;

// The order is the column order of the record file, so moving a name changes how existing files
// are read. FieldCount stays last, as it gives the number of columns, 3.
enum Field { FieldPath, FieldName, FieldEnabled, FieldCount };
// Compared exactly, unlike the path: an entry whose third field is "Enabled" or "disabled" reads
// as not enabled.
constexpr char Enabled[] = "enabled";

bool IsEntryOf(const Record& record, const char* imagePath) {
  // The size is tested first so that the fields can be indexed. A record with another number of
  // fields matches no program, so it is neither found, enabled nor removed.
  return record.size() == FieldCount && String::EqualsNoCase(record[FieldPath].c_str(), imagePath);
}

// Gives the first match or end(). The iterator points into the caller's vector and must not be
// used after an insertion or removal there.
std::vector<Record>::iterator FindEntry(std::vector<Record>& records, const char* imagePath) {
  return std::find_if(records.begin(), records.end(),
                      [imagePath](const Record& record) { return IsEntryOf(record, imagePath); });
}

bool RequireChangeable(const char* what, const char* imagePath, FirewallState state) {
  // The path is judged before the state, so a bad path gives ErrorInvalidParameter even when the
  // firewall is off. A path that cannot be a record field would not survive as one column of the
  // file.
  if (imagePath == nullptr || imagePath[0] == '\0' || !IsRecordField(imagePath)) {
    return Debug::Fail(Debug::ErrorInvalidParameter, Debug::FacilityFileSystem, "%s - no usable program path", what);
  }
  switch (state) {
    case FirewallState::Missing:
      return Debug::Fail(Debug::ErrorNotFound, Debug::FacilityFileSystem, "%s - the machine has no firewall", what);
    case FirewallState::Off:
      return Debug::Fail(Debug::ErrorFailed, Debug::FacilityFileSystem, "%s - the firewall is switched off", what);
    case FirewallState::On: break;
  }
  return true;
}

}  // namespace

FirewallState HostFirewall::GetState() {
  std::string path;
  // No usable settings path means no firewall at all, whereas a file without the setting means one
  // that is on.
  if (!GetPrefixFilePath(MachineSettingsFile, &path)) return FirewallState::Missing;
  const Settings settings = ReadSettingsFile(path);
  const auto found = settings.find("firewall");
  if (found == settings.end()) return FirewallState::On;
  if (String::EqualsNoCase(found->second.c_str(), "off")) return FirewallState::Off;
  if (String::EqualsNoCase(found->second.c_str(), "missing")) return FirewallState::Missing;
  // Words other than "off" and "missing" count as on, so a misspelt value leaves the firewall on.
  return FirewallState::On;
}

bool HostFirewall::FindApplication(const char* imagePath, Firewall::AuthorizedApplication* found) {
  std::vector<Record> records;
  if (imagePath == nullptr || !ReadRecordFile(FirewallApplicationsFile, &records)) return false;
  const auto entry = FindEntry(records, imagePath);
  // Not being listed is an ordinary answer: false, with no error recorded here and the output
  // untouched.
  if (entry == records.end()) return false;
  *found = Firewall::AuthorizedApplication{(*entry)[FieldPath], (*entry)[FieldName], (*entry)[FieldEnabled] == Enabled};
  return true;
}

bool HostFirewall::AuthorizeApplication(const char* imagePath, const char* name) {
  if (!RequireChangeable("AuthorizeApplication", imagePath, GetState())) return false;
  // The name is checked even when the program is already listed, although the entry then keeps its
  // old name.
  if (name == nullptr || !IsRecordField(name)) {
    return Debug::Fail(Debug::ErrorInvalidParameter, Debug::FacilityFileSystem,
                       "AuthorizeApplication - no usable name");
  }
  return ChangeRecordFile(FirewallApplicationsFile, [imagePath, name](std::vector<Record>& records) {
    const auto entry = FindEntry(records, imagePath);
    // Authorising twice does not add a second entry. The listed one keeps its path spelling and
    // name, and just its third field changes: "Old, disabled" authorised as "New" becomes "Old,
    // enabled".
    if (entry != records.end()) {
      (*entry)[FieldEnabled] = Enabled;
    } else {
      // The values must follow the order of Field.
      records.push_back({imagePath, name, Enabled});
    }
    return true;
  });
}

bool HostFirewall::RemoveApplication(const char* imagePath) {
  if (!RequireChangeable("RemoveApplication", imagePath, GetState())) return false;
  return ChangeRecordFile(FirewallApplicationsFile, [imagePath](std::vector<Record>& records) {
    const auto entry = FindEntry(records, imagePath);
    // Removing a program that is not listed is a failure, unlike authorising one that is already
    // there.
    if (entry == records.end()) {
      return Debug::Fail(Debug::ErrorNotFound, Debug::FacilityFileSystem, "RemoveApplication - %s is not listed",
                         imagePath);
    }
    records.erase(entry);
    return true;
  });
}

}  // namespace Kestrune::Platform

namespace Kestrune::Firewall {

FirewallPlatform& GetFirewall() {
  static NoDestructor<Platform::HostFirewall> firewall;
  return *firewall;
}

}  // namespace Kestrune::Firewall
