// The HTTP storage source: the servers that hold one streamed file. A read goes to the first server
// that is not set aside; a server whose read failed is set aside for a while and the next one is
// tried. When every server is set aside they are tried all the same, the soonest back first, so the
// last server is never given up for good.
//
// What a source knows of its file comes from the manifest (ManifestInfo fills a StreamedFileInfo).
// A source may share a cancel flag with others (the storage's): once it is set, or while the program
// stops every fetch (URL::IsStopped), reads in progress end and new ones fail at once, and no
// server is set aside for it.
//
// Thread safety: reads may run on several threads at once; the set-aside times are locked.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Source/Packages/storage/StorageSource.h"
#include "Source/Packages/streaming/Transport/Transport.h"

namespace Kestrune::Storage {

struct StreamServer {
  std::string location;  // "http://host/folder", "https://..." or "file://..."; the remote path follows
  int maxRetry = 5;      // attempts per piece
};

// A file cut into pieces of `pieceSize` bytes (the last one may be shorter), with the MD5 of each in
// order, as the manifest gives them; none: the bytes are taken as the servers send them.
struct PieceDigests {
  std::int64_t pieceSize = 0;
  std::vector<std::array<std::uint8_t, 16>> digests;
};

// One streamed file as the manifest describes it.
struct StreamedFileInfo {
  std::string remotePath;  // appended to a server's location
  std::int64_t size = 0;
  std::optional<Streaming::Transport::TransportLayout> transport;
  std::vector<StreamServer> servers;  // in the order to try
  PieceDigests pieces;
};

struct HttpSourceTimes {
  std::uint32_t setAsideMilliseconds = 30000;  // how long a server that failed is passed over
  std::uint32_t readDeadlineMilliseconds = Streaming::Transport::DefaultReadDeadline;  // per read, all servers
};

class HttpSource final : public StorageSource {
 public:
  // Null, with an error record, when the description cannot be used: a negative size, no server, a
  // location of another scheme, an invalid transport layout, or digests that are not one per piece.
  // `cancel` (may be null) is shared: it stays alive as long as the source.
  static std::unique_ptr<HttpSource> Create(StreamedFileInfo file, const HttpSourceTimes& times = {},
                                            std::shared_ptr<const std::atomic<bool>> cancel = nullptr);

  // Fetches the range from the servers in turn, within one deadline for the whole read. With digests,
  // the whole pieces that hold the range are fetched and each must match its digest: a server whose
  // bytes do not is asked once more, then set aside like one that failed.
  bool Read(void* buffer, std::int64_t offset, std::int64_t size) override;
  // The URL of the server that gave the latest read; "" before one succeeded.
  std::string LastServedFrom() override;

 private:
  HttpSource(StreamedFileInfo file, const HttpSourceTimes& times, std::shared_ptr<const std::atomic<bool>> cancel);
  // The shared cancel, or the program's stop of every fetch.
  bool IsCancelled() const;
  // Server indices in the order to try now.
  std::vector<std::size_t> ServerOrder();
  // One server's answer for [first, first + size), which holds whole pieces when there are digests:
  // true once it arrived and every piece matches its digest.
  bool ReadChecked(const Streaming::Transport::TransportRequest& request, std::uint8_t* bytes, std::int64_t first,
                   std::int64_t size);

  const StreamedFileInfo file_;
  const HttpSourceTimes times_;
  const std::shared_ptr<const std::atomic<bool>> cancel_;
  std::mutex lock_;
  std::vector<std::uint64_t> setAsideUntil_;  // milliseconds of Time::GetMilliseconds; 0: in use
  std::string servedFrom_;                    // guarded by lock_
};

}  // namespace Kestrune::Storage
