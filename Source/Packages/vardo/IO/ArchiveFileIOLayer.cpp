// The archive-file layer: a file stored in an archive, whose bytes come from the data handler built in
// its unit at Open (IOHandler.h).
#include <cstring>
#include <new>

#include "Source/Packages/vardo/ArchiveFormat.h"
#include "Source/Packages/vardo/internal/ArchiveTables.h"
#include "Source/Packages/vardo/IO/IOHandler.h"
#include "Source/Packages/vardo/IO/IOUnit.h"
#include "Source/Packages/vardo/IO/OwnerArchive.h"
#include "Source/Packages/vardo/IO/internal/VdaErrorHandler.h"
#include "Source/Packages/vardo/Repair/internal/RepairOnDemand.h"  // the error handler a file gets
#include "Source/Packages/vardo/TFile.h"
#include "Source/System/Debug/ErrorRecord.h"

namespace System_Vardo {

using Kestrune::Debug::FacilityArchive;
using Kestrune::Debug::Fail;
namespace {

constexpr const char* ReadWhere = "System_Vardo::vardo_read";

// The handler class for the entry and open flags, built in `storage`; null when it cannot serve the file.
IOHandler* BuildDataHandler(IOUnit* unit, std::uint32_t openFlags, void* storage) {
  const BlockEntry& entry = unit->entry;
  bool transformed = (entry.flags & BlockFlagCompressionMask) != 0 && (openFlags & TFILE_FILE_RAW) == 0;
  if ((entry.flags & BlockFlagCipherMask) != 0 && !transformed && (openFlags & TFILE_FILE_RAW) == 0) {
    // Deciphering is part of the sector path; an enciphered file without sectors would read as cipher text.
    Fail(TFILE_ERROR_FILE_INVALID, FacilityArchive, "ArchiveFileIOLayer::Open - %s is enciphered but not sectored",
         unit->name != nullptr ? unit->name : "");
    return nullptr;
  }
  std::uint32_t* room = nullptr;
  std::uint32_t roomEntries = 0;
  if (transformed) {
    room = unit->layout.sectorTableRoom;
    roomEntries = unit->layout.sectorTableEntries;
    // A reopen whose sizes changed after the allocation keeps only a small table in the unit.
    if ((openFlags & IOOpenOwnSectorTable) != 0 && roomEntries > 3) {
      room = nullptr;
      roomEntries = 0;
    }
  }
  bool writable = ArchiveOpenedWritable(unit->ownerArchive);
  // Writes into a writable archive whose tables did not load are refused at the open: the archive holds
  // empty stand-ins and is never written back. (In a read-only archive the writes fail at the file.)
  if (writable && (openFlags & (TFILE_FILE_WRITE | TFILE_FILE_IN_PLACE)) != 0 &&
      !CheckArchiveWritable(unit->ownerArchive)) {
    return nullptr;
  }
  if ((openFlags & TFILE_FILE_IN_PLACE) != 0) {
    if (transformed) return new (storage) SectorInPlaceReadWriteHandler(unit, room, roomEntries);
    return new (storage) VardoInPlaceReadWriteHandler(unit);
  }
  if ((openFlags & TFILE_FILE_WRITE) != 0 && writable) {
    if (transformed) return new (storage) SectorReadWriteHandler(unit, room, roomEntries);
    return new (storage) VardoReadWriteHandler(unit);
  }
  if (transformed) return new (storage) SectorReadHandler(unit, room, roomEntries);
  return new (storage) VardoReadHandler(unit);
}

bool ArchiveFileOpen(IOStackLayer*, IORequest* request) {
  IOUnit* unit = request->unit;
  if (unit->ownerArchive == nullptr || unit->layout.handlerStorage == nullptr) {
    return Fail(TFILE_ERROR_INVALID_PARAMETER, FacilityArchive, "ArchiveFileIOLayer::Open - %s has no owner archive",
                request->name != nullptr ? request->name : "");
  }
  bool reopen = (request->openFlags & IOOpenReopen) != 0;
  if (!reopen) {
    if (request->blockEntry != nullptr) unit->entry = *request->blockEntry;
    unit->blockIndex = request->blockIndex;
    unit->position = 0;
    if (request->name != nullptr && request->name != unit->layout.inlineName) {
      std::size_t length = std::strlen(request->name);
      if (length >= unit->layout.nameCapacity) {
        return Fail(TFILE_ERROR_INVALID_PARAMETER, FacilityArchive,
                    "ArchiveFileIOLayer::Open - name %s does not fit its unit", request->name);
      }
      std::memcpy(unit->layout.inlineName, request->name, length + 1);
    }
    unit->name = unit->layout.inlineName;
  }
  unit->DestroyHandlers();
  IOHandler* handler = BuildDataHandler(unit, request->openFlags, unit->layout.handlerStorage);
  if (handler == nullptr) return false;
  unit->dataHandler = handler;
  if (!handler->IsUsable()) {
    unit->DestroyHandlers();
    return Fail(TFILE_ERROR_FILE_INVALID, FacilityArchive, "ArchiveFileIOLayer::Open - %s cannot be read in sectors",
                unit->name != nullptr ? unit->name : "");
  }
  // The error handler for the open flags and the archive (Repair/RepairOnDemand.h).
  unit->errorHandler =
      Kestrune::Vardo::CreateFileErrorHandler(unit, request->openFlags, unit->layout.errorHandlerStorage);
  if (!reopen) AddArchiveReference(unit->ownerArchive);
  return true;
}

bool ArchiveFileClose(IOStackLayer*, IORequest* request) {
  IOUnit* unit = request->unit;
  bool finished = unit->dataHandler == nullptr || unit->dataHandler->FinishWrite();
  unit->DestroyHandlers();
  unit->ReleaseOwnerArchive();
  return finished;
}

bool ArchiveFileRead(IOStackLayer*, IORequest* request) {
  IOUnit* unit = request->unit;
  std::uint64_t size = unit->entry.fileSize;
  // Raw access reads the stored bytes, which reach past the file size when tables come with them.
  const bool inStoredBytes =
      unit->dataHandler != nullptr && unit->dataHandler->ClampReadSize(1, unit, request->offset) > 0;
  if (request->offset > size && !inStoredBytes) {
    return Fail(TFILE_ERROR_INVALID_PARAMETER, FacilityArchive, "%s - offset:%lld out of range (0, %llu)", ReadWhere,
                static_cast<long long>(request->offset), static_cast<unsigned long long>(size));
  }
  if (unit->dataHandler == nullptr) return false;
  unit->position = request->offset;
  request->count = unit->dataHandler->ClampReadSize(request->count, unit, request->offset);
  if (request->count == 0) return true;
  if (unit->readData(unit->dataHandler, request->buffer, unit->position, &request->count)) {
    unit->position += request->count;
    return true;
  }
  if (unit->errorHandler == nullptr ||
      !unit->errorHandler->HandleReadError(unit, request->buffer, unit->position, request->count)) {
    Fail(TFILE_ERROR_INVALID_PARAMETER, FacilityArchive, "%s - fail to repair offset %lld amount %d", ReadWhere,
         static_cast<long long>(unit->position), static_cast<int>(request->count));
  }
  return false;  // the caller retries a repaired read
}

bool ArchiveFileWrite(IOStackLayer*, IORequest* request) {
  IOUnit* unit = request->unit;
  if (unit->dataHandler == nullptr) return false;
  // At the request's offset: TFileWriteFile sends the position and advances it itself, HTFILE::Write sends
  // an offset of its own and leaves the position alone.
  if (unit->writeData(unit->dataHandler, request->buffer, request->offset, request->count)) return true;
  return unit->errorHandler != nullptr && unit->errorHandler->HandleWriteError(unit, request->buffer, request->offset);
}

bool ArchiveFileFlush(IOStackLayer*, IORequest* request) {
  IOUnit* unit = request->unit;
  return unit->dataHandler == nullptr || unit->dataHandler->FinishWrite();
}

bool ArchiveFileGetSize(IOStackLayer*, IORequest* request) {
  request->offset = request->unit->entry.fileSize;
  return true;
}

bool ArchiveFileSetSize(IOStackLayer*, IORequest* request) {
  IOUnit* unit = request->unit;
  bool grew = request->offset > unit->entry.fileSize;
  std::uint64_t oldSize = unit->entry.fileSize;
  unit->entry.fileSize = request->offset;
  if (!grew || unit->dataHandler == nullptr || unit->dataHandler->BeginWrite()) return true;
  unit->entry.fileSize = oldSize;
  return false;
}

}  // namespace

constinit const IOStackLayer ArchiveFileIOLayer = MakeIOLayerTemplate(&ArchiveFileIOLayer, IOLayerArchiveFile,
                                                                      {{IORequestOpen, &ArchiveFileOpen},
                                                                       {IORequestClose, &ArchiveFileClose},
                                                                       {IORequestRead, &ArchiveFileRead},
                                                                       {IORequestWrite, &ArchiveFileWrite},
                                                                       {IORequestFlush, &ArchiveFileFlush},
                                                                       {IORequestGetSize, &ArchiveFileGetSize},
                                                                       {IORequestSetSize, &ArchiveFileSetSize}});

}  // namespace System_Vardo
