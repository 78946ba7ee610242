#include "Installer/Source/Pages/PageActions/internal/LicencePage.h"

#include "Installer/Source/Flow/InstallFlow/InstallCompletion.h"

namespace Kestrune::Installer {

InstallerStatus StartLicencePage() { return ShowEula(true); }

}  // namespace Kestrune::Installer
