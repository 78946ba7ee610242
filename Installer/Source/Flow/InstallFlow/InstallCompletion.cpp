#include "Installer/Source/Flow/InstallFlow/InstallCompletion.h"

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
#include "Source/System/Shell/ShellLinks.h"

namespace Kestrune::Installer {

namespace {

std::string ProductName() { return GetInstallerProductData().Expand("{DisplayProductName}"); }

void AskAboutRestart(bool succeeded) {
  Conditions& conditions = GetConditions();
  if (!conditions.Test("PromptForRestart")) return;
  conditions.Set("PromptForRestart", false);
  conditions.SetForRound("PromptForRestart", false);
  ShowRestartRequiredBox(succeeded ? FormatLocalized("{Win32_SuccessfulInstall%sRestartMessage}", ProductName())
                                   : FormatLocalized("{Win32_GenericRestartMessage}"));
}

int UnpackUIDataThread(void*) {
  UnpackUIData();
  return 0;
}

}  // namespace

void OnInstallComplete() {
  InstallerEngine& engine = GetInstallerEngine();
  const bool succeeded = engine.HasInstallSucceeded();
  engine.EndAttempt();
  // A failed attempt is undone with a partner connected too: the partner hears of the failure, but no
  // message of the channel hands it what the attempt created, so skipping the undo would leave the
  // attempt's placeholders and staging files in the game folder until a later run's recovery.
  if (!succeeded) UndoAndReportFailure();
  ReleaseCommitJournalFolder();
  Conditions& conditions = GetConditions();
  conditions.ClearRound();
  GetFlowDecisions().UpdateFrontEndConditions();
  conditions.SetForRound("InstallComplete", succeeded);
  // Nothing may stay open over the completion: the box of an earlier step, a dialog of the page.
  if (engine.IsErrorBoxShown()) CloseErrorListBox();
  EndModalDialog();
  AskAboutRestart(succeeded);
  FlowPages& pages = GetFlowPages();
  if (succeeded && pages.StaysOnPageAfterInstall()) {
    pages.ShowLaunchButton();
  } else {
    pages.ShowInstallCompletePage();
  }
  GetInstallerState().Reset();
  if (succeeded) {
    // The install may have registered file types: the shell reads them again.
    Shell::GetShell().NotifyAssociationsChanged();
    // A partner hears whether this installer starts the game at shutdown; when it does not, nothing
    // is left for this installer to do.
    const bool armed = GetInstallerState().Launch().IsLaunchArmed();
    if (engine.IsPartnerConnected()) {
      engine.TellPartnerLaunchArmed(armed);
      if (!armed) QuitInstaller();
    }
  }
  // An install from the command line or from servers ends the installer, whatever its outcome; nobody
  // is there to go on from the completion page of an unattended run either, nor after the system asked
  // the run to stop.
  if (GetStartupInstallPath()[0] != '\0' || IsStreamingInstall() || IsUnattended() || Process::IsStopRequested()) {
    QuitInstaller();
  }
}

void UndoCreatedObjects(InstallerStatusList& statuses) {
  ConflictManager& manager = GetConflictManager();
  // A target file left open belongs to an install that never committed; after a commit it is the game's.
  const std::string openTarget =
      manager.IsCommitted() ? std::string() : GetInstallerState().Archives().GetCurrentTargetFilePath();
  manager.UncreateAllObjects(statuses, openTarget);
}

void UndoAndReportFailure() {
  InstallerStatusList statuses;
  UndoCreatedObjects(statuses);
  if (!statuses.empty()) {
    ShowStatusMessages(statuses, FormatLocalized("{InstallFailed}"), FormatLocalized("{OK}").c_str(), nullptr, 1);
  }
}

InstallerStatus ShowEula(bool withCallback) {
  GetUsageReport().ReportLicenceStage();
  InstallerStatus located;
  const std::string file = FindInstallerDataFile("EULA.html", located, true);
  if (located.IsError()) return located;
  InstallerEngine& engine = GetInstallerEngine();
  if (engine.GetUnpackState() == UnpackNotStarted) {
    GetInstallerDataIndex();
    RefreshInstallerDataIndex();
    // Marked before the thread starts, so a second licence page before it runs starts no second one.
    engine.SetUnpackState(Unpacking);
    if (!RunOnNewThread(&UnpackUIDataThread, nullptr)) engine.SetUnpackState(UnpackNotStarted);
  }
  const bool scrollToEnd = !GetConditions().Test("IsTrial");
  const std::string title = FormatLocalized("{EndUserLicenseAgreement}");
  const int answer = IsUnattended()
                         ? ShowResultBox(InstallerStatus(StatusInformation, title), title,
                                         FormatLocalized("{Agree}").c_str(), FormatLocalized("{Disagree}").c_str(), 1)
                         : GetFlowLicenceDialog().Show(file, title, scrollToEnd);
  if (withCallback) EulaAnswered(answer);
  return InstallerStatus();
}

void EulaAnswered(int result) {
  // The system asked the run to stop, which closed the dialog: nobody declined anything, and no page is
  // made for a window about to close.
  if (result != 1 && Process::IsStopRequested()) {
    GetFlowPages().EndBusy();
    return;
  }
  // Only Agree accepts the licence; every other way out of the dialog declines it.
  GetConditions().Set(EulaDeclinedCondition, result != 1);
  if (result == 1) {
    GetFlowPages().AfterDialogLoadPage();
    return;
  }
  GetFlowPages().EndBusy();
  OnInstallComplete();
}

void UnpackUIData() {
  InstallerEngine& engine = GetInstallerEngine();
  engine.SetUnpackState(Unpacking);
  SetMainUIDataUnpackStarted(true);
  IgnoreStatus(UnpackDataItem("Unpack", DataArchiveKind::MainUI, 0),
               "the unpack only prepares pages; a page that needs a missing item reports it");
  engine.SetUnpackState(Unpacked);
}

std::string PromptForGameFolder() {
  const SkinnedDialogSwitchOff plainDialogs;
  for (;;) {
    const int answer = ShowResultBox(InstallerStatus(StatusInformation, FormatLocalized("{GameNotFoundBody}")),
                                     FormatLocalized("{GameNotFoundTitle}"), FormatLocalized("{Browse}").c_str(),
                                     FormatLocalized("{Cancel}").c_str(), 2);
    if (answer != 1) return {};
    std::string folder =
        GetFlowFolderDialogs().ChooseFolder(GetInstallerState().Paths().GetInstallPath(), ProductName());
    if (folder.empty() || IsGameFolder(folder)) return folder;
  }
}

}  // namespace Kestrune::Installer
