/*
 * Checks both ways of reaching the firewall against a sandbox whose files stand for the machine:
 * machine.ini sets the firewall's state, and firewall-applications.txt holds its list, one line
 * per program with path, name and enabled or disabled split by tabs. The operation tests build a
 * WindowsFirewallAddApp from attributes, run Validate and Postflight, then compare the list and
 * the uninstall records. The WindowsFirewall tests call the class directly and compare its result,
 * flags, list and last error.
 */
#include "Installer/Source/Engine/FileList/Firewall/Firewall.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "Installer/Source/State/InstallerState/InstallerState.h"
#include "Installer/Source/Engine/FileList/Operations/Test/OperationTestSupport.h"
#include "Installer/Source/Foundation/Symbols/SymbolTable.h"
#include "Source/System/Firewall/Firewall.h"
#include "Tests/Support/FileContents.h"
#include "Tests/Support/StandInTest.h"
#include "Tests/Support/TemporaryFolder.h"

using namespace Kestrune::Installer;
using Kestrune::Installer::OperationTesting::TestOperationContext;
using Kestrune::Testing::ExpectWellFormedRecords;
using Kestrune::Testing::ParsedOperation;
using Kestrune::Testing::PrefixFileText;
using Kestrune::Testing::SandboxPrefix;
using Kestrune::Testing::WriteFileText;

namespace {

class FirewallOperationTest : public ::testing::Test {
 protected:
  // The trailing separator is part of the install path here; the expected paths in the tests are
  // this text with the executable appended.
  FirewallOperationTest() { context_.installPath = "C:\\Games\\Ryn\\"; }

  // Attributes are a flat run of names and values in turn. The operation comes back parsed but not
  // validated, so each test decides which steps follow.
  WindowsFirewallAddApp Operation(std::vector<const char*> attributes) {
    return ParsedOperation<WindowsFirewallAddApp>(context_, std::move(attributes));
  }
  std::string List() { return PrefixFileText(sandbox_, "firewall-applications.txt"); }
  const std::vector<std::string>& Records() { return context_.uninstallRecords; }

  // Member order matters: context_ is built from own_.Objects(), so own_ has to come before it,
  // and the sandbox is set up first and torn down last.
  SandboxPrefix sandbox_;
  OperationTesting::OwnOperationObjects own_;
  TestOperationContext context_{own_.Objects()};
};

TEST_F(FirewallOperationTest, AttributeCases) {
  // The symbol's value holds an ampersand and quotes, so the second case shows that the record is
  // escaped while the firewall gets the raw path.
  own_.symbols.Define("Program", "Ryn & \"Co\".exe");
  struct Case {
    std::vector<const char*> attributes;
    const char* error;   // the start of the validation error; null when valid
    const char* record;  // the uninstall record of a valid case
    const char* list;    // the firewall's list afterwards
  };
  // An attribute that is absent and one that is empty give the same error. With both missing, the
  // executable is reported, since Validate checks it first.
  const std::vector<Case> cases = {
      {{"display_name", "Dunmarrow", "executable", "Ryn.exe"},
       nullptr,
       "<windows_firewall_remove_app executable=\"C:\\Games\\Ryn\\Ryn.exe\" />",
       "C:\\Games\\Ryn\\Ryn.exe\tDunmarrow\tenabled\n"},
      {{"display_name", "Dunmarrow & \"Co\" <1>", "executable", "Bin\\{Program}"},
       nullptr,
       "<windows_firewall_remove_app executable=\"C:\\Games\\Ryn\\Bin\\Ryn &amp; &quot;Co&quot;.exe\" />",
       "C:\\Games\\Ryn\\Bin\\Ryn & \"Co\".exe\tDunmarrow & \"Co\" <1>\tenabled\n"},
      // UTF-8 stays as it is: no code page stands between the file list and the firewall.
      {{"display_name", "Dünmarrow – Straße", "executable", "Spiel\\Dünmarrow.exe"},
       nullptr,
       "<windows_firewall_remove_app executable=\"C:\\Games\\Ryn\\Spiel\\Dünmarrow.exe\" />",
       "C:\\Games\\Ryn\\Spiel\\Dünmarrow.exe\tDünmarrow – Straße\tenabled\n"},
      {{"display_name", "Dunmarrow"}, "Executable left unspecified.", nullptr, ""},
      {{"display_name", "Dunmarrow", "executable", ""}, "Executable left unspecified.", nullptr, ""},
      {{"executable", "Ryn.exe"}, "Display name left unspecified.", nullptr, ""},
      {{"display_name", "", "executable", "Ryn.exe"}, "Display name left unspecified.", nullptr, ""},
      {{}, "Executable left unspecified.", nullptr, ""},
  };
  for (const Case& c : cases) {
    // The fixture is shared by the whole loop, so the list and the records of the previous case
    // are dropped here. No machine.ini is written, which leaves the firewall switched on.
    std::filesystem::remove(sandbox_.Prefix() + "/firewall-applications.txt");
    context_.uninstallRecords.clear();
    WindowsFirewallAddApp operation = Operation(c.attributes);
    const InstallerStatus status = operation.Validate();
    if (c.error != nullptr) {
      EXPECT_EQ(status.GetLevel(), StatusError) << c.error;
      // rfind with position 0 can match only at the start, so this is a prefix test; the rest of
      // the message, with the support text and method name, is left open.
      EXPECT_EQ(status.GetMessage().rfind(c.error, 0), 0u) << status.GetMessage();
      continue;
    }
    ASSERT_EQ(status.GetLevel(), StatusOk) << c.record;
    // Parsing and validating must leave no trace; the list and the records may change only in
    // Postflight.
    EXPECT_TRUE(Records().empty());  // nothing before the commit
    EXPECT_EQ(List(), "");
    EXPECT_EQ(operation.Postflight().GetLevel(), StatusOk);
    EXPECT_EQ(Records(), std::vector<std::string>{c.record});
    EXPECT_EQ(List(), c.list);
    ExpectWellFormedRecords(sandbox_, Records());
  }
}

TEST_F(FirewallOperationTest, OnlyWhatThisRunListedGetsARecord) {
  struct Case {
    const char* name;
    const char* settings;  // machine.ini
    const char* before;    // the list before
    const char* after;
    bool record;
  };
  // The second case lists the path in capitals: it has to be found regardless of case, or a second
  // entry would appear. In both listed cases the old name Mine survives, so enabling an entry does
  // not rename it. The disabled one ends up enabled yet gets no record, since it was there before
  // this run.
  const std::vector<Case> cases = {
      {"not listed", "", "", "C:\\Games\\Ryn\\Ryn.exe\tDunmarrow\tenabled\n", true},
      {"listed and enabled", "", "C:\\GAMES\\RYN\\RYN.EXE\tMine\tenabled\n", "C:\\GAMES\\RYN\\RYN.EXE\tMine\tenabled\n",
       false},
      {"listed and disabled", "", "C:\\Games\\Ryn\\Ryn.exe\tMine\tdisabled\n",
       "C:\\Games\\Ryn\\Ryn.exe\tMine\tenabled\n", false},
      {"firewall off", "firewall = off\n", "", "", false},
      {"no firewall", "firewall = missing\n", "", "", false},
  };
  for (const Case& c : cases) {
    WriteFileText(sandbox_.Prefix() + "/machine.ini", c.settings);
    // Written for each case, even when empty, so that no entry from the case before is left in the
    // list.
    WriteFileText(sandbox_.Prefix() + "/firewall-applications.txt", c.before);
    context_.uninstallRecords.clear();
    WindowsFirewallAddApp operation = Operation({"display_name", "Dunmarrow", "executable", "Ryn.exe"});
    ASSERT_EQ(operation.Validate().GetLevel(), StatusOk);
    EXPECT_EQ(operation.Postflight().GetLevel(), StatusOk) << c.name;  // never fails the install
    EXPECT_EQ(List(), c.after) << c.name;
    EXPECT_EQ(Records().size(), c.record ? 1u : 0u) << c.name;
  }
}

// A firewall that will not take the program (its list cannot be written) leaves a warning naming the
// program, and no uninstall record.
TEST_F(FirewallOperationTest, AFirewallThatRefusesTheProgramIsAWarning) {
  // A folder takes the list file's name, so the list cannot be written and AuthorizeApplication
  // fails while the firewall still counts as on.
  std::filesystem::create_directories(sandbox_.Prefix() + "/firewall-applications.txt");
  WindowsFirewallAddApp operation = Operation({"display_name", "Dunmarrow", "executable", "Ryn.exe"});
  ASSERT_EQ(operation.Validate().GetLevel(), StatusOk);
  const InstallerStatus status = operation.Postflight();
  EXPECT_EQ(status.GetLevel(), StatusWarning);
  // This test defines no text for the symbol; the expected message shows its name in angle
  // brackets, with the program's path in place of %s.
  EXPECT_EQ(status.GetMessage(),
            "<CouldntLetThroughFirewallC:\\Games\\Ryn\\Ryn.exe> (WindowsFirewallAddApp::Postflight)");
  EXPECT_TRUE(Records().empty());
}

// The first run adds the program; the second finds it enabled and returns before authorising it
// again. Records are cleared per run and not compared, as only the list matters here.
TEST_F(FirewallOperationTest, ASecondRunKeepsOneEntry) {
  for (int run = 0; run < 2; ++run) {
    context_.uninstallRecords.clear();
    WindowsFirewallAddApp operation = Operation({"display_name", "Dunmarrow", "executable", "Ryn.exe"});
    ASSERT_EQ(operation.Validate().GetLevel(), StatusOk);
    ASSERT_EQ(operation.Postflight().GetLevel(), StatusOk);
  }
  EXPECT_EQ(List(), "C:\\Games\\Ryn\\Ryn.exe\tDunmarrow\tenabled\n");
}

TEST_F(FirewallOperationTest, AProgramPathThatDoesNotFitChangesNothing) {
  // With the 13 characters of the install path this makes 313, more than JoinPath accepts.
  // Validate is left out because it checks only for empty attributes and would pass.
  const std::string longName(300, 'r');
  WindowsFirewallAddApp operation = Operation({"display_name", "Dunmarrow", "executable", longName.c_str()});
  EXPECT_EQ(operation.Postflight().GetLevel(), StatusOk);
  EXPECT_EQ(List(), "");
  EXPECT_TRUE(Records().empty());
}

}  // namespace

namespace {

// Covers adding and removing through the class that keeps its own last error, one table row per
// combination of firewall state, list and flags.
TEST(WindowsFirewallTest, AuthorisationCases) {
  constexpr char Program[] = "C:\\Games\\Ryn\\Ryn.exe";
  struct Case {
    const char* name;
    const char* settings;  // machine.ini
    const char* before;    // the list before
    bool add;
    bool presentOnEntry;
    bool succeeds;
    bool present, enabled;  // the flags afterwards
    const char* after;      // the list afterwards
    const char* error;      // a part of the last error
  };
  // The two removals of a listed program differ only in presentOnEntry: when true the entry stays,
  // when false it goes, and both succeed. Removing reports enabled as false even for an enabled
  // entry, because the flag is cleared and the list is not looked up.
  const std::vector<Case> cases = {
      {"switched off", "firewall = off\n", "", true, false, false, false, false, "", "FirewallEnabled"},
      {"missing", "firewall = missing\n", "", true, false, false, false, false, "", "not present"},
      {"new", "", "", true, false, true, false, false, "C:\\Games\\Ryn\\Ryn.exe\tLauncher\tenabled\n", ""},
      {"listed, disabled", "", "C:\\Games\\Ryn\\Ryn.exe\tOld\tdisabled\n", true, false, true, true, false,
       "C:\\Games\\Ryn\\Ryn.exe\tOld\tenabled\n", ""},
      {"listed, enabled", "", "C:\\Games\\Ryn\\Ryn.exe\tOld\tenabled\n", true, false, true, true, true,
       "C:\\Games\\Ryn\\Ryn.exe\tOld\tenabled\n", ""},
      {"remove, listed before", "", "C:\\Games\\Ryn\\Ryn.exe\tOld\tenabled\n", false, true, true, true, false,
       "C:\\Games\\Ryn\\Ryn.exe\tOld\tenabled\n", ""},
      {"remove", "", "C:\\Games\\Ryn\\Ryn.exe\tOld\tenabled\n", false, false, true, false, false, "", ""},
      {"remove, not listed", "", "", false, false, false, false, false, "", "Unknown error"},
  };
  for (const Case& c : cases) {
    // Each case gets its own sandbox, set up before the firewall is asked for, so nothing carries
    // over between rows.
    SandboxPrefix sandbox;
    WriteFileText(sandbox.Prefix() + "/machine.ini", c.settings);
    WriteFileText(sandbox.Prefix() + "/firewall-applications.txt", c.before);
    WindowsFirewall firewall(Kestrune::Firewall::GetFirewall());
    // Starts as true so that the expected false values prove the call resets the flag itself.
    bool present = c.presentOnEntry, enabled = true;
    EXPECT_EQ(firewall.SetApplicationAuthorization(&present, &enabled, Program, "Launcher", c.add), c.succeeds)
        << c.name;
    EXPECT_EQ(present, c.present) << c.name;
    EXPECT_EQ(enabled, c.enabled) << c.name;
    EXPECT_EQ(PrefixFileText(sandbox, "firewall-applications.txt"), c.after) << c.name;
    // An empty expected text is found in any string, so this line says nothing about the
    // successful rows; the check below makes sure they leave no error behind.
    EXPECT_NE(firewall.GetLastError().find(c.error), std::string::npos) << c.name << ": " << firewall.GetLastError();
    if (c.succeeds) {
      EXPECT_EQ(firewall.GetLastError(), "") << c.name;
    }
  }
}

}  // namespace
