// The main install flow: what happens when the user presses an install button, a page starts an install
// on load, or start-up kicks off an automatic install. It loads the file list for the current choices,
// settles the install folder, puts right a commit an earlier run left unfinished, lets every operation
// register what it will create or delete, makes the folders and placeholders, asks about warnings, opens
// the HTML installation log and hands over to the install thread (InstallProcedure.h). Every way of
// giving up ends in the completion step (InstallCompletion.h), which undoes what was made.
//
// The engine's busy flag is held from the first step until the install thread ends, also across the
// hand-over, so a second press in between starts nothing.
//
// Thread safety: the UI thread only.
#pragma once

#include <string_view>

#include "Installer/Source/Flow/InstallFlow/FlowObjects.h"

namespace Kestrune::Installer {

// What the runtime's installer is started with, each time the flow is: quiet, through its own
// package installer.
inline constexpr char PrerequisiteInstallerParameters[] = "/q:a /c:\"msiexec /i vcredist.msi /qnx22";

// Runs the flow with a comma-separated conditions string (set for this run up to its first empty
// field). Each call first starts the runtime's installer "vcredist_x86.exe" of the temporary data
// folder, except in a non-destructive run, through the shell (the host keeps the start as a line "shell-open <path> [<parameters>]" of
// its "shell-notices.log"). Returns at once while a flow or an install runs; ends in the completion
// step at once, before anything is loaded or made, while the licence stands declined
// (EulaDeclinedCondition).
void BeginInstallFlow(const FlowObjects& objects, std::string_view conditions);

// The commit journal of the install folder lives in "Kestrune Entertainment\Install Journals" of the
// common application data (made before the flow looks at the install, with a stand-in journal beside
// the claim naming them; MakeJournalFolders); the flow holds the folder's claim (JournalClaim) from
// before it looks at the folder. At the end of the attempt (the completion step calls this) the folders
// the flow made for the journal are removed again, when empty, and the claim is let go.
void ReleaseCommitJournalFolder();

}  // namespace Kestrune::Installer
