// Opening an archive beside an untrusted ".writeCacheBackup": the record check, the streamed MD5 and range
// walk, and the restore must refuse or apply it without reading or writing outside what it names. The
// first byte picks whether the archive's magic is zeroed (the backup applies) and whether the rest is the
// whole backup or edits a valid one (offset and value pairs), so that mutations get past the checks.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Source/Packages/vardo/Test/TestArchiveWriter.h"
#include "Source/Packages/vardo/TFile.h"
#include "Source/Packages/vardo/internal/WriteCacheBackup.h"
#include "Source/System/Hash/MD5.h"
#include "Source/System/Debug/ErrorRecord.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

const Bytes& Archive() {
  static const Bytes archive =
      System_Vardo::Testing::BuildTestArchive({System_Vardo::Testing::MakeFile("a.txt", "alpha"),
                                               System_Vardo::Testing::MakeFile("b.txt", std::string(900, 'b'))},
                                              {});
  return archive;
}

// A backup as the writer makes it: the 44-byte header and everything from the hash table on.
Bytes ValidBackup() {
  const Bytes& archive = Archive();
  const std::uint64_t from = System_Vardo::Load32(archive.data() + 16);
  System_Vardo::WriteCacheBackupRecord record{0, 44, archive.size(), {{from, archive.size() - from}}};
  Bytes saved(archive.begin(), archive.begin() + 44);
  std::uint8_t head[16];
  System_Vardo::Store64(head, from);
  System_Vardo::Store64(head + 8, archive.size() - from);
  saved.insert(saved.end(), head, head + 16);
  saved.insert(saved.end(), archive.begin() + static_cast<std::ptrdiff_t>(from), archive.end());
  std::uint8_t md5[16];
  Kestrune::Hash::MD5Digest(saved.size(), saved.data(), md5);
  Bytes backup = System_Vardo::EncodeWriteCacheBackupRecord(record, saved.size(), md5);
  backup.insert(backup.end(), saved.begin(), saved.end());
  return backup;
}

void WriteFile(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A private folder per run, so parallel runs never share the archive.
const std::string& Folder() {
  static const std::string folder = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "fuzz-write-cache-backup-XXXXXX").string();
    return std::string(mkdtemp(pattern.data()));
  }();
  return folder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t mode = data[0];
  Bytes backup;
  if (mode & 1) {
    backup.assign(data + 1, data + size);
  } else {
    backup = ValidBackup();
    for (std::size_t i = 1; i + 2 < size; i += 3) {
      std::size_t at = (std::size_t{data[i]} << 8 | data[i + 1]) % (backup.size() + 1);
      if (at == backup.size())
        backup.push_back(data[i + 2]);
      else
        backup[at] ^= data[i + 2];
    }
  }
  Bytes archive = Archive();
  if (mode & 2) std::memset(archive.data(), 0, 4);
  const std::string path = Folder() + "/archive.vda";
  WriteFile(path, archive);
  WriteFile(path + System_Vardo::WriteCacheBackupSuffix, backup);
  System_Vardo::WriteCacheBackupRecord record{};
  System_Vardo::ParseWriteCacheBackup(backup, &record);
  HTARCHIVE opened = nullptr;
  if (TFileOpenArchive(path.c_str(), 0, (mode & 4) ? std::uint32_t{TFILE_OPEN_WRITABLE} : 0u, &opened)) {
    TFileFindFile(opened, "b.txt", 0, nullptr);
    Kestrune::Debug::IgnoreFailure(TFileCloseArchive(opened), "any outcome of fuzzed input is fine");
  }
  std::filesystem::remove(path + System_Vardo::WriteCacheBackupSuffix);
  return 0;
}
