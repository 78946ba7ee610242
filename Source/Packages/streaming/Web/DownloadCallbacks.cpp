/*
 * Carries a download's outcome from the web client's thread to the thread that started it. The
 * client passes status and bytes to a callback as they come, then calls OnComplete, which runs the
 * class's Finish, stores the result, signals the external event and last marks the completion.
 * Byte counts, status and reply have no lock of their own: the owner may rely on them only after
 * it has seen complete_ under mutex_.
 */
#include "Source/Packages/streaming/Web/DownloadCallbacks.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "Source/System/File/File.h"
#include "Source/System/Debug/ErrorRecord.h"

namespace Kestrune::URL {

// An owner woken by the external event may get here before OnComplete has run its last block;
// signalling_ holds it until then. A request still in progress is not waited for.
WaitableDownload::~WaitableDownload() {
  std::unique_lock<std::mutex> hold(mutex_);
  changed_.wait(hold, [this] { return !signalling_; });
}

void WaitableDownload::Wait() {
  {
    std::unique_lock<std::mutex> hold(mutex_);
    // The inner scope releases the mutex before WaitForCompletion takes it again. A time-out of 0
    // looks at complete_ once and goes on to cancel.
    if (changed_.wait_for(hold, std::chrono::milliseconds(WaitTimeout()), [this] { return complete_; })) return;
  }
  // The request may still be running: it must end before the owner destroys or reuses this object.
  waitTimedOut_ = true;
  // A request that ends by itself just before this keeps its own result, yet WaitTimedOut stays
  // true.
  RequestCancel();
  WaitForCompletion();
}

void WaitableDownload::OnComplete(DownloadResult result) {
  Finish(result);
  Thread::Event* external = externalEvent_;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    result_ = result;
    signalling_ = true;
  }
  // Signalled without the mutex, so a thread it wakes can call GetResult at once; IsComplete may
  // still be false there.
  if (external != nullptr) Thread::SignalEvent(external);
  // The owner may destroy the object as soon as it sees the completion: nothing of it is touched after
  // this block (the notification is given under the lock the waiter needs to return).
  std::lock_guard<std::mutex> hold(mutex_);
  complete_ = true;
  signalling_ = false;
  changed_.notify_all();
}

void WaitableDownload::WaitForCompletion() {
  std::unique_lock<std::mutex> hold(mutex_);
  changed_.wait(hold, [this] { return complete_; });
}

bool WaitableDownload::IsComplete() {
  std::lock_guard<std::mutex> hold(mutex_);
  return complete_;
}

DownloadResult WaitableDownload::GetResult() {
  std::lock_guard<std::mutex> hold(mutex_);
  return result_;
}

void WaitableDownload::ResetCompletion() {
  std::lock_guard<std::mutex> hold(mutex_);
  complete_ = false;
  result_ = DownloadOk;
  waitTimedOut_ = false;
  cancelRequested_.store(false, std::memory_order_relaxed);
}

bool ReplyText::Append(const void* bytes, int count) {
  if (bytes == nullptr || count <= 0) return true;
  std::size_t length = static_cast<std::size_t>(count);
  // The subtraction can't wrap, as length is at most limit_ here. With a limit of 14 and 10 bytes
  // held, 4 more fit and 5 are refused.
  if (length > limit_ || text_.size() > limit_ - length) return false;
  text_.append(static_cast<const char*>(bytes), length);
  return true;
}

ReplyDownload::ReplyDownload(std::size_t capacity) : TimedDownload(15000) {
  reply_.Text().reserve(std::min(capacity, DefaultReplyLimit));
}

bool ReplyDownload::OnData(const void* bytes, int count) {
  if (!reply_.Append(bytes, count)) return false;
  if (count > 0) received_ += count;
  return true;
}

}  // namespace Kestrune::URL

namespace Rimel {

using Kestrune::URL::DownloadOk;
using Kestrune::URL::DownloadResult;

TextFetcher::TextFetcher(std::string url, Kestrune::Thread::Event* externalEvent, std::uint32_t waitTimeout)
    : WaitableDownload(externalEvent), url_(std::move(url)), waitTimeout_(waitTimeout) {}

void TextFetcher::Finish(DownloadResult result) {
  // A partial reply must not pass for a whole one.
  if (result != DownloadOk || statusCode_ == 204) reply_.Text().clear();
}

FileFetcher::FileFetcher(std::string url, std::string targetPath, Kestrune::Thread::Event* externalEvent,
                         std::uint32_t waitTimeout, CancelFunction cancel, ProgressFunction progress)
    : WaitableDownload(externalEvent),
      url_(std::move(url)),
      targetPath_(std::move(targetPath)),
      waitTimeout_(waitTimeout),
      cancel_(std::move(cancel)),
      progress_(std::move(progress)) {}

FileFetcher::~FileFetcher() { CloseOutput(); }

void FileFetcher::CloseOutput() {
  if (output_ == nullptr) return;
  Kestrune::Debug::IgnoreFailure(Kestrune::File::Close(output_), "each piece was written through as it came");
  output_ = nullptr;
}

// The client asks on its own thread, after body data and about every 20 ms, so a slow hook holds
// up its other transfers.
bool FileFetcher::IsCancelled() { return WaitableDownload::IsCancelled() || (cancel_ && cancel_(*this)); }

bool FileFetcher::OnData(const void* bytes, int count) {
  if (targetPath_.empty()) return false;
  using namespace Kestrune::File;
  // Opened only when body bytes come: a 404 ends before that and leaves an older file at the
  // target as it was.
  if (output_ == nullptr && !OpenPath(targetPath_.c_str(), OpenRead | OpenWrite | OpenTruncate, &output_)) {
    output_ = nullptr;
    return false;
  }
  // Counted before the write, so the count and the progress may include a piece that fails to be
  // written. The total is -1 while no length was announced.
  received_ += count;
  if (progress_) progress_(received_, totalSize_);
  std::uint32_t length = static_cast<std::uint32_t>(count);
  return Write(output_, bytes, &length) && length == static_cast<std::uint32_t>(count);
}

void FileFetcher::Finish(DownloadResult result) {
  CloseOutput();
  if (result != DownloadOk) targetPath_.clear();
}

}  // namespace Rimel

namespace Kestrune::Streaming::Transport {

TransportHttpCallback::TransportHttpCallback(const TransportSettings& settings, std::size_t capacity,
                                             std::string* buffer)
    : TimedDownload(settings.defaultTimeout),
      buffer_(buffer),
      blocking_(settings.blocking),
      cookieName_(settings.cookieName),
      cookieValue_(settings.cookieValue) {
  if (buffer_->capacity() < capacity) buffer_->reserve(capacity);
  buffer_->clear();
}

TransportHttpCallback::TransportHttpCallback(const TransportSettings& settings, void* area, std::size_t capacity)
    : TimedDownload(settings.defaultTimeout),
      area_(static_cast<std::uint8_t*>(area)),
      areaCapacity_(static_cast<std::int64_t>(capacity)),
      blocking_(settings.blocking),
      cookieName_(settings.cookieName),
      cookieValue_(settings.cookieValue) {}

// The range and cookie stay. overflow_ must go, because IsCancelled reads it and would end the
// next attempt at once.
void TransportHttpCallback::ResetAttempt() {
  if (buffer_ != nullptr) buffer_->clear();
  received_ = 0;
  statusCode_ = 0;
  overflow_ = false;
  success_ = false;
  ResetCompletion();
}

void TransportHttpCallback::GetCookie(const char** name, const char** value) {
  *name = cookieName_.c_str();
  *value = cookieValue_.c_str();
}

bool TransportHttpCallback::OnData(const void* bytes, int count) {
  std::int64_t rangeLength = rangeLast_ - rangeFirst_ + 1;
  if (received_ >= rangeLength) overflow_ = true;
  if (count <= 0) return true;
  const std::int64_t limit = buffer_ != nullptr ? rangeLength : std::min(rangeLength, areaCapacity_);
  // For the range 100 to 199 (100 bytes) with 80 held, a piece of 30 finds room for 20: those are
  // kept and overflow_ is set.
  std::int64_t room = std::max<std::int64_t>(limit - received_, 0);
  std::int64_t taken = std::min<std::int64_t>(count, room);
  if (buffer_ != nullptr) {
    buffer_->append(static_cast<const char*>(bytes), static_cast<std::size_t>(taken));
  } else if (taken > 0) {
    std::memcpy(area_ + received_, bytes, static_cast<std::size_t>(taken));
  }
  received_ += taken;
  if (taken != count) overflow_ = true;
  // True even on overflow: false would end the request as DownloadAborted, while overflow_ lets
  // IsCancelled end it as DownloadCancelled, which Finish counts as success.
  return true;
}

void TransportHttpCallback::Finish(Kestrune::URL::DownloadResult result) {
  success_ = result == Kestrune::URL::DownloadOk || (result == Kestrune::URL::DownloadCancelled && overflow_);
}

}  // namespace Kestrune::Streaming::Transport
