/*
 * Walks the names of an archive folder one call at a time, for archives with a name list and for
 * folder archives on disk. Opening resolves a view to its parent, turns the folder into a prefix
 * and picks a walker, whose Initialize must succeed before the walk starts. List walkers step a
 * cursor through the archive's shared name list, or a copy sorted by block, and filter by prefix
 * and flags. The disk walker drains two queues that it refills folder by folder.
 */
#include "Source/Packages/vardo/internal/Enumerate.h"

#include <algorithm>
#include <cstring>

#include "Source/Packages/vardo/internal/ArchiveTables.h"
#include "Source/Packages/vardo/internal/Listfile.h"
#include "Source/System/File/File.h"
#include "Source/System/String/String.h"

namespace Kestrune::Vardo {
namespace {

using System_Vardo::PendingName;
using System_Vardo::TFileArchive;

std::string Lower(std::string text) {
  for (char& c : text) c = Kestrune::String::FoldCase(c);
  return text;
}

constexpr std::size_t MaxPrefixLength = 1023;

// The cut to 1023 characters leaves room for the one separator added back, so the result holds at
// most 1024. "data/" becomes "data\", and the root stays empty, which switches the prefix test
// off.
std::string NormalizedFolderPrefix(std::string text) {
  std::replace(text.begin(), text.end(), '/', '\\');
  if (text.size() > MaxPrefixLength) text.resize(MaxPrefixLength);
  while (!text.empty() && text.back() == '\\') text.pop_back();
  if (!text.empty()) text += '\\';
  return text;
}

}  // namespace

Enumerator::Enumerator(TFileArchive* archive, std::uint32_t flags, std::string prefix)
    : archive_(archive), flags_(flags), prefix_(std::move(prefix)) {
  // Keeps the archive alive until the destructor gives this reference back.
  Kestrune::Thread::AtomicIncrement(&archive_->referenceCount);
}

Enumerator::~Enumerator() { System_Vardo::ReleaseArchivePtr(archive_); }

// Cuts the name to fit and returns false when it did: "abcd" with length 4 leaves "abc". Without a
// buffer, just an empty name succeeds.
bool Enumerator::WriteName(const std::string& name, char* buffer, std::size_t length) {
  if (buffer == nullptr || length == 0) return name.empty();
  std::size_t count = std::min(name.size(), length - 1);
  std::memcpy(buffer, name.data(), count);
  buffer[count] = 0;
  return name.size() < length;
}

// --- Name order -----------------------------------------------------------------------------------------

VDAEnumerator::~VDAEnumerator() {
  // Runs before the base destructor releases the archive, so archive_ is still held here.
  if (acquired_) System_Vardo::ReleaseListfile(archive_);
}

bool VDAEnumerator::AcquireNames() {
  complete_ = System_Vardo::AcquireListfile(archive_);
  // Set even when the list is incomplete, so that the destructor balances the acquire after a
  // failed Initialize too.
  acquired_ = true;
  names_ = &archive_->listfile.pending;
  cursor_ = 0;
  return complete_;
}

bool VDAEnumerator::Initialize() { return AcquireNames(); }

// Climbs from the deepest folder of `rest` and stops at the first one already reported, whose own
// parents were reported before it. With "Data" reported, "Data\Sub\b.txt" gives "Data\Sub"; with
// nothing reported it gives "Data". Case is folded, so two spellings of a folder count as one.
std::string VDAEnumerator::NextUnreportedFolder(const std::string& rest) {
  std::string shallowest;
  for (std::size_t end = rest.rfind('\\'); end != std::string::npos && end > 0; end = rest.rfind('\\', end - 1)) {
    std::string folder = rest.substr(0, end);
    if (reportedFolders_.count(Lower(folder)) != 0) break;
    shallowest = folder;
  }
  if (!shallowest.empty()) reportedFolders_.insert(Lower(shallowest));
  return shallowest;
}

std::int32_t VDAEnumerator::Next(char* buffer, std::size_t length) {
  if (buffer != nullptr && length > 0) buffer[0] = 0;
  while (!over_ && cursor_ < names_->size()) {
    const PendingName& item = (*names_)[cursor_];
    // The prefix ends in a backslash, so "Data\" takes in "Data\a.txt" but not "Database\a.txt".
    if (item.blockIndex == -1 ||
        (!prefix_.empty() && !Kestrune::String::EqualsNoCaseN(item.name.c_str(), prefix_.c_str(), prefix_.size()))) {
      ++cursor_;
      continue;
    }
    const std::string rest = item.name.substr(std::min(prefix_.size(), item.name.size()));
    if (flags_ & TFILE_ENUM_FOLDERS) {
      std::string folder = NextUnreportedFolder(rest);
      if (!folder.empty()) {
        if (!WriteName(folder, buffer, length)) {
          over_ = true;
          return TFILE_ENUM_NAME_TOO_LONG;
        }
        // The cursor stays put when a folder is returned, so the next call meets the same name
        // again and goes on to its next deeper folder or to the file itself.
        if ((flags_ & TFILE_ENUM_RECURSIVE) || folder.find('\\') == std::string::npos) return TFILE_ENUM_FOLDER;
        ++cursor_;
        continue;
      }
    }
    if (!(flags_ & (TFILE_ENUM_FILES | TFILE_ENUM_DELETE_MARKERS)) ||
        (!(flags_ & TFILE_ENUM_RECURSIVE) && rest.find('\\') != std::string::npos)) {
      ++cursor_;
      continue;
    }
    std::int32_t found =
        System_Vardo::FindFileResult(System_Vardo::ArchiveHandle(archive_), item.name.c_str(), lookupFlags_);
    std::int32_t code = TFILE_ENUM_FILE;
    if (found == TFILE_LOOKUP_DELETE_MARKER) {
      if (!(flags_ & TFILE_ENUM_DELETE_MARKERS)) {
        ++cursor_;
        continue;
      }
      code = TFILE_ENUM_DELETED;
    }
    if (!WriteName(rest, buffer, length)) {
      // Ends the walk: later calls skip the loop and return the end code.
      over_ = true;
      return TFILE_ENUM_NAME_TOO_LONG;
    }
    ++cursor_;
    return code;
  }
  return complete_ ? TFILE_ENUM_END : TFILE_ENUM_END_INCOMPLETE;
}

// --- Block order ----------------------------------------------------------------------------------------

VDAEnumeratorBlockOrder::VDAEnumeratorBlockOrder(TFileArchive* archive, std::uint32_t flags, std::string prefix)
    : VDAEnumerator(archive, flags, std::move(prefix)) {
  lookupFlags_ = 0;
}

bool VDAEnumeratorBlockOrder::Initialize() {
  // The result is dropped on purpose of the walk by block: an incomplete list still opens, and
  // complete_ makes Next finish with TFILE_ENUM_END_INCOMPLETE. The call must come before names_
  // is set below, because it points names_ at the shared list.
  AcquireNames();
  for (const PendingName& item : archive_->listfile.pending) {
    if (item.blockIndex != -1) byBlock_.push_back(item);
  }
  std::stable_sort(byBlock_.begin(), byBlock_.end(),
                   [](const PendingName& a, const PendingName& b) { return a.blockIndex < b.blockIndex; });
  names_ = &byBlock_;
  return true;
}

// --- On disk --------------------------------------------------------------------------------------------

bool OnDiskEnumerator::Scan(const std::string& relative) {
  struct Context {
    OnDiskEnumerator* self;
    const std::string* relative;
  } context{this, &relative};
  std::string folder = archive_->prefix + relative;
  return Kestrune::File::Enumerate(
      folder.c_str(), &context,
      [](const Kestrune::File::FileEnumerateEntry& entry) {
        auto* c = static_cast<Context*>(entry.userValue);
        (entry.isDirectory ? c->self->folders_ : c->self->files_).push_back(*c->relative + entry.name);
        return true;
      },
      false);
}

bool OnDiskEnumerator::Initialize() {
  std::string folder = archive_->prefix + prefix_;
  return Kestrune::File::IsDirectory(folder.c_str()) && Scan(prefix_);
}

std::int32_t OnDiskEnumerator::Next(char* buffer, std::size_t length) {
  if (buffer != nullptr && length > 0) buffer[0] = 0;
  while (!over_) {
    bool isFile = !files_.empty();
    if (!isFile && folders_.empty()) break;
    std::deque<std::string>& queue = isFile ? files_ : folders_;
    std::string name = queue.front();
    queue.pop_front();
    // Scanned before the flag test, so a recursive walk for files alone still descends. Subfolders
    // join the back of the queue, which makes the walk breadth-first, with a folder's files ahead
    // of them.
    if (!isFile && (flags_ & TFILE_ENUM_RECURSIVE)) Scan(name + "\\");
    if (!(flags_ & (isFile ? TFILE_ENUM_FILES : TFILE_ENUM_FOLDERS))) continue;
    if (!WriteName(name.substr(prefix_.size()), buffer, length)) {
      files_.clear();
      folders_.clear();
      over_ = true;
      return TFILE_ENUM_NAME_TOO_LONG;
    }
    return isFile ? TFILE_ENUM_FILE : TFILE_ENUM_FOLDER;
  }
  return TFILE_ENUM_END;
}

}  // namespace Kestrune::Vardo

using namespace System_Vardo;
using Kestrune::Vardo::Enumerator;

bool TFileOpenArchiveEnumerator(HTARCHIVE handle, const char* folder, std::uint32_t flags, HTENUMERATOR* out) {
  *out = nullptr;
  ArchivePtrLock archive(handle, false);
  if (!archive) return false;
  TFileArchive* target = archive.Get();
  std::string text = folder == nullptr ? "" : folder;
  // A view has its prefix put in front and is walked through its parent, so names come back
  // relative to the view's folder.
  if (target->parent != nullptr) {
    text = target->prefix + text;
    target = target->parent;
  }
  if (text.size() > 1024) text.resize(1024);
  if (!(flags & (TFILE_ENUM_FILES | TFILE_ENUM_FOLDERS))) {
    return ArchiveFailure(TFILE_ERROR_INVALID_PARAMETER, "TFileOpenArchiveEnumerator- TFILE_ERROR_INVALID_PARAMETER");
  }
  std::string prefix = Kestrune::Vardo::NormalizedFolderPrefix(text);
  Enumerator* enumerator = nullptr;
  // Tested first, so TFILE_ENUM_BLOCK_ORDER has no effect on a folder archive.
  if (target->isDirectory) {
    enumerator = new Kestrune::Vardo::OnDiskEnumerator(target, flags, prefix);
  } else if (flags & TFILE_ENUM_BLOCK_ORDER) {
    enumerator = new Kestrune::Vardo::VDAEnumeratorBlockOrder(target, flags, prefix);
  } else {
    enumerator = new Kestrune::Vardo::VDAEnumerator(target, flags, prefix);
  }
  // Fails for an incomplete list in name order or a folder missing on disk; the delete gives back
  // the list and the archive reference.
  if (!enumerator->Initialize()) {
    delete enumerator;
    return false;
  }
  *out = enumerator;
  return true;
}

std::int32_t TFileEnumeratorNext(HTENUMERATOR enumerator, char* buffer, std::size_t length) {
  return enumerator == nullptr ? TFILE_ENUM_END : enumerator->Next(buffer, length);
}

bool TFileCloseArchiveEnumerator(HTENUMERATOR enumerator) {
  delete enumerator;
  return true;
}
