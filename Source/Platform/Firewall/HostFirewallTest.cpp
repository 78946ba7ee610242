/*
 * Exercises the shared firewall instance against a sandbox prefix and compares the record file's
 * text as well as the returned values. The tests follow one program from listing to removal,
 * enable an entry that was planted as disabled, and check that a firewall that is off or missing
 * refuses changes. Each starts from its own sandbox, so an absent settings file or list is part of
 * what is tested.
 */
#include "Source/Platform/Firewall/internal/HostFirewall.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "Tests/Support/FileContents.h"
#include "Tests/Support/StandInTest.h"
#include "Tests/Support/TemporaryFolder.h"

namespace {

using Kestrune::Firewall::AuthorizedApplication;
using Kestrune::Firewall::FirewallState;
using Kestrune::Firewall::GetFirewall;
using Kestrune::Testing::PrefixFileText;
using Kestrune::Testing::SandboxPrefix;
using Kestrune::Testing::WriteFileText;

class HostFirewallTest : public ::testing::Test {
 protected:
  // Reads the file's raw text, so the checks see the path's spelling, the column order and the
  // line ends, which FindApplication would hide.
  std::string List() { return PrefixFileText(sandbox_, "firewall-applications.txt"); }
  void SetFirewall(const char* state) {
    WriteFileText(sandbox_.Prefix() + "/machine.ini", std::string("firewall = ") + state + "\n");
  }

  SandboxPrefix sandbox_;
};

TEST_F(HostFirewallTest, AuthorisingListsOnceAndRemovingTakesOff) {
  EXPECT_EQ(GetFirewall().GetState(), FirewallState::On);  // no setting: on
  ASSERT_TRUE(GetFirewall().AuthorizeApplication("C:\\Games\\Ryn\\Ryn.exe", "Dunmarrow & \"Co\""));
  // Differs from the first path in case alone, so the entry is found again; the list below must
  // still hold one line with the first spelling and name.
  ASSERT_TRUE(GetFirewall().AuthorizeApplication("c:\\games\\ryn\\RYN.EXE", "Other name"));  // the same program
  EXPECT_EQ(List(), "C:\\Games\\Ryn\\Ryn.exe\tDunmarrow & \"Co\"\tenabled\n");

  AuthorizedApplication found;
  ASSERT_TRUE(GetFirewall().FindApplication("C:\\GAMES\\Ryn\\Ryn.exe", &found));
  EXPECT_EQ(found.name, "Dunmarrow & \"Co\"");
  EXPECT_TRUE(found.enabled);

  // The "\t" in this literal is a tab, which would split the path into two columns.
  EXPECT_FALSE(GetFirewall().AuthorizeApplication("C:\\Games\\Tab\there.exe", "x"));
  // The program is already listed, so this shows that a name with a line break is refused even
  // when it would not be stored.
  EXPECT_FALSE(GetFirewall().AuthorizeApplication("C:\\Games\\Ryn\\Ryn.exe", "line\nend"));
  EXPECT_FALSE(GetFirewall().RemoveApplication("C:\\Games\\Missing.exe"));
  // Yet another spelling of the path, so removal is shown to ignore case too.
  ASSERT_TRUE(GetFirewall().RemoveApplication("C:\\Games\\Ryn\\ryn.exe"));
  EXPECT_EQ(List(), "");
  EXPECT_FALSE(GetFirewall().FindApplication("C:\\Games\\Ryn\\Ryn.exe", &found));
}

TEST_F(HostFirewallTest, ADisabledEntryIsEnabledWithItsName) {
  // Planted directly, since AuthorizeApplication writes no state but "enabled".
  WriteFileText(sandbox_.Prefix() + "/firewall-applications.txt", "C:\\Ryn.exe\tOld\tdisabled\n");
  AuthorizedApplication found;
  ASSERT_TRUE(GetFirewall().FindApplication("C:\\Ryn.exe", &found));
  EXPECT_FALSE(found.enabled);
  ASSERT_TRUE(GetFirewall().AuthorizeApplication("C:\\Ryn.exe", "New"));
  // The name passed in, "New", is dropped in favour of the listed one.
  EXPECT_EQ(List(), "C:\\Ryn.exe\tOld\tenabled\n");
}

TEST_F(HostFirewallTest, AFirewallThatIsOffOrMissingChangesNothing) {
  for (const char* state : {"off", "missing"}) {
    SetFirewall(state);
    EXPECT_NE(GetFirewall().GetState(), FirewallState::On) << state;
    EXPECT_FALSE(GetFirewall().AuthorizeApplication("C:\\Ryn.exe", "Ryn")) << state;
    EXPECT_FALSE(GetFirewall().RemoveApplication("C:\\Ryn.exe")) << state;
    // The state is checked before the record file is touched, so a refused change must not even
    // create it.
    EXPECT_FALSE(std::filesystem::exists(sandbox_.Prefix() + "/firewall-applications.txt")) << state;
  }
  // With the same program and sandbox the call now succeeds, which ties the refusals above to the
  // setting alone.
  SetFirewall("on");
  EXPECT_TRUE(GetFirewall().AuthorizeApplication("C:\\Ryn.exe", "Ryn"));
}

}  // namespace
