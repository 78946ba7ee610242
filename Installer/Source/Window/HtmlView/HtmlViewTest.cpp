// HTML documents drawn through the container: a document of every element it draws against its golden
// picture and against headless Chromium's rendering of the same file, pictures only from the document's
// folder, links handed to the opener by scheme, and hostile documents refused or drawn within bounds.
#include "Installer/Source/Window/HtmlView/HtmlDocument.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "Installer/Source/Window/Fonts/Fonts.h"
#include "Source/System/Process/Process.h"
#include "Source/System/Process/ProcessPlatform.h"
#include "Tests/Support/ChildPrograms.h"
#include "Tests/Support/FileContents.h"
#include "Tests/Support/GoldenPicture.h"
#include "Tests/Support/RequiredTools.h"
#include "Tests/Support/TemporaryFolder.h"

using namespace Kestrune::Installer;
using Kestrune::Window::Surface;

namespace {

constexpr int ViewWidth = 640;
constexpr int ViewHeight = 900;

// Every element the container draws, one line each, so that each block is one band of ink. (Chromium
// would run a script, so scripts are tested on their own.)
constexpr char ElementsDocument[] = R"(<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>Elements</title>
<style>body { font-family: "DejaVu Sans"; background: white; }</style>
<link rel="stylesheet" href="http://127.0.0.1:9/never.css"></head>
<body>
<h1>Heading one</h1>
<h2>Heading two</h2>
<h3>Heading three</h3>
<p>A paragraph with <b>bold</b>, <i>italic</i> and <a href="https://example.org/terms">a link</a>.</p>
<pre>pre  formatted
   second line</pre>
<ul><li>First point</li><li>Second point</li></ul>
<ol><li>First step</li><li>Second step</li></ol>
<table border="1"><tr><th>Name</th><th>Value</th></tr><tr><td>Keep</td><td>Ashfall</td></tr></table>
<p><img src="picture.png" alt="picture"> after the picture</p>
<p style="color: #B00000; background: #FFF0C0; border: 2px solid #204080">Coloured, with a border</p>
</body></html>
)";

Surface Picture(int width, int height) {
  Surface picture(width, height);
  picture.Fill(picture.Bounds(), 0xFF2D6CB3);
  picture.Fill({width / 4, height / 4, width * 3 / 4, height * 3 / 4}, 0xFFE8B020);
  return picture;
}

class HtmlViewTest : public ::testing::Test {
 protected:
  void TearDown() override { ReleaseFontCache(); }

  std::string Write(const std::string& name, const std::string& text) {
    const std::string path = folder_.Join(name);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    Kestrune::Testing::WriteFileText(path, text);
    return path;
  }
  void WritePicture(const std::string& name, int width, int height) {
    std::filesystem::create_directories(std::filesystem::path(folder_.Join(name)).parent_path());
    ASSERT_TRUE(Kestrune::Window::WritePngFile(Picture(width, height), folder_.Join(name)));
  }

  std::unique_ptr<HtmlDocument> Make(const std::string& html, const std::string& folder) {
    return HtmlDocument::Create(Kestrune::Process::GetHostProcessPlatform(), html, folder,
                                [this](const std::string& address) {
                                  opened_.push_back(address);
                                  return true;
                                });
  }

  static Surface Render(HtmlDocument& document, int width, int height, int scrollTop = 0) {
    document.Layout(width, height);
    Surface target(width, height);
    target.Fill(target.Bounds(), 0xFFFFFFFF);
    document.Draw(target, target.Bounds(), 0, scrollTop);
    return target;
  }

  // Headless Chromium's screenshot of the address at the view's size.
  Surface ChromiumShot(const std::string& address) {
    const std::string shot = folder_.Join("chromium.png");
    const std::string profile = folder_.Join("profile");
    std::filesystem::remove(shot);
    // The sandbox cannot start as root; only then does it go.
    const std::string command =
        "sandbox=; [ \"$(id -u)\" = 0 ] && sandbox=--no-sandbox; "
        "chromium $sandbox --headless --disable-gpu --no-first-run --disable-background-networking "
        "--disable-component-update --disable-sync --hide-scrollbars --user-data-dir='" +
        profile + "' --window-size=" + std::to_string(ViewWidth) + "," + std::to_string(ViewHeight) +
        " --screenshot='" + shot + "' '" + address + "' >/dev/null 2>&1";
    int exitCode = -1;
    Kestrune::Testing::RunCommand(command, &exitCode);
    EXPECT_EQ(exitCode, 0) << command;
    const std::vector<std::uint8_t> bytes = Kestrune::Testing::ReadFileBytes(shot);
    Surface reference;
    EXPECT_TRUE(Kestrune::Window::DecodePng(bytes.data(), bytes.size(), &reference)) << command;
    return reference;
  }

  Kestrune::Testing::TemporaryFolder folder_;
  std::vector<std::string> opened_;
};

// The tops of the bands of rows that hold ink (a pixel darker than light grey), and of their gaps, in the
// columns from `left` to `right` (all when it is 0).
std::vector<int> InkBandTops(const Surface& picture, int left = 0, int right = 0) {
  std::vector<int> tops;
  bool inInk = false;
  for (int y = 0; y < picture.Height(); ++y) {
    bool ink = false;
    for (int x = left; x < (right > 0 ? right : picture.Width()) && !ink; ++x) {
      const std::uint32_t pixel = picture.Pixel(x, y);
      const int lightness = ((pixel >> 16) & 0xFF) + ((pixel >> 8) & 0xFF) + (pixel & 0xFF);
      ink = lightness < 3 * 200;
    }
    if (ink && !inInk) tops.push_back(y);
    inInk = ink;
  }
  return tops;
}

std::string Join(const std::vector<int>& values) {
  std::string text;
  for (int value : values) text += std::to_string(value) + " ";
  return text;
}

// The same bands at nearly the same heights: line heights round differently, so the drift grows down
// the page, by at most a few per cent.
void ExpectBandsNear(const std::vector<int>& ours, const std::vector<int>& theirs) {
  ASSERT_EQ(ours.size(), theirs.size()) << "ours: " << Join(ours) << "\nchromium: " << Join(theirs);
  for (std::size_t i = 0; i < ours.size(); ++i) {
    const int tolerance = 6 + theirs[i] / 25;
    EXPECT_NEAR(ours[i], theirs[i], tolerance)
        << "block " << i << "\nours: " << Join(ours) << "\nchromium: " << Join(theirs);
  }
}

void ExpectGolden(const Surface& frame, const std::string& name) {
  Kestrune::Testing::ExpectMatchesGolden(
      frame, std::string(KESTRUNE_SOURCE_DIR) + "/Installer/Source/Window/HtmlView/Golden/" + name);
}

TEST_F(HtmlViewTest, DrawsEveryElementAsItsGolden) {
  WritePicture("picture.png", 48, 24);
  auto document = Make(ElementsDocument, folder_.Path());
  ASSERT_NE(document, nullptr);
  EXPECT_EQ(document->Title(), "Elements");
  const Surface frame = Render(*document, ViewWidth, ViewHeight);
  ExpectGolden(frame, "elements.png");
  EXPECT_LT(document->Height(), ViewHeight);
}

// Chromium, given the same file, puts the same blocks in the same order at nearly the same heights:
// headings larger than body text and paragraphs spaced as a browser spaces them.
TEST_F(HtmlViewTest, BlocksStandWhereChromiumPutsThem) {
  KESTRUNE_REQUIRE_TOOLS("chromium");
  WritePicture("picture.png", 48, 24);
  const Surface reference = ChromiumShot("file://" + Write("elements.html", ElementsDocument));
  auto document = Make(ElementsDocument, folder_.Path());
  ASSERT_NE(document, nullptr);
  ExpectBandsNear(InkBandTops(Render(*document, ViewWidth, ViewHeight)), InkBandTops(reference));
}

// A table's cell padding is drawn where Chromium draws it (the padded cell's text stands off its border
// as far), and an in-page link leads to its target: the view scrolled there shows the target at its top.
TEST_F(HtmlViewTest, PaddingAndInPageLinksAsChromiumDrawsThem) {
  KESTRUNE_REQUIRE_TOOLS("chromium");
  const std::string html = R"(<!DOCTYPE html><html><body style="margin: 0; background: white">
<p style="margin: 8px"><a href="#terms">To the terms</a></p>
<table cellpadding="16" style="border: 2px solid black; border-spacing: 0"><tr><td style="color: black">Padded cell</td>
<td cellpadding="40" style="padding-top: 30px">Own padding</td></tr></table>
<div style="height: 2000px"></div>
<h2 id="terms" style="margin: 0">Terms</h2><p>The terms follow.</p>
<p><a href="#nowhere">Nowhere</a> and <a name="end">the end</a></p>
<div style="height: 2000px"></div></body></html>
)";
  const std::string page = Write("padded.html", html);
  auto document = Make(html, folder_.Path());
  ASSERT_NE(document, nullptr);
  // Inside the first cell, left of the second: the link and its underline, the table's top border, the
  // cell's text and the bottom border, each apart.
  const std::vector<int> ours = InkBandTops(Render(*document, ViewWidth, ViewHeight), 8, 120);
  ASSERT_EQ(ours.size(), 5u) << Join(ours);
  ExpectBandsNear(ours, InkBandTops(ChromiumShot("file://" + page), 8, 120));

  document->Layout(ViewWidth, ViewHeight);
  EXPECT_TRUE(document->Click(20, 16));
  ASSERT_GT(document->AnchorTop(), 2000);
  EXPECT_TRUE(opened_.empty());
  const std::vector<int> scrolled = InkBandTops(Render(*document, ViewWidth, ViewHeight, document->AnchorTop()));
  ASSERT_FALSE(scrolled.empty());
  EXPECT_LE(scrolled[0], 8) << Join(scrolled);
  // A link to nothing is followed and leads nowhere; a click elsewhere forgets the last target.
  const int terms = document->AnchorTop();
  EXPECT_FALSE(document->Click(ViewWidth - 5, 5));
  EXPECT_EQ(document->AnchorTop(), -1);
  EXPECT_TRUE(document->Click(20, terms + 90));
  EXPECT_EQ(document->AnchorTop(), -1) << "#nowhere";
}

// In-page links lead to an element of the id or an anchor of the name, whichever comes first.
TEST_F(HtmlViewTest, InPageLinksFindTheirTargets) {
  auto document =
      Make(R"(<body style="margin:0"><p style="margin:0; font-size:40px"><a href="#b">to b</a> <a href="#c">c</a></p>
<div style="height: 500px"></div><p id="b" style="margin:0">b by its id</p>
<div style="height: 500px"></div><p style="margin:0"><a name="c">c by its name</a></p></body>)",
           "");
  ASSERT_NE(document, nullptr);
  document->Layout(400, 100);
  EXPECT_TRUE(document->Click(10, 20));
  const int b = document->AnchorTop();
  // Below the first line (a 40 pixel font) and the 500 pixels after it.
  EXPECT_GE(b, 540);
  EXPECT_LE(b, 560);
  int c = 0;
  while (c < 400 && document->LinkAt(c, 20) != "#c") ++c;
  EXPECT_TRUE(document->Click(c + 2, 20));
  EXPECT_GT(document->AnchorTop(), b + 500);
  EXPECT_TRUE(opened_.empty());
}

// A picture is read only from the document's folder: a name leaving it, an absolute name, an address or
// a link pointing out of the folder draws nothing and takes no room.
TEST_F(HtmlViewTest, PicturesComeOnlyFromTheDocumentsFolder) {
  WritePicture("page/inside.png", 40, 200);
  WritePicture("outside.png", 40, 200);
  std::filesystem::create_symlink(folder_.Join("outside.png"), folder_.Join("page/linked.png"));
  const std::string page = folder_.Join("page");
  struct Case {
    std::string source;
    bool drawn;
  };
  std::vector<Case> cases = {
      {"inside.png", true},
      {"./inside.png?size=1", true},
      {"../outside.png", false},
      {"..\\outside.png", false},
      {folder_.Join("outside.png"), false},
      {"file://" + folder_.Join("outside.png"), false},
      {"http://127.0.0.1:9/outside.png", false},
      {"linked.png", false},
      {"missing.png", false},
  };
  if (Kestrune::Testing::HaveTools({"convert-im6.q16"})) {
    int exitCode = -1;
    Kestrune::Testing::RunCommand("convert-im6.q16 -size 40x200 xc:'#2D6CB3' '" + folder_.Join("page/inside.jpg") + "'",
                                  &exitCode);
    ASSERT_EQ(exitCode, 0);
    cases.push_back({"inside.jpg", true});
  }
  for (const Case& c : cases) {
    auto document = Make("<p><img src=\"" + c.source + "\"></p>", page);
    ASSERT_NE(document, nullptr);
    document->Layout(300, 100);
    EXPECT_EQ(document->Height() > 150, c.drawn) << c.source;
  }
  // The installer's paths may come with backslashes.
  std::string backslashed = page;
  std::replace(backslashed.begin(), backslashed.end(), '/', '\\');
  auto document = Make("<p><img src=\"inside.png\"></p>", backslashed);
  document->Layout(300, 100);
  EXPECT_GT(document->Height(), 150);
}

// A link's address goes to the opener for http, https and file; a relative name becomes the file in the
// document's folder; other schemes and names leaving the folder are refused.
TEST_F(HtmlViewTest, LinksOpenByTheirScheme) {
  struct Case {
    std::string href;
    std::string opened;  // empty: refused
  };
  const std::vector<Case> cases = {
      {"https://example.org/a?b=c", "https://example.org/a?b=c"},
      {"http://example.org/", "http://example.org/"},
      {"file:///usr/share/doc/readme.txt", "file:///usr/share/doc/readme.txt"},
      {"readme.txt", "file://" + std::filesystem::weakly_canonical(folder_.Path()).string() + "/readme.txt"},
      {"javascript:alert(1)", ""},
      {"mailto:someone@example.org?subject=Licence", "mailto:someone@example.org?subject=Licence"},
      {"../elsewhere.txt", ""},
      {"#section", ""},
  };
  for (const Case& c : cases) {
    opened_.clear();
    auto document =
        Make("<body style=\"margin:0\"><a href=\"" + c.href + "\" style=\"font-size:40px\">Link text</a></body>",
             folder_.Path());
    ASSERT_NE(document, nullptr);
    document->Layout(400, 100);
    EXPECT_EQ(document->LinkAt(20, 20), c.href);
    EXPECT_TRUE(document->Click(20, 20)) << c.href;
    EXPECT_EQ(opened_, c.opened.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.opened}) << c.href;
    // Beside the link nothing is followed.
    opened_.clear();
    EXPECT_FALSE(document->Click(390, 90));
    EXPECT_TRUE(opened_.empty());
  }
}

// Hostile documents are refused before the engine sees them, or drawn within the view.
TEST_F(HtmlViewTest, HostileDocumentsAreRefusedOrBounded) {
  std::string deep;
  for (int i = 0; i < 20000; ++i) deep += "<div>";
  EXPECT_EQ(Make(deep, ""), nullptr);
  // As deep as allowed is laid out and drawn.
  std::string deepest;
  for (int i = 0; i < MaxHtmlNesting / 2 - 1; ++i) deepest += "<div style=\"padding-left: 1px\"><span>";
  deepest += "bottom";
  for (int i = 0; i < MaxHtmlNesting / 2 - 1; ++i) deepest += "</span></div>";
  auto document = Make("<html><body>" + deepest, "");
  ASSERT_NE(document, nullptr);
  Render(*document, 200, 100);
  document->Click(10, 10);
  EXPECT_EQ(Make(std::string(MaxHtmlBytes + 1, 'a'), ""), nullptr);
  // Tables nested deeper than allowed, whether written as tables or made of lone cells.
  const auto nested = [](const std::string& level, int count) {
    std::string html;
    for (int i = 0; i < count; ++i) html += level;
    return html + "x";
  };
  EXPECT_NE(Make(nested("<table><tr><td>", MaxTableNesting), ""), nullptr);
  EXPECT_EQ(Make(nested("<table><tr><td>", MaxTableNesting + 1), ""), nullptr);
  EXPECT_EQ(Make(nested("<div style=\"display: table-cell\">", MaxTableNesting + 1), ""), nullptr);
  // Many paragraphs and list items left open are no nesting.
  std::string sloppy;
  for (int i = 0; i < 2000; ++i) sloppy += "<p>paragraph <li>item";
  EXPECT_NE(Make(sloppy, ""), nullptr);

  WritePicture("small.png", 4, 4);
  const std::vector<std::string> bounded = {
      "<img src=\"small.png\" width=\"100000\" height=\"100000\">",
      "<p style=\"font-size: 100000px\">huge</p>",
      "<p>" + std::string(100000, 'w') + "</p>",
      "<div style=\"height: 2000000000px; background: url(small.png)\">tall</div>",
  };
  for (const std::string& html : bounded) {
    auto document = Make(html, folder_.Path());
    ASSERT_NE(document, nullptr) << html.substr(0, 60);
    const Surface frame = Render(*document, 200, 100, 50);
    EXPECT_EQ(frame.Width(), 200);
  }
}

// Nothing the document names is fetched or run: scripts stay text that is not shown, and style sheets
// it links or imports are not read (the document's own style element is).
TEST_F(HtmlViewTest, ScriptsAndLinkedStyleSheetsAreNeverLoaded) {
  Write("big.css", "p { font-size: 200px; }");
  struct Case {
    std::string html;
    bool tall;
  };
  const std::vector<Case> cases = {
      {"<script>document.write('<p>written</p>');</script><p>x</p>", false},
      {"<link rel=\"stylesheet\" href=\"big.css\"><p>x</p>", false},
      {"<style>@import url(big.css);</style><p>x</p>", false},
      {"<style>p { font-size: 200px; }</style><p>x</p>", true},
  };
  for (const Case& c : cases) {
    auto document = Make(c.html, folder_.Path());
    ASSERT_NE(document, nullptr);
    document->Layout(300, 100);
    EXPECT_EQ(document->Height() > 150, c.tall) << c.html;
    if (!c.tall) {
      EXPECT_EQ(InkBandTops(Render(*document, 300, 100)).size(), 1u) << c.html;  // the one "x"
    }
  }
}

// Words are selected in reading order between two points, shown selected, and given back as text with
// blanks between the words of a line and line breaks between lines.
TEST_F(HtmlViewTest, SelectsWordsInReadingOrder) {
  auto document = Make(
      "<body style=\"margin:0\"><h1 style=\"margin:0\">Title here</h1>"
      "<p style=\"margin:0\">one two three</p><p style=\"margin:0\">last line</p></body>",
      "");
  ASSERT_NE(document, nullptr);
  document->Layout(400, 200);
  EXPECT_EQ(document->SelectedText(), "");
  document->SelectAll();
  EXPECT_EQ(document->SelectedText(), "Title here\none two three\nlast line");
  const Surface selected = Render(*document, 400, 200);
  const auto selectionPixels = [](const Surface& frame) {
    int count = 0;
    for (int y = 0; y < frame.Height(); ++y) {
      for (int x = 0; x < frame.Width(); ++x) count += frame.Pixel(x, y) == 0xFF3875D7u ? 1 : 0;
    }
    return count;
  };
  EXPECT_GT(selectionPixels(selected), 2000);
  // From inside "here" to inside "two", and the same dragged backwards.
  document->Select(130, 20, 50, 45);
  EXPECT_EQ(document->SelectedText(), "here\none two");
  document->Select(50, 45, 130, 20);
  EXPECT_EQ(document->SelectedText(), "here\none two");
  // Past the end of the last line, everything after the first point.
  document->Select(50, 45, 390, 190);
  EXPECT_EQ(document->SelectedText(), "two three\nlast line");
  document->ClearSelection();
  EXPECT_EQ(document->SelectedText(), "");
  EXPECT_EQ(selectionPixels(Render(*document, 400, 200)), 0);
}

std::string Repeated(const std::string& text, int count) {
  std::string out;
  out.reserve(text.size() * count);
  for (int i = 0; i < count; ++i) out += text;
  return out;
}

// A style sheet of so many rules, each of one selector.
std::string StyleRules(int count) {
  std::string html = "<style>";
  for (int i = 0; i < count; ++i) html += "p.c" + std::to_string(i) + " { color: red }";
  return html + "</style>";
}

// Licences made to exhaust the view: each is clamped or refused before the engine lays it out, and what
// is shown draws within the view. (Their cost in time and memory is in Bench/HtmlView.)
TEST_F(HtmlViewTest, HostileLicencesAreClampedOrRefused) {
  struct Case {
    std::string name;
    std::string html;
    bool shown;
  };
  const auto tables = [](int depth, const std::string& inside) {
    return Repeated("<table><tr><td>", depth) + inside + Repeated("</td></tr></table>", depth);
  };
  std::string attributes = "<p";
  for (int i = 0; i < 300000; ++i) attributes += " a" + std::to_string(i) + "=1";
  attributes += ">many attributes</p>";
  const std::vector<Case> cases = {
      {"the widest span", "<table><tr><td colspan=2147483647>x</td></tr></table>", true},
      {"the longest span", "<table><tr><td rowspan=2147483647>x</td><td>y</td></tr></table>", true},
      {"the widest border", "<p style=\"border: 2147483647px solid red\">x</p>", true},
      {"the largest sizes of every kind",
       "<div style=\"width:2147483647px; height:2147483647px; margin:-2147483647px; padding:2147483647px; "
       "line-height:2147483647px; border:2147483647px solid; text-indent:2147483647px; font-size:2147483647px\">x</div>"
       "<ul style=\"font-size:2147483647px\"><li>item</li></ul><p style=\"position:absolute; left:2147483647px; "
       "top:-2147483647px\">far</p>",
       true},
      {"the widest border of a table",
       "<table style=\"border: 2147483647px solid red\" cellpadding=2147483647><tr><td>x</td></tr></table>", true},
      {"300,000 attributes", attributes, true},
      {"20,000 nested tables", Repeated("<table><tr><td>", 20000), false},
      {"20,000 nested tables without rows", Repeated("<table><td>", 20000), false},
      {"tables eight deep, many times", Repeated(tables(8, "x"), 2000), false},
      {"tables eight deep, once", tables(8, "x"), true},
      {"words in tables eight deep", Repeated(tables(8, Repeated("x ", 100)), 200), false},
      {"tables made by a style sheet, eight deep",
       "<style>div { display: table; }</style>" + Repeated("<div>x ", 8) + Repeated("x ", 1000), false},
      {"a million words", Repeated("word ", 1000000), false},
      {"40,000 style rules over 7,000 paragraphs", StyleRules(40000) + Repeated("<p>x</p>", 7000), false},
      {"200 style rules over 10,000 paragraphs", StyleRules(200) + Repeated("<p>x</p>", 10000), true},
      {"a word of four million letters", "<p>" + std::string(4000000, 'x'), false},
      {"511 open elements and two million end tags of nothing", Repeated("<div>", 511) + Repeated("</x>", 2000000),
       false},
      {"as many words as a licence can show", Repeated("word ", static_cast<int>(MaxHtmlWords) - 100), true},
      {"200,000 line breaks", Repeated("<br>", 200000), false},
      {"as many line breaks as a licence can show", Repeated("<br>", static_cast<int>(MaxHtmlElements) - 100), true},
      {"a million columns", "<table>" + Repeated("<tr><td colspan=1000>x", 1000) + "</table>", false},
  };
  for (const Case& c : cases) {
    std::string why;
    auto document = HtmlDocument::Create(Kestrune::Process::GetHostProcessPlatform(), c.html, "", nullptr, &why);
    EXPECT_EQ(document != nullptr, c.shown) << c.name << ": " << why;
    if (document == nullptr) {
      EXPECT_FALSE(why.empty()) << c.name;
      continue;
    }
    const Surface frame = Render(*document, 300, 200, 50);
    EXPECT_FALSE(document->Abandoned()) << c.name;
    EXPECT_LE(document->Width(), 300 * (MaxHtmlColumnSpan + 2)) << c.name;
  }
}

// A stop request of the process during a layout ends it where it is: the document is abandoned and
// draws nothing more, and a document made after the request is not made at all.
TEST_F(HtmlViewTest, AStopRequestEndsTheLayout) {
  auto document = Make(Repeated("<p>word word <b>bold</b></p>", 2000), "");
  ASSERT_NE(document, nullptr);
  ASSERT_TRUE(Kestrune::Process::WatchStopRequests(Kestrune::Process::GetHostProcessPlatform(), [] {}));
  ASSERT_EQ(std::raise(SIGTERM), 0);
  ASSERT_TRUE(Kestrune::Process::IsStopRequested(Kestrune::Process::GetHostProcessPlatform()));
  document->Layout(300, 200);
  EXPECT_TRUE(document->Abandoned());
  EXPECT_EQ(document->Height(), 0);
  Surface target(300, 200);
  target.Fill(target.Bounds(), 0xFFFFFFFF);
  document->Draw(target, target.Bounds(), 0, 0);
  EXPECT_EQ(target.Pixel(20, 20), 0xFFFFFFFFu);
  EXPECT_FALSE(document->Click(20, 20));
  document->Layout(400, 200);
  EXPECT_TRUE(document->Abandoned());
  EXPECT_EQ(Make("<p>later</p>", ""), nullptr);
  Kestrune::Process::EndStopRequestWatch(Kestrune::Process::GetHostProcessPlatform());
  // A new watch starts without the request, for the tests after this one.
  ASSERT_TRUE(Kestrune::Process::WatchStopRequests(Kestrune::Process::GetHostProcessPlatform(), [] {}));
  Kestrune::Process::EndStopRequestWatch(Kestrune::Process::GetHostProcessPlatform());
  EXPECT_NE(Make("<p>later</p>", ""), nullptr);
}

// What the engine gets: tags written plainly with their first attributes, spans clamped, comments and
// script bodies left out with their line breaks, and text that could read as markup escaped.
TEST(PrepareHtml, WritesWhatTheEngineReadsAsWeDid) {
  struct Case {
    std::string html;
    std::string prepared;
    std::vector<unsigned> repairLines;
  };
  std::string many = "<p";
  for (int i = 0; i < MaxHtmlAttributes + 3; ++i) many += " a" + std::to_string(i);
  std::string kept = "<p";
  for (int i = 0; i < MaxHtmlAttributes; ++i) kept += " a" + std::to_string(i) + "=\"\"";
  const std::vector<Case> cases = {
      {"<P CLASS='a\"b'>x</P>", "<p class=\"a&quot;b\">x</p>", {}},
      {"<td colspan=2147483647 rowspan=99999999>", "<td colspan=\"1000\" rowspan=\"65534\">", {1, 1}},
      {"<td colspan=0 rowspan=x>", "<td colspan=\"1\" rowspan=\"1\">", {}},
      {"<div colspan=5000>", "<div colspan=\"5000\">", {}},
      {"a\n<!-- one\ntwo --> b", "a\n\n b", {}},
      {"<script>\nif (a < b) { '<p a b c>' }\n</script>x", "<script>\n\n</script>x", {}},
      {"<xmp><b>shown</b></xmp>", "<pre>&lt;b>shown&lt;/b></pre>", {}},
      {"<style>p { color: red }<p a></style>", "<style>p { color: red } p a></style>", {}},
      {"1 < 2 <3", "1 &lt; 2 &lt;3", {}},
      {"<p a=\"x\n<div b c d>\">", "<p a=\"x &lt;div b c d&gt;\">\n", {}},
      {"<p a='never closed>text", "", {}},
      {"<p x=1 x=2 \"q=3 b=4>", "<p x=\"1\" b=\"4\">", {}},
      {"<!DOCTYPE html>\n<p>", "<!DOCTYPE html>\n<p>", {}},
      // A table's cell padding goes to its own cells, before their own style; a table inside keeps its own.
      {"<table cellpadding=8><tr><td style='color:red'>a<td>b<table><tr><td>c</table><td>d</table><td>e",
       "<table cellpadding=\"8\"><tr><td style=\"padding: 8px; color:red\">a<td style=\"padding: 8px; "
       "\">b<table><tr><td>c</table>"
       "<td style=\"padding: 8px; \">d</table><td>e",
       {}},
      {"\n\n" + many + ">", "\n\n" + kept + ">", {3}},
  };
  for (const Case& c : cases) {
    const PreparedHtml prepared = PrepareHtml(c.html);
    EXPECT_TRUE(prepared.refusal.empty()) << c.html;
    EXPECT_EQ(prepared.html, c.prepared) << c.html;
    std::vector<unsigned> lines;
    for (const HtmlRepair& repair : prepared.repairs) lines.push_back(repair.line);
    EXPECT_EQ(lines, c.repairLines) << c.html;
  }
}

// What the parser repairs is told at the line it was written on; what it reads as written is not told.
TEST(CheckHtmlDocument, TellsEachRepairAtItsLine) {
  struct Case {
    std::string html;
    std::vector<std::pair<unsigned, std::string>> told;  // line, the message
  };
  const std::vector<Case> cases = {
      {"<!DOCTYPE html>\n<html><head><title>T</title></head><body>\n<p>One<p>Two<br>\n<ul><li>a<li>b</ul>\n"
       "<table><tr><td>x<td>y<tr><td>z</table></body></html>",
       {}},
      {"<h1>Licence\n<p>One</p>\n<p>Two</p>\n",
       {{1,
         "<h1> is not closed where it should be: it is taken to end at line 4, and all it holds until then is drawn "
         "as part of it. Close it with </h1>."}}},
      {"<div>\n<table><tr><td>a</td></tr>\n<b>bold</b> text\n</table></div>",
       {{3, "<b> stands inside a table but outside its cells; it is drawn before the table."},
        {3, "Text stands inside a table but outside its cells; it is drawn before the table."}}},
      {"<p>\n<td colspan=5000>", {{2, "colspan=5000 is more than 1000; it spans that many"}}},
      {"<p>" + Repeated("word ", static_cast<int>(MaxHtmlWords) * 2),
       {{0, "The document cannot be shown: it holds more than a licence can show (more than about " +
                std::to_string(MaxHtmlWords) + " words or " + std::to_string(MaxHtmlElements) + " elements)."}}},
  };
  for (const Case& c : cases) {
    std::vector<std::pair<unsigned, std::string>> told;
    for (const HtmlRepair& repair : CheckHtmlDocument(Kestrune::Process::GetHostProcessPlatform(), c.html, ""))
      told.push_back({repair.line, repair.message});
    EXPECT_EQ(told, c.told) << c.html.substr(0, 80);
  }
}

TEST(EstimateHtmlNesting, CountsWhatStaysOpen) {
  struct Case {
    const char* html;
    int depth;
  };
  const Case cases[] = {
      {"<html><body><div><p>text</div></body></html>", 3},
      {"<ul><li>one<li>two</ul>", 1},
      {"<div><br><img src=x><hr/></div>", 1},
      {"<!-- <div><div> --><b>x</b>", 1},
      {"<script>if (a < b) { '<div><div><div>' }</script>", 0},
      {"<div><span></div></span>", 2},
  };
  for (const Case& c : cases) EXPECT_EQ(EstimateHtmlNesting(c.html), c.depth) << c.html;
}

}  // namespace
