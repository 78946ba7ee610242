/*
 * Runs the web client against a local test server and checks what each request's callback saw,
 * what the server logged, or both. Most tests follow one path: set the fields of a
 * RecordingCallback, start it with DownloadURL, wait for its completion, then read the recorded
 * result, status and body. A table of cases covers the possible ends of a request, and separate
 * tests cover concurrency, shutdown, the program-wide stop and chained requests. Callbacks are
 * filled in before the start and read after completion, because the client thread writes to them
 * in between. The stop check, the certificate file and the client itself are shared by the whole
 * process, so a test that changes them affects later requests too.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "Source/Packages/streaming/Web/DownloadURL.h"
#include "Source/Packages/streaming/Web/Test/WebClientTestSupport.h"
#include "Source/Packages/streaming/Web/DownloadCallbacks.h"
#include "Tests/Support/ChildPrograms.h"

namespace Kestrune::URL {
namespace {

using Kestrune::Testing::NginxTestServer;
using Testing::RecordingCallback;
using Testing::WebClientTest;
using Testing::WholeFileBytes;

// A port nothing listens on: bound by the system, then closed again.
int ClosedPort() {
  // Binding to port 0 lets the system pick a free port, and the socket closes when python exits,
  // so a connection to that port is refused.
  std::string port = Kestrune::Testing::RunCommand(
      "python3 -c 'import socket; s=socket.socket(); s.bind((\"127.0.0.1\", 0)); print(s.getsockname()[1])'");
  // The command's output ends with the line break that print adds; stoi stops at the first
  // character that is no digit.
  return std::stoi(port);
}

// Both ends are inclusive, as in an HTTP range, hence the + 1: Slice(whole, 1000, 70999) gives
// 70000 bytes.
std::string Slice(const std::string& bytes, std::size_t first, std::size_t last) {
  return bytes.substr(first, last - first + 1);
}

// Reads the log until it holds `lines` lines: nginx writes a request's line once the answer is out, so
// it can come a moment after the client saw the end.
std::vector<std::string> WaitForLogLines(const std::string& path, std::size_t lines) {
  // Called only for its waiting; the count it returns is not needed, since the log is read afresh
  // below and may by then hold more lines than asked for.
  NginxTestServer::CountInLog(path, "\n", lines);
  const std::string text = NginxTestServer::ReadLog(path);
  std::vector<std::string> found;
  // Only text ended by a line break counts as a line, so a last line that is still being written
  // is left out.
  for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    found.push_back(text.substr(start, end - start));
  return found;
}

// One row of the table: how to build the address, how to set up the callback, and what must come
// out. The address is a function because the table is built before a test has its server, whose
// address is known only at run time.
struct DownloadCase {
  const char* name;
  std::function<std::string(const NginxTestServer&)> url;
  std::function<void(RecordingCallback&)> configure;
  DownloadResult result;
  // 0 means the request ended without a final status, as with a refused connection or a redirect
  // that could not be followed to its end.
  int status;
  // The body OnData must have received in all (checked when given).
  std::function<std::string(const std::string& whole)> body;
};

// The returned function keeps the pointer and not a copy of the text, so `path` must outlive it;
// the string literals used in the tables do.
std::function<std::string(const NginxTestServer&)> At(const char* path) {
  return [path](const NginxTestServer& server) { return server.Url(path); };
}
std::function<std::string(const NginxTestServer&)> TlsAt(const char* path) {
  return [path](const NginxTestServer& server) { return server.TlsUrl(path); };
}
void Plain(RecordingCallback&) {}
// Both ends are inclusive and are passed on unchecked, so the refused cases can use it for invalid
// ranges such as 10 to 9.
std::function<void(RecordingCallback&)> Range(std::int64_t first, std::int64_t last) {
  return [first, last](RecordingCallback& callback) {
    callback.rangeFirst = first;
    callback.rangeLast = last;
  };
}
std::function<void(RecordingCallback&)> Timeout(int milliseconds) {
  return [milliseconds](RecordingCallback& callback) { callback.timeout = milliseconds; };
}
std::string Whole(const std::string& whole) { return whole; }
// Demands that no body byte arrived. A null `body` in a row is different: it skips the check.
std::string Nothing(const std::string&) { return ""; }

// Rows with a null body end part way through a transfer, where the number of bytes already
// delivered depends on timing. In "range past the end" the server cuts the range at the last byte,
// so 10 bytes come and the request still succeeds. "range from 0 answered with the whole file"
// must fail although the body would begin with the right bytes, because only a 206 answers a
// range.
const DownloadCase DownloadCases[] = {
    {"whole file", At("/files/whole.bin"), Plain, DownloadOk, 200, Whole},
    {"whole file over TLS", TlsAt("/files/whole.bin"), Plain, DownloadOk, 200, Whole},
    {"range", At("/files/whole.bin"), Range(1000, 70999), DownloadOk, 206,
     [](const std::string& whole) { return Slice(whole, 1000, 70999); }},
    {"range past the end", At("/files/whole.bin"), Range(WholeFileBytes - 10, WholeFileBytes + 100), DownloadOk, 206,
     [](const std::string& whole) { return Slice(whole, WholeFileBytes - 10, WholeFileBytes - 1); }},
    {"range answered with the whole file", At("/norange/whole.bin"), Range(1000, 1999), DownloadFailed, 200, Nothing},
    {"range from 0 answered with the whole file", At("/norange/whole.bin"), Range(0, 99), DownloadFailed, 200, Nothing},
    {"HEAD", At("/files/whole.bin"), [](RecordingCallback& callback) { callback.wantsData = false; }, DownloadOk, 200,
     Nothing},
    {"empty file", At("/files/empty.bin"), Plain, DownloadOk, 200, Nothing},
    {"204", At("/status/204"), Plain, DownloadOk, 204, Nothing},
    {"not modified since", At("/files/whole.bin"),
     [](RecordingCallback& callback) { callback.ifModifiedSince = "Fri, 01 Jan 2100 00:00:00 GMT"; },
     DownloadNotModified, 304, Nothing},
    {"modified since", At("/files/whole.bin"),
     [](RecordingCallback& callback) { callback.ifModifiedSince = "Thu, 01 Jan 1970 00:00:01 GMT"; }, DownloadOk, 200,
     Whole},
    {"400", At("/status/400"), Plain, DownloadBadRequest, 400, Nothing},
    {"401", At("/status/401"), Plain, DownloadFailed, 401, Nothing},
    {"403", At("/status/403"), Plain, DownloadForbidden, 403, Nothing},
    {"404", At("/status/404"), Plain, DownloadNotFound, 404, Nothing},
    {"missing file", At("/files/missing.bin"), Plain, DownloadNotFound, 404, Nothing},
    {"500", At("/status/500"), Plain, DownloadFailed, 500, Nothing},
    {"503", At("/status/503"), Plain, DownloadFailed, 503, Nothing},
    {"connection cut mid-body", At("/drop/whole.bin"), Plain, DownloadFailed, 200, nullptr},
    {"no answer", At("/stall"), Timeout(300), DownloadTimedOut, 0, Nothing},
    {"body stops", At("/trickle/whole.bin"), Timeout(300), DownloadTimedOut, 200, nullptr},
    {"closed port",
     [](const NginxTestServer&) { return "http://127.0.0.1:" + std::to_string(ClosedPort()) + "/files/whole.bin"; },
     Plain, DownloadCannotConnect, 0, Nothing},
    // A label longer than 63 bytes cannot be put into a query, so no resolver is asked.
    {"unresolvable name",
     [](const NginxTestServer&) { return "http://" + std::string(70, 'x') + ".invalid/files/whole.bin"; }, Plain,
     DownloadHostNotResolved, 0, Nothing},
    {"OnData says stop", At("/files/whole.bin"), [](RecordingCallback& callback) { callback.abortAfterBytes = 1; },
     DownloadAborted, 200, nullptr},
    {"cancelled during the transfer", At("/throttled/big.bin"),
     [](RecordingCallback& callback) { callback.cancelAfterBytes = 1; }, DownloadCancelled, 200, nullptr},
    {"cancelled before an answer", At("/stall"), [](RecordingCallback& callback) { callback.RequestCancel(); },
     DownloadCancelled, 0, Nothing},
    {"redirect followed", At("/moved/small.txt"), Plain, DownloadOk, 200,
     [](const std::string&) { return std::string("a small reply\n"); }},
    {"redirect not followed", At("/moved/small.txt"), [](RecordingCallback& callback) { callback.follows = false; },
     DownloadFailed, 302, Nothing},
    {"endless redirects", At("/moved-loop"), Plain, DownloadTooManyRedirects, 0, Nothing},
    {"redirect to another scheme", At("/moved-away"), Plain, DownloadFailed, 0, Nothing},
    {"a body beyond its Content-Range", At("/overlong"), Range(0, 9), DownloadTooLong, 206, nullptr},
};

// Runs the rows one after another, each with a fresh callback, so nothing recorded by one row can
// leak into the next.
TEST_F(WebClientTest, EachRequestEndsWithItsResult) {
  for (const DownloadCase& test : DownloadCases) {
    SCOPED_TRACE(test.name);
    RecordingCallback callback;
    test.configure(callback);
    // The address is a temporary string that is gone after this statement, while the transfer may
    // still be running, so the client cannot go on using the caller's pointer once DownloadURL has
    // returned.
    ASSERT_TRUE(DownloadURL(test.url(server_).c_str(), &callback));
    callback.WaitForCompletion();
    EXPECT_EQ(callback.GetResult(), test.result);
    EXPECT_EQ(callback.status, test.status);
    EXPECT_EQ(callback.completions.load(), 1);
    // A std::function made from nullptr is empty and tests as false, which is how a row leaves the
    // body unchecked.
    if (test.body) {
      std::string expected = test.body(whole_);
      // The sizes are compared first because two numbers make a readable failure. The contents go
      // through EXPECT_TRUE so that a mismatch does not print the whole binary body.
      EXPECT_EQ(callback.body.size(), expected.size());
      EXPECT_TRUE(callback.body == expected);
    }
    // Checked in one direction only: endless redirects do receive responses, yet they end with
    // status 0 because no final one was reached.
    if (test.status != 0) {
      EXPECT_TRUE(callback.receiving);
    }
  }
}

// Checks the length and date against the real file, then that a range reports the length of the
// part and not of the file.
TEST_F(WebClientTest, SizesAndDatesReachTheCallback) {
  RecordingCallback head;
  head.wantsData = false;
  ASSERT_TRUE(DownloadURL(server_.Url("/files/big.bin").c_str(), &head));
  head.WaitForCompletion();
  // A HEAD response announces the size of the file although no body follows, so the length must
  // arrive with no OnData call at all.
  EXPECT_EQ(head.contentLength, static_cast<std::int64_t>(Testing::BigFileBytes));
  EXPECT_EQ(head.dataCalls, 0);
  // The same date `date` gives for the file's modification time, in the form HTTP uses.
  std::string expected = Kestrune::Testing::RunCommand("TZ=GMT LC_ALL=C date -r '" + server_.FilesFolder() +
                                                       "/big.bin' '+%a, %d %b %Y %H:%M:%S GMT'");
  // RunCommand keeps the line break that `date` prints, so one is added to the header's value
  // before comparing.
  EXPECT_EQ(head.lastModified + "\n", expected);

  RecordingCallback range;
  range.rangeFirst = 10;
  range.rangeLast = 19;
  ASSERT_TRUE(DownloadURL(server_.Url("/files/big.bin").c_str(), &range));
  range.WaitForCompletion();
  // Bytes 10 to 19 inclusive are 10 bytes.
  EXPECT_EQ(range.contentLength, 10);
}

TEST_F(WebClientTest, SizesAndOffsetsBeyondFourGigabytes) {
  // 5368709127 bytes, past the 4294967296 that 32 bits can count. A length cut to 32 bits would
  // show as 1073741831 and fail the comparison below.
  constexpr std::int64_t Size = (5ll << 30) + 7;  // sparse: it takes no room
  server_.PutFile("huge.bin", "");
  // Growing the file this way writes no data; the added part reads as zeros, which is why the tail
  // below must be five zero bytes.
  std::filesystem::resize_file(server_.FilesFolder() + "/huge.bin", Size);
  RecordingCallback head;
  head.wantsData = false;
  ASSERT_TRUE(DownloadURL(server_.Url("/files/huge.bin").c_str(), &head));
  head.WaitForCompletion();
  EXPECT_EQ(head.GetResult(), DownloadOk);
  EXPECT_EQ(head.contentLength, Size);

  RecordingCallback tail;
  // The start offset itself lies beyond 4 GiB, and the end lies past the file. The server stops at
  // byte Size - 1, which leaves the bytes Size - 5 to Size - 1, five in all.
  tail.rangeFirst = Size - 5;
  tail.rangeLast = Size + 1000;
  ASSERT_TRUE(DownloadURL(server_.Url("/files/huge.bin").c_str(), &tail));
  tail.WaitForCompletion();
  EXPECT_EQ(tail.GetResult(), DownloadOk);
  EXPECT_EQ(tail.status, 206);
  EXPECT_EQ(tail.body, std::string(5, '\0'));
}

// Compares the whole log line of each request, so a header that is sent without being asked for
// fails the test just as a missing one does.
TEST_F(WebClientTest, TheServerSeesExactlyWhatWasAsked) {
  struct ShapeCase {
    std::function<void(RecordingCallback&)> configure;
    const char* line;
  };
  // An empty field means that the header was not sent. The third row's offsets need more than 32
  // bits, so a narrowed offset would show in the log. The first POST sets no content type and must
  // go out as text/html, with length 22 for the 22 characters of "version=3&product=demo".
  const ShapeCase cases[] = {
      {Plain, R"(GET /shape range="" since="" type="" length="" cookie="" agent="Kestrune Web Client" body="")"},
      {Range(0, 99),
       R"(GET /shape range="bytes=0-99" since="" type="" length="" cookie="" agent="Kestrune Web Client" body="")"},
      {Range(5000000000, 5000000099),
       R"(GET /shape range="bytes=5000000000-5000000099" since="" type="" length="" cookie="" agent="Kestrune Web Client" body="")"},
      {[](RecordingCallback& callback) { callback.wantsData = false; },
       R"(HEAD /shape range="" since="" type="" length="" cookie="" agent="Kestrune Web Client" body="")"},
      {[](RecordingCallback& callback) { callback.ifModifiedSince = "Sat, 19 Dec 2026 08:00:00 GMT"; },
       R"(GET /shape range="" since="Sat, 19 Dec 2026 08:00:00 GMT" type="" length="" cookie="" agent="Kestrune Web Client" body="")"},
      {[](RecordingCallback& callback) {
         callback.cookieName = "session";
         callback.cookieValue = "7f3a";
       },
       R"(GET /shape range="" since="" type="" length="" cookie="session=7f3a" agent="Kestrune Web Client" body="")"},
      {[](RecordingCallback& callback) { callback.postData = "version=3&product=demo"; },
       R"(POST /shape range="" since="" type="text/html" length="22" cookie="" agent="Kestrune Web Client" body="version=3&product=demo")"},
      {[](RecordingCallback& callback) {
         callback.postData = "a=1";
         callback.contentType = "application/x-www-form-urlencoded";
       },
       R"(POST /shape range="" since="" type="application/x-www-form-urlencoded" length="3" cookie="" agent="Kestrune Web Client" body="a=1")"},
  };
  // The number of lines the log must hold so far. It grows by one for each case, so a request that
  // reached the server twice can show up as a wrong count.
  std::size_t sent = 0;
  for (const ShapeCase& test : cases) {
    SCOPED_TRACE(test.line);
    RecordingCallback callback;
    test.configure(callback);
    ASSERT_TRUE(DownloadURL(server_.Url("/shape").c_str(), &callback));
    callback.WaitForCompletion();
    EXPECT_EQ(callback.status, 204);
    // A range of a 204 is no partial answer; everything else succeeds.
    EXPECT_EQ(callback.GetResult(), callback.rangeFirst == -1 ? DownloadOk : DownloadFailed);
    std::vector<std::string> lines = WaitForLogLines(server_.ShapeLog(), ++sent);
    ASSERT_EQ(lines.size(), sent);
    EXPECT_EQ(lines.back(), test.line);
  }
}

// Invalid input must be turned down inside DownloadURL itself. The cases with line breaks matter
// because CR or LF in a value would end its header and let the rest pass as a header of its own.
TEST_F(WebClientTest, RefusedRequestsStartNothing) {
  struct RefusedCase {
    const char* name;
    std::string url;
    std::function<void(RecordingCallback&)> configure;
  };
  std::string good = server_.Url("/files/whole.bin");
  const RefusedCase cases[] = {
      {"empty address", "", Plain},
      {"no scheme", "127.0.0.1/files/whole.bin", Plain},
      {"ftp", "ftp://127.0.0.1/files/whole.bin", Plain},
      {"file", "file:///etc/hostname", Plain},
      {"line break in the address", good + "\r\nX-Injected: 1", Plain},
      {"line break in a date", good,
       [](RecordingCallback& callback) { callback.ifModifiedSince = "x\r\nX-Injected: 1"; }},
      {"line break in a content type", good,
       [](RecordingCallback& callback) {
         callback.postData = "a";
         callback.contentType = "text/plain\nX-Injected: 1";
       }},
      {"line break in a cookie", good,
       [](RecordingCallback& callback) {
         callback.cookieName = "a";
         callback.cookieValue = "b\r\nX-Injected: 1";
       }},
      {"cookie name with a separator", good,
       [](RecordingCallback& callback) {
         callback.cookieName = "a;b";
         callback.cookieValue = "c";
       }},
      {"range without a start", good, Range(-1, 99)},
      {"range without an end", good, Range(5, -1)},
      {"range ending before it starts", good, Range(10, 9)},
  };
  for (const RefusedCase& test : cases) {
    SCOPED_TRACE(test.name);
    RecordingCallback callback;
    test.configure(callback);
    EXPECT_FALSE(DownloadURL(test.url.c_str(), &callback));
    // After a false return no callback operation may follow, so the callback must not have
    // completed, not even with a failure.
    EXPECT_FALSE(callback.IsComplete());
  }
  EXPECT_FALSE(DownloadURL(nullptr, nullptr));
  // Nothing of it reached the server.
  RecordingCallback last;
  // A valid request sent last gives the log a line to wait for. Had one of the refused requests
  // gone out, the log would hold more than this single line.
  ASSERT_TRUE(DownloadURL(server_.Url("/status/204").c_str(), &last));
  last.WaitForCompletion();
  std::vector<std::string> lines = WaitForLogLines(server_.AccessLog(), 1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("\"GET /status/204 HTTP/1.1\" 204"), std::string::npos) << lines[0];
}

TEST_F(WebClientTest, AWrongAuthorityFailsTheConnection) {
  // Applies to the whole process from the next request on, so it has to be set before the request
  // starts.
  SetCertificateAuthorityFile(server_.OtherCertificateAuthorityFile().c_str());
  RecordingCallback callback;
  ASSERT_TRUE(DownloadURL(server_.TlsUrl("/files/small.txt").c_str(), &callback));
  callback.WaitForCompletion();
  EXPECT_EQ(callback.GetResult(), DownloadFailed);
  // The certificate is rejected during the TLS handshake, before any HTTP is exchanged, so there
  // is neither a status nor a body.
  EXPECT_EQ(callback.status, 0);
  EXPECT_EQ(callback.dataCalls, 0);
}

// Each kind of request, with its expected end, for the concurrent run.
struct MixedRequest {
  const char* path;
  std::function<void(RecordingCallback&)> configure;
  DownloadResult result;
};

// Mixes successes, failures, timeouts and cancellations in flight together, over plain and TLS
// connections, to show that no request takes over the result of another or completes twice.
TEST_F(WebClientTest, ManyConcurrentRequestsEachCompleteOnce) {
  const MixedRequest kinds[] = {
      {"/files/whole.bin", Plain, DownloadOk},
      {"/files/whole.bin", Range(4096, 8191), DownloadOk},
      {"/norange/whole.bin", Range(4096, 8191), DownloadFailed},
      {"/status/404", Plain, DownloadNotFound},
      {"/reply", [](RecordingCallback& callback) { callback.postData = "x=1"; }, DownloadOk},
      {"/drop/whole.bin", Plain, DownloadFailed},
      {"/stall", Timeout(500), DownloadTimedOut},
      {"/throttled/big.bin", [](RecordingCallback& callback) { callback.cancelAfterBytes = 1; }, DownloadCancelled},
  };
  constexpr int Count = 200;
  // Held by pointer so that each callback keeps its address while the vector grows; the client
  // uses that address until OnComplete has returned.
  std::vector<std::unique_ptr<RecordingCallback>> callbacks;
  for (int i = 0; i < Count; ++i) {
    // Request i has kind i % 8, so each of the 8 kinds comes up 25 times among the 200.
    const MixedRequest& kind = kinds[i % std::size(kinds)];
    callbacks.push_back(std::make_unique<RecordingCallback>());
    kind.configure(*callbacks.back());
  }
  // Started from several threads at once.
  std::vector<std::thread> starters;
  std::atomic<int> started{0};
  for (int thread = 0; thread < 4; ++thread) {
    // `thread` is captured by value because the loop changes it while the new thread runs. The
    // rest is captured by reference and outlives the threads, which are joined below.
    starters.emplace_back([&, thread] {
      // Each thread takes every fourth request: thread 1 starts 1, 5, 9 and so on, which are the
      // kinds 1 and 5 in turn.
      for (int i = thread; i < Count; i += 4) {
        const MixedRequest& kind = kinds[i % std::size(kinds)];
        // Since 3 and 8 share no factor, each kind runs both ways: requests 0 and 8 are the same
        // kind, the first over TLS and the second not.
        bool https = i % 3 == 0;
        std::string url = https ? server_.TlsUrl(kind.path) : server_.Url(kind.path);
        // Successes are only counted here and checked after the join, because a failed ASSERT
        // would leave this lambda and not the test.
        if (DownloadURL(url.c_str(), callbacks[i].get())) started.fetch_add(1);
      }
    });
  }
  for (std::thread& starter : starters) starter.join();
  ASSERT_EQ(started.load(), Count);
  for (int i = 0; i < Count; ++i) {
    SCOPED_TRACE(i);
    callbacks[i]->WaitForCompletion();
    EXPECT_EQ(callbacks[i]->GetResult(), kinds[i % std::size(kinds)].result);
    if (callbacks[i]->GetResult() == DownloadOk &&
        std::string(kinds[i % std::size(kinds)].path) == "/files/whole.bin") {
      // The range 4096 to 8191 is inclusive and holds 4096 bytes; rangeFirst at -1 marks a request
      // for the whole file.
      EXPECT_EQ(callbacks[i]->body.size(), callbacks[i]->rangeFirst == -1 ? WholeFileBytes : 4096u);
    }
  }
  // Stops the client before the completions are counted, so a second OnComplete cannot still be on
  // its way when the counts are read.
  ShutdownWebClient();
  for (int i = 0; i < Count; ++i) EXPECT_EQ(callbacks[i]->completions.load(), 1) << i;
}

// Requests started on several threads (so on several client threads) are all ended by the shutdown, and
// every thread's requests are served again after it.
TEST_F(WebClientTest, ShutdownEndsOpenTransfersOnceAndTheClientComesBack) {
  constexpr int Threads = 5;
  std::vector<std::unique_ptr<RecordingCallback>> callbacks;
  for (int i = 0; i < 20; ++i) callbacks.push_back(std::make_unique<RecordingCallback>());
  std::atomic<int> started{0};
  std::vector<std::thread> starters;
  for (int thread = 0; thread < Threads; ++thread) {
    starters.emplace_back([&, thread] {
      // Four requests for each thread. The step of 5 is odd, so the paths alternate: thread 0
      // starts 0, 5, 10 and 15, which are throttled, stalled, throttled and stalled.
      for (int i = thread; i < 20; i += Threads) {
        const char* path = i % 2 == 0 ? "/throttled/big.bin" : "/stall";
        if (DownloadURL(server_.Url(path).c_str(), callbacks[i].get())) started.fetch_add(1);
      }
    });
  }
  for (std::thread& starter : starters) starter.join();
  ASSERT_EQ(started.load(), 20);
  // Some are under way, some may still wait for their first byte.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ShutdownWebClient();
  for (auto& callback : callbacks) {
    // Checked without waiting: by the time ShutdownWebClient returns, every open request must
    // already have completed.
    EXPECT_TRUE(callback->IsComplete());
    EXPECT_EQ(callback->completions.load(), 1);
    EXPECT_EQ(callback->GetResult(), DownloadFailed);
  }
  // Built at its final size and never grown, so the addresses handed to the client stay valid.
  std::vector<RecordingCallback> again(Threads);
  starters.clear();
  for (int thread = 0; thread < Threads; ++thread) {
    starters.emplace_back([&, thread] {
      // A start that fails is not waited for, since its OnComplete would never come and the thread
      // would hang; the result check below reports it instead.
      if (DownloadURL(server_.Url("/files/small.txt").c_str(), &again[thread])) again[thread].WaitForCompletion();
    });
  }
  for (std::thread& starter : starters) starter.join();
  for (RecordingCallback& callback : again) {
    EXPECT_EQ(callback.GetResult(), DownloadOk);
    EXPECT_EQ(callback.body, "a small reply\n");
  }
}

// Global because SetStopCheck takes a plain function pointer, which cannot carry state, and atomic
// because the check may be called from any thread.
std::atomic<bool> programStopped{false};
bool IsProgramStopped() { return programStopped.load(); }

// Tells another thread that the body has begun to arrive.
class BodyWatchingCallback : public RecordingCallback {
 public:
  std::atomic<bool> bodyBegun{false};
  bool OnData(const void* bytes, int count) override {
    // Set on the client thread before the chunk is recorded, so it says that bytes have arrived
    // and not that `body` can be read yet.
    bodyBegun.store(true);
    return RecordingCallback::OnData(bytes, count);
  }
};

// One stop must end requests in different states: one without an answer, one in the middle of its
// body, and one whose caller is blocked inside DownloadURL.
TEST_F(WebClientTest, TheProgramsStopEndsEveryRequestAtOnce) {
  SetStopCheck(&IsProgramStopped);
  programStopped.store(false);
  // A request that never gets an answer, one whose body trickles, and a blocking one that would wait a
  // minute: none of them looks at a cancel of its own.
  RecordingCallback stalled;
  BodyWatchingCallback trickling;
  // Far longer than the second allowed below, so neither request can end by its own timeout before
  // the stop does.
  stalled.timeout = trickling.timeout = 60000;
  ASSERT_TRUE(DownloadURL(server_.Url("/stall").c_str(), &stalled));
  ASSERT_TRUE(DownloadURL(server_.Url("/trickle/whole.bin").c_str(), &trickling));
  Rimel::TextFetcher blocking(server_.Url("/trickle/whole.bin"), nullptr, 60000);
  // Started on a thread of its own because a blocking DownloadURL would hold up the test, which
  // still has to set the stop.
  std::thread blocked([&] { EXPECT_TRUE(DownloadURL(blocking.GetURL().c_str(), &blocking)); });
  // The trickle has begun (its first 16 KiB come at once), or 30 s went by.
  for (int wait = 0; wait < 3000 && !trickling.bodyBegun.load(); ++wait) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(trickling.bodyBegun.load());
  // Taken before the flag is set, so the measured time covers the whole way from the stop to the
  // last completion. The steady clock is not affected by changes of the system time.
  const auto stoppedAt = std::chrono::steady_clock::now();
  programStopped.store(true);
  stalled.WaitForCompletion();
  trickling.WaitForCompletion();
  blocked.join();
  EXPECT_LT(std::chrono::steady_clock::now() - stoppedAt, std::chrono::seconds(1));
  EXPECT_EQ(stalled.GetResult(), DownloadCancelled);
  EXPECT_EQ(trickling.GetResult(), DownloadCancelled);
  EXPECT_EQ(blocking.GetResult(), DownloadCancelled);
  // Once the stop is over, requests go through again.
  programStopped.store(false);
  RecordingCallback after;
  ASSERT_TRUE(DownloadURL(server_.Url("/files/small.txt").c_str(), &after));
  after.WaitForCompletion();
  EXPECT_EQ(after.GetResult(), DownloadOk);
  // The check is program-wide, so it is removed to keep it from acting on the requests of later
  // tests.
  SetStopCheck(nullptr);
}

// A callback that starts another request from its completion, as a chain of downloads does.
class ChainingCallback : public RecordingCallback {
 public:
  std::string next;
  // Null starts nothing. Otherwise it must stay alive until its own completion, which may come
  // long after this callback's.
  RecordingCallback* follower = nullptr;
  bool startedFollower = false;

 protected:
  void Finish(DownloadResult result) override {
    RecordingCallback::Finish(result);
    // This call is made from inside a callback, which DownloadURL accepts only for a follower that
    // does not block; a blocking one is refused and leaves startedFollower false.
    if (follower != nullptr) startedFollower = DownloadURL(next.c_str(), follower);
  }
};

TEST_F(WebClientTest, ACompletionMayStartTheNextRequest) {
  // Declared before `first`, so it is destroyed after it and outlives the callback that points to
  // it.
  RecordingCallback second;
  ChainingCallback first;
  // The address and the follower are set before the start because `first` may complete on the
  // client thread even before DownloadURL returns.
  first.next = server_.Url("/files/small.txt");
  first.follower = &second;
  ASSERT_TRUE(DownloadURL(server_.Url("/files/whole.bin").c_str(), &first));
  first.WaitForCompletion();
  EXPECT_TRUE(first.startedFollower);
  second.WaitForCompletion();
  EXPECT_EQ(second.body, "a small reply\n");
}

}  // namespace
}  // namespace Kestrune::URL
