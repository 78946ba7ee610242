/*
 * Drives the host's system changes through GetSystemChanges and compares the log and the settings
 * file in a sandbox prefix with the exact text expected. One test covers recorded and refused
 * requests, the other takes the Defender state from no setting through off to on.
 */
#include "Source/Platform/SystemChanges/HostSystemChanges.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "Tests/Support/FileContents.h"
#include "Tests/Support/TemporaryFolder.h"

namespace {

using Kestrune::SystemChanges::DefenderState;
using Kestrune::SystemChanges::GetSystemChanges;
using Kestrune::Testing::ReadFileText;
using Kestrune::Testing::SandboxPrefix;
using Kestrune::Testing::WriteFileText;

class HostSystemChangesTest : public ::testing::Test {
 protected:
  // An absent log reads as empty, so a test can compare the text without checking for the file.
  std::string Log() {
    const std::string path = sandbox_.Prefix() + "/system-changes.log";
    return std::filesystem::exists(path) ? ReadFileText(path) : std::string();
  }

  SandboxPrefix sandbox_;
};

TEST_F(HostSystemChangesTest, RequestsAreRecordedOneLineEachInOrder) {
  std::filesystem::create_directories(sandbox_.DriveC("Games/Game"));
  const auto modeBefore = std::filesystem::status(sandbox_.DriveC("Games/Game")).permissions();
  // The folder is Games/Game on disk: finding it shows that the path resolves without regard to
  // case, while the log keeps the caller's spelling.
  EXPECT_TRUE(GetSystemChanges().GrantUsersFullControl("C:\\games\\game"));
  EXPECT_FALSE(GetSystemChanges().GrantUsersFullControl("C:\\Games\\Missing"));
  EXPECT_TRUE(GetSystemChanges().ScheduleAtRestart("C:\\Temp\\data", nullptr));
  EXPECT_TRUE(GetSystemChanges().ScheduleAtRestart("C:\\Temp\\new.exe", "C:\\Games\\Game\\game.exe"));
  // The `\t` is a real tab inside the path, which would split the field in two when the log is
  // read back.
  EXPECT_FALSE(GetSystemChanges().ScheduleAtRestart("C:\\Temp\\tab\there", nullptr));
  EXPECT_FALSE(GetSystemChanges().ScheduleAtRestart("", nullptr));
  EXPECT_TRUE(GetSystemChanges().RequestRestart());
  // Seven calls, four lines: the missing folder, the tab and the empty source add nothing.
  EXPECT_EQ(Log(),
            "grant-users-full-control\tC:\\games\\game\n"
            "delete-at-restart\tC:\\Temp\\data\n"
            "rename-at-restart\tC:\\Temp\\new.exe\tC:\\Games\\Game\\game.exe\n"
            "restart\n");
  // The grant is only recorded: no permission changed.
  EXPECT_EQ(std::filesystem::status(sandbox_.DriveC("Games/Game")).permissions(), modeBefore);
  EXPECT_EQ(modeBefore & std::filesystem::perms::others_write, std::filesystem::perms::none);
}

TEST_F(HostSystemChangesTest, DefenderSwitchFollowsTheSettings) {
  EXPECT_EQ(GetSystemChanges().GetDefenderProtection(), DefenderState::Missing);
  EXPECT_FALSE(GetSystemChanges().EnableDefenderProtection());
  // The version line is there to show that switching protection on replaces one setting and keeps
  // the rest.
  WriteFileText(sandbox_.Prefix() + "/machine.ini", "windows_version = 6.1\ndefender_protection = off\n");
  EXPECT_EQ(GetSystemChanges().GetDefenderProtection(), DefenderState::Off);
  EXPECT_TRUE(GetSystemChanges().EnableDefenderProtection());
  EXPECT_EQ(GetSystemChanges().GetDefenderProtection(), DefenderState::On);
  EXPECT_EQ(ReadFileText(sandbox_.Prefix() + "/machine.ini"), "windows_version = 6.1\ndefender_protection = on\n");
  // A single line: the call refused while there was no Defender recorded nothing.
  EXPECT_EQ(Log(), "defender-real-time-protection\ton\n");
}

}  // namespace
