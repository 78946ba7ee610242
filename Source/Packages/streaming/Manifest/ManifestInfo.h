// ManifestInfo: every streaming manifest the process has read, in one place. A manifest is a text of
// "tag=value" lines that names the streamed files (by local path), the servers that hold them with their
// time-of-day weights, the folders on the servers and the transports that cut a file into MD5-checked
// records and piece files. Manifests may include further manifests, local ones or downloaded ones.
//
// Manifests come from the network and are untrusted: nesting is bounded and a manifest that includes
// itself is refused; file keys must lie inside the working folder; servers are http(s) only; a
// downloaded manifest whose name carries no digest must come over https; transports are checked before
// a file is linked to one.
//
// Thread safety: every method may be called from any thread; the maps are read and changed under one
// lock, and lookups return copies. Downloads of included manifests run without the lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Source/Packages/streaming/Manifest/ManifestItems.h"

namespace Kestrune::Streaming {

// How deep "manifest" and "manifest_partial" lines may nest, and how many manifests one top-level load
// may read in all.
inline constexpr int MaximumManifestNesting = 8;
inline constexpr int MaximumManifestsPerLoad = 64;

// The draws of PickServer. The default is seeded from the clock; tests give a fixed sequence.
class ManifestRandomNumberGenerator {
 public:
  ManifestRandomNumberGenerator();
  virtual ~ManifestRandomNumberGenerator() = default;
  // A number in [0, n). REQUIRES: n > 0; called under the manifest's lock.
  virtual std::int64_t Next(std::int64_t n);

 private:
  std::uint64_t state_;
};

class ManifestInfo {
 public:
  struct ListedFile {
    std::string localPath;
    std::string remotePath;
    std::int64_t size;
    std::int32_t flags;
  };

  // The process's manifest, made on first use; Destroy deletes it (a later Instance makes a new one).
  static ManifestInfo& Instance();
  static void Destroy();

  ManifestInfo();
  ManifestInfo(const ManifestInfo&) = delete;
  ManifestInfo& operator=(const ManifestInfo&) = delete;

  // Reads one manifest into this one: "http://" and "https://" locations are downloaded
  // (ReadIndirectManifest), anything else is a local file. False, with error records, when it cannot
  // be read or parsed, nests too deep, includes itself or names another scheme; items read before the
  // failing line stay.
  bool Load(const char* location);
  // Parses a manifest text (up to its first NUL). True for an empty text.
  bool ReadDirectFileFromBuffer(const char* text, std::size_t length);
  // Links the files to their server folders and transports and applies the servers' timeslots. False
  // when anything named is missing or a transport is invalid; every item is processed all the same.
  bool Finalize();
  // Load (nothing for a null path), then Finalize.
  bool LoadAndFinalize(const char* path);

  std::int32_t GetVersion() const;

  // The folder (an absolute path) that relative file keys and relative local manifest paths are
  // resolved against, so that the keys never depend on the process's working folder. Empty (the
  // default): they are resolved against the working folder.
  void SetBaseFolder(const std::string& folder);
  // `path` joined to the base folder when it is relative and a base folder is set; else `path`.
  std::string ResolveAgainstBase(const std::string& path) const;

  std::optional<Manifests::FileItem> FindFileItem(const std::string& canonicalPath) const;
  // Stores a copy under the path. When a transport or a server path has the item's key, the stored item
  // names it (and is linked to a valid transport of that key).
  void SetFileItem(const std::string& canonicalPath, const Manifests::FileItem& item);
  void RemoveFileItem(const std::string& canonicalPath);
  std::optional<Manifests::ServerItem> FindServer(const std::string& key) const;
  std::vector<std::string> ServerKeys() const;

  // A server location drawn by weight among the named servers (in list order; names without a server are
  // skipped), or among all servers for an empty list. Empty when no candidate has a weight now.
  std::string PickServer(const std::vector<std::string>& keys);
  // PickServer over the file's valid servers, followed by its remote path; empty for an unknown file.
  std::string GetFileURL(const std::string& canonicalPath);
  std::optional<Manifests::TransportItem> GetTransport(const std::string& canonicalPath) const;
  // The maxretry of the first server (key order) whose location is a prefix of the URL, without case;
  // 2 when the file or such a server is missing.
  std::int32_t GetMaxRetry(const std::string& canonicalPath, const std::string& url) const;
  // For a known file: every server whose location prefixes the URL and that may be deactivated is
  // disabled (weight 0 from now on).
  void DeactivateServers(const std::string& canonicalPath, const std::string& url);

  // Names of the directory entries (size 0) and of the files (size above 0) directly in a folder.
  std::vector<std::string> ListDirectoryEntries(const char* directory) const;
  std::vector<std::string> ListFileEntries(const char* directory) const;
  std::vector<ListedFile> ListFiles() const;

  // What Load does with a location once it passed the checks: by default ReadIndirectManifest for
  // downloads and Manifests::ReadDirectFile otherwise. Tests and the fuzzer read from memory instead.
  using ManifestReader = std::function<bool(ManifestInfo& info, const char* location, bool download)>;
  void SetManifestReader(ManifestReader reader);
  // Test seams: the clock PickServer reads (default Time::GetTimestamp) and its draws.
  void SetClock(std::function<Time::Timestamp()> clock);
  void SetRandomNumberGenerator(std::unique_ptr<ManifestRandomNumberGenerator> generator);

  // True when the URL's file name carries no digest (no '-' followed by 32 characters) or when the bytes'
  // MD5 equals it; a missing digest is warned about on the error chain.
  static bool ValidateMD5(const char* url, const void* bytes, std::size_t length);
  // True when the URL's file name carries a digest ValidateMD5 checks.
  static bool HasDigestInName(const char* url);

 private:
  enum class LineResult { Next, Failed };
  LineResult ReadLine(std::string_view tag, std::string_view value, std::shared_ptr<Manifests::ManifestItem>* current);
  std::shared_ptr<Manifests::ManifestItem> CreateItem(std::string_view type, std::string_view key);
  std::string PickServerLocked(const std::vector<std::string>& keys);
  std::vector<std::string> ListEntries(const char* directory, bool files) const;
  const Manifests::ServerItem* FindServerForURL(const std::string& url) const;

  mutable std::mutex mutex_;
  std::int32_t version_ = 0;
  std::string baseFolder_;
  std::map<std::string, std::shared_ptr<Manifests::ServerItem>> servers_;
  std::map<std::string, std::shared_ptr<Manifests::TimeslotItem>> timeslots_;
  std::map<std::string, std::shared_ptr<Manifests::ServerPathItem>> serverPaths_;
  std::map<std::string, std::shared_ptr<Manifests::ParameterItem>> parameters_;
  std::map<std::string, std::shared_ptr<Manifests::TransportItem>> transports_;
  std::map<std::string, std::shared_ptr<Manifests::FileItem>> files_;
  std::unique_ptr<ManifestRandomNumberGenerator> random_;
  std::function<Time::Timestamp()> clock_;
  ManifestReader reader_;
};

namespace Manifests {

// Loads a local manifest file and parses it into `info`.
bool ReadDirectFile(ManifestInfo& info, const char* path);

}  // namespace Manifests

// Downloads an indirect manifest (two attempts, the time-out doubled after a time-out), checks it against
// the digest in its name and parses it into `info`. A name without a digest is refused unless the URL
// is https.
bool ReadIndirectManifest(ManifestInfo& info, const char* url);

}  // namespace Kestrune::Streaming
