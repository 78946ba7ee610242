// The layers of loose disk files, above all the host files of archives being written:
//   - UnbufferedIOLayer: the file bypasses the operating system's cache, which takes only aligned
//     transfers; this layer accepts any buffer, offset and length by moving unaligned ones through an
//     aligned bounce buffer (reading the partly covered sectors first), and keeps the file's logical size
//     while the disk copy may run up to a sector longer;
//   - IOAlignUnit: a cache of four 1 MB blocks that turns arbitrary transfers into whole-block ones;
//   - WriteVerifyIOLayer: writes whole 1 MB chunks and reads each one back to compare it.
// TFileOpenDiskFile stacks them as: base file, unbuffered, write-verify with the cache above it, locking.
#include <algorithm>
#include <cstring>
#include <new>
#include <string>

#include "Source/Packages/vardo/IO/IOUnit.h"
#include "Source/Packages/vardo/TFile.h"
#include "Source/System/File/HostFileLayer.h"
#include "Source/System/Debug/ErrorRecord.h"
#include "Source/System/File/File.h"
#include "Source/System/Memory/StackedAllocator.h"

namespace System_Vardo {

using Kestrune::Debug::FacilityArchive;
using Kestrune::Debug::Fail;

struct UnbufferedIOState {
  std::uint8_t* raw;     // the allocation
  std::uint8_t* bounce;  // BounceBytes, aligned
  std::uint64_t alignment;
  std::uint64_t logicalSize;  // the size users see
};

struct BlockCacheEntry {
  std::uint64_t offset;  // of the block; EmptyBlock when none
  bool dirty;
  std::uint8_t* slot;
};

struct BlockCacheState {
  static constexpr std::uint32_t BlockCount = 4;
  std::uint64_t logicalEnd;             // the size seen through the cache
  std::uint64_t writtenEnd;             // the end of the data present below
  std::uint8_t* raw;                    // the cache allocation, null until first use and after DiscardCache
  BlockCacheEntry entries[BlockCount];  // most recently used first
};

struct WriteVerifyState {
  std::uint64_t trackedEnd;
  std::uint8_t* raw;       // the read-back scratch, made on the first write
  std::uint8_t* readBack;  // page-aligned
};

namespace {

constexpr std::uint64_t BounceBytes = 0x100000;
// Transfer buffers start on a page even where sectors are smaller: a page-aligned transfer reaches the
// device in whole pages, much faster than one aligned to its sectors only.
constexpr std::uint64_t PageBytes = 4096;
constexpr std::uint64_t BlockBytes = 0x100000;
constexpr std::uint64_t CacheAlignment = 0x10000;
constexpr std::uint64_t VerifyChunkBytes = 0x100000;
constexpr std::uint64_t EmptyBlock = ~std::uint64_t{0};
constexpr std::uint64_t UnbufferedSizeLimit = std::uint64_t{1} << 32;

std::uint64_t AlignDown(std::uint64_t value, std::uint64_t alignment) { return value / alignment * alignment; }
std::uint64_t AlignUp(std::uint64_t value, std::uint64_t alignment) {
  return AlignDown(value + alignment - 1, alignment);
}
std::uint8_t* AlignPointer(std::uint8_t* pointer, std::uint64_t alignment) {
  auto address = reinterpret_cast<std::uintptr_t>(pointer);
  return reinterpret_cast<std::uint8_t*>(AlignUp(address, alignment));
}

std::uint8_t* AllocateAligned(std::uint64_t bytes, std::uint64_t alignment, const char* name, std::uint8_t** raw) {
  *raw = static_cast<std::uint8_t*>(
      Kestrune::Memory::Allocate(bytes + alignment - 1, Kestrune::Memory::ZeroFlag, "Vdastack_Cache", __LINE__, name));
  return *raw == nullptr ? nullptr : AlignPointer(*raw, alignment);
}

void FreeAligned(std::uint8_t** raw, const char* name) {
  Kestrune::Memory::Free(*raw, 0, "Vdastack_Cache", __LINE__, name);
  *raw = nullptr;
}

// Requests a layer makes of the layers below it (`layer` is its template).
bool ReadBelow(const IOStackLayer& layer, IOUnit* unit, std::uint64_t offset, void* buffer, std::uint32_t count,
               std::uint32_t* delivered) {
  IORequest request{};
  request.operation = IORequestRead;
  request.buffer = buffer;
  request.offset = offset;
  request.count = count;
  if (!unit->SendBelow(layer, &request)) return false;
  *delivered = request.count;
  return true;
}

bool WriteBelow(const IOStackLayer& layer, IOUnit* unit, std::uint64_t offset, const void* buffer,
                std::uint32_t count) {
  IORequest request{};
  request.operation = IORequestWrite;
  request.buffer = const_cast<void*>(buffer);
  request.offset = offset;
  request.count = count;
  return unit->SendBelow(layer, &request);
}

bool SizeBelow(const IOStackLayer& layer, IOUnit* unit, std::uint64_t* size) {
  IORequest request{};
  request.operation = IORequestGetSize;
  if (!unit->SendBelow(layer, &request)) return false;
  *size = request.offset;
  return true;
}

// Closes what an Open below opened when this layer cannot complete the Open, and fails it.
bool CloseBelowAndFail(const IOStackLayer& layer, IOUnit* unit, std::int32_t err, const char* why) {
  IORequest close{};
  close.operation = IORequestClose;
  unit->SendBelow(layer, &close);
  return Fail(err, FacilityArchive, "%s - %s", why, unit->name != nullptr ? unit->name : "");
}

// The size of the file below a layer being opened; closes it and fails when there is none.
bool OpenedSize(const IOStackLayer& layer, IOUnit* unit, const char* where, std::uint64_t* size) {
  if (SizeBelow(layer, unit, size)) return true;
  std::string why = std::string(where) + " - no size";
  return CloseBelowAndFail(layer, unit, TFILE_ERROR_INVALID_PARAMETER, why.c_str());
}

// --- UnbufferedIOLayer ------------------------------------------------------------------------------------

bool IsAligned(const UnbufferedIOState& state, const IORequest& request) {
  auto address = reinterpret_cast<std::uintptr_t>(request.buffer);
  return (address | request.offset | request.count) % state.alignment == 0;
}

bool UnbufferedOpen(IOStackLayer* through, IORequest* request) {
  if (!ForwardIORequest(through, request)) return false;
  IOUnit* unit = request->unit;
  std::uint64_t size = 0;
  if (!OpenedSize(UnbufferedIOLayer, unit, "UnbufferedIOLayer::Open", &size)) return false;
  auto* state = new (std::nothrow) UnbufferedIOState{};
  if (state != nullptr) {
    state->alignment = Kestrune::HostFile::UnbufferedAlignment(unit->name);
    state->logicalSize = size;
    state->bounce =
        AllocateAligned(BounceBytes, std::max(state->alignment, PageBytes), "UnbufferedIOLayer", &state->raw);
  }
  if (state == nullptr || state->bounce == nullptr) {
    delete state;
    return CloseBelowAndFail(UnbufferedIOLayer, unit, Kestrune::Debug::ErrorNotEnoughMemory,
                             "UnbufferedIOLayer::Open - out of memory");
  }
  unit->unbuffered = state;
  unit->position = 0;
  return true;
}

bool UnbufferedClose(IOStackLayer* through, IORequest* request) {
  IOUnit* unit = request->unit;
  UnbufferedIOState* state = unit->unbuffered;
  if (state == nullptr) return ForwardIORequest(through, request);
  // The last transfer may have been rounded up past the logical size; the file is cut back to it once
  // the unbuffered handle is gone.
  std::uint64_t diskSize = 0;
  bool sized = SizeBelow(UnbufferedIOLayer, unit, &diskSize);
  std::uint64_t logicalSize = state->logicalSize;
  std::string name = unit->name != nullptr ? unit->name : "";
  FreeAligned(&state->raw, "UnbufferedIOLayer");
  delete state;
  unit->unbuffered = nullptr;
  bool closed = ForwardIORequest(through, request);
  if (!sized || !closed || diskSize <= logicalSize) return sized && closed;
  using namespace Kestrune::File;
  FileHandle file = nullptr;
  if (!OpenPath(name.c_str(), OpenWrite | OpenShareRead | OpenShareWrite | OpenExisting, &file)) return false;
  bool cut = SetSize(file, logicalSize);
  return Close(file) && cut;
}

bool UnbufferedRead(IOStackLayer* through, IORequest* request) {
  IOUnit* unit = request->unit;
  UnbufferedIOState* state = unit->unbuffered;
  if (state->logicalSize < request->offset) {
    return Fail(TFILE_ERROR_INVALID_PARAMETER, FacilityArchive,
                "UnbufferedIOLayer::Read - offset %llu beyond the end %llu",
                static_cast<unsigned long long>(request->offset), static_cast<unsigned long long>(state->logicalSize));
  }
  // Only what the file holds: the disk copy may run on past the logical size.
  std::uint64_t start = request->offset;
  std::uint64_t end = start + std::min<std::uint64_t>(request->count, state->logicalSize - start);
  request->count = static_cast<std::uint32_t>(end - start);
  if (request->count == 0) return true;
  if (IsAligned(*state, *request)) return ForwardIORequest(through, request);

  auto* out = static_cast<std::uint8_t*>(request->buffer);
  std::uint64_t position = start;
  while (position < end) {
    std::uint64_t window = AlignDown(position, state->alignment);
    std::uint64_t windowEnd = std::min(AlignUp(end, state->alignment), window + BounceBytes);
    std::uint32_t delivered = 0;
    if (!ReadBelow(UnbufferedIOLayer, unit, window, state->bounce, static_cast<std::uint32_t>(windowEnd - window),
                   &delivered)) {
      return false;
    }
    std::uint64_t available = std::min(window + delivered, end);
    if (available > position)
      std::memcpy(out + (position - start), state->bounce + (position - window), available - position);
    // The bytes actually delivered: a short read below ends the transfer there.
    if (window + delivered < std::min(windowEnd, end)) {
      request->count = static_cast<std::uint32_t>(std::max(available, position) - start);
      return true;
    }
    position = std::min(windowEnd, end);
  }
  return true;
}

// Fills the sector at `sector` of the bounce buffer (whose window starts at `window`) with what the file
// holds there: the whole sector is read, as the unbuffered file demands, and bytes past the logical
// size read as zeros.
bool ReadExistingSector(IOUnit* unit, const UnbufferedIOState& state, std::uint64_t window, std::uint64_t sector) {
  std::uint8_t* target = state.bounce + (sector - window);
  std::memset(target, 0, state.alignment);
  if (sector >= state.logicalSize) return true;
  std::uint32_t delivered = 0;
  if (!ReadBelow(UnbufferedIOLayer, unit, sector, target, static_cast<std::uint32_t>(state.alignment), &delivered)) {
    return false;
  }
  std::uint64_t valid = std::min<std::uint64_t>(delivered, state.logicalSize - sector);
  std::memset(target + valid, 0, state.alignment - valid);
  return true;
}

bool UnbufferedWrite(IOStackLayer* through, IORequest* request) {
  IOUnit* unit = request->unit;
  UnbufferedIOState* state = unit->unbuffered;
  std::uint64_t start = request->offset;
  std::uint64_t end = start + request->count;
  if (request->count == 0) return true;
  if (IsAligned(*state, *request)) {
    if (!ForwardIORequest(through, request)) return false;
    state->logicalSize = std::max(state->logicalSize, end);
    return true;
  }
  const auto* in = static_cast<const std::uint8_t*>(request->buffer);
  std::uint64_t position = start;
  while (position < end) {
    std::uint64_t window = AlignDown(position, state->alignment);
    std::uint64_t windowEnd = std::min(AlignUp(end, state->alignment), window + BounceBytes);
    std::uint64_t pieceEnd = std::min(end, windowEnd);
    // The sectors the piece covers in part keep the bytes the file holds around it.
    if (position > window && !ReadExistingSector(unit, *state, window, window)) return false;
    std::uint64_t lastSector = windowEnd - state->alignment;
    if (pieceEnd < windowEnd && (lastSector > window || position == window) &&
        !ReadExistingSector(unit, *state, window, lastSector)) {
      return false;
    }
    std::memcpy(state->bounce + (position - window), in + (position - start), pieceEnd - position);
    if (!WriteBelow(UnbufferedIOLayer, unit, window, state->bounce, static_cast<std::uint32_t>(windowEnd - window)))
      return false;
    state->logicalSize = std::max(state->logicalSize, pieceEnd);
    position = pieceEnd;
  }
  return true;
}

bool UnbufferedGetSize(IOStackLayer*, IORequest* request) {
  request->offset = request->unit->unbuffered->logicalSize;
  return true;
}

bool UnbufferedSetSize(IOStackLayer* through, IORequest* request) {
  UnbufferedIOState* state = request->unit->unbuffered;
  std::uint64_t size = request->offset;
  if (size >= UnbufferedSizeLimit) {
    return Fail(TFILE_ERROR_INVALID_PARAMETER, FacilityArchive, "UnbufferedIOLayer::SetSize - %llu bytes are too many",
                static_cast<unsigned long long>(size));
  }
  request->offset = AlignUp(size, state->alignment);
  bool set = ForwardIORequest(through, request);
  request->offset = size;
  if (set) state->logicalSize = size;
  return set;
}

// --- IOAlignUnit: the block cache ---------------------------------------------------------------------

bool RangeFailure(const char* where) {
  TFileSetLastError(TFILE_ERROR_RANGE);
  return Fail(TFILE_ERROR_RANGE, FacilityArchive, "%s - Range Error", where);
}

bool AllocateCache(BlockCacheState* cache) {
  std::uint8_t* slots =
      AllocateAligned(BlockCacheState::BlockCount * BlockBytes, CacheAlignment, "IOAlignUnit", &cache->raw);
  if (slots == nullptr)
    return Fail(Kestrune::Debug::ErrorNotEnoughMemory, FacilityArchive, "IOAlignUnit - out of memory");
  for (std::uint32_t i = 0; i < BlockCacheState::BlockCount; ++i) {
    cache->entries[i] = BlockCacheEntry{EmptyBlock, false, slots + i * BlockBytes};
  }
  return true;
}

void FreeCache(BlockCacheState* cache) {
  if (cache->raw != nullptr) FreeAligned(&cache->raw, "IOAlignUnit");
  for (BlockCacheEntry& entry : cache->entries) entry = BlockCacheEntry{EmptyBlock, false, nullptr};
}

bool WriteBack(IOUnit* unit, BlockCacheEntry* entry) {
  BlockCacheState* cache = unit->cache;
  if (!entry->dirty) return true;
  // Cut at the logical end: a last block that is partly filled goes down only as far as it holds data.
  std::uint64_t count = cache->logicalEnd > entry->offset ? std::min(BlockBytes, cache->logicalEnd - entry->offset) : 0;
  bool written =
      count == 0 || WriteBelow(IOAlignUnit, unit, entry->offset, entry->slot, static_cast<std::uint32_t>(count));
  cache->writtenEnd = std::max(cache->writtenEnd, entry->offset + count);
  if (written) entry->dirty = false;
  return written;
}

// Writes back, in ascending block order, the dirty blocks that overlap [from, to).
bool WriteBackRange(IOUnit* unit, std::uint64_t from, std::uint64_t to) {
  BlockCacheState* cache = unit->cache;
  if (cache->raw == nullptr) return true;
  BlockCacheEntry* order[BlockCacheState::BlockCount];
  for (std::uint32_t i = 0; i < BlockCacheState::BlockCount; ++i) order[i] = &cache->entries[i];
  std::sort(std::begin(order), std::end(order),
            [](const BlockCacheEntry* a, const BlockCacheEntry* b) { return a->offset < b->offset; });
  bool all = true;
  for (BlockCacheEntry* entry : order) {
    bool overlaps = entry->offset != EmptyBlock && entry->offset < to && entry->offset + BlockBytes > from;
    if (overlaps && !WriteBack(unit, entry)) all = false;
  }
  return all;
}

bool FlushAll(IOUnit* unit) { return WriteBackRange(unit, 0, EmptyBlock); }

// Moves entry `index` to the front.
BlockCacheEntry* MakeMostRecent(BlockCacheState* cache, std::uint32_t index) {
  BlockCacheEntry entry = cache->entries[index];
  std::memmove(&cache->entries[1], &cache->entries[0], index * sizeof(BlockCacheEntry));
  cache->entries[0] = entry;
  return &cache->entries[0];
}

// The slot of the block at `offset`, loaded when not cached; null when a write-back or read failed.
std::uint8_t* GetBlock(IOUnit* unit, std::uint64_t offset, bool dirty) {
  BlockCacheState* cache = unit->cache;
  if (cache->raw == nullptr && !AllocateCache(cache)) return nullptr;
  for (std::uint32_t i = 0; i < BlockCacheState::BlockCount; ++i) {
    if (cache->entries[i].offset == offset) {
      BlockCacheEntry* entry = MakeMostRecent(cache, i);
      entry->dirty = entry->dirty || dirty;
      return entry->slot;
    }
  }
  BlockCacheEntry* victim = &cache->entries[BlockCacheState::BlockCount - 1];
  if (!WriteBack(unit, victim)) return nullptr;
  victim->offset = EmptyBlock;
  std::uint64_t present = cache->writtenEnd > offset ? std::min(BlockBytes, cache->writtenEnd - offset) : 0;
  std::memset(victim->slot + present, 0, BlockBytes - present);
  std::uint32_t delivered = 0;
  if (present > 0 &&
      !ReadBelow(IOAlignUnit, unit, offset, victim->slot, static_cast<std::uint32_t>(present), &delivered)) {
    return nullptr;
  }
  if (delivered != present) {
    Fail(TFILE_ERROR_SHORT_READ, FacilityArchive, "IOAlignUnit::GetBlock - %u of %llu bytes at %llu", delivered,
         static_cast<unsigned long long>(present), static_cast<unsigned long long>(offset));
    return nullptr;
  }
  victim->offset = offset;
  victim->dirty = dirty;
  return MakeMostRecent(cache, BlockCacheState::BlockCount - 1)->slot;
}

bool AlignOpen(IOStackLayer* through, IORequest* request) {
  if (!ForwardIORequest(through, request)) return false;
  IOUnit* unit = request->unit;
  std::uint64_t size = 0;
  if (!OpenedSize(IOAlignUnit, unit, "IOAlignUnit::Open", &size)) return false;
  auto* cache = new (std::nothrow) BlockCacheState{};
  if (cache == nullptr)
    return CloseBelowAndFail(IOAlignUnit, unit, Kestrune::Debug::ErrorNotEnoughMemory,
                             "IOAlignUnit::Open - out of memory");
  cache->logicalEnd = size;
  cache->writtenEnd = size;
  FreeCache(cache);  // no blocks yet; the buffer comes with the first one
  unit->cache = cache;
  return true;
}

bool AlignClose(IOStackLayer* through, IORequest* request) {
  IOUnit* unit = request->unit;
  BlockCacheState* cache = unit->cache;
  if (cache == nullptr) return ForwardIORequest(through, request);
  bool flushed = FlushAll(unit);
  FreeCache(cache);
  delete cache;
  unit->cache = nullptr;
  // The layers below close even when a block could not be written back: the unit goes away after this.
  bool closed = ForwardIORequest(through, request);
  return flushed && closed;
}

// Reads [offset, offset + count) from below straight into `out`, first writing back the cached blocks
// that hold newer data for that range.
bool ReadDirect(IOUnit* unit, std::uint64_t offset, std::uint8_t* out, std::uint64_t count, std::uint32_t* delivered) {
  return WriteBackRange(unit, offset, offset + count) &&
         ReadBelow(IOAlignUnit, unit, offset, out, static_cast<std::uint32_t>(count), delivered);
}

bool AlignRead(IOStackLayer*, IORequest* request) {
  IOUnit* unit = request->unit;
  BlockCacheState* cache = unit->cache;
  std::uint64_t start = request->offset;
  if (start > cache->logicalEnd) return RangeFailure("IOAlignUnit::Read");
  std::uint64_t end = start + std::min<std::uint64_t>(request->count, cache->logicalEnd - start);
  auto* out = static_cast<std::uint8_t*>(request->buffer);
  std::uint64_t position = start;
  // Copies the part of [position, end) that lies in the block at `blockStart` from the cache.
  auto fromCache = [&](std::uint64_t blockStart) {
    std::uint8_t* slot = GetBlock(unit, blockStart, false);
    if (slot == nullptr) return false;
    std::uint64_t part = std::min(blockStart + BlockBytes, end) - position;
    std::memcpy(out + (position - start), slot + (position - blockStart), part);
    position += part;
    return true;
  };
  if (position < end && position % BlockBytes != 0 && !fromCache(AlignDown(position, BlockBytes))) return false;
  std::uint32_t delivered = 0;
  if (position < end && end == cache->logicalEnd) {
    // A rest that ends at the logical end comes straight from below, newer cached blocks written first.
    if (!ReadDirect(unit, position, out + (position - start), end - position, &delivered)) return false;
    position += delivered;
  } else if (position < end) {
    std::uint64_t whole = AlignDown(end - position, BlockBytes);
    if (whole > 0) {
      if (!ReadDirect(unit, position, out + (position - start), whole, &delivered)) return false;
      position += delivered;
    }
    if (delivered == whole && position < end && !fromCache(position)) return false;
  }
  request->count = static_cast<std::uint32_t>(position - start);
  return true;
}

bool AlignWrite(IOStackLayer*, IORequest* request) {
  IOUnit* unit = request->unit;
  BlockCacheState* cache = unit->cache;
  std::uint64_t start = request->offset;
  std::uint64_t end = start + request->count;
  const auto* in = static_cast<const std::uint8_t*>(request->buffer);
  std::uint64_t position = start;
  while (position < end) {
    std::uint64_t blockStart = AlignDown(position, BlockBytes);
    if (position == blockStart && end - position >= BlockBytes) {
      // Whole blocks bypass the cache; cached copies of them are about to be stale.
      std::uint64_t whole = AlignDown(end - position, BlockBytes);
      for (BlockCacheEntry& entry : cache->entries) {
        if (entry.offset != EmptyBlock && entry.offset >= position && entry.offset < position + whole) {
          entry.offset = EmptyBlock;
          entry.dirty = false;
        }
      }
      if (!WriteBelow(IOAlignUnit, unit, position, in + (position - start), static_cast<std::uint32_t>(whole)))
        return false;
      position += whole;
      cache->logicalEnd = std::max(cache->logicalEnd, position);
      cache->writtenEnd = std::max(cache->writtenEnd, position);
      continue;
    }
    std::uint8_t* slot = GetBlock(unit, blockStart, true);
    if (slot == nullptr) return false;
    std::uint64_t part = std::min(blockStart + BlockBytes, end) - position;
    std::memcpy(slot + (position - blockStart), in + (position - start), part);
    position += part;
    cache->logicalEnd = std::max(cache->logicalEnd, position);
  }
  return true;
}

bool AlignFlush(IOStackLayer* through, IORequest* request) {
  bool flushed = FlushAll(request->unit);
  return ForwardIORequest(through, request) && flushed;
}

bool AlignGetSize(IOStackLayer*, IORequest* request) {
  request->offset = request->unit->cache->logicalEnd;
  return true;
}

bool AlignSetSize(IOStackLayer* through, IORequest* request) {
  BlockCacheState* cache = request->unit->cache;
  std::uint64_t size = request->offset;
  if (cache->raw != nullptr && size < cache->logicalEnd) {
    // Blocks wholly past the new end go; the block holding it keeps zeros behind it.
    std::uint64_t keptBlock = size == 0 ? EmptyBlock : AlignDown(size - 1, BlockBytes);
    for (BlockCacheEntry& entry : cache->entries) {
      if (entry.offset == EmptyBlock) continue;
      if (entry.offset == keptBlock) {
        std::memset(entry.slot + (size - entry.offset), 0, entry.offset + BlockBytes - size);
      } else if (keptBlock == EmptyBlock || entry.offset > keptBlock) {
        entry.offset = EmptyBlock;
        entry.dirty = false;
      }
    }
  }
  if (!ForwardIORequest(through, request)) return false;
  cache->logicalEnd = size;
  cache->writtenEnd = std::min(cache->writtenEnd, size);
  return true;
}

// Dirty blocks are dropped unwritten. No layer below keeps a cache, so the request ends here.
bool AlignDiscardCache(IOStackLayer*, IORequest* request) {
  FreeCache(request->unit->cache);
  return true;
}

// --- WriteVerifyIOLayer ---------------------------------------------------------------------------------

bool VerifyOpen(IOStackLayer* through, IORequest* request) {
  if (!ForwardIORequest(through, request)) return false;
  IOUnit* unit = request->unit;
  std::uint64_t size = 0;
  if (!OpenedSize(WriteVerifyIOLayer, unit, "WriteVerifyIOLayer::Open", &size)) return false;
  auto* state = new (std::nothrow) WriteVerifyState{size, nullptr, nullptr};
  if (state == nullptr) {
    return CloseBelowAndFail(WriteVerifyIOLayer, unit, Kestrune::Debug::ErrorNotEnoughMemory,
                             "WriteVerifyIOLayer::Open - out of memory");
  }
  unit->verify = state;
  return true;
}

bool VerifyClose(IOStackLayer* through, IORequest* request) {
  IOUnit* unit = request->unit;
  if (WriteVerifyState* state = unit->verify) {
    if (state->raw != nullptr) FreeAligned(&state->raw, "WriteVerifyIOLayer");
    delete state;
    unit->verify = nullptr;
  }
  return ForwardIORequest(through, request);
}

bool VerifyFailure(const IOUnit* unit, std::uint64_t offset, const char* what) {
  return Fail(Kestrune::Debug::ErrorWriteFailed, FacilityArchive, "WriteVerifyIOLayer::Write - %s at %llu - %s", what,
              static_cast<unsigned long long>(offset), unit->name != nullptr ? unit->name : "");
}

bool VerifyWrite(IOStackLayer* through, IORequest* request) {
  IOUnit* unit = request->unit;
  WriteVerifyState* state = unit->verify;
  std::uint64_t start = request->offset;
  std::uint64_t end = start + request->count;
  if (start % VerifyChunkBytes != 0) return VerifyFailure(unit, start, "write not on a chunk boundary");
  // Inside the file only whole chunks are written, so that every chunk read back is one written whole.
  if (end < state->trackedEnd && request->count % VerifyChunkBytes != 0) {
    return VerifyFailure(unit, start, "partial chunk inside the file");
  }
  if (state->raw == nullptr) {
    state->readBack = AllocateAligned(VerifyChunkBytes, PageBytes, "WriteVerifyIOLayer", &state->raw);
    if (state->readBack == nullptr)
      return Fail(Kestrune::Debug::ErrorNotEnoughMemory, FacilityArchive, "WriteVerifyIOLayer::Write - out of memory");
  }
  std::uint64_t trackedBefore = state->trackedEnd;
  state->trackedEnd = std::max(state->trackedEnd, end);
  if (!ForwardIORequest(through, request)) {
    state->trackedEnd = trackedBefore;
    return false;
  }
  const auto* written = static_cast<const std::uint8_t*>(request->buffer);
  for (std::uint64_t chunk = start; chunk < end; chunk += VerifyChunkBytes) {
    auto length = static_cast<std::uint32_t>(std::min(VerifyChunkBytes, end - chunk));
    std::uint32_t delivered = 0;
    if (!ReadBelow(WriteVerifyIOLayer, unit, chunk, state->readBack, length, &delivered)) {
      return VerifyFailure(unit, chunk, "read-back failed");
    }
    // Compared byte for byte, with the length: a checksum of zeros would match any number of them.
    if (delivered != length || std::memcmp(state->readBack, written + (chunk - start), length) != 0) {
      return VerifyFailure(unit, chunk, "read-back differs from the data written");
    }
  }
  return true;
}

bool VerifyGetSize(IOStackLayer*, IORequest* request) {
  request->offset = request->unit->verify->trackedEnd;
  return true;
}

bool VerifySetSize(IOStackLayer* through, IORequest* request) {
  WriteVerifyState* state = request->unit->verify;
  if (request->offset == state->trackedEnd) return true;
  if (!ForwardIORequest(through, request)) return false;
  state->trackedEnd = request->offset;
  return true;
}

}  // namespace

constinit const IOStackLayer UnbufferedIOLayer = MakeIOLayerTemplate(&UnbufferedIOLayer, IOLayerUnbuffered,
                                                                     {{IORequestOpen, &UnbufferedOpen},
                                                                      {IORequestClose, &UnbufferedClose},
                                                                      {IORequestRead, &UnbufferedRead},
                                                                      {IORequestWrite, &UnbufferedWrite},
                                                                      {IORequestGetSize, &UnbufferedGetSize},
                                                                      {IORequestSetSize, &UnbufferedSetSize}});

constinit const IOStackLayer IOAlignUnit = MakeIOLayerTemplate(&IOAlignUnit, IOLayerAlignUnit,
                                                               {{IORequestOpen, &AlignOpen},
                                                                {IORequestClose, &AlignClose},
                                                                {IORequestRead, &AlignRead},
                                                                {IORequestWrite, &AlignWrite},
                                                                {IORequestFlush, &AlignFlush},
                                                                {IORequestGetSize, &AlignGetSize},
                                                                {IORequestSetSize, &AlignSetSize},
                                                                {IORequestDiscardCache, &AlignDiscardCache}});

constinit const IOStackLayer WriteVerifyIOLayer = MakeIOLayerTemplate(&WriteVerifyIOLayer, IOLayerWriteVerify,
                                                                      {{IORequestOpen, &VerifyOpen},
                                                                       {IORequestClose, &VerifyClose},
                                                                       {IORequestWrite, &VerifyWrite},
                                                                       {IORequestGetSize, &VerifyGetSize},
                                                                       {IORequestSetSize, &VerifySetSize}});

}  // namespace System_Vardo
