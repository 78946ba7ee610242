// What the install flows work on: the install's state, engine, conflict manager and operation context,
// the installation log, the progress ranges, the run-time symbols, the product data, the conditions,
// the usage report, the seams of the front end (FlowSeams.h), the process platform and the main window.
// The entry points of the flows (start-up, the pages) hand them in as they stand at the call, since a
// seam may change between calls; the install thread keeps a copy of its own until the completion step
// has run. Each object outlives the flow or install that uses it.
//
// Thread safety: the objects are the ones the installer shares; each says which thread may use it.
#pragma once

#include "Installer/Source/Engine/InstallerEngine/InstallerEngine.h"

namespace Kestrune::Process {
class ProcessPlatform;
}

namespace Kestrune::Installer {

class Conditions;
class ConflictManager;
class FlowDecisions;
class FlowFolderDialogs;
class FlowLicenceDialog;
class FlowPages;
class FlowSounds;
class InstallLog;
class InstallStateContext;
class InstallerData;
class InstallerEngine;
class InstallerProductData;
class InstallerState;
class InstallerWindow;
class ProgressRangeStack;
class SymbolTable;
class UsageReport;

struct FlowObjects {
  InstallerState& state;
  InstallerEngine& engine;
  ConflictManager& conflicts;
  InstallStateContext& context;
  InstallLog& log;
  ProgressRangeStack& progress;
  SymbolTable& symbols;
  InstallerProductData& productData;
  Conditions& conditions;
  UsageReport& report;
  FlowPages& pages;
  FlowSounds& sounds;
  FlowFolderDialogs& folderDialogs;
  FlowLicenceDialog& licenceDialog;
  FlowDecisions& decisions;
  Process::ProcessPlatform& processes;
  InstallerData& installerData;
  InstallerWindow& window;
};

// What the engine's resets of the run and of an attempt empty, of `objects`.
inline EngineResets EngineResetsOf(const FlowObjects& objects) {
  return {objects.conditions, objects.progress, objects.conflicts, objects.log};
}

}  // namespace Kestrune::Installer
