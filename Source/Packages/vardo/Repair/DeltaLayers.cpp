// MetadataIOLayer and DeltaIOLayer: the IO-stack side of delta files (DeltaFiles.h).
#include <algorithm>
#include <cstring>
#include <new>

#include "Source/Packages/util/Patch/Patch.h"
#include "Source/Packages/vardo/ArchiveFormat.h"
#include "Source/Packages/vardo/ArchiveRegistry.h"
#include "Source/Packages/vardo/IO/IOHandler.h"
#include "Source/Packages/vardo/IO/IOUnit.h"
#include "Source/Packages/vardo/IO/internal/MD5ChunkIOLayer.h"
#include "Source/Packages/vardo/IO/OwnerArchive.h"
#include "Source/Packages/vardo/Repair/internal/DeltaFiles.h"
#include "Source/System/Debug/ErrorRecord.h"

namespace System_Vardo {

using Kestrune::Debug::FacilityArchive;
using Kestrune::Debug::Fail;
namespace {

constexpr const char* OpenWhere = "System_Vardo::delta_open";
constexpr std::uint32_t MetadataReadLength = 256;

bool ReadsRawDeltas(const IOUnit* unit) {
  return unit->ownerArchive != nullptr && (unit->ownerArchive->openFlags & TFILE_OPEN_RAW_DELTAS) != 0;
}

// --- MetadataIOLayer ------------------------------------------------------------------------------------

bool MetadataOpen(IOStackLayer*, IORequest* request) {
  IOUnit* unit = request->unit;
  if (unit->ownerArchive == nullptr || unit->layout.inlineName == nullptr) {
    return Fail(TFILE_ERROR_INVALID_PARAMETER, FacilityArchive, "MetadataIOLayer::Open - %s has no owner archive",
                request->name != nullptr ? request->name : "");
  }
  if ((request->openFlags & IOOpenReopen) == 0) {
    if (request->blockEntry != nullptr) unit->entry = *request->blockEntry;
    unit->blockIndex = request->blockIndex;
    unit->position = 0;
    unit->name = unit->layout.inlineName;
    AddArchiveReference(unit->ownerArchive);
  }
  // The metadata is read at once when the opener asks for it or nothing will be patched anyway.
  bool now = (request->openFlags & TFILE_FILE_DELTA_METADATA_AT_OPEN) != 0 || ReadsRawDeltas(unit);
  if (now && !ReadAndInitializeMetadata(unit)) {
    // A failed opener frees the unit without Close: give the archive reference back here.
    unit->ReleaseOwnerArchive();
    return false;
  }
  return true;
}

bool MetadataRead(IOStackLayer*, IORequest* request) {
  IOUnit* unit = request->unit;
  return ReadAndInitializeMetadata(unit) && unit->Send(request);
}

bool MetadataGetSize(IOStackLayer*, IORequest* request) {
  request->offset = request->unit->entry.fileSize;
  return true;
}

// --- DeltaIOLayer ---------------------------------------------------------------------------------------

// The handler needs a table of its own when the patch has more sectors than the result the unit's
// allocation was sized for.
bool NeedsOwnSectorTable(const DeltaData& data, std::uint32_t sectorSize) {
  return data.targetSize <= 0xFFFFFFFFu && data.deltaSize > data.targetSize && sectorSize != 0 &&
         data.deltaSize >= sectorSize && data.targetSize / sectorSize < data.deltaSize / sectorSize;
}

// Undoes a failed open: closes what is below and leaves the unit on the stack that fails everything.
bool FailOpen(IOStackLayer* through, IOUnit* unit) {
  Fail(TFILE_ERROR_DELTA_CHAIN, FacilityArchive, "%s - error and close", OpenWhere);
  delete unit->delta;
  unit->delta = nullptr;
  IORequest close{};
  close.operation = IORequestClose;
  close.unit = unit;
  ForwardIORequest(through, &close);
  unit->stack = IOStackManager::GetStack(0);
  return false;
}

// The reopen after the metadata was read: the patch data becomes the file of the layers below.
bool OpenWithMetadata(IOStackLayer* through, IORequest* request) {
  IOUnit* unit = request->unit;
  const auto& block = *static_cast<const std::uint8_t(*)[DeltaMetadataSize]>(request->buffer);
  DeltaMetadata metadata = LoadDeltaMetadata(block);
  auto* data = new (std::nothrow) DeltaData;
  if (data == nullptr) return FailOpen(through, unit);
  unit->delta = data;
  data->unit = unit;
  data->deltaSize = metadata.deltaSize;
  data->targetSize = unit->entry.fileSize;
  data->metadataOffset = unit->entry.offset;
  std::memcpy(data->patchMD5, metadata.patchMD5, MD5Size);
  if (!data->AdjustHandleBlockEntry()) {
    Fail(TFILE_ERROR_DELTA_CHAIN, FacilityArchive, "%s - InitializeDeltaData error", OpenWhere);
    return FailOpen(through, unit);
  }
  if (NeedsOwnSectorTable(*data, ArchiveSectorSize(unit->ownerArchive))) request->openFlags |= IOOpenOwnSectorTable;
  // A handler made for the metadata read (by MD5 chunk verification) reads through a verification unit;
  // the real handler the layer below builds takes that source over.
  IOUnit* host = ArchiveHostUnit(unit->ownerArchive);
  IOUnit* keptSource = unit->dataHandler != nullptr ? unit->dataHandler->Source() : nullptr;
  if (keptSource == host) keptSource = nullptr;
  if (keptSource != nullptr) IOUnit::AddRef(keptSource);
  bool opened = ForwardIORequest(through, request);
  if (opened && keptSource != nullptr) unit->dataHandler->SetSource(keptSource, unit->dataHandler->BaseOffset());
  IOUnit::Release(keptSource);
  if (!opened) return FailOpen(through, unit);
  if (!ReadsRawDeltas(unit)) {
    data->LoadMD5s(through->next);
    if (!data->OpenSrcFile()) return FailOpen(through, unit);
  }
  return true;
}

// A delta being written: the patch goes below, the metadata block in front of it at Close.
bool OpenForWriting(IOStackLayer* through, IORequest* request) {
  IOUnit* unit = request->unit;
  if (!ForwardIORequest(through, request)) {
    Fail(TFILE_ERROR_DELTA_CHAIN, FacilityArchive, "%s - stack open error", OpenWhere);
    return FailOpen(through, unit);
  }
  auto* data = new (std::nothrow) DeltaData;
  if (data == nullptr) return FailOpen(through, unit);
  unit->delta = data;
  data->unit = unit;
  data->targetSize = unit->entry.fileSize;
  data->metadataOffset = unit->entry.offset;
  Kestrune::Hash::MD5Init(&data->writtenDigest);
  return true;
}

bool DeltaOpen(IOStackLayer* through, IORequest* request) {
  if (request->buffer != nullptr) return OpenWithMetadata(through, request);
  return OpenForWriting(through, request);
}

// Before a patched read: the MD5s, the source, and the metadata of every level of the source chain.
bool PrepareChain(IOStackLayer* readLayer, DeltaData* data) {
  data->LoadMD5s(readLayer);
  for (DeltaData* level = data; level != nullptr;) {
    if (!level->OpenSrcFile()) return false;
    IOUnit* next = level->source.Unit();
    if ((next->stack->flags & IOLayerMetadata) != 0 && !ReadAndInitializeMetadata(next)) return false;
    level = next->delta;
  }
  return true;
}

bool DeltaRead(IOStackLayer* through, IORequest* request) {
  IOUnit* unit = request->unit;
  DeltaData* data = unit->delta;
  if (data == nullptr) return false;
  if (!ReadsRawDeltas(unit) && !PrepareChain(through->next, data)) {
    data->source.Clear();
    return false;
  }
  return data->Read(through->next, request);
}

// The first write must carry the patch's "PTCH" and "MD5_" chunks; a new delta then takes room for its
// metadata block and the whole patch announced at creation, so no later write can reach space given to
// other files.
bool BeginDeltaWrite(IOUnit* unit, DeltaData* data, const IORequest* request) {
  constexpr const char* Where = "System_Vardo::DeltaIOLayer::Write";
  if ((unit->entry.flags & BlockFlagCompressionMask) != 0) {
    return Fail(TFILE_ERROR_NOT_SUPPORTED, FacilityArchive, "%s - %s: a delta's patch is stored as it is", Where,
                unit->name != nullptr ? unit->name : "");
  }
  Kestrune::Patch::NewStyleHeader header;
  if (request->offset != 0 || !Kestrune::Patch::ReadNewStyleHeader(static_cast<const std::uint8_t*>(request->buffer),
                                                                   request->count, &header)) {
    return Fail(TFILE_ERROR_DELTA_CHAIN, FacilityArchive, "%s - %s: the first write holds no patch header", Where,
                unit->name != nullptr ? unit->name : "");
  }
  data->patchTargetSize = header.targetSize;
  std::memcpy(data->sourceMD5, header.sourceMD5, MD5Size);
  std::memcpy(data->resultMD5, header.targetMD5, MD5Size);
  if (static_cast<std::int64_t>(data->metadataOffset) < 0) {
    std::uint64_t offset = 0;
    if (!AllocateArchiveSpace(unit->ownerArchive, DeltaMetadataSize + data->targetSize, &offset)) return false;
    data->metadataOffset = offset;
    unit->entry.offset = offset + DeltaMetadataSize;
    unit->dataHandler->ResetBaseOffset();
  }
  return true;
}

bool DeltaWrite(IOStackLayer* through, IORequest* request) {
  IOUnit* unit = request->unit;
  DeltaData* data = unit->delta;
  if (data == nullptr || data->writeFailed || unit->dataHandler == nullptr) return false;
  bool first = !data->headerParsed;
  if (first && !BeginDeltaWrite(unit, data, request)) {
    data->writeFailed = true;
    return false;
  }
  bool written = request->offset == data->written && ForwardIORequest(through, request);
  if (first) data->headerParsed = written;
  if (!written) {
    data->writeFailed = true;
    return false;
  }
  Kestrune::Hash::MD5Update(&data->writtenDigest, request->buffer, request->count);
  data->written += request->count;
  return true;
}

bool DeltaGetSize(IOStackLayer*, IORequest* request) {
  IOUnit* unit = request->unit;
  if (unit->delta == nullptr) return false;
  request->offset = ReadsRawDeltas(unit) ? unit->delta->deltaSize : unit->delta->targetSize;
  return true;
}

// Puts the metadata block in front of a written patch and turns the entry into the delta's.
bool FinishWrittenDelta(IOUnit* unit, DeltaData* data) {
  TFileArchive* archive = unit->ownerArchive;
  DeltaMetadata metadata{DeltaMetadataSize, DeltaMetadataFlags, static_cast<std::uint32_t>(data->written), {}};
  Kestrune::Hash::MD5Final(&data->writtenDigest, metadata.patchMD5);
  std::uint8_t block[DeltaMetadataSize];
  StoreDeltaMetadata(metadata, block);
  if (!IOStack::Write(unit->dataHandler->Source(), data->metadataOffset, block, DeltaMetadataSize)) return false;
  BlockEntry& entry = unit->entry;
  entry.offset = data->metadataOffset;
  entry.storedSize = data->written + DeltaMetadataSize;
  entry.fileSize = data->patchTargetSize;
  std::memcpy(entry.md5, data->resultMD5, MD5Size);
  entry.deltaFlag = 1;
  entry.flags |= BlockFlagDelta | BlockFlagExists;
  unit->dataHandler->SetExpectedSize(data->written);
  // A patch shorter than announced gives the rest of its room back.
  AdjustArchiveSpace(archive, data->metadataOffset, DeltaMetadataSize + data->targetSize, entry.storedSize);
  return unit->blockIndex < 0 || StoreArchiveEntry(archive, unit->blockIndex, entry);
}

bool DeltaClose(IOStackLayer* through, IORequest* request) {
  IOUnit* unit = request->unit;
  DeltaData* data = unit->delta;
  bool finished = true;
  if (data != nullptr && data->headerParsed && !data->writeFailed && unit->dataHandler != nullptr &&
      ArchiveHostUnit(unit->ownerArchive) != nullptr) {
    finished = FinishWrittenDelta(unit, data);
  } else if (data != nullptr && data->writeFailed) {
    finished = false;
  }
  delete data;
  unit->delta = nullptr;
  bool closed = ForwardIORequest(through, request);
  return finished && closed;
}

}  // namespace

bool ReadAndInitializeMetadata(IOUnit* unit) {
  constexpr const char* Where = "System_Vardo::ReadAndInitializeMetadata";
  if ((unit->stack->flags & IOLayerMetadata) == 0) return true;
  // With MD5 chunks even the metadata block is read verified; the delta's real handler keeps the
  // verification unit as its source (OpenWithMetadata).
  if (!AttachMD5ChunkVerification(unit, 0)) return false;
  std::uint8_t bytes[MetadataReadLength] = {};
  std::uint32_t count = static_cast<std::uint32_t>(std::min<std::uint64_t>(MetadataReadLength, unit->entry.storedSize));
  if (unit->dataHandler != nullptr) {
    if (!unit->readData(unit->dataHandler, bytes, 0, &count))
      return Fail(TFILE_ERROR_NOT_OPENABLE, FacilityArchive, "%s - fail in readFunc ", Where);
  } else if (!IOStack::Read(ArchiveHostUnit(unit->ownerArchive), unit->entry.offset, bytes, count, &count)) {
    return Fail(TFILE_ERROR_NOT_OPENABLE, FacilityArchive, "%s - fail in Read", Where);
  }
  // The whole block is needed: its sizes and digest decide everything that follows.
  if (count < DeltaMetadataSize)
    return Fail(TFILE_ERROR_NOT_OPENABLE, FacilityArchive, "%s - read incomplete %d", Where, static_cast<int>(count));
  const auto& block = *reinterpret_cast<const std::uint8_t(*)[DeltaMetadataSize]>(bytes);
  DeltaMetadata metadata = LoadDeltaMetadata(block);
  if (bytes[2] != 0 || metadata.flags != DeltaMetadataFlags) {
    return Fail(TFILE_ERROR_DELTA_CHAIN, FacilityArchive, "%s - meta corrupted %u %d", Where,
                static_cast<unsigned>(bytes[2]), static_cast<int>(metadata.flags));
  }
  IOStackLayer* below = unit->stack->next;
  IOStackLayer* deltaStack = IOStackManager::GetStack((below != nullptr ? below->flags : 0) | IOLayerDelta);
  if (deltaStack == nullptr) return Fail(TFILE_ERROR_DELTA_CHAIN, FacilityArchive, "%s - no delta stack", Where);
  unit->stack = deltaStack;
  IORequest open{};
  open.operation = IORequestOpen;
  open.name = unit->name;
  open.openFlags = IOOpenReopen;
  open.blockIndex = unit->blockIndex;
  open.buffer = bytes;
  return unit->Send(&open);
}

constinit const IOStackLayer MetadataIOLayer = MakeIOLayerTemplate(
    &MetadataIOLayer, IOLayerMetadata,
    {{IORequestOpen, &MetadataOpen}, {IORequestRead, &MetadataRead}, {IORequestGetSize, &MetadataGetSize}});

constinit const IOStackLayer DeltaIOLayer = MakeIOLayerTemplate(&DeltaIOLayer, IOLayerDelta,
                                                                {{IORequestOpen, &DeltaOpen},
                                                                 {IORequestClose, &DeltaClose},
                                                                 {IORequestRead, &DeltaRead},
                                                                 {IORequestWrite, &DeltaWrite},
                                                                 {IORequestGetSize, &DeltaGetSize}});

}  // namespace System_Vardo
