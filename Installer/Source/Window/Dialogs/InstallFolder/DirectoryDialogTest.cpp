// The install-folder dialog over a sandbox prefix: its drives and folders, picking and typing, the
// check's verdict on OK, the shortcut choice and the find-game mode.
#include "Installer/Source/Window/Dialogs/InstallFolder/DirectoryDialog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "Installer/Source/Foundation/Symbols/SymbolTable.h"
#include "Installer/Source/State/InstallerState/InstallerState.h"
#include "Installer/Source/Window/DialogToolkit/Test/DialogTestSupport.h"
#include "Source/System/Process/ProcessPlatform.h"
#include "Tests/Support/FileContents.h"

using namespace Kestrune::Installer;
using namespace Kestrune::Installer::Testing;
using Kestrune::Testing::WriteFileText;
using Kestrune::Window::Rect;
namespace fs = std::filesystem;

namespace {

const auto* const temporaryFolderEnvironment = ::testing::AddGlobalTestEnvironment(new TemporaryFolderEnvironment);

constexpr char Folder[] = "Installer/Source/Window/Dialogs/InstallFolder";
// The static that shows the free space, which is the sandbox volume's.
constexpr int AvailableSpaceText = 1017;

class DirectoryDialogTest : public DialogSandbox {
 protected:
  DirectoryDialogTest() {
    for (const char* folder : {"Games/Dunmarrow", "Program Files/Kestrune", ".hidden/inside", "Tools"}) {
      fs::create_directories(sandbox_.DriveC(folder));
    }
    WriteFileText(sandbox_.DriveC("notes.txt"), "a file, not a folder");
    const std::string disc = sandbox_.Join("disc-d");
    fs::create_directories(disc + "/Setup");
    fs::create_directories(sandbox_.Prefix() + "/dosdevices");
    fs::create_directory_symlink(disc, sandbox_.Prefix() + "/dosdevices/d:");
    WriteFileText(sandbox_.Prefix() + "/dosdevices/d:.volume", "type = cdrom\nlabel = RynDisc1\n");
    for (const auto& [name, text] : std::vector<std::pair<const char*, const char*>>{
             {"OK", "OK"},
             {"Cancel", "Cancel"},
             {"Win32_SpaceAvailable", "Space Available:"},
             {"Win32_SpaceRequired", "Space Required:"},
             {"Win32_CreateShortcutOnDesktop", "Create Desktop Shortcut"},
             {"Win32_RestoreDefault", "Restore Default"},
             {"Win32_PleaseChooseDirectory", "Select the folder to install Dunmarrow into:"},
             {"Win32_PleaseFindGameDirectory", "Find the folder Dunmarrow is installed in:"},
             {"Win32_InstallationDestinationDirectory", "Installation Folder"},
             {"Win32_InstallationDirectory", "Game Folder"}}) {
      messages_.Define(name, text);
    }
  }
  DirectoryRequest Request() const {
    DirectoryRequest request;
    request.initialFolder = "C:\\Program Files\\Kestrune\\Dunmarrow";
    request.defaultFolder = "C:\\Program Files\\Kestrune\\Dunmarrow";
    request.leafName = "Dunmarrow";
    request.requiredBytes = 1ull << 20;  // small, so the OK does not depend on the machine's free space
    request.showShortcut = true;
    return request;
  }

  // Rows of the tree as shown: 0 the computer, then the drives, then what was expanded.
  static Rect Tree() { return ScrolledArea(TreeControl()); }
  static Control TreeControl() {
    Control tree;
    tree.rect = DialogUnitsToPixels(7, 52, 357, 150);
    return tree;
  }
  void ToggleRow(int row, int depth) { ClickAt(Tree().left + depth * TreeIndent + 8, RowY(row)); }
  void PickRow(int row, int depth) { ClickAt(Tree().left + depth * TreeIndent + TreeIndent + 30, RowY(row)); }
  static int RowY(int row) { return Tree().top + row * TreeRowHeight + TreeRowHeight / 2; }
  static Rect OkButton() { return DialogUnitsToPixels(76, 237, 96, 14); }
  static Rect ShortcutBox() { return DialogUnitsToPixels(7, 207, 179, 10); }

  // Where the dialogs keep the desktop-shortcut choice: true and the shortcut bit set at first.
  InstallerState::RunCounters counters_;
  MessageTable messages_;
  SymbolTable symbols_;
  InstallerProductData productData_;
  const DirectoryObjects objects_{messages_, {symbols_, productData_, Kestrune::Process::GetHostProcessPlatform()}};
};

TEST_F(DirectoryDialogTest, TheTreeShowsTheDrivesAndFoldersOnly) {
  EXPECT_EQ(GetTreeDrives(), (std::vector<std::string>{"C:", "D:", "Z:"}));
  EXPECT_EQ(GetSubFolders("C:"), (std::vector<std::string>{"Games", "Program Files", "Tools"}));
  EXPECT_EQ(GetSubFolders("D:"), std::vector<std::string>{"Setup"});
  EXPECT_EQ(GetSubFolders("C:\\Games"), std::vector<std::string>{"Dunmarrow"});
  EXPECT_TRUE(GetSubFolders("C:\\missing").empty());
}

// A link to a folder is shown as the folder; one that leads round to a folder above it only repeats that
// folder a level further down each time it is opened; links to files, to nothing and to themselves are
// not shown.
TEST_F(DirectoryDialogTest, LinksToFoldersAreFoldersAndALinkCycleOpensALevelAtATime) {
  const std::string games = sandbox_.DriveC("Games");
  fs::create_directory_symlink(sandbox_.DriveC("Tools"), games + "/Linked");
  fs::create_directory_symlink(games, games + "/Loop");
  fs::create_symlink(games + "/missing", games + "/Broken");
  fs::create_symlink(sandbox_.DriveC("notes.txt"), games + "/ReadMe");
  fs::create_symlink(games + "/Self", games + "/Self");
  const std::vector<std::string> shown = {"Dunmarrow", "Linked", "Loop"};
  EXPECT_EQ(GetSubFolders("C:\\Games"), shown);
  EXPECT_EQ(GetSubFolders("C:\\Games\\Loop\\Loop\\Loop"), shown);
  EXPECT_TRUE(GetSubFolders("C:\\Games\\Linked").empty());

  // Loop opens only when the tree knows it has folders inside.
  Script({[&] {
            ToggleRow(1, 1);  // C:
            ToggleRow(2, 2);  // C:\Games
            ToggleRow(5, 3);  // C:\Games\Loop
            PickRow(8, 4);    // C:\Games\Loop\Loop
          },
          [&] { Click(OkButton()); }});
  EXPECT_EQ(DirectoryDialog::Run(Backend(), objects_, Request(), counters_), "C:\\Games\\Loop\\Loop\\Dunmarrow\\");
}

// C: expanded, Games picked: the edit holds the folder with the leaf name, the check passes, OK.
TEST_F(DirectoryDialogTest, PickingAFolderAppendsTheLeafName) {
  DialogShot shot;
  Script({[&] {
            ToggleRow(1, 1);  // C:
            PickRow(2, 2);    // C:\Games
          },
          [&] {
            shot = Shot(TopDialog(), {AvailableSpaceText});
            Click(OkButton());
          }});
  EXPECT_EQ(DirectoryDialog::Run(Backend(), objects_, Request(), counters_), "C:\\Games\\Dunmarrow\\");
  // The free space is the sandbox volume's: its picture is blanked before the comparison.
  const Rect freeSpace = DialogUnitsToPixels(319, 29, 45, 8);
  shot.frame.Fill(freeSpace, 0xFFF0F0F0);
  ExpectGolden(shot, Folder, "install-folder-103.png");
}

TEST_F(DirectoryDialogTest, PickingADriveRootAndTheFindGameMode) {
  Script({[&] { PickRow(2, 1); },  // D:
          [&] { Click(OkButton()); }});
  DirectoryRequest request = Request();
  request.leafName = "L";
  EXPECT_EQ(DirectoryDialog::Run(Backend(), objects_, request, counters_), "D:\\L\\");

  bool shortcutShown = true;
  Script({[&] {
            ToggleRow(1, 1);
            PickRow(2, 2);  // C:\Games: nothing appended
            shortcutShown =
                Backend().GetDialogFrame(TopDialog()).Pixel(ShortcutBox().left + 3, ShortcutBox().top + 6) ==
                0xFFFFFFFFu;  // the white inside of the box
          },
          [&] { Click(OkButton()); }});
  EXPECT_EQ(DirectoryDialog::Browse(Backend(), objects_, "C:\\Program Files\\Kestrune", "", counters_), "C:\\Games\\");
  EXPECT_FALSE(shortcutShown);
}

// A folder the check refuses keeps OK disabled; typing a good one enables it again.
TEST_F(DirectoryDialogTest, OkWaitsForAFolderTheCheckAccepts) {
  struct Case {
    const char* what;
    std::string typed;
    std::string result;
  };
  const std::vector<Case> cases = {
      {"a ';' in the name", "C:\\Ga;mes", ""},
      {"a drive root alone", "C:\\", ""},
      {"a good folder", "C:\\Tools\\Dunmarrow", "C:\\Tools\\Dunmarrow\\"},
      {"a host path", "/tmp", ""},
      {"a folder without a drive", "\\Games\\Dunmarrow", ""},
      {"a folder no one can write", "Z:\\proc\\Dunmarrow", ""},
      {"a folder under a file", "C:\\notes.txt\\Dunmarrow", ""},
      {"a drive that is not there", "Q:\\Dunmarrow", ""},
  };
  for (const Case& c : cases) {
    Script({[&] {
              for (int i = 0; i < 40; ++i) Key(Kestrune::Window::KeyBackspace);
              Type(c.typed);
              Click(OkButton());
            },
            [&] { Key(Kestrune::Window::KeyEscape); }});
    const std::string chosen = DirectoryDialog::Run(Backend(), objects_, Request(), counters_);
    if (c.result.empty()) {
      EXPECT_EQ(chosen, "") << c.what;
    } else {
      EXPECT_EQ(chosen, c.result) << c.what;
    }
  }
}

// The folder field edits as a text field does: keys by letters, words and ends with Shift selecting,
// Control with A, C and V through the clipboard, a click that places the caret, a double click that
// takes a word; OK gives the folder as edited.
TEST_F(DirectoryDialogTest, TheFolderFieldEditsWithKeysClicksAndTheClipboard) {
  namespace W = Kestrune::Window;
  const Rect field = EditTextArea([] {
    Control edit;
    edit.rect = DialogUnitsToPixels(7, 30, 225, 14);
    return edit;
  }());
  const int y = (field.top + field.bottom) / 2;
  std::string clipboard;
  Script({[&] {
            Key('a', W::ModifierControl);
            Type("C:\\Tool\\Dunmarrow");
            Key(W::KeyLeft, W::ModifierControl);  // before "Dunmarrow"
            Key(W::KeyLeft);
            Type("s");
            Key('a', W::ModifierControl);
            Key('c', W::ModifierControl);
          },
          [&] {
            clipboard = Backend().GetClipboardText();
            Key(W::KeyHome);
            Key(W::KeyEnd, W::ModifierShift);
            Key(W::KeyDelete);
            Key('v', W::ModifierControl);
            ClickAt(field.left + 1, y);  // before the text
            Key(W::KeyDelete);
            Type("C");
            // A double click on the 'o' of "Tools" takes the word, which typing replaces.
            const int onWord = field.left + MeasureDialogText("C:\\To") - 1;
            ClickAt(onWord, y);
            ClickAt(onWord, y, 2);
            Type("Games");
          },
          [&] { Click(OkButton()); }, [&] { Key(W::KeyEscape); }});
  EXPECT_EQ(DirectoryDialog::Run(Backend(), objects_, Request(), counters_), "C:\\Games\\Dunmarrow\\");
  EXPECT_EQ(clipboard, "C:\\Tools\\Dunmarrow");
}

// Each folder that cannot take the install says why, keeps OK off and shows no space it does not have.
TEST_F(DirectoryDialogTest, EachRefusedFolderSaysItsOwnReason) {
  for (const auto& [name, text] : std::vector<std::pair<const char*, const char*>>{
           {"%.1fMB", "%.1f MB"},
           {"%.1fGB", "%.1f GB"},
           {"CannotWriteToDestination", "The installer cannot write to this folder."},
           {"Win32_FileInTheWay", "A file is in the way."},
           {"Win32_InvalidDirectory", "This is not a folder name."},
           {"Win32_NoSuchDrive", "There is no such drive."},
           {"Win32_NotEnoughSpace", "Not enough free space."}}) {
    messages_.Define(name, text);
  }
  struct Case {
    const char* what;
    std::string folder;
    std::uint64_t required;
    const char* reason;  // null: the prompt
    bool spaceShown;     // /proc has no free space to show, yet it is not the reason
  };
  const std::vector<Case> cases = {
      {"unwritable, even when short of space", "Z:\\proc\\Dunmarrow", ~0ull,
       "The installer cannot write to this folder.", false},
      {"unwritable", "/proc/Dunmarrow", 1, "The installer cannot write to this folder.", false},
      {"a file in the way", "C:\\notes.txt\\Dunmarrow", 1, "A file is in the way.", true},
      {"the file itself", "C:\\notes.txt", 1, "A file is in the way.", true},
      {"a missing drive", "Q:\\Games\\Dunmarrow", 1, "There is no such drive.", false},
      {"no drive at all", "\\Games\\Dunmarrow", 1, "This is not a folder name.", false},
      {"short of space", "C:\\Games\\Dunmarrow", ~0ull, "Not enough free space.", true},
      {"a good folder", "C:\\Games\\Dunmarrow", 60000000, nullptr, true},
  };
  for (const Case& c : cases) {
    DirectoryRequest request = Request();
    request.requiredBytes = c.required;
    const FolderVerdict verdict = JudgeFolder(objects_, c.folder, request);
    EXPECT_EQ(verdict.prompt, c.reason != nullptr ? c.reason : "Select the folder to install Dunmarrow into:")
        << c.what;
    EXPECT_EQ(verdict.accepted, c.reason == nullptr) << c.what;
    EXPECT_EQ(verdict.available != "0.0 MB", c.spaceShown) << c.what << ": " << verdict.available;
  }
  DirectoryRequest request = Request();
  request.requiredBytes = 60000000;
  EXPECT_EQ(JudgeFolder(objects_, "C:\\Games", request).required, "60.0 MB");
  request.requiredBytes = 0;
  EXPECT_EQ(JudgeFolder(objects_, "C:\\Games", request).required, "--");
}

// A refused folder as the person sees it: the reason where the prompt was, OK drawn off.
TEST_F(DirectoryDialogTest, ARefusedFolderShowsItsReasonWithOkOff) {
  messages_.Define("Win32_NoSuchDrive", "There is no such drive on this computer.");
  messages_.Define("%.1fMB", "%.1f MB");
  DialogShot shot;
  Script({[&] {
            for (int i = 0; i < 40; ++i) Key(Kestrune::Window::KeyBackspace);
            Type("Q:\\Dunmarrow");
          },
          [&] {
            shot = Shot(TopDialog());
            Key(Kestrune::Window::KeyEscape);
          }});
  EXPECT_EQ(DirectoryDialog::Run(Backend(), objects_, Request(), counters_), "");
  ExpectGolden(shot, Folder, "install-folder-refused-103.png");
}

// The tree's root is named in the user's language when the texts name it, else "Computer": the ink of
// its row reaches as far as its words do.
TEST_F(DirectoryDialogTest, TheTreeRootIsNamedInTheUsersLanguage) {
  const auto rootInkEnd = [&] {
    int end = 0;
    Script({[&] {
      const Kestrune::Window::Surface& frame = Backend().GetDialogFrame(TopDialog());
      const Rect tree = Tree();
      for (int y = tree.top; y < tree.top + TreeRowHeight; ++y) {
        for (int x = tree.left; x < tree.right; ++x) {
          if ((frame.Pixel(x, y) & 0xFF) < 0x60) end = std::max(end, x);
        }
      }
      Key(Kestrune::Window::KeyEscape);
    }});
    DirectoryDialog::Run(Backend(), objects_, Request(), counters_);
    return end;
  };
  const int english = rootInkEnd();
  messages_.Define("Win32_Computer", "Dieser Computer mit seinen Laufwerken");
  const int localized = rootInkEnd();
  EXPECT_GT(english, Tree().left + TreeIndent);
  EXPECT_GT(localized, english + 100);
}

TEST_F(DirectoryDialogTest, OkKeepsTheShortcutChoiceAndRestoreDefaultBringsItBack) {
  Script({[&] { Click(ShortcutBox()); }, [&] { Click(OkButton()); }});
  EXPECT_EQ(DirectoryDialog::Run(Backend(), objects_, Request(), counters_),
            "C:\\Program Files\\Kestrune\\Dunmarrow\\");
  EXPECT_FALSE(counters_.GetDesktopShortcutChoice());
  EXPECT_EQ(counters_.GetOptionFlags() & DesktopShortcutOption, 0u);

  Script({[&] {
            Type("\\Extra");
            Click(DialogUnitsToPixels(253, 208, 111, 14));  // Restore Default
          },
          [&] { Click(OkButton()); }});
  EXPECT_EQ(DirectoryDialog::Run(Backend(), objects_, Request(), counters_),
            "C:\\Program Files\\Kestrune\\Dunmarrow\\");
  EXPECT_TRUE(counters_.GetDesktopShortcutChoice());
  EXPECT_EQ(counters_.GetOptionFlags() & DesktopShortcutOption, DesktopShortcutOption);
}

}  // namespace
