// TFileStreamFileData: the stored bytes of a streamed file and of its delta chain, fetched before use;
// TFileIsDataAvailable: whether a file's own stored bytes are there already.
#include <cstring>

#include "Source/Packages/storage/StreamingStorage.h"
#include "Source/Packages/vardo/ArchiveFormat.h"
#include "Source/Packages/vardo/ArchiveRegistry.h"
#include "Source/Packages/vardo/IO/IOUnit.h"
#include "Source/Packages/vardo/IO/OwnerArchive.h"
#include "Source/Packages/vardo/Repair/internal/DeltaFiles.h"
#include "Source/System/Debug/ErrorRecord.h"

namespace System_Vardo {
namespace {

// One level of the walk: a stored file's range in its archive's host file.
struct StreamRange {
  Kestrune::File::FileHandle hostFile = nullptr;
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
};

// The range of `unit`'s stored bytes with the MD5 digests behind them (those of the archive, or of a
// view's parent); false when the file's archive is not streamed or the file has no stored bytes.
bool StreamedRangeOf(const IOUnit* unit, StreamRange* range) {
  TFileArchive* owner = unit->ownerArchive;
  if (owner == nullptr || !ArchiveIsStreamed(owner) || unit->entry.storedSize == 0) return false;
  const TFileArchive* chunks = owner->parent != nullptr ? owner->parent : owner;
  range->hostFile = ArchiveHostUnit(owner)->backingFile;
  range->offset = unit->entry.offset;
  range->size = StoredSizeWithMD5Chunks(unit->entry.storedSize, ArchiveMD5ChunkSize(chunks));
  return true;
}

bool IsDelta(const BlockEntry& entry) { return (entry.flags & BlockFlagDeltaMask) != 0 || entry.deltaFlag != 0; }

// After a fetched level: the range of the next level of its delta chain. *done becomes true when the
// level is no delta (the chain is complete); false when the chain cannot be followed.
bool NextLevel(HTFILE* level, StreamRange* range, bool* done) {
  IOUnit* unit = level->Unit();
  if (!IsDelta(unit->entry)) {
    *done = true;
    return true;
  }
  // The delta again, its metadata read at once, for its source and result MD5s.
  HTARCHIVE lookup = nullptr;
  level->GetLookupArchive(&lookup);
  HTFILE* delta = nullptr;
  if (TFileOpenFileEx(lookup, unit->name, unit->entry.md5, TFILE_FILE_DELTA_METADATA_AT_OPEN, &delta) == 0)
    return false;
  DeltaData* data = delta->Unit()->delta;
  bool followed = false;
  if (data != nullptr && std::memcmp(data->sourceMD5, data->resultMD5, MD5Size) == 0) {
    *done = true;
    followed = true;
  } else if (data != nullptr) {
    HTFILE* source = nullptr;
    HTARCHIVE from = nullptr;
    delta->GetLookupArchive(&from);
    if (TFileOpenFileEx(from, unit->name, data->sourceMD5, TFILE_FIND_FOLLOWING_ARCHIVES, &source) == 1 &&
        StreamedRangeOf(source->Unit(), range)) {
      *level = *source;
      followed = true;
    }
    Kestrune::Debug::IgnoreFailure(TFileCloseFile(source), "the file was only read");
  }
  Kestrune::Debug::IgnoreFailure(TFileCloseFile(delta), "the file was only read");
  return followed;
}

}  // namespace
}  // namespace System_Vardo

using namespace System_Vardo;

bool TFileStreamFileData(HTFILE* file, bool wait, const TFileStreamCancel* cancel) {
  if (file == nullptr || file->Unit() == nullptr) return false;
  StreamRange range;
  if (!StreamedRangeOf(file->Unit(), &range)) return true;
  if (!wait)
    return Kestrune::Streaming::IsStreamingEnabled() &&
           Kestrune::Streaming::FetchRange(range.hostFile, range.offset, range.size);
  HTFILE level = *file;
  while (Kestrune::Streaming::IsStreamingEnabled()) {
    bool fetched = Kestrune::Streaming::FetchRangeAndWait(range.hostFile, range.offset, range.size);
    if (!fetched || (cancel != nullptr && cancel->cancelled == 1)) return fetched;
    bool done = false;
    if (!NextLevel(&level, &range, &done)) return false;
    if (done) return true;
  }
  return false;
}

bool TFileIsDataAvailable(HTFILE* file, bool deltaAllowed) {
  if (file == nullptr) return false;
  const IOUnit* unit = file->Unit();
  if (unit == nullptr) return true;
  if (!deltaAllowed && IsDelta(unit->entry)) return false;
  if (unit->ownerArchive == nullptr)
    return Kestrune::Streaming::IsRangeAvailable(unit->backingFile, 0, unit->entry.fileSize);
  StreamRange range;
  if (!StreamedRangeOf(unit, &range)) return true;
  return Kestrune::Streaming::IsRangeAvailable(range.hostFile, range.offset, range.size);
}
