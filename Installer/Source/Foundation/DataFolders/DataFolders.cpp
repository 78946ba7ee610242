/*
 * Gives each run one private temporary folder and finds data files inside the installer archive. A
 * single function-local object makes the folder on first request, takes the owner lock inside it
 * and holds both until removal; the functions that name or remove the folder go through that
 * object. The same lock is how folders of other runs are judged: a lock that can be taken means
 * that the run behind it has ended. The archive lookups keep no state: they build candidate names
 * from the product definitions and the user's language and ask the archive for each in order.
 */
#include "Installer/Source/Foundation/DataFolders/DataFolders.h"

#include <algorithm>
#include <atomic>
#include <vector>

#include "Installer/Source/Foundation/Paths/Paths.h"
#include "Installer/Source/Foundation/Symbols/SymbolTable.h"
#include "Installer/Source/Foundation/Text/Characters.h"
#include "Source/System/File/File.h"
#include "Source/System/Process/Process.h"
#include "Source/System/Debug/ErrorRecord.h"
#include "Source/System/Thread/Thread.h"

namespace Kestrune::Installer {

namespace {

constexpr char TempFolderPrefix[] = "Kestrune Installer Temporary Data";
// Process::GetUniqueTempDirectory puts '_' between the prefix and the number.
constexpr std::string_view TempFolderNameStart = "Kestrune Installer Temporary Data_";
// Making a folder and judging another run's folder must use this same name, or running installers
// would not be recognized.
constexpr char OwnerLockName[] = "Owner.lock";
constexpr char AllProductsRoot[] = "InstallCD\\ALL";
// Room for any path the file layer takes (it refuses longer ones).
constexpr std::size_t TempFolderPathBytes = 1024;

// The files below a folder (symbolic links among them, never followed), gathered by CollectFiles.
struct FilesBelow {
  std::vector<std::string> files;
};

// Calls itself through File::Enumerate for each folder met, with the same list as user value, so
// the whole tree ends up in one flat list. Folders themselves are not listed; they go with the
// removal of the tree. The directory path is joined to the name as it is, so it must end in a
// separator.
bool CollectFiles(const File::FileEnumerateEntry& entry) {
  auto& below = *static_cast<FilesBelow*>(entry.userValue);
  std::string path = std::string(entry.directoryPath) + entry.name;
  if (!entry.isDirectory) {
    below.files.push_back(std::move(path));
    return true;
  }
  Kestrune::Debug::IgnoreFailure(File::Enumerate((path + "\\").c_str(), &below, CollectFiles, false),
                                 "what cannot be read is left to the removal of the whole tree");
  return true;
}

// Files deleted by one of several threads, each taking the next one not yet taken.
struct DeletionShare {
  // Only a reference: the list must outlive the threads and must not change while they run.
  const std::vector<std::string>& files;
  // fetch_add hands out the old value, so no index goes to two threads. The counter runs past the
  // end of the list by one for each thread that finds nothing left.
  std::atomic<std::size_t> next{0};
};

std::int32_t DeleteFilesOfShare(void* argument) {
  auto& share = *static_cast<DeletionShare*>(argument);
  for (std::size_t index = share.next.fetch_add(1); index < share.files.size(); index = share.next.fetch_add(1)) {
    const char* path = share.files[index].c_str();
    // A read-only file needs its attributes cleared first: only then, as that is one more change on disk.
    if (!File::Delete(path) && File::SetNormalAttributes(path)) {
      Kestrune::Debug::IgnoreFailure(File::Delete(path), "what is left goes with the removal of the whole tree");
    }
  }
  return 0;
}

// On a busy disk every deletion waits for its turn at the file system's journal; the waits of several
// threads overlap, where one thread waits for each file in turn. So the files of the tree go on
// several threads at once, and then the tree (folders, and whatever a thread could not delete).
constexpr std::size_t DeletionThreadCount = 8;
// The number of files decides how many threads are worth starting: 15 files give 15 / 8 = 1, the
// calling thread alone; 20 give 2, so one more is started; 70 give 8, so seven more are. Larger
// trees stay at eight.
constexpr std::size_t FilesPerDeletionThread = 8;

bool RemoveTreeOnSeveralThreads(const std::string& folder) {
  FilesBelow below;
  Kestrune::Debug::IgnoreFailure(File::Enumerate(folder.c_str(), &below, CollectFiles, false),
                                 "what cannot be read is left to the removal of the whole tree");
  // Lives on this stack frame, so every started thread must have been waited for before the
  // function returns.
  DeletionShare share{below.files};
  std::vector<Thread::ThreadRecord*> threads;
  const std::size_t wanted = std::min(DeletionThreadCount, below.files.size() / FilesPerDeletionThread);
  // Counts from 1 because the calling thread is one of the wanted ones.
  for (std::size_t index = 1; index < wanted; ++index) {
    Thread::ThreadRecord* thread = nullptr;
    // A thread that cannot start leaves its share to the others.
    if (!Thread::CreateThread(&DeleteFilesOfShare, &share, &thread, "Kestrune Cleanup")) break;
    threads.push_back(thread);
  }
  // The calling thread works through the list too, so each file is tried even when no other thread
  // could be started.
  DeleteFilesOfShare(&share);
  // The wait comes before the tree is removed, so that no thread is still deleting files in it.
  for (Thread::ThreadRecord* thread : threads) {
    Kestrune::Debug::IgnoreFailure(Thread::WaitForThread(thread), "a thread of ours ends by itself");
    Thread::ReleaseThread(thread);
  }
  return File::RemoveDirectoryTree(folder.c_str(), true);
}

// Owns the folder and its lock together. An empty path_ means that there is no folder, either
// because making it failed or because it was removed.
class InstallerTempFolder {
 public:
  explicit InstallerTempFolder(Process::ProcessPlatform& processes) {
    char made[TempFolderPathBytes];
    if (!Kestrune::Process::GetUniqueTempDirectory(processes, TempFolderPrefix, made, sizeof made)) return;
    const std::string folder = EnsureTrailingChar(ToBackslashes(made), '\\');
    // A folder without its owner lock could be taken for one a killed run left.
    if (owner_.Take(processes, (folder + OwnerLockName).c_str(), Process::OwnerLockFile::CreateLocked, 0) !=
        Process::OwnerLockResult::Taken) {
      Kestrune::Debug::IgnoreFailure(File::RemoveDirectory(folder.c_str()), "an empty folder left only takes room");
      return;
    }
    // Set last, so a path is only given out once the owner lock is held.
    path_ = folder;
  }
  InstallerTempFolder(const InstallerTempFolder&) = delete;
  InstallerTempFolder& operator=(const InstallerTempFolder&) = delete;

  const std::string& Path() const { return path_; }
  // Deletes the tree first and releases the lock last, so that no other run can take the lock
  // while the deletion goes on. A second call finds the path empty and deletes nothing.
  void Remove() {
    if (!path_.empty())
      Kestrune::Debug::IgnoreFailure(RemoveTreeOnSeveralThreads(path_),
                                     "an ended run's folder left goes with the next run");
    // Path() hands out a reference to this string, so callers that kept it see it become empty as
    // well.
    path_.clear();
    owner_.Release();
  }

 private:
  std::string path_;
  Process::OwnerLock owner_;
};

// The language runs the constructor once, at the first call, even when several threads ask
// together. After a failure or a removal the object stays as it is, and no second folder is made.
InstallerTempFolder& TheInstallerTempFolder() {
  static InstallerTempFolder folder(Process::GetHostProcessPlatform());
  return folder;
}

struct EndedFolderWalk {
  Process::ProcessPlatform& processes;
  std::string parent;
  std::string own;
};

bool RemoveFolderIfEnded(const File::FileEnumerateEntry& entry) {
  const auto* walk = static_cast<const EndedFolderWalk*>(entry.userValue);
  if (!entry.isDirectory || !std::string_view(entry.name).starts_with(TempFolderNameStart)) return true;
  // Built in the same form as `own`, with a trailing '\', since the two are compared as text. The
  // parent must end in a separator for this.
  const std::string folder = walk->parent + entry.name + "\\";
  if (folder == walk->own) return true;
  // Holds the lock until the function returns, so two runs cleaning up at the same time do not
  // both remove the folder.
  Process::OwnerLock owner;
  if (owner.Take(walk->processes, (folder + OwnerLockName).c_str(), Process::OwnerLockFile::Existing, 0) ==
      Process::OwnerLockResult::Taken) {
    Kestrune::Debug::IgnoreFailure(File::RemoveDirectoryTree(folder.c_str(), true),
                                   "an ended run's folder left goes with the next run");
  }
  return true;
}

bool ArchiveHolds(HTARCHIVE archive, const std::string& name) {
  return TFileFindFile(archive, name.c_str(), 0, nullptr) != TFILE_LOOKUP_NOT_FOUND;
}

}  // namespace

const std::string& GetInstallerTempFolder() { return TheInstallerTempFolder().Path(); }

std::string GetInstallerTempFolderParent() {
  return Process::GetSharedTempDirectory(Process::GetHostProcessPlatform());
}

void RemoveInstallerTempFolder() { TheInstallerTempFolder().Remove(); }

void RemoveEndedInstallerTempFolders(Process::ProcessPlatform& processes) {
  // Makes this run's folder if nobody has asked for it yet, as its place tells where to look.
  const std::string& own = GetInstallerTempFolder();
  if (own.empty()) return;
  // The trailing '\' is trimmed first, so that the directory part is the parent and not the folder
  // itself.
  EndedFolderWalk walk{processes, GetPathDirectory(TrimTrailingSlashes(own)), own};
  Kestrune::Debug::IgnoreFailure(File::Enumerate(walk.parent.c_str(), &walk, RemoveFolderIfEnded, false),
                                 "a folder that cannot be read holds no ended folder");
}

std::string LanguageFolderName(Kestrune::Locale::LanguageId language) {
  using namespace Kestrune::Locale;
  const std::uint16_t sub = SubLanguageOf(language);
  switch (PrimaryLanguageOf(language)) {
    case LanguageChinese:
      if (sub == SubLanguageChineseTraditional) return "TraditionalChinese";
      if (sub == SubLanguageChineseSimplified) return "SimplifiedChinese";
      // Other Chinese variants, such as 0x0C04, get English rather than one of the two scripts.
      return "English";
    case LanguageGerman: return "German";
    case LanguageEnglish: return sub == SubLanguageEnglishUnitedKingdom ? "UK" : "English";
    case LanguageSpanish: return "Spanish";
    case LanguageFrench: return "French";
    case LanguageItalian: return "Italian";
    case LanguageJapanese: return "Japanese";
    case LanguageKorean: return "Korean";
    default: return "English";
  }
}

std::string GetLanguageFolderName() {
  return LanguageFolderName(Kestrune::Locale::GetHostLocale().GetUserDefaultLanguage());
}

std::string ProductInstallCDRoot(const SymbolTable& definitions) {
  // A ProductCode of "RYN" gives "InstallCD\RYN".
  return definitions.Has("ProductCode") ? "InstallCD\\" + definitions.Expand("{ProductCode}") : "InstallCD";
}

std::string LocaleVariantOfRoot(const SymbolTable& definitions, std::string_view root) {
  // Only the locale code is expanded: the root is already a finished text.
  return definitions.Has("LocCode") ? std::string(root) + "\\" + definitions.Expand("{LocCode}") : std::string(root);
}

std::string FindInRoot(const SymbolTable& productDefs, HTARCHIVE archive, std::string_view name,
                       std::string_view root) {
  const std::string file = ToBackslashes(name);
  const std::string language = GetLanguageFolderName();
  const std::string localized = LocaleVariantOfRoot(productDefs, root);
  const std::string global = std::string(root) + "\\Global";
  // With root "InstallCD\RYN", LocCode "de-DE" and a German user, the first name is
  // "InstallCD\RYN\de-DE\Unpack\German\" and the file. Without a LocCode the localized root is the
  // root itself, so the search starts at "InstallCD\RYN\Unpack\German\".
  const std::string candidates[] = {
      localized + "\\Unpack\\" + language + "\\" + file,
      localized + "\\Unpack\\" + file,
      global + "\\Unpack\\" + language + "\\" + file,
      global + "\\Unpack\\" + file,
      std::string(root) + "\\" + file,
  };
  for (const std::string& candidate : candidates) {
    if (ArchiveHolds(archive, candidate)) return candidate;
  }
  return "";
}

std::string LocateInstallCDFile(const SymbolTable& productDefs, HTARCHIVE archive, std::string_view name) {
  // A file under the shared root wins over the product's own file of the same name.
  std::string found = FindInRoot(productDefs, archive, name, AllProductsRoot);
  return found.empty() ? FindInRoot(productDefs, archive, name, ProductInstallCDRoot(productDefs)) : found;
}

InstallerStatus NamingInstallCDRoots(const SymbolTable& productDefs, const InstallerStatus& notFound) {
  // Level and detail are passed on unchanged, so code that acts on them is not affected by the
  // longer message.
  return InstallerStatus(
      notFound.GetLevel(),
      notFound.GetMessage() + " It was looked for under \"" + AllProductsRoot + "\" and \"" +
          ProductInstallCDRoot(productDefs) +
          "\" of the installer data (the ProductCode of ProductDefs.xml names the product's folder).",
      notFound.GetDetail());
}

}  // namespace Kestrune::Installer
