// What the widgets of a page do when they are clicked or their hotkey is pressed: start programs (by a
// registry value or beside the installer), open links and data files, start the install, log in, cancel,
// minimise, close or mute, and open the folder and licence dialogs. Each action plugs into the page
// view's dispatch point (SetWidgetAction); the navigation actions the page view builds in stay.
//
// Programs start through the process layer with their Windows command line split into arguments, never
// through a shell; addresses are opened only when they are http, https or file URLs. A run without a
// desktop (the headless window) keeps both in the shell's notices instead of asking a desktop that is
// not there to open an address; its programs still start.
//
// Thread safety: UI thread only, like the page view.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "Installer/Source/Engine/InstallerEngine/InstallerEngine.h"
#include "Installer/Source/Pages/PageView/PageView.h"

namespace Kestrune::Installer {

// Makes these the actions of their widget types, and `launchTarget` (which outlives its use by the
// view) the target of the page's timed launch.
void InstallPageActions(PageView& view, LaunchTarget& launchTarget);

// Starts the first program the comma-separated registry value paths ("Key\Value") name, with the
// Windows command line `arguments`. True when it started; a failure to start is shown in the result box.
bool LaunchFromRegistry(PageHost& host, const std::string& programs, const std::string& arguments);
// Stops the caption, forgets the page's timed launch and starts the program; quits once it started
// (true), otherwise parses the page again (false: the widgets were replaced).
bool LaunchAndQuit(PageHost& host, const std::string& programs, const std::string& arguments);
// Recomputes the page conditions and parses the current page again (its widgets are new then).
void RefreshCurrentPage(PageHost& host);
// Asks whether to stop the install, in the words of `messages`; 1 means stop. 0, without asking, while
// the error list is open.
int ConfirmCancelInstall(const LocalizationTable& messages);
// The stop question as the cancel button and the close buttons ask it: the install is held while it is
// open (InstallerEngine::HoldInstall) and goes on where it stood on Resume; Stop requests the cancel
// (true). Once the commit has begun nothing is asked: a box says the install can no longer be stopped
// (false). The boxes' words come from `messages`.
bool AskToStopInstall(InstallerEngine& engine, const LocalizationTable& messages);
// The frame loop calls this: it hears, at most every watch interval, which waited-for programs ended.
void PollLaunchedPrograms(PageHost& host);

// The conditions string begin_install passes: `data`, then "," and each non-empty radio choice in the
// map's order (no leading comma when data is empty).
std::string BeginInstallConditions(const std::string& data,
                                   const std::map<std::string, std::string, CaseInsensitiveLess>& choices);

// A Windows command line split into its arguments as Windows programs read it: blanks separate, double
// quotes group, "" inside quotes is a quote, and 2n backslashes before a quote are n backslashes (2n+1:
// n and a literal quote). Line breaks separate too, as no argument can carry one to the program.
std::vector<std::string> SplitWindowsCommandLine(std::string_view commandLine);

// True for the addresses a link may open: http, https and file URLs (the scheme in any case).
bool IsOpenableAddress(std::string_view address);

}  // namespace Kestrune::Installer
