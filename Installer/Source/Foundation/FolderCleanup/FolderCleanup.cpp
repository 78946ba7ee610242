/*
 * Lists a folder tree completely and only then deletes from the list, so no deletion disturbs a
 * walk in progress. One callback sorts the entries into files and folders, a recursive walk
 * applies it folder by folder, and the public functions filter the result by extension or by name.
 * The list holds a folder before anything found inside it. Removing emptied folders therefore runs
 * backwards, while removing whole trees runs forwards and skips what went with a parent.
 */
#include "Installer/Source/Foundation/FolderCleanup/FolderCleanup.h"

#include <algorithm>

#include "Installer/Source/Foundation/Paths/Paths.h"
#include "Source/System/File/File.h"
#include "Source/System/String/PathText.h"
#include "Source/System/String/String.h"
#include "Source/System/Debug/ErrorRecord.h"

namespace Kestrune::Installer {

namespace {

// A walk's listing, and whether it keeps the files or only the folders.
struct Collector {
  DirectoryListing& listing;
  bool withFiles;
};

// The user value is the Collector that ListTree passes to Enumerate; the cast relies on that type.
bool CollectEntry(const Kestrune::File::FileEnumerateEntry& entry) {
  auto* collector = static_cast<Collector*>(entry.userValue);
  if (!entry.isDirectory && !collector->withFiles) return true;
  DirectoryListing& found = collector->listing;
  (entry.isDirectory ? found.folders : found.files)
      .push_back(EnsureTrailingSeparator(entry.directoryPath) + entry.name);
  return true;
}

// ListDirectoryTree; without `withFiles` the files are left out (a search for folders of a game's tree
// need not hold a path for each of its files).
bool ListTree(std::string_view folder, DirectoryListing& listing, int depth, bool withFiles) {
  if (depth <= 0) return true;
  const std::size_t firstFolder = listing.folders.size();
  Collector collector{listing, withFiles};
  bool complete = Kestrune::File::Enumerate(std::string(folder).c_str(), &collector, CollectEntry, false);
  // The end is fixed before the recursion starts, because deeper calls append to the same list.
  // With 2 folders listed earlier and 3 found here, the loop covers 2 to 4 and the deeper ones
  // start at 5. Reading the size anew each time would walk those again, beyond the depth.
  const std::size_t endFolder = listing.folders.size();
  for (std::size_t at = firstFolder; at < endFolder; ++at) {
    const std::string subFolder = listing.folders[at];  // a copy: the walk below adds to the list
    // The call stands left of the && so that the subfolder is walked even after an earlier one has
    // failed.
    complete = ListTree(subFolder, listing, depth - 1, withFiles) && complete;
  }
  return complete;
}

// The dot must lie within the last name. For "a.b/noext" the name starts at 4 and the dot is at 1,
// so there is no extension; for "root/.temp" both are 5 and the extension is "temp".
bool HasExtension(std::string_view path, std::string_view extension) {
  const std::size_t nameStart = path.find_last_of("\\/") + 1;  // 0 when there is no separator
  const std::size_t dot = path.rfind('.');
  return dot != std::string_view::npos && dot >= nameStart && path.substr(dot + 1) == extension;
}

// Deletes the matching files of the tree; `onDeleted` hears the folder of each deleted file.
template <typename OnDeleted>
void DeleteMatchingFiles(std::string_view folder, std::string_view extension, int depth, OnDeleted onDeleted) {
  DirectoryListing listing;
  ListDirectoryTree(folder, listing, depth);
  for (const std::string& file : listing.files) {
    // The callback runs only after a successful deletion; a file that cannot be deleted is passed
    // over.
    if (HasExtension(file, extension) && Kestrune::File::Delete(file.c_str())) onDeleted(GetPathDirectory(file));
  }
}

// The whole last name is compared, so "tempest" does not match "temp".
bool IsNamed(const std::string& path, std::string_view name) {
  return String::EqualsNoCase(path.c_str() + path.find_last_of("\\/") + 1, std::string(name).c_str());
}

// Keeps the order of the paths, and takes a path once even if several of the names match it.
std::vector<std::string> Named(const std::vector<std::string>& paths, const std::vector<std::string_view>& names) {
  std::vector<std::string> named;
  std::copy_if(paths.begin(), paths.end(), std::back_inserter(named), [&names](const std::string& path) {
    return std::any_of(names.begin(), names.end(), [&path](std::string_view name) { return IsNamed(path, name); });
  });
  return named;
}

// The separator check keeps siblings apart: "root/tempest" begins with "root/temp", but the
// character at 9 is 'e', so it is not inside.
bool IsInside(const std::string& path, const std::string& folder) {
  return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
         File::IsSeparator(path[folder.size()]);
}

InstallerStatus NotRemoved(const char* what, const std::string& path) {
  return InstallerStatus(StatusWarning, std::string(what) + " could not be removed: " + path);
}

}  // namespace

bool ListDirectoryTree(std::string_view folder, DirectoryListing& listing, int depth) {
  return ListTree(folder, listing, depth, true);
}

InstallerStatus DeleteFilesWithExtension(std::string_view folder, std::string_view extension, int depth) {
  DeleteMatchingFiles(folder, extension, depth, [](const std::string&) {});
  return InstallerStatus();
}

InstallerStatus DeleteFoldersOfExtension(std::string_view folder, std::string_view extension, int depth) {
  std::vector<std::string> folders;
  DeleteMatchingFiles(folder, extension, depth, [&folders](const std::string& parent) {
    // The files of one folder stand together in the listing, so comparing with the last parent is
    // enough to avoid duplicates.
    if (folders.empty() || folders.back() != parent) folders.push_back(parent);
  });
  // A folder that still holds something is not removed.
  for (auto it = folders.rbegin(); it != folders.rend(); ++it)
    Kestrune::Debug::IgnoreFailure(Kestrune::File::RemoveDirectory(it->c_str()),
                                   "a folder that still holds something is not removed");
  return InstallerStatus();
}

std::vector<std::string> FindFoldersNamed(std::string_view root, const std::vector<std::string_view>& names,
                                          int depth) {
  DirectoryListing listing;
  // The walk's result is not passed on: a root that cannot be read simply yields no folders.
  ListTree(root, listing, depth, false);
  return Named(listing.folders, names);
}

InstallerStatus DeleteFoldersNamed(std::string_view root, const std::vector<std::string_view>& names, int depth,
                                   const std::vector<std::string>& keep) {
  InstallerStatus status;
  std::vector<std::string> removed;
  for (const std::string& folder : FindFoldersNamed(root, names, depth)) {
    const auto holds = [&folder](const std::string& other) { return other == folder || IsInside(folder, other); };
    // What a removed folder held went with it; what a kept one holds stays with it.
    if (std::any_of(keep.begin(), keep.end(), holds) || std::any_of(removed.begin(), removed.end(), holds)) continue;
    if (File::RemoveDirectoryTree(folder.c_str(), true)) {
      removed.push_back(folder);
    } else {
      // The loop goes on after a failure, and the status names the last folder that failed. That
      // folder is not counted as removed, so matching folders inside it still get their own
      // attempt.
      status = NotRemoved("A folder", folder);
    }
  }
  return status;
}

InstallerStatus DeleteFilesNamed(std::string_view folder, std::string_view name, int depth) {
  InstallerStatus status;
  DirectoryListing listing;
  ListDirectoryTree(folder, listing, depth);
  for (const std::string& file : Named(listing.files, {name})) {
    // As with the folders, a failure does not stop the loop, and the last one is the one reported.
    if (!File::Delete(file.c_str())) status = NotRemoved("A file", file);
  }
  return status;
}

}  // namespace Kestrune::Installer
