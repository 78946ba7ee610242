// Registrations, placeholders and the net change summary.
#include <algorithm>
#include <mutex>

#include "Installer/Source/Engine/Commit/ConflictManager.h"
#include "Installer/Source/Engine/Commit/internal/CommitCrew.h"
#include "Installer/Source/Engine/Commit/internal/ConflictModel.h"
#include "Installer/Source/Engine/Commit/internal/DiskObjects.h"
#include "Installer/Source/Foundation/Paths/Paths.h"
#include "Installer/Source/Foundation/Files/InstallerFile.h"
#include "Installer/Source/Foundation/Symbols/FormatLocalized.h"
#include "Installer/Source/Foundation/Text/FormatString.h"
#include "Source/System/CrashReport/CrashReport.h"
#include "Source/System/File/File.h"
#include "Source/System/File/HostFileLayer.h"
#include "Source/System/Debug/ErrorRecord.h"

namespace Kestrune::Installer {

namespace {

// Paths in a pass must stay below this length.
constexpr std::size_t MaxPathInPass = 260;

InstallerStatus Error(std::string message) { return InstallerStatus(StatusError, std::move(message)); }
InstallerStatus Warning(std::string message) { return InstallerStatus(StatusWarning, std::move(message)); }

// Walks from the node through its parents, so a required object makes the folders above it
// required as well. A folder that is still optional therefore holds nothing required, and
// CreateObjectsLocked may let its failure pass as a warning.
void ClearAllOptional(PathNode& node) {
  for (PathNode* at = &node; at != nullptr; at = at->parent) at->allOptional = false;
}

// The empty file that stands for one the pass writes. In a folder the install made nothing but its own
// objects can have the name, so the file is made under the name as written, and anything there fails it.
InstallerStatus CreatePlaceholder(const std::string& path, bool inFolderMadeHere) {
  if (!inFolderMadeHere) {
    InstallerFile placeholder;
    InstallerStatus status = placeholder.Create(path);
    // Close is skipped when Create failed. Otherwise its result counts too, so a file that opened
    // but did not close properly does not pass as made.
    if (!status.IsError()) status.MergeWorse(placeholder.Close());
    return status;
  }
  File::FileHandle file = nullptr;
  // OpenCreateNew makes the open fail if something already has the name, so nothing that exists is
  // truncated or taken over.
  constexpr std::uint32_t Mode = File::OpenWrite | File::OpenCreateNew | HostFile::OpenNamedAsWritten;
  if (File::OpenPath(path.c_str(), Mode, &file) && File::Close(file)) return InstallerStatus();
  return ErrorStatusWithDetail(
      FormatLocalized("{CouldntCreateFile%s} {ContactTechSupport} (InstallerFile::Create)", ToShownPath(path)),
      StatusDetail(StatusCodeFileNotOpened, ""));
}

// The placeholders of a pass are made by a crew from this many on (fewer cost more handed out than they
// gain), by this many threads at most.
constexpr std::size_t CreateSideBySideFrom = 64;
constexpr std::size_t CreateThreads = 8;

// True for the states in which the pass itself puts a file in place. FileKept is left out: that
// file comes from before the pass, so it needs no placeholder and must not be deleted on undo.
bool IsFileWritten(ObjectState state) {
  return state == ObjectState::FileCreated || state == ObjectState::FileReplaced ||
         state == ObjectState::FolderReplacedByFile;
}

// The folder counterpart of IsFileWritten. FolderKept is left out for the same reason, which keeps
// UncreateObjectsLocked from removing a folder the pass merely uses.
bool IsFolderMade(ObjectState state) {
  return state == ObjectState::FileReplacedByFolder || state == ObjectState::FolderCreated;
}

}  // namespace

// The checks shared by the registrations that name a single file or folder. The key is filled in
// before the path is judged, so it may be set even when an error comes back, and callers must look
// at the status before they use it.
InstallerStatus ConflictManager::RegistrationStart(std::uint32_t pass, std::string_view path, const char* method,
                                                   bool folder, std::string* key) {
  // Pass 0 takes no operations: CreateObjectsLocked makes nothing for it, and entry 0 is the start
  // from which later passes inherit.
  if (pass == 0) return Error(FormatLocalized("File operations must be wrapped inside a <pass> block. (%s)", method));
  *key = folder ? NormalizeFolderPath(path) : ToBackslashes(path);
  InstallerStatus status = IsAbsolutePath(*key);
  if (status.IsError()) return status;
  // The host would take such a name; the program's own file system would not, so neither do we.
  const std::string refused = FindRefusedName(*key);
  // The status of the path check is handed on rather than a fresh one, so anything milder than an
  // error that it carries still reaches the caller.
  if (refused.empty()) return status;
  return InstallerStatus(StatusError,
                         FormatLocalized(folder ? "{CouldntCreateFolder%s} " : "{CouldntCreateFile%s} ", *key) +
                             FormatLocalized("\"%s\" is not a valid name. {ContactTechSupport} (%s)", refused, method),
                         StatusDetail(folder ? StatusCodeFolderNotCreated : StatusCodeFileNotOpened, ""));
}

// Two names that differ only in letter case name one object, so the second would silently overwrite
// what the first wrote.
InstallerStatus ConflictManager::RefuseCaseClash(const std::string& key) const {
  // The lookup can find a key spelled in another letter case, and the spelling registered first
  // stays as the key. Just the last component is compared: with Bin\a.txt registered, bin\a.txt
  // passes here, while Bin\A.txt goes on to the next test.
  const auto found = nodes_.find(key);
  if (found == nodes_.end() || LastComponent(found->first) == LastComponent(key)) return InstallerStatus();
  const std::vector<PassEntry>& entries = found->second.entries;
  // Entry 0 is skipped because it holds what was there before the first pass. A clash needs a file
  // written by some pass, whichever one; a file that was merely found under another spelling may
  // be replaced. The skip relies on the node having at least one entry.
  if (std::none_of(entries.begin() + 1, entries.end(),
                   [](const PassEntry& entry) { return IsFileWritten(entry.state); }))
    return InstallerStatus();
  return Error(FormatLocalized("{CouldntCreateFile%s} ", key) +
               FormatLocalized("\"%s\" differs from \"%s\" only in letter case. {ContactTechSupport} "
                               "(ConflictManager::AddFile/case)",
                               LastComponent(key), LastComponent(found->first)));
}

// --- Files and folders ------------------------------------------------------------------------------------

InstallerStatus ConflictManager::AddFile(std::uint32_t pass, std::string_view path, const UninstallInfo& uninstall,
                                         const ConflictResolution& conflict, bool optional) {
  // Held until the function returns, because the checks, the folders and the entry must be seen as
  // one change. The helpers called below are therefore the Locked ones, which leave the locking to
  // their caller.
  std::lock_guard lock(tableLock_);
  std::string key;
  InstallerStatus status = RegistrationStart(pass, path, "ConflictManager::AddFile", false, &key);
  if (!status.IsError()) status = RefuseCaseClash(key);
  if (status.IsError()) return status;
  // The folders are registered before the file has a node. If a file stands where one of them is
  // needed, the registration ends here and no entry for the new file is touched.
  status.MergeWorse(CreateFoldersForPathLocked(pass, GetPathDirectory(key), uninstall, nullptr));
  if (status.IsError()) return status;
  PathNode& node = FindOrCreateNode(pass, key);
  if (!optional) ClearAllOptional(node);
  // Every registration, a repeated one too, gives the pass a further temporary name.
  MakeTempName(key, node, pass, ".temp");
  // Counted before the length test, so that the message can tell a path that was too long from the
  // start from one that grew through repeats.
  const std::uint32_t writes = ++node.entries[pass].writes;
  // The length that matters is that of the temporary path, not of the final one; 259 characters
  // pass and 260 do not. If its folders keep their names, a 250-character path comes to 255 with
  // the first ".temp" and to 260 with the second, so the second write is refused.
  if (BuildPathInPass(pass, node).size() >= MaxPathInPass) {
    // A path that fits, written again and again, is too long only by the names its repeats gave it.
    if (writes > 1 && key.size() < MaxPathInPass)
      return Error(FormatLocalized("{CouldntCreateFile%s} ", key) +
                   FormatString("It is written %u times in one pass, and every write gives it a temporary name "
                                "longer by \".temp\": that name is now too long. Write the file once in a pass. "
                                "(ConflictManager::AddFile)",
                                writes));
    return Error(FormatLocalized("{PathTooLong}"));
  }
  PassEntry& entry = node.entries[pass];
  // The entry holds one combined outcome for the pass, so a write is folded into whatever state is
  // already there. A deletion registered earlier in the same pass turns into a replacement.
  switch (entry.state) {
    case ObjectState::Absent:
      entry.state = ObjectState::FileCreated;
      entry.owner = &uninstall;
      break;
    case ObjectState::FileDeleted:
      entry.state = ObjectState::FileReplaced;
      entry.owner = &uninstall;
      break;
    // This is the one case that asks the conflict resolution, since a file nobody asked to delete
    // is about to be overwritten. After an explicit deletion, as in the case above, there is
    // nothing left to ask.
    case ObjectState::FileKept:
      entry.state = ObjectState::FileReplaced;
      entry.owner = &uninstall;
      status.MergeWorse(conflict.ReplaceFile(key, node.readOnly, productData_));
      break;
    // One entry records both steps, the folder going and the file coming. NetChangesOf later
    // counts it as one folder less and one file more.
    case ObjectState::FolderDeleted:
      entry.state = ObjectState::FolderReplacedByFile;
      entry.owner = &uninstall;
      break;
    // State and owner stay as the first registration set them; what the repeat has changed by now
    // is the temporary name and the write count.
    case ObjectState::FileCreated:
    case ObjectState::FileReplaced:
    case ObjectState::FolderReplacedByFile:
      // Already written in this pass: the later entry's bytes win, which an author rarely means.
      status.MergeWorse(WarningStatus(FormatLocalized(
          "The file %s is written twice in one pass; the later entry replaces the earlier. (ConflictManager::AddFile)",
          ToShownPath(key))));
      break;
    // These three states end with a folder under the name, and one name cannot be both. To put a
    // file there the folder must be deleted first, which leads to the FolderDeleted case.
    case ObjectState::FileReplacedByFolder:
    case ObjectState::FolderCreated:
    case ObjectState::FolderKept:
      status.MergeWorse(
          Error(FormatLocalized("{CouldntCreateFile%s} ", key) +
                FormatLocalized("{Folder%sAlreadyExists} (ConflictManager::AddFile)", LastComponent(key))));
      break;
  }
  return status;
}

InstallerStatus ConflictManager::AddFileOrWarn(std::uint32_t pass, std::string_view path,
                                               const UninstallInfo& uninstall, const ConflictResolution& conflict,
                                               bool optional) {
  const InstallerStatus status = AddFile(pass, path, uninstall, conflict, optional);
  // Demotion affects the returned status alone. What AddFile had registered before it failed, such
  // as parent folders, stays in the table.
  return optional ? DemotedToWarning(status) : status;
}

InstallerStatus ConflictManager::AddFolder(std::uint32_t pass, std::string_view path, const UninstallInfo& uninstall,
                                           const ConflictResolution& conflict, bool optional, bool grantEveryone) {
  std::lock_guard lock(tableLock_);
  std::string key;
  InstallerStatus status = RegistrationStart(pass, path, "ConflictManager::AddFolder", true, &key);
  if (status.IsError()) return status;
  // Must be read before the folders are registered: afterwards the path counts as a folder in
  // every successful case, and a new folder could not be told from one that was already there.
  const ObjectKind before = GetPathStateClassAtEndLocked(pass, key);
  PathNode* node = nullptr;
  status.MergeWorse(CreateFoldersForPathLocked(pass, key, uninstall, &node));
  if (status.IsError()) return status;
  if (!optional) ClearAllOptional(*node);
  for (PathNode* at = node; at != nullptr; at = at->parent) at->grantEveryone = grantEveryone;
  if (BuildPathInPass(pass, *node).size() >= MaxPathInPass) return Error(FormatLocalized("{PathTooLong}"));
  // The conflict is settled just for a folder that stood before this call. A new one has no
  // earlier contents to warn about or erase.
  if (before == KindFolder) status.MergeWorse(ResolveConflictsAgainstFolderContentsLocked(pass, key, conflict, true));
  return status;
}

InstallerStatus ConflictManager::AddFolderOrWarn(std::uint32_t pass, std::string_view path,
                                                 const UninstallInfo& uninstall, const ConflictResolution& conflict,
                                                 bool optional, bool grantEveryone) {
  const InstallerStatus status = AddFolder(pass, path, uninstall, conflict, optional, grantEveryone);
  return optional ? DemotedToWarning(status) : status;
}

InstallerStatus ConflictManager::CreateFoldersForPath(std::uint32_t pass, std::string_view path,
                                                      const UninstallInfo& uninstall, PathNode** node) {
  std::lock_guard lock(tableLock_);
  return CreateFoldersForPathLocked(pass, path, uninstall, node);
}

// Registers the folder and its parents, going from the root down. The caller must hold tableLock_.
// On an error the elements above the failing one stay registered, and node, if given, is set only
// once the walk reaches the folder itself.
InstallerStatus ConflictManager::CreateFoldersForPathLocked(std::uint32_t pass, std::string_view path,
                                                            const UninstallInfo& uninstall, PathNode** node) {
  const std::string folder = NormalizeFolderPath(path);
  const std::size_t rootLength = File::GetRootLength(folder.c_str());
  std::vector<std::string> chain;  // the folder, then each parent up to the root
  // The length is tested after the push, so the root itself is part of the chain and a path that
  // is nothing but a root still yields one element. C:\App\Bin gives three: the folder, C:\App and
  // the root.
  for (std::string at = folder;; at = GetPathDirectory(chain.back())) {
    chain.push_back(TrimTrailingSlashes(at));
    if (chain.back().size() <= rootLength) break;
  }
  // Runs backwards through the chain, so parents are registered before what they hold and index 0,
  // the folder asked for, comes last. The decrement inside the condition lets the unsigned index
  // stop cleanly after 0.
  for (std::size_t index = chain.size(); index-- > 0;) {
    const std::string& element = chain[index];
    const bool self = index == 0;
    PathNode& at = FindOrCreateNode(pass, element);
    if (self && node != nullptr) *node = &at;
    // The owner has to be settled before the switch. The switch turns the states that end with
    // nothing into folder states, after which the test could no longer tell a folder being made
    // from one that was there.
    PassEntry& entry = at.entries[pass];
    // A recursive policy marks only its own folder, never the parents made for it.
    if (KindAtEnd(entry.state) == KindNothing && (self || uninstall.GetType() != UninstallRecursive))
      entry.owner = &uninstall;
    switch (entry.state) {
      // A folder made by the pass gets a temporary name, as its files do. A folder that is kept
      // goes on under the name it has.
      case ObjectState::Absent:
        entry.state = ObjectState::FolderCreated;
        MakeTempName(element, at, pass, ".temp");
        break;
      case ObjectState::FileDeleted:
        entry.state = ObjectState::FileReplacedByFolder;
        MakeTempName(element, at, pass, ".temp");
        break;
      // This reverts the folder alone, not the contents DeleteFolder marked. Delete C:\App and
      // then add C:\App\a.txt: C:\App is kept again, its old contents stay deleted, and an old
      // a.txt goes from FileDeleted to FileReplaced.
      case ObjectState::FolderDeleted:
        entry.state = ObjectState::FolderKept;  // the deletion is withdrawn
        break;
      case ObjectState::FileReplacedByFolder:
      case ObjectState::FolderCreated:
      case ObjectState::FolderKept: break;
      // The file in the way was written by this same pass, so the install contradicts itself.
      // FileKept below is the other case, where the file was already there when the pass began.
      case ObjectState::FileCreated:
      case ObjectState::FileReplaced:
      case ObjectState::FolderReplacedByFile:
        return Error(FormatLocalized(
            "{CouldntCreateFolder%s} {ContactTechSupport} (ConflictManager::CreateFoldersForPath/overlapping)",
            element));
      case ObjectState::FileKept:
        return Error(
            FormatLocalized("{CouldntCreateFolder%s} ", element) +
            FormatLocalized("{File%sAlreadyExists} (ConflictManager::CreateFoldersForPath)", LastComponent(element)));
    }
  }
  return InstallerStatus();
}

InstallerStatus ConflictManager::DeleteFile(std::uint32_t pass, std::string_view path) {
  std::lock_guard lock(tableLock_);
  std::string key;
  InstallerStatus status = RegistrationStart(pass, path, "ConflictManager::DeleteFile", false, &key);
  if (status.IsError()) return status;
  // A node comes into being even for a path that turns out to be missing. Its state is left alone
  // then, so it adds nothing to the pass.
  PathNode& node = FindOrCreateNode(pass, key);
  if (node.readOnly) return Error(FormatLocalized("{File%sIsReadOnly} (ConflictManager::DeleteFile)", key));
  PassEntry& entry = node.entries[pass];
  switch (entry.state) {
    // Deleting the same file twice is harmless: the second call finds FileDeleted and returns
    // without a message.
    case ObjectState::FileKept: entry.state = ObjectState::FileDeleted; return status;
    case ObjectState::FileDeleted: return status;
    // What the caller wanted is already so, hence a warning and not an error.
    case ObjectState::Absent:
    case ObjectState::FolderDeleted:
      return Warning(FormatLocalized("{RequiredFile%sMissing} (ConflictManager::DeleteFile/missing)", key));
    case ObjectState::FileReplacedByFolder:
    case ObjectState::FolderCreated:
    case ObjectState::FolderKept:
      return Error(FormatLocalized("{RequiredFile%sMissing} (ConflictManager::DeleteFile/folder)", key));
    // Order matters within a pass. Deleting and then adding becomes a replacement, but adding and
    // then deleting ends in the error below, since the entry cannot hold a file that is both
    // written and gone.
    case ObjectState::FileCreated:
    case ObjectState::FileReplaced:
    case ObjectState::FolderReplacedByFile: break;
  }
  return Error(FormatLocalized(
      "File \"%s\" is being created and deleted in the same pass. {ContactTechSupport} (ConflictManager::DeleteFile)",
      key));
}

InstallerStatus ConflictManager::DeleteFolder(std::uint32_t pass, std::string_view path) {
  std::lock_guard lock(tableLock_);
  std::string key;
  InstallerStatus status = RegistrationStart(pass, path, "ConflictManager::DeleteFolder", true, &key);
  if (status.IsError()) return status;
  PathNode& node = FindOrCreateNode(pass, key);
  if (node.readOnly)
    return InstallerStatus(StatusError, FormatLocalized("{File%sIsReadOnly} (ConflictManager::DeleteFolder)", key),
                           StatusDetail(StatusCodeAccessDenied, ""));
  PassEntry& entry = node.entries[pass];
  switch (entry.state) {
    case ObjectState::Absent:
    case ObjectState::FileDeleted:
      return Warning(FormatLocalized(
          "{RequiredFolder%sMissing} {ContactTechSupport} (ConflictManager::DeleteFolder/missing)", key));
    case ObjectState::FileReplacedByFolder:
    case ObjectState::FolderCreated:
      return Error(
          FormatLocalized("Folder \"%s\" is being created and deleted in the same pass. {ContactTechSupport} "
                          "(ConflictManager::DeleteFolder)",
                          key));
    case ObjectState::FileCreated:
    case ObjectState::FileReplaced:
    case ObjectState::FileKept:
    case ObjectState::FolderReplacedByFile:
      return Error(FormatLocalized("{ErrorDeletingFolder%s}", key) +
                   FormatLocalized(" {File%sAlreadyExists} (ConflictManager::DeleteFolder/file)", LastComponent(key)));
    // A repeated deletion is not cut short: the contents are gone through again, which also
    // catches anything registered inside since the first call.
    case ObjectState::FolderKept:
    case ObjectState::FolderDeleted: break;
  }
  // The contents are marked along with the folder, without a report, because erasing them is what
  // was asked for. If the pass has already added a file to an existing folder, that folder is
  // FolderKept and gets this far, but the sweep then meets FileCreated and returns the error.
  entry.state = ObjectState::FolderDeleted;
  return ResolveConflictsAgainstFolderContentsLocked(pass, key, ReplaceResolution, false);
}

InstallerStatus ConflictManager::ResolveConflictsAgainstFolderContents(std::uint32_t pass, std::string_view folder,
                                                                       const ConflictResolution& conflict,
                                                                       bool report) {
  std::lock_guard lock(tableLock_);
  return ResolveConflictsAgainstFolderContentsLocked(pass, folder, conflict, report);
}

// Applies the chosen strategy to a folder that may already have contents; the caller must hold
// tableLock_. The warning and already-installed strategies judge the folder alone, overlay accepts
// it silently, and replace goes on to mark what is inside as deleted.
InstallerStatus ConflictManager::ResolveConflictsAgainstFolderContentsLocked(std::uint32_t pass,
                                                                             std::string_view folder,
                                                                             const ConflictResolution& conflict,
                                                                             bool report) {
  const std::string key(folder);
  const std::string& text = conflict.GetText();
  const std::string exists = text.empty() ? FormatLocalized("{Folder%sAlreadyExists}", ToShownPath(key)) : text;
  switch (conflict.GetStrategy()) {
    case ConflictWarn: return GetPathStateClassLocked(pass, key) == KindFolder ? Warning(exists) : InstallerStatus();
    case ConflictAlreadyInstalled:
      return GetPathStateClassLocked(pass, key) == KindFolder
                 ? Error(text.empty() ? AlreadyInstalledMessage(productData_) : text)
                 : InstallerStatus();
    case ConflictOverlayFolders: return InstallerStatus();
    case ConflictReplace: break;
  }
  // The objects inside are looked up before the sweep because the sweep works on nodes. Something
  // on disk that has no node would be neither marked nor counted.
  InstallerStatus status = FindObjectsRecursiveLocked(pass, key, 15);
  if (status.IsError()) return status;
  const PathNode* folderNode = &FindOrCreateNode(pass, key);
  int erased = 0;
  // Returning true from the callback goes on to the next object, and false ends the sweep once
  // status holds the reason.
  ForEachBelow(key, [&](const std::string& inside, PathNode& node) {
    if (IsBehindLink(&node, folderNode)) return true;  // what a link leads to is never erased
    // A node last touched in an earlier pass may have no entry for this one yet, so it is extended
    // before entries is indexed.
    ExtendToPass(pass, node);
    PassEntry& entry = node.entries[pass];
    switch (entry.state) {
      case ObjectState::FileKept:
        entry.state = ObjectState::FileDeleted;
        ++erased;
        return true;
      case ObjectState::FolderKept:
        entry.state = ObjectState::FolderDeleted;
        ++erased;
        return true;
      // Nothing is left here to erase and nothing is counted, so contents that were already marked
      // do not bring up the erasure message a second time.
      case ObjectState::FolderDeleted:
      case ObjectState::Absent:
      case ObjectState::FileDeleted: return true;
      case ObjectState::FileReplacedByFolder:
      case ObjectState::FolderCreated:
        status =
            Error(FormatLocalized("Folder \"%s\" is being created and deleted in the same pass. {ContactTechSupport} "
                                  "(ConflictManager::ResolveConflictsAgainstFolderContents)",
                                  inside));
        return false;
      case ObjectState::FileCreated:
      case ObjectState::FileReplaced:
      case ObjectState::FolderReplacedByFile: break;
    }
    status =
        Error(FormatLocalized("File \"%s\" is being created and deleted in the same pass. {ContactTechSupport} "
                              "(ConflictManager::ResolveConflictsAgainstFolderContents)",
                              inside));
    return false;
  });
  if (status.IsError() || !report) return status;
  // The folder's existence is reported even if it is empty. The sentence about erased contents is
  // added when this sweep marked at least one object.
  status.MergeWorse(Warning(exists + (erased > 0 ? FormatLocalized(" {FolderContentsWillBeErased}") : "")));
  return status;
}

InstallerStatus ConflictManager::WithdrawFile(std::uint32_t pass, std::string_view path) {
  std::lock_guard lock(tableLock_);
  const std::string key = ToBackslashes(path);
  auto found = nodes_.find(key);
  // The size test protects the indexing below: a node may exist without an entry for this pass. An
  // unknown path, pass 0 and a missing entry all end in the same error.
  PathNode* node = found != nodes_.end() && pass > 0 && found->second.entries.size() > pass ? &found->second : nullptr;
  // Tells whether a later pass merely takes over what this one leaves. One that deletes, replaces
  // or has created something of its own depends on the file, and the withdrawal is refused.
  auto onlyInherits = [](const PassEntry& later) {
    return !later.created && (later.state == ObjectState::Absent || later.state == ObjectState::FileKept);
  };
  // FolderReplacedByFile does not qualify, because taking back the file would also mean taking
  // back the folder's deletion. The parent folders that AddFile registered are not withdrawn.
  const bool withdrawable = node != nullptr &&
                            (node->entries[pass].state == ObjectState::FileCreated ||
                             node->entries[pass].state == ObjectState::FileReplaced) &&
                            std::all_of(node->entries.begin() + pass + 1, node->entries.end(), onlyInherits);
  if (!withdrawable)
    return Error(FormatLocalized("{CouldntCreateFile%s} {ContactTechSupport} (ConflictManager::WithdrawFile)", key));
  PassEntry& entry = node->entries[pass];
  // The path is built while the entry still describes the written file; the reset below replaces
  // the entry.
  const std::string placeholder = BuildPathInPass(pass, *node);
  // When the placeholder cannot be deleted, the table is left as it was, so the entry still says
  // created and a later undo can try again. On success the entries are rebuilt in ascending order:
  // with passes 1 to 3, withdrawing from pass 1 derives entry 1 from 0, then 2 from the new 1,
  // then 3 from the new 2.
  if (entry.created && !File::Delete(placeholder.c_str()))
    return Error(FormatLocalized("{ErrorDeletingFile%s} (ConflictManager::WithdrawFile)", placeholder));
  // The pass becomes what it inherited, and so do the later passes that only inherit from it.
  for (std::size_t index = pass; index < node->entries.size(); ++index)
    node->entries[index] = InheritedEntry(node->entries[index - 1]);
  return InstallerStatus();
}

// --- Placeholders -----------------------------------------------------------------------------------------

bool ConflictManager::CreateObjects(std::uint32_t pass, InstallerStatusList& list) {
  std::lock_guard lock(tableLock_);
  return CreateObjectsLocked(pass, list);
}

// Makes the folders and placeholders of one pass and marks each one that succeeds as created.
// Those marks keep a second call from making an object again and tell UncreateObjectsLocked what
// to remove. False means that a required object failed; what was made by then stays in place.
bool ConflictManager::CreateObjectsLocked(std::uint32_t pass, InstallerStatusList& list) {
  if (pass == 0) return true;
  // A failure is reported as the object's own: a warning where the object is optional; false after an error.
  const auto reported = [&list](const PathNode& node, InstallerStatus status) {
    if (status.GetLevel() < StatusWarning) return true;
    // Demoted before it is listed, so an optional object's failure appears as a warning and does
    // not stop the pass.
    if (node.allOptional) status = DemotedToWarning(status);
    list.push_back(status);
    return !status.IsError();
  };
  // The folders first, parents before what they hold; the placeholders then go in once every folder stands.
  // A placeholder's path is built when it is made, and only a failure keeps a status: an install of many
  // files holds a few bytes each here.
  struct Placeholder {
    PathNode* node;
    bool inFolderMadeHere;
  };
  std::vector<Placeholder> placeholders;
  for (auto& [key, node] : nodes_) {
    // Passes over nodes without an entry for this pass and objects that already stand.
    if (node.entries.size() <= pass || node.entries[pass].created) continue;
    PassEntry& entry = node.entries[pass];
    if (IsFileWritten(entry.state)) {
      placeholders.push_back({&node, !MayHoldObjectsOnDisk(node.parent)});
    } else if (IsFolderMade(entry.state)) {
      const std::string path = BuildPathInPass(pass, node);
      entry.created = File::CreateDirectory(path.c_str(), false, node.grantEveryone);
      if (!entry.created &&
          !reported(node, Error(FormatLocalized("{CouldntCreateFolder%s} (ConflictManager::CreateObjects)", path))))
        return false;
    }
  }
  std::mutex failuresLock;
  std::vector<std::pair<std::size_t, InstallerStatus>> failures;  // by placeholder
  // Whether the placeholder was made; a failure is kept.
  const auto create = [&](std::size_t index) {
    const Placeholder& placeholder = placeholders[index];
    InstallerStatus status = CreatePlaceholder(BuildPathInPass(pass, *placeholder.node), placeholder.inFolderMadeHere);
    // Needs no lock even with several threads: each index has its own node, so no two threads
    // write the same entry. A placeholder that came with a mere warning still counts as created
    // and will be removed on undo.
    placeholder.node->entries[pass].created = !status.IsError();
    if (status.GetLevel() < StatusWarning) return true;
    std::lock_guard failed(failuresLock);
    failures.emplace_back(index, std::move(status));
    // Reads back() while the lock is still held, so it is this thread's own failure and not one
    // added by another.
    return !failures.back().second.IsError();
  };
  // Many placeholders are made side by side: each creation mostly waits for the kernel's lock of its folder.
  if (placeholders.size() >= CreateSideBySideFrom) {
    CommitCrew crew(std::min(CreateThreads, placeholders.size()));
    // The result of create is ignored, so a failure does not keep the remaining placeholders from
    // being tried. The loop in the other branch stops at the first required one that fails.
    crew.Run(
        placeholders.size(), [&](std::size_t index) { create(index); }, [](std::size_t, std::size_t) {});
    // Threads add failures in whatever order they finish. Sorting by index brings back the order
    // of the table, so the messages come out the same from run to run.
    std::sort(failures.begin(), failures.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  } else {
    // An optional object's failure is a warning, and the next ones are still made.
    for (std::size_t index = 0; index < placeholders.size(); ++index)
      if (!create(index) && !placeholders[index].node->allOptional) break;
  }
  // Listing ends at the first required failure. Placeholders made after it keep their created
  // mark, so the undo finds them although the list does not mention them.
  for (const auto& [index, status] : failures)
    if (!reported(*placeholders[index].node, status)) return false;
  return true;
}

void ConflictManager::UncreateObjects(std::uint32_t pass, InstallerStatusList& list) {
  std::lock_guard lock(tableLock_);
  UncreateObjectsLocked(pass, list);
}

void ConflictManager::UncreateObjectsLocked(std::uint32_t pass, InstallerStatusList& list) {
  // Runs backwards through the table, so what a folder holds is removed before the folder, which
  // must be empty to go.
  for (auto it = nodes_.rbegin(); it != nodes_.rend(); ++it) {
    PathNode& node = it->second;
    if (node.entries.size() <= pass || !node.entries[pass].created) continue;
    PassEntry& entry = node.entries[pass];
    const std::string path = BuildPathInPass(pass, node);
    if (IsFileWritten(entry.state) && !File::Delete(path.c_str()))
      list.push_back(Warning(FormatLocalized("{ErrorDeletingFile%s} (ConflictManager::UncreateObjects)", path)));
    if (IsFolderMade(entry.state) && !File::RemoveDirectory(path.c_str()))
      list.push_back(Warning(FormatLocalized("{ErrorDeletingFolder%s} (ConflictManager::UncreateObjects)", path)));
    // Cleared even if the removal failed, so it is not tried again. The warning is then the
    // remaining trace, and UncreateAllObjects goes by it when it decides about the journal.
    entry.created = false;
  }
}

bool ConflictManager::CreateAllObjects(InstallerStatusList& list) {
  std::lock_guard lock(tableLock_);
  const std::uint32_t maxPass = GetMaxPassLocked();
  // The journal is written before the first object is made, so that an interrupted run leaves a
  // record of what it may have put on disk. Without a journal path the objects are made
  // unrecorded.
  if (!journalPath_.empty()) {
    // The objects go to the journal as they are listed: an install of many files gathers no list of them.
    const auto objects = [&](const CommitJournal::ObjectSink& add) {
      for (std::uint32_t pass = 1; pass <= maxPass; ++pass) {
        for (const auto& [key, node] : nodes_) {
          // The same choice as in CreateObjectsLocked, so the journal names what is about to be
          // made. The two conditions must be changed together.
          if (node.entries.size() <= pass || node.entries[pass].created) continue;
          const ObjectState state = node.entries[pass].state;
          if (IsFileWritten(state) || IsFolderMade(state)) add(IsFolderMade(state), BuildPathInPass(pass, node));
        }
      }
    };
    const InstallerStatus status = journal_.Create(journalPath_, objects, journalFolders_);
    if (status.IsError()) {
      list.push_back(status);
      return false;
    }
  }
  // On a failure the objects of this and earlier passes stay on disk with their created marks;
  // UncreateAllObjects is what takes them back.
  for (std::uint32_t pass = 0; pass <= maxPass; ++pass)
    if (!CreateObjectsLocked(pass, list)) return false;
  return true;
}

void ConflictManager::UncreateAllObjects(InstallerStatusList& list, std::string_view openTargetFile) {
  std::lock_guard lock(tableLock_);
  const std::string openFile(openTargetFile);
  // Done before the committed_ test, so the scratch file goes whether or not the commit went
  // through. Probing first avoids a pointless delete of a file that is not there.
  if (!openFile.empty() && ProbeObject(openFile).kind != File::FileTypeMissing)
    Kestrune::Debug::IgnoreFailure(File::Delete(openFile.c_str()),
                                   "the file is scratch of an open target; what stays only takes room");
  if (committed_) return;  // the committed objects carry their final names now
  // Remembers the length of the list, which may already hold earlier messages. Any growth after
  // this point means that an undo step failed.
  const std::size_t reported = list.size();
  // Undoes the latest pass first. With a highest pass of 2 the loop visits 2, 1 and 0, the
  // decrement in the condition keeping the unsigned counter from wrapping inside the body.
  for (std::uint32_t pass = GetMaxPassLocked() + 1; pass-- > 0;) UncreateObjectsLocked(pass, list);
  if (!journal_.IsOpen()) return;
  // Whatever could not be undone stays in the journal for the next run's recovery.
  if (list.size() != reported || rollbackIncomplete_) {
    journal_.Abandon();
    return;
  }
  // By now the objects are undone, so a journal that cannot be retired is worth no more than a
  // warning.
  const InstallerStatus retired = journal_.Retire();
  if (retired.IsError()) list.push_back(DemotedToWarning(retired));
}

// --- Net changes ------------------------------------------------------------------------------------------

unsigned NetChangesOf(const std::string& key, const PathNode& node, NetChangeMode mode, bool report) {
  // Adds up over all passes how many files and folders the name gains or loses. A file deleted in
  // pass 1 and created in pass 2 comes to 0 with changed at ChangedFile, so it is a changed file;
  // one created and then deleted also comes to 0, but with changed at 0, so it is not mentioned.
  int files = 0;
  int folders = 0;
  unsigned changed = 0;  // the kind that stands when the counts are balanced
  const bool every = mode == NetChangeMode::EveryRegistered;
  for (const PassEntry& entry : node.entries) {
    // Outside EveryRegistered the marks decide: a creation counts once the object is created, a
    // deletion once the old one is removed.
    const int up = entry.created || every ? 1 : 0;
    const int down = entry.removed || every ? -1 : 0;
    switch (entry.state) {
      case ObjectState::FileDeleted:
        files += down;
        changed = 0;
        break;
      case ObjectState::FileCreated:
        files += up;
        changed = ChangedFile;
        break;
      case ObjectState::FileReplaced:
        files += up + down;
        changed = ChangedFile;
        break;
      case ObjectState::FileReplacedByFolder:
        folders += up;
        files += down;
        changed = ChangedFolder;
        break;
      case ObjectState::FolderDeleted:
        folders += down;
        changed = 0;
        break;
      case ObjectState::FolderCreated:
        folders += up;
        changed = ChangedFolder;
        break;
      case ObjectState::FolderReplacedByFile:
        files += up;
        folders += down;
        changed = ChangedFile;
        break;
      case ObjectState::Absent:
      case ObjectState::FileKept:
      case ObjectState::FolderKept: break;
    }
  }
  // A name holds at most one object before and after, so complete sums stay between -1 and 1. Sums
  // taken from the marks may stray while a pass is half done, hence the check is limited to
  // EveryRegistered. It just prints; the result is the same.
  if (every && report) {
    if (files < -1 || files > 1)
      Debug::PrintToStderr(FormatString("Unbalanced file count %d. path=%s\n", files, key).c_str());
    if (folders < -1 || folders > 1)
      Debug::PrintToStderr(FormatString("Unbalanced folder count %d. path=%s\n", folders, key).c_str());
    if (files + folders < -1 || files + folders > 1)
      Debug::PrintToStderr(FormatString("Unbalanced object count %d+%d. path=%s\n", files, folders, key).c_str());
  }
  unsigned kinds = 0;
  if (files < 0) kinds |= DeletedFile;
  if (files > 0) kinds |= NewFile;
  if (folders < 0) kinds |= DeletedFolder;
  if (folders > 0) kinds |= NewFolder;
  // Used only when both sums are balanced. A file replaced by a folder gives -1 and +1, and is
  // reported as a deleted file and a new folder.
  if (files == 0 && folders == 0) kinds |= changed;
  return kinds;
}

void ConflictManager::NetChanges(NetChangeMode mode, NetChangeSummary* changes) const {
  std::lock_guard lock(tableLock_);
  *changes = NetChangeSummary();
  for (const auto& [key, node] : nodes_) {
    const unsigned kinds = NetChangesOf(key, node, mode, true);
    // The last entry describes how the object ends up, so its owner is the one reported. Deletions
    // are listed without an owner, and one path can appear in two sets, such as deletedFiles and
    // newFolders.
    const UninstallInfo* owner = node.entries.back().owner;
    if ((kinds & DeletedFile) != 0) changes->deletedFiles.insert(key);
    if ((kinds & NewFile) != 0) changes->newFiles.emplace(key, owner);
    if ((kinds & DeletedFolder) != 0) changes->deletedFolders.insert(key);
    if ((kinds & NewFolder) != 0) changes->newFolders.emplace(key, owner);
    if ((kinds & ChangedFile) != 0) changes->changedFiles.emplace(key, owner);
    if ((kinds & ChangedFolder) != 0) changes->changedFolders.emplace(key, owner);
  }
}

}  // namespace Kestrune::Installer
