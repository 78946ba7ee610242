/*
 * Runs the scope operations against a test context and checks what they leave in it: folders, pass
 * number, nonfatal state, log lines and registered files. Make creates an operation on the
 * fixture's context and parses its attributes; the tests then call phase methods directly, or put
 * operations in a FileOperationList and run whole phases. In the list test, Probe operations stand
 * between the scopes and record the context as the phase reaches them. The context is shared by
 * the operations of one test, while each test gets a new fixture.
 */
#include "Installer/Source/Engine/FileList/Scopes/ScopeOperations.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Installer/Source/Foundation/Conditions/Conditions.h"
#include "Installer/Source/Engine/FileList/Operations/FileOperationList.h"
#include "Installer/Source/Engine/FileList/Operations/Test/OperationTestSupport.h"
#include "Installer/Source/Foundation/Symbols/SymbolTable.h"
#include "Tests/Support/FileContents.h"
#include "Tests/Support/TemporaryFolder.h"

namespace Kestrune::Installer {
namespace {

using OperationTesting::TestOperationContext;

// ParseAttributes takes no length, so a null pointer ends the list; without pairs the list is that
// null alone. The pointers are borrowed from the caller's literals.
std::vector<const char*> Attributes(std::initializer_list<const char*> pairs) {
  std::vector<const char*> list(pairs);
  list.push_back(nullptr);
  return list;
}

// Calls a function of the context in the phases named, to see what the scopes around it set.
class Probe : public FileOperation {
 public:
  // The function receives the name of the running phase, so one probe can report on several
  // phases.
  explicit Probe(std::function<void(const char* phase)> look) : look_(std::move(look)) {}
  InstallerStatus Validate() override { return Look("validate"); }
  InstallerStatus ConflictCheck() override { return Look("conflict"); }
  InstallerStatus Preflight() override { return Look("preflight"); }
  InstallerStatus Execute() override { return Look("execute"); }
  InstallerStatus Postflight() override { return Look("postflight"); }

 private:
  // Answers ok whatever was seen, so a probe does not stop the phase or add a status to the list.
  InstallerStatus Look(const char* phase) {
    look_(phase);
    return InstallerStatus();
  }
  std::function<void(const char*)> look_;
};

class ScopeOperationsTest : public ::testing::Test {
 protected:
  // Returns the operation even when parsing failed, so a test can look at the state a refused
  // attribute left behind. Without a status pointer the parse result is dropped.
  template <typename Operation>
  std::unique_ptr<Operation> Make(std::initializer_list<const char*> pairs, InstallerStatus* status = nullptr) {
    auto operation = std::make_unique<Operation>(context_);
    // The temporary attribute list lives until the end of this statement, which covers the whole
    // parse.
    const InstallerStatus parsed = operation->ParseAttributes(Attributes(pairs).data());
    if (status != nullptr) *status = parsed;
    return operation;
  }

  Testing::SandboxPrefix sandbox_;  // the conflict manager looks at C:
  // Declared before the context, which is built from its objects; members are constructed in this
  // order and destroyed in reverse.
  OperationTesting::OwnOperationObjects own_;
  TestOperationContext context_{own_.Objects()};
};

TEST_F(ScopeOperationsTest, LocationsBecomeTheCurrentFolders) {
  // Supplies the folder for the appdata_common case; the user and uninstall cases use folders the
  // context already has.
  context_.namedFolders[NamedLocation::AppDataCommon] = "C:\\ProgramData\\";
  struct Case {
    const char* attribute;
    const char* word;
    const char* folder;  // null: the word is refused
  };
  const Case cases[] = {
      {"location", "root", ""},
      {"location", "user", "C:\\Game\\"},
      {"destination", "uninstall", "C:\\Game\\"},
      {"location", "appdata_common", "C:\\ProgramData\\"},
      {"location", "User", nullptr},  // words match as written
      {"location", "{Location}", nullptr},
      {"location", "", nullptr},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.word);
    InstallerStatus parsed;
    auto target = Make<OpenTargetPath>({test.attribute, test.word}, &parsed);
    auto source = Make<OpenSourcePath>({test.attribute, test.word});
    // The marker tells a folder set to the empty text, as "root" does, from one that was not
    // touched.
    context_.targetPath = context_.sourcePath = "unchanged";
    if (test.folder == nullptr) {
      EXPECT_EQ(parsed.GetMessage(),
                std::string("Unrecognized location \"") + test.word + "\". (OpenSourceOrTargetPath::SetLocation)");
      EXPECT_EQ(parsed.GetCode(), StatusCodeGeneralError);
      // A refused word leaves the location at None, so validation fails too, with its own message.
      // Symbols appear in angle brackets in this test's messages.
      EXPECT_EQ(target->Validate().GetMessage(),
                "Location not specified. <ContactTechSupport> (OpenSourceOrTargetPath::Validate)");
      EXPECT_EQ(context_.targetPath, "unchanged");
      continue;
    }
    ASSERT_FALSE(parsed.IsError()) << parsed.GetMessage();
    EXPECT_FALSE(target->Validate().IsError());
    EXPECT_EQ(context_.targetPath, test.folder);
    // The target operation must leave the source folder alone; the source operation has not run
    // yet.
    EXPECT_EQ(context_.sourcePath, "unchanged");
    // Execute is called without a Validate before it, since a phase has to resolve the folder by
    // itself.
    EXPECT_FALSE(source->Execute().IsError());
    EXPECT_EQ(context_.sourcePath, test.folder);
  }
}

TEST_F(ScopeOperationsTest, AnUnknownWordKeepsTheLocationBeforeIt) {
  InstallerStatus parsed;
  // The first pair stores User and the second is refused, so the parse fails while User stays.
  auto target = Make<OpenTargetPath>({"location", "user", "destination", "nowhere"}, &parsed);
  EXPECT_TRUE(parsed.IsError());
  EXPECT_EQ(target->GetLocation(), NamedLocation::User);
  // Here the attribute's name is unknown, so the error comes from the parser and not from
  // SetLocation.
  auto other = Make<OpenTargetPath>({"path", "x"}, &parsed);
  EXPECT_EQ(parsed.GetMessage(), "Unrecognized attribute \"path\". (AttributeParser::Parse)");
}

TEST_F(ScopeOperationsTest, AFolderThisSystemCannotTellIsAnErrorNotTheRoot) {
  // Parsing succeeds because "desktop" is a valid word; the test gives the context no folder for
  // it, so the failure comes when the phase asks for one.
  auto target = Make<OpenTargetPath>({"location", "desktop"});
  context_.targetPath = "C:\\Game\\";
  const InstallerStatus status = target->ConflictCheck();
  EXPECT_EQ(status.GetLevel(), StatusError);
  EXPECT_NE(status.GetMessage().find("\"desktop\""), std::string::npos) << status.GetMessage();
  // The error returns before SetPath, so the earlier folder survives and is not replaced by the
  // empty text.
  EXPECT_EQ(context_.targetPath, "C:\\Game\\");
}

TEST_F(ScopeOperationsTest, ScopesApplyInEveryPhaseAndEachRunStartsEmpty) {
  FileOperationList list;
  std::vector<std::string> seen;
  auto look = [&](const char* phase) {
    seen.push_back(std::string(phase) + " pass " + std::to_string(context_.pass) + " target '" + context_.targetPath +
                   "' source '" + context_.sourcePath + "'");
  };
  // Three probes watch one run: before any scope, inside the first pass with both folders open,
  // and after the second pass has begun with both closed.
  list.Append(std::make_unique<Probe>(look));
  list.Append(Make<OpenPass>({}));
  list.Append(Make<OpenTargetPath>({"location", "user"}));
  list.Append(Make<OpenSourcePath>({"location", "root"}));
  list.Append(std::make_unique<Probe>(look));
  list.Append(std::make_unique<CloseSourcePath>(context_));
  list.Append(std::make_unique<CloseTargetPath>(context_));
  list.Append(Make<OpenPass>({}));
  list.Append(std::make_unique<Probe>(look));
  // Gives the first phase the same empty start that the later phases get from the end of the run
  // before them.
  context_.pass = 0;
  context_.targetPath.clear();
  InstallerStatusList statuses;
  using Run = bool (FileOperationList::*)(InstallerStatusList&, OperationContext&);
  // The member pointers let one loop drive the phases. The names must equal those Probe passes on,
  // since they begin the expected texts.
  const std::pair<const char*, Run> phases[] = {{"validate", &FileOperationList::Validate},
                                                {"conflict", &FileOperationList::ConflictCheck},
                                                {"preflight", &FileOperationList::Preflight},
                                                {"execute", &FileOperationList::Execute},
                                                {"postflight", &FileOperationList::Postflight}};
  for (const auto& [phase, run] : phases) {
    seen.clear();
    ASSERT_TRUE((list.*run)(statuses, context_));
    const std::string name = phase;
    // The pass counts 0, 1, 2 along the list. The source reads as empty inside its scope too,
    // because "root" stands for the empty text.
    EXPECT_EQ(seen, (std::vector<std::string>{name + " pass 0 target '' source ''",
                                              name + " pass 1 target 'C:\\Game\\' source ''",
                                              name + " pass 2 target '' source ''"}));
    // The end of a phase run resets the pass; otherwise the next phase would count on from 2 and
    // its operations would look under passes 3 and 4.
    EXPECT_EQ(context_.pass, 0u);
  }
  EXPECT_TRUE(statuses.empty());
}

TEST_F(ScopeOperationsTest, OperationsWithoutAttributesRefuseAny) {
  InstallerStatus status;
  Make<OpenPass>({"number", "2"}, &status);
  EXPECT_EQ(status.GetMessage(), "Unrecognized attribute. <ContactTechSupport> (OpenPass::Create)");
  // An empty value does not help: the presence of an attribute is enough for the refusal.
  Make<BeginInstall>({"x", ""}, &status);
  EXPECT_EQ(status.GetMessage(), "Unrecognized attribute. <ContactTechSupport> (BeginInstall::Create)");
  Make<BeginNonfatal>({"x", ""}, &status);
  EXPECT_EQ(status.GetMessage(), "Unrecognized attribute. <ContactTechSupport> (BeginNonfatal::Create)");
  EXPECT_EQ(status.GetCode(), StatusCodeGeneralError);
  // The list holding just the terminating null is accepted.
  Make<BeginNonfatal>({}, &status);
  EXPECT_EQ(status.GetLevel(), StatusOk);
}

TEST_F(ScopeOperationsTest, NonfatalBlocksOpenOnlyInTheExecutePhase) {
  BeginNonfatal begin(context_);
  EndNonfatal end(context_);
  // Validate and Preflight are the inherited defaults, which return ok without touching the
  // context.
  EXPECT_FALSE(begin.Validate().IsError());
  EXPECT_FALSE(begin.Preflight().IsError());
  EXPECT_FALSE(context_.IsNonfatal());
  // Blocks nest: after two begins the first end leaves one block open, so errors are still
  // nonfatal, and the second end closes it.
  EXPECT_FALSE(begin.Execute().IsError());
  EXPECT_FALSE(begin.Execute().IsError());
  EXPECT_FALSE(end.Execute().IsError());
  EXPECT_TRUE(context_.IsNonfatal());
  EXPECT_FALSE(end.Execute().IsError());
  EXPECT_FALSE(context_.IsNonfatal());
}

TEST_F(ScopeOperationsTest, InstallLogLineNamesProductKindFolderAndTime) {
  own_.productData.Set("DisplayProductName", "Tower & Co");
  // Written with forward slashes to show that the log line converts them.
  context_.installPath = "C:/Games/Tower/";
  BeginInstall begin(context_);
  EXPECT_EQ(begin.Preflight().GetLevel(), StatusOk);
  // Both conditions are set to test their order: the 2.4.x migration has to win over the full
  // installer.
  own_.conditions.Set("FullInstallGW", true);
  own_.conditions.Set("24xMigrationInstallGW", true);
  EXPECT_EQ(begin.Preflight().GetLevel(), StatusOk);
  own_.conditions.Set("FullInstallGW", false);
  own_.conditions.Set("24xMigrationInstallGW", false);
  ASSERT_EQ(context_.logLines.size(), 2u);
  // The time is the local time in the C library's layout: "Www Mmm dd hh:mm:ss yyyy".
  const std::string plain = "<InstallingTower & CoToC:\\Games\\Tower\\On";
  ASSERT_EQ(context_.logLines[0].substr(0, plain.size()), plain);
  // After the fixed beginning come the 24 characters of the time and the closing bracket. The
  // length is compared because the time itself changes from run to run.
  EXPECT_EQ(context_.logLines[0].size(), plain.size() + 24 + 1);
  // The first 46 characters end inside the word "Installer", far enough to tell the kind of
  // installer from the others.
  EXPECT_EQ(context_.logLines[1].substr(0, 46), "<InstallingTower & Co - 2.4.x Migration Instal");
}

TEST_F(ScopeOperationsTest, FinishInstallRegistersTheLogAndReportsSuccessAsALogLine) {
  FinishInstall finish(context_);
  // The context has no log path at this point, so the method returns before it cleans up or
  // registers anything.
  EXPECT_EQ(finish.ConflictCheck().GetLevel(), StatusOk);  // no log kept: nothing registered
  EXPECT_EQ(context_.manager.FindNode("C:\\Game\\Install.html"), nullptr);
  context_.installLogPath = "C:\\Game\\Install.html";
  // The temporary copy a run killed while it rewrote the log goes; another file stays.
  std::filesystem::create_directories(sandbox_.DriveC("Game"));
  // The two names hold the same parts in a different order. The first has the form of a temporary
  // copy of the log and must go; the second must not be taken for one.
  Testing::WriteFileText(sandbox_.DriveC("Game/Install.html.0badf00d.temp"), "cut short");
  Testing::WriteFileText(sandbox_.DriveC("Game/Install.html.temp.0badf00d"), "someone else's");
  EXPECT_EQ(finish.ConflictCheck().GetLevel(), StatusOk);
  EXPECT_FALSE(std::filesystem::exists(sandbox_.DriveC("Game/Install.html.0badf00d.temp")));
  EXPECT_TRUE(std::filesystem::exists(sandbox_.DriveC("Game/Install.html.temp.0badf00d")));
  const PathNode* node = context_.manager.FindNode("C:\\Game\\Install.html");
  ASSERT_NE(node, nullptr);
  // Index 1 is the pass under which the log is registered. The log itself was not written to the
  // sandbox, so registration does not depend on the file being there.
  EXPECT_EQ(node->entries[1].state, ObjectState::FileCreated);
  const InstallerStatus done = finish.Postflight();
  // The message has the information level and not ok, which makes it a line of the log.
  EXPECT_EQ(done.GetLevel(), StatusInformation);
  EXPECT_EQ(done.GetMessage(), "<InstallSuccessful>");
}

TEST_F(ScopeOperationsTest, EndsOfDiscBaseAndArchiveElements) {
  context_.sourcePath = "D:\\";
  context_.discName = "Disc 2";
  context_.basePath = "Data\\";
  CloseCD disc(context_);
  // Validate is the inherited default, so the disc set above must still be there afterwards.
  EXPECT_FALSE(disc.Validate().IsError());
  EXPECT_EQ(context_.discName, "Disc 2");  // only the execute phase closes it
  EXPECT_FALSE(disc.Execute().IsError());
  // Closing the disc clears the source folder along with the disc name.
  EXPECT_EQ(context_.sourcePath, "");
  EXPECT_EQ(context_.discName, "");
  CloseBasePath base(context_);
  EXPECT_FALSE(base.Execute().IsError());
  EXPECT_EQ(context_.basePath, "");

  CloseArchive archive(context_);
  // With one archive open, the first Execute pops it and the second finds none, which is an error.
  context_.channelArchives = 1;
  EXPECT_FALSE(archive.Execute().IsError());
  EXPECT_EQ(archive.Execute().GetMessage(), "Archive stack is unbalanced. (InstallerState::PopArchive)");
  // Preload asks whether an archive is open before it pops, so the state that just failed in
  // Execute is accepted here.
  EXPECT_FALSE(archive.Preload().IsError());  // nothing open: nothing to pop
}

}  // namespace
}  // namespace Kestrune::Installer
