#include "Installer/Source/Flow/InstallFlow/InstallCompletion.h"

#include <memory>

#include "Installer/Source/Foundation/CommandLine/CommandLine.h"
#include "Installer/Source/Foundation/Conditions/Conditions.h"
#include "Installer/Source/Engine/DataArchive/DataArchive.h"
#include "Installer/Source/Engine/InstallerData/DataLocator.h"
#include "Installer/Source/Foundation/MessageLog/MessageLog.h"
#include "Installer/Source/Foundation/App/StartupValues.h"
#include "Installer/Source/State/InstallerState/InstallerState.h"
#include "Installer/Source/Engine/Commit/ConflictManager.h"
#include "Installer/Source/Engine/InstallerEngine/InstallerEngine.h"
#include "Installer/Source/Flow/InstallFlow/FileListLoad.h"
#include "Installer/Source/Flow/InstallFlow/FlowSeams.h"
#include "Installer/Source/Flow/InstallFlow/InstallFlow.h"
#include "Installer/Source/Product/UsageReport/UsageReport.h"
#include "Installer/Source/Foundation/Symbols/FormatLocalized.h"
#include "Installer/Source/Foundation/Symbols/SymbolTable.h"
#include "Installer/Source/Window/SkinnedControls/SkinnedDialogs.h"
#include "Installer/Source/Window/MainWindow/InstallerWindow.h"
#include "Source/System/Process/Process.h"
#include "Installer/Source/Engine/FileList/InstallContext/InstallStateContext.h"
#include "Installer/Source/Flow/InstallFlow/FlowObjects.h"
#include "Source/System/Shell/ShellLinks.h"

namespace Kestrune::Installer {

namespace {

std::string ProductName(const FlowObjects& objects) { return objects.productData.Expand("{DisplayProductName}"); }

void AskAboutRestart(const FlowObjects& objects, bool succeeded) {
  Conditions& conditions = objects.conditions;
  if (!conditions.Test("PromptForRestart")) return;
  conditions.Set("PromptForRestart", false);
  conditions.SetForRound("PromptForRestart", false);
  ShowRestartRequiredBox(succeeded ? FormatLocalized("{Win32_SuccessfulInstall%sRestartMessage}", ProductName(objects))
                                   : FormatLocalized("{Win32_GenericRestartMessage}"));
}

// What the unpack thread works on; the thread owns it.
struct UnpackUIDataWork {
  InstallerEngine& engine;
  InstallerData& installerData;
  Process::ProcessPlatform& processes;
};

int UnpackUIDataThread(void* data) {
  const std::unique_ptr<UnpackUIDataWork> work(static_cast<UnpackUIDataWork*>(data));
  UnpackUIData(work->engine, work->installerData, work->processes);
  return 0;
}

}  // namespace

void OnInstallComplete(const FlowObjects& objects) {
  InstallerEngine& engine = objects.engine;
  const bool succeeded = engine.HasInstallSucceeded();
  engine.EndAttempt();
  // A failed attempt is undone with a partner connected too: the partner hears of the failure, but no
  // message of the channel hands it what the attempt created, so skipping the undo would leave the
  // attempt's placeholders and staging files in the game folder until a later run's recovery.
  if (!succeeded) UndoAndReportFailure(objects);
  ReleaseCommitJournalFolder();
  Conditions& conditions = objects.conditions;
  conditions.ClearRound();
  objects.decisions.UpdateFrontEndConditions();
  conditions.SetForRound("InstallComplete", succeeded);
  // Nothing may stay open over the completion: the box of an earlier step, a dialog of the page.
  if (engine.IsErrorBoxShown()) CloseErrorListBox();
  EndModalDialog();
  AskAboutRestart(objects, succeeded);
  FlowPages& pages = objects.pages;
  if (succeeded && pages.StaysOnPageAfterInstall()) {
    pages.ShowLaunchButton();
  } else {
    pages.ShowInstallCompletePage();
  }
  objects.state.Reset();
  if (succeeded) {
    // The install may have registered file types: the shell reads them again.
    objects.context.Objects().shell.NotifyAssociationsChanged();
    // A partner hears whether this installer starts the game at shutdown; when it does not, nothing
    // is left for this installer to do.
    const bool armed = objects.state.Launch().IsLaunchArmed();
    if (engine.IsPartnerConnected()) {
      engine.TellPartnerLaunchArmed(armed);
      if (!armed) QuitInstaller();
    }
  }
  // An install from the command line or from servers ends the installer, whatever its outcome; nobody
  // is there to go on from the completion page of an unattended run either, nor after the system asked
  // the run to stop.
  if (GetStartupInstallPath()[0] != '\0' || IsStreamingInstall() || IsUnattended() ||
      Process::IsStopRequested(objects.processes)) {
    QuitInstaller();
  }
}

void UndoCreatedObjects(ConflictManager& conflicts, const InstallerState& state, InstallerStatusList& statuses) {
  // A target file left open belongs to an install that never committed; after a commit it is the game's.
  const std::string openTarget = conflicts.IsCommitted() ? std::string() : state.Archives().GetCurrentTargetFilePath();
  conflicts.UncreateAllObjects(statuses, openTarget);
}

void UndoAndReportFailure(const FlowObjects& objects) {
  InstallerStatusList statuses;
  UndoCreatedObjects(objects.conflicts, objects.state, statuses);
  if (!statuses.empty()) {
    ShowStatusMessages(statuses, FormatLocalized("{InstallFailed}"), FormatLocalized("{OK}").c_str(), nullptr, 1);
  }
}

InstallerStatus ShowEula(const FlowObjects& objects, bool withCallback) {
  objects.report.ReportLicenceStage();
  InstallerStatus located;
  const std::string file = objects.installerData.FindDataFile("EULA.html", located, true);
  if (located.IsError()) return located;
  InstallerEngine& engine = objects.engine;
  if (engine.GetUnpackState() == UnpackNotStarted) {
    objects.installerData.RefreshIndex();
    // Marked before the thread starts, so a second licence page before it runs starts no second one.
    engine.SetUnpackState(Unpacking);
    auto work = std::make_unique<UnpackUIDataWork>(UnpackUIDataWork{engine, objects.installerData, objects.processes});
    if (RunOnNewThread(&UnpackUIDataThread, work.get())) {
      static_cast<void>(work.release());  // the thread owns its work now
    } else {
      engine.SetUnpackState(UnpackNotStarted);
    }
  }
  const bool scrollToEnd = !objects.conditions.Test("IsTrial");
  const std::string title = FormatLocalized("{EndUserLicenseAgreement}");
  const int answer = IsUnattended()
                         ? ShowResultBox(InstallerStatus(StatusInformation, title), title,
                                         FormatLocalized("{Agree}").c_str(), FormatLocalized("{Disagree}").c_str(), 1)
                         : objects.licenceDialog.Show(file, title, scrollToEnd);
  if (withCallback) EulaAnswered(objects, answer);
  return InstallerStatus();
}

void EulaAnswered(const FlowObjects& objects, int result) {
  // The system asked the run to stop, which closed the dialog: nobody declined anything, and no page is
  // made for a window about to close.
  if (result != 1 && Process::IsStopRequested(objects.processes)) {
    objects.pages.EndBusy();
    return;
  }
  // Only Agree accepts the licence; every other way out of the dialog declines it.
  objects.conditions.Set(EulaDeclinedCondition, result != 1);
  if (result == 1) {
    objects.pages.AfterDialogLoadPage();
    return;
  }
  objects.pages.EndBusy();
  OnInstallComplete(objects);
}

void UnpackUIData(InstallerEngine& engine, InstallerData& installerData, Process::ProcessPlatform& processes) {
  engine.SetUnpackState(Unpacking);
  installerData.SetMainUIDataUnpackStarted(true);
  IgnoreStatus(installerData.UnpackDataItem(processes, "Unpack", DataArchiveKind::MainUI, 0),
               "the unpack only prepares pages; a page that needs a missing item reports it");
  engine.SetUnpackState(Unpacked);
}

std::string PromptForGameFolder(FlowFolderDialogs& dialogs, FlowDecisions& decisions, const std::string& start,
                                const std::string& productName) {
  const SkinnedDialogSwitchOff plainDialogs;
  for (;;) {
    const int answer = ShowResultBox(InstallerStatus(StatusInformation, FormatLocalized("{GameNotFoundBody}")),
                                     FormatLocalized("{GameNotFoundTitle}"), FormatLocalized("{Browse}").c_str(),
                                     FormatLocalized("{Cancel}").c_str(), 2);
    if (answer != 1) return {};
    std::string folder = dialogs.ChooseFolder(start, productName);
    if (folder.empty() || IsGameFolder(decisions, folder)) return folder;
  }
}

}  // namespace Kestrune::Installer
