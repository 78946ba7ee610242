// Program paths as text on the host: roots, absolute paths, and the working directory.
#include <gtest/gtest.h>

#include <string>

#include "Source/Platform/HostFile/Test/HostFileTestSupport.h"

namespace {

using namespace Kestrune::HostFileTesting;

// Runs tables of drive, share, host and relative paths through the text operations, then moves the
// working directory and checks what relative names reach. The working directory belongs to the
// process, so the tests that depend on it set it themselves first.
TEST_F(HostFile, RootLengthsAndAbsolutePaths) {
  struct Case {
    const char* path;
    std::uint32_t rootLength;
    bool absolute;
  } cases[] = {
      {"C:", 2, false},          {"C:/x", 3, true},    {"C:\\", 3, false},  {"//srv/share/dir", 12, true},
      {"//srv/share", 11, true}, {"\\\\srv", 5, true}, {"dir/x", 0, false}, {"/x", 1, true},
      {"\\x", 1, true},          {"/", 1, false},      {"", 0, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(GetRootLength(c.path), c.rootLength) << c.path;
    EXPECT_EQ(IsAbsolutePath(c.path), c.absolute) << c.path;
  }
}

TEST_F(HostFile, AbsolutePathsAreMadeAsText) {
  // The relative cases below expect results under this folder, so it is set before the table runs.
  ASSERT_TRUE(SetWorkingDirectory(sandbox_.Path().c_str()));
  std::string here = sandbox_.Path();
  struct Case {
    std::string path;
    std::string expected;
  } cases[] = {
      {"C:\\a\\..\\b", "C:/b"},
      {"c:/a/./b/", "c:/a/b/"},
      {"C:", "C:/"},
      {"C:\\..\\..", "C:/"},
      {"\\\\srv\\share\\x\\..\\..\\y", "//srv/share/y"},
      {"/tmp//x/../y", "/tmp/y"},
      {"rel\\x", here + "/rel/x"},
      {"..", fs::path(here).parent_path().string()},
      {"sub/", here + "/sub/"},
  };
  for (const Case& c : cases) {
    // The old text shows that the result replaces what the buffer held.
    char out[260] = "junk";
    EXPECT_TRUE(MakeAbsolutePath(c.path.c_str(), out, sizeof out)) << c.path;
    EXPECT_EQ(std::string(out), c.expected) << c.path;
  }
  // "C:/long" needs 8 bytes with its terminator, twice what this holds.
  char small[4];
  EXPECT_FALSE(MakeAbsolutePath("C:\\long", small, sizeof small));  // never cut
  EXPECT_FALSE(MakeAbsolutePath("", small, sizeof small));
}

TEST_F(HostFile, WorkingDirectory) {
  ASSERT_TRUE(SetWorkingDirectory("C:\\"));
  char out[4096];
  ASSERT_TRUE(GetWorkingDirectory(out, sizeof out));
  // getcwd reports a path free of links, so the expected folder is made canonical too.
  EXPECT_EQ(std::string(out), fs::canonical(DriveC("")).string());
  ASSERT_TRUE(WriteThroughApi("relative.txt", "r"));
  EXPECT_EQ(ReadFileText(DriveC("relative.txt")), "r");
  // Filled beforehand so that the check below proves a failed call empties the buffer.
  char small[4] = "abc";
  EXPECT_FALSE(GetWorkingDirectory(small, sizeof small));
  EXPECT_EQ(small[0], '\0');
  EXPECT_FALSE(SetWorkingDirectory("C:\\missing"));
}

}  // namespace
