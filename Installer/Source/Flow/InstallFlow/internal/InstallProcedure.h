// The install thread: it shows the progress display, runs the install (preflight, execute, commit,
// postflight), reports the outcome (the errors file, the HTML installation log) and posts the completion
// step to the UI thread. It never touches the UI itself: the progress display forwards its calls, boxes
// are thread-safe, and the failure sound is played through CallOnUIThread.
//
// Cancel is honoured until the commit starts; from the commit to the end of postflight it is locked.
// Once the commit succeeded nothing is undone: a postflight failure is reported, the install stays, and
// its log is still written.
//
// Thread safety: InstallProcedure runs on the install thread that the main flow starts; it owns the
// engine's operations, the installer state and the conflict manager until it posts the completion step.
// The main flow hands it a copy of the objects it works on (FlowObjects), which the thread keeps until
// the completion step has run.
#pragma once

#include <cstdint>

#include "Installer/Source/Engine/Commit/ConflictManager.h"
#include "Installer/Source/Flow/InstallFlow/FlowObjects.h"
#include "Installer/Source/Foundation/Status/InstallerStatus.h"

namespace Kestrune::Installer {

// The shares of the whole progress that the four phases take. The commit waits for every new file to
// reach the disk, which for a large game takes seconds: it has a share to show that in.
struct PhaseRange {
  float start;
  float length;
};
inline constexpr PhaseRange PreflightRange{0.00f, 0.02f};
inline constexpr PhaseRange ExecuteRange{0.02f, 0.82f};
inline constexpr PhaseRange CommitRange{0.84f, 0.15f};
inline constexpr PhaseRange PostflightRange{0.99f, 0.01f};
// The part of the commit's share that moving the files into place (CommitFiles) takes; the change log
// takes the rest.
inline constexpr float CommitFilesShare = 0.9f;

// Producers of jobs are held between these many pending jobs during the execute phase.
inline constexpr int LowWaterMark = 50;
inline constexpr int HighWaterMark = 200;

// What the commit (and the recovery of an unfinished one) needs of the running install: the archives
// the installer state holds, its byte counter, and the HTML installation log for its lines.
class InstallCommitContext : public CommitContext {
 public:
  InstallCommitContext(InstallerState& state, ProgressRangeStack& progress, InstallLog& log)
      : state_(state), progress_(progress), log_(log) {}

  InstallerStatus CloseHeldArchives() override;
  std::uint64_t GetProcessedBytes() const override;
  void AddLine(const std::string& line) override;
  // Moves the install's progress through CommitFilesShare of the commit's range.
  void ReportCommitProgress(float fraction) override;

 private:
  InstallerState& state_;
  ProgressRangeStack& progress_;
  InstallLog& log_;
};

// The body of the install thread (see above).
void InstallProcedure(const FlowObjects& objects);

// Runs the phases of the engine's operations over the flow's context, adding warnings and errors to
// `statuses`: preflight, execute (the job water marks set first), then, unless the `nondestructive`
// option stops it there, the commit through the conflict manager and postflight. True when every phase
// succeeded. After a successful commit a failed postflight adds "{FilesMayBeLeftBehind}"; any warning or
// error of postflight or of the late uninstall records is a change the install lacks: they follow an
// error saying so, and the result is false (the committed files stay).
bool RunInstall(const FlowObjects& objects, InstallerStatusList& statuses);

// Writes the installation log once the install is committed (also when postflight failed after it); a
// run that changed nothing writes none. A log that could not be read or written adds a warning to
// `statuses`.
void FlushInstallLog(const FlowObjects& objects, InstallerStatusList& statuses);

}  // namespace Kestrune::Installer
