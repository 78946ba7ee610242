// The program's download callbacks: a text reply, a reply streamed into a file, a posted body with its
// reply, a downloaded manifest and one byte range of a streamed file. Each keeps the status and the
// final result and marks its completion, so the thread that started the request can wait for its end.
//
// Thread safety: one request at a time per object. The owner reads results only after the completion
// (Wait, WaitForCompletion); the response operations run on the web client's thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <utility>

#include "Source/Packages/streaming/Web/DownloadURL.h"
#include "Source/System/File/FileSystemLayer.h"
#include "Source/System/Thread/Synchronization.h"

namespace Kestrune::URL {

// Most bytes a text reply keeps unless its owner sets another limit; a longer reply ends its request
// with DownloadAborted.
inline constexpr std::size_t DefaultReplyLimit = 16u << 20;

// The completion every callback below shares. Wait (the blocking wait DownloadURL calls) waits for
// WaitTimeout() ms; when that passes first it cancels the request and waits for its completion, so the
// object is never destroyed or reused while the client still uses it.
class WaitableDownload : public DownloadCallback {
 public:
  // `externalEvent` (caller-owned, may be null) is signalled on completion, before the object's own
  // completion is marked.
  explicit WaitableDownload(Thread::Event* externalEvent = nullptr) : externalEvent_(externalEvent) {}
  // Waits while OnComplete is still signalling.
  ~WaitableDownload() override;
  WaitableDownload(const WaitableDownload&) = delete;
  WaitableDownload& operator=(const WaitableDownload&) = delete;

  bool IsCancelled() override { return cancelRequested_.load(std::memory_order_relaxed); }
  void Wait() override;
  void OnComplete(DownloadResult result) final;

  // Makes the running request end with DownloadCancelled at the client's next look.
  void RequestCancel() { cancelRequested_.store(true, std::memory_order_relaxed); }
  // Waits without limit for OnComplete; the client bounds every transfer by its idle time.
  void WaitForCompletion();
  // True once OnComplete has run; the result then is its result.
  bool IsComplete();
  DownloadResult GetResult();
  // True when Wait's time ran out and it cancelled the request.
  bool WaitTimedOut() const { return waitTimedOut_; }

 protected:
  // Milliseconds Wait waits before it cancels.
  virtual std::uint32_t WaitTimeout() = 0;
  // The object's own last steps of OnComplete (on the client thread), before the completion is marked.
  virtual void Finish(DownloadResult result) { (void)result; }
  // Before another request: forgets the completion and the cancel. REQUIRES: the previous request has
  // completed (or never started).
  void ResetCompletion();

 private:
  Thread::Event* externalEvent_;
  std::atomic<bool> cancelRequested_{false};
  bool waitTimedOut_ = false;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool signalling_ = false;  // guarded by mutex_
  bool complete_ = false;    // guarded by mutex_
  DownloadResult result_ = DownloadOk;
};

// A reply collected as text up to a limit.
class ReplyText {
 public:
  explicit ReplyText(std::size_t limit = DefaultReplyLimit) : limit_(limit) {}
  // False (nothing appended) when the reply would grow beyond the limit.
  bool Append(const void* bytes, int count);
  void SetLimit(std::size_t limit) { limit_ = limit; }
  std::string& Text() { return text_; }
  const std::string& Text() const { return text_; }

 private:
  std::string text_;
  std::size_t limit_;
};

// A download whose requests and Wait share one time-out of its own.
class TimedDownload : public WaitableDownload {
 public:
  explicit TimedDownload(int timeout) : timeout_(timeout) {}

  void SetTimeout(int milliseconds) { timeout_ = milliseconds; }
  int GetTimeout() override { return timeout_; }

 protected:
  std::uint32_t WaitTimeout() override { return static_cast<std::uint32_t>(timeout_ > 0 ? timeout_ : 0); }

 private:
  int timeout_;
};

// A text reply collected with a time-out of 15000 ms.
class ReplyDownload : public TimedDownload {
 public:
  // Reserves `capacity` bytes (at most the reply limit) for the reply.
  explicit ReplyDownload(std::size_t capacity);

  const std::string& GetReply() const { return reply_.Text(); }
  int GetReceivedBytes() const { return received_; }

  bool OnData(const void* bytes, int count) override;

 private:
  ReplyText reply_;
  int received_ = 0;
};

}  // namespace Kestrune::URL

namespace Rimel {

// Collects a text reply; blocking. A 204, or any result but DownloadOk, leaves the reply empty.
class TextFetcher : public Kestrune::URL::WaitableDownload {
 public:
  TextFetcher(std::string url, Kestrune::Thread::Event* externalEvent, std::uint32_t waitTimeout);

  int GetStatusCode() const { return statusCode_; }
  const std::string& GetReply() const { return reply_.Text(); }
  const std::string& GetURL() const { return url_; }
  void SetReplyLimit(std::size_t bytes) { reply_.SetLimit(bytes); }
  std::uint32_t GetWaitTimeout() const { return waitTimeout_; }

  void OnStatusCode(int status) override { statusCode_ = status; }
  bool IsBlocking() override { return true; }
  bool OnData(const void* bytes, int count) override { return reply_.Append(bytes, count); }

 protected:
  std::uint32_t WaitTimeout() override { return waitTimeout_; }
  void Finish(Kestrune::URL::DownloadResult result) override;

 private:
  std::string url_;
  Kestrune::URL::ReplyText reply_;
  int statusCode_ = 0;
  std::uint32_t waitTimeout_;
};

// Streams a reply into a file, with progress and cancel hooks; blocking. The target is created (or
// truncated) at the first chunk; a failed download keeps the partial file but empties the target path.
class FileFetcher : public Kestrune::URL::WaitableDownload {
 public:
  using CancelFunction = std::function<bool(FileFetcher&)>;
  using ProgressFunction = std::function<void(std::int64_t received, std::int64_t total)>;

  FileFetcher(std::string url, std::string targetPath, Kestrune::Thread::Event* externalEvent,
              std::uint32_t waitTimeout, CancelFunction cancel, ProgressFunction progress);
  ~FileFetcher() override;

  int GetStatusCode() const { return statusCode_; }
  const std::string& GetTargetPath() const { return targetPath_; }
  const std::string& GetURL() const { return url_; }
  std::int64_t GetTotalSize() const { return totalSize_; }
  std::int64_t GetReceivedBytes() const { return received_; }
  std::uint32_t GetWaitTimeout() const { return waitTimeout_; }

  void OnContentLength(std::uint64_t length) override { totalSize_ = static_cast<std::int64_t>(length); }
  void OnStatusCode(int status) override { statusCode_ = status; }
  bool IsCancelled() override;
  bool IsBlocking() override { return true; }
  bool OnData(const void* bytes, int count) override;

 protected:
  std::uint32_t WaitTimeout() override { return waitTimeout_; }
  void Finish(Kestrune::URL::DownloadResult result) override;

 private:
  void CloseOutput();

  std::string url_;
  std::string targetPath_;
  Kestrune::File::FileHandle output_ = nullptr;
  int statusCode_ = 0;
  std::uint32_t waitTimeout_;
  std::int64_t totalSize_ = -1;
  std::int64_t received_ = 0;
  CancelFunction cancel_;
  ProgressFunction progress_;
};

}  // namespace Rimel

// Posts a body and collects the reply; blocking, 15000 ms.
class HttpPostCallback : public Kestrune::URL::ReplyDownload {
 public:
  HttpPostCallback(std::string body, std::size_t replyCapacity)
      : ReplyDownload(replyCapacity), body_(std::move(body)) {}

  static const char* GetDefaultContentType() { return "text/html"; }

  bool IsBlocking() override { return true; }
  const char* GetPostData() override { return body_.c_str(); }

 private:
  std::string body_;
};

namespace System_Streaming {

// Collects a downloaded manifest; not blocking: its user waits with WaitForCompletion.
class HttpCallback : public Kestrune::URL::ReplyDownload {
 public:
  HttpCallback() : ReplyDownload(1024) {}
};

}  // namespace System_Streaming

namespace Kestrune::Streaming::Transport {

// How a transport request is made: by default 10000 ms, not blocking, no cookie.
struct TransportSettings {
  int defaultTimeout = 10000;
  bool blocking = false;
  std::string cookieName;
  std::string cookieValue;
};

// Collects one byte range of a streamed file into its user's buffer, keeping at most the range's
// length; bytes beyond it end the request (counted as success: the range was filled).
class TransportHttpCallback : public Kestrune::URL::TimedDownload {
 public:
  // The buffer (the user's, reused between requests) is emptied and grown to `capacity`.
  TransportHttpCallback(const TransportSettings& settings, std::size_t capacity, std::string* buffer);
  // The bytes land straight in `area`, which holds `capacity` bytes: at most that many are kept.
  TransportHttpCallback(const TransportSettings& settings, void* area, std::size_t capacity);

  void SetRange(std::int64_t first, std::int64_t last) {
    rangeFirst_ = first;
    rangeLast_ = last;
  }
  void SetCookie(std::string name, std::string value) {
    cookieName_ = std::move(name);
    cookieValue_ = std::move(value);
  }
  // Before another attempt: empties the buffer and forgets received bytes, overflow, success and the
  // completion. REQUIRES: the previous attempt has completed (or never started).
  void ResetAttempt();

  bool Succeeded() { return IsComplete() && success_; }
  bool Overflowed() const { return overflow_; }
  std::int64_t GetReceivedBytes() const { return received_; }
  // The HTTP status of the attempt's answer; 0 before one arrived.
  int GetStatusCode() const { return statusCode_; }

  void GetRange(std::int64_t* first, std::int64_t* last) override {
    *first = rangeFirst_;
    *last = rangeLast_;
  }
  bool IsCancelled() override { return overflow_ || WaitableDownload::IsCancelled(); }
  bool IsBlocking() override { return blocking_; }
  void GetCookie(const char** name, const char** value) override;
  bool OnData(const void* bytes, int count) override;
  void OnStatusCode(int status) override { statusCode_ = status; }

 protected:
  void Finish(Kestrune::URL::DownloadResult result) override;

 private:
  std::string* buffer_ = nullptr;  // null: the bytes go to area_
  std::uint8_t* area_ = nullptr;
  std::int64_t areaCapacity_ = 0;
  const bool blocking_;
  std::string cookieName_;
  std::string cookieValue_;
  std::int64_t received_ = 0;
  std::int64_t rangeFirst_ = 0;
  std::int64_t rangeLast_ = 0;
  int statusCode_ = 0;
  bool overflow_ = false;
  bool success_ = false;
};

}  // namespace Kestrune::Streaming::Transport
