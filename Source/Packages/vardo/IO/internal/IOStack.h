// The per-file IO stack of the archive store. Every open file (a file stored in an archive, a loose disk
// file, an archive's host file, a block of memory) is an IOUnit (IOUnit.h), and every operation on it is
// an IORequest sent to the top of the unit's stack: a chain of IOStackLayer records, one layer kind per
// flag bit. It is an instance of the generic layer stack (System/Layer/LayerStack.h): the operation code
// is the request's first word and names slot (code - 8) / 4, and pushing packs the slots.
//
// Stacks hold no per-file state; each layer keeps its state in a field of the unit. The IOStackManager
// builds one stack per flag set on first demand, caches it and shares it with every unit opened with the
// same flags.
//
// Thread safety: GetStack may be called from any thread; published stacks never change until Shutdown.
// Requests on one unit REQUIRE external synchronisation unless its stack has the locking layer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <utility>

#include "Source/System/Layer/LayerStack.h"

namespace System_Vardo {

struct BlockEntry;
struct IOUnit;

enum IORequestCode : std::uint32_t {
  IORequestOpen = 8,
  IORequestClose = 12,
  IORequestRead = 16,   // buffer, offset, count (in: wanted, out: delivered)
  IORequestWrite = 20,  // buffer, offset, count
  IORequestFlush = 24,
  IORequestGetSize = 28,  // out: offset field
  IORequestSetSize = 32,  // offset field = new size
  IORequestSeek = 36,     // offset field = position of the backing file
  IORequestReopenBackingFile = 40,
  IORequestDiscardCache = 44,
};
constexpr std::size_t IOOperationCount = Kestrune::Layer::SlotIndex(IORequestDiscardCache) + 1;

// Open flags of the stack's own, next to the openers' (disk open modes, the file-open flags of TFile.h).
enum IOOpenFlag : std::uint32_t {
  IOOpenReopen = 0x10000,          // internal reopen of a unit whose entry is already in place
  IOOpenOwnSectorTable = 0x20000,  // leave large sector tables out of the unit's allocation
};

// One flag bit per layer kind; a unit's stack is chosen by the OR of the kinds it needs.
enum IOLayerFlag : std::uint32_t {
  IOLayerBaseFile = 0x1,
  IOLayerArchiveFile = 0x2,
  IOLayerMemory = 0x4,
  IOLayerFileChecksum = 0x8,
  IOLayerLocking = 0x10,
  IOLayerUnbuffered = 0x40,
  IOLayerAlignUnit = 0x80,  // the block cache; pushed only above the write-verify layer, never for its own bit
  IOLayerWriteVerify = 0x100,
  IOLayerMetadata = 0x200,
  IOLayerDelta = 0x400,
  IOLayerMD5Chunk = 0x4000,
};

// The request record; zero-filled before each use (IORequest{} does that).
struct IORequest {
  std::uint32_t operation;  // IORequestCode
  IOUnit* unit;
  const char* name;             // Open
  const char* alternativeName;  // Open: the base-file layer opens this name instead when it is set
  std::uint32_t openFlags;      // Open: disk open mode or file-open flags, plus IOOpenFlag bits
  std::uint32_t reserved[2];
  const BlockEntry* blockEntry;  // Open: copied into the unit
  std::int32_t blockIndex;       // Open: index in the owner archive's block vector, NoBlockIndex for none
  void* buffer;                  // Read, Write; Open of a memory unit: the DynamicBuffer to use
  std::uint64_t offset;          // Read/Write offset, GetSize result, SetSize size, Seek position
  std::uint32_t count;           // Read: in wanted, out delivered; Write: bytes to write
  std::uint32_t reservedWord;
};

constexpr std::int32_t NoBlockIndex = -2;

// The IO layer record: the generic record's identity, next and slots plus a flag word. In a template the
// flag word is the layer's own bit; in the top record of a stack it is the OR of all its layers' bits.
struct IOStackLayer {
  using RequestType = IORequest;
  using Handler = bool (*)(IOStackLayer* through, IORequest* request);
  static constexpr std::size_t Slots = IOOperationCount;

  std::uint32_t flags;
  const IOStackLayer* identity;  // the template this record was copied from
  IOStackLayer* next;            // the layer below, null at the bottom
  Handler slots[Slots];          // Open, Close, Read, Write, Flush, GetSize, SetSize, Seek, Reopen, Discard
};

using IOStackHandler = IOStackLayer::Handler;

// Builds a layer template with the generic builder (Layer::MakeTemplate) and sets its flag word.
constexpr IOStackLayer MakeIOLayerTemplate(const IOStackLayer* self, std::uint32_t flag,
                                           std::initializer_list<std::pair<std::uint32_t, IOStackHandler>> handlers) {
  IOStackLayer layer = Kestrune::Layer::MakeTemplate(self, handlers);
  layer.flags = flag;
  return layer;
}

// Sends a request to a stack's top record; false for a null stack.
inline bool SendIORequest(IOStackLayer* top, IORequest* request) { return Kestrune::Layer::Dispatch(top, request); }
// Passes a request from a handler to the layer below the record it was called through.
inline bool ForwardIORequest(IOStackLayer* through, IORequest* request) {
  return Kestrune::Layer::Forward(through, request);
}

// Layer templates of this module (a template's identity points to itself); the delta kinds have theirs
// beside the delta files (Repair/DeltaFiles.h).
extern const IOStackLayer NullIOLayer;          // flag 0: every operation fails
extern const IOStackLayer BaseFileIOLayer;      // 0x1: a core file
extern const IOStackLayer ArchiveFileIOLayer;   // 0x2: a file stored in an archive, through its data handler
extern const IOStackLayer MemoryIOLayer;        // 0x4: a DynamicBuffer
extern const IOStackLayer FileChecksumIOLayer;  // 0x8: whole-file CRC-32 and MD5 of a file being written
extern const IOStackLayer LockingIOLayer;       // 0x10: the unit's critical section around every operation
extern const IOStackLayer UnbufferedIOLayer;    // 0x40: transfers of any alignment on an unbuffered file
extern const IOStackLayer IOAlignUnit;          // 0x80: a cache of four 1 MB blocks (pushed for 0x100)
extern const IOStackLayer WriteVerifyIOLayer;   // 0x100: every chunk written is read back and compared
extern const IOStackLayer MD5ChunkIOLayer;      // 0x4000: the verification unit (MD5ChunkIOLayer.h)

// The process-wide cache of stacks, one per flag set: a list of nodes that is only ever appended to, so
// lookups walk it without a lock. Registered as module "System_Vardo::IOStackManager" (which uses
// "Kestrune::Memory"); its shutdown frees every stack, so units must be closed before then.
class IOStackManager {
 public:
  // The top record of the stack for `flags`, built and cached on first demand; flag 0 gives the null
  // layer alone. Null, with an error record, when memory ran out.
  static IOStackLayer* GetStack(std::uint32_t flags);
  // Frees every cached stack and the manager; the next GetStack starts a new one.
  static void Shutdown();
};

}  // namespace System_Vardo
