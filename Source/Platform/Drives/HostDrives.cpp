/*
 * Reports the type and label of a drive from the folder behind its letter and a small settings
 * file beside it. Both queries take the same path: DriveLetter reduces the root to a lower-case
 * letter, VolumeExists checks that it leads to a folder, and then VolumeSettings supplies the
 * details. The volume file is consulted last, so it can describe a drive but not create one.
 * Nothing is cached between calls.
 */
#include "Source/Platform/Drives/internal/HostDrives.h"

#include <sys/stat.h>

#include "Source/Platform/HostFile/HostPath.h"
#include "Source/Platform/PrefixFiles/PrefixFiles.h"
#include "Source/System/Debug/ErrorRecord.h"
#include "Source/System/NoDestructor/NoDestructor.h"
#include "Source/System/String/PathText.h"
#include "Source/System/String/String.h"

namespace Kestrune::Platform {
namespace {

using Drives::DriveType;

// The lower-case letter of a drive root ("D:", "D:\", "d:/"), or 0.
char DriveLetter(const char* root) {
  if (root == nullptr) return 0;
  char letter = String::FoldCase(root[0]);
  // Each index is read after the character before it has proved not to be the terminator, so short
  // strings are not read past their end. "D:\Setup" passes here and fails on the next line, where
  // root[3] is 'S'.
  if (letter < 'a' || letter > 'z' || root[1] != ':') return 0;
  if (root[2] == '\0' || (File::IsSeparator(root[2]) && root[3] == '\0')) return letter;
  return 0;
}

bool VolumeExists(char letter) {
  const char root[] = {letter, ':', '\\', '\0'};
  HostFile::HostPath host;
  if (HostFile::TranslatePath(root, &host) != HostFile::PathResult::Ok) return false;
  struct stat status;
  // stat follows links, so a link to a folder counts as a volume, while a dangling link or a link
  // to a file does not.
  return stat(host.text, &status) == 0 && S_ISDIR(status.st_mode);
}

Settings VolumeSettings(char letter) {
  std::string path;
  // The letter must already be in lower case, as DriveLetter returns it, since host file names are
  // case-sensitive.
  if (!GetPrefixFilePath(std::string("dosdevices/") + letter + ":.volume", &path)) return {};
  return ReadSettingsFile(path);
}

DriveType TypeNamed(const std::string& name) {
  struct Entry {
    const char* name;
    DriveType type;
  };
  static constexpr Entry Types[] = {{"fixed", DriveType::Fixed},
                                    {"removable", DriveType::Removable},
                                    {"cdrom", DriveType::CdRom},
                                    {"remote", DriveType::Remote},
                                    {"ramdisk", DriveType::RamDisk}};
  for (const Entry& entry : Types) {
    if (String::EqualsNoCase(name.c_str(), entry.name)) return entry.type;
  }
  // A word outside the table, such as "floppy", gives Unknown; an absent setting does not come
  // here, as GetDriveType answers Fixed for it.
  return DriveType::Unknown;
}

}  // namespace

DriveType HostDrives::GetDriveType(const char* root) {
  char letter = DriveLetter(root);
  if (letter == 0 || !VolumeExists(letter)) return DriveType::NoRootFolder;
  const Settings settings = VolumeSettings(letter);
  auto type = settings.find("type");
  return type == settings.end() ? DriveType::Fixed : TypeNamed(type->second);
}

bool HostDrives::GetVolumeLabel(const char* root, std::string* label) {
  char letter = DriveLetter(root);
  if (letter == 0) {
    // A null root is replaced in the message because passing null for %s is undefined.
    return Debug::Fail(Debug::ErrorInvalidParameter, Debug::FacilityFileSystem, "GetVolumeLabel - %s is no drive root",
                       root != nullptr ? root : "(null)");
  }
  if (!VolumeExists(letter)) {
    // Here root cannot be null: DriveLetter has already accepted it.
    return Debug::Fail(Debug::ErrorPathNotFound, Debug::FacilityFileSystem, "GetVolumeLabel - no volume at %s", root);
  }
  const Settings settings = VolumeSettings(letter);
  // A volume without a label is a success with an empty string. The output is assigned after both
  // checks, so a failure leaves the caller's text alone.
  auto found = settings.find("label");
  *label = found == settings.end() ? std::string() : found->second;
  return true;
}

}  // namespace Kestrune::Platform

namespace Kestrune::Drives {

DrivesPlatform& GetDrives() {
  // Initialised at the first call, once, even when several threads arrive together.
  static NoDestructor<Platform::HostDrives> drives;
  return *drives;
}

}  // namespace Kestrune::Drives
