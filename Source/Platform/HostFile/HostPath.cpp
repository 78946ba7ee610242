#include "Source/Platform/HostFile/HostPath.h"

#include <dirent.h>
#include <limits.h>
#include <linux/magic.h>
#include <pthread.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>

#include "Source/System/NoDestructor/NoDestructor.h"
#include "Source/System/String/PathText.h"
#include "Source/System/String/String.h"
#include "Source/System/Time/SystemInfo.h"

namespace Kestrune::HostFile {
namespace {

constexpr std::size_t NoPosition = static_cast<std::size_t>(-1);

bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// `first` followed by `second` into out; false when it does not fit.
bool CopyJoined(char* out, std::size_t size, const char* first, const char* second) {
  int written = std::snprintf(out, size, "%s%s", first, second);
  return written >= 0 && static_cast<std::size_t>(written) < size;
}

PathResult CopyDriveRoot(char letter, HostPath* out) {
  char lower = String::FoldCase(letter);
  if (lower == 'z') return PathResult::Ok;  // '/': the empty root
  std::string root;
  if (!System::GetInstallerPrefix(root)) return PathResult::Invalid;
  if (lower == 'c') {
    root.append("/").append(System::SystemDriveFolder);
  } else {
    root.append("/dosdevices/").append(1, lower).append(":");
  }
  if (!CopyJoined(out->text, sizeof out->text, root.c_str(), "")) return PathResult::TooLong;
  out->length = std::strlen(out->text);
  return PathResult::Ok;
}

// The last '/' at or behind `floor` and before `end`, or NoPosition.
std::size_t PreviousSeparator(const char* text, std::size_t end, std::size_t floor) {
  for (std::size_t at = end; at > floor;) {
    --at;
    if (text[at] == '/') return at;
  }
  return NoPosition;
}

// --- Folder name indexes --------------------------------------------------------------------------------
// A case lookup in a folder searches an index of the folder's names instead of reading the folder, so
// filling a folder of n files costs n lookups, not n reads of up to n names. An index is made by reading
// the folder once under an inotify watch, and the watch's events (creates, deletes, renames, by this
// process or any other) are applied before every lookup: inotify queues an event before the call that
// caused it returns, so an index never lags behind a change that has completed. Indexes are keyed by
// the folder's device and inode, so a folder renamed keeps its index and a new folder at an old path
// gets its own. Only local file systems are indexed; elsewhere (network, FUSE) events may miss changes
// made on other machines, and each lookup reads the folder.

constexpr std::uint32_t WatchedEvents =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_ONLYDIR | IN_EXCL_UNLINK;
// Folders indexed at most: past that the indexes start again, so a walk over a large tree keeps no
// watch on every folder it passed.
constexpr std::size_t MaxIndexedFolders = 256;

using FolderKey = std::pair<dev_t, ino_t>;

std::string FoldedName(const char* name) {
  std::string folded(name);
  for (char& c : folded) c = String::FoldCase(c);
  return folded;
}

// A folder's entries as (folded name, name), so that a name's case variants sit together in byte order.
using FolderEntries = std::set<std::pair<std::string, std::string>>;

struct FolderIndexes {
  std::mutex lock;
  int notifications = -1;  // the inotify descriptor, -1 when there is none (nothing is indexed)
  std::map<FolderKey, FolderEntries> byFolder;
  std::unordered_map<int, FolderKey> byWatch;
};

FolderIndexes& Indexes() {
  static NoDestructor<FolderIndexes> indexes;
  return *indexes;
}

// Set in a forked child: the descriptor it inherited is its parent's, and so are the events in it. A
// fork handler sets it, so a lookup needs no system call to learn which process it runs in.
std::atomic<bool> inheritedFromParent{false};

void MarkInherited() { inheritedFromParent.store(true, std::memory_order_relaxed); }

bool IsLocalFileSystem(int folder) {
  struct statfs facts;
  if (fstatfs(folder, &facts) != 0) return false;
  switch (static_cast<unsigned long>(facts.f_type)) {
    case EXT4_SUPER_MAGIC:
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case TMPFS_MAGIC:
    case F2FS_SUPER_MAGIC: return true;
    default: return false;
  }
}

// Drops every index and watch. REQUIRES: indexes.lock held.
void ForgetAll(FolderIndexes& indexes) {
  for (const auto& [watch, key] : indexes.byWatch) inotify_rm_watch(indexes.notifications, watch);
  indexes.byWatch.clear();
  indexes.byFolder.clear();
}

void ForgetWatch(FolderIndexes& indexes, int watch) {
  auto found = indexes.byWatch.find(watch);
  if (found == indexes.byWatch.end()) return;
  indexes.byFolder.erase(found->second);
  indexes.byWatch.erase(found);
}

// Applies one event to the index of its folder.
void Apply(FolderIndexes& indexes, const inotify_event& event) {
  if ((event.mask & IN_Q_OVERFLOW) != 0) return ForgetAll(indexes);
  if ((event.mask & (IN_IGNORED | IN_DELETE_SELF | IN_UNMOUNT)) != 0) return ForgetWatch(indexes, event.wd);
  auto watched = indexes.byWatch.find(event.wd);
  if (watched == indexes.byWatch.end() || event.len == 0) return;
  FolderEntries& entries = indexes.byFolder[watched->second];
  std::pair<std::string, std::string> entry(FoldedName(event.name), event.name);
  if ((event.mask & (IN_CREATE | IN_MOVED_TO)) != 0) entries.insert(std::move(entry));
  if ((event.mask & (IN_DELETE | IN_MOVED_FROM)) != 0) entries.erase(entry);
}

// Brings every index up to the changes completed so far. False when there is no inotify descriptor.
// REQUIRES: indexes.lock held.
bool CatchUp(FolderIndexes& indexes) {
  if (indexes.notifications >= 0 && inheritedFromParent.exchange(false, std::memory_order_relaxed)) {
    close(indexes.notifications);
    indexes.notifications = -1;
    indexes.byWatch.clear();
    indexes.byFolder.clear();
  }
  if (indexes.notifications < 0) {
    static const bool forkHandled = pthread_atfork(nullptr, nullptr, &MarkInherited) == 0;
    if (!forkHandled) return false;
    inheritedFromParent.store(false, std::memory_order_relaxed);
    indexes.notifications = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (indexes.notifications < 0) return false;
  }
  alignas(inotify_event) char events[16 * 1024];
  // A read hands over every queued event that fits; one that leaves room for the largest event emptied
  // the queue, so no second read is needed to learn that.
  constexpr ssize_t DrainedBelow = sizeof events - (sizeof(inotify_event) + NAME_MAX + 1);
  for (;;) {
    ssize_t count = read(indexes.notifications, events, sizeof events);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return true;  // EAGAIN: nothing more queued
    for (ssize_t at = 0; at < count;) {
      const auto* event = reinterpret_cast<const inotify_event*>(events + at);
      Apply(indexes, *event);
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
    if (count < DrainedBelow) return true;
  }
}

// Reads the folder open as `listing` into `entries`.
void ReadEntries(DIR* listing, FolderEntries* entries) {
  while (dirent* entry = readdir(listing)) entries->emplace(FoldedName(entry->d_name), entry->d_name);
}

// Makes the index of the folder open as `listing` (whose key is `key`): the watch first, then the read,
// so every change after the read arrives as an event. Replaying an event the read already saw changes
// nothing. False when the folder is not indexed. REQUIRES: indexes.lock held.
bool StartIndex(FolderIndexes& indexes, DIR* listing, const FolderKey& key) {
  if (!IsLocalFileSystem(dirfd(listing))) return false;
  if (indexes.byFolder.size() >= MaxIndexedFolders) ForgetAll(indexes);
  // The watch goes on the very folder that is read, whatever happens to its path meanwhile.
  char self[64];
  std::snprintf(self, sizeof self, "/proc/self/fd/%d", dirfd(listing));
  int watch = inotify_add_watch(indexes.notifications, self, WatchedEvents);
  if (watch < 0) return false;
  ForgetWatch(indexes, watch);
  indexes.byWatch[watch] = key;
  ReadEntries(listing, &indexes.byFolder[key]);
  return true;
}

enum class ComponentMatch {
  AsWritten,   // the folder holds the component as written
  Variant,     // it holds a case variant, which the text now has
  None,        // no entry matches
  Unreadable,  // the folder cannot be read
};

// The component text[separator + 1, end) gets the case of the entry of its folder that matches it: the
// entry as written when there is one, else the first case variant in byte order. `folderStatus` is the
// folder's lstat when the caller has it (null: looked up here); an indexed folder is then found by its
// device and inode without opening it.
ComponentMatch FixComponentCase(char* text, std::size_t separator, std::size_t end, const struct stat* folderStatus) {
  const std::string folder = separator == 0 ? std::string("/") : std::string(text, separator);
  const std::string name(text + separator + 1, end - separator - 1);
  const std::string folded = FoldedName(name.c_str());
  struct stat status;
  if (folderStatus == nullptr || !S_ISDIR(folderStatus->st_mode)) {
    // A link to a folder is looked up through to the folder.
    if (stat(folder.c_str(), &status) != 0) return ComponentMatch::Unreadable;
    folderStatus = &status;
  }
  FolderIndexes& indexes = Indexes();
  std::lock_guard<std::mutex> held(indexes.lock);
  FolderEntries unindexed;
  const FolderEntries* entries = &unindexed;
  const bool watching = CatchUp(indexes);
  auto found = indexes.byFolder.find(FolderKey(folderStatus->st_dev, folderStatus->st_ino));
  if (found != indexes.byFolder.end()) {
    entries = &found->second;
  } else {
    DIR* listing = opendir(folder.c_str());
    if (listing == nullptr) return ComponentMatch::Unreadable;
    // The index is keyed by the folder that is read, also when another took the path meanwhile.
    if (fstat(dirfd(listing), &status) != 0) {
      closedir(listing);
      return ComponentMatch::Unreadable;
    }
    const FolderKey key(status.st_dev, status.st_ino);
    if (watching && StartIndex(indexes, listing, key)) {
      entries = &indexes.byFolder[key];
    } else {
      ReadEntries(listing, &unindexed);
    }
    closedir(listing);
  }
  if (entries->count({folded, name}) != 0) return ComponentMatch::AsWritten;
  auto variant = entries->lower_bound({folded, std::string()});
  if (variant == entries->end() || variant->first != folded) return ComponentMatch::None;
  std::memcpy(text + separator + 1, variant->second.data(), name.size());  // ASCII case keeps the length
  return ComponentMatch::Variant;
}

}  // namespace

bool AppendComponents(char* out, std::size_t capacity, std::size_t* length, std::size_t rootLength, const char* rest) {
  std::size_t used = *length;
  for (const char* at = rest; *at != '\0';) {
    while (File::IsSeparator(*at)) ++at;
    const char* start = at;
    while (*at != '\0' && !File::IsSeparator(*at)) ++at;
    std::size_t count = static_cast<std::size_t>(at - start);
    if (count == 0 || (count == 1 && start[0] == '.')) continue;
    if (count == 2 && start[0] == '.' && start[1] == '.') {
      while (used > rootLength && out[used - 1] != '/') --used;
      if (used > rootLength) --used;
      continue;
    }
    if (used + 1 + count + 1 > capacity) return false;
    out[used++] = '/';
    std::memcpy(out + used, start, count);
    used += count;
  }
  out[used] = '\0';
  *length = used;
  return true;
}

PathResult TranslatePath(const char* path, HostPath* out) {
  if (path == nullptr || path[0] == '\0') return PathResult::Invalid;
  if (strnlen(path, MaxPathBytes + 1) > MaxPathBytes) return PathResult::TooLong;
  out->length = 0;
  out->rootLength = 0;
  const char* rest = path;
  if (path[1] == ':' && IsAsciiLetter(path[0])) {
    PathResult root = CopyDriveRoot(path[0], out);
    if (root != PathResult::Ok) return root;
    rest = path + 2;
  } else if (File::IsSeparator(path[0])) {
    if (File::IsSeparator(path[1])) return PathResult::Invalid;
  } else {
    if (getcwd(out->text, sizeof out->text) == nullptr)
      return errno == ERANGE ? PathResult::TooLong : PathResult::Invalid;
    out->length = std::strlen(out->text);
  }
  // Roots keep no trailing separator: components go behind a '/'. A relative path may climb out of
  // the working directory, so only drive roots are fixed.
  while (out->length > 0 && out->text[out->length - 1] == '/') --out->length;
  if (rest != path) out->rootLength = out->length;
  if (!AppendComponents(out->text, sizeof out->text, &out->length, out->rootLength, rest)) return PathResult::TooLong;
  if (out->length == 0) {
    out->text[0] = '/';
    out->text[1] = '\0';
    out->length = 1;
  }
  return PathResult::Ok;
}

PathPresence ResolveCase(HostPath* path, struct stat* status) {
  struct stat own;
  if (status == nullptr) status = &own;
  if (lstat(path->text, status) == 0) return PathPresence::Present;
  return ResolveMissingCase(path, status);
}

PathPresence ResolveMissingCase(HostPath* path, struct stat* status) {
  char* text = path->text;
  struct stat own;
  if (status == nullptr) status = &own;
  // The separator in front of the first component that is missing as written.
  std::size_t missing = path->length;
  bool folderKnown = false;  // *status describes the folder in front of `missing`
  for (;;) {
    missing = PreviousSeparator(text, missing, path->rootLength);
    if (missing == NoPosition) return PathPresence::Unknown;
    if (missing <= path->rootLength) break;  // the root itself is taken as it is
    text[missing] = '\0';
    folderKnown = lstat(text, status) == 0;
    text[missing] = '/';
    if (folderKnown) break;
  }
  for (std::size_t separator = missing; separator < path->length;) {
    std::size_t end = separator + 1;
    while (end < path->length && text[end] != '/') ++end;
    const ComponentMatch match = FixComponentCase(text, separator, end, folderKnown ? status : nullptr);
    if (match == ComponentMatch::None) return PathPresence::Missing;
    if (match == ComponentMatch::Unreadable) return PathPresence::Unknown;
    folderKnown = false;
    separator = end;
  }
  return PathPresence::Unknown;
}

PathResult ResolvePath(const char* path, HostPath* out, PathPresence* presence, struct stat* status) {
  PathResult result = TranslatePath(path, out);
  if (result != PathResult::Ok) return result;
  const PathPresence found = ResolveCase(out, status);
  if (presence != nullptr) *presence = found;
  return result;
}

bool StatNearestVolume(HostPath* host, struct statvfs* volume) {
  while (statvfs(host->text, volume) != 0) {
    char* cut = std::strrchr(host->text, '/');
    const bool canClimb = (errno == ENOENT || errno == ENOTDIR) && cut != nullptr && host->text[1] != '\0';
    if (!canClimb) return false;
    if (cut == host->text) ++cut;  // keep the root
    *cut = '\0';
  }
  return true;
}

}  // namespace Kestrune::HostFile
