// The operations of the loaded file list, in file order, their total required disk space, and the six
// phase runs. A phase run calls one step on every operation in order and decides after each whether to
// go on:
//   - warnings go to the caller's status list and the log, and the run goes on;
//   - an error stops the run, except in the execute phase inside a nonfatal block, where it becomes a
//     log line (information) and the run goes on;
//   - a cancel (the run's cancel flag, or the `cancelAt` point of the execute phase) stops it.
// A stop requests cancel and aborts the queued jobs. Otherwise the run ends by waiting for the jobs,
// whose failure ends it with false but requests no cancel. Every run, however it ends, closes every
// channel archive (OperationContext::CloseAllArchives), so the next starts from an empty context.
//
// Used by one thread at a time (the UI thread for the first three phases, the install thread for the
// others).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "Installer/Source/Engine/FileList/Operations/FileOperation.h"

namespace Kestrune::Installer {

class FileOperationList {
 public:
  FileOperationList() = default;
  FileOperationList(const FileOperationList&) = delete;
  FileOperationList& operator=(const FileOperationList&) = delete;

  void Append(std::unique_ptr<FileOperation> operation) { operations_.push_back(std::move(operation)); }
  bool IsEmpty() const { return operations_.empty(); }
  // Destroys every operation and zeroes the total.
  void Clear() {
    operations_.clear();
    totalRequiredBytes_ = 0;
  }

  const std::vector<std::unique_ptr<FileOperation>>& GetOperations() const { return operations_; }
  // The sum of every operation's required bytes after the disk-space phase; it stops at the largest
  // value instead of wrapping.
  std::uint64_t GetTotalRequiredBytes() const { return totalRequiredBytes_; }
  // What the operations take on a volume whose files take room in `blockSize`-byte blocks: each one's
  // required bytes rounded up to whole blocks, and one block more for each (the folder it makes or the
  // entry of its file, its line in the log, its record in the uninstall description). It stops at the
  // largest value instead of wrapping.
  std::uint64_t GetRequiredVolumeBytes(std::uint32_t blockSize) const;
  // Whether an operation's postflight step changes the registry.
  bool ChangesRegistryInPostflight() const;

  // The phase runs. Each takes the caller's status list (warnings, and errors outside nonfatal blocks,
  // are appended) and the context of the install (its run: cancel, abort, wait for jobs); true means go on.
  bool Validate(InstallerStatusList& statuses, OperationContext& context);
  // Also, when it returns true, sets the total and normalises the weights to sum to 1 (equal shares
  // when every weight is 0, so the progress still moves).
  bool CalculateDiskSpaceAndInstallDurations(InstallerStatusList& statuses, OperationContext& context);
  bool ConflictCheck(InstallerStatusList& statuses, OperationContext& context);
  // Preflight, execute and postflight run each operation inside its slice of the progress.
  bool Preflight(InstallerStatusList& statuses, OperationContext& context);
  // Also sets the operation counters (0 of the count), waits for queued jobs where an operation's
  // SyncFlags ask, and stops once the install's overall progress reaches the `cancelAt` percentage.
  bool Execute(InstallerStatusList& statuses, OperationContext& context);
  bool Postflight(InstallerStatusList& statuses, OperationContext& context);

 private:
  enum class Phase { Validate, DiskSpace, ConflictCheck, Preflight, Execute, Postflight };
  bool Run(Phase phase, InstallerStatusList& statuses, OperationContext& context);
  // Ends a phase run that stops: the cancel, every job stopped, the archives closed; false.
  static bool Stop(InstallRun& run, OperationContext& context);
  void SumTotalsAndNormaliseWeights();

  std::vector<std::unique_ptr<FileOperation>> operations_;
  std::uint64_t totalRequiredBytes_ = 0;
};

}  // namespace Kestrune::Installer
