/*
 * Tests the replacement check from the service's reply to the stored installer, and the two pure
 * functions that judge replies and file names. The fixture runs the check against a local nginx:
 * Publish puts an archive on the server, Answer sets the reply that points to it, and
 * DownloadReplacementInstaller then runs on the test's own thread. Results are read back from the
 * outcome, the check's log, the server's access log and the files below the sandbox. The last test
 * alone goes through StartReplacementCheck, whose cancel outlasts the test and would spoil a check
 * run after it.
 */
#include "Installer/Source/Flow/ReplacementDownload/ReplacementDownload.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "Installer/Source/Engine/InstallLog/InstallLog.h"
#include "Installer/Source/Engine/Progress/ProgressDisplay.h"
#include "Installer/Source/Foundation/Conditions/Conditions.h"
#include "Installer/Source/Foundation/DataFolders/Test/DataArchiveTestSupport.h"
#include "Installer/Source/Flow/Startup/Startup.h"
#include "Installer/Source/Product/ExecutableVersion/ExecutableVersion.h"
#include "Installer/Source/Product/ExecutableVersion/Test/PeImageTestBuilder.h"
#include "Installer/Source/Foundation/Symbols/SymbolTable.h"
#include "Source/Packages/streaming/Web/DownloadCallbacks.h"
#include "Source/Packages/streaming/Web/DownloadURL.h"
#include "Source/System/Process/ProcessPlatform.h"
#include "Tests/Support/FileContents.h"
#include "Tests/Support/NginxTestServer.h"
#include "Tests/Support/ScopedEnvironment.h"
#include "Tests/Support/TemporaryFolder.h"

namespace {

namespace fs = std::filesystem;
using namespace Kestrune::Installer;
using namespace Kestrune::Installer::Testing;
using Kestrune::Testing::NginxTestServer;

// An empty answer and no answer are different results: "" means the service has no replacement,
// nullopt that it gave no usable reply. The comparison of optionals keeps them apart, so a 404
// must give "" even with an address in its body, while a 500 with the same body gives nullopt.
TEST(ReplacementRepliesTest, AddressOnlyFromA200) {
  struct Case {
    int status;
    std::string body;
    std::optional<std::string> answer;
  };
  // The second case covers three rules at once: a line before the address is skipped, the blanks
  // on both sides of the address go, and the first of two "URL:" lines wins. It also ends its
  // lines with LF alone, where the first case uses CR LF.
  const std::vector<Case> cases = {
      {200, "URL:http://a.example/r.vda\r\nmore\r\n", "http://a.example/r.vda"},
      {200, "Version: 2\nURL: http://a.example/r.vda \nURL:http://b.example/", "http://a.example/r.vda"},
      {200, "URL: \r\n", ""},
      {200, "no replacement", ""},
      {404, "URL:http://a.example/r.vda", ""},
      {500, "URL:http://a.example/r.vda", std::nullopt},
      {204, "", std::nullopt},
      {302, "URL:http://a.example/r.vda", std::nullopt},
      {0, "", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ReplacementAddressFromReply(c.status, c.body), c.answer) << c.status << c.body;
}

// Both separators count on every platform, so "a\\..\\x" is refused just as "a/../../x" is. Dots
// matter only as a whole part: "a..b" and ".hidden" pass. "a/" fails because an empty part follows
// its slash, and "C:x" because it names a drive even without a separator.
TEST(ReplacementRepliesTest, NamesInsideTheFolder) {
  for (const char* name : {"Installer.exe", "Data/readme.txt", "Data\\x.txt", "a..b", ".hidden"})
    EXPECT_TRUE(IsNameInsideFolder(name)) << name;
  for (const char* name :
       {"", "/etc/passwd", "\\x", "C:\\x", "C:x", "../x", "a/../../x", "a\\..\\x", "a//b", "./x", "a/", "x\r", "x\ny"})
    EXPECT_FALSE(IsNameInsideFolder(name)) << name;
}

// Builds an executable image whose one resource is the version block. It is returned as a string
// so that it fits the file maps beside plain text; the iterator pair keeps zero bytes that a C
// string would end at.
std::string PeInstaller(const Version::VersionNumber& version) {
  using namespace Version::Testing;
  const std::vector<std::uint8_t> image = BuildPeImage(
      {{Version::PeResourceId::Number(Version::PeVersionResourceType),
        Version::PeResourceId::Number(Version::PeVersionResourceName), 0x0409, BuildVersionInfoBlock(version)}});
  return std::string(image.begin(), image.end());
}

// A sandbox prefix with the product's tables, and nginx serving the service reply and the archives.
class ReplacementDownloadTest : public ::testing::Test {
 protected:
  // A skip here keeps the test body from running, but TearDown still runs. TMPDIR is set before
  // any check starts, so temporary files made through it land below the sandbox, where FilesNamed
  // can find leftovers.
  void SetUp() override {
    fs::create_directories(sandbox_.Join("tmp"));
    temporary_.Set("TMPDIR", sandbox_.Join("tmp"));
    KESTRUNE_START_NGINX_OR_SKIP(server_);
    if (!CanSignArchives()) GTEST_SKIP() << "the build cannot sign test archives";
    productDefs_.Set("ProductCode", "RYN");
    productDefs_.Set("LocCode", "enUS");
    // The placeholders are filled in this order: product, build, platform, locale.
    // StoredWhereTheLocalCheckFindsIt looks for the finished address in the access log, so a
    // change of order here must be made there too.
    productData_.Set("ReplacementInstallerURL", server_.Url("/files/answer.txt?p=%s&b=%d&w=%s&l=%s"));
    installer_ = PeInstaller({2, 0, 0, 7});
  }
  void TearDown() override { Kestrune::URL::ShutdownWebClient(); }

  void Answer(const std::string& body) { server_.PutFile("answer.txt", body); }
  void AnswerWithArchive(const std::string& name) {
    Answer("Version: 2\r\nURL:" + server_.Url("/files/" + name) + "\r\n");
  }

  // The list is itself a member of the archive. Installer.exe and Data/readme.txt are packed
  // whether or not the list names them, so a case decides by its list alone what gets unpacked.
  std::map<std::string, std::string> Files(const std::string& list) const {
    return {{"prepatch.lst", list}, {"Installer.exe", installer_}, {"Data/readme.txt", "read me\n"}};
  }
  // An archive of the files made in the sandbox and put on the server.
  void Publish(const std::string& name, const std::map<std::string, std::string>& files, bool sign) {
    // This copy stays in the sandbox after the upload, so a search for the archive's name finds it
    // as well; RefusedArchivesLeaveNothing counts on exactly this one.
    const std::string path = sandbox_.Join(name);
    if (sign) {
      MakeSignedArchive(path, files);
    } else {
      MakeArchive(path, files);
    }
    server_.PutFile(name, Kestrune::Testing::ReadFileText(path));
  }
  // What the check wrote in its log.
  static std::string CheckLog() {
    const std::string path = GetReplacementFolder() + "/InstallerReplacement.log";
    return fs::exists(path) ? Kestrune::Testing::ReadFileText(path) : "";
  }
  // Archive requests the server has logged, counted once the line of every request that ended before
  // is in the log (call it while none runs). nginx writes a request's line only after its answer went
  // out, so a client can be done before the line is; but its one worker takes one request after
  // another, so the line of a request of our own, sent now, comes after theirs.
  std::size_t Downloads() {
    // A new number for each call makes the mark unique, so a line left by an earlier call cannot
    // be taken for this one.
    const std::string mark = "/status/204?logged=" + std::to_string(++marks_);
    Rimel::TextFetcher fetcher(server_.Url(mark), nullptr, 60000);
    EXPECT_TRUE(Kestrune::URL::DownloadURL(fetcher.GetURL().c_str(), &fetcher));
    EXPECT_EQ(fetcher.GetStatusCode(), 204);
    // The blank ends the address in the log line; without it the mark "logged=1" would also match
    // "logged=10".
    EXPECT_EQ(NginxTestServer::CountInLog(server_.AccessLog(), mark + " ", 1), 1u)
        << "the server never logged " << mark;
    // Requests are counted whatever their status, so one for an archive that does not exist counts
    // too. The mark's own address has no ".vda" and adds nothing.
    return NginxTestServer::CountInLog(server_.AccessLog(), ".vda ");
  }
  std::string StoredFolder() const { return GetReplacementFolder("RYN", "enUS"); }
  // Every file below the sandbox whose name is `name`.
  std::vector<std::string> FilesNamed(const std::string& name) const {
    // Searches the temporary folder and the replacement folder alike, since both lie below the
    // sandbox. One search therefore shows both what was stored and what was left behind.
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(sandbox_.Path()))
      if (entry.path().filename() == name) found.push_back(entry.path().string());
    return found;
  }

  Conditions conditions_;
  InstallerProductData productData_;
  SymbolTable productDefs_;
  ProgressDisplaySlot progress_;
  // Holds references to the members above, so values a test sets later, such as another service
  // address, reach the next check without building this again.
  const ReplacementObjects objects_{conditions_, productData_, productDefs_,
                                    Kestrune::Process::GetHostProcessPlatform(), progress_};
  NginxTestServer server_;
  Kestrune::Testing::SandboxPrefix sandbox_;
  Kestrune::Testing::ScopedEnvironment temporary_;
  std::string installer_;
  int marks_ = 0;
  std::vector<std::string> pages_;
  // Counts over the whole test and is not reset between checks. The first post gives 1 > 1, false,
  // and the second 2 > 1, true; a later check in the same test would succeed at its first post.
  int posts_ = 0;
  ReplacementHooks hooks_{nullptr, [this](std::string_view page) { pages_.emplace_back(page); },
                          [this] { return ++posts_ > 1; }};  // the window is there at the second try
};

TEST_F(ReplacementDownloadTest, StoredWhereTheLocalCheckFindsIt) {
  // The list mixes lines that must act with lines that must not: the execute line is passed over,
  // deleting a file that is not there is no failure, and the last line names a file the archive
  // lacks, so performing it would make the check fail.
  Publish("replacement.vda",
          Files("extract Installer.exe\r\nextract Data/readme.txt\r\nexecute Installer.exe\r\ndelete gone.txt\r\n"
                "extract Data/unlisted.txt"),
          true);
  AnswerWithArchive("replacement.vda");
  // Nothing is stored yet, which proves that the later success comes from this download.
  EXPECT_FALSE(TryLocalReplacement(productDefs_, GetInstallLog()));
  ASSERT_EQ(DownloadReplacementInstaller(objects_, hooks_), ReplacementOutcome::Done) << CheckLog();
  EXPECT_EQ(pages_, (std::vector<std::string>{"InstallerReplaced.xml"}));
  EXPECT_EQ(posts_, 2);
  EXPECT_TRUE(conditions_.Test("ReplacementInstallerAvailable"));
  EXPECT_FALSE(conditions_.Test("ConnectingToInstallerServerReplacement"));

  // The start-up check of the next run finds it, and it is still what its signed archive holds.
  ASSERT_TRUE(TryLocalReplacement(productDefs_, GetInstallLog()));
  std::vector<std::string> stored = FilesNamed("Installer.exe");
  // Exactly one copy: the installer unpacked in the temporary folder must be gone once it is
  // stored.
  ASSERT_EQ(stored.size(), 1u);
  // The installer lies one folder below the product and locale folder, not directly in it.
  EXPECT_EQ(fs::path(stored[0]).parent_path().parent_path(), fs::path(StoredFolder()));
  EXPECT_EQ(Kestrune::Testing::ReadFileText(stored[0]), installer_);
  const fs::path folder = fs::path(stored[0]).parent_path();
  EXPECT_EQ(Kestrune::Testing::ReadFileText((folder / "Data/readme.txt").string()), "read me\n");
  EXPECT_FALSE(fs::exists(folder / "Data/unlisted.txt"));  // its line does not end with CR LF
  EXPECT_TRUE(VerifyStoredReplacement(stored[0]));
  // Changes a file other than the installer, to show that the check covers each extracted file and
  // not just the one that is launched.
  Kestrune::Testing::WriteFileText((folder / "Data/readme.txt").string(), "changed\n");
  EXPECT_FALSE(VerifyStoredReplacement(stored[0]));

  // The service was asked for this product, platform and locale.
  const std::string log = NginxTestServer::ReadLog(server_.AccessLog());
  EXPECT_NE(log.find("GET /files/answer.txt?p=RYN&b="), std::string::npos) << log;
  // The blank after the locale ends the request's address. The build number is left out of both
  // searches, so a new build does not break the test.
  EXPECT_NE(log.find("&w=Win&l=enUS "), std::string::npos) << log;
}

TEST_F(ReplacementDownloadTest, RefusedArchivesLeaveNothing) {
  struct Case {
    const char* name;
    std::string list;
    bool sign;
    bool tamper;
    std::vector<const char*> arguments;
    const char* logged;  // why, in the check's log
  };
  const char* notAuthentic = "Failed to authenticate archive.";
  const char* notExtracted = "Failed to extract prepatch.lst file.";
  // Most lists extract Installer.exe before the line that fails, so these cases also show that
  // files already unpacked are cleaned up. In the last case the list itself succeeds, and the
  // check fails afterwards because there is no installer to store.
  const std::vector<Case> cases = {
      {"unsigned", "extract Installer.exe\r\n", false, false, {}, notAuthentic},
      {"unsigned with weaksignaturecheck",
       "extract Installer.exe\r\n",
       false,
       false,
       {"--weaksignaturecheck=1"},
       notAuthentic},
      {"tampered", "extract Installer.exe\r\n", true, true, {}, notAuthentic},
      {"a name above its folder", "extract Installer.exe\r\nextract ../evil.txt\r\n", true, false, {}, notExtracted},
      {"an absolute name", "extract Installer.exe\r\nextract /evil.txt\r\n", true, false, {}, notExtracted},
      {"a drive name", "extract Installer.exe\r\nextract C:\\evil.txt\r\n", true, false, {}, notExtracted},
      {"a delete above its folder",
       "extract Installer.exe\r\ndelete ../../evil.txt\r\n",
       true,
       false,
       {},
       "Failed to delete a file specified in prepatch.lst."},
      {"a missing file", "extract Installer.exe\r\nextract Data/none.txt\r\n", true, false, {}, notExtracted},
      {"no installer", "extract Data/readme.txt\r\n", true, false, {}, "Prepatch file parsing succeeded."},
  };
  std::map<std::string, std::string> files = Files("");
  files["evil.txt"] = "evil";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Lives for one pass of the loop, so the option of one case does not reach the next.
    ScopedCommandLine commandLine(c.arguments);
    files["prepatch.lst"] = c.list;
    Publish("refused.vda", files, c.sign);
    if (c.tamper) {
      std::string bytes = Kestrune::Testing::ReadFileText(server_.FilesFolder() + "/refused.vda");
      // Flips one bit in the middle of the served copy after signing; the sandbox's own copy stays
      // as it was signed.
      bytes[bytes.size() / 2] ^= 0x20;
      server_.PutFile("refused.vda", bytes);
    }
    AnswerWithArchive("refused.vda");
    // Several cases expect the same message, so the search starts here; otherwise a line from an
    // earlier case could satisfy a later one.
    const std::size_t logged = CheckLog().size();
    EXPECT_EQ(DownloadReplacementInstaller(objects_, hooks_), ReplacementOutcome::FailedAfterDownload) << CheckLog();
    EXPECT_NE(CheckLog().find(c.logged, logged), std::string::npos) << CheckLog().substr(logged);
    EXPECT_FALSE(fs::exists(StoredFolder()));
    EXPECT_EQ(FilesNamed("Installer.exe"), std::vector<std::string>{});
    EXPECT_EQ(FilesNamed("evil.txt"), std::vector<std::string>{});
    // Only the copy Publish made may remain; a second path would be a download that was not
    // removed.
    EXPECT_EQ(FilesNamed("refused.vda"), std::vector<std::string>{fs::path(sandbox_.Join("refused.vda")).string()});
    EXPECT_FALSE(TryLocalReplacement(productDefs_, GetInstallLog()));
    fs::remove(sandbox_.Join("refused.vda"));
  }
}

TEST_F(ReplacementDownloadTest, ServiceOutcomes) {
  Publish("replacement.vda", Files("extract Installer.exe\r\n"), true);
  struct Case {
    const char* name;
    std::string url;  // of the service
    std::string reply;
    ReplacementOutcome outcome;
    // Whether an archive request must reach the server, apart from how it ends: the missing
    // archive is requested and still gives NoAnswer, while the file address is refused without a
    // request.
    bool downloads;
  };
  // The stalled case has nobody to cancel it, so the check must give up by itself for the test to
  // end.
  const std::vector<Case> cases = {
      {"no replacement", "/files/answer.txt", "Nothing new.\r\n", ReplacementOutcome::Done, false},
      {"404 is no replacement", "/status/404", "", ReplacementOutcome::Done, false},
      {"500 is no answer", "/status/500", "", ReplacementOutcome::NoAnswer, false},
      {"204 is no answer", "/status/204", "", ReplacementOutcome::NoAnswer, false},
      {"a replacement that is not there", "/files/answer.txt", "URL:" + server_.Url("/files/none.vda") + "\r\n",
       ReplacementOutcome::NoAnswer, true},
      {"a replacement that is not a web address", "/files/answer.txt", "URL:file:///etc/passwd\r\n",
       ReplacementOutcome::NoAnswer, false},
      {"a stalled service", "/stall", "", ReplacementOutcome::NoAnswer, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    productData_.Set("ReplacementInstallerURL", server_.Url(c.url));
    Answer(c.reply);
    const std::size_t downloadsBefore = Downloads();
    bool streamingStarted = false;
    ReplacementHooks hooks = hooks_;
    // Assigns and returns true in one step. The hook belongs to the no-replacement path, so it
    // must have run in just the cases that end with Done.
    hooks.initStreaming = [&] { return streamingStarted = true; };
    EXPECT_EQ(DownloadReplacementInstaller(objects_, hooks), c.outcome) << CheckLog();
    EXPECT_EQ(streamingStarted, c.outcome == ReplacementOutcome::Done);
    // Ends what the check may have left open, since Downloads must be called while no request
    // runs. The client can be used again afterwards: Downloads itself fetches an address next.
    Kestrune::URL::ShutdownWebClient();
    EXPECT_EQ(Downloads() > downloadsBefore, c.downloads);
    EXPECT_FALSE(fs::exists(StoredFolder()));
  }
  // Streaming that does not start fails the check as a failure to connect.
  productData_.Set("ReplacementInstallerURL", server_.Url("/status/404"));
  // The same 404 ended with Done in the loop above; only the hook's false turns it into NoAnswer.
  ReplacementHooks failing = hooks_;
  failing.initStreaming = [] { return false; };
  EXPECT_EQ(DownloadReplacementInstaller(objects_, failing), ReplacementOutcome::NoAnswer);
}

// Last in the file: the check runs once per process, and a cancel stays.
TEST_F(ReplacementDownloadTest, ShutdownCancelsAndJoinsTheCheck) {
  // 1 << 20 is 1,048,576 bytes, sent through the server's slow path so that the download is still
  // unfinished when the cancel comes.
  server_.PutFile("slow.vda", std::string(1 << 20, 'x'));
  Answer("URL:" + server_.Url("/trickle/slow.vda") + "\r\n");
  StartReplacementCheck(objects_, hooks_);
  // Wait until the download runs, then shut down as the installer does.
  NginxTestServer::CountInLog(server_.AccessLog(), "answer.txt", 1);
  // Joins the check's thread before returning, so the searches below do not race with it, and the
  // hooks, which write to this fixture, are not called after the fixture is gone.
  CancelReplacementCheck();
  EXPECT_TRUE(IsReplacementCancelled());
  EXPECT_FALSE(fs::exists(StoredFolder()));
  // The partial download must be gone under the server's name and under the name replacements are
  // stored by.
  EXPECT_EQ(FilesNamed("slow.vda"), std::vector<std::string>{});
  EXPECT_EQ(FilesNamed(ReplacementArchiveName), std::vector<std::string>{});
}

}  // namespace
