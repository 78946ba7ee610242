/*
 * Checks range reads from the planning of requests up to whole reads against a local nginx. The
 * first tests call the planner, the digest check and local file reads directly, with record and
 * piece sizes small enough to work out by hand. The server tests share a fixture that publishes
 * the same bytes whole and as piece files; they read ranges back, compare them with the bytes kept
 * in memory, and use the server's access log to see what was asked for and how often. Failures are
 * judged by the calling thread's error chain and fetch problem, so tests that compare the error
 * text empty the chain first. The last tests go through HttpSource, which adds the choice of
 * server and the manifest's digests.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>

#include "Source/Packages/streaming/PartialFile/DiskPartialFile.h"
#include "Source/Packages/storage/StreamingStorage.h"
#include "Source/Packages/streaming/Transport/HttpSource.h"
#include "Source/Packages/streaming/Transport/Test/PieceFiles.h"
#include "Source/Packages/streaming/Transport/Transport.h"
#include "Source/Packages/streaming/Web/DownloadCallbacks.h"
#include "Source/System/Debug/ErrorRecord.h"
#include "Source/System/Hash/MD5.h"
#include "Source/System/String/HexText.h"
#include "Source/System/Thread/Thread.h"
#include "Source/System/Time/Time.h"
#include "Tests/Support/FileContents.h"
#include "Tests/Support/NginxTestServer.h"
#include "Tests/Support/TemporaryFolder.h"

namespace Kestrune::Streaming::Transport {
namespace {

using Kestrune::Testing::NginxTestServer;

// Takes the head of the chain. An empty chain or a record without a message gives "", so a
// comparison fails with readable text instead of a crash.
std::string NewestError() {
  Debug::ErrorRecord* record = Debug::GetErrorChain();
  return record != nullptr && record->message != nullptr ? record->message : "";
}

// The 16 digest bytes become 32 hex digits, the form that follows each record in a piece file.
std::string MD5Hex(const std::string& bytes) {
  std::uint8_t digest[16];
  Hash::MD5Digest(bytes.size(), bytes.data(), digest);
  return String::HexText(digest, sizeof digest);
}

TEST(TransportLayout, OnlyUsableLayoutsAreTaken) {
  struct Case {
    std::int64_t record, piece;
    bool usable;
  } cases[] = {{1000, 1000000, true},
               {1000, 3000, true},
               {1, 1, true},
               {0, 1000, false},
               {-4, 1000, false},
               {1000, 0, false},
               {1000, 1500, false},
               {1000, -1000, false},
               {MaxRecordSize, MaxRecordSize, true},
               {MaxRecordSize + 1, MaxRecordSize + 1, false}};
  for (const Case& test : cases) {
    SCOPED_TRACE(testing::Message() << test.record << "/" << test.piece);
    EXPECT_EQ(ValidateTransportLayout({test.record, test.piece}), test.usable);
  }
}

// Positions in a piece file count the digests too: record n of a piece starts at n * 1032 when
// records hold 1000 bytes. Offset 2500 lies in record 2, so the request runs from 2064 to 3 * 1032
// - 1 = 3095, and the range starts 500 bytes into the verified data.
TEST(TransportLayout, RangesMapOntoPieces) {
  struct Piece {
    const char* suffix;
    std::int64_t first, last, count;
  };
  // In the case across three pieces, bytes 2999 to 6000 take one byte from the end of piece 0, all
  // 3000 of piece 1 and one from the start of piece 2. In a file of 3500 bytes, piece 1 holds a
  // single record of 500 bytes, so its request ends at 500 + 32 - 1 = 531.
  struct Case {
    const char* what;
    TransportLayout layout;
    std::int64_t fileSize, offset, size, skip;
    std::vector<Piece> pieces;
  } cases[] = {
      {"one record range", {1000, 1000000}, 10000, 2500, 100, 500, {{".0", 2064, 3095, 100}}},
      {"across two pieces", {1000, 3000}, 10000, 2500, 1000, 500, {{".0", 2064, 3095, 500}, {".1", 0, 1031, 500}}},
      {"across three pieces",
       {1000, 3000},
       10000,
       2999,
       3002,
       999,
       {{".0", 2064, 3095, 1}, {".1", 0, 3095, 3000}, {".2", 0, 1031, 1}}},
      {"the short last record", {1000, 3000}, 3500, 3200, 300, 200, {{".1", 0, 531, 300}}},
      {"the whole file", {1000, 3000}, 3500, 0, 3500, 0, {{".0", 0, 3095, 3000}, {".1", 0, 531, 500}}},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.what);
    std::vector<RangePiece> pieces;
    // Starts at -1 because 0 is a right answer for some ranges; a plan that left it unset would
    // otherwise pass there.
    std::int64_t skip = -1;
    ASSERT_TRUE(PlanRangePieces("u", &test.layout, test.fileSize, test.offset, test.size, &pieces, &skip));
    EXPECT_EQ(skip, test.skip);
    // Stops the test on a wrong count, since the loop below indexes the expected pieces by the
    // number of planned ones.
    ASSERT_EQ(pieces.size(), test.pieces.size());
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      EXPECT_EQ(pieces[i].url, std::string("u") + test.pieces[i].suffix);
      EXPECT_EQ(pieces[i].first, test.pieces[i].first);
      EXPECT_EQ(pieces[i].last, test.pieces[i].last);
      EXPECT_EQ(pieces[i].count, test.pieces[i].count);
    }
  }
  std::vector<RangePiece> pieces;
  std::int64_t skip = 0;
  // Without a layout there is no suffix and no digest to count: 20 bytes from offset 10 end at
  // byte 29.
  ASSERT_TRUE(PlanRangePieces("u", nullptr, 100, 10, 20, &pieces, &skip));
  ASSERT_EQ(pieces.size(), 1u);
  EXPECT_EQ(pieces[0].url, "u");
  EXPECT_EQ(pieces[0].last, 29);
  TransportLayout layout{1000, 3000};
  // In turn: an empty range, a negative offset, a range that ends at 105 in a file of 100 bytes,
  // and the largest size the type can hold.
  for (auto [offset, size] : {std::pair<std::int64_t, std::int64_t>{0, 0}, {-1, 10}, {95, 10}, {0, INT64_MAX}}) {
    EXPECT_FALSE(PlanRangePieces("u", &layout, 100, offset, size, &pieces, &skip)) << offset << "+" << size;
  }
}

// The buffers hold records of 10 bytes, so a full record with its digest takes 42. The case with a
// tail of a digest only ends in the correct digest of no data at all; it must still fail, because
// a record holds at least one byte.
TEST(TransportLayout, DigestsAreCheckedAndStripped) {
  const std::string a(10, 'a'), b(4, 'b');
  struct Case {
    const char* what;
    std::string buffer;
    bool good;
  } cases[] = {
      {"two records, the last short", a + MD5Hex(a) + b + MD5Hex(b), true},
      {"upper-case digits",
       a +
           [&] {
             std::string d = MD5Hex(a);
             std::transform(d.begin(), d.end(), d.begin(), ::toupper);
             return d;
           }(),
       true},
      {"a wrong digest", a + MD5Hex(b), false},
      {"a data byte changed", "x" + a.substr(1) + MD5Hex(a), false},
      {"digest text that is no hex", a + std::string(32, 'z'), false},
      {"a tail shorter than a digest", a + MD5Hex(a) + "0123", false},
      {"a tail of a digest only", a + MD5Hex(a) + MD5Hex(""), false},
      {"nothing", "", false},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.what);
    // The check strips the digests in place, so it works on a copy and the case keeps its original
    // for the comparison below.
    std::string buffer = test.buffer;
    ASSERT_EQ(VerifyAndStripMD5(&buffer, 10), test.good);
    if (test.good) {
      // A 'b' in the buffer marks the case with two records. The other good case has none, as its
      // digits are upper-case; a new good case whose lower-case digest contains the hex digit b
      // would be taken for two records.
      EXPECT_EQ(buffer, test.buffer.find('b') != std::string::npos ? a + b : a);
    }
  }
}

TEST(TransportLayout, LocalFilesServeRanges) {
  Kestrune::Testing::TemporaryFolder folder;
  std::string path = folder.Join("local.bin");
  std::vector<std::uint8_t> data = Kestrune::Testing::RandomBytes(5000, 4);
  Kestrune::Testing::WriteFileBytes(path, data);
  TransportRequest request;
  request.url = "file://" + path;
  std::vector<std::uint8_t> bytes(1000);
  ASSERT_TRUE(ReadRange(request, bytes.data(), 5000, 4000, 1000));
  EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), data.begin() + 4000));
  // The caller claims 6000 bytes, so the range 4500 to 5499 passes as inside the file; the read
  // has to fail because the file itself ends at 5000.
  EXPECT_FALSE(ReadRange(request, bytes.data(), 6000, 4500, 1000)) << "the file is shorter than the range";
  // A scheme the transport does not serve and an empty URL must both end in a failed read.
  request.url = "ftp://example/local.bin";
  EXPECT_FALSE(ReadRange(request, bytes.data(), 5000, 0, 10));
  request.url = "";
  EXPECT_FALSE(ReadRange(request, bytes.data(), 5000, 0, 10));
}

// A server holding data.bin whole and as piece files.
class TransportServerTest : public ::testing::Test {
 protected:
  // Ten full records of 1000 bytes. In pieces of 3000 that makes split.bin.0 to split.bin.3, the
  // last holding record 9 alone.
  static constexpr std::int64_t FileSize = 10000;

  void SetUp() override {
    KESTRUNE_START_NGINX_OR_SKIP(server_);
    URL::SetCertificateAuthorityFile(server_.CertificateAuthorityFile().c_str());
    std::vector<std::uint8_t> bytes = Kestrune::Testing::RandomBytes(FileSize, 12);
    data_.assign(bytes.begin(), bytes.end());
    // data.bin has to be in place before the pieces are written, since WritePieces cuts them from
    // the server's copy of it.
    server_.PutFile("data.bin", data_);
    WritePieces("small.bin", 1000, 1000000);
    WritePieces("split.bin", 1000, 3000);
  }
  // Runs before the fixture's members are destroyed, so the web client is shut down while server_
  // still exists. The certificate file is a setting outside the fixture and is reset so that it
  // does not reach later tests.
  void TearDown() override {
    URL::ShutdownWebClient();
    URL::SetCertificateAuthorityFile(nullptr);
  }

  void WritePieces(const std::string& name, int record, int piece) {
    std::string files = server_.FilesFolder();
    ASSERT_TRUE(Testing::WritePieceFiles(files + "/data.bin", record, piece, files + "/" + name));
  }
  std::string Log() const { return NginxTestServer::ReadLog(server_.AccessLog()); }
  // Reads the log anew on each call, so that polling sees lines added since. It counts occurrences
  // of the text rather than lines; the text passed should appear once in a request's line.
  std::size_t LogLinesWith(const std::string& text) const {
    std::string log = Log();
    std::size_t count = 0;
    for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++count;
    return count;
  }
  // Waits, up to 30 s, for nginx to write a request's line (it does so when the request ends).
  void WaitForLogLines(const std::string& text, std::size_t count) const {
    // Running out of time is not reported here; the expectation that follows in the test then
    // fails on the log it finds.
    const std::uint64_t until = Time::GetMilliseconds() + 30000;
    while (LogLinesWith(text) < count && Time::GetMilliseconds() < until) Thread::Sleep(10);
  }
  // Three attempts instead of the default two; the test with the damaged piece counts them in the
  // log.
  TransportRequest Request(const std::string& name, std::optional<TransportLayout> layout = std::nullopt) const {
    TransportRequest request;
    request.url = server_.Url("/files/" + name);
    request.transport = layout;
    request.maxRetry = 3;
    return request;
  }

  // The fixture's own copy of data.bin, which the tests compare every successful read with.
  NginxTestServer server_;
  std::string data_;
};

TEST_F(TransportServerTest, RangesArriveWholeAndFromPieces) {
  struct Case {
    const char* what;
    const char* name;
    std::optional<TransportLayout> layout;
  } sources[] = {{"the plain file", "data.bin", std::nullopt},
                 {"one piece file", "small.bin", TransportLayout{1000, 1000000}},
                 {"pieces of three records", "split.bin", TransportLayout{1000, 3000}}};
  // Chosen for their edges with pieces of 3000: 2999+3002 touches three pieces, 8000+2000 crosses
  // into the last one, 9999+1 is the file's last byte, and 4321+1234 starts and ends inside
  // records of piece 1.
  const std::pair<std::int64_t, std::int64_t> ranges[] = {{0, 1},    {2500, 100},  {2999, 3002}, {0, FileSize},
                                                          {9999, 1}, {8000, 2000}, {4321, 1234}};
  for (const Case& source : sources) {
    for (auto [offset, size] : ranges) {
      SCOPED_TRACE(testing::Message() << source.what << " " << offset << "+" << size);
      std::string bytes(static_cast<std::size_t>(size), '\0');
      ASSERT_TRUE(ReadRange(Request(source.name, source.layout), bytes.data(), FileSize, offset, size))
          << NewestError();
      EXPECT_EQ(bytes, data_.substr(static_cast<std::size_t>(offset), static_cast<std::size_t>(size)));
    }
  }
}

TEST_F(TransportServerTest, TheServerIsAskedForWholeRecordsWithTheirDigests) {
  std::string bytes(100, '\0');
  ASSERT_TRUE(ReadRange(Request("small.bin", TransportLayout{1000, 1000000}), bytes.data(), FileSize, 2500, 100));
  EXPECT_EQ(bytes, data_.substr(2500, 100));
  // The log line may come after the read has returned, so it is waited for before the log is
  // searched. The 1032 bytes in it are one record of 1000 and its digest, although the caller
  // wanted only 100.
  WaitForLogLines("small.bin.0", 1);
  EXPECT_NE(
      Log().find("\"GET /files/small.bin.0 HTTP/1.1\" 206 1032 \"Kestrune Web Client\" range=\"bytes=2064-3095\""),
      std::string::npos)
      << Log();
  // The short last record: up to its digest and no further.
  ASSERT_TRUE(ReadRange(Request("split.bin", TransportLayout{1000, 3000}), bytes.data(), FileSize, 9950, 50));
  // Byte 9950 lies in record 9, the first of piece 3, so the request starts at 0 of that piece
  // file.
  WaitForLogLines("split.bin.3", 1);
  EXPECT_NE(Log().find("\"GET /files/split.bin.3 HTTP/1.1\" 206 1032 \"Kestrune Web Client\" range=\"bytes=0-1031\""),
            std::string::npos)
      << Log();
}

TEST_F(TransportServerTest, ADamagedPieceIsRefusedAndFetchedAgain) {
  // bad.bin is split.bin with one data byte of piece 1 changed: byte 4468 of the file, in record 4.
  for (int piece = 0; piece < 4; ++piece) {
    std::string suffix = "." + std::to_string(piece);
    std::vector<std::uint8_t> bytes = Kestrune::Testing::ReadFileBytes(server_.FilesFolder() + "/split.bin" + suffix);
    // Byte 1500 of the piece file is past the first 1032 bytes, hence byte 468 of the piece's
    // second record: 3000 + 1000 + 468 = 4468 in the file. Flipping a bit changes the byte
    // whatever its value was.
    if (piece == 1) bytes[1500] ^= 0x20;
    server_.PutFile("bad.bin" + suffix, std::string(bytes.begin(), bytes.end()));
  }
  const TransportLayout layout{1000, 3000};
  std::string bytes(2000, '\0');
  Debug::SetErrorChain(nullptr);
  EXPECT_FALSE(ReadRange(Request("bad.bin", layout), bytes.data(), FileSize, 3000, 2000));  // records 3 and 4
  // The error names the file's URL, while the fetch problem names the piece. Its offset, 4000, is
  // where the failing record starts, not the changed byte at 4468.
  EXPECT_EQ(NewestError(), "MD5 check failed - " + server_.Url("/files/bad.bin"));
  EXPECT_EQ(GetFetchProblem(),
            "the bytes " + server_.Url("/files/bad.bin.1") + " sent fail their check at offset 4000");
  WaitForLogLines("bad.bin.1", 3);
  EXPECT_EQ(LogLinesWith("GET /files/bad.bin.1 "), 3u) << "each attempt fetched the piece again";
  // Records of the other pieces still arrive.
  ASSERT_TRUE(ReadRange(Request("bad.bin", layout), bytes.data(), FileSize, 500, 2000));
  EXPECT_EQ(bytes, data_.substr(500, 2000));

  // Through the partial file: the bad piece's blocks are never stored.
  Kestrune::Testing::TemporaryFolder folder;
  Storage::StreamedFileInfo file{"/bad.bin", FileSize, layout, {{server_.Url("/files"), 2}}, {}};
  auto source = Storage::HttpSource::Create(file);
  ASSERT_NE(source, nullptr);
  Storage::PartialFileOptions options;
  options.blockSize = 1000;
  options.source = source.get();
  auto partial = Storage::DiskPartialFile::Open(folder.Join("bad.bin"), FileSize, 1, options);
  ASSERT_NE(partial, nullptr);
  // Bytes 0 to 1999 come from piece 0, which is intact. In the refused range, record 3 is itself
  // undamaged, yet its block must not be present either. That leaves the first 2000 bytes as the
  // only ones available.
  EXPECT_EQ(partial->RequestRange(0, 2000), Storage::RangeState::Present);
  EXPECT_EQ(partial->RequestRange(3000, 2000), Storage::RangeState::Refused);
  EXPECT_FALSE(partial->IsRangePresent(3000, 1000));
  EXPECT_EQ(partial->CountAvailable(0, FileSize), 2000u);
}

TEST_F(TransportServerTest, AFailedReadSaysWhatTheServerAnswered) {
  // 30000 bytes, so that the connection cut after some 16 KiB falls inside the body.
  server_.PutFile("long.bin", data_ + data_ + data_);
  struct Case {
    const char* location;
    std::int64_t fileSize, offset, size;
    const char* problem;  // after the URL
  } cases[] = {
      {"/status/500", FileSize, 0, 100, " answered status 500 for bytes 0-99"},
      {"/unavailable/data.bin", FileSize, 100, 100, " answered status 503 for bytes 100-199"},
      {"/files/missing.bin", FileSize, 0, 100, " answered status 404 for bytes 0-99"},
      // The whole file where a range was asked for.
      {"/norange/data.bin", FileSize, 100, 100, " answered status 200 for bytes 100-199"},
      // The file on the server is shorter than the manifest says.
      {"/files/data.bin", 2 * FileSize, FileSize - 50, 100, " answered bytes 9950-10049 with 50 of their 100 bytes"},
      // The connection is cut some 16 KiB into the body.
      {"/drop/long.bin", 3 * FileSize, 0, 3 * FileSize, " broke off its answer for bytes 0-29999 after "},
      // Redirected again and again: an answer each time, but never the bytes.
      {"/moved-loop", FileSize, 0, 100, " redirected the request for bytes 0-99 more than 5 times"},
      // More body than the Content-Range it announced.
      {"/overlong", FileSize, 0, 10, " sent more than the 10 bytes 0-9 it was asked for"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.location);
    TransportRequest request;
    request.url = server_.Url(test.location);
    // A single attempt, so the problem noted is the one from the only request made.
    request.maxRetry = 1;
    std::string bytes(static_cast<std::size_t>(test.size), '\0');
    // Clears what the previous case left, which could otherwise be mistaken for this read's
    // problem.
    NoteFetchProblem("");
    EXPECT_FALSE(ReadRange(request, bytes.data(), test.fileSize, test.offset, test.size));
    // Compares only the start of the text: rfind with position 0 can match nowhere else. The case
    // with the dropped connection needs this, as the number of bytes that arrived before the cut
    // varies.
    EXPECT_EQ(GetFetchProblem().rfind(request.url + test.problem, 0), 0u) << GetFetchProblem();
  }
}

TEST_F(TransportServerTest, AStalledServerTimesOut) {
  TransportRequest request;
  request.settings.defaultTimeout = 300;
  request.url = server_.Url("/stall");
  request.maxRetry = 2;
  std::string bytes(100, '\0');
  Debug::SetErrorChain(nullptr);
  EXPECT_FALSE(ReadRange(request, bytes.data(), FileSize, 0, 100));
  EXPECT_EQ(NewestError(), "DownloadURL failed - Timed out - " + request.url);
  // A server that keeps sending, but too slowly, meets the read's deadline.
  server_.PutFile("slow.bin", data_ + data_ + data_);
  // The request keeps its time-out of 300 ms and its two attempts from the first half; only the
  // location and the deadline change. Both ways of running out of time must give the same error
  // text.
  request.url = server_.Url("/trickle/slow.bin");
  request.deadlineMilliseconds = 1500;
  bytes.assign(20000, '\0');
  Debug::SetErrorChain(nullptr);
  EXPECT_FALSE(ReadRange(request, bytes.data(), 3 * FileSize, 0, 20000));
  EXPECT_EQ(NewestError(), "DownloadURL failed - Timed out - " + request.url);
}

// The program's stop of every fetch, as the tests set it.
std::atomic<bool> programStop{false};
// The stop check is handed over as a plain function pointer, which can carry no state, so the flag
// it reads lives outside the test.
bool IsProgramStopped() { return programStop.load(); }

TEST_F(TransportServerTest, ACancelledReadEndsWithoutWaitingForTheServer) {
  server_.PutFile("slow.bin", data_ + data_ + data_);
  URL::SetStopCheck(&IsProgramStopped);
  for (bool byProgram : {false, true}) {
    for (const char* location : {"/trickle/slow.bin", "/stall"}) {
      SCOPED_TRACE(testing::Message() << location << (byProgram ? ", the program's stop" : ", the read's cancel"));
      TransportRequest request;
      request.url = server_.Url(location);
      std::atomic<bool> cancel{false};
      request.cancel = &cancel;
      // The previous round may have left the stop set, which would end this read before it began.
      programStop.store(false);
      std::atomic<std::uint64_t> cancelledAt{0};
      std::thread canceller([&] {
        Thread::Sleep(300);  // most likely while the transfer runs; before it, the read fails all the same
        // The time is stored before the flag is set. A read ended by the flag therefore ends no
        // earlier than this time; the other way round, the unsigned difference below could wrap to
        // a huge number.
        cancelledAt.store(Time::GetMilliseconds());
        (byProgram ? programStop : cancel).store(true);
      });
      std::string bytes(20000, '\0');
      Debug::SetErrorChain(nullptr);
      EXPECT_FALSE(ReadRange(request, bytes.data(), 3 * FileSize, 0, 20000));
      // Taken before the join, so that waiting for the other thread does not count as time the
      // read needed. The join in turn has to come before cancelledAt is read and before the flags
      // the thread refers to go out of scope.
      const std::uint64_t ended = Time::GetMilliseconds();
      canceller.join();
      // Far below the read's deadline of 120 s and the request's time-out of 10 s: the client looks at
      // the cancel every 20 ms.
      EXPECT_LT(ended - cancelledAt.load(), 1000u);
      EXPECT_EQ(NewestError(), "DownloadURL failed - Cancelled - " + request.url);
    }
  }
  // A stop that is there before the read fails it at once; once the stop is over, reads go on.
  Storage::StreamedFileInfo file{"/data.bin", FileSize, std::nullopt, {{server_.Url("/files"), 2}}, {}};
  auto source = Storage::HttpSource::Create(file, {}, nullptr);
  ASSERT_NE(source, nullptr);
  std::string bytes(100, '\0');
  programStop.store(true);
  EXPECT_FALSE(source->Read(bytes.data(), 0, 100));
  programStop.store(false);
  EXPECT_TRUE(source->Read(bytes.data(), 0, 100));
  EXPECT_EQ(bytes, data_.substr(0, 100));
  // The check is set outside the fixture and would otherwise stay in force for the tests that
  // follow.
  URL::SetStopCheck(nullptr);
}

TEST_F(TransportServerTest, AFailingServerIsSetAsideForTheNextOne) {
  Storage::StreamedFileInfo file{
      "/data.bin", FileSize, std::nullopt, {{server_.Url("/unavailable"), 2}, {server_.Url("/files"), 2}}, {}};
  auto source = Storage::HttpSource::Create(file);
  ASSERT_NE(source, nullptr);
  std::string bytes(500, '\0');
  // Three reads, all answered by the second server. The counts below show that only the first read
  // spent attempts on the failing one: two lines for it in all, against three for the server that
  // works.
  for (std::int64_t offset : {0, 700, 9500}) {
    ASSERT_TRUE(source->Read(bytes.data(), offset, 500)) << NewestError();
    EXPECT_EQ(bytes, data_.substr(static_cast<std::size_t>(offset), 500));
  }
  // 9990 + 500 goes past the end at 10000. The count of three successful requests below also shows
  // that this read fetched nothing.
  EXPECT_FALSE(source->Read(bytes.data(), FileSize - 10, 500)) << "outside the file";
  WaitForLogLines("GET /files/data.bin", 3);
  EXPECT_EQ(LogLinesWith("GET /unavailable/data.bin HTTP/1.1\" 503"), 2u) << "asked twice, then set aside";
  EXPECT_EQ(LogLinesWith("GET /files/data.bin HTTP/1.1\" 206"), 3u);

  // The last server is never given up: while all are set aside they are still tried.
  Storage::StreamedFileInfo lone{"/data.bin", FileSize, std::nullopt, {{server_.Url("/unavailable/lone"), 1}}, {}};
  // With one attempt allowed and no other server, each of the two failed reads must leave its own
  // line in the log.
  auto alone = Storage::HttpSource::Create(lone);
  ASSERT_NE(alone, nullptr);
  EXPECT_FALSE(alone->Read(bytes.data(), 0, 10));
  EXPECT_FALSE(alone->Read(bytes.data(), 0, 10));
  WaitForLogLines("/unavailable/lone", 2);
  EXPECT_EQ(LogLinesWith("GET /unavailable/lone/data.bin"), 2u);
}

// The digests of `bytes` in pieces of `piece` bytes, as a manifest gives them.
Storage::PieceDigests DigestsOf(const std::string& bytes, std::int64_t piece) {
  // The last piece may be short: 10000 bytes in pieces of 4096 give digests over 4096, 4096 and
  // 1808 bytes. The piece size must be positive, or the loop would not advance.
  Storage::PieceDigests digests{piece, {}};
  for (std::size_t at = 0; at < bytes.size(); at += static_cast<std::size_t>(piece)) {
    Hash::MD5Digest(std::min(bytes.size() - at, static_cast<std::size_t>(piece)), bytes.data() + at,
                    digests.digests.emplace_back().data());
  }
  return digests;
}

TEST_F(TransportServerTest, PiecesThatFailTheManifestsDigestsAreRefused) {
  // Another file of the same size under the same name: one byte differs, in the second of three pieces.
  std::string substitute = data_;
  // Byte 6000 lies in the second piece, bytes 4096 to 8191, so the first and third pieces still
  // match their digests.
  substitute[6000] = static_cast<char>(substitute[6000] ^ 0x20);
  server_.PutFile("right-data.bin", data_);
  server_.PutFile("wrong-data.bin", substitute);
  const Storage::PieceDigests digests = DigestsOf(data_, 4096);
  // These are prefixes rather than folders: joined with the name "-data.bin" they give
  // right-data.bin and wrong-data.bin, so one description can list both files as servers of the
  // same file.
  const std::string right = server_.Url("/files/right"), wrong = server_.Url("/files/wrong");
  std::string bytes;

  // Only the substitute: the pieces it holds rightly still serve; the one it changed is asked for twice
  // and refused, and the problem names the bytes.
  auto substituted = Storage::HttpSource::Create({"-data.bin", FileSize, std::nullopt, {{wrong, 2}}, digests});
  ASSERT_NE(substituted, nullptr);
  bytes.assign(100, '\0');
  ASSERT_TRUE(substituted->Read(bytes.data(), 100, 100)) << NewestError();
  EXPECT_EQ(bytes, data_.substr(100, 100));
  bytes.assign(2000, '\0');
  NoteFetchProblem("");
  EXPECT_FALSE(substituted->Read(bytes.data(), 5000, 2000));
  EXPECT_EQ(GetFetchProblem(),
            "the bytes " + wrong + "-data.bin sent for bytes 4096-8191 do not match the manifest's digest");
  WaitForLogLines("GET /files/wrong-data.bin", 3);
  // One request for the first piece, read successfully above, and two for the changed one.
  EXPECT_EQ(LogLinesWith("GET /files/wrong-data.bin"), 3u) << "the changed piece asked for twice";

  // With the right server after it, the read is served from there.
  auto both = Storage::HttpSource::Create({"-data.bin", FileSize, std::nullopt, {{wrong, 2}, {right, 2}}, digests});
  ASSERT_NE(both, nullptr);
  ASSERT_TRUE(both->Read(bytes.data(), 5000, 2000)) << NewestError();
  EXPECT_EQ(bytes, data_.substr(5000, 2000));
  EXPECT_EQ(both->LastServedFrom(), right + "-data.bin");

  // Ranges are fetched as whole pieces and handed on as asked, wherever they start and end.
  auto checked = Storage::HttpSource::Create({"-data.bin", FileSize, std::nullopt, {{right, 2}}, digests});
  ASSERT_NE(checked, nullptr);
  // Besides the whole file: two bytes across the first piece boundary, exactly the second piece,
  // the end of the file from inside the last piece, exactly the short last piece, and the last
  // byte alone.
  for (auto [offset, size] : {std::pair<std::int64_t, std::int64_t>{0, FileSize},
                              {4095, 2},
                              {4096, 4096},
                              {9000, 1000},
                              {8192, 1808},
                              {FileSize - 1, 1}}) {
    SCOPED_TRACE(testing::Message() << size << " bytes at " << offset);
    bytes.assign(static_cast<std::size_t>(size), '\0');
    ASSERT_TRUE(checked->Read(bytes.data(), offset, size)) << NewestError();
    EXPECT_EQ(bytes, data_.substr(static_cast<std::size_t>(offset), static_cast<std::size_t>(size)));
  }
}

// Needs no server, since each description must be refused when the source is created. For the
// digest counts, 10 bytes in pieces of 4 need three digests where two are given, and in pieces of
// 5 need two where three are given.
TEST(HttpSource, UnusableDescriptionsAreRefused) {
  struct Case {
    const char* what;
    Storage::StreamedFileInfo file;
  } cases[] = {
      {"no server", {"/a", 10, std::nullopt, {}, {}}},
      {"another scheme", {"/a", 10, std::nullopt, {{"ftp://host", 2}}, {}}},
      {"a negative size", {"/a", -1, std::nullopt, {{"http://host", 2}}, {}}},
      {"records of 0 bytes", {"/a", 10, TransportLayout{0, 1000}, {{"http://host", 2}}, {}}},
      {"pieces that split records", {"/a", 10, TransportLayout{1000, 1500}, {{"http://host", 2}}, {}}},
      {"digests without a piece size", {"/a", 10, std::nullopt, {{"http://host", 2}}, {0, {{}}}}},
      {"fewer digests than pieces", {"/a", 10, std::nullopt, {{"http://host", 2}}, {4, {{}, {}}}}},
      {"more digests than pieces", {"/a", 10, std::nullopt, {{"http://host", 2}}, {5, {{}, {}, {}}}}},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.what);
    EXPECT_EQ(Storage::HttpSource::Create(test.file), nullptr);
  }
}

}  // namespace
}  // namespace Kestrune::Streaming::Transport
