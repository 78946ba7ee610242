// The install-folder dialog: a folder tree over the drives (C: the prefix's drive_c, the discs of the
// drive table, Z: the host's root; folders only, names starting with '.' hidden), the folder typed or
// picked, its free space and the space the install needs, and the desktop-shortcut choice. Every change
// of the folder runs the install-folder check; OK is enabled only while it passes.
//
// Thread safety: UI thread only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Installer/Source/Engine/FileList/InstallFolder/InstallFolder.h"
#include "Installer/Source/Engine/FileList/InstallFolder/InstallPathCheck.h"
#include "Installer/Source/State/InstallerState/InstallerState.h"
#include "Source/System/Window/WindowBackend.h"

namespace Kestrune::Installer {

class LocalizationTable;

// What the dialog reads: its words, and the tables the install-folder check reads.
struct DirectoryObjects {
  const LocalizationTable& messages;
  InstallPathObjects paths;
};

struct DirectoryRequest {
  std::string initialFolder;
  std::string unshownText;    // kept with the request, never shown
  std::string leafName;       // appended to a folder picked in the tree
  std::string defaultFolder;  // what Restore Default puts back
  std::uint64_t requiredBytes = 0;
  bool showShortcut = false;
  InstallFolderPolicy policy = AnyFolder;
  bool findGame = false;  // find an existing game folder rather than choose a destination
};

// What the dialog shows for a folder typed or picked: the request's prompt while the install-folder
// check accepts the folder, else the check's reason; OK enabled only then; the free space the check
// found; the space the install needs, written as the install-folder page writes it.
struct FolderVerdict {
  std::string prompt;
  bool accepted = false;
  std::string available;
  std::string required;
};
FolderVerdict JudgeFolder(const DirectoryObjects& objects, const std::string& folder, const DirectoryRequest& request);

class DirectoryDialog {
 public:
  // Chooses the install destination in a dialog of `backend`, worded and checked through `objects`; the
  // folder with one trailing backslash, or empty when cancelled.
  // The shortcut box starts from the desktop-shortcut choice of `counters`; OK keeps the choice there
  // and sets the option flags' shortcut bit to it, Restore Default sets the choice back to true.
  static std::string Run(Window::WindowBackend& backend, const DirectoryObjects& objects,
                         const DirectoryRequest& request, InstallerState::RunCounters& counters);
  // Finds an existing game folder starting at `folder` (also the default): nothing is appended to a
  // picked folder, the shortcut choice is hidden, and the folder must exist.
  static std::string Browse(Window::WindowBackend& backend, const DirectoryObjects& objects, const std::string& folder,
                            const std::string& unshownText, InstallerState::RunCounters& counters);
};

// The drives the tree starts from, as roots: "C:", the discs of the drive table in letter order, "Z:".
std::vector<std::string> GetTreeDrives();
// The sub-folders of the folder (a drive root "D:" or a folder path), sorted ignoring case: folders
// only, names starting with '.' left out.
std::vector<std::string> GetSubFolders(const std::string& folder);

}  // namespace Kestrune::Installer
