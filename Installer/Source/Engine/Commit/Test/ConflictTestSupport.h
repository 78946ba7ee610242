// Test helpers for the conflict manager and the operations on top of it: a commit context that keeps its
// log lines, and a small install described as a list of changes below C:\Game that is registered,
// made and written the way the install flow does it. Header-only; for tests and their child programs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Installer/Source/Engine/Commit/ConflictManager.h"
#include "Installer/Source/Engine/Commit/CommitJournal.h"
#include "Source/System/File/File.h"

namespace Kestrune::Installer::ConflictTesting {

inline constexpr char InstallFolder[] = "C:\\Game";
inline constexpr char JournalFolder[] = "C:\\Journals";

// Where the journal stages while its folder is made (the installer's lock folder); a folder that exists.
inline constexpr char StagingFolder[] = "C:\\";

inline std::string JournalPath() { return CommitJournalPath(JournalFolder, InstallFolder); }

class TestCommitContext : public CommitContext {
 public:
  InstallerStatus CloseHeldArchives() override { return closeStatus; }
  std::uint64_t GetProcessedBytes() const override { return 0; }
  void AddLine(const std::string& line) override { lines.push_back(line); }

  InstallerStatus closeStatus;
  std::vector<std::string> lines;
};

// One change of a test install; paths are below C:\Game.
struct Change {
  enum class Kind { WriteFile, DeleteFile, AddFolder, DeleteFolder };
  Kind kind;
  std::uint32_t pass;
  std::string path;
  std::string bytes;  // what WriteFile writes
  bool optional = false;
};

inline Change WriteFile(std::uint32_t pass, std::string path, std::string bytes, bool optional = false) {
  return Change{Change::Kind::WriteFile, pass, std::move(path), std::move(bytes), optional};
}
inline Change DeleteFile(std::uint32_t pass, std::string path) {
  return Change{Change::Kind::DeleteFile, pass, std::move(path), {}};
}
inline Change AddFolder(std::uint32_t pass, std::string path) {
  return Change{Change::Kind::AddFolder, pass, std::move(path), {}};
}
inline Change DeleteFolder(std::uint32_t pass, std::string path) {
  return Change{Change::Kind::DeleteFolder, pass, std::move(path), {}};
}

inline std::string GamePath(const std::string& relative) { return std::string(InstallFolder) + "\\" + relative; }

// Writes a file through the file-system stack, as the install's writers do (without flushing it).
inline bool WriteThroughStack(const std::string& path, const std::string& bytes) {
  File::FileHandle file = nullptr;
  if (!File::OpenPath(path.c_str(), File::OpenWrite | File::OpenCreateAlways, &file)) return false;
  std::uint32_t length = static_cast<std::uint32_t>(bytes.size());
  const bool written = File::Write(file, bytes.data(), &length) && length == bytes.size();
  return File::Close(file) && written;
}

// The conflict check of the changes, in order; every status of level 2 or more is appended to `list`.
inline void RegisterChanges(ConflictManager& manager, const std::vector<Change>& changes, InstallerStatusList& list) {
  for (const Change& change : changes) {
    const std::string path = GamePath(change.path);
    InstallerStatus status;
    switch (change.kind) {
      case Change::Kind::WriteFile:
        status = manager.AddFileOrWarn(change.pass, path, DefaultUninstallInfo, ReplaceResolution, change.optional);
        break;
      case Change::Kind::DeleteFile: status = manager.DeleteFile(change.pass, path); break;
      case Change::Kind::AddFolder:
        status =
            manager.AddFolderOrWarn(change.pass, path, DefaultUninstallInfo, ReplaceResolution, change.optional, true);
        break;
      case Change::Kind::DeleteFolder: status = manager.DeleteFolder(change.pass, path); break;
    }
    if (status.GetLevel() >= StatusWarning) list.push_back(status);
  }
}

// The execute phase: every WriteFile change writes its bytes where the pass keeps the file.
inline bool WriteChanges(ConflictManager& manager, const std::vector<Change>& changes) {
  bool written = true;
  for (const Change& change : changes)
    if (change.kind == Change::Kind::WriteFile)
      written = WriteThroughStack(manager.GetPathInPass(change.pass, GamePath(change.path)), change.bytes) && written;
  return written;
}

// The conflict check of the changes, with the journal of C:\Game; false when it found an error (the
// list says which).
inline bool CheckChanges(ConflictManager& manager, const std::vector<Change>& changes, InstallerStatusList& list) {
  JournalFolders folders;
  const InstallerStatus made = MakeJournalFolders(JournalPath(), StagingFolder, &folders);
  if (made.IsError()) list.push_back(made);
  manager.SetJournalPath(JournalPath(), folders);
  RegisterChanges(manager, changes, list);
  for (const InstallerStatus& status : list)
    if (status.IsError()) return false;
  return true;
}

// What follows the conflict check up to the commit: the placeholders (journaled) and the execute phase.
inline bool MakeAndWrite(ConflictManager& manager, const std::vector<Change>& changes, InstallerStatusList& list) {
  return manager.CreateAllObjects(list) && WriteChanges(manager, changes);
}

// Everything before the commit. False when a step failed (the list says why).
inline bool PrepareCommit(ConflictManager& manager, const std::vector<Change>& changes, InstallerStatusList& list) {
  return CheckChanges(manager, changes, list) && MakeAndWrite(manager, changes, list);
}

}  // namespace Kestrune::Installer::ConflictTesting
