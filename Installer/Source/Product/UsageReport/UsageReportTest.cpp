/*
 * Checks the usage report at three levels: the free text helpers, the items read back through
 * StatsText without any network, and whole runs against a local nginx. The network tests share a
 * fixture that maps each locale's endpoint symbol to a server path with its own behaviour, so a
 * test picks success, failure or a stall by passing a locale. Requests are then read back from the
 * server's logs, which works only after the report has finished sending. A fixed draw replaces the
 * random one, so whether a run reports is decided by the test.
 */
#include "Installer/Source/Product/UsageReport/UsageReport.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "Installer/Source/Foundation/Symbols/SymbolTable.h"
#include "Source/Packages/streaming/Web/DownloadURL.h"
#include "Source/System/Time/SystemInfo.h"
#include "Source/System/Time/Time.h"
#include "Tests/Support/NginxTestServer.h"
#include "Tests/Support/ScopedEnvironment.h"

namespace {

using namespace Kestrune::Installer;
using Kestrune::Testing::NginxTestServer;

// Settings whose draw gives the same number each time. A multiple of 100 makes a run of any
// edition report (0 and 300 below); 7 and 101 leave only the trial edition reporting.
UsageReport::Settings Drawn(std::uint32_t draw) {
  UsageReport::Settings settings;
  settings.draw = [draw] { return draw; };
  return settings;
}

// Escaping works on bytes, not characters: the two UTF-8 bytes of one accented letter become two
// escapes. The last case passes its length because the NUL would otherwise end the string.
TEST(UsageReportTextTest, Escaping) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a b", "a%20b"},
      {"C:/x_y.z-1", "C%3A/x_y.z-1"},
      {"\xC3\xA9", "%C3%A9"},
      {"a&b=c,d", "a%26b%3Dc%2Cd"},
      {"<\"'#?>", "%3C%22%27%23%3F%3E"},
      {std::string("\0\x7f", 2), "%00%7F"},
  };
  for (const auto& [bytes, escaped] : cases) EXPECT_EQ(UrlEscape(bytes), escaped) << bytes;
}

// The user name comes from USER, so the test sets it; the computer name is the real one of the
// machine running the test. "MarrowTester" shows that the user's name matches in any case. A path
// takes the quotes and full stop attached to its word with it, while "(A::B)" must survive
// although it has colons.
TEST(UsageReportTextTest, ErrorTextsLoseWhatIsPersonal) {
  Kestrune::Testing::ScopedEnvironment user("USER", "marrowtester");
  char computer[Kestrune::System::ComputerNameSize] = {};
  Kestrune::System::GetComputerName(computer);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Could not open C:\\Users\\someone\\game.vda (InstallerFile::Open)",
       "Could not open <path> (InstallerFile::Open)"},
      {"Error 5 opening '/home/someone/Games/Tome.vda'.", "Error 5 opening <path>"},
      {"Disk D: is full", "Disk <path> is full"},
      {"Ask MarrowTester about it", "Ask <user> about it"},
      {"No file there (A::B)", "No file there (A::B)"},
      {std::string("Host ") + computer + " refused", "Host <computer> refused"},
  };
  for (const auto& [message, expected] : cases) EXPECT_EQ(WithoutPersonalText(message), expected) << message;
}

// The whole locale must match, not its halves: "enTW" joins a known language and a known region
// and still gives nothing.
TEST(UsageReportTextTest, EndpointsByLocale) {
  EXPECT_EQ(TrackerEndpointSymbol("enUS"), "UsageReportURL_US");
  EXPECT_EQ(TrackerEndpointSymbol("ESMX"), "UsageReportURL_US");
  EXPECT_EQ(TrackerEndpointSymbol("enGB"), "UsageReportURL_EU");
  EXPECT_EQ(TrackerEndpointSymbol("koKR"), "UsageReportURL_KR");
  EXPECT_EQ(TrackerEndpointSymbol("zhCN"), "UsageReportURL_CN");
  EXPECT_EQ(TrackerEndpointSymbol("zhTW"), "UsageReportURL_TW");
  EXPECT_EQ(TrackerEndpointSymbol("ptBR"), "");
  EXPECT_EQ(TrackerEndpointSymbol("enTW"), "");
}

// Setting a name again moves it to the end, so "sta" starts first and ends last with its new
// value. The head's fields stay empty because no start of run filled them.
TEST(UsageReportItemsTest, OrderReplacementAndCut) {
  UsageReport report;
  report.SetInt("sta", 2);
  report.SetText("stg", "init");
  report.SetText("pd", "R&D");
  report.SetInt("sta", 0);
  EXPECT_EQ(report.StatsText(), "&stats=app=,ver=,lang=,stg=init,pd=R%26D,sta=0");
  report.SetText("err", std::string(300, 'x'));
  report.SetInt64("rt", 1LL << 40);
  // "err=" takes 4 of the 255 bytes an item may have, which leaves 251 of the 300 x's. The run
  // time is 2 to the 40th, which would not survive a 32-bit item.
  const std::string stats = report.StatsText();
  EXPECT_NE(stats.find(",err=" + std::string(251, 'x') + ",rt=1099511627776"), std::string::npos) << stats;
  // A cut never splits an escape: 83 escapes and "err=" are 253 bytes, a 84th would not fit.
  report.SetText("err", std::string(100, '&'));
  std::string expected = ",err=";
  for (int i = 0; i < 83; ++i) expected += "%26";
  const std::string cut = report.StatsText();
  EXPECT_EQ(cut.substr(cut.size() - expected.size()), expected);
  report.RemoveItem("err");
  EXPECT_EQ(report.StatsText().find("err"), std::string::npos);
}

// Times are passed explicitly because 0 would mean the current clock. The install time is 260 -
// 200 = 60 and the run time 400 - 100 = 300. "it" stands before "stg" in the result because it is
// set first, and the unknown page leaves "lngs" in place.
TEST(UsageReportItemsTest, StageTimes) {
  UsageReport report;
  report.ReportInitStage(100);
  report.ReportRunTime(100);      // the same second: no run time
  report.ReportInstallTime(150);  // no install stage yet: neither time nor stage
  EXPECT_EQ(report.StatsText(), "&stats=app=,ver=,lang=,stg=init");
  report.ReportPageStage("C:\\temp\\Data\\LangSelection.xml");
  report.ReportPageStage("C:\\temp\\Data\\Other.xml");
  EXPECT_EQ(report.StatsText(), "&stats=app=,ver=,lang=,stg=lngs");
  report.ReportInstallStage(200);
  report.ReportInstallResult(true, false);
  report.ReportInstallTime(260);
  report.ReportRunTime(400);
  EXPECT_EQ(report.StatsText(), "&stats=app=,ver=,lang=,sta=1,it=60,stg=fini,rt=300");
  report.ReportInstallResult(false, true);
  EXPECT_NE(report.StatsText().find(",sta=2"), std::string::npos);
  report.ReportInstallResult(false, false);
  EXPECT_NE(report.StatsText().find(",sta=3"), std::string::npos);
}

// Reports against nginx: /shape records each announce's URI in order.
class UsageReportTest : public ::testing::Test {
 protected:
  // The European endpoint records what it gets, the US one answers with an error, the Korean one
  // stalls and the Chinese one is not a web address. The Taiwanese symbol stays unset on purpose,
  // for the case of product data without an endpoint.
  void SetUp() override {
    KESTRUNE_START_NGINX_OR_SKIP(server_);
    data_.Set("UsageReportURL_EU", server_.Url("/shape"));
    data_.Set("UsageReportURL_US", server_.Url("/status/500"));
    data_.Set("UsageReportURL_KR", server_.Url("/stall"));
    data_.Set("UsageReportURL_CN", "file:///etc/passwd");
  }
  // Reports are locals of the test bodies, so their destructors have joined the sender threads
  // before the web client is shut down here.
  void TearDown() override { Kestrune::URL::ShutdownWebClient(); }

  // The URIs /shape received, in order, once `count` of them are logged (nginx logs a request as it
  // ends, after its reply went out); what is there after a few seconds otherwise.
  std::vector<std::string> Announces(std::size_t count = 0) const {
    NginxTestServer::CountInLog(server_.ShapeLog(), "\n", count);
    return LoggedAnnounces();
  }
  std::vector<std::string> LoggedAnnounces() const {
    std::vector<std::string> uris;
    const std::string log = NginxTestServer::ReadLog(server_.ShapeLog());
    // The URI lies between "GET " and the next blank: with "GET " at 0 and that blank at 14, ten
    // characters are taken from position 4.
    for (std::size_t at = log.find("GET "); at != std::string::npos; at = log.find("GET ", at + 1))
      uris.push_back(log.substr(at + 4, log.find(' ', at + 4) - at - 4));
    return uris;
  }
  static std::string Query(const std::string& uri) { return uri.substr(uri.find('?') + 1); }

  NginxTestServer server_;
  InstallerProductData data_;
};

// Three reports go out, at the start, for the error and at shutdown, each as a started and a
// stopped announce, hence six URIs. The second ReportStartOfRun must add none.
TEST_F(UsageReportTest, AnnouncesInOrder) {
  UsageReport report(Drawn(7));  // the trial edition reports whatever the draw
  report.ReportInstallResult(false, true);
  report.ReportInitStage(10);
  report.ReportPageStage("InstallerPage.xml");
  report.ReportStartOfRun(data_, "RYT", "4321", "enGB");
  report.ReportStartOfRun(data_, "RYT", "4321", "enGB");  // once per run
  report.ReportError("Couldn't open /home/someone/a b.vda: 50% & <done> \"now\"");
  // A start-up that began 100 seconds ago (of the monotonic clock): the shutdown tells the run time.
  const auto before = static_cast<std::uint32_t>(Kestrune::Time::GetSeconds());
  // The fallback is 1 and not 0, since 0 would be taken as "now".
  const std::uint32_t began = before > 100 ? before - 100 : 1;
  // Has to follow ReportError, which restarts the run time. It also sets "stg" again, which is why
  // that item comes near the end of the last report.
  report.ReportInitStage(began);
  report.ReportShutdown();
  const auto after = static_cast<std::uint32_t>(Kestrune::Time::GetSeconds());
  EXPECT_FALSE(report.IsReporting());

  const std::vector<std::string> uris = Announces(6);
  ASSERT_EQ(uris.size(), 6u) << NginxTestServer::ReadLog(server_.ShapeLog());
  const std::regex identity("info_hash=DOTRYDUNMARROWHOLLOW&peer_id=[0-9A-F]{20}&key=[0-8]{8}&port=3724&uploaded=0&.*");
  const std::string first = Query(uris[0]);
  // Everything before the port is the identity, which has to stay the same through the run.
  const std::string same = first.substr(0, first.find("&port="));
  for (std::size_t i = 0; i < uris.size(); ++i) {
    const std::string query = Query(uris[i]);
    EXPECT_TRUE(std::regex_match(query, identity)) << query;
    EXPECT_EQ(query.rfind(same, 0), 0u) << "the same identity in every announce";
    // Odd positions are the stopped announces; they carry no stats text.
    if (i % 2 == 1) {
      EXPECT_EQ(query.substr(query.find("&port=")), "&port=3724&uploaded=0&downloaded=1&left=0&event=stopped");
    }
  }
  const auto stats = [&](std::size_t i) { return Query(uris[i]).substr(Query(uris[i]).find("&downloaded=")); };
  EXPECT_EQ(stats(0), "&downloaded=0&left=1&event=started&stats=app=STIN,ver=4321,lang=enGB,stg=frnt,sta=0,pd=RYT");
  // Names are replaced before the text is escaped, so the brackets of the "<path>" marker appear
  // as %3C and %3E, just like those the message had itself.
  EXPECT_EQ(stats(2),
            "&downloaded=0&left=1&event=started&stats=app=STIN,ver=4321,lang=enGB,stg=frnt,pd=RYT,sta=3,"
            "err=Couldn%27t%20open%20%3Cpath%3E%20b.vda%3A%2050%25%20%26%20%3Cdone%3E%20%22now%22");
  // The shutdown's report: the run time, in seconds from the start of the run, comes last.
  std::smatch shutdown;
  const std::string last = stats(4);
  // The error's values belong to its own report only: "err" is gone here and "sta" is no longer 3.
  ASSERT_TRUE(std::regex_match(
      last, shutdown,
      std::regex(
          "&downloaded=0&left=1&event=started&stats=app=STIN,ver=4321,lang=enGB,pd=RYT,sta=2,stg=init,rt=([0-9]+)")))
      << last;
  const std::uint32_t runTime = static_cast<std::uint32_t>(std::stoul(shutdown[1].str()));
  // The clock was read before and after the shutdown, so the run time may lie anywhere between the
  // two differences; an exact value would fail whenever a second ticks over.
  EXPECT_GE(runTime, before - began);
  EXPECT_LE(runTime, after - began);
}

TEST_F(UsageReportTest, RunsThatDoNotReportSendNothing) {
  struct Case {
    const char* name;
    const char* edition;
    std::uint32_t draw;
    const char* locale;
  };
  // The last three cases use the trial edition, so only the endpoint can keep them quiet. In the
  // first, 101 is no multiple of 100.
  for (const Case& c : {Case{"not drawn", "RYN", 101, "enGB"}, Case{"no endpoint for the locale", "RYT", 0, "ptBR"},
                        Case{"an endpoint that is not a web address", "RYT", 0, "zhCN"},
                        Case{"no endpoint in the product data", "RYT", 0, "zhTW"}}) {
    UsageReport report(Drawn(c.draw));
    report.ReportInitStage(10);
    report.ReportStartOfRun(data_, c.edition, "1", c.locale);
    report.ReportError("an error");
    report.ReportShutdown();
    EXPECT_TRUE(Announces().empty()) << c.name;
  }
  // A drawn run of another edition reports.
  UsageReport report(Drawn(300));
  report.ReportStartOfRun(data_, "RYN", "1", "deDE");
  // Without ReportShutdown there is no closing report, so just the first pair is expected.
  report.FinishSending();
  ASSERT_EQ(Announces(2).size(), 2u);
  EXPECT_NE(Announces()[0].find("stats=app=SINS,ver=1,lang=deDE,sta=0,pd=RYN"), std::string::npos);
}

// Neither run was started, so the identity must exist without ReportStartOfRun. The comparison
// stops before the port because what follows is the same for both.
TEST_F(UsageReportTest, IdentityIsRandomPerRun) {
  UsageReport one(Drawn(0));
  UsageReport two(Drawn(0));
  const std::string a = one.BuildAnnounceUrl("", false);
  const std::string b = two.BuildAnnounceUrl("", false);
  EXPECT_NE(a.substr(0, a.find("&port=")), b.substr(0, b.find("&port=")));
}

TEST_F(UsageReportTest, FailingAndStalledEndpoints) {
  {
    UsageReport report(Drawn(0));
    report.ReportStartOfRun(data_, "RYN", "1", "enUS");  // /status/500: both announces are tried all the same
    report.ReportShutdown();
  }
  // Waiting for the stopped announce is enough for both checks, as announces go out in order and
  // the started one precedes it.
  const std::string log = NginxTestServer::WaitForLog(
      server_.AccessLog(), [](const std::string& text) { return text.find("event=stopped") != std::string::npos; });
  EXPECT_NE(log.find("event=started"), std::string::npos);
  EXPECT_NE(log.find("event=stopped"), std::string::npos);

  // A stalled endpoint: shutdown gives up at its deadline, however long an announce may wait.
  UsageReport::Settings settings = Drawn(0);
  // With an hour allowed per announce, only the 100 ms deadline can end the wait. The first
  // announce stalls and the later ones queue behind it, so shutdown has to cancel both kinds.
  settings.announceTimeoutMilliseconds = 3600 * 1000;
  settings.deadlineMilliseconds = 100;
  UsageReport report(settings);
  report.ReportStartOfRun(data_, "RYN", "1", "koKR");
  report.ReportError("one more");
  report.ReportShutdown();
  EXPECT_FALSE(report.IsReporting());
}

}  // namespace
