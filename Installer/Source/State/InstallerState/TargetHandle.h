// TargetHandle: what the installer state knows of the repack target it holds. The state only releases
// the target (at the end of a repack block or when every archive is closed) and hands it back to the
// repack code, which knows the target itself; so the state never depends on the targets.
#pragma once

#include "Installer/Source/Foundation/Status/InstallerStatus.h"

namespace Kestrune::Installer {

class RepackTarget;

class TargetHandle {
 public:
  virtual ~TargetHandle() = default;

  // Finishes the target and destroys it (the object is gone when this returns), also on failure.
  virtual InstallerStatus ReleaseTarget() = 0;
  // The target behind the handle.
  virtual RepackTarget* GetRepackTarget() = 0;
};

}  // namespace Kestrune::Installer
