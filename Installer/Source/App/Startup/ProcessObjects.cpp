/*
 * Settles the order in which the process-wide objects are first used, in one pass at start-up, so
 * that it does not depend on which caller happens to need one first. C++ destroys function-local
 * statics in the reverse order of their construction, so for objects kept that way the order of
 * calls here also decides the order of release at exit.
 */
#include "Installer/Source/App/Startup/ProcessObjects.h"

#include "Installer/Source/App/Conditions.h"
#include "Installer/Source/App/InstallLog/InstallLog.h"
#include "Installer/Source/App/ProgressRangeStack.h"
#include "Installer/Source/App/State/InstallerState.h"
#include "Installer/Source/FileList/Conflicts/ConflictManager.h"
#include "Installer/Source/FrontEnd/Engine/InstallerEngine.h"
#include "Installer/Source/Symbols/SymbolTable.h"
#include "Installer/Source/Win32/MainWindow/InstallerWindow.h"
#include "Source/System/File/FileSystemLayer.h"
#include "Source/System/Module/ModuleRegistry.h"

namespace Kestrune::Installer {

namespace {

// Released after the installer state is gone and before the main window object goes.
void HoldFileModule() { static Kestrune::Using::ScopedUse fileModule(Kestrune::File::FileModule); }

}  // namespace

void MakeProcessObjects() {
  static bool made = false;
  if (made) return;
  // Set before the calls below, so a repeated call returns at once and changes nothing.
  made = true;
  GetInstallerWindow();
  HoldFileModule();
  GetInstallerState();
  GetInstallerEngine();
  GetInstallerLocalization();
  GetPageLocalization();
  GetPageVisuals();
  GetConditions();
  GetInstallerProductData();
  GetInstallerProductDefs();
  GetInstallLog();
  GetSymbols();
  GetConflictManager();
  GetProgressRangeStack();
}

}  // namespace Kestrune::Installer
