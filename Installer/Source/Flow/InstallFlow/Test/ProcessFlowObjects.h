// The flows' objects over the objects of the test process and the seams installed now, for tests that
// run the flows as the installer does (the code below the flows still reaches the process's objects).
#pragma once

#include "Installer/Source/Engine/Commit/ConflictManager.h"
#include "Installer/Source/Engine/InstallLog/InstallLog.h"
#include "Installer/Source/Engine/InstallerEngine/InstallerEngine.h"
#include "Installer/Source/Flow/InstallFlow/FileListLoad.h"
#include "Installer/Source/Flow/InstallFlow/FlowObjects.h"
#include "Installer/Source/Flow/InstallFlow/FlowSeams.h"
#include "Installer/Source/Flow/Startup/ProcessObjects.h"
#include "Installer/Source/Foundation/Conditions/Conditions.h"
#include "Installer/Source/Foundation/ProgressRangeStack/ProgressRangeStack.h"
#include "Installer/Source/Foundation/Symbols/SymbolTable.h"
#include "Installer/Source/Product/UsageReport/UsageReport.h"
#include "Installer/Source/State/InstallerState/InstallerState.h"

namespace Kestrune::Testing {

// A test that reads what the usage report sent hands in a report of its own: the process's remembers
// the runs that earlier tests of the program started.
inline Installer::FlowObjects ProcessFlowObjects(Installer::UsageReport& report = Installer::GetUsageReport()) {
  using namespace Installer;
  return {GetInstallerState(),
          GetInstallerEngine(),
          GetConflictManager(),
          MakeProcessObjects().flowContext,
          GetInstallLog(),
          GetProgressRangeStack(),
          GetSymbols(),
          GetInstallerProductData(),
          GetConditions(),
          report,
          GetFlowPages(),
          GetFlowSounds(),
          GetFlowFolderDialogs(),
          GetFlowLicenceDialog(),
          GetFlowDecisions(),
          MakeProcessObjects().processes,
          MakeProcessObjects().installerData};
}

}  // namespace Kestrune::Testing
