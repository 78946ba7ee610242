// The archive that a repack writes the files of an installation into. Only what the installer state
// needs of it is declared here: the state holds the current target and releases it when the archives of
// a phase are closed.
#pragma once

#include "Installer/Source/Status/InstallerStatus.h"

namespace Kestrune::Installer {

class RepackTarget {
 public:
  virtual ~RepackTarget() = default;

  // Finishes and releases the target archive; the status tells whether everything written reached it.
  virtual InstallerStatus ReleaseTarget() = 0;
};

}  // namespace Kestrune::Installer
