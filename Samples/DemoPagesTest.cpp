// The demo page set, as the build staged it, through the installer's own page parser and page view on
// the headless window: every page builds without a message, and each one drawn a second and a half
// after its load (fades over) is kept as a picture in the build folder (Samples/PageShots), for a
// person to look at.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "Installer/Source/Engine/InstallerEngine/InstallerEngine.h"
#include "Installer/Source/Foundation/SymbolTableXML/SymbolTableXML.h"
#include "Installer/Source/Pages/PageFrontEnd/Test/PageTestSupport.h"
#include "Tests/Support/ChildPrograms.h"

namespace Kestrune::Installer {
namespace {

const auto* const temporaryFolderEnvironment =
    ::testing::AddGlobalTestEnvironment(new Testing::TemporaryFolderEnvironment);
const auto* const windowEnvironment = ::testing::AddGlobalTestEnvironment(new Testing::PageWindowEnvironment);

const std::string StagedData = std::string(KESTRUNE_BINARY_DIR) + "/Samples/InstallerData/InstallCD/";
const std::string Shots = std::string(KESTRUNE_BINARY_DIR) + "/Samples/PageShots/";

class DemoPagesTest : public Testing::PageSandbox {
 protected:
  void SetUp() override {
    KESTRUNE_REQUIRE_TOOLS("oggdec");
    RequireDefaultFace();
    // The set's data files where the installer unpacks them; its sounds as the unpack leaves them, WAV.
    namespace fs = std::filesystem;
    const fs::path pages = StagedData + "ASHK/Global/Unpack";
    for (const auto& entry : fs::recursive_directory_iterator(pages)) {
      const fs::path target = Temporary(fs::relative(entry.path(), pages).string());
      if (entry.is_directory()) {
        fs::create_directories(target);
      } else if (entry.path().extension() == ".ogg") {
        int status = -1;
        Kestrune::Testing::RunCommand("oggdec -Q -o '" + fs::path(target).replace_extension(".wav").string() + "' '" +
                                          entry.path().string() + "'",
                                      &status);
        ASSERT_EQ(status, 0);
      } else {
        fs::copy_file(entry.path(), target, fs::copy_options::overwrite_existing);
      }
    }
    const struct {
      LocalizationTable& table;
      const char* root;
      const char* file;
    } tables[] = {{Own().installerLocalization, "localization", "ALL/Localization.xml"},
                  {Own().pageLocalization, "localization", "ALL/PageLocalization.xml"},
                  {Own().pageVisuals, "metrics", "ALL/PageVisuals.xml"}};
    for (const auto& table : tables) {
      SymbolTableParser parser(table.table, table.root, true);
      const InstallerStatus status = parser.LoadXMLFromDisk((StagedData + table.file).c_str());
      ASSERT_EQ(status.GetLevel(), StatusOk) << status.GetMessage();
    }
    // What the page-load hooks publish before these pages show.
    Own().pageLocalization.Set("InstallTargetPath", "C:\\Games\\Ashfall Keep");
    Own().pageLocalization.Set("OriginalInstallPath", "C:\\Games\\Ashfall Keep");
    Own().pageLocalization.Set("InstallEstimatedDiskSpaceInfo", "The game needs 0.01 GB of free disk space.");
    fs::create_directories(Shots);
  }
};

TEST_F(DemoPagesTest, EveryPageBuildsWithoutAMessageAndDraws) {
  for (const char* page : {"InstallerChecking", "InstallerPage", "InstallerReplaced", "InstallerCheckingError",
                           "LangSelection", "MainPage", "InstallerInfo", "FindInstall", "Installed", "Installing",
                           "InstallCompletePage", "Options", "Login", "Links", "Launching"}) {
    SCOPED_TRACE(page);
    const InstallerStatus status = ParsePage(View(), Temporary(std::string(page) + ".xml"));
    EXPECT_EQ(status.GetLevel(), StatusOk) << status.GetMessage();
    EXPECT_FALSE(View().GetWidgets().empty());
    // The page's redirect would take the view elsewhere on the next frame.
    View().SetRedirect({});
    // The install's slideshow waits for the install to start: it is shown as it runs.
    Own().engine.SetInstallStarted(std::string(page) == "Installing");
    for (int frame = 0; frame < 1500 / static_cast<int>(FrameTimerMilliseconds); ++frame) Frame();
    EXPECT_TRUE(Backend().DumpFrame(Shots + page + ".png"));
  }
}

}  // namespace
}  // namespace Kestrune::Installer
