/*
 * Reads byte ranges of one file from a list of servers, falling back from one to the next. Create
 * refuses a description that cannot be served, so reads rely on its checks without repeating them.
 * A read widens its range to whole pieces when there are digests, takes a server order from the
 * set-aside times, and has ReadChecked fetch and verify until one server succeeds. Each outcome
 * goes back into the set-aside times under the lock and so steers the order of later reads.
 */
#include "Source/Packages/streaming/Transport/HttpSource.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <numeric>

#include "Source/Packages/storage/StreamingStorage.h"
#include "Source/Packages/streaming/Web/DownloadURL.h"
#include "Source/System/Debug/ErrorRecord.h"
#include "Source/System/Hash/MD5.h"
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
  // all_of is true for an empty list, hence the separate test for no servers.
  bool usable = file.size >= 0 && !file.servers.empty() &&
                std::all_of(file.servers.begin(), file.servers.end(),
                            [](const StreamServer& server) { return IsServerLocation(server.location); });
  if (!usable) {
    Debug::Fail(Debug::ErrorInvalidParameter, Debug::FacilityStorage, "Storage::HttpSource - no usable server for %s",
                file.remotePath.c_str());
    return nullptr;
  }
  if (file.transport && !Streaming::Transport::ValidateTransportLayout(*file.transport)) return nullptr;
  // The count is the size divided by the piece size, rounded up: 2500 bytes in pieces of 1000 need
  // 2499 / 1000 + 1 = 3 digests, 2000 bytes need 2. ReadChecked indexes the digests without a
  // bounds check and relies on this.
  const bool digestsFit = file.pieces.digests.empty() || (file.pieces.pieceSize > 0 && file.size > 0 &&
                                                          static_cast<std::int64_t>(file.pieces.digests.size()) ==
                                                              (file.size - 1) / file.pieces.pieceSize + 1);
  if (!digestsFit) {
    Debug::Fail(Debug::ErrorInvalidParameter, Debug::FacilityStorage,
                "Storage::HttpSource - %zu digests do not cover %s in pieces of %lld bytes", file.pieces.digests.size(),
                file.remotePath.c_str(), static_cast<long long>(file.pieces.pieceSize));
    return nullptr;
  }
  return std::unique_ptr<HttpSource>(new HttpSource(std::move(file), times, std::move(cancel)));
}

// `file` is already moved from when the set-aside times are sized, so the count comes from file_,
// which is declared, and thus initialized, before them.
HttpSource::HttpSource(StreamedFileInfo file, const HttpSourceTimes& times,
                       std::shared_ptr<const std::atomic<bool>> cancel)
    : file_(std::move(file)), times_(times), cancel_(std::move(cancel)), setAsideUntil_(file_.servers.size(), 0) {}

bool HttpSource::IsCancelled() const { return (cancel_ != nullptr && cancel_->load()) || URL::IsStopped(); }

std::vector<std::size_t> HttpSource::ServerOrder() {
  std::lock_guard<std::mutex> guard(lock_);
  const std::uint64_t now = Time::GetMilliseconds();
  std::vector<std::size_t> order(file_.servers.size());
  std::iota(order.begin(), order.end(), 0);
  // Servers in use keep their order; set-aside ones follow, the soonest back first.
  auto backAt = [&](std::size_t index) { return setAsideUntil_[index] <= now ? 0 : setAsideUntil_[index]; };
  // With now at 5000 and times {9000, 0, 7000} the order is 1, 2, 0. `now` is read once, so the
  // keys cannot change during the sort.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return backAt(a) < backAt(b); });
  return order;
}

bool HttpSource::ReadChecked(const Streaming::Transport::TransportRequest& request, std::uint8_t* bytes,
                             std::int64_t first, std::int64_t size) {
  // Bytes that fail their digest may have been damaged on the way: the server is asked once more.
  constexpr int DigestAttempts = 2;
  for (int attempt = 0; attempt < DigestAttempts; ++attempt) {
    // ReadRange makes its own retries, so its failure ends the work with this server; only a
    // digest mismatch loops.
    if (!Streaming::Transport::ReadRange(request, bytes, file_.size, first, size)) return false;
    if (file_.pieces.digests.empty()) return true;
    const std::int64_t piece = file_.pieces.pieceSize;
    std::int64_t bad = -1;
    // `first` is a multiple of the piece size, so (first + at) / piece is the exact digest index.
    // Only the file's last piece can be shorter, which the min allows for.
    for (std::int64_t at = 0; at < size && bad < 0; at += piece) {
      std::uint8_t digest[Hash::MD5DigestSize];
      Hash::MD5Digest(static_cast<std::size_t>(std::min(piece, size - at)), bytes + at, digest);
      if (!Hash::MD5Equal(digest, file_.pieces.digests[static_cast<std::size_t>((first + at) / piece)].data())) {
        bad = first + at;
      }
    }
    if (bad < 0) return true;
    const long long badEnd = static_cast<long long>(std::min(bad + piece, file_.size) - 1);
    Debug::Fail(Debug::ErrorReadFailed, Debug::FacilityDownload,
                "MD5 check failed - %s: bytes %lld-%lld differ from the manifest's digest", request.url.c_str(),
                static_cast<long long>(bad), badEnd);
    char problem[1024];
    std::snprintf(problem, sizeof problem, "the bytes %s sent for bytes %lld-%lld do not match the manifest's digest",
                  request.url.c_str(), static_cast<long long>(bad), badEnd);
    Streaming::NoteFetchProblem(problem);
  }
  return false;
}

std::string HttpSource::LastServedFrom() {
  std::lock_guard<std::mutex> guard(lock_);
  return servedFrom_;
}

// The range test subtracts instead of adding offset and size, so a huge size cannot overflow it.
bool HttpSource::Read(void* buffer, std::int64_t offset, std::int64_t size) {
  // A range the file does not have says nothing about the servers: none is set aside for it.
  if (offset < 0 || size <= 0 || offset > file_.size || size > file_.size - offset) {
    return Debug::Fail(Debug::ErrorInvalidParameter, Debug::FacilityStorage,
                       "Storage::HttpSource::Read - %lld bytes at %lld lie outside %s", static_cast<long long>(size),
                       static_cast<long long>(offset), file_.remotePath.c_str());
  }
  // With digests, whole pieces are fetched; what lies around the range is checked and dropped.
  std::int64_t first = offset, end = offset + size;
  if (!file_.pieces.digests.empty()) {
    const std::int64_t piece = file_.pieces.pieceSize;
    // With pieces of 1000 in a file of 2500, 900 bytes at 1200 become 1000 to 2500: the end 2100
    // rounds up to 3000 and is cut to the file size.
    first = offset / piece * piece;
    end = std::min((end + piece - 1) / piece * piece, file_.size);
  }
  std::vector<std::uint8_t> widened;
  auto* bytes = static_cast<std::uint8_t*>(buffer);
  // A range that needs no widening is received straight into the caller's buffer, so a failed read
  // may leave bytes there.
  if (first != offset || end != offset + size) {
    widened.resize(static_cast<std::size_t>(end - first));
    bytes = widened.data();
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
    // The check above keeps the difference positive, and it never exceeds
    // readDeadlineMilliseconds, so it fits 32 bits.
    request.deadlineMilliseconds = static_cast<std::uint32_t>(deadline - now);
    request.cancel = cancel_.get();
    bool read = ReadChecked(request, bytes, first, end - first);
    // A cancelled read says nothing about the server.
    if (!read && IsCancelled()) break;
    // Locked only after the fetch, so reads on other threads do not wait for this one's transfer.
    std::lock_guard<std::mutex> guard(lock_);
    // Counted from the end of the attempt, not from `now`: a failure at 21000 with 30000 to wait
    // lasts until 51000.
    setAsideUntil_[index] = read ? 0 : Time::GetMilliseconds() + times_.setAsideMilliseconds;
    if (read) {
      if (bytes != buffer) std::memcpy(buffer, bytes + (offset - first), static_cast<std::size_t>(size));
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
