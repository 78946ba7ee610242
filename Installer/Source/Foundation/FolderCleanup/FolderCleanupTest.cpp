#include "Installer/Source/Foundation/FolderCleanup/FolderCleanup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>

#include "Tests/Support/FileContents.h"
#include "Tests/Support/ChildPrograms.h"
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
    for (const char* file : {"a.temp", "A.TEMP", ".temp", "noext", "keep.txt", "sub/b.temp", "sub/keep.txt",
                             "sub/deeper/d.temp", "emptied/c.temp", "emptied/inner/e.temp"}) {
      fs::create_directories(fs::path(Root(file)).parent_path());
      WriteFileText(Root(file), file);
    }
    fs::create_directories(sandbox_.Join("outside"));
    WriteFileText(sandbox_.Join("outside/x.temp"), "x");
    fs::create_directory_symlink(sandbox_.Join("outside"), Root("link"));
  }

  std::string Root(const std::string& relative = "") const { return sandbox_.Join("root/" + relative); }

  std::set<std::string> Remaining() const {
    std::set<std::string> paths;
    for (const auto& entry : fs::recursive_directory_iterator(Root())) {
      paths.insert(entry.path().lexically_relative(Root()).string());
    }
    return paths;
  }

  TemporaryFolder sandbox_;
};

std::set<std::string> FindOutput(const std::string& commandLine) {
  std::istringstream lines(RunCommand(commandLine));
  std::set<std::string> paths;
  for (std::string line; std::getline(lines, line);) paths.insert(line);
  return paths;
}

TEST_F(FolderCleanupTest, ListsWhatFindListsToTheDepth) {
  for (int depth : {1, 2, 3}) {
    SCOPED_TRACE(depth);
    DirectoryListing listing;
    EXPECT_TRUE(ListDirectoryTree(Root(), listing, depth));
    const std::string find = "find '" + sandbox_.Join("root") + "' -mindepth 1 -maxdepth " + std::to_string(depth);
    EXPECT_EQ(std::set<std::string>(listing.files.begin(), listing.files.end()), FindOutput(find + " ! -type d"));
    EXPECT_EQ(std::set<std::string>(listing.folders.begin(), listing.folders.end()), FindOutput(find + " -type d"));
  }
  DirectoryListing none;
  EXPECT_TRUE(ListDirectoryTree(Root(), none, 0));
  EXPECT_TRUE(none.files.empty() && none.folders.empty());
  EXPECT_FALSE(ListDirectoryTree(Root("missing"), none, 1));
}

TEST_F(FolderCleanupTest, DeletesFilesOfTheExactExtensionOnly) {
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
  EXPECT_EQ(DeleteFoldersOfExtension(Root(), "temp", 3).GetLevel(), StatusOk);
  // emptied/inner held e.temp and goes first, so emptied is empty when its turn comes; sub keeps keep.txt.
  const std::set<std::string> expected = {"A.TEMP", "noext", "keep.txt", "sub", "sub/keep.txt", "link"};
  EXPECT_EQ(Remaining(), expected);
  EXPECT_TRUE(fs::is_directory(Root()));  // the root held a.temp, but keeps other files
  EXPECT_TRUE(fs::exists(sandbox_.Join("outside/x.temp")));
}

}  // namespace
