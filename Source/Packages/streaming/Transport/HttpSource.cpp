#include "Source/Packages/streaming/Transport/HttpSource.h"

#include <algorithm>
#include <numeric>

#include "Source/Packages/streaming/Storage/StreamingStorage.h"
#include "Source/System/Debug/ErrorRecord.h"
#include "Source/System/Time/Time.h"

namespace Kestrune::Storage {
namespace {

bool IsServerLocation(const std::string& location) {
  for (const char* scheme : {"http://", "https://", "file://"}) {
    if (location.rfind(scheme, 0) == 0) return true;
  }
  return false;
}

}  // namespace

std::unique_ptr<HttpSource> HttpSource::Create(StreamedFileInfo file, const HttpSourceTimes& times,
                                               std::shared_ptr<const std::atomic<bool>> cancel) {
  bool usable = file.size >= 0 && !file.servers.empty() &&
                std::all_of(file.servers.begin(), file.servers.end(),
                            [](const StreamServer& server) { return IsServerLocation(server.location); });
  if (!usable) {
    Debug::Fail(Debug::ErrorInvalidParameter, Debug::FacilityStorage,
                "Storage::HttpSource - no usable server for %s", file.remotePath.c_str());
    return nullptr;
  }
  if (file.transport && !Streaming::Transport::ValidateTransportLayout(*file.transport)) return nullptr;
  return std::unique_ptr<HttpSource>(new HttpSource(std::move(file), times, std::move(cancel)));
}

HttpSource::HttpSource(StreamedFileInfo file, const HttpSourceTimes& times,
                       std::shared_ptr<const std::atomic<bool>> cancel)
    : file_(std::move(file)), times_(times), cancel_(std::move(cancel)), setAsideUntil_(file_.servers.size(), 0) {}

bool HttpSource::IsCancelled() const {
  return (cancel_ != nullptr && cancel_->load()) || Streaming::IsFetchStopRequested();
}

std::vector<std::size_t> HttpSource::ServerOrder() {
  std::lock_guard<std::mutex> guard(lock_);
  const std::uint64_t now = Time::GetMilliseconds();
  std::vector<std::size_t> order(file_.servers.size());
  std::iota(order.begin(), order.end(), 0);
  // Servers in use keep their order; set-aside ones follow, the soonest back first.
  auto backAt = [&](std::size_t index) { return setAsideUntil_[index] <= now ? 0 : setAsideUntil_[index]; };
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return backAt(a) < backAt(b); });
  return order;
}

std::string HttpSource::LastServedFrom() {
  std::lock_guard<std::mutex> guard(lock_);
  return servedFrom_;
}

bool HttpSource::Read(void* buffer, std::int64_t offset, std::int64_t size) {
  // A range the file does not have says nothing about the servers: none is set aside for it.
  if (offset < 0 || size <= 0 || offset > file_.size || size > file_.size - offset) {
    return Debug::Fail(Debug::ErrorInvalidParameter, Debug::FacilityStorage,
                       "Storage::HttpSource::Read - %lld bytes at %lld lie outside %s", static_cast<long long>(size),
                       static_cast<long long>(offset), file_.remotePath.c_str());
  }
  const std::uint64_t deadline = Time::GetMilliseconds() + times_.readDeadlineMilliseconds;
  for (std::size_t index : ServerOrder()) {
    const std::uint64_t now = Time::GetMilliseconds();
    if (now >= deadline || IsCancelled()) break;
    const StreamServer& server = file_.servers[index];
    Streaming::Transport::TransportRequest request;
    request.url = server.location + file_.remotePath;
    request.transport = file_.transport;
    request.maxRetry = server.maxRetry;
    request.deadlineMilliseconds = static_cast<std::uint32_t>(deadline - now);
    request.cancel = cancel_.get();
    bool read = Streaming::Transport::ReadRange(request, buffer, file_.size, offset, size);
    // A cancelled read says nothing about the server.
    if (!read && IsCancelled()) break;
    std::lock_guard<std::mutex> guard(lock_);
    setAsideUntil_[index] = read ? 0 : Time::GetMilliseconds() + times_.setAsideMilliseconds;
    if (read) {
      servedFrom_ = request.url;
      // What a server did wrong before is no longer the cause of anything.
      Streaming::NoteFetchProblem("");
      return true;
    }
  }
  if (IsCancelled()) {
    return Debug::Fail(Debug::ErrorReadFailed, Debug::FacilityStorage, "Storage::HttpSource::Read - cancelled: %s",
                       file_.remotePath.c_str());
  }
  return false;
}

}  // namespace Kestrune::Storage
