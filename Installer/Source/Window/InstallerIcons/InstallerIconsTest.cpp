// The icons from an installer data sandbox's "Installer.ico", made by ImageMagick.
#include "Installer/Source/Window/InstallerIcons/InstallerIcons.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "Installer/Source/Engine/InstallerData/Test/InstallerDataTestSupport.h"
#include "Installer/Source/Window/ResourceCache/ResourceCache.h"
#include "Tests/Support/ChildPrograms.h"
#include "Tests/Support/FileContents.h"
#include "Tests/Support/RequiredTools.h"

using namespace Kestrune::Installer;

namespace {

// Registered during static initialisation, so it is in place before the tests run; the test
// framework takes ownership of the object.
const auto* const temporaryFolderEnvironment =
    ::testing::AddGlobalTestEnvironment(new Kestrune::Installer::Testing::TemporaryFolderEnvironment);

class InstallerIconsTest : public Kestrune::Installer::Testing::LocalInstallerDataSandbox {
 protected:
  void SetUp() override {
    KESTRUNE_REQUIRE_TOOLS("convert-im6.q16");
    SetIconData(&data_);
  }
  // The icon state is static and outlives each test, so it is dropped here, before the base class
  // destroys the data it points to.
  ~InstallerIconsTest() override {
    ReleaseInstallerIcons();
    ReleaseFileDataCache();
  }
  // The file holds 48, 32 and 16 pixel images, so both requested sides have an exact match and the
  // widths can be tested for equality.
  void MakeIcon() {
    Kestrune::Testing::RunCommand("convert-im6.q16 -size 64x64 xc:orange -define icon:auto-resize=48,32,16 '" +
                                  Temporary("Installer.ico") + "'");
  }
};

TEST_F(InstallerIconsTest, ComeFromTheDataOnceItHasThem) {
  // With the file already there, the first empty result can only come from the null data pointer.
  MakeIcon();
  SetIconData(nullptr);
  EXPECT_TRUE(GetInstallerIcons().large.IsEmpty()) << "no icon data yet";
  SetIconData(&data_);
  std::filesystem::remove(Temporary("Installer.ico"));
  EXPECT_TRUE(GetInstallerIcons().large.IsEmpty()) << "no icon in the data yet";
  EXPECT_TRUE(GetInstallerIcons().small.IsEmpty());
  MakeIcon();
  const InstallerIcons& icons = GetInstallerIcons();
  ASSERT_EQ(icons.large.Width(), LargeIconSide);
  ASSERT_EQ(icons.small.Width(), SmallIconSide);
  // Orange is FFA500 in red, green and blue; the leading FF is full opacity.
  EXPECT_EQ(icons.large.Pixel(10, 10), 0xFFFFA500u);
  EXPECT_EQ(icons.small.Pixel(5, 5), 0xFFFFA500u);
}

TEST_F(InstallerIconsTest, ADamagedIconGivesNone) {
  MakeIcon();
  std::vector<std::uint8_t> bytes = Kestrune::Testing::ReadFileBytes(Temporary("Installer.ico"));
  // Keeping only the first third leaves a file that can be found but whose image data is cut
  // short.
  bytes.resize(bytes.size() / 3);
  Kestrune::Testing::WriteFileBytes(Temporary("Installer.ico"), bytes);
  EXPECT_TRUE(GetInstallerIcons().large.IsEmpty());
}

}  // namespace
