/*
 * Tests blueprints and their builders on three levels. A counting locator checks ownership and
 * copying, text descriptions check which locators the builders produce and in what order, and a
 * small installed game laid out in a sandbox checks that those locators find real files. The other
 * game has a fixture that makes build folders, since its blueprints depend on what is on the disk.
 * The last test uses the process-wide registry, whose state outlasts the test.
 */
#include "Installer/Source/Product/Blueprints/Blueprints.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Installer/Source/Foundation/ProductRegistry/ProductRegistry.h"
#include "Installer/Source/Product/ExecutableVersion/Test/PeImageTestBuilder.h"
#include "Source/Packages/vardo/Test/TestArchiveWriter.h"
#include "Source/System/File/File.h"
#include "Tests/Support/FileContents.h"
#include "Tests/Support/TemporaryFolder.h"

using namespace Kestrune::Installer;
using namespace Kestrune::Installer::Version;
using Kestrune::Testing::SandboxPrefix;
using Kestrune::Testing::WriteFileBytes;
using Kestrune::Testing::WriteFileText;

namespace {

// A locator that counts its live copies.
class CountedLocator final : public ComponentLocator {
 public:
  // The counter belongs to the test and must outlive every copy of the locator, since the
  // destructor writes to it.
  CountedLocator(ComponentFileKind kind, int* live) : ComponentLocator(kind), live_(live) { ++*live_; }
  // Needed for the count to balance: a generated copy constructor would copy the pointer without
  // counting, while the destructor would still subtract one for the copy.
  CountedLocator(const CountedLocator& other) : ComponentLocator(other), live_(other.live_) { ++*live_; }
  ~CountedLocator() override { --*live_; }
  std::unique_ptr<ComponentLocator> Clone() const override { return std::make_unique<CountedLocator>(*this); }

 private:
  int* live_;
};

// "code/code: kind relative-path, ..." for one blueprint of registry locators.
std::string Describe(const ComponentBlueprint& blueprint) {
  std::string text = blueprint.Program().ToString() + "/" + blueprint.Component().ToString() + ":";
  for (const auto& locator : blueprint.Locators()) {
    // The pointer form of the cast gives null for another type of locator, which then shows as "?"
    // instead of ending the test.
    const auto* registry = dynamic_cast<const RegistryPathLocator*>(locator.get());
    text += " " + std::to_string(static_cast<int>(locator->Kind())) + " " + (registry ? registry->RelativePath() : "?");
  }
  return text;
}

std::vector<std::string> DescribeAll(const ComponentBlueprints& blueprints) {
  std::vector<std::string> texts;
  for (const auto& blueprint : blueprints) texts.push_back(Describe(*blueprint));
  return texts;
}

TEST(ComponentBlueprintTest, KeepsOnlyActiveLocatorsAndOwnsThem) {
  int live = 0;
  {
    ComponentBlueprint blueprint(FourCharCode::FromString("Ryn"), FourCharCode::FromString("Game"),
                                 std::make_unique<CountedLocator>(ComponentFileKind::ExecutableResource, &live),
                                 std::make_unique<CountedLocator>(ComponentFileKind::NoFile, &live),
                                 std::make_unique<CountedLocator>(ComponentFileKind::ExecutableVersion, &live));
    // The assertion guards the index below: if fewer locators were kept, Locators()[1] would read
    // past the end.
    ASSERT_EQ(blueprint.Locators().size(), 2u);
    EXPECT_EQ(blueprint.Locators()[1]->Kind(), ComponentFileKind::ExecutableVersion);
    EXPECT_EQ(live, 2);  // the inactive one went at once

    // Live count from here: the front locator raises it from 2 to 3, while the inactive one in the
    // next call is counted up and down again within that statement.
    EXPECT_TRUE(blueprint.AddAtFront(std::make_unique<CountedLocator>(ComponentFileKind::MachO, &live)));
    EXPECT_FALSE(blueprint.AddAtBack(std::make_unique<CountedLocator>(ComponentFileKind::NoFile, &live)));
    EXPECT_FALSE(blueprint.AddAtBack(nullptr));
    EXPECT_EQ(blueprint.Locators().front()->Kind(), ComponentFileKind::MachO);

    // Cloning three locators takes the count from 3 to 6; the different addresses show that the
    // copy shares none of them.
    ComponentBlueprint copy(blueprint);
    EXPECT_EQ(live, 6);
    EXPECT_NE(copy.Locators()[0].get(), blueprint.Locators()[0].get());
    // The temporary blueprint brings the count to 7 and its clone to 8; the temporary dies at the
    // end of the statement, which leaves 7. The codes are replaced, but the three locators already
    // held stay in front of the new one.
    copy.AssignFrom(ComponentBlueprint(FourCharCode::FromString("Tool"), FourCharCode::FromString("Win"),
                                       std::make_unique<CountedLocator>(ComponentFileKind::Archive, &live)));
    EXPECT_EQ(copy.Program().ToString(), "Tool");
    ASSERT_EQ(copy.Locators().size(), 4u);
    EXPECT_EQ(copy.Locators()[3]->Kind(), ComponentFileKind::Archive);
    EXPECT_EQ(live, 7);
  }
  // Leaving the block destroys 3 locators in the original and 4 in the copy, so a leak or a double
  // release would show here.
  EXPECT_EQ(live, 0);
}

TEST(BlueprintBuilderTest, TheGamesBlueprints) {
  ComponentBlueprints blueprints;
  BuildGameBlueprints(&blueprints);
  const std::vector<std::string> texts = DescribeAll(blueprints);
  ASSERT_EQ(texts.size(), 35u);
  // Each program code fills 11 places: "Ryn" 0 to 10, "RynT" 11 to 21 and "RynB" 22 to 32. The two
  // shared blueprints follow at 33 and 34.
  EXPECT_EQ(texts[0], "Ryn/Game: 2 Ryn.exe 3 Ryn.exe");
  EXPECT_EQ(texts[1], "Ryn/enUS: 6 Data/enUS/patch-enUS-2.VDA 6 Data/enUS/patch-enUS.VDA 6 Data/enUS/locale-enUS.VDA");
  EXPECT_EQ(texts[10], "Ryn/zhTW: 6 Data/zhTW/patch-zhTW-2.VDA 6 Data/zhTW/patch-zhTW.VDA 6 Data/zhTW/locale-zhTW.VDA");
  EXPECT_EQ(texts[11], "RynT/Game: 2 Ryn.exe 3 Ryn.exe");
  EXPECT_EQ(texts[22], "RynB/Game: 2 Ryn.exe 3 Ryn.exe");
  EXPECT_EQ(texts[33], "Tool/Win: 6 Data/tools.VDA 2 Launcher.exe");
  EXPECT_EQ(texts[34], "Vdrk/Win: 7 Vendrake.dll");
  for (const auto& blueprint : blueprints) {
    for (const auto& locator : blueprint->Locators()) {
      // The reference form of the cast throws for any other locator type, so this line also checks
      // that the builder makes nothing but registry locators.
      const auto& registry = dynamic_cast<const RegistryPathLocator&>(*locator);
      // Root 1 is the current user and the fallback root 2 the local machine, the pair the builder
      // asks for.
      EXPECT_EQ(registry.Value().root, 1);
      EXPECT_EQ(registry.Value().key, "Dunmarrowhollow");
      EXPECT_EQ(registry.Value().valueName, "InstallPath");
      EXPECT_EQ(registry.FallbackRoot(), 2);
    }
  }
}

// The registry names the install folder; the blueprints' locators find and read the game's files there.
TEST(BlueprintBuilderTest, TheGamesBlueprintsFindAnInstalledGame) {
  SandboxPrefix sandbox;
  // Written for the local machine only, while these blueprints ask the current user first, so
  // finding the game depends on the fallback root.
  ASSERT_TRUE(WriteProductRegistryString("Dunmarrowhollow", "InstallPath", ProductRegistryLocalMachineOnly,
                                         "C:\\Games\\Ryn", false));
  ASSERT_TRUE(Kestrune::File::CreateDirectory(sandbox.DriveC("Games/Ryn/Data/deDE").c_str(), true, false));
  // The major version 3 is not 0, so the record is for "Ryn" and not "RynT"; the fourth part,
  // 12340, becomes the version text.
  const auto& version = Version::Testing::BuildVersionInfoBlock({3, 3, 5, 12340});
  // Type 16 is the Windows version resource. It is the one resource in this image, so the search
  // for a component description comes up empty.
  WriteFileBytes(sandbox.DriveC("Games/Ryn/Ryn.exe"),
                 Version::Testing::BuildPeImage({{PeResourceId::Number(16), PeResourceId::Number(1), 0, version}}));
  // The version differs by one from that of the executable, so the expected text also proves which
  // file answered.
  const std::string locale = "<component><product>Ryn</product><name>deDE</name><version>12341</version></component>";
  WriteFileBytes(
      sandbox.DriveC("Games/Ryn/Data/deDE/locale-deDE.VDA"),
      System_Vardo::Testing::BuildTestArchive({System_Vardo::Testing::MakeFile("KestruneComponent.xml", locale)}, {}));

  ComponentBlueprints blueprints;
  BuildGameBlueprints(&blueprints);
  // Searches as a user of blueprints would: it tries the locators in order and stops at the first
  // that succeeds. The result is an empty string when none does.
  const auto locate = [&](std::size_t blueprint) {
    std::string found;
    for (const auto& locator : blueprints[blueprint]->Locators()) {
      std::vector<ComponentRecord> records;
      if (!locator->Locate(&records)) continue;
      for (const ComponentRecord& r : records)
        found += r.Program().ToString() + "/" + r.Component().ToString() + "@" + r.Location() + "=" + r.VersionText();
      break;
    }
    return found;
  };
  // The resource locator finds no description in Ryn.exe; the version locator reads its build.
  EXPECT_EQ(locate(0), "Ryn/Game@C:\\Games\\Ryn\\Ryn.exe=12340");
  EXPECT_EQ(blueprints[6]->Component().ToString(), "deDE");
  // The two patch archives are missing; the locale archive answers.
  EXPECT_EQ(locate(6), "Ryn/deDE@C:\\Games\\Ryn\\Data\\deDE\\locale-deDE.VDA=12341");
  // No enUS folder was created, so all three archive locators of this blueprint fail and the
  // search finds nothing.
  EXPECT_EQ(locate(1), "");
}

// GoogleTest makes a new fixture object for each test, so sandbox_ is set up before SetUp writes
// the registry value, and build folders of one test do not reach the next.
class OtherGameBlueprintTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(WriteProductRegistryString("Quorvane II Retail", "InstallPath", ProductRegistryLocalMachineOnly,
                                           "C:\\Quorvane II", false));
  }
  // A failed assertion here ends just this helper and not the test that called it, but the test is
  // still marked as failed.
  void MakeBuild(const std::string& folder, bool withExecutable) {
    const std::string path = sandbox_.DriveC("Quorvane II/" + folder);
    ASSERT_TRUE(Kestrune::File::CreateDirectory(path.c_str(), true, false));
    // The content does not matter: the search for builds asks whether the file exists and does not
    // read it.
    if (withExecutable) WriteFileText(path + "/QV2.exe", "x");
  }
  // Runs the builder afresh, so a call sees the folders made up to that moment.
  std::vector<std::string> Build(int productIndex) {
    ComponentBlueprints blueprints;
    BuildOtherGameBlueprints(productIndex, &blueprints);
    return DescribeAll(blueprints);
  }

  SandboxPrefix sandbox_;
};

// All four folders are turned down, so the build name stays empty. The campaign paths then carry
// no archive and '#' in front, and the "Win" and locale blueprints of both codes are absent.
TEST_F(OtherGameBlueprintTest, WithoutABuildOnlyTheCampaignsAndSharedParts) {
  MakeBuild("Versions/Base0", true);    // number 0 does not count
  MakeBuild("Versions/Base12", false);  // no executable
  MakeBuild("Versions/Base12x", true);  // not a number
  MakeBuild("Versions/Base", true);     // no number
  const std::vector<std::string> expected = {
      "Q2/1Plr: 6 Campaigns/Emberfall.QV2Campaign/Base.QV2Data 6 Campaigns/Tidewrack.QV2Campaign/Base.QV2Data "
      "6 Campaigns/Hollowmere.QV2Campaign/Base.QV2Data 6 Campaigns/Core.QV2Campaign/Base.QV2Data",
      "Q2B/1Plr: 6 Campaigns/Emberfall.QV2Campaign/Base.QV2Data 6 Campaigns/Tidewrack.QV2Campaign/Base.QV2Data "
      "6 Campaigns/Hollowmere.QV2Campaign/Base.QV2Data 6 Campaigns/Core.QV2Campaign/Base.QV2Data",
      "Vdrk/base: 6 Vendrake/Vendrake-patch.VDA 6 Vendrake/Vendrake.VDA",
      "Vdrk/Win: 7 Support/Vendrake.dll",
      "Tool/Win: 6 Support/tools.VDA 2 Quorvane II.exe",
  };
  EXPECT_EQ(Build(OtherGameProduct), expected);
}

// Base17 wins as a number over Base9 and in spite of its odd case. Base20 is higher but has no
// executable, and Base30 lies in the test folder, which the normal product does not search.
TEST_F(OtherGameBlueprintTest, TheNewestBuildWithItsExecutableDecides) {
  MakeBuild("Versions/Base9", true);
  MakeBuild("Versions/bASE17", true);
  MakeBuild("Versions/Base20", false);
  MakeBuild("Test/Versions/Base30", true);
  const std::vector<std::string> texts = Build(OtherGameProduct);
  // Two codes with one campaign, one executable and 14 locale blueprints each, then three shared
  // ones: 35.
  ASSERT_EQ(texts.size(), 2u * (1 + 1 + 14) + 3);
  EXPECT_EQ(texts[0],
            "Q2/1Plr: 6 Versions\\Base17/patch.QV2Archive#Campaigns/Emberfall.QV2Campaign/Base.QV2Data "
            "6 Versions\\Base17/patch.QV2Archive#Campaigns/Tidewrack.QV2Campaign/Base.QV2Data "
            "6 Versions\\Base17/patch.QV2Archive#Campaigns/Hollowmere.QV2Campaign/Base.QV2Data "
            "6 Versions\\Base17/patch.QV2Archive#Campaigns/Core.QV2Campaign/Base.QV2Data");
  EXPECT_EQ(texts[1], "Q2/Win: 2 Versions\\Base17\\QV2.exe");
  EXPECT_EQ(texts[2],
            "Q2/enUS: 6 Versions\\Base17/patch-enUS.QV2Archive#Mods/Core.QV2Mod/enUS.QV2Data "
            "6 Mods/Core.QV2Mod/enUS.QV2Data");
  // The first code takes places 0 to 15, so the second one starts at 16.
  EXPECT_EQ(texts[16].substr(0, 9), "Q2B/1Plr:");

  // The test product looks in the test folders first, and for its test parts.
  const std::vector<std::string> test = Build(OtherGameTestProduct);
  EXPECT_EQ(test[1], "Q2/Win: 2 Test\\Versions\\Base30\\QV2.exe");
  // Counted from the end, where the shared blueprints stand in the order "Vdrk/base", "Vdrk/Win",
  // "Tool/Win".
  EXPECT_EQ(test[test.size() - 3],
            "Vdrk/base: 6 Test/Vendrake/Vendrake-patch.VDA 6 Vendrake/Vendrake-patch.VDA "
            "6 Vendrake/Vendrake.VDA");
  EXPECT_EQ(test[test.size() - 2], "Vdrk/Win: 7 Test/Support/Vendrake.dll 7 Support/Vendrake.dll");
}

TEST(BlueprintRegistryTest, ProgramCodesAndTheRegistry) {
  EXPECT_EQ(GetProductProgramCode(0).ToString(), "Ryn");
  EXPECT_EQ(GetProductProgramCode(1).ToString(), "Q2");
  EXPECT_EQ(GetProductProgramCode(2).ToString(), "Q2");
  EXPECT_TRUE(GetProductProgramCode(3).IsEmpty());

  // An index without a builder gives an empty registry of its own, which lets Add be tested
  // without touching the process-wide one.
  BlueprintRegistry other(7);
  EXPECT_EQ(other.Size(), 0u);
  other.Add(std::make_unique<ComponentBlueprint>(FourCharCode::FromString("Ryn"), FourCharCode::FromString("Game")));
  EXPECT_EQ(other.Size(), 1u);

  // The process-wide registry is made once, by the first valid index.
  EXPECT_EQ(GetBlueprintRegistry(-1), nullptr);
  // This has to be the first call in the process with a valid index. If another test asked earlier
  // with index 1, that registry would come back here and the checks of the product index and of
  // the blueprints below would fail.
  BlueprintRegistry* registry = GetBlueprintRegistry(0);
  ASSERT_NE(registry, nullptr);
  EXPECT_EQ(GetBlueprintRegistry(1), registry);
  EXPECT_EQ(registry->ProductIndex(), 0);
  const std::vector<ComponentBlueprint> blueprints = registry->Blueprints();
  ASSERT_EQ(blueprints.size(), 35u);
  EXPECT_EQ(Describe(blueprints.front()), "Ryn/Game: 2 Ryn.exe 3 Ryn.exe");
  EXPECT_EQ(Describe(blueprints.back()), "Vdrk/Win: 7 Vendrake.dll");
}

}  // namespace
