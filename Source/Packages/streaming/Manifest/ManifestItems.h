// The items of a streaming manifest: streamed files, the servers that hold them with their time-of-day
// weights, timeslots, transports (how a file is cut into MD5-checked records and piece files), server
// folders and parameters. Each item reads its own attribute lines.
//
// Thread safety: none; ManifestInfo keeps every item behind its lock and hands out copies.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Source/System/Time/Time.h"

namespace Kestrune::Streaming::Manifests {

// What an item made of one attribute line.
enum class AttributeResult {
  Accepted,
  NotAnAttribute,  // the line starts the next item
  Refused,         // an attribute of the item with a value it must not take; the read fails
};

class ManifestItem {
 public:
  virtual ~ManifestItem() = default;
  // `name` is compared without case.
  virtual AttributeResult SetAttribute(std::string_view name, std::string_view value);

  std::string key;
};

// A time of day: the Timestamp of that time on 2000-01-01 UTC.
using TimeOfDay = Time::Timestamp;
inline constexpr Time::Timestamp NanosecondsPerMinute = 60 * Time::NanosecondsPerSecond;
inline constexpr Time::Timestamp NanosecondsPerDay = 24 * 60 * NanosecondsPerMinute;

// "%d:%d" hours and minutes (UTC). False for anything but 0-23 and 0-59 (a missing minute counts as 0).
bool ParseTimeOfDay(std::string_view text, TimeOfDay* time);
// The hour and minute of `now`, seconds dropped, as a time of day.
TimeOfDay GetTimeOfDay(Time::Timestamp now);

struct UsageStep {
  TimeOfDay time;
  std::int32_t usage;  // percent
  bool operator==(const UsageStep&) const = default;
};

// Data bytes per MD5 record and per piece file of a file on the servers. Only a valid transport is ever
// linked to a file.
class TransportItem : public ManifestItem {
 public:
  AttributeResult SetAttribute(std::string_view name, std::string_view value) override;
  // md5size and splitsize positive, splitsize a whole number of records, and a piece of the record stream
  // (data plus 32 digest characters per record) that fits 31 bits.
  bool IsValid() const;

  std::int32_t md5size = 0;
  std::int32_t splitsize = 0;
};

// The MD5 of one piece of a file, as the manifest gives it.
using PieceDigest = std::array<std::uint8_t, 16>;

// Most data bytes one digest of a file's pieces may cover.
inline constexpr std::int64_t MaximumDigestPieceSize = 64 << 20;

class FileItem : public ManifestItem {
 public:
  AttributeResult SetAttribute(std::string_view name, std::string_view value) override;
  // The file's address below a server location: path followed by name, nothing inserted.
  std::string GetRemotePath() const { return path + name; }
  // True when the file's digests describe it: none at all (and no md5size), or md5size set and one
  // digest for each piece of md5size bytes of the file (the last one may be shorter).
  bool HasUsableDigests() const;

  std::string name;
  std::string path;       // folder on the servers, or the key of a serverpath item until Finalize
  std::string localPath;  // absolute, backslashes
  std::string transportName;
  std::int64_t size = 0;                   // 0: a directory entry
  std::optional<TransportItem> transport;  // linked by Finalize
  std::int32_t flags = 0;
  std::string fileVersion;
  std::vector<std::string> validServers;  // none: every server may serve the file
  // "md5size" and the "md5" lines: the file cut into pieces of this many bytes, the MD5 of each in order.
  // A fetched piece that does not match its digest is never taken. 0 and none: the manifest gives none.
  std::int64_t digestPieceSize = 0;
  std::vector<PieceDigest> pieceDigests;
};

// Most attempts per download piece a manifest may ask of a server.
inline constexpr std::int32_t MaximumServerRetries = 10;

class ServerItem : public ManifestItem {
 public:
  ServerItem() : usageTable{{0, 100}} {}
  AttributeResult SetAttribute(std::string_view name, std::string_view value) override;

  // The weight at a time of day: the usage of the last step not later than it (0 before the first
  // step), 0 when the server is disabled.
  std::int32_t GetUsage(TimeOfDay time) const;
  // A timeslot's weight U from S to E; S after E wraps midnight, S equal to E is all day.
  void ApplyTimeslot(TimeOfDay start, TimeOfDay end, std::int32_t usage);
  // Usage U from T up to E (or to midnight without an end); outside [T, E) the table keeps the weights
  // it had, so the step at E resumes the weight that was in force there.
  void InsertUsage(UsageStep step, std::optional<TimeOfDay> end);

  std::string location;  // http(s) URL prefix (file:// only under the test setting)
  std::vector<std::string> timeslotKeys;
  std::vector<UsageStep> usageTable;  // in time order
  std::int32_t pickCount = 0;
  std::int32_t candeactivate = 0;
  std::int32_t maxretry = 5;
  std::int32_t enabled = 1;
};

class TimeslotItem : public ManifestItem {
 public:
  AttributeResult SetAttribute(std::string_view name, std::string_view value) override;

  TimeOfDay start = 0;
  TimeOfDay end = 0;
  std::int32_t usage = 0;
};

class ServerPathItem : public ManifestItem {
 public:
  AttributeResult SetAttribute(std::string_view name, std::string_view value) override;
  std::string path;
};

class ParameterItem : public ManifestItem {
 public:
  AttributeResult SetAttribute(std::string_view name, std::string_view value) override;
  std::string value;
};

// True for "http://" and "https://" locations (without case), and "file://" when the test setting
// allows it.
bool IsAllowedServerLocation(std::string_view location);
// The test setting: servers may name local folders as "file://" locations. Off by default.
void AllowFileServerLocations(bool allow);

// True when `key` names a file inside the working folder: not empty, no root or drive letter, no ".."
// component, no NUL.
bool IsKeyInsideDataFolder(std::string_view key);

}  // namespace Kestrune::Streaming::Manifests
