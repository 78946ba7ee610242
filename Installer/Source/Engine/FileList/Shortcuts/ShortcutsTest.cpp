/*
 * Runs the shortcut operation and the named shell folder lookup against a sandboxed drive C and a
 * simulated machine described by machine.ini. The fixture puts one program in the Game folder and
 * points the context's source path there and its target path at Menu. Make turns attribute lists
 * into operations, whose steps are then called in install order and checked by status level,
 * message, registered nodes and files. Localized symbols appear in the expected messages between
 * angle brackets.
 */
#include "Installer/Source/Engine/FileList/Shortcuts/Shortcuts.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "Installer/Source/State/InstallerState/InstallerState.h"
#include "Installer/Source/Engine/FileList/Operations/Test/OperationTestSupport.h"
#include "Installer/Source/Foundation/Symbols/SymbolTable.h"
#include "Tests/Support/FileContents.h"
#include "Tests/Support/TemporaryFolder.h"
#include "Tests/Support/TreeSnapshot.h"

namespace Kestrune::Installer {
namespace {

using OperationTesting::TestOperationContext;
using Testing::FileObject;

// GoogleTest creates a new fixture for each test, so files and registered nodes do not carry over.
// The order of the members matters: context_ is built from the objects of own_, which must
// therefore be declared first.
class ShortcutsTest : public ::testing::Test {
 protected:
  ShortcutsTest() {
    Testing::WriteTree(sandbox_.DriveC("Game"), {{"Ryn.exe", FileObject("program")}});
    context_.sourcePath = "C:\\Game\\";
    context_.targetPath = "C:\\Menu\\";
    Testing::WriteFileText(sandbox_.Prefix() + "/machine.ini", "user_name = player\n");
  }

  // The list is taken by value because the parser needs a null pointer at its end, which is
  // appended here. The returned shortcut refers to context_ and must not outlive the fixture.
  CreateShortcut Make(std::vector<const char*> attributes, StatusLevel parsed = StatusOk) {
    attributes.push_back(nullptr);
    CreateShortcut shortcut(context_);
    // EXPECT is needed here, since GoogleTest's ASSERT macros work only in functions that return
    // void.
    EXPECT_EQ(shortcut.ParseAttributes(attributes.data()).GetLevel(), parsed);
    return shortcut;
  }

  Testing::SandboxPrefix sandbox_;
  OperationTesting::OwnOperationObjects own_;
  TestOperationContext context_{own_.Objects()};
};

TEST_F(ShortcutsTest, AttributesAndValidation) {
  struct Case {
    std::vector<const char*> attributes;
    StatusLevel level;
    const char* message;  // its start
  };
  // The last case parses without complaint and fails only in Validate: "recursive" is a known
  // uninstall type, but not one for a single file.
  const std::vector<Case> cases = {
      {{"path", "Ryn.exe", "shortcut_name", "Play"}, StatusOk, ""},
      {{"shortcut_name", "Sub/Play"}, StatusError, "Shortcut source path for \"Sub\\Play\" not specified."},
      {{"path", "Bin/Ryn.exe"}, StatusError, "Shortcut path for \"Bin\\Ryn.exe\" not specified."},
      {{"path", "Ryn.exe", "shortcut_name", "Play", "uninstall", "recursive"}, StatusError, ""},
  };
  for (const Case& c : cases) {
    const InstallerStatus status = Make(c.attributes).Validate();
    EXPECT_EQ(status.GetLevel(), c.level);
    // Searching backwards from position 0 can match only at the start, so this compares prefixes.
    // An empty expected text matches whatever the message is.
    EXPECT_EQ(status.GetMessage().rfind(c.message, 0), 0u) << status.GetMessage();
  }
  CreateShortcut shortcut(context_);
  EXPECT_EQ(shortcut.SetOrigin("elsewhere").GetMessage(),
            "Unrecognized shortcut origin \"elsewhere\". <ContactTechSupport> (CreateShortcut::SetOrigin)");
  for (const char* word : {"source", "user", "uninstall"}) EXPECT_EQ(shortcut.SetOrigin(word).GetLevel(), StatusOk);
  // Each accepted word replaces the one before, so the last of the three remains.
  EXPECT_EQ(shortcut.origin, CreateShortcut::OriginUninstall);
}

TEST_F(ShortcutsTest, ConflictCheckRemovesTheUnfinishedLinkOfAKilledRun) {
  // An unfinished link lies beside its final name with .partial added. The second file belongs to
  // another shortcut and shows that only the link's own leftover is removed.
  Testing::WriteTree(sandbox_.DriveC("Menu"), {{"Play.lnk.partial", FileObject("cut short")},
                                               {"Other.lnk.partial", FileObject("another link's")}});
  CreateShortcut play = Make({"path", "Ryn.exe", "shortcut_name", "Play"});
  EXPECT_EQ(play.ConflictCheck().GetLevel(), StatusOk);
  EXPECT_FALSE(std::filesystem::exists(sandbox_.DriveC("Menu/Play.lnk.partial")));
  EXPECT_TRUE(std::filesystem::exists(sandbox_.DriveC("Menu/Other.lnk.partial")));
}

TEST_F(ShortcutsTest, ConflictCheckRegistersTheLinkOnlyForAProgramThatWillExist) {
  CreateShortcut play = Make({"path", "Ryn.exe", "shortcut_name", "Play"});
  EXPECT_EQ(play.ConflictCheck().GetLevel(), StatusOk);
  ASSERT_NE(context_.manager.FindNode("C:\\Menu\\Play.lnk"), nullptr);
  // A node keeps one entry for each pass, so the state is read at the pass in which the check ran.
  EXPECT_EQ(context_.manager.FindNode("C:\\Menu\\Play.lnk")->entries[context_.pass].state, ObjectState::FileCreated);

  CreateShortcut missing = Make({"path", "Gone.exe", "shortcut_name", "Gone"});
  const InstallerStatus status = missing.ConflictCheck();
  EXPECT_EQ(status.GetLevel(), StatusError);
  // The link is named by its full path, but the missing program only by its file name.
  EXPECT_EQ(status.GetMessage(), "<CouldntCreateShortcutC:\\Menu\\Gone.lnk> <FileGone.exeNotFound>");
  // The same missing program gives no error once the shortcut is optional.
  CreateShortcut optional = Make({"path", "Gone.exe", "shortcut_name", "Gone", "optional", "1"});
  EXPECT_EQ(optional.ConflictCheck().GetLevel(), StatusOk);

  // The user's folder and the uninstall data folder as origins.
  context_.installPath = "C:\\Game\\";
  CreateShortcut user = Make({"origin", "user", "path", "Ryn.exe", "shortcut_name", "User"});
  EXPECT_EQ(user.ConflictCheck().GetLevel(), StatusOk);
  context_.namedFolders[NamedLocation::Uninstall] = "C:\\Nowhere\\";
  CreateShortcut uninstaller = Make({"origin", "uninstall", "path", "Ryn.exe", "shortcut_name", "Remove"});
  EXPECT_EQ(uninstaller.ConflictCheck().GetLevel(), StatusError);
}

// A link that postflight could not write is an error before anything is written, naming the folder, and
// nothing is registered for it; an optional one is left out without a word.
TEST_F(ShortcutsTest, ConflictCheckRefusesALinkWhoseFolderCannotBeMade) {
  // A file takes the name Menu, so the folder that should hold the link cannot be created.
  Testing::WriteFileText(sandbox_.DriveC("Menu"), "a file where the folder must go");
  CreateShortcut play = Make({"path", "Ryn.exe", "shortcut_name", "Play"});
  const InstallerStatus status = play.ConflictCheck();
  EXPECT_EQ(status.GetLevel(), StatusError);
  EXPECT_EQ(status.GetMessage().rfind("<CouldntCreateShortcutC:\\Menu\\Play.lnk> CreateLink - cannot write in ", 0), 0u)
      << status.GetMessage();
  // The reason names the folder by its real path in the sandbox, while the first part of the
  // message uses the C: path.
  EXPECT_NE(status.GetMessage().find(sandbox_.DriveC("Menu")), std::string::npos) << status.GetMessage();
  EXPECT_EQ(context_.manager.FindNode("C:\\Menu\\Play.lnk"), nullptr);
  CreateShortcut optional = Make({"path", "Ryn.exe", "shortcut_name", "Play", "optional", "1"});
  EXPECT_EQ(optional.ConflictCheck().GetLevel(), StatusOk);
}

// One operation goes through Postflight three times under changing conditions: first with
// everything in place, then without the program, and last with the link's path blocked.
TEST_F(ShortcutsTest, PostflightWritesTheLinkOrWarns) {
  CreateShortcut play = Make({"path", "Ryn.exe", "shortcut_name", "Sub/Play", "tooltip", "Play now"});
  ASSERT_EQ(play.ConflictCheck().GetLevel(), StatusOk);
  const InstallerStatus written = play.Postflight();
  EXPECT_EQ(written.GetLevel(), StatusInformation);
  EXPECT_EQ(written.GetMessage(), "<CreatedShortcutC:\\Menu\\Sub\\Play.lnk>");
  EXPECT_TRUE(std::filesystem::is_regular_file(sandbox_.DriveC("Menu/Sub/Play.lnk")));

  std::filesystem::remove(sandbox_.DriveC("Game/Ryn.exe"));
  const InstallerStatus missing = play.Postflight();
  EXPECT_EQ(missing.GetLevel(), StatusWarning);
  // This message shows the shortcut name as the attribute gave it, with its forward slash, and the
  // program by its full path.
  EXPECT_EQ(missing.GetMessage(),
            "<CouldntCreateShortcutSub/Play> <FileC:\\Game\\Ryn.exeNotFound> <ContactTechSupport> "
            "(CreateShortcut::Postflight)");

  // A link that cannot be written is named by its own path: two links may start one program.
  Testing::WriteTree(sandbox_.DriveC("Game"), {{"Ryn.exe", FileObject("program")}});
  std::filesystem::remove(sandbox_.DriveC("Menu/Sub/Play.lnk"));
  // A folder with a file in it now has the link's name, so the link cannot be written there
  // although the program is back.
  Testing::WriteTree(sandbox_.DriveC("Menu/Sub/Play.lnk"), {{"in the way", FileObject("a folder of the name")}});
  const InstallerStatus refused = play.Postflight();
  EXPECT_EQ(refused.GetLevel(), StatusWarning);
  EXPECT_EQ(refused.GetMessage(), "<CouldntCreateShortcutC:\\Menu\\Sub\\Play.lnk>");
}

TEST_F(ShortcutsTest, NamedShellFolders) {
  own_.productData.Define("ProductName", "Dunmarrow");
  struct Case {
    NamedLocation location;
    const char* folder;
  };
  const std::vector<Case> cases = {
      {NamedLocation::Desktop, "C:\\users\\Public\\Desktop\\"},
      {NamedLocation::StartMenu, "C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs\\Dunmarrow\\"},
      {NamedLocation::StartMenuUser,
       "C:\\users\\player\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs\\Dunmarrow\\"},
      {NamedLocation::StartMenuUserRoot,
       "C:\\users\\player\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs"},
      {NamedLocation::MyDocumentsUser, "C:\\users\\player\\Documents\\"},
      {NamedLocation::AppDataUser, "C:\\users\\player\\AppData\\Local\\"},
      {NamedLocation::AppDataCommon, "C:\\ProgramData\\"},
  };
  for (const Case& c : cases) {
    std::string folder;
    EXPECT_TRUE(GetNamedShellFolder(context_.Objects(), c.location, &folder)) << c.folder;
    EXPECT_EQ(folder, c.folder);
  }
  // A value set beforehand shows that a failed lookup leaves the caller's string alone.
  std::string folder = "unchanged";
  EXPECT_FALSE(GetNamedShellFolder(context_.Objects(), NamedLocation::User,
                                   &folder));  // not a shell folder
  EXPECT_EQ(folder, "unchanged");
  own_.productData.Define("StartMenuFolderName", "Kestrune Games");
  // ProductName is still defined, so this proves that StartMenuFolderName takes precedence.
  ASSERT_TRUE(GetNamedShellFolder(context_.Objects(), NamedLocation::StartMenu, &folder));
  EXPECT_EQ(folder, "C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs\\Kestrune Games\\");
  // Older systems have no folders of all users.
  Testing::WriteFileText(sandbox_.Prefix() + "/machine.ini",
                         "user_name = player\nwindows_family = 9x\nwindows_version = 4.10\n");
  // The same objects now answer for a 9x system, where the lookup skips the common desktop and
  // returns the user's own.
  ASSERT_TRUE(GetNamedShellFolder(context_.Objects(), NamedLocation::Desktop, &folder));
  EXPECT_EQ(folder, "C:\\users\\player\\Desktop\\");
}

}  // namespace
}  // namespace Kestrune::Installer
