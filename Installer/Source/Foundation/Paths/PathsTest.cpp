/*
 * Checks the path functions against tables of inputs and exact expected texts, so that a change in
 * the handling of separators, roots or letter case shows up as a single named row. Most tests need
 * only text; the shown-path and existing-folder tests first set up a sandbox prefix, because their
 * answers depend on the prefix setting or on which folders exist. The tables are checked with
 * EXPECT, so one wrong row does not hide the rows behind it.
 */
#include "Installer/Source/Foundation/Paths/Paths.h"

#include <gtest/gtest.h>

#include <string>

#include "Source/System/File/File.h"
#include "Tests/Support/FileContents.h"
#include "Tests/Support/TemporaryFolder.h"

namespace {

using namespace Kestrune::Installer;

// Owns its texts, so a row can be put together at run time from the sandbox's prefix as well as
// from literals.
struct TextCase {
  std::string input;
  std::string expected;
};

TEST(PathsTest, Separators) {
  // One '\' anywhere decides the separator: "a/b\c" gets '\', and "a\b/" ends with the other kind,
  // so it still gets one.
  const TextCase trailing[] = {
      {"a/b/c", "a/b/c/"}, {"a/b\\c", "a/b\\c\\"}, {"name", "name\\"},   {"", "\\"},
      {"a/b/", "a/b/"},    {"C:\\", "C:\\"},       {"a\\b/", "a\\b/\\"},
  };
  for (const TextCase& testCase : trailing)
    EXPECT_EQ(EnsureTrailingSeparator(testCase.input), testCase.expected) << testCase.input;

  EXPECT_EQ(ToBackslashes("a/b\\c/"), "a\\b\\c\\");
  EXPECT_EQ(TrimTrailingSlashes("C:\\Games/\\/"), "C:\\Games");
  // A text made only of separators trims down to nothing, so a bare root does not survive.
  EXPECT_EQ(TrimTrailingSlashes("/\\"), "");
}

TEST(PathsTest, JoinPathRefusesWhatDoesNotFit) {
  std::string out = "untouched";
  // The first separator of the joined text is the '\' in "a\b", so each '/' of the name is turned,
  // and its leading one is not doubled.
  ASSERT_TRUE(JoinPath(out, "a\\b", "/c/d"));
  EXPECT_EQ(out, "a\\b\\c\\d");
  // An empty folder adds no separator, which keeps a relative name relative.
  ASSERT_TRUE(JoinPath(out, "", "name"));
  EXPECT_EQ(out, "name");
  // 255 bytes of folder, one separator and the 4 of "name" make 260; "names" makes 261 and is
  // refused.
  const std::string folder(MaxJoinedPath - 5, 'f');
  ASSERT_TRUE(JoinPath(out, folder, "name"));  // exactly MaxJoinedPath bytes
  EXPECT_EQ(out, folder + "\\name");
  // Set again because the join above stored its result; the last check then shows that a refusal
  // stores nothing.
  out = "untouched";
  EXPECT_FALSE(JoinPath(out, folder, "names"));
  EXPECT_EQ(out, "untouched");
}

TEST(PathsTest, PathQueries) {
  const TextCase directories[] = {{"C:/Games/Ryn/Ryn.exe", "C:\\Games\\Ryn\\"},
                                  {"Data\\file", "Data\\"},
                                  {"file", ""},
                                  {"dir/", "dir\\"},
                                  {"", ""}};
  for (const TextCase& testCase : directories)
    EXPECT_EQ(GetPathDirectory(testCase.input), testCase.expected) << testCase.input;

  struct ExtensionCase {
    const char* text;
    const char* oldExtension;
    const char* newExtension;
    const char* expected;
  };
  // The dot in "dir.ogg/Music" belongs to the folder and does not count. An empty old extension
  // matches the nothing behind the dot of "Music.", but not "Music", which has no dot at all.
  const ExtensionCase extensions[] = {
      {"Sound/Music.OGG", "ogg", "wav", "Sound/Music.wav"},
      {"Music.ogg.bak", "ogg", "wav", "Music.ogg.bak"},
      {"dir.ogg/Music", "ogg", "wav", "dir.ogg/Music"},
      {"Music", "ogg", "wav", "Music"},
      {"Music.", "", "wav", "Music.wav"},
      {"Music", "", "wav", "Music"},
      {"Music.og", "ogg", "wav", "Music.og"},
  };
  for (const ExtensionCase& testCase : extensions) {
    EXPECT_EQ(ReplaceExtension(testCase.text, testCase.oldExtension, testCase.newExtension), testCase.expected)
        << testCase.text;
  }
}

TEST(PathsTest, VolumeOfPath) {
  // A share's root takes in both server and share; "D:" comes back without an added separator.
  const TextCase volumes[] = {
      {"C:/Games/Ryn", "C:\\"},    {"D:", "D:"},      {"//server/share/dir/file", "\\\\server\\share\\"},
      {"Data\\file", "<unknown>"}, {"", "<unknown>"},
  };
  for (const TextCase& testCase : volumes)
    EXPECT_EQ(GetVolumeOfPath(testCase.input), testCase.expected) << testCase.input;
}

TEST(PathsTest, NamesWindowsRefuses) {
  // COM10 and LPT0 lie just outside the digits 1 to 9. A refused component comes back as written,
  // with its case and extension, also from the middle of the path.
  const TextCase names[] = {
      {"C:\\Games\\Ryn\\data.vda", ""},
      {"C:\\Games\\Con Artist\\nullify.txt", ""},  // device names only as the whole base name
      {"C:\\Games\\COM10\\LPT0", ""},
      {"Z:\\tmp\\x", ""},
      {"C:\\Games\\CON", "CON"},
      {"C:\\Games\\nul.txt\\x", "nul.txt"},
      {"C:/Games/Aux/x", "Aux"},
      {"C:\\Games\\com1", "com1"},
      {"C:\\Games\\LPT9.log", "LPT9.log"},
      {"C:\\Games\\PRN", "PRN"},
      {"C:\\Games\\a<b", "a<b"},
      {"C:\\Games\\a>b", "a>b"},
      {"C:\\Games\\a|b\\c", "a|b"},
      {"C:\\Games\\what?", "what?"},
      {"C:\\Games\\*.dat", "*.dat"},
      {"C:\\Games\\say \"hi\"", "say \"hi\""},
      {"C:\\Games\\tab\there", "tab\there"},
      {"C:\\Games\\line\nbreak", "line\nbreak"},
  };
  for (const TextCase& testCase : names)
    EXPECT_EQ(FindRefusedName(testCase.input), testCase.expected) << testCase.input;
}

TEST(PathsTest, HostPathsTakeTheirDriveForm) {
  const TextCase paths[] = {
      {"/tmp/games/Ryn", "Z:\\tmp\\games\\Ryn"},
      {"\\srv\\games", "Z:\\srv\\games"},
      {"/", "Z:\\"},
      {"C:/Games/Ryn", "C:\\Games\\Ryn"},
      {"D:\\Ryn", "D:\\Ryn"},
      {"//server/share/x", "\\\\server\\share\\x"},  // a share stays a share
  };
  for (const TextCase& testCase : paths) EXPECT_EQ(ToDriveForm(testCase.input), testCase.expected) << testCase.input;
}

// What a message shows of a path: the folder dialog's form, C: for the prefix's drive C: and Z: for the
// rest of the host.
TEST(PathsTest, ShownPathsTakeTheFolderDialogsForm) {
  Kestrune::Testing::SandboxPrefix sandbox;
  const std::string prefix = sandbox.Prefix();
  // The prefix lies at a place known only at run time, so the expected Z: texts are built with
  // ToDriveForm, which the test above pins with fixed texts.
  const std::string shownPrefix = ToDriveForm(prefix);
  const TextCase paths[] = {
      {prefix + "/drive_c/Games/Ryn/Data1.vda", "C:\\Games\\Ryn\\Data1.vda"},
      {ToBackslashes(prefix) + "\\drive_c\\Games", "C:\\Games"},  // a host path already turned
      {prefix + "/drive_c/", "C:\\"},
      {prefix + "/drive_c", "C:\\"},
      {prefix + "/drive_cc/Games", shownPrefix + "\\drive_cc\\Games"},  // beside drive C:, not in it
      {prefix + "/dosdevices/d:", shownPrefix + "\\dosdevices\\d:"},
      {"/tmp/games/Ryn.vda", "Z:\\tmp\\games\\Ryn.vda"},
      {"/", "Z:\\"},
      {"C:/Games/Ryn", "C:\\Games\\Ryn"},
      {"D:\\Ryn", "D:\\Ryn"},
      {"Data/Maps.vda", "Data\\Maps.vda"},
      {"", ""},
  };
  for (const TextCase& testCase : paths) EXPECT_EQ(ToShownPath(testCase.input), testCase.expected) << testCase.input;
}

TEST(PathsTest, FindExistingFolderWalksBackToWhatExists) {
  Kestrune::Testing::SandboxPrefix sandbox;
  const std::string games = sandbox.Join("Games");
  ASSERT_TRUE(Kestrune::File::CreateDirectory((games + "/Ryn").c_str(), true, false));
  // A plain file on the way, to show that a name which exists but is no folder does not end the
  // search.
  Kestrune::Testing::WriteFileText(games + "/Ryn/file", "not a folder");

  // A path that is itself a folder comes back as given; a shorter answer keeps the separator it
  // was cut behind, hence "Ryn/" in the next check.
  EXPECT_EQ(FindExistingFolder(games + "/Ryn"), games + "/Ryn");
  EXPECT_EQ(FindExistingFolder(games + "/Ryn/Data/Locale"), games + "/Ryn/");
  EXPECT_EQ(FindExistingFolder(games + "/Ryn/file/x"), games + "/Ryn/");
  EXPECT_EQ(FindExistingFolder(games + "\\Missing\\"), games + "\\");
  EXPECT_EQ(FindExistingFolder("Q:\\Missing\\Folder"), "Q:\\");  // a drive that does not exist
}

// Names that stay below the folder they are joined to, and names that would leave it or name a stream.
TEST(PathsTest, SafeRelativeNamesStayBelowTheirFolder) {
  struct Case {
    const char* name;
    bool safe;
  } cases[] = {
      {"Page.xml", true},
      {"Pages\\Welcome.xml", true},
      {"Pages/Welcome.xml", true},
      {"a..b\\..c", true},
      {"..", false},
      {"..\\Page.xml", false},
      {"Pages/../../x", false},
      {"Pages\\..", false},
      {"\\Page.xml", false},
      {"/etc/passwd", false},
      {"C:\\Page.xml", false},
      {"C:Page.xml", false},
      {"Page.xml:stream", false},
      {"", false},
  };
  // Only a part that is exactly ".." is refused, so "a..b\..c" passes, while "Pages\.." fails
  // although it leads no higher than the folder itself.
  for (const Case& c : cases) {
    const std::optional<SafeRelativeName> checked = SafeRelativeName::Check(c.name);
    EXPECT_EQ(checked.has_value(), c.safe) << c.name;
    if (checked) {
      // The name is kept as it was given: "Pages/Welcome.xml" keeps its '/'.
      EXPECT_EQ(checked->Get(), c.name);
    }
  }
}

}  // namespace
