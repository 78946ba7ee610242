/*
 * Connects the signature checks to open archives: it supplies the host file's unit, the archive's
 * byte range, a byte source over that unit and the block entry of the signature file. A per-thread
 * observer sees the size of each successful read and can stop a check, which then looks like a
 * failed read. It must be set on the thread that does the reading.
 */
#include "Source/Packages/vardo/Auth/internal/SignedArchive.h"

#include "Source/Packages/vardo/ArchiveFormat.h"
#include "Source/Packages/vardo/ArchiveRegistry.h"
#include "Source/Packages/vardo/IO/IOUnit.h"
#include "Source/Packages/vardo/IO/OwnerArchive.h"
#include "Source/System/Debug/ErrorRecord.h"

namespace System_Vardo {

IOUnit* SignedHostUnit(const TFileArchive* archive) {
  return archive->parent != nullptr ? nullptr : ArchiveHostUnit(archive);
}

ArchiveExtent SignedExtent(const TFileArchive* archive) { return {archive->archiveStart, archive->archiveEnd}; }

namespace {

thread_local TFileCheckObserver checkObserver = nullptr;
thread_local void* checkObserverContext = nullptr;

}  // namespace

bool HostUnitSource::ReadAt(std::uint64_t offset, void* buffer, std::uint32_t count, std::uint32_t* delivered) {
  if (!IOStack::Read(unit_, offset, buffer, count, delivered)) return false;
  return checkObserver == nullptr || checkObserver(checkObserverContext, *delivered);
}

// An absent file gives TFILE_AUTH_NOT_SIGNED; another open error, or a unit that is missing or
// owned by a different archive, gives TFILE_AUTH_NOT_CHECKED. *failure has meaning only when the
// result is false.
bool FindSignatureFile(HTARCHIVE handle, const TFileArchive* archive, SignatureFileEntry* entry,
                       TFileAuthenticationOutcome* failure) {
  HTFILE* file = nullptr;
  if (TFileOpenFile(handle, SignatureName, TFILE_FIND_CLOSED_ARCHIVES, &file) == 0) {
    *failure = TFileGetLastError() == TFILE_ERROR_FILE_NOT_FOUND ? TFILE_AUTH_NOT_SIGNED : TFILE_AUTH_NOT_CHECKED;
    return false;
  }
  const IOUnit* unit = file->Unit();
  bool found = unit != nullptr && unit->ownerArchive == archive;
  if (found) *entry = {unit->entry.offset, unit->entry.fileSize, unit->entry.storedSize, unit->entry.flags};
  Kestrune::Debug::IgnoreFailure(TFileCloseFile(file), "the file was only read");
  *failure = TFILE_AUTH_NOT_CHECKED;
  return found;
}

}  // namespace System_Vardo

void TFileSetCheckObserver(TFileCheckObserver observer, void* context) {
  System_Vardo::checkObserver = observer;
  System_Vardo::checkObserverContext = context;
}
