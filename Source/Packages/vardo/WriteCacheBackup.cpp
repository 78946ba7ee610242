#include "Packages/vardo/WriteCacheBackup.h"

#include <cstring>

#include "Packages/vardo/ArchiveFormat.h"
#include "Packages/vardo/ArchiveRegistry.h"
#include "Packages/vardo/IO/IOUnit.h"
#include "System/File/File.h"
#include "System/Hash/MD5.h"
#include "System/Memory/StackedAllocator.h"

namespace System_Vardo {
namespace {

bool KnownHeaderLength(std::uint32_t length) {
  return length == 32 || length == 44 || length == 68 || length == ArchiveHeaderImageSize;
}

bool ReadWholeFile(const std::string& path, std::vector<std::uint8_t>* bytes) {
  void* block = nullptr;
  std::uint32_t size = 0;
  if (!Kestrune::File::ReadFileToBuffer(path.c_str(), &block, &size)) return false;
  const auto* data = static_cast<const std::uint8_t*>(block);
  bytes->assign(data, data + size);
  Kestrune::Memory::Free(block, 0, __FILE__, __LINE__, "WriteCacheBackup");
  return true;
}

}  // namespace

std::string MakeWriteCacheBackupName(const char* archivePath) {
  return std::string(archivePath == nullptr ? "" : archivePath) + WriteCacheBackupSuffix;
}

std::vector<std::uint8_t> EncodeWriteCacheBackupRecord(const WriteCacheBackupRecord& record,
                                                       const std::vector<std::uint8_t>& savedBytes) {
  std::vector<std::uint8_t> bytes(WriteCacheBackupRecordSize, 0);
  std::uint8_t* p = bytes.data();
  Store32(p + 0, WriteCacheBackupMagic);
  Store32(p + 4, WriteCacheBackupVersion);
  Store64(p + 8, record.headerPosition);
  Store32(p + 16, record.headerLength);
  Store32(p + 20, record.tableLength);
  Store64(p + 24, record.tablePosition);
  Store64(p + 32, record.originalFileSize);
  Kestrune::Hash::MD5Digest(savedBytes.size(), savedBytes.data(), p + 40);
  return bytes;
}

bool ParseWriteCacheBackup(const std::vector<std::uint8_t>& backup, WriteCacheBackupRecord* record) {
  if (backup.size() < WriteCacheBackupRecordSize) return false;
  const std::uint8_t* p = backup.data();
  if (Load32(p) != WriteCacheBackupMagic || Load32(p + 4) != WriteCacheBackupVersion) return false;
  WriteCacheBackupRecord r{};
  r.headerPosition = Load64(p + 8);
  r.headerLength = Load32(p + 16);
  r.tableLength = Load32(p + 20);
  r.tablePosition = Load64(p + 24);
  r.originalFileSize = Load64(p + 32);
  std::memcpy(r.savedBytesMD5, p + 40, sizeof r.savedBytesMD5);
  if (!KnownHeaderLength(r.headerLength) || r.headerPosition % ArchiveAlignment != 0) return false;
  // 64-bit sums of values below 2^63 plus 32-bit lengths cannot wrap.
  if (r.headerPosition >= (std::uint64_t{1} << 62) || r.tablePosition >= (std::uint64_t{1} << 62)) return false;
  if (r.headerPosition + r.headerLength > r.tablePosition) return false;
  if (r.tablePosition + r.tableLength > r.originalFileSize) return false;
  if (backup.size() != WriteCacheBackupRecordSize + std::uint64_t{r.headerLength} + r.tableLength) return false;
  const std::uint8_t* saved = p + WriteCacheBackupRecordSize;
  if (Load32(saved) != ArchiveHeaderMagic) return false;
  std::uint8_t digest[16];
  Kestrune::Hash::MD5Digest(backup.size() - WriteCacheBackupRecordSize, saved, digest);
  if (!Kestrune::Hash::MD5Equal(digest, r.savedBytesMD5)) return false;
  *record = r;
  return true;
}

BackupRestore RestoreWriteCacheBackup(const HTFILE& archiveFile, const char* archivePath, bool writable) {
  std::string backupName = MakeWriteCacheBackupName(archivePath);
  if (Kestrune::File::GetType(backupName.c_str()) == Kestrune::File::FileTypeMissing) return BackupRestore::None;
  if (!writable) {
    ArchiveFailure(TFILE_ERROR_NOT_ARCHIVE, "RestoreWriteCacheBackup - unfinished write, open for writing to restore - %s",
                   archivePath);
    return BackupRestore::Refused;
  }
  std::vector<std::uint8_t> backup;
  WriteCacheBackupRecord record{};
  if (!ReadWholeFile(backupName, &backup) || !ParseWriteCacheBackup(backup, &record)) {
    ArchiveFailure(TFILE_ERROR_NOT_ARCHIVE, "RestoreWriteCacheBackup - backup does not check out - %s",
                   backupName.c_str());
    return BackupRestore::Refused;
  }
  IOUnit* unit = archiveFile.Unit();
  const std::uint8_t* header = backup.data() + WriteCacheBackupRecordSize;
  const std::uint8_t* tables = header + record.headerLength;
  bool restored = unit != nullptr &&
                  (record.tableLength == 0 || IOStack::Write(unit, record.tablePosition, tables, record.tableLength)) &&
                  IOStack::Write(unit, record.headerPosition, header, record.headerLength) &&
                  IOStack::SetSize(unit, record.originalFileSize) && IOStack::Flush(unit) &&
                  Kestrune::File::Delete(backupName.c_str());
  if (!restored) {
    ArchiveFailure(TFILE_ERROR_NOT_ARCHIVE, "RestoreWriteCacheBackup - restoring failed - %s", archivePath);
    return BackupRestore::Failed;
  }
  return BackupRestore::Restored;
}

}  // namespace System_Vardo
