/*
 * Turns a dialog's host control into an HTML view and drives it, with its state kept in the
 * Control itself. EmbedBrowser has to come first, because the other calls find the host by its
 * HtmlView kind and give up when it has another. BrowserNavigate then reads a file, builds a
 * document from it and swaps it in, and DestroyBrowser sets the kind back so that later calls find
 * no browser.
 */
#include "Installer/Source/Window/Dialogs/Browser/EmbeddedBrowser.h"

#include <algorithm>

#include "Installer/Source/Foundation/Files/InstallerFile.h"

namespace Kestrune::Installer {

namespace {

Control* Browser(Dialog& dialog, int host) {
  Control* control = dialog.Find(host);
  return control != nullptr && control->kind == ControlKind::HtmlView ? control : nullptr;
}

// The file an address names: without "file://", and without its query and fragment.
std::string FileOfAddress(const std::string& url) {
  std::string path = url.compare(0, 7, "file://") == 0 ? url.substr(7) : url;
  return path.substr(0, path.find_first_of("?#"));
}

std::string FolderOf(const std::string& path) {
  const std::size_t separator = path.find_last_of("\\/");
  // The lower bound of 1 keeps the root: "/page.html" has its separator at 0 and gives "/", not an
  // empty folder, while "C:\Pages\page.html" gives "C:\Pages".
  return separator == std::string::npos ? std::string(".") : path.substr(0, std::max<std::size_t>(separator, 1));
}

}  // namespace

int EmbedBrowser(Dialog& dialog, int host, Process::ProcessPlatform& processes, LinkOpener opener) {
  Control* control = dialog.Find(host);
  // The engine starts when it can lay out an empty page.
  if (control == nullptr || HtmlDocument::Create(processes, "", "", nullptr) == nullptr) return -2;
  // The control is first changed here, after the trial document succeeded, so a failed start
  // leaves the host untouched.
  control->kind = ControlKind::HtmlView;
  control->document.reset();
  control->scrollTop = 0;
  control->visible = true;
  control->linkOpener = opener ? std::move(opener) : DesktopLinkOpener(processes);
  // Only the address is kept, and BrowserNavigate uses it later, so the platform has to outlive
  // the browser.
  control->processes = &processes;
  dialog.Redraw();
  return 0;
}

int BrowserNavigate(Dialog& dialog, int host, const std::string& url) {
  Control* browser = Browser(dialog, host);
  if (browser == nullptr) return -5;
  const std::string path = FileOfAddress(url);
  String::DynamicBuffer file;
  if (LoadDiskFile(path, file).IsError()) return -6;
  std::shared_ptr<HtmlDocument> document = HtmlDocument::Create(
      *browser->processes, std::string(reinterpret_cast<const char*>(file.Data()), file.Capacity()), FolderOf(path),
      browser->linkOpener);
  if (document == nullptr) return -6;
  // The old page is replaced only after both reading and building worked, which is why the -6
  // returns leave it showing.
  browser->document = std::move(document);
  browser->text = url;
  browser->scrollTop = 0;
  dialog.Redraw();
  return 0;
}

void ResizeBrowser(Dialog& dialog, int host, int width, int height) {
  Control* browser = Browser(dialog, host);
  if (browser == nullptr) return;
  // A negative size counts as 0, so the right edge never falls left of the left one.
  browser->rect.right = browser->rect.left + std::max(width, 0);
  browser->rect.bottom = browser->rect.top + std::max(height, 0);
  // A taller view may show the end: nothing stays scrolled past it.
  dialog.ScrollTextView(host, 0);
}

void GetBrowserReadyState(Dialog& dialog, int host, int* state) {
  if (const Control* browser = Browser(dialog, host))
    *state = browser->document != nullptr ? BrowserComplete : BrowserUninitialized;
}

int GetBrowserScrollInfo(Dialog& dialog, int host, int* offsetHeight, int* scrollHeight, int* scrollTop) {
  const Control* browser = Browser(dialog, host);
  if (browser == nullptr) return -1;
  *offsetHeight = ScrolledArea(*browser).Height();
  *scrollHeight = std::max(ScrolledContentHeight(*browser), *offsetHeight);
  *scrollTop = browser->scrollTop;
  return 0;
}

void DestroyBrowser(Dialog& dialog, int host) {
  Control* browser = Browser(dialog, host);
  if (browser == nullptr) return;
  browser->kind = ControlKind::Frame;
  browser->document.reset();
  browser->linkOpener = nullptr;
  browser->text.clear();
  browser->scrollTop = 0;
}

}  // namespace Kestrune::Installer
