// The repack objects of a test: the process's (its installer state, engine, log, product data,
// conditions, symbols and message table, for tests whose other code reads them too, with the conflict manager the test
// gives), or a set of the test's own. Header-only; for tests.
#pragma once

#include "Installer/Source/Engine/Commit/ConflictManager.h"
#include "Installer/Source/Engine/InstallLog/InstallLog.h"
#include "Installer/Source/Engine/InstallerData/InstallerDataFiles.h"
#include "Installer/Source/Engine/InstallerEngine/InstallerEngine.h"
#include "Installer/Source/Engine/Repack/Target/RepackObjects.h"
#include "Installer/Source/Foundation/Conditions/Conditions.h"
#include "Installer/Source/Foundation/Symbols/SymbolTable.h"
#include "Installer/Source/State/InstallerState/InstallerState.h"
#include "Source/System/Process/ProcessPlatform.h"

namespace Kestrune::Installer::RepackTesting {

inline RepackObjects ProcessRepackObjects(ConflictManager& conflicts) {
  return {GetInstallerState(), GetInstallerEngine(), GetInstallLog(), GetInstallerProductData(),
          conflicts,           GetConditions(),      GetSymbols(),    GetInstallerLocalization()};
}

// Fresh objects of the test's own, each made before the ones that use it; the engine reaches the host's
// processes.
struct OwnRepackObjects {
  MessageTable messages;
  InstallerState state{messages};
  InstallerEngine engine{state, Process::GetHostProcessPlatform()};
  InstallerProductData productData;
  SymbolTable productDefs;
  SymbolTable symbols;
  InstallerData data{productData, productDefs, symbols, state.Counters()};
  InstallLog log{productData, messages, data};
  ConflictManager conflicts{productData};
  Conditions conditions;
  const RepackObjects objects{state, engine, log, productData, conflicts, conditions, symbols, messages};
};

}  // namespace Kestrune::Installer::RepackTesting
