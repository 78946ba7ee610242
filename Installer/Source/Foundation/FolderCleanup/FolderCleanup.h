// Walks of a folder tree to a given depth: listing it, deleting the files of one extension or of one name
// in it (what an install leaves under temporary and trash names, or the game's configuration files), and
// removing the folders of one name. The walks never descend through symbolic links: a link is listed,
// and deleted, as a file.
//
// Thread safety: every function may be called from any thread; the tree must not change meanwhile.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "Installer/Source/Foundation/Status/InstallerStatus.h"

namespace Kestrune::Installer {

// The paths of a folder tree, files and folders apart, in the order they were found.
struct DirectoryListing {
  std::vector<std::string> files;
  std::vector<std::string> folders;
};

// When depth > 0: appends every entry of the folder, as the folder (with a trailing separator) and the
// entry name, to the files or the folders, then does the same for each folder found with depth - 1.
// False when a folder of the walk could not be read; the rest is still walked.
bool ListDirectoryTree(std::string_view folder, DirectoryListing& listing, int depth);

// Deletes every file of the tree (to the depth) whose extension, the text after the last '.' of its
// name, equals `extension` exactly (case included). Files that cannot be deleted stay: always level 0.
InstallerStatus DeleteFilesWithExtension(std::string_view folder, std::string_view extension, int depth);

// DeleteFilesWithExtension, then removes each folder that held a deleted file (the one found last
// first) when it is empty by then. Always level 0.
InstallerStatus DeleteFoldersOfExtension(std::string_view folder, std::string_view extension, int depth);

// The folders of the tree (to the depth) whose name equals one of `names` ignoring case, in the order
// the walk found them: one walk, however many names.
std::vector<std::string> FindFoldersNamed(std::string_view root, const std::vector<std::string_view>& names, int depth);

// Removes, with everything in them, the folders that FindFoldersNamed finds, except those in `keep`
// (paths as FindFoldersNamed gives them for the same root) and what lies inside a kept one. A warning
// naming a folder that could not be removed whole; level 0 otherwise.
InstallerStatus DeleteFoldersNamed(std::string_view root, const std::vector<std::string_view>& names, int depth,
                                   const std::vector<std::string>& keep);

// Deletes every file of the tree (to the depth) whose name equals `name` ignoring case. A warning naming
// a file that could not be deleted; level 0 otherwise.
InstallerStatus DeleteFilesNamed(std::string_view folder, std::string_view name, int depth);

}  // namespace Kestrune::Installer
