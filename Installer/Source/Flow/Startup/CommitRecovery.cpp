// The first step that touches anything: the commits killed runs left unfinished are put right.
#include "Installer/Source/Flow/Startup/StartupSteps.h"

#include <cstdio>
#include <set>
#include <string>
#include <string_view>

#include "Installer/Source/Engine/Commit/CommitJournal.h"
#include "Installer/Source/Engine/FileList/InstallContext/InstallStateContext.h"
#include "Installer/Source/Engine/FileList/Shortcuts/Shortcuts.h"
#include "Installer/Source/Foundation/DataFolders/DataFolders.h"
#include "Installer/Source/Foundation/OperatingSystem/OperatingSystem.h"
#include "Installer/Source/Foundation/Text/FormatString.h"
#include "Source/System/Debug/ErrorRecord.h"
#include "Source/System/File/File.h"
#include "Source/System/Process/Process.h"

namespace Kestrune::Installer::StartupSteps {
namespace {

std::string CommitJournalFolder(const OperationObjects& objects) {
  std::string folder;
  if (!GetNamedShellFolder(objects, NamedLocation::AppDataCommon, &folder) || folder.empty()) return {};
  return WithTrailingBackslash(folder) + "Kestrune Entertainment\\Install Journals";
}

// The names of the journals in a folder; in the lock folder, where journals stage beside the locks,
// only names ending in ".journal" are journals.
struct JournalWalk {
  bool journalsOnly = false;
  std::set<std::string> names;
};

bool CollectJournal(const File::FileEnumerateEntry& entry) {
  auto* walk = static_cast<JournalWalk*>(entry.userValue);
  const std::string_view name(entry.name);
  if (!entry.isDirectory && (!walk->journalsOnly || name.ends_with(".journal"))) walk->names.insert(entry.name);
  return true;
}

}  // namespace

// Every commit a killed run left unfinished is put right before anything can touch its install: an
// install over a half-committed tree would mix two versions for good. A journal whose run still goes
// on is left to that run: undoing a commit under way would lose files of both versions.
InstallerStatus RecoverInterruptedCommits(const OperationObjects& objects) {
  const std::string folder = CommitJournalFolder(objects);
  if (folder.empty()) return InstallerStatus();
  const std::string lockFolder = GetLockFolder(objects.operatingSystem);
  JournalWalk walk;
  if (File::IsDirectory(folder.c_str()))
    Kestrune::Debug::IgnoreFailure(File::Enumerate(folder.c_str(), &walk, CollectJournal, false),
                                   "a journal folder that cannot be read holds no journal to recover");
  walk.journalsOnly = true;
  if (!lockFolder.empty())
    Kestrune::Debug::IgnoreFailure(File::Enumerate(lockFolder.c_str(), &walk, CollectJournal, false),
                                   "a lock folder that cannot be read holds no journal to recover");
  InstallerStatus worst;
  LogLineList log;
  for (const std::string& name : walk.names) {
    const std::string journal = folder + "\\" + name;
    JournalClaim claim;
    switch (claim.Take(objects.processes, lockFolder, journal, 0)) {
      case Process::OwnerLockResult::Taken: worst.MergeWorse(RecoverInterruptedCommit(journal, log, lockFolder)); break;
      case Process::OwnerLockResult::Held:
        log.AddLine(FormatString("The installer that owns %s still runs; the journal is left to it.", journal));
        break;
      default:
        log.AddLine(
            FormatString("The journal %s cannot be put right: its lock cannot be made in %s. Make the "
                         "folder writable and run the installer again.",
                         journal, lockFolder));
    }
  }
  for (const std::string& line : log.Lines()) std::fprintf(stderr, "%s\n", line.c_str());
  // A run that ends removes the journal folders it made; those a killed run left go once they are empty.
  if (!worst.IsError()) {
    Kestrune::Debug::IgnoreFailure(File::RemoveDirectory(folder.c_str()), "a journal folder that is not empty stays");
    Kestrune::Debug::IgnoreFailure(File::RemoveDirectory(folder.substr(0, folder.find_last_of('\\')).c_str()),
                                   "a journal folder that is not empty stays");
  }
  return worst;
}

// Before anything can touch an install; each journal's claim keeps this away from a commit under way.
// Then what killed runs left of their temporary data goes; this run's own folder is made here.
bool StartupRun::RecoverCommitsLeftUnfinished() {
  const InstallerStatus recovered = RecoverInterruptedCommits(objects_.flowContext.Objects());
  if (recovered.IsError()) {
    ShowPlainBox(recovered);
    return false;
  }
  RemoveEndedInstallerTempFolders(objects_.processes);
  return true;
}

}  // namespace Kestrune::Installer::StartupSteps
