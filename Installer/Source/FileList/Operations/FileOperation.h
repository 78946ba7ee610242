// FileOperation: the base of every operation of the file list. An install does not run its operations
// one by one; it runs phases (validate, disk space and duration, conflict check, preflight, execute,
// postflight), each calling one of the virtual operations below on every operation in file order.
// Operations read the state of the running install (pass, scope paths, uninstall records, the conflict
// manager) through an OperationContext, which the install flow provides over InstallerState.
//
// An operation is used by one thread at a time: the phase runner's (the UI thread for the first three
// phases, the install thread for the others).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Installer/Source/FileList/Conflicts/ConflictManager.h"
#include "Installer/Source/FileList/Operations/InstallRun.h"
#include "Installer/Source/Status/InstallerStatus.h"

namespace Kestrune::Installer {

// What operations read of the running install.
class OperationContext {
 public:
  virtual ~OperationContext() = default;
  virtual ConflictManager& GetConflictManager() = 0;
  // The controller of the running install: cancel, and the wait for queued jobs.
  virtual InstallRun& GetRun() = 0;
  // The pass counter: the number of pass elements passed so far in the current phase run.
  virtual std::uint32_t GetPass() const = 0;
  // The current source and target folders, which relative operation paths are appended to.
  virtual std::string GetSourcePath() const = 0;
  virtual std::string GetTargetPath() const = 0;
  // The uninstall records other operations have added, in order.
  virtual std::vector<std::string> GetUninstallRecords() const = 0;
};

class FileOperation {
 public:
  virtual ~FileOperation() = default;

  // Checks attributes and inputs right after the file list is loaded.
  virtual InstallerStatus Validate() = 0;
  // Sets the required bytes and the raw duration weight. Default: ok.
  virtual InstallerStatus CalculateDiskSpaceAndInstallDuration() { return InstallerStatus(); }
  // Registers what the operation will create or delete with the conflict manager. Default: ok.
  virtual InstallerStatus ConflictCheck() { return InstallerStatus(); }
  virtual InstallerStatus Preflight() { return InstallerStatus(); }
  virtual InstallerStatus Execute() = 0;
  virtual InstallerStatus Postflight() { return InstallerStatus(); }

  // The share of the install's progress; the operation list normalises the weights to sum to 1.
  float GetWeight() const { return weight_; }
  void SetWeight(float weight) { weight_ = weight; }
  // Disk space the operation needs.
  std::uint64_t GetRequiredBytes() const { return requiredBytes_; }

 protected:
  float weight_ = 0.0f;
  std::uint64_t requiredBytes_ = 0;
};

}  // namespace Kestrune::Installer
