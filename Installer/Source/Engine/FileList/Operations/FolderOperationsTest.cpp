/*
 * Checks how delete and create_folder elements are parsed, validated and registered, against a
 * small game tree written into a sandbox prefix. Operations are built from attribute lists,
 * ConflictCheck puts their intent into the context's conflict manager, and the tests then read the
 * node and its state for the current pass. Nearly everything stops at registration, so the files
 * on disk stay as they were; the last test goes on to make the registered folders and undo them.
 * Registrations add up within a test, so the order of the calls is part of what is tested.
 */
#include "Installer/Source/Engine/FileList/Operations/FolderOperations.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "Installer/Source/Engine/FileList/Operations/Test/OperationTestSupport.h"
#include "Installer/Source/Foundation/Paths/Paths.h"
#include "Installer/Source/Foundation/Symbols/SymbolTable.h"
#include "Tests/Support/TemporaryFolder.h"
#include "Tests/Support/TreeSnapshot.h"

namespace Kestrune::Installer {
namespace {

namespace fs = std::filesystem;
using OperationTesting::TestOperationContext;
using Testing::FileObject;
using Testing::FolderObject;

// The order of the members matters: context_ is built from own_.Objects(), which refers to the
// tables inside own_, so own_ has to be constructed before it and destroyed after it.
class FolderOperationsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Testing::WriteTree(sandbox_.DriveC("Game"), {{"Data/a", FileObject("a")},
                                                 {"Data/b", FileObject("b")},
                                                 {"Empty", FolderObject()},
                                                 {"file.txt", FileObject("f")}});
    // setup.tmp exists under Source and not under Game, so a deletion that finds it must have used
    // the source path.
    Testing::WriteTree(sandbox_.DriveC("Source"), {{"setup.tmp", FileObject("s")}});
  }

  // An operation made from attributes, as the file-list parser makes it.
  template <typename Operation>
  Operation Make(std::initializer_list<const char*> attributes) {
    std::vector<const char*> list(attributes);
    // ParseAttributes takes alternating names and values that end with a null pointer.
    list.push_back(nullptr);
    Operation operation(context_);
    // An EXPECT, because the ASSERT macros of GoogleTest need a function that returns void.
    EXPECT_FALSE(operation.ParseAttributes(list.data()).IsError());
    return operation;
  }

  // The node is dereferenced directly, so the path must already be known to the manager. The entry
  // read is that of the context's current pass, which a test may have changed.
  ObjectState State(const char* path) { return context_.manager.FindNode(path)->entries[context_.pass].state; }

  Testing::SandboxPrefix sandbox_;
  OperationTesting::OwnOperationObjects own_;
  TestOperationContext context_{own_.Objects()};
};

TEST_F(FolderOperationsTest, DeletionsByType) {
  // The attributes are listed without their null terminator, which the loop adds. Each list starts
  // with "path", so attributes[1] is the path and labels the failures; a new case should keep that
  // order.
  struct Case {
    std::vector<const char*> attributes;
    StatusLevel level;
    std::int32_t code;
    const char* message;
    const char* path;  // whose state follows
    ObjectState state;
  };
  // No localized texts are loaded, so a key in braces shows up in angle brackets:
  // {ErrorDeletingFolder%s} with C:\Game\Data becomes <ErrorDeletingFolderC:\Game\Data>. The
  // recursive case looks at Data\b instead of Data, to show that the deletion reaches the
  // contents.
  const Case cases[] = {
      {{"path", "file.txt"}, StatusOk, StatusCodeNone, "", "C:\\Game\\file.txt", ObjectState::FileDeleted},
      {{"path", "missing.txt", "warning", "Gone already?"},
       StatusWarning,
       StatusCodeNone,
       "<RequiredFileC:\\Game\\missing.txtMissing> (ConflictManager::DeleteFile/missing)",
       "C:\\Game\\missing.txt",
       ObjectState::Absent},
      // An optional deletion of what is not there says nothing, not even its own warning.
      {{"path", "missing.txt", "optional", "1", "warning", "Gone already?"},
       StatusOk,
       StatusCodeNone,
       "",
       "C:\\Game\\missing.txt",
       ObjectState::Absent},
      {{"path", "file.txt", "warning", "Removing the old file."},
       StatusWarning,
       StatusCodeNone,
       "Removing the old file.",
       "C:\\Game\\file.txt",
       ObjectState::FileDeleted},
      {{"path", "Empty", "type", "folder"},
       StatusOk,
       StatusCodeNone,
       "",
       "C:\\Game\\Empty",
       ObjectState::FolderDeleted},
      {{"path", "Data", "type", "folder"},
       StatusError,
       StatusCodeAccessDenied,
       "<ErrorDeletingFolderC:\\Game\\Data> <ContactTechSupport> (DeleteFile::ConflictCheck/not empty)",
       "C:\\Game\\Data",
       ObjectState::FolderKept},
      {{"path", "Data", "type", "folder", "optional", "1"},
       StatusOk,
       StatusCodeNone,
       "",
       "C:\\Game\\Data",
       ObjectState::FolderKept},
      {{"path", "Data", "type", "recursive_folder"},
       StatusOk,
       StatusCodeNone,
       "",
       "C:\\Game\\Data\\b",
       ObjectState::FileDeleted},
      {{"path", "Nothing", "type", "recursive_folder", "optional", "1"},
       StatusOk,
       StatusCodeNone,
       "",
       "C:\\Game\\Nothing",
       ObjectState::Absent},
      {{"path", "setup.tmp", "__use_source_path__", "1"},
       StatusOk,
       StatusCodeNone,
       "",
       "C:\\Source\\setup.tmp",
       ObjectState::FileDeleted},
  };
  // Ends in a backslash because ConflictCheck appends the path as it is. Only the case with
  // __use_source_path__ reads it.
  context_.sourcePath = "C:\\Source\\";
  for (const Case& c : cases) {
    // Several cases use the same paths, file.txt and Data among them, so registrations left from
    // one case would change the result of the next. The disk needs no reset, since nothing is
    // carried out.
    context_.manager.Clear();
    std::vector<const char*> attributes = c.attributes;
    attributes.push_back(nullptr);
    DeleteFile operation(context_);
    ASSERT_FALSE(operation.ParseAttributes(attributes.data()).IsError()) << c.attributes[1];
    ASSERT_FALSE(operation.Validate().IsError());
    InstallerStatus status = operation.ConflictCheck();
    EXPECT_EQ(status.GetLevel(), c.level) << c.attributes[1];
    EXPECT_EQ(status.GetCode(), c.code) << c.attributes[1];
    EXPECT_EQ(status.GetMessage(), c.message) << c.attributes[1];
    // Pass 1 is the context's default, which this test leaves alone. The kind reported for it has
    // to agree with the expected state: FileDeleted, for example, implies that a file was there to
    // begin with.
    EXPECT_EQ(context_.manager.GetPathStateClass(1, c.path), KindAtStart(c.state)) << c.path;
    EXPECT_EQ(State(c.path), c.state) << c.attributes[1];
  }
}

// The same folder deletion fails in DeletionsByType, where a and b are still present. Here both
// are registered as deleted first, in the same pass, although they remain on disk. Each operation
// is a temporary, and its registration outlives it in the manager.
TEST_F(FolderOperationsTest, AFolderWhoseFilesThePassDeletesCountsAsEmpty) {
  EXPECT_FALSE(Make<DeleteFile>({"path", "Data/a"}).ConflictCheck().IsError());
  EXPECT_FALSE(Make<DeleteFile>({"path", "Data/b"}).ConflictCheck().IsError());
  EXPECT_FALSE(Make<DeleteFile>({"path", "Data", "type", "folder"}).ConflictCheck().IsError());
  EXPECT_EQ(State("C:\\Game\\Data"), ObjectState::FolderDeleted);
}

TEST_F(FolderOperationsTest, AFolderInWhichAnEarlierPassMadeAFileIsNotEmpty) {
  EXPECT_FALSE(Make<CreateFolder>({"path", "New"}).ConflictCheck().IsError());
  EXPECT_FALSE(
      context_.manager.AddFile(1, "C:\\Game\\New\\made", DefaultUninstallInfo, ReplaceResolution, false).IsError());
  // The file made in pass 1 exists only as a registration. Moving the context to pass 2 shows that
  // the emptiness check builds on the outcome of earlier passes and not on the disk alone.
  context_.pass = 2;
  InstallerStatus status = Make<DeleteFile>({"path", "New", "type", "folder"}).ConflictCheck();
  EXPECT_EQ(status.GetCode(), StatusCodeAccessDenied);
  EXPECT_EQ(status.GetMessage(),
            "<ErrorDeletingFolderC:\\Game\\New> <ContactTechSupport> (DeleteFile::ConflictCheck/not empty)");
}

TEST_F(FolderOperationsTest, AttributesAreExpandedAndChecked) {
  // Set after the context was built, and still seen, because the operations expand through a
  // reference to this table.
  own_.symbols.Set("Sub", "Data");
  DeleteFile deletion = Make<DeleteFile>({"path", "{Sub}/a", "type", "file"});
  EXPECT_EQ(deletion.path, "Data/a");
  // The type is looked up without expansion, so the message shows {Sub} and not Data, and the type
  // parsed before stays in place.
  EXPECT_EQ(deletion.SetType("{Sub}").GetMessage(), "Unrecognized delete type \"{Sub}\". (DeleteFile::SetType)");
  EXPECT_EQ(deletion.type, DeleteFile::TypeFile);
  const char* unknown[] = {"paths", "x", nullptr};
  EXPECT_TRUE(deletion.ParseAttributes(unknown).IsError());
  DeleteFile noPath(context_);
  EXPECT_EQ(noPath.Validate().GetMessage(), "Path not specified. <ContactTechSupport> (DeleteFile::Validate)");
  EXPECT_EQ(noPath.Validate().GetCode(), StatusCodeGeneralError);
  EXPECT_FALSE(Make<DeleteFile>({"type", "recursive_folder"}).Validate().IsError()) << "the current path itself";
  ASSERT_FALSE(noPath.CalculateDiskSpaceAndInstallDuration().IsError());
  EXPECT_EQ(noPath.GetWeight(), 1024.0f);
  EXPECT_EQ(noPath.GetRequiredBytes(), 0u);

  // Expansion comes before the conflict text is split at the slash: "replace/Clean {Sub}" gives
  // the replace strategy and the text "Clean Data".
  CreateFolder folder = Make<CreateFolder>({"path", "{Sub}", "uninstall", "recursive", "option_message", "Keep {Sub}?",
                                            "conflict", "replace/Clean {Sub}", "grant_everyone", "0"});
  EXPECT_EQ(folder.path, "Data");
  EXPECT_EQ(folder.uninstall.GetType(), UninstallRecursive);
  EXPECT_EQ(folder.uninstall.GetOptionMessage(), "Keep Data?");
  EXPECT_EQ(folder.conflict.GetStrategy(), ConflictReplace);
  EXPECT_EQ(folder.conflict.GetText(), "Clean Data");
  EXPECT_FALSE(folder.grantEveryone);
  EXPECT_FALSE(folder.Validate().IsError());
  // Parsing accepts this combination and Validate rejects it. Attributes are handled one at a
  // time, so whether a message fits the uninstall type can be judged only after the last of them.
  CreateFolder wrong = Make<CreateFolder>({"path", "x", "option_message", "Keep?"});
  EXPECT_TRUE(wrong.Validate().IsError()) << "an option message needs the recursive type";
}

// A folder operation's path is appended to the scope path, so one that climbs out of it or names a root
// of its own is refused before anything is registered.
TEST_F(FolderOperationsTest, PathsThatLeadOutsideAreRefused) {
  // Slash and backslash both separate parts. "Data/../../x" goes one level down and two up, so it
  // ends outside, while "..x" and "..." are ordinary names because only a part that is exactly
  // ".." climbs. A colon is refused both after a drive letter and within a name.
  struct Case {
    const char* path;
    bool refused;
  } cases[] = {
      {"..\\..\\..\\..\\x", true},
      {"Data/../../x", true},
      {"..", true},
      {"\\x", true},
      {"/tmp/x", true},
      {"D:x", true},
      {"Data:stream", true},
      {"Data\\..x", false},
      {"...", false},
      {"Saves\\Slot 1", false},
  };
  for (const Case& c : cases) {
    // Both operations share the path check, so the verdict must match and only the method name at
    // the end of the message differs.
    for (const bool deletion : {false, true}) {
      SCOPED_TRACE(std::string(c.path) + (deletion ? " (delete)" : " (create_folder)"));
      const InstallerStatus status =
          deletion ? Make<DeleteFile>({"path", c.path}).Validate() : Make<CreateFolder>({"path", c.path}).Validate();
      EXPECT_EQ(status.IsError(), c.refused);
      if (!c.refused) continue;
      EXPECT_EQ(status.GetCode(), StatusCodeGeneralError);
      const std::string method = deletion ? "DeleteFile::Validate" : "CreateFolder::Validate";
      EXPECT_EQ(status.GetMessage(), "Path \"" + ToShownPath(c.path) +
                                         "\" leads outside the install folder. <ContactTechSupport> (" + method + ")");
    }
  }
}

TEST_F(FolderOperationsTest, CreatedFoldersCarryTheirRights) {
  EXPECT_FALSE(Make<CreateFolder>({"path", "Open\\Shared"}).ConflictCheck().IsError());
  EXPECT_TRUE(context_.manager.FindNode("C:\\Game\\Open\\Shared")->grantEveryone);
  // Closed does not exist yet, so registering Private registers it as well, and it takes over the
  // refused rights. It also counts as required, because ConflictCheck passes false for optional.
  EXPECT_FALSE(Make<CreateFolder>({"path", "Closed\\Private", "grant_everyone", "0"}).ConflictCheck().IsError());
  EXPECT_FALSE(context_.manager.FindNode("C:\\Game\\Closed\\Private")->grantEveryone);
  EXPECT_FALSE(context_.manager.FindNode("C:\\Game\\Closed")->grantEveryone) << "and the parents it registers";
  EXPECT_FALSE(context_.manager.FindNode("C:\\Game\\Closed")->allOptional);
  // Data is already on disk and no conflict attribute is given, so the default resolution reports
  // it as a warning.
  InstallerStatus warned = Make<CreateFolder>({"path", "Data"}).ConflictCheck();
  EXPECT_EQ(warned.GetMessage(), "<FolderC:\\Game\\DataAlreadyExists>");
  // The folders are made with the placeholders and undone with them.
  InstallerStatusList list;
  ASSERT_TRUE(context_.manager.CreateAllObjects(list));
  // Each new level gets its own .temp suffix, so the placeholder for Closed\Private is
  // Closed.temp/Private.temp.
  EXPECT_TRUE(fs::is_directory(sandbox_.DriveC("Game/Closed.temp/Private.temp")));
  context_.manager.UncreateAllObjects(list);
  // Checking the upper folder is enough, since Private.temp lies inside it.
  EXPECT_FALSE(fs::exists(sandbox_.DriveC("Game/Closed.temp")));
}

}  // namespace
}  // namespace Kestrune::Installer
