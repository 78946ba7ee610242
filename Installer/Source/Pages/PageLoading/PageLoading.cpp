#include "Installer/Source/Pages/PageLoading/PageLoading.h"

#include <mutex>

#include "Installer/Source/Engine/FileList/AddRemovePrograms/AddRemovePrograms.h"
#include "Installer/Source/Engine/FileList/InstallFolder/InstallPathCheck.h"
#include "Installer/Source/Engine/InstallerData/DataLocator.h"
#include "Installer/Source/Engine/InstallerData/InstallerDataFiles.h"
#include "Installer/Source/Engine/InstallerEngine/InstallerEngine.h"
#include "Installer/Source/Flow/InstallFlow/FileListLoad.h"
#include "Installer/Source/Flow/InstallFlow/FlowSeams.h"
#include "Installer/Source/Foundation/Conditions/Conditions.h"
#include "Installer/Source/Foundation/Paths/Paths.h"
#include "Installer/Source/Foundation/Symbols/DisplayTexts.h"
#include "Installer/Source/Foundation/Symbols/SymbolTable.h"
#include "Installer/Source/Pages/PageParser/InstallerPageParser.h"
#include "Installer/Source/Pages/PageView/PageView.h"
#include "Installer/Source/Product/InstallLocation/InstallLocation.h"
#include "Installer/Source/Product/UsageReport/UsageReport.h"
#include "Installer/Source/State/InstallerState/InstallerState.h"

namespace Kestrune::Installer {

namespace {

// Set while the completion step shows its page: the attempt shown keeps its run (its outcome is the
// run's exit status).
bool showingCompletion = false;

// Page loads never overlap, and code that changes page state from another thread can take it too.
std::recursive_mutex& PageLoadLock() {
  static std::recursive_mutex lock;
  return lock;
}

void ResetRunForPage() {
  Conditions& conditions = GetConditions();
  const bool again = conditions.Test("InstallAgainButtonClicked");
  GetInstallerEngine().ResetRunState();
  if (again) GetFlowDecisions().UpdateFrontEndConditions();
  conditions.Set("OptionsChanged", true);
}

// A 4.x installation of this box level or above is installed again (no other install kind fits it) when
// this is a trial or a Russian or Korean edition.
bool InstallsAgainOverInstalledGame(Conditions& conditions) {
  if (!conditions.Test("4x-Installed") || !conditions.Test("HigherOrEqualBoxLevel-Installed")) return false;
  const std::string locale = GetInstallerProductDefs().Expand("{LocCode}");
  return conditions.Test("IsTrial") || locale == "ruRU" || locale == "koKR";
}

std::string WithBackslashes(std::string path) {
  for (char& c : path) c = c == '/' ? '\\' : c;
  return path;
}

}  // namespace

void SyncInstallTargetPath() {
  InstallerState& state = GetInstallerState();
  LocalizationTable& texts = GetPageLocalization();
  std::string path = WithBackslashes(state.Paths().GetInstallPath());
  if (texts.Has("InstallTargetPath")) {
    if (!path.empty()) {
      texts.Set("InstallTargetPath", path);
    } else {
      state.Paths().SetInstallPath(texts.Expand("{InstallTargetPath}"));
    }
    return;
  }
  if (path.empty()) {
    path = GetInstallLocation();
    state.Paths().SetInstallPath(path);
    state.Paths().SetUninstallDataFolder(GetUninstallDataFolder());
  }
  texts.Set("InstallTargetPath", path);
}

InstallerStatus LoadPage(std::string_view asked) {
  // The name often lies in a widget of the page being replaced (a link's data): the parse frees it.
  const std::string name(asked);
  PageView& view = GetPageView();
  if (view.Loads().LoadsMustWait()) {
    // Nobody waits for the deferred load's status: its failure is shown as a click's would be.
    view.Loads().DeferUntilParsed([name] {
      const InstallerStatus status = LoadPage(name);
      if (status.GetLevel() >= StatusWarning) ShowLoadFailureBox(status);
    });
    return {};
  }
  const std::optional<SafeRelativeName> checked = SafeRelativeName::Check(name);
  if (!checked) return ErrorStatus("The page \"" + name + "\" lies outside the installer data.");
  if (name.size() > MaxPageNameLength) return ErrorStatus("The page name is too long: " + name);
  std::lock_guard<std::recursive_mutex> hold(PageLoadLock());
  InstallerStatus result;
  const std::string path = FindInstallerDataFile(*checked, result, true);
  if (result.GetLevel() > StatusInformation) return result;
  result.MergeWorse(PageLoadHook(name));
  if (result.GetLevel() < StatusError) {
    result.MergeWorse(ParsePage(path));
    PageLoadedHook(name);
  }
  return result;
}

InstallerStatus LoadInstallCompletePage() {
  showingCompletion = true;
  const InstallerStatus status = LoadPage("InstallCompletePage.xml");
  showingCompletion = false;
  return status;
}

InstallerStatus ParsePage(const std::string& path) {
  GetUsageReport().ReportPageStage(path);
  PageView& view = GetPageView();
  // A redirect belongs to the page that asked for it: a page loaded before the next tick (the progress
  // page an automatic install shows at once) must not be replaced by the one its predecessor named.
  view.SetRedirect({});
  view.Clear();
  InstallerStatus status;
  {
    view.Loads().BeginParse();
    InstallerPageParser parser(view);
    status = parser.LoadXMLFromDisk(path.c_str(), ShownDataFilePath(path).c_str());
    view.Loads().EndParse();
  }
  view.AfterPageLoad(path);
  view.Loads().RunDeferred();
  return status;
}

InstallerStatus PageLoadHook(std::string_view name) {
  Conditions& conditions = GetConditions();
  const bool startsAfresh =
      name == "MainPage.xml" || (name == "InstallCompletePage.xml" && !conditions.Test("InstallComplete"));
  // An install under way keeps its run: resetting it would pull its state from under its jobs.
  if (startsAfresh && !showingCompletion && !GetInstallerEngine().IsInstallRunning()) {
    ResetRunForPage();
  } else if (name == "FindInstall.xml") {
    SyncInstallTargetPath();
  } else if (name == "Installed.xml") {
    GetPageLocalization().Set("OriginalInstallPath", WithBackslashes(GetSymbols().Expand("{OriginalInstallPath}")));
  } else if (name == "InstallerInfo.xml") {
    SyncInstallTargetPath();
    GetInstallerState().Paths().SetUninstallDataFolder(GetUninstallDataFolder());
    if (InstallsAgainOverInstalledGame(conditions)) {
      conditions.SetForRound("InstallAgainButtonClicked", true);
      GetFlowDecisions().UpdateFrontEndConditions();
      conditions.Set("OptionsChanged", true);
    }
    if (conditions.Test("OptionsChanged") || !conditions.Test("FileListFirstTimeLoaded")) {
      const InstallerStatus loaded = LoadFileList();
      if (loaded.IsError()) return loaded;
      conditions.Set("OptionsChanged", false);
      conditions.Set("FileListFirstTimeLoaded", true);
    }
    // The size as the install-folder dialog shows it, unit and all, so the page and the dialog agree.
    GetPageLocalization().Set("EstimatedDiskSpace", FormatByteSize(GetInstallerEngine().GetRequiredSpace(), true));
    const std::int32_t check = CheckDefaultInstallPath();
    const std::string info = check != InstallPathOk ? GetInstallPathErrorText(check)
                                                    : GetPageLocalization().Expand("{InstallEstimatedDiskSpace}");
    GetPageLocalization().Set("InstallEstimatedDiskSpaceInfo", GetPageLocalization().Expand(info));
  }
  return {};
}

void PageLoadedHook(std::string_view name) {
  if ((name != "InstallerInfo.xml" && name != "FindInstall.xml") || CheckDefaultInstallPath() == InstallPathOk) return;
  PageView& view = GetPageView();
  view.SetPageAfterDialog(std::string(name));
  view.BeginBusy();
  ChooseInstallLocation(true);
}

InstallerStatus RequestPageLoad(const std::string& name, bool wait) {
  if (!GetPageView().Requests().Queue(name, wait)) {
    return ErrorStatus("The page \"" + name + "\" cannot be shown any more: the installer is closing.");
  }
  return {};
}

}  // namespace Kestrune::Installer
