#include "Source/Packages/streaming/Transport/Transport.h"

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <optional>

#include "Source/Packages/storage/StreamingStorage.h"
#include "Source/Packages/streaming/Web/DownloadCallbacks.h"
#include "Source/Packages/streaming/Web/DownloadURL.h"
#include "Source/System/Debug/ErrorRecord.h"
#include "Source/System/File/File.h"
#include "Source/System/Hash/MD5.h"
#include "Source/System/String/HexText.h"
#include "Source/System/Thread/Thread.h"
#include "Source/System/Time/Time.h"

namespace Kestrune::Streaming::Transport {
namespace {

constexpr std::uint32_t FirstPause = 10;
constexpr std::uint32_t LongestPause = 1000;
constexpr std::uint32_t FilePiece = 1u << 20;

// Schemes compare without case.
bool HasPrefix(const std::string& text, const char* prefix) {
  const std::size_t length = std::strlen(prefix);
  if (text.size() < length) return false;
  for (std::size_t i = 0; i < length; ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  }
  return true;
}

bool RangeInsideFile(std::int64_t fileSize, std::int64_t offset, std::int64_t size) {
  return offset >= 0 && size > 0 && offset <= fileSize && size <= fileSize - offset;
}

bool IsHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The read's own cancel, or the program's stop of every fetch.
bool IsStopped(const std::atomic<bool>* cancel) { return (cancel != nullptr && cancel->load()) || URL::IsStopped(); }

// A pause between attempts that a stop cuts short.
constexpr std::uint32_t PauseSlice = 20;
void PauseUnlessStopped(std::uint32_t milliseconds, const std::atomic<bool>* cancel) {
  for (std::uint32_t paused = 0; paused < milliseconds && !IsStopped(cancel); paused += PauseSlice) {
    Thread::Sleep(std::min(PauseSlice, milliseconds - paused));
  }
}

// One piece request whose blocking wait ends at the read's deadline, and whose transfer ends once the
// read's cancel or the program's stop is set.
class PieceDownload : public TransportHttpCallback {
 public:
  PieceDownload(const TransportSettings& settings, std::size_t capacity, std::string* buffer,
                const std::atomic<bool>* cancel)
      : TransportHttpCallback(settings, capacity, buffer), cancel_(cancel) {}
  // Straight into the caller's `area` of `capacity` bytes.
  PieceDownload(const TransportSettings& settings, void* area, std::size_t capacity, const std::atomic<bool>* cancel)
      : TransportHttpCallback(settings, area, capacity), cancel_(cancel) {}
  void SetWaitLimit(std::uint32_t milliseconds) { waitLimit_ = milliseconds; }
  bool IsCancelled() override { return IsStopped(cancel_) || TransportHttpCallback::IsCancelled(); }

 protected:
  std::uint32_t WaitTimeout() override { return waitLimit_; }

 private:
  const std::atomic<bool>* const cancel_;
  std::uint32_t waitLimit_ = 0;
};

enum class FailureReason {
  None,
  SendFailed,
  ShortPiece,
  DownloadFailed,
  DigestMismatch,
  ShortCopy,
  DeadlinePassed,
  Cancelled
};

std::string ReasonText(FailureReason reason, URL::DownloadResult result) {
  switch (reason) {
    case FailureReason::SendFailed: return "DownloadURL failed with no error";
    case FailureReason::ShortPiece: return "Downloaded smaller than expected";
    case FailureReason::DownloadFailed:
      if (result == URL::DownloadTimedOut) return "DownloadURL failed - Timed out";
      if (result == URL::DownloadNotFound) return "DownloadURL failed - File not found";
      return "DownloadURL failed";
    case FailureReason::DigestMismatch: return "MD5 check failed";
    case FailureReason::ShortCopy: return "Copied smaller than expected";
    case FailureReason::DeadlinePassed: return "DownloadURL failed - Timed out";
    case FailureReason::Cancelled: return "DownloadURL failed - Cancelled";
    case FailureReason::None: break;
  }
  return "Unknown error";
}

long long Signed(std::int64_t value) { return static_cast<long long>(value); }

std::string Printed(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Printed(const char* format, ...) {
  char text[1024];
  va_list arguments;
  va_start(arguments, format);
  std::vsnprintf(text, sizeof text, format, arguments);
  va_end(arguments);
  return text;
}

constexpr const char ShortCopyText[] = "%s gave fewer bytes than were asked for";

// What the server did in the attempt that failed with `reason`, as a phrase naming it and the bytes.
// `badRecord` is the record of the piece that failed its digest.
std::string DescribeFailedAttempt(FailureReason reason, PieceDownload& callback, URL::DownloadResult result,
                                  const RangePiece& piece, const TransportLayout* layout, std::int64_t badRecord) {
  const long long first = Signed(piece.first), last = Signed(piece.last);
  const long long asked = Signed(piece.last - piece.first + 1), received = Signed(callback.GetReceivedBytes());
  const int status = callback.GetStatusCode();
  const char* url = piece.url.c_str();
  switch (reason) {
    case FailureReason::SendFailed:
      return Printed("the request for bytes %lld-%lld of %s could not be sent", first, last, url);
    case FailureReason::ShortPiece:
      return Printed("%s answered bytes %lld-%lld with %lld of their %lld bytes", url, first, last, received, asked);
    case FailureReason::DigestMismatch:
      return Printed("the bytes %s sent fail their check at offset %lld", url,
                     Signed((piece.firstRecord + badRecord) * (layout != nullptr ? layout->recordSize : 0)));
    case FailureReason::DownloadFailed:
      // A range is answered by 206 (partial content) alone.
      if (status != 0 && status != 206) {
        return Printed("%s answered status %d for bytes %lld-%lld", url, status, first, last);
      }
      if (result == URL::DownloadTimedOut) break;
      if (result == URL::DownloadTooManyRedirects) {
        return Printed("%s redirected the request for bytes %lld-%lld more than %d times", url, first, last,
                       URL::MaximumRedirects);
      }
      if (result == URL::DownloadTooLong) {
        return Printed("%s sent more than the %lld bytes %lld-%lld it was asked for", url, asked, first, last);
      }
      if (status != 0) {
        return Printed("%s broke off its answer for bytes %lld-%lld after %lld of %lld bytes", url, first, last,
                       received, asked);
      }
      return Printed("%s could not be reached for bytes %lld-%lld", url, first, last);
    case FailureReason::Cancelled:
      return Printed("the download of bytes %lld-%lld of %s was cancelled", first, last, url);
    case FailureReason::ShortCopy: return Printed(ShortCopyText, url);
    case FailureReason::DeadlinePassed:
    case FailureReason::None: break;
  }
  return Printed("%s did not answer in time for bytes %lld-%lld", url, first, last);
}

}  // namespace

bool ValidateTransportLayout(const TransportLayout& layout) {
  if (layout.recordSize <= 0 || layout.recordSize > MaxRecordSize || layout.pieceSize <= 0 ||
      layout.pieceSize % layout.recordSize != 0) {
    return Debug::Fail(Debug::ErrorInvalidParameter, Debug::FacilityStorage,
                       "Transport - unusable transport: md5size %lld, splitsize %lld",
                       static_cast<long long>(layout.recordSize), static_cast<long long>(layout.pieceSize));
  }
  return true;
}

bool PlanRangePieces(const std::string& url, const TransportLayout* layout, std::int64_t fileSize, std::int64_t offset,
                     std::int64_t size, std::vector<RangePiece>* pieces, std::int64_t* skip) {
  pieces->clear();
  *skip = 0;
  if (!RangeInsideFile(fileSize, offset, size)) {
    return Debug::Fail(Debug::ErrorInvalidParameter, Debug::FacilityStorage,
                       "Transport - %lld bytes at %lld lie outside %s", static_cast<long long>(size),
                       static_cast<long long>(offset), url.c_str());
  }
  if (layout == nullptr) {
    pieces->push_back({url, offset, offset + size - 1, size});
    return true;
  }
  if (!ValidateTransportLayout(*layout)) return false;
  const std::int64_t record = layout->recordSize;
  const std::int64_t recordWithDigest = record + MD5TextSize;
  const std::int64_t streamPiece = layout->pieceSize / record * recordWithDigest;
  // The server's range: from the start of the first record to the end of the last record's digest.
  const std::int64_t lastByte = offset + size - 1;
  const std::int64_t records = lastByte / record + 1;
  const std::int64_t serverFirst = offset / record * recordWithDigest;
  const std::int64_t serverLast = std::min(records * record - 1, fileSize - 1) + MD5TextSize * records;
  *skip = offset % record;
  for (std::int64_t piece = serverFirst / streamPiece; piece <= serverLast / streamPiece; ++piece) {
    const std::int64_t dataStart = piece * layout->pieceSize;
    const std::int64_t dataEnd = dataStart + layout->pieceSize;
    const std::int64_t first = piece == serverFirst / streamPiece ? serverFirst % streamPiece : 0;
    pieces->push_back({url + "." + std::to_string(piece), first,
                       piece == serverLast / streamPiece ? serverLast % streamPiece : streamPiece - 1,
                       std::min(dataEnd, offset + size) - std::max(dataStart, offset),
                       (piece * streamPiece + first) / recordWithDigest});
  }
  return true;
}

bool VerifyAndStripMD5(std::string* buffer, std::int64_t recordSize, std::int64_t* badRecord) {
  if (buffer->empty() || recordSize <= 0) return false;
  const auto length = static_cast<std::int64_t>(buffer->size());
  char* bytes = buffer->data();
  std::int64_t read = 0, write = 0;
  // Every record before the one that fails is a whole one.
  const auto fail = [&] {
    if (badRecord != nullptr) *badRecord = write / recordSize;
    return false;
  };
  while (read < length) {
    const std::int64_t remaining = length - read;
    if (remaining <= MD5TextSize) return fail();  // no room for a data byte and its digest
    const std::int64_t count = remaining >= recordSize + MD5TextSize ? recordSize : remaining - MD5TextSize;
    char text[MD5TextSize + 1] = {};
    std::memcpy(text, bytes + read + count, MD5TextSize);
    if (!std::all_of(text, text + MD5TextSize, IsHexDigit)) return fail();
    std::uint8_t expected[16];
    std::uint8_t actual[Hash::MD5DigestSize];
    String::ParseMD5Hex(expected, text);
    Hash::MD5Digest(static_cast<std::size_t>(count), bytes + read, actual);
    if (!Hash::MD5Equal(expected, actual)) return fail();
    std::memmove(bytes + write, bytes + read, static_cast<std::size_t>(count));
    write += count;
    read += count + MD5TextSize;
  }
  buffer->resize(static_cast<std::size_t>(write));
  return true;
}

bool ReadRange(const TransportRequest& request, void* buffer, std::int64_t fileSize, std::int64_t offset,
               std::int64_t size) {
  if (HasPrefix(request.url, "file://")) return ReadFileRange(request, buffer, fileSize, offset, size);
  if (HasPrefix(request.url, "http://") || HasPrefix(request.url, "https://")) {
    return ReadHttpRange(request, buffer, fileSize, offset, size);
  }
  return Debug::Fail(Debug::ErrorInvalidParameter, Debug::FacilityDownload, "Unknown error - %s", request.url.c_str());
}

bool ReadFileRange(const TransportRequest& request, void* buffer, std::int64_t fileSize, std::int64_t offset,
                   std::int64_t size) {
  if (!RangeInsideFile(fileSize, offset, size)) {
    return Debug::Fail(Debug::ErrorInvalidParameter, Debug::FacilityDownload, "Transport - range outside %s",
                       request.url.c_str());
  }
  File::FileHandle file = nullptr;
  const std::string path = request.url.substr(std::strlen("file://"));
  if (!File::OpenPath(path.c_str(), File::OpenRead | File::OpenShareRead | File::OpenExisting, &file)) return false;
  bool read = true;
  auto* bytes = static_cast<std::uint8_t*>(buffer);
  for (std::int64_t done = 0; read && done < size; done += FilePiece) {
    auto count = static_cast<std::uint32_t>(std::min<std::int64_t>(FilePiece, size - done));
    read = File::ReadAtCompat(bytes + done, file, static_cast<std::uint64_t>(offset + done), count);
  }
  Kestrune::Debug::IgnoreFailure(File::Close(file), "the file was only read");
  return read;
}

namespace {

// What one ranged read keeps across its pieces and their attempts: the request, the download that
// receives every piece, and what the latest failed attempt left to report.
struct RangeRead {
  const TransportRequest& request;
  const TransportLayout* layout;  // null: the range is one piece without digests
  PieceDownload& callback;
  std::string& reply;  // a piece with digests, received whole
  int attempts;
  std::uint64_t deadline;
  URL::DownloadResult lastResult;
  std::int64_t badRecord;
  std::string detail;  // what the server did in the latest failed attempt
};

// The answer to one attempt at `piece`: None when it came whole, and its digests, where it has them,
// check out and are stripped.
FailureReason CheckAnswer(RangeRead& read, const RangePiece& piece) {
  PieceDownload& callback = read.callback;
  if (!callback.Succeeded()) {
    if (callback.WaitTimedOut()) return FailureReason::DeadlinePassed;
    return IsStopped(read.request.cancel) ? FailureReason::Cancelled : FailureReason::DownloadFailed;
  }
  if (callback.GetReceivedBytes() != piece.last - piece.first + 1) return FailureReason::ShortPiece;
  if (read.layout != nullptr && !VerifyAndStripMD5(&read.reply, read.layout->recordSize, &read.badRecord)) {
    return FailureReason::DigestMismatch;
  }
  return FailureReason::None;
}

// One attempt at `piece`, started at `now`: the request sent, waited for until the read's deadline, and
// its answer checked.
FailureReason RequestPiece(RangeRead& read, const RangePiece& piece, std::uint64_t now) {
  PieceDownload& callback = read.callback;
  callback.ResetAttempt();
  callback.SetRange(piece.first, piece.last);
  callback.SetWaitLimit(static_cast<std::uint32_t>(read.deadline - now));
  if (!URL::DownloadURL(piece.url.c_str(), &callback)) return FailureReason::SendFailed;
  if (!read.request.settings.blocking) callback.Wait();  // bounded by the deadline: cancels, then waits for the end
  read.lastResult = callback.GetResult();
  return CheckAnswer(read, piece);
}

// Fetches `piece`, trying again after a pause that doubles each time, until it arrives, the attempts run
// out, the deadline passes or the read is cancelled. True when it arrived; else *reason says why.
bool FetchPiece(RangeRead& read, const RangePiece& piece, FailureReason* reason) {
  bool fetched = false;
  std::uint32_t pause = FirstPause;
  for (int attempt = 0; attempt < read.attempts && !fetched; ++attempt) {
    const std::uint64_t now = Time::GetMilliseconds();
    if (IsStopped(read.request.cancel)) {
      *reason = FailureReason::Cancelled;
      break;
    }
    if (now >= read.deadline) {
      *reason = FailureReason::DeadlinePassed;
      break;
    }
    *reason = RequestPiece(read, piece, now);
    fetched = *reason == FailureReason::None;
    if (!fetched) {
      read.detail = DescribeFailedAttempt(*reason, read.callback, read.lastResult, piece, read.layout, read.badRecord);
    }
    if (fetched || attempt + 1 == read.attempts || *reason == FailureReason::Cancelled) break;
    if (read.lastResult == URL::DownloadTimedOut) {
      read.callback.SetTimeout(std::min(read.callback.GetTimeout() * 2, MaxRequestTimeout));
    }
    const std::uint64_t left = read.deadline - std::min(read.deadline, Time::GetMilliseconds());
    PauseUnlessStopped(static_cast<std::uint32_t>(std::min<std::uint64_t>(pause, left)), read.request.cancel);
    pause = std::min(pause * 2, LongestPause);
  }
  if (!fetched) {
    if (*reason == FailureReason::None) *reason = FailureReason::DeadlinePassed;
    if (read.detail.empty()) {
      read.detail = DescribeFailedAttempt(*reason, read.callback, read.lastResult, piece, read.layout, read.badRecord);
    }
  }
  return fetched;
}

// Records why the read failed, and notes what the server did unless the read was cancelled. False.
bool FailRangeRead(const RangeRead& read, FailureReason reason) {
  Debug::SetLastErrorCode(Debug::ErrorReadFailed);
  Debug::PushErrorFormat(read.lastResult, Debug::FacilityDownload, "%s - %s",
                         ReasonText(reason, read.lastResult).c_str(), read.request.url.c_str());
  // A cancel (the run ends) says nothing of the server.
  if (reason != FailureReason::Cancelled) {
    NoteFetchProblem(read.detail.empty() ? Printed(ShortCopyText, read.request.url.c_str()) : read.detail);
  }
  return false;
}

}  // namespace

bool ReadHttpRange(const TransportRequest& request, void* buffer, std::int64_t fileSize, std::int64_t offset,
                   std::int64_t size) {
  const TransportLayout* layout = request.transport ? &*request.transport : nullptr;
  std::vector<RangePiece> pieces;
  std::int64_t skip = 0;
  if (!PlanRangePieces(request.url, layout, fileSize, offset, size, &pieces, &skip)) return false;

  auto* out = static_cast<std::uint8_t*>(buffer);
  // Without digests to strip the one piece is the range itself: it is received straight into the
  // caller's buffer. Pieces with digests are received whole and copied without them.
  const bool direct = layout == nullptr;
  thread_local std::string reply;
  std::int64_t capacity = 0;
  for (const RangePiece& piece : pieces) capacity = std::max(capacity, piece.last - piece.first + 1);
  std::optional<PieceDownload> download;
  if (direct) {
    download.emplace(request.settings, out, static_cast<std::size_t>(size), request.cancel);
  } else {
    download.emplace(request.settings, static_cast<std::size_t>(capacity), &reply, request.cancel);
  }
  RangeRead read{request,
                 layout,
                 *download,
                 reply,
                 std::clamp(request.maxRetry, 1, MaxAttempts),
                 Time::GetMilliseconds() + request.deadlineMilliseconds,
                 URL::DownloadOk,
                 0,
                 {}};
  std::int64_t copied = 0;
  FailureReason reason = FailureReason::None;
  for (std::size_t index = 0; index < pieces.size() && reason == FailureReason::None; ++index) {
    const RangePiece& piece = pieces[index];
    if (!FetchPiece(read, piece, &reason)) break;  // nothing of a failed piece is handed on
    if (direct) {
      copied = read.callback.GetReceivedBytes();
      continue;
    }
    const std::int64_t from = index == 0 ? skip : 0;
    if (from + piece.count > static_cast<std::int64_t>(reply.size()) || copied + piece.count > size) {
      reason = FailureReason::ShortCopy;
      break;
    }
    std::memcpy(out + copied, reply.data() + from, static_cast<std::size_t>(piece.count));
    copied += piece.count;
  }
  if (reason == FailureReason::None && copied != size) reason = FailureReason::ShortCopy;
  return reason == FailureReason::None || FailRangeRead(read, reason);
}

}  // namespace Kestrune::Streaming::Transport
