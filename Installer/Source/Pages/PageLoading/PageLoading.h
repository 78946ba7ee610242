// Showing a page: the page file is located in the installer data, the page's own preparations run (its
// load hook: conditions, symbols, the file list and the disk-space estimate), the page view is cleared
// and the file parsed into it. Loads never overlap; a load asked for while a page is being parsed (by
// the page itself, or by an attribute's fallback) or while a dialog shows a box is made once that parse
// or that box has ended (the box: on the next frame). Other threads do not load pages: they queue a request that the page view serves on its next tick.
//
// Thread safety: LoadPage and ParsePage on the UI thread only; RequestPageLoad from any thread.
#pragma once

#include <string>
#include <string_view>

#include "Installer/Source/Foundation/Status/InstallerStatus.h"

namespace Kestrune::Installer {

class PageHost;
class PageView;

// The longest page name a load takes (a longer one fails; names are never cut).
inline constexpr std::size_t MaxPageNameLength = 259;

// Loads and shows the page. A page that cannot be located (a warning or worse) is not loaded and the
// current page stays; a page whose parse reported an error has been built as far as it went. A name
// with a "..", a root or a drive, or one too long, is refused before anything is extracted.
InstallerStatus LoadPage(PageView& view, std::string_view name);
// Shows "InstallCompletePage.xml" for the attempt that just ended; unlike a load of that page by the
// user, the attempt's run is not reset, so its outcome stays the run's outcome.
InstallerStatus LoadInstallCompletePage(PageView& view);
// Reports the page to the usage report, clears the page view and parses the located file into it.
InstallerStatus ParsePage(PageView& view, const std::string& path);
// The page's preparations before it is parsed.
InstallerStatus PageLoadHook(PageHost& host, std::string_view name);
// What follows the page's parse: on the install-information and find-install pages, an install folder
// that fails the install-path check opens the install-folder choice (the page busy until it ends; the
// page loads again then).
void PageLoadedHook(PageView& view, std::string_view name);
// Makes the install path and the page text InstallTargetPath agree: the path wins when it is set, else
// the text, else both become the folder of the game already installed or, without one, the default
// install location.
void SyncInstallTargetPath(PageHost& host);
// Queues the page for the UI thread; with `wait`, returns once it was served. An error when the queue
// is closed (the page view is gone).
InstallerStatus RequestPageLoad(PageView& view, const std::string& name, bool wait);

}  // namespace Kestrune::Installer
