/*
 * Turns a manifest's attribute lines into typed fields and answers questions about the result.
 * Each SetAttribute matches the name without case and stores the value through the small Keep
 * helpers, or returns NotAnAttribute when the name is not one of the item's own. IsValid and
 * HasUsableDigests compare several fields, so they mean something once the item's lines have all
 * been read. A server's weights live in usageTable, which ApplyTimeslot edits through InsertUsage
 * and GetUsage reads, both relying on its time order.
 */
#include "Source/Packages/streaming/Manifest/ManifestItems.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <iterator>
#include <limits>

#include "Source/Packages/streaming/Manifest/ManifestText.h"
#include "Source/System/String/HexText.h"

namespace Kestrune::Streaming::Manifests {

namespace {

std::atomic<bool> fileServerLocationsAllowed{false};

constexpr std::int64_t DigestCharacters = 32;

// Parses straight into the field, so callers with a range of their own check it after the store,
// and a line refused for its range leaves the number behind.
template <typename Integer>
AttributeResult KeepNumber(std::string_view text, Integer* field) {
  return ParseDecimal(text, field) ? AttributeResult::Accepted : AttributeResult::Refused;
}

AttributeResult Keep(std::string* field, std::string_view value) {
  field->assign(value);
  return AttributeResult::Accepted;
}

AttributeResult Append(std::vector<std::string>* list, std::string_view value) {
  list->emplace_back(value);
  return AttributeResult::Accepted;
}

// Exactly 32 hexadecimal digits, appended as 16 bytes.
AttributeResult KeepDigest(std::vector<PieceDigest>* list, std::string_view value) {
  // The length and digit checks come before the parse, so a refused line adds no digest and the
  // list keeps one entry per good line.
  if (static_cast<std::int64_t>(value.size()) != DigestCharacters ||
      !std::all_of(value.begin(), value.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); })) {
    return AttributeResult::Refused;
  }
  const std::string text(value);
  std::uint8_t bytes[16];
  String::ParseMD5Hex(bytes, text.c_str());
  PieceDigest& digest = list->emplace_back();
  std::copy(std::begin(bytes), std::end(bytes), digest.begin());
  return AttributeResult::Accepted;
}

AttributeResult KeepTime(TimeOfDay* field, std::string_view value) {
  return ParseTimeOfDay(value, field) ? AttributeResult::Accepted : AttributeResult::Refused;
}

// Weights are percentages; a negative one would only ever be dropped, so it is kept as 0.
AttributeResult KeepUsage(std::int32_t* field, std::string_view value) {
  AttributeResult result = KeepNumber(value, field);
  if (result == AttributeResult::Accepted && *field < 0) *field = 0;
  return result;
}

}  // namespace

AttributeResult ManifestItem::SetAttribute(std::string_view, std::string_view) {
  return AttributeResult::NotAnAttribute;
}

// *time is written only on success. Without a colon, substr(0, npos) is the whole text and minutes
// stay 0, so "7" gives 7:00.
bool ParseTimeOfDay(std::string_view text, TimeOfDay* time) {
  std::int32_t hours = 0;
  std::int32_t minutes = 0;
  const std::size_t colon = text.find(':');
  if (!ParseDecimal(text.substr(0, colon), &hours)) return false;
  if (colon != std::string_view::npos && !ParseDecimal(text.substr(colon + 1), &minutes)) return false;
  if (hours < 0 || hours > 23 || minutes < 0 || minutes > 59) return false;
  *time = (hours * 60 + minutes) * NanosecondsPerMinute;
  return true;
}

TimeOfDay GetTimeOfDay(Time::Timestamp now) {
  Time::Timestamp withinDay = now % NanosecondsPerDay;
  // The remainder of a negative time is negative. Adding the day has to precede the cut to
  // minutes, which rounds towards zero: 30 seconds before midnight would otherwise become 0:00
  // instead of 23:59.
  if (withinDay < 0) withinDay += NanosecondsPerDay;
  return withinDay - withinDay % NanosecondsPerMinute;
}

AttributeResult TransportItem::SetAttribute(std::string_view name, std::string_view value) {
  if (EqualsNoCase(name, "md5size")) return KeepNumber(value, &md5size);
  if (EqualsNoCase(name, "splitsize")) return KeepNumber(value, &splitsize);
  return AttributeResult::NotAnAttribute;
}

bool TransportItem::IsValid() const {
  if (md5size <= 0 || splitsize <= 0 || splitsize % md5size != 0) return false;
  // Done in 64 bits because the sum can pass 31: md5size 1000 and splitsize 1000000 make 1000
  // records and 1032000 bytes, while md5size 1 and splitsize 2000000000 would need 66000000000.
  const std::int64_t pieceBytes = splitsize + std::int64_t{splitsize / md5size} * DigestCharacters;
  return pieceBytes <= std::numeric_limits<std::int32_t>::max();
}

AttributeResult FileItem::SetAttribute(std::string_view attribute, std::string_view value) {
  if (EqualsNoCase(attribute, "name")) return Keep(&name, value);
  if (EqualsNoCase(attribute, "size")) {
    AttributeResult result = KeepNumber(value, &size);
    return result == AttributeResult::Accepted && size < 0 ? AttributeResult::Refused : result;
  }
  if (EqualsNoCase(attribute, "fileversion")) return Keep(&fileVersion, value);
  if (EqualsNoCase(attribute, "flags")) return KeepNumber(value, &flags);
  if (EqualsNoCase(attribute, "path")) return Keep(&path, value);
  if (EqualsNoCase(attribute, "transportitem")) return Keep(&transportName, value);
  if (EqualsNoCase(attribute, "validserver")) return Append(&validServers, value);
  if (EqualsNoCase(attribute, "md5size")) {
    AttributeResult result = KeepNumber(value, &digestPieceSize);
    const bool usable = digestPieceSize > 0 && digestPieceSize <= MaximumDigestPieceSize;
    return result == AttributeResult::Accepted && !usable ? AttributeResult::Refused : result;
  }
  if (EqualsNoCase(attribute, "md5")) return KeepDigest(&pieceDigests, value);
  return AttributeResult::NotAnAttribute;
}

bool FileItem::HasUsableDigests() const {
  if (pieceDigests.empty()) return digestPieceSize == 0;
  if (digestPieceSize <= 0 || size <= 0) return false;
  // Rounds up without adding to size, which could overflow: with pieces of 1000 bytes, 2500 bytes
  // give 2499 / 1000 + 1 = 3 and 2000 bytes give 1999 / 1000 + 1 = 2.
  const std::int64_t pieces = (size - 1) / digestPieceSize + 1;
  return static_cast<std::int64_t>(pieceDigests.size()) == pieces;
}

AttributeResult ServerItem::SetAttribute(std::string_view name, std::string_view value) {
  if (EqualsNoCase(name, "location")) {
    if (!IsAllowedServerLocation(value)) return AttributeResult::Refused;
    return Keep(&location, value);
  }
  if (EqualsNoCase(name, "timeslotid")) return Append(&timeslotKeys, value);
  if (EqualsNoCase(name, "maxretry")) {
    AttributeResult result = KeepNumber(value, &maxretry);
    // Out-of-range counts are pulled in rather than refused: 0 becomes 1 and 50 becomes 10.
    maxretry = std::clamp(maxretry, 1, MaximumServerRetries);
    return result;
  }
  if (EqualsNoCase(name, "candeactivate")) return KeepNumber(value, &candeactivate);
  return AttributeResult::NotAnAttribute;
}

std::int32_t ServerItem::GetUsage(TimeOfDay time) const {
  if (!enabled) return 0;
  std::int32_t usage = 0;
  for (const UsageStep& step : usageTable) {
    if (step.time > time) break;
    usage = step.usage;
  }
  return usage;
}

void ServerItem::ApplyTimeslot(TimeOfDay start, TimeOfDay end, std::int32_t usage) {
  if (start == end) {
    usageTable.assign(1, UsageStep{0, usage});
  } else if (start < end) {
    InsertUsage({start, usage}, end);
  } else {
    // For 22:00 to 2:00 at 50 on a fresh table, this insert gives 0:00 50, 2:00 100, and the next
    // adds 22:00 50. The two halves do not overlap, so neither undoes the other.
    InsertUsage({0, usage}, end);
    InsertUsage({start, usage}, std::nullopt);
  }
}

// With steps 0:00 100, 8:00 50, 10:00 100, a slot of 30 from 9:00 to 12:00 drops the 10:00 step
// and leaves 0:00 100, 8:00 50, 9:00 30, 12:00 100.
void ServerItem::InsertUsage(UsageStep step, std::optional<TimeOfDay> end) {
  if (end && *end <= step.time) return;  // an empty range: a slot ending at midnight wraps to 0:00
  // Steps inside [T, E] give way; the weight in force at E before the slot resumes there.
  std::optional<std::int32_t> resumed;
  if (end) {
    // Must be read before the erase below, which may remove the step that holds it. It starts at 0
    // to match GetUsage before the first step.
    resumed = 0;
    for (const UsageStep& existing : usageTable) {
      if (existing.time > *end) break;
      *resumed = existing.usage;
    }
  }
  // A step exactly at E goes too: its weight is already in resumed, and keeping it would leave two
  // steps at one time. Without an end, everything from T on goes.
  std::erase_if(usageTable, [&](const UsageStep& existing) {
    return existing.time >= step.time && (!end || existing.time <= *end);
  });
  auto at = std::find_if(usageTable.begin(), usageTable.end(),
                         [&](const UsageStep& existing) { return existing.time > step.time; });
  at = usageTable.insert(at, step);
  // Uses the iterator that insert returned, as the insertion may have moved the table's storage.
  // No step between T and E is left, so E belongs directly after T.
  if (end) usageTable.insert(at + 1, UsageStep{*end, *resumed});
}

AttributeResult TimeslotItem::SetAttribute(std::string_view name, std::string_view value) {
  if (EqualsNoCase(name, "starttime")) return KeepTime(&start, value);
  if (EqualsNoCase(name, "endtime")) return KeepTime(&end, value);
  if (EqualsNoCase(name, "usage")) return KeepUsage(&usage, value);
  return AttributeResult::NotAnAttribute;
}

AttributeResult ServerPathItem::SetAttribute(std::string_view name, std::string_view value) {
  if (EqualsNoCase(name, "path")) return Keep(&path, value);
  return AttributeResult::NotAnAttribute;
}

AttributeResult ParameterItem::SetAttribute(std::string_view name, std::string_view text) {
  if (EqualsNoCase(name, "value")) return Keep(&value, text);
  return AttributeResult::NotAnAttribute;
}

bool IsAllowedServerLocation(std::string_view location) {
  if (StartsWithNoCase(location, "http://") || StartsWithNoCase(location, "https://")) return true;
  return fileServerLocationsAllowed.load() && StartsWithNoCase(location, "file://");
}

void AllowFileServerLocations(bool allow) { fileServerLocationsAllowed.store(allow); }

bool IsKeyInsideDataFolder(std::string_view key) {
  // A string_view can carry a NUL, where a C path function would stop reading and open a different
  // name from the one checked.
  if (key.empty() || key.find('\0') != std::string_view::npos) return false;
  if (key.front() == '/' || key.front() == '\\') return false;
  if (key.find(':') != std::string_view::npos) return false;  // a drive letter or a stream name
  std::size_t start = 0;
  while (start <= key.size()) {
    std::size_t separator = key.find_first_of("/\\", start);
    if (separator == std::string_view::npos) separator = key.size();
    std::string_view component = key.substr(start, separator - start);
    // Windows drops trailing dots and spaces, so ".. " and "..." lead up too.
    if (component.find_first_not_of(". ") == std::string_view::npos && component.find("..") != std::string_view::npos) {
      return false;
    }
    start = separator + 1;
  }
  return true;
}

}  // namespace Kestrune::Streaming::Manifests
