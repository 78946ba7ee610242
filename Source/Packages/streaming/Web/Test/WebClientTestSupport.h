// What the web client's tests share: a server with the files they fetch, and a callback that records
// everything the client tells it.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "Source/Packages/streaming/Web/DownloadCallbacks.h"
#include "Source/Packages/streaming/Web/DownloadURL.h"
#include "Tests/Support/NginxTestServer.h"

namespace Kestrune::URL::Testing {

// Bytes that differ at every offset of a range test (no run repeats within 251 bytes).
inline std::string PatternBytes(std::size_t count) {
  std::string bytes(count, '\0');
  for (std::size_t i = 0; i < count; ++i) bytes[i] = static_cast<char>((i * 7 + i / 251) % 251);
  return bytes;
}

inline constexpr std::size_t WholeFileBytes = 1 << 20;
inline constexpr std::size_t BigFileBytes = 8 << 20;  // 32 s at the throttled location's rate

// The server with /files/whole.bin (1 MiB), big.bin, small.txt and empty.bin, and the client trusting
// the server's test CA. Every case ends with the client shut down.
class WebClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KESTRUNE_START_NGINX_OR_SKIP(server_);
    whole_ = PatternBytes(WholeFileBytes);
    server_.PutFile("whole.bin", whole_);
    server_.PutFile("big.bin", PatternBytes(BigFileBytes));
    server_.PutFile("small.txt", "a small reply\n");
    server_.PutFile("empty.bin", "");
    SetCertificateAuthorityFile(server_.CertificateAuthorityFile().c_str());
  }
  void TearDown() override {
    ShutdownWebClient();
    SetCertificateAuthorityFile(nullptr);
  }

  Kestrune::Testing::NginxTestServer server_;
  std::string whole_;
};

// A non-blocking callback that is configured by its fields and records the response. Completions are
// counted (Finish runs once per OnComplete).
class RecordingCallback : public WaitableDownload {
 public:
  std::int64_t rangeFirst = -1, rangeLast = -1;
  int timeout = 10000;
  bool wantsData = true;
  bool follows = true;
  const char* ifModifiedSince = nullptr;
  const char* postData = nullptr;
  const char* contentType = nullptr;
  const char* cookieName = nullptr;
  const char* cookieValue = nullptr;
  std::size_t abortAfterBytes = 0;   // 0: never abort
  std::size_t cancelAfterBytes = 0;  // 0: never cancel

  int status = 0;
  std::string body;
  int dataCalls = 0;
  std::int64_t contentLength = -1;
  std::string lastModified;
  bool receiving = false;
  std::atomic<int> completions{0};

  int GetTimeout() override { return timeout; }
  void GetRange(std::int64_t* first, std::int64_t* last) override {
    *first = rangeFirst;
    *last = rangeLast;
  }
  bool WantsData() override { return wantsData; }
  bool FollowsRedirects() override { return follows; }
  const char* GetIfModifiedSince() override { return ifModifiedSince; }
  const char* GetPostData() override { return postData; }
  const char* GetContentType() override { return contentType; }
  void GetCookie(const char** name, const char** value) override {
    *name = cookieName;
    *value = cookieValue;
  }
  void OnReceivingResponse() override { receiving = true; }
  void OnStatusCode(int code) override { status = code; }
  void OnLastModified(const char* text) override { lastModified = text; }
  void OnContentLength(std::uint64_t length) override { contentLength = static_cast<std::int64_t>(length); }
  bool IsCancelled() override {
    return WaitableDownload::IsCancelled() || (cancelAfterBytes != 0 && body.size() >= cancelAfterBytes);
  }
  bool OnData(const void* bytes, int count) override {
    ++dataCalls;
    body.append(static_cast<const char*>(bytes), static_cast<std::size_t>(count));
    return abortAfterBytes == 0 || body.size() < abortAfterBytes;
  }

 protected:
  std::uint32_t WaitTimeout() override { return 60000; }
  void Finish(DownloadResult) override { completions.fetch_add(1); }
};

}  // namespace Kestrune::URL::Testing
