#include "Source/Packages/vardo/internal/WriteCacheBackup.h"

#include <algorithm>
#include <cstring>

#include "Source/Packages/vardo/ArchiveFormat.h"
#include "Source/Packages/vardo/ArchiveRegistry.h"
#include "Source/Packages/vardo/IO/IOUnit.h"
#include "Source/System/File/File.h"
#include "Source/System/String/PathText.h"
#include "Source/System/Debug/ErrorRecord.h"

namespace System_Vardo {
namespace {

constexpr std::uint32_t CopyChunk = 1 << 20;
constexpr std::uint32_t BackupReadMode =
    Kestrune::File::OpenRead | Kestrune::File::OpenShareRead | Kestrune::File::OpenExisting;
// Read and write, created new: an existing backup (someone else's) fails the open and is left alone.
constexpr std::uint32_t BackupCreateMode =
    Kestrune::File::OpenRead | Kestrune::File::OpenWrite | Kestrune::File::OpenCreateNew;

// A close that fails keeps the handle: it is closed once more so it is not lost, and the failure stands.
bool CloseBackupFile(Kestrune::File::FileHandle file) {
  if (Kestrune::File::Close(file)) return true;
  Kestrune::Debug::IgnoreFailure(Kestrune::File::Close(file), "the file was only read");
  return false;
}

bool KnownHeaderLength(std::uint32_t length) {
  return length == 32 || length == 44 || length == 68 || length == ArchiveHeaderImageSize;
}

// Positions stay below 2^62, so sums of two of them never wrap.
constexpr std::uint64_t PositionLimit = std::uint64_t{1} << 62;

struct RecordFields {
  WriteCacheBackupRecord record;
  std::uint32_t rangeCount;
  std::uint64_t savedLength;
  std::uint8_t savedMD5[16];
};

bool ParseRecordFields(const std::uint8_t* p, RecordFields* fields) {
  if (Load32(p) != WriteCacheBackupMagic || Load32(p + 4) != WriteCacheBackupVersion) return false;
  RecordFields f{};
  f.record.headerPosition = Load64(p + 8);
  f.record.headerLength = Load32(p + 16);
  f.rangeCount = Load32(p + 20);
  f.savedLength = Load64(p + 24);
  f.record.originalFileSize = Load64(p + 32);
  std::memcpy(f.savedMD5, p + 40, 16);
  if (!KnownHeaderLength(f.record.headerLength) || f.record.headerPosition % ArchiveAlignment != 0) return false;
  if (f.record.headerPosition >= PositionLimit || f.record.originalFileSize >= PositionLimit ||
      f.savedLength >= PositionLimit || f.savedLength < f.record.headerLength) {
    return false;
  }
  *fields = std::move(f);
  return true;
}

bool Overlaps(std::uint64_t a, std::uint64_t aLength, std::uint64_t b, std::uint64_t bLength) {
  return a < b + bLength && b < a + aLength;
}

// Checks one range head against the record and the ranges before it.
bool AcceptRange(const RecordFields& fields, const std::vector<SavedRange>& before, const SavedRange& range) {
  const WriteCacheBackupRecord& r = fields.record;
  if (range.length == 0 || range.position >= PositionLimit || range.length >= PositionLimit ||
      range.position + range.length > r.originalFileSize ||
      Overlaps(range.position, range.length, r.headerPosition, r.headerLength)) {
    return false;
  }
  return std::none_of(before.begin(), before.end(), [&](const SavedRange& other) {
    return Overlaps(range.position, range.length, other.position, other.length);
  });
}

// Walks the range heads of a backup whose saved bytes are reached through `readAt` (offset relative to
// the file start), checking each; false for a walk that does not end exactly at the saved length.
template <typename ReadAt>
bool WalkRanges(RecordFields* fields, ReadAt readAt) {
  std::uint64_t at = fields->record.headerLength;
  std::vector<SavedRange>& ranges = fields->record.ranges;
  for (std::uint32_t i = 0; i < fields->rangeCount; ++i) {
    std::uint8_t head[WriteCacheBackupRangeHeadSize];
    if (fields->savedLength - at < sizeof head || !readAt(WriteCacheBackupRecordSize + at, head, sizeof head)) {
      return false;
    }
    SavedRange range{Load64(head), Load64(head + 8)};
    at += sizeof head;
    if (!AcceptRange(*fields, ranges, range) || range.length > fields->savedLength - at) return false;
    ranges.push_back(range);
    at += range.length;
  }
  return at == fields->savedLength;
}

void StoreRangeHead(std::uint8_t (&head)[WriteCacheBackupRangeHeadSize], const SavedRange& range) {
  Store64(head, range.position);
  Store64(head + 8, range.length);
}

// The backup file opened for reading, closed with the object.
class BackupFile {
 public:
  explicit BackupFile(const std::string& path) {
    open_ = Kestrune::File::OpenPath(path.c_str(), BackupReadMode, &file_);
  }
  ~BackupFile() {
    if (open_) CloseBackupFile(file_);
  }
  BackupFile(const BackupFile&) = delete;
  BackupFile& operator=(const BackupFile&) = delete;

  bool ReadAt(std::uint64_t offset, void* buffer, std::uint32_t count) {
    std::uint32_t length = count;
    return open_ && Kestrune::File::ReadAt(file_, buffer, &length, offset) && length == count;
  }
  std::uint64_t Size() const { return open_ ? Kestrune::File::GetCachedFileInfo(file_).size : 0; }

 private:
  Kestrune::File::FileHandle file_{};
  bool open_ = false;
};

// Reads the record and checks the whole backup on disk (ranges and MD5) without holding it in memory.
bool ReadBackupRecord(BackupFile& file, RecordFields* fields) {
  std::uint8_t recordBytes[WriteCacheBackupRecordSize];
  if (!file.ReadAt(0, recordBytes, sizeof recordBytes) || !ParseRecordFields(recordBytes, fields)) return false;
  if (file.Size() < WriteCacheBackupRecordSize + fields->savedLength) return false;
  auto readAt = [&file](std::uint64_t offset, std::uint8_t* bytes, std::uint32_t count) {
    return file.ReadAt(offset, bytes, count);
  };
  if (!WalkRanges(fields, readAt)) return false;
  std::vector<std::uint8_t> chunk(CopyChunk);
  Kestrune::Hash::MD5Context md5;
  Kestrune::Hash::MD5Init(&md5);
  for (std::uint64_t done = 0; done < fields->savedLength;) {
    auto count = static_cast<std::uint32_t>(std::min<std::uint64_t>(CopyChunk, fields->savedLength - done));
    if (!file.ReadAt(WriteCacheBackupRecordSize + done, chunk.data(), count)) return false;
    if (done == 0 && Load32(chunk.data()) != ArchiveHeaderMagic) return false;
    Kestrune::Hash::MD5Update(&md5, chunk.data(), count);
    done += count;
  }
  std::uint8_t digest[16];
  Kestrune::Hash::MD5Final(&md5, digest);
  return Kestrune::Hash::MD5Equal(digest, fields->savedMD5);
}

// Copies `length` bytes at `from` in the backup file to `to` in the archive file.
bool CopyBackToArchive(BackupFile& file, IOUnit* unit, std::uint64_t from, std::uint64_t to, std::uint64_t length) {
  std::vector<std::uint8_t> chunk(static_cast<std::size_t>(std::min<std::uint64_t>(CopyChunk, length)));
  for (std::uint64_t done = 0; done < length;) {
    auto count = static_cast<std::uint32_t>(std::min<std::uint64_t>(CopyChunk, length - done));
    if (!file.ReadAt(from + done, chunk.data(), count) || !IOStack::Write(unit, to + done, chunk.data(), count)) {
      return false;
    }
    done += count;
  }
  return true;
}

bool SyncFolderOf(const std::string& path) {
  std::string folder(path, 0, static_cast<std::size_t>(Kestrune::File::GetFileName(path.c_str()) - path.c_str()));
  return Kestrune::File::SyncFolder(folder.empty() ? "." : folder.c_str());
}

// Whether the first archive header of the file (behind a user-data header, when there is one) has its
// magic: the file is a whole archive, whatever a backup beside it says.
bool FirstHeaderIsWhole(IOUnit* unit) {
  std::uint8_t start[UserDataHeaderSize];
  std::uint32_t delivered = 0;
  if (!IOStack::Read(unit, 0, start, sizeof start, &delivered) || delivered < 4) return false;
  std::uint64_t position = 0;
  if (Load32(start) == UserDataHeaderMagic) {
    if (delivered < sizeof start) return false;
    position = Load32(start + 8);
  }
  std::uint8_t magic[4];
  return IOStack::Read(unit, position, magic, sizeof magic, &delivered) && delivered == sizeof magic &&
         Load32(magic) == ArchiveHeaderMagic;
}

bool MagicIsZero(IOUnit* unit, std::uint64_t headerPosition) {
  std::uint8_t magic[4];
  std::uint32_t delivered = 0;
  // A file too short to hold the magic has lost it too.
  if (!IOStack::Read(unit, headerPosition, magic, sizeof magic, &delivered)) return false;
  return delivered < sizeof magic || Load32(magic) == 0;
}

}  // namespace

std::string MakeWriteCacheBackupName(const char* archivePath) {
  return std::string(archivePath == nullptr ? "" : archivePath) + WriteCacheBackupSuffix;
}

std::vector<std::uint8_t> EncodeWriteCacheBackupRecord(const WriteCacheBackupRecord& record, std::uint64_t savedLength,
                                                       const std::uint8_t (&savedMD5)[16]) {
  std::vector<std::uint8_t> bytes(WriteCacheBackupRecordSize, 0);
  std::uint8_t* p = bytes.data();
  Store32(p + 0, WriteCacheBackupMagic);
  Store32(p + 4, WriteCacheBackupVersion);
  Store64(p + 8, record.headerPosition);
  Store32(p + 16, record.headerLength);
  Store32(p + 20, static_cast<std::uint32_t>(record.ranges.size()));
  Store64(p + 24, savedLength);
  Store64(p + 32, record.originalFileSize);
  std::memcpy(p + 40, savedMD5, 16);
  return bytes;
}

bool ParseWriteCacheBackup(const std::vector<std::uint8_t>& backup, WriteCacheBackupRecord* record) {
  RecordFields fields{};
  if (backup.size() < WriteCacheBackupRecordSize || !ParseRecordFields(backup.data(), &fields)) return false;
  if (backup.size() - WriteCacheBackupRecordSize < fields.savedLength) return false;
  auto readAt = [&backup](std::uint64_t offset, std::uint8_t* bytes, std::uint32_t count) {
    std::memcpy(bytes, backup.data() + offset, count);
    return true;
  };
  if (!WalkRanges(&fields, readAt)) return false;
  const std::uint8_t* saved = backup.data() + WriteCacheBackupRecordSize;
  if (Load32(saved) != ArchiveHeaderMagic) return false;
  std::uint8_t digest[16];
  Kestrune::Hash::MD5Digest(static_cast<std::size_t>(fields.savedLength), saved, digest);
  if (!Kestrune::Hash::MD5Equal(digest, fields.savedMD5)) return false;
  *record = std::move(fields.record);
  return true;
}

// --- WriteCacheBackup -------------------------------------------------------------------------------------

WriteCacheBackup::~WriteCacheBackup() = default;

bool WriteCacheBackup::Make(IOUnit* archiveFile, const char* archivePath, std::uint64_t headerPosition,
                            std::uint32_t headerLength, std::uint64_t rangeStart) {
  std::string path = MakeWriteCacheBackupName(archivePath);
  std::uint64_t fileSize = 0;
  if (archiveFile == nullptr || !IOStack::GetSize(archiveFile, &fileSize)) return false;
  Kestrune::File::FileHandle file{};
  if (!Kestrune::File::OpenPath(path.c_str(), BackupCreateMode, &file)) {
    return ArchiveFailure(TFILE_ERROR_NOT_OPENABLE, "MakeWriteCacheBackup - cannot create %s", path.c_str());
  }
  path_ = path;
  record_ = WriteCacheBackupRecord{headerPosition, headerLength, fileSize, {}};
  Kestrune::Hash::MD5Init(&savedMD5_);
  // The record without its magic first: it names the header position, so that a backup interrupted from
  // here on is known to be stale while the archive's magic is in place.
  std::vector<std::uint8_t> bytes(WriteCacheBackupRecordSize + headerLength, 0);
  Store32(bytes.data() + 4, WriteCacheBackupVersion);
  Store64(bytes.data() + 8, headerPosition);
  Store32(bytes.data() + 16, headerLength);
  std::uint32_t count = static_cast<std::uint32_t>(bytes.size());
  bool made = IOStack::Read(archiveFile, headerPosition, bytes.data() + WriteCacheBackupRecordSize, headerLength) &&
              Kestrune::File::WriteAt(file, bytes.data(), &count, 0) && count == bytes.size();
  made = CloseBackupFile(file) && made;
  if (made) {
    Kestrune::Hash::MD5Update(&savedMD5_, bytes.data() + WriteCacheBackupRecordSize, headerLength);
    savedLength_ = headerLength;
    // The backup must still be there after a crash once the archive's magic is zeroed: its folder is
    // synced as well as its bytes.
    made = (rangeStart >= fileSize || AppendRange(archiveFile, rangeStart, fileSize - rangeStart)) && WriteRecord() &&
           SyncFolderOf(path_);
  }
  if (!made) {
    Kestrune::Debug::IgnoreFailure(Kestrune::File::Delete(path_.c_str()),
                                   "a backup that was not made whole is refused when read");
    path_.clear();
    return ArchiveFailure(TFILE_ERROR_NOT_OPENABLE, "MakeWriteCacheBackup - saving %s failed", archivePath);
  }
  return true;
}

bool WriteCacheBackup::AppendRange(IOUnit* archiveFile, std::uint64_t position, std::uint64_t length) {
  Kestrune::File::FileHandle file{};
  if (!Kestrune::File::OpenPath(path_.c_str(), Kestrune::File::OpenRead | Kestrune::File::OpenWrite, &file))
    return false;
  const SavedRange range{position, length};
  std::uint8_t head[WriteCacheBackupRangeHeadSize];
  StoreRangeHead(head, range);
  std::uint64_t at = WriteCacheBackupRecordSize + savedLength_;
  std::uint32_t count = sizeof head;
  Kestrune::Hash::MD5Context md5 = savedMD5_;
  bool ok = Kestrune::File::WriteAt(file, head, &count, at) && count == sizeof head;
  Kestrune::Hash::MD5Update(&md5, head, sizeof head);
  at += sizeof head;
  std::vector<std::uint8_t> chunk(static_cast<std::size_t>(std::min<std::uint64_t>(CopyChunk, length)));
  for (std::uint64_t done = 0; ok && done < length;) {
    auto piece = static_cast<std::uint32_t>(std::min<std::uint64_t>(CopyChunk, length - done));
    count = piece;
    ok = IOStack::Read(archiveFile, position + done, chunk.data(), piece) &&
         Kestrune::File::WriteAt(file, chunk.data(), &count, at + done) && count == piece;
    Kestrune::Hash::MD5Update(&md5, chunk.data(), piece);
    done += piece;
  }
  // The bytes must be on disk before the record that names them.
  ok = ok && Kestrune::File::Flush(file);
  ok = CloseBackupFile(file) && ok;
  if (!ok) return false;
  record_.ranges.push_back(range);
  savedLength_ += sizeof head + length;
  savedMD5_ = md5;
  return true;
}

bool WriteCacheBackup::WriteRecord() {
  std::uint8_t digest[16];
  Kestrune::Hash::MD5Final(&savedMD5_, digest);
  std::vector<std::uint8_t> bytes = EncodeWriteCacheBackupRecord(record_, savedLength_, digest);
  Kestrune::File::FileHandle file{};
  if (!Kestrune::File::OpenPath(path_.c_str(), Kestrune::File::OpenRead | Kestrune::File::OpenWrite, &file))
    return false;
  std::uint32_t count = static_cast<std::uint32_t>(bytes.size());
  bool ok =
      Kestrune::File::WriteAt(file, bytes.data(), &count, 0) && count == bytes.size() && Kestrune::File::Flush(file);
  return CloseBackupFile(file) && ok;
}

bool WriteCacheBackup::Extend(IOUnit* archiveFile, std::uint64_t position, std::uint64_t length) {
  if (path_.empty()) return false;
  std::uint64_t end = std::min(position + length, record_.originalFileSize);
  std::vector<SavedRange> ranges = record_.ranges;
  std::sort(ranges.begin(), ranges.end(),
            [](const SavedRange& a, const SavedRange& b) { return a.position < b.position; });
  // Each gap between the saved ranges inside [position, end) becomes a range of its own.
  std::vector<SavedRange> gaps;
  for (const SavedRange& range : ranges) {
    if (position >= end) break;
    if (range.position + range.length <= position) continue;
    if (range.position > position) gaps.push_back({position, std::min(range.position, end) - position});
    position = std::max(position, range.position + range.length);
  }
  if (position < end) gaps.push_back({position, end - position});
  if (gaps.empty()) return true;
  for (const SavedRange& gap : gaps) {
    if (!AppendRange(archiveFile, gap.position, gap.length)) {
      return ArchiveFailure(TFILE_ERROR_NOT_OPENABLE, "ExtendWriteCacheBackup - saving %s failed", path_.c_str());
    }
  }
  if (!WriteRecord()) {
    return ArchiveFailure(TFILE_ERROR_NOT_OPENABLE, "ExtendWriteCacheBackup - writing the record of %s failed",
                          path_.c_str());
  }
  return true;
}

bool WriteCacheBackup::Delete() {
  if (path_.empty()) return true;
  if (!Kestrune::File::Delete(path_.c_str())) return false;
  path_.clear();
  return true;
}

// --- Restoring ---------------------------------------------------------------------------------------------

namespace {

enum class BackupState { Missing, Stale, Pending, Broken };

// What the backup beside an archive file means. Its record is written first without its magic (naming
// the header position) and completed last, and the writer zeroes the archive's magic only after that:
// a backup with an incomplete record, or one beside an archive whose magic is in place, is stale. So is
// one whose record does not even name a header position, when the file's first header is whole.
BackupState InspectBackup(BackupFile& file, IOUnit* unit, RecordFields* fields) {
  std::uint8_t recordBytes[WriteCacheBackupRecordSize];
  if (file.Size() < WriteCacheBackupRecordSize) return BackupState::Stale;  // made no further than its creation
  if (!file.ReadAt(0, recordBytes, sizeof recordBytes)) return BackupState::Broken;
  std::uint64_t headerPosition = Load64(recordBytes + 8);
  bool positionKnown = Load32(recordBytes + 4) == WriteCacheBackupVersion && headerPosition % ArchiveAlignment == 0 &&
                       headerPosition < PositionLimit;
  if (!positionKnown) return FirstHeaderIsWhole(unit) ? BackupState::Stale : BackupState::Broken;
  if (!MagicIsZero(unit, headerPosition)) return BackupState::Stale;
  if (Load32(recordBytes) != WriteCacheBackupMagic || !ReadBackupRecord(file, fields)) return BackupState::Broken;
  return BackupState::Pending;
}

BackupState InspectBackupOf(const HTFILE& archiveFile, const std::string& backupName, RecordFields* fields) {
  if (Kestrune::File::GetType(backupName.c_str()) == Kestrune::File::FileTypeMissing) return BackupState::Missing;
  BackupFile file(backupName);
  return InspectBackup(file, archiveFile.Unit(), fields);
}

}  // namespace

bool WriteCacheBackupPending(const HTFILE& archiveFile, const char* archivePath) {
  RecordFields fields{};
  BackupState state = InspectBackupOf(archiveFile, MakeWriteCacheBackupName(archivePath), &fields);
  return state == BackupState::Pending || state == BackupState::Broken;
}

BackupRestore RestoreWriteCacheBackup(const HTFILE& archiveFile, const char* archivePath, bool writable) {
  std::string backupName = MakeWriteCacheBackupName(archivePath);
  RecordFields fields{};
  BackupState state = InspectBackupOf(archiveFile, backupName, &fields);
  if (state == BackupState::Missing) return BackupRestore::None;
  if (state == BackupState::Broken) {
    ArchiveFailure(TFILE_ERROR_NOT_ARCHIVE, "RestoreWriteCacheBackup - backup does not check out - %s",
                   backupName.c_str());
    return BackupRestore::Refused;
  }
  if (state == BackupState::Pending) {
    if (!writable) {
      ArchiveFailure(TFILE_ERROR_NOT_ARCHIVE,
                     "RestoreWriteCacheBackup - unfinished write, open for writing to restore - %s", archivePath);
      return BackupRestore::Refused;
    }
    IOUnit* unit = archiveFile.Unit();
    const WriteCacheBackupRecord& record = fields.record;
    // Every byte of the original file is either still in the file or saved in a range, so a record that
    // asks to grow the file past both is not one the writer made (restoring it could fill the disk).
    std::uint64_t currentSize = 0;
    std::uint64_t restoredEnd = 0;
    for (const SavedRange& range : record.ranges) restoredEnd = std::max(restoredEnd, range.position + range.length);
    if (!IOStack::GetSize(unit, &currentSize) || record.originalFileSize > std::max(currentSize, restoredEnd)) {
      ArchiveFailure(TFILE_ERROR_NOT_ARCHIVE, "RestoreWriteCacheBackup - backup does not check out - %s",
                     backupName.c_str());
      return BackupRestore::Refused;
    }
    BackupFile file(backupName);
    std::uint64_t at = WriteCacheBackupRecordSize + record.headerLength;
    bool applied = true;
    for (const SavedRange& range : record.ranges) {
      at += WriteCacheBackupRangeHeadSize;
      applied = applied && CopyBackToArchive(file, unit, at, range.position, range.length);
      at += range.length;
    }
    // The header last: its magic makes the archive whole again.
    applied = applied && IOStack::SetSize(unit, record.originalFileSize) && IOStack::Flush(unit) &&
              CopyBackToArchive(file, unit, WriteCacheBackupRecordSize, record.headerPosition, record.headerLength) &&
              IOStack::Flush(unit);
    if (!applied) {
      ArchiveFailure(TFILE_ERROR_NOT_ARCHIVE, "RestoreWriteCacheBackup - restoring failed - %s", archivePath);
      return BackupRestore::Failed;
    }
  }
  // Applied, or stale: the archive's magic is in place (the write-back finished, or never began).
  if (!Kestrune::File::Delete(backupName.c_str())) {
    ArchiveFailure(TFILE_ERROR_NOT_ARCHIVE, "RestoreWriteCacheBackup - cannot delete %s", backupName.c_str());
    return state == BackupState::Pending ? BackupRestore::Failed : BackupRestore::Refused;
  }
  return state == BackupState::Pending ? BackupRestore::Restored : BackupRestore::None;
}

}  // namespace System_Vardo
