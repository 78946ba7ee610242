// The demo pages as a person sees them: each page of the staged demo data drawn at t = 0 on the virtual
// clock (on one core, where fades are skipped, so every widget shows at full opacity), and the visual
// states of a button and of a check box, compared with goldens a person checked by eye. The goldens
// beside this test were drawn by this code from the demo data with DejaVu Sans 2.37 and FreeType 2.12;
// set KESTRUNE_WRITE_GOLDENS to write them anew (then look at each one before keeping it).
#include "Installer/Source/Pages/PageFrontEnd/PageFrontEnd.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <filesystem>
#include <string>
#include <vector>

#include "Installer/Source/Foundation/Conditions/Conditions.h"
#include "Installer/Source/Foundation/SymbolTableXML/SymbolTableXML.h"
#include "Installer/Source/Engine/InstallerEngine/InstallerEngine.h"
#include "Installer/Source/Flow/InstallFlow/FlowSeams.h"
#include "Installer/Source/Pages/PageFrontEnd/Test/PageTestSupport.h"
#include "Installer/Source/Window/Dialogs/InstallFolder/DirectoryDialog.h"
#include "Source/System/Process/ProcessPlatform.h"
#include "Tests/Support/FileContents.h"

using namespace Kestrune::Installer;
using Kestrune::Window::Surface;
namespace fs = std::filesystem;

namespace {

const auto* const pageEnvironments = Kestrune::Installer::Testing::AddPageTestEnvironments();

const std::string Staged = std::string(KESTRUNE_BINARY_DIR) + "/Samples/InstallerData/InstallCD/";
const std::string DemoArchive = std::string(KESTRUNE_BINARY_DIR) + "/bin/Installer Tome.vda";
const std::string GoldenFolder = std::string(KESTRUNE_SOURCE_DIR) + "/Installer/Source/Pages/PageFrontEnd/Golden/";

class PageGoldenTest : public Kestrune::Installer::Testing::PageSandbox {
 public:
  void SetUp() override {
    RequireDefaultFace();
    if (IsSkipped()) return;
    // The demo's own installer data archive, as the installer reads it (its sounds are unpacked as the
    // installer's WAV files).
    ASSERT_TRUE(fs::exists(DemoArchive)) << "the build makes the demo data";
    fs::copy_file(DemoArchive, Data(), fs::copy_options::overwrite_existing);
    Own().productDefs.Define("ProductCode", "ASHK");
    // The installer data's files are looked for in the product's folder its definitions name.
    productDefs_.Define("ProductCode", "ASHK");
    // Where the Installed page's hook finds the game (written with slashes, shown with backslashes).
    Own().symbols.Define("OriginalInstallPath", "C:/Games/Ashfall Keep/");
    LoadTable(Own().pageLocalization, "localization", Staged + "ALL/PageLocalization.xml");
    LoadTable(Own().installerLocalization, "localization", Staged + "ALL/Localization.xml");
    LoadTable(Own().pageVisuals, "metrics", Staged + "ALL/PageVisuals.xml");
    Backend().SetProcessorCountOverride(1);
  }
  void TearDown() override { Backend().SetProcessorCountOverride(6); }
  static void LoadTable(SymbolTable& table, const char* root, const std::string& path) {
    SymbolTableParser parser(table, root, true);
    ASSERT_LT(parser.LoadXMLFromDisk(path.c_str()).GetLevel(), StatusError) << path;
  }
  // The page as drawn into the back buffer, without a frame tick (which would follow a redirect).
  Surface Draw() const {
    Surface& backBuffer = Own().objects.window.GetBackBuffer();
    View().Painter().CollectDirtyRects();
    View().Painter().Draw(backBuffer, backBuffer.Bounds());
    View().Painter().ClearDirtyFlags();
    Surface copy(backBuffer.Width(), backBuffer.Height());
    copy.Copy(backBuffer, backBuffer.Bounds(), 0, 0);
    return copy;
  }
  // Compares with the golden: a pixel counts as different when a channel is off by more than 8, and at
  // most one pixel in 500 may be (font hinting across FreeType builds).
  static void ExpectLikeGolden(const Surface& picture, const std::string& name) {
    if (std::getenv("KESTRUNE_WRITE_GOLDENS") != nullptr) Kestrune::Window::WritePngFile(picture, GoldenFolder + name);
    const std::vector<std::uint8_t> bytes = Kestrune::Testing::ReadFileBytes(GoldenFolder + name);
    Surface golden;
    ASSERT_TRUE(Kestrune::Window::DecodePng(bytes.data(), bytes.size(), &golden)) << name;
    ASSERT_EQ(golden.Width(), picture.Width()) << name;
    ASSERT_EQ(golden.Height(), picture.Height()) << name;
    std::uint64_t different = 0;
    for (std::uint64_t i = 0; i < golden.PixelCount(); ++i) {
      const std::uint32_t a = Kestrune::Window::StraightPixel(golden.Pixels()[i]);
      const std::uint32_t b = Kestrune::Window::StraightPixel(picture.Pixels()[i]);
      for (int shift = 0; shift < 32; shift += 8) {
        if (std::abs(static_cast<int>(a >> shift & 0xFF) - static_cast<int>(b >> shift & 0xFF)) > 8) {
          ++different;
          break;
        }
      }
    }
    EXPECT_LE(different, golden.PixelCount() / 500) << name << ": " << different << " pixels differ";
  }
  // The widget's rectangle of the picture.
  static Surface Cut(const Surface& picture, const Rect& area) {
    Surface part(area.Width(), area.Height());
    part.Copy(picture, area, 0, 0);
    return part;
  }
  Widget& WidgetNamed(const std::string& label) const {
    Widget* widget = FindWidget(label);
    EXPECT_NE(widget, nullptr) << label;
    static Widget none;
    return widget != nullptr ? *widget : none;
  }
};

TEST_F(PageGoldenTest, EveryDemoPageAtTheStart) {
  const std::vector<std::string> pages = {
      "InstallerChecking",
      "InstallerPage",
      "InstallerReplaced",
      "InstallerCheckingError",
      "LangSelection",
      "MainPage",
      "InstallerInfo",
      "FindInstall",
      "Installed",
      "Installing",
      "InstallCompletePage",
      "Options",
      "Login",
      "Links",
      "Launching",
  };
  for (const std::string& page : pages) {
    SCOPED_TRACE(page);
    const InstallerStatus status = LoadPage(View(), page + ".xml");
    EXPECT_LT(status.GetLevel(), StatusWarning) << status.GetMessage();
    ExpectLikeGolden(Draw(), page + ".png");
  }
}

// The pages whose words follow a condition, in their other state: the completion page after a declined
// licence, the options page with the desktop shortcut on.
TEST_F(PageGoldenTest, ThePagesThatFollowAChoiceInTheirOtherState) {
  const struct {
    const char* page;
    const char* condition;
    const char* golden;
  } cases[] = {
      {"InstallCompletePage", "EulaDeclined", "InstallCompletePage-Declined.png"},
      {"Options", "CreateDesktopShortcut", "Options-Shortcut.png"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.page);
    Own().conditions.Set(c.condition, true);
    const InstallerStatus status = LoadPage(View(), std::string(c.page) + ".xml");
    EXPECT_LT(status.GetLevel(), StatusWarning) << status.GetMessage();
    ExpectLikeGolden(Draw(), c.golden);
    Own().conditions.Set(c.condition, false);
  }
}

// After an install that did not finish, the completion page leads with what its box said first, cut to
// the panel's width; a fresh run's completion page (reached by a link) tells no reason of an earlier one.
TEST_F(PageGoldenTest, TheCompletionPageAfterAFailureLeadsWithItsCause) {
  Own().engine.SetIncompleteReason(
      "The file C:\\Games\\Ashfall Keep.temp\\Readme.txt.temp could not be made. If this keeps happening, please "
      "contact technical support. (InstallerFile::Create)");
  InstallerStatus status = LoadInstallCompletePage(View());
  EXPECT_LT(status.GetLevel(), StatusWarning) << status.GetMessage();
  ExpectLikeGolden(Draw(), "InstallCompletePage-Failed.png");

  status = LoadPage(View(), "InstallCompletePage.xml");
  EXPECT_LT(status.GetLevel(), StatusWarning) << status.GetMessage();
  EXPECT_EQ(Own().engine.GetIncompleteReason(), "");
  ExpectLikeGolden(Draw(), "InstallCompletePage.png");
}

// A second run on a machine with the game: the main page says it is installed (in place of the
// language link), and the folder page offers the installed game's folder.
class InstalledGameDecisions : public FlowDecisions {
 public:
  std::string InstalledGameFolder() override { return "C:\\Games\\Ashfall Keep\\"; }
};

TEST_F(PageGoldenTest, TheMainAndFolderPagesOfAnInstalledGame) {
  InstalledGameDecisions decisions;
  SetFlowDecisions(&decisions);
  Own().conditions.Set("Classic-Installed", true);
  const struct {
    const char* page;
    const char* golden;
  } cases[] = {{"MainPage", "MainPage-Installed.png"}, {"InstallerInfo", "InstallerInfo-Installed.png"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.page);
    const InstallerStatus status = LoadPage(View(), std::string(c.page) + ".xml");
    EXPECT_LT(status.GetLevel(), StatusWarning) << status.GetMessage();
    ExpectLikeGolden(Draw(), c.golden);
  }
  SetFlowDecisions(nullptr);
}

// The completion page translated, in the page's own faces and the text language's: every glyph a letter
// (the title's serif face has no Hangul or Han characters; they come from the language's face).
TEST_F(PageGoldenTest, TheCompletionPageInOtherLanguages) {
  if (Kestrune::Installer::Testing::CjkFacesMissing()) GTEST_SKIP() << "missing: fonts-noto-cjk";
  const struct {
    const char* language;
    const char* title;
    const char* line;
    const char* site;
    const char* golden;
  } cases[] = {
      {"koKR", "성채는 당신의 것입니다", "설치 완료. 탑에 올라 봉화를 밝히세요.", "애시폴 킵 사이트 방문",
       "InstallCompletePage-Korean.png"},
      {"zhCN", "城堡归你了", "安装完成。登上高塔，点燃烽火。", "访问灰烬堡网站",
       "InstallCompletePage-ChineseSimplified.png"},
      {"zhTW", "城堡歸你了", "安裝完成。登上高塔，點燃烽火。", "造訪灰燼堡網站",
       "InstallCompletePage-ChineseTraditional.png"},
      {"jaJP", "城はあなたのもの", "インストール完了。塔に登り、のろしを灯そう。", "公式サイトへ",
       "InstallCompletePage-Japanese.png"},
      {"deDE", "Die Burg gehört dir", "Installation abgeschlossen. Erklimm den Turm und entzünde das Leuchtfeuer.",
       "Zur Website von Ashfall Keep", "InstallCompletePage-German.png"},
  };
  Own().conditions.Set("InstallComplete", true);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.language);
    SetTextLanguage(c.language);
    Own().pageLocalization.Define("CompleteTitle", c.title);
    Own().pageLocalization.Define("CompleteLine1", c.line);
    Own().pageLocalization.Define("VisitSite", c.site);
    const InstallerStatus status = LoadPage(View(), "InstallCompletePage.xml");
    EXPECT_LT(status.GetLevel(), StatusWarning) << status.GetMessage();
    ExpectLikeGolden(Draw(), c.golden);
  }
}

// A strip of the widget in each state, side by side.
Surface Strip(const std::vector<Surface>& states) {
  int width = 0;
  int height = 0;
  for (const Surface& state : states) {
    width += state.Width() + 4;
    height = std::max(height, state.Height());
  }
  Surface strip(width, height);
  strip.Fill(strip.Bounds(), 0xFF000000);
  int x = 0;
  for (const Surface& state : states) {
    strip.Copy(state, state.Bounds(), x, 0);
    x += state.Width() + 4;
  }
  return strip;
}

// The widget's area drawn after each step of input, from the pointer on `at`.
std::vector<Surface> StatesAfter(const Rect& area, const std::vector<std::function<void(Point)>>& steps,
                                 PageGoldenTest& test) {
  const Point at{area.left + 8, area.top + 8};
  std::vector<Surface> states;
  for (const auto& step : steps) {
    step(at);
    states.push_back(test.Cut(test.Draw(), area));
  }
  return states;
}

const auto Nothing = [](Point) {};

TEST_F(PageGoldenTest, AButtonAndACheckBoxInTheirVisualStates) {
  ASSERT_LT(LoadPage(View(), "InstallerInfo.xml").GetLevel(), StatusWarning);
  Widget& button = WidgetNamed("|I|nstall");
  const auto press = [this](Point p) { Press(p.x, p.y); };
  const auto leave = [this](Point) {
    Move(1, 599);
    Release(1, 599);
  };
  std::vector<Surface> buttonStates = StatesAfter(button.bounds,
                                                  {Nothing,                              // normal
                                                   [this](Point p) { Move(p.x, p.y); },  // hovered
                                                   press,                                // pressed
                                                   [&](Point p) {                        // disabled
                                                     leave(p);
                                                     button.state = StateDisabled;
                                                     View().SetWidgetImage(button, KindDisabled);
                                                     View().MarkDirty(button);
                                                   }},
                                                  *this);
  ASSERT_LT(LoadPage(View(), "MainPage.xml").GetLevel(), StatusWarning);
  buttonStates.push_back(Cut(Draw(), WidgetNamed("|I|nstall").bounds));  // on load
  ExpectLikeGolden(Strip(buttonStates), "ButtonStates.png");

  Own().conditions.Set("CreateDesktopShortcut", false);
  ASSERT_LT(LoadPage(View(), "Options.xml").GetLevel(), StatusWarning);
  // A click builds the page again (its line follows the box): the box's place is kept, not the widget.
  const Rect box = WidgetNamed("|D|esktop shortcut").bounds;
  const std::vector<Surface> boxStates =
      StatesAfter(box,
                  {
                      Nothing,                              // normal
                      [this](Point p) { Move(p.x, p.y); },  // hovered
                      [this](Point p) {
                        Press(p.x, p.y);
                        Release(p.x, p.y);
                      },                                        // selected, on the page built again
                      [this](Point p) { Move(p.x + 1, p.y); },  // selected and hovered
                      press,                                    // selected and pressed
                      leave,                                    // selected
                  },
                  *this);
  ExpectLikeGolden(Strip(boxStates), "CheckBoxStates.png");
}

// The install-folder page and the install-folder dialog write the space the install needs alike.
TEST_F(PageGoldenTest, ThePageAndTheFolderDialogWriteTheSpaceNeededAlike) {
  for (const char* required : {"60000000", "2500000000"}) {  // "60.0 MB", "2.5 GB"
    Own().productData.Define("RequiredSpace", required);
    ASSERT_LT(LoadPage(View(), "InstallerInfo.xml").GetLevel(), StatusWarning);
    DirectoryRequest request;
    request.requiredBytes = Own().engine.GetRequiredSpace(Own().productData);
    const std::string dialog =
        JudgeFolder({Own().installerLocalization,
                     {Own().symbols, Own().productData, Kestrune::Process::GetHostProcessPlatform()}},
                    "C:\\Games\\Ashfall Keep", request)
            .required;
    EXPECT_EQ(Own().pageLocalization.Expand("{EstimatedDiskSpace}"), dialog) << required;
    EXPECT_NE(Own().pageLocalization.Expand("{InstallEstimatedDiskSpaceInfo}").find(dialog), std::string::npos)
        << Own().pageLocalization.Expand("{InstallEstimatedDiskSpaceInfo}");
  }
}

}  // namespace
