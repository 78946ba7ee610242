// The operation context of a real install: a view over the installer state of the objects it is handed,
// the progress range stack and the installation log (the process's own in an install), the conflict
// manager and the run that controls the install; it hands the objects on to the operations. It keeps nothing of its own, so operations that reach InstallerState
// directly (the archive, base-path and disc operations) and those that go through the context see the
// same paths and pass.
//
// Used by the phase runner's thread, like the state it views.
#pragma once

#include <functional>
#include <string>

#include "Installer/Source/Engine/FileList/Operations/FileOperation.h"

namespace Kestrune::Installer {

class InstallLog;
class InstallerState;

class InstallStateContext : public OperationContext {
 public:
  // Receives the progress display's status line (the front end posts it to the UI thread).
  using ProgressTextSink = std::function<void(const std::string& text)>;

  // `repack` is handed to the repack operations as it is.
  InstallStateContext(const OperationObjects& objects, ProgressRangeStack& progress, InstallLog& log,
                      ConflictManager& manager, InstallRun& run, const RepackObjects& repack)
      : objects_(objects),
        state_(objects.state),
        progress_(progress),
        log_(log),
        manager_(manager),
        run_(run),
        repack_(repack) {}

  void SetProgressTextSink(ProgressTextSink sink) { progressTextSink_ = std::move(sink); }

  const OperationObjects& Objects() const override { return objects_; }
  ConflictManager& GetConflictManager() override { return manager_; }
  InstallRun& GetRun() override { return run_; }
  const RepackObjects& GetRepackObjects() override { return repack_; }
  std::uint32_t GetPass() const override;
  std::string GetSourcePath() const override;
  std::string GetTargetPath() const override;
  std::vector<std::string> GetUninstallRecords() const override;

  void AdvancePass() override;
  void SetSourcePath(std::string path) override;
  void SetTargetPath(std::string path) override;
  void SetBasePath(std::string path) override;
  void ClearBasePath() override;
  void ClearCurrentDisc() override;
  void BeginNonfatal() override;
  void EndNonfatal() override;
  bool IsNonfatal() const override;
  // Root, the install folder, the uninstall data folder and the two application data folders; the
  // shell folders (desktop, start menu, documents) are not known here yet.
  bool GetNamedFolder(NamedLocation location, std::string* folder) override;
  InstallerStatus PopArchive() override;
  bool HasChannelArchive() const override;
  bool HasArchivesToSearch() override;
  InstallerStatus CloseAllArchives() override;

  ProgressRangeStack& GetProgress() override;
  void SetOperationCounters(std::int32_t done, std::int32_t total) override;
  void CountOperation() override;
  // Keeps the text as the state's progress text and hands it to the sink.
  void PostProgressText(const std::string& text) override;
  void AddUninstallRecord(std::string record) override;
  void AddLogLine(std::string_view text) override;
  void AddLogStatus(const InstallerStatus& status) override;
  std::string GetInstallLogPath() const override;
  std::string GetInstallPath() const override;
  void SetLaunchOnShutdown(const std::string& path) override;

 private:
  const OperationObjects objects_;
  InstallerState& state_;
  ProgressRangeStack& progress_;
  InstallLog& log_;
  ConflictManager& manager_;
  InstallRun& run_;
  const RepackObjects& repack_;
  ProgressTextSink progressTextSink_;
};

}  // namespace Kestrune::Installer
