// The installer executable: the process is the start-up sequence, the message loop and shutdown. Here
// start-up meets the front end: the pages, the install flow it kicks off, and the front-end decisions
// and the game-folder prompt the flow and the existing-installation checks ask.
#include <string>
#include <string_view>

#include "Installer/Source/Flow/Startup/Startup.h"
#include "Installer/Source/Foundation/OutOfMemory/OutOfMemory.h"
#include "Installer/Source/Flow/Decisions/FrontEndDecisions.h"
#include "Installer/Source/Flow/InstallFlow/FlowSeams.h"
#include "Installer/Source/Flow/InstallFlow/InstallCompletion.h"
#include "Installer/Source/Flow/InstallFlow/InstallFlow.h"
#include "Installer/Source/Foundation/Conditions/Conditions.h"
#include "Installer/Source/Pages/PageFrontEnd/PageFrontEnd.h"
#include "Installer/Source/Pages/PageFrontEnd/PageProgress.h"
#include "Installer/Source/Product/ExistingInstall/ExistingInstall.h"
#include "Installer/Source/Foundation/Symbols/SymbolTable.h"
#include "Installer/Source/State/InstallerState/InstallerState.h"

namespace {

using namespace Kestrune::Installer;

// An install start-up begins by itself (an unattended run, an automatic install): the main install flow,
// which takes the destination start-up stored.
void StartInstallFlow(const FlowObjects& objects, const char*, std::string_view conditions) {
  BeginInstallFlow(objects, conditions);
}

// The objects the decisions and the game-folder prompt work on: the process's, reached only once the run
// has made them (both are asked during it).
DecisionObjects ProcessDecisionObjects() {
  return {GetConditions(), GetInstallerProductData(), GetInstallerProductDefs(), GetSymbols(), GetInstallerState()};
}

class FrontEndFlowDecisions : public FlowDecisions {
 public:
  void UpdateFrontEndConditions() override { Kestrune::Installer::UpdateFrontEndConditions(ProcessDecisionObjects()); }
  void RecordGameInstallPath(const std::string& folder) override { Kestrune::Installer::RecordGameInstallPath(folder); }
  std::string GetGameExecutableName() override { return Kestrune::Installer::GetGameExecutableName(); }
  std::string InstalledGameFolder() override { return FindInstalledGameFolder(ProcessDecisionObjects()); }
};

// The box and folder dialog of the flow, starting at the install path; unattended, the box is logged and
// answers Cancel.
class FlowGameFolderPrompt : public GameFolderPrompt {
 public:
  explicit FlowGameFolderPrompt(FlowDecisions& decisions) : decisions_(decisions) {}
  std::string AskForGameFolder() override {
    const DecisionObjects objects = ProcessDecisionObjects();
    return PromptForGameFolder(GetFlowFolderDialogs(), decisions_, objects.state.Paths().GetInstallPath(),
                               objects.productData.Expand("{DisplayProductName}"));
  }

 private:
  FlowDecisions& decisions_;
};

}  // namespace

int main(int count, char** arguments) {
  FrontEndFlowDecisions decisions;
  FlowGameFolderPrompt gameFolderPrompt(decisions);
  SetFlowDecisions(&decisions);
  SetGameFolderPrompt(&gameFolderPrompt);
  SetInstallFlowStarter(&StartInstallFlow);
  PageFrontEnd pages;
  InstallPageFrontEnd(pages);
  PageProgressDisplay progress(pages.Host());
  SetProgressDisplay(&progress);
  const int status = RunStoppingOnOutOfMemory([&] { return RunInstaller(count, arguments); }, FailedExitStatus);
  SetProgressDisplay(nullptr);
  RemovePageFrontEnd(pages);
  SetGameFolderPrompt(nullptr);
  SetFlowDecisions(nullptr);
  return status;
}
