/*
 * Ties the names in an archive's listfile to block indexes, and builds the listfile text and the
 * attributes data back from the archive's state. AcquireListfile reads and splits the text, then
 * matches it against the tables; ReleaseListfile drops the pending list when the last holder lets
 * go, while the split names stay for the next acquire. Between the two, names can be added or
 * removed, and pending stays sorted by NameOrder. The attributes functions are a separate path
 * that copies checksums, times and delta flags between the block or BET entries and a flat layout
 * of arrays.
 */
#include "Source/Packages/vardo/internal/Listfile.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "Source/Packages/vardo/internal/ArchiveTables.h"
#include "Source/Packages/vardo/internal/NameHash.h"
#include "Source/System/String/String.h"
#include "Source/System/Debug/ErrorRecord.h"

namespace System_Vardo {
namespace {

bool NameOrder(const PendingName& a, const PendingName& b) {
  int order = Kestrune::String::CompareNoCase(a.name.c_str(), b.name.c_str());
  return order != 0 ? order < 0 : a.blockIndex < b.blockIndex;
}

// One live hash slot. Several slots may carry the same check hashes, and matched turns true once a
// name claims them.
struct MatchItem {
  std::uint32_t check1;
  std::uint32_t check2;
  std::uint32_t slot;
  bool matched;
};

// Marks every item carrying the name's check hashes; the first one's slot, or -1 when none does.
std::int64_t MatchName(std::vector<MatchItem>& items, const char* name) {
  MatchItem key{HashName(name, HashTypeCheck1), HashName(name, HashTypeCheck2), 0, false};
  auto less = [](const MatchItem& a, const MatchItem& b) {
    return a.check1 != b.check1 ? a.check1 < b.check1 : a.check2 < b.check2;
  };
  auto [first, last] = std::equal_range(items.begin(), items.end(), key, less);
  if (first == last) return -1;
  for (auto item = first; item != last; ++item) item->matched = true;
  return first->slot;
}

bool IsHetSpecialName(const std::string& name) {
  for (const char* special : {SignatureName, ListfileName, AttributesName}) {
    if (Kestrune::String::EqualsNoCase(name.c_str(), special)) return true;
  }
  return false;
}

}  // namespace

// Only a name followed by a line break is kept: text after the last break is dropped, and empty
// lines give no name.
std::vector<std::string> SplitListfileText(const char* text, std::size_t length) {
  std::vector<std::string> names;
  std::size_t start = 0;
  for (std::size_t i = 0; i < length; ++i) {
    if (text[i] != '\r' && text[i] != '\n') continue;
    if (i > start) names.emplace_back(text + start, i - start);
    // A '\n' right after a break belongs to it. In "a\r\r\nb\n" the first '\r' ends "a", the
    // second takes the '\n' with it as an empty line, and "b" follows.
    if (i + 1 < length && text[i + 1] == '\n') ++i;
    start = i + 1;
  }
  return names;
}

// Rebuilds pending from scratch, so names added or removed since the last match are lost. The HET
// and BET tables are used only when the classic hash table is empty.
bool MatchListfile(TFileArchive* archive) {
  ListfileState& state = archive->listfile;
  state.pending.clear();
  if (archive->hashes.empty() && archive->het && archive->bet) {
    for (const std::string& name : state.names) {
      if (IsHetSpecialName(name)) continue;
      std::int64_t index = HetLookup(*archive->het, *archive->bet, HetNameHash(name.c_str()));
      state.pending.push_back(PendingName{name, static_cast<std::int32_t>(index)});
    }
    std::sort(state.pending.begin(), state.pending.end(), NameOrder);
    return state.complete = true;
  }
  std::vector<MatchItem> items;
  for (std::uint32_t slot = 0; slot < archive->hashes.size(); ++slot) {
    const HashEntry& entry = archive->hashes[slot];
    // Slots with the deleted marker or a higher value are left out, so they need no name for the
    // list to be complete.
    if (entry.blockIndex < HashEntryDeleted) items.push_back(MatchItem{entry.check1, entry.check2, slot, false});
  }
  // MatchName's binary search needs the items ordered by check1, then check2. Slot comes last, so
  // the first of several equal items is the lowest slot.
  std::sort(items.begin(), items.end(), [](const MatchItem& a, const MatchItem& b) {
    if (a.check1 != b.check1) return a.check1 < b.check1;
    return a.check2 != b.check2 ? a.check2 < b.check2 : a.slot < b.slot;
  });
  // Special files get -1, which keeps them out of the built text. Matching them here also stops
  // their slots from counting as unnamed.
  for (const char* special : SpecialFileNames) {
    if (MatchName(items, special) >= 0) state.pending.push_back(PendingName{special, -1});
  }
  for (const std::string& name : state.names) {
    std::int64_t slot = MatchName(items, name.c_str());
    // A name without a slot is dropped with a warning but does not touch complete, which is about
    // slots without a name.
    if (slot < 0) {
      ArchiveWarning("Listfile references unknown file \"%s\"!", name.c_str());
      continue;
    }
    auto blockIndex = static_cast<std::int32_t>(archive->hashes[static_cast<std::size_t>(slot)].blockIndex);
    state.pending.push_back(PendingName{name, blockIndex});
  }
  std::sort(state.pending.begin(), state.pending.end(), NameOrder);
  state.complete = std::all_of(items.begin(), items.end(), [](const MatchItem& item) { return item.matched; });
  if (!state.complete) ArchiveWarning("Archive \"%s\" has an incomplete listfile!", archive->path.c_str());
  return state.complete;
}

// Each call needs a ReleaseListfile, even one that returns false, because the count has gone up by
// then.
bool AcquireListfile(TFileArchive* archive) {
  Kestrune::Thread::LockGuard lock(&archive->archiveLock);
  ListfileState& state = archive->listfile;
  // Later holders share the first one's match; matching again would throw away edits already made
  // to pending.
  if (state.acquireCount++ > 0) return state.complete;
  LoadArchiveTables(archive);
  if (!state.textLoaded) {
    std::vector<std::uint8_t> text;
    bool present = false;
    if (ReadSpecialFile(archive, ListfileName, MaxListfileSize, &text, &present)) {
      state.names = SplitListfileText(reinterpret_cast<const char*>(text.data()), text.size());
    }
    // Set even when the read failed, so later acquires do not try the read again.
    state.textLoaded = true;
  }
  return MatchListfile(archive);
}

void ReleaseListfile(TFileArchive* archive) {
  Kestrune::Thread::LockGuard lock(&archive->archiveLock);
  ListfileState& state = archive->listfile;
  // The split names and textLoaded survive the last release, so the next acquire matches again
  // without reading the file.
  if (--state.acquireCount > 0) return;
  state.pending.clear();
  state.pending.shrink_to_fit();
  state.complete = false;
}

// Needs pending sorted by NameOrder and keeps it so; an equal item goes in after the ones already
// there. No lock is taken here.
void AddPendingName(TFileArchive* archive, const std::string& name, std::int32_t blockIndex) {
  std::vector<PendingName>& pending = archive->listfile.pending;
  PendingName item{name, blockIndex};
  pending.insert(std::upper_bound(pending.begin(), pending.end(), item, NameOrder), item);
}

void RemovePendingNames(TFileArchive* archive, const std::string& name) {
  std::vector<PendingName>& pending = archive->listfile.pending;
  pending.erase(std::remove_if(pending.begin(), pending.end(),
                               [&](const PendingName& item) {
                                 return Kestrune::String::EqualsNoCase(item.name.c_str(), name.c_str());
                               }),
                pending.end());
}

std::string BuildListfileText(TFileArchive* archive) {
  std::vector<PendingName>& pending = archive->listfile.pending;
  std::sort(pending.begin(), pending.end(), NameOrder);
  std::string text;
  for (const PendingName& item : pending) {
    if (item.blockIndex == -1) continue;
    text += item.name;
    // The last name gets a break too, since SplitListfileText drops a name without one.
    text += "\r\n";
  }
  return text;
}

std::vector<std::uint8_t> BuildAttributesData(const TFileArchive* archive) {
  const std::uint32_t count = BlockEntryCount(archive);
  std::vector<BlockEntry> entries(count);
  // An array is written only when at least one entry has a value for it, so all entries are read
  // before any data is laid out.
  std::uint32_t flags = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    GetBlockEntry(archive, i, &entries[i]);
    const BlockEntry& e = entries[i];
    if (e.crc32 != 0) flags |= AttributeCRC32;
    if (e.timeStamp != 0) flags |= AttributeFileTime;
    if (std::any_of(e.md5, e.md5 + MD5Size, [](std::uint8_t b) { return b != 0; })) flags |= AttributeMD5;
    if (e.deltaFlag != 0) flags |= AttributeDeltaFlag;
  }
  if (flags == 0) return {};
  // Each array has one element more than the entries: the "(attributes)" entry, added after this is built.
  const std::size_t elements = std::size_t{count} + 1;
  std::vector<std::uint8_t> data(8, 0);
  Store32(data.data(), AttributesVersion);
  Store32(data.data() + 4, flags);
  // The zero fill leaves the extra last element at zero. The returned pointer holds only until the
  // next append, which may move the data.
  auto append = [&data](std::size_t width) {
    data.resize(data.size() + width, 0);
    return data.data() + data.size() - width;
  };
  if (flags & AttributeCRC32) {
    std::uint8_t* p = append(4 * elements);
    for (std::uint32_t i = 0; i < count; ++i) Store32(p + 4 * i, entries[i].crc32);
  }
  if (flags & AttributeFileTime) {
    std::uint8_t* p = append(8 * elements);
    for (std::uint32_t i = 0; i < count; ++i) Store64(p + 8 * i, entries[i].timeStamp);
  }
  if (flags & AttributeMD5) {
    std::uint8_t* p = append(MD5Size * elements);
    for (std::uint32_t i = 0; i < count; ++i) std::memcpy(p + MD5Size * i, entries[i].md5, MD5Size);
  }
  if (flags & AttributeDeltaFlag) {
    // With count 2 this is 1 byte; the reader, which counts 3 entries, gets the same from (3 + 6)
    // / 8.
    std::uint8_t* p = append((std::size_t{count} + 7) / 8);
    for (std::uint32_t i = 0; i < count; ++i) {
      // The highest bit comes first: entry 0 sets 0x80 of byte 0, entry 9 sets 0x40 of byte 1.
      if (entries[i].deltaFlag) p[i / 8] = static_cast<std::uint8_t>(p[i / 8] | (0x80 >> (i % 8)));
    }
  }
  return data;
}

// All size checks come before the first write, so a false result leaves the archive as it was.
bool ApplyAttributes(TFileArchive* archive, const std::vector<std::uint8_t>& contents, std::uint32_t blockCount) {
  const std::uint64_t n = blockCount;
  const std::uint64_t size = contents.size();
  if (size < 8 || size > 512 * n + 8) return false;
  const std::uint32_t flags = Load32(contents.data() + 4);
  std::uint64_t arrays = (flags & AttributeCRC32 ? 4 * n : 0) + (flags & AttributeFileTime ? 8 * n : 0) +
                         (flags & AttributeMD5 ? MD5Size * n : 0);
  std::uint64_t expected = arrays;
  bool deltaAsBits = true;
  if (flags & AttributeDeltaFlag) {
    // The size tells the two delta layouts apart. For 2 entries with delta flags alone, 9 bytes
    // mean packed bits and 16 mean 32-bit words.
    deltaAsBits = size == 8 + arrays + (n + 6) / 8;
    expected += deltaAsBits ? (n + 6) / 8 : 4 * n;
  }
  bool unknownFlags = (flags & ~std::uint32_t{0xF}) != 0;
  if (size < 8 + expected || (size != 8 + expected && !unknownFlags)) return false;

  // Writes stop at the smaller count, but forEach still moves p by blockCount elements, since that
  // is how the arrays are laid out.
  const std::uint32_t entries = std::min<std::uint32_t>(blockCount, BlockEntryCount(archive));
  BetTable* bet = archive->bet.get();
  const std::uint8_t* p = contents.data() + 8;
  auto forEach = [&](std::uint64_t width, auto store) {
    for (std::uint32_t i = 0; i < entries; ++i) store(i, p + width * i);
    p += width * n;
  };
  if (flags & AttributeCRC32) {
    forEach(4, [&](std::uint32_t i, const std::uint8_t* v) {
      // With a BET table the value goes to its column, and is dropped when the table has none.
      if (!bet)
        archive->blocks[i].crc32 = Load32(v);
      else if (!bet->crc32s.empty())
        bet->crc32s[i] = Load32(v);
    });
  }
  if (flags & AttributeFileTime) {
    forEach(8, [&](std::uint32_t i, const std::uint8_t* v) {
      if (!bet)
        archive->blocks[i].timeStamp = Load64(v);
      else if (!bet->fileTimes.empty())
        bet->fileTimes[i] = Load64(v);
    });
  }
  if (flags & AttributeMD5) {
    forEach(MD5Size, [&](std::uint32_t i, const std::uint8_t* v) {
      if (!bet)
        std::memcpy(archive->blocks[i].md5, v, MD5Size);
      else if (!bet->md5s.empty())
        std::memcpy(bet->md5s[i].data(), v, MD5Size);
    });
  }
  if (flags & AttributeDeltaFlag) {
    for (std::uint32_t i = 0; i < entries; ++i) {
      std::uint8_t delta = deltaAsBits ? (p[i / 8] >> (7 - i % 8)) & 1 : Load32(p + 4 * std::size_t{i}) != 0;
      if (!bet) {
        archive->blocks[i].deltaFlag = delta;
      } else if (!bet->deltaFlags.empty()) {
        std::uint8_t bit = static_cast<std::uint8_t>(0x80 >> (i % 8));
        bet->deltaFlags[i / 8] =
            static_cast<std::uint8_t>(delta ? bet->deltaFlags[i / 8] | bit : bet->deltaFlags[i / 8] & ~bit);
      }
    }
  }
  for (BlockEntry& block : archive->blocks) block.marker = 0;
  if (bet != nullptr && bet->hasMarkers) bet->markers = BitArray(bet->entryCount, 0);
  return true;
}

// The present result tells a missing file from one that could not be read, which ReadAttributes
// relies on.
bool ReadSpecialFile(TFileArchive* archive, const char* name, std::uint64_t maxSize,
                     std::vector<std::uint8_t>* contents, bool* present) {
  contents->clear();
  HTARCHIVE handle = ArchiveHandle(archive);
  *present = TFileFindFile(handle, name, TFILE_FIND_CLOSED_ARCHIVES, nullptr) != TFILE_LOOKUP_NOT_FOUND;
  if (!*present) return false;
  HTFILE* file = nullptr;
  if (TFileOpenFile(handle, name, TFILE_FIND_CLOSED_ARCHIVES, &file) == 0) return false;
  const std::uint64_t size = file->GetFileSize();
  bool ok = size <= maxSize && size < 0xFFFFFFFFull;
  // Grown as bytes arrive, so a damaged size cannot make this allocate more than the archive holds.
  for (std::uint64_t done = 0; ok && done < size;) {
    // A file of 200000 bytes grows the buffer to 65536, then 131072, then 200000.
    contents->resize(static_cast<std::size_t>(std::min(size, std::max<std::uint64_t>(2 * done, 1 << 16))));
    auto chunk = static_cast<std::uint32_t>(contents->size() - done);
    std::uint32_t read = 0;
    ok = TFileReadFile(file, contents->data() + done, chunk, &read) && read == chunk;
    done += read;
  }
  Kestrune::Debug::IgnoreFailure(TFileCloseFile(file), "the file was only read");
  // A short read fails the whole call, and the caller gets no partial contents.
  if (!ok) contents->clear();
  return ok;
}

// A missing attributes file counts as success; one that is there but cannot be read or does not
// fit is a failure.
bool ReadAttributes(TFileArchive* archive) {
  std::vector<std::uint8_t> contents;
  bool present = false;
  std::uint64_t maxSize = 512 * std::uint64_t{archive->header.blockCount} + 8;
  if (!ReadSpecialFile(archive, AttributesName, maxSize, &contents, &present)) return !present;
  return ApplyAttributes(archive, contents, archive->header.blockCount);
}

}  // namespace System_Vardo
