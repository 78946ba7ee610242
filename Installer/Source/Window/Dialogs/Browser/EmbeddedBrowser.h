// The embedded browser of the licence and of the progress dialog's web area: a host control of a dialog
// (a frame) becomes an HTML view, which is navigated to a local HTML file. Pages load at once when
// navigated, so the ready state is complete as soon as BrowserNavigate returns. Calls on a host without
// a browser do nothing (BrowserNavigate gives -5, GetBrowserScrollInfo -1, the ready state is not written).
//
// Thread safety: UI thread only.
#pragma once

#include <string>

#include "Installer/Source/Window/DialogToolkit/DialogToolkit.h"

namespace Kestrune::Installer {

// The ready states a browser reports.
enum BrowserReadyState : int {
  BrowserUninitialized = 0,  // embedded, not yet navigated
  BrowserComplete = 4,       // the page is loaded
};

// Turns the dialog's control `host` into an empty browser whose links go to `opener` (empty: the desktop's
// opener) and whose layouts a stop request of `processes` ends. 0; -2 when there is no such control or the
// HTML engine cannot start (the host is then left as it was).
int EmbedBrowser(Dialog& dialog, int host, Process::ProcessPlatform& processes, LinkOpener opener = {});
// Shows the local HTML file of `url` (a path or a file:// address; a query "?..." and a fragment "#..."
// stay with the address and are not part of the file's name). 0; -5 without a browser; -6 when the
// file cannot be read or the engine refuses it (the page shown before stays).
int BrowserNavigate(Dialog& dialog, int host, const std::string& url);
// Gives the browser the size (pixels), its top-left corner staying where it is.
void ResizeBrowser(Dialog& dialog, int host, int width, int height);
void GetBrowserReadyState(Dialog& dialog, int host, int* state);
// The height of the browser's view (offsetHeight), of its document, at least the view's (scrollHeight),
// and the pixels scrolled (scrollTop). 0, or -1 without a browser.
int GetBrowserScrollInfo(Dialog& dialog, int host, int* offsetHeight, int* scrollHeight, int* scrollTop);
// Drops the page and makes the host a plain frame again.
void DestroyBrowser(Dialog& dialog, int host);

}  // namespace Kestrune::Installer
