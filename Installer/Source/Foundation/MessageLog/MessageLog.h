// Message boxes and the message log. Every error or question box of the installer goes through
// ShowStatusMessages: it shows a list of statuses with one or two buttons and returns the button chosen.
// When the `errors` option names a file (unattended runs) nothing is shown: the box is appended to that
// file, the message log, and the answer the caller preset is returned.
//
// The message log holds, per box: an empty line, "====  Message Log <local time>  ====", one
// "<level name>: <message>" line per status and "CLICKED: <button>", each ending in "\r\n". A box is
// appended as one write under a process-wide lock to a file opened for appending, so boxes of several
// threads (and processes) never mix or overwrite each other. A box that cannot be written is reported
// on standard error and fails the run (GetMessageLogStatus); the start-up checks that the file can be
// written before anything is installed (CheckMessageLogWritable).
//
// The error list dialog and the usage report belong to the front end; it installs them here. Until then
// a box shows nothing: its statuses go to standard error and the preset answer is returned.
//
// Thread safety: the message-log mode may run on any thread. The dialog mode is meant for the UI thread
// (the dialog is modal); the installers of the dialog and the reporter REQUIRE that no box is open.
#pragma once

#include <string>

#include "Installer/Source/Foundation/Status/InstallerStatus.h"

namespace Kestrune::Installer {

// The error list dialog as the boxes use it.
class ErrorListDialog {
 public:
  virtual ~ErrorListDialog() = default;
  // Shows the statuses modally under the title with the first button and, when not null, the second;
  // returns the button pressed (1 the first, 2 the second). `preset` is the caller's default answer.
  virtual int ShowErrorList(const InstallerStatusList& statuses, const std::string& title, const char* firstButton,
                            const char* secondButton, int preset) = 0;
  // Closes the error list box when it is open; a box shown meanwhile then returns.
  virtual void CloseErrorDialog() = 0;
};

// Makes `dialog` the one boxes show (it must outlive its use); null brings back the default, which shows
// nothing: it writes the title and the statuses to standard error and answers the preset.
void SetErrorListDialog(ErrorListDialog* dialog);

// Receives the first message of every box shown by the dialog (the usage report's error item); null,
// the default, reports nothing.
using ErrorReporter = void (*)(const std::string& message);
void SetErrorReporter(ErrorReporter reporter);

// The message log's name of a level: "SUCCESS", "MESSAGE", "WARNING", "  ERROR", " CANCEL" (seven
// characters, right-aligned); "UNKNOWN" for a value outside them.
const char* MessageLogLevelName(StatusLevel level);

// Shows the box and returns the button chosen (1 the first). With the `errors` option: appends the box
// to the message log and returns `preset` (the CLICKED line names the first button for preset 1, the
// second otherwise). Without it: a box of exactly one cancelled status with an empty message and no
// second button is a silent cancel (nothing shown, 1); otherwise an open error dialog is closed first,
// the dialog shows the statuses, and a non-empty first message goes to the error reporter.
int ShowStatusMessages(const InstallerStatusList& statuses, const std::string& title, const char* firstButton,
                       const char* secondButton, int preset);
// The first line a box of the statuses shows: that of the first status with words; empty when none has.
std::string FirstLineShown(const InstallerStatusList& statuses);
// ShowStatusMessages of a list of one status.
int ShowResultBox(const InstallerStatus& status, const std::string& title, const char* firstButton,
                  const char* secondButton, int preset);

// True while the dialog shows a box.
bool IsErrorDialogOpen();
// Closes the box the dialog shows, if any (its ShowStatusMessages then returns).
void CloseErrorListBox();

// Opens the `errors` file for appending (making it when missing) and closes it again, so that a run
// whose boxes could not be logged is refused before it changes anything. OK without the option; else
// the error of the open.
InstallerStatus CheckMessageLogWritable();

// OK until a box could not be written to the message log, then the error that stopped the first such
// box: the start-up ends the run as failed when it is an error.
InstallerStatus GetMessageLogStatus();

// The first status of level 3 or more with a message that any box of the process showed (in either mode)
// since the last ForgetErrorsShown; OK until one was. A failed run names it on standard error as its reason.
InstallerStatus GetFirstErrorShown();
// Forgets the errors shown so far: each install attempt is named by its own.
void ForgetErrorsShown();

}  // namespace Kestrune::Installer
