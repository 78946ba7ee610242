// HTML documents as the licence and the progress dialog's web area show them: laid out by litehtml (HTML
// and CSS, no script) and drawn on the window layer's surfaces with the Fonts code and the picture
// decoders. Nothing is ever fetched: style sheets and scripts the document names are not loaded, and a
// picture is read only from the document's own folder (a name that leaves it, or names a scheme, draws
// nothing). A click on a link hands an http, https or file address to the link opener; other schemes
// are refused.
//
// Thread safety: UI thread only (the font and glyph caches have no locks).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "Source/System/Window/Surface.h"

namespace Kestrune::Installer {

// Opens a link's address in the user's browser; false when it could not be handed over.
using LinkOpener = std::function<bool(const std::string& address)>;
// The desktop's opener (xdg-open, started without a shell).
bool OpenLinkWithDesktop(const std::string& address);

// The most elements deep a document may nest; a deeper one is refused before it is laid out.
constexpr int MaxHtmlNesting = 512;
// The most tables deep a document may nest (their layout takes a multiple of the time with each level).
constexpr int MaxTableNesting = 8;
// The largest document read, in bytes.
constexpr std::size_t MaxHtmlBytes = 8u << 20;

class HtmlDocument {
 public:
  // The document of the HTML text (UTF-8) whose pictures and relative links lie in `folder` (a host
  // folder; empty: none). Null when the engine cannot start, the text is larger than MaxHtmlBytes, or it
  // nests elements deeper than MaxHtmlNesting or tables deeper than MaxTableNesting.
  static std::unique_ptr<HtmlDocument> Create(const std::string& html, const std::string& folder, LinkOpener opener);
  ~HtmlDocument();
  HtmlDocument(const HtmlDocument&) = delete;
  HtmlDocument& operator=(const HtmlDocument&) = delete;

  // Lays the document out for a view of the size (pixels), when it differs from the last one.
  void Layout(int width, int height);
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

// An estimate of how deep the elements of the HTML text nest (tags that close themselves or are closed by
// their successors count as closed), for refusing hostile documents before the engine's recursion sees them.
int EstimateHtmlNesting(const std::string& html);

}  // namespace Kestrune::Installer
