/*
 * Creates units in a single allocation, opens and closes them, and turns file operations into
 * requests for the unit's IO stack. Create picks the stack and lays out the memory, Open sends the
 * first request, and the last Release sends Close before freeing. The IOStack functions fill an
 * IORequest and pass it to Send, which starts at the top record, while SendBelow lets a layer
 * start further down. Results come back in the same request's fields, so a request must outlive
 * its Send.
 */
#include "Source/Packages/vardo/IO/IOUnit.h"

#include <cstring>
#include <new>
#include <type_traits>

#include "Source/Packages/vardo/ArchiveRegistry.h"
#include "Source/Packages/vardo/IO/IOHandler.h"
#include "Source/Packages/vardo/IO/internal/VdaErrorHandler.h"
#include "Source/Packages/vardo/TFile.h"
#include "Source/System/Debug/ErrorRecord.h"

namespace System_Vardo {

using Kestrune::Debug::FacilityArchive;
using Kestrune::Debug::Fail;
namespace {

constexpr std::size_t PartAlignment = alignof(std::max_align_t);

// Rounds up to a whole number of alignment units: with an alignment of 16, 17 becomes 32, 16 stays
// 16 and 0 stays 0, so an empty part takes no space.
constexpr std::size_t AlignPart(std::size_t size) { return (size + PartAlignment - 1) / PartAlignment * PartAlignment; }

// Sector-table entries a stored file's allocation holds: n + 2 for a sectored file, 3 for a single unit,
// none for an unsectored file, for raw access, or for a file that cannot be sectored at all (the handler
// then refuses it). A stored file (one that exists) keeps its table in the unit only when its stored data
// can hold it: the sizes come from the archive's tables, and a damaged one must not size the allocation.
std::uint32_t SectorTableRoomEntries(const BlockEntry& entry, std::uint32_t sectorSize, std::uint32_t openFlags) {
  if ((entry.flags & BlockFlagCompressionMask) == 0 || (openFlags & TFILE_FILE_RAW) != 0) return 0;
  if ((entry.flags & BlockFlagSingleUnit) != 0) return 3;
  if (sectorSize == 0 || entry.fileSize > 0xFFFFFFFFu) return 0;
  std::uint64_t entries = SectorCount(entry.fileSize, sectorSize) + 2;
  if ((openFlags & IOOpenOwnSectorTable) != 0 && entries > 3) return 0;
  // A file of 3 sectors has 5 entries here, and 4 of them (16 bytes) must fit in its stored data:
  // a stored size of 15 gives no room, 16 gives all 5.
  if ((entry.flags & BlockFlagExists) != 0 && 4 * (entries - 1) > entry.storedSize) return 0;
  return static_cast<std::uint32_t>(entries);
}

}  // namespace

// Handlers are placed in fixed-size room with the error handler's directly behind, so a class that
// outgrows its room must stop the build instead of overrunning its neighbour.
static_assert(sizeof(SectorInPlaceReadWriteHandler) <= IOUnit::HandlerStorageBytes);
static_assert(sizeof(VardoInPlaceReadWriteHandler) <= IOUnit::HandlerStorageBytes);
static_assert(sizeof(Kestrune::Vardo::VdaErrorHandler) <= IOUnit::ErrorHandlerStorageBytes);

IOUnit* IOUnit::Create(std::uint32_t stackFlags, const char* name, const BlockEntry* entry, std::uint32_t sectorSize,
                       std::uint32_t openFlags) {
  IOStackLayer* stack = IOStackManager::GetStack(stackFlags);
  if (stack == nullptr) return nullptr;

  std::size_t total = AlignPart(sizeof(IOUnit));
  std::size_t nameOffset = 0;
  std::size_t tableOffset = 0;
  std::size_t handlerOffset = 0;
  std::uint32_t tableEntries = 0;
  std::size_t nameLength = name == nullptr ? 0 : std::strlen(name);
  if (entry != nullptr) {
    // Offsets are settled before allocating, and each part starts aligned. With an alignment of
    // 16, a 10-character name takes 11 bytes rounded to 16, and a 5-entry table takes 20 rounded
    // to 32.
    nameOffset = total;
    total += AlignPart(nameLength + 1);
    tableEntries = SectorTableRoomEntries(*entry, sectorSize, openFlags);
    tableOffset = total;
    total += AlignPart(std::size_t{tableEntries} * sizeof(std::uint32_t));
    handlerOffset = total;
    total += HandlerStorageBytes + ErrorHandlerStorageBytes;
  }
  void* memory = ::operator new (total, std::align_val_t{PartAlignment}, std::nothrow);
  if (memory == nullptr) {
    Fail(Kestrune::Debug::ErrorNotEnoughMemory, FacilityArchive, "IOUnit::Create - out of memory (%zu bytes)", total);
    return nullptr;
  }
  auto* bytes = static_cast<std::uint8_t*>(memory);
  // Value initialisation leaves the pointers null and the reference count 0; later null checks,
  // such as those in DestroyHandlers, depend on that.
  IOUnit* unit = new (memory) IOUnit{};
  unit->blockIndex = NoBlockIndex;
  unit->stack = stack;
  if (entry != nullptr) {
    unit->layout.inlineName = reinterpret_cast<char*>(bytes + nameOffset);
    std::memcpy(unit->layout.inlineName, name == nullptr ? "" : name, nameLength + 1);
    unit->layout.nameCapacity = nameLength + 1;
    unit->name = unit->layout.inlineName;
    // With no entries the table offset equals the handler offset, so the pointer stays null to
    // keep table data out of the handler room.
    if (tableEntries > 0) unit->layout.sectorTableRoom = reinterpret_cast<std::uint32_t*>(bytes + tableOffset);
    unit->layout.sectorTableEntries = tableEntries;
    unit->layout.handlerStorage = bytes + handlerOffset;
    unit->layout.errorHandlerStorage = bytes + handlerOffset + HandlerStorageBytes;
  }
  return unit;
}

// The destructor does not follow the unit's raw pointers, so handlers and layer state must already
// be gone. The aligned delete has to match the aligned new in Create.
void IOUnit::Destroy(IOUnit* unit) {
  if (unit == nullptr) return;
  unit->~IOUnit();
  ::operator delete (unit, std::align_val_t{PartAlignment});
}

bool IOUnit::Open(IOUnit* unit, IORequest* request) {
  request->operation = IORequestOpen;
  if (unit->Send(request)) return true;
  Destroy(unit);
  return false;
}

void IOUnit::AddRef(IOUnit* unit) { unit->referenceCount.fetch_add(1); }

bool IOUnit::Release(IOUnit* unit) {
  // fetch_sub returns the count before the decrement, so exactly one caller sees 1 and goes on to
  // close. From a count of 2, the first release returns here and the second closes.
  if (unit == nullptr || unit->referenceCount.fetch_sub(1) != 1) return true;
  bool closed = true;
  if (unit->stack != nullptr) {
    IORequest close{};
    close.operation = IORequestClose;
    // The result is kept because the unit is freed even when Close fails; the caller must not use
    // the pointer again to retry.
    closed = unit->Send(&close);
  }
  Destroy(unit);
  return closed;
}

void IOUnit::ReleaseOwnerArchive() {
  if (ownerArchive == nullptr) return;
  ReleaseArchivePtr(ownerArchive);
  ownerArchive = nullptr;
}

bool IOUnit::Send(IORequest* request) {
  request->unit = this;
  return SendIORequest(stack, request);
}

bool IOUnit::SendBelow(const IOStackLayer& layer, IORequest* request) {
  request->unit = this;
  std::size_t slot = Kestrune::Layer::SlotIndex(request->operation);
  if (slot >= IOStackLayer::Slots) return false;
  // The handlers of a code fill the top records in stack order: the one after the implementers down
  // to `layer` serves the layers below it.
  std::size_t above = 0;
  // Counts through identity, the layer's template, because a record's own slots have been
  // repacked. If the top layer lacks the code and `layer`, second, has it, the count is 1, so the
  // request starts at the second record, which holds the handler of the next implementer below
  // `layer`.
  for (const IOStackLayer* record = stack; record != nullptr; record = record->next) {
    if (record->identity->slots[slot] != nullptr) ++above;
    if (record->identity == &layer) break;
  }
  IOStackLayer* target = stack;
  for (std::size_t i = 0; i < above && target != nullptr; ++i) target = target->next;
  return SendIORequest(target, request);
}

void IOUnit::DestroyHandlers() {
  auto destroy = [](auto*& object, void* storage) {
    if (object == nullptr) return;
    using Object = std::remove_reference_t<decltype(*object)>;
    // An object at the storage address lives inside the unit's allocation, so only its destructor
    // may run; one elsewhere was allocated separately and is deleted. Clearing the pointer makes a
    // repeated call harmless.
    if (static_cast<void*>(object) == storage) {
      object->~Object();
    } else {
      delete object;
    }
    object = nullptr;
  };
  destroy(dataHandler, layout.handlerStorage);
  destroy(errorHandler, layout.errorHandlerStorage);
}

namespace IOStack {
namespace {

bool SendSimple(IOUnit* unit, IORequestCode code) {
  IORequest request{};
  request.operation = code;
  return unit != nullptr && unit->Send(&request);
}

}  // namespace

bool Read(IOUnit* unit, std::uint64_t offset, void* buffer, std::uint32_t count, std::uint32_t* delivered) {
  if (unit == nullptr) return false;
  IORequest request{};
  request.operation = IORequestRead;
  request.buffer = buffer;
  request.offset = offset;
  request.count = count;
  if (!unit->Send(&request)) return false;
  // The layers report the bytes read in request.count. If 4096 are asked for and 1000 arrive, a
  // caller passing `delivered` gets 1000 and true, while one without it gets the short-read error.
  if (delivered != nullptr) {
    *delivered = request.count;
    return true;
  }
  if (request.count != count) {
    return Fail(TFILE_ERROR_SHORT_READ, FacilityArchive, "IOStack::Read - %u of %u bytes at %llu", request.count, count,
                static_cast<unsigned long long>(offset));
  }
  return true;
}

bool Write(IOUnit* unit, std::uint64_t offset, const void* buffer, std::uint32_t count) {
  if (unit == nullptr) return false;
  IORequest request{};
  request.operation = IORequestWrite;
  // Reads and writes share one non-const buffer field, so the cast is needed; layers handling a
  // write must treat the data as read-only.
  request.buffer = const_cast<void*>(buffer);
  request.offset = offset;
  request.count = count;
  return unit->Send(&request);
}

bool Flush(IOUnit* unit) { return SendSimple(unit, IORequestFlush); }

// The size travels in the request's offset field, here and in SetSize. On failure `*size` is left
// untouched.
bool GetSize(IOUnit* unit, std::uint64_t* size) {
  if (unit == nullptr) return false;
  IORequest request{};
  request.operation = IORequestGetSize;
  if (!unit->Send(&request)) return false;
  *size = request.offset;
  return true;
}

bool SetSize(IOUnit* unit, std::uint64_t size) {
  if (unit == nullptr) return false;
  IORequest request{};
  request.operation = IORequestSetSize;
  request.offset = size;
  return unit->Send(&request);
}

bool ReopenBackingFile(IOUnit* unit) { return SendSimple(unit, IORequestReopenBackingFile); }
bool DiscardCache(IOUnit* unit) { return SendSimple(unit, IORequestDiscardCache); }

}  // namespace IOStack

}  // namespace System_Vardo
