// What the engine's resets empty, over the objects of the test process, for tests whose other code
// reads those objects too.
#pragma once

#include "Installer/Source/Engine/Commit/ConflictManager.h"
#include "Installer/Source/Engine/InstallLog/InstallLog.h"
#include "Installer/Source/Engine/InstallerEngine/InstallerEngine.h"
#include "Installer/Source/Foundation/Conditions/Conditions.h"
#include "Installer/Source/Foundation/ProgressRangeStack/ProgressRangeStack.h"

namespace Kestrune::Testing {

inline Installer::EngineResets ProcessEngineResets() {
  using namespace Installer;
  return {GetConditions(), GetProgressRangeStack(), GetConflictManager(), GetInstallLog()};
}

}  // namespace Kestrune::Testing
