// The transport: how a byte range of a streamed file is fetched from one server location. A plain
// server holds the file under its URL and is asked for the range itself. A server with a transport
// layout holds the file as a stream of records, each `recordSize` data bytes followed by the 32 hex
// digits of their MD5, cut into numbered piece files "URL.0", "URL.1" ... of `pieceSize` data bytes
// each; the records that cover the range are fetched from the pieces that hold them, checked against
// their digests and stripped of them. A "file://" location reads the range from a local file.
//
// Every read is bounded: a few attempts per piece with growing pauses, a capped time-out per request
// and one deadline for the whole read; a read whose cancel (or the program's stop) is set ends within
// the web client's poll interval, a pause being cut short too. Ranges are taken only as the web client
// delivers them (a 206 whose Content-Range matches); a piece whose digests do not match is fetched
// again, and never handed on as data.
//
// Thread safety: reads may run on several threads at once; each uses its own callback and the calling
// thread's reply buffer.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Source/Packages/streaming/Web/DownloadCallbacks.h"

namespace Kestrune::Streaming::Transport {

inline constexpr std::int64_t MD5TextSize = 32;
// Largest record a layout may give; it bounds what one digest covers.
inline constexpr std::int64_t MaxRecordSize = 16 << 20;
// Attempts per piece are at most this many, whatever the manifest says.
inline constexpr int MaxAttempts = 5;
// A request's time-out doubles after a time-out, up to this.
inline constexpr int MaxRequestTimeout = 60000;
inline constexpr std::uint32_t DefaultReadDeadline = 120000;

// A manifest's transport item: records of `recordSize` (md5size) bytes in pieces of `pieceSize`
// (splitsize) data bytes.
struct TransportLayout {
  std::int64_t recordSize = 0;
  std::int64_t pieceSize = 0;
};
// True when the layout can be used: 0 < recordSize <= MaxRecordSize and pieceSize a positive multiple
// of recordSize (a piece holds whole records). False with an error record otherwise.
bool ValidateTransportLayout(const TransportLayout& layout);

// One request of a range read: bytes [first, last] of the file at `url`, of which `count` bytes belong
// to the range asked for. With a layout, `firstRecord` is the number of the file's record that starts at
// `first`.
struct RangePiece {
  std::string url;
  std::int64_t first = 0;
  std::int64_t last = 0;
  std::int64_t count = 0;
  std::int64_t firstRecord = 0;
};
// The requests that fetch [offset, offset + size) of a file of `fileSize` bytes at `url`, in order, and
// where the range starts in the first piece's verified data (`skip`). Without a layout: the range
// itself. False for an empty range, one outside the file, or an invalid layout.
bool PlanRangePieces(const std::string& url, const TransportLayout* layout, std::int64_t fileSize, std::int64_t offset,
                     std::int64_t size, std::vector<RangePiece>* pieces, std::int64_t* skip);

// Checks every record of `buffer` (records of `recordSize` bytes, the last one possibly shorter, each
// followed by its digest) and leaves only the data bytes. False (buffer undefined) for an empty buffer,
// a digest that is not 32 hex digits or does not match, or a tail too short to hold a record; then
// `badRecord` (when given) is the number of the record in the buffer that failed.
bool VerifyAndStripMD5(std::string* buffer, std::int64_t recordSize, std::int64_t* badRecord = nullptr);

struct TransportRequest {
  std::string url;  // the file's URL on the server: "http://", "https://" or "file://"
  std::optional<TransportLayout> transport;
  int maxRetry = 2;  // attempts per piece (1 to MaxAttempts)
  std::uint32_t deadlineMilliseconds = DefaultReadDeadline;
  // Set by another thread to end the read: the transfer in progress is cancelled and no attempt
  // follows. Not owned; null: never cancelled. The program's stop of every fetch
  // (URL::IsStopped) ends the read the same way.
  const std::atomic<bool>* cancel = nullptr;
  // The first request time-out of each piece, blocking or waited for, and the cookie sent.
  TransportSettings settings;
};

// Fills `buffer` with [offset, offset + size) of the file; true only when every byte arrived (and every
// digest matched). A failure leaves its reason on the calling thread's error chain ("<reason> - <url>:
// <what the server did>", facility FacilityDownload, error number the last download result), and what
// the server did as the thread's fetch problem (Streaming::NoteFetchProblem): the status it answered,
// the bytes it sent of how many, or the offset of the bytes that fail their check.
bool ReadRange(const TransportRequest& request, void* buffer, std::int64_t fileSize, std::int64_t offset,
               std::int64_t size);
bool ReadFileRange(const TransportRequest& request, void* buffer, std::int64_t fileSize, std::int64_t offset,
                   std::int64_t size);
bool ReadHttpRange(const TransportRequest& request, void* buffer, std::int64_t fileSize, std::int64_t offset,
                   std::int64_t size);

}  // namespace Kestrune::Streaming::Transport
