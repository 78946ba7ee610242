/*
 * Checks the message operations by parsing attribute lists, calling the phase methods directly and
 * comparing statuses or the fields of a test context. The fixture supplies a sandboxed drive with
 * a small Game folder and a symbol Game that expands to Tower, so expansion is visible in the
 * results. Names in braces that stand for localized texts are expected back in angle brackets,
 * which keeps the comparisons independent of any translation. Command line options outlast a
 * single call, so the fixture resets them after each test.
 */
#include "Installer/Source/Engine/FileList/Messages/MessageOperations.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Installer/Source/Foundation/CommandLine/CommandLine.h"
#include "Installer/Source/Engine/FileList/Operations/Test/OperationTestSupport.h"
#include "Installer/Source/Foundation/Symbols/SymbolTable.h"
#include "Source/Packages/vardo/Test/TestArchiveWriter.h"
#include "Tests/Support/FileContents.h"
#include "Tests/Support/TemporaryFolder.h"
#include "Tests/Support/TreeSnapshot.h"

namespace Kestrune::Installer {
namespace {

using OperationTesting::TestOperationContext;

class MessageOperationsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    own_.symbols.Set("Game", "Tower");
    // One file and one folder are enough to test both item types, and each against the wrong type.
    Testing::WriteTree(sandbox_.DriveC("Game"),
                       {{"Data/a.txt", Testing::FileObject("a")}, {"Maps", Testing::FolderObject()}});
  }
  // Parsing a bare command line clears options such as --skippostlaunch, which would otherwise
  // carry over into the next test.
  void TearDown() override { ParseCommand({"installer"}); }

  static void ParseCommand(std::vector<const char*> arguments) {
    // A fatal assertion leaves only this helper; the calling test goes on.
    ASSERT_EQ(ParseCommandLine(static_cast<int>(arguments.size()), arguments.data()).exitStatus, 0);
  }

  // Builds an operation from alternating names and values. The parse status is dropped unless the
  // caller passes a pointer for it, so tests of bad attributes must ask for it.
  template <typename Operation>
  std::unique_ptr<Operation> Make(std::initializer_list<const char*> pairs, InstallerStatus* status = nullptr) {
    std::vector<const char*> list(pairs);
    // The attribute list ends at a null pointer, so an empty list of pairs is just that null.
    list.push_back(nullptr);
    auto operation = std::make_unique<Operation>(context_);
    const InstallerStatus parsed = operation->ParseAttributes(list.data());
    if (status != nullptr) *status = parsed;
    return operation;
  }

  Testing::SandboxPrefix sandbox_;
  OperationTesting::OwnOperationObjects own_;
  // Must stay below own_: members are built in declaration order, and this one is made from own_.
  TestOperationContext context_{own_.Objects()};
};

TEST_F(MessageOperationsTest, MessagesAreReportedAtTheirLevelWhenTheListIsValidated) {
  struct Case {
    // The base pointer lets one table hold all three message classes.
    std::unique_ptr<FileOperation> operation;
    StatusLevel level;
    const char* message;
  };
  // Missing is not a set symbol, so its braces stay in the text, while Game is replaced.
  Case cases[] = {
      {Make<Flunk>({"message", "{Game} needs a newer system."}), StatusError, "Tower needs a newer system."},
      {Make<Warn>({"message", "Low on {Game} space"}), StatusWarning, "Low on Tower space"},
      {Make<Log>({"message", "{Missing} stays"}), StatusInformation, "{Missing} stays"},
      {Make<Flunk>({}), StatusOk, ""},  // without a message nothing is reported
      {Make<Warn>({}), StatusOk, ""},
  };
  for (Case& test : cases) {
    SCOPED_TRACE(test.message);
    const InstallerStatus status = test.operation->Validate();
    EXPECT_EQ(status.GetLevel(), test.level);
    EXPECT_EQ(status.GetMessage(), test.message);
    // The code is compared for errors only; the table has no expected code for the other levels.
    if (test.level == StatusError) {
      EXPECT_EQ(status.GetCode(), StatusCodeGeneralError);
    }
    // Even a flunk executes without error, since its message has already been delivered by
    // Validate.
    EXPECT_FALSE(test.operation->Execute().IsError());
  }
  InstallerStatus parsed;
  Make<Log>({"text", "x"}, &parsed);
  EXPECT_EQ(parsed.GetMessage(), "Unrecognized attribute \"text\". (AttributeParser::Parse)");
}

TEST_F(MessageOperationsTest, ProgressPostsItsExpandedTextInTheExecutePhase) {
  auto progress = Make<ProgressMessage>({"message", "Copying {Game} maps"});
  EXPECT_FALSE(progress->Validate().IsError());
  // Validate must not post anything: the text belongs to the moment the operation executes.
  EXPECT_TRUE(context_.progressTexts.empty());
  EXPECT_FALSE(progress->Execute().IsError());
  EXPECT_EQ(context_.progressTexts, std::vector<std::string>{"Copying Tower maps"});
}

TEST_F(MessageOperationsTest, MustExistChecksTheTargetOnDisk) {
  // The trailing separator is needed because the check appends the path directly.
  context_.targetPath = "C:\\Game\\";
  struct Case {
    std::vector<const char*> attributes;
    StatusLevel level;
    std::int32_t code;
    const char* message;
  };
  // The codes tell the failures apart: the built-in one carries StatusCodeFileNotOpened, an
  // authored error StatusCodeGeneralError and an authored warning no code. Slashes in the path
  // come back as backslashes in the built-in text.
  const Case cases[] = {
      {{"path", "Data/a.txt", "type", "file"}, StatusOk, StatusCodeNone, ""},
      {{"path", "Maps", "type", "folder"}, StatusOk, StatusCodeNone, ""},
      {{"path", "Data/b.txt", "type", "file"},
       StatusError,
       StatusCodeFileNotOpened,
       "<RequiredFileData\\b.txtMissing>"},
      // A folder is not a file, a file not a folder.
      {{"path", "Maps", "type", "file"}, StatusError, StatusCodeFileNotOpened, "<RequiredFileMapsMissing>"},
      {{"path", "Data/a.txt", "type", "folder"},
       StatusError,
       StatusCodeFileNotOpened,
       "<RequiredFolderData\\a.txtMissing>"},
      {{"path", "{Game}.exe", "type", "file", "warning", "No {Game} found"},
       StatusWarning,
       StatusCodeNone,
       "No Tower found"},
      {{"path", "x", "type", "file", "error", "Install {Game} first"},
       StatusError,
       StatusCodeGeneralError,
       "Install Tower first"},
  };
  for (const Case& test : cases) {
    // Each case starts with its path attribute, so element 1 is the path value.
    SCOPED_TRACE(test.attributes[1]);
    std::vector<const char*> list = test.attributes;
    list.push_back(nullptr);
    MustExist check(context_);
    ASSERT_FALSE(check.ParseAttributes(list.data()).IsError());
    // Validate has to run first, as it creates the built-in failure that ConflictCheck returns.
    ASSERT_FALSE(check.Validate().IsError());
    const InstallerStatus status = check.ConflictCheck();
    EXPECT_EQ(status.GetLevel(), test.level);
    EXPECT_EQ(status.GetCode(), test.code);
    EXPECT_EQ(status.GetMessage(), test.message);
  }
}

TEST_F(MessageOperationsTest, MustExistNeedsAPathAndAKnownType) {
  InstallerStatus parsed;
  EXPECT_EQ(Make<MustExist>({"type", "file"})->Validate().GetMessage(),
            "Path not specified. <ContactTechSupport> (MustExist::Validate)");
  EXPECT_EQ(Make<MustExist>({"path", "a"})->Validate().GetMessage(),
            "Type not specified. <ContactTechSupport> (MustExist::Validate)");
  // The capital letter makes the word unknown, and the error comes from parsing, before Validate
  // is reached.
  Make<MustExist>({"path", "a", "type", "File"}, &parsed);
  EXPECT_EQ(parsed.GetMessage(), "Unrecognized item type \"File\". <ContactTechSupport> (MustExist::SetItemType)");
}

TEST_F(MessageOperationsTest, MustExistLooksInTheOpenArchivesWhenThereAreAny) {
  const std::string archivePath = sandbox_.DriveC("data.vda");
  Testing::WriteFileBytes(archivePath, System_Vardo::Testing::BuildTestArchive(
                                           {System_Vardo::Testing::MakeFile("Maps\\one.map", "map")}, {}));
  HTARCHIVE archive = nullptr;
  ASSERT_TRUE(TFileOpenArchive(archivePath.c_str(), 0, 0, &archive));
  // The test context does not notice the opened archive by itself; this field is what sends the
  // check to the archive branch.
  context_.archivesToSearch = true;
  // Validate can be skipped here because a file that is found never uses the stored failure.
  EXPECT_EQ(Make<MustExist>({"path", "Maps\\one.map", "type", "file"})->ConflictCheck().GetLevel(), StatusOk);
  auto missing = Make<MustExist>({"path", "Maps\\two.map", "type", "file"});
  // This path is missing, so Validate is needed to prepare the message expected below.
  ASSERT_FALSE(missing->Validate().IsError());
  EXPECT_EQ(missing->ConflictCheck().GetMessage(), "<RequiredFileMaps\\two.mapMissing>");
  // Refused although the archive holds a file under Maps: the type alone decides.
  EXPECT_EQ(Make<MustExist>({"path", "Maps", "type", "folder"})->ConflictCheck().GetMessage(),
            "Only 'file' type is supported with an archive. <ContactTechSupport> (MustExist::ConflictCheck)");
  EXPECT_TRUE(TFileCloseArchive(archive));
}

TEST_F(MessageOperationsTest, LaunchOnShutdownArmsTheTargetProgramUnlessSkipped) {
  EXPECT_EQ(Make<LaunchOnShutdown>({})->Validate().GetMessage(),
            "Path not specified. <ContactTechSupport> (LaunchOnShutdown::Validate)");
  auto launch = Make<LaunchOnShutdown>({"path", "{Game}.exe"});
  ASSERT_FALSE(launch->Validate().IsError());
  EXPECT_TRUE(context_.launchPath.empty());  // only after the commit
  ASSERT_FALSE(launch->Postflight().IsError());
  // The test sets no target path, so the expected folder is the context's own default.
  EXPECT_EQ(context_.launchPath, "C:\\Game\\Tower.exe");

  // Cleared so that the last check proves the second Postflight stored nothing.
  context_.launchPath.clear();
  ParseCommand({"installer", "--skippostlaunch=1"});
  // Validate is repeated because it reads the flag; Postflight alone would still use the earlier
  // value.
  ASSERT_FALSE(launch->Validate().IsError());
  ASSERT_FALSE(launch->Postflight().IsError());
  EXPECT_TRUE(context_.launchPath.empty());
}

TEST_F(MessageOperationsTest, PaddingIsCountedInSixtyFourBits) {
  struct Case {
    std::vector<const char*> attributes;
    bool valid;
    std::uint64_t bytes;
  };
  // The cases sit on both sides of the limits: 4000 passes and 4001 fails, while negative numbers
  // turn into large unsigned ones and fail too. 2048 megabytes is 2147483648 bytes, one more than
  // a signed 32-bit count holds.
  const Case cases[] = {
      {{"megabytes", "0"}, true, 0},
      {{"megabytes", "1"}, true, 1048576},
      {{"megabytes", "2048"}, true, 2147483648ull},  // past a signed 32-bit count
      {{"megabytes", "4000"}, true, 4194304000ull},
      {{"megabytes", "4001"}, false, 0},
      {{"megabytes", "-1"}, false, 0},
      {{"megabytes", "-4000"}, false, 0},
      {{}, false, 0},
      {{"megabytes", "lots"}, true, 0},  // atoi reads no digits as 0
  };
  for (const Case& test : cases) {
    // The case without attributes has no element 1 to name it by.
    SCOPED_TRACE(test.attributes.empty() ? "missing" : test.attributes[1]);
    std::vector<const char*> list = test.attributes;
    list.push_back(nullptr);
    PadInstallSize pad(context_);
    // Parsing succeeds in every case, even for values out of range; refusing them is left to
    // Validate.
    ASSERT_FALSE(pad.ParseAttributes(list.data()).IsError());
    const InstallerStatus status = pad.Validate();
    EXPECT_EQ(!status.IsError(), test.valid) << status.GetMessage();
    if (!test.valid) {
      EXPECT_EQ(status.GetMessage(),
                "Amount of padding is unspecified or too large. <ContactTechSupport> (PadInstallSize::Validate)");
      // Refused amounts are never converted to bytes, so their expected count is not compared.
      continue;
    }
    ASSERT_FALSE(pad.CalculateDiskSpaceAndInstallDuration().IsError());
    EXPECT_EQ(pad.GetRequiredBytes(), test.bytes);
    EXPECT_EQ(pad.GetWeight(), 0.0f);
  }
}

TEST_F(MessageOperationsTest, UnattendedRunsAnswerTheFileListsMessagesWithoutWaiting) {
  const std::string errors = sandbox_.DriveC("errors.txt");
  const std::string option = "--errors=" + errors;
  ParseCommand({"installer", option.c_str()});
  const InstallerStatusList warnings = {WarningStatus("Low on space")};
  // True means the preset Install was taken; the failed phase below gives false although its
  // preset OK was taken too.
  EXPECT_TRUE(ShowFileListMessages(warnings, false, context_));
  EXPECT_FALSE(ShowFileListMessages({ErrorStatus("Too old")}, true, context_));
  // An empty list shows no box and logs no answer, which is why only two log lines are expected at
  // the end.
  EXPECT_TRUE(ShowFileListMessages({}, false, context_));
  const std::string log = Testing::ReadFileText(errors);
  EXPECT_NE(log.find("WARNING: Low on space\r\nCLICKED: <Install>\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("  ERROR: Too old\r\nCLICKED: <OK>\r\n"), std::string::npos) << log;
  EXPECT_EQ(context_.logLines, (std::vector<std::string>{"Unattended run: answered \"<Install>\".",
                                                         "Unattended run: answered \"<OK>\"."}));
}

}  // namespace
}  // namespace Kestrune::Installer
