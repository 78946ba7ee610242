/*
 * Checks that a licence file has something to show, then runs a modal dialog that answers Agree,
 * Disagree or closed. EulaDialog::Run reads the file, reduces it to plain text with HtmlToText and
 * has the HTML engine lay it out once; if either yields nothing, no licence window is made.
 * LicenceWindow then loads the same path in an embedded browser. Its state moves one way, from not
 * loaded to loaded to scrolled to the end, and CheckScrolledToEnd unlocks Agree at the last step.
 * Scrolling, resizing and the end of OnInit all lead to that one check.
 */
#include "Installer/Source/Window/Dialogs/Licence/LicenceDialog.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <map>

#include "Installer/Source/Foundation/Files/InstallerFile.h"
#include "Installer/Source/Foundation/MessageLog/MessageLog.h"
#include "Installer/Source/Foundation/Symbols/FormatLocalized.h"
#include "Installer/Source/Window/DialogToolkit/DialogToolkit.h"
#include "Installer/Source/Window/Dialogs/Browser/EmbeddedBrowser.h"
#include "Source/System/NoDestructor/NoDestructor.h"
#include "Source/System/Process/Process.h"

namespace Kestrune::Installer {

namespace {

constexpr int Document = 1067;
constexpr int Hint = 1046;
constexpr int Agree = 1004;
constexpr int Disagree = 1005;
constexpr int ButtonAnchor = 1070;
constexpr int MinimumWidth = 500;
constexpr int MinimumHeight = 400;

// Encodes one code point as one to four bytes: the lead byte carries the length mark and the top
// bits, each further byte six more bits. 0xA9 gives 0xC0 | 2 and 0x80 | 0x29, so C2 A9.
std::string Utf8(std::uint32_t code) {
  // References to nothing, to surrogates or beyond Unicode read as the replacement character.
  if (code == 0 || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) code = 0xFFFD;
  std::string out;
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | code >> 6);
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | code >> 12);
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | code >> 18);
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
  return out;
}

// The entity at `at` ('&'), decoded, with its length; nothing known leaves the '&' as it is.
std::string DecodeEntity(const std::string& html, std::size_t at, std::size_t* length) {
  // Names match case and all, so "&AMP;" stays as written.
  static const NoDestructor<std::map<std::string, std::uint32_t>> named({
      {"amp", '&'},      {"lt", '<'},       {"gt", '>'},       {"quot", '"'},     {"apos", '\''},    {"nbsp", 0xA0},
      {"copy", 0xA9},    {"reg", 0xAE},     {"trade", 0x2122}, {"mdash", 0x2014}, {"ndash", 0x2013}, {"hellip", 0x2026},
      {"lsquo", 0x2018}, {"rsquo", 0x2019}, {"ldquo", 0x201C}, {"rdquo", 0x201D}, {"bull", 0x2022},  {"sect", 0xA7},
      {"para", 0xB6},    {"laquo", 0xAB},   {"raquo", 0xBB},   {"euro", 0x20AC},
  });
  // Until a reference is recognised the length is 1: the caller then steps over the '&' alone and
  // reads what follows as ordinary text.
  const std::size_t end = html.find(';', at);
  *length = 1;
  // The distance counts the '&', so at most 11 characters may stand between it and the ';'.
  if (end == std::string::npos || end - at > 12) return "&";
  const std::string name = html.substr(at + 1, end - at - 1);
  std::uint32_t code = 0;
  if (name.size() > 1 && name[0] == '#') {
    const bool hex = name[1] == 'x' || name[1] == 'X';
    const std::string digits = name.substr(hex ? 2 : 1);
    // strtoul would skip blanks, accept a sign and stop quietly at a wrong character, so the
    // digits are checked first.
    if (digits.empty() ||
        digits.find_first_not_of(hex ? "0123456789abcdefABCDEF" : "0123456789") != std::string::npos) {
      return "&";
    }
    // Clamped before the cast, as nine hex digits can exceed 32 bits: with a 64-bit long,
    // "&#x100000041;" would otherwise wrap to 0x41 and read as 'A'. The clamped 0x110000 becomes
    // the replacement character in Utf8.
    code = static_cast<std::uint32_t>(
        std::min<unsigned long>(std::strtoul(digits.c_str(), nullptr, hex ? 16 : 10), 0x110000));
  } else {
    const auto found = named->find(name);
    if (found == named->end()) return "&";
    code = found->second;
  }
  *length = end - at + 1;
  return Utf8(code);
}

// Changes ASCII letters only and keeps the byte count, so an offset found in the lowered copy is
// valid in the original too. HtmlToText depends on that.
std::string LowerCase(std::string text) {
  for (char& c : text) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return text;
}

// Expects the bare name in lower case, without slash or attributes.
bool StartsALine(const std::string& tag) {
  static const char* const breaking[] = {"p",  "br", "div", "li",    "tr",         "h1",  "h2", "h3", "h4", "h5",
                                         "h6", "ul", "ol",  "table", "blockquote", "pre", "hr", "dt", "dd"};
  return std::any_of(std::begin(breaking), std::end(breaking), [&](const char* name) { return tag == name; });
}

// Keeps references to the process platform and the messages, so both must outlive the dialog; Run
// holds them for the whole modal loop.
class LicenceWindow : public Dialog {
 public:
  LicenceWindow(Window::WindowBackend& backend, Process::ProcessPlatform& processes, const LocalizationTable& messages,
                const std::string& documentPath, const std::string& title, const std::string& agree,
                const std::string& disagree, bool scrollingRequired)
      : Dialog(backend, 452, 294),
        processes_(processes),
        messages_(messages),
        documentPath_(documentPath),
        scrollingRequired_(scrollingRequired) {
    SetTitle(title);
    Add(Document, ControlKind::Frame, 7, 7, 439, 241);
    Add(Hint, ControlKind::StaticText, 7, 255, 439, 8, FormatLocalized(messages_, "{ScrollToEnd}")).align =
        TextAlign::Centre;
    Add(ButtonAnchor, ControlKind::Frame, 147, 267, 157, 20).visible = false;
    Add(Agree, ControlKind::Button, 155, 273, 58, 14, agree);
    // Enter presses the default button, so a stray Enter declines the licence rather than
    // accepting it.
    Add(Disagree, ControlKind::Button, 238, 273, 58, 14, disagree).defaultButton = true;
    // Both buttons are tied to the hidden frame instead of to the window, so they are placed as a
    // pair when the dialog is resized.
    SetLayout({{ButtonAnchor, 0, StretchLeft | StretchRight | StretchTop},
               {Agree, ButtonAnchor, 0},
               {Disagree, ButtonAnchor, 0},
               {Hint, 0, StretchWidth | StretchTop},
               {Document, 0, StretchWidth | StretchHeight}});
    SetResizable(MinimumWidth, MinimumHeight);
  }

  void OnInit() override {
    if (EmbedBrowser(*this, Document, processes_) == 0) BrowserNavigate(*this, Document, documentPath_);
    Find(Agree)->enabled = !scrollingRequired_;
    Find(Hint)->visible = scrollingRequired_;
    // With scrolling required the document gets the focus, so that the keyboard scrolls it
    // straight away.
    SetFocus(scrollingRequired_ ? Document : Disagree);
    // Pages load as they are navigated: a loaded one is checked at once, as a document shorter than the
    // view is at its end as soon as it is there.
    int state = BrowserUninitialized;
    // The state starts as uninitialized: if the call leaves it untouched, the document counts as
    // not loaded and Agree stays locked when scrolling is required.
    GetBrowserReadyState(*this, Document, &state);
    loaded_ = state == BrowserComplete;
    // Must come last: for a short document it enables Agree, changes the hint and moves the focus,
    // which the lines above would otherwise undo.
    CheckScrolledToEnd();
  }
  void OnTextViewScrolled(int) override { CheckScrolledToEnd(); }
  // The browser is sized to its host frame by hand. A taller view can bring the end into sight
  // without any scrolling, hence the second check.
  void OnDialogResized() override {
    const Control* host = Find(Document);
    ResizeBrowser(*this, Document, host->rect.Width(), host->rect.Height());
    CheckScrolledToEnd();
  }
  void OnCommand(int id) override {
    switch (id) {
      case Agree: End(DialogOk); break;
      case Disagree: End(DialogCancel); break;
      // DialogCancel is a command id here, sent by Escape or closing, and ends as DialogClosed; as
      // a result it is what Disagree returns. The two must not be merged.
      case DialogCancel: End(DialogClosed); break;
      default: break;
    }
  }

  // Runs before the base class is destroyed, so the dialog hosting the browser still exists.
  ~LicenceWindow() override { DestroyBrowser(*this, Document); }

 private:
  // The end is reached when scrollTop is at least scrollHeight - offsetHeight: with 1000 and 400,
  // 599 is too early and 600 is enough. A document of 300 in that view gives -100, which a
  // scrollTop of 0 already passes. A failed query changes nothing, and the next scroll or resize
  // asks again.
  void CheckScrolledToEnd() {
    int offsetHeight = 0;
    int scrollHeight = 0;
    int scrollTop = 0;
    if (!loaded_ || !scrollingRequired_ || scrolled_ ||
        GetBrowserScrollInfo(*this, Document, &offsetHeight, &scrollHeight, &scrollTop) != 0 ||
        scrollTop < scrollHeight - offsetHeight) {
      return;
    }
    // Set for good: scrolling back up neither locks Agree again nor lets a later scroll pull the
    // focus back to it.
    scrolled_ = true;
    Enable(Agree, true);
    SetText(Hint, FormatLocalized(messages_, "{ConfirmAgreement}"));
    SetFocus(Agree);
  }

  Process::ProcessPlatform& processes_;
  const LocalizationTable& messages_;
  std::string documentPath_;
  bool scrollingRequired_;
  bool loaded_ = false;
  bool scrolled_ = false;
};

}  // namespace

std::string HtmlToText(const std::string& html) {
  const std::string lower = LowerCase(html);  // once: a licence may hold any number of scripts
  std::string text;
  // A blank is only remembered here and written before the next visible character, so blanks at
  // the start or end of a line vanish and a run becomes one.
  bool blankPending = false;
  // Adds no break at the very start or after another break, so "</li><li>" gives one new line, not
  // two.
  const auto newLine = [&] {
    blankPending = false;
    if (!text.empty() && text.back() != '\n') text += '\n';
  };
  for (std::size_t at = 0; at < html.size();) {
    const char c = html[at];
    if (c == '<') {
      if (html.compare(at, 4, "<!--") == 0) {
        // A comment that never closes swallows the rest of the document.
        const std::size_t end = html.find("-->", at + 4);
        at = end == std::string::npos ? html.size() : end + 3;
        continue;
      }
      const std::size_t end = html.find('>', at);
      if (end == std::string::npos) break;
      std::string tag = html.substr(at + 1, end - at - 1);
      const bool closing = !tag.empty() && tag[0] == '/';
      // The name ends at the first blank, slash or '>': "BR/" gives "br" and "/P" gives "p".
      // Without such a character the count is still huge, and substr takes all that is left.
      tag = LowerCase(tag.substr(closing ? 1 : 0, tag.find_first_of(" \t\r\n/>", closing ? 1 : 0) - (closing ? 1 : 0)));
      at = end + 1;
      // What a browser does not show in the page: scripts, style sheets and the document's title (the
      // dialog has its own).
      if (!closing && (tag == "script" || tag == "style" || tag == "title")) {
        // Jumps to the closing tag without reading the body, so a "<p>" inside a script string is
        // no tag. The closing tag itself is read in the next round, and the search starts at the
        // current position to keep the whole pass linear.
        const std::size_t close = lower.find("</" + tag, at);
        at = close == std::string::npos ? html.size() : close;
        continue;
      }
      if (StartsALine(tag)) newLine();
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      blankPending = true;
      ++at;
      continue;
    }
    if (blankPending && !text.empty() && text.back() != '\n') text += ' ';
    blankPending = false;
    if (c == '&') {
      std::size_t length = 1;
      // Decoded text goes straight to the output and is not scanned again: "&lt;b&gt;" ends as a
      // visible "<b>", and a decoded non-breaking space is not folded with other blanks.
      text += DecodeEntity(html, at, &length);
      at += length;
      continue;
    }
    text += c;
    ++at;
  }
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

int EulaDialog::Run(Window::WindowBackend& backend, Process::ProcessPlatform& processes,
                    const LocalizationTable& messages, const std::string& documentPath, const std::string& title,
                    const std::string& agreeText, const std::string& disagreeText, bool scrollingRequired) {
  String::DynamicBuffer file;
  const InstallerStatus read = LoadDiskFile(documentPath, file);
  // A failed read gives an empty string, so an unreadable file and one without text take the same
  // path below.
  const std::string html =
      read.IsError() ? std::string() : std::string(reinterpret_cast<const char*>(file.Data()), file.Capacity());
  // The cheap text test comes first, and the engine is tried only when there is text. The document
  // it creates is just compared with null; the window loads its own from the path.
  if (HtmlToText(html).empty() || HtmlDocument::Create(processes, html, "", nullptr) == nullptr) {
    // A stop request ends the layout: the dialog closes without a box, for nothing was wrong with the
    // licence.
    if (Process::IsStopRequested(processes)) return DialogClosed;
    // Agree could never be reached: the step fails, and says why.
    const std::string name = documentPath.substr(documentPath.find_last_of("\\/") + 1);
    // The message names the file without its folders; in a path without a separator, npos + 1
    // wraps to 0 and the whole path is used.
    ShowResultBox(ErrorStatus(FormatLocalized(messages, "{ErrorReading%s}", name)), title,
                  FormatLocalized(messages, "{OK}").c_str(), nullptr, 1);
    return DialogClosed;
  }
  LicenceWindow dialog(backend, processes, messages, documentPath, title, agreeText, disagreeText, scrollingRequired);
  const int result = dialog.RunModal();
  // A negative result of the modal loop is reported as closed, so callers get no negative value.
  return result < 0 ? DialogClosed : result;
}

}  // namespace Kestrune::Installer
