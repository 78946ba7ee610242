// The flows' objects of a test's own: fresh tables, conditions and installer state (OwnOperationObjects),
// an engine, conflict manager, installation log, progress ranges, usage report and installer data, and the
// operations' context over them, with the system services and the main window of the process. The seams
// are the flows' do-nothing defaults until a case points one at its own. A case that needs a fresh run
// makes a fresh set. Test code only.
#pragma once

#include "Installer/Source/Engine/Commit/ConflictManager.h"
#include "Installer/Source/Engine/FileList/InstallContext/InstallStateContext.h"
#include "Installer/Source/Engine/FileList/Operations/Test/OperationTestSupport.h"
#include "Installer/Source/Engine/InstallLog/InstallLog.h"
#include "Installer/Source/Engine/InstallerData/InstallerDataFiles.h"
#include "Installer/Source/Engine/InstallerEngine/InstallerEngine.h"
#include "Installer/Source/Engine/Repack/Target/RepackObjects.h"
#include "Installer/Source/Flow/InstallFlow/FlowObjects.h"
#include "Installer/Source/Flow/InstallFlow/FlowSeams.h"
#include "Installer/Source/Foundation/ProgressRangeStack/ProgressRangeStack.h"
#include "Installer/Source/Product/UsageReport/UsageReport.h"
#include "Installer/Source/Window/MainWindow/InstallerWindow.h"
#include "Source/System/Process/ProcessPlatform.h"

namespace Kestrune::Testing {

struct OwnFlowObjects {
  // What the flows are handed: these objects and the seams pointed at now.
  Installer::FlowObjects Flow() {
    return {own.state,
            engine,
            conflicts,
            flowContext,
            log,
            progress,
            own.symbols,
            own.productData,
            own.conditions,
            report,
            *pages,
            *sounds,
            *folderDialogs,
            *licenceDialog,
            *decisions,
            operations.processes,
            installerData,
            Installer::GetInstallerWindow()};
  }

  Installer::OperationTesting::OwnOperationObjects own;
  Installer::InstallerEngine engine{own.state, Process::GetHostProcessPlatform()};
  Installer::ConflictManager conflicts{own.productData};
  Installer::InstallerData installerData{own.productData, own.productDefs, own.symbols, own.state.Counters()};
  Installer::InstallLog log{own.productData, own.installerLocalization, installerData};
  Installer::ProgressRangeStack progress;
  Installer::UsageReport report;
  const Installer::OperationObjects operations = own.Objects();
  const Installer::RepackObjects repack{own.state, engine,         log,         own.productData,
                                        conflicts, own.conditions, own.symbols, own.installerLocalization};
  Installer::InstallStateContext flowContext{operations, progress, log, conflicts, engine, repack};

 private:
  Installer::LocatedPages noPages{installerData};
  Installer::FlowSounds noSounds;
  Installer::FlowFolderDialogs noFolderDialogs;
  Installer::FlowLicenceDialog noLicenceDialog;
  Installer::FlowDecisions defaultDecisions;

 public:
  // Each must outlive the flows it is handed to.
  Installer::FlowPages* pages = &noPages;
  Installer::FlowSounds* sounds = &noSounds;
  Installer::FlowFolderDialogs* folderDialogs = &noFolderDialogs;
  Installer::FlowLicenceDialog* licenceDialog = &noLicenceDialog;
  Installer::FlowDecisions* decisions = &defaultDecisions;
};

}  // namespace Kestrune::Testing
