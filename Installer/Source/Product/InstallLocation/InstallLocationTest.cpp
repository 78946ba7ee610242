#include "Installer/Source/Product/InstallLocation/InstallLocation.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "Installer/Source/Foundation/ProductRegistry/ProductRegistry.h"
#include "Installer/Source/Foundation/Symbols/SymbolTable.h"
#include "Source/System/Drives/Drives.h"
#include "Source/System/OperatingSystem/OperatingSystem.h"
#include "Tests/Support/FileContents.h"
#include "Tests/Support/TemporaryFolder.h"

using namespace Kestrune::Installer;
using Kestrune::Testing::SandboxPrefix;
using Kestrune::Testing::WriteFileText;

namespace {

class InstallLocationTest : public ::testing::Test {
 protected:
  // A file below the game folder C:\Game\ of the sandbox.
  void GameFile(const std::string& relative, const std::string& text = "x") {
    const std::string path = sandbox_.DriveC("Game/" + relative);
    // A name such as KVF/Config.kvf needs its folder to exist before the file can be opened for
    // writing.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    WriteFileText(path, text);
  }

  // GoogleTest builds a new fixture object for each test, so no two tests share one sandbox
  // object.
  SandboxPrefix sandbox_;
};

TEST(SplitRegistryPath, SplitsAtTheLastSeparator) {
  struct Case {
    const char* text;
    const char* key;
    const char* value;
  };
  // Either slash separates and the last one wins: "Game/Sub\Path" gives "Game/Sub" and "Path". A
  // separator that would leave one side empty, as in "Game\" or "\Game", does not split: the whole
  // text is the key and the value is empty.
  const std::vector<Case> cases = {
      {"Game\\InstallPath", "Game", "InstallPath"},
      {"Game/Sub\\Path", "Game/Sub", "Path"},
      {"Game\\Sub/Path", "Game\\Sub", "Path"},
      {"Game", "Game", ""},
      {"Game\\", "Game\\", ""},
      {"\\Game", "\\Game", ""},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    const auto [key, value] = SplitRegistryPath(c.text);
    EXPECT_EQ(key, c.key) << c.text;
    EXPECT_EQ(value, c.value) << c.text;
  }
}

TEST(PathStartsWithFolder, ComparesIgnoringCaseUpToTheFolderBackslash) {
  struct Case {
    const char* path;
    const char* folder;
    bool strictlyLonger;
    bool inside;
  };
  // "C:\Windows" is compared as the 11 characters "C:\Windows\", so a path without that closing
  // backslash is outside. With strictlyLonger the path needs at least a 12th character. An empty
  // folder contains nothing.
  const std::vector<Case> cases = {
      {"c:\\windows\\system32\\x.dll", "C:\\Windows", false, true},
      {"C:\\WINDOWS\\x", "c:\\windows\\", false, true},
      {"C:\\Windows\\", "C:\\Windows", false, true},
      {"C:\\Windows\\", "C:\\Windows", true, false},  // the folder itself is not strictly inside
      {"C:\\Windows\\a", "C:\\Windows", true, true},
      {"C:\\WindowsGames\\x", "C:\\Windows", false, false},  // the backslash belongs to the prefix
      {"C:\\Windows", "C:\\Windows", false, false},
      {"C:\\x", "", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PathStartsWithFolder(c.path, c.folder, c.strictlyLonger), c.inside) << c.path << " in " << c.folder;
  }
}

TEST_F(InstallLocationTest, WindowsFolderAndRemovableMedia) {
  EXPECT_TRUE(IsUnderWindowsDirectory(Kestrune::OperatingSystem::GetOperatingSystem(), "c:\\WINDOWS\\Game\\"));
  EXPECT_FALSE(IsUnderWindowsDirectory(Kestrune::OperatingSystem::GetOperatingSystem(), "C:\\WindowsGame\\"));
  GameFile("Data/common.vda");
  EXPECT_FALSE(IsRemovableOrNotAFile(Kestrune::Drives::GetDrives(), "C:/Game/Data/common.vda"));
  EXPECT_TRUE(IsRemovableOrNotAFile(Kestrune::Drives::GetDrives(), "C:\\Game\\Data\\missing.vda"));
  EXPECT_TRUE(IsRemovableOrNotAFile(Kestrune::Drives::GetDrives(), "C:\\Game\\Data\\"));  // a folder is not a file
}

TEST_F(InstallLocationTest, InstallLocationAppendsTheProductFolder) {
  InstallerProductData product;
  // With nothing defined the base falls back to Program Files, and no product folder is added.
  EXPECT_EQ(GetInstallLocation(product), "C:\\Program Files\\");
  // The forward slash must come back as a backslash, and the result must gain a closing one.
  product.Define("AppendToInstallLocation", "Kestrune Entertainment/Dunmarrow");
  EXPECT_EQ(GetInstallLocation(product), "C:\\Program Files\\Kestrune Entertainment\\Dunmarrow\\");
  product.Define("Win32_BaseInstallLocation", "D:\\Games\\");
  EXPECT_EQ(GetBaseInstallLocation(product), "D:\\Games\\");
  EXPECT_EQ(GetInstallLocation(product), "D:\\Games\\Kestrune Entertainment\\Dunmarrow\\");
}

TEST_F(InstallLocationTest, RegistryPathsNameOnlyWhatExists) {
  GameFile("Ryn.exe");
  // Stored without a closing backslash and with a forward slash; the read below must return the
  // folder as "C:\Game\". The folder exists only because GameFile created it for Ryn.exe.
  ASSERT_TRUE(WriteProductRegistryString("Dunmarrow", "InstallPath", 4, "C:/Game", false));
  ASSERT_TRUE(WriteProductRegistryString("Dunmarrow", "GamePath", 4, "C:\\Game\\Ryn.exe", false));
  ASSERT_TRUE(WriteProductRegistryString("Dunmarrow", "OldPath", 4, "C:\\Removed\\", false));
  EXPECT_EQ(ReadPathFromRegistry("Dunmarrow\\InstallPath", 4), "C:\\Game\\");
  EXPECT_EQ(ReadPathFromRegistry("Dunmarrow/GamePath", 4), "C:\\Game\\Ryn.exe");
  EXPECT_EQ(ReadPathFromRegistry("Dunmarrow\\OldPath", 4), "");
  EXPECT_EQ(ReadPathFromRegistry("Dunmarrow\\Missing", 4), "");
  EXPECT_EQ(ReadPathFromRegistry("Dunmarrow\\InstallPath", 1), "");  // only the current user's hive
}

TEST_F(InstallLocationTest, ExistingInstallLocale) {
  // The first RunOnce file examined names no locale: the second is not read, the Config pass decides.
  GameFile("KVF/RunOnce1.kvf", "SET gxWindow \"1\"\n");
  // Its archive is installed below, so reading this file by mistake would give deDE instead of
  // frFR and fail the check.
  GameFile("KVF/RunOnce2.kvf", "SET locale \"deDE\"\n");
  GameFile("KVF/Config.kvf", "SET realm \"x\"\nSET locale \"frFR\"\n");
  GameFile("Data/frFR/locale-frFR.VDA");
  GameFile("Data/deDE/locale-deDE.VDA");
  EXPECT_EQ(FindConfiguredLocale("C:\\Game\\"), "frFR");

  // A configured locale whose archive is missing does not count.
  GameFile("KVF/Config.kvf", "SET locale \"esES\"\n");
  EXPECT_EQ(FindConfiguredLocale("C:\\Game\\"), "");
  // The fallback order then takes the first installed locale archive, and the answer is kept.
  EXPECT_EQ(GetExistingInstallLocale("C:\\Game\\"), "deDE");
  GameFile("Data/enUS/locale-enUS.VDA");
  EXPECT_EQ(GetExistingInstallLocale("C:\\Game\\"), "deDE");
}

TEST_F(InstallLocationTest, DiskSpaceShortageNamesTheMissingBytes) {
  EXPECT_EQ(CheckDiskSpace("C:\\Game\\not\\there\\", "Dunmarrow", "{DiskIsTooFullFor%s}", 1).GetLevel(), StatusOk);
  // No volume has 2^64 - 1 free bytes, so this request fails on any machine.
  const InstallerStatus full = CheckDiskSpace("C:\\Game\\", "Dunmarrow", "{DiskIsTooFullFor%s}", ~0ull);
  EXPECT_EQ(full.GetLevel(), StatusError);
  EXPECT_EQ(full.GetCode(), StatusCodeDiskFull);
  // The detail is the missing byte count: all but the free bytes.
  const std::string missing(full.GetDetail().text);
  // An empty text would pass the digit check below and then make std::stoull throw.
  ASSERT_FALSE(missing.empty());
  EXPECT_EQ(missing.find_first_not_of("0123456789"), std::string::npos);
  // Holds as long as the volume has at least one free byte, since the free bytes are taken off the
  // request.
  EXPECT_LT(std::stoull(missing), ~0ull);
}

}  // namespace
