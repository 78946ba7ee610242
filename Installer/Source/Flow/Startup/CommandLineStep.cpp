// The command line's step: the destination's form, and a refused command line told in a box.
#include "Installer/Source/Flow/Startup/StartupSteps.h"

#include <memory>
#include <string>

#include "Installer/Source/Engine/FileList/InstallFolder/InstallPathCheck.h"
#include "Installer/Source/Flow/DialogSeams/DialogSeams.h"
#include "Installer/Source/Foundation/MessageLog/MessageLog.h"
#include "Source/System/Window/WindowBackend.h"

namespace Kestrune::Installer::StartupSteps {

// The folder dialog's form rule holds for the destination too: a relative folder would land wherever
// the installer happened to be started, and a drive's root is no install folder.
CommandLineParse CheckDestination(CommandLineParse parse) {
  const std::string destination = GetCommandLineOption(CommandLineOption::Destination);
  if (!parse.accepted || destination.empty() || IsWellFormedInstallPath(destination)) return parse;
  parse.accepted = false;
  parse.message = "--destination=" + destination +
                  ": not a folder to install into; give the full path of a folder with its drive letter, such as "
                  "C:\\Games\\Name (not a relative path, not one without a drive and not a drive's root)";
  parse.exitStatus = CommandLineRefusedExitStatus;
  return parse;
}

// With a display, a refused command line is told in a box as well as on standard error: a person who
// started the installer from a launcher sees no standard error. The installer data is not read for it, so
// the box has the fixed English words.
void ShowRefusedCommandLine(const ProcessObjects& objects, StopRequestWatch& stopRequests, const std::string& message) {
  std::unique_ptr<Window::WindowBackend> windowBackend;
  if (!ChooseWindowBackend(&windowBackend).empty() || windowBackend == nullptr) return;
  {
    const DiscPromptObjects discObjects{objects.installerLocalization, objects.productData,  objects.log, objects.state,
                                        objects.productDefs,           objects.installerData};
    DialogSeams dialogs(*windowBackend, objects.engine, discObjects, objects.symbols, objects.state.Counters(),
                        objects.processes, objects.installerData);
    stopRequests.Act(objects, *windowBackend);
    ShowStatusMessages({ErrorStatusFromText(message.c_str())}, PlainTitle, PlainButton, nullptr, 1);
    stopRequests.Rest();
  }
  Window::SetWindowBackend(nullptr);
}

}  // namespace Kestrune::Installer::StartupSteps
