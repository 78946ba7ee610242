// The layers that carry a loose unit's bytes (a core file, a memory block), the locking layer, and the
// openers of loose disk files and memory units.
#include <cstring>
#include <new>

#include "Source/Packages/vardo/IO/IOUnit.h"
#include "Source/Packages/vardo/TFile.h"
#include "Source/System/File/HostFileLayer.h"
#include "Source/System/Debug/ErrorRecord.h"
#include "Source/System/File/File.h"
#include "Source/System/Memory/StackedAllocator.h"
#include "Source/System/String/Buffers.h"
#include "Source/System/String/String.h"
#include "Source/System/Thread/Synchronization.h"

namespace System_Vardo {

using Kestrune::Debug::FacilityArchive;
using Kestrune::Debug::Fail;
namespace {

using Kestrune::String::DynamicBuffer;

// Offsets and ends must stay below 4 GiB: a read may start at 0xFFFFFFFF at the latest, and a
// write that would end exactly at 4 GiB is refused.
constexpr std::uint64_t MemoryUnitLimit = std::uint64_t{1} << 32;
// Starting size of a buffer the layer makes itself, 32 KiB. As capacity counts as file size, such
// a unit reports 32768 bytes before anything is written to it.
constexpr std::size_t OwnedMemoryCapacity = 0x8000;

// --- BaseFileIOLayer: a core file ------------------------------------------------------------------------

bool BaseFileOpen(IOStackLayer*, IORequest* request) {
  IOUnit* unit = request->unit;
  // The alternative name wins when both are given, and it is then also the name the unit keeps.
  const char* path = request->alternativeName != nullptr ? request->alternativeName : request->name;
  Kestrune::File::FileHandle file = nullptr;
  if (path == nullptr || !Kestrune::File::OpenPath(path, request->openFlags, &file)) return false;
  // The unit needs its own copy, because the request's string belongs to the caller; BaseFileClose
  // frees it. No unit field is set before the copy succeeds, so the failure path has only the file
  // to close.
  char* name = Kestrune::String::Duplicate(path, __FILE__, __LINE__);
  if (name == nullptr) {
    Kestrune::Debug::IgnoreFailure(Kestrune::File::Close(file), "the failed allocation is what is reported");
    return Fail(Kestrune::Debug::ErrorNotEnoughMemory, FacilityArchive, "BaseFileIOLayer::Open - out of memory - %s",
                path);
  }
  Kestrune::File::FileInfo info{};
  // A file whose info cannot be read still opens; the entry's sizes then stay as they were. Both
  // sizes get the same value because a loose file is stored as it is, with no packed form.
  if (Kestrune::File::GetFileInfo(file, &info)) {
    unit->entry.storedSize = info.size;
    unit->entry.fileSize = info.size;
  }
  unit->backingFile = file;
  unit->name = name;
  unit->position = 0;
  return true;
}

// The name is cleared as soon as it is freed, and the handle only after a successful close. A
// failed close therefore leaves the handle in the unit, and a second close neither frees the name
// twice nor loses the file.
bool BaseFileClose(IOStackLayer*, IORequest* request) {
  IOUnit* unit = request->unit;
  Kestrune::Memory::FreeBlock(unit->name);
  unit->name = nullptr;
  if (unit->backingFile == nullptr) return true;
  if (!Kestrune::File::Close(unit->backingFile)) return false;
  unit->backingFile = nullptr;
  return true;
}

bool BaseFileRead(IOStackLayer*, IORequest* request) {
  Kestrune::File::FileHandle file = request->unit->backingFile;
  // ReadAt works on a local count, so the request's count changes only on success, when it becomes
  // the length ReadAt reported.
  std::uint32_t length = request->count;
  if (file == nullptr || !Kestrune::File::ReadAt(file, request->buffer, &length, request->offset)) return false;
  request->count = length;
  return true;
}

bool BaseFileWrite(IOStackLayer*, IORequest* request) {
  Kestrune::File::FileHandle file = request->unit->backingFile;
  std::uint32_t length = request->count;
  if (file == nullptr || !Kestrune::File::WriteAt(file, request->buffer, &length, request->offset)) return false;
  // WriteAt can succeed with fewer bytes than asked. The caller gets no partial count from here,
  // so 512 of 4096 bytes written counts as a failure.
  if (length != request->count) {
    return Fail(Kestrune::Debug::ErrorWriteFailed, FacilityArchive,
                "BaseFileIOLayer::Write - %u of %u bytes written - %s", length, request->count, request->unit->name);
  }
  return true;
}

bool BaseFileFlush(IOStackLayer*, IORequest* request) {
  return request->unit->backingFile != nullptr && Kestrune::File::Flush(request->unit->backingFile);
}

bool BaseFileGetSize(IOStackLayer*, IORequest* request) {
  if (request->unit->backingFile == nullptr) return false;
  // The size comes from the open file and not from the entry, whose sizes were noted at Open and
  // are not updated by BaseFileWrite or BaseFileSetSize.
  std::uint64_t size = Kestrune::File::GetCachedFileInfo(request->unit->backingFile).size;
  // All ones is the file API's "size not available", not a size.
  if (size == ~std::uint64_t{0}) return false;
  request->offset = size;
  return true;
}

bool BaseFileSetSize(IOStackLayer*, IORequest* request) {
  return request->unit->backingFile != nullptr && Kestrune::File::SetSize(request->unit->backingFile, request->offset);
}

bool BaseFileSeek(IOStackLayer*, IORequest* request) {
  // SetPosition takes a signed offset. The range is checked before the cast, since anything above
  // INT64_MAX would turn negative.
  return request->unit->backingFile != nullptr && request->offset <= static_cast<std::uint64_t>(INT64_MAX) &&
         Kestrune::File::SetPosition(request->unit->backingFile, static_cast<std::int64_t>(request->offset), 0);
}

bool BaseFileReopen(IOStackLayer*, IORequest* request) {
  // The address of the unit's handle is passed, so that a handle replaced by the reopen lands in
  // the unit, where the other operations look for it.
  return request->unit->backingFile != nullptr && Kestrune::File::ReopenFile(&request->unit->backingFile);
}

// --- MemoryIOLayer: a DynamicBuffer whose capacity is the file size -------------------------------------

bool MemoryOpen(IOStackLayer*, IORequest* request) {
  // A buffer in the request is borrowed from the caller and marked as not owned; a null one makes
  // the layer create its own below.
  auto* state = new (std::nothrow) MemoryIOState{static_cast<DynamicBuffer*>(request->buffer), false};
  if (state == nullptr)
    return Fail(Kestrune::Debug::ErrorNotEnoughMemory, FacilityArchive, "MemoryIOLayer::Open - out of memory");
  if (state->buffer == nullptr) {
    state->buffer = new (std::nothrow) DynamicBuffer;
    state->owned = true;
    // A fresh buffer reads as zeros rather than as whatever the heap held before.
    if (state->buffer == nullptr || !state->buffer->SetCapacity(OwnedMemoryCapacity)) {
      // Deleting null does nothing, so this one path serves both a failed allocation and a failed
      // SetCapacity.
      delete state->buffer;
      delete state;
      return Fail(Kestrune::Debug::ErrorNotEnoughMemory, FacilityArchive, "MemoryIOLayer::Open - out of memory");
    }
    std::memset(state->buffer->Data(), 0, OwnedMemoryCapacity);
  }
  // The state is attached only once it is complete, so a failed open leaves nothing here for
  // MemoryClose to free.
  request->unit->memory = state;
  request->unit->position = 0;
  return true;
}

bool MemoryClose(IOStackLayer*, IORequest* request) {
  MemoryIOState* state = request->unit->memory;
  if (state == nullptr) return true;
  // A borrowed buffer outlives the unit with everything written to it; only one made by MemoryOpen
  // goes away here.
  if (state->owned) delete state->buffer;
  delete state;
  request->unit->memory = nullptr;
  return true;
}

bool MemoryRead(IOStackLayer*, IORequest* request) {
  DynamicBuffer* buffer = request->unit->memory->buffer;
  std::uint64_t capacity = buffer->Capacity();
  // An offset equal to the capacity is the end of the file and gives a successful read of 0 bytes;
  // one byte further fails.
  if (request->offset >= MemoryUnitLimit || request->offset > capacity) return false;
  std::uint64_t left = capacity - request->offset;
  // A read across the end is shortened: with a capacity of 32768, 100 bytes asked for at 32760
  // become 8.
  if (request->count > left) request->count = static_cast<std::uint32_t>(left);
  if (request->count > 0) std::memcpy(request->buffer, buffer->Data() + request->offset, request->count);
  return true;
}

bool MemoryWrite(IOStackLayer*, IORequest* request) {
  DynamicBuffer* buffer = request->unit->memory->buffer;
  // The sum is formed in 64 bits, so a 32-bit offset plus the count cannot wrap around below the
  // limit.
  std::uint64_t end = request->offset + request->count;
  if (end >= MemoryUnitLimit) return false;
  std::uint64_t capacity = buffer->Capacity();
  if (end > capacity) {
    // The buffer grows to exactly the write's end, because its capacity is what MemoryGetSize
    // reports. Ten bytes written at 40000 into 32768 give a size of 40010, with bytes 32768 to
    // 39999 zeroed as the gap. Data() is asked for again after this call, since growing may move
    // the bytes.
    if (!buffer->SetCapacity(end))
      return Fail(Kestrune::Debug::ErrorNotEnoughMemory, FacilityArchive, "MemoryIOLayer::Write - out of memory");
    // A gap between the old end and the write reads as zeros.
    if (request->offset > capacity) std::memset(buffer->Data() + capacity, 0, request->offset - capacity);
  }
  if (request->count > 0) std::memcpy(buffer->Data() + request->offset, request->buffer, request->count);
  return true;
}

// Writes go straight into the buffer, so nothing is ever pending.
bool MemoryFlush(IOStackLayer*, IORequest*) { return true; }

bool MemoryGetSize(IOStackLayer*, IORequest* request) {
  request->offset = request->unit->memory->buffer->Capacity();
  return true;
}

bool MemorySetSize(IOStackLayer*, IORequest* request) {
  // Resizing the buffer is resizing the file, in both directions. The limit is checked first, so a
  // refused size leaves the buffer untouched.
  return request->offset < MemoryUnitLimit && request->unit->memory->buffer->SetCapacity(request->offset);
}

// --- LockingIOLayer: every operation after Open under the unit's own lock ---------------------------------

bool LockingOpen(IOStackLayer* through, IORequest* request) {
  // The layers below open first and without the lock, which does not exist yet; if they fail,
  // there is nothing to undo.
  if (!ForwardIORequest(through, request)) return false;
  auto* lock = new (std::nothrow) Kestrune::Thread::CriticalSection;
  if (lock == nullptr) {
    // The layers below are already open by now, so they get a close request of their own before
    // the failure is reported.
    IORequest close{};
    close.operation = IORequestClose;
    close.unit = request->unit;
    ForwardIORequest(through, &close);
    return Fail(Kestrune::Debug::ErrorNotEnoughMemory, FacilityArchive, "LockingIOLayer::Open - out of memory");
  }
  Kestrune::Thread::InitLock(lock);
  request->unit->lock = lock;
  return true;
}

// The close runs outside the lock, because the lock itself is destroyed here. No other operation
// on the unit may be running or waiting at this point. The lock goes even when the layers below
// fail to close, and their result is passed on.
bool LockingClose(IOStackLayer* through, IORequest* request) {
  bool closed = ForwardIORequest(through, request);
  if (Kestrune::Thread::CriticalSection* lock = request->unit->lock) {
    Kestrune::Thread::DeleteLock(lock);
    delete lock;
    request->unit->lock = nullptr;
  }
  return closed;
}

bool LockedForward(IOStackLayer* through, IORequest* request) {
  // The guard holds the lock until the layers below have returned. It covers one request only: a
  // caller that asks for the size and then writes there can have another thread's write come in
  // between.
  Kestrune::Thread::LockGuard guard(request->unit->lock);
  return ForwardIORequest(through, request);
}

// Wraps a core-file or memory unit in a heap handle holding its first reference.
bool OpenLooseUnit(std::uint32_t stackFlags, const char* name, const char* alternativeName, std::uint32_t mode,
                   DynamicBuffer* buffer, HTFILE** file) {
  *file = nullptr;
  // The flags pick the layers of the unit's stack. It has no name, entry or sector size of its own
  // yet; BaseFileOpen fills in the name and sizes of a disk file.
  IOUnit* unit = IOUnit::Create(stackFlags, nullptr, nullptr, 0, 0);
  if (unit == nullptr) return false;
  IORequest open{};
  open.name = name;
  open.alternativeName = alternativeName;
  open.openFlags = mode;
  open.buffer = buffer;
  if (!IOUnit::Open(unit, &open)) return false;
  // This reference passes to the handle made next.
  IOUnit::AddRef(unit);
  *file = new (std::nothrow) HTFILE(unit);
  if (*file == nullptr) {
    // With no handle to own the reference, it is given back here; the failed allocation has
    // already left *file null.
    IOUnit::Release(unit);
    return Fail(Kestrune::Debug::ErrorNotEnoughMemory, FacilityArchive, "TFileOpenDiskFile - out of memory");
  }
  return true;
}

}  // namespace

// Built at compile time, so the table is ready before any static initializer could open a file.
// Each row ties an operation to its function, and the table holds its own address as its identity.
constinit const IOStackLayer BaseFileIOLayer = MakeIOLayerTemplate(&BaseFileIOLayer, IOLayerBaseFile,
                                                                   {{IORequestOpen, &BaseFileOpen},
                                                                    {IORequestClose, &BaseFileClose},
                                                                    {IORequestRead, &BaseFileRead},
                                                                    {IORequestWrite, &BaseFileWrite},
                                                                    {IORequestFlush, &BaseFileFlush},
                                                                    {IORequestGetSize, &BaseFileGetSize},
                                                                    {IORequestSetSize, &BaseFileSetSize},
                                                                    {IORequestSeek, &BaseFileSeek},
                                                                    {IORequestReopenBackingFile, &BaseFileReopen}});

// Seeking and reopening have no rows here: each memory read and write carries its own offset, and
// there is no file behind the buffer.
constinit const IOStackLayer MemoryIOLayer = MakeIOLayerTemplate(&MemoryIOLayer, IOLayerMemory,
                                                                 {{IORequestOpen, &MemoryOpen},
                                                                  {IORequestClose, &MemoryClose},
                                                                  {IORequestRead, &MemoryRead},
                                                                  {IORequestWrite, &MemoryWrite},
                                                                  {IORequestFlush, &MemoryFlush},
                                                                  {IORequestGetSize, &MemoryGetSize},
                                                                  {IORequestSetSize, &MemorySetSize}});

// An operation needs a row here to run under the lock, so one newly added to the layers below has
// to be added here as well.
constinit const IOStackLayer LockingIOLayer = MakeIOLayerTemplate(&LockingIOLayer, IOLayerLocking,
                                                                  {{IORequestOpen, &LockingOpen},
                                                                   {IORequestClose, &LockingClose},
                                                                   {IORequestRead, &LockedForward},
                                                                   {IORequestWrite, &LockedForward},
                                                                   {IORequestFlush, &LockedForward},
                                                                   {IORequestGetSize, &LockedForward},
                                                                   {IORequestSetSize, &LockedForward},
                                                                   {IORequestSeek, &LockedForward},
                                                                   {IORequestReopenBackingFile, &LockedForward},
                                                                   {IORequestDiscardCache, &LockedForward}});

}  // namespace System_Vardo

using System_Vardo::IOLayerBaseFile;
using System_Vardo::IOLayerLocking;

// The flags are translated twice: into the mode the file is opened with and into the layers
// stacked over it. The fourth argument is ignored.
bool TFileOpenDiskFile(const char* name, std::uint32_t flags, const char* alternativeName, const void*, HTFILE** file) {
  using namespace Kestrune::File;
  std::uint32_t mode = OpenRead | OpenShareRead | ((flags & TFILE_DISK_SHARE_WRITE) != 0 ? OpenShareWrite : 0u);
  // Opening for writing does not demand that the file is there already, while opening for reading
  // alone does. The next line adds that demand to a write when the caller asks for it.
  mode |= (flags & TFILE_DISK_WRITE) != 0 ? (OpenWrite | OpenAppend) : OpenExisting;
  if ((flags & TFILE_DISK_EXISTING) != 0) mode |= OpenExisting;
  constexpr std::uint32_t AppendingWrite = TFILE_DISK_WRITE | TFILE_DISK_APPEND;
  // Both bits have to be set: the append flag without the write flag changes nothing.
  if ((flags & AppendingWrite) == AppendingWrite) mode |= OpenAppendAlways;
  if ((flags & TFILE_DISK_LOCK) != 0) mode |= OpenLock;
  if ((flags & TFILE_DISK_UNBUFFERED) != 0) mode |= OpenWriteThrough | Kestrune::HostFile::OpenUnbuffered;
  std::uint32_t stackFlags = IOLayerBaseFile;
  // Not to be confused with TFILE_DISK_LOCK above, which only changes how the file is opened; this
  // one adds the layer that serializes the unit's operations between threads.
  if ((flags & TFILE_DISK_LOCKING) != 0) stackFlags |= IOLayerLocking;
  // Unbuffered access needs both halves, the open mode above and these layers.
  if ((flags & TFILE_DISK_UNBUFFERED) != 0)
    stackFlags |= System_Vardo::IOLayerUnbuffered | System_Vardo::IOLayerAlignUnit;
  if ((flags & TFILE_DISK_VERIFIED) != 0) stackFlags |= System_Vardo::IOLayerWriteVerify;
  return System_Vardo::OpenLooseUnit(stackFlags, name, alternativeName, mode, nullptr, file);
}

bool TFileCreateDiskFile(const char* name, std::uint32_t flags, std::uint32_t, std::uint32_t, HTFILE** file) {
  using namespace Kestrune::File;
  std::uint32_t mode = OpenRead | OpenWrite | OpenShareRead | OpenTruncate;
  // The mode truncates in either case; without the replace flag it also asks for a new file, so
  // that an existing one is not overwritten.
  if ((flags & TFILE_CREATE_REPLACE) == 0) mode |= OpenCreateNew;
  std::uint32_t stackFlags = IOLayerBaseFile | ((flags & TFILE_CREATE_LOCKING) != 0 ? IOLayerLocking : 0u);
  return System_Vardo::OpenLooseUnit(stackFlags, name, nullptr, mode, nullptr, file);
}

// A buffer passed in has to outlive the handle, which works on it directly; with null the unit
// makes its own and frees it at close.
bool TFileOpenMemoryIOUnit(HTFILE** file, Kestrune::String::DynamicBuffer* buffer) {
  return System_Vardo::OpenLooseUnit(System_Vardo::IOLayerMemory, nullptr, nullptr, 0, buffer, file);
}
