/*
 * Runs the install path check over a sandboxed drive C with a fixed amount of free space, so that
 * the space rules can be tested to the byte. A file system layer answers the free-space queries,
 * while folders and files are really made in the sandbox and found there. One large table covers
 * the rules and their order, a second test shows that the probe folder spares the user's own
 * folders, and a third compares the message of each code. The tests share the fixture's tables,
 * whose product values are refilled for each case.
 */
#include "Installer/Source/Engine/FileList/InstallFolder/InstallPathCheck.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "Installer/Source/Foundation/Symbols/SymbolTable.h"
#include "Tests/Support/FaultFileLayer.h"
#include "Source/System/Process/ProcessPlatform.h"
#include "Tests/Support/FileContents.h"
#include "Tests/Support/TemporaryFolder.h"

using namespace Kestrune::Installer;
namespace fs = std::filesystem;

namespace {

// Every free-space query answers this many bytes, so the space rules meet exact numbers whatever else
// the shared disk holds.
constexpr std::uint64_t VolumeFreeBytes = 5000000;
// The queried path is not looked at, so the install volume and the uninstall data's volume report
// the same number.
bool ReportVolumeFreeBytes(Kestrune::File::FileSystemLayer*, Kestrune::File::FileRequest* request) {
  request->value = VolumeFreeBytes;
  return true;
}
// The template names its own address while it is being built; static storage makes that address a
// constant, which constinit needs. Only the free-space operation has a handler.
constinit const Kestrune::File::FileSystemLayer FixedFreeSpaceLayer = Kestrune::Layer::MakeTemplate(
    &FixedFreeSpaceLayer, {{Kestrune::File::OperationGetFreeSpace, &ReportVolumeFreeBytes}});

// Directory iteration has no fixed order, so the names go into a set and can be compared with a
// plain list. Only the names directly in the folder are taken, not those in its subfolders.
std::set<std::string> Entries(const std::string& folder) {
  std::set<std::string> names;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename());
  return names;
}

class InstallPathCheckTest : public ::testing::Test {
 protected:
  InstallPathCheckTest() {
    // The layer must be on the stack before the first check runs, or the numbers expected in the
    // tables would depend on the real disk.
    EXPECT_TRUE(stack_.Push(FixedFreeSpaceLayer));
    fs::create_directories(sandbox_.DriveC("Games/Ryn"));
    fs::create_directories(sandbox_.DriveC("Existing"));
    fs::create_directories(sandbox_.DriveC("Long"));
    Kestrune::Testing::WriteFileText(sandbox_.DriveC("Games/notes.txt"), "a file, not a folder");
    // Defined for every test here, also for those with a policy that ignores it:
    // "C:\Games\Ryn\Sub" under AnyFolder must pass although the game folder is known.
    symbols_.Define("OriginalInstallPath", "C:\\Games\\Ryn\\");
  }

  // The check's tables, the product values naming the uninstall data's size or none.
  InstallPathObjects Objects(const char* uninstallSpace) {
    // The result refers to the fixture's tables and copies none of them. Clearing first keeps a
    // size from an earlier case out of this one, but it also means that a further call changes
    // what an earlier result shows, so each result is used before the next call.
    productData_.Clear();
    if (uninstallSpace != nullptr) productData_.Define("UninstallDataRequiredSpace", uninstallSpace);
    return {symbols_, productData_, Kestrune::Process::GetHostProcessPlatform()};
  }

  Kestrune::Testing::SandboxPrefix sandbox_;
  Kestrune::Testing::ScopedFileSystemStack stack_;
  SymbolTable symbols_;
  InstallerProductData productData_;
};

TEST_F(InstallPathCheckTest, FoldersAreJudgedByTheRulesInOrder) {
  struct Case {
    std::string path;
    InstallFolderPolicy policy;
    std::uint64_t required;
    const char* uninstallSpace;  // the product's UninstallDataRequiredSpace, or none
    std::int32_t code;
    bool measured;  // the check got as far as the free space
  };
  // "C:\Long\" has 8 characters, and 8 + 251 = 259, the longest length allowed; one more "a" makes
  // 260.
  const std::string longest = "C:\\Long\\" + std::string(251, 'a');  // 259 characters
  const std::string tooLong = longest + "a";
  std::string accented;  // 126 characters in 252 bytes
  // Each round adds one character of two bytes. In the passing row 8 + 124 + 126 + 1 gives 259
  // characters but 385 bytes, so a check that counted bytes would refuse it.
  for (int i = 0; i < 126; ++i) accented += "\xC3\xA9";
  // Several rows break more than one rule to fix which is told first. "q:/" has 3 characters and
  // fails on length before its drive is looked for, whereas "Q:\Games\Ryn" is well formed and gets
  // as far as the missing drive. "C:\Games\notes.txt\Ryn" with ExistingFolder and one byte too
  // many required is also missing and short of space, yet the file in the way is reported. "C:\"
  // with "0x4C4B41", which is 5000001, never reaches the form rule.
  const std::vector<Case> cases = {
      {"C:\\", AnyFolder, 0, nullptr, InstallPathInvalid, false},
      {"C:\\a", AnyFolder, 0, nullptr, InstallPathOk, true},
      {longest, AnyFolder, 0, nullptr, InstallPathOk, true},
      {tooLong, AnyFolder, 0, nullptr, InstallPathInvalid, false},
      // Characters count, not bytes: 259 of them pass, 260 do not.
      {"C:\\Long\\" + std::string(124, 'a') + accented + "a", AnyFolder, 0, nullptr, InstallPathOk, true},
      {"C:\\Long\\" + std::string(125, 'a') + accented + "a", AnyFolder, 0, nullptr, InstallPathInvalid, false},
      {"C:\\Games:Ryn", AnyFolder, 0, nullptr, InstallPathInvalid, false},
      {"C:\\Games;Ryn", AnyFolder, 0, nullptr, InstallPathInvalid, false},
      {"C:\\Games#Ryn", AnyFolder, 0, nullptr, InstallPathInvalid, false},
      {"C:\\Games\\ Ryn", AnyFolder, 0, nullptr, InstallPathInvalid, false},
      {"C:\\Games \\Ryn", AnyFolder, 0, nullptr, InstallPathInvalid, false},
      {"C:\\Games\\\\Ryn", AnyFolder, 0, nullptr, InstallPathInvalid, false},
      {"C:\\Games\\R?n", AnyFolder, 0, nullptr, InstallPathInvalid, false},
      {"C:\\Games\\R\"n", AnyFolder, 0, nullptr, InstallPathInvalid, false},
      {"Games\\Ryn", AnyFolder, 0, nullptr, InstallPathInvalid, false},
      // Relative to the drive's own folder, which is not the drive's root.
      {"C:Games\\Ryn", AnyFolder, 0, nullptr, InstallPathInvalid, false},
      {"/", AnyFolder, 0, nullptr, InstallPathInvalid, false},  // the host's root, Z:\ in drive form
      {"C:/Games/New", AnyFolder, 0, nullptr, InstallPathOk, true},
      // Without a drive letter: the current drive's root and a share name no folder of this host.
      {"\\Games\\Ryn", AnyFolder, 0, nullptr, InstallPathInvalid, false},
      {"\\\\server\\share\\Ryn", AnyFolder, 0, nullptr, InstallPathInvalid, false},
      // Each says its own reason: a folder no one can write to is not short of space, a file in the way
      // is found before the install meets it, and a drive that is not there has no free space.
      {"Z:\\proc\\Ryn", AnyFolder, VolumeFreeBytes + 1, nullptr, InstallPathCannotWrite, true},
      {"Z:\\proc\\Ryn", AnyFolder, 0, nullptr, InstallPathCannotWrite, true},
      {"C:\\Games\\notes.txt", AnyFolder, 0, nullptr, InstallPathFileInTheWay, true},
      {"C:\\Games\\notes.txt\\Ryn", AnyFolder, 0, nullptr, InstallPathFileInTheWay, true},
      {"c:/games/NOTES.TXT/Ryn/", AnyFolder, 0, nullptr, InstallPathFileInTheWay, true},
      {"C:\\Games\\notes.txt\\Ryn", ExistingFolder, VolumeFreeBytes + 1, nullptr, InstallPathFileInTheWay, true},
      {"Q:\\Games\\Ryn", AnyFolder, 0, nullptr, InstallPathNoSuchDrive, false},
      {"q:/", AnyFolder, 0, nullptr, InstallPathInvalid, false},
      {"Q:\\Games\\Ryn", AnyFolder, VolumeFreeBytes + 1, nullptr, InstallPathNoSuchDrive, false},
      // A host path is judged in its drive form.
      {sandbox_.DriveC("Games/New"), AnyFolder, 0, nullptr, InstallPathOk, true},
      // Space: exactly enough passes.
      {"C:\\Games\\New", AnyFolder, VolumeFreeBytes, nullptr, InstallPathOk, true},
      {"C:\\Games\\New", AnyFolder, VolumeFreeBytes + 1, nullptr, InstallPathNotEnoughSpace, true},
      // Policies.
      {"C:\\Existing", ExistingFolder, 0, nullptr, InstallPathOk, true},
      {"C:\\Missing", ExistingFolder, 0, nullptr, InstallPathMustExist, true},
      {"C:\\Existing", NewFolder, 0, nullptr, InstallPathMustBeNew, true},
      {"C:\\Missing", NewFolder, 0, nullptr, InstallPathOk, true},
      {"C:\\Games\\Ryn\\Sub", NotUnderGameFolder, 0, nullptr, InstallPathUnderGameFolder, true},
      {"c:\\GAMES\\ryn\\Sub", NotUnderGameFolder, 0, nullptr, InstallPathUnderGameFolder, true},
      {"C:/Games/Ryn/Sub", NotUnderGameFolder, 0, nullptr, InstallPathUnderGameFolder, true},
      {"C:\\Games\\Ryn", NotUnderGameFolder, 0, nullptr, InstallPathOk, true},
      {"C:\\Games\\Rynx", NotUnderGameFolder, 0, nullptr, InstallPathOk, true},
      {"C:\\Games\\Ryn\\Sub", AnyFolder, 0, nullptr, InstallPathOk, true},
      {"C:\\Existing", NewFolderNotUnderGameFolder, 0, nullptr, InstallPathMustBeNew, true},
      {"C:\\Games\\Ryn\\Sub", NewFolderNotUnderGameFolder, 0, nullptr, InstallPathUnderGameFolder, true},
      {"C:\\Missing", NewFolderNotUnderGameFolder, 0, nullptr, InstallPathOk, true},
      // The uninstall data's room comes before every other rule.
      {"C:\\", AnyFolder, 0, "0x4C4B41", InstallPathUninstallDataSpace, false},
      {"C:\\Games\\New", AnyFolder, 0, "5000001", InstallPathUninstallDataSpace, false},
      {"C:\\Games\\New", AnyFolder, 0, "023045500", InstallPathOk, true},  // octal 5000000: just fits
      {"C:\\Games\\New", AnyFolder, 0, "0x4C4B40", InstallPathOk, true},
  };
  for (const Case& c : cases) {
    // The object keeps only the code and the byte count, so the tables may be refilled for the
    // next case while it is in use.
    const InstallPathCheck check(Objects(c.uninstallSpace), c.path, c.required, c.policy);
    EXPECT_EQ(check.GetCode(), c.code) << c.path << " policy " << c.policy;
    EXPECT_EQ(check.IsOk(), c.code == InstallPathOk) << c.path;
    // Failing after the measurement must still leave the bytes readable, as with too little space;
    // failing before it must leave 0.
    EXPECT_EQ(check.GetFreeSpace(), c.measured ? VolumeFreeBytes : 0u) << c.path;
  }
  // No probe is left anywhere.
  EXPECT_EQ(Entries(sandbox_.DriveC("")), (std::set<std::string>{"Existing", "Games", "Long"}));
  // This also shows that accepted paths such as "C:\Games\New" are only judged and not made.
  EXPECT_EQ(Entries(sandbox_.DriveC("Games")), (std::set<std::string>{"Ryn", "notes.txt"}));
}

// Uses two paths so that the probe is made in two places: beside the user's folders, and inside
// one of them.
TEST_F(InstallPathCheckTest, TheProbeLeavesTheUsersOwnFoldersAlone) {
  // Folders of the user's named like the probe, one with a file in it.
  for (const char* name : {"Games/InstallerTemp", "Games/InstallerTemp_00000000"}) {
    fs::create_directories(sandbox_.DriveC(name));
  }
  // The file makes the folder's contents visible to the last two checks, which would notice if it
  // were emptied or replaced.
  Kestrune::Testing::WriteFileText(sandbox_.DriveC("Games/InstallerTemp/notes.txt"), "mine");
  const std::set<std::string> before = Entries(sandbox_.DriveC("Games"));
  // The first path lacks two levels, so its nearest existing parent is "C:\Games" and the probe
  // lands next to the look-alike folders. The second path exists itself, so the probe goes into
  // it.
  for (const char* path : {"C:\\Games\\New\\Deeper", "C:\\Games\\InstallerTemp"}) {
    EXPECT_EQ(InstallPathCheck(Objects(nullptr), path, 0, AnyFolder).GetCode(), InstallPathOk) << path;
    EXPECT_EQ(Entries(sandbox_.DriveC("Games")), before) << path;
  }
  // The second path's probe was made in this very folder; finding only the user's file shows that
  // it was removed again.
  EXPECT_EQ(Entries(sandbox_.DriveC("Games/InstallerTemp")), std::set<std::string>{"notes.txt"});
  EXPECT_EQ(Kestrune::Testing::ReadFileText(sandbox_.DriveC("Games/InstallerTemp/notes.txt")), "mine");
}

TEST_F(InstallPathCheckTest, MessagesNameTheProblem) {
  // The keys stand without the braces used at the lookup. The uninstall data's key includes its
  // placeholders, and its text takes a number and then a volume in that order.
  const std::vector<std::pair<const char*, const char*>> messages = {
      {"Win32_InvalidDirectory", "not a folder"},
      {"Win32_NotEnoughSpace", "too little space"},
      {"Win32_DirectoryDoesNotExist", "missing"},
      {"Win32_DirectoryExists", "exists"},
      {"CantInstallUnderRynFolder", "inside the game"},
      {"Win32_UninstallDataNotEnoughSpace%d%s", "uninstall data needs %d MB on %s"},
      {"CannotWriteToDestination", "cannot write"},
      {"Win32_FileInTheWay", "a file is in the way"},
      {"Win32_NoSuchDrive", "no such drive"},
  };
  MessageTable table;
  // Every text is different, so a code that fetched the wrong key would show up in the comparison.
  for (const auto& [key, text] : messages) table.Define(key, text);
  struct Case {
    std::int32_t code;
    const char* uninstallSpace;
    std::string text;
  };
  // The sizes sit on the edges of the rounding: 1 byte and 1048576 bytes both give 1 MB, one byte
  // more gives 2, and the largest 32-bit value gives 4096 without wrapping to 0. The codes 10 and
  // -1 lie just outside the known range of 0 to 9 and must give empty text.
  const std::vector<Case> cases = {
      {InstallPathOk, nullptr, ""},
      {InstallPathInvalid, nullptr, "not a folder"},
      {InstallPathNotEnoughSpace, nullptr, "too little space"},
      {InstallPathMustExist, nullptr, "missing"},
      {InstallPathMustBeNew, nullptr, "exists"},
      {InstallPathUnderGameFolder, nullptr, "inside the game"},
      // Whole megabytes, rounded up.
      {InstallPathUninstallDataSpace, "1", "uninstall data needs 1 MB on C:\\"},
      {InstallPathUninstallDataSpace, "1048576", "uninstall data needs 1 MB on C:\\"},
      {InstallPathUninstallDataSpace, "1048577", "uninstall data needs 2 MB on C:\\"},
      {InstallPathUninstallDataSpace, "0xFFFFFFFF", "uninstall data needs 4096 MB on C:\\"},
      {InstallPathCannotWrite, nullptr, "cannot write"},
      {InstallPathFileInTheWay, nullptr, "a file is in the way"},
      {InstallPathNoSuchDrive, nullptr, "no such drive"},
      {10, nullptr, ""},
      {-1, nullptr, ""},
  };
  for (const Case& c : cases) {
    // The code is passed in directly and no folder is checked, so each message is tested without
    // having to bring about its failure. The product data is a reference to the fixture's table
    // and outlives the temporary that carried it.
    EXPECT_EQ(GetInstallPathErrorText(table, Objects(c.uninstallSpace).productData, c.code), c.text) << c.code;
  }
}

}  // namespace
