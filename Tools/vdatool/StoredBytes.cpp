#include "Tools/vdatool/StoredBytes.h"

#include "Source/Packages/vardo/TFileDiskFiles.h"
#include "Source/System/Debug/ErrorRecord.h"

namespace VdaTool {

bool CanGoWhole(HTFILE* file, std::uint64_t limit) {
  return TFileGetFileSize(file) <= limit && TFileGetFileCompressedSize(file) <= limit &&
         (TFileGetFileFlags(file) & (TFILE_ENTRY_DELTA_MASK | TFILE_ENTRY_CIPHER_MASK)) == 0;
}

bool ReadStoredBytes(HTARCHIVE archive, const std::string& name, std::uint64_t limit,
                     Kestrune::String::DynamicBuffer* stored) {
  HTFILE* raw = nullptr;
  bool read = TFileOpenFile(archive, name.c_str(), TFILE_FILE_RAW, &raw) != 0;
  const std::uint64_t storedSize = read ? TFileGetFileCompressedSize(raw) : 0;
  // Grown empty: the bytes it held are not worth copying.
  read = read && storedSize <= limit &&
         (stored->Capacity() >= storedSize ||
          (stored->SetCapacity(0), stored->SetCapacity(static_cast<std::size_t>(storedSize))));
  std::uint32_t got = 0;
  read =
      read && (storedSize == 0 ||
               (TFileReadFile(raw, stored->Data(), static_cast<std::uint32_t>(storedSize), &got) && got == storedSize));
  Kestrune::Debug::IgnoreFailure(TFileCloseFile(raw), "the file holds its own reference to its source");
  return read;
}

bool UseStoredBytes(HTFILE* file, Kestrune::String::DynamicBuffer* stored) {
  HTFILE* memory = nullptr;
  const bool pointed = TFileOpenMemoryIOUnit(&memory, stored) && TFileSetRawSource(file, memory, 0, 0);
  Kestrune::Debug::IgnoreFailure(TFileCloseFile(memory), "the file holds its own reference to its source");
  return pointed;
}

}  // namespace VdaTool
