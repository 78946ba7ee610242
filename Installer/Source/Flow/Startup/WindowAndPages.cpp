// The window system of the run, the room and the data for the pages, the system's conditions, the test
// run of the pages and the first page.
#include "Installer/Source/Flow/Startup/StartupSteps.h"

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "Installer/Source/Engine/FileList/InstallContext/InstallStateContext.h"
#include "Installer/Source/Engine/InstallerData/DataLocator.h"
#include "Installer/Source/Flow/Decisions/FrontEndDecisions.h"
#include "Installer/Source/Flow/InstallFlow/FileListLoad.h"
#include "Installer/Source/Flow/InstallFlow/FlowSeams.h"
#include "Installer/Source/Flow/InstallFlow/InstallCompletion.h"
#include "Installer/Source/Flow/PageWalkthrough/PageWalkthrough.h"
#include "Installer/Source/Flow/Startup/Startup.h"
#include "Installer/Source/Foundation/Conditions/Conditions.h"
#include "Installer/Source/Foundation/DataFolders/DataFolders.h"
#include "Installer/Source/Foundation/OperatingSystem/OperatingSystem.h"
#include "Installer/Source/Foundation/Symbols/FormatLocalized.h"
#include "Installer/Source/State/InstallerState/InstallerState.h"
#include "Installer/Source/Window/MainWindow/InstallerWindow.h"
#include "Source/System/File/File.h"
#include "Source/System/Time/SystemInfo.h"
#include "Source/System/Window/WindowBackend.h"

namespace Kestrune::Installer::StartupSteps {

// The window system of the run: a real window when a display is there and somebody may use it, the
// headless one for unattended runs. Without a display, the reason the run cannot go on past start-up.
std::string ChooseWindowBackend(std::unique_ptr<Window::WindowBackend>* backend) {
  if (IsUnattended()) return {};
  std::string reason;
  *backend = Window::MakeSdlWindowBackend(&reason);
  if (*backend == nullptr) {
    return "the installer needs a display to show its window (" + reason + "), or --errors=FILE to run unattended";
  }
  Window::SetWindowBackend(backend->get());
  return {};
}

bool HasEnoughSpaceForUIData(const ProcessObjects& objects) {
  const InstallerProductData& product = objects.productData;
  if (!product.Has("UIRequiredSpace")) return true;
  const std::uint64_t required = std::strtoul(product.Expand("{UIRequiredSpace}").c_str(), nullptr, 0) & 0xffffffffu;
  const std::uint64_t free = File::GetFreeSpace(GetInstallerTempFolder().c_str());
  if (free > required) return true;
  const std::string missing = std::to_string(required - free);
  ShowLocalizedBox(objects.installerLocalization,
                   {ErrorStatusWithDetail(FormatLocalized("{DiskIsTooFullFor%s}", product.Expand("{ProductName}")),
                                          StatusDetail(StatusCodeDiskFull, missing.c_str()))});
  return false;
}

// The machine's conditions, then the front end's, which read them.
bool SetSystemConditions(const ProcessObjects& objects) {
  OperatingSystem::OperatingSystemPlatform& system = objects.flowContext.Objects().operatingSystem;
  OSVersion version;
  version.Query(system);
  MachineFacts machine;
  machine.isAdministrator = IsUserAdmin(system);
  machine.isSupportedOS = IsSupportedOS(system, objects.productData);
  machine.isRecommendedOS = machine.isSupportedOS && IsRecommendedOS(system, objects.productData);
  machine.osMajorVersion = version.major;
  machine.physicalMemoryBytes = System::GetPhysicalMemory();
  machine.cpuSpeedHz = System::GetCpuSpeed();
  if (!objects.conditions.SetSystemConditions(machine, objects.productData)) {
    ShowLocalizedBox(objects.installerLocalization,
                     {ErrorStatus("The system conditions could not be set (out of memory).")});
    return false;
  }
  UpdateFrontEndConditions(DecisionObjectsOf(objects));
  return true;
}

InstallerStatus LoadFirstPage(FlowPages& pages) {
  const char* xml = GetCommandLineOption(CommandLineOption::Xml);
  return pages.LoadPage(IsCommandLineOptionGiven(CommandLineOption::Xml) ? xml : "InstallerChecking.xml");
}

void StartupRun::StartTestUI() {
  if (!IsCommandLineOptionGiven(CommandLineOption::TestUI)) return;
  objects_.state.Counters().SetTestUI(true);
  LoadTestUIConfig(backend_, {[&pages = pages_](const std::string& page) {
                                IgnoreStatus(pages.LoadPage(page), "a test run of the pages shows what loads");
                              },
                              [flow = flow_] {
                                IgnoreStatus(ShowEula(flow, false),
                                             "a test run of the pages shows the licence as far as it goes");
                              },
                              [flow = flow_] { ChooseInstallLocation(flow, false); }, &objects_.conditions});
}

// Any status worse than information stops the start-up here, a warning too. A window a person sees
// shows its first page before the UI data is unpacked (UnpackUIDataAfterFirstPicture): what that page
// needs is unpacked as it loads. Only the temporary data folder must be there now.
bool StartupRun::UnpackUIData() {
  if (boxesInWindow && !GetInstallerTempFolder().empty()) return true;
  return UnpackUIDataOrTell(objects_);
}

bool UnpackUIDataOrTell(const ProcessObjects& objects) {
  const InstallerStatus status =
      objects.installerData.UnpackDataItem(objects.processes, "Unpack", DataArchiveKind::PreloadUI, 0);
  if (status.GetLevel() <= StatusInformation) return true;
  // The folder is named only when it is the cause: a damaged file of the data says so itself.
  InstallerStatusList shown{status};
  if (status.GetCode() == StatusCodeFolderNotCreated) {
    const std::string format =
        LocalizedFormat(objects.installerLocalization, "CouldntCreateFolder%s", "The folder %s could not be made.");
    shown.insert(shown.begin(), LogStatus(FormatLocalized(format.c_str(), GetInstallerTempFolderParent())));
  }
  ShowLocalizedBox(objects.installerLocalization, shown);
  return false;
}

void UnpackUIDataAfterFirstPicture(void* data) {
  const ProcessObjects& objects = *static_cast<const ProcessObjects*>(data);
  // The start-up ends here as a failed step ends it: the box, then the window closes.
  if (!UnpackUIDataOrTell(objects)) QuitInstaller();
}

}  // namespace Kestrune::Installer::StartupSteps
