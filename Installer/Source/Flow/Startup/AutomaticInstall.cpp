// The automatic install: the installed game's check, the folder it installs into, and its kick-off once the
// window is shown.
#include "Installer/Source/Flow/Startup/Startup.h"

#include <string>

#include "Installer/Source/Flow/Decisions/FrontEndDecisions.h"
#include "Installer/Source/Flow/Startup/StartupSteps.h"
#include "Installer/Source/Foundation/App/StartupValues.h"
#include "Installer/Source/Foundation/MessageLog/MessageLog.h"
#include "Installer/Source/Foundation/Symbols/FormatLocalized.h"
#include "Installer/Source/Window/MainWindow/InstallerWindow.h"

namespace Kestrune::Installer::StartupSteps {
namespace {

InstallFlowStarter installFlowStarter = nullptr;

}  // namespace

bool StartupRun::CheckInstalledGame() {
  const InstallerStatus installed = CheckInstalledVersion(DecisionObjectsOf(objects_));
  IgnoreStatus(archive_.Close(), "the archive was only read");
  // A cancel (the game folder was not given) has been answered already; it ends the run silently.
  if (installed.GetLevel() == StatusCancelled) {
    stopReason = "the installed game was not located";
    return false;
  }
  return !StopsStartup(installed);
}

// The destination option, then the installed game's folder for an autopilot or autostart install,
// which wins when both are there.
bool StartupRun::SetAutomaticInstallPath() {
  const char* destination = GetCommandLineOption(CommandLineOption::Destination);
  if (destination[0] != '\0') SetStartupInstallPath(WithTrailingBackslash(std::string(destination)).c_str());
  const InstallerProductData& product = objects_.productData;
  const bool hasOriginal = symbols_.Has("OriginalInstallPath");
  if (product.Has("AutopilotInstall") && !hasOriginal) {
    ShowLocalizedBox({ErrorStatusWithDetailFromText(FormatLocalized("{DunmarrowhollowNotInstalled}").c_str(), {})});
    return false;
  }
  if ((product.Has("AutopilotInstall") || product.Has("AutostartInstall")) && hasOriginal) {
    SetStartupInstallPath(WithTrailingBackslash(symbols_.Expand("{OriginalInstallPath}")).c_str());
  }
  return true;
}

}  // namespace Kestrune::Installer::StartupSteps

namespace Kestrune::Installer {

void SetInstallFlowStarter(InstallFlowStarter starter) { StartupSteps::installFlowStarter = starter; }

void KickOff(const FlowObjects& flow, const LocalizationTable& texts) {
  const bool optOut = GetCommandLineOption(CommandLineOption::OptOut)[0] != '\0';
  const char* conditions = GetCommandLineOption(CommandLineOption::Conditions);
  const bool automatic = !optOut && (GetStartupInstallPath()[0] != '\0' || IsAutostartInstall());
  if (automatic && StartupSteps::installFlowStarter != nullptr) {
    StartupSteps::installFlowStarter(flow, GetStartupInstallPath()[0] != '\0' ? GetStartupInstallPath() : nullptr,
                                     conditions);
    return;
  }
  // An unattended run has nobody to drive the pages: without an install to start it can only end.
  if (IsUnattended()) {
    StartupSteps::stopReason = optOut      ? "--optout starts no install, and an unattended run has nothing else to do"
                               : automatic ? "the install flow is not part of this installer"
                                           : "an unattended run needs --destination or an automatic install";
    ShowResultBox(ErrorStatus(StartupSteps::stopReason), StartupSteps::UnableToStartUpTitle(texts),
                  FormatLocalized("{OK}").c_str(), nullptr, 1);
    QuitInstaller();
  }
}

}  // namespace Kestrune::Installer
