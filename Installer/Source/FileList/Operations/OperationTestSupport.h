// A context for operation tests: the pass, scope paths and uninstall records as plain fields, and a
// conflict manager and a run of its own. Header-only; for tests.
#pragma once

#include <string>
#include <vector>

#include "Installer/Source/FileList/Operations/FileOperation.h"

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

class TestOperationContext : public OperationContext {
 public:
  ConflictManager& GetConflictManager() override { return manager; }
  InstallRun& GetRun() override { return run; }
  std::uint32_t GetPass() const override { return pass; }
  std::string GetSourcePath() const override { return sourcePath; }
  std::string GetTargetPath() const override { return targetPath; }
  std::vector<std::string> GetUninstallRecords() const override { return uninstallRecords; }

  ConflictManager manager;
  TestInstallRun run;
  std::uint32_t pass = 1;
  std::string sourcePath;
  std::string targetPath = "C:\\Game\\";
  std::vector<std::string> uninstallRecords;
};

}  // namespace Kestrune::Installer::OperationTesting
