// A context for operation tests: the pass, scope paths, counters, logs and uninstall records as plain
// fields, and a conflict manager, a progress stack and a run of their own. It hands the operations the
// objects it is made with: a test's own, or the process's (ProcessOperationObjects). Header-only; for
// tests.
#pragma once

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "Installer/Source/Engine/FileList/Operations/FileOperation.h"
#include "Installer/Source/Foundation/Conditions/Conditions.h"
#include "Installer/Source/Foundation/Symbols/SymbolTable.h"
#include "Installer/Source/State/InstallerState/InstallerState.h"
#include "Source/System/DirectX/DirectX.h"
#include "Source/System/Firewall/Firewall.h"
#include "Source/System/GamesExplorer/GamesExplorer.h"
#include "Source/System/OperatingSystem/OperatingSystem.h"
#include "Source/System/Process/ProcessPlatform.h"
#include "Source/System/Registry/Registry.h"
#include "Source/System/Shell/ShellLinks.h"
#include "Source/System/SystemChanges/SystemChanges.h"

namespace Kestrune::Installer::OperationTesting {

// A run without jobs: cancel is a flag, and the wait returns the status set for it.
class TestInstallRun : public InstallRun {
 public:
  bool IsCancelRequested() const override { return cancelRequested; }
  void RequestCancel() override { cancelRequested = true; }
  void AbortJobs() override { ++abortCount; }
  InstallerStatus WaitForJobs(bool) override {
    ++waitCount;
    return waitStatus;
  }

  bool cancelRequested = false;
  int abortCount = 0;
  int waitCount = 0;
  InstallerStatus waitStatus;
};

// The objects over these tables and state, with the system services of the process (each test's
// sandbox prefix holds what they change).
inline OperationObjects ObjectsOver(SymbolTable& symbols, InstallerProductData& productData, SymbolTable& productDefs,
                                    LocalizationTable& pageLocalization, MessageTable& installerLocalization,
                                    Conditions& conditions, InstallerState& state) {
  return {symbols,
          productData,
          productDefs,
          pageLocalization,
          installerLocalization,
          conditions,
          state,
          Registry::GetRegistry(),
          Shell::GetShell(),
          OperatingSystem::GetOperatingSystem(),
          Firewall::GetFirewall(),
          GamesExplorer::GetGamesExplorer(),
          DirectX::GetDirectX(),
          SystemChanges::GetSystemChanges(),
          Process::GetHostProcessPlatform()};
}

// The objects of a test's own: fresh tables, conditions and installer state. The archives a case left
// open in that state are closed with it.
struct OwnOperationObjects {
  ~OwnOperationObjects() { state.Reset(); }

  OperationObjects Objects() {
    return ObjectsOver(symbols, productData, productDefs, pageLocalization, installerLocalization, conditions, state);
  }

  SymbolTable symbols;
  InstallerProductData productData;
  SymbolTable productDefs;
  LocalizationTable pageLocalization;
  MessageTable installerLocalization;
  Conditions conditions;
  InstallerState state{installerLocalization};
};

// The objects of the process, for tests whose other code reads them too.
inline OperationObjects ProcessOperationObjects() {
  return ObjectsOver(GetSymbols(), GetInstallerProductData(), GetInstallerProductDefs(), GetPageLocalization(),
                     GetInstallerLocalization(), GetConditions(), GetInstallerState());
}

class TestOperationContext : public OperationContext {
 public:
  explicit TestOperationContext(const OperationObjects& objects = ProcessOperationObjects())
      : objects(objects), manager(objects.productData) {}

  const OperationObjects& Objects() const override { return objects; }
  ConflictManager& GetConflictManager() override { return manager; }
  InstallRun& GetRun() override { return run; }
  // Only the tests of repack operations, which set `repackObjects`, ask for them.
  const RepackObjects& GetRepackObjects() override { return *repackObjects; }
  std::uint32_t GetPass() const override { return pass; }
  std::string GetSourcePath() const override { return sourcePath; }
  std::string GetTargetPath() const override { return targetPath; }
  std::vector<std::string> GetUninstallRecords() const override { return uninstallRecords; }

  void AdvancePass() override { ++pass; }
  void SetSourcePath(std::string path) override { sourcePath = std::move(path); }
  void SetTargetPath(std::string path) override { targetPath = std::move(path); }
  void SetBasePath(std::string path) override { basePath = std::move(path); }
  void ClearBasePath() override { basePath.clear(); }
  void ClearCurrentDisc() override { discName.clear(); }
  void BeginNonfatal() override { ++nonfatalDepth; }
  void EndNonfatal() override { --nonfatalDepth; }
  bool IsNonfatal() const override { return nonfatalDepth != 0; }
  bool GetNamedFolder(NamedLocation location, std::string* folder) override {
    const auto found = namedFolders.find(location);
    if (found == namedFolders.end()) return false;
    *folder = found->second;
    return true;
  }
  InstallerStatus PopArchive() override {
    if (channelArchives == 0) return ErrorStatus("Archive stack is unbalanced. (InstallerState::PopArchive)");
    --channelArchives;
    return InstallerStatus();
  }
  bool HasChannelArchive() const override { return channelArchives > 0; }
  bool HasArchivesToSearch() override { return archivesToSearch; }
  InstallerStatus CloseAllArchives() override {
    ++closeAllCount;
    channelArchives = 0;
    sourcePath.clear();
    targetPath.clear();
    basePath.clear();
    discName.clear();
    pass = 0;
    return closeAllStatus;
  }

  ProgressRangeStack& GetProgress() override { return progress; }
  void SetOperationCounters(std::int32_t done, std::int32_t total) override {
    operationsDone = done;
    operationsTotal = total;
  }
  void CountOperation() override { ++operationsDone; }
  void PostProgressText(const std::string& text) override { progressTexts.push_back(text); }
  void AddUninstallRecord(std::string record) override {
    if (std::find(uninstallRecords.begin(), uninstallRecords.end(), record) == uninstallRecords.end())
      uninstallRecords.push_back(std::move(record));
  }
  void AddLogLine(std::string_view text) override { logLines.emplace_back(text); }
  void AddLogStatus(const InstallerStatus& status) override {
    if (!status.GetMessage().empty()) logLines.push_back(status.GetMessage());
  }
  std::string GetInstallLogPath() const override { return installLogPath; }
  std::string GetInstallPath() const override { return installPath; }
  void SetLaunchOnShutdown(const std::string& path) override { launchPath = path; }

  OperationObjects objects;
  ConflictManager manager;
  TestInstallRun run;
  const RepackObjects* repackObjects = nullptr;
  ProgressRangeStack progress;
  std::uint32_t pass = 1;
  std::string sourcePath;
  std::string targetPath = "C:\\Game\\";
  std::string basePath;
  std::string discName;
  std::int32_t nonfatalDepth = 0;
  std::map<NamedLocation, std::string> namedFolders{
      {NamedLocation::Root, ""}, {NamedLocation::User, "C:\\Game\\"}, {NamedLocation::Uninstall, "C:\\Game\\"}};
  int channelArchives = 0;
  bool archivesToSearch = false;
  int closeAllCount = 0;
  InstallerStatus closeAllStatus;  // what CloseAllArchives returns
  std::int32_t operationsDone = 0;
  std::int32_t operationsTotal = 0;
  std::vector<std::string> progressTexts;
  std::vector<std::string> logLines;
  std::string installLogPath;
  std::string installPath = "C:\\Game\\";
  std::string launchPath;
  std::vector<std::string> uninstallRecords;
};

}  // namespace Kestrune::Installer::OperationTesting
