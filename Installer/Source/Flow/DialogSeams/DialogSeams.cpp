/*
 * Builds one set of dialog windows and hands their addresses to the seams through which other code
 * opens dialogs. The Dialogs struct owns the windows; the DialogSeams constructor registers five
 * of them right after building it, while the progress display waits for UseProgressDialog, which
 * needs the product data. Two small adapters turn the flow's folder and licence interfaces into
 * calls of DirectoryDialog and EulaDialog. On destruction the five seams are emptied and the
 * progress dialog closed before the struct goes, so those seams hold no pointer to a destroyed
 * window.
 */
#include "Installer/Source/Flow/DialogSeams/DialogSeams.h"

#include "Installer/Source/Engine/DataArchive/DataArchive.h"
#include "Installer/Source/Engine/InstallerData/InstallerDataFiles.h"
#include "Installer/Source/Engine/InstallerEngine/InstallerEngine.h"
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
#include "Installer/Source/Window/SkinnedControls/SkinnedDialogs.h"

namespace Kestrune::Installer {

namespace {

// The dialogs keep the desktop-shortcut choice in the counters they are handed.
class FolderDialogs : public FlowFolderDialogs {
 public:
  FolderDialogs(Window::WindowBackend& backend, const DirectoryObjects& objects, InstallerState::RunCounters& counters)
      : backend_(backend), objects_(objects), counters_(counters) {}
  std::string ChooseFolder(const std::string& start, const std::string& text) override {
    return DirectoryDialog::Browse(backend_, objects_, start, text, counters_);
  }
  // Translates the flow's request into the dialog's own type field by field: the product name
  // travels as unshownText and the append text as leafName. A field added to InstallFolderRequest
  // has to be copied here too before the dialog can see it.
  std::string ChooseInstallFolder(const InstallFolderRequest& request) override {
    DirectoryRequest asked;
    asked.initialFolder = request.currentPath;
    asked.unshownText = request.productName;
    asked.leafName = request.appendText;
    asked.defaultFolder = request.defaultLocation;
    asked.requiredBytes = request.requiredBytes;
    asked.showShortcut = request.canCreateShortcut;
    asked.policy = request.policy;
    return DirectoryDialog::Run(backend_, objects_, asked, counters_);
  }

 private:
  Window::WindowBackend& backend_;
  // Held by value because the Dialogs constructor passes a temporary made in its initializer list;
  // a reference would dangle as soon as that construction ended.
  const DirectoryObjects objects_;
  InstallerState::RunCounters& counters_;
};

class LicenceDialog : public FlowLicenceDialog {
 public:
  LicenceDialog(Window::WindowBackend& backend, Process::ProcessPlatform& processes, const LocalizationTable& messages)
      : backend_(backend), processes_(processes), messages_(messages) {}
  // Both button captions are formatted anew for each call, so they follow what the table holds at
  // that moment.
  int Show(const std::string& file, const std::string& title, bool scrollToEnd) override {
    return EulaDialog::Run(backend_, processes_, messages_, file, title, FormatLocalized(messages_, "{Agree}"),
                           FormatLocalized(messages_, "{Disagree}"), scrollToEnd);
  }

 private:
  Window::WindowBackend& backend_;
  Process::ProcessPlatform& processes_;
  const LocalizationTable& messages_;
};

// The page of the progress dialog's web area: a UI data file, unpacked when it is needed. A page the
// data does not have leaves the dialog without its web area.
constexpr char ProgressPageName[] = "ProgressDialog.html";
// The lookup's status ends here, so the caller has just the returned path to go by.
std::string LocateProgressPage(InstallerData& data) {
  InstallerStatus status;
  return data.FindDataFile(ProgressPageName, status, true);
}

}  // namespace

struct DialogSeams::Dialogs {
  // The error list and the progress dialog receive the address of skins, and the page lookup
  // captures data by reference to run later. The objects passed in by reference therefore have to
  // outlive this struct.
  Dialogs(Window::WindowBackend& backend, InstallerEngine& engine, const DiscPromptObjects& discObjects,
          const SymbolTable& symbols, InstallerState::RunCounters& counters, Process::ProcessPlatform& processes,
          InstallerData& data)
      : errorList({backend, discObjects.localization, discObjects.productData, &skins}, engine),
        discPrompt(backend, discObjects),
        directX(backend),
        folders(backend, {discObjects.localization, {symbols, discObjects.productData, processes}}, counters),
        licence(backend, processes, discObjects.localization),
        progress({backend, engine, discObjects.productData, discObjects.localization, processes, &skins},
                 [&data] { return LocateProgressPage(data); }) {}

  // Members are destroyed in reverse order, so the holder is also still there while errorList and
  // progress are torn down.
  SkinnedDialogHolder skins;  // before the dialogs that wear them
  ErrorListWindow errorList;
  DiscPromptWindow discPrompt;
  DirectXPromptWindow directX;
  FolderDialogs folders;
  LicenceDialog licence;
  DialogProgressDisplay progress;
};

// The windows must exist before the setters run, as each setter gets a raw pointer into dialogs_
// while ownership stays here. The engine's display slot is remembered but not yet filled.
DialogSeams::DialogSeams(Window::WindowBackend& backend, InstallerEngine& engine, const DiscPromptObjects& discObjects,
                         const SymbolTable& symbols, InstallerState::RunCounters& counters,
                         Process::ProcessPlatform& processes, InstallerData& data)
    : dialogs_(std::make_unique<Dialogs>(backend, engine, discObjects, symbols, counters, processes, data)),
      displaySlot_(engine.DisplaySlot()) {
  SetErrorListDialog(&dialogs_->errorList);
  SetDiscPrompt(&dialogs_->discPrompt);
  SetDirectXDialog(&dialogs_->directX);
  SetFlowFolderDialogs(&dialogs_->folders);
  SetFlowLicenceDialog(&dialogs_->licence);
}

// Defined here because deleting dialogs_ needs the complete Dialogs type. The body runs before
// that deletion, which leaves time to unhook the windows while they still exist.
DialogSeams::~DialogSeams() {
  SetErrorListDialog(nullptr);
  SetDiscPrompt(nullptr);
  SetDirectXDialog(nullptr);
  SetFlowFolderDialogs(nullptr);
  SetFlowLicenceDialog(nullptr);
  // A slot that UseProgressDialog did not fill is left as it is, so a display set by other code
  // stays in place.
  if (progressInstalled_) displaySlot_.Set(nullptr);
  ProgressDialog::Destroy();
}

void DialogSeams::UseProgressDialog(const InstallerProductData& productData) {
  // Whether the name is defined decides, whatever its value. The result is kept so that the
  // destructor knows if the slot has to be emptied.
  progressInstalled_ = !productData.Has("ProgressBarInMainWindow");
  if (progressInstalled_) displaySlot_.Set(&dialogs_->progress);
}

}  // namespace Kestrune::Installer
