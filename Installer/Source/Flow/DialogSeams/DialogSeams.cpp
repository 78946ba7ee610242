#include "Installer/Source/Flow/DialogSeams/DialogSeams.h"

#include "Installer/Source/Engine/DataArchive/DataArchive.h"
#include "Installer/Source/Engine/InstallerData/DataLocator.h"
#include "Installer/Source/Engine/Progress/ProgressDisplay.h"
#include "Installer/Source/Flow/InstallFlow/FlowSeams.h"
#include "Installer/Source/Foundation/MessageLog/MessageLog.h"
#include "Installer/Source/Foundation/Symbols/FormatLocalized.h"
#include "Installer/Source/Foundation/Symbols/SymbolTable.h"
#include "Installer/Source/State/InstallerState/InstallerState.h"
#include "Installer/Source/Window/Dialogs/DirectX/DirectXPrompt.h"
#include "Installer/Source/Window/Dialogs/DiscPrompt/DiscPromptDialog.h"
#include "Installer/Source/Window/Dialogs/ErrorDialog/ErrorDialog.h"
#include "Installer/Source/Window/Dialogs/InstallFolder/DirectoryDialog.h"
#include "Installer/Source/Window/Dialogs/Licence/LicenceDialog.h"
#include "Installer/Source/Window/Dialogs/ProgressDialog/ProgressDialog.h"

namespace Kestrune::Installer {

namespace {

// The dialogs keep the desktop-shortcut choice in the counters they are handed.
class FolderDialogs : public FlowFolderDialogs {
 public:
  explicit FolderDialogs(InstallerState::RunCounters& counters) : counters_(counters) {}
  std::string ChooseFolder(const std::string& start, const std::string& text) override {
    return DirectoryDialog::Browse(start, text, counters_);
  }
  std::string ChooseInstallFolder(const InstallFolderRequest& request) override {
    DirectoryRequest asked;
    asked.initialFolder = request.currentPath;
    asked.unshownText = request.productName;
    asked.leafName = request.appendText;
    asked.defaultFolder = request.defaultLocation;
    asked.requiredBytes = request.requiredBytes;
    asked.showShortcut = request.canCreateShortcut;
    asked.policy = request.policy;
    return DirectoryDialog::Run(asked, counters_);
  }

 private:
  InstallerState::RunCounters& counters_;
};

class LicenceDialog : public FlowLicenceDialog {
 public:
  int Show(const std::string& file, const std::string& title, bool scrollToEnd) override {
    return EulaDialog::Run(file, title, FormatLocalized("{Agree}"), FormatLocalized("{Disagree}"), scrollToEnd);
  }
};

// The page of the progress dialog's web area: a UI data file, unpacked when it is needed. A page the
// data does not have leaves the dialog without its web area.
constexpr char ProgressPageName[] = "ProgressDialog.html";
std::string LocateProgressPage() {
  InstallerStatus status;
  return FindInstallerDataFile(ProgressPageName, status, true);
}

struct Seams {
  ErrorListWindow errorList;
  DiscPromptWindow discPrompt;
  DirectXPromptWindow directX;
  FolderDialogs folders{GetInstallerState().Counters()};
  LicenceDialog licence;
  DialogProgressDisplay progress{&LocateProgressPage};
  bool progressInstalled = false;
};

Seams& TheSeams() {
  static Seams seams;
  return seams;
}

}  // namespace

void InstallDialogSeams() {
  Seams& seams = TheSeams();
  SetErrorListDialog(&seams.errorList);
  SetDiscPrompt(&seams.discPrompt);
  SetDirectXDialog(&seams.directX);
  SetFlowFolderDialogs(&seams.folders);
  SetFlowLicenceDialog(&seams.licence);
}

void UseProgressDialog() {
  Seams& seams = TheSeams();
  seams.progressInstalled = !GetInstallerProductData().Has("ProgressBarInMainWindow");
  if (seams.progressInstalled) SetProgressDisplay(&seams.progress);
}

void RemoveDialogSeams() {
  Seams& seams = TheSeams();
  SetErrorListDialog(nullptr);
  SetDiscPrompt(nullptr);
  SetDirectXDialog(nullptr);
  SetFlowFolderDialogs(nullptr);
  SetFlowLicenceDialog(nullptr);
  if (seams.progressInstalled) SetProgressDisplay(nullptr);
  seams.progressInstalled = false;
  ProgressDialog::Destroy();
}

}  // namespace Kestrune::Installer
