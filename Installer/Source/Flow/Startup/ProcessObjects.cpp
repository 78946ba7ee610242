#include "Installer/Source/Flow/Startup/ProcessObjects.h"

#include <cstdint>
#include <cstdlib>

#include "Installer/Source/Foundation/Conditions/Conditions.h"
#include "Installer/Source/Engine/InstallLog/InstallLog.h"
#include "Installer/Source/Foundation/App/NextRandom.h"
#include "Installer/Source/Foundation/ProgressRangeStack/ProgressRangeStack.h"
#include "Installer/Source/State/InstallerState/InstallerState.h"
#include "Installer/Source/Engine/Commit/ConflictManager.h"
#include "Installer/Source/Engine/FileList/InstallContext/InstallStateContext.h"
#include "Installer/Source/Flow/InstallFlow/FlowSeams.h"
#include "Installer/Source/Engine/InstallerData/DataLocator.h"
#include "Installer/Source/Engine/InstallerEngine/InstallerEngine.h"
#include "Installer/Source/Engine/Repack/Jobs/InstallerJob.h"
#include "Installer/Source/Engine/Repack/Target/RepackObjects.h"
#include "Installer/Source/Foundation/Symbols/SymbolTable.h"
#include "Installer/Source/Window/MainWindow/InstallerWindow.h"
#include "Source/Packages/storage/DownloadStatistics.h"
#include "Source/Packages/streaming/Web/DownloadURL.h"
#include "Source/System/DirectX/DirectX.h"
#include "Source/System/File/FileSystemLayer.h"
#include "Source/System/Firewall/Firewall.h"
#include "Source/System/GamesExplorer/GamesExplorer.h"
#include "Source/System/Module/ModuleRegistry.h"
#include "Source/System/OperatingSystem/OperatingSystem.h"
#include "Source/System/Process/Process.h"
#include "Source/System/Process/ProcessPlatform.h"
#include "Source/System/Registry/Registry.h"
#include "Source/System/Shell/ShellLinks.h"
#include "Source/System/SystemChanges/SystemChanges.h"
#include "Source/System/Time/Time.h"

namespace Kestrune::Installer {

namespace {

// Released after the installer state is gone and before the main window object goes.
void HoldFileModule() { static Kestrune::Using::ScopedUse fileModule(Kestrune::File::FileModule); }

void StopWebClient() { Kestrune::URL::ShutdownWebClient(); }

// At exit the web client stops before any object above goes: a request still running would complete
// into one of them. A stop while no client runs only makes the client's own locks, which therefore
// outlive the stop at exit.
void StopWebClientFirstAtExit() {
  StopWebClient();
  std::atexit(&StopWebClient);
}

// The order of the process objects: each is made after the ones above it and goes before them.
struct ProcessObject {
  const char* name;
  void (*make)();
};
constexpr ProcessObject ProcessObjectOrder[] = {
    {"InstallerWindow", [] { GetInstallerWindow(); }},
    {"FileModuleUse", &HoldFileModule},
    // The state words its errors through the message table.
    {"InstallerLocalization", [] { GetInstallerLocalization(); }},
    {"InstallerState", [] { GetInstallerState(); }},
    {"InstallerEngine", [] { GetInstallerEngine(); }},
    {"PageLocalization", [] { GetPageLocalization(); }},
    {"PageVisuals", [] { GetPageVisuals(); }},
    {"Conditions", [] { GetConditions(); }},
    {"InstallerProductData", [] { GetInstallerProductData(); }},
    {"InstallerProductDefs", [] { GetInstallerProductDefs(); }},
    {"InstallLog", [] { GetInstallLog(); }},
    {"Symbols", [] { GetSymbols(); }},
    // Over the product values and definitions, the symbols and the state's run counters.
    {"InstallerData", [] { GetInstallerData(); }},
    {"ConflictManager", [] { GetConflictManager(); }},
    {"ProgressRangeStack", [] { GetProgressRangeStack(); }},
};

// The process objects and the flows' operation context over them.
struct GatheredObjects {
  GatheredObjects(const OperationObjects& operationObjects, InstallerWindow& window, InstallerEngine& engine,
                  LocalizationTable& pageVisuals, InstallLog& log, ConflictManager& conflicts,
                  ProgressRangeStack& progressRanges, InstallerData& installerData)
      : operations(operationObjects),
        repack{operations.state,
               engine,
               log,
               operations.productData,
               conflicts,
               operations.conditions,
               operations.symbols,
               operations.installerLocalization},
        flowContext(operations, progressRanges, log, conflicts, engine, repack),
        locatedPages(installerData),
        objects{window,
                operations.state,
                engine,
                operations.installerLocalization,
                operations.pageLocalization,
                pageVisuals,
                operations.conditions,
                operations.productData,
                operations.productDefs,
                log,
                operations.symbols,
                conflicts,
                progressRanges,
                operations.processes,
                flowContext,
                installerData,
                locatedPages} {}

  const OperationObjects operations;
  const RepackObjects repack;
  InstallStateContext flowContext;
  LocatedPages locatedPages;
  const ProcessObjects objects;
};

// Every object is made by now: this only gathers them.
const ProcessObjects& GatherProcessObjects() {
  static GatheredObjects gathered(
      OperationObjects{GetSymbols(), GetInstallerProductData(), GetInstallerProductDefs(), GetPageLocalization(),
                       GetInstallerLocalization(), GetConditions(), GetInstallerState(), Registry::GetRegistry(),
                       Shell::GetShell(), OperatingSystem::GetOperatingSystem(), Firewall::GetFirewall(),
                       GamesExplorer::GetGamesExplorer(), DirectX::GetDirectX(), SystemChanges::GetSystemChanges(),
                       Process::GetHostProcessPlatform()},
      GetInstallerWindow(), GetInstallerEngine(), GetPageVisuals(), GetInstallLog(), GetConflictManager(),
      GetProgressRangeStack(), GetInstallerData());
  return gathered.objects;
}

// While an install runs, its stop (a cancel, a stop request while cancelling is allowed, the pools
// stopped by a failed job) ends every request of the web client; outside one, a stop request does. So
// no server, however slowly it answers, holds a stop up.
bool StopsRequests() {
  const ProcessObjects& objects = GatherProcessObjects();
  if (!objects.engine.IsInstallRunning()) return Process::IsStopRequested(objects.processes);
  return IsJobStopRequested({objects.state, objects.engine, objects.log, objects.productData, objects.conflicts,
                             objects.conditions, objects.symbols, objects.installerLocalization});
}

}  // namespace

const ProcessObjects& MakeProcessObjects(ProcessObjectWatcher afterEach) {
  static bool made = false;
  if (made) return GatherProcessObjects();
  made = true;
  for (const ProcessObject& object : ProcessObjectOrder) {
    object.make();
    if (afterEach != nullptr) afterEach(object.name);
  }
  // Each process draws its own temporary and trash names: runs that met the same names would clash.
  SeedRandom(static_cast<std::uint32_t>(Time::GetMilliseconds()));
  // The download rate counts from the start of the process.
  Streaming::ResetDownloadStatistics();
  StopWebClientFirstAtExit();
  // The client stops at exit before the objects the check reads go.
  Kestrune::URL::SetStopCheck(&StopsRequests);
  return GatherProcessObjects();
}

}  // namespace Kestrune::Installer
