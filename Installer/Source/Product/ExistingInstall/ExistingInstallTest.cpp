/*
 * Lays out small game installations on disk and checks how the installer recognises them and
 * whether a patch may be applied. Most tests are tables whose rows name the files to create, the
 * check to call and the answer expected. The archive, locale and movie checks are plain functions
 * held in std::function, so one table can mix several of them. The patch tests share a fixture
 * whose tables go into CheckPatchPrerequisites, and they tell refusals apart by message text. The
 * current folder, the folder prompt and the found locale belong to the whole process, so the order
 * of steps inside a test matters.
 */
#include "Installer/Source/Product/ExistingInstall/ExistingInstall.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "Installer/Source/Foundation/Conditions/Conditions.h"
#include "Installer/Source/Foundation/ProductRegistry/ProductRegistry.h"
#include "Installer/Source/Foundation/Symbols/SymbolTable.h"
#include "Installer/Source/Product/ExistingInstall/Test/GameInstallTestBuilder.h"

using namespace Kestrune::Installer;
using Kestrune::Installer::Testing::GameInstallBuilder;
using Kestrune::Installer::Version::VersionNumber;

namespace {

using FolderCheck = std::function<bool(std::string_view folder)>;

// Each expansion archive may carry one of several names, and any one of them is enough. The row
// with Data/expansion1.VDA/x makes expansion1.VDA a directory, because AddFile creates the parent
// folders, and a directory must not count as an archive.
TEST(ExistingInstallArchives, FirstNameFoundWinsAndOnlyFilesCount) {
  struct Case {
    const char* name;
    FolderCheck check;
    std::vector<std::string> files;
    const char* folder;
    bool found;
  };
  // The expansion checks accept the folder with or without its final backslash.
  // HasAlternateArchive does not: C:\Game followed directly by Data gives a name starting with
  // C:\GameData, so that row expects false.
  const std::vector<Case> cases = {
      {"expansion", HasExpansion1Archive, {"Data/expansion.VDA"}, "C:\\Game\\", true},
      {"expansion1", HasExpansion1Archive, {"Data/expansion1.VDA"}, "C:\\Game\\", true},
      {"expansion1 without backslash", HasExpansion1Archive, {"Data/expansion1.VDA"}, "C:\\Game", true},
      {"expansion1 as a folder", HasExpansion1Archive, {"Data/expansion1.VDA/x"}, "C:\\Game\\", false},
      {"expansion1 missing", HasExpansion1Archive, {"Data/expansion2.VDA"}, "C:\\Game\\", false},
      {"greywatch", HasExpansion2Archive, {"Data/greywatch.VDA"}, "C:\\Game\\", true},
      {"expansion2", HasExpansion2Archive, {"Data/expansion2.VDA"}, "C:/Game/", true},
      {"expansion3", HasExpansion3Archive, {"Data/expansion3.VDA"}, "C:\\Game\\", true},
      {"expansion3 in another folder", HasExpansion3Archive, {"Data/expansion3.VDA"}, "C:\\Other\\", false},
      {"empty folder", HasExpansion3Archive, {"Data/expansion3.VDA"}, "", false},
      {"alternate", HasAlternateArchive, {"Data/alternate.VDA"}, "C:\\Game\\", true},
      {"alternate appends to the folder as given", HasAlternateArchive, {"Data/alternate.VDA"}, "C:\\Game", false},
      {"alternate of an empty folder", HasAlternateArchive, {"Data/alternate.VDA"}, "", false},
  };
  for (const Case& c : cases) {
    // Each row needs its own installation. With a shared one, the expansion1.VDA of the earlier
    // rows would still be there and the row "expansion1 missing" would find it.
    GameInstallBuilder game;
    for (const std::string& file : c.files) game.AddFile(file);
    EXPECT_EQ(c.check(c.folder), c.found) << c.name;
  }
}

// An empty folder would make the names relative: archives of whatever the current folder holds.
TEST(ExistingInstallArchives, EmptyFolderNamesNoFilesOfTheCurrentFolder) {
  GameInstallBuilder game;
  for (const char* file : {"Data/expansion1.VDA", "Data/greywatch.VDA", "Data/expansion3.VDA", "Data/alternate.VDA",
                           "Data/enGB/locale-enGB.VDA"}) {
    game.AddFile(file);
  }
  const std::filesystem::path previous = std::filesystem::current_path();
  // Moves into the game folder itself, so that a bare name such as Data/expansion3.VDA, which is
  // what an empty folder would leave, points at a file that exists.
  std::filesystem::current_path(game.Sandbox().DriveC("Game"));
  // Proves that relative names reach the archives from here. Without this, the five false answers
  // below could simply come from a wrong current folder.
  ASSERT_TRUE(std::filesystem::exists("Data/expansion3.VDA"));
  EXPECT_FALSE(HasExpansion1Archive(""));
  EXPECT_FALSE(HasExpansion2Archive(""));
  EXPECT_FALSE(HasExpansion3Archive(""));
  EXPECT_FALSE(HasAlternateArchive(""));
  EXPECT_FALSE(HasLocaleArchive("enGB", ""));
  std::filesystem::current_path(previous);
}

// The installation holds only the expansion1 archive. RYN, RYT, KVX and KVT count as installed
// with it, while GRW and EMB do not. The rows with kvt, XYZ and an empty code show that codes are
// matched with their case and that an unknown code is never reported as installed.
TEST(ExistingInstallArchives, EditionsByTheirBoxLevel) {
  GameInstallBuilder game;
  game.AddFile("Data/expansion1.VDA");
  // No known folder: nothing is installed, not even the base game.
  SymbolTable symbols;
  for (const char* code : {"RYN", "RYT", "KVX"}) EXPECT_FALSE(IsEditionInstalled(symbols, code)) << code;

  // From here on the folder is known, and the same codes that were refused above can be found. It
  // is given without a final backslash, which the check has to cope with.
  symbols.Define("OriginalInstallPath", "C:\\Game");
  struct Case {
    const char* code;
    bool installed;
  };
  const std::vector<Case> cases = {{"RYN", true},  {"RYT", true},  {"KVX", true},  {"KVT", true}, {"kvt", false},
                                   {"GRW", false}, {"EMB", false}, {"XYZ", false}, {"", false}};
  for (const Case& c : cases) EXPECT_EQ(IsEditionInstalled(symbols, c.code), c.installed) << c.code;
  // The symbols stay the same and only the disk changes, so GRW turning from false to true shows
  // that the earlier answer was not remembered.
  game.AddFile("Data/greywatch.VDA");
  EXPECT_TRUE(IsEditionInstalled(symbols, "GRW"));
}

using LocaleCheck = std::function<bool(std::string_view locale, std::string_view folder)>;

// The locale has to fit twice, as the folder below Data and as the ending of the file name. The
// last row breaks only the first of these: a koKR archive lying in the enUS folder is not found.
TEST(ExistingInstallLocales, LocaleArchivesOfEachBoxLevel) {
  struct Case {
    const char* name;
    LocaleCheck check;
    const char* file;
    const char* locale;
    bool found;
  };
  const std::vector<Case> cases = {
      {"base", HasLocaleArchive, "Data/enGB/locale-enGB.VDA", "enGB", true},
      {"base, other locale", HasLocaleArchive, "Data/enGB/locale-enGB.VDA", "frFR", false},
      {"base, empty locale", HasLocaleArchive, "Data/enGB/locale-enGB.VDA", "", false},
      {"expansion-", HasExpansion1LocaleArchive, "Data/enGB/expansion-locale-enGB.VDA", "enGB", true},
      {"expansion1-", HasExpansion1LocaleArchive, "Data/enGB/expansion1-locale-enGB.VDA", "enGB", true},
      {"base archive is no expansion archive", HasExpansion1LocaleArchive, "Data/enGB/locale-enGB.VDA", "enGB", false},
      {"greywatch-", HasExpansion2LocaleArchive, "Data/deDE/greywatch-locale-deDE.VDA", "deDE", true},
      {"expansion2-", HasExpansion2LocaleArchive, "Data/deDE/expansion2-locale-deDE.VDA", "deDE", true},
      {"expansion3-", HasExpansion3LocaleArchive, "Data/koKR/expansion3-locale-koKR.VDA", "koKR", true},
      {"expansion3- in the wrong locale folder", HasExpansion3LocaleArchive, "Data/enUS/expansion3-locale-koKR.VDA",
       "koKR", false},
  };
  for (const Case& c : cases) {
    GameInstallBuilder game;
    game.AddFile(c.file);
    EXPECT_EQ(c.check(c.locale, GameInstallBuilder::Folder), c.found) << c.name;
  }
  // The rows above all pass the game folder, so the empty folder is tried separately, with an
  // archive in place that the same call would find if given the folder.
  GameInstallBuilder game;
  game.AddFile("Data/enGB/locale-enGB.VDA");
  EXPECT_FALSE(HasLocaleArchive("enGB", ""));
}

// Expansion 2 needs its 800 pair and, besides that, a complete 1280 or a complete 1024 pair. Half
// a pair is not enough. The high resolution check for expansion 2 is narrower and rejects the 1280
// pair, although the general check accepts it.
TEST(ExistingInstallMovies, EachCheckWantsAllOfItsFiles) {
  const std::string cinematics = "Data/enUS/Interface/Cinematics/";
  const std::vector<std::string> expansion2With1280 = {"GreywatchIntro_800.avi", "GreywatchFall_800.avi",
                                                       "GreywatchIntro_1280.avi", "GreywatchFall_1280.avi"};
  std::vector<std::string> expansion3;
  // Builds 3 movies times 4 endings, 12 names in all, from EmberIntro_800.avi to EmberDawn.mp3.
  // The row that removes EmberDawn.mp3 therefore leaves 11 files and must fail.
  for (const char* movie : {"EmberIntro", "EmberSiege", "EmberDawn"}) {
    for (const char* form : {"_800.avi", "_1280.avi", ".sbt", ".mp3"}) expansion3.push_back(std::string(movie) + form);
  }
  struct Case {
    const char* name;
    LocaleCheck check;
    std::vector<std::string> files;
    std::string missing;  // removed again after the files were made
    bool found;
  };
  const std::vector<Case> cases = {
      {"expansion 2 with the 1280 pair", HasExpansion2Movies, expansion2With1280, "", true},
      {"expansion 2 without an 800 file", HasExpansion2Movies, expansion2With1280, "GreywatchFall_800.avi", false},
      {"expansion 2 with the 1024 pair",
       HasExpansion2Movies,
       {"GreywatchIntro_800.avi", "GreywatchFall_800.avi", "GreywatchIntro_1024.avi", "GreywatchFall_1024.avi"},
       "",
       true},
      {"expansion 2 with half of the 1280 pair", HasExpansion2Movies, expansion2With1280, "GreywatchIntro_1280.avi",
       false},
      {"expansion 2 high resolution is only the 1024 pair", HasHighResExpansion2Movies, expansion2With1280, "", false},
      {"expansion 3", HasExpansion3Movies, expansion3, "", true},
      {"expansion 3 without a sound track", HasExpansion3Movies, expansion3, "EmberDawn.mp3", false},
      {"classic needs both resolutions", HasClassicMovies, {"Logo_800.avi", "Intro_800.avi"}, "", false},
      {"classic low resolution", HasLowResClassicMovies, {"Logo_800.avi", "Intro_800.avi"}, "", true},
      {"classic", HasClassicMovies, {"Logo_800.avi", "Intro_800.avi", "Logo_1024.avi", "Intro_1024.avi"}, "", true},
      {"expansion 1", HasExpansion1Movies, {"HollowIntro_800.avi", "HollowIntro_1024.avi"}, "", true},
      {"expansion 1 high resolution", HasHighResExpansion1Movies, {"HollowIntro_800.avi"}, "", false},
      {"patched expansion 2",
       HasPatchedExpansion2Movies,
       {"GreywatchReturn_800.avi", "GreywatchReturn_1024.avi"},
       "",
       true},
  };
  for (const Case& c : cases) {
    GameInstallBuilder game;
    for (const std::string& file : c.files) game.AddFile(cinematics + file);
    // Taking one file out of a complete set makes the failing row differ from the passing one by
    // that file alone. An empty name is skipped because the path would then be the Cinematics
    // folder itself.
    if (!c.missing.empty()) game.RemoveFile(cinematics + c.missing);
    EXPECT_EQ(c.check("enUS", GameInstallBuilder::Folder), c.found) << c.name;
    // All files lie under enUS, so asking for deDE must fail in every row, even where the set is
    // complete. This catches a check that ignores its locale or falls back to another one.
    EXPECT_FALSE(c.check("deDE", GameInstallBuilder::Folder)) << c.name << " in another locale";
  }
}

TEST(RequiredVersion, PartsWithBaseDetectionAndMissingOnesZero) {
  struct Case {
    const char* text;
    VersionNumber version;
  };
  // A prefix chooses the number base as in C: 0x10 is 16 and 010 is octal 8, so a leading zero
  // changes the value. Text that is no number gives 0 and the parts after it are still read, as
  // abc.2 shows. 4294967295 is one below 2 to the power of 32 and comes out as -1 in a signed
  // part.
  const std::vector<Case> cases = {
      {"3.3.5.12340", {3, 3, 5, 12340}}, {"3.3", {3, 3, 0, 0}},
      {"0x10.010.9.1", {16, 8, 9, 1}},   {"", {0, 0, 0, 0}},
      {"abc.2", {0, 2, 0, 0}},           {"4294967295.0.0.1", {-1, 0, 0, 1}},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseRequiredVersion(c.text), c.version) << c.text;
}

// Starts from a patch that requires 3.3.5.12340 and a game folder that is already known. No
// executable exists yet, so a test that expects success with this requirement has to add one
// first.
class PatchPrerequisitesTest : public ::testing::Test {
 protected:
  PatchPrerequisitesTest() {
    product_.Define("VersionGreaterThanOrEqual", "3.3.5.12340");
    symbols_.Define("OriginalInstallPath", GameInstallBuilder::Folder);
  }
  // Tests register prompts that are local variables of the test body and are gone by now. The
  // registration is process-wide, so a later test would otherwise call a destroyed object.
  ~PatchPrerequisitesTest() override { SetGameFolderPrompt(nullptr); }

  // Can be called repeatedly in one test; changes made to the tables or to the disk in between are
  // taken into account. The call may also change symbols_, which receives the folder the user
  // chose.
  InstallerStatus Check() {
    return CheckPatchPrerequisites({product_, definitions_, symbols_, conditions_, pageTexts_, messages_});
  }

  // A refusal has the error level but no status code, so only its text shows which check refused.
  // Texts in angle brackets appear where the test defined no wording for the message.
  static void ExpectRefusal(const InstallerStatus& status, const std::string& message) {
    EXPECT_EQ(status.GetLevel(), StatusError);
    EXPECT_EQ(status.GetCode(), StatusCodeNone);
    EXPECT_EQ(status.GetMessage(), message);
  }

  GameInstallBuilder game_;
  InstallerProductData product_;
  SymbolTable definitions_;
  SymbolTable symbols_;
  Conditions conditions_;
  LocalizationTable pageTexts_;
  MessageTable messages_;
};

TEST_F(PatchPrerequisitesTest, InstalledVersionAgainstTheRequiredOne) {
  struct Case {
    VersionNumber installed;
    const char* message;  // empty: the patch may be applied
  };
  // The build number decides first: 12213 is below 12340, so a newer version is asked for. 12911
  // passes that test, but major version 4 is above 3, so an older one is asked for. 4.0.0.12000
  // fails both and gets the build message. A lower major version with a sufficient build, such as
  // 2.9.9.12340, is accepted.
  const std::vector<Case> cases = {
      {{3, 3, 5, 12213}, "<Ryn.exeExpectedVersion3.3.5.12340OrNewerButYouHave3.3.5.12213>"},
      {{4, 0, 0, 12911}, "<Ryn.exeExpectedVersion3.3.5.12340OrOlderButYouHave4.0.0.12911>"},
      {{3, 2, 2, 12400}, ""},  // minor and patch are not compared
      {{3, 3, 5, 12340}, ""},
      {{2, 9, 9, 12340}, ""},
      {{4, 0, 0, 12000}, "<Ryn.exeExpectedVersion3.3.5.12340OrNewerButYouHave4.0.0.12000>"},  // the build first
  };
  for (const Case& c : cases) {
    // Written to the same path for every row, so each version replaces the one before it.
    game_.AddExecutable(c.installed);
    const InstallerStatus status = Check();
    if (*c.message == '\0') {
      EXPECT_EQ(status.GetLevel(), StatusOk) << c.installed.ToString() << ": " << status.GetMessage();
    } else {
      ExpectRefusal(status, c.message);
    }
  }
}

// A missing executable and one without a readable version give the same text, which ends before
// the "ButYouHave" part because there is no installed version to name.
TEST_F(PatchPrerequisitesTest, UnreadableExecutableAndNoPatch) {
  ExpectRefusal(Check(), "<Ryn.exeExpectedVersion3.3.5.12340OrNewer>");
  game_.AddFile(DefaultGameExecutableName, "MZ but nothing behind it");
  ExpectRefusal(Check(), "<Ryn.exeExpectedVersion3.3.5.12340OrNewer>");
  // Without a required version the product is no patch, so the broken executable still in the
  // folder no longer matters.
  product_.Clear();
  EXPECT_EQ(Check().GetLevel(), StatusOk);
}

// Gives the same answer to every question and counts the questions, so a test can tell a rejected
// answer from a prompt that was never shown. An empty answer means the user cancelled.
class AnsweringPrompt : public GameFolderPrompt {
 public:
  explicit AnsweringPrompt(std::string answer) : answer_(std::move(answer)) {}
  std::string AskForGameFolder() override {
    ++asked;
    return answer_;
  }
  int asked = 0;

 private:
  std::string answer_;
};

TEST_F(PatchPrerequisitesTest, UnknownFolderIsAskedForAndRecorded) {
  // Removes the folder the fixture defined, which is what makes the check ask for one.
  symbols_.Clear();
  pageTexts_.Define("DunmarrowhollowNotInstalled", "The game is not installed.");
  game_.AddExecutable({3, 3, 5, 12345});
  // Unattended, nothing is asked: the answer is empty.
  ExpectRefusal(Check(), "The game is not installed.");
  // A refusal must leave the folder undefined, otherwise the next check would take it as known and
  // not ask.
  EXPECT_FALSE(symbols_.Has("OriginalInstallPath"));

  AnsweringPrompt cancelled("");
  SetGameFolderPrompt(&cancelled);
  ExpectRefusal(Check(), "The game is not installed.");
  EXPECT_EQ(cancelled.asked, 1);

  AnsweringPrompt chosen("C:\\Game");
  SetGameFolderPrompt(&chosen);
  EXPECT_EQ(Check().GetLevel(), StatusOk);
  // The answer is kept as given, without an added backslash, in the symbol and in InstallPath.
  // Only GamePath differs, with the launcher's name joined to the folder.
  EXPECT_EQ(symbols_.Expand("{OriginalInstallPath}"), "C:\\Game");
  std::string recorded;
  ASSERT_TRUE(ReadProductRegistryString("Dunmarrowhollow", "InstallPath", ProductRegistryLocalMachineOnly, &recorded));
  EXPECT_EQ(recorded, "C:\\Game");
  ASSERT_TRUE(ReadProductRegistryString("Dunmarrowhollow", "GamePath", ProductRegistryLocalMachineOnly, &recorded));
  EXPECT_EQ(recorded, "C:\\Game\\Launcher.exe");
  // Known now: not asked again.
  EXPECT_EQ(Check().GetLevel(), StatusOk);
  EXPECT_EQ(chosen.asked, 1);
}

TEST_F(PatchPrerequisitesTest, RequiredEditionMustBeInstalled) {
  game_.AddExecutable({3, 3, 5, 12340});
  product_.Define("RequiredProductCode", "GRW");
  // The installed version is sufficient here, so the refusal can only come from the edition.
  // Adding expansion2.VDA, the other accepted name of the GRW archive, lifts it.
  ExpectRefusal(Check(), "<GRWExpectedVersion3.3.5.12340>");
  game_.AddFile("Data/expansion2.VDA");
  EXPECT_EQ(Check().GetLevel(), StatusOk);
}

// The only case of this program that finds an existing locale: the locale is kept for the process.
TEST_F(PatchPrerequisitesTest, WrongLocaleNamesBothLocales) {
  game_.AddExecutable({3, 3, 5, 12340});
  definitions_.Define("LocCodeList", "enGB/frFR/deDE//esES");
  product_.Define("ProductLocaleCode", "enGB");
  messages_.Define("Pretty_%s", "name of %s");
  messages_.Define("InstallationIsLocale%sButPatchIsForLocale%s", "Game is %s, patch is for %s.");
  // The page data has not found a mismatch: none is reported.
  EXPECT_EQ(Check().GetLevel(), StatusOk);

  // The check acts on this condition and does not look for a mismatch itself. The search without
  // any archive has to come first: a failed search is not cached, so enUS can still be found
  // afterwards, whereas a found locale would stay for the rest of the process.
  conditions_.Set("RynWrongLocale", true);
  ExpectRefusal(Check(), "<NoLanguagesInstalled> <ContactTechSupport>");
  game_.AddFile("Data/enUS/locale-enUS.VDA");
  // The list ends at its first empty field.
  ExpectRefusal(Check(), "Game is name of enUS, patch is for name of enGB/name of frFR/name of deDE.");
}

// A product names its own program and the registry value its installs record the folder in; without
// them the installer's own names hold.
TEST_F(PatchPrerequisitesTest, TheProductTablesNameTheProgramAndWhereTheFolderIsRecorded) {
  EXPECT_EQ(GetGameExecutableName(product_), DefaultGameExecutableName);
  // An empty name is treated like a missing one, so the default still applies.
  product_.Define("GameExecutableName", "");
  EXPECT_EQ(GetGameExecutableName(product_), DefaultGameExecutableName);
  product_.Define("GameExecutableName", "AshfallKeep.exe");
  EXPECT_EQ(GetGameExecutableName(product_), "AshfallKeep.exe");

  // Key and value name share one text, divided at the backslash: the folder is stored in the value
  // InstallPath below the key Ashfall Keep.
  product_.Define("BaseInstallRegistryKey", "Ashfall Keep\\InstallPath");
  ASSERT_TRUE(RecordGameInstallPath(product_, "C:\\Games\\Keep\\"));
  std::string recorded;
  ASSERT_TRUE(ReadProductRegistryString("Ashfall Keep", "InstallPath", ProductRegistryLocalMachineOnly, &recorded));
  EXPECT_EQ(recorded, "C:\\Games\\Keep\\");
  EXPECT_FALSE(ReadProductRegistryString("Ashfall Keep", "InstallPath", ProductRegistryCurrentUserOnly, &recorded));
  // The installer's own key stays untouched: the next run reads the product's value.
  EXPECT_FALSE(ReadProductRegistryString("Dunmarrowhollow", "InstallPath", 0, &recorded));
  EXPECT_FALSE(ReadProductRegistryString("Dunmarrowhollow", "GamePath", 0, &recorded));
  // A key without a value name names nothing to write.
  product_.Define("BaseInstallRegistryKey", "Ashfall Keep");
  EXPECT_FALSE(RecordGameInstallPath(product_, "C:\\Games\\Keep\\"));
}

}  // namespace
