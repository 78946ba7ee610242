/*
 * Runs the DirectX operation from attribute text to final status against a sandboxed drive and
 * scripted answers. A machine.ini in the sandbox sets the installed version, the licence answer
 * and the setup's outcome, and system-changes.log shows whether the setup ran. The tests then
 * compare the status, the dialog calls, the restart conditions and the installation log. The
 * dialog pointer, command line and bootstrap path outlive a test, so the fixture puts them back
 * when each test ends.
 */
#include "Installer/Source/Engine/FileList/DirectX/DirectX.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "Installer/Source/Foundation/CommandLine/CommandLine.h"
#include "Installer/Source/Foundation/Conditions/Conditions.h"
#include "Installer/Source/Foundation/App/StartupValues.h"
#include "Installer/Source/Engine/FileList/Operations/Test/OperationTestSupport.h"
#include "Installer/Source/Foundation/Symbols/SymbolTable.h"
#include "Source/Packages/storage/Test/TestStorage.h"
#include "Tests/Support/FileContents.h"
#include "Tests/Support/StandInTest.h"
#include "Tests/Support/TemporaryFolder.h"

using namespace Kestrune::Installer;
using Kestrune::Installer::OperationTesting::TestOperationContext;
using Kestrune::Testing::ParsedOperation;
using Kestrune::Testing::PrefixFileText;
using Kestrune::Testing::ReadFileText;
using Kestrune::Testing::SandboxPrefix;
using Kestrune::Testing::WriteFileText;

namespace {

using Attributes = std::vector<const char*>;

// Stands in for the front end's dialog: it gives a preset answer and keeps a copy of the texts of
// every call, so a test can tell whether it was asked and with what.
class ScriptedDialog : public DirectXDialog {
 public:
  Answer Ask(const DirectXDialogTexts& texts) override {
    asked.push_back(texts);
    return answer;
  }
  // Starts as NotShown, which cancels the install, so a test that wants the install to go on
  // through the dialog has to choose an answer.
  Answer answer = NotShown;
  std::vector<DirectXDialogTexts> asked;
};

void UseCommandLine(std::vector<std::string> options) {
  // The first entry takes the place of the program name. The other pointers point into the strings
  // of `options`, which is a by-value parameter and so lives until the parse is over.
  std::vector<const char*> arguments{"installer"};
  for (const std::string& option : options) arguments.push_back(option.c_str());
  // A fatal assertion in a helper leaves only the helper: the test is marked as failed, but its
  // remaining lines still run.
  ASSERT_TRUE(ParseCommandLine(static_cast<int>(arguments.size()), arguments.data()).accepted);
}

class DirectXOperationTest : public ::testing::Test {
 protected:
  DirectXOperationTest() {
    // The trailing backslash is required, since folder names are appended to this path directly.
    SetBootstrapPath("C:\\Setup\\");
    own_.productData.Define("DisplayProductName", "Dunmarrow");
  }
  ~DirectXOperationTest() override {
    // Tests install dialogs that are local variables, so the pointer must be dropped before
    // another test can run a check. The option-free command line and the empty path likewise undo
    // what a test has set.
    SetDirectXDialog(nullptr);
    UseCommandLine({});
    SetBootstrapPath("");
  }

  void ProvideDirectXFolder() {
    std::filesystem::create_directories(sandbox_.DriveC("Setup/DirectX"));
    WriteFileText(sandbox_.DriveC("Setup/DirectX/dxsetup.exe"), "setup");
  }
  InstallDirectX Operation(Attributes attributes) {
    return ParsedOperation<InstallDirectX>(context_, std::move(attributes));
  }
  // Empty text means that no setup was started.
  std::string SetupLog() { return PrefixFileText(sandbox_, "system-changes.log"); }

  // Members are built in this order and destroyed in reverse. The context takes its objects from
  // own_, so own_ must come before it, and the sandbox outlives them both.
  SandboxPrefix sandbox_;
  OperationTesting::OwnOperationObjects own_;
  TestOperationContext context_{own_.Objects()};
};

TEST_F(DirectXOperationTest, AttributeCases) {
  // Lets one case prove that symbols are expanded before the version is parsed: "{Needed}" has to
  // come out as 0x40009 and 0x904.
  own_.symbols.Define("Needed", "40009,904");
  struct Case {
    Attributes attributes;
    StatusLevel parsed;
    const char* error;  // the start of the error; null when valid
    std::uint32_t version, revision;
  };
  // Covers both places where an error can arise. Malformed versions fail while parsing; a missing
  // or zero version parses well and is refused by Validate. "3fffF,A" shows that the case of the
  // hexadecimal digits does not matter.
  const std::vector<Case> cases = {
      {{"minimum_version", "40009,0", "version_string", "9.0c & \"later\""}, StatusOk, nullptr, 0x40009, 0},
      {{"minimum_version", "{Needed}"}, StatusOk, nullptr, 0x40009, 0x904},
      {{"minimum_version", "3fffF,A"}, StatusOk, nullptr, 0x3FFFF, 0xA},
      {{"version_string", "9.0c"}, StatusOk, "No minimum version specified.", 0, 0},
      {{"minimum_version", "0,904"}, StatusOk, "No minimum version specified.", 0, 0x904},
      {{"minimum_version", ""}, StatusError, "Minimum DirectX version \"\" is not", 0, 0},
      {{"minimum_version", "9 & \"c\""}, StatusError, "Minimum DirectX version \"9 & \"c\"\" is not", 0, 0},
      {{"minimum_version", "40009"}, StatusError, "Minimum DirectX version \"40009\" is not", 0, 0},
      {{"minimum_version", "40009,0,1"}, StatusError, "Minimum DirectX version", 0, 0},
  };
  // With the folder in place, Validate goes straight to the version comparison and does not open
  // the box for a missing folder.
  ProvideDirectXFolder();
  for (const Case& c : cases) {
    std::vector<const char*> attributes = c.attributes;
    // The attribute list is an array of names and values that ends with a null pointer.
    attributes.push_back(nullptr);
    InstallDirectX operation(context_);
    const InstallerStatus parsed = operation.ParseAttributes(attributes.data());
    EXPECT_EQ(parsed.GetLevel(), c.parsed) << parsed.GetMessage();
    // Checked for failed parses too: both fields must still be 0, since a refused text stores
    // nothing.
    EXPECT_EQ(operation.minimumVersion, c.version);
    EXPECT_EQ(operation.minimumRevision, c.revision);
    // A parse error stops the load before validation.
    const InstallerStatus status = c.parsed == StatusOk ? operation.Validate() : parsed;
    if (c.error == nullptr) {
      EXPECT_EQ(status.GetLevel(), StatusOk) << status.GetMessage();
    } else {
      EXPECT_EQ(status.GetLevel(), StatusError);
      // rfind with position 0 can match only at the start, so this tests the beginning of the
      // message and leaves the rest of its wording open.
      EXPECT_EQ(status.GetMessage().rfind(c.error, 0), 0u) << status.GetMessage();
    }
  }
  EXPECT_EQ(SetupLog(), "");  // the installed 9.0c is new enough for every valid case
}

// Takes one minimum, 40009,904, through each answer and each outcome of the setup. The status, the
// setup's trace, the restart conditions and the logged decision are checked together, so a case
// that returns the right status for the wrong reason still fails.
TEST_F(DirectXOperationTest, TheAnswerDecides) {
  ProvideDirectXFolder();
  // The part of the trace that is the same for each run of the setup; a case adds the outcome
  // word. The path ends in a backslash because GetDirectXFolder returns it so.
  const std::string ran = "directx-setup\tC:\\Setup\\DirectX\\\t";
  struct Case {
    const char* name;
    const char* settings;                         // machine.ini
    std::optional<DirectXDialog::Answer> answer;  // none: no dialog installed
    StatusLevel level;
    bool asked;
    std::string log;
    bool restart;
    const char* decision;  // the end of the installation log's line; null: no line
  };
  // Shared by the cases where the player chose to install, including a declined licence and a
  // failed setup: the decision is logged before either of those can happen.
  const char* const installs = "9.0c (40009,904) is needed and 40008,0 is installed: the player chose to install it.";
  const std::vector<Case> cases = {
      {"new enough", "directx_version = 40009,904\n", DirectXDialog::Install, StatusOk, false, "", false, nullptr},
      {"library cannot tell", "directx_version = nine\n", DirectXDialog::Install, StatusOk, false, "", false, nullptr},
      {"install", "directx_version = 40008,0\n", DirectXDialog::Install, StatusOk, true, ran + "installed\n", false,
       installs},
      {"continue without", "directx_version = 40008,0\n", DirectXDialog::ContinueWithout, StatusOk, true, "", false,
       "40008,0 is installed: the player chose to go on without it."},
      {"cancel", "directx_version = 40008,0\n", DirectXDialog::CancelInstall, StatusCancelled, true, "", false,
       "40008,0 is installed: the player cancelled the install."},
      {"not shown", "directx_version = 40008,0\n", DirectXDialog::NotShown, StatusCancelled, true, "", false,
       "no dialog could ask the player, so the install is cancelled."},
      {"no dialog", "directx_version = 40008,0\n", std::nullopt, StatusCancelled, false, "", false,
       "no dialog could ask the player, so the install is cancelled."},
      {"licence declined", "directx_version = 40008,0\ndirectx_licence = declined\n", DirectXDialog::Install,
       StatusCancelled, true, "", false, installs},
      {"restart", "directx_version = 40008,0\ndirectx_setup = restart\n", DirectXDialog::Install, StatusOk, true,
       ran + "restart\n", true, installs},
      {"setup fails", "directx_version = 40008,0\ndirectx_setup = failed\n", DirectXDialog::Install, StatusError, true,
       ran + "failed\n", false, installs},
      {"older revision", "directx_version = 40009,903\n", DirectXDialog::ContinueWithout, StatusOk, true, "", false,
       "40009,903 is installed: the player chose to go on without it."},
  };
  for (const Case& c : cases) {
    WriteFileText(sandbox_.Prefix() + "/machine.ini", c.settings);
    // The log would otherwise still hold the setup line of an earlier case. Removing a file that
    // does not exist is no error.
    std::filesystem::remove(sandbox_.Prefix() + "/system-changes.log");
    own_.conditions.Set("RestartRequired", false);
    ScriptedDialog dialog;
    if (c.answer) dialog.answer = *c.answer;
    // The dialog lives for one pass of the loop. The pointer is replaced in the next pass before
    // anything is validated, and the fixture clears it after the last.
    SetDirectXDialog(c.answer ? &dialog : nullptr);
    InstallDirectX operation = Operation({"minimum_version", "40009,904", "version_string", "9.0c"});
    const InstallerStatus status = operation.Validate();
    EXPECT_EQ(status.GetLevel(), c.level) << c.name << ": " << status.GetMessage();
    // A case without an installed dialog also ends with 0 calls, although its log line is the same
    // as that of a dialog that could not be shown.
    EXPECT_EQ(dialog.asked.size(), c.asked ? 1u : 0u) << c.name;
    EXPECT_EQ(SetupLog(), c.log) << c.name;
    EXPECT_EQ(own_.conditions.Test("RestartRequired"), c.restart) << c.name;
    EXPECT_EQ(own_.conditions.Test("PromptForRestart"), c.restart) << c.name;
    // Holds for cancelled and failed cases too, because only a missing DirectX folder leaves
    // something for the execute phase.
    EXPECT_EQ(operation.Execute().GetLevel(), StatusOk) << c.name;
    if (c.decision == nullptr) {
      // The streamed part is evaluated only when the expectation fails, so the first entry is read
      // only when there is one.
      EXPECT_TRUE(context_.logLines.empty()) << c.name << ": " << context_.logLines[0];
    } else {
      // Fatal, because the next line reads the first entry.
      ASSERT_EQ(context_.logLines.size(), 1u) << c.name;
      const std::string& line = context_.logLines[0];
      EXPECT_EQ(line.rfind("DirectX 9.0c (40009,904) is needed", 0), 0u) << line;
      // Compares the end of the line, cut to the length of the expected text, so the decision must
      // be the last thing logged.
      EXPECT_EQ(line.substr(line.size() - std::string(c.decision).size()), c.decision) << line;
    }
    context_.logLines.clear();
    if (!dialog.asked.empty()) {
      EXPECT_EQ(dialog.asked[0].title, "Dunmarrow");
      EXPECT_NE(dialog.asked[0].message.find("9.0c"), std::string::npos) << dialog.asked[0].message;
    }
    // The loop's opening lines reset RestartRequired but not this condition, so the restart case
    // would otherwise show up in the cases after it.
    own_.conditions.Set("PromptForRestart", false);
  }
}

TEST_F(DirectXOperationTest, AnUnattendedRunTakesThePresetWithoutADialog) {
  ProvideDirectXFolder();
  // The licence is set to declined on purpose: had it been shown, the install would have been
  // cancelled, so the ok status below proves that it was skipped.
  WriteFileText(sandbox_.Prefix() + "/machine.ini", "directx_version = 40008,0\ndirectx_licence = declined\n");
  const std::string errors = sandbox_.Join("errors.log");
  // With this option the run counts as unattended, and the question is written to the named file
  // instead of being shown.
  UseCommandLine({"--errors=" + errors});
  // Left at NotShown, so asking it by mistake would cancel the install as well as fill `asked`.
  ScriptedDialog dialog;
  SetDirectXDialog(&dialog);
  InstallDirectX operation = Operation({"minimum_version", "40009,904", "version_string", "9.0c"});
  EXPECT_EQ(operation.Validate().GetLevel(), StatusOk);
  EXPECT_TRUE(dialog.asked.empty());
  EXPECT_EQ(SetupLog(), "directx-setup\tC:\\Setup\\DirectX\\\tinstalled\n");  // no licence dialog either
  const std::string log = ReadFileText(errors);
  EXPECT_NE(log.find("CLICKED: "), std::string::npos) << log;
  ASSERT_EQ(context_.logLines.size(), 1u);
  EXPECT_NE(context_.logLines[0].find("the unattended run installs it."), std::string::npos) << context_.logLines[0];
}

TEST_F(DirectXOperationTest, WithoutTheDirectXFolderTheBoxDecides) {
  // No folder and no disc: the box's preset (its first button) goes on and leaves a line for execute.
  const std::string errors = sandbox_.Join("errors.log");
  UseCommandLine({"--errors=" + errors});
  // cd_name is left out, so Validate neither searches for a disc nor prompts for one and goes
  // straight to the box.
  InstallDirectX operation = Operation({"minimum_version", "40009,904", "cd_file", "Setup.vda"});
  EXPECT_EQ(operation.Validate().GetLevel(), StatusOk);
  // Validate returned ok but kept its line, which surfaces here at information level.
  EXPECT_EQ(operation.Execute().GetLevel(), StatusInformation);
  EXPECT_NE(ReadFileText(errors).find("CLICKED: "), std::string::npos);
  EXPECT_EQ(SetupLog(), "");

  // A reload starts over: the folder is there now, so nothing is pending.
  ProvideDirectXFolder();
  // The same object is validated again, so this depends on Validate clearing its pending status
  // first.
  EXPECT_EQ(operation.Validate().GetLevel(), StatusOk);
  EXPECT_EQ(operation.Execute().GetLevel(), StatusOk);
}

TEST_F(DirectXOperationTest, StreamingSkipsTheCheck) {
  ProvideDirectXFolder();
  // The installed version is too old and the dialog would answer Install, so a check that was not
  // skipped would leave both a question and a setup line.
  WriteFileText(sandbox_.Prefix() + "/machine.ini", "directx_version = 40008,0\n");
  ScriptedDialog dialog;
  dialog.answer = DirectXDialog::Install;
  SetDirectXDialog(&dialog);
  // Not used by name; it only has to be alive while Validate runs.
  Kestrune::Storage::Testing::TestStreamingStorage streaming;
  InstallDirectX operation = Operation({"minimum_version", "40009,904"});
  EXPECT_EQ(operation.Validate().GetLevel(), StatusOk);
  EXPECT_TRUE(dialog.asked.empty());
  EXPECT_EQ(SetupLog(), "");
}

}  // namespace
