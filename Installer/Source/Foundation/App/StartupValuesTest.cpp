/*
 * Checks the defaults, the folder normalisation and the storing setters of the start-up values,
 * which are process-wide and keep what one test sets for the next.
 */
#include "Installer/Source/Foundation/App/StartupValues.h"

#include <gtest/gtest.h>

namespace {

using namespace Kestrune::Installer;

// Holds only while no setter has run in this process, so it has to come before the tests below.
TEST(StartupValuesTest, EmptyUntilStartUpSetsThem) {
  EXPECT_STREQ(GetBootstrapFolder(), "");
  EXPECT_STREQ(GetBootstrapExe(), "");
  EXPECT_STREQ(GetBootstrapPath(), "");
  EXPECT_STREQ(GetStartupInstallPath(), "");
  EXPECT_FALSE(IsAutostartInstall());
  EXPECT_FALSE(WasDefenderProtectionUpdated());
  EXPECT_STREQ(GetBootstrapMarker(), "Kestrune Installer Bootstrap - ");
}

TEST(StartupValuesTest, FoldersKeepTheirInvariants) {
  struct FolderCase {
    const char* given;
    const char* folder;         // GetBootstrapFolder
    const char* bootstrapPath;  // GetBootstrapPath
  };
  // Each text goes through both setters: "D:/Setup" keeps its slash style as the folder, but gets
  // backslashes as the path.
  const FolderCase cases[] = {
      {"C:\\Games\\Ryn", "C:\\Games\\Ryn\\", "C:\\Games\\Ryn\\"},
      {"/opt/ryn/", "/opt/ryn/", "\\opt\\ryn\\"},
      {"D:/Setup", "D:/Setup/", "D:\\Setup\\"},
      {"E:\\", "E:\\", "E:\\"},
  };
  for (const FolderCase& testCase : cases) {
    SCOPED_TRACE(testCase.given);
    SetBootstrapFolder(testCase.given);
    SetBootstrapPath(testCase.given);
    EXPECT_STREQ(GetBootstrapFolder(), testCase.folder);
    EXPECT_STREQ(GetBootstrapPath(), testCase.bootstrapPath);
  }
}

TEST(StartupValuesTest, SettersStoreWhatStartUpFound) {
  SetBootstrapExe("C:\\Setup\\Installer.exe");
  SetStartupInstallPath("C:\\Program Files\\Ryn");
  SetAutostartInstall(true);
  SetDefenderProtectionUpdated(true);
  EXPECT_STREQ(GetBootstrapExe(), "C:\\Setup\\Installer.exe");
  EXPECT_STREQ(GetStartupInstallPath(), "C:\\Program Files\\Ryn");
  EXPECT_TRUE(IsAutostartInstall());
  EXPECT_TRUE(WasDefenderProtectionUpdated());
  // A path is still stored from above, so the empty result shows that null replaces it.
  SetStartupInstallPath(nullptr);
  EXPECT_STREQ(GetStartupInstallPath(), "");
}

}  // namespace
