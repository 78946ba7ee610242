// The installer's process from its first line to its last: the process-wide objects in their order
// (ProcessObjects.h), the start-up sequence that runs before the main window exists (command line,
// left-over bootstrap folders, installer data archive, the product and localization tables, the
// single-instance rule, the local replacement installer, the UI data, the system and front-end
// conditions, the first page and the check of the installed game's version), the kick-off of an
// automatic install once the window is shown, the message loop, and shutdown. A run without pages shows
// its progress on standard error (HeadlessProgressDisplay.h).
//
// Each step lives in the file of its phase; StartupSteps.h names them and holds what they share.
//
// The install flow lives in the front end, which is linked into the executable beside this module; it
// reaches start-up through one hook (SetInstallFlowStarter), so start-up does not depend on the flow.
//
// Exit status of RunInstaller: 0 installed, 1 failed or cancelled (the reason on standard error and,
// in unattended runs, in the errors file), 2 command line refused (with the usage text), 3 left: the
// window was closed before any install was started, so nothing was installed (said on standard error).
//
// Thread safety: everything here runs on the main thread, which is the UI thread.
#pragma once

#include <cstdint>

#include <string>
#include <string_view>

#include "Installer/Source/Foundation/Status/InstallerStatus.h"

namespace Kestrune::Firewall {
class FirewallPlatform;
}

namespace Kestrune::Process {
class ProcessPlatform;
}

namespace Kestrune::Window {
class WindowBackend;
}

namespace Kestrune::Installer {

class InstallLog;
class InstallerState;
class LocalizationTable;
class SymbolTable;
struct DecisionObjects;
struct OperationObjects;
struct FlowObjects;
struct ProcessObjects;

constexpr int InstalledExitStatus = 0;
constexpr int FailedExitStatus = 1;
constexpr int LeftExitStatus = 3;

// Starts the main install flow of an automatic install. `installPath` is the folder to install into,
// or null when the product data asks for an automatic install without one; `conditions` is the
// `conditions` option; the flow works on `objects`. The flow quits the installer when it ends.
using InstallFlowStarter = void (*)(const FlowObjects& objects, const char* installPath, std::string_view conditions);
// Installs the flow's starter (null: none). REQUIRES: called before RunInstaller.
void SetInstallFlowStarter(InstallFlowStarter starter);

// What the front-end decisions read and set, of the process objects.
DecisionObjects DecisionObjectsOf(const ProcessObjects& objects);
// The objects the flows of the run work on: the process objects, the flows' operation context, the usage
// report and the front end's seams as they stand now (start-up installs some seams partway through).
FlowObjects FlowObjectsOf(const ProcessObjects& objects);

// The whole process for an argument vector whose first element is the program name; returns the exit
// status. Runs once per process.
int RunInstaller(int count, const char* const* arguments);

// The start-up sequence after the command line was accepted, over the process objects: true when the
// window may be shown; false when the installer must end (the reason has been shown, or another
// instance or a replacement installer takes over). Its windows open in `backend`.
bool RunStartup(const ProcessObjects& objects, Window::WindowBackend& backend);
// Starts the automatic install, if any, on `flow`; called once after the window was made. A box it shows
// is titled from the message texts `texts`.
void KickOff(const FlowObjects& flow, const LocalizationTable& texts);
// How shutdown waits for the ".patch" twin of the program armed for launch to end (a patcher still
// replacing it): it looks every `pollMilliseconds`, with no time limit, and says on standard error that it
// waits. A stop request (a signal) gives the launch up; the rest of shutdown runs all the same.
struct LaunchWait {
  std::uint32_t pollMilliseconds = 500;
};
// Releases what the run holds of the process objects and starts the program armed for launch at
// shutdown. Runs once; later calls do nothing.
void ShutdownInstaller(const ProcessObjects& objects, const LaunchWait& wait = LaunchWait());
// True when `state` has a program armed for launch at shutdown (a launch path is set and launching is
// allowed).
bool IsLaunchOnShutdownArmed(const InstallerState& state);
// Shutdown's launch: starts the program armed for launch in `state` once its twin has ended, gives the
// launch up on a stop request, and tells in a box a program that cannot be started. The program is let
// through `firewall` first.
void LaunchArmedProgram(Process::ProcessPlatform& processes, Firewall::FirewallPlatform& firewall,
                        const InstallerState& state, const LaunchWait& wait);

// A copy of the installer that runs from a bootstrap folder (its name holds the bootstrap marker) has
// the folders and files of earlier copies beside its own deleted at the next start of the machine.
// `programFolder` is the running program's folder; separators at its end do not count. What cannot be
// scheduled is a warning in the installation log `log`; the deletes go through `objects`' system services.
void ScheduleLeftOverBootstrapFolders(InstallLog& log, const OperationObjects& objects, std::string programFolder);

// A replacement installer stored by an earlier run of this installer version: when one exists, it is
// logged and marked for launch at quit, and the installer quits. True when it takes over.
bool CheckLocalReplacementAtStartup(const ProcessObjects& objects);
// True, after logging it to `log` and giving up the single-instance lock, when a stored replacement
// exists whose version can be read; it is looked for under the locale code of `productDefs`.
bool TryLocalReplacement(const SymbolTable& productDefs, InstallLog& log);

}  // namespace Kestrune::Installer
