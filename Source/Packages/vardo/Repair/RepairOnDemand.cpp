/*
 * Mends damaged archive data by marking its byte range as missing in the streamed backing file and
 * reading it again, so that the storage delivers fresh bytes. The on-demand handler does this for
 * sector tables, MD5 chunks, headers and tables while a read or an open is under way, and
 * RepairFailedRead does it for a whole file once a read has failed. A file in a writable archive
 * without such storage is deleted there and taken from a later archive instead.
 * CreateFileErrorHandler picks the handler for each file, and the two TFileMark functions only
 * mark what failed a check.
 */
#include "Source/Packages/vardo/Repair/internal/RepairOnDemand.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "Source/Packages/storage/StreamingStorage.h"
#include "Source/Packages/vardo/ArchiveFormat.h"
#include "Source/Packages/vardo/ArchiveRegistry.h"
#include "Source/Packages/vardo/IO/IOHandler.h"
#include "Source/Packages/vardo/IO/IOUnit.h"
#include "Source/Packages/vardo/IO/OwnerArchive.h"
#include "Source/System/Debug/ErrorRecord.h"
#include "Source/System/Hash/MD5.h"
#include "Source/System/Log/Log.h"

using Kestrune::Log::RepairLogPrintf;

namespace System_Vardo {

using Kestrune::Debug::FacilityArchive;
using Kestrune::Debug::Fail;
namespace {

// Bounds the reads that follow one marking: the range is marked once, then read up to three times.
// HandleMD5BlockError does not use it and reads once.
constexpr int RereadAttempts = 3;
constexpr const char ReadOnlyLine[] = "Could not repair because the storage file is readonly.\n";

// The log and error formats take %lld and %d, so unsigned values are converted for them. The
// results go into message text only, never into offset arithmetic.
long long Signed(std::uint64_t value) { return static_cast<long long>(value); }
int Signed(std::uint32_t value) { return static_cast<int>(value); }

// A null unit gives a null handle, which spares the callers a check of their own before they ask
// about the storage.
Kestrune::File::FileHandle BackingFileOf(const IOUnit* unit) { return unit != nullptr ? unit->backingFile : nullptr; }

// The archive file's unit of a stored file, or null.
IOUnit* HostUnitOf(const IOUnit* unit) {
  // Null also for a file that lies in no archive, so callers use the result as the test for
  // membership.
  return unit != nullptr && unit->ownerArchive != nullptr ? ArchiveHostUnit(unit->ownerArchive) : nullptr;
}

// The source unit a file's data handler reads its stored bytes from.
IOUnit* HandlerSourceOf(const IOUnit* unit) {
  // Positions in this source count from the handler's BaseOffset, not from the start of the file's
  // stored data.
  return unit != nullptr && unit->dataHandler != nullptr ? unit->dataHandler->Source() : nullptr;
}

// The handler methods ask this before they mark anything: without writable storage behind the
// unit, nothing could be fetched again.
bool IsWritableStreamed(const IOUnit* unit) { return Kestrune::Streaming::IsWritableStorageFile(BackingFileOf(unit)); }

bool IsOpenedWritable(const TFileArchive* archive) {
  return archive != nullptr && (archive->openFlags & TFILE_OPEN_WRITABLE) != 0;
}

// An all-zero digest is taken as no digest at all. The same file could then not be told from
// another version of it, so purging and reopening both refuse.
bool IsAllZero(const std::uint8_t* md5) {
  return std::all_of(md5, md5 + MD5Size, [](std::uint8_t byte) { return byte == 0; });
}

// Writes two upper case digits for each byte, high half first: 0xA5 becomes "A5". The array
// reference makes the compiler insist on room for 32 digits and the closing zero.
void HexText(const std::uint8_t* digest, char (&text)[2 * MD5Size + 1]) {
  static const char digits[] = "0123456789ABCDEF";
  for (std::size_t i = 0; i < MD5Size; ++i) {
    text[2 * i] = digits[digest[i] >> 4];
    text[2 * i + 1] = digits[digest[i] & 15];
  }
  text[2 * MD5Size] = 0;
}

// Bytes of MD5 digests behind `dataSize` bytes of stored data.
std::uint64_t DigestBytes(std::uint64_t dataSize, std::uint32_t chunkSize) {
  // For 10000 bytes in chunks of 4096 there are three chunks, the last of 1808 bytes, so three
  // digests of 16 bytes follow the data and the result is 48.
  return StoredSizeWithMD5Chunks(dataSize, chunkSize) - dataSize;
}

// Matches ".wav" in any mix of cases. Setting bit 0x20 turns 'W' (0x57) into 'w' (0x77), and no
// other character than these two gives 0x77.
bool EndsWithWav(const char* name) {
  std::size_t length = std::strlen(name);
  // Keeps the tail pointer below from stepping in front of the name.
  if (length < 4) return false;
  const char* tail = name + length - 4;
  return tail[0] == '.' && (tail[1] | 0x20) == 'w' && (tail[2] | 0x20) == 'a' && (tail[3] | 0x20) == 'v';
}

// Deletes `name` from the writable archive `archive`, but only when an archive after it holds the same
// file (`md5`): a purge must never lose the last copy of a file. True when it was deleted.
bool PurgeCachedFile(TFileArchive* archive, const char* name, const std::uint8_t* md5) {
  if (!IsOpenedWritable(archive) || IsAllZero(md5)) return false;
  HTARCHIVE handle = ArchiveHandle(archive);
  // The search begins behind `archive`, so the copy about to be deleted cannot be counted as the
  // other one. It has to come before the delete, which cannot be taken back.
  if (TFileFindFileEx(handle, name, md5, TFILE_FIND_FOLLOWING_ARCHIVES, nullptr) != TFILE_LOOKUP_IN_ARCHIVE) {
    return Fail(TFILE_ERROR_FILE_INVALID, FacilityArchive, "%s - no other archive holds %s", "PurgeCachedFile", name);
  }
  return TFileDeleteFile(handle, name, 0) == 1;
}

// Opens the same file (`md5`, never any other version) in the archives after `archive`.
bool ReopenFromArchivesAfter(TFileArchive* archive, const char* name, const std::uint8_t* md5, HTFILE** file) {
  *file = nullptr;
  // Without a digest the open is not tried, and *file stays null.
  return !IsAllZero(md5) &&
         TFileOpenFileEx(ArchiveHandle(archive), name, md5, TFILE_FIND_FOLLOWING_ARCHIVES, file) != 0;
}

}  // namespace

// Marks a range of the archive file itself, with `offset` counted from the start of that file.
// Although the log says repaired, the bytes are only marked here: HandleLoadAndVerify and
// HandleVDAHeaderV3Error read and verify them afterwards.
bool RepairChunk(IOUnit* archiveUnit, std::uint64_t offset, std::uint32_t length) {
  RepairLogPrintf("Detected bad section: offset = %lld, length = %d\n", Signed(offset), Signed(length));
  if (Kestrune::Streaming::MarkRangeMissing(BackingFileOf(archiveUnit), offset, length)) {
    RepairLogPrintf("Repaired bad section: offset = %lld, length = %d\n", Signed(offset), Signed(length));
    return true;
  }
  RepairLogPrintf("Failed to repair bad section: offset = %lld, length = %d\n", Signed(offset), Signed(length));
  return Fail(TFILE_ERROR_FILE_INVALID, FacilityArchive,
              "%s - Failed to repair bad section: offset = %lld, length = %d", "RepairChunk", Signed(offset),
              Signed(length));
}

// Marks a range of a file's stored data, with `offset` counted from where that data starts. The
// handler's base turns it into a position in the source: with a base of 208, offset 4096 is marked
// at 4304. Data and digests both go through here, as they lie in the same source.
bool MarkOffsetRemote(IOUnit* unit, std::uint64_t offset, std::uint32_t length) {
  IOUnit* source = HandlerSourceOf(unit);
  std::uint64_t position =
      unit != nullptr && unit->dataHandler != nullptr ? unit->dataHandler->BaseOffset() + offset : offset;
  if (Kestrune::Streaming::MarkRangeMissing(BackingFileOf(source), position, length)) {
    RepairLogPrintf("Succeeded to mark data (offset = %lld, length = %d) remote \n", Signed(position), Signed(length));
    return true;
  }
  RepairLogPrintf("Failed to mark data (offset = %lld, length = %d) remote \n", Signed(position), Signed(length));
  return Fail(TFILE_ERROR_FILE_INVALID, FacilityArchive,
              "%s -  Failed to mark data (offset = %lld, length = %d) remote", "MarkOffsetRemote", Signed(position),
              Signed(length));
}

// Marks a section of a file's stored bytes and reads it into `buffer` again. `unit` must not be
// null, as its name and entry are used at once, while a missing archive host is allowed for.
// `offset` counts from the start of the stored data. True means that a read succeeded, not that
// the bytes were verified.
bool RepairFile(std::uint32_t length, IOUnit* unit, void* buffer, std::uint64_t offset) {
  RepairLogPrintf("Detected corruption of %s in section: offset = %lld, length = %d\n",
                  unit->name != nullptr ? unit->name : "", Signed(offset), Signed(length));
  IOUnit* host = HostUnitOf(unit);
  const BlockEntry& entry = unit->entry;
  // An entry with a stored size of 0 falls back on its file size.
  std::uint64_t dataSize = entry.storedSize != 0 ? entry.storedSize : entry.fileSize;
  std::uint64_t digests = host != nullptr ? DigestBytes(dataSize, ArchiveMD5ChunkSize(unit->ownerArchive)) : 0;
  Kestrune::File::FileHandle backing = BackingFileOf(host);
  // The digests behind the data are marked together with the section, so that fresh bytes are not
  // later compared with old digests. They are marked only after the section was, and a failure of
  // either counts as a failure of both.
  bool marked = Kestrune::Streaming::MarkRangeMissing(backing, entry.offset + offset, length) &&
                (digests == 0 || Kestrune::Streaming::MarkRangeMissing(backing, entry.offset + dataSize, digests));
  if (!marked) {
    // The section holds stored bytes (a sector table): a copy of the file from another archive cannot
    // give them back, so there is nothing to fall back on here.
    RepairLogPrintf("Failed to make remote the section: offset = %lld, length = %d\n", Signed(offset), Signed(length));
    return Fail(TFILE_ERROR_FILE_INVALID, FacilityArchive,
                "%s - Failed to make remote the section: offset = %lld, length = %d", "RepairFile", Signed(offset),
                Signed(length));
  }
  RepairLogPrintf("Successfully made remote the section: offset = %lld, length = %d\n", Signed(offset), Signed(length));
  IOUnit* source = HandlerSourceOf(unit);
  std::uint64_t base = unit->dataHandler != nullptr ? unit->dataHandler->BaseOffset() : entry.offset;
  for (int attempt = 0; attempt < RereadAttempts; ++attempt) {
    // Reads from the source below the data handler, because the section is wanted as stored and
    // not as decoded file contents.
    if (IOStack::Read(source, base + offset, buffer, length)) {
      RepairLogPrintf("Successfully re-read the bad section: offset = %lld, length = %d\n", Signed(offset),
                      Signed(length));
      return true;
    }
    // Only records the error here; the result is dropped and the loop goes on to the next attempt.
    Fail(TFILE_ERROR_FILE_INVALID, FacilityArchive,
         "%s - Failed to re-read the bad section: offset = %lld, length = %d", "RepairFile", Signed(offset),
         Signed(length));
    RepairLogPrintf("Failed to re-read the bad section: offset = %lld, length = %d\n", Signed(offset), Signed(length));
  }
  return false;
}

// Prepares a file whose read failed for another try, without reading anything itself. True means
// the caller may read again. In the purge case `file` then holds a different unit, so a unit
// pointer taken earlier must be fetched anew.
bool RepairFailedRead(HTFILE* file) {
  IOUnit* unit = file != nullptr ? file->Unit() : nullptr;
  if (unit == nullptr || IsRepairDisabled()) return false;
  const char* name = file->GetName();
  // A file outside an archive is its own host.
  IOUnit* host = unit->ownerArchive != nullptr ? HostUnitOf(unit) : unit;
  Kestrune::File::FileHandle backing = BackingFileOf(host);
  // This branch returns whatever the marking gave, so a file with storage behind it is not purged
  // even when the marking fails.
  if (backing != nullptr && backing->storageFile != nullptr) {
    const BlockEntry& entry = unit->entry;
    // In an archive the range runs from the entry's offset over the stored data and its digests. A
    // file on its own is marked whole, from 0 to its size.
    std::uint64_t offset = unit->ownerArchive != nullptr ? entry.offset : 0;
    std::uint64_t size = unit->ownerArchive != nullptr
                             ? StoredSizeWithMD5Chunks(entry.storedSize, ArchiveMD5ChunkSize(unit->ownerArchive))
                             : entry.fileSize;
    bool marked = Kestrune::Streaming::MarkRangeMissing(backing, offset, size);
    RepairLogPrintf("Repair of %s: %s, %lld, %lld\n", name, marked ? "success" : "failed", Signed(offset),
                    Signed(size));
    return marked;
  }
  TFileArchive* owner = unit->ownerArchive;
  // The copy is deleted from this archive, while the reopening below searches the archives behind
  // the owner.
  TFileArchive* lookup = unit->lookupArchive != nullptr ? unit->lookupArchive : owner;
  if (!IsOpenedWritable(lookup)) return false;
  std::uint8_t md5[MD5Size];
  // A copy, so that the purge and the reopening work with the same digest whatever the delete does
  // to the entry.
  std::memcpy(md5, unit->entry.md5, MD5Size);
  bool purged = PurgeCachedFile(lookup, name, md5);
  RepairLogPrintf("Cache Purge of %s: %s\n", name, purged ? "success" : "failed");
  if (!purged) return false;
  HTFILE* reloaded = nullptr;
  // If this fails, the purged copy stays deleted and `file` keeps its old unit.
  if (!ReopenFromArchivesAfter(owner, name, md5, &reloaded)) return false;
  *file = *reloaded;  // the handle takes the new unit; the old one is released
  // Closes the temporary handle only; `file` has taken its unit over and stays open.
  Kestrune::Debug::IgnoreFailure(TFileCloseFile(reloaded), "the file was only read");
  return true;
}

}  // namespace System_Vardo

namespace Kestrune::Vardo {

using namespace System_Vardo;

bool VdaRepairOnDemandErrorHandler::HandleSectorTableError(IOUnit* unit, void* table, std::uint64_t offset,
                                                           std::uint32_t length) {
  RepairLogPrintf("Detected VDA sector table error: offset = %lld, length = %d\n", Signed(offset), Signed(length));
  // Tested before the storage, so a file that is in no archive is not reported as lying in
  // read-only storage.
  if (HostUnitOf(unit) == nullptr) return false;
  if (!IsWritableStreamed(HostUnitOf(unit))) {
    RepairLogPrintf(ReadOnlyLine);
    return false;
  }
  // RepairFile takes the length first and the offset last, unlike this method.
  return RepairFile(length, unit, table, offset);
}

// Fetches one chunk and its digest again after the two did not match. Either of them may be the
// damaged one, so both are marked and read. `data` and `storedDigest` are refilled but not
// compared here: true says that both were read again, not that they now agree.
bool VdaRepairOnDemandErrorHandler::HandleMD5BlockError(IOUnit* unit, void* data, std::uint64_t dataSize,
                                                        std::uint32_t chunkIndex, std::uint32_t chunkSize,
                                                        std::uint32_t length, std::uint8_t* storedDigest) {
  constexpr const char* Where = "Kestrune::Vardo::VdaRepairOnDemandErrorHandler::HandleMD5BlockError";
  RepairLogPrintf("Detected corruption for MD5 block #%d, amount = %d\n", Signed(chunkIndex), Signed(length));
  if (unit->ownerArchive != nullptr && unit->name != nullptr) {
    RepairLogPrintf("Corruption in archive = %s, file = %s\n", unit->ownerArchive->path.c_str(), unit->name);
  }
  // Gives up before anything is marked, so the local bytes stay as they were.
  if (!IsWritableStreamed(HandlerSourceOf(unit))) return false;
  // Widened before the multiplication, so that chunks beyond 4 GiB do not wrap. Chunk 2 of 4096
  // bytes starts at 8192. The amount to read is `length` and not `chunkSize`, because the last
  // chunk may be shorter.
  std::uint64_t chunkOffset = std::uint64_t{chunkIndex} * chunkSize;
  if (!MarkOffsetRemote(unit, chunkOffset, length)) {
    RepairLogPrintf("MarkOffsetRemote failed to mark the data as remote (block #%d, amount = %d)\n", Signed(chunkIndex),
                    Signed(length));
    return Fail(TFILE_ERROR_FILE_INVALID, FacilityArchive, "%s - MarkOffsetRemote error (block #%d, amount = %d)",
                Where, Signed(chunkIndex), Signed(length));
  }
  std::uint32_t count = length;
  // `count` goes in as the wanted amount and comes back as the delivered one; a short read is a
  // failure.
  if (!unit->readData(unit->dataHandler, data, chunkOffset, &count) || count != length) {
    RepairLogPrintf("Failed to re-read data (offset = %lld, length = %u)\n", Signed(chunkOffset), length);
    return Fail(TFILE_ERROR_FILE_INVALID, FacilityArchive, "%s - Failed to re-read data (offset = %lld, length = %u)",
                Where, Signed(chunkOffset), length);
  }
  RepairLogPrintf("Succeeded to re-read data (offset = %lld, length = %u)\n", Signed(chunkOffset), length);
  // Digests lie behind all the data, one for each chunk in order: with 10000 bytes of data, the
  // digest of chunk 2 is at 10000 + 2 * 16 = 10032.
  std::uint64_t digestOffset = dataSize + std::uint64_t{MD5Size} * chunkIndex;
  if (!MarkOffsetRemote(unit, digestOffset, MD5Size)) {
    RepairLogPrintf("MarkOffsetRemote failed to mark the MD5 as remote (block #%d, amount = %d)\n", Signed(chunkIndex),
                    Signed(length));
    return Fail(TFILE_ERROR_FILE_INVALID, FacilityArchive,
                "%s - Failed to mark the MD5 as remote (block #%d, amount = %d)", Where, Signed(chunkIndex),
                Signed(length));
  }
  // Set again, because the read above used the same variable for its result.
  count = MD5Size;
  if (!unit->readData(unit->dataHandler, storedDigest, digestOffset, &count) || count != MD5Size) {
    RepairLogPrintf("Failed to re-read MD5 (offset = %lld, length = %ud)\n", Signed(digestOffset),
                    static_cast<std::uint32_t>(MD5Size));
    return Fail(TFILE_ERROR_FILE_INVALID, FacilityArchive, "%s - Failed to re-read data (offset = %lld, length = %u)",
                Where, Signed(digestOffset), static_cast<std::uint32_t>(MD5Size));
  }
  RepairLogPrintf("Succeeded to re-read MD5 (offset = %lld, length = %u)\n", Signed(digestOffset),
                  static_cast<std::uint32_t>(MD5Size));
  return true;
}

// Replaces a damaged file of a writable archive: deletes it there, then reads the wanted range
// from the same file in a later archive. Unlike RepairFailedRead it switches no handle over; only
// `buffer` receives the good bytes.
bool VdaRepairOnDemandErrorHandler::RepairCacheFile(IOUnit* unit, void* buffer, std::uint64_t offset,
                                                    std::uint32_t count) {
  const char* name = unit->name != nullptr ? unit->name : "";
  TFileArchive* owner = unit->ownerArchive;
  std::uint8_t md5[MD5Size];
  std::memcpy(md5, unit->entry.md5, MD5Size);
  if (EndsWithWav(name)) {
    // The installer converts its WAV files again from their sources, so a damaged one only goes away.
    bool deleted = IsOpenedWritable(owner) && TFileDeleteFile(ArchiveHandle(owner), name, 0) == 1;
    // False even though the delete worked, because `buffer` was not filled and the read cannot
    // succeed.
    if (deleted) {
      RepairLogPrintf("Deleted and skipped reloading cached WAV file %s\n", name);
      return false;
    }
    return Fail(TFILE_ERROR_FILE_INVALID, FacilityArchive, "%s -  Failed to delete %s", "RepairCacheFile", name);
  }
  // Refuses when no later archive holds the file, which leaves the damaged copy in place.
  if (!PurgeCachedFile(owner, name, md5)) {
    RepairLogPrintf("Failed to delete %s\n", name);
    return Fail(TFILE_ERROR_FILE_INVALID, FacilityArchive, "%s -  Error in deleting %s", "RepairCacheFile", name);
  }
  RepairLogPrintf("Successfully deleted %s\n", name);
  HTFILE* reloaded = nullptr;
  std::uint32_t delivered = 0;
  // Exactly `count` bytes must arrive, so a range that runs past the end of the file counts as a
  // failed reload.
  bool read = ReopenFromArchivesAfter(owner, name, md5, &reloaded) &&
              IOStack::Read(reloaded->Unit(), offset, buffer, count, &delivered) && delivered == count;
  Kestrune::Debug::IgnoreFailure(TFileCloseFile(reloaded), "the file was only read");
  if (read) {
    RepairLogPrintf("Successfully reloaded %s\n", name);
    return true;
  }
  RepairLogPrintf("Failed to reload %s\n", name);
  return Fail(TFILE_ERROR_FILE_INVALID, FacilityArchive, "%s -  Failed to reload %s ", "RepairCacheFile", name);
}

// Repairs a hash or block table, which must match the digest the caller expects. The range is
// marked once, then read and verified up to three times. After a failure `buffer` may hold bytes
// that did not verify, so it must not be used.
bool VdaRepairOnDemandErrorHandler::HandleLoadAndVerify(std::uint32_t length, IOUnit* archiveUnit, void* buffer,
                                                        std::uint64_t offset, const std::uint8_t* expectedMD5) {
  RepairLogPrintf("Detected Vardo B/H table error: offset = %lld, length = %d\n", Signed(offset), Signed(length));
  if (!IsWritableStreamed(archiveUnit)) {
    RepairLogPrintf(ReadOnlyLine);
    return false;
  }
  if (!RepairChunk(archiveUnit, offset, length)) return false;
  for (int attempt = 0; attempt < RereadAttempts; ++attempt) {
    if (IOStack::Read(archiveUnit, offset, buffer, length)) {
      std::uint8_t actual[MD5Size];
      // The digest covers the `length` bytes as they were read, before any decoding.
      Kestrune::Hash::MD5Digest(length, buffer, actual);
      if (Kestrune::Hash::MD5Equal(actual, expectedMD5)) {
        RepairLogPrintf("Successfully re-read and verify the bad section: offset = %lld, length = %d\n", Signed(offset),
                        Signed(length));
        return true;
      }
      // Both digests go into the error record, so a table that stays wrong can be told from one
      // that could not be read.
      char expectedText[2 * MD5Size + 1], actualText[2 * MD5Size + 1];
      HexText(expectedMD5, expectedText);
      HexText(actual, actualText);
      Fail(TFILE_ERROR_FILE_INVALID, FacilityArchive, "%s - fail md5 verification %s %s",
           "Kestrune::Vardo::VdaRepairOnDemandErrorHandler::HandleLoadAndVerify", expectedText, actualText);
    }
    RepairLogPrintf("Failed to re-read and verify the bad section: offset = %lld, length = %d\n", Signed(offset),
                    Signed(length));
  }
  return false;
}

// Repairs an archive header, which carries its own digest, so no expected one is passed in. The
// image must be intact and also describe a header this large before it is accepted.
bool VdaRepairOnDemandErrorHandler::HandleVDAHeaderV3Error(std::uint32_t length, IOUnit* archiveUnit, void* header,
                                                           std::uint64_t offset) {
  RepairLogPrintf("Detected Vardo v3 header error: offset = %lld, length = %d\n", Signed(offset), Signed(length));
  // Checked first, because `header` is viewed below as a whole header image and must have room for
  // one.
  if (length < ArchiveHeaderImageSize) return false;
  if (!IsWritableStreamed(archiveUnit)) {
    RepairLogPrintf(ReadOnlyLine);
    return false;
  }
  if (!RepairChunk(archiveUnit, offset, length)) return false;
  // Another view of the caller's buffer, not a copy: each read below refreshes what the digest
  // check and the parser see.
  auto& image = *static_cast<std::uint8_t(*)[ArchiveHeaderImageSize]>(header);
  for (int attempt = 0; attempt < RereadAttempts; ++attempt) {
    if (IOStack::Read(archiveUnit, offset, header, length) && HeaderMD5Matches(image)) {
      ArchiveHeader parsed = ParseArchiveHeader(image);
      // A matching digest is not enough. An older or shorter header uses up an attempt, and this
      // path writes no failure line.
      if (parsed.version < 2 || parsed.headerSize < ArchiveHeaderImageSize) continue;
      RepairLogPrintf("Successfully re-read and verify the bad vda header: offset = %lld, length = %d\n",
                      Signed(offset), Signed(length));
      return true;
    }
    Fail(TFILE_ERROR_FILE_INVALID, FacilityArchive,
         "%s - Failed to re-read and verify the bad vda header: offset = %lld, length = %d",
         "Kestrune::Vardo::VdaRepairOnDemandErrorHandler::HandleVDAHeaderV3Error", Signed(offset), Signed(length));
    RepairLogPrintf("Failed to re-read and verify the bad vda header: offset = %lld, length = %d\n", Signed(offset),
                    Signed(length));
  }
  return false;
}

// The argument is a sector's index. Returning true lets the read go on past the bad sector, so one
// read can collect several of them, in the order they are reported.
bool VdaStandaloneRepairErrorHandler::ReportBadFile(std::uint32_t sectorIndex) {
  badSectors_.push_back(sectorIndex);
  return true;
}

// Replaces the caller's list with a copy. The record is not cleared, so a second call gives the
// same sectors again.
bool VdaStandaloneRepairErrorHandler::GetBadFiles(std::vector<std::uint32_t>* badSectors) {
  *badSectors = badSectors_;
  return true;
}

// Builds the handler inside `storage`, which must be aligned and hold ErrorHandlerStorageBytes.
// The object is therefore ended by a destructor call, never by delete. The choice is made once:
// switching repair off later does not change the handler of a file that has one.
VdaErrorHandler* CreateFileErrorHandler(IOUnit* unit, std::uint32_t openFlags, void* storage) {
  // A handler that outgrows the storage stops the build here. The base class needs no check, as it
  // cannot be larger than the classes derived from it.
  static_assert(sizeof(VdaStandaloneRepairErrorHandler) <= IOUnit::ErrorHandlerStorageBytes);
  static_assert(sizeof(VdaRepairOnDemandErrorHandler) <= IOUnit::ErrorHandlerStorageBytes);
  // Comes first, so the flag wins even when repair is disabled or the archive has MD5 chunks.
  if ((openFlags & TFILE_FILE_STANDALONE_REPAIR) != 0) return new (storage) VdaStandaloneRepairErrorHandler;
  // Without MD5 chunks, or outside an archive, a file gets the plain handler.
  if (unit->ownerArchive != nullptr && ArchiveMD5ChunkSize(unit->ownerArchive) >= 1 && !IsRepairDisabled()) {
    return new (storage) VdaRepairOnDemandErrorHandler;
  }
  return new (storage) VdaErrorHandler;
}

// Unlike the function above, this one allocates on the heap. The caller owns the result and must
// allow for null when memory runs out.
VdaErrorHandler* CreateVerificationErrorHandler() {
  if (IsRepairDisabled()) return new (std::nothrow) VdaErrorHandler;
  return new (std::nothrow) VdaRepairOnDemandErrorHandler;
}

}  // namespace Kestrune::Vardo

using namespace System_Vardo;

// Marks a whole archive as missing after it failed its check; nothing is read here. Bytes in front
// of the archive's start are left alone.
bool TFileMarkArchiveRemote(HTARCHIVE archive) {
  ArchivePtrLock owner(archive, false);
  IOUnit* host = owner ? ArchiveHostUnit(owner.Get()) : nullptr;
  // An empty or reversed range is refused, as the unsigned difference below would otherwise wrap
  // to a huge length.
  if (host == nullptr || owner->archiveEnd <= owner->archiveStart) return false;
  const std::uint64_t start = owner->archiveStart;
  const std::uint64_t end = owner->archiveEnd;
  Kestrune::File::FileHandle backing = BackingFileOf(host);
  if (!Kestrune::Streaming::MarkRangeMissing(backing, start, end - start)) return false;
  // What follows the archive (a weak signature block) is part of what was checked.
  std::uint64_t hostSize = 0;
  // With an archive that ends at 1000 in a file of 1072 bytes, this marks another 72 bytes from
  // 1000. The result is not looked at, since the archive itself is already marked.
  if (IOStack::GetSize(host, &hostSize) && hostSize > end) {
    Kestrune::Streaming::MarkRangeMissing(backing, end, hostSize - end);
  }
  RepairLogPrintf("Made remote the archive, which failed its check: offset = %lld, length = %lld\n", Signed(start),
                  Signed(end - start));
  // Until a fetch of it succeeds, the server that sent the bytes is the cause a message names.
  Kestrune::Streaming::NoteRejectedFetch(backing, owner->path.c_str(), "fail the archive's signature check");
  return true;
}

// Marks one file of an archive as missing, without reading it again. False for a null handle and
// for a file outside an archive.
bool TFileMarkFileRemote(HTFILE* file) {
  IOUnit* unit = file != nullptr ? file->Unit() : nullptr;
  IOUnit* host = HostUnitOf(unit);
  if (host == nullptr) return false;
  const BlockEntry& entry = unit->entry;
  const std::uint64_t dataSize = entry.storedSize != 0 ? entry.storedSize : entry.fileSize;
  // The digests follow the data directly, so one range covers both: 10000 bytes in chunks of 4096
  // give 10000 + 48 = 10048.
  const std::uint64_t length = dataSize + DigestBytes(dataSize, ArchiveMD5ChunkSize(unit->ownerArchive));
  if (!Kestrune::Streaming::MarkRangeMissing(BackingFileOf(host), entry.offset, length)) return false;
  RepairLogPrintf("Made remote %s, which failed its check: offset = %lld, length = %lld\n",
                  unit->name != nullptr ? unit->name : "", Signed(entry.offset), Signed(length));
  return true;
}
