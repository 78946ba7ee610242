/*
 * Checks that a patch is a new-style one, writes it unchanged into a freshly created delta entry,
 * then loads the entry from the archive to confirm it was finished. StoreDeltaPatch runs
 * CheckDeltaPatch itself, and the header that check fills supplies the target size and MD5 the
 * entry is compared with. The file is closed on each path, so a caller must not use the handle
 * afterwards.
 */
#include "Source/Packages/vardo/Repair/DeltaWrite.h"

#include <cstring>

#include "Source/Packages/vardo/ArchiveRegistry.h"
#include "Source/Packages/vardo/IO/IOUnit.h"
#include "Source/Packages/vardo/IO/OwnerArchive.h"
#include "Source/Packages/vardo/Repair/internal/DeltaFiles.h"
#include "Source/System/Debug/ErrorRecord.h"

namespace System_Vardo {

bool CheckDeltaPatch(const std::uint8_t* patch, std::size_t size, Kestrune::Patch::NewStyleHeader* header,
                     std::string* error) {
  // The upper bound keeps patch plus metadata block within 32 bits, and makes the cast of `size`
  // below lossless.
  if (size == 0 || size > 0xFFFFFFFFu - DeltaMetadataSize) {
    *error = "a delta's patch must hold between 1 byte and 4 GiB";
    return false;
  }
  std::string text;
  if (!Kestrune::Patch::ReadNewStyleHeader(patch, static_cast<std::uint32_t>(size), header, &text)) {
    *error = "a delta needs a new-style patch with PTCH and MD5_ chunks: " + text;
    return false;
  }
  return true;
}

bool StoreDeltaPatch(HTFILE* file, const std::uint8_t* patch, std::uint32_t size, std::string* error) {
  Kestrune::Patch::NewStyleHeader header;
  IOUnit* unit = file != nullptr ? file->Unit() : nullptr;
  if (unit == nullptr || unit->ownerArchive == nullptr || (unit->entry.flags & BlockFlagDelta) == 0) {
    Kestrune::Debug::IgnoreFailure(TFileCloseFile(file), "the refusal is what is reported");
    *error = "the file to store the delta in is not a new delta entry of an archive";
    return false;
  }
  if (!CheckDeltaPatch(patch, size, &header, error)) {
    Kestrune::Debug::IgnoreFailure(TFileCloseFile(file), "the refusal is what is reported");
    return false;
  }
  // The archive outlives the file's close, so the finished entry can be checked.
  TFileArchive* archive = unit->ownerArchive;
  // Taken before the close, since `unit` must not be read after it.
  std::int32_t index = unit->blockIndex;
  AddArchiveReference(archive);
  // One write: the patch's chunks must arrive with the first one.
  // A file being written that cannot be finished leaves no entry behind.
  bool written = TFileWriteFile(file, patch, size);
  // The close stands on the left of && so that it runs even when the write failed.
  written = TFileCloseFile(file) && written;
  BlockEntry entry{};
  bool stored = LoadArchiveEntry(archive, index, &entry);
  ReleaseArchivePtr(archive);
  if (!written) {
    *error = "writing the patch failed";
    return false;
  }
  // Both flags must be set, hence the comparison with the whole mask.
  bool finished = stored && (entry.flags & (BlockFlagExists | BlockFlagDelta)) == (BlockFlagExists | BlockFlagDelta) &&
                  entry.fileSize == header.targetSize && entry.storedSize == std::uint64_t{size} + DeltaMetadataSize &&
                  std::memcmp(entry.md5, header.targetMD5, MD5Size) == 0;
  if (!finished) *error = "the delta entry was not finished";
  return finished;
}

}  // namespace System_Vardo
