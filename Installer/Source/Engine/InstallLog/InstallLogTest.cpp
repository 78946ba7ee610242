/*
 * Runs the log against real files in a sandbox folder and reads the pages back through HTML
 * parsers or byte for byte. The tests mostly write through Install, which makes a new InstallLog
 * each time, so an earlier entry can reach the next page only through the file. Faults placed
 * under the file layer check that a failed read or rewrite leaves the old bytes alone. Names and
 * texts hold HTML and format characters, so one that is left unescaped, escaped twice or used as a
 * format shows up as a mismatch.
 */
#include "Installer/Source/Engine/InstallLog/InstallLog.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "Installer/Source/Engine/InstallerData/Test/InstallerDataTestSupport.h"
#include "Tests/Support/ChildPrograms.h"
#include "Tests/Support/FaultFileLayer.h"
#include "Tests/Support/FileContents.h"

namespace {

namespace fs = std::filesystem;
using namespace Kestrune::Installer;
using namespace Kestrune::Installer::Testing;
using namespace Kestrune::Testing;

// Registered while statics are initialised, before the tests run; googletest takes ownership of
// the object.
const auto* const temporaryFolderEnvironment = ::testing::AddGlobalTestEnvironment(new TemporaryFolderEnvironment);

// Holds the characters HTML escaping must change, and percent signs that would be consumed if the
// title were used as a format.
const char* const HostileTitle = "Rock & <Roll> \"100%\" %s";

// Gives each test its own install folder and product values. Tests change values_ or installPath_
// to move or rename the log, and LogPath follows because it is computed anew on each call.
class InstallLogTest : public LocalInstallerDataSandbox {
 protected:
  InstallLogTest() {
    fs::create_directories(InstallFolder());
    installPath_ = InstallFolder();
    values_.Define("LogFileName", "Install & <Log> %s");
    values_.Define("DisplayProductName", HostileTitle);
  }

  std::string InstallFolder() const { return sandbox_.Join("Games/Ryn"); }
  std::string LogPath() const { return GetInstallLogPath(values_, installPath_); }

  // The log's product values and message table, and the install path its file goes to.
  InstallerProductData values_;
  MessageTable messages_;
  std::string installPath_;

  // One install's log entry written to the log path.
  InstallerStatus Install(const std::vector<std::string>& lines) {
    // A new log starts without templates or earlier content, as a separate run of the installer
    // would. Open is expected to succeed here, so a test that wants a failing install must let the
    // failure come from WriteEntry, whose status is returned.
    InstallLog log(values_, messages_, data_);
    const std::string path = LogPath();
    EXPECT_EQ(log.Open(path).GetLevel(), StatusOk);
    for (const std::string& line : lines) log.AddLine(line);
    return log.WriteEntry(path);
  }
};

// The log as HTML readers see it: xmllint's HTML parser must accept it, and Python's gives the text of
// each `tag` element in document order (trimmed, line ends as '|').
std::vector<std::string> HtmlTexts(const std::string& path, const std::string& tag) {
  // The single quotes keep the shell from acting on the '&', '<', '>' and spaces of the log's
  // name; a path holding a single quote would break the command. Error output is merged in, so a
  // mere warning from xmllint also fails the check for an empty verdict.
  int exitCode = -1;
  const std::string verdict = RunCommand("xmllint --html --noout '" + path + "' 2>&1", &exitCode);
  EXPECT_EQ(exitCode, 0) << verdict;
  EXPECT_EQ(verdict, "");
  // The script is passed to the shell in double quotes, so it may use only single quotes itself.
  // With convert_charrefs the parser turns "&amp;" back into "&", which lets callers compare with
  // the text as it was before escaping.
  const std::string script =
      "import sys\n"
      "from html.parser import HTMLParser\n"
      "class Texts(HTMLParser):\n"
      "  def __init__(self):\n"
      "    super().__init__(convert_charrefs=True)\n"
      "    self.inside, self.texts = 0, []\n"
      "  def handle_starttag(self, tag, attributes):\n"
      "    if tag == sys.argv[2]:\n"
      "      self.inside += 1\n"
      "      self.texts.append('')\n"
      "  def handle_endtag(self, tag):\n"
      "    if tag == sys.argv[2]: self.inside -= 1\n"
      "  def handle_data(self, data):\n"
      "    if self.inside: self.texts[-1] += data\n"
      "parser = Texts()\n"
      "parser.feed(open(sys.argv[1], encoding='utf-8').read())\n"
      "for text in parser.texts: print(text.strip().replace('\\r\\n', '|'))\n";
  std::istringstream output(RunCommand("python3 -c \"" + script + "\" '" + path + "' " + tag, &exitCode));
  EXPECT_EQ(exitCode, 0);
  std::vector<std::string> texts;
  for (std::string line; std::getline(output, line);) texts.push_back(line);
  return texts;
}

TEST_F(InstallLogTest, TheLogPath) {
  EXPECT_EQ(LogPath(), InstallFolder() + "/Install & <Log> %s.html");
  // An install path without a trailing separator gains one, and the backslashes become slashes.
  installPath_ = "C:\\Games\\Ryn";
  EXPECT_EQ(LogPath(), "C:/Games/Ryn/Install & <Log> %s.html");
  // The folder has 3 + 400 = 403 characters and the slash with the file name adds 24, so the
  // expected path has 427.
  const std::string deep = "C:\\" + std::string(400, 'd');
  installPath_ = deep;
  EXPECT_EQ(LogPath().size(), deep.size() + std::string("/Install & <Log> %s.html").size());  // never cut
  // Without LogFileName there is no log, whatever the install path is.
  values_.Clear();
  EXPECT_EQ(LogPath(), "");
}

TEST_F(InstallLogTest, TheNewestInstallComesFirstAndEveryTextIsEscaped) {
  ASSERT_EQ(Install({"Installed C:\\Games\\Ryn & <friends> 100%d %s"}).GetLevel(), StatusOk);
  values_.Define("DisplayProductName", "Second install");
  ASSERT_EQ(Install({"second & last"}).GetLevel(), StatusOk);
  const std::string path = LogPath();
  // The second install read the first one's page and put its own entry ahead of it. The old title
  // stays as it was written, although the product name has changed since.
  EXPECT_EQ(HtmlTexts(path, "h2"), (std::vector<std::string>{"Second install", HostileTitle}));
  EXPECT_EQ(HtmlTexts(path, "pre"),
            (std::vector<std::string>{"second & last", "Installed C:\\Games\\Ryn & <friends> 100%d %s"}));
  // The page's title is the log's file name, not the product's name, and it appears once because
  // the earlier page's header is not copied.
  EXPECT_EQ(HtmlTexts(path, "title"), std::vector<std::string>{"Install & <Log> %s"});
  // Nothing but the log is left in the folder.
  std::set<std::string> names;
  // A temporary file left behind by either rewrite would appear here as a second name.
  for (const auto& entry : fs::directory_iterator(InstallFolder())) names.insert(entry.path().filename().string());
  EXPECT_EQ(names, std::set<std::string>{"Install & <Log> %s.html"});
}

TEST_F(InstallLogTest, StatusesCarryTheirLevel) {
  // Only "Warning" is given a translation. The undefined "Error" comes out as "<Error>", which
  // shows below that the prefix is escaped along with the message.
  messages_.Define("Warning", "Warnung");
  InstallLog log(values_, messages_, data_);
  log.AddStatus(WarningStatus("x"));
  log.AddStatus(ErrorStatus("a < b %s"));
  log.AddStatus(LogStatus("plain %d"));
  // An empty message adds nothing, not even the prefix, so the expected entry has three lines.
  log.AddStatus(WarningStatus(""));
  EXPECT_FALSE(log.IsEmpty());
  const std::string path = LogPath();
  // Opening after the statuses were added is fine: Open replaces the earlier content and leaves
  // the entry alone.
  ASSERT_EQ(log.Open(path).GetLevel(), StatusOk);
  ASSERT_EQ(log.WriteEntry(path).GetLevel(), StatusOk);
  const std::string text = ReadFileText(path);
  EXPECT_NE(text.find("<pre>\r\nWarnung: x\r\n&lt;Error&gt;: a &lt; b %s\r\nplain %d\r\n</pre>"), std::string::npos)
      << text;
  log.Clear();
  EXPECT_TRUE(log.IsEmpty());
}

// Fails the rewrite at each of its stages in turn and expects the first install's page unchanged
// after every one.
TEST_F(InstallLogTest, AnInterruptedRewriteLeavesTheOldLogWhole) {
  ASSERT_EQ(Install({"the first install"}).GetLevel(), StatusOk);
  const std::string path = LogPath();
  const std::string before = ReadFileText(path);
  struct Case {
    const char* what;
    FileCallKind kind;
    bool cutPower;
  } cases[] = {
      {"power cut at a write", FileCallKind::Write, true},
      {"power cut at the flush", FileCallKind::Flush, true},
      {"power cut at the rename", FileCallKind::Move, true},
      {"failing rename", FileCallKind::Move, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    {
      // The inner scope removes the faults before the log is read back. Install's own Open still
      // succeeds, since the faults strike only writes, flushes and renames.
      ScopedFileSystemStack stack;
      FaultFileLayer faults(stack);
      if (c.cutPower) {
        faults.CutPowerAfter(c.kind, 0, 5);
      } else {
        faults.FailNthCall(c.kind, 1, 5);
      }
      EXPECT_EQ(Install({"an install that was cut short"}).GetLevel(), StatusError);
    }
    EXPECT_EQ(ReadFileText(path), before);
  }
  // None of the four failed installs left an entry: the page goes from the first install straight
  // to this one.
  ASSERT_EQ(Install({"the next install"}).GetLevel(), StatusOk);
  EXPECT_EQ(HtmlTexts(path, "pre"), (std::vector<std::string>{"the next install", "the first install"}));
}

TEST_F(InstallLogTest, ALogThatCouldNotBeReadIsLeftWholeAndItsFailureReported) {
  ASSERT_EQ(Install({"the first install"}).GetLevel(), StatusOk);
  const std::string path = LogPath();
  const std::string before = ReadFileText(path);
  struct Case {
    const char* what;
    FileCallKind kind;
  } cases[] = {{"the log does not open", FileCallKind::Open}, {"its reads fail, retries included", FileCallKind::Read}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    InstallLog log(values_, messages_, data_);
    // Done before the faults are in place, so that the second Open fails on the log itself and not
    // on loading templates.
    ASSERT_EQ(log.Open(path).GetLevel(), StatusOk);  // the templates are loaded once
    {
      ScopedFileSystemStack stack;
      FaultFileLayer faults(stack);
      // Failing a single call would not be enough, as a retry could succeed; the first 16 calls of
      // the kind all fail.
      for (int n = 1; n <= 16; ++n) faults.FailNthCall(c.kind, n, 5);
      EXPECT_EQ(log.Open(path).GetLevel(), StatusError);
    }
    // The faults are gone by now and a write could succeed, so the error expected below can come
    // only from the status that Open kept.
    log.AddLine("an install whose log could not be read");
    // Rewriting would drop the earlier entries it could not read: the failure comes back instead.
    EXPECT_EQ(log.WriteEntry(path).GetLevel(), StatusError);
    EXPECT_EQ(ReadFileText(path), before);
  }
  // The next run starts afresh.
  InstallLog log(values_, messages_, data_);
  ASSERT_EQ(log.Open(path).GetLevel(), StatusOk);
  log.AddLine("the next install");
  ASSERT_EQ(log.WriteEntry(path).GetLevel(), StatusOk);
  EXPECT_EQ(HtmlTexts(path, "pre"), (std::vector<std::string>{"the next install", "the first install"}));
}

// Checks both sides of the size limit and a page whose markup is not from these templates.
TEST_F(InstallLogTest, OnlyLogsOfTheseTemplatesBelow256KiBAreContinued) {
  ASSERT_EQ(Install({"x"}).GetLevel(), StatusOk);
  const std::string path = LogPath();
  const std::string fresh = ReadFileText(path);
  const std::size_t headerEnd = fresh.find("<h2>");
  const std::string header = fresh.substr(0, headerEnd);
  const std::string footer = "</body>\r\n</html>\r\n";
  // Builds a page of exactly the given size by filling the old entry with 'o'. The size must be at
  // least that of the start and end together, or the subtraction wraps.
  auto logOfSize = [&](std::size_t size) {
    const std::string start = header + "<h2>old</h2>\r\n<pre>\r\n";
    const std::string end = "</pre>\r\n" + footer;
    return start + std::string(size - start.size() - end.size(), 'o') + end;
  };
  // 0x3FFFF is 262143 bytes, the largest log continued, and 0x40000 is one more. The last page has
  // 64 bytes, less than the header alone, so its size already rules it out before any text is
  // compared.
  struct Case {
    std::string old;
    bool continued;
  } cases[] = {
      {logOfSize(0x3FFFF), true},
      {logOfSize(0x40000), false},
      {"<html><body><h2>old</h2><pre>other templates</pre></body></html>", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.old.size());
    WriteFileText(path, c.old);
    ASSERT_EQ(Install({"new"}).GetLevel(), StatusOk);
    // Two titles mean the old entry was kept behind the new one; one means a new document replaced
    // the page.
    EXPECT_EQ(HtmlTexts(path, "h2").size(), c.continued ? 2u : 1u);
  }
}

TEST_F(InstallLogTest, TemplatesComeFromTheInstallerData) {
  if (!CanSignArchives()) GTEST_SKIP() << "the build cannot sign test archives";
  const std::string folder = "InstallCD/ALL/Unpack/InstallLogTemplate/";
  // All five files are needed, as a missing one would bring back the built-in HTML. The h3 and div
  // tags do not occur in the built-in parts, so finding them proves that these templates were
  // used.
  MakeSignedArchive(Data(), {{folder + "BaseHeader.html", "<html><head><title>Log</title></head><body>\n"},
                             {folder + "EntryStartToTitle.html", "<h3 class=\"install\">"},
                             {folder + "EntryTitleToContent.html", "</h3><div>"},
                             {folder + "EntryContentToEnd.html", "</div>\n"},
                             {folder + "BaseFooter.html", "</body></html>\n"}});
  ASSERT_EQ(Install({"one"}).GetLevel(), StatusOk);
  ASSERT_EQ(Install({"two"}).GetLevel(), StatusOk);
  const std::string path = LogPath();
  EXPECT_EQ(HtmlTexts(path, "h3"), (std::vector<std::string>{HostileTitle, HostileTitle}));
  // The second install also recognised the first one's page by this header and footer, and
  // continued it.
  EXPECT_EQ(HtmlTexts(path, "div"), (std::vector<std::string>{"two", "one"}));
}

TEST_F(InstallLogTest, AnOverlongPathFailsInsteadOfBeingCut) {
  // A folder that exists, whose log path is longer than any path the file layer takes.
  std::string deep = InstallFolder();
  // Each folder name stays short enough to be created, but four of them with their slashes make
  // 1004 characters. The slash and file name add 24, so the path passes 1024 even before the
  // sandbox folder is counted.
  for (char level : {'a', 'b', 'c', 'd'}) deep += "/" + std::string(250, level);
  fs::create_directories(deep);
  installPath_ = deep;
  ASSERT_GT(LogPath().size(), 1024u);
  // Open finds no log at this path and reports success, so the failure comes from WriteEntry.
  EXPECT_EQ(Install({"x"}).GetLevel(), StatusError);
  // A path cut to fit would have left a file somewhere under this folder, so the whole tree is
  // searched.
  for (const auto& entry : fs::recursive_directory_iterator(sandbox_.Join("Games"))) {
    EXPECT_FALSE(entry.is_regular_file()) << entry.path();
  }
}

}  // namespace
