/*
 * Pins the text and path helpers to exact results, often through tables of input and expected
 * text. The byte-size and pretty-name tests share the installer's one localization table; they
 * clear it before use and leave it empty, so their results do not depend on the order of the
 * tests. The folder search runs against real folders made under a sandbox, while the other path
 * tests work on the text alone.
 */
#include "Installer/Source/App/StringHelpers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Installer/Source/App/SymbolTable.h"
#include "Source/System/File/File.h"
#include "Tests/Support/FileContents.h"
#include "Tests/Support/TemporaryFolder.h"

namespace {

// One table row. The input doubles as the failure message, because a failing loop reports the same
// source line whichever row it was on.
struct TextCase {
  std::string input;
  std::string expected;
};

TEST(StringHelpersTest, Separators) {
  // The separator is chosen from the whole text and only then compared with the last byte, so
  // "a\b/" gains a '\' although it already ends in a separator.
  const TextCase trailing[] = {
      {"a/b/c", "a/b/c/"},  {"a/b\\c", "a/b\\c\\"}, {"name", "name\\"}, {"", "\\"},
      {"a/b/", "a/b/"},     {"C:\\", "C:\\"},        {"a\\b/", "a\\b/\\"},
  };
  for (const TextCase& testCase : trailing) EXPECT_EQ(EnsureTrailingSeparator(testCase.input), testCase.expected) << testCase.input;

  EXPECT_EQ(EnsureTrailingChar("", 'x'), "x");
  EXPECT_EQ(EnsureTrailingChar("abx", 'x'), "abx");
  EXPECT_EQ(ToBackslashes("a/b\\c/"), "a\\b\\c\\");
  EXPECT_EQ(ReplaceChar("a.b.c", '.', '_'), "a_b_c");
  EXPECT_EQ(TrimTrailingChar("path...", '.'), "path");
  EXPECT_EQ(TrimTrailingChar("...", '.'), "");
  // The trailing run mixes both kinds of separator, and the whole run goes.
  EXPECT_EQ(TrimTrailingSlashes("C:\\Games/\\/"), "C:\\Games");
  EXPECT_EQ(RemoveChar("a-b--c", '-'), "abc");
  // The two bytes of the accented letter stay as they are because toupper in the default "C"
  // locale changes ASCII letters alone; another locale set by the test program could change this.
  EXPECT_EQ(ToUpper("Ryn.exe \xC3\xA9"), "RYN.EXE \xC3\xA9");
}

TEST(StringHelpersTest, Conversions) {
  // The compiler's own UTF-16 and UTF-8 encodings are the reference.
  const std::u16string wide = u"caf\u00e9 \U0001F600 \u4e2d";
  // The characters take 2, 4 and 3 bytes here against 1, 2 and 1 units in UTF-16, so the two
  // directions need different buffer sizes. The space after each hex escape matters: a hex digit
  // there would be read as part of the escape.
  const std::string utf8 = "caf\xC3\xA9 \xF0\x9F\x98\x80 \xE4\xB8\xAD";
  EXPECT_EQ(Utf8ToWide(utf8), wide);
  EXPECT_EQ(Utf8ToWideC(utf8.c_str()), wide);
  EXPECT_EQ(WideToUtf8(wide), utf8);
  EXPECT_EQ(WideToUtf8C(wide.c_str()), utf8);
  EXPECT_EQ(Utf8ToWideC(nullptr), u"");
  EXPECT_EQ(WideToUtf8C(nullptr), "");
  EXPECT_EQ(Utf8ToWide(""), u"");
  // The two leftover bytes give a single U+FFFD, not one each.
  EXPECT_EQ(Utf8ToWide("ab\xE4\xB8"), u"ab\uFFFD");  // a sequence cut by the end of the text
  const std::u16string unpaired = {u'a', char16_t(0xD800), u'b'};
  // Just the round trip is compared, which leaves open which bytes stand for the lone surrogate in
  // between.
  EXPECT_EQ(Utf8ToWide(WideToUtf8(unpaired)), unpaired);
}

TEST(StringHelpersTest, JoinPathRefusesWhatDoesNotFit) {
  std::string out = "untouched";
  // The first separator is the '\' in the folder, so the slashes of the name follow it, and the
  // name's leading one does not double the join.
  ASSERT_TRUE(JoinPath(out, "a\\b", "/c/d"));
  EXPECT_EQ(out, "a\\b\\c\\d");
  // An empty folder adds no separator, so the name stays relative.
  ASSERT_TRUE(JoinPath(out, "", "name"));
  EXPECT_EQ(out, "name");
  // 255 bytes of folder, one separator and the four of "name" make 260; the five of "names" make
  // 261, one too many.
  const std::string folder(MaxJoinedPath - 5, 'f');
  ASSERT_TRUE(JoinPath(out, folder, "name"));  // exactly MaxJoinedPath bytes
  EXPECT_EQ(out, folder + "\\name");
  // Reset first, since the successful join above has already changed out.
  out = "untouched";
  EXPECT_FALSE(JoinPath(out, folder, "names"));
  EXPECT_EQ(out, "untouched");
}

TEST(StringHelpersTest, DelimitedFields) {
  // Field 2 is empty between two commas, while 4 and 5 lie past the last field; the helper gives
  // the same empty text for both.
  const char* fields[] = {"a", "b", "", "c", "", ""};
  for (std::size_t n = 0; n < 6; ++n) EXPECT_EQ(GetDelimitedField("a,b,,c", ',', n), fields[n]) << n;
  EXPECT_EQ(GetDelimitedField("", ',', 0), "");
  EXPECT_EQ(GetDelimitedField("a,", ',', 1), "");
}

TEST(StringHelpersTest, SplittingAppendsNonEmptySegments) {
  std::vector<std::string> list = {"kept"};
  // The result is 3 although two segments were added, because the entry already in the list counts
  // too.
  EXPECT_EQ(SplitAt(";a;;b;", ';', list), 3u);
  EXPECT_EQ(list, (std::vector<std::string>{"kept", "a", "b"}));

  std::vector<std::string> components;
  // The leading backslashes of a share leave no trace in the components, so the list alone does
  // not tell a share from a relative path.
  EXPECT_EQ(SplitPath("\\\\server\\share\\", components), 2u);
  EXPECT_EQ(components, (std::vector<std::string>{"server", "share"}));
  components.clear();
  EXPECT_EQ(SplitPath("C:/Games\\Ryn//Data", components), 4u);
  EXPECT_EQ(components, (std::vector<std::string>{"C:", "Games", "Ryn", "Data"}));
  components.clear();
  EXPECT_EQ(SplitPath("", components), 0u);
}

TEST(StringHelpersTest, Escaping) {
  EXPECT_EQ(EscapeXml("<a href=\"x\">&'</a>"), "&lt;a href=&quot;x&quot;&gt;&amp;'&lt;/a&gt;");
  // The row with '!' and 0x7F holds the lowest and highest bytes that pass unescaped; the space,
  // 0x20, is the first one below them.
  const TextCase urls[] = {
      {"a b", "a%20b"},
      {"a\tb", "a%09b"},
      {"100%{x}<y>\"", "100%25%7bx%7d%3cy%3e%22"},
      {"caf\xC3\xA9", "caf%c3%a9"},
      {"!~\x7F", "!~\x7F"},
      {"http://host/a?b=c&d", "http://host/a?b=c&d"},
  };
  for (const TextCase& testCase : urls) EXPECT_EQ(EscapeUrl(testCase.input), testCase.expected) << testCase.input;
  const std::string longUrl(1000, 'a');
  EXPECT_EQ(EscapeUrl(longUrl + " "), longUrl + "%20");  // never cut
}

TEST(StringHelpersTest, ByteSizesUseTheLocalizedUnits) {
  // This is a reference to the shared table, not a copy, so what is defined here is what
  // FormatByteSize reads.
  LocalizationTable& messages = GetInstallerLocalization();
  messages.Clear();
  messages.Define("%.1fGB", "%.1f GB");
  messages.Define("%.1fMB", "%.1f MB");
  EXPECT_EQ(FormatByteSize(0, true), "--");
  EXPECT_EQ(FormatByteSize(0, false), "0.0 MB");
  EXPECT_EQ(FormatByteSize(999999999, false), "1000.0 MB");
  EXPECT_EQ(FormatByteSize(1000000000, false), "1.0 GB");
  EXPECT_EQ(FormatByteSize(2500000000000ULL, true), "2500.0 GB");
  messages.Clear();
  // Without a message the formatted key appears in angle brackets, which shows the unit and the
  // division by 1e6 independently of the definitions.
  EXPECT_EQ(FormatByteSize(1500000, false), "<1.5MB>");
}

TEST(StringHelpersTest, PrettyNames) {
  LocalizationTable& messages = GetInstallerLocalization();
  messages.Clear();
  EXPECT_EQ(GetPrettyName("enUS"), "<Pretty_enUS>");
  // The key is the pattern with its "%s" still in place, so one message serves different
  // identifiers.
  messages.Define("Pretty_%s", "Language %s");
  EXPECT_EQ(GetPrettyName("enUS"), "Language enUS");
  messages.Clear();
}

TEST(StringHelpersTest, PathQueries) {
  const TextCase directories[] = {
      {"C:/Games/Ryn/Ryn.exe", "C:\\Games\\Ryn\\"}, {"Data\\file", "Data\\"}, {"file", ""}, {"dir/", "dir\\"}, {"", ""}};
  for (const TextCase& testCase : directories) EXPECT_EQ(GetPathDirectory(testCase.input), testCase.expected) << testCase.input;

  struct ExtensionCase {
    const char* text;
    const char* oldExtension;
    const char* newExtension;
    const char* expected;
  };
  // Only the last dot counts, so "Music.ogg.bak" stays. "Music." has an empty extension, which
  // matches the empty oldExtension, whereas "Music" has no dot at all and could not match.
  const ExtensionCase extensions[] = {
      {"Sound/Music.OGG", "ogg", "wav", "Sound/Music.wav"},
      {"Music.ogg.bak", "ogg", "wav", "Music.ogg.bak"},
      {"dir.ogg/Music", "ogg", "wav", "dir.ogg/Music"},
      {"Music", "ogg", "wav", "Music"},
      {"Music.", "", "wav", "Music.wav"},
  };
  for (const ExtensionCase& testCase : extensions) {
    EXPECT_EQ(ReplaceExtension(testCase.text, testCase.oldExtension, testCase.newExtension), testCase.expected)
        << testCase.text;
  }
}

TEST(StringHelpersTest, VolumeOfPath) {
  // A bare "D:" is a root of two bytes and gains no separator, while the share's root includes the
  // one after the share name.
  const TextCase volumes[] = {
      {"C:/Games/Ryn", "C:\\"}, {"D:", "D:"}, {"//server/share/dir/file", "\\\\server\\share\\"},
      {"Data\\file", "<unknown>"}, {"", "<unknown>"},
  };
  for (const TextCase& testCase : volumes) EXPECT_EQ(GetVolumeOfPath(testCase.input), testCase.expected) << testCase.input;
}

TEST(StringHelpersTest, FindExistingFolderWalksBackToWhatExists) {
  Kestrune::Testing::SandboxPrefix sandbox;
  const std::string games = sandbox.Join("Games");
  ASSERT_TRUE(Kestrune::File::CreateDirectory((games + "/Ryn").c_str(), true, false));
  // A plain file in the path lets the search below meet something that exists but is not a folder.
  Kestrune::Testing::WriteFileText(games + "/Ryn/file", "not a folder");

  EXPECT_EQ(FindExistingFolder(games + "/Ryn"), games + "/Ryn");
  // A shortened result keeps the separator it was cut behind, unlike the full path above, which
  // comes back as given.
  EXPECT_EQ(FindExistingFolder(games + "/Ryn/Data/Locale"), games + "/Ryn/");
  // "file/" is tried on the way back and rejected as no folder, so the search goes on to its
  // parent.
  EXPECT_EQ(FindExistingFolder(games + "/Ryn/file/x"), games + "/Ryn/");
  EXPECT_EQ(FindExistingFolder(games + "\\Missing\\"), games + "\\");
  EXPECT_EQ(FindExistingFolder("Q:\\Missing\\Folder"), "Q:\\");  // a drive that does not exist
}

TEST(StringHelpersTest, FormatStringIsCheckedAndNeverCut) {
  EXPECT_EQ(FormatString("%s.lnk", "Ryn"), "Ryn.lnk");
  EXPECT_EQ(FormatString("%2$s-%1$d", 7, "x"), "x-7");
  // The "%08x" pads 0xBEEF to eight digits, and a std::string is accepted for "%s" just like a
  // literal.
  EXPECT_EQ(FormatString("%s%08x.temp", std::string("C:\\a."), 0xBEEFu), "C:\\a.0000beef.temp");
  // Braces are plain text to FormatString; looking up messages is left to FormatLocalized.
  EXPECT_EQ(FormatString("{ReplacementURL}"), "{ReplacementURL}");
  EXPECT_EQ(FormatString("%d", "text"), "");  // a data-file format that does not match its arguments
  EXPECT_EQ(FormatString("%s %s", "one"), "");
  EXPECT_EQ(FormatString(nullptr), "");

  const std::string longFolder(5000, 'f');
  EXPECT_EQ(FormatString("%s\\%s", longFolder, "name.txt"), longFolder + "\\name.txt");
  const std::string huge(MaxFormattedLength, 'h');
  // A result of exactly MaxFormattedLength bytes is still given; the added '!' below takes it one
  // byte over.
  EXPECT_EQ(FormatString("%s", huge), huge);
  EXPECT_EQ(FormatString("%s!", huge), "");  // refused, not cut
}

}  // namespace
