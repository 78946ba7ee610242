/*
 * Sends requests through DownloadURL to the fixture's server and checks what the callbacks hold
 * once they have completed. The path picks how the server answers. DownloadURL's true means only
 * that the request was started, so it is asserted for failing downloads too, and the outcome is
 * read from GetResult or Succeeded. Blocking callbacks can be checked as soon as DownloadURL
 * returns; the others need WaitForCompletion first, or the checks would race with the client
 * thread.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "Source/Packages/streaming/Web/DownloadCallbacks.h"
#include "Source/Packages/streaming/Web/Test/WebClientTestSupport.h"
#include "Tests/Support/FaultFileLayer.h"
#include "Tests/Support/FileContents.h"
#include "Tests/Support/TemporaryFolder.h"

namespace Kestrune::URL {
namespace {

using Kestrune::Streaming::Transport::TransportHttpCallback;
using Kestrune::Testing::ReadFileText;
using Kestrune::Testing::ScopedFileSystemStack;
using Kestrune::Testing::TemporaryFolder;
using Testing::WebClientTest;
using Testing::WholeFileBytes;

TEST_F(WebClientTest, TextFetcherKeepsWholeRepliesOnly) {
  struct TextCase {
    const char* path;
    std::size_t limit;
    DownloadResult result;
    int status;
    std::string reply;
  };
  // The last row sets the limit to exactly the reply's 14 bytes, which still fits; 13 would give
  // DownloadAborted. The 404 is decided from the status, before any body reaches OnData, while the
  // cut connection relies on Finish to drop text already collected.
  const TextCase cases[] = {
      {"/files/small.txt", DefaultReplyLimit, DownloadOk, 200, "a small reply\n"},
      {"/status/204", DefaultReplyLimit, DownloadOk, 204, ""},
      {"/status/404", DefaultReplyLimit, DownloadNotFound, 404, ""},
      // Over the limit: ended, and no partial text left behind.
      {"/files/whole.bin", 1000, DownloadAborted, 200, ""},
      {"/drop/whole.bin", DefaultReplyLimit, DownloadFailed, 200, ""},
      {"/files/small.txt", 14, DownloadOk, 200, "a small reply\n"},
  };
  for (const TextCase& test : cases) {
    SCOPED_TRACE(test.path);
    Rimel::TextFetcher fetcher(server_.Url(test.path), nullptr, 30000);
    fetcher.SetReplyLimit(test.limit);
    ASSERT_TRUE(DownloadURL(fetcher.GetURL().c_str(), &fetcher));
    // Blocking: DownloadURL returned after the end.
    ASSERT_TRUE(fetcher.IsComplete());
    EXPECT_EQ(fetcher.GetResult(), test.result);
    EXPECT_EQ(fetcher.GetStatusCode(), test.status);
    EXPECT_EQ(fetcher.GetReply(), test.reply);
    EXPECT_FALSE(fetcher.WaitTimedOut());
  }
}

TEST_F(WebClientTest, AFetcherWhoseWaitRanOutEndsItsRequestFirst) {
  // Neither reply ends within the 200 ms given to Wait, so Wait cancels it. The client sees the
  // cancel after a body piece if bytes are coming, and in its periodic look if none are.
  for (const char* path : {"/throttled/big.bin", "/stall"}) {
    SCOPED_TRACE(path);
    auto fetcher = std::make_unique<Rimel::TextFetcher>(server_.Url(path), nullptr, 200);
    ASSERT_TRUE(DownloadURL(fetcher->GetURL().c_str(), fetcher.get()));
    EXPECT_TRUE(fetcher->WaitTimedOut());
    // The client is done with it: destroying it now is safe (AddressSanitizer watches the rest).
    EXPECT_TRUE(fetcher->IsComplete());
    // Wait's own limit shows up as a cancel; DownloadTimedOut is kept for the client's idle time.
    EXPECT_EQ(fetcher->GetResult(), DownloadCancelled);
    EXPECT_EQ(fetcher->GetReply(), "");
    fetcher.reset();
  }
}

TEST_F(WebClientTest, AnExternalEventIsSignalledOnCompletion) {
  Thread::Event* event = nullptr;
  ASSERT_TRUE(Thread::CreateEvent(&event));
  {
    // The fetcher keeps the event's pointer, so this scope destroys it before the event is closed.
    Rimel::TextFetcher fetcher(server_.Url("/files/small.txt"), event, 30000);
    ASSERT_TRUE(DownloadURL(fetcher.GetURL().c_str(), &fetcher));
    // A wait of 0 ms only looks: the event must already be signalled when DownloadURL returns,
    // because OnComplete signals it before it marks the completion.
    EXPECT_TRUE(Thread::WaitEventTimeout(0, event));
  }
  Thread::CloseEvent(&event);
}

class FileFetcherTest : public WebClientTest {
 protected:
  // Members are destroyed in reverse order, so the file system stack outlives the folder.
  ScopedFileSystemStack stack_;
  TemporaryFolder folder_;
};

TEST_F(FileFetcherTest, StreamsTheReplyIntoTheTarget) {
  std::vector<std::pair<std::int64_t, std::int64_t>> progress;
  std::string target = folder_.Join("download.bin");
  Rimel::FileFetcher fetcher(
      server_.Url("/files/whole.bin"), target, nullptr, 30000, nullptr,
      [&](std::int64_t received, std::int64_t total) { progress.emplace_back(received, total); });
  ASSERT_TRUE(DownloadURL(fetcher.GetURL().c_str(), &fetcher));
  EXPECT_EQ(fetcher.GetResult(), DownloadOk);
  EXPECT_EQ(fetcher.GetStatusCode(), 200);
  EXPECT_EQ(fetcher.GetTargetPath(), target);
  EXPECT_TRUE(ReadFileText(target) == whole_);
  ASSERT_FALSE(progress.empty());
  // The last report must have both numbers equal. The second comes from the announced content
  // length and would be -1 without one.
  EXPECT_EQ(progress.back(),
            std::make_pair(static_cast<std::int64_t>(WholeFileBytes), static_cast<std::int64_t>(WholeFileBytes)));
}

TEST_F(FileFetcherTest, FailuresEmptyTheTargetPath) {
  struct FileCase {
    const char* name;
    const char* path;
    std::string target;
    std::function<bool(Rimel::FileFetcher&)> cancel;
    DownloadResult result;
    bool partialFileKept;
  };
  // The first two rows fail before a file is opened, so none exists afterwards. The cancel
  // function waits for a received byte: OnData opens the file before it counts, so a partial file
  // is certain by then. Rows with a null function have no hook.
  const FileCase cases[] = {
      {"no target", "/files/whole.bin", "", nullptr, DownloadAborted, false},
      {"target that cannot be made", "/files/whole.bin", folder_.Join("missing/folder/download.bin"), nullptr,
       DownloadAborted, false},
      {"connection cut", "/drop/whole.bin", folder_.Join("cut.bin"), nullptr, DownloadFailed, true},
      {"cancel function", "/throttled/big.bin", folder_.Join("cancelled.bin"),
       [](Rimel::FileFetcher& fetcher) { return fetcher.GetReceivedBytes() > 0; }, DownloadCancelled, true},
  };
  for (const FileCase& test : cases) {
    SCOPED_TRACE(test.name);
    Rimel::FileFetcher fetcher(server_.Url(test.path), test.target, nullptr, 30000, test.cancel, nullptr);
    ASSERT_TRUE(DownloadURL(fetcher.GetURL().c_str(), &fetcher));
    EXPECT_EQ(fetcher.GetResult(), test.result);
    EXPECT_EQ(fetcher.GetTargetPath(), "");
    EXPECT_EQ(std::filesystem::exists(test.target), test.partialFileKept);
    if (test.partialFileKept) {
      EXPECT_LT(std::filesystem::file_size(test.target), WholeFileBytes);
    }
  }
}

TEST_F(FileFetcherTest, AFailedWriteEndsTheDownload) {
  Kestrune::Testing::FaultFileLayer faults(stack_);
  // OnData makes one Write for each piece, so the reply must come in at least three pieces for
  // this fault to be reached.
  faults.FailNthCall(Kestrune::Testing::FileCallKind::Write, 3, Debug::ErrorDiskFull);
  Rimel::FileFetcher fetcher(server_.Url("/files/whole.bin"), folder_.Join("full.bin"), nullptr, 30000, nullptr,
                             nullptr);
  ASSERT_TRUE(DownloadURL(fetcher.GetURL().c_str(), &fetcher));
  EXPECT_EQ(fetcher.GetResult(), DownloadAborted);
  EXPECT_EQ(fetcher.GetTargetPath(), "");
}

TEST_F(WebClientTest, PostCallbackSendsItsBody) {
  HttpPostCallback post("version=3", 4096);
  ASSERT_TRUE(DownloadURL(server_.Url("/shape").c_str(), &post));
  EXPECT_EQ(post.GetResult(), DownloadOk);
  EXPECT_EQ(post.GetReply(), "");

  // The capacity of 16 is only a reservation, not a limit. The reply is 15 bytes with its line
  // break, which the received count includes.
  HttpPostCallback replied("x", 16);
  ASSERT_TRUE(DownloadURL(server_.Url("/reply").c_str(), &replied));
  EXPECT_EQ(replied.GetResult(), DownloadOk);
  EXPECT_EQ(replied.GetReply(), "a posted reply\n");
  EXPECT_EQ(replied.GetReceivedBytes(), 15);
}

TEST_F(WebClientTest, ManifestCallbackIsWaitedForByItsUser) {
  System_Streaming::HttpCallback manifest;
  ASSERT_TRUE(DownloadURL(server_.Url("/files/small.txt").c_str(), &manifest));
  // DownloadURL may return here before any byte has come, and the callback must not leave scope
  // while the client still uses it.
  manifest.WaitForCompletion();
  EXPECT_EQ(manifest.GetResult(), DownloadOk);
  EXPECT_EQ(manifest.GetReply(), "a small reply\n");
}

TEST_F(WebClientTest, TransportCallbackFillsExactlyItsRange) {
  struct RangeCase {
    const char* path;
    std::int64_t first, last;
    bool success;
    std::size_t length;
  };
  // The second row asks for 100 bytes starting 50 before the file's end: the answer stops early,
  // which still counts as success with 50 bytes. The third fails because its answer doesn't match
  // the range, so no byte is stored. The fourth loses its connection partway.
  const RangeCase cases[] = {
      {"/files/whole.bin", 100, 199, true, 100},
      {"/files/whole.bin", WholeFileBytes - 50, WholeFileBytes + 49, true, 50},
      // A server that ignores Range would put the file's first bytes where the range belongs.
      {"/norange/whole.bin", 100, 199, false, 0},
      {"/drop/whole.bin", 0, WholeFileBytes - 1, false, 0},
  };
  std::string buffer;  // reused between attempts, as the transport does
  const Kestrune::Streaming::Transport::TransportSettings settings;
  TransportHttpCallback callback(settings, 64 * 1024, &buffer);
  EXPECT_GE(buffer.capacity(), 64u * 1024);
  for (const RangeCase& test : cases) {
    SCOPED_TRACE(test.path);
    // Without this the completion of the row before would still be set, and WaitForCompletion
    // would return while the new request runs. The range isn't reset, so each row sets its own.
    callback.ResetAttempt();
    callback.SetRange(test.first, test.last);
    ASSERT_TRUE(DownloadURL(server_.Url(test.path).c_str(), &callback));
    callback.WaitForCompletion();
    EXPECT_EQ(callback.Succeeded(), test.success);
    if (test.success) {
      EXPECT_TRUE(buffer == whole_.substr(static_cast<std::size_t>(test.first), test.length));
    }
  }
  // Straight into an area of the range's length: the same bytes, and nothing written past its end.
  for (const RangeCase& test : cases) {
    SCOPED_TRACE(std::string("into an area: ") + test.path);
    const auto length = static_cast<std::size_t>(test.last - test.first + 1);
    // The 16 extra bytes are a guard behind the capacity given to the callback.
    std::string area(length + 16, '#');
    TransportHttpCallback direct(settings, area.data(), length);
    direct.SetRange(test.first, test.last);
    ASSERT_TRUE(DownloadURL(server_.Url(test.path).c_str(), &direct));
    direct.WaitForCompletion();
    EXPECT_EQ(direct.Succeeded(), test.success);
    if (test.success) {
      // In the second row this is 50, although the area has room for 100.
      EXPECT_EQ(direct.GetReceivedBytes(), static_cast<std::int64_t>(test.length));
      EXPECT_TRUE(area.compare(0, test.length, whole_, static_cast<std::size_t>(test.first), test.length) == 0);
    }
    // Checked for failed rows too: the guard must stay intact however the request ended.
    EXPECT_EQ(area.substr(length), std::string(16, '#'));
  }
}

}  // namespace
}  // namespace Kestrune::URL
