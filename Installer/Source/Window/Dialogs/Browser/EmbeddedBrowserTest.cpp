// The browser calls on a dialog's host control: embedding, navigating to a local page with its query,
// the ready state, the scroll measures, resizing, a link clicked with the pointer, and every call on a
// host without a browser.
#include "Installer/Source/Window/Dialogs/Browser/EmbeddedBrowser.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "Installer/Source/Window/DialogToolkit/Test/DialogTestSupport.h"
#include "Source/System/Process/ProcessPlatform.h"

using namespace Kestrune::Installer;
using namespace Kestrune::Installer::Testing;
using Kestrune::Testing::WriteFileText;

namespace {

const auto* const temporaryFolderEnvironment = ::testing::AddGlobalTestEnvironment(new TemporaryFolderEnvironment);

constexpr int Host = 1067;

class EmbeddedBrowserTest : public DialogSandbox {
 protected:
  EmbeddedBrowserTest() : dialog_(Backend(), 200, 120) { dialog_.Add(Host, ControlKind::Frame, 7, 7, 186, 106); }

  std::string Page(int paragraphs) {
    std::string html = "<body><h1 style=\"margin:0\"><a href=\"https://example.org/\">Link</a></h1>";
    for (int i = 0; i < paragraphs; ++i) html += "<p>Paragraph " + std::to_string(i) + "</p>";
    const std::string path = Temporary("page" + std::to_string(paragraphs) + ".html");
    WriteFileText(path, html + "</body>");
    return path;
  }
  int Embed() {
    return EmbedBrowser(dialog_, Host, Kestrune::Process::GetHostProcessPlatform(), [this](const std::string& address) {
      opened_.push_back(address);
      return true;
    });
  }
  void Pointer(Kestrune::Window::InputEvent::Kind kind, int x, int y) {
    Kestrune::Window::InputEvent event;
    event.kind = kind;
    event.x = x;
    event.y = y;
    event.buttons = Kestrune::Window::ButtonLeft;
    dialog_.OnInput(event);
  }

  Dialog dialog_;
  std::vector<std::string> opened_;
};

TEST_F(EmbeddedBrowserTest, AHostWithoutABrowserDoesNothing) {
  EXPECT_EQ(EmbedBrowser(dialog_, 999, Kestrune::Process::GetHostProcessPlatform()), -2);
  EXPECT_EQ(BrowserNavigate(dialog_, Host, Page(1)), -5);
  int state = -7;
  GetBrowserReadyState(dialog_, Host, &state);
  EXPECT_EQ(state, -7);
  int offset = -7, height = -7, top = -7;
  EXPECT_EQ(GetBrowserScrollInfo(dialog_, Host, &offset, &height, &top), -1);
  EXPECT_EQ(offset, -7);
  const Kestrune::Window::Rect before = dialog_.Find(Host)->rect;
  ResizeBrowser(dialog_, Host, 10, 10);
  EXPECT_EQ(dialog_.Find(Host)->rect, before);
  DestroyBrowser(dialog_, Host);
  EXPECT_EQ(dialog_.Find(Host)->kind, ControlKind::Frame);
}

TEST_F(EmbeddedBrowserTest, NavigatesToALocalPageAndMeasuresIt) {
  ASSERT_EQ(Embed(), 0);
  int state = -7;
  GetBrowserReadyState(dialog_, Host, &state);
  EXPECT_EQ(state, BrowserUninitialized);
  EXPECT_EQ(BrowserNavigate(dialog_, Host, Temporary("missing.html")), -6);
  GetBrowserReadyState(dialog_, Host, &state);
  EXPECT_EQ(state, BrowserUninitialized);

  // The locale query stays with the address; the file is the part before it.
  const std::string address = "file://" + Page(20) + "?en-GB";
  ASSERT_EQ(BrowserNavigate(dialog_, Host, address), 0);
  EXPECT_EQ(dialog_.Find(Host)->text, address);
  GetBrowserReadyState(dialog_, Host, &state);
  EXPECT_EQ(state, BrowserComplete);
  int offset = 0, height = 0, top = -1;
  ASSERT_EQ(GetBrowserScrollInfo(dialog_, Host, &offset, &height, &top), 0);
  EXPECT_EQ(offset, ScrolledArea(*dialog_.Find(Host)).Height());
  EXPECT_GT(height, 20 * 16);
  EXPECT_EQ(top, 0);
  dialog_.ScrollTextView(Host, 1 << 20);
  ASSERT_EQ(GetBrowserScrollInfo(dialog_, Host, &offset, &height, &top), 0);
  EXPECT_EQ(top, height - offset);  // the end, and no further

  // A short page is as high as the view.
  ASSERT_EQ(BrowserNavigate(dialog_, Host, Page(0)), 0);
  ASSERT_EQ(GetBrowserScrollInfo(dialog_, Host, &offset, &height, &top), 0);
  EXPECT_EQ(height, offset);
  EXPECT_EQ(top, 0);

  ResizeBrowser(dialog_, Host, 150, 60);
  const Kestrune::Window::Rect rect = dialog_.Find(Host)->rect;
  EXPECT_EQ(rect.Width(), 150);
  EXPECT_EQ(rect.Height(), 60);

  DestroyBrowser(dialog_, Host);
  EXPECT_EQ(GetBrowserScrollInfo(dialog_, Host, &offset, &height, &top), -1);
  EXPECT_EQ(BrowserNavigate(dialog_, Host, Page(0)), -5);
}

// A page named by a program path (a drive letter, backslashes) shows the pictures of its folder.
TEST_F(EmbeddedBrowserTest, APageOfAProgramPathShowsItsPictures) {
  std::filesystem::create_directories(sandbox_.DriveC("Pages"));
  Kestrune::Window::Surface picture(30, 300);
  picture.Fill(picture.Bounds(), 0xFF336699);
  ASSERT_TRUE(Kestrune::Window::WritePngFile(picture, sandbox_.DriveC("Pages/tall.png")));
  WriteFileText(sandbox_.DriveC("Pages/page.html"), "<p><img src=\"tall.png\"></p>");
  ASSERT_EQ(Embed(), 0);
  ASSERT_EQ(BrowserNavigate(dialog_, Host, "C:\\Pages\\page.html?enGB"), 0);
  int offset = 0, height = 0, top = 0;
  ASSERT_EQ(GetBrowserScrollInfo(dialog_, Host, &offset, &height, &top), 0);
  EXPECT_GT(height, 300);
}

// A click on a link (pressed and released on it) opens its address; a press that ends elsewhere does not.
TEST_F(EmbeddedBrowserTest, AClickOnALinkOpensIt) {
  ASSERT_EQ(Embed(), 0);
  ASSERT_EQ(BrowserNavigate(dialog_, Host, Page(2)), 0);
  const Kestrune::Window::Rect area = ScrolledArea(*dialog_.Find(Host));
  const int x = area.left + 8 + 10;
  const int y = area.top + 8 + 15;
  Pointer(Kestrune::Window::InputEvent::Kind::ButtonDown, x, y);
  Pointer(Kestrune::Window::InputEvent::Kind::ButtonUp, x, y + 200);
  EXPECT_TRUE(opened_.empty());
  Pointer(Kestrune::Window::InputEvent::Kind::ButtonDown, x, y);
  Pointer(Kestrune::Window::InputEvent::Kind::ButtonUp, x, y);
  EXPECT_EQ(opened_, std::vector<std::string>{"https://example.org/"});
}

// An in-page link scrolls the view to its target (as far as the view scrolls); a mail link goes to
// the desktop's opener like any address.
TEST_F(EmbeddedBrowserTest, InPageLinksScrollTheViewAndMailLinksGoToTheDesktop) {
  ASSERT_EQ(Embed(), 0);
  std::string html = "<body style=\"margin:0\"><p style=\"margin:0\"><a href=\"#middle\">Middle</a></p>";
  for (int i = 0; i < 30; ++i) html += "<p>Paragraph " + std::to_string(i) + "</p>";
  html += "<h2 id=\"middle\">Middle</h2>";
  for (int i = 0; i < 30; ++i) html += "<p>Paragraph " + std::to_string(i) + "</p>";
  html +=
      "<p><a href=\"mailto:licences@example.org\">Write to us</a> <a href=\"#top\">Top</a></p><a "
      "name=\"top\"></a></body>";
  const std::string path = Temporary("anchors.html");
  WriteFileText(path, html);
  ASSERT_EQ(BrowserNavigate(dialog_, Host, path), 0);
  const Kestrune::Window::Rect area = ScrolledArea(*dialog_.Find(Host));
  const auto click = [&](int x, int y) {
    Pointer(Kestrune::Window::InputEvent::Kind::ButtonDown, area.left + x, area.top + y);
    Pointer(Kestrune::Window::InputEvent::Kind::ButtonUp, area.left + x, area.top + y);
  };
  Control& view = *dialog_.Find(Host);
  click(10, 8);
  EXPECT_GT(view.scrollTop, 30 * 30);
  EXPECT_TRUE(opened_.empty());
  // What the view now shows at its top is the target.
  EXPECT_EQ(view.document->LinkAt(10, view.scrollTop + 8), "");
  int offset = 0, height = 0, top = 0;
  ASSERT_EQ(GetBrowserScrollInfo(dialog_, Host, &offset, &height, &top), 0);
  const int middle = top;
  // At the end, the mail link is handed over, and the anchor below the last line scrolls no further than the end.
  dialog_.ScrollTextView(Host, height);
  ASSERT_EQ(GetBrowserScrollInfo(dialog_, Host, &offset, &height, &top), 0);
  EXPECT_EQ(top, height - offset);
  EXPECT_GT(top, middle);
  int y = offset - 1;
  while (y > 0 && view.document->LinkAt(10, top + y) != "mailto:licences@example.org") --y;
  ASSERT_GT(y, 0);
  click(10, y);
  EXPECT_EQ(opened_, std::vector<std::string>{"mailto:licences@example.org"});
  EXPECT_EQ(view.scrollTop, top);
}

// A drag selects the words it passes (and follows no link); Ctrl+C copies them, Ctrl+A takes all.
TEST_F(EmbeddedBrowserTest, ADragSelectsTextAndCtrlCCopiesIt) {
  ASSERT_EQ(Embed(), 0);
  ASSERT_EQ(BrowserNavigate(dialog_, Host, Page(2)), 0);
  dialog_.SetFocus(Host);
  const Kestrune::Window::Rect area = ScrolledArea(*dialog_.Find(Host));
  Pointer(Kestrune::Window::InputEvent::Kind::ButtonDown, area.left + 10, area.top + 20);
  Pointer(Kestrune::Window::InputEvent::Kind::PointerMove, area.left + 150, area.top + 110);
  Pointer(Kestrune::Window::InputEvent::Kind::ButtonUp, area.left + 150, area.top + 110);
  EXPECT_TRUE(opened_.empty());
  const auto key = [&](std::uint32_t code) {
    Kestrune::Window::InputEvent event;
    event.kind = Kestrune::Window::InputEvent::Kind::KeyDown;
    event.key = code;
    event.modifiers = Kestrune::Window::ModifierControl;
    dialog_.OnInput(event);
  };
  key('c');
  EXPECT_EQ(Backend().GetClipboardText(), "Link\nParagraph 0\nParagraph 1");
  key('a');
  key(Kestrune::Window::KeyInsert);
  EXPECT_EQ(Backend().GetClipboardText(), "Link\nParagraph 0\nParagraph 1");
}

}  // namespace
