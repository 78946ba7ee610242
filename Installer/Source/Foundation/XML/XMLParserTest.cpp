#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "Installer/Source/Foundation/Paths/Paths.h"
#include "Installer/Source/Foundation/XML/XMLParser.h"
#include "Tests/Support/ChildPrograms.h"
#include "Tests/Support/FileContents.h"
#include "Tests/Support/TemporaryFolder.h"

namespace {

using namespace Kestrune::Installer;

using Kestrune::Testing::RunCommand;
using Kestrune::Testing::TemporaryFolder;
using Kestrune::Testing::WriteFileText;

// Records every callback as a line; elements named "warn" and "fail" return a warning or an error
// whose message names their "id" attribute.
class RecordingParser : public XMLParser {
 public:
  std::vector<std::string> events;

 protected:
  InstallerStatus BeginParse() override {
    events.push_back("begin");
    return {};
  }
  InstallerStatus StartElement(const char* name, const char* const* attributes) override {
    std::string event = std::string("<") + name;
    const char* id = "";
    for (; attributes[0] != nullptr; attributes += 2) {
      event += std::string(" ") + attributes[0] + "=" + attributes[1];
      if (std::strcmp(attributes[0], "id") == 0) id = attributes[1];
    }
    events.push_back(event);
    if (std::strcmp(name, "warn") == 0) return WarningStatus(std::string("warn ") + id);
    if (std::strcmp(name, "fail") == 0) {
      return ErrorStatusWithDetail(std::string("fail ") + id, StatusDetail(StatusCodeDiskFull, id));
    }
    return {};
  }
  InstallerStatus CharacterData(const char* text, int length) override {
    // Adjacent pieces of text are one event, however expat splits them.
    const std::string piece(text, static_cast<std::size_t>(length));
    if (!events.empty() && events.back().starts_with("text ")) {
      events.back() += piece;
    } else {
      events.push_back("text " + piece);
    }
    return {};
  }
  InstallerStatus EndElement(const char* name) override {
    events.push_back(std::string("</") + name);
    return {};
  }
  InstallerStatus EndParse() override {
    events.push_back("end");
    return {};
  }
};

// Bytes in memory that record the size of every read, and can fail their size query or a read.
class MemoryInput : public XMLInput {
 public:
  explicit MemoryInput(std::string bytes) : bytes_(std::move(bytes)), memory_(bytes_.data(), bytes_.size()) {}
  std::vector<std::uint32_t> reads;
  bool failSize = false;
  int failReadNumber = -1;  // index of the read that fails

  std::uint64_t GetSize() override { return failSize ? ~std::uint64_t{0} : memory_.GetSize(); }
  bool Read(void* buffer, std::uint32_t count) override {
    if (static_cast<int>(reads.size()) == failReadNumber) return false;
    reads.push_back(count);
    return memory_.Read(buffer, count);
  }

 private:
  const std::string bytes_;
  MemoryXMLInput memory_;
};

// A document of exactly `size` bytes: a root element padded with a comment.
std::string DocumentOfSize(std::size_t size) {
  const std::string head = "<root><!--";
  const std::string tail = "--></root>";
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

TEST(XMLParserTest, CallbacksFollowTheDocument) {
  TemporaryFolder folder;
  const std::string path = folder.Join("doc.xml");
  WriteFileText(path, "<?xml version=\"1.0\"?>\n<a x=\"1\" y=\"&lt;2&gt;\">t&amp;u<b/><!-- c -->v</a>");
  RecordingParser parser;
  const InstallerStatus status = parser.LoadXMLFromDisk(path.c_str());
  EXPECT_EQ(status.GetLevel(), StatusOk) << status.GetMessage();
  const std::vector<std::string> expected = {"begin", "<a x=1 y=<2>", "text t&u", "<b", "</b", "text v", "</a", "end"};
  EXPECT_EQ(parser.events, expected);
}

TEST(XMLParserTest, CallbackErrorsAccumulateWithoutStoppingTheParse) {
  MemoryInput input("<r>\n<warn id='1'/>\n<fail id='2'/>\n<warn id='3'/>\n<fail id='4'/><x/></r>");
  RecordingParser parser;
  const InstallerStatus status = parser.InternalLoad(input, "doc.xml");
  EXPECT_EQ(parser.events.back(), "end");
  EXPECT_NE(std::find(parser.events.begin(), parser.events.end(), "<x"), parser.events.end());
  // The worst level wins with the message of its last status, and its place, and the code of its first.
  EXPECT_EQ(status.GetLevel(), StatusError);
  EXPECT_EQ(status.GetMessage(), "fail 4 (line 5 of \"doc.xml\", element <fail>)");
  EXPECT_EQ(status.GetCode(), StatusCodeDiskFull);
  EXPECT_EQ(status.GetDetail().text, "2");
  EXPECT_EQ(parser.GetStatus().GetMessage(), "fail 4 (line 5 of \"doc.xml\", element <fail>)");
}

TEST(XMLParserTest, FilesAreReadInChunksOfAtMost0x20000Bytes) {
  struct ChunkCase {
    std::size_t size;
    std::vector<std::uint32_t> reads;
  };
  const ChunkCase cases[] = {
      {0x20000, {0x20000}}, {0x20001, {0x20000, 1}}, {0x40000, {0x20000, 0x20000}}, {0x40005, {0x20000, 0x20000, 5}},
      {100, {100}},
  };
  for (const ChunkCase& testCase : cases) {
    SCOPED_TRACE(testCase.size);
    MemoryInput input(DocumentOfSize(testCase.size));
    RecordingParser parser;
    EXPECT_EQ(parser.InternalLoad(input, "doc.xml").GetLevel(), StatusOk);
    EXPECT_EQ(input.reads, testCase.reads);
    EXPECT_EQ(parser.events.back(), "end");
  }
}

TEST(XMLParserTest, TextSplitAcrossChunksArrivesWhole) {
  // A multi-byte character and a CR LF straddle the first chunk boundary.
  std::string text(XMLParser::ChunkSize - 4, 'a');
  text += "\xE2\x82\xAC\r\nz";  // the euro sign starts one byte before the boundary
  MemoryInput input("<r>" + text + "</r>");
  RecordingParser parser;
  EXPECT_EQ(parser.InternalLoad(input, "doc.xml").GetLevel(), StatusOk);
  ASSERT_EQ(parser.events.size(), 5u);
  // expat reports line ends as LF.
  EXPECT_EQ(parser.events[2], "text " + std::string(XMLParser::ChunkSize - 4, 'a') + "\xE2\x82\xAC\nz");
}

TEST(XMLParserTest, AnEmptyFileIsOneFinalChunkAndFailsOnLineOne) {
  MemoryInput input("");
  RecordingParser parser;
  const InstallerStatus status = parser.InternalLoad(input, "data/empty.xml");
  EXPECT_TRUE(input.reads.empty());
  EXPECT_EQ(status.GetLevel(), StatusError);
  EXPECT_EQ(status.GetCode(), StatusCodeGeneralError);
  EXPECT_EQ(status.GetMessage(),
            "Expat: no element found at line 1 of \"data\\empty.xml\". <ContactTechSupport> (XMLParser::InternalLoad)");
  // The load's own errors leave the running status alone.
  EXPECT_EQ(parser.GetStatus().GetLevel(), StatusOk);
  EXPECT_EQ(parser.events, std::vector<std::string>{"begin"});
}

TEST(XMLParserTest, SizeAndReadFailuresEndTheLoad) {
  {
    MemoryInput input("<r/>");
    input.failSize = true;
    RecordingParser parser;
    const InstallerStatus status = parser.InternalLoad(input, "C:/Data/a.xml");
    EXPECT_EQ(status.GetLevel(), StatusError);
    EXPECT_EQ(status.GetMessage(), "<Error0GettingSizeOfC:\\Data\\a.xml> (XMLParser::InternalLoad)");
    EXPECT_TRUE(parser.events.empty());
  }
  {
    MemoryInput input(DocumentOfSize(0x20010));
    input.failReadNumber = 1;
    RecordingParser parser;
    const InstallerStatus status = parser.InternalLoad(input, "C:/Data/a.xml");
    EXPECT_EQ(status.GetLevel(), StatusError);
    EXPECT_EQ(status.GetMessage(),
              "<MediaError0ReadingC:\\Data\\a.xmlonDiskC:\\> <ContactTechSupport> (XMLParser::InternalLoad)");
    EXPECT_EQ(parser.events.back(), "<root");  // the first chunk was parsed; EndParse never ran
    EXPECT_EQ(parser.GetStatus().GetLevel(), StatusOk);
  }
}

TEST(XMLParserTest, OneParserLoadsSeveralFilesAndKeepsItsStatus) {
  RecordingParser parser;
  MemoryInput first("<a><warn id='w'/></a>");
  EXPECT_EQ(parser.InternalLoad(first, "1.xml").GetLevel(), StatusWarning);
  MemoryInput second("<b/>");
  const InstallerStatus status = parser.InternalLoad(second, "2.xml");
  EXPECT_EQ(status.GetLevel(), StatusWarning);
  EXPECT_EQ(status.GetMessage(), "warn w (line 1 of \"1.xml\", element <warn>)");  // where it was met
  const std::vector<std::string> expected = {"begin", "<a",    "<warn id=w", "</warn", "</a",
                                             "end",   "begin", "<b",         "</b",    "end"};
  EXPECT_EQ(parser.events, expected);
}

TEST(XMLParserTest, AFileThatCannotBeOpenedIsAnErrorOfItsLoadOnly) {
  TemporaryFolder folder;
  const std::string missing = folder.Join("missing.xml");
  RecordingParser parser;
  const InstallerStatus status = parser.LoadXMLFromDisk(missing.c_str());
  EXPECT_EQ(status.GetLevel(), StatusError);
  EXPECT_EQ(status.GetCode(), StatusCodeFileNotOpened);
  EXPECT_NE(status.GetMessage().find("(XMLParser::LoadXMLFromDisk)"), std::string::npos) << status.GetMessage();
  EXPECT_EQ(parser.GetStatus().GetLevel(), StatusError);
  EXPECT_TRUE(parser.events.empty());
  // A file that did not open does not keep the next one from loading; the first code stays.
  const std::string present = folder.Join("present.xml");
  WriteFileText(present, "<a/>");
  const InstallerStatus next = parser.LoadXMLFromDisk(present.c_str());
  EXPECT_EQ(next.GetLevel(), StatusOk) << next.GetMessage();
  EXPECT_EQ(next.GetCode(), StatusCodeFileNotOpened);
  EXPECT_EQ(parser.events, (std::vector<std::string>{"begin", "<a", "</a", "end"}));
  RecordingParser fromArchive;
  HTARCHIVE archive = nullptr;
  ASSERT_TRUE(TFileOpenArchive(folder.Path().c_str(), 0, 0, &archive));
  EXPECT_EQ(fromArchive.LoadXMLFromArchive(archive, "missing.xml").GetLevel(), StatusError);
  EXPECT_EQ(fromArchive.LoadXMLFromArchive(archive, "present.xml").GetLevel(), StatusOk);
  EXPECT_EQ(fromArchive.events.size(), 4u);
  EXPECT_TRUE(TFileCloseArchive(archive));
}

TEST(XMLParserTest, FilesLoadThroughTheArchiveStore) {
  TemporaryFolder folder;
  WriteFileText(folder.Join("Pages.xml"), "<pages><page name='first'/></pages>");
  HTARCHIVE archive = nullptr;
  ASSERT_TRUE(TFileOpenArchive(folder.Path().c_str(), 0, 0, &archive));    // a folder opened as an archive
  for (HTARCHIVE searched : {archive, static_cast<HTARCHIVE>(nullptr)}) {  // that archive, then every open one
    RecordingParser parser;
    const InstallerStatus status = parser.LoadXMLFromArchive(searched, "Pages.xml");
    EXPECT_EQ(status.GetLevel(), StatusOk) << status.GetMessage();
    const std::vector<std::string> expected = {"begin", "<pages", "<page name=first", "</page", "</pages", "end"};
    EXPECT_EQ(parser.events, expected);
  }
  RecordingParser parser;
  const InstallerStatus status = parser.LoadXMLFromArchive(archive, "Interface/Missing.xml");
  EXPECT_EQ(status.GetLevel(), StatusError);
  EXPECT_EQ(status.GetCode(), StatusCodeFileNotOpened);
  EXPECT_EQ(status.GetMessage(),
            "<Error" + std::to_string(TFILE_ERROR_FILE_NOT_FOUND) +
                "OpeningInterface\\Missing.xml> <ContactTechSupport> (XMLParser::LoadXMLFromArchive)");
  EXPECT_TRUE(parser.events.empty());
  EXPECT_TRUE(TFileCloseArchive(archive));
}

TEST(XMLParserTest, EntityDeclarationsAreRefused) {
  const char* documents[] = {
      // The classic exponential expansion.
      "<?xml version=\"1.0\"?>\n<!DOCTYPE lolz [\n <!ENTITY lol \"lol\">\n"
      " <!ENTITY lol2 \"&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;\">\n"
      " <!ENTITY lol3 \"&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;\">\n]>\n<lolz>&lol3;</lolz>",
      "<!DOCTYPE a [<!ENTITY x SYSTEM \"/etc/passwd\">]><a>&x;</a>",
      "<!DOCTYPE a [<!ENTITY % p \"<!ENTITY y 'z'>\"> %p;]><a/>",
  };
  for (const char* document : documents) {
    SCOPED_TRACE(document);
    MemoryInput input(document);
    RecordingParser parser;
    const InstallerStatus status = parser.InternalLoad(input, "bomb.xml");
    EXPECT_EQ(status.GetLevel(), StatusError);
    EXPECT_EQ(status.GetMessage().rfind("Expat: entity declarations are not accepted at line ", 0), 0u)
        << status.GetMessage();
    for (const std::string& event : parser.events) EXPECT_EQ(event.find("lol"), std::string::npos);
  }
  // A DOCTYPE without entities is fine.
  MemoryInput plain("<!DOCTYPE a [<!ELEMENT a ANY>]><a/>");
  RecordingParser parser;
  EXPECT_EQ(parser.InternalLoad(plain, "plain.xml").GetLevel(), StatusOk);
}

// The line and reason xmlwf gives for a broken file ("path:line:column: reason").
struct XmlwfVerdict {
  std::string line;
  std::string reason;
};
XmlwfVerdict RunXmlwf(const std::string& path) {
  int exitCode = 0;
  const std::string output = RunCommand("xmlwf '" + path + "' 2>&1", &exitCode);
  EXPECT_NE(exitCode, 0) << output;
  XmlwfVerdict verdict;
  if (output.rfind(path + ":", 0) != 0) {
    ADD_FAILURE() << "unexpected xmlwf output: " << output;
    return verdict;
  }
  const std::string rest = output.substr(path.size() + 1);
  const std::size_t lineEnd = rest.find(':');
  const std::size_t columnEnd = rest.find(": ", lineEnd + 1);
  verdict.line = rest.substr(0, lineEnd);
  verdict.reason = rest.substr(columnEnd + 2, rest.find('\n') - columnEnd - 2);
  return verdict;
}

TEST(XMLParserTest, SyntaxErrorsReportTheLineXmlwfReports) {
  const std::string manyLines = [] {
    std::string text = "<r>\n";
    while (text.size() < 3 * XMLParser::ChunkSize) text += "<item name=\"x\">text</item>\r\n";
    return text + "<broken></r>\n";
  }();
  const std::string documents[] = {
      "<a>\n<b>\n</a>\n",
      "<a>\n\n\n",
      "",
      "\n\n   \n",
      "<a></a>\n<b/>",
      "<a>\r<b>\r\r</a>",
      "<a>\r\n<b>\r\n\r\n</a>",
      "<a>\n\r\n\r<b></a>",
      "<a x=\"1\" x=\"2\"/>",
      "<a\nx=1/>",
      "<a>\n&undefined;</a>",
      "<a>&#0;</a>",
      "<a>\n\n<b attr=\"<\"/></a>",
      "<?xml version=\"1.0\"?>\n<a>\n\xFF\xFE</a>",
      "<a>\n\xC3</a>",
      "\n<?xml version=\"1.0\"?><a/>",
      "<a><!-- -- --></a>",
      "<a>\n<![CDATA[ open\n\n",
      "<1a/>",
      "<a></b>",
      manyLines,
  };
  TemporaryFolder folder;
  int number = 0;
  for (const std::string& document : documents) {
    const std::string path = folder.Join("broken" + std::to_string(number++) + ".xml");
    SCOPED_TRACE(path);
    WriteFileText(path, document);
    const XmlwfVerdict verdict = RunXmlwf(path);
    RecordingParser parser;
    const InstallerStatus status = parser.LoadXMLFromDisk(path.c_str());
    EXPECT_EQ(status.GetLevel(), StatusError);
    // A tag left open adds its own line between the place and the end (told apart below).
    const std::string message = status.GetMessage();
    const std::string place =
        "Expat: " + verdict.reason + " at line " + verdict.line + " of \"" + ToShownPath(path) + "\"";
    const std::string end = ". <ContactTechSupport> (XMLParser::InternalLoad)";
    EXPECT_EQ(message.rfind(place, 0), 0u) << message;
    EXPECT_TRUE(message.ends_with(end)) << message;
  }
}

// Where expat notices a tag left open is often far below it: the message names the tag's own line too.
TEST(XMLParserTest, ATagLeftOpenIsNamedWithTheLineItWasOpenedAt) {
  struct Case {
    const char* document;
    const char* told;  // what follows the file's name
  };
  const Case cases[] = {
      {"<page>\n  <panel>\n  <static_text/>\n</page>\n", "\" (the element <panel> opened at line 2 is not closed). "},
      {"<page>\n  <panel/>\n\n", "\" (the element <page> opened at line 1 is not closed). "},
      {"<page>\n  <if>\n    <panel>\n  </if>\n</page>\n", "\" (the element <panel> opened at line 3 is not closed). "},
      {"<page>\n  <panel/>\n</page>\n</page>\n", "\". "},  // nothing left open: only the place
  };
  TemporaryFolder folder;
  const std::string path = folder.Join("open.xml");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.document);
    WriteFileText(path, c.document);
    RecordingParser parser;
    const std::string message =
        parser.LoadXMLFromDisk(path.c_str(), "InstallCD\\ASHK\\Global\\Unpack\\MainPage.xml").GetMessage();
    EXPECT_NE(message.find("of \"InstallCD\\ASHK\\Global\\Unpack\\MainPage.xml" + std::string(c.told)),
              std::string::npos)
        << message;
  }
}

}  // namespace
