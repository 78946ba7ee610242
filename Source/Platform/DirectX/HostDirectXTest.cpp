/*
 * Drives the shared DirectX instance against a sandbox prefix, whose settings file each test
 * rewrites between calls. One test checks how version texts are read, the other how licence and
 * setup settings turn into results and log lines. Since the instance outlives a single test, the
 * checks rely on settings being read at each call.
 */
#include "Source/Platform/DirectX/internal/HostDirectX.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "Tests/Support/FileContents.h"
#include "Tests/Support/StandInTest.h"
#include "Tests/Support/TemporaryFolder.h"

namespace {

using Kestrune::DirectX::DirectXVersion;
using Kestrune::DirectX::GetDirectX;
using Kestrune::DirectX::SetupResult;
using Kestrune::Testing::PrefixFileText;
using Kestrune::Testing::SandboxPrefix;
using Kestrune::Testing::WriteFileText;

// The closing backslash is kept in the log, which is why the expected lines show one right before
// the tab.
constexpr char Folder[] = "D:\\DirectX\\";

class HostDirectXTest : public ::testing::Test {
 protected:
  void Settings(const std::string& lines) { WriteFileText(sandbox_.Prefix() + "/machine.ini", lines); }
  std::string Log() { return PrefixFileText(sandbox_, "system-changes.log"); }

  // The test framework builds a new fixture for each test, so settings and log lines do not carry
  // over from one to the next.
  SandboxPrefix sandbox_;
};

TEST_F(HostDirectXTest, InstalledVersionFollowsTheSettings) {
  struct Case {
    const char* settings;
    bool known;
    DirectXVersion version;
  };
  // The three refused texts fail in different ways: a dot where the comma belongs, no revision at
  // all, and text after a complete pair.
  const std::vector<Case> cases = {
      {"", true, {0x40009, 0x904}},
      {"directx_version = 40008,0\n", true, {0x40008, 0}},
      {"directx_version = FFFFFFFF,1\n", true, {0xFFFFFFFF, 1}},
      {"directx_version = 9.0c\n", false, {}},
      {"directx_version = 40009\n", false, {}},
      {"directx_version = 40009,904 and more\n", false, {}},
  };
  for (const Case& c : cases) {
    Settings(c.settings);
    // No case expects 7,7, so a call that reports success without filling in the version is
    // noticed.
    DirectXVersion installed{7, 7};
    EXPECT_EQ(GetDirectX().GetInstalledVersion(Folder, &installed), c.known) << c.settings;
    if (c.known) {
      EXPECT_EQ(installed.version, c.version.version) << c.settings;
      EXPECT_EQ(installed.revision, c.version.revision) << c.settings;
    }
  }
}

TEST_F(HostDirectXTest, SetupRunsAreRecordedWithTheirResult) {
  // No settings file has been written yet, so this pair checks the defaults: licence accepted,
  // setup installed.
  EXPECT_TRUE(GetDirectX().ShowLicence(Folder));
  EXPECT_EQ(GetDirectX().RunSetup(Folder), SetupResult::Installed);
  Settings("directx_licence = declined\ndirectx_setup = restart\n");
  EXPECT_FALSE(GetDirectX().ShowLicence(Folder));
  EXPECT_EQ(GetDirectX().RunSetup(Folder), SetupResult::InstalledRestartNeeded);
  Settings("directx_setup = failed\n");
  EXPECT_EQ(GetDirectX().RunSetup(Folder), SetupResult::Failed);
  EXPECT_EQ(GetDirectX().RunSetup(""), SetupResult::Failed);  // not run: no line
  // Four setups ran but three lines are expected, because the empty folder is turned away before
  // the log is touched.
  EXPECT_EQ(Log(),
            "directx-setup\tD:\\DirectX\\\tinstalled\n"
            "directx-setup\tD:\\DirectX\\\trestart\n"
            "directx-setup\tD:\\DirectX\\\tfailed\n");
}

}  // namespace
