/*
 * Checks the install-folder helpers against a sandboxed drive C and the product values that choose
 * the folder policy. The policy test needs no fixture, since it works on product values alone. The
 * others share a fixture whose sandbox receives the requested system changes as tab-separated
 * lines in a log file. They call a helper, judge its status, and compare the whole log where the
 * change itself matters. The log grows within one test, so the order of the calls decides what
 * each comparison may expect.
 */
#include "Installer/Source/Engine/FileList/InstallFolder/InstallFolder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "Installer/Source/Foundation/Symbols/SymbolTable.h"
#include "Source/System/OperatingSystem/OperatingSystem.h"
#include "Source/System/SystemChanges/SystemChanges.h"
#include "Tests/Support/FileContents.h"
#include "Tests/Support/TemporaryFolder.h"

using namespace Kestrune::Installer;
using Kestrune::Testing::ReadFileText;
using Kestrune::Testing::SandboxPrefix;
using Kestrune::Testing::WriteFileText;

namespace {

class InstallFolderTest : public ::testing::Test {
 protected:
  // A log that was never written reads as empty text, so a test can state "nothing was changed" by
  // comparing with "" before any change has created the file.
  std::string ChangesLog() const {
    const std::string path = sandbox_.Prefix() + "/system-changes.log";
    return std::filesystem::exists(path) ? ReadFileText(path) : "";
  }

  // Declared ahead of the two platform references because members are initialised in declaration
  // order: the sandbox is in place before either platform is fetched.
  SandboxPrefix sandbox_;
  Kestrune::OperatingSystem::OperatingSystemPlatform& system_ = Kestrune::OperatingSystem::GetOperatingSystem();
  Kestrune::SystemChanges::SystemChangesPlatform& changes_ = Kestrune::SystemChanges::GetSystemChanges();
};

TEST(InstallFolderPolicyTest, TheProductValuesChooseTheRule) {
  struct Case {
    const char* notUnderGame;
    const char* mustExist;
    const char* mustBeNew;
    InstallFolderPolicy policy;
  };
  // In the "2", "1", "1" row any number but 0 switches a rule on, the game folder rule drops the
  // existing-folder rule, and the new-folder rule is left to combine with it. With "0", "1", "1"
  // nothing drops the existing-folder rule, and it wins over the new-folder rule. "12abc" reads as
  // 12.
  const std::vector<Case> cases = {
      {nullptr, nullptr, nullptr, AnyFolder},
      {"0", "0", "0", AnyFolder},
      {"1", "0", "1", NewFolderNotUnderGameFolder},
      {"1", "1", "0", NotUnderGameFolder},  // the game folder rule drops the existing-folder rule
      {"2", "1", "1", NewFolderNotUnderGameFolder},
      {"0", "1", "1", ExistingFolder},
      {"", "", "12abc", NewFolder},
      {"yes", "x1", nullptr, AnyFolder},  // no leading digit: 0
  };
  for (const Case& c : cases) {
    InstallerProductData product;
    // A null column leaves the value undefined, which is a different input from "0" or "" although
    // all three must read as not set.
    if (c.notUnderGame != nullptr) product.Define("CantInstallUnderRynFolder", c.notUnderGame);
    if (c.mustExist != nullptr) product.Define("MustInstallInExistingFolder", c.mustExist);
    if (c.mustBeNew != nullptr) product.Define("MustInstallInNewFolder", c.mustBeNew);
    EXPECT_EQ(GetInstallFolderPolicy(product), c.policy)
        << (c.notUnderGame ? c.notUnderGame : "-") << "/" << (c.mustExist ? c.mustExist : "-") << "/"
        << (c.mustBeNew ? c.mustBeNew : "-");
  }
}

TEST_F(InstallFolderTest, FoldersInsideTheWindowsFolderAreRefusedHoweverWritten) {
  struct Case {
    const char* folder;
    bool refused;
  };
  // "C:\WindowsGames\x" guards against a bare prefix comparison, and the last two rows against
  // matching the folder's name at another depth or on another drive.
  const std::vector<Case> cases = {
      {"C:\\Windows\\Game", true},         {"c:\\WINDOWS\\Game\\", true},   {"C:/Windows/x", true},
      {"C:\\Games\\..\\Windows\\x", true}, {"C:\\Windows", true},           {"C:\\Games\\.\\..\\windows", true},
      {"C:\\WindowsGames\\x", false},      {"C:\\Games\\Windows\\", false}, {"D:\\Windows\\x", false},
  };
  for (const Case& c : cases) {
    const InstallerStatus status = ValidateNotSystemDirectory(system_, c.folder);
    EXPECT_EQ(status.GetLevel(), c.refused ? StatusError : StatusOk) << c.folder;
    if (c.refused) {
      EXPECT_EQ(status.GetMessage(), "{CannotInstallInSystemDirectory}");
    }
  }
}

TEST_F(InstallFolderTest, OnlyFoldersBelowProgramFilesAndTheSharedFolderAreOpened) {
  // The folder is made first so that the empty log below can only come from its place outside
  // Program Files, not from its absence.
  std::filesystem::create_directories(sandbox_.DriveC("Games/Dunmarrow"));
  EXPECT_EQ(GrantInstallFolderPermissions(changes_, "C:\\Games\\Dunmarrow\\").GetLevel(), StatusOk);
  EXPECT_EQ(ChangesLog(), "");

  // The next call repeats the first one exactly; only the shared folder is new, so the single log
  // line must be due to it.
  std::filesystem::create_directories(sandbox_.DriveC("Program Files/Common Files/Kestrune Entertainment"));
  EXPECT_EQ(GrantInstallFolderPermissions(changes_, "C:\\Games\\Dunmarrow\\").GetLevel(), StatusOk);
  EXPECT_EQ(ChangesLog(), "grant-users-full-control\tC:\\Program Files\\Common Files\\Kestrune Entertainment\n");

  // A missing install folder cannot be opened: the error names it.
  const InstallerStatus status = GrantInstallFolderPermissions(changes_, "c:\\program files\\Dunmarrow\\");
  EXPECT_EQ(status.GetLevel(), StatusError);
  EXPECT_EQ(status.GetCode(), StatusCodeAccessDenied);
  EXPECT_EQ(status.GetMessage(), "Could not set permissions for folder c:\\program files\\Dunmarrow\\");
}

TEST_F(InstallFolderTest, DeletionAtRestart) {
  std::filesystem::create_directories(sandbox_.DriveC("Temp"));
  WriteFileText(sandbox_.DriveC("Temp/setup.tmp"), "x");
  // The log keeps the path as it was passed, with '/', while the error for the missing file below
  // names it with '\'.
  EXPECT_EQ(ScheduleDeleteOnReboot(system_, changes_, "C:/Temp/setup.tmp").GetLevel(), StatusOk);
  EXPECT_EQ(ChangesLog(), "delete-at-restart\tC:/Temp/setup.tmp\n");
  const InstallerStatus missing = ScheduleDeleteOnReboot(system_, changes_, "C:/Temp/gone.tmp");
  EXPECT_EQ(missing.GetLevel(), StatusError);
  EXPECT_EQ(missing.GetCode(), StatusCodeAccessDenied);
  EXPECT_NE(missing.GetMessage().find("C:\\Temp\\gone.tmp"), std::string::npos);

  // Older systems succeed for a missing path and delete files through the restart rename list.
  WriteFileText(sandbox_.Prefix() + "/machine.ini", "windows_version = 4.10\nwindows_family = 9x\n");
  // The same missing path failed above; only the Windows family in machine.ini has changed since.
  EXPECT_EQ(ScheduleDeleteOnReboot(system_, changes_, "C:\\Temp\\gone.tmp").GetLevel(), StatusOk);
}

}  // namespace
