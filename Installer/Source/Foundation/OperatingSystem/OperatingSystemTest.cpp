/*
 * Checks version requirements, folder lookups, drive types, the Defender switch and restart
 * operations against a simulated machine. A fixture test describes that machine in machine.ini
 * below its sandbox prefix, calls the installer function, which learns the facts through the
 * platform services, and compares the result or the files left in the prefix. Facts the settings
 * leave out take defaults, such as Windows 6.1 build 7601 with service pack 1. Several tests
 * rewrite the settings midway and expect the next call to see them, so a service that kept earlier
 * answers would break them.
 */
#include "Installer/Source/Foundation/OperatingSystem/OperatingSystem.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "Installer/Source/Foundation/Symbols/SymbolTable.h"
#include "Source/System/Drives/Drives.h"
#include "Source/System/OperatingSystem/OperatingSystem.h"
#include "Source/System/SystemChanges/SystemChanges.h"
#include "Tests/Support/FileContents.h"
#include "Tests/Support/TemporaryFolder.h"

using namespace Kestrune::Installer;

namespace {

using Kestrune::Installer::AddWinInitRename;
using Kestrune::Installer::FindOSRequirement;
using Kestrune::Installer::GetCommonFilesFolder;
using Kestrune::Installer::GetOSDisplayName;
using Kestrune::Installer::GetProgramFilesFolder;
using Kestrune::Installer::GetVirtualStorePath;
using Kestrune::Installer::GetWindowsFolder;
using Kestrune::Installer::IsOnRemovableDrive;
using Kestrune::Installer::IsRecommendedOS;
using Kestrune::Installer::IsSupportedOS;
using Kestrune::Installer::IsUserAdmin;
using Kestrune::Installer::IsVistaOrLater;
using Kestrune::Installer::IsWindows2000OrLater;
using Kestrune::Installer::IsWindowsNT;
using Kestrune::Installer::OSVersion;
using Kestrune::Installer::UpdateDefenderProtection;
using Kestrune::Testing::ReadFileText;
using Kestrune::Testing::SandboxPrefix;
using Kestrune::Testing::WriteFileText;

// Googletest builds a new fixture for each test, so settings, folders and product values from one
// test do not reach the next.
class OperatingSystemTest : public ::testing::Test {
 protected:
  // The stand-in machine's facts.
  void Machine(const std::string& settings) { WriteFileText(sandbox_.Prefix() + "/machine.ini", settings); }
  // Replaces the whole settings file, so a fact written earlier, such as the user name, falls back
  // to its default. The build is not set here, which is why the cases below that name a build
  // count on the default 7601.
  void RunningSystem(const std::string& version, const std::string& servicePack, const char* family = "nt") {
    Machine("windows_version = " + version + "\nservice_pack = " + servicePack + "\nwindows_family = " + family + "\n");
  }

  // Declared first, so the prefix is in place before the services below are fetched and goes away
  // last.
  SandboxPrefix sandbox_;
  // Starts without values. Set must replace an earlier value of the same key, as the loop over
  // supported systems sets one key again and again.
  InstallerProductData product_;
  Kestrune::OperatingSystem::OperatingSystemPlatform& system_ = Kestrune::OperatingSystem::GetOperatingSystem();
  Kestrune::SystemChanges::SystemChangesPlatform& changes_ = Kestrune::SystemChanges::GetSystemChanges();
  Kestrune::Drives::DrivesPlatform& drives_ = Kestrune::Drives::GetDrives();
};

TEST_F(OperatingSystemTest, SupportedSystemsFollowTheProductRequirement) {
  struct Case {
    const char* requirements;
    const char* version;
    const char* servicePack;
    const char* family;
    bool supported;
  };
  // On 5.1 SP1 the piece "5,1-SP2" is chosen because its major and minor match, and SP1 falls
  // short of it, although the lower piece 5.0 SP4 would have been met. With "5,1-SP2:6,0" on 6.0,
  // the chosen piece asks for service pack 0, so the SP2 of its neighbour must not carry over.
  // Empty text leaves the 99.99 requirement, which 6.1 cannot reach.
  const std::vector<Case> cases = {
      {"5,0-SP4:5,1-SP2 XP", "5.1", "1", "nt", false},
      {"5,0-SP4:5,1-SP2 XP", "5.1", "3", "nt", true},
      {"5,0-SP4:5,1-SP2 XP", "5.1", "2", "nt", true},
      {"5,0-SP4:5,1-SP2 XP", "5.0", "4", "nt", true},
      {"5,0-SP4:5,1-SP2 XP", "5.0", "3", "nt", false},
      {"5,0-SP4:5,1-SP2 XP", "6.1", "0", "nt", true},  // no piece for 6.1: the lowest one, 5.0 SP4
      {"5,0-SP4:5,1-SP2 XP", "4.0", "6", "nt", false},
      {"5,0-SP4:5,1-SP2 XP", "5.1", "3", "9x", false},  // only the NT family is ever supported
      {"6,0 Vista", "6.0", "0", "nt", true},            // a comment behind white space
      {"6,0Vista:7,0", "6.1", "1", "nt", false},        // the first piece does not read: 7.0 is required
      {"5,1-SP2:6,0", "6.0", "0", "nt", true},          // a piece's service pack is its own
      {"6,1,0,7601", "6.1", "0", "nt", true},
      {"6,1,0,7602", "6.1", "0", "nt", false},  // the build counts last
      {"6,1,0,7602", "6.1", "1", "nt", true},   // ... after the service pack
      {"", "6.1", "1", "nt", false},
  };
  for (const Case& c : cases) {
    RunningSystem(c.version, c.servicePack, c.family);
    product_.Set("WinNT_SupportedOS", c.requirements);
    EXPECT_EQ(IsSupportedOS(system_, product_), c.supported)
        << c.requirements << " on " << c.version << " SP" << c.servicePack << " " << c.family;
  }
}

// Looks at the record that FindOSRequirement fills in, where the test above sees only the yes or
// no made from it.
TEST_F(OperatingSystemTest, RequirementRecords) {
  RunningSystem("6.1", "1");
  struct Case {
    const char* requirements;
    bool found;
    OSVersion required;
  };
  // The running system is 6.1. The first text has a single piece, for 5.1, which is taken as the
  // lowest although it does not match. "6,2:5,2-SP1" has no 6.1 piece either, so 5.2 SP1 wins by
  // value and not by position.
  const std::vector<Case> cases = {
      {"5,1,2,2600-SP2,1", true, {5, 1, 2, 2600, 2, 1, 0}},
      {"5,0-SP4:6,1 Windows 7:5,1", true, {6, 1, 0, 0, 0, 0, 0}},  // the running system's own piece
      {"6,2:5,2-SP1", true, {5, 2, 0, 0, 1, 0, 0}},
      {"junk:also junk", false, {99, 99, 0, 0, 0, 0, 0}},
      {"", false, {99, 99, 0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    // A new record for each case, so that a result left unwritten cannot pass on the values of the
    // case before.
    OSVersion required;
    EXPECT_EQ(FindOSRequirement(system_, c.requirements, &required), c.found) << c.requirements;
    // Compare leaves the kind out, so the zero kind in the expected records plays no part.
    EXPECT_EQ(required.Compare(c.required), 0)
        << c.requirements << ": " << required.major << "." << required.minor << " SP" << required.servicePackMajor;
  }
}

// With "6,0" as the recommendation, 5.1 is too low, while 6.1 finds no piece of its own and is
// measured against the lowest, 6.0. The last step keeps version 6.1 and changes only the family,
// which shows that the family alone can refuse a system.
TEST_F(OperatingSystemTest, RecommendedSystems) {
  RunningSystem("5.1", "2");
  EXPECT_TRUE(IsRecommendedOS(system_, product_));  // no recommendation: any NT system
  product_.Set("WinNT_RecommendedOS", "6,0");
  EXPECT_FALSE(IsRecommendedOS(system_, product_));
  RunningSystem("6.1", "0");
  EXPECT_TRUE(IsRecommendedOS(system_, product_));
  RunningSystem("6.1", "0", "9x");
  EXPECT_FALSE(IsRecommendedOS(system_, product_));
}

// Needs no fixture, since the name is made from the record alone.
TEST(OperatingSystemNames, DisplayNames) {
  struct Case {
    OSVersion version;
    const char* name;
  };
  // The fields run major, minor, third, build, service-pack major, service-pack minor, kind.
  // Version 5.2 shares the name of 5.1, and versions without a name of their own, such as 5.3 and
  // 6.2, show their numbers.
  const std::vector<Case> cases = {
      {{5, 1, 0, 2600, 3, 0, 2}, "Windows XP Service Pack 3"},
      {{5, 2, 0, 0, 2, 1, 2}, "Windows XP Service Pack 2.1"},
      {{6, 1, 0, 7600, 0, 0, 2}, "Windows 7"},
      {{4, 0, 0, 1381, 0, 0, 2}, "Windows NT 4.0"},
      {{5, 0, 0, 0, 4, 0, 2}, "Windows 2000 Service Pack 4"},
      {{5, 3, 0, 0, 0, 0, 2}, "Windows 5.3"},
      {{6, 0, 0, 0, 0, 7, 2}, "Windows Vista"},  // a service-pack minor without a major is not shown
      {{6, 2, 0, 0, 0, 0, 2}, "Windows 6.2"},
      {{10, 0, 0, 0, 0, 0, 2}, "Windows 10.0"},
  };
  for (const Case& c : cases) EXPECT_EQ(GetOSDisplayName(c.version), c.name);
}

TEST_F(OperatingSystemTest, VersionQueryAndFamilies) {
  OSVersion version;
  // No settings have been written yet, so this reads the defaults.
  version.Query(system_);
  EXPECT_EQ(version.Compare(OSVersion{6, 1, 0, 7601, 1, 0, 2}), 0);  // the default machine
  EXPECT_TRUE(IsWindowsNT(system_));
  EXPECT_TRUE(IsWindows2000OrLater(system_));
  EXPECT_TRUE(IsVistaOrLater(system_));
  Machine("windows_version = broken\n");
  // The record still holds 6.1 from the first query, so this also shows that a failed query clears
  // old values.
  version.Query(system_);
  EXPECT_EQ(version.Compare(OSVersion{}), 0);
  // Checked separately because Compare does not look at the kind.
  EXPECT_EQ(version.kind, 0);
  RunningSystem("4.10", "0", "9x");
  EXPECT_FALSE(IsWindowsNT(system_));
  EXPECT_FALSE(IsWindows2000OrLater(system_));
  EXPECT_TRUE(IsUserAdmin(system_));  // systems before NT have no administrators
  // These settings no longer name the 9x family, so the machine is Windows NT again and the
  // administrator fact decides.
  Machine("administrator = no\n");
  EXPECT_FALSE(IsUserAdmin(system_));
  Machine("administrator = yes\n");
  EXPECT_TRUE(IsUserAdmin(system_));
}

TEST_F(OperatingSystemTest, FoldersOfTheMachine) {
  // The user name set here appears in the virtual store path expected below.
  Machine("user_name = player\n");
  EXPECT_EQ(GetWindowsFolder(system_), "C:\\windows\\");
  EXPECT_EQ(GetProgramFilesFolder(), "C:\\Program Files\\");
  // The lookup above has to make the folder, not just name it.
  EXPECT_TRUE(std::filesystem::is_directory(sandbox_.DriveC("Program Files")));
  EXPECT_EQ(GetCommonFilesFolder(), "C:\\Program Files\\Common Files\\");
  EXPECT_EQ(GetVirtualStorePath(system_, "C:\\Program Files\\Kestrune Entertainment\\Game\\save.dat"),
            "C:\\users\\player\\AppData\\Local\\VirtualStore\\Program Files\\Kestrune Entertainment\\Game\\save.dat");
  EXPECT_TRUE(std::filesystem::is_directory(sandbox_.DriveC("users/player/AppData/Local")));
  EXPECT_EQ(GetVirtualStorePath(system_, "C:\\Games\\save.dat"), "");
  Machine("windows_version = 5.1\n");
  EXPECT_EQ(GetVirtualStorePath(system_, "C:\\Program Files\\Game\\save.dat"), "");  // Windows XP has no virtual store
}

TEST_F(OperatingSystemTest, OlderSystemsFindProgramFilesOnTheFirstDriveThatHasIt) {
  RunningSystem("4.10", "0", "9x");
  // This lookup must not create the folder on C:, or the search below would stop there before
  // reaching E:.
  EXPECT_EQ(GetProgramFilesFolder(), "C:\\Program Files\\");  // none has it
  std::filesystem::create_directories(sandbox_.Join("disk-e/Program Files"));
  std::filesystem::create_directories(sandbox_.Prefix() + "/dosdevices");
  // A drive letter is an entry in dosdevices, here a link to a folder elsewhere in the sandbox.
  std::filesystem::create_directory_symlink(sandbox_.Join("disk-e"), sandbox_.Prefix() + "/dosdevices/e:");
  EXPECT_EQ(GetProgramFilesFolder(), "E:\\Program Files\\");
  // Once C: has the folder too, the earlier letter wins over E:.
  std::filesystem::create_directories(sandbox_.DriveC("Program Files"));
  EXPECT_EQ(GetProgramFilesFolder(), "C:\\Program Files\\");
}

TEST_F(OperatingSystemTest, RemovableDrives) {
  // A drive's type comes from a ".volume" file beside its entry in dosdevices.
  std::filesystem::create_directories(sandbox_.Prefix() + "/dosdevices/d:");
  std::filesystem::create_directories(sandbox_.Prefix() + "/dosdevices/f:");
  WriteFileText(sandbox_.Prefix() + "/dosdevices/d:.volume", "type = cdrom\n");
  WriteFileText(sandbox_.Prefix() + "/dosdevices/f:.volume", "type = removable\n");
  struct Case {
    const char* path;
    bool removable;
  };
  // The drive letter matches in either case. "D:relative" is refused although D: is a CD-ROM
  // drive, because no separator follows the colon.
  const std::vector<Case> cases = {
      {"D:\\Setup\\data.vda", true},   {"f:\\x", true},       {"C:\\Games", false}, {"Q:\\missing", false},
      {"\\\\server\\share\\x", false}, {"D:relative", false}, {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsOnRemovableDrive(drives_, c.path), c.removable) << c.path;
}

TEST_F(OperatingSystemTest, DefenderIsOnlyEverSwitchedOn) {
  struct Case {
    const char* state;  // null: no Defender
    bool restoring;
    bool result;
    const char* after;
  };
  // Only restoring from "off" changes the stored state. Restoring from "on" gives false because
  // there is nothing to switch back.
  const std::vector<Case> cases = {
      {nullptr, false, false, nullptr}, {nullptr, true, false, nullptr}, {"on", false, true, "on"},
      {"on", true, false, "on"},        {"off", false, false, "off"},    {"off", true, true, "on"},
  };
  for (const Case& c : cases) {
    Machine(c.state != nullptr ? std::string("defender_protection = ") + c.state + "\n" : "");
    EXPECT_EQ(UpdateDefenderProtection(changes_, c.restoring), c.result) << (c.state ? c.state : "none") << c.restoring;
    const std::string settings = ReadFileText(sandbox_.Prefix() + "/machine.ini");
    // Comparing the whole file also shows that no setting is added when there is no Defender.
    EXPECT_EQ(settings, c.after != nullptr ? std::string("defender_protection = ") + c.after + "\n" : "");
  }
}

TEST_F(OperatingSystemTest, RestartRenamesAndDeletesAreRecorded) {
  EXPECT_TRUE(AddWinInitRename(changes_, "NUL", "C:\\Temp\\old.tmp"));
  EXPECT_TRUE(AddWinInitRename(changes_, nullptr, "C:\\Temp\\other.tmp"));
  EXPECT_TRUE(AddWinInitRename(changes_, "C:\\Games\\game.exe", "C:\\Temp\\game.new"));
  // Records follow the order of the calls. A rename lists the source before the destination, the
  // reverse of the argument order, and both "NUL" and null become deletions.
  EXPECT_EQ(ReadFileText(sandbox_.Prefix() + "/system-changes.log"),
            "delete-at-restart\tC:\\Temp\\old.tmp\n"
            "delete-at-restart\tC:\\Temp\\other.tmp\n"
            "rename-at-restart\tC:\\Temp\\game.new\tC:\\Games\\game.exe\n");
}

}  // namespace
