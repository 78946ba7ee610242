// The error list: a modal dialog that lists installer statuses, each with the picture of its severity,
// under a header, with one or two buttons. ShowErrorList is the one way the installer shows such a list;
// ErrorListWindow is the dialog the message log's boxes use (start-up installs it).
//
// Thread safety: UI thread only, except ErrorListWindow.
#pragma once

#include <string>

#include "Installer/Source/Foundation/MessageLog/MessageLog.h"
#include "Installer/Source/Foundation/Status/InstallerStatus.h"
#include "Source/System/Window/Surface.h"
#include "Source/System/Window/WindowBackend.h"

namespace Kestrune::Installer {

class InstallerEngine;
class InstallerProductData;
class LocalizationTable;
class SkinnedDialogHolder;

// The 16 x 16 picture of a status's severity: an error (level 3), a warning (level 2), or a notice
// (every other level). Drawn once and kept for the process.
const Window::Surface& GetSeverityPicture(StatusLevel level);

// What the error list works with: the window system its dialogs are made in, the message table its
// words come from, the product data (its title, and its locale chooses the skin's pictures), and the
// skinned looks it wears while the skinned-dialog switch is on (none: it keeps its plain look). Each
// outlives the list.
struct ErrorListObjects {
  Window::WindowBackend& backend;
  const LocalizationTable& messages;
  const InstallerProductData& productData;
  SkinnedDialogHolder* skins = nullptr;
};

class ErrorDialog {
 public:
  // Shows the statuses with a non-empty message under the header in a dialog of `objects.backend`,
  // modal to `owner` (0: the main window).
  // Returns 1 for the first button, 2 for the second; Escape, closing and a modal loop that ends without
  // an answer (a quit, a stop request) give 2 when there is a second button, else 1. -1 when the dialog
  // cannot be opened.
  static int Run(const ErrorListObjects& objects, Window::DialogId owner, const std::string& header,
                 const InstallerStatusList& statuses, const std::string& firstButton, const char* secondButton);
  // Closes the open dialog as its close request does; nothing when none is open.
  static void Close();
  static bool IsOpen();
};

// The list in a dialog of `objects`, modal to the progress dialog when that is open, else to the main
// window. In hidden mode no window opens: the list goes to the partner process of `engine` as one text (the header, "||", each non-empty
// message and "\n") with its kind (3 when a cancel was requested, else 2, or 1 when a listed status is an
// error or worse), the first status detail with a code and whether the second button is the repair
// button; the answer is 1.
int ShowErrorList(const ErrorListObjects& objects, InstallerEngine& engine, const InstallerStatusList& statuses,
                  const std::string& header, const std::string& firstButton, const char* secondButton);
// Turns hidden mode on or off (off at start; nothing in the installer turns it on).
void SetErrorListHidden(bool hidden);

// The error list dialog of the message log's boxes. Boxes may come from any thread (the install thread
// shows its outcome): the dialog runs on the UI thread while the caller waits. Its dialogs are of
// `objects`, its partner the one of `engine` (all outlive it).
class ErrorListWindow : public ErrorListDialog {
 public:
  ErrorListWindow(const ErrorListObjects& objects, InstallerEngine& engine) : objects_(objects), engine_(engine) {}
  int ShowErrorList(const InstallerStatusList& statuses, const std::string& title, const char* firstButton,
                    const char* secondButton, int preset) override;
  void CloseErrorDialog() override;

 private:
  ErrorListObjects objects_;
  InstallerEngine& engine_;
};

}  // namespace Kestrune::Installer
