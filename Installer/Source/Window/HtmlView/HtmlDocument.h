// HTML documents as the licence and the progress dialog's web area show them: laid out by litehtml (HTML
// and CSS, no script) and drawn on the window layer's surfaces with the Fonts code and the picture
// decoders. Nothing is ever fetched: style sheets and scripts the document names are not loaded, and a
// picture is read only from the document's own folder (a name that leaves it, or names a scheme, draws
// nothing). A click on a link hands an http, https, file or mailto address to the link opener; other
// schemes are refused; an in-page link ("#name") leads to the element of that id (or the anchor of that
// name), which the view scrolls to.
//
// Thread safety: UI thread only (the font and glyph caches have no locks).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Installer/Source/Window/HtmlView/internal/HtmlPrepare.h"
#include "Source/System/Window/Surface.h"

namespace Kestrune::Process {
class ProcessPlatform;
}

namespace Kestrune::Installer {

// Opens a link's address in the user's browser; false when it could not be handed over.
using LinkOpener = std::function<bool(const std::string& address)>;
// The desktop's opener (xdg-open, started without a shell), reached through `processes`.
LinkOpener DesktopLinkOpener(Process::ProcessPlatform& processes);

class HtmlDocument {
 public:
  // The document of the HTML text (UTF-8) whose pictures and relative links lie in `folder` (a host
  // folder; empty: none), made fit for the engine by PrepareHtml. Null when the engine cannot start, when
  // PrepareHtml refuses the text, when it nests tables deeper than MaxTableNesting or costs more than
  // MaxHtmlCost to lay out (tables made by its style sheets included), or when a stop was requested (the
  // stop requests `processes` hears, which outlives the document). `why`, when given, receives the reason
  // of a refusal.
  static std::unique_ptr<HtmlDocument> Create(Process::ProcessPlatform& processes, const std::string& html,
                                              const std::string& folder, LinkOpener opener, std::string* why = nullptr);
  ~HtmlDocument();
  HtmlDocument(const HtmlDocument&) = delete;
  HtmlDocument& operator=(const HtmlDocument&) = delete;

  // Lays the document out for a view of the size (pixels), when it differs from the last one. A stop
  // request (of the document's process platform) ends the layout where it is: the document is then
  // abandoned, and draws nothing and lays out no more.
  void Layout(int width, int height);
  // True once a stop request ended a layout.
  bool Abandoned() const;
  // The laid-out size of the document, in pixels (the width at least the view's).
  int Width() const;
  int Height() const;
  // The document's title ("" without one).
  const std::string& Title() const;

  // Draws the part of the document at (scrollLeft, scrollTop) into `area` of the target, nothing outside it.
  void Draw(Window::Surface& target, const Window::Rect& area, int scrollLeft, int scrollTop);
  // A click at (x, y) of the document: a link there is opened. True when a link was followed (whether
  // or not its opener accepted it).
  bool Click(int x, int y);
  // The top, in the document, of the element the in-page link followed by the last Click leads to; -1
  // when that click followed no in-page link or its target is not in the document.
  int AnchorTop() const;
  // The address of the link at (x, y) of the document; empty for none.
  std::string LinkAt(int x, int y);

  // Text is selected by whole words, in reading order: from the word at or after the first point to
  // the word at or after the second (that word too when the point is inside it); the points may come in
  // either order. Drawing shows the selection; a new layout clears it.
  void Select(int fromX, int fromY, int toX, int toY);
  void SelectAll();
  void ClearSelection();
  // The selected words, a blank between the words of a line and a line break between lines; empty for none.
  std::string SelectedText();

  class Container;

 private:
  HtmlDocument() = default;
  std::unique_ptr<Container> container_;
};

// What reading the HTML text as the installer draws it did not take as written, each with its line:
// what PrepareHtml changed, elements whose end tag is missing where it is needed (the parser ends them
// later, so what follows is drawn inside them), and what a table holds outside its cells. A document
// that cannot be shown is one item, at line 0, saying why. Empty for a document drawn as written.
std::vector<HtmlRepair> CheckHtmlDocument(Process::ProcessPlatform& processes, const std::string& html,
                                          const std::string& folder);

}  // namespace Kestrune::Installer
