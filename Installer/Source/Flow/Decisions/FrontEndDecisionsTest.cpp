/*
 * Runs the decisions against a game folder and registry values that each test sets up, then checks
 * which conditions are set. The fixture owns the tables, the conditions and the state, and
 * Objects() hands them over by reference, so a test can change a table between two calls and see
 * the effect. SetAmong turns the conditions into a list of names that can be compared as a whole,
 * which also catches a condition that should not be set. The tests of CheckInstalledVersion use a
 * derived fixture that records the game folder in the registry, where that function looks for it.
 */
#include "Installer/Source/Flow/Decisions/FrontEndDecisions.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "Installer/Source/Foundation/Conditions/Conditions.h"
#include "Installer/Source/Foundation/ProductRegistry/ProductRegistry.h"
#include "Installer/Source/State/InstallerState/InstallerState.h"
#include "Installer/Source/Product/ExistingInstall/Test/GameInstallTestBuilder.h"
#include "Installer/Source/Foundation/Symbols/SymbolTable.h"

using namespace Kestrune::Installer;
using Kestrune::Installer::Testing::GameInstallBuilder;
using Kestrune::Installer::Version::VersionNumber;

namespace {

// Every condition the decisions read or write, so each case starts from none.
std::vector<std::string> DecisionConditions() {
  // The order counts: SetAmong reports names in the order it is given, and the expected lists are
  // compared element by element. A new name therefore has to be placed in the expected lists to
  // match.
  std::vector<std::string> names = {"SlimInstall",
                                    "UpgradeInstall",
                                    "CleanInstall",
                                    "RynTooNew",
                                    "Classic-Installed",
                                    "Expansion1-Installed",
                                    "Expansion2-Installed",
                                    "Expansion3-Installed",
                                    "Alternate-Installed",
                                    "HigherOrEqualBoxLevel-Installed",
                                    "4x-Installed",
                                    "Install-Classic",
                                    "Install-Expansion1",
                                    "Install-Expansion2",
                                    "Install-Expansion3",
                                    "Install-enCN",
                                    "Find-Install",
                                    "CleanUpExistingInstall",
                                    "RynWrongLocale",
                                    "CreateDesktopShortcut",
                                    "CreateDesktopShortcutHasChanged",
                                    "IsTrial",
                                    "Streaming",
                                    "UpdateUninstall",
                                    "InstallAgainButtonClicked",
                                    "ClassicMoviesInstalled",
                                    "LowResClassicMoviesInstalled",
                                    "HighResClassicMoviesInstalled",
                                    "Expansion1MoviesInstalled",
                                    "Expansion2MoviesInstalled",
                                    "Expansion3MoviesInstalled",
                                    "RYN",
                                    "RYT",
                                    "KVT",
                                    "KVX",
                                    "GRW"};
  // Adds three names for each locale, grouped by locale. "Install-enCN" is also in the fixed list
  // above, so it would be reported twice when set.
  for (const char* locale : FrontEndLocales) {
    for (const char* prefix : {"has-", "Install-", "Primary-Install-"}) names.push_back(std::string(prefix) + locale);
  }
  return names;
}

// Holds everything the decisions read or change. Tests with several rows share one fixture, so
// they clear the conditions themselves wherever a row must start from none.
class FrontEndDecisionsTest : public ::testing::Test {
 protected:
  // The defaults are a product that stops at the first expansion and has one locale. Tests that
  // need something else define the value again.
  FrontEndDecisionsTest() {
    productDefs_.Define("ProductCode", "RYN");
    productData_.Define("ProductLocaleCode", "enGB");
  }

  // A game of that version at C:\Game\, known to Symbols.
  void InstallGame(const VersionNumber& version) {
    game_.AddExecutable(version);
    // Written with a forward slash and no trailing one, so the tests also cover the conversion to
    // "C:\Game\" before the executable is looked for.
    symbols_.Define("OriginalInstallPath", "C:/Game");
  }

  // The names of `names` that are set.
  std::vector<std::string> SetAmong(const std::vector<std::string>& names) {
    // Keeps the order of the names passed in, not the order in which the conditions were set.
    std::vector<std::string> set;
    for (const std::string& name : names) {
      if (conditions_.Test(name)) set.push_back(name);
    }
    return set;
  }

  // The decisions over the tables and state of the case.
  DecisionObjects Objects() {
    // The order follows the members of DecisionObjects. The two symbol tables have the same type,
    // so swapping them would compile and make the decisions read the product code from the wrong
    // one. The references are valid as long as the fixture lives.
    return {conditions_, productData_, productDefs_, symbols_, state_, pageLocalization_, messages_};
  }

  GameInstallBuilder game_;
  Conditions conditions_;
  InstallerProductData productData_;
  SymbolTable productDefs_;
  SymbolTable symbols_;
  MessageTable messages_;
  // Built from messages_, which must stay declared above it, because members are constructed in
  // the order of their declaration.
  InstallerState state_{messages_};
  LocalizationTable pageLocalization_;
};

using Names = std::vector<std::string>;
// "RynTooNew" is listed with the three kinds so that one comparison shows that exactly the
// expected outcome is set and no other.
const Names InstallKinds = {"SlimInstall", "UpgradeInstall", "CleanInstall", "RynTooNew"};

TEST_F(FrontEndDecisionsTest, NoInstallationOffersACleanInstallAndTheFindInstallPage) {
  productDefs_.Define("ProductCode", "GRW");
  // Left from an earlier picture of the machine, these two must be gone after the call. The full
  // comparison below would show them otherwise.
  conditions_.Set("has-frFR", true);  // from an installation seen before
  conditions_.Set("ClassicMoviesInstalled", true);
  game_.AddFile(DefaultGameExecutableName);  // a game that Symbols does not name is not found
  UpdateFrontEndConditions(Objects());

  EXPECT_EQ(SetAmong(InstallKinds), Names{"CleanInstall"});
  // Compares against all the decision conditions, so anything extra fails. GRW stops at the second
  // expansion, which is why "Install-Expansion3" is not expected.
  EXPECT_EQ(SetAmong(DecisionConditions()),
            (Names{"CleanInstall", "Install-Classic", "Install-Expansion1", "Install-Expansion2", "Find-Install",
                   "CreateDesktopShortcut", "GRW", "Install-enGB", "Primary-Install-enGB"}));

  // "Install again": no search for the installation, even with one on the machine.
  InstallGame({3, 3, 5, 1});
  // Cleared by hand, since "install again" does not touch this condition. The check below then
  // shows that the call did not set it.
  conditions_.Set("Find-Install", false);
  conditions_.Set("InstallAgainButtonClicked", true);
  UpdateFrontEndConditions(Objects());
  EXPECT_EQ(SetAmong(InstallKinds), Names{"CleanInstall"});
  EXPECT_FALSE(conditions_.Test("Find-Install"));
  EXPECT_FALSE(conditions_.Test("Classic-Installed"));
}

TEST_F(FrontEndDecisionsTest, InstallKindByTheInstalledMajorVersion) {
  struct Case {
    const char* productCode;
    VersionNumber installed;  // unknown: an executable without a version resource
    Names kinds;
    bool commonEnd;  // the product's own conditions are set
  };
  // The rows surround the limits: 3 and 9 lie outside the refused range, 6 and 8 inside it, and 4
  // appears once below and once at the product's box level. The game folder holds no expansion
  // archive, so it is at box level for RYN but not for GRW.
  const std::vector<Case> cases = {
      {"RYN", {3, 3, 5, 12340}, {"UpgradeInstall"}, true},
      {"RYN", {9, 0, 0, 1}, {"UpgradeInstall"}, true},
      {"RYN", {}, {"UpgradeInstall"}, true},
      {"GRW", {4, 0, 0, 1}, {"SlimInstall"}, true},  // below the product's box level
      {"RYN", {4, 2, 0, 1}, {}, false},              // at the product's box level: nothing more
      {"RYN", {6, 0, 0, 0}, {"RynTooNew"}, false},
      {"RYN", {8, 1, 0, 0}, {"RynTooNew"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.productCode) + " " + c.installed.ToString());
    // The conditions outlive a row, so what the row before set has to go, or it would count as a
    // result of this one.
    for (const std::string& name : DecisionConditions()) conditions_.Set(name, false);
    productDefs_.Define("ProductCode", c.productCode);
    if (c.installed.IsValid()) {
      InstallGame(c.installed);
    } else {
      // The file is enough for the game to be found, but its text has no version to read. This is
      // the unknown-version row, which ends as an upgrade.
      game_.AddFile(DefaultGameExecutableName, "no version resource");
      symbols_.Define("OriginalInstallPath", "C:/Game");
    }
    // Present for every row, so "has-enGB" depends only on whether the decisions get as far as the
    // locales.
    game_.AddFile("Data/enGB/locale-enGB.VDA");
    UpdateFrontEndConditions(Objects());
    EXPECT_EQ(SetAmong(InstallKinds), c.kinds);
    // Holds for the refused versions too, because it is set before the version is judged.
    EXPECT_TRUE(conditions_.Test("Classic-Installed"));
    EXPECT_EQ(conditions_.Test("4x-Installed"), c.installed.Part(0) == 4);
    // This check and the three after it look at conditions set only past the version test, so all
    // of them follow commonEnd.
    EXPECT_EQ(conditions_.Test(c.productCode), c.commonEnd);
    EXPECT_EQ(conditions_.Test("Primary-Install-enGB"), c.commonEnd);
    EXPECT_EQ(conditions_.Test("has-enGB"), c.commonEnd);
    EXPECT_EQ(conditions_.Test("Install-Classic"), c.commonEnd);
  }
}

// The folder gets the first expansion and the alternate archive only. The second and third
// expansion must stay off, and the level still suffices for KVX, which itself goes no further than
// the first expansion.
TEST_F(FrontEndDecisionsTest, BoxLevelsOfTheProductAndOfTheInstallation) {
  productDefs_.Define("ProductCode", "KVX");
  InstallGame({3, 0, 2, 9056});
  game_.AddFile("Data/expansion1.VDA");
  game_.AddFile("Data/alternate.VDA");
  UpdateFrontEndConditions(Objects());
  EXPECT_EQ(
      SetAmong({"Classic-Installed", "Expansion1-Installed", "Expansion2-Installed", "Expansion3-Installed",
                "Alternate-Installed", "HigherOrEqualBoxLevel-Installed"}),
      (Names{"Classic-Installed", "Expansion1-Installed", "Alternate-Installed", "HigherOrEqualBoxLevel-Installed"}));
  // KVX is cut to the first expansion and sets both its own code and KVT.
  EXPECT_EQ(
      SetAmong({"Install-Classic", "Install-Expansion1", "Install-Expansion2", "Install-Expansion3", "KVX", "KVT"}),
      (Names{"Install-Classic", "Install-Expansion1", "KVX", "KVT"}));
}

// Follows three locales through one call: frFR is primary but not installed, enGB is complete, and
// deDE has its base archive but not the one of the installed expansion.
TEST_F(FrontEndDecisionsTest, LocalesOfTheInstallationAndOfTheProduct) {
  productDefs_.Define("ProductCode", "KVT");
  productData_.Define("ProductLocaleCode", "frFR/enGB");
  InstallGame({3, 3, 5, 1});
  game_.AddFile("Data/expansion1.VDA");
  game_.AddFile("Data/enGB/locale-enGB.VDA");
  game_.AddFile("Data/enGB/expansion1-locale-enGB.VDA");
  game_.AddFile("Data/deDE/locale-deDE.VDA");  // the first expansion lacks its deDE archive
  // Lists enGB alone, so the primary frFR gets no "Install-" condition and deDE none either.
  state_.Locales().SetLocales({"enGB"});
  UpdateFrontEndConditions(Objects());

  // The installation has enGB of the product's locales: that becomes the product locale.
  EXPECT_EQ(symbols_.Expand("{ProductLocaleCode}"), "enGB");
  Names locales;
  for (const char* locale : FrontEndLocales) locales.push_back(std::string("has-") + locale);
  // "has-deDE" was turned on by the base archive and off again by the first expansion, so only
  // enGB remains.
  EXPECT_EQ(SetAmong(locales), Names{"has-enGB"});
  // Only listed locales are installed; the primary one is named as such all the same.
  EXPECT_EQ(SetAmong({"Install-enGB", "Install-frFR", "Install-deDE", "Primary-Install-frFR", "Primary-Install-enGB"}),
            (Names{"Install-enGB", "Primary-Install-frFR"}));

  // None of the product's locales installed: the last one tried stays.
  game_.RemoveFile("Data/enGB/locale-enGB.VDA");
  UpdateFrontEndConditions(Objects());
  // frFR and enGB are both tried without success, and enGB was the last to be defined.
  EXPECT_EQ(symbols_.Expand("{ProductLocaleCode}"), "enGB");
  // With the list turned round, enGB is defined first and then replaced by deDE, whose base
  // archive is still in the folder.
  productData_.Define("ProductLocaleCode", "enGB/deDE");
  UpdateFrontEndConditions(Objects());
  EXPECT_EQ(symbols_.Expand("{ProductLocaleCode}"), "deDE");
}

// No locale list is set here, and "Install-zhCN" is expected all the same. "Install-enCN" follows
// from the primary locale being zhCN and needs no locale code of its own.
TEST_F(FrontEndDecisionsTest, ChineseProductAlsoInstallsEnglishOfChina) {
  productData_.Define("ProductLocaleCode", "zhCN");
  UpdateFrontEndConditions(Objects());
  EXPECT_EQ(SetAmong({"Install-zhCN", "Primary-Install-zhCN", "Install-enCN"}),
            (Names{"Install-zhCN", "Primary-Install-zhCN", "Install-enCN"}));
}

TEST_F(FrontEndDecisionsTest, MoviesOfThePrimaryLocale) {
  InstallGame({3, 3, 5, 1});
  // Both resolutions of the classic movies are complete, so the general condition and both
  // resolution conditions are expected. The single HollowIntro file must not set any of the
  // expansion conditions asked for below.
  for (const char* movie :
       {"Logo_800.avi", "Intro_800.avi", "Logo_1024.avi", "Intro_1024.avi", "HollowIntro_800.avi"}) {
    game_.AddFile(std::string("Data/enGB/Interface/Cinematics/") + movie);
  }
  // The primary locale is enGB, so a movie in the deDE folder must not count.
  game_.AddFile("Data/deDE/Interface/Cinematics/HollowIntro_1024.avi");  // another locale's
  UpdateFrontEndConditions(Objects());
  EXPECT_EQ(SetAmong({"ClassicMoviesInstalled", "LowResClassicMoviesInstalled", "HighResClassicMoviesInstalled",
                      "Expansion1MoviesInstalled", "Expansion2MoviesInstalled", "Expansion3MoviesInstalled"}),
            (Names{"ClassicMoviesInstalled", "LowResClassicMoviesInstalled", "HighResClassicMoviesInstalled"}));
}

TEST_F(FrontEndDecisionsTest, RegisteredFolderWinsWhenItHoldsTheGame) {
  productData_.Define("BaseInstallRegistryKey", "Dunmarrowhollow\\InstallPath");
  InstallGame({3, 3, 5, 1});
  // The path is relative to the builder's game folder and so creates a second game beside it, with
  // a version that gives a different outcome.
  game_.AddExecutable({6, 0, 0, 0}, "../Other/Ryn.exe");
  ASSERT_TRUE(RecordGameInstallPath(productData_, "C:/Other"));
  UpdateFrontEndConditions(Objects());
  EXPECT_EQ(SetAmong(InstallKinds), Names{"RynTooNew"});  // the version in C:\Other
  // A registered folder alone is an installation too.
  symbols_.Clear();
  for (const std::string& name : DecisionConditions()) conditions_.Set(name, false);
  game_.AddExecutable({3, 3, 5, 1}, "../Other/Ryn.exe");
  UpdateFrontEndConditions(Objects());
  EXPECT_EQ(SetAmong(InstallKinds), Names{"UpgradeInstall"});
  EXPECT_TRUE(conditions_.Test("Classic-Installed"));
  // A registered folder that is gone is none.
  ASSERT_TRUE(RecordGameInstallPath(productData_, "C:\\Removed\\"));
  UpdateFrontEndConditions(Objects());
  EXPECT_EQ(SetAmong(InstallKinds), Names{"CleanInstall"});
}

// A second run finds the game where the first one put it: by the folder its install recorded in the
// machine's hive and the product's own program there; the folder offered for the install is that one.
TEST_F(FrontEndDecisionsTest, TheInstalledGameIsFoundByTheProductsProgramAndRecordedFolder) {
  struct Case {
    const char* what;
    const char* program;  // the product data's GameExecutableName, null for none
    const char* file;     // the file in C:\Game, null for none
    std::uint32_t hive;   // where C:\Game is recorded, 0 for nowhere
    bool original;        // OriginalInstallPath names C:\Game too
    bool installAgain;
    const char* found;  // FindInstalledGameFolder
    const char* kind;
  };
  // Each row that finds nothing lacks one thing: the file, the record in the machine's hive, the
  // product's program name, or the wish to use the existing game. The folder and the install kind
  // are stated side by side because they must agree.
  const std::vector<Case> cases = {
      {"a fresh machine", "AshfallKeep.exe", nullptr, 0, false, false, "", "CleanInstall"},
      {"the recorded folder with the product's program", "AshfallKeep.exe", "AshfallKeep.exe",
       ProductRegistryLocalMachineOnly, false, false, GameInstallBuilder::Folder, "UpgradeInstall"},
      {"found by OriginalInstallPath", "AshfallKeep.exe", "AshfallKeep.exe", 0, true, false, GameInstallBuilder::Folder,
       "UpgradeInstall"},
      {"the recorded folder without the program", "AshfallKeep.exe", "Saves/slot1.keepsave",
       ProductRegistryLocalMachineOnly, false, false, "", "CleanInstall"},
      {"the installer's own program name where the product names none", nullptr, "AshfallKeep.exe", 0, true, false, "",
       "CleanInstall"},
      {"recorded for the person only", "AshfallKeep.exe", "AshfallKeep.exe", ProductRegistryCurrentUserOnly, false,
       false, "", "CleanInstall"},
      {"installed again beside it", "AshfallKeep.exe", "AshfallKeep.exe", ProductRegistryLocalMachineOnly, true, true,
       "", "CleanInstall"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Rows must not see each other's files or registry values: the row recorded for the person
    // only would find the game if an earlier row's value in the machine's hive were still there.
    GameInstallBuilder game;
    // Each case starts from values of its own.
    productData_.Clear();
    symbols_.Clear();
    for (const std::string& name : DecisionConditions()) conditions_.Set(name, false);
    productDefs_.Define("ProductCode", "ASHK");
    // Key and value name in one text. They must match the two separate names written to the
    // registry below, or the recorded folder is not found.
    productData_.Define("BaseInstallRegistryKey", "Ashfall Keep\\InstallPath");
    // Without the definition the decisions look for the installer's default program name, so the
    // AshfallKeep.exe in the folder does not count as the game.
    if (c.program != nullptr) productData_.Define("GameExecutableName", c.program);
    // The content is a plain script text with no version, so a row that finds the file has an
    // unknown version and is expected to be an upgrade.
    if (c.file != nullptr) game.AddFile(c.file, "#!/bin/sh\n");
    if (c.hive != 0) {
      ASSERT_TRUE(WriteProductRegistryString("Ashfall Keep", "InstallPath", c.hive, GameInstallBuilder::Folder, false));
    }
    if (c.original) symbols_.Define("OriginalInstallPath", GameInstallBuilder::Folder);
    conditions_.Set("InstallAgainButtonClicked", c.installAgain);
    UpdateFrontEndConditions(Objects());
    // Called after the update but independent of its result, apart from the "install again"
    // condition: it searches the registry and the symbols itself.
    EXPECT_EQ(FindInstalledGameFolder(Objects()), c.found);
    EXPECT_EQ(SetAmong(InstallKinds), Names{c.kind});
    EXPECT_EQ(conditions_.Test("Classic-Installed"), std::string(c.kind) == "UpgradeInstall");
  }
}

// Goes through the three states of the choice: never touched, set without being marked, and set
// and marked as changed.
TEST_F(FrontEndDecisionsTest, DesktopShortcutKeepsTheUsersChoice) {
  UpdateFrontEndConditions(Objects());
  EXPECT_TRUE(conditions_.Test("CreateDesktopShortcut"));
  conditions_.Set("CreateDesktopShortcut", false);
  UpdateFrontEndConditions(Objects());
  // Setting the condition is not enough to count as the user's choice, so the default comes back.
  EXPECT_TRUE(conditions_.Test("CreateDesktopShortcut"));
  conditions_.Set("CreateDesktopShortcut", false);
  // The mark is what makes the next update keep the value false.
  conditions_.MarkChanged("CreateDesktopShortcut");
  UpdateFrontEndConditions(Objects());
  EXPECT_FALSE(conditions_.Test("CreateDesktopShortcut"));
}

TEST_F(FrontEndDecisionsTest, TrialByTheProductData) {
  struct Case {
    const char* trialCode;  // null: not defined
    bool trial;
  };
  for (const Case& c : std::vector<Case>{{nullptr, false}, {"", false}, {"0", false}, {"1", true}, {"RYT", true}}) {
    // Without it the table would keep the code of the row before, and the null row would not stand
    // for an undefined one wherever it is placed.
    productData_.Clear();
    if (c.trialCode != nullptr) productData_.Define("TrialCode", c.trialCode);
    SetTrialCondition(Objects());
    EXPECT_EQ(conditions_.Test("IsTrial"), c.trial) << (c.trialCode ? c.trialCode : "(none)");
  }
}

// No game is installed in this test, so it also shows that an uninstall description is found
// independently of the game's executable.
TEST_F(FrontEndDecisionsTest, UninstallDescriptionOfAnEarlierInstall) {
  productData_.Define("BaseUninstallRegistryKey", "Dunmarrowhollow\\Uninstall");
  game_.AddFile("Uninstall/Uninstall.xml");
  // The registry value is the path of the description file. The expected data folder below is its
  // directory, with a trailing backslash.
  ASSERT_TRUE(WriteProductRegistryString("Dunmarrowhollow", "Uninstall", ProductRegistryLocalMachineOnly,
                                         "C:\\Game\\Uninstall\\Uninstall.xml", false));
  UpdateFrontEndConditions(Objects());
  EXPECT_TRUE(conditions_.Test("UpdateUninstall"));
  EXPECT_EQ(state_.Paths().GetUninstallDataFolder(), "C:\\Game\\Uninstall\\");
  // The description is still on disk and still registered, so only the button accounts for the
  // change.
  conditions_.Set("InstallAgainButtonClicked", true);
  UpdateFrontEndConditions(Objects());
  EXPECT_FALSE(conditions_.Test("UpdateUninstall"));
}

// CheckInstalledVersion reads the version from the registered folder alone, so the base product
// data needs the key and the registry needs the path before a test starts. The executable comes
// later, in each test.
class InstalledVersionTest : public FrontEndDecisionsTest {
 protected:
  InstalledVersionTest() {
    productData_.Define("BaseInstallRegistryKey", "Dunmarrowhollow\\InstallPath");
    RecordGameInstallPath(productData_, GameInstallBuilder::Folder);
  }
};

TEST_F(InstalledVersionTest, TooNewGameStopsStartUp) {
  game_.AddExecutable({6, 0, 0, 1});
  symbols_.Define("OriginalInstallPath", GameInstallBuilder::Folder);
  // Has to run first: it sets "RynTooNew", on which the check below depends. No "TargetVersion" is
  // defined, so the error cannot come from the target comparison.
  UpdateFrontEndConditions(Objects());
  const InstallerStatus status = CheckInstalledVersion(Objects());
  EXPECT_EQ(status.GetLevel(), StatusError);
  EXPECT_EQ(status.GetMessage(), "<Ryn.exeExpectedVersion5.0.0.0OrOlderButYouHave6.0.0.1>");
}

// UpdateFrontEndConditions is not called, so "RynTooNew" stays off and the target version is the
// only bound that can refuse a game.
TEST_F(InstalledVersionTest, TargetVersionBoundsMajorAndBuild) {
  productData_.Define("TargetVersion", "3.3.5.12340");
  struct Case {
    VersionNumber installed;
    const char* message;  // empty: start-up goes on
  };
  // The first row fails on the build and the second on the major, although its build of 100 is far
  // below the target's. The others have neither part above the target.
  const std::vector<Case> cases = {
      {{3, 3, 5, 12345}, "<Ryn.exeExpectedVersion3.3.5.12340OrOlderButYouHave3.3.5.12345>"},
      {{4, 0, 0, 100}, "<Ryn.exeExpectedVersion3.3.5.12340OrOlderButYouHave4.0.0.100>"},
      {{2, 4, 3, 12000}, ""},
      {{3, 3, 5, 12340}, ""},  // the target itself
      {{3, 9, 9, 12340}, ""},  // minor and patch are not compared
  };
  for (const Case& c : cases) {
    game_.AddExecutable(c.installed);
    const InstallerStatus status = CheckInstalledVersion(Objects());
    EXPECT_EQ(status.GetMessage(), c.message) << c.installed.ToString();
    // The level is derived from the message: an empty text means the check let the game pass.
    EXPECT_EQ(status.GetLevel(), *c.message == '\0' ? StatusOk : StatusError) << c.installed.ToString();
  }
  // Unreadable: no error from the target.
  game_.AddFile(DefaultGameExecutableName, "not an executable");
  EXPECT_EQ(CheckInstalledVersion(Objects()).GetLevel(), StatusOk);
}

// No target version is defined and "RynTooNew" is off, so the check goes straight on to the patch
// prerequisites. Build 12000 is below the required 12340 and gives the "OrNewer" message; 12341
// meets it.
TEST_F(InstalledVersionTest, PatchPrerequisitesComeLast) {
  productData_.Define("VersionGreaterThanOrEqual", "3.3.5.12340");
  symbols_.Define("OriginalInstallPath", GameInstallBuilder::Folder);
  game_.AddExecutable({3, 3, 5, 12000});
  EXPECT_EQ(CheckInstalledVersion(Objects()).GetMessage(),
            "<Ryn.exeExpectedVersion3.3.5.12340OrNewerButYouHave3.3.5.12000>");
  // Replaces the executable in the same folder. The next call reads the version again, so nothing
  // else has to be reset.
  game_.AddExecutable({3, 3, 5, 12341});
  EXPECT_EQ(CheckInstalledVersion(Objects()).GetLevel(), StatusOk);
}

}  // namespace
