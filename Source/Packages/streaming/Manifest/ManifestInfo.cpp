/*
 * Builds one set of files, servers, server paths, timeslots, transports and parameters from
 * manifest text, and answers from it where a file is fetched. Load checks a location and passes it
 * to the reader, which by default reads a file or a download and comes back through
 * ReadDirectFileFromBuffer; ReadLine then sets an attribute, starts an item or calls Load again
 * for an included manifest. Finalize belongs after loading, since it replaces the names items use
 * for each other by what they stand for. The maps are guarded by mutex_, which is not held while a
 * manifest is being read, and the chain of open manifests is kept per thread.
 */
#include "Source/Packages/streaming/Manifest/ManifestInfo.h"

#include <cstring>

#include "Source/Packages/streaming/Manifest/ManifestText.h"
#include "Source/System/Debug/ErrorRecord.h"
#include "Source/System/File/CanonicalPath.h"
#include "Source/System/File/File.h"
#include "Source/System/Hash/MD5.h"
#include "Source/System/Memory/StackedAllocator.h"
#include "Source/System/NoDestructor/NoDestructor.h"
#include "Source/System/String/HexText.h"

namespace Kestrune::Streaming {

using namespace Manifests;

namespace {

// Records a message on the calling thread's error chain with the manifests' facility; returns false.
bool Record(const char* message) {
  Debug::PushError(message, 0, Debug::FacilityStorage);
  return false;
}
// A call with the message alone picks the plain overload above, so such a message is not read as a
// format.
template <typename... Arguments>
bool Record(const char* format, Arguments... arguments) {
  Debug::PushErrorFormat(0, Debug::FacilityStorage, format, arguments...);
  return false;
}

// The manifests being loaded on this thread, outermost first, and how many one top-level load read.
struct LoadChain {
  std::vector<std::string> open;
  int loaded = 0;
};
// Per thread, so that loads of the same manifest on two threads are not mistaken for
// self-inclusion. This relies on a reader making its nested Load calls on the thread it was called
// on.
thread_local LoadChain loadChain;

bool IsDownloadLocation(std::string_view location) {
  return StartsWithNoCase(location, "http://") || StartsWithNoCase(location, "https://");
}

// What a location is compared by when a manifest includes another: the URL as written, or the local
// file's canonical path.
std::string LocationIdentity(const char* location, bool download) {
  if (download) return location;
  std::string canonical = File::GetCanonicalPath(location);
  // A path without a canonical form is compared as written.
  return canonical.empty() ? std::string(location) : canonical;
}

std::string_view FileNameOfURL(const char* url) {
  if (url == nullptr) return {};
  std::string_view text(url);
  const std::size_t separator = text.find_last_of("/\\");
  return separator == std::string_view::npos ? text : text.substr(separator + 1);
}

constexpr std::size_t DigestTextLength = 32;

// The 32 characters after the last '-' of the URL's file name, or nothing.
std::optional<std::string> DigestTextOfURL(const char* url) {
  std::string_view name = FileNameOfURL(url);
  const std::size_t dash = name.rfind('-');
  // What follows the 32 characters is ignored: in "ryn-a-<32 digits>.mfst" the last dash precedes
  // the digits, and ".mfst" is left out.
  if (dash == std::string_view::npos || name.size() - dash - 1 < DigestTextLength) return std::nullopt;
  return std::string(name.substr(dash + 1, DigestTextLength));
}

// REQUIRES: instanceMutex held. NoDestructor keeps the slot itself from being destroyed at exit.
std::unique_ptr<ManifestInfo>& InstanceSlot() {
  static NoDestructor<std::unique_ptr<ManifestInfo>> instance;
  return *instance;
}
std::mutex instanceMutex;

// The last definition of a key wins, and it starts from default attributes rather than adding to
// the earlier item.
template <typename Item>
std::shared_ptr<Item> Replace(std::map<std::string, std::shared_ptr<Item>>& map, std::string_view key) {
  auto item = std::make_shared<Item>();
  item->key.assign(key);
  map[item->key] = item;
  return item;
}

// The pointer is good only while mutex_ is held; callers copy what they return.
template <typename Item>
const Item* Find(const std::map<std::string, std::shared_ptr<Item>>& map, const std::string& key) {
  auto found = map.find(key);
  return found == map.end() ? nullptr : found->second.get();
}

// "data" and "a.vda" give "data/a.vda"; a base that ends in either separator gets no second one.
// An absolute path ignores the base.
std::string JoinToBase(std::string base, const std::string& path) {
  if (base.empty() || path.empty() || File::IsAbsolutePath(path.c_str())) return path;
  if (base.back() != '/' && base.back() != '\\') base += '/';
  return base + path;
}

}  // namespace

// Seeded with whole seconds, so generators made within the same second draw the same sequence.
ManifestRandomNumberGenerator::ManifestRandomNumberGenerator()
    : state_(static_cast<std::uint64_t>(Time::GetTimestamp() / Time::NanosecondsPerSecond)) {}

std::int64_t ManifestRandomNumberGenerator::Next(std::int64_t n) {
  state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
  // With an odd multiplier and increment the lowest bit merely alternates, so it is shifted out;
  // the shift also keeps the result non-negative. `n` must be above 0.
  return static_cast<std::int64_t>((state_ >> 1) % static_cast<std::uint64_t>(n));
}

ManifestInfo& ManifestInfo::Instance() {
  std::lock_guard lock(instanceMutex);
  if (!InstanceSlot()) InstanceSlot() = std::make_unique<ManifestInfo>();
  return *InstanceSlot();
}

// References obtained from Instance dangle after this; the next call to Instance builds an empty
// object.
void ManifestInfo::Destroy() {
  std::lock_guard lock(instanceMutex);
  InstanceSlot().reset();
}

ManifestInfo::ManifestInfo()
    : random_(std::make_unique<ManifestRandomNumberGenerator>()),
      clock_(&Time::GetTimestamp),
      reader_([](ManifestInfo& info, const char* location, bool download) {
        return download ? ReadIndirectManifest(info, location) : ReadDirectFile(info, location);
      }) {}

bool ManifestInfo::Load(const char* location) {
  // Passed on only so that ReadDirectFile records the failure.
  if (location == nullptr) return ReadDirectFile(*this, location);
  const bool download = IsDownloadLocation(location);
  // Any other scheme is refused here instead of being tried as a local path.
  if (!download && std::strstr(location, "://") != nullptr) {
    return Record("ManifestInfo::Load - unsupported location %s", location);
  }
  LoadChain& chain = loadChain;
  if (chain.open.size() >= static_cast<std::size_t>(MaximumManifestNesting)) {
    return Record("ManifestInfo::Load - manifests nest too deep at %s", location);
  }
  // The depth limit alone would let manifests that each include several others multiply at every
  // level, so the total per outermost load is limited too. The count restarts only when no load is
  // open on this thread.
  if (chain.open.empty()) chain.loaded = 0;
  if (++chain.loaded > MaximumManifestsPerLoad) {
    return Record("ManifestInfo::Load - too many manifests at %s", location);
  }
  const std::string resolved = download ? std::string(location) : ResolveAgainstBase(location);
  location = resolved.c_str();
  // Taken after the base folder is applied, so a relative and an absolute spelling of one file
  // compare equal.
  std::string identity = LocationIdentity(location, download);
  for (const std::string& open : chain.open) {
    if (EqualsNoCase(open, identity)) return Record("ManifestInfo::Load - %s includes itself", location);
  }
  ManifestReader reader;
  {
    std::lock_guard lock(mutex_);
    // Copied so that it can run without the lock: it comes back into methods that take mutex_, and
    // SetManifestReader may replace the original meanwhile.
    reader = reader_;
  }
  // Only manifests still being read are on the chain, so including the same one twice in a row is
  // allowed; including an ancestor is not.
  chain.open.push_back(std::move(identity));
  const bool loaded = reader(*this, location, download);
  chain.open.pop_back();
  return loaded;
}

bool Manifests::ReadDirectFile(ManifestInfo& info, const char* path) {
  void* block = nullptr;
  std::uint32_t size = 0;
  if (path == nullptr || !File::ReadFileToBuffer(path, &block, &size)) {
    return Record("Manifests::ReadDirectFile - LoadFile failed");
  }
  const bool parsed = info.ReadDirectFileFromBuffer(static_cast<const char*>(block), size);
  // Freed before the result is looked at, so a failed parse gives the block back as well.
  Memory::FreeBlock(block);
  if (!parsed) return Record("Manifests::ReadDirectFile - ReadDirectFileFromBuffer failed");
  return true;
}

// Applies the text line by line as it goes. A failure stops at that line, but what the earlier
// lines set stays in place.
bool ManifestInfo::ReadDirectFileFromBuffer(const char* text, std::size_t length) {
  if (text == nullptr) return length == 0;
  // The text ends at its first null byte, even when `length` goes further.
  std::string_view rest(text, strnlen(text, length));
  // Local to this text: an included manifest starts without a current item, and after it the
  // including text continues with the item it had.
  std::shared_ptr<ManifestItem> current;
  while (!rest.empty()) {
    const std::size_t lineEnd = rest.find_first_of("\r\n");
    std::string_view line = rest.substr(0, lineEnd);
    // Skips a whole run of line-end characters, so CRLF, LF and blank lines are handled alike.
    // Without a further line end the search starts at the end, finds nothing and empties `rest`.
    const std::size_t next = rest.find_first_not_of("\r\n", lineEnd == std::string_view::npos ? rest.size() : lineEnd);
    rest = next == std::string_view::npos ? std::string_view() : rest.substr(next);

    std::string_view tag, value;
    if (!GetItemTag(line, &tag, &value)) {
      return Record("ManifestInfo::ReadDirectFileFromBuffer - GetItemTag failed");
    }
    if (tag.empty()) continue;
    if (ReadLine(tag, value, &current) == LineResult::Failed) return false;
  }
  return true;
}

ManifestInfo::LineResult ManifestInfo::ReadLine(std::string_view tag, std::string_view value,
                                                std::shared_ptr<ManifestItem>* current) {
  const std::string valueText(value);
  // This tag and the two manifest tags are matched before the current item is asked, so they
  // cannot serve as attribute names.
  if (EqualsNoCase(tag, "version")) {
    std::int32_t version = 0;
    ParseDecimal(value, &version);
    std::lock_guard lock(mutex_);
    version_ = version;
    // The number is stored even when version 1 is then refused.
    return version == 1 ? LineResult::Failed : LineResult::Next;
  }
  // Included manifests are read without the lock: a download may take seconds.
  if (EqualsNoCase(tag, "manifest")) {
    if (Load(valueText.c_str())) return LineResult::Next;
    Record("ManifestInfo::ReadDirectFileFromBuffer - manifest tag failed");
    return LineResult::Failed;
  }
  if (EqualsNoCase(tag, "manifest_partial")) {
    // A partial manifest lives on a server; without one, it must not be taken for a local file.
    const std::string server = PickServer({});
    // Joined without a separator, so the server's location has to end in one: ".../files/" and
    // "a.mfst" give ".../files/a.mfst".
    if (!server.empty() && Load((server + valueText).c_str())) return LineResult::Next;
    Record("ManifestInfo::ReadDirectFileFromBuffer - manifest_partial tag failed");
    return LineResult::Failed;
  }
  std::lock_guard lock(mutex_);
  if (*current) {
    // The tag alone decides whether a line continues the current item: one the item does not know
    // as an attribute falls through and must name a new item.
    switch ((*current)->SetAttribute(tag, value)) {
      case AttributeResult::Accepted: return LineResult::Next;
      case AttributeResult::Refused:
        Record("ManifestInfo::ReadDirectFileFromBuffer - %.*s refused: %s", static_cast<int>(tag.size()), tag.data(),
               valueText.c_str());
        return LineResult::Failed;
      case AttributeResult::NotAnAttribute: break;
    }
  }
  *current = CreateItem(tag, value);
  return *current ? LineResult::Next : LineResult::Failed;
}

// REQUIRES: mutex_ held. Null means the type is unknown or the file key was refused, and it ends
// the parse.
std::shared_ptr<ManifestItem> ManifestInfo::CreateItem(std::string_view type, std::string_view key) {
  if (EqualsNoCase(type, "file")) {
    const std::string keyText(key);
    const std::string resolved = JoinToBase(baseFolder_, keyText);
    std::string canonical;
    // The key is judged as written, before the base folder is joined to it. A refused key leaves
    // `canonical` empty and so shares the failure path of a name that has no canonical form.
    if (IsKeyInsideDataFolder(key)) canonical = File::GetCanonicalPath(resolved.c_str());
    if (canonical.empty()) {
      Record("ManifestInfo::ReadDirectFileFromBuffer - file key refused: %s", keyText.c_str());
      return nullptr;
    }
    auto file = std::make_shared<FileItem>();
    file->key = keyText;
    file->localPath = File::MakeAbsolutePathString(resolved.c_str());
    // Keyed by canonical path, so two spellings of one file are one entry and the later one
    // replaces the earlier. localPath keeps the form used for listing.
    files_[canonical] = file;
    return file;
  }
  if (EqualsNoCase(type, "server")) return Replace(servers_, key);
  if (EqualsNoCase(type, "serverpath")) return Replace(serverPaths_, key);
  if (EqualsNoCase(type, "timeslot")) return Replace(timeslots_, key);
  if (EqualsNoCase(type, "transport")) return Replace(transports_, key);
  if (EqualsNoCase(type, "parameter")) return Replace(parameters_, key);
  Record("ManifestInfo::ReadDirectFileFromBuffer - Tag Parsing failed");
  return nullptr;
}

// Resolving names only now lets an item refer to one that comes later in the text or in another
// manifest. A problem makes the result false but does not stop the loop, so the remaining items
// are still resolved.
bool ManifestInfo::Finalize() {
  std::lock_guard lock(mutex_);
  bool complete = true;
  for (auto& [canonical, file] : files_) {
    // Entries without a size are what ListDirectoryEntries lists; they have no bytes to check or
    // fetch.
    if (file->size == 0) continue;
    if (!file->HasUsableDigests()) {
      complete = Record("ManifestInfo::Finalize - file %s has %zu digests of %lld-byte pieces for %lld bytes",
                        file->key.c_str(), file->pieceDigests.size(), static_cast<long long>(file->digestPieceSize),
                        static_cast<long long>(file->size));
    }
    if (!file->path.empty()) {
      if (const ServerPathItem* serverPath = Find(serverPaths_, file->path)) {
        // Until here `path` holds the key of a server path, from here on the path itself.
        file->path = serverPath->path;
      } else {
        complete = false;
      }
    }
    if (file->transportName.empty()) continue;
    if (const TransportItem* transport = Find(transports_, file->transportName)) {
      // A transport whose sizes do not describe a record layout is never used.
      if (transport->IsValid()) {
        file->transport = *transport;
      } else {
        complete = Record("ManifestInfo::Finalize - transport %s is invalid", transport->key.c_str());
      }
    } else if (version_ >= 2) {
      complete = false;
    }
  }
  for (auto& [key, server] : servers_) {
    for (const std::string& slotKey : server->timeslotKeys) {
      if (const TimeslotItem* slot = Find(timeslots_, slotKey)) {
        server->ApplyTimeslot(slot->start, slot->end, slot->usage);
      } else {
        complete = false;
      }
    }
  }
  return complete;
}

bool ManifestInfo::LoadAndFinalize(const char* path) {
  // A null path loads nothing and finalizes what has been read already.
  if (path != nullptr && !Load(path)) return false;
  return Finalize();
}

std::int32_t ManifestInfo::GetVersion() const {
  std::lock_guard lock(mutex_);
  return version_;
}

std::optional<FileItem> ManifestInfo::FindFileItem(const std::string& canonicalPath) const {
  std::lock_guard lock(mutex_);
  if (const FileItem* file = Find(files_, canonicalPath)) return *file;
  return std::nullopt;
}

void ManifestInfo::SetFileItem(const std::string& canonicalPath, const FileItem& item) {
  auto stored = std::make_shared<FileItem>(item);
  std::lock_guard lock(mutex_);
  // A transport under the item's own key is attached at once. The caller's transport is dropped
  // first, so an invalid one leaves the item with none.
  if (const TransportItem* transport = Find(transports_, item.key)) {
    stored->transportName = item.key;
    stored->transport.reset();
    if (transport->IsValid()) stored->transport = *transport;
  }
  if (serverPaths_.count(item.key) != 0) stored->path = item.key;
  files_[canonicalPath] = std::move(stored);
}

void ManifestInfo::RemoveFileItem(const std::string& canonicalPath) {
  std::lock_guard lock(mutex_);
  files_.erase(canonicalPath);
}

std::optional<ServerItem> ManifestInfo::FindServer(const std::string& key) const {
  std::lock_guard lock(mutex_);
  if (const ServerItem* server = Find(servers_, key)) return *server;
  return std::nullopt;
}

std::vector<std::string> ManifestInfo::ServerKeys() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> keys;
  for (const auto& [key, server] : servers_) keys.push_back(key);
  return keys;
}

void ManifestInfo::SetBaseFolder(const std::string& folder) {
  std::lock_guard lock(mutex_);
  baseFolder_ = folder;
}

std::string ManifestInfo::ResolveAgainstBase(const std::string& path) const {
  std::lock_guard lock(mutex_);
  return JoinToBase(baseFolder_, path);
}

std::string ManifestInfo::PickServer(const std::vector<std::string>& keys) {
  std::lock_guard lock(mutex_);
  return PickServerLocked(keys);
}

// REQUIRES: mutex_ held. A weighted random pick: each usable server owns a stretch of the numbers
// below `total` as long as its weight. With weights 3 and 1 the running totals are 3 and 4; draws
// 0 to 2 pick the first server and draw 3 the second.
std::string ManifestInfo::PickServerLocked(const std::vector<std::string>& keys) {
  const TimeOfDay now = GetTimeOfDay(clock_());
  struct Candidate {
    ServerItem* server;
    std::int64_t runningTotal;
  };
  std::vector<Candidate> candidates;
  std::int64_t total = 0;
  auto consider = [&](ServerItem* server) {
    const std::int32_t weight = server->GetUsage(now);
    // A server without weight at this time of day is left out.
    if (weight <= 0) return;
    total += weight;
    candidates.push_back({server, total});
  };
  // No keys means that every server may be picked. Otherwise unknown keys are skipped, and a key
  // listed twice counts with twice its weight.
  if (keys.empty()) {
    for (auto& [key, server] : servers_) consider(server.get());
  } else {
    for (const std::string& key : keys) {
      auto found = servers_.find(key);
      if (found != servers_.end()) consider(found->second.get());
    }
  }
  // Also keeps Next from being called with 0, which it would divide by.
  if (total == 0) return {};
  const std::int64_t draw = random_->Next(total);
  for (const Candidate& candidate : candidates) {
    if (candidate.runningTotal > draw) {
      ++candidate.server->pickCount;
      return candidate.server->location;
    }
  }
  return {};
}

// Picks anew on each call, so two calls for one file may name different servers. Without a usable
// server the result is the remote path alone; for an unknown file it is empty.
std::string ManifestInfo::GetFileURL(const std::string& canonicalPath) {
  std::lock_guard lock(mutex_);
  const FileItem* file = Find(files_, canonicalPath);
  if (file == nullptr) return {};
  return PickServerLocked(file->validServers) + file->GetRemotePath();
}

std::optional<TransportItem> ManifestInfo::GetTransport(const std::string& canonicalPath) const {
  std::lock_guard lock(mutex_);
  const FileItem* file = Find(files_, canonicalPath);
  return file == nullptr ? std::nullopt : file->transport;
}

// REQUIRES: mutex_ held. The first match in key order wins, not the longest location. An empty
// location is skipped because it would be a prefix of every URL.
const ServerItem* ManifestInfo::FindServerForURL(const std::string& url) const {
  for (const auto& [key, server] : servers_) {
    if (!server->location.empty() && StartsWithNoCase(url, server->location)) return server.get();
  }
  return nullptr;
}

std::int32_t ManifestInfo::GetMaxRetry(const std::string& canonicalPath, const std::string& url) const {
  constexpr std::int32_t UnknownServerRetries = 2;
  std::lock_guard lock(mutex_);
  if (files_.count(canonicalPath) == 0) return UnknownServerRetries;
  const ServerItem* server = FindServerForURL(url);
  return server == nullptr ? UnknownServerRetries : server->maxretry;
}

void ManifestInfo::DeactivateServers(const std::string& canonicalPath, const std::string& url) {
  std::lock_guard lock(mutex_);
  if (files_.count(canonicalPath) == 0) return;
  std::size_t enabled = 0;
  // Counts all enabled servers, not only those matching the URL. With two enabled and both
  // matching, the first in key order is switched off and the second stays.
  for (const auto& [key, server] : servers_) enabled += server->enabled != 0;
  for (auto& [key, server] : servers_) {
    // The last enabled server stays: without it nothing could ever be fetched again.
    if (enabled <= 1) break;
    if (server->enabled && server->candeactivate > 0 && !server->location.empty() &&
        StartsWithNoCase(url, server->location)) {
      server->enabled = 0;
      --enabled;
    }
  }
}

std::vector<std::string> ManifestInfo::ListEntries(const char* directory, bool files) const {
  std::string folder = File::MakeAbsolutePathString(directory);
  if (folder.empty()) return {};
  // The compared part of localPath includes its last separator, so the folder needs one too. Only
  // direct children match: "C:\data\maps\a.vda" is listed for "C:\data\maps" but not for
  // "C:\data".
  if (folder.back() != '\\') folder += '\\';
  std::vector<std::string> names;
  std::lock_guard lock(mutex_);
  for (const auto& [canonical, file] : files_) {
    // A size above 0 marks a file; other entries count as directories.
    if ((file->size > 0) != files) continue;
    const std::size_t separator = file->localPath.find_last_of("/\\");
    if (separator == std::string::npos) continue;
    if (EqualsNoCase(std::string_view(file->localPath).substr(0, separator + 1), folder)) {
      names.push_back(file->localPath.substr(separator + 1));
    }
  }
  return names;
}

std::vector<std::string> ManifestInfo::ListDirectoryEntries(const char* directory) const {
  return ListEntries(directory, false);
}

std::vector<std::string> ManifestInfo::ListFileEntries(const char* directory) const {
  return ListEntries(directory, true);
}

std::vector<ManifestInfo::ListedFile> ManifestInfo::ListFiles() const {
  std::vector<ListedFile> listed;
  std::lock_guard lock(mutex_);
  for (const auto& [canonical, file] : files_) {
    // Copies, so a caller can go through the list while calling methods that take mutex_.
    if (file->size > 0) listed.push_back({file->localPath, file->GetRemotePath(), file->size, file->flags});
  }
  return listed;
}

void ManifestInfo::SetClock(std::function<Time::Timestamp()> clock) {
  std::lock_guard lock(mutex_);
  // The clock is called with mutex_ held, so it must not wait for a thread that needs this object.
  clock_ = std::move(clock);
}

void ManifestInfo::SetManifestReader(ManifestReader reader) {
  std::lock_guard lock(mutex_);
  // A load already under way keeps the copy it took.
  reader_ = std::move(reader);
}

void ManifestInfo::SetRandomNumberGenerator(std::unique_ptr<ManifestRandomNumberGenerator> generator) {
  std::lock_guard lock(mutex_);
  // Must not be null: PickServerLocked uses it unchecked.
  random_ = std::move(generator);
}

bool ManifestInfo::HasDigestInName(const char* url) { return DigestTextOfURL(url).has_value(); }

// True also when the name holds no digest, with a warning recorded. A caller that needs a digest
// has to ask HasDigestInName first, as ReadIndirectManifest does for URLs that are not https.
bool ManifestInfo::ValidateMD5(const char* url, const void* bytes, std::size_t length) {
  std::optional<std::string> digestText = DigestTextOfURL(url);
  if (!digestText) {
    Record("%s - Warning, failed to find MD5 from %s", "Kestrune::Streaming::ManifestInfo::ValidateMD5",
           url == nullptr ? "" : url);
    return true;
  }
  std::uint8_t expected[Hash::MD5DigestSize];
  String::ParseMD5Hex(expected, digestText->c_str());
  std::uint8_t actual[Hash::MD5DigestSize];
  Hash::MD5Digest(length, bytes, actual);
  return Hash::MD5Equal(expected, actual);
}

}  // namespace Kestrune::Streaming
