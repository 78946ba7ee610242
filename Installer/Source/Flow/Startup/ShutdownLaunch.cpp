// Shutdown's launch of the program armed for it.
#include "Installer/Source/Flow/Startup/Startup.h"

#include <cstdio>
#include <string>

#include "Installer/Source/Engine/FileList/Firewall/Firewall.h"
#include "Installer/Source/Foundation/CommandLine/CommandLine.h"
#include "Installer/Source/Foundation/MessageLog/MessageLog.h"
#include "Installer/Source/Foundation/Symbols/FormatLocalized.h"
#include "Installer/Source/State/InstallerState/InstallerState.h"
#include "Source/System/Process/Process.h"
#include "Source/System/Thread/Thread.h"

namespace Kestrune::Installer {

bool IsLaunchOnShutdownArmed(const InstallerState& state) { return state.Launch().IsLaunchArmed(); }

void LaunchArmedProgram(Process::ProcessPlatform& processes, Firewall::FirewallPlatform& firewallPlatform,
                        const InstallerState& state, const LaunchWait& wait) {
  if (!state.Launch().IsLaunchArmed()) return;
  const std::string path = state.Launch().GetLaunchPath();
  // The launched program may use the network; whether the firewall lets it through does not stop it.
  WindowsFirewall firewall(firewallPlatform);
  bool listed = false;
  bool enabled = false;
  if (firewall.Connect()) firewall.SetApplicationAuthorization(&listed, &enabled, path, "Kestrune Launcher", true);
  // A patcher still replacing the program runs as its ".patch" twin: the launch waits for it however
  // long it takes. Only a request to stop the installer gives the launch up.
  const std::string twin = state.Launch().GetLaunchBusyCheckPath();
  if (Process::IsProcessRunning(processes, twin.c_str())) {
    std::fprintf(stderr, "installer: waiting for %s to end before starting %s\n", twin.c_str(), path.c_str());
  }
  while (Process::IsProcessRunning(processes, twin.c_str())) {
    if (Process::IsStopRequested(processes)) {
      std::fprintf(stderr, "installer: stopped while %s still runs; %s is not started\n", twin.c_str(), path.c_str());
      return;
    }
    Thread::Sleep(wait.pollMilliseconds);
  }
  if (!Process::LaunchProcess(processes, path.c_str(), GetPassthroughParams().c_str(), nullptr, nullptr)) {
    ShowResultBox(ErrorStatus(FormatLocalized("{CouldntOpenFile%s}", path)), FormatLocalized("{UnableToLoadData}"),
                  FormatLocalized("{OK}").c_str(), nullptr, 1);
  }
}

}  // namespace Kestrune::Installer
