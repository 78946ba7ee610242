/*
 * Exercises the path functions with differently written forms, relative paths, overlong input and
 * a cache that has just been freed. The cache and the working folder belong to the whole process,
 * so what one test leaves there is still in place for the next.
 */
#include <gtest/gtest.h>

#include <string>

#include "Source/System/File/CanonicalPath.h"
#include "Source/System/File/File.h"
#include "Tests/Support/TemporaryFolder.h"

namespace {

using namespace Kestrune::File;

TEST(CanonicalPath, EveryWrittenFormOfOnePathGivesOneText) {
  std::string canonical = GetCanonicalPath("C:/A/B.TXT");
  EXPECT_EQ(canonical, "c:\\a\\b.txt");
  for (const char* form : {"c:\\a\\b.txt", "C:\\A\\b.Txt", "c:/a/./x/../B.TXT"})
    EXPECT_EQ(GetCanonicalPath(form), canonical) << form;
  EXPECT_NE(GetCanonicalPath("C:/A/B.TXT2"), canonical);
}

TEST(CanonicalPath, RelativePathsResolveAgainstTheWorkingFolder) {
  Kestrune::Testing::TemporaryFolder folder;
  char saved[1024];
  ASSERT_TRUE(GetWorkingDirectory(saved, sizeof saved));
  ASSERT_TRUE(SetWorkingDirectory(folder.Path().c_str()));
  std::string expected = MakeAbsolutePathString((folder.Path() + "/Sub/File.Dat").c_str());
  EXPECT_EQ(MakeAbsolutePathString("Sub/File.Dat"), expected);
  // Lower-casing by hand gives the expected canonical text; the unsigned char cast keeps bytes
  // above 127 within tolower's range.
  for (char& c : expected) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(GetCanonicalPath("Sub\\File.Dat"), expected);
  ASSERT_TRUE(SetWorkingDirectory(saved));
}

TEST(CanonicalPath, AbsoluteStringKeepsCaseAndUsesBackslashes) {
  EXPECT_EQ(MakeAbsolutePathString("C:/Games/My Game/Data.VDA"), "C:\\Games\\My Game\\Data.VDA");
}

TEST(CanonicalPath, TooLongPathsGiveNothingAndAreNotKept) {
  // These 263 characters cannot fit the 260-byte buffer that receives the absolute form.
  std::string tooLong = "C:/" + std::string(CanonicalPathSize, 'x');
  EXPECT_EQ(GetCanonicalPath(tooLong.c_str()), "");
  EXPECT_EQ(MakeAbsolutePathString(tooLong.c_str()), "");
  EXPECT_EQ(GetCanonicalPath(nullptr), "");
}

TEST(CanonicalPath, CacheStartsAgainAfterShutdown) {
  EXPECT_EQ(GetCanonicalPath("C:/Before"), "c:\\before");
  // The shutdown leaves the cache pointer null, so the next lookup has to build a new map.
  ShutdownInodeCache();
  EXPECT_EQ(GetCanonicalPath("C:/After"), "c:\\after");
}

}  // namespace
