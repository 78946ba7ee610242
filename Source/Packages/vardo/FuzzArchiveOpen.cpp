// Opening archives from untrusted bytes: the header search, every table reader (classic, hi-block, HET,
// BET, "(listfile)", "(attributes)") and the lookups and enumerators over what was loaded. The first byte
// picks a template archive and the open flags; the rest either is the whole file or edits the template,
// so that mutations reach the tables behind a valid header.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "Source/Packages/vardo/IO/IOUnit.h"
#include "Source/Packages/vardo/Test/TestArchiveWriter.h"
#include "Source/Packages/vardo/TFile.h"
#include "Source/System/Memory/StackedAllocator.h"
#include "Source/System/String/Buffers.h"
#include "Source/System/Debug/ErrorRecord.h"

namespace {

using System_Vardo::Testing::MakeFile;
using System_Vardo::Testing::TestArchiveOptions;

std::vector<std::uint8_t> Template(int kind) {
  TestArchiveOptions options;
  options.version = kind == 1 ? 1 : 3;
  options.compressTables = kind != 1;
  options.hetBet = kind == 3;
  options.attributes = true;
  std::vector<System_Vardo::Testing::TestFile> files = {MakeFile("a.txt", "alpha"), MakeFile("Data\\b.txt", "beta"),
                                                        MakeFile("Data\\Sub\\c.bin", std::string(300, 'c'))};
  files[0].crc32 = 0x12345678;
  return System_Vardo::Testing::BuildTestArchive(files, options);
}

void Exercise(HTARCHIVE archive) {
  for (const char* name : {"a.txt", "Data\\b.txt", "(listfile)", "(attributes)", "missing"}) {
    TFileFindFile(archive, name, 0, nullptr);
    // Whatever size an entry claims: loading and the data handlers allocate by what the archive holds.
    void* buffer = nullptr;
    std::uint32_t size = 0;
    if (TFileLoadFile(archive, name, &buffer, &size, 0)) {
      Kestrune::Memory::Free(buffer, 0, __FILE__, __LINE__, "fuzz");
    }
  }
  const std::uint8_t digest[16] = {1, 2, 3};
  TFileFindFileEx(archive, "a.txt", digest, 0, nullptr);
  for (std::uint32_t flags : {TFILE_ENUM_FILES | TFILE_ENUM_FOLDERS | TFILE_ENUM_RECURSIVE,
                              TFILE_ENUM_FILES | TFILE_ENUM_DELETE_MARKERS | TFILE_ENUM_BLOCK_ORDER}) {
    HTENUMERATOR enumerator = nullptr;
    if (!TFileOpenArchiveEnumerator(archive, nullptr, flags, &enumerator)) continue;
    char name[64];
    for (int i = 0; i < 64 && TFileEnumeratorNext(enumerator, name, sizeof name) >= TFILE_ENUM_FILE; ++i) {
    }
    Kestrune::Debug::IgnoreFailure(TFileCloseArchiveEnumerator(enumerator), "any outcome of fuzzed input is fine");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  static const std::vector<std::uint8_t> templates[4] = {{}, Template(1), Template(2), Template(3)};
  TFileDisableRepairOnDemand(1);
  const std::uint8_t mode = data[0];
  std::vector<std::uint8_t> file;
  if ((mode & 3) == 0) {
    file.assign(data + 1, data + size);
  } else {
    file = templates[mode & 3];
    // Each three bytes: a 16-bit offset and a value XORed in there.
    for (std::size_t i = 1; i + 3 <= size; i += 3) {
      std::size_t offset = (data[i] | data[i + 1] << 8) % file.size();
      file[offset] ^= data[i + 2];
    }
  }
  std::uint32_t openFlags = 0;
  if (mode & 0x04) openFlags |= TFILE_OPEN_USE_HET_BET;
  if (mode & 0x08) openFlags |= TFILE_OPEN_LAST_HEADER;
  if (mode & 0x10)
    openFlags |= TFILE_OPEN_KEEP_MD5 | TFILE_OPEN_KEEP_CRC32 | TFILE_OPEN_KEEP_FILETIME | TFILE_OPEN_MARKER_COLUMN |
                 TFILE_OPEN_KEEP_DELTA_FLAGS;
  if (mode & 0x20) openFlags |= TFILE_OPEN_LOAD_TABLES;
  if (mode & 0x40) openFlags |= TFILE_OPEN_NO_SEARCH;

  Kestrune::String::DynamicBuffer buffer;
  if (!buffer.SetCapacity(file.size())) return 0;
  if (!file.empty()) std::memcpy(buffer.Data(), file.data(), file.size());
  HTFILE* unit = nullptr;
  if (!TFileOpenMemoryIOUnit(&unit, &buffer)) return 0;
  HTARCHIVE archive = nullptr;
  if (TFileOpenArchiveOnIOUnit(*unit, "/nonexistent-fuzz-folder/fuzz.vda", 0, openFlags, &archive)) {
    Exercise(archive);
    HTARCHIVE view = nullptr;
    if (TFileOpenArchiveView(archive, "Data", 1, &view)) {
      Exercise(view);
      Kestrune::Debug::IgnoreFailure(TFileCloseArchive(view), "any outcome of fuzzed input is fine");
    }
    Kestrune::Debug::IgnoreFailure(TFileCloseArchive(archive), "any outcome of fuzzed input is fine");
  }
  Kestrune::Debug::IgnoreFailure(TFileCloseFile(unit), "any outcome of fuzzed input is fine");
  return 0;
}
