/*
 * Checks how the game library elements parse, validate and run in postflight, against a sandbox
 * whose library is the text file game-library.txt. The fixture makes each operation from an
 * attribute list, and the tests compare the library text and the uninstall records the context
 * collected. Making a register element puts the game identifier into the installer state, and a
 * task copies it from there when it is made, so the order of the Make calls matters even before
 * anything is validated. The library and the records outlive a single operation, so loops over
 * cases reset what they compare.
 */
#include "Installer/Source/Engine/FileList/GamesExplorer/GamesExplorer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "Installer/Source/State/InstallerState/InstallerState.h"
#include "Installer/Source/Engine/FileList/Operations/Test/OperationTestSupport.h"
#include "Installer/Source/Foundation/Symbols/SymbolTable.h"
#include "Tests/Support/FileContents.h"
#include "Tests/Support/StandInTest.h"
#include "Tests/Support/TemporaryFolder.h"

using namespace Kestrune::Installer;
using Kestrune::Installer::OperationTesting::TestOperationContext;
using Kestrune::Testing::ParsedOperation;
using Kestrune::Testing::PrefixFileText;
using Kestrune::Testing::SandboxPrefix;
using Kestrune::Testing::WriteFileText;

namespace {

// The canonical form of the identifier: braces and upper-case digits. Tests write the GUID in
// other ways too and expect this form in the state, the record and the library.
constexpr char Game[] = "{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9}";
using Attributes = std::vector<const char*>;

// Gives each test its own sandbox, state and context, so a game registered in one test is unknown
// to the next.
class GamesExplorerOperationTest : public ::testing::Test {
 protected:
  // Both paths end in a separator and are equal here. The register element builds on the install
  // path and the play task on the target path, so the expected lines of both start with the same
  // folder.
  GamesExplorerOperationTest() {
    context_.installPath = "C:\\Games\\Ryn\\";
    context_.targetPath = "C:\\Games\\Ryn\\";
  }

  // Attributes are parsed while the operation is made, not when it is validated. Whatever parsing
  // leaves in the state is therefore there for the next Make call, even if the returned operation
  // is dropped.
  template <typename Operation>
  std::unique_ptr<Operation> Make(Attributes attributes) {
    return std::make_unique<Operation>(ParsedOperation<Operation>(context_, std::move(attributes)));
  }
  // The default GUID is lower case and has no braces, so a test that compares with Game after a
  // plain Register() also checks the conversion to the canonical form.
  std::unique_ptr<RegisterInGamesExplorer> Register(const char* guid = "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9") {
    return Make<RegisterInGamesExplorer>({"guid", guid, "executable", "Ryn.exe"});
  }
  // A library that was never written reads as an empty text, which is how tests see that nothing
  // was added.
  std::string Library() { return PrefixFileText(sandbox_, "game-library.txt"); }
  const std::vector<std::string>& Records() { return context_.uninstallRecords; }

  SandboxPrefix sandbox_;
  OperationTesting::OwnOperationObjects own_;
  // Built from own_.Objects(), so own_ has to stay declared before it. Members are destroyed in
  // reverse order, which keeps the sandbox until the other two are gone.
  TestOperationContext context_{own_.Objects()};
};

// The library line of the registered game: identifier, full path of the executable and install
// folder, separated by tabs.
std::string GameLine() { return std::string("game\t") + Game + "\tC:\\Games\\Ryn\\Ryn.exe\tC:\\Games\\Ryn\\\n"; }
// The fields after the identifier are kind, number within the kind, whose task it is, name, file,
// arguments and working folder. Empty fields keep their tabs.
std::string TaskLine(const std::string& fields) { return std::string("task\t") + Game + "\t" + fields + "\n"; }

TEST_F(GamesExplorerOperationTest, RegisterAttributeCases) {
  own_.symbols.Define("GameId", "{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9}");
  struct Case {
    Attributes attributes;
    const char* error;  // the start of the validation error; null when valid
  };
  // The three valid spellings (bare, braced in mixed case, through a symbol) must all end as Game.
  // An absent attribute and an empty one give the same error. The last GUID has 11 digits in its
  // final group instead of 12, so it is refused.
  const std::vector<Case> cases = {
      {{"guid", "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9", "executable", "Ryn.exe"}, nullptr},
      {{"guid", "{0a1B2c3D-4E5F-6071-8293-a4b5c6d7e8f9}", "executable", "Ryn.exe"}, nullptr},
      {{"guid", "{GameId}", "executable", "Ryn.exe"}, nullptr},
      {{"executable", "Ryn.exe"}, "Game identifier left unspecified."},
      {{"guid", "", "executable", "Ryn.exe"}, "Game identifier left unspecified."},
      {{"guid", Game}, "Executable left unspecified."},
      {{"guid", Game, "executable", ""}, "Executable left unspecified."},
      {{"guid", "Dunmarrow & \"Co\"", "executable", "Ryn.exe"},
       "Game identifier \"Dunmarrow & \"Co\"\" is not a GUID."},
      {{"guid", "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f", "executable", "Ryn.exe"}, "Game identifier"},
  };
  for (const Case& c : cases) {
    // Every valid case must look like a first registration, so the game and the record left by the
    // case before are removed.
    std::filesystem::remove(sandbox_.Prefix() + "/game-library.txt");
    context_.uninstallRecords.clear();
    auto operation = Make<RegisterInGamesExplorer>(c.attributes);
    const InstallerStatus status = operation->Validate();
    if (c.error != nullptr) {
      EXPECT_EQ(status.GetLevel(), StatusError) << c.error;
      // rfind with position 0 can only match at the start, so a result of 0 means the message
      // begins with the expected text; otherwise it is npos.
      EXPECT_EQ(status.GetMessage().rfind(c.error, 0), 0u) << status.GetMessage();
      continue;
    }
    ASSERT_EQ(status.GetLevel(), StatusOk) << status.GetMessage();
    EXPECT_EQ(own_.state.Paths().GetGameGuid(), Game);  // the one form the tasks copy
    EXPECT_TRUE(Records().empty());                     // nothing before the commit
    EXPECT_EQ(Library(), "");
    EXPECT_EQ(operation->Postflight().GetLevel(), StatusOk);
    EXPECT_EQ(Records(), std::vector<std::string>{std::string("<unregister_game_explorer guid=\"") + Game + "\" />"});
    EXPECT_EQ(Library(), GameLine());
  }
}

TEST_F(GamesExplorerOperationTest, TaskAttributeCases) {
  // Each name is defined in one source only, so the support cases show both fallbacks: {HelpName}
  // is resolved by the product data and {PageName} by the page texts.
  own_.productData.Define("HelpName", "Help from the product");
  own_.pageLocalization.Define("PageName", "Help from the pages");
  // The operation is dropped at once and never run. Making it is enough to leave the identifier in
  // the state for every task made below.
  Register();
  struct Case {
    bool play;
    Attributes attributes;
    const char* expected;  // the task's fields in the library, or the start of the validation error
    bool valid;
  };
  // A play file is joined to the target path: Bin\Ryn.exe becomes C:\Games\Ryn\Bin\Ryn.exe, and
  // without working_dir the target path is the working folder. A support file stays as written and
  // leaves the last two fields empty. Quotes and ampersands must arrive unescaped.
  const std::vector<Case> cases = {
      {true,
       {"name", "Play & \"Win\"", "file", "Bin\\Ryn.exe", "args", "-a \"b c\" & d", "working_dir", "C:\\Saves\\"},
       "play\t0\tall-users\tPlay & \"Win\"\tC:\\Games\\Ryn\\Bin\\Ryn.exe\t-a \"b c\" & d\tC:\\Saves\\",
       true},
      {true,
       {"name", "Play", "file", "Ryn.exe", "all_users", "0"},
       "play\t0\tuser\tPlay\tC:\\Games\\Ryn\\Ryn.exe\t\tC:\\Games\\Ryn\\",
       true},
      {false,
       {"name", "Site & \"FAQ\"", "file", "https://example.invalid/?a=1&b=\"2\""},
       "support\t0\tall-users\tSite & \"FAQ\"\thttps://example.invalid/?a=1&b=\"2\"\t\t",
       true},
      {false,
       {"name", "{HelpName}", "file", "Help.txt"},
       "support\t0\tall-users\tHelp from the product\tHelp.txt\t\t",
       true},
      {false,
       {"name", "{PageName}", "file", "Help.txt"},
       "support\t0\tall-users\tHelp from the pages\tHelp.txt\t\t",
       true},
      {true, {"file", "Ryn.exe"}, "Task name left unspecified.", false},
      {true, {"name", "", "file", "Ryn.exe"}, "Task name left unspecified.", false},
      {true, {"name", "Play"}, "Task file left unspecified.", false},
      {false, {"name", "Help", "file", ""}, "Task file left unspecified.", false},
  };
  for (const Case& c : cases) {
    // With the library gone, numbering starts again, which is why every expected task has number
    // 0.
    std::filesystem::remove(sandbox_.Prefix() + "/game-library.txt");
    std::unique_ptr<GamesExplorerTask> task;
    if (c.play) {
      task = Make<GamesExplorerPlayTask>(c.attributes);
    } else {
      task = Make<GamesExplorerSupportTask>(c.attributes);
    }
    const InstallerStatus status = task->Validate();
    if (!c.valid) {
      EXPECT_EQ(status.GetLevel(), StatusError) << c.expected;
      EXPECT_EQ(status.GetMessage().rfind(c.expected, 0), 0u) << status.GetMessage();
      continue;
    }
    ASSERT_EQ(status.GetLevel(), StatusOk) << status.GetMessage();
    EXPECT_EQ(task->Postflight().GetLevel(), StatusOk);
    EXPECT_EQ(Library(), TaskLine(c.expected));
  }
  EXPECT_TRUE(Records().empty());  // the game's record takes its tasks away
}

TEST_F(GamesExplorerOperationTest, ATaskNeedsARegisteredGameBeforeIt) {
  // Made while the state holds no game identifier. The task keeps that empty copy, so registering
  // a game afterwards would not make it valid.
  auto task = Make<GamesExplorerPlayTask>({"name", "Play", "file", "Ryn.exe"});
  const InstallerStatus status = task->Validate();
  EXPECT_EQ(status.GetLevel(), StatusError);
  EXPECT_EQ(status.GetMessage().rfind("Task \"Play\" needs a register_games_explorer element", 0), 0u)
      << status.GetMessage();
  // The text reaches the state although it is no GUID, so the second task does have an identifier
  // and must still be refused.
  Register("not a guid");
  auto late = Make<GamesExplorerPlayTask>({"name", "Play", "file", "Ryn.exe"});
  EXPECT_EQ(late->Validate().GetLevel(), StatusError);
}

// The file list of a game with two play tasks and a support task, run through validate and postflight.
void RunInstall(std::vector<std::unique_ptr<FileOperation>>& operations, TestOperationContext& context) {
  // Emptied per run, so that the count checked afterwards belongs to that run alone.
  context.uninstallRecords.clear();
  context.installPath = "C:\\Games\\Ryn\\";
  // The whole list is validated before any postflight, as in an install. Execute is left out
  // because it does nothing for these elements. A failed ASSERT leaves only this helper, not the
  // calling test.
  for (auto& operation : operations) ASSERT_EQ(operation->Validate().GetLevel(), StatusOk);
  for (auto& operation : operations) ASSERT_EQ(operation->Postflight().GetLevel(), StatusOk);
}

TEST_F(GamesExplorerOperationTest, ASecondInstallRenumbersTheTasksInsteadOfAddingMore) {
  std::vector<std::unique_ptr<FileOperation>> operations;
  operations.push_back(Register());
  operations.push_back(Make<GamesExplorerPlayTask>({"name", "Play", "file", "Ryn.exe"}));
  operations.push_back(Make<GamesExplorerPlayTask>({"name", "Safe", "file", "Ryn.exe", "args", "-safe"}));
  operations.push_back(Make<GamesExplorerSupportTask>({"name", "Help", "file", "Help.txt"}));
  // Numbers are counted per kind: the play tasks get 0 and 1, and the support task starts at 0
  // again.
  const std::string expected = GameLine() +
                               TaskLine("play\t0\tall-users\tPlay\tC:\\Games\\Ryn\\Ryn.exe\t\tC:\\Games\\Ryn\\") +
                               TaskLine("play\t1\tall-users\tSafe\tC:\\Games\\Ryn\\Ryn.exe\t-safe\tC:\\Games\\Ryn\\") +
                               TaskLine("support\t0\tall-users\tHelp\tHelp.txt\t\t");
  // Both runs use the same operations. The second finds the game and three tasks in place;
  // registering clears those tasks first, so the text must come out identical instead of growing
  // to play 2 and 3.
  for (int run = 0; run < 2; ++run) {
    RunInstall(operations, context_);
    EXPECT_EQ(Library(), expected) << "run " << run;
    EXPECT_EQ(Records().size(), 1u) << "run " << run;  // the second run updates the game
    EXPECT_TRUE(context_.logLines.empty());
  }
}

TEST_F(GamesExplorerOperationTest, OlderSystemsAreNotAsked) {
  // Version 5.1 is Windows XP, which is older than Vista and has no game library.
  WriteFileText(sandbox_.Prefix() + "/machine.ini", "windows_version = 5.1\n");
  auto registration = Register();
  auto task = Make<GamesExplorerPlayTask>({"name", "Play", "file", "Ryn.exe"});
  ASSERT_EQ(registration->Validate().GetLevel(), StatusOk);
  // A system without a library is no failure: the result is ok rather than a warning, and no
  // uninstall record is left for a game that was not added.
  EXPECT_EQ(registration->Postflight().GetLevel(), StatusOk);
  EXPECT_EQ(task->Postflight().GetLevel(), StatusOk);
  EXPECT_EQ(Library(), "");
  EXPECT_TRUE(Records().empty());
}

TEST_F(GamesExplorerOperationTest, ARegistrationThatFailsAddsNoRecord) {
  own_.productData.Define("DisplayProductName", "Dunmarrow");
  // A definition path the library cannot keep (a line end in it) is neither added nor updated.
  auto registration = Make<RegisterInGamesExplorer>({"guid", Game, "executable", "Ryn\n.exe"});
  // Validation looks at the presence of the attributes and the form of the GUID, not at the path,
  // so the bad executable only shows in postflight.
  ASSERT_EQ(registration->Validate().GetLevel(), StatusOk);
  const InstallerStatus status = registration->Postflight();
  // A warning and not an error, because a failed registration must not stop the install.
  EXPECT_EQ(status.GetLevel(), StatusWarning);
  EXPECT_NE(status.GetMessage().find("ToGamesExplorer"), std::string::npos) << status.GetMessage();
  EXPECT_TRUE(Records().empty());
  EXPECT_EQ(Library(), "");
}

}  // namespace
