/*
 * Tests the machine's facts by writing machine.ini into a sandbox prefix and then asking the host
 * implementation. The tests can change the file between two questions within one process because
 * nothing is cached. They cover the version with its defaults and refusals, the administrator
 * setting against the effective user, the special folders with and without creation, and user
 * names that cannot serve as a folder name.
 */
#include "Source/Platform/OperatingSystem/internal/HostOperatingSystem.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "Tests/Support/FileContents.h"
#include "Tests/Support/TemporaryFolder.h"

namespace {

using Kestrune::OperatingSystem::GetOperatingSystem;
using Kestrune::OperatingSystem::SpecialFolder;
using Kestrune::OperatingSystem::SystemFamily;
using Kestrune::OperatingSystem::SystemVersion;
using Kestrune::Platform::HostOperatingSystem;
using Kestrune::Testing::SandboxPrefix;
using Kestrune::Testing::WriteFileText;

// GoogleTest builds a new fixture object for each test, so each one starts with its own
// SandboxPrefix.
class HostOperatingSystemTest : public ::testing::Test {
 protected:
  // The tests count on each call replacing the whole file, so that no fact of an earlier case
  // carries over into the next.
  void Settings(const std::string& text) { WriteFileText(sandbox_.Prefix() + "/machine.ini", text); }

  SandboxPrefix sandbox_;
};

TEST_F(HostOperatingSystemTest, VersionFactsComeFromTheSettingsWithDefaults) {
  struct Case {
    std::string settings;
    bool read;
    SystemVersion version;
  };
  // Traced through the parser: "service_pack = 2.1" alone turns the default 1.0 into 2.1 and
  // leaves 6.1.7601 as it is. "windows_version = 6" is refused because its minor number is
  // required, whereas "service_pack = 3" may omit it and gets 0.
  const std::vector<Case> cases = {
      {"", true, {6, 1, 7601, 1, 0, SystemFamily::WindowsNT}},
      {"windows_version = 5.1\nservice_pack = 3\nwindows_build = 2600\n",
       true,
       {5, 1, 2600, 3, 0, SystemFamily::WindowsNT}},
      {"service_pack = 2.1\n", true, {6, 1, 7601, 2, 1, SystemFamily::WindowsNT}},
      {"windows_version = 4.10\nwindows_family = 9X\n", true, {4, 10, 7601, 1, 0, SystemFamily::Windows9x}},
      {"windows_version = 6\n", false, {}},
      {"windows_version = six.one\n", false, {}},
      {"windows_build = -1\n", false, {}},
      {"windows_family = mac\n", false, {}},
  };
  for (const Case& c : cases) {
    Settings(c.settings);
    // No expected version contains a 9, so a field that GetVersion did not write shows up in the
    // comparisons below.
    SystemVersion version{9, 9, 9, 9, 9, SystemFamily::Unknown};
    ASSERT_EQ(GetOperatingSystem().GetVersion(&version), c.read) << c.settings;
    if (!c.read) {
      EXPECT_EQ(version.major, 9) << "left untouched";
      continue;
    }
    EXPECT_EQ(version.major, c.version.major) << c.settings;
    EXPECT_EQ(version.minor, c.version.minor) << c.settings;
    EXPECT_EQ(version.build, c.version.build) << c.settings;
    EXPECT_EQ(version.servicePackMajor, c.version.servicePackMajor) << c.settings;
    EXPECT_EQ(version.servicePackMinor, c.version.servicePackMinor) << c.settings;
    EXPECT_EQ(version.family, c.version.family) << c.settings;
  }
}

TEST_F(HostOperatingSystemTest, AdministratorIsRootUnlessTheSettingsSay) {
  // No setting has been written yet, so the effective user decides; comparing with geteuid lets
  // the test pass for root and for ordinary users.
  EXPECT_EQ(GetOperatingSystem().IsAdministrator(), geteuid() == 0);
  Settings("administrator = yes\n");
  EXPECT_TRUE(GetOperatingSystem().IsAdministrator());
  Settings("administrator = no\n");
  EXPECT_FALSE(GetOperatingSystem().IsAdministrator());
}

TEST_F(HostOperatingSystemTest, SpecialFoldersLieOnDriveCAndAreMadeWhenAsked) {
  // Fixes the user name, so the expected paths do not depend on who runs the tests.
  Settings("user_name = player\n");
  struct Case {
    SpecialFolder folder;
    const char* path;
    const char* host;
  };
  // The order matters: a folder must come before the folders inside it. Making "Program
  // Files/Common Files" also makes "Program Files", so with those two swapped the check that the
  // outer one does not exist yet would fail.
  const std::vector<Case> cases = {
      {SpecialFolder::Windows, "C:\\windows", "windows"},
      {SpecialFolder::ProgramFiles, "C:\\Program Files", "Program Files"},
      {SpecialFolder::CommonFiles, "C:\\Program Files\\Common Files", "Program Files/Common Files"},
      {SpecialFolder::CommonAppData, "C:\\ProgramData", "ProgramData"},
      {SpecialFolder::LocalAppData, "C:\\users\\player\\AppData\\Local", "users/player/AppData/Local"},
      {SpecialFolder::Desktop, "C:\\users\\player\\Desktop", "users/player/Desktop"},
      {SpecialFolder::CommonDesktop, "C:\\users\\Public\\Desktop", "users/Public/Desktop"},
      {SpecialFolder::Programs, "C:\\users\\player\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs",
       "users/player/AppData/Roaming/Microsoft/Windows/Start Menu/Programs"},
      {SpecialFolder::CommonPrograms, "C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs",
       "ProgramData/Microsoft/Windows/Start Menu/Programs"},
      {SpecialFolder::Documents, "C:\\users\\player\\Documents", "users/player/Documents"},
  };
  for (const Case& c : cases) {
    std::string path;
    ASSERT_TRUE(GetOperatingSystem().GetSpecialFolder(c.folder, false, &path));
    EXPECT_EQ(path, c.path);
    EXPECT_FALSE(std::filesystem::exists(sandbox_.DriveC(c.host))) << c.host;
    ASSERT_TRUE(GetOperatingSystem().GetSpecialFolder(c.folder, true, &path));
    EXPECT_TRUE(std::filesystem::is_directory(sandbox_.DriveC(c.host))) << c.host;
  }
}

TEST_F(HostOperatingSystemTest, UserNamesThatWouldLeaveTheUsersFolderAreNotTaken) {
  for (const char* name : {"../evil", "a\\b", "..", "c:x"}) {
    Settings(std::string("user_name = ") + name + "\n");
    const std::string user = HostOperatingSystem::GetUserName();
    // The replacement is the login name or "user", depending on the host, so the test only checks
    // that the refused name is gone and that no separator is left.
    EXPECT_NE(user, name);
    EXPECT_EQ(user.find_first_of("/\\:"), std::string::npos);
  }
}

}  // namespace
