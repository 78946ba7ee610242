// The end of every install attempt, and the two questions around an install: the licence page and the
// prompt for the game folder. OnInstallComplete runs once per attempt on the UI thread: after the
// install thread (posted by it), and after every way in which the main flow or the file-list load gives
// up. It undoes what a failed attempt created, recomputes the page conditions, asks about a restart when
// a step needs one, shows the completion page and, for an install started from the command line or
// from a streaming manifest and for an unattended run, closes the installer.
//
// Thread safety: the UI thread, except UnpackUIData, which runs on a thread of its own and shares only
// the engine's unpack state.
#pragma once

#include <string>

#include "Installer/Source/Flow/InstallFlow/FlowObjects.h"
#include "Installer/Source/Foundation/Status/InstallerStatus.h"

namespace Kestrune::Installer {

// The completion step (see above).
void OnInstallComplete(const FlowObjects& objects);

// Undoes every object the attempt created, last pass first (nothing that a commit put in place); what
// could not be undone goes to the list.
void UndoCreatedObjects(ConflictManager& conflicts, const InstallerState& state, InstallerStatusList& statuses);
// UndoCreatedObjects, showing what could not be undone under "{InstallFailed}".
void UndoAndReportFailure(const FlowObjects& objects);

// The licence page: locates "EULA.html" (its status returns when it is an error; nothing is shown), starts
// unpacking the UI data once per process, and shows the licence with "{Agree}"/"{Disagree}". With
// `withCallback` the answer goes to EulaAnswered. Unattended runs log the question and agree.
InstallerStatus ShowEula(const FlowObjects& objects, bool withCallback);
// 1 (agreed) clears EulaDeclinedCondition and loads the page remembered for after the dialog; any
// other answer (Disagree, Escape, closing) sets it, ends the page view's busy period and runs the
// completion step, whose page tells the declined licence by that condition. A dialog closed by a stop
// request of the system (Process::IsStopRequested) only ends the busy period: nothing was declined, and
// no page is made for a window that closes.
void EulaAnswered(const FlowObjects& objects, int result);
// Persistent condition, set from a declined licence until the licence is agreed to: no install starts
// while it is set (BeginInstallFlow ends in the completion step instead).
inline constexpr char EulaDeclinedCondition[] = "EulaDeclined";

// Thread body: unpacks the UI data item "Unpack" of the main UI data into the temporary data folder
// of `installerData` (whose product definitions name its folders; a stop request of `processes` ends it),
// moving the engine's unpack state to 2 when done.
void UnpackUIData(InstallerEngine& engine, InstallerData& installerData, Process::ProcessPlatform& processes);

// Asks for the folder of the existing game until the user picks one that holds the game (its
// normalised form returns) or cancels (the empty text). The folder dialog starts at `start`, with
// `productName` above the tree, and the decisions name the game's executable. Unattended runs log the
// question and cancel.
std::string PromptForGameFolder(FlowFolderDialogs& dialogs, FlowDecisions& decisions, const std::string& start,
                                const std::string& productName);

}  // namespace Kestrune::Installer
