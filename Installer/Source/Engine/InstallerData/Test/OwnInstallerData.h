// Installer data over empty tables of a test's own, for code that is handed installer data the case
// never fills: a data file it looks for is found only on disk. Test code only.
#pragma once

#include "Installer/Source/Engine/InstallerData/InstallerDataFiles.h"
#include "Installer/Source/Foundation/Symbols/SymbolTable.h"
#include "Installer/Source/State/InstallerState/InstallerState.h"

namespace Kestrune::Installer::DataTesting {

struct OwnInstallerData {
  InstallerProductData productData;
  SymbolTable productDefs;
  SymbolTable symbols;
  InstallerState::RunCounters counters;
  InstallerData data{productData, productDefs, symbols, counters};
};

}  // namespace Kestrune::Installer::DataTesting
