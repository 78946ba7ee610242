// Before an install can start, the main flow needs a loaded and checked file list and an install
// folder. LoadFileList loads "InstallerFileList.xml" into the engine's operations and runs the validate
// and disk-space phases; FindInstall accepts a folder as the install folder (or, when the pages look for
// an existing installation, as the folder of the game); ChooseInstallLocation asks the user for one.
// Every failure is reported here, with the failure sound, so the callers only stop.
//
// Thread safety: the UI thread, while no install thread runs (the engine's operations and the installer
// state belong to it then).
#pragma once

#include <cstdint>

#include <string>
#include <string_view>

#include "Installer/Source/Engine/FileList/InstallContext/InstallStateContext.h"
#include "Installer/Source/Flow/InstallFlow/FlowObjects.h"
#include "Installer/Source/Foundation/Status/InstallerStatus.h"

namespace Kestrune::Installer {

class FlowDecisions;
class InstallerEngine;
class InstallerProductData;
class InstallerState;

// Loads the file list (a disk file beside the installer first, else the file-list path of the main UI
// data archive: "InstallCD\InstallerFileList\InstallerFileList.xml", or "{InstallerFileListPath}" when
// the run-time symbols define that name), empties the uninstall records and runs the validate and
// disk-space phases. Warnings of the load and the phases are shown with the choice "{Install}"/"{Cancel}".
// Returns the load's status, or an error or the cancelled status (level 4, empty message) once the
// failure has been reported and the completion step has run.
InstallerStatus LoadFileList(const FlowObjects& objects);

// The absolute form of a folder the user or the command line gave: a relative one is resolved against
// the current folder (start-up calls it before it changes folder); an absolute one is kept as given.
// Either way in its drive form (ToDriveForm: a host path is below Z:) with '\' separators, as the install
// path is stored. A folder that has no absolute form comes back empty, which FindInstall refuses.
std::string MakeInstallFolderAbsolute(std::string_view folder);

// Takes `folder` (null: none chosen) with `append` (null: nothing; '/' become '\') and a trailing '\' as
// the install folder. A folder whose drive lacks the required space or that lies inside the
// Windows folder is refused: the errors are shown under "{InstallFailed}" and the result is false; no
// install path is set then. In find-install mode (the condition "FindInstall") a folder that holds the
// game also becomes OriginalInstallPath; one that does not is recorded as nothing found. With
// `pageFlag` the page view's busy period ends (with the remembered page loaded on success).
bool FindInstall(const FlowObjects& objects, const char* folder, const char* append, bool pageFlag);

// Asks the user for the install folder (the install-folder dialog) and, with `withCallback`, takes the
// answer through FindInstall with the page flag; a cancelled dialog changes nothing.
void ChooseInstallLocation(const FlowObjects& objects, bool withCallback);

// The install-path check (InstallPathCheck) of the install path, or of the default install location
// while there is none, for the bytes the install needs and the product's folder policy: 0 when usable.
std::int32_t CheckDefaultInstallPath(const FlowObjects& objects);

// The folder with '\' separators and a trailing '\' (written back into `folder`) is an existing folder
// that holds the game's executable (as the decisions name it).
bool IsGameFolder(FlowDecisions& decisions, std::string& folder);

// Shows the errors (level 3 or more) of the list under "{InstallFailed}" after the failure sound, and
// keeps the box's first line as the attempt's incomplete reason; nothing when the list has none.
void ShowInstallErrors(const FlowObjects& objects, const InstallerStatusList& statuses);

// True when a status of the list has level 3 or more.
bool ListHasError(const InstallerStatusList& statuses);

}  // namespace Kestrune::Installer
