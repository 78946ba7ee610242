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
#include "Installer/Source/Pages/PageView/PageHost.h"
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

void ResetRunForPage(PageHost& host) {
  Conditions& conditions = host.PageConditions();
  const bool again = conditions.Test("InstallAgainButtonClicked");
  host.Engine().ResetRunState(EngineResetsOf(host.Flow()));
  if (again) host.Decisions().UpdateFrontEndConditions();
  conditions.Set("OptionsChanged", true);
}

// A 4.x installation of this box level or above is installed again (no other install kind fits it) when
// this is a trial or a Russian or Korean edition.
bool InstallsAgainOverInstalledGame(PageHost& host) {
  Conditions& conditions = host.PageConditions();
  if (!conditions.Test("4x-Installed") || !conditions.Test("HigherOrEqualBoxLevel-Installed")) return false;
  const std::string locale = host.ProductDefs().Expand("{LocCode}");
  return conditions.Test("IsTrial") || locale == "ruRU" || locale == "koKR";
}

std::string WithBackslashes(std::string path) {
  for (char& c : path) c = c == '/' ? '\\' : c;
  return path;
}

}  // namespace

void SyncInstallTargetPath(PageHost& host) {
  InstallerState& state = host.State();
  LocalizationTable& texts = host.PageLocalization();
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
    // An install over the game already on the machine updates it where it is, not beside it.
    path = host.Decisions().InstalledGameFolder();
    if (path.empty()) path = GetInstallLocation(host.ProductData());
    state.Paths().SetInstallPath(path);
    state.Paths().SetUninstallDataFolder(GetUninstallDataFolder(host.ProductData()));
  }
  texts.Set("InstallTargetPath", path);
}

InstallerStatus LoadPage(PageView& view, std::string_view asked) {
  // The name often lies in a widget of the page being replaced (a link's data): the parse frees it.
  const std::string name(asked);
  if (view.Loads().LoadsMustWait()) {
    // Nobody waits for the deferred load's status: its failure is shown as a click's would be.
    view.Loads().DeferUntilParsed([&view, name] {
      const InstallerStatus status = LoadPage(view, name);
      if (status.GetLevel() >= StatusWarning) ShowLoadFailureBox(view.Host().Localization(), status);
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
  result.MergeWorse(PageLoadHook(view.Host(), name));
  if (result.GetLevel() < StatusError) {
    result.MergeWorse(ParsePage(view, path));
    PageLoadedHook(view, name);
  }
  return result;
}

InstallerStatus LoadInstallCompletePage(PageView& view) {
  showingCompletion = true;
  const InstallerStatus status = LoadPage(view, "InstallCompletePage.xml");
  showingCompletion = false;
  return status;
}

InstallerStatus ParsePage(PageView& view, const std::string& path) {
  view.Host().Usage().ReportPageStage(path);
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

InstallerStatus PageLoadHook(PageHost& host, std::string_view name) {
  Conditions& conditions = host.PageConditions();
  const bool startsAfresh =
      name == "MainPage.xml" || (name == "InstallCompletePage.xml" && !conditions.Test("InstallComplete"));
  // An install under way keeps its run: resetting it would pull its state from under its jobs.
  LocalizationTable& texts = host.PageLocalization();
  if (startsAfresh && !showingCompletion && !host.Engine().IsInstallRunning()) {
    ResetRunForPage(host);
  } else if (name == "FindInstall.xml") {
    SyncInstallTargetPath(host);
  } else if (name == "Installed.xml") {
    texts.Set("OriginalInstallPath", WithBackslashes(host.Symbols().Expand("{OriginalInstallPath}")));
  } else if (name == "InstallerInfo.xml") {
    SyncInstallTargetPath(host);
    host.State().Paths().SetUninstallDataFolder(GetUninstallDataFolder(host.ProductData()));
    if (InstallsAgainOverInstalledGame(host)) {
      conditions.SetForRound("InstallAgainButtonClicked", true);
      host.Decisions().UpdateFrontEndConditions();
      conditions.Set("OptionsChanged", true);
    }
    if (conditions.Test("OptionsChanged") || !conditions.Test("FileListFirstTimeLoaded")) {
      const InstallerStatus loaded = LoadFileList(host.Flow());
      if (loaded.IsError()) return loaded;
      conditions.Set("OptionsChanged", false);
      conditions.Set("FileListFirstTimeLoaded", true);
    }
    // The size as the install-folder dialog shows it, unit and all, so the page and the dialog agree.
    texts.Set("EstimatedDiskSpace",
              FormatByteSize(host.Localization(), host.Engine().GetRequiredSpace(host.ProductData()), true));
    const std::int32_t check = CheckDefaultInstallPath(host.Flow());
    const std::string info = check != InstallPathOk
                                 ? GetInstallPathErrorText(host.Localization(), host.ProductData(), check)
                                 : texts.Expand("{InstallEstimatedDiskSpace}");
    texts.Set("InstallEstimatedDiskSpaceInfo", texts.Expand(info));
  }
  // Why the last attempt did not finish, as its box said first (empty once a fresh run began).
  if (name == "InstallCompletePage.xml") texts.Set("IncompleteReason", host.Engine().GetIncompleteReason());
  return {};
}

void PageLoadedHook(PageView& view, std::string_view name) {
  PageHost& host = view.Host();
  if ((name != "InstallerInfo.xml" && name != "FindInstall.xml") ||
      CheckDefaultInstallPath(host.Flow()) == InstallPathOk)
    return;
  view.SetPageAfterDialog(std::string(name));
  view.BeginBusy();
  ChooseInstallLocation(host.Flow(), true);
}

InstallerStatus RequestPageLoad(PageView& view, const std::string& name, bool wait) {
  if (!view.Requests().Queue(name, wait)) {
    return ErrorStatus("The page \"" + name + "\" cannot be shown any more: the installer is closing.");
  }
  return {};
}

}  // namespace Kestrune::Installer
