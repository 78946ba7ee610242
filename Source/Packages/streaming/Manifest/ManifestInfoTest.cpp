/*
 * Feeds manifest texts from memory to a ManifestInfo and checks what can be looked up afterwards:
 * items, links, drawn servers, retries, folder listings and error texts. The fixture holds the
 * clock at noon and makes each draw 0, so a pick depends on the text alone until a test replaces
 * either. Most tests read a text, call Finalize where links or timeslots matter, and then query
 * copies of the items. The tests of included manifests also swap the reader for a map of texts, so
 * that nesting runs through the real Load without disk or network. The error chain lives outside
 * the fixture and is cleared before the cases that search it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "Source/Packages/streaming/Manifest/ManifestInfo.h"
#include "Source/System/Debug/ErrorRecord.h"
#include "Source/System/File/CanonicalPath.h"

namespace Kestrune::Streaming {
namespace {

using Manifests::NanosecondsPerMinute;

// Files are looked up by canonical path, which is why a key written "data\\Game.vda" is found here
// as "data/game.vda".
std::string Canonical(const char* key) { return File::GetCanonicalPath(key); }

// An empty chain gives an empty text, so a search for an expected message fails as a normal
// expectation and no null pointer is read.
std::string ErrorChainText() {
  Debug::ErrorRecord* chain = Debug::GetErrorChain();
  return chain == nullptr ? std::string() : std::string(chain->fullText);
}

// Draws the numbers it is given, in turn.
class ScriptedDraws : public ManifestRandomNumberGenerator {
 public:
  // The function receives n, so a script can also check the sum of the weights or answer relative
  // to it. Its result is handed on unchecked and must lie in [0, n).
  explicit ScriptedDraws(std::function<std::int64_t(std::int64_t)> draw) : draw_(std::move(draw)) {}
  std::int64_t Next(std::int64_t n) override { return draw_(n); }

 private:
  std::function<std::int64_t(std::int64_t)> draw_;
};

// GoogleTest builds a new fixture for each test, so servers, pick counts and deactivations in
// info_ do not carry over from one test to the next.
class ManifestInfoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Records left by an earlier test would otherwise satisfy a search for a message in this one.
    Debug::SetErrorChain(nullptr);
    SetTimeOfDay(12, 0);
    // A draw of 0 falls to the first candidate that has a weight, which makes picks repeatable in
    // tests that set no draws of their own.
    info_.SetRandomNumberGenerator(std::make_unique<ScriptedDraws>([](std::int64_t) { return 0; }));
  }
  // Replaces the clock with one that stands still at the given time. Calling it again moves the
  // time: 17:59 becomes 17 * 60 + 59 = 1079 minutes past the midnight of that day.
  void SetTimeOfDay(int hours, int minutes) {
    // Day 7000 after 2000-01-01, so only the time of day can matter.
    const Time::Timestamp now = 7000 * Manifests::NanosecondsPerDay + (hours * 60 + minutes) * NanosecondsPerMinute;
    // The time is captured by value, because the clock is called long after this function has
    // returned.
    info_.SetClock([now] { return now; });
  }
  bool Read(const std::string& text) { return info_.ReadDirectFileFromBuffer(text.data(), text.size()); }

  // An instance of its own, not ManifestInfo::Instance(), so the process's manifest stays
  // untouched.
  ManifestInfo info_;
};

// Covers parsing alone: Finalize is not called, so names of transports, server paths and servers
// are stored without being looked up.
TEST_F(ManifestInfoTest, ManifestTexts) {
  struct Case {
    const char* name;
    // A std::string and not a C string, because one case goes on after a NUL and its length has to
    // cover the bytes behind it.
    std::string text;
    bool read;
    const char* message;  // a text the error chain must hold after a failed read
    // Runs after failed reads too, which is how the case with a failing line proves that earlier
    // items stay. It is empty where the result and the message say enough.
    std::function<void(ManifestInfo&)> check;
  };
  // Out-of-range values are handled in two ways: sizes, flags, times and locations fail the read,
  // while maxretry is lowered to its maximum and the read goes on.
  const Case cases[] = {
      {"empty text", "", true, nullptr, [](ManifestInfo& info) { EXPECT_EQ(info.GetVersion(), 0); }},
      {"version 1 is refused", "version=1\r\n", false, nullptr, nullptr},
      {"version 3 is read", "version=3", true, nullptr, [](ManifestInfo& info) { EXPECT_EQ(info.GetVersion(), 3); }},
      {"a file with indented attributes",
       "version=2\r\nfile=data\\Game.vda\r\n\tsize=1234\r\n\tname=game.vda\r\n\tpath=/dl/\r\n\tflags=3\r\n"
       "\tfileversion=7\r\n\tvalidserver=a\r\n\tvalidserver=b\r\n",
       true, nullptr,
       [](ManifestInfo& info) {
         auto file = info.FindFileItem(Canonical("data/game.vda"));
         ASSERT_TRUE(file.has_value());
         EXPECT_EQ(file->key, "data\\Game.vda");
         // The local path keeps the case of the key as written; only the lookup key is canonical.
         EXPECT_EQ(file->localPath, File::MakeAbsolutePathString("data\\Game.vda"));
         EXPECT_EQ(file->size, 1234);
         // The remote path is path and name joined as they stand, so the slash has to come from
         // the path: "/dl/" and "game.vda".
         EXPECT_EQ(file->GetRemotePath(), "/dl/game.vda");
         EXPECT_EQ(file->flags, 3);
         EXPECT_EQ(file->fileVersion, "7");
         EXPECT_EQ(file->validServers, (std::vector<std::string>{"a", "b"}));
       }},
      {"a file with the digests of its pieces",
       "file=x.vda\n\tsize=5000\n\tmd5size=4096\n\tmd5=d41d8cd98f00b204e9800998ecf8427e\n"
       "\tMD5=00112233445566778899AABBCCDDEEFF\n",
       true, nullptr,
       [](ManifestInfo& info) {
         auto file = info.FindFileItem(Canonical("x.vda"));
         EXPECT_EQ(file->digestPieceSize, 4096);
         // The digests stay in the order of their lines, since the position tells which piece a
         // digest belongs to. Tag and hex digits are taken in either case.
         EXPECT_EQ(
             file->pieceDigests,
             (std::vector<Manifests::PieceDigest>{
                 {0xd4, 0x1d, 0x8c, 0xd9, 0x8f, 0x00, 0xb2, 0x04, 0xe9, 0x80, 0x09, 0x98, 0xec, 0xf8, 0x42, 0x7e},
                 {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff}}));
         // 5000 bytes in pieces of 4096 make two pieces, the second one short, and two digests
         // were given.
         EXPECT_TRUE(file->HasUsableDigests());
       }},
      {"a manifest without digests checks nothing", "file=x.vda\n\tsize=5000\n", true, nullptr,
       [](ManifestInfo& info) {
         EXPECT_TRUE(info.FindFileItem(Canonical("x.vda"))->pieceDigests.empty());
         // Having neither digests nor a piece size counts as usable; Finalize refuses one without
         // the other.
         EXPECT_TRUE(info.FindFileItem(Canonical("x.vda"))->HasUsableDigests());
       }},
      {"a digest of 31 digits", "file=x.vda\n\tmd5=d41d8cd98f00b204e9800998ecf8427\n", false, "md5 refused", nullptr},
      {"a digest with a letter beyond f", "file=x.vda\n\tmd5=g41d8cd98f00b204e9800998ecf8427e\n", false, "md5 refused",
       nullptr},
      {"pieces of 0 bytes", "file=x.vda\n\tmd5size=0\n", false, "md5size refused", nullptr},
      {"pieces beyond the largest", "file=x.vda\n\tmd5size=67108865\n", false, "md5size refused", nullptr},
      {"tags and attribute names without case", "FILE=x.vda\n  SiZe = 5 \n", true, nullptr,
       [](ManifestInfo& info) { EXPECT_EQ(info.FindFileItem(Canonical("x.vda"))->size, 5); }},
      {"a value keeps the text after its last '='", "file=x.vda\n\tpath=a=b\n", true, nullptr,
       [](ManifestInfo& info) { EXPECT_EQ(info.FindFileItem(Canonical("x.vda"))->path, "b"); }},
      {"any run of CR and LF ends one line; a lone CR too", "file=x.vda\r\r\n\n\tsize=9\r\tname=n\r\n", true, nullptr,
       [](ManifestInfo& info) {
         EXPECT_EQ(info.FindFileItem(Canonical("x.vda"))->size, 9);
         EXPECT_EQ(info.FindFileItem(Canonical("x.vda"))->name, "n");
       }},
      {"reading stops at the first NUL", std::string("file=x.vda\n\tsize=4\n\0garbage without equals", 41), true,
       nullptr, [](ManifestInfo& info) { EXPECT_EQ(info.FindFileItem(Canonical("x.vda"))->size, 4); }},
      {"an attribute before any item", "size=5\n", false, "Tag Parsing failed", nullptr},
      {"an attribute the item does not take", "server=s\n\tsize=5\n", false, "Tag Parsing failed", nullptr},
      {"a line without '='", "version=2\nfile\n", false, "GetItemTag failed", nullptr},
      {"a repeated server starts over from its defaults", "server=s\n\tlocation=http://a/\n\tmaxretry=3\nserver=s\n",
       true, nullptr,
       [](ManifestInfo& info) {
         auto server = info.FindServer("s");
         // The second "server=s" line replaces the item and does not reopen it, so the location is
         // gone and maxretry is back at its default of 5.
         EXPECT_EQ(server->location, "");
         EXPECT_EQ(server->maxretry, 5);
       }},
      {"items read before a failing line stay", "file=kept.vda\n\tsize=1\nbogus=x\nfile=lost.vda\n", false,
       "Tag Parsing failed",
       [](ManifestInfo& info) {
         EXPECT_TRUE(info.FindFileItem(Canonical("kept.vda")).has_value());
         // Reading ends at the "bogus" line, so the file named after it is never created.
         EXPECT_FALSE(info.FindFileItem(Canonical("lost.vda")).has_value());
       }},
      {"maxretry is held to a few attempts", "server=s\n\tlocation=https://a/\n\tmaxretry=100000\n", true, nullptr,
       [](ManifestInfo& info) { EXPECT_EQ(info.FindServer("s")->maxretry, Manifests::MaximumServerRetries); }},
      // Hostile manifests.
      {"an absolute key", "file=/etc/passwd\n", false, "file key refused", nullptr},
      {"a key from the root", "file=\\Windows\\system.ini\n", false, "file key refused", nullptr},
      {"a drive letter", "file=C:\\game.vda\n", false, "file key refused", nullptr},
      {"a key leading up", "file=../outside.vda\n", false, "file key refused", nullptr},
      {"a key leading up inside", "file=data\\..\\..\\outside.vda\n", false, "file key refused", nullptr},
      {"a file server outside tests", "server=s\n\tlocation=file:///srv/data/\n", false, "location refused", nullptr},
      {"another scheme", "server=s\n\tlocation=ftp://a/\n", false, "location refused", nullptr},
      {"a plain folder as a server", "server=s\n\tlocation=/srv/data/\n", false, "location refused", nullptr},
      {"a line break cannot hide a second server in a name",
       "server=s\n\tlocation=https://a/\rserver=t\r\tlocation=ftp://b/\n", false, "location refused", nullptr},
      {"a size beyond 64 bits", "file=x.vda\n\tsize=99999999999999999999\n", false, "size refused", nullptr},
      {"a negative size", "file=x.vda\n\tsize=-5\n", false, "size refused", nullptr},
      {"flags beyond 32 bits", "file=x.vda\n\tflags=4294967296\n", false, "flags refused", nullptr},
      {"a time of day that does not exist", "timeslot=t\n\tstarttime=25:00\n", false, "starttime refused", nullptr},
      {"an include of another scheme", "manifest=ftp://a/m.mfst\n", false, "unsupported location", nullptr},
      {"a partial manifest with no server to take it from", "manifest_partial=ryn-a-b.mfil", false,
       "manifest_partial tag failed", nullptr},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    // A new object for each case, so that items of one row cannot satisfy the check of the next.
    // The fixture's fixed clock and draws do not apply to it.
    ManifestInfo info;
    Debug::SetErrorChain(nullptr);
    EXPECT_EQ(info.ReadDirectFileFromBuffer(test.text.data(), test.text.size()), test.read);
    if (test.message != nullptr) {
      EXPECT_NE(ErrorChainText().find(test.message), std::string::npos) << ErrorChainText();
    }
    if (test.check) test.check(info);
  }
}

// Finalize resolves names into links. A path that names a server path is replaced by that item's
// folder; one that matches none stays as literal text, hence "px.vda" from "p" and "x.vda". A
// missing transport fails only when the manifest has a version, whereas the digest rows fail
// without one. A directory entry, having size 0, is passed over even though its names lead
// nowhere.
TEST_F(ManifestInfoTest, FinalizeLinksFoldersAndValidTransportsOnly) {
  struct Case {
    const char* name;
    const char* text;
    bool finalized;
    const char* remotePath;
    bool transport;
  };
  // The digest rows turn on the number of pieces, rounded up: 10 bytes by 5 make 2 and match two
  // digests, 11 make 3 and 4 make 1. For transports, the split size must be a multiple of the
  // record size: 1000000 by 1000 is, 1500 by 1000 is not.
  const Case cases[] = {
      {"server path and transport",
       "version=2\nserverpath=p\n\tpath=/data/\ntransport=t\n\tmd5size=1000\n\tsplitsize=1000000\n"
       "file=x.vda\n\tsize=10\n\tname=x.vda\n\tpath=p\n\ttransportitem=t\n",
       true, "/data/x.vda", true},
      {"missing server path", "version=2\nfile=x.vda\n\tsize=10\n\tname=x.vda\n\tpath=p\n", false, "px.vda", false},
      {"missing transport", "version=2\nfile=x.vda\n\tsize=10\n\ttransportitem=t\n", false, "", false},
      {"missing transport without a version", "file=x.vda\n\tsize=10\n\ttransportitem=t\n", true, "", false},
      {"a transport without record size",
       "version=2\ntransport=t\n\tsplitsize=1000\nfile=x.vda\n\tsize=1\n\ttransportitem=t\n", false, "", false},
      {"a transport whose pieces split records",
       "version=2\ntransport=t\n\tmd5size=1000\n\tsplitsize=1500\nfile=x.vda\n\tsize=1\n\ttransportitem=t\n", false, "",
       false},
      {"a directory entry is not linked", "version=2\nfile=d\n\tpath=p\n\ttransportitem=t\n", true, "p", false},
      {"a missing timeslot", "server=s\n\tlocation=http://a/\n\ttimeslotid=night\n", false, nullptr, false},
      {"one digest for each piece",
       "file=x.vda\n\tsize=10\n\tmd5size=5\n\tmd5=d41d8cd98f00b204e9800998ecf8427e\n"
       "\tmd5=d41d8cd98f00b204e9800998ecf8427e\n",
       true, "", false},
      {"fewer digests than pieces",
       "file=x.vda\n\tsize=11\n\tmd5size=5\n\tmd5=d41d8cd98f00b204e9800998ecf8427e\n"
       "\tmd5=d41d8cd98f00b204e9800998ecf8427e\n",
       false, "", false},
      {"more digests than pieces",
       "file=x.vda\n\tsize=4\n\tmd5size=5\n\tmd5=d41d8cd98f00b204e9800998ecf8427e\n"
       "\tmd5=d41d8cd98f00b204e9800998ecf8427e\n",
       false, "", false},
      {"digests without a piece size", "file=x.vda\n\tsize=4\n\tmd5=d41d8cd98f00b204e9800998ecf8427e\n", false, "",
       false},
      {"a piece size without digests", "file=x.vda\n\tsize=4\n\tmd5size=5\n", false, "", false},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    ManifestInfo info;
    // The faults in these texts must pass the parser, or the row would say nothing about Finalize.
    ASSERT_TRUE(info.ReadDirectFileFromBuffer(test.text, std::strlen(test.text)));
    EXPECT_EQ(info.Finalize(), test.finalized);
    // The timeslot row has no file, so there is no item to look up below.
    if (test.remotePath == nullptr) continue;
    const std::string key = Canonical(std::string(test.text).find("file=d") != std::string::npos ? "d" : "x.vda");
    // Checked after a failed Finalize as well, because items are still processed when one of them
    // cannot be linked.
    EXPECT_EQ(info.FindFileItem(key)->GetRemotePath(), test.remotePath);
    EXPECT_EQ(info.GetTransport(key).has_value(), test.transport);
  }
}

// A timeslot's usage is the weight inside its window; outside it the server weighs 100. With usage
// 0, "day" drops out from 8:00 to 18:00 and "night" from 22:00 to 2:00, a window that runs over
// midnight.
TEST_F(ManifestInfoTest, PicksByWeightAtTheTimeOfDay) {
  ASSERT_TRUE(
      Read("server=day\n\tlocation=http://day/\n\ttimeslotid=office\n"
           "server=night\n\tlocation=http://night/\n\ttimeslotid=evening\n"
           "timeslot=office\n\tstarttime=8:00\n\tendtime=18:00\n\tusage=0\n"
           "timeslot=evening\n\tstarttime=22:00\n\tendtime=2:00\n\tusage=0\n"
           "serverpath=d\n\tpath=d/\nfile=x.vda\n\tsize=1\n\tname=x.vda\n\tpath=d\n"));
  ASSERT_TRUE(info_.Finalize());
  const std::string key = Canonical("x.vda");
  struct Case {
    int hours, minutes;
    const char* url;
  };
  // 17:59 and 1:59 are the last minutes before each window closes, so the server it belongs to
  // must still be out.
  const Case cases[] = {{9, 0, "http://night/d/x.vda"},
                        {17, 59, "http://night/d/x.vda"},
                        {23, 0, "http://day/d/x.vda"},
                        {1, 59, "http://day/d/x.vda"}};
  for (const Case& test : cases) {
    SCOPED_TRACE(testing::Message() << test.hours << ":" << test.minutes);
    // Finalize is not repeated: the weight is worked out from the clock at each pick.
    SetTimeOfDay(test.hours, test.minutes);
    EXPECT_EQ(info_.GetFileURL(key), test.url);
  }
  // At 20:00 both weigh 100: the draw decides by running totals.
  SetTimeOfDay(20, 0);
  // Captured by reference, so that assigning to it steers the next pick.
  std::int64_t draw = 0;
  info_.SetRandomNumberGenerator(std::make_unique<ScriptedDraws>([&](std::int64_t n) {
    EXPECT_EQ(n, 200);
    return draw;
  }));
  // Servers are taken in key order, so "day" owns the draws 0 to 99 and "night" 100 to 199. 99 and
  // 100 are the two sides of that border.
  draw = 99;
  EXPECT_EQ(info_.PickServer({}), "http://day/");
  draw = 100;
  EXPECT_EQ(info_.PickServer({}), "http://night/");
  // Two picks each by the table above, one each here.
  EXPECT_EQ(info_.FindServer("day")->pickCount, 3);
  EXPECT_EQ(info_.FindServer("night")->pickCount, 3);
}

// A slot that starts and ends at 0:00 covers the whole day, so "a" weighs 100 and "b" weighs 0
// whatever the time.
TEST_F(ManifestInfoTest, ZeroWeightsAndValidServers) {
  ASSERT_TRUE(
      Read("server=a\n\tlocation=http://a/\n\ttimeslotid=full\nserver=b\n\tlocation=http://b/\n\ttimeslotid=off\n"
           "timeslot=full\n\tstarttime=0:00\n\tendtime=0:00\n\tusage=100\n"
           "timeslot=off\n\tstarttime=0:00\n\tendtime=0:00\n\tusage=0\n"
           "file=only-b.vda\n\tsize=1\n\tname=f\n\tvalidserver=b\n\tvalidserver=missing\n"
           "file=any.vda\n\tsize=1\n\tname=f\n"));
  ASSERT_TRUE(info_.Finalize());
  // The highest possible draw, 99 of 100, must still fall to "a"; a server without weight must not
  // catch the end of the range.
  info_.SetRandomNumberGenerator(std::make_unique<ScriptedDraws>([](std::int64_t n) { return n - 1; }));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(info_.GetFileURL(Canonical("any.vda")), "http://a/f");
  // No candidate has weight: the URL is just the remote path.
  EXPECT_EQ(info_.GetFileURL(Canonical("only-b.vda")), "f");
  // An unknown file gives an empty string, unlike a known file without a usable server, which
  // still gives its remote path.
  EXPECT_EQ(info_.GetFileURL(Canonical("unknown.vda")), "");
}

// Each server weighs 100, so the sum is 40 * 100 = 4000. Counting the draws up over 4000 picks
// hits each number once, and each server must come out exactly 100 times.
TEST_F(ManifestInfoTest, RoomForAnyNumberOfServers) {
  constexpr int Servers = 40;
  std::string text;
  for (int i = 0; i < Servers; ++i)
    text += "server=s" + std::to_string(100 + i) + "\n\tlocation=http://s" + std::to_string(i) + "/\n";
  ASSERT_TRUE(Read(text));
  ASSERT_TRUE(info_.Finalize());
  std::int64_t next = 0;
  info_.SetRandomNumberGenerator(std::make_unique<ScriptedDraws>([&](std::int64_t n) { return next++ % n; }));
  std::map<std::string, int> picks;
  for (int i = 0; i < Servers * 100; ++i) ++picks[info_.PickServer({})];
  // Comparing the number of distinct locations first catches servers that were never drawn, which
  // the loop below could not notice.
  ASSERT_EQ(picks.size(), static_cast<std::size_t>(Servers));
  for (const auto& [location, count] : picks) EXPECT_EQ(count, 100) << location;
}

TEST_F(ManifestInfoTest, RetriesAndDeactivationByLocationPrefix) {
  ASSERT_TRUE(
      Read("server=a\n\tlocation=http://A.example/\n\tmaxretry=3\n\tcandeactivate=1\n"
           "server=b\n\tlocation=http://b.example/\n\tcandeactivate=1\n"
           "server=c\n\tlocation=http://c.example/\n"
           "file=x.vda\n\tsize=1\n\tname=x.vda\n"));
  const std::string key = Canonical("x.vda");
  EXPECT_EQ(info_.GetMaxRetry(key, "http://a.example/x.vda"), 3);
  EXPECT_EQ(info_.GetMaxRetry(key, "http://c.example/x.vda"), 5);
  EXPECT_EQ(info_.GetMaxRetry(key, "http://elsewhere/x.vda"), 2);
  EXPECT_EQ(info_.GetMaxRetry(Canonical("unknown.vda"), "http://a.example/x.vda"), 2);

  // With an unknown file nothing is disabled, even though the URL matches a server that allows it.
  info_.DeactivateServers(Canonical("unknown.vda"), "http://a.example/x.vda");
  EXPECT_EQ(info_.FindServer("a")->enabled, 1);
  info_.DeactivateServers(key, "http://a.example/x.vda");
  info_.DeactivateServers(key, "http://c.example/x.vda");  // may not be deactivated
  EXPECT_EQ(info_.FindServer("a")->enabled, 0);
  EXPECT_EQ(info_.FindServer("c")->enabled, 1);
  // The fixture's draw of 0 would fall to "a", the first in key order, if it still had a weight.
  for (int i = 0; i < 5; ++i) EXPECT_NE(info_.PickServer({}), "http://A.example/");
}

// Both servers allow deactivation, yet the second call leaves "b" on, because disabling it would
// leave nothing to download from.
TEST_F(ManifestInfoTest, TheLastEnabledServerIsNeverDeactivated) {
  ASSERT_TRUE(
      Read("server=a\n\tlocation=http://a/\n\tcandeactivate=1\nserver=b\n\tlocation=http://b/\n\tcandeactivate=1\n"
           "file=x.vda\n\tsize=1\n"));
  const std::string key = Canonical("x.vda");
  info_.DeactivateServers(key, "http://a/x.vda");
  info_.DeactivateServers(key, "http://b/x.vda");
  EXPECT_EQ(info_.FindServer("a")->enabled, 0);
  EXPECT_EQ(info_.FindServer("b")->enabled, 1);
  // Finalize was not called: a server without a timeslot can be drawn as soon as it is read.
  EXPECT_EQ(info_.PickServer({}), "http://b/");
}

// Only direct children are listed: neither the folder's own entry nor anything in deeper folders.
// The names come from the last part of the key with its case kept, not from the name attribute, so
// "A.vda" appears and "a" does not.
TEST_F(ManifestInfoTest, ListsEntriesOfOneFolder) {
  ASSERT_TRUE(
      Read("file=data\n\tsize=0\nfile=data\\Sub\n\tsize=0\nfile=data\\A.vda\n\tsize=5\n\tname=a\n"
           "file=data/sub/b.vda\n\tsize=6\nfile=other.vda\n\tsize=7\n"));
  EXPECT_EQ(info_.ListDirectoryEntries("DATA"), (std::vector<std::string>{"Sub"}));
  EXPECT_EQ(info_.ListFileEntries("data/"), (std::vector<std::string>{"A.vda"}));
  EXPECT_EQ(info_.ListFileEntries("data\\sub"), (std::vector<std::string>{"b.vda"}));
  // Of the five entries, the two of size 0 are directories and are left out.
  EXPECT_EQ(info_.ListFiles().size(), 3u);
}

TEST_F(ManifestInfoTest, SetFileItemNamesTheTransportOfItsKey) {
  ASSERT_TRUE(
      Read("version=2\ntransport=game.vda\n\tmd5size=1000\n\tsplitsize=1000000\nserverpath=game.vda\n\tpath=/p/\n"));
  // Transport and path stay unset here, so the names found in the stored item can only come from
  // SetFileItem.
  Manifests::FileItem item;
  item.key = "game.vda";
  item.name = "game.vda";
  item.size = 10;
  info_.SetFileItem(Canonical("game.vda"), item);
  auto stored = info_.FindFileItem(Canonical("game.vda"));
  EXPECT_EQ(stored->transportName, "game.vda");
  // The item holds the key of the server path, not its folder "/p/".
  EXPECT_EQ(stored->path, "game.vda");
  // The transport is linked at once, without a call to Finalize.
  ASSERT_TRUE(info_.GetTransport(Canonical("game.vda")).has_value());
  EXPECT_EQ(info_.GetTransport(Canonical("game.vda"))->md5size, 1000);
  info_.RemoveFileItem(Canonical("game.vda"));
  EXPECT_FALSE(info_.FindFileItem(Canonical("game.vda")).has_value());
}

// Included manifests read from memory: the load checks, not the transfer, are under test here.
class IncludedManifestTest : public ManifestInfoTest {
 protected:
  // The base SetUp has to run as well, or the clock, the draws and the error chain would not be
  // reset for these tests.
  void SetUp() override {
    ManifestInfoTest::SetUp();
    info_.SetManifestReader([this](ManifestInfo& info, const char* location, bool download) {
      // Logged before the lookup, so a location without a text is recorded too, along with whether
      // Load took it for a download.
      loaded_.push_back(std::string(download ? "download " : "file ") + location);
      auto found = texts_.find(location);
      if (found == texts_.end()) return false;
      // A "manifest" line in this text leads back through Load into this reader, so nested
      // includes pass the same checks as in production.
      return info.ReadDirectFileFromBuffer(found->second.data(), found->second.size());
    });
  }
  std::map<std::string, std::string> texts_;
  std::vector<std::string> loaded_;
};

TEST_F(IncludedManifestTest, IncludesAreBoundedAndNeverCircular) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> texts;
    bool read;
    const char* message;
  };
  std::map<std::string, std::string> deep;
  // Ten manifests in a chain, two more than may nest, so the depth limit stops the load before it
  // reaches the last name, which has no text.
  for (int i = 0; i < MaximumManifestNesting + 2; ++i) {
    deep["d" + std::to_string(i) + ".mfst"] = "manifest=d" + std::to_string(i + 1) + ".mfst\n";
  }
  std::map<std::string, std::string> wide;
  // Each level includes the next one six times. Seven levels stay within the depth limit and form
  // no cycle, but they would come to 55987 reads, so only the limit on the total can stop them.
  for (int i = 0; i < 6; ++i) {
    std::string text;
    for (int j = 0; j < 6; ++j) text += "manifest=w" + std::to_string(i + 1) + ".mfst\n";
    wide["w" + std::to_string(i) + ".mfst"] = text;
  }
  wide["w6.mfst"] = "version=2\n";
  // A manifest is refused when it is already open further up the chain, not merely because it was
  // read before: two includes of one leaf side by side are fine. The other spelling of "top.mfst"
  // has a text of its own, so it would read without error if the comparison missed it.
  const Case cases[] = {
      {"a manifest that includes itself", {{"top.mfst", "manifest=top.mfst\n"}}, false, "includes itself"},
      {"itself written another way",
       {{"top.mfst", "manifest=./TOP.mfst\n"}, {"./TOP.mfst", ""}},
       false,
       "includes itself"},
      {"a cycle of two",
       {{"top.mfst", "manifest=https://h/b.mfst\n"}, {"https://h/b.mfst", "manifest=top.mfst\n"}},
       false,
       "includes itself"},
      {"a chain too deep", deep, false, "nest too deep"},
      {"too many manifests in all", wide, false, "too many manifests"},
      {"one manifest twice, side by side",
       {{"top.mfst", "manifest=leaf.mfst\nmanifest=leaf.mfst\n"}, {"leaf.mfst", "version=2\n"}},
       true,
       nullptr},
      {"https is a location, not a file name",
       {{"top.mfst", "manifest=HTTPS://h/x.mfst\n"}, {"HTTPS://h/x.mfst", ""}},
       true,
       nullptr},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    Debug::SetErrorChain(nullptr);
    texts_ = test.texts;
    // Each row holds just one of the three starting names, which tells where its load begins.
    const char* top = texts_.count("top.mfst") ? "top.mfst" : texts_.count("d0.mfst") ? "d0.mfst" : "w0.mfst";
    // One object serves all rows, so the count of manifests must start again with each top-level
    // load; otherwise the rows after the wide one would fail.
    EXPECT_EQ(info_.Load(top), test.read);
    if (test.message != nullptr) {
      EXPECT_NE(ErrorChainText().find(test.message), std::string::npos) << ErrorChainText();
    }
  }
  // The scheme is recognised in capitals too. The log is not cleared between rows, hence the
  // search through all of it.
  EXPECT_NE(std::find(loaded_.begin(), loaded_.end(), "download HTTPS://h/x.mfst"), loaded_.end());
}

// The included text ends with a server as its current item. The including manifest keeps its own,
// so the indented line after the include still reaches the file.
TEST_F(IncludedManifestTest, AttributesAfterAnIncludeStillGoToTheItemBeforeIt) {
  texts_ = {{"top.mfst", "file=x.vda\n\tsize=1\nmanifest=other.mfst\n\tname=after\n"},
            {"other.mfst", "server=s\n\tlocation=https://s/\n"}};
  ASSERT_TRUE(info_.Load("top.mfst"));
  EXPECT_EQ(info_.FindFileItem(Canonical("x.vda"))->name, "after");
}

TEST_F(IncludedManifestTest, APartialManifestComesFromAPickedServer) {
  texts_ = {{"https://s/ryn-a-b.mfil", "file=x.vda\n\tsize=3\n"}};
  // Lines take effect as they are read, so the server has to stand above the partial manifest that
  // is fetched from it. The name is appended to the location of the drawn server.
  ASSERT_TRUE(Read("version=2\r\nserver=s\r\n\tlocation=https://s/\r\nmanifest_partial=ryn-a-b.mfil"));
  EXPECT_EQ(loaded_, (std::vector<std::string>{"download https://s/ryn-a-b.mfil"}));
  EXPECT_EQ(info_.FindFileItem(Canonical("x.vda"))->size, 3);
}

// Relative names are joined to the base folder, not to the folder of the manifest that holds them:
// "other.mfst", included from "sub/top.mfst", is looked for beside "sub" and not in it.
TEST_F(IncludedManifestTest, ABaseFolderResolvesKeysAndLocalIncludesWhateverTheWorkingFolder) {
  info_.SetBaseFolder("/srv/game data");
  texts_ = {{"/srv/game data/sub/top.mfst", "file=x.vda\n\tsize=1\nmanifest=other.mfst\n"},
            {"/srv/game data/other.mfst", "file=Levels\\y.vda\n\tsize=2\n"}};
  ASSERT_TRUE(info_.Load("sub/top.mfst"));
  EXPECT_EQ(loaded_, (std::vector<std::string>{"file /srv/game data/sub/top.mfst", "file /srv/game data/other.mfst"}));
  ASSERT_TRUE(info_.FindFileItem(Canonical("/srv/game data/x.vda")).has_value());
  auto nested = info_.FindFileItem(Canonical("/srv/game data/levels/Y.VDA"));
  ASSERT_TRUE(nested.has_value());
  EXPECT_EQ(nested->localPath, File::MakeAbsolutePathString("/srv/game data/Levels\\y.vda"));
  // The bare name resolves against the working folder and so misses the item stored under the base
  // folder.
  EXPECT_FALSE(info_.FindFileItem(Canonical("x.vda")).has_value());
  EXPECT_EQ(info_.ResolveAgainstBase("/elsewhere/z.vda"), "/elsewhere/z.vda");
}

// Only the last part of the URL counts, after a slash or a backslash: a digest in a folder or host
// name is ignored. 31 digits are no digest at all, and then the bytes pass with a warning, so a
// true result alone does not prove that anything was compared.
TEST(ManifestDigestTest, TheDigestInTheName) {
  // RFC 1321's digest of "abc".
  const std::string abc = "abc";
  struct Case {
    const char* url;
    bool digest;
    bool valid;
  };
  const Case cases[] = {
      {"http://h/ryn-900150983cd24fb0d6963f7d28e17f72.mfil", true, true},
      {"http://h/ryn-900150983CD24FB0D6963F7D28E17F72", true, true},
      {"http://h/dir-00000000000000000000000000000000/ryn-900150983cd24fb0d6963f7d28e17f72.mfil", true, true},
      {"http://h/ryn-000150983cd24fb0d6963f7d28e17f72.mfil", true, false},
      {"http\\h\\ryn-900150983cd24fb0d6963f7d28e17f72", true, true},
      {"http://h/ryn-900150983cd24fb0d6963f7d28e17f7", false, true},
      {"http://h/ryn.mfil", false, true},
      {"http://h-900150983cd24fb0d6963f7d28e17f72/ryn.mfil", false, true},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.url);
    Debug::SetErrorChain(nullptr);
    EXPECT_EQ(ManifestInfo::HasDigestInName(test.url), test.digest);
    EXPECT_EQ(ManifestInfo::ValidateMD5(test.url, abc.data(), abc.size()), test.valid);
    // The warning must appear exactly when the name has no digest; a digest that does not match
    // fails without it.
    EXPECT_EQ(ErrorChainText().find("failed to find MD5") != std::string::npos, !test.digest);
  }
}

}  // namespace
}  // namespace Kestrune::Streaming
