// The path model and its queries.
#include "Installer/Source/Engine/Commit/ConflictManager.h"

#include <algorithm>
#include <cstring>

#include "Installer/Source/Foundation/App/NextRandom.h"
#include "Installer/Source/Engine/Commit/internal/ConflictModel.h"
#include "Installer/Source/Engine/Commit/internal/DiskObjects.h"
#include "Installer/Source/Foundation/Paths/Paths.h"
#include "Installer/Source/Foundation/Symbols/FormatLocalized.h"
#include "Installer/Source/Foundation/Symbols/SymbolTable.h"
#include "Installer/Source/Foundation/Text/FormatString.h"
#include "Source/System/File/File.h"
#include "Source/System/String/PathText.h"
#include "Source/System/String/String.h"

namespace Kestrune::Installer {

// The order of String::CompareNoCase. Keys of one install share long prefixes byte for byte (the same
// folders), so equal bytes are skipped eight at a time and only bytes that differ are folded.
bool PathKeyLess::operator()(std::string_view a, std::string_view b) const {
  const std::size_t common = std::min(a.size(), b.size());
  std::size_t at = 0;
  // Both blocks are copied with memcpy because the strings need not be aligned. A block that
  // differs leaves "at" at its start, so the byte loop below looks at it again. With 20 equal
  // bytes in common, two blocks pass and the last four bytes are compared singly.
  for (std::uint64_t left = 0, right = 0; at + sizeof left <= common; at += sizeof left) {
    std::memcpy(&left, a.data() + at, sizeof left);
    std::memcpy(&right, b.data() + at, sizeof right);
    if (left != right) break;
  }
  for (; at < common; ++at) {
    const char left = String::FoldCase(a[at]);
    const char right = String::FoldCase(b[at]);
    // The bytes are compared unsigned, since a signed char would put bytes from 0x80 up before the
    // ASCII ones.
    if (left != right) return static_cast<unsigned char>(left) < static_cast<unsigned char>(right);
  }
  // A path that is the start of another sorts first, so a folder comes before its contents.
  // Spellings that differ only in letter case are equivalent, as neither is less.
  return a.size() < b.size();
}

// Slashes are turned first, so that a trailing "/" is trimmed as well. Letter case stays as given.
std::string NormalizeFolderPath(std::string_view path) { return TrimTrailingSlashes(ToBackslashes(path)); }

std::string LastComponent(const std::string& path) { return File::GetFileName(path.c_str()); }

// Carries the outcome of one pass into the next: what the previous pass left becomes something
// merely kept. The name comes along too, so an object given a temporary name keeps it in later
// passes.
PassEntry InheritedEntry(const PassEntry& previous) {
  PassEntry entry;
  entry.name = previous.name;
  switch (KindAtEnd(previous.state)) {
    case KindNothing:
      entry.state = ObjectState::Absent;  // the owner starts again from the default
      break;
    case KindFile:
      entry.state = ObjectState::FileKept;
      entry.owner = previous.owner;
      break;
    case KindFolder:
      entry.state = ObjectState::FolderKept;
      entry.owner = previous.owner;
      break;
  }
  return entry;
}

InstallerStatus DemotedToWarning(const InstallerStatus& status) {
  return status.IsError() ? InstallerStatus(StatusWarning, status.GetMessage()) : status;
}

InstallerStatus IsAbsolutePath(std::string_view path) {
  // Folder keys come without a trailing backslash, so one is added before the root is measured.
  const std::string rooted = std::string(path) + "\\";
  if (File::GetRootLength(rooted.c_str()) != 0) return InstallerStatus();
  // The cause follows the terse text: the path is relative because its scope gave no folder (the
  // location "root"), which "not found" alone does not tell an author.
  const std::string shown = ToShownPath(path);
  return InstallerStatus(
      StatusError,
      FormatLocalized("{File%sNotFound} {ContactTechSupport} (IsAbsolutePath/path is not absolute)", shown) + " " +
          FormatLocalized("{Path%sIsNotAFullPath}", shown));
}

ConflictManager& GetConflictManager() {
  static ConflictManager manager(GetInstallerProductData());
  return manager;
}

// --- Nodes ----------------------------------------------------------------------------------------------

PathNode& ConflictManager::FindOrCreateNode(std::uint32_t pass, const std::string& key) {
  // Callers hold tableLock_ and pass a normalized key. A path already known is not probed again,
  // so entry 0 goes on describing what the first look at the disk found.
  auto found = nodes_.find(key);
  if (found != nodes_.end()) {
    ExtendToPass(pass, found->second);
    return found->second;
  }
  // This reference is used after the recursive call below has inserted the ancestors, so nodes_
  // must be a container whose elements stay where they are.
  PathNode& node = nodes_.emplace(key, PathNode{}).first->second;
  const bool root = File::GetRootLength(key.c_str()) >= key.size();
  if (!root) {
    // Ancestors first, so that they are probed before their contents.
    const std::string parentKey = TrimTrailingSlashes(GetPathDirectory(key));
    // The recursion ends at a root, or when the directory is no shorter than the key. Ancestors
    // are asked for pass 0 only, so they can have fewer entries than their contents.
    if (parentKey.size() < key.size()) node.parent = &FindOrCreateNode(0, parentKey);
  }
  PassEntry found0;
  // A root keeps its whole key as its name, because BuildPathInPass starts the joined path with
  // it.
  found0.name = root ? key : LastComponent(key);
  // Inside a folder that was not there at the start, nothing was either: no disk probe is needed.
  const DiskObject object = MayHoldObjectsOnDisk(node.parent) ? ProbeObject(key.empty() ? "\\" : key) : DiskObject{};
  if (object.kind == File::FileTypeFile) found0.state = ObjectState::FileKept;
  if (object.kind == File::FileTypeDirectory) found0.state = ObjectState::FolderKept;
  node.readOnly = object.readOnly;
  node.link = object.link;
  node.entries.reserve(pass + 1);
  node.entries.push_back(std::move(found0));
  ExtendToPass(pass, node);
  return node;
}

void ConflictManager::ExtendToPass(std::uint32_t pass, PathNode& node) {
  while (node.entries.size() <= pass) node.entries.push_back(InheritedEntry(node.entries.back()));
}

// Joins the names from the root down to the node as they stand in the pass, so a renamed folder
// shows in the path of everything inside it: "Fresh" named "Fresh.temp" gives
// "C:\Game\Fresh.temp\b". A node with fewer entries answers with its last one, whose name later
// passes would inherit anyway.
std::string ConflictManager::BuildPathInPass(std::uint32_t pass, const PathNode& node) {
  std::vector<const std::string*> names;
  for (const PathNode* at = &node; at != nullptr; at = at->parent)
    names.push_back(&at->entries[std::min<std::size_t>(pass, at->entries.size() - 1)].name);
  std::string path;
  for (auto name = names.rbegin(); name != names.rend(); ++name) {
    if (name != names.rbegin()) path += '\\';
    path += **name;
  }
  return path;
}

std::string ConflictManager::BuildPathBeforePass(std::uint32_t pass, const PathNode& node, const std::string& key) {
  // For pass 0 the key itself is the earlier path. Entry 0's name would not do, since MakeTempName
  // can change the name of any entry.
  return pass == 0 ? key : BuildPathInPass(pass - 1, node);
}

// Changes only the entry's name; the node stays under its key. The entry for the pass must exist
// already.
void ConflictManager::MakeTempName(const std::string& key, PathNode& node, std::uint32_t pass, const char* suffix) {
  PassEntry& entry = node.entries[pass];
  const std::string directory = GetPathDirectory(key);
  auto taken = [&](const std::string& name) {
    const std::string path = directory + name;
    // A name is refused if it is the key of a node, if some entry bears it as a changed name, or
    // if the disk holds an object there. For "old.dat" and ".temp" the first try is
    // "old.dat.temp"; later tries put eight random hex digits before ".temp", and always start
    // from the unchanged name.
    if (nodes_.count(path) != 0 || IsNameOfEntry(directory, name)) return true;
    return MayHoldObjectsOnDisk(node.parent) && ProbeObject(path).kind != File::FileTypeMissing;
  };
  std::string candidate = entry.name + suffix;
  while (taken(candidate)) candidate = FormatString("%s.%08x.temp", entry.name, NextRandom());
  entry.name = candidate;
}

bool ConflictManager::IsNameOfEntry(const std::string& directory, std::string_view name) const {
  // A changed name is its node's own name plus a suffix that starts with a dot, so the possible
  // owners are found by cutting at each dot: "old.dat.temp" leads to "old" and "old.dat". This
  // saves a search through all nodes, but a suffix without a leading dot would escape it.
  for (std::size_t dot = name.find('.'); dot != std::string_view::npos; dot = name.find('.', dot + 1)) {
    const auto found = nodes_.find(directory + std::string(name.substr(0, dot)));
    if (found == nodes_.end()) continue;
    for (const PassEntry& entry : found->second.entries)
      if (entry.name.size() == name.size() && String::EqualsNoCaseN(entry.name.c_str(), name.data(), name.size()))
        return true;
  }
  return false;
}

bool ConflictManager::MayHoldObjectsOnDisk(const PathNode* folder) const {
  // No folder means a root, which has to be probed. Once committed_ is set the answer is yes
  // whatever entry 0 says, as that entry tells only of the time before the moves.
  return folder == nullptr || folder->entries[0].state == ObjectState::FolderKept || committed_;
}

bool ConflictManager::IsBehindLink(const PathNode* node, const PathNode* folder) {
  // The walk starts at the parent, so a link is not behind itself, while an object inside it is.
  // The given folder is tested before the walk stops there; with a null folder it goes on to the
  // root.
  for (const PathNode* at = node->parent; at != nullptr; at = at->parent) {
    if (at->link) return true;
    if (at == folder) break;
  }
  return false;
}

const PathNode* ConflictManager::FindNode(std::string_view path) const {
  // The lock covers only the search. The pointer must not be used after Clear has emptied nodes_.
  std::lock_guard lock(tableLock_);
  auto found = nodes_.find(NormalizeFolderPath(path));
  return found == nodes_.end() ? nullptr : &found->second;
}

std::uint32_t ConflictManager::GetMaxPass() const {
  std::lock_guard lock(tableLock_);
  return GetMaxPassLocked();
}

std::uint32_t ConflictManager::GetMaxPassLocked() const {
  // Starting at 1 makes an empty table answer pass 0 instead of wrapping below zero. A node with
  // three entries gives pass 2.
  std::size_t most = 1;
  for (const auto& entry : nodes_) most = std::max(most, entry.second.entries.size());
  return static_cast<std::uint32_t>(most - 1);
}

void ConflictManager::Clear() {
  std::lock_guard lock(tableLock_);
  nodes_.clear();
  leftOut_.clear();
  StopKeeping();
  doneMoves_.clear();
  commitSteps_.clear();
  commitFolders_.clear();
  entriesBeforeMoves_.clear();
  // Abandoning leaves the journal on the disk: the tests clear the manager in mid-commit and then
  // have RecoverInterruptedCommit restore the old install from it.
  journal_.Abandon();
  // The folders were made for one attempt's journal; the path stays the install folder's.
  journalFolders_ = JournalFolders();
  // Left set, this would make MayHoldObjectsOnDisk send the next plan to probe inside folders
  // known to be absent.
  committed_ = false;
  rollbackIncomplete_ = false;
}

// --- Queries --------------------------------------------------------------------------------------------

std::string ConflictManager::GetPathInPass(std::uint32_t pass, std::string_view path) {
  // Even a query can add nodes and probe the disk, when the path is new to the table.
  std::lock_guard lock(tableLock_);
  return BuildPathInPass(pass, FindOrCreateNode(pass, NormalizeFolderPath(path)));
}

std::string ConflictManager::GetPathBeforePass(std::uint32_t pass, std::string_view path) {
  return pass == 0 ? std::string(path) : GetPathInPass(pass - 1, path);
}

ObjectKind ConflictManager::GetPathStateClass(std::uint32_t pass, std::string_view path) {
  std::lock_guard lock(tableLock_);
  return GetPathStateClassLocked(pass, path);
}

ObjectKind ConflictManager::GetPathStateClassLocked(std::uint32_t pass, std::string_view path) {
  return KindAtStart(FindOrCreateNode(pass, NormalizeFolderPath(path)).entries[pass].state);
}

ObjectKind ConflictManager::GetPathStateClassAtEnd(std::uint32_t pass, std::string_view path) {
  std::lock_guard lock(tableLock_);
  return GetPathStateClassAtEndLocked(pass, path);
}

ObjectKind ConflictManager::GetPathStateClassAtEndLocked(std::uint32_t pass, std::string_view path) {
  return KindAtEnd(FindOrCreateNode(pass, NormalizeFolderPath(path)).entries[pass].state);
}

bool ConflictManager::IsChangedAfterPass(std::uint32_t pass, std::string_view path) {
  std::lock_guard lock(tableLock_);
  // Asking for pass 0 adds no later entries. Those missing would only be inherited, so they count
  // as unchanged.
  const PathNode& node = FindOrCreateNode(0, NormalizeFolderPath(path));
  for (std::size_t index = static_cast<std::size_t>(pass) + 1; index < node.entries.size(); ++index) {
    const ObjectState state = node.entries[index].state;
    // These three are the states InheritedEntry gives; any other was set by a change. A file
    // written in pass 1 is changed after pass 0 but not after pass 1.
    if (state != ObjectState::Absent && state != ObjectState::FileKept && state != ObjectState::FolderKept) return true;
  }
  return false;
}

bool ConflictManager::IsPlaceholderCreated(std::uint32_t pass, std::string_view path) {
  std::lock_guard lock(tableLock_);
  const PassEntry& entry = FindOrCreateNode(pass, NormalizeFolderPath(path)).entries[pass];
  return entry.created && KindAtEnd(entry.state) == KindFile;
}

namespace {

// Names are gathered first and handled once the enumeration is over, so nodes are made and
// subfolders entered with no listing open.
struct Listing {
  std::vector<std::string> files;
  std::vector<std::string> folders;
};

bool AddToListing(const File::FileEnumerateEntry& entry) {
  Listing* listing = static_cast<Listing*>(entry.userValue);
  (entry.isDirectory ? listing->folders : listing->files).push_back(entry.name);
  return true;
}

InstallerStatus FindError(const char* format, const std::string& path) {
  return InstallerStatus(StatusError, FormatLocalized(format, ToShownPath(path)));
}

}  // namespace

InstallerStatus ConflictManager::FindObjectsRecursive(std::uint32_t pass, std::string_view folder, int depth) {
  std::lock_guard lock(tableLock_);
  return FindObjectsRecursiveLocked(pass, folder, depth);
}

// Brings the objects the disk holds below the folder into the table, so that later walks over the
// nodes see files no change has named. The folder must come normalized, since child keys are built
// by appending to it.
InstallerStatus ConflictManager::FindObjectsRecursiveLocked(std::uint32_t pass, std::string_view folder, int depth) {
  const std::string key(folder);
  // Each level down uses one of the depth. Starting from 15, folders up to 14 levels below the
  // first are listed, and one more level is an error.
  if (depth < 1)
    return FindError("{ErrorDeletingFolder%s} {ContactTechSupport} (ConflictManager::FindObjectsRecursive/too deep)",
                     key);
  InstallerStatus status = IsAbsolutePath(key);
  if (status.IsError()) return status;
  const PathNode& node = FindOrCreateNode(0, key);
  // A link is an object of its own; what it leads to is not part of the install.
  if (node.entries[0].state != ObjectState::FolderKept || node.link) return status;
  Listing listing;
  if (!File::Enumerate(key.c_str(), &listing, &AddToListing, false))
    return FindError("{ErrorDeletingFolder%s} {ContactTechSupport} (ConflictManager::FindObjectsRecursive/no folder)",
                     key);
  // The listing must agree with entry 0. They can differ when a path was entered as absent and an
  // object appeared there since; the search then fails rather than let a plan rest on a stale
  // picture.
  for (const std::string& name : listing.files) {
    const std::string path = key + "\\" + name;
    const PathNode& child = FindOrCreateNode(pass, path);
    // The folder lists a link as a file whatever it leads to.
    if (child.entries[0].state != ObjectState::FileKept && !child.link)
      return FindError(
          "{ErrorDeletingFile%s} {ContactTechSupport} (ConflictManager::FindObjectsRecursive/phantom file)", path);
  }
  for (const std::string& name : listing.folders) {
    const std::string path = key + "\\" + name;
    const PathNode& child = FindOrCreateNode(pass, path);
    // A link must not be entered here, or the search would leave the install.
    if (child.entries[0].state != ObjectState::FolderKept || child.link)
      return FindError(
          "{ErrorDeletingFolder%s} {ContactTechSupport} (ConflictManager::FindObjectsRecursive/phantom folder)", path);
    status.MergeWorse(FindObjectsRecursiveLocked(pass, path, depth - 1));
    if (status.IsError()) return status;
  }
  return status;
}

InstallerStatus ConflictManager::IsFolderEmptyAfterPass(std::uint32_t pass, std::string_view folder, bool* empty) {
  std::lock_guard lock(tableLock_);
  *empty = true;
  // When an error is returned, *empty is still true and says nothing about the folder, so the
  // status has to be read first.
  const std::string key = NormalizeFolderPath(folder);
  InstallerStatus status = IsAbsolutePath(key);
  if (status.IsError()) return status;
  // Without this search, a folder whose files no change mentions would have no nodes below it and
  // would pass for empty.
  status.MergeWorse(FindObjectsRecursiveLocked(pass, key, 15));
  if (status.IsError()) return status;
  ForEachBelow(key, [&](const std::string&, PathNode& node) {
    // A node with too few entries is judged by what it would inherit, without being extended. One
    // step is enough for any distance, because a kept object stays kept.
    const ObjectState state =
        node.entries.size() > pass ? node.entries[pass].state : InheritedEntry(node.entries.back()).state;
    if (KindAtEnd(state) != KindNothing) *empty = false;
    return *empty;
  });
  return status;
}

}  // namespace Kestrune::Installer
