// FileOperation: the base of every operation of the file list. An install does not run its operations
// one by one; it runs phases (validate, disk space and duration, conflict check, preflight, execute,
// postflight), each calling one of the virtual operations below on every operation in file order.
// Operations read and change the state of the running install (pass, scope paths, nonfatal blocks,
// progress, the installation log, the conflict manager) through an OperationContext; the install flow
// provides one over the process-wide state (InstallStateContext), tests one of plain fields.
//
// An operation is used by one thread at a time: the phase runner's (the UI thread for the first three
// phases, the install thread for the others).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "Installer/Source/Foundation/ProgressRangeStack/ProgressRangeStack.h"
#include "Installer/Source/Engine/Commit/ConflictManager.h"
#include "Installer/Source/Engine/FileList/Operations/InstallRun.h"
#include "Installer/Source/Foundation/Status/InstallerStatus.h"

namespace Kestrune::DirectX {
class DirectXPlatform;
}
namespace Kestrune::Firewall {
class FirewallPlatform;
}
namespace Kestrune::GamesExplorer {
class GamesExplorerPlatform;
}
namespace Kestrune::OperatingSystem {
class OperatingSystemPlatform;
}
namespace Kestrune::Process {
class ProcessPlatform;
}
namespace Kestrune::Registry {
class RegistryPlatform;
}
namespace Kestrune::Shell {
class ShellPlatform;
}
namespace Kestrune::SystemChanges {
class SystemChangesPlatform;
}

namespace Kestrune::Installer {

class Conditions;
class InstallerProductData;
class InstallerState;
class LocalizationTable;
class MessageTable;
class SymbolTable;

// The objects of the run the operations read and change besides the install's own state: the tables
// their texts are expanded through, the conditions, the installer state, and the services of the
// system they register the game with. Each outlives every operation made over them.
struct OperationObjects {
  SymbolTable& symbols;  // the run-time values the attributes are expanded through
  InstallerProductData& productData;
  SymbolTable& productDefs;
  LocalizationTable& pageLocalization;
  MessageTable& installerLocalization;
  Conditions& conditions;
  InstallerState& state;
  Registry::RegistryPlatform& registry;
  Shell::ShellPlatform& shell;
  OperatingSystem::OperatingSystemPlatform& operatingSystem;
  Firewall::FirewallPlatform& firewall;
  GamesExplorer::GamesExplorerPlatform& gamesExplorer;
  DirectX::DirectXPlatform& directX;
  SystemChanges::SystemChangesPlatform& systemChanges;
  Process::ProcessPlatform& processes;  // programs, temporary folders, stop requests
};

struct RepackObjects;  // Engine/Repack/Target/RepackObjects.h

// The folders a source or target element may name; the number is what the operation stores.
enum class NamedLocation : std::int32_t {
  None = 0,
  Root = 1,       // the empty text: later paths are used as written
  User = 2,       // the install folder the user chose
  Uninstall = 3,  // the uninstall data folder
  Desktop = 4,
  StartMenu = 5,          // the program group
  StartMenuUser = 6,      // the user's program group
  StartMenuUserRoot = 7,  // the user's Programs folder, without the group
  MyDocumentsUser = 8,
  AppDataUser = 9,     // the user's local application data
  AppDataCommon = 10,  // the application data of all users
};

// What operations read and change of the running install. Each phase run starts from pass 0 with no
// scope paths and no archives on the channels; the scope operations rebuild that context in file order.
class OperationContext {
 public:
  virtual ~OperationContext() = default;
  virtual const OperationObjects& Objects() const = 0;
  virtual ConflictManager& GetConflictManager() = 0;
  // The controller of the running install: cancel, and the wait for queued jobs.
  virtual InstallRun& GetRun() = 0;
  // The objects the repack operations and their jobs use.
  virtual const RepackObjects& GetRepackObjects() = 0;
  // The pass counter: the number of pass elements passed so far in the current phase run.
  virtual std::uint32_t GetPass() const = 0;
  // The current source and target folders, which relative operation paths are appended to.
  virtual std::string GetSourcePath() const = 0;
  virtual std::string GetTargetPath() const = 0;
  // The uninstall records other operations have added, in order.
  virtual std::vector<std::string> GetUninstallRecords() const = 0;

  // --- Scopes ---
  virtual void AdvancePass() = 0;
  virtual void SetSourcePath(std::string path) = 0;
  virtual void SetTargetPath(std::string path) = 0;
  virtual void SetBasePath(std::string path) = 0;
  virtual void ClearBasePath() = 0;
  // Forgets the current disc's texts.
  virtual void ClearCurrentDisc() = 0;
  // Nonfatal blocks nest; errors of the execute phase inside one are logged and the phase goes on.
  virtual void BeginNonfatal() = 0;
  virtual void EndNonfatal() = 0;
  virtual bool IsNonfatal() const = 0;
  // The folder of a named location; false when this system cannot tell it.
  virtual bool GetNamedFolder(NamedLocation location, std::string* folder) = 0;
  // Closes and removes the newest archive of the channels; an error when none is open.
  virtual InstallerStatus PopArchive() = 0;
  // True when a channel holds an archive.
  virtual bool HasChannelArchive() const = 0;
  // True when the archive search list of channel 0 (reuse, patch and channel archives) is not empty.
  virtual bool HasArchivesToSearch() = 0;
  // Ends a phase run: closes the channel archives and the repack target, clears the disc and the
  // source, base and target paths, sets the pass to 0. Returns the target's release status: a target
  // whose changes could not be written back fails the phase.
  virtual InstallerStatus CloseAllArchives() = 0;

  // --- Progress, counters and logs ---
  virtual ProgressRangeStack& GetProgress() = 0;
  // The executed count and the total the progress display shows.
  virtual void SetOperationCounters(std::int32_t done, std::int32_t total) = 0;
  virtual void CountOperation() = 0;
  // The progress display's status line.
  virtual void PostProgressText(const std::string& text) = 0;
  // Adds a record for the uninstaller (what to undo) after those added before, unless it is there
  // already: an operation run twice is undone once.
  virtual void AddUninstallRecord(std::string record) = 0;
  // The HTML installation log.
  virtual void AddLogLine(std::string_view text) = 0;
  virtual void AddLogStatus(const InstallerStatus& status) = 0;
  // Where that log is written; empty when no log is kept.
  virtual std::string GetInstallLogPath() const = 0;
  // The folder the user chose.
  virtual std::string GetInstallPath() const = 0;
  // The program started when the installer exits (its path as the operation gives it).
  virtual void SetLaunchOnShutdown(const std::string& path) = 0;
};

class FileOperation {
 public:
  // SyncFlags values.
  static constexpr int SyncBeforeExecute = 2;  // wait for every queued job before Execute
  static constexpr int SyncAfterExecute = 4;   // wait for them after it

  virtual ~FileOperation() = default;

  // Checks attributes and inputs right after the file list is loaded.
  virtual InstallerStatus Validate() = 0;
  // Sets the required bytes and the raw duration weight. Default: ok.
  virtual InstallerStatus CalculateDiskSpaceAndInstallDuration() { return InstallerStatus(); }
  // Registers what the operation will create or delete with the conflict manager. Default: ok.
  virtual InstallerStatus ConflictCheck() { return InstallerStatus(); }
  virtual InstallerStatus Preflight() { return InstallerStatus(); }
  // No phase run calls it. Default: ok.
  virtual InstallerStatus Preload() { return InstallerStatus(); }
  // Enters the operation's slice of the progress before its preflight, execute or postflight step.
  // Default: the slice [position, position + weight] of the top range, the position moved to its end,
  // *pushed true. Operations that report progress from their own jobs leave the progress alone.
  virtual void BeginProgress(OperationContext& context, bool* pushed);
  // Raises the executed-operation count. No phase run calls it.
  virtual void Count(OperationContext& context) { context.CountOperation(); }
  virtual InstallerStatus Execute() = 0;
  virtual InstallerStatus Postflight() { return InstallerStatus(); }
  // When the execute phase waits for queued jobs around this operation. Default: before it.
  virtual int SyncFlags() { return SyncBeforeExecute; }
  // Whether the postflight step changes the registry, whose lock the install then checks before its
  // commit: a change that could not be made must fail the install while the earlier version is whole.
  // Default: no.
  virtual bool ChangesRegistryInPostflight() const { return false; }

  // The share of the install's progress; the operation list normalises the weights to sum to 1.
  float GetWeight() const { return weight_; }
  void SetWeight(float weight) { weight_ = weight; }
  // Disk space the operation needs.
  std::uint64_t GetRequiredBytes() const { return requiredBytes_; }
  // The line of the file list whose element made the operation; 0 when it was not made from one.
  std::uint32_t GetFileListLine() const { return fileListLine_; }
  void SetFileListLine(std::uint32_t line) { fileListLine_ = line; }
  // The line the phase runs add to this operation's warnings and errors (AtFileListLine); 0 for an
  // operation whose statuses are the author's own words to the player.
  virtual std::uint32_t GetLineOfStatuses() const { return fileListLine_; }

 protected:
  float weight_ = 0.0f;
  std::uint64_t requiredBytes_ = 0;
  std::uint32_t fileListLine_ = 0;
};

// A warning or error with " (line N of the file list)" added, so the author finds the element that
// caused it; any other status, or line 0, as it is.
InstallerStatus AtFileListLine(const InstallerStatus& status, std::uint32_t line);

// For operations that take no attributes: ok for an empty list, otherwise the error (level 3, code 109)
// "Unrecognized attribute. {ContactTechSupport} (`method`)".
InstallerStatus RefuseAttributes(const char* const* attributes, const char* method);

// Ok when the path stays inside the folder it is appended to: no root ("\x", "/x"), no ':' (drive
// letters, alternate streams) and no ".." component. Otherwise the error (level 3, code 109) whose text
// is `message`, a format whose one "%s" takes the path with backslashes. Every path an operation
// appends to a scope path is checked with it before the operation touches anything.
InstallerStatus ValidatePathInside(std::string_view path, const char* message);
// ValidatePathInside with "Path \"%s\" leads outside the install folder. {ContactTechSupport} (`method`)".
InstallerStatus ValidateOperationPath(std::string_view path, const char* method);

}  // namespace Kestrune::Installer
