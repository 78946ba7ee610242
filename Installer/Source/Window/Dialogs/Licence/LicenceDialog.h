// The licence agreement: the licence document (HTML) shown in the embedded browser, with Agree and
// Disagree. When the user must read it to the end, Agree stays disabled until the end was scrolled into
// view. A document that cannot be shown (unreadable, without text, or refused by the HTML engine) fails
// the step with an error box instead.
//
// Thread safety: UI thread only.
#pragma once

#include <string>

#include "Source/System/Window/WindowBackend.h"

namespace Kestrune::Process {
class ProcessPlatform;
}

namespace Kestrune::Installer {

class LocalizationTable;

// The text of an HTML document as a person reads it (whether a licence says anything at all): tags removed (a paragraph, line break, list item,
// heading, row or division starts a new line; script and style bodies and comments are dropped), runs
// of white space as one blank, character references and the common named entities decoded.
std::string HtmlToText(const std::string& html);

class EulaDialog {
 public:
  // Shows the document with the title and the two button texts in a dialog of `backend`, modal to the
  // main window. Returns 1 for Agree, 2 for Disagree, 0 for Escape or closing, and 0 after the error box
  // when the document cannot be shown.
  // The document's layouts end on a stop request of `processes`; its hints and the error box's words
  // come from `messages`.
  static int Run(Window::WindowBackend& backend, Process::ProcessPlatform& processes, const LocalizationTable& messages,
                 const std::string& documentPath, const std::string& title, const std::string& agreeText,
                 const std::string& disagreeText, bool scrollingRequired);
};

}  // namespace Kestrune::Installer
