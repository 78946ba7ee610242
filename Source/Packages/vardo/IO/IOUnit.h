// IOUnit: the reference-counted object behind every open file of the archive store. A unit is one heap
// allocation holding, in order, the record, the name of a file stored in an archive, room for that
// file's sector offset table, and room for its data handler and error handler, so opening a stored file
// costs one allocation. Every operation on a unit is a request sent down its IO stack (IOStack.h); the
// layers keep their per-file state in the unit's fields.
//
// Thread safety: the reference count is interlocked, so references may be taken and dropped from any
// thread; everything else REQUIRES external synchronisation unless the unit's stack has the locking
// layer.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "Source/Packages/vardo/ArchiveFormat.h"
#include "Source/Packages/vardo/IO/internal/IOStack.h"
#include "Source/Packages/vardo/TFile.h"
#include "Source/Packages/vardo/TFileDiskFiles.h"
#include "Source/System/File/FileSystemLayer.h"

namespace Kestrune::String {
class DynamicBuffer;
}
namespace Kestrune::Thread {
struct CriticalSection;
}
namespace Kestrune::Vardo {
class VdaErrorHandler;
}

namespace System_Vardo {

class IOHandler;
struct TFileArchive;
// States of the layers above the backing one; each is owned by its layer and null while that layer is
// absent.
struct FileChecksumState;
struct UnbufferedIOState;
struct BlockCacheState;
struct WriteVerifyState;
struct DeltaData;
class MD5VerifyData;

// How a unit's data reaches its data handler. A sectored file starts with a read-data function that
// loads the sector table first and then puts the standard one in its place.
using ReadDataFunction = bool (*)(IOHandler* handler, void* buffer, std::uint64_t position, std::uint32_t* count);
using WriteDataFunction = bool (*)(IOHandler* handler, const void* buffer, std::uint64_t position, std::uint32_t count);

// The memory layer's state: the buffer whose capacity is the file size.
struct MemoryIOState {
  Kestrune::String::DynamicBuffer* buffer;
  bool owned;
};

// Where the parts of a unit's allocation lie; fixed when the unit is created.
struct IOUnitLayout {
  char* inlineName;                  // a stored file's name, or null
  std::size_t nameCapacity;          // bytes of that room, terminator included
  std::uint32_t* sectorTableRoom;    // room for the sector offset table, or null
  std::uint32_t sectorTableEntries;  // entries that room holds
  void* handlerStorage;              // room for the data handler, or null
  void* errorHandlerStorage;         // room for the error handler, or null
};

struct IOUnit {
  // Room reserved in a stored file's allocation for its handlers; every handler class fits.
  static constexpr std::size_t HandlerStorageBytes = 256;
  static constexpr std::size_t ErrorHandlerStorageBytes = 64;

  BlockEntry entry;         // its file size is the size every layer reports
  std::int32_t blockIndex;  // in the owner archive's block vector, NoBlockIndex for none
  std::uint64_t position;
  Kestrune::File::FileHandle backingFile;  // base-file units
  char* name;  // base-file units: an owned copy of the opened name; stored files: the inline name
  FileChecksumState* checksumState;
  Kestrune::Thread::CriticalSection* lock;  // the locking layer's
  IOHandler* dataHandler;
  Kestrune::Vardo::VdaErrorHandler* errorHandler;
  ReadDataFunction readData;
  WriteDataFunction writeData;
  IOStackLayer* stack;          // top record
  TFileArchive* ownerArchive;   // holds one counted reference while the unit is open
  TFileArchive* lookupArchive;  // the archive handle the file was found through; null = the owner
  std::atomic<std::uint32_t> referenceCount;
  MemoryIOState* memory;
  UnbufferedIOState* unbuffered;
  BlockCacheState* cache;
  WriteVerifyState* verify;
  DeltaData* delta;
  MD5VerifyData* md5Chunks;
  IOUnitLayout layout;

  // A new unit with reference count 0 on the stack of `stackFlags`, not yet opened. With a block entry
  // (a file stored in an archive) the allocation also holds the name, the sector-table room the entry
  // needs at `sectorSize` (none under TFILE_FILE_RAW, at most 3 entries under IOOpenOwnSectorTable) and the
  // handler storage. Null, with an error record, when the stack is not available or memory ran out.
  static IOUnit* Create(std::uint32_t stackFlags, const char* name, const BlockEntry* entry, std::uint32_t sectorSize,
                        std::uint32_t openFlags);
  // Frees a unit that was never opened, or whose Open failed, without sending Close.
  static void Destroy(IOUnit* unit);

  // Sends Open with the request's fields (unit and code are filled in). On failure the unit is destroyed
  // and false returned; on success the caller takes the first reference with AddRef.
  static bool Open(IOUnit* unit, IORequest* request);

  static void AddRef(IOUnit* unit);
  // Drops one reference; the last one sends Close down the stack and frees the unit. False only when
  // that Close failed (a file being written could not be finished), so a writer learns it at close.
  static bool Release(IOUnit* unit);

  // Releases the owner archive's reference and clears the owner.
  void ReleaseOwnerArchive();

  // Sends a request about this unit to its stack.
  bool Send(IORequest* request);
  // Sends a request about this unit to the layers below `layer` (a template in its stack), whatever its
  // code. ForwardIORequest passes on a handler's own request; a layer that needs another operation of
  // the layers below it (a read inside a write) sends it here, because the packing rule moves the
  // handlers of a code up past every layer that lacks it.
  bool SendBelow(const IOStackLayer& layer, IORequest* request);

  // Destroys the data and error handlers, in place when they live in the unit's allocation.
  void DestroyHandlers();
};

// Convenience senders. Offsets are 64-bit throughout; nothing is cut to 32 bits.
namespace IOStack {
// Reads up to `count` bytes at `offset`. With `delivered` the count read is stored there and a short read
// succeeds; without it anything short of `count` fails (error 38), so a truncated source never leaves
// unread bytes looking like data.
bool Read(IOUnit* unit, std::uint64_t offset, void* buffer, std::uint32_t count, std::uint32_t* delivered = nullptr);
bool Write(IOUnit* unit, std::uint64_t offset, const void* buffer, std::uint32_t count);
bool Flush(IOUnit* unit);
bool GetSize(IOUnit* unit, std::uint64_t* size);
bool SetSize(IOUnit* unit, std::uint64_t size);
bool ReopenBackingFile(IOUnit* unit);
bool DiscardCache(IOUnit* unit);
}  // namespace IOStack

}  // namespace System_Vardo
