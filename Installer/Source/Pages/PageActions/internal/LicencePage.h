// The licence page as the page actions start it. Apart because the flow's name for it is also the name
// of a widget type, and one file cannot see both.
#pragma once

#include "Installer/Source/Flow/InstallFlow/FlowObjects.h"
#include "Installer/Source/Foundation/Status/InstallerStatus.h"

namespace Kestrune::Installer {

// Shows the licence page; its answer ends the page's busy period. An error when it cannot be shown.
InstallerStatus StartLicencePage(const FlowObjects& objects);

}  // namespace Kestrune::Installer
