/*
 * Checks how an uninstall description is written, updated and extended after the commit, using
 * real files in a sandboxed drive C. A test registers changes with the conflict manager, calls the
 * operation's ConflictCheck, and lets ExecuteAndCommit create the placeholders, execute and
 * commit; it then compares the text of the committed file. The runs of one test share a single
 * context and conflict manager, so a test that plays a further run clears the manager first. Late
 * records are tested last in such a sequence, because they go into the committed file.
 */
#include "Installer/Source/Engine/FileList/Uninstall/UninstallData.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Installer/Source/Engine/Commit/Test/ConflictTestSupport.h"
#include "Installer/Source/Engine/FileList/Operations/Test/OperationTestSupport.h"
#include "Installer/Source/Foundation/Symbols/SymbolTable.h"
#include "Source/System/Debug/ErrorCodes.h"
#include "Tests/Support/ChildPrograms.h"
#include "Tests/Support/FaultFileLayer.h"
#include "Tests/Support/FileContents.h"
#include "Tests/Support/TemporaryFolder.h"
#include "Tests/Support/TreeSnapshot.h"

namespace Kestrune::Installer {
namespace {

namespace fs = std::filesystem;
using OperationTesting::TestOperationContext;
using Testing::FileObject;
using Testing::FolderObject;

// The Dump line of one message text: the name padded to 49 characters, a blank, the value.
std::string DumpLine(const std::string& name, const std::string& value) {
  // The name may have at most 49 characters, because the subtraction is unsigned. "Greeting" has
  // 8, so 41 blanks pad it, the separating blank follows, and the value starts after 50
  // characters.
  return name + std::string(49 - name.size(), ' ') + " " + value + "\r\n";
}

// The shared setting: a small installed game in the sandbox, message and product texts full of XML
// special characters, and helpers that play one run of an operation.
class UninstallDataTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Testing::WriteTree(sandbox_.DriveC(""), {{"Game/ReadMe.txt", FileObject("old read me")},
                                             {"Game/old.txt", FileObject("old")},
                                             {"Game/Tower.exe", FileObject("tower 1")},
                                             {"Users/Desktop", FolderObject()}});
    // The markup characters make a missing escape visible in the expected texts and to xmllint.
    own_.installerLocalization.Define("Greeting", "<Hello> & bye");
    // The two product names differ on purpose: a newly written description carries
    // AddRemoveProgramsKey as its product, an updated one carries ProductName, so the expected
    // texts show which path was taken.
    own_.productData.Define("AddRemoveProgramsKey", "Tower \"Deluxe\" & Co");
    own_.productData.Define("ProductName", "Tower <2>");
  }

  // With the default policy the record gets no type attribute, which leaves the two blanks before
  // "/>" in the expected lines.
  InstallerStatus AddFile(const char* path, const UninstallInfo& uninstall = DefaultUninstallInfo) {
    return context_.manager.AddFile(1, path, uninstall, ReplaceResolution, false);
  }

  // The placeholders, the operation's execute step and the commit; the status of the execute step.
  InstallerStatus ExecuteAndCommit(FileOperation& operation) {
    // One status list serves both the placeholders and the commit, as they are steps of the same
    // run.
    InstallerStatusList list;
    EXPECT_TRUE(context_.manager.CreateAllObjects(list));
    // The status is kept, not tested, so the commit also runs after a failed or abandoned execute
    // step. The caller judges the status.
    InstallerStatus status = operation.Execute();
    ConflictTesting::TestCommitContext commit;
    EXPECT_TRUE(context_.manager.ResolveConflicts(list, commit)) << (list.empty() ? "" : list[0].GetMessage());
    return status;
  }

  std::string Description() { return Testing::ReadFileText(sandbox_.DriveC("Game/Uninstall.xml")); }

  // Needs xmllint on the machine. Its error output is folded into the captured text, so a failure
  // shows the parser's own message.
  void ExpectWellFormed() {
    // Starts at a value that counts as failure, so the check cannot pass on an exit code that was
    // not filled in.
    int exitCode = -1;
    const std::string output =
        Testing::RunCommand("xmllint --noout '" + sandbox_.DriveC("Game/Uninstall.xml") + "' 2>&1", &exitCode);
    EXPECT_EQ(exitCode, 0) << output;
  }

  Testing::SandboxPrefix sandbox_;
  OperationTesting::OwnOperationObjects own_;
  // Built from own_, so it has to be declared after it: members are constructed in the order of
  // their declaration.
  TestOperationContext context_{own_.Objects()};
};

// The expected text follows from the registrations below: files come first and then folders, in
// key order and not in the order they were registered, and the description lists itself with the
// defer policy.
TEST_F(UninstallDataTest, ANewDescriptionListsWhatTheRunMadeWithItsPolicies) {
  const UninstallInfo skip(UninstallSkip);
  UninstallInfo recursive(UninstallRecursive);
  // Quotes matter here because the message ends up inside a quoted attribute, where a bare one
  // would end the value early.
  recursive.SetOptionMessage("Keep your \"saves\" & <screenshots>?");
  ASSERT_FALSE(AddFile("C:\\Game\\Tower.exe").IsError());
  ASSERT_FALSE(AddFile("C:\\Game\\ReadMe.txt").IsError());
  // Registers only a file, yet the description must also list C:\Game\Data, the folder the run has
  // to create for it. Of the special characters in the name, just the ampersand is escaped.
  ASSERT_FALSE(AddFile("C:\\Game\\Data\\R&D [1].dat").IsError());
  // Must leave no trace in the description, because its policy is skip.
  ASSERT_FALSE(AddFile("C:\\Game\\cache.bin", skip).IsError());
  // The ".lnk" in the path makes the record optional. Users\Desktop was there before the run, so
  // the folder itself is not listed.
  ASSERT_FALSE(AddFile("C:\\Users\\Desktop\\Tower.lnk").IsError());
  ASSERT_FALSE(context_.manager.AddFolder(1, "C:\\Game\\Saves", recursive, ReplaceResolution, false, true).IsError());
  // A deleted file is nothing an uninstaller has to remove, so old.txt must not appear either.
  ASSERT_FALSE(context_.manager.DeleteFile(1, "C:\\Game\\old.txt").IsError());
  // The record is already complete XML and goes in unchanged, after the folder records.
  context_.uninstallRecords = {"<remove_registry_key key=\"HKCU\\Software\\Tower\" value=\"\" flags=\"0\" />"};
  // What a login page put into the message table (its fields' symbols, a message under them) is not one
  // of the game's messages: the description keeps only those.
  own_.installerLocalization.Set("AccountName", "keeper");
  // These names are added with Set, while SetUp used Define for Greeting; the expected
  // localization block holds the defined message alone.
  own_.installerLocalization.Set("AccountPassword", "s3cret");
  own_.installerLocalization.Set("loginError1", "Please enter your account name.");
  CreateUninstallData operation(context_);
  operation.path = "Uninstall.xml";
  ASSERT_FALSE(operation.Validate().IsError());
  ASSERT_FALSE(operation.CalculateDiskSpaceAndInstallDuration().IsError());
  EXPECT_EQ(operation.GetRequiredBytes(), 65536u);
  EXPECT_EQ(operation.GetWeight(), 262144.0f);
  ASSERT_FALSE(operation.ConflictCheck().IsError());
  EXPECT_FALSE(ExecuteAndCommit(operation).IsError());
  EXPECT_EQ(Description(),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
            "<uninstall product=\"Tower &quot;Deluxe&quot; &amp; Co\">\r\n"
            "<localization>\r\n" +
                DumpLine("Greeting", "&lt;Hello&gt; &amp; bye") +
                "</localization>\r\n"
                "<uninstall_file path=\"C:\\Game\\Data\\R&amp;D [1].dat\"  />\r\n"
                "<uninstall_file path=\"C:\\Game\\ReadMe.txt\"  />\r\n"
                "<uninstall_file path=\"C:\\Game\\Tower.exe\"  />\r\n"
                "<uninstall_file path=\"C:\\Game\\Uninstall.xml\" type=\"defer\" />\r\n"
                "<uninstall_file path=\"C:\\Users\\Desktop\\Tower.lnk\"  optional=\"1\" />\r\n"
                "<uninstall_folder path=\"C:\\Game\\Data\"  />\r\n"
                "<uninstall_folder path=\"C:\\Game\\Saves\" type=\"recursive\" option_message=\"Keep your "
                "&quot;saves&quot; &amp; &lt;screenshots&gt;?\" />\r\n"
                "<remove_registry_key key=\"HKCU\\Software\\Tower\" value=\"\" flags=\"0\" />\r\n"
                "</uninstall>\r\n");
  ExpectWellFormed();
}

// Records of changes made in postflight, after the commit, reach the committed description once each.
TEST_F(UninstallDataTest, RecordsAddedAfterTheCommitJoinTheDescription) {
  context_.targetPath = "C:\\Game\\";
  const std::string registry = "<remove_registry_key key=\"Tower\" value=\"Path\" flags=\"4\" />";
  const std::string firewall = "<windows_firewall_remove_app executable=\"C:\\Game\\Tower.exe\" />";
  // One record exists when the description is written, so that one is part of the written file and
  // does not count as late.
  context_.uninstallRecords = {registry};
  CreateUninstallData operation(context_);
  operation.path = "Uninstall.xml";
  ASSERT_FALSE(operation.ConflictCheck().IsError());
  FileOperationList list;
  EXPECT_EQ(AddLateUninstallRecords(list).GetLevel(), StatusOk);  // no description: nothing to do
  EXPECT_EQ(operation.AddLateRecords().GetLevel(), StatusOk);     // not written yet: nothing to do
  ASSERT_FALSE(ExecuteAndCommit(operation).IsError());
  const std::string committed = Description();
  EXPECT_EQ(operation.AddLateRecords().GetLevel(), StatusOk);
  EXPECT_EQ(Description(), committed);  // no late records

  // The first entry is the one already written, which leaves the firewall record and the repeated
  // registry record as late ones. The repeated one is found in the file and left out, so one line
  // is added.
  context_.uninstallRecords = {registry, firewall, registry};
  EXPECT_EQ(operation.AddLateRecords().GetLevel(), StatusOk);
  // Cuts off the closing tag with its line end, 14 characters, to show that the late record goes
  // in just before it and that the rest of the file stays byte for byte the same.
  const std::string expected = committed.substr(0, committed.size() - std::string("</uninstall>\r\n").size()) +
                               firewall + "\r\n</uninstall>\r\n";
  EXPECT_EQ(Description(), expected);
  // The operation still holds the same records, and AddLateRecords is const and so cannot note
  // what it added. The second call has to recognise the firewall record by the text in the file.
  EXPECT_EQ(operation.AddLateRecords().GetLevel(), StatusOk);
  EXPECT_EQ(Description(), expected);  // listed once
  ExpectWellFormed();

  // A description that is gone by then is a warning, never an error of the install.
  fs::remove(sandbox_.DriveC("Game/Uninstall.xml"));
  // A record not seen before gives the call something to add; with nothing new, the absence of the
  // file might go unnoticed.
  context_.uninstallRecords.push_back("<unregister_game_explorer guid=\"{1}\" />");
  EXPECT_EQ(operation.AddLateRecords().GetLevel(), StatusWarning);
}

TEST_F(UninstallDataTest, BothOperationsNeedAPath) {
  CreateUninstallData create(context_);
  UpdateUninstallData update(context_);
  // In this fixture the {ContactTechSupport} of the message format comes out in angle brackets.
  // The method name at the end tells the two operations apart, although they share the check.
  EXPECT_EQ(create.Validate().GetMessage(), "Path not specified. <ContactTechSupport> (CreateUninstallData::Validate)");
  EXPECT_EQ(update.Validate().GetMessage(), "Path not specified. <ContactTechSupport> (UpdateUninstallData::Validate)");
  EXPECT_EQ(update.Validate().GetCode(), StatusCodeGeneralError);
}

// Adds an existing description, and a run that replaces one file, adds one in a new folder and
// deletes one, to the shared setting.
class UninstallUpdateTest : public UninstallDataTest {
 protected:
  // Differs from what the installer writes in ways the updater must cope with: bare "\n" line
  // ends, an XML comment, a path with forward slashes that must still match the deleted
  // C:\Game\old.txt, an element nested in a dropped one, and an empty element with a separate end
  // tag.
  static constexpr char Existing[] =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!-- written by an earlier run -->\n"
      "<uninstall product=\"Old &amp; Name\">\n"
      "<localization>\n"
      "Greeting  Hello &amp; welcome\n"
      "</localization>\n"
      "<uninstall_file path=\"C:\\Game\\Tower.exe\" />\n"
      "<uninstall_file path=\"C:/Game/old.txt\"><note>goes with it</note></uninstall_file>\n"
      "<uninstall_folder path=\"C:\\Game\\Maps\"></uninstall_folder>\n"
      "<remove_registry_key key=\"HKCU\\Software\\Tower\" value=\"\" flags=\"0\" />\n"
      "</uninstall>\n";

  void SetUp() override {
    // Has to come first: it creates the Game folder and the files that Prepare registers.
    UninstallDataTest::SetUp();
    Prepare();
  }

  // The existing description and the run's registrations.
  void Prepare() {
    // Prepare also runs once per case in the loop of the abandoned update, so what the previous
    // case registered has to go.
    context_.manager.Clear();
    Testing::WriteFileText(sandbox_.DriveC("Game/Uninstall.xml"), Existing);
    ASSERT_FALSE(AddFile("C:\\Game\\Tower.exe").IsError());
    ASSERT_FALSE(AddFile("C:\\Game\\New\\x.dat").IsError());
    ASSERT_FALSE(context_.manager.DeleteFile(1, "C:\\Game\\old.txt").IsError());
    operation_.path = "Uninstall.xml";
    // The description must be on disk before this call, because registration is where the
    // operation finds out whether there is one to update.
    ASSERT_FALSE(operation_.ConflictCheck().IsError());
    ASSERT_FALSE(operation_.skip);
  }

  UpdateUninstallData operation_{context_};
};

TEST_F(UninstallUpdateTest, AnUpdateKeepsTheRestDropsWhatTheRunDeletesAndAddsWhatItMade) {
  EXPECT_FALSE(ExecuteAndCommit(operation_).IsError());
  // Tower.exe was registered again but stays listed once. The entry of old.txt disappears with its
  // nested note, while the line break behind it survives as an empty line. The new file and its
  // folder come last, before the closing tag.
  EXPECT_EQ(Description(),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
            "<uninstall product=\"Tower &lt;2&gt;\">\r\n"
            "<localization>\r\n"
            "Greeting  Hello &amp; welcome\r\n"
            "</localization>\r\n"
            "<uninstall_file path=\"C:\\Game\\Tower.exe\" />\r\n"
            "\r\n"
            "<uninstall_folder path=\"C:\\Game\\Maps\" />\r\n"
            "<remove_registry_key key=\"HKCU\\Software\\Tower\" value=\"\" flags=\"0\" />\r\n"
            "<uninstall_file path=\"C:\\Game\\New\\x.dat\"  />\r\n"
            "<uninstall_folder path=\"C:\\Game\\New\"  />\r\n"
            "</uninstall>\r\n");
  ExpectWellFormed();
}

TEST_F(UninstallUpdateTest, AnAbandonedUpdateLeavesTheExistingDescriptionInPlace) {
  struct Case {
    const char* name;
    std::function<void(Testing::FaultFileLayer&)> spoil;
  };
  const Case cases[] = {
      {"the description cannot be read as XML",
       [this](Testing::FaultFileLayer&) {
         // The closing tag does not match the open element, so parsing breaks off after the root
         // has already begun.
         Testing::WriteFileText(sandbox_.DriveC("Game/Uninstall.xml"), "<uninstall><unclosed></uninstall>");
       }},
      {"the new description cannot be created",
       [](Testing::FaultFileLayer& faults) { faults.FailNthCall(Testing::FileCallKind::Open, 2, Debug::ErrorFailed); }},
  };
  for (const Case& c : cases) {
    Prepare();
    InstallerStatusList list;
    // Done before the fault layer is in place, so creating the placeholders neither fails nor uses
    // up the count of Open calls.
    ASSERT_TRUE(context_.manager.CreateAllObjects(list));
    InstallerStatus status;
    std::string before;
    {
      Testing::ScopedFileSystemStack stack;
      Testing::FaultFileLayer faults(stack);
      c.spoil(faults);
      // Read after the spoiling, since the first case replaces the file; what must survive is the
      // file as the operation found it.
      before = Testing::ReadFileText(sandbox_.DriveC("Game/Uninstall.xml"));
      status = operation_.Execute();
    }
    // Giving up is reported as a warning without a code, so the installation goes on.
    EXPECT_EQ(status.GetLevel(), StatusWarning) << c.name;
    EXPECT_EQ(status.GetCode(), StatusCodeNone) << c.name;
    ConflictTesting::TestCommitContext commit;
    // The fault layer is gone by now, and the commit has to succeed without the file the operation
    // withdrew.
    EXPECT_TRUE(context_.manager.ResolveConflicts(list, commit)) << c.name;
    EXPECT_EQ(Testing::ReadFileText(sandbox_.DriveC("Game/Uninstall.xml")), before) << c.name;
    // Neither the placeholder nor a moved-aside copy may stay behind.
    EXPECT_EQ(Testing::FindNamesEndingWith(Testing::ReadTree(sandbox_.DriveC("Game")), {".temp", ".Trash"}), "")
        << c.name;
  }
}

// The first install of a product that updates its description writes a new one: the same as a create.
TEST_F(UninstallDataTest, AnUpdateWithoutADescriptionWritesANewOne) {
  context_.targetPath = "C:\\Game\\";
  context_.uninstallRecords = {"<remove_registry_key key=\"Tower\" value=\"Path\" flags=\"4\" />"};
  ASSERT_FALSE(AddFile("C:\\Game\\Tower.exe").IsError());
  CreateUninstallData create(context_);
  create.path = "Uninstall.xml";
  ASSERT_FALSE(create.ConflictCheck().IsError());
  ASSERT_FALSE(ExecuteAndCommit(create).IsError());
  const std::string created = Description();
  // Takes away the description but leaves Tower.exe, so the second run starts from the same game
  // files with nothing to update.
  fs::remove(sandbox_.DriveC("Game/Uninstall.xml"));

  context_.manager.Clear();
  ASSERT_FALSE(AddFile("C:\\Game\\Tower.exe").IsError());
  UpdateUninstallData update(context_);
  update.path = "Uninstall.xml";
  ASSERT_FALSE(update.ConflictCheck().IsError());
  EXPECT_FALSE(update.skip);
  // ConflictCheck has already made the choice here, before a placeholder exists at the
  // description's path.
  EXPECT_TRUE(update.writeNew);
  ASSERT_FALSE(ExecuteAndCommit(update).IsError());
  // The whole text must match, including the product name, which an update of an existing
  // description would take from another key.
  EXPECT_EQ(Description(), created);

  // Without a target path there is nowhere to write: nothing is registered.
  context_.manager.Clear();
  context_.targetPath.clear();
  UpdateUninstallData nowhere(context_);
  nowhere.path = "Uninstall.xml";
  EXPECT_FALSE(nowhere.ConflictCheck().IsError());
  EXPECT_TRUE(nowhere.skip);
  // Execute must be harmless to call after a skip, since the operation remains in its list.
  EXPECT_FALSE(nowhere.Execute().IsError());
  EXPECT_EQ(context_.manager.FindNode("Uninstall.xml"), nullptr);
}

// A reinstall updates its own description: the late records it finds listed are not added again, and
// the description ends as a written one does, so nothing is reported corrupt.
TEST_F(UninstallDataTest, AReinstallUpdatesTheDescriptionWithoutAddingToIt) {
  context_.targetPath = "C:\\Game\\";
  const std::vector<std::string> records = {"<remove_registry_key key=\"Tower\" value=\"Path\" flags=\"4\" />",
                                            "<windows_firewall_remove_app executable=\"C:\\Game\\Tower.exe\" />"};
  // Plays one complete installation, from registration to the late records, and returns the
  // resulting text.
  auto install = [&]() {
    context_.manager.Clear();
    // Empty while the description is written, so both records reach it through AddLateRecords in
    // the first run.
    context_.uninstallRecords.clear();
    EXPECT_FALSE(AddFile("C:\\Game\\Tower.exe").IsError());
    UpdateUninstallData operation(context_);
    operation.path = "Uninstall.xml";
    EXPECT_FALSE(operation.ConflictCheck().IsError());
    EXPECT_FALSE(ExecuteAndCommit(operation).IsError());
    context_.uninstallRecords = records;  // made in postflight
    EXPECT_EQ(operation.AddLateRecords().GetLevel(), StatusOk);
    return Description();
  };
  const std::string first = install();
  for (const std::string& record : records) EXPECT_NE(first.find(record + "\r\n"), std::string::npos) << first;
  // From here on there is a description to update. Its copied text already holds both records, so
  // the late step must find them and add nothing.
  const std::string second = install();
  for (const std::string& record : records) {
    // The first and the last position coincide when the record occurs a single time.
    EXPECT_EQ(second.find(record), second.rfind(record)) << second;  // listed once
  }
  // Compared with the second text, not the first: a new description names another product and puts
  // two blanks before "/>", so the text settles only after one update.
  EXPECT_EQ(install(), second);
  EXPECT_TRUE(second.ends_with("</uninstall>\r\n")) << second;
  ExpectWellFormed();
}

// Late records are added after the commit, outside its journal: the temporary copy of a run killed
// then is gone by the next registration, and files of other names stay.
TEST_F(UninstallDataTest, RegistrationRemovesTheTemporaryCopyOfAKilledRun) {
  context_.targetPath = "C:\\Game\\";
  // Three names around the pattern: the description's own name with ".temp" at the end must go,
  // while another ending or a longer name in front must stay.
  Testing::WriteFileText(sandbox_.DriveC("Game/Uninstall.xml.1234abcd.temp"), "cut short");
  Testing::WriteFileText(sandbox_.DriveC("Game/Uninstall.xml.1234abcd.old"), "someone else's");
  Testing::WriteFileText(sandbox_.DriveC("Game/MyUninstall.xml.1234abcd.temp"), "someone else's");
  // Goes through both operation classes, as each has its own ConflictCheck that must lead to the
  // cleanup.
  for (int run = 0; run < 2; ++run) {
    context_.manager.Clear();
    std::unique_ptr<UninstallDataOperation> operation;
    if (run == 0) {
      operation = std::make_unique<CreateUninstallData>(context_);
    } else {
      operation = std::make_unique<UpdateUninstallData>(context_);
    }
    operation->path = "Uninstall.xml";
    EXPECT_FALSE(operation->ConflictCheck().IsError());
    EXPECT_FALSE(fs::exists(sandbox_.DriveC("Game/Uninstall.xml.1234abcd.temp")));
    EXPECT_TRUE(fs::exists(sandbox_.DriveC("Game/Uninstall.xml.1234abcd.old")));
    EXPECT_TRUE(fs::exists(sandbox_.DriveC("Game/MyUninstall.xml.1234abcd.temp")));
    // Puts the leftover back, so the second round has something to remove.
    Testing::WriteFileText(sandbox_.DriveC("Game/Uninstall.xml.1234abcd.temp"), "cut short again");
  }
}

}  // namespace
}  // namespace Kestrune::Installer
