// The host's DrivesPlatform (System/Drives/Drives.h). Drive letters are those of the host file layer
// (HostPath.h): C: is the prefix's drive_c, Z: is '/', any other letter is in use when
// <prefix>/dosdevices/<letter>: names a folder (a link to a mounted disc, or a folder standing in for
// one). What the host cannot tell about a volume comes from <prefix>/dosdevices/<letter>:.volume
// ("name = value" lines, PrefixFiles.h; the letter in lower case):
//   type = cdrom       fixed, removable, cdrom, remote or ramdisk (default fixed)
//   label = GAME_DISC_1
// so a test plants a disc as a folder, a link to it and a volume file.
//
// Thread safety: every method may be called from any thread.
#pragma once

#include <string>

#include "Source/System/Drives/Drives.h"

namespace Kestrune::Platform {

class HostDrives : public Drives::DrivesPlatform {
 public:
  HostDrives() = default;
  HostDrives(const HostDrives&) = delete;
  HostDrives& operator=(const HostDrives&) = delete;

  Drives::DriveType GetDriveType(const char* root) override;
  bool GetVolumeLabel(const char* root, std::string* label) override;
};

}  // namespace Kestrune::Platform
