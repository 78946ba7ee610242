// A context for operation tests: the pass, scope paths and uninstall records as plain fields, and a
// conflict manager of its own. Header-only; for tests.
#pragma once

#include <string>
#include <vector>

#include "Installer/Source/FileList/Operations/FileOperation.h"

namespace Kestrune::Installer::OperationTesting {

class TestOperationContext : public OperationContext {
 public:
  ConflictManager& GetConflictManager() override { return manager; }
  std::uint32_t GetPass() const override { return pass; }
  std::string GetSourcePath() const override { return sourcePath; }
  std::string GetTargetPath() const override { return targetPath; }
  std::vector<std::string> GetUninstallRecords() const override { return uninstallRecords; }

  ConflictManager manager;
  std::uint32_t pass = 1;
  std::string sourcePath;
  std::string targetPath = "C:\\Game\\";
  std::vector<std::string> uninstallRecords;
};

}  // namespace Kestrune::Installer::OperationTesting
