/*
 * Checks symbol-table loading end to end: most cases write a small XML document to a temporary
 * folder, load it through SymbolTableParser, and compare the status and the table's whole contents
 * with what is expected. One case loads through an archive instead, from a folder and from a
 * packed file. Comparing whole contents also catches entries that should not have been defined.
 * Messages are compared without the place that the parser appends.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <span>
#include <string_view>
#include <string>
#include <vector>

#include "Installer/Source/Foundation/SymbolTableXML/SymbolTableXML.h"
#include "Installer/Source/Foundation/Symbols/Test/SymbolTableTestSupport.h"
#include "Tests/Support/ChildPrograms.h"
#include "Tests/Support/FileContents.h"
#include "Tests/Support/TemporaryFolder.h"

namespace {

using namespace Kestrune::Installer;
using Kestrune::Installer::Testing::RecordingLineWriter;
using Kestrune::Testing::TemporaryFolder;
using Kestrune::Testing::WriteFileText;

std::map<std::string, std::string> Contents(const SymbolTable& table) {
  std::map<std::string, std::string> contents;
  // Copies the views into strings, so the result stays valid after the table changes, and the
  // map's order makes comparison independent of the order in which the table lists its names.
  table.ForEachCurrent([&](std::string_view name, std::string_view value) { contents.emplace(name, value); });
  return contents;
}

// Writes the document into the case's folder and loads it into the table.
InstallerStatus LoadDocument(const std::string& document, SymbolTable& table, const char* root = "localization",
                             bool clearFirst = true, std::span<const std::string_view> knownNames = {}) {
  TemporaryFolder folder;
  const std::string path = folder.Join("table.xml");
  WriteFileText(path, document);
  // The parser keeps only a reference to the table and a view of the known names, so both must
  // outlive the load; the parser itself ends with this function.
  SymbolTableParser parser(table, root, clearFirst, knownNames);
  return parser.LoadXMLFromDisk(path.c_str());
}

// The message without the place the parser adds (" (line N of ..."; XMLParserTest checks it).
std::string WithoutPlace(const std::string& message) { return message.substr(0, message.rfind(" (line ")); }

TEST(SymbolTableXMLTest, LinesDefineNamesAndValues) {
  // Mixed line ends (CR LF, CR, LF), comments, blank lines and escapes.
  const std::string document =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<localization>\r\n"
      "# comment line\r\n"
      "Plain          A plain value\r\n"
      "Spaced   two  inner and three trailing   \r"
      "\t  Indented\tTabbed value\n"
      "\n"
      "   \r\n"
      "Alone\n"
      "Hash value with # inside\r\n"
      "#Commented value\n"
      "Escaped &lt;b&gt; &amp; &quot;q&quot; &#x41;\n"
      "Unicode caf\xC3\xA9\r\n"
      "Braces {ProductName} stays unexpanded\r\n"
      "Percent 100%% done\r\n"
      "</localization>\r\n";
  LocalizationTable table;
  const InstallerStatus status = LoadDocument(document, table);
  EXPECT_EQ(status.GetLevel(), StatusOk) << status.GetMessage();
  // Nine names come out of the document. "Alone" has no value and is defined as empty, a '#'
  // inside a value is ordinary text, and &#x41; arrives as "A". Spaces before a name are dropped,
  // while those at the end of a value stay.
  const std::map<std::string, std::string> expected = {
      {"Plain", "A plain value"},      {"Spaced", "two  inner and three trailing   "},
      {"Indented", "Tabbed value"},    {"Alone", ""},
      {"Hash", "value with # inside"}, {"Escaped", "<b> & \"q\" A"},
      {"Unicode", "caf\xC3\xA9"},      {"Braces", "{ProductName} stays unexpanded"},
      {"Percent", "100%% done"},
  };
  EXPECT_EQ(Contents(table), expected);
  // Loaded values are defaults, so they survive a reset of the run-time values.
  table.Set("Plain", "changed");
  table.RestoreDefaults();
  EXPECT_EQ(table.Expand("{Plain}"), "A plain value");
}

// The same table read from a folder opened as an archive and from an archive file made by the archive tool
// (compressed, and long enough to take several 0x20000-byte reads).
TEST(SymbolTableXMLTest, TablesLoadThroughTheArchiveStore) {
  TemporaryFolder folder;
  const std::string sources = folder.Join("sources");
  ASSERT_TRUE(std::filesystem::create_directory(sources));
  std::string document = "<localization>\r\nWelcome Hello &amp; welcome\r\n";
  std::map<std::string, std::string> expected{{"Welcome", "Hello & welcome"}};
  for (int i = 0; i < 12000; ++i) {
    // Every line has its own value, so a piece lost or repeated between two reads would show in
    // the comparison. For i = 13, 13 * 7919 = 102947, which leaves 2944 after the modulus.
    const std::string name = "Line" + std::to_string(i);
    const std::string value = "value number " + std::to_string(i * 7919 % 100003);
    document += name + "\t" + value + (i % 3 == 0 ? "\n" : "\r\n");
    expected.emplace(name, value);
  }
  document += "</localization>";
  // Guards the purpose of the case: at 262144 bytes or less, the document would no longer need
  // more than two reads of 0x20000 bytes.
  ASSERT_GT(document.size(), 0x20000u * 2);
  WriteFileText(sources + "/Localization.xml", document);

  const std::string archivePath = folder.Join("Installer Tome.vda");
  // Starts at a failing value, so the check below cannot pass unless the run reports an exit code
  // of 0.
  int exitCode = -1;
  // The single quotes keep the archive's name, which contains a space, as one argument.
  Kestrune::Testing::RunCommand("'" + Kestrune::Testing::BuiltProgram("vdatool") + "' create '" + archivePath + "' '" +
                                    sources + "' --compress xml=bzip2 2>&1",
                                &exitCode);
  ASSERT_EQ(exitCode, 0);

  // The same steps run on the plain folder and on the packed file, and both must give the same
  // table.
  for (const std::string& source : {sources, archivePath}) {
    SCOPED_TRACE(source);
    HTARCHIVE archive = nullptr;
    ASSERT_TRUE(TFileOpenArchive(source.c_str(), 0, 0, &archive));
    LocalizationTable table;
    SymbolTableParser parser(table, "localization", true);
    const InstallerStatus status = parser.LoadXMLFromArchive(archive, "Localization.xml");
    EXPECT_EQ(status.GetLevel(), StatusOk) << status.GetMessage();
    EXPECT_EQ(Contents(table), expected);
    // The archive has to stay open until the load has finished, so it is closed last, and the
    // close must succeed as well.
    EXPECT_TRUE(TFileCloseArchive(archive));
  }
}

TEST(SymbolTableXMLTest, DuplicatesWarnAndKeepTheFirstValue) {
  SymbolTable table;
  const InstallerStatus status =
      LoadDocument("<localization>\nKey first\nOther x\nKey second\r\nKey third\n</localization>", table);
  // Repeats are a warning and not an error: reading goes on past them, so "Other", which stands
  // between them, is defined too.
  EXPECT_EQ(status.GetLevel(), StatusWarning);
  EXPECT_EQ(WithoutPlace(status.GetMessage()),
            "A symbol table contains multiple entries with the key \"Key\". (SymbolTable::ReadTable)");
  EXPECT_EQ(Contents(table), (std::map<std::string, std::string>{{"Key", "first"}, {"Other", "x"}}));
}

// A key that is a slip for one the installer reads is told with its line; the value is still defined
// (the author may read it on a page), and names of the author's own pass.
TEST(SymbolTableXMLTest, AKeyThatIsASlipForAKnownOneIsAWarningWithItsLine) {
  const std::string_view known[] = {"DisplayProductName", "ProductName", "LDAP"};
  struct Case {
    const char* line;     // the table's third line
    std::string warning;  // empty: none
  };
  // The first row swaps two letters (one slip), the second differs only in case, and "ProductNam"
  // lacks one letter but has ten, above the limit of eight. "ldap" is short, yet passes as a
  // difference in case alone. "LDAQ" is one slip from "LDAP", but with four letters it draws no
  // warning.
  const std::vector<Case> cases = {
      {"DisplayProductNmae Ashfall Keep",
       "The key \"DisplayProductNmae\" on line 3 is not one the installer reads; "
       "\"DisplayProductName\" is. (SymbolTableParser::EndElement)"},
      {"displayproductname Ashfall Keep",
       "The key \"displayproductname\" on line 3 is not one the installer reads; "
       "\"DisplayProductName\" is. (SymbolTableParser::EndElement)"},
      {"ProductNam Ashfall Keep",
       "The key \"ProductNam\" on line 3 is not one the installer reads; \"ProductName\" "
       "is. (SymbolTableParser::EndElement)"},
      {"ldap 1",
       "The key \"ldap\" on line 3 is not one the installer reads; \"LDAP\" is. (SymbolTableParser::EndElement)"},
      {"DisplayProductName Ashfall Keep", ""},
      {"LDAQ 1", ""},                // a short name two letters off is another word
      {"WelcomeTitle Welcome", ""},  // the author's own text for a page
      {"# DisplayProductNmae is a comment", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    InstallerProductData table;
    const InstallerStatus status =
        LoadDocument(std::string("<product_data>\n# the demo\r\n") + c.line + "\n\nOther x\n</product_data>", table,
                     "product_data", true, known);
    EXPECT_EQ(status.GetLevel(), c.warning.empty() ? StatusOk : StatusWarning);
    // A row without a warning leaves an empty message, which WithoutPlace returns unchanged.
    EXPECT_EQ(WithoutPlace(status.GetMessage()), c.warning);
    // "Other" is defined in every row. A misspelled key still adds its own entry, and only the
    // comment row adds none.
    EXPECT_EQ(Contents(table).size(), c.line[0] == '#' ? 1u : 2u);
  }
}

TEST(SymbolTableXMLTest, ASecondFileAddsWithoutClearing) {
  InstallerProductData table;
  ASSERT_EQ(
      LoadDocument("<product_data>\nA variant\nB variant\nOnlyVariant v\n</product_data>", table, "product_data", true)
          .GetLevel(),
      StatusOk);
  TemporaryFolder folder;
  const std::string path = folder.Join("ProductData.xml");
  WriteFileText(path, "<product_data>\nA data\nB data\nOnlyData d\n</product_data>");
  // Without clearing, the entries loaded above stay in the table, and the second file's names meet
  // them as duplicates.
  SymbolTableParser parser(table, "product_data", false);
  const InstallerStatus status = parser.LoadXMLFromDisk(path.c_str());
  EXPECT_EQ(status.GetLevel(), StatusWarning);
  // Both A and B repeat, and the status shows the later of the two.
  EXPECT_EQ(WithoutPlace(status.GetMessage()),
            "A symbol table contains multiple entries with the key \"B\". (SymbolTable::ReadTable)");
  // The first file's values win for A and B, while "OnlyData", new in the second file, is added.
  const std::map<std::string, std::string> expected = {
      {"A", "variant"}, {"B", "variant"}, {"OnlyVariant", "v"}, {"OnlyData", "d"}};
  EXPECT_EQ(Contents(table), expected);

  // With the clear-first flag the earlier contents go.
  ASSERT_EQ(LoadDocument("<product_data>\nC c\n</product_data>", table, "product_data", true).GetLevel(), StatusOk);
  EXPECT_EQ(Contents(table), (std::map<std::string, std::string>{{"C", "c"}}));
}

TEST(SymbolTableXMLTest, ElementsOtherThanTheRootAreErrors) {
  SymbolTable table;
  // The inner element stands on a line of its own, so with its tags gone "B b" is still a complete
  // line between the other two. Both of its tags are errors, but parsing continues to the root's
  // end.
  const InstallerStatus nested = LoadDocument("<localization>\nA a\n<inner>B b</inner>\nC c\n</localization>", table);
  EXPECT_EQ(nested.GetLevel(), StatusError);
  EXPECT_EQ(nested.GetCode(), StatusCodeGeneralError);
  // The end's message is the last error; the text inside the element still belongs to the table.
  EXPECT_EQ(WithoutPlace(nested.GetMessage()), "Unknown element \"inner\"! (SymbolTableParser::EndElement)");
  EXPECT_EQ(Contents(table), (std::map<std::string, std::string>{{"A", "a"}, {"B", "b"}, {"C", "c"}}));

  SymbolTable wrongRoot;
  // Root names are compared with case, so "metrics" does not match "Metrics". Collecting never
  // starts, and the table stays empty.
  const InstallerStatus status = LoadDocument("<metrics>\nA a\n</metrics>", wrongRoot, "Metrics");
  EXPECT_EQ(status.GetLevel(), StatusError);
  EXPECT_EQ(WithoutPlace(status.GetMessage()), "Unknown element \"metrics\"! (SymbolTableParser::EndElement)");
  EXPECT_TRUE(Contents(wrongRoot).empty());
}

TEST(SymbolTableXMLTest, EmptyRootsDefineNothing) {
  // A self-closed root, an empty one, and one holding only blank lines and a comment must all load
  // without even a warning.
  for (const char* document :
       {"<metrics/>", "<metrics></metrics>", "<metrics>\r\n\r\n# only a comment\r\n</metrics>"}) {
    SymbolTable table;
    EXPECT_EQ(LoadDocument(document, table, "metrics").GetLevel(), StatusOk) << document;
    EXPECT_TRUE(Contents(table).empty()) << document;
  }
}

TEST(SymbolTableXMLTest, OversizedTextIsRefusedWhole) {
  std::string document = "<localization>\n";
  // Each line is 1005 bytes. The loop stops after 16694 of them, which with the line end after the
  // root's tag makes 16777471 bytes of text, 255 above the limit.
  const std::string line = "Name" + std::string(1000, 'v') + "\n";
  while (document.size() <= SymbolTableBlockParser::MaxTextBytes) document += line;
  document += "</localization>";
  SymbolTable table;
  const InstallerStatus status = LoadDocument(document, table);
  EXPECT_EQ(status.GetLevel(), StatusError);
  EXPECT_EQ(WithoutPlace(status.GetMessage()),
            "The text of element \"localization\" is larger than 16777216 bytes. "
            "(SymbolTableBlockParser::FinishBlock)");
  // Nothing of the text below the limit is kept either: the block is refused as a whole, not cut
  // short.
  EXPECT_TRUE(Contents(table).empty());
}

TEST(SymbolTableXMLTest, ADumpedTableReadsBackTheSame) {
  SymbolTable original;
  // These entries are the hard ones for a round trip: characters that XML reserves, backslashes,
  // an empty value, and a name wider than the dump's column.
  original.Define("Message", "Remove <{ProductName}> & \"all\" its files?");
  original.Define("Path", "C:\\Program Files\\Game\\");
  original.Define("Empty", "");
  original.Define("AVeryLongNameThatIsLongerThanTheFortyNineColumnsOfTheDump", "x");
  RecordingLineWriter writer;
  ASSERT_EQ(original.Dump(writer).GetLevel(), StatusOk);
  SymbolTable copy;
  // The dump supplies only the lines, so the root element is put around them here. A status of OK
  // also shows that no name came back twice.
  const InstallerStatus status = LoadDocument("<localization>\r\n" + writer.Text() + "</localization>", copy);
  EXPECT_EQ(status.GetLevel(), StatusOk) << status.GetMessage();
  EXPECT_EQ(Contents(copy), Contents(original));
}

}  // namespace
