// Text through FreeType with DejaVu Sans as Debian 12 ships it (fonts-dejavu-core).
#include "Installer/Source/Window/Fonts/Fonts.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "Installer/Source/Engine/InstallerData/Test/InstallerDataTestSupport.h"
#include "Installer/Source/Window/Fonts/Test/FontSandbox.h"
#include "Installer/Source/Window/ResourceCache/ResourceCache.h"
#include "Tests/Support/FileContents.h"
#include "Tests/Support/RequiredTools.h"

using namespace Kestrune::Installer;
using Kestrune::Installer::Testing::TemporaryFolderEnvironment;
using Kestrune::Window::Surface;

namespace {

const auto* const temporaryFolderEnvironment = ::testing::AddGlobalTestEnvironment(new TemporaryFolderEnvironment);

const char SystemDejaVuBold[] = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf";

using FontsTest = Kestrune::Installer::Testing::FontSandbox;

// The coverage of a run as a picture: black text on white, as a person reads it.
Surface CoverageAsPicture(const GlyphRun& run) {
  Surface picture(run.width, run.height);
  for (int y = 0; y < run.height; ++y) {
    for (int x = 0; x < run.width; ++x) {
      const std::uint32_t grey = 255 - run.coverage[static_cast<std::size_t>(y) * run.width + x];
      picture.Row(y)[x] = 0xFF000000u | grey << 16 | grey << 8 | grey;
    }
  }
  return picture;
}

const std::string GoldenFolder = std::string(KESTRUNE_SOURCE_DIR) + "/Installer/Source/Window/Fonts/Golden/";

// The text's coverage as it is drawn compares with the golden picture pixel for pixel. Set
// KESTRUNE_WRITE_GOLDENS to write them anew.
void ExpectCoverageGolden(const std::string& text, double size, const std::string& golden) {
  const GlyphRun* run = GetGlyphRun(nullptr, text, size, true);
  ASSERT_NE(run, nullptr) << text;
  ASSERT_NE(run->coverage, nullptr);
  const Surface picture = CoverageAsPicture(*run);
  if (std::getenv("KESTRUNE_WRITE_GOLDENS") != nullptr) Kestrune::Window::WritePngFile(picture, GoldenFolder + golden);
  const std::vector<std::uint8_t> bytes = Kestrune::Testing::ReadFileBytes(GoldenFolder + golden);
  Surface expected;
  ASSERT_TRUE(Kestrune::Window::DecodePng(bytes.data(), bytes.size(), &expected)) << golden;
  ASSERT_EQ(expected.Width(), picture.Width()) << golden;
  ASSERT_EQ(expected.Height(), picture.Height()) << golden;
  int different = 0;
  for (std::uint64_t i = 0; i < expected.PixelCount(); ++i) different += expected.Pixels()[i] != picture.Pixels()[i];
  EXPECT_EQ(different, 0) << golden;
}

// Golden coverage: the goldens beside this test were rendered by this code from DejaVu Sans 2.37 with
// FreeType 2.12 and checked by eye.
TEST_F(FontsTest, CoverageMatchesTheGoldens) {
  struct Case {
    const char* text;
    double size;
    const char* golden;
  };
  const std::vector<Case> cases = {
      {"Install Dunmarrow", 12, "install-12.png"},
      {"Install Dunmarrow", 24, "install-24.png"},
      {"Ångström 0123 – Ünïcode", 12, "unicode-12.png"},
      {"Ångström 0123 – Ünïcode", 24, "unicode-24.png"},
  };
  for (const Case& c : cases) ExpectCoverageGolden(c.text, c.size, c.golden);
}

// The code points of well-formed UTF-8.
std::u32string CodePoints(const std::string& text) {
  std::u32string out;
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const int length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    char32_t code = length == 1 ? lead : lead & (0x7F >> length);
    for (int k = 1; k < length; ++k) code = code << 6 | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    out.push_back(code);
    i += length;
  }
  return out;
}

// A sentence of each language the installer is translated into, in the face its language chooses.
struct LanguageCase {
  const char* code;
  const char* defaultFace;
  const char* sentence;
  const char* golden;
};
const std::vector<LanguageCase> LanguageCases = {
    {"koKR", "Noto Sans CJK KR", "설치 완료: 재의 탑이 준비되었습니다", "korean-16.png"},
    {"zhCN", "Noto Sans CJK SC", "安装完成：灰烬塔已经准备好了", "chinese-simplified-16.png"},
    {"zhTW", "Noto Sans CJK TC", "安裝完成：灰燼塔已經準備好了", "chinese-traditional-16.png"},
    {"jaJP", "Noto Sans CJK JP", "インストール完了：灰の塔の準備ができました", "japanese-16.png"},
    {"deDE", "DejaVu Sans", "Installation abgeschlossen: Größe übernehmen?", "german-16.png"},
};

class LanguageFontsTest : public FontsTest {
 protected:
  void SetUp() override {
    FontsTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (Kestrune::Installer::Testing::CjkFacesMissing()) GTEST_SKIP() << "missing: fonts-noto-cjk";
  }
};

// Every letter of each sentence comes from a face that has it: none is drawn as the .notdef box.
TEST_F(LanguageFontsTest, EveryLetterOfEachLanguageHasAFace) {
  for (const LanguageCase& c : LanguageCases) {
    SetTextLanguage(c.code);
    EXPECT_EQ(GetFontFaceName(nullptr), c.defaultFace) << c.code;
    std::u32string missing;
    for (char32_t letter : CodePoints(c.sentence)) {
      const Win32Font* face = GetFontForCodePoint(nullptr, letter);
      if (face == nullptr || !face->HasGlyph(letter)) missing.push_back(letter);
    }
    EXPECT_TRUE(missing.empty()) << c.code << ": " << missing.size() << " letters without a face";
  }
}

// The sentences as a person reads them, every glyph a letter (checked by eye when written).
TEST_F(LanguageFontsTest, EachLanguageMatchesItsGolden) {
  for (const LanguageCase& c : LanguageCases) {
    SetTextLanguage(c.code);
    ExpectCoverageGolden(c.sentence, 16, c.golden);
  }
}

// Letters the face lacks come from an installed face that has them, whatever the language, in texts
// without a font and in a font of the installer data alike; the Latin letters stay in their face.
TEST_F(LanguageFontsTest, MissingGlyphsFallBackPerCodePoint) {
  struct Case {
    const char* what;
    const char* language;
    char32_t letter;
    const char* face;
  };
  const std::vector<Case> cases = {
      {"Hangul in an English run", "enUS", U'설', "Noto Sans CJK"},
      {"a Han character in a Japanese run", "jaJP", U'塔', "Noto Sans CJK JP"},
      {"a Han character in a Korean run", "koKR", U'塔', "Noto Sans CJK KR"},
      {"a Latin letter in a Korean run", "koKR", U'A', "Noto Sans CJK KR"},
      {"a Latin letter in an English run", "enUS", U'A', "DejaVu Sans"},
      {"not a language code", "<LanguageCode>", U'A', "DejaVu Sans"},
  };
  for (const Case& c : cases) {
    SetTextLanguage(c.language);
    const Win32Font* face = GetFontForCodePoint(nullptr, c.letter);
    ASSERT_NE(face, nullptr) << c.what;
    EXPECT_EQ(face->FaceName().rfind(c.face, 0), 0u) << c.what << ": " << face->FaceName();
    EXPECT_TRUE(face->HasGlyph(c.letter)) << c.what;
  }
  SetTextLanguage("enUS");
  const Win32Font* data = GetCachedFont(data_, DefaultFontFile);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(GetFontForCodePoint(data, U'A'), data);
  EXPECT_NE(GetFontForCodePoint(data, U'완'), data);
  // A code point no face has: no face, and the text is still laid out (its .notdef in the face).
  EXPECT_EQ(GetFontForCodePoint(nullptr, U'\U0010FFFD'), nullptr);
  EXPECT_NE(GetGlyphRun(nullptr, "A\U0010FFFD", 12, true), nullptr);
  // Hangul between Latin words keeps the Latin letters where they were.
  const GlyphRun* mixed = GetGlyphRun(nullptr, "Dunmarrow 설치", 12, false);
  const GlyphRun* latin = GetGlyphRun(nullptr, "Dunmarrow ", 12, false);
  ASSERT_NE(mixed, nullptr);
  EXPECT_GT(mixed->width, latin->width + 12);
}

// Measurements: the run's size plus the shadow offset; an empty text is the line height alone; 12 and
// 12.5 are two sizes; twice the size is about twice the width.
TEST_F(FontsTest, MeasurementsAndCacheKeys) {
  const auto [emptyWidth, emptyHeight] = MeasureText(nullptr, "", 12);
  EXPECT_EQ(emptyWidth, 0);
  EXPECT_EQ(emptyHeight, 15);  // DejaVu Sans at 48 pixels: ascent 45 + descent 12, rounded up to 60, / 4
  const GlyphRun* run = GetGlyphRun(nullptr, "Next", 12, false);
  ASSERT_NE(run, nullptr);
  EXPECT_EQ(run->coverage, nullptr);  // measuring never renders
  EXPECT_EQ(MeasureText(nullptr, "Next", 12), std::make_pair(run->width + ShadowOffset, run->height + ShadowOffset));
  EXPECT_EQ(run->height, emptyHeight);
  EXPECT_NE(GetGlyphRun(nullptr, "Next", 12.5, false), run);
  EXPECT_EQ(GetGlyphRun(nullptr, "Next", 12, true), run);  // rendering fills the same entry
  EXPECT_NE(run->coverage, nullptr);
  const int wide = GetGlyphRun(nullptr, "Next", 24, false)->width;
  EXPECT_NEAR(wide, 2 * run->width, 2);
  EXPECT_LT(GetGlyphRun(nullptr, "iiii", 12, false)->width, GetGlyphRun(nullptr, "WWWW", 12, false)->width);
}

// The stretch between two bars is the highlight; without bars the highlight is at most the last,
// partly covered column.
TEST_F(FontsTest, BarsMarkTheHighlightAndAreNotDrawn) {
  const GlyphRun* plain = GetGlyphRun(nullptr, "Press Next", 12, true);
  const GlyphRun* marked = GetGlyphRun(nullptr, "Press |Next|", 12, true);
  ASSERT_NE(plain, nullptr);
  ASSERT_NE(marked, nullptr);
  EXPECT_EQ(marked->width, plain->width);
  const int pressWidth = GetGlyphRun(nullptr, "Press ", 12, false)->width;
  EXPECT_NEAR(marked->highlightStart, pressWidth, 1);
  EXPECT_GE(marked->highlightEnd, marked->width - 1);
  EXPECT_LE(marked->highlightEnd, marked->width);
  EXPECT_GE(plain->highlightStart, plain->width - 1);
  EXPECT_LE(plain->highlightEnd - plain->highlightStart, 1);
  const std::size_t bytes = static_cast<std::size_t>(plain->width) * plain->height;
  EXPECT_EQ(std::vector<std::uint8_t>(plain->coverage.get(), plain->coverage.get() + bytes),
            std::vector<std::uint8_t>(marked->coverage.get(), marked->coverage.get() + bytes));
}

TEST_F(FontsTest, DrawingPlacesTextAndShadowOrDropsIt) {
  const GlyphRun* run = GetGlyphRun(nullptr, "Hi", 12, true);
  ASSERT_NE(run, nullptr);
  auto inked = [](const Surface& surface) {
    int count = 0;
    for (std::uint64_t i = 0; i < surface.PixelCount(); ++i) count += surface.Pixels()[i] != 0;
    return count;
  };
  Surface plain(40, 30);
  DrawTextWithFont(plain, nullptr, "Hi", 12, 3, 4, 0xFFFFFFFF, 0xFFFFFFFF, false);
  int coverage = 0;
  for (int i = 0; i < run->width * run->height; ++i) coverage += run->coverage[i] != 0;
  EXPECT_EQ(inked(plain), coverage);
  EXPECT_EQ(plain.Pixel(3 + run->width, 4 + run->height), 0u);

  Surface shadowed(40, 30);
  DrawTextWithFont(shadowed, nullptr, "Hi", 12, 3, 4, 0xFFFFFFFF, 0xFFFFFFFF, true);
  EXPECT_GT(inked(shadowed), coverage);

  struct Dropped {
    const char* name;
    int x, y;
    std::uint32_t colour;
  };
  for (const Dropped& c :
       std::vector<Dropped>{{"negative x", -1, 4, 0xFFFFFFFF},
                            {"negative y", 3, -1, 0xFFFFFFFF},
                            {"reaches the right edge with its shadow", 40 - run->width - ShadowOffset, 4, 0xFFFFFFFF},
                            {"reaches the bottom", 3, 30 - run->height - ShadowOffset, 0xFFFFFFFF},
                            {"colour without alpha", 3, 4, 0x00FFFFFF}}) {
    Surface surface(40, 30);
    DrawTextWithFont(surface, nullptr, "Hi", 12, c.x, c.y, c.colour, 0xFFFFFFFF, true);
    EXPECT_EQ(inked(surface), 0) << c.name;
  }
}

TEST_F(FontsTest, FontsComeFromTheInstallerDataOrFallBack) {
  EXPECT_EQ(LoadPrivateFont(""), nullptr);
  EXPECT_EQ(LoadPrivateFont(Temporary("missing.ttf")), nullptr);
  Kestrune::Testing::WriteFileText(Temporary("broken.ttf"), "not a font at all");
  EXPECT_EQ(GetCachedFont(data_, "broken.ttf"), nullptr);
  EXPECT_EQ(GetCachedFont(data_, "../broken.ttf"), nullptr);
  EXPECT_EQ(GetFontFaceName(nullptr), "DejaVu Sans");
  if (std::filesystem::exists(SystemDejaVuBold)) {
    std::filesystem::copy_file(SystemDejaVuBold, Temporary("Bold.ttf"));
    const Win32Font* bold = GetCachedFont(data_, "Bold.ttf");
    ASSERT_NE(bold, nullptr);
    EXPECT_EQ(bold->FaceName(), "DejaVu Sans");  // the family; the style is the file's
    EXPECT_EQ(GetCachedFont(data_, "BOLD.TTF"), bold);
    // The bold face of a family has texts of its own, not the regular face's.
    std::filesystem::copy_file(Kestrune::Installer::Testing::SystemDejaVu, Temporary("Regular.ttf"));
    const Win32Font* regular = GetCachedFont(data_, "Regular.ttf");
    ASSERT_NE(regular, nullptr);
    const int regularWidth = GetGlyphRun(regular, "Wide words", 20, false)->width;
    EXPECT_GT(GetGlyphRun(bold, "Wide words", 20, false)->width, regularWidth);
  }
}

// A face whose descender stands above its ascender (a damaged font file) gave a line of negative height,
// and drawing its text asked for a buffer of 2^64 bytes: its texts are measured and drawn with the default
// face instead, as those of a face that does not load.
TEST_F(FontsTest, AFaceWithImpossibleMeasuresGivesWayToTheDefaultFace) {
  std::filesystem::copy_file(std::string(KESTRUNE_SOURCE_DIR) + "/Installer/Source/Window/Fonts/Test/InvertedLine.ttf",
                             Temporary("InvertedLine.ttf"));
  const Win32Font* broken = GetCachedFont(data_, "InvertedLine.ttf");
  ASSERT_NE(broken, nullptr) << "FreeType loads the face; only its measures are impossible";
  const GlyphRun* run = GetGlyphRun(broken, "Ashfall Keep", 16, true);
  ASSERT_NE(run, nullptr);
  const GlyphRun* usual = GetGlyphRun(nullptr, "Ashfall Keep", 16, true);
  EXPECT_EQ(run->width, usual->width);
  EXPECT_EQ(run->height, usual->height);
  Surface surface(200, 40);
  DrawTextWithFont(surface, broken, "Ashfall Keep", 16, 2, 2, 0xFFFFFFFF, 0xFFFF0000, false);
  int inked = 0;
  for (std::uint64_t i = 0; i < surface.PixelCount(); ++i) inked += surface.Pixels()[i] != 0;
  EXPECT_GT(inked, 0) << "the text is drawn";
}

// An installer without its data (copied away from it, or its temporary data folder could not be made)
// has no default face: texts take the system's face of the family, so its boxes still have words.
class NoDataFaceTest : public Kestrune::Installer::Testing::LocalInstallerDataSandbox {
 protected:
  NoDataFaceTest() { SetTextData(&data_); }
  ~NoDataFaceTest() override {
    ReleaseFontCache();
    ReleaseFileDataCache();
  }
};

TEST_F(NoDataFaceTest, TextsWithoutTheDataFaceUseTheSystemFace) {
  if (!std::filesystem::exists(Kestrune::Installer::Testing::SystemDejaVu)) {
    if (Kestrune::Testing::IsContinuousIntegration()) FAIL() << "missing under CI: fonts-dejavu-core";
    GTEST_SKIP() << "missing: fonts-dejavu-core";
  }
  ASSERT_EQ(GetCachedFont(data_, DefaultFontFile), nullptr) << "the sandbox's data has no face";
  const GlyphRun* run = GetGlyphRun(nullptr, "No installer data could be found.", 12, true);
  ASSERT_NE(run, nullptr);
  EXPECT_GT(run->width, 100);
  int inked = 0;
  for (int i = 0; i < run->width * run->height; ++i) inked += run->coverage[i] > 127;
  EXPECT_GT(inked, 100) << "the words are drawn";
}

}  // namespace
