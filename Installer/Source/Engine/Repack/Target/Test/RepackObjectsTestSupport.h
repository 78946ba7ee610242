// The repack objects of the process: its installer state, engine, log, product data, conditions and
// symbols, for tests whose other code reads them too, with the conflict manager the test gives.
// Header-only; for tests.
#pragma once

#include "Installer/Source/Engine/Commit/ConflictManager.h"
#include "Installer/Source/Engine/InstallLog/InstallLog.h"
#include "Installer/Source/Engine/InstallerEngine/InstallerEngine.h"
#include "Installer/Source/Engine/Repack/Target/RepackObjects.h"
#include "Installer/Source/Foundation/Conditions/Conditions.h"
#include "Installer/Source/Foundation/Symbols/SymbolTable.h"
#include "Installer/Source/State/InstallerState/InstallerState.h"

namespace Kestrune::Installer::RepackTesting {

inline RepackObjects ProcessRepackObjects(ConflictManager& conflicts) {
  return {GetInstallerState(), GetInstallerEngine(), GetInstallLog(), GetInstallerProductData(),
          conflicts,           GetConditions(),      GetSymbols()};
}

}  // namespace Kestrune::Installer::RepackTesting
