// Widget rules as tables: which widgets act, rectangle merging, and text fitting measured with the
// default face (DejaVu Sans as Debian ships it).
#include "Installer/Source/Pages/Widgets/Widget.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "Installer/Source/Engine/InstallerData/Test/InstallerDataTestSupport.h"
#include "Installer/Source/Foundation/Text/Characters.h"
#include "Installer/Source/Window/Fonts/Test/FontSandbox.h"
#include "Installer/Source/Window/ResourceCache/ResourceCache.h"
#include "Tests/Support/RequiredTools.h"

using namespace Kestrune::Installer;

namespace {

// Registered during static initialization, before the tests run; googletest takes ownership of the
// environment, so nothing here deletes it.
const auto* const temporaryFolderEnvironment =
    ::testing::AddGlobalTestEnvironment(new Kestrune::Installer::Testing::TemporaryFolderEnvironment);

// Measures with the same null font and size 16 that the tests pass to the fitting functions, so
// the widths on both sides can be compared.
class TextFittingTest : public Kestrune::Installer::Testing::FontSandbox {
 protected:
  static int Width(const std::string& text) { return MeasureText(nullptr, text, 16).first; }
  static int Height(const std::string& text) { return MeasureText(nullptr, text, 16).second; }
};

TEST_F(TextFittingTest, FitTextEndCutsWholeCharactersAndFits) {
  // The rows are made up mainly of characters of one, two, three and four UTF-8 bytes in turn, so
  // a cut at a byte count instead of a character start would show.
  const std::vector<std::string> texts = {
      "Install the game into this folder",
      "Ångström Ünïcode Ærø Ðøß Ŧēšŧ",
      "日本語のテキストをここに表示します",
      "😀😃😄😁😆😅😂🤣😊😇",
  };
  for (const std::string& text : texts) {
    // Each width must be too narrow for every whole text, because the checks below expect the
    // suffix to be there.
    for (int width : {60, 90, 130}) {
      std::string fitted = text;
      SCOPED_TRACE(text + " in " + std::to_string(width));
      ASSERT_TRUE(FitTextEnd(width, 100, nullptr, 16, fitted, "..."));
      EXPECT_TRUE(IsWholeUtf8(fitted)) << fitted;
      EXPECT_LE(Width(fitted), width);
      // Stops the test before the subtractions below, which would wrap around for a string shorter
      // than the suffix.
      ASSERT_GE(fitted.size(), 3u);
      EXPECT_EQ(fitted.substr(fitted.size() - 3), "...");
      EXPECT_EQ(text.compare(0, fitted.size() - 3, fitted, 0, fitted.size() - 3), 0) << "a prefix of the text";
      // As long as fits: one more character would not.
      const std::string body = fitted.substr(0, fitted.size() - 3);
      if (body.size() < text.size()) {
        // Finds the end of the next character: it steps one byte on, then over continuation bytes,
        // so a two-byte letter moves `next` by 2.
        std::size_t next = body.size() + 1;
        while (next < text.size() && (static_cast<unsigned char>(text[next]) & 0xC0) == 0x80) ++next;
        EXPECT_GT(Width(text.substr(0, next) + "..."), width);
      }
    }
  }
}

TEST_F(TextFittingTest, FitTextEndLeavesFittingTextsAndRefusesWhatCannotFit) {
  struct Case {
    std::string text;
    int width;
    int height;
    bool fits;
    bool unchanged;
    std::string suffix = "...";
  };
  // The height of one line is the exact limit: a text of that height is accepted, and one pixel
  // less refuses it however wide the space is.
  const int line = Height("x");
  const std::vector<Case> cases = {
      {"Short", 1000, line, true, true},
      {"Short", 1000, line - 1, false, true},               // too tall
      {"Something long", Width("..."), line, false, true},  // not even the suffix and one character
      {"", 1000, line, true, true},
      {"", -7, line, false, true},  // no room at all, even for a text of width 0
      {"", -7, line, false, true, ""},
      {"Short", 0, line, false, true},
  };
  for (const Case& c : cases) {
    std::string text = c.text;
    EXPECT_EQ(FitTextEnd(c.width, c.height, nullptr, 16, text, c.suffix), c.fits) << c.text << " in " << c.width;
    // The text stays as it was in each of these cases: a refusal does not touch it, and a text
    // that fits gets no suffix.
    if (c.unchanged) {
      EXPECT_EQ(text, c.text);
    }
  }
}

TEST_F(TextFittingTest, FitPathLabelElidesComponentsOneAtATime) {
  struct Case {
    std::string path;
    std::string expected;
  };
  // The first three rows shorten one path to ever smaller widths, which takes one, two and three
  // passes of the elision loop. The others cover the kept volume name, the two leading backslashes
  // of a network path and the leading slash.
  const std::vector<Case> cases = {
      {"C:\\Games\\Kestrune\\Ashfall\\file.txt", "C:\\...\\Kestrune\\Ashfall\\file.txt"},
      {"C:\\Games\\Kestrune\\Ashfall\\file.txt", "C:\\...\\Ashfall\\file.txt"},
      {"C:\\Games\\Kestrune\\Ashfall\\file.txt", "C:\\...\\file.txt"},
      {"/Volumes/Disc/Games/Ashfall/data.vda", "/Volumes/Disc/.../Ashfall/data.vda"},
      {"\\\\server\\share\\games\\x.txt", "\\\\server\\...\\games\\x.txt"},
      {"/home/player/games/Ashfall", "/home/.../Ashfall"},
  };
  for (const Case& c : cases) {
    std::string path = c.path;
    // The width allowed is exactly that of the expected label, so the function has to stop at the
    // first form that fits and must not elide one component more.
    ASSERT_TRUE(FitPathLabel(Width(c.expected), 100, nullptr, 16, path)) << c.path;
    EXPECT_EQ(path, c.expected);
  }
  // With nothing left to elide the last text is cut at its end, on a character boundary.
  std::string path = "C:\\Spiele\\Überlänge-Verzeichnisname";
  // Once "Spiele" has become "...", only the last component remains, so this width forces the cut
  // at the end of the label. The two-byte "Ü" is in the part being shortened.
  ASSERT_TRUE(FitPathLabel(Width("C:\\...\\Über..."), 100, nullptr, 16, path));
  EXPECT_TRUE(IsWholeUtf8(path)) << path;
  EXPECT_LE(Width(path), Width("C:\\...\\Über..."));
}

TEST(WidgetTest, InteractiveKindsAndOpacity) {
  struct Case {
    WidgetType type;
    bool selected;
    std::uint8_t alpha;
    bool interactive;
  };
  // The opacities 32 and 31 lie on either side of the limit. The chosen radio button is refused
  // while the chosen check box still acts, since being selected blocks only radio buttons.
  const std::vector<Case> cases = {
      {PageLink, false, 255, true},     {PageLink, false, 32, true},       {PageLink, false, 31, false},
      {CancelInstall, false, 0, false}, {StaticText, false, 255, false},   {ProgressBar, false, 255, false},
      {TextEntry, false, 255, false},   {PathLabel, false, 255, false},    {Slideshow, false, 255, false},
      {RadioButton, false, 255, true},  {RadioButton, true, 255, false},   {CheckBox, true, 255, true},
      {SystemButton, false, 255, true}, {UnnamedButton, false, 255, true}, {Movie, false, 255, false},
  };
  for (const Case& c : cases) {
    Widget widget;
    widget.type = c.type;
    widget.selected = c.selected;
    widget.alpha = c.alpha;
    // The cast makes a failure print the opacity as a number; a std::uint8_t would be streamed as
    // a character.
    EXPECT_EQ(IsInteractive(widget), c.interactive) << c.type << " alpha " << int(c.alpha);
  }
}

TEST(WidgetTest, StatesShowTheirPictures) {
  const std::vector<std::pair<WidgetState, ImageKind>> cases = {
      {StateNormal, KindImage},
      {StateHovered, KindOver},
      {StatePressed, KindDown},
      {StateSelected, KindSelected},
      {StateSelectedHovered, KindSelectedOver},
      {StateSelectedPressed, KindDown},
      {StateDisabled, KindDisabled},
  };
  for (const auto& [state, kind] : cases) EXPECT_EQ(ImageKindOfState(state), kind) << state;
}

// The steps build on one widget: the bounds alone, then a drawn rectangle that replaces them, then
// a clip that overrides the drawn rectangle and is placed at the corner of the bounds again.
TEST(WidgetTest, ScreenRectIsTheClipAtTheBoundsCorner) {
  Widget widget;
  widget.bounds = {10, 20, 110, 70};
  EXPECT_EQ(widget.ScreenRect(), (Rect{10, 20, 110, 70}));
  widget.drawnBounds = {5, 5, 200, 200};
  EXPECT_EQ(widget.ScreenRect(), (Rect{5, 5, 200, 200}));
  widget.clip = {30, 0, 60, 10};
  // The clip is 30 wide and 10 high, so the right edge is 10 + 30 = 40 and the bottom edge 20 + 10
  // = 30.
  EXPECT_EQ(widget.ScreenRect(), (Rect{10, 20, 40, 30}));
}

TEST(WidgetTest, RectangleOperations) {
  EXPECT_EQ(UnionRects({0, 0, 10, 10}, {5, 5, 20, 30}), (Rect{0, 0, 20, 30}));
  EXPECT_EQ(UnionRects({}, {5, 5, 20, 30}), (Rect{5, 5, 20, 30}));
  EXPECT_EQ(IntersectRects({0, 0, 10, 10}, {5, 5, 20, 30}), (Rect{5, 5, 10, 10}));
  EXPECT_TRUE(IntersectRects({0, 0, 10, 10}, {10, 0, 20, 10}).IsEmpty());  // touching edges do not overlap
  // An odd width shows the rounding: centring 41 shifts by 41 / 2 = 20.
  for (const auto& [align, width, shift] :
       std::vector<std::tuple<Alignment, int, int>>{{AlignLeft, 41, 0}, {AlignCenter, 41, 20}, {AlignRight, 41, 41}}) {
    EXPECT_EQ(AlignmentShift(align, width), shift);
  }
}

}  // namespace
