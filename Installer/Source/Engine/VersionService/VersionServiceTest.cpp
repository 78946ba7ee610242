/*
 * Checks the version request writer, the reply reader and the posting function in three stages: as
 * plain text, against a socket server that never answers, and against nginx. The text tests call
 * the writer and reader directly; the others send real HTTP and then compare the results with what
 * the server saw. The web client is shared by the whole process, so tests that use it shut it down
 * before they count connections or end. The last test also changes the process-wide product data
 * and the registered service.
 */
#include "Installer/Source/Engine/VersionService/VersionService.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Installer/Source/Foundation/Symbols/SymbolTable.h"
#include "Source/Packages/streaming/Sockets/NetSockets.h"
#include "Source/Packages/streaming/Web/DownloadURL.h"
#include "Tests/Support/ChildPrograms.h"
#include "Tests/Support/FileContents.h"
#include "Tests/Support/RequiredTools.h"
#include "Tests/Support/NginxTestServer.h"
#include "Tests/Support/TemporaryFolder.h"

namespace {

using namespace Kestrune::Installer;
using namespace Kestrune::Installer::Version;
using Kestrune::Testing::NginxTestServer;

Kestrune::Sockets::SocketPlatform& HostSockets() { return Kestrune::Sockets::GetHostSocketPlatform(); }

// The version defaults to "1" and the third field stays empty, so a record built here for an
// expected reply equals the one in GameRequests.
ComponentRecord Request(const char* program, const char* component, std::string version = "1") {
  return ComponentRecord(FourCharCode::FromString(program), FourCharCode::FromString(component), "",
                         std::move(version));
}

// The two requests differ in both program and component, so a mixed pair such as "Ryn" with "Win"
// names neither of them.
std::vector<ComponentRecord> GameRequests() { return {Request("Ryn", "enUS"), Request("Vdrk", "Win")}; }

TEST(VersionRequestTest, DocumentOfTheGameRequests) {
  std::string document;
  ASSERT_TRUE(WriteVersionXml("Ryn", GameRequests(), &document));
  EXPECT_EQ(document,
            "<version program=\"Ryn\"><record program=\"Ryn\" component=\"enUS\" version=\"1\" />"
            "<record program=\"Vdrk\" component=\"Win\" version=\"1\" /></version>");
}

// What another XML reader makes of each escaped value is the value as given.
TEST(VersionRequestTest, ValuesReadBackThroughAnotherReader) {
  KESTRUNE_REQUIRE_TOOLS("python3");
  Kestrune::Testing::TemporaryFolder folder;
  // The last value tries to close its attribute and open a second record; the record count of 1 in
  // the expected output shows that it stayed plain text.
  for (const std::string value : {"a&b", "<x>", "say \"1\"", "it's", "&amp;", "1\" /><record program=\"Ryn"}) {
    std::string document;
    ASSERT_TRUE(WriteVersionXml("R&<\"", {Request("&<'\"", "Win", value)}, &document)) << value;
    const std::string path = folder.Join("request.xml");
    Kestrune::Testing::WriteFileText(path, document);
    int exitCode = -1;
    // The script prints the root's program, the number of records, then the first record's program
    // and version, joined by '|'. Error output is merged in, so a Python failure shows in the
    // assertion message.
    const std::string read = Kestrune::Testing::RunCommand(
        "python3 -c 'import sys, xml.etree.ElementTree as E; r = E.parse(sys.argv[1]).getroot(); "
        "sys.stdout.write(\"|\".join([r.get(\"program\"), str(len(r)), r[0].get(\"program\"), "
        "r[0].get(\"version\")]))' '" +
            path + "' 2>&1",
        &exitCode);
    EXPECT_EQ(exitCode, 0) << read;
    EXPECT_EQ(read, "R&<\"|1|&<'\"|" + value) << document;
  }
}

TEST(VersionRequestTest, OverLongElementsAreRefusedNotCut) {
  std::string document = "untouched";
  // The element without its version takes 52 bytes, so this makes 1023 - 52 = 971 digits: exactly
  // the limit, and one more digit must be refused. With '&' the count is 967 + 5 = 972, again one
  // too many.
  const std::string fits(
      MaximumRequestElementBytes - std::string("<record program=\"Ryn\" component=\"enUS\" version=\"\" />").size(),
      '9');
  EXPECT_TRUE(WriteVersionXml("Ryn", {Request("Ryn", "enUS", fits)}, &document));
  // The successful call above replaced the text, so it is set again; the three refusals that
  // follow must all leave it alone.
  document = "untouched";
  EXPECT_FALSE(WriteVersionXml("Ryn", {Request("Ryn", "enUS", fits + "9")}, &document));
  // Escaping counts: one '&' is five bytes in the element.
  EXPECT_FALSE(WriteVersionXml("Ryn", {Request("Ryn", "enUS", fits.substr(4) + "&")}, &document));
  // The limit holds for the opening version element too, even when there are no records.
  EXPECT_FALSE(WriteVersionXml(std::string(1100, 'P'), {}, &document));
  EXPECT_EQ(document, "untouched");
}

TEST(VersionReplyTest, Replies) {
  struct Case {
    const char* name;
    std::string reply;
    bool reads;
    VersionReplies expected;
  };
  // No reply below names this entry, so it tells the outcomes apart: a reply that reads must drop
  // it, and a failed one must keep it.
  const VersionReplies before{{Request("Old", "Old"), "kept"}};
  // Text can reach the reader in pieces, and the last piece that does not begin with a line break
  // wins. That is why "12\n34" gives "34" and "a&amp;b" gives just "b".
  const std::vector<Case> cases = {
      {"an answer and an unrequested record",
       "<version><record program=\"Ryn\" component=\"enUS\">12340</record>"
       "<record program=\"Ryn\" component=\"deDE\">5</record></version>",
       true,
       {{Request("Ryn", "enUS"), "12340"}}},
      {"text split by a line break keeps the last piece",
       "<v><record program=\"Ryn\" component=\"enUS\">12\n34</record></v>",
       true,
       {{Request("Ryn", "enUS"), "34"}}},
      {"component before program matches nothing",
       "<v><record component=\"enUS\" program=\"Ryn\">1</record></v>",
       true,
       {}},
      {"an answered request is answered once",
       "<v><record program=\"Vdrk\" component=\"Win\">a</record><record program=\"Vdrk\" "
       "component=\"Win\">b</record></v>",
       true,
       {{Request("Vdrk", "Win"), "a"}}},
      {"names are compared exactly",
       "<v><Record program=\"Ryn\" component=\"enUS\">1</Record><record Program=\"Ryn\" "
       "component=\"Win\">2</record></v>",
       true,
       {}},
      {"a record without text answers with an empty text",
       "<v><record program=\"Ryn\" component=\"enUS\"/></v>",
       true,
       {{Request("Ryn", "enUS"), ""}}},
      {"escaped text",
       "<v><record program=\"Ryn\" component=\"enUS\">a&amp;b</record></v>",
       true,
       {{Request("Ryn", "enUS"), "b"}}},
      {"not well-formed", "<v><record program=\"Ryn\" component=\"enUS\">1</v>", false, before},
      {"not XML at all", "URL: http://127.0.0.1/", false, before},
      {"an entity declaration",
       "<!DOCTYPE v [<!ENTITY a \"aaaaaaaa\">]><v><record program=\"Ryn\" component=\"enUS\">&a;</record></v>", false,
       before},
  };
  for (const Case& c : cases) {
    VersionReplies results = before;
    EXPECT_EQ(ParseVersionReply(c.reply, GameRequests(), &results), c.reads) << c.name;
    EXPECT_EQ(results, c.expected) << c.name;
  }
}

// A server on 127.0.0.1 that takes every connection and never answers, and notes how long each stayed
// open until its client gave up and closed it.
class SilentServer {
 public:
  // The socket listens before the thread starts, because Serve reads the listening handle at once
  // and a client may connect as soon as the constructor returns.
  SilentServer() {
    EXPECT_TRUE(Kestrune::Net::NetListen(HostSockets(), &listening_, 0));
    EXPECT_TRUE(Kestrune::Net::NetGetLocalPort(HostSockets(), listening_, &port));
    thread_ = std::thread([this] { Serve(); });
  }
  // The thread is joined before the listening socket is closed, since Serve uses that handle until
  // it leaves its loop. It sees the flag only after its current wait returns.
  ~SilentServer() {
    stop_ = true;
    thread_.join();
    Kestrune::Net::NetCloseSocket(HostSockets(), &listening_, false);
  }
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;

  // How long each closed connection was held, in the order they closed; waits (boundedly) for `count`.
  std::vector<std::chrono::milliseconds> Held(std::size_t count) {
    // At most 1000 waits of 10 ms, about ten seconds. The lock is released before each sleep so
    // that Serve can add entries. When time runs out the shorter list is returned, so the caller
    // must check its size.
    for (int tries = 0; tries < 1000; ++tries) {
      {
        const std::lock_guard<std::mutex> hold(lock_);
        if (held_.size() >= count) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const std::lock_guard<std::mutex> hold(lock_);
    return held_;
  }

  std::uint16_t port = 0;

 private:
  struct Open {
    Kestrune::Net::SocketHandle socket;
    std::chrono::steady_clock::time_point since;
  };
  void Serve() {
    using Kestrune::Net::InvalidSocket;
    std::vector<Open> open;
    while (!stop_) {
      // The list is built anew each round because the wait works on it in place: afterwards it is
      // read as the ready sockets, up to the InvalidSocket that ends it.
      std::vector<Kestrune::Net::SocketHandle> ready{listening_};
      for (const Open& connection : open) ready.push_back(connection.socket);
      ready.push_back(InvalidSocket);
      // The wait is bounded so that the loop gets back to the stop flag even when no socket has
      // anything to report.
      if (!Kestrune::Net::NetWaitSockets(HostSockets(), ready.data(), nullptr, 20000)) continue;
      const auto now = std::chrono::steady_clock::now();
      for (std::size_t i = 0; ready[i] != InvalidSocket; ++i) {
        if (ready[i] == listening_) {
          Kestrune::Net::SocketAddress peer;
          Kestrune::Net::SocketHandle accepted = InvalidSocket;
          if (Kestrune::Net::NetAccept(HostSockets(), listening_, &peer, &accepted)) open.push_back({accepted, now});
          continue;
        }
        // Received bytes are dropped without an answer. A failed receive, or one of zero bytes,
        // counts as the client having closed the connection.
        char buffer[4096];
        std::size_t received = 0;
        if (Kestrune::Net::NetReceive(HostSockets(), ready[i], buffer, sizeof buffer, &received) && received > 0)
          continue;
        // Erasing invalidates the iterator, so the search stops right after it. The outer loop is
        // unaffected because it walks the copied handles in the ready list.
        for (auto connection = open.begin(); connection != open.end(); ++connection) {
          if (connection->socket != ready[i]) continue;
          {
            const std::lock_guard<std::mutex> hold(lock_);
            held_.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(now - connection->since));
          }
          Kestrune::Net::NetCloseSocket(HostSockets(), &connection->socket, false);
          open.erase(connection);
          break;
        }
      }
    }
    // Connections still open at the stop are closed without an entry in the held times, as their
    // clients never gave up.
    for (Open& connection : open) Kestrune::Net::NetCloseSocket(HostSockets(), &connection.socket, false);
  }

  Kestrune::Net::SocketHandle listening_ = Kestrune::Net::InvalidSocket;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex lock_;
  std::vector<std::chrono::milliseconds> held_;
};

// An attempt that times out is tried once more with twice its time-out: the silent server holds the
// second connection about twice as long as the first. A time-out never ends an attempt early, so the
// bound holds on a loaded machine too.
TEST(VersionPostTest, ATimedOutAttemptIsTriedAgainWithTwiceTheTimeOut) {
  constexpr int FirstTimeout = 1000;
  SilentServer server;
  VersionReplies results;
  EXPECT_FALSE(PostVersionRecords("http://127.0.0.1:" + std::to_string(server.port) + "/version", "Ryn", GameRequests(),
                                  &results, FirstTimeout));
  // Shutting the client down closes what it still holds open, so the server can note both
  // connections before they are counted.
  Kestrune::URL::ShutdownWebClient();
  const std::vector<std::chrono::milliseconds> held = server.Held(2);
  ASSERT_EQ(held.size(), 2u) << "one connection per attempt";
  // The server's clock starts at the accept, a little after the client's, so a quarter of the
  // first time-out is allowed as slack: at least 750 ms for the first connection and 1750 ms for
  // the second.
  EXPECT_GE(held[0].count(), FirstTimeout * 3 / 4);
  EXPECT_GE(held[1].count(), 2 * FirstTimeout - FirstTimeout / 4) << "the first attempt was held " << held[0].count();
}

// The service against nginx: /moved/NAME turns the POST into a GET of /files/NAME, so a file is the
// fixed reply; /shape records the posted body.
class VersionServiceTest : public ::testing::Test {
 protected:
  void SetUp() override { KESTRUNE_START_NGINX_OR_SKIP(server_); }
  // Runs before the fixture's server member is destroyed, so the client lets go of its connections
  // while nginx is still there.
  void TearDown() override { Kestrune::URL::ShutdownWebClient(); }

  // Requests for `path` in the access log, waiting until there are `expected` of them: a request the
  // client gave up is logged once nginx sees its connection close.
  std::size_t RequestsFor(const std::string& path, std::size_t expected = 0) const {
    // The spaces around the path make it match as a whole word of the log line, so "/shape" is not
    // found inside a longer path.
    return NginxTestServer::CountInLog(server_.AccessLog(), " " + path + " ", expected);
  }

  NginxTestServer server_;
};

TEST_F(VersionServiceTest, ReplyIsRead) {
  // The line breaks and indentation around the record must not disturb the answer, and the
  // semicolons in its text must come through as they are.
  server_.PutFile("reply.xml",
                  "<version program=\"Ryn\">\r\n  <record program=\"Ryn\" component=\"enUS\">http://c.example/c.xml;x;"
                  "a;b</record>\r\n</version>\r\n");
  VersionReplies results{{Request("Old", "Old"), "gone"}};
  ASSERT_TRUE(PostVersionRecords(server_.Url("/moved/reply.xml"), "Ryn", GameRequests(), &results));
  EXPECT_EQ(results, (VersionReplies{{Request("Ryn", "enUS"), "http://c.example/c.xml;x;a;b"}}));
}

TEST_F(VersionServiceTest, PostedBodyAsTheServerRecordedIt) {
  VersionReplies results{{Request("Old", "Old"), "kept"}};
  // /shape answers 204: an empty reply is a success that leaves the results as they were.
  ASSERT_TRUE(PostVersionRecords(server_.Url("/shape"), "Ryn", {Request("Ryn", "enUS", "a&b<\"'")}, &results));
  EXPECT_EQ(results.size(), 1u);
  const std::string shape = NginxTestServer::ReadWrittenLog(server_.ShapeLog());
  // The log escapes as JSON: a quote is \".
  EXPECT_NE(shape.find("POST /shape "), std::string::npos) << shape;
  // '&', '<' and the double quote are escaped in the body, while the apostrophe goes out as it is
  // because the attributes use double quotes.
  EXPECT_NE(shape.find("body=\"<version program=\\\"Ryn\\\"><record program=\\\"Ryn\\\" component=\\\"enUS\\\" "
                       "version=\\\"a&amp;b&lt;&quot;'\\\" /></version>\""),
            std::string::npos)
      << shape;
}

TEST_F(VersionServiceTest, BadRepliesFail) {
  server_.PutFile("bad.xml", "<version><record program=\"Ryn\" component=\"enUS\">1</version>");
  // Well-formed but 7 bytes over the limit (the tags around 1048576 spaces), so nothing but its
  // size can make it fail.
  server_.PutFile("long.xml", "<v>" + std::string(MaximumVersionReplyBytes, ' ') + "</v>");
  struct Case {
    const char* path;
    std::size_t requests;  // seen by the server
  };
  // A bad status, an over-long reply or a time-out fails the attempt and brings a second one. The
  // malformed reply arrives complete with a 2xx status, so it ends the call after one request.
  // With 300 ms to start, the stalled case waits about 300 + 600 ms.
  for (const Case& c : {Case{"/status/500", 2}, Case{"/status/404", 2}, Case{"/moved/bad.xml", 1},
                        Case{"/moved/long.xml", 2}, Case{"/stall", 2}}) {
    VersionReplies results{{Request("Old", "Old"), "kept"}};
    EXPECT_FALSE(PostVersionRecords(server_.Url(c.path), "Ryn", GameRequests(), &results, 300)) << c.path;
    EXPECT_EQ(results.size(), 1u) << c.path;
    Kestrune::URL::ShutdownWebClient();  // ends the stalled requests, so the server logs them
    const std::string path = c.path;
    const bool moved = path.rfind("/moved/", 0) == 0;
    // A moved request is counted at its target: "/moved/bad.xml" loses its first 7 characters and
    // is looked up as "/files/bad.xml".
    EXPECT_EQ(RequestsFor(moved ? "/files/" + path.substr(7) : path, c.requests), c.requests) << c.path;
  }
}

TEST_F(VersionServiceTest, OverLongRequestIsNotSent) {
  VersionReplies results;
  EXPECT_FALSE(
      PostVersionRecords(server_.Url("/shape"), "Ryn", {Request("Ryn", "enUS", std::string(2000, '1'))}, &results));
  EXPECT_EQ(RequestsFor("/shape"), 0u);
}

TEST_F(VersionServiceTest, ManifestBuildsUseTheRegisteredService) {
  // Two downloads are chained: the posted reply carries the address of the configuration file, and
  // that file supplies the server's name and location.
  server_.PutFile("reply.xml", "<version><record program=\"Ryn\" component=\"enUS\">" +
                                   server_.Url("/files/configuration.xml") + ";x;b;c</record></version>");
  server_.PutFile("configuration.xml",
                  "<c><version product='Ryn'><server id='one' url='http://one.example/data/'/></version></c>");
  InstallerProductData& data = GetInstallerProductData();
  // Must equal the component of the record in the reply, or the build finds no answer for its
  // request.
  data.Set("ProductLocaleCode", "enUS");
  data.Set("LDAP", server_.Url("/moved/reply.xml"));
  ForgetStreamingManifest();
  UseWebVersionService();
  std::string text;
  const InstallerStatus status = BuildStreamingManifest(&text);
  // The service is unregistered before the assertion, because a failed ASSERT returns at once and
  // would leave it registered for later tests.
  SetVersionService(nullptr);
  ForgetStreamingManifest();
  ASSERT_FALSE(status.IsError()) << status.GetMessage();
  // The manifest name takes the last two fields of the reply text in swapped order: "b;c" becomes
  // "c-b".
  EXPECT_EQ(text, "version=2\r\nserver=one\r\n\tlocation=http://one.example/data/\r\nmanifest_partial=ryn-c-b.mfil");
}

}  // namespace
