/*
 * Tells by size and entry flags which archive files can be handled in one piece, and switches an
 * open file handle over to stored bytes held in a memory buffer.
 */
#include "Tools/vdatool/StoredBytes.h"

#include "Source/Packages/vardo/TFileDiskFiles.h"
#include "Source/System/Debug/ErrorRecord.h"

namespace VdaTool {

bool CanGoWhole(HTFILE* file, std::uint64_t limit) {
  // One delta or cipher flag is enough to refuse a file, however small it is.
  return TFileGetFileSize(file) <= limit && TFileGetFileCompressedSize(file) <= limit &&
         (TFileGetFileFlags(file) & (TFILE_ENTRY_DELTA_MASK | TFILE_ENTRY_CIPHER_MASK)) == 0;
}

bool UseStoredBytes(HTFILE* file, Kestrune::String::DynamicBuffer* stored) {
  HTFILE* memory = nullptr;
  const bool pointed = TFileOpenMemoryIOUnit(&memory, stored) && TFileSetRawSource(file, memory, 0, 0);
  Kestrune::Debug::IgnoreFailure(TFileCloseFile(memory), "the file holds its own reference to its source");
  return pointed;
}

}  // namespace VdaTool
