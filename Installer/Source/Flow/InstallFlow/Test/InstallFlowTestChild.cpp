// The child program of the install-flow tests: a small start-up around the flow. It takes the
// installer's command line (--destination, --errors, --cancelAt, --nondestructive, --conditions ...),
// reads its installer data (InstallerFileList.xml) from the folder INSTALL_FLOW_TEST_DATA names, makes
// the process's objects and the window, starts the main install flow over them on the UI thread and runs
// the message loop until the completion step closes the installer. The progress goes to standard error as in an unattended run
// of the installer (a line each time it changes). Exit status: 0 installed, 1 failed or cancelled, 2 command line
// refused.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "Installer/Source/Foundation/CommandLine/CommandLine.h"
#include "Installer/Source/Foundation/ProgressRangeStack/ProgressRangeStack.h"
#include "Installer/Source/State/InstallerState/InstallerState.h"
#include "Installer/Source/Foundation/App/StartupValues.h"
#include "Installer/Source/Engine/InstallerData/DataLocator.h"
#include "Installer/Source/Engine/InstallerEngine/InstallerEngine.h"
#include "Installer/Source/Engine/Progress/HeadlessProgressDisplay.h"
#include "Installer/Source/Flow/InstallFlow/FileListLoad.h"
#include "Installer/Source/Flow/InstallFlow/InstallFlow.h"
#include "Installer/Source/Flow/Startup/ProcessObjects.h"
#include "Installer/Source/Flow/Startup/Startup.h"
#include "Installer/Source/Foundation/Conditions/Conditions.h"
#include "Installer/Source/Foundation/Symbols/SymbolTable.h"
#include "Installer/Source/Window/MainWindow/InstallerWindow.h"

namespace {

using namespace Kestrune::Installer;

void StartFlow(void*) {
  BeginInstallFlow(FlowObjectsOf(MakeProcessObjects()), GetCommandLineOption(CommandLineOption::Conditions));
}

}  // namespace

int main(int argc, char** argv) {
  const CommandLineParse parse = ParseCommandLine(argc, argv);
  if (!parse.accepted) {
    std::fprintf(stderr, "%s\n", parse.message.c_str());
    return parse.exitStatus;
  }
  const char* data = std::getenv("INSTALL_FLOW_TEST_DATA");
  if (data == nullptr) {
    std::fputs("INSTALL_FLOW_TEST_DATA names no folder\n", stderr);
    return 2;
  }
  SetBootstrapFolder(std::string(data) + "/");
  SetBootstrapPath(data);
  // Before anything could change the current folder.
  SetStartupInstallPath(MakeInstallFolderAbsolute(GetCommandLineOption(CommandLineOption::Destination)).c_str());
  const ProcessObjects& objects = MakeProcessObjects();
  InstallerProductData& product = objects.productData;
  product.Define("ProductName", "Tower");
  product.Define("DisplayProductName", "Tower Demo");
  product.Define("LogFileName", "Tower Install Log");
  HeadlessProgressDisplay progress(objects.installerLocalization);
  objects.engine.DisplaySlot().Set(&progress);
  ConnectProgressDisplay(objects.progressRanges, objects.state, objects.engine.DisplaySlot());
  if (!objects.window.CreateMainWindow(
          {Kestrune::Window::GetWindowBackend(), product, objects.conditions, objects.installerData})) {
    std::fputs("no window\n", stderr);
    return 1;
  }
  CallOnUIThread(&StartFlow, nullptr, false);
  RunMessageLoop(Kestrune::Window::GetWindowBackend());
  objects.engine.DisplaySlot().Set(nullptr);
  return objects.engine.GetRunOutcome() == RunOutcome::Installed ? 0 : 1;
}
