// DeltaData: the per-file state of a delta and the patching of its chain.
#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "Source/Packages/util/Patch/Patch.h"
#include "Source/Packages/vardo/ArchiveFormat.h"
#include "Source/Packages/vardo/ArchiveRegistry.h"
#include "Source/Packages/vardo/IO/IOHandler.h"
#include "Source/Packages/vardo/IO/IOUnit.h"
#include "Source/Packages/vardo/Repair/internal/DeltaFiles.h"
#include "Source/Packages/vardo/Repair/internal/RepairOnDemand.h"
#include "Source/System/Debug/ErrorRecord.h"

namespace System_Vardo {

using Kestrune::Debug::FacilityArchive;
using Kestrune::Debug::Fail;
namespace {

constexpr std::uint64_t PatchableLimit = 0xFFFFFFFFu;  // the patch package works on 32-bit sizes

// An all-zero MD5 stands for one that is not known: callers then skip the check or turn to another
// digest.
bool IsAllZero(const std::uint8_t* md5) {
  return std::all_of(md5, md5 + MD5Size, [](std::uint8_t byte) { return byte == 0; });
}

bool DigestMatches(const std::uint8_t* data, std::uint64_t size, const std::uint8_t* expected) {
  std::uint8_t actual[MD5Size];
  Kestrune::Hash::MD5Digest(size, data, actual);
  return Kestrune::Hash::MD5Equal(actual, expected);
}

// Reads exactly `count` bytes through one record of a unit's stack.
bool ReadThrough(IOStackLayer* layer, IOUnit* unit, std::uint64_t offset, void* buffer, std::uint32_t count) {
  IORequest request{};
  request.operation = IORequestRead;
  request.unit = unit;
  request.buffer = buffer;
  request.offset = offset;
  request.count = count;
  // The count is compared after the call, so a read that reports fewer bytes fails too.
  return SendIORequest(layer, &request) && request.count == count;
}

// The patch data of a delta unit as a stream for the patch package's chunk walk.
class PatchDataStream final : public Kestrune::Patch::IStream {
 public:
  PatchDataStream(IOStackLayer* layer, IOUnit* unit, std::uint32_t size) : layer_(layer), unit_(unit), size_(size) {}
  std::uint32_t GetSize() override { return size_; }
  bool Read(std::uint32_t offset, void* destination, std::uint32_t count) override {
    return ReadThrough(layer_, unit_, offset, destination, count);
  }

 private:
  IOStackLayer* layer_;
  IOUnit* unit_;
  std::uint32_t size_;
};

// The read repair of a level's own unit (its stored range marked missing, when streamed).
bool RepairLevelUnit(IOUnit* unit) {
  IOUnit::AddRef(unit);
  HTFILE file(unit);
  // A repair may move the handle to another unit. That would not help this level, which goes on
  // reading its own, so it counts as failure.
  return RepairFailedRead(&file) && file.Unit() == unit;
}

}  // namespace

// Four bytes each for length, flags and delta size, then the patch MD5 at offset 12;
// LoadDeltaMetadata reads the same layout.
void StoreDeltaMetadata(const DeltaMetadata& metadata, std::uint8_t (&bytes)[DeltaMetadataSize]) {
  Store32(bytes, metadata.length);
  Store32(bytes + 4, metadata.flags);
  Store32(bytes + 8, metadata.deltaSize);
  std::memcpy(bytes + 12, metadata.patchMD5, MD5Size);
}

DeltaMetadata LoadDeltaMetadata(const std::uint8_t (&bytes)[DeltaMetadataSize]) {
  DeltaMetadata metadata{Load32(bytes), Load32(bytes + 4), Load32(bytes + 8), {}};
  std::memcpy(metadata.patchMD5, bytes + 12, MD5Size);
  return metadata;
}

// Gives the layer below the delta layer, where reads return the raw patch data instead of the
// patched file. The result is null when the unit has no delta layer or nothing lies below it.
IOStackLayer* DeltaReadLayer(IOUnit* unit) {
  for (IOStackLayer* layer = unit != nullptr ? unit->stack : nullptr; layer != nullptr; layer = layer->next) {
    if (layer->identity == &DeltaIOLayer) return layer->next;
  }
  return nullptr;
}

// Moves the entry past the metadata at the start of the stored data, so that it describes the
// patch data alone. Each call shifts the entry again, so it must run once per unit.
bool DeltaData::AdjustHandleBlockEntry() {
  if (deltaSize == 0)
    return Fail(TFILE_ERROR_INVALID_PARAMETER, FacilityArchive, "%s - m_deltaSize is 0", "System_Vardo::DeltaData");
  BlockEntry& entry = unit->entry;
  // Without this check the subtraction below could wrap around.
  if (entry.storedSize < DeltaMetadataSize) {
    return Fail(TFILE_ERROR_INVALID_PARAMETER, FacilityArchive, "%s - stored size %llu holds no metadata",
                "System_Vardo::DeltaData", static_cast<unsigned long long>(entry.storedSize));
  }
  entry.offset += DeltaMetadataSize;
  entry.storedSize -= DeltaMetadataSize;
  entry.fileSize = deltaSize;
  if (unit->dataHandler != nullptr) unit->dataHandler->ResetBaseOffset();
  return true;
}

bool DeltaData::OpenSrcFile() {
  // The source is opened once; later calls keep the one already held.
  if (source) return true;
  // The search starts from the archive used for the lookup, when there is one, and from the owning
  // archive otherwise.
  TFileArchive* from = unit->lookupArchive != nullptr ? unit->lookupArchive : unit->ownerArchive;
  HTFILE* opened = nullptr;
  if (from == nullptr ||
      TFileOpenFileEx(ArchiveHandle(from), unit->name, sourceMD5, TFILE_FIND_FOLLOWING_ARCHIVES, &opened) == 0) {
    return Fail(TFILE_ERROR_FILE_INVALID, FacilityArchive, "%s - fail to open ",
                "System_Vardo::DeltaData::OpenSrcFile");
  }
  source = *opened;
  Kestrune::Debug::IgnoreFailure(TFileCloseFile(opened), "the copy taken holds its own reference");
  return true;
}

// Takes both digests from the patch's own chunk when the source MD5 is not known. If there is no
// usable chunk both stay as they were: ReadSource then skips its check, and PatchLevel can fall
// back to the entry's MD5.
void DeltaData::LoadMD5s(IOStackLayer* readLayer) {
  if (!IsAllZero(sourceMD5)) return;
  PatchDataStream stream(readLayer, unit, deltaSize);
  Kestrune::Patch::MD5Chunk chunk;
  if (!Kestrune::Patch::FindPatchMD5Chunk(&stream, &chunk) || IsAllZero(chunk.source)) return;
  std::memcpy(sourceMD5, chunk.source, MD5Size);
  std::memcpy(resultMD5, chunk.target, MD5Size);
}

// Reads the whole source and checks it against sourceMD5 when that is known. The first failure is
// recorded even if the repair then succeeds.
bool DeltaData::ReadSource(std::uint8_t* buffer, std::uint64_t length) {
  if (length > PatchableLimit) {
    return Fail(TFILE_ERROR_NOT_OPENABLE, FacilityArchive, "%s - Read source error %u",
                "System_Vardo::DeltaData::ReadSource", static_cast<std::uint32_t>(length));
  }
  auto count = static_cast<std::uint32_t>(length);
  auto readAndCheck = [&] {
    return IOStack::Read(source.Unit(), 0, buffer, count) &&
           (IsAllZero(sourceMD5) || DigestMatches(buffer, count, sourceMD5));
  };
  if (readAndCheck()) return true;
  Fail(TFILE_ERROR_NOT_OPENABLE, FacilityArchive, "%s - Read source error %u", "System_Vardo::DeltaData::ReadSource",
       count);
  // A repair may give the handle the same file from another archive; its size is the same (same MD5).
  return RepairFailedRead(&source) && readAndCheck();
}

// Builds one level: reads its patch data, applies it to sourceBytes and checks the result. The
// target must have room for targetSize bytes, and may hold unchecked bytes when the call fails.
bool DeltaData::PatchLevel(IOStackLayer* readLayer, std::uint8_t* target, const std::uint8_t* sourceBytes,
                           std::uint64_t sourceSize) {
  constexpr const char* Where = "System_Vardo::DeltaData::PatchLevel";
  // Both sizes are cast to 32 bits for the patch package, so larger ones must stop here.
  if (targetSize > PatchableLimit || sourceSize > PatchableLimit) {
    return Fail(TFILE_ERROR_DELTA_CHAIN, FacilityArchive, "%s - sizes %llu %llu too large", Where,
                static_cast<unsigned long long>(sourceSize), static_cast<unsigned long long>(targetSize));
  }
  std::unique_ptr<std::uint8_t[]> patchData(new (std::nothrow) std::uint8_t[deltaSize]);
  if (patchData == nullptr)
    return Fail(Kestrune::Debug::ErrorNotEnoughMemory, FacilityArchive, "%s - out of memory", Where);
  // The digest is checked before the patch is parsed, so damaged data leads to one repair and one
  // more read rather than into Apply.
  auto readPatch = [&] {
    return ReadThrough(readLayer, unit, 0, patchData.get(), deltaSize) &&
           DigestMatches(patchData.get(), deltaSize, patchMD5);
  };
  if (!readPatch()) {
    Fail(TFILE_ERROR_NOT_OPENABLE, FacilityArchive, "%s - Read delta error %lld %u", Where, 0LL, deltaSize);
    if (!RepairLevelUnit(unit) || !readPatch()) return false;
  }
  std::unique_ptr<Kestrune::Patch::Patch> patch = Kestrune::Patch::CreateFromBuffer(patchData.get(), deltaSize);
  if (patch == nullptr || !patch->Apply(sourceBytes, static_cast<std::uint32_t>(sourceSize), target,
                                        static_cast<std::uint32_t>(targetSize))) {
    return false;
  }
  // The patch's own digest of its result, else the entry's (the MD5 of the patched file).
  const std::uint8_t* expected = IsAllZero(resultMD5) ? unit->entry.md5 : resultMD5;
  // With no digest known from either place the result cannot be checked, and the level fails.
  if (IsAllZero(expected) || !DigestMatches(target, targetSize, expected)) {
    return Fail(TFILE_ERROR_DELTA_CHAIN, FacilityArchive, "%s - result of %s does not match its MD5", Where,
                unit->name != nullptr ? unit->name : "");
  }
  return true;
}

// Needs the sources of the whole chain opened already, as it opens none itself. For a delta C over
// a delta B over a plain file A, levels is {C, B}: A is read, B is built from it, and C is built
// from B into out.
bool DeltaData::PatchIntoBuffer(std::uint8_t* out) {
  constexpr const char* Where = "System_Vardo::DeltaData::PatchIntoBuffer";
  // This level first, then each source that is a delta too, down to the first plain source.
  std::vector<DeltaData*> levels;
  for (DeltaData* level = this;;) {
    levels.push_back(level);
    IOUnit* next = level->source.Unit();
    if (next == nullptr) return Fail(TFILE_ERROR_FILE_INVALID, FacilityArchive, "%s - no source", Where);
    if (next->delta == nullptr) break;
    level = next->delta;
  }
  DeltaData* deepest = levels.back();
  std::uint64_t sourceSize = deepest->source.GetFileSize();
  if (sourceSize > PatchableLimit)
    return Fail(TFILE_ERROR_DELTA_CHAIN, FacilityArchive, "%s - source too large", Where);
  std::unique_ptr<std::uint8_t[]> previous(new (std::nothrow) std::uint8_t[sourceSize + 1]);
  if (previous == nullptr)
    return Fail(Kestrune::Debug::ErrorNotEnoughMemory, FacilityArchive, "%s - out of memory", Where);
  if (!deepest->ReadSource(previous.get(), sourceSize)) return false;
  // Bottom-up, one buffer per level; each level's source is freed as soon as the level is built. The
  // top level is applied straight into the caller's buffer.
  for (std::size_t i = levels.size(); i-- > 0;) {
    DeltaData* level = levels[i];
    std::unique_ptr<std::uint8_t[]> built;
    std::uint8_t* target = out;
    if (i != 0) {
      built.reset(new (std::nothrow) std::uint8_t[level->targetSize + 1]);
      if (built == nullptr)
        return Fail(Kestrune::Debug::ErrorNotEnoughMemory, FacilityArchive, "%s - out of memory", Where);
      target = built.get();
    }
    if (!level->PatchLevel(DeltaReadLayer(level->unit), target, previous.get(), sourceSize)) {
      if (levels.size() > 1) Fail(TFILE_ERROR_DELTA_CHAIN, FacilityArchive, "%s - PatchLevel error", Where);
      return false;
    }
    // Frees the source just used. At index 0 built is null, but the loop ends there.
    previous = std::move(built);
    sourceSize = level->targetSize;
  }
  return true;
}

// Serves a read of the patched file. While applied is empty, a read of the whole file is built
// straight into the caller's buffer and not kept; the first partial read builds all of it into
// applied, which then answers later reads.
bool DeltaData::Read(IOStackLayer* readLayer, IORequest* request) {
  // In this mode the caller gets the patch data itself, unpatched.
  if (unit->ownerArchive != nullptr && (unit->ownerArchive->openFlags & TFILE_OPEN_RAW_DELTAS) != 0) {
    return SendIORequest(readLayer, request);
  }
  // An offset equal to targetSize passes and reads zero bytes; one beyond it would make the
  // subtraction below wrap.
  if (request->offset > targetSize) {
    return Fail(TFILE_ERROR_INVALID_PARAMETER, FacilityArchive, "%s - offset %llu beyond %llu",
                "System_Vardo::DeltaData::Read", static_cast<unsigned long long>(request->offset),
                static_cast<unsigned long long>(targetSize));
  }
  // With targetSize 100, a request for 20 bytes at offset 90 is cut to 10.
  request->count = static_cast<std::uint32_t>(std::min<std::uint64_t>(request->count, targetSize - request->offset));
  if (request->count == 0) return true;
  auto* out = static_cast<std::uint8_t*>(request->buffer);
  if (applied == nullptr) {
    if (request->offset == 0 && request->count == targetSize) return PatchIntoBuffer(out);
    applied.reset(new (std::nothrow) std::uint8_t[targetSize]);
    if (applied == nullptr || !PatchIntoBuffer(applied.get())) {
      // Emptied so that the next read tries again instead of copying from a failed build.
      applied.reset();
      return Fail(TFILE_ERROR_DELTA_CHAIN, FacilityArchive, "%s - PatchIntoAppliedBuffer error %lld %d %llu",
                  "System_Vardo::DeltaData::Read", static_cast<long long>(request->offset),
                  static_cast<int>(request->count), static_cast<unsigned long long>(targetSize));
    }
  }
  std::memcpy(out, applied.get() + request->offset, request->count);
  return true;
}

}  // namespace System_Vardo
