// The drives of the machine: which letters name a volume, what kind of drive holds it and its label.
// Installation discs are found by these (a CD-ROM drive whose volume has the disc's label). The host's
// implementation lives in Source/Platform/Drives.
//
// Thread safety: every method may be called from any thread.
#pragma once

#include <cstdint>
#include <string>

namespace Kestrune::Drives {

// Numbered as Windows numbers drive types.
enum class DriveType : std::uint32_t {
  Unknown = 0,
  NoRootFolder = 1,  // no volume has that root: the letter is not in use, or the text names no drive root
  Removable = 2,
  Fixed = 3,
  Remote = 4,
  CdRom = 5,
  RamDisk = 6,
};

class DrivesPlatform {
 public:
  virtual ~DrivesPlatform() = default;

  // The type of the drive whose root is `root`: a letter and ':', optionally followed by one separator
  // ("D:\", "d:", "D:/").
  virtual DriveType GetDriveType(const char* root) = 0;
  // The label of the volume at `root` (as GetDriveType reads it), empty when it has none. False, with
  // last error ErrorPathNotFound, when no volume has that root; ErrorInvalidParameter when `root` is
  // no drive root.
  virtual bool GetVolumeLabel(const char* root, std::string* label) = 0;
};

// The host's, defined in Source/Platform/Drives.
DrivesPlatform& GetDrives();

}  // namespace Kestrune::Drives
