/*
 * Starts the licence page by passing the flow's objects to ShowEula and returning its status
 * unchanged.
 */
#include "Installer/Source/Pages/PageActions/internal/LicencePage.h"

#include "Installer/Source/Flow/InstallFlow/InstallCompletion.h"

namespace Kestrune::Installer {

InstallerStatus StartLicencePage(const FlowObjects& objects) { return ShowEula(objects, true); }

}  // namespace Kestrune::Installer
