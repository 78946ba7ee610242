/*
 * Builds small folder trees in a temporary folder, runs the cleanup functions on them and compares
 * what is left with what should be. Comparing whole sets of paths catches a file wrongly kept as
 * well as one wrongly deleted. One fixture serves the listing and the extension functions, the
 * other the functions that go by name. Both trees contain a symbolic link to a folder outside the
 * root, whose contents must survive. The listing is checked against the find command, and failed
 * deletions are injected through a fault layer.
 */
#include "Installer/Source/Foundation/FolderCleanup/FolderCleanup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>

#include "Tests/Support/FileContents.h"
#include "Tests/Support/ChildPrograms.h"
#include "Tests/Support/FaultFileLayer.h"
#include "Tests/Support/TemporaryFolder.h"

namespace {

namespace fs = std::filesystem;
using namespace Kestrune::Installer;
using Kestrune::Testing::RunCommand;
using Kestrune::Testing::TemporaryFolder;
using Kestrune::Testing::WriteFileText;

// root: a.temp A.TEMP .temp noext keep.txt
//       sub/b.temp sub/keep.txt sub/deeper/d.temp
//       emptied/c.temp emptied/inner/e.temp
//       link -> outside (outside/x.temp)
class FolderCleanupTest : public ::testing::Test {
 protected:
  FolderCleanupTest() {
    // a.temp and A.TEMP are meant to be two files, so the tests need a file system that tells
    // upper and lower case apart.
    for (const char* file : {"a.temp", "A.TEMP", ".temp", "noext", "keep.txt", "sub/b.temp", "sub/keep.txt",
                             "sub/deeper/d.temp", "emptied/c.temp", "emptied/inner/e.temp"}) {
      fs::create_directories(fs::path(Root(file)).parent_path());
      WriteFileText(Root(file), file);
    }
    fs::create_directories(sandbox_.Join("outside"));
    WriteFileText(sandbox_.Join("outside/x.temp"), "x");
    fs::create_directory_symlink(sandbox_.Join("outside"), Root("link"));
  }

  // Without an argument the path ends in a separator, so the walk is also tried on a folder given
  // that way.
  std::string Root(const std::string& relative = "") const { return sandbox_.Join("root/" + relative); }

  // The iterator does not follow folder links by default, so the link appears as one entry and
  // nothing outside the root is listed.
  std::set<std::string> Remaining() const {
    std::set<std::string> paths;
    for (const auto& entry : fs::recursive_directory_iterator(Root())) {
      paths.insert(entry.path().lexically_relative(Root()).string());
    }
    return paths;
  }

  TemporaryFolder sandbox_;
};

// Each output line is taken as one path, which holds because no name in the tree contains a line
// break.
std::set<std::string> FindOutput(const std::string& commandLine) {
  std::istringstream lines(RunCommand(commandLine));
  std::set<std::string> paths;
  for (std::string line; std::getline(lines, line);) paths.insert(line);
  return paths;
}

TEST_F(FolderCleanupTest, ListsWhatFindListsToTheDepth) {
  // Depth 3 reaches the deepest entries, such as sub/deeper/d.temp; the smaller depths cut the
  // tree off above them.
  for (int depth : {1, 2, 3}) {
    SCOPED_TRACE(depth);
    DirectoryListing listing;
    EXPECT_TRUE(ListDirectoryTree(Root(), listing, depth));
    // The find command starts its output with the path it was given, so the root is passed without
    // the trailing separator to match the listing's spelling. The minimum depth of 1 leaves out
    // the root itself, which the listing does not contain either.
    const std::string find = "find '" + sandbox_.Join("root") + "' -mindepth 1 -maxdepth " + std::to_string(depth);
    // Everything that is not a folder counts as a file, which puts the link among the files on
    // both sides.
    EXPECT_EQ(std::set<std::string>(listing.files.begin(), listing.files.end()), FindOutput(find + " ! -type d"));
    EXPECT_EQ(std::set<std::string>(listing.folders.begin(), listing.folders.end()), FindOutput(find + " -type d"));
  }
  DirectoryListing none;
  // A depth of 0 succeeds without reading anything, whereas a missing folder at depth 1 is
  // reported as an incomplete walk.
  EXPECT_TRUE(ListDirectoryTree(Root(), none, 0));
  EXPECT_TRUE(none.files.empty() && none.folders.empty());
  EXPECT_FALSE(ListDirectoryTree(Root("missing"), none, 1));
}

TEST_F(FolderCleanupTest, DeletesFilesOfTheExactExtensionOnly) {
  // At depth 2 the files sub/deeper/d.temp and emptied/inner/e.temp are one level too deep and
  // stay. A.TEMP stays for its case, while .temp goes, because a dot at the start of a name also
  // begins an extension.
  EXPECT_EQ(DeleteFilesWithExtension(Root(), "temp", 2).GetLevel(), StatusOk);
  const std::set<std::string> expected = {"A.TEMP",
                                          "noext",
                                          "keep.txt",
                                          "sub",
                                          "sub/keep.txt",
                                          "sub/deeper",
                                          "sub/deeper/d.temp",
                                          "emptied",
                                          "emptied/inner",
                                          "emptied/inner/e.temp",
                                          "link"};
  EXPECT_EQ(Remaining(), expected);
  EXPECT_TRUE(fs::exists(sandbox_.Join("outside/x.temp")));  // never through the link
}

TEST_F(FolderCleanupTest, RemovesTheFoldersItEmptied) {
  // At depth 3 sub/deeper loses its only file and is removed too.
  EXPECT_EQ(DeleteFoldersOfExtension(Root(), "temp", 3).GetLevel(), StatusOk);
  // emptied/inner held e.temp and goes first, so emptied is empty when its turn comes; sub keeps keep.txt.
  const std::set<std::string> expected = {"A.TEMP", "noext", "keep.txt", "sub", "sub/keep.txt", "link"};
  EXPECT_EQ(Remaining(), expected);
  EXPECT_TRUE(fs::is_directory(Root()));  // the root held a.temp, but keeps other files
  EXPECT_TRUE(fs::exists(sandbox_.Join("outside/x.temp")));
}

// root: temp/a  Sub/TEMP/b  Sub/TEMP/temp/c  kept/temp/d  deep/1/2/temp/e  other/temp (a file)
//       tempest/f  Trash/g  link-temp -> outside/temp (a link named as the folders sought)
class FoldersNamedTest : public ::testing::Test {
 protected:
  FoldersNamedTest() {
    for (const char* file : {"temp/a", "Sub/TEMP/b", "Sub/TEMP/temp/c", "kept/temp/d", "deep/1/2/temp/e", "other/temp",
                             "tempest/f", "Trash/g"}) {
      fs::create_directories(fs::path(Root(file)).parent_path());
      WriteFileText(Root(file), file);
    }
    // The link's target holds a file, so a removal that went through the link would be noticed.
    fs::create_directories(sandbox_.Join("outside/temp"));
    WriteFileText(sandbox_.Join("outside/temp/x"), "x");
    fs::create_directories(Root("links"));
    fs::create_directory_symlink(sandbox_.Join("outside/temp"), Root("links/temp"));
  }

  std::string Root(const std::string& relative = "") const { return sandbox_.Join("root/" + relative); }
  // Spells a path just as the walk does when started from Root(). The folders to keep are compared
  // exactly, so they need this spelling.
  std::string Found(const std::string& relative) const { return sandbox_.Join("root") + "/" + relative; }

  std::set<std::string> Remaining() const {
    std::set<std::string> paths;
    for (const auto& entry : fs::recursive_directory_iterator(Root())) {
      // The link test comes first because is_directory follows a link and would take a link to a
      // folder for a folder. Plain folders are left out, so tests that care about them check them
      // separately.
      if (entry.is_symlink() || !entry.is_directory()) {
        paths.insert(entry.path().lexically_relative(Root()).string());
      }
    }
    return paths;
  }

  TemporaryFolder sandbox_;
};

TEST_F(FoldersNamedTest, FindsTheFoldersOfTheNameIgnoringCaseToTheDepth) {
  auto found = [&](int depth) {
    const std::vector<std::string> folders = FindFoldersNamed(Root(), {"temp"}, depth);
    return std::set<std::string>(folders.begin(), folders.end());
  };
  EXPECT_EQ(found(1), (std::set<std::string>{Found("temp")}));
  // Entries directly in the root are at depth 1, so Sub/TEMP and kept/temp appear from 2 and
  // deep/1/2/temp only at 4. The file other/temp never appears, as only folders are sought.
  EXPECT_EQ(found(2), (std::set<std::string>{Found("temp"), Found("Sub/TEMP"), Found("kept/temp")}));
  EXPECT_EQ(found(4), (std::set<std::string>{Found("temp"), Found("Sub/TEMP"), Found("Sub/TEMP/temp"),
                                             Found("kept/temp"), Found("deep/1/2/temp")}));
  EXPECT_TRUE(found(0).empty());
  EXPECT_TRUE(FindFoldersNamed(Root("missing"), {"temp"}, 3).empty());
  // Several names in one walk: the folders of each, the file named temp still left out.
  const std::vector<std::string> several = FindFoldersNamed(Root(), {"TRASH", "temp", "Tempest"}, 1);
  EXPECT_EQ(std::set<std::string>(several.begin(), several.end()),
            (std::set<std::string>{Found("temp"), Found("Trash"), Found("tempest")}));
}

TEST_F(FoldersNamedTest, RemovesTheFoldersOfEveryNameInOneCall) {
  // Sub/TEMP/temp is found as well, but goes with Sub/TEMP; the level of StatusOk shows that this
  // raises no warning.
  EXPECT_EQ(DeleteFoldersNamed(Root(), {"temp", "trash"}, 3, {Found("kept/temp")}).GetLevel(), StatusOk);
  const std::set<std::string> expected = {"kept/temp/d", "deep/1/2/temp/e", "other/temp", "tempest/f", "links/temp"};
  EXPECT_EQ(Remaining(), expected);
}

TEST_F(FoldersNamedTest, RemovesTheFoldersOfTheNameExceptTheKeptOnes) {
  EXPECT_EQ(DeleteFoldersNamed(Root(), {"Temp"}, 3, {Found("kept/temp")}).GetLevel(), StatusOk);
  // deep/1/2/temp lies below the depth; the file named temp, the longer name and the link stay, and
  // the link's target is never entered.
  const std::set<std::string> expected = {"kept/temp/d", "deep/1/2/temp/e", "other/temp",
                                          "tempest/f",   "Trash/g",         "links/temp"};
  EXPECT_EQ(Remaining(), expected);
  EXPECT_TRUE(fs::exists(sandbox_.Join("outside/temp/x")));
  EXPECT_FALSE(fs::exists(Root("Sub/TEMP")));
  // Only the folder with the sought name goes; its parent stays even though it is now empty.
  EXPECT_TRUE(fs::is_directory(Root("Sub")));
}

TEST_F(FoldersNamedTest, WhatAKeptFolderHoldsStaysWithIt) {
  // Sub/TEMP/temp has the sought name itself and is spared only because it lies inside the kept
  // folder.
  EXPECT_EQ(DeleteFoldersNamed(Root(), {"temp"}, 3, {Found("Sub/TEMP")}).GetLevel(), StatusOk);
  EXPECT_TRUE(fs::exists(Root("Sub/TEMP/temp/c")));
  EXPECT_FALSE(fs::exists(Root("temp")));
  EXPECT_FALSE(fs::exists(Root("kept/temp")));
}

TEST_F(FoldersNamedTest, AFolderThatCannotBeRemovedIsAWarningAndTheOthersStillGo) {
  Kestrune::Testing::ScopedFileSystemStack stack;
  Kestrune::Testing::FaultFileLayer faults(stack);
  // Only the first deletion fails. That is enough to leave Trash and its file in place, and the
  // later call for temp runs normally.
  faults.FailNthCall(Kestrune::Testing::FileCallKind::Delete, 1, 5);
  const InstallerStatus status = DeleteFoldersNamed(Root(), {"trash"}, 1, {});
  EXPECT_EQ(status.GetLevel(), StatusWarning);
  EXPECT_NE(status.GetMessage().find(Found("Trash")), std::string::npos) << status.GetMessage();
  EXPECT_TRUE(fs::exists(Root("Trash/g")));
  EXPECT_EQ(DeleteFoldersNamed(Root(), {"temp"}, 1, {}).GetLevel(), StatusOk);
  EXPECT_FALSE(fs::exists(Root("temp")));
}

TEST_F(FoldersNamedTest, DeletesTheFilesOfTheNameOnly) {
  // The new file Temp stands beside the folder temp in Sub/TEMP, at depth 3, the last level the
  // call reaches. The two differ in kind and in case, yet only the file may go.
  WriteFileText(Root("Sub/TEMP/Temp"), "a file named as the folders");
  EXPECT_EQ(DeleteFilesNamed(Root(), "TEMP", 3).GetLevel(), StatusOk);
  EXPECT_FALSE(fs::exists(Root("other/temp")));
  EXPECT_FALSE(fs::exists(Root("Sub/TEMP/Temp")));
  EXPECT_TRUE(fs::is_directory(Root("Sub/TEMP/temp")));  // a folder of the name is no file of it
  EXPECT_FALSE(fs::is_symlink(Root("links/temp")));      // a link goes as a file, its target stays
  EXPECT_TRUE(fs::exists(sandbox_.Join("outside/temp/x")));

  Kestrune::Testing::ScopedFileSystemStack stack;
  Kestrune::Testing::FaultFileLayer faults(stack);
  WriteFileText(Root("kept/temp/kvf"), "kvf");
  // The folder holds one file named kvf, so the failed deletion is that file's: the call must
  // answer with a warning and leave it there.
  faults.FailNthCall(Kestrune::Testing::FileCallKind::Delete, 1, 5);
  const InstallerStatus status = DeleteFilesNamed(Root("kept/temp"), "kvf", 1);
  EXPECT_EQ(status.GetLevel(), StatusWarning);
  EXPECT_TRUE(fs::exists(Root("kept/temp/kvf")));
}

}  // namespace
