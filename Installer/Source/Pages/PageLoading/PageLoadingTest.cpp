// The hooks that run as a page loads: the install-information page of a 4.x installation at this box
// level or above, which is installed again for trials and the Russian and Korean editions, and the
// install folder that page offers.
#include "Installer/Source/Pages/PageLoading/PageLoading.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Installer/Source/Engine/InstallerEngine/InstallerEngine.h"
#include "Installer/Source/Flow/InstallFlow/FlowSeams.h"
#include "Installer/Source/Foundation/Conditions/Conditions.h"
#include "Installer/Source/Foundation/Symbols/SymbolTable.h"
#include "Installer/Source/Pages/PageFrontEnd/Test/PageTestSupport.h"
#include "Installer/Source/Product/InstallLocation/InstallLocation.h"
#include "Installer/Source/State/InstallerState/InstallerState.h"

using namespace Kestrune::Installer;

namespace {

const auto* const pageEnvironments = Kestrune::Installer::Testing::AddPageTestEnvironments();

// Counts the recomputations of the page conditions, which keep what the test set, and names the folder
// of an installed game when the test gives one.
class CountingDecisions : public FlowDecisions {
 public:
  void UpdateFrontEndConditions() override { ++updates; }
  std::string InstalledGameFolder() override { return installedFolder; }
  int updates = 0;
  std::string installedFolder;
};

class InstallerInfoHookTest : public Kestrune::Installer::Testing::PageSandbox {
 protected:
  InstallerInfoHookTest() {
    WriteSolidPicture("Back.png", 320, 200, 0xFF101010);
    WritePage("InstallerInfo.xml", "<page backdrop=\"Back.png\"/>");
    WriteFile("InstallerFileList.xml",
              "<install><target location=\"user\"><create_folder path=\"Saves\"/></target></install>");
    Own().state.Paths().SetInstallPath("C:\\Games\\Tower\\");
    SetFlowDecisions(&decisions_);
  }
  ~InstallerInfoHookTest() override { SetFlowDecisions(nullptr); }
  InstallerStatus LoadInfoPage() { return LoadPage(View(), "InstallerInfo.xml"); }
  // A case's own objects, the install path set as the fixture sets it.
  void StartCase() {
    ShowAfresh();
    Own().state.Paths().SetInstallPath("C:\\Games\\Tower\\");
  }

  CountingDecisions decisions_;
};

// The folder page offers the folder of the game already installed, so that Install updates it where it
// is; a folder the person chose in this run (the path, or the page text kept from an earlier visit) still
// wins, and without an installed game the default location is offered.
TEST_F(InstallerInfoHookTest, TheFolderOfferedIsTheInstalledGamesUnlessOneWasChosen) {
  InstallerProductData product;
  product.Define("AppendToInstallLocation", "Ashfall Keep");
  const std::string defaultFolder = GetInstallLocation(product);
  struct Case {
    const char* what;
    const char* installed;  // the installed game's folder, empty for none
    const char* path;       // the install path before the page loads
    const char* shown;      // the page text kept from an earlier visit, null for none
    std::string offered;
  };
  const std::vector<Case> cases = {
      {"a fresh machine", "", "", nullptr, defaultFolder},
      {"an installed game", "C:\\Games\\Keep\\", "", nullptr, "C:\\Games\\Keep\\"},
      {"a folder chosen in this run", "C:\\Games\\Keep\\", "D:\\Other\\", nullptr, "D:\\Other\\"},
      {"a folder shown before", "C:\\Games\\Keep\\", "", "E:\\Shown\\", "E:\\Shown\\"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StartCase();
    Own().productData.Define("AppendToInstallLocation", "Ashfall Keep");
    decisions_.installedFolder = c.installed;
    Own().state.Paths().SetInstallPath(c.path);
    if (c.shown != nullptr) Own().pageLocalization.Set("InstallTargetPath", c.shown);
    Conditions& conditions = Own().conditions;
    conditions.Set("FileListFirstTimeLoaded", true);
    conditions.Set("OptionsChanged", false);

    ASSERT_LT(LoadInfoPage().GetLevel(), StatusError);
    EXPECT_EQ(Own().state.Paths().GetInstallPath(), c.offered);
    EXPECT_EQ(Own().pageLocalization.Expand("{InstallTargetPath}"), c.offered);
  }
}

TEST_F(InstallerInfoHookTest, AGameInstalledAtThisBoxLevelIsInstalledAgainForTrialsAndTwoEditions) {
  struct Case {
    const char* what;
    bool fourX;
    bool boxLevel;
    bool trial;
    const char* locale;
    bool again;
  };
  const std::vector<Case> cases = {
      {"a trial", true, true, true, "enUS", true},
      {"the Russian edition", true, true, false, "ruRU", true},
      {"the Korean edition", true, true, false, "koKR", true},
      {"another edition", true, true, false, "deDE", false},
      {"the locale as written only", true, true, false, "ruru", false},
      {"a lower box level", true, false, true, "ruRU", false},
      {"another major version", false, true, true, "koKR", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StartCase();
    Conditions& conditions = Own().conditions;
    conditions.Set("4x-Installed", c.fourX);
    conditions.Set("HigherOrEqualBoxLevel-Installed", c.boxLevel);
    conditions.Set("IsTrial", c.trial);
    Own().productDefs.Define("LocCode", c.locale);
    // The file list is loaded already and no option changed since.
    conditions.Set("FileListFirstTimeLoaded", true);
    conditions.Set("OptionsChanged", false);
    decisions_.updates = 0;

    ASSERT_LT(LoadInfoPage().GetLevel(), StatusError);
    EXPECT_EQ(conditions.Test("InstallAgainButtonClicked"), c.again);
    EXPECT_EQ(decisions_.updates, c.again ? 1 : 0);
    // Installing again changes the options: the file list is loaded for them.
    EXPECT_EQ(Own().engine.GetOperations().IsEmpty(), !c.again);
    EXPECT_FALSE(conditions.Test("OptionsChanged"));
  }
}

}  // namespace
