// The installer executable: the process is the start-up sequence, the message loop and shutdown. Here
// start-up meets the front end: the pages, the install flow it kicks off, and the front-end decisions
// and the game-folder prompt the flow and the existing-installation checks ask.
#include <string>
#include <string_view>

#include "Installer/Source/Flow/Startup/ProcessObjects.h"
#include "Installer/Source/Flow/Startup/Startup.h"
#include "Installer/Source/Foundation/OutOfMemory/OutOfMemory.h"
#include "Installer/Source/Flow/Decisions/FrontEndDecisions.h"
#include "Installer/Source/Flow/InstallFlow/FlowSeams.h"
#include "Installer/Source/Flow/InstallFlow/InstallCompletion.h"
#include "Installer/Source/Flow/InstallFlow/InstallFlow.h"
#include "Installer/Source/Pages/PageFrontEnd/PageFrontEnd.h"
#include "Installer/Source/Pages/PageFrontEnd/PageProgress.h"
#include "Installer/Source/Pages/PageView/ProcessPageHost.h"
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

class FrontEndFlowDecisions : public FlowDecisions {
 public:
  explicit FrontEndFlowDecisions(const ProcessObjects& objects) : objects_(objects) {}
  void UpdateFrontEndConditions() override {
    Kestrune::Installer::UpdateFrontEndConditions(DecisionObjectsOf(objects_));
  }
  void RecordGameInstallPath(const std::string& folder) override {
    Kestrune::Installer::RecordGameInstallPath(objects_.productData, folder);
  }
  std::string GetGameExecutableName() override {
    return Kestrune::Installer::GetGameExecutableName(objects_.productData);
  }
  std::string InstalledGameFolder() override { return FindInstalledGameFolder(DecisionObjectsOf(objects_)); }

 private:
  const ProcessObjects& objects_;
};

// The box and folder dialog of the flow, starting at the install path; unattended, the box is logged and
// answers Cancel.
class FlowGameFolderPrompt : public GameFolderPrompt {
 public:
  FlowGameFolderPrompt(const ProcessObjects& objects, FlowDecisions& decisions)
      : objects_(objects), decisions_(decisions) {}
  std::string AskForGameFolder() override {
    return PromptForGameFolder(FlowObjectsOf(objects_).folderDialogs, decisions_,
                               objects_.state.Paths().GetInstallPath(),
                               objects_.productData.Expand("{DisplayProductName}"));
  }

 private:
  const ProcessObjects& objects_;
  FlowDecisions& decisions_;
};

}  // namespace

int main(int count, char** arguments) {
  // The process objects come first: everything below is handed them, and goes before them at exit.
  const ProcessObjects& objects = MakeProcessObjects();
  FrontEndFlowDecisions decisions(objects);
  FlowGameFolderPrompt gameFolderPrompt(objects, decisions);
  SetFlowDecisions(&decisions);
  SetGameFolderPrompt(&gameFolderPrompt);
  SetInstallFlowStarter(&StartInstallFlow);
  ProcessPageHost pageHost(objects);
  PageFrontEnd pages(pageHost);
  InstallPageFrontEnd(pages);
  PageProgressDisplay progress(pages.Host());
  objects.engine.DisplaySlot().Set(&progress);
  const int status = RunStoppingOnOutOfMemory([&] { return RunInstaller(count, arguments); }, FailedExitStatus);
  objects.engine.DisplaySlot().Set(nullptr);
  RemovePageFrontEnd(pages);
  SetGameFolderPrompt(nullptr);
  SetFlowDecisions(nullptr);
  return status;
}
