// Folders on the host: made under the umask, with and without their parents, removed with their links, and
// listed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Source/Platform/HostFile/Test/HostFileTestSupport.h"

namespace {

using namespace Kestrune::HostFileTesting;

// Every folder takes the umask, the ones made with the shared rights too: under 022 a folder is 0755,
// under 077 the user's own.
TEST_F(HostFile, FoldersAreMadeWithTheUmaskApplied) {
  for (const mode_t mask : {mode_t{022}, mode_t{077}}) {
    const std::string root = Sandbox("umask-" + std::to_string(mask));
    mode_t previous = umask(mask);
    const bool plain = CreateDirectory((root + "/plain").c_str(), true, false);
    const bool shared = CreateDirectory((root + "/shared/deeper").c_str(), true, true);
    umask(previous);
    ASSERT_TRUE(plain && shared);
    for (const char* folder : {"/plain", "/shared", "/shared/deeper"})
      EXPECT_EQ(ModeOf(root + folder), 0775u & ~mask) << folder << " under " << mask;
  }
}

TEST_F(HostFile, CreateDirectoryWithAndWithoutParents) {
  fs::create_directories(DriveC("a"));
  WriteFileText(DriveC("a/file"), "x");
  struct Case {
    const char* path;
    bool createParents;
    bool expected;
  } cases[] = {
      {"C:\\a\\b\\c", true, true},  // makes b, then c
      {"C:\\a\\b\\c", true, true},  // exists already
      {"C:\\a", false, true},
      {"C:\\a\\x\\y", false, false},                // missing parent
      {"C:\\a\\file\\x", true, false},              // a file on the way
      {"C:\\a\\file", false, false},                // a file is no folder
      {"/proc/sys/kestrune-denied", false, false},  // refused, and the folder is not there
      {"/proc/sys/kestrune-denied/x", true, false},
  };
  for (const Case& c : cases) {
    SetLastErrorCode(Kestrune::Debug::ErrorNone);
    EXPECT_EQ(CreateDirectory(c.path, c.createParents, false), c.expected) << c.path;
    if (!c.expected) {
      EXPECT_EQ(GetLastErrorCode(), Kestrune::Debug::ErrorFailed) << c.path;
    }
  }
  EXPECT_TRUE(fs::is_directory(DriveC("a/b/c")));
  EXPECT_TRUE(CreateDirectory("/proc", false, false));  // refused, but the folder is there
}

TEST_F(HostFile, RecursiveDeletesRemoveLinksWithoutFollowingThem) {
  fs::create_directories(Sandbox("outside/sub"));
  WriteFileText(Sandbox("outside/keep"), "keep");
  WriteFileText(Sandbox("outside/sub/keep"), "keep");
  MakeReadOnly(Sandbox("outside/keep"));
  fs::create_directories(Sandbox("tree/sub"));
  WriteFileText(Sandbox("tree/own"), "own");
  fs::create_directory_symlink(Sandbox("outside"), Sandbox("tree/linked-folder"));
  fs::create_directory_symlink(Sandbox("outside/sub"), Sandbox("tree/sub/linked-sub"));
  fs::create_symlink(Sandbox("outside/keep"), Sandbox("tree/linked-file"));
  fs::create_symlink(Sandbox("nowhere"), Sandbox("tree/dangling"));
  fs::create_directory_symlink(Sandbox("outside"), Sandbox("top-link"));

  EXPECT_TRUE(RemoveDirectoryTree(Sandbox("tree").c_str(), true));
  EXPECT_FALSE(fs::exists(fs::symlink_status(Sandbox("tree"))));
  // The recursive form of the stack's RemoveDirectory on a link loses the link only.
  FileRequest request{};
  request.operation = OperationRemoveDirectory;
  std::string topLink = Sandbox("top-link");
  request.path = topLink.c_str();
  request.createParents = true;
  EXPECT_TRUE(GetFileSystemStack().Dispatch(&request));
  EXPECT_FALSE(fs::exists(fs::symlink_status(topLink)));

  EXPECT_EQ(ReadFileText(Sandbox("outside/keep")), "keep");
  EXPECT_EQ(ReadFileText(Sandbox("outside/sub/keep")), "keep");
  EXPECT_TRUE(IsReadOnly(Sandbox("outside/keep").c_str()));  // clearing attributes did not reach through
  EXPECT_FALSE(RemoveDirectoryTree(Sandbox("outside/keep").c_str(), false));  // a file is no tree
  EXPECT_TRUE(fs::exists(Sandbox("outside/keep")));
}

struct Listing {
  std::vector<std::string> entries;
  std::size_t stopAfter = 100;
};

bool ListEntry(const FileEnumerateEntry& entry) {
  auto* listing = static_cast<Listing*>(entry.userValue);
  listing->entries.push_back(std::string(entry.directoryPath) + "|" + entry.name + (entry.isDirectory ? "/" : ""));
  return listing->entries.size() < listing->stopAfter;
}

TEST_F(HostFile, EnumerateSortsIgnoringCaseAndNeverCallsLinksFolders) {
  fs::create_directories(Sandbox("list/Beta"));
  WriteFileText(Sandbox("list/alpha"), "");
  WriteFileText(Sandbox("list/Gamma"), "");
  fs::create_directory_symlink(Sandbox("list/Beta"), Sandbox("list/delta"));
  std::string path = Backslashed(Sandbox("LIST")) + "\\";
  Listing listing;
  EXPECT_TRUE(Enumerate(path.c_str(), &listing, &ListEntry, false));
  EXPECT_EQ(listing.entries,
            (std::vector<std::string>{path + "|alpha", path + "|Beta/", path + "|delta", path + "|Gamma"}));
  Listing stopped;
  stopped.stopAfter = 2;
  EXPECT_FALSE(Enumerate(path.c_str(), &stopped, &ListEntry, false));
  EXPECT_EQ(stopped.entries.size(), 2u);
  EXPECT_FALSE(Enumerate(Sandbox("missing").c_str(), &listing, &ListEntry, false));
}

}  // namespace
