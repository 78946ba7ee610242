// The file-system stack: every file and folder access of the program is a FileRequest handed to the top
// of a chain of FileSystemLayer records (Source/System/Layer/LayerStack.h). At run time the stack holds
// the null layer at the bottom and the host layer above it; the streaming package pushes its layer on top
// when streaming starts, and tests push fault and tracing layers. Callers normally use the functions of
// File.h, which fill a request and send it to the top.
//
// Thread safety: requests may be dispatched from any thread. Building, pushing and shutting down change
// the chain and REQUIRE that no other thread uses the stack at the time (start-up, shutdown, test set-up).
#pragma once

#include <cstdint>

#include "Source/System/Debug/ErrorCodes.h"
#include "Source/System/Layer/LayerStack.h"
#include "Source/System/Time/Time.h"

namespace Kestrune::Streaming {
// The streaming extension of an open file; ordinary files carry none.
struct StorageFile;
}  // namespace Kestrune::Streaming

namespace Kestrune::File {

// Longest path (bytes, without the terminator) the file-system stack takes. Longer paths fail; they are
// never cut, because a cut path can name another file.
constexpr std::size_t MaxPathBytes = 1023;

// Operation codes: the first word of every request; code c is served by slot (c - 8) / 4.
enum FileOperation : std::uint32_t {
  OperationSetWorkingDirectory = 8,
  OperationClose = 12,
  OperationUnused = 16,  // no operation; the host layer fails it with ErrorUnsupported
  OperationGetWorkingDirectory = 20,
  OperationEnumerate = 24,
  OperationGetType = 28,
  OperationFlush = 32,
  OperationGetInfo = 36,
  OperationGetFreeSpace = 40,
  OperationGetPosition = 44,
  OperationGetRootLength = 48,
  OperationIsAbsolutePath = 52,
  OperationIsReadOnly = 56,
  OperationMakeAbsolutePath = 60,
  OperationCreateDirectory = 64,
  OperationMove = 68,
  OperationCopy = 72,
  OperationOpen = 76,
  OperationRead = 80,
  OperationReadAt = 84,
  OperationRemoveDirectory = 88,
  OperationReopen = 92,
  OperationSetSize = 96,
  OperationSetInfo = 100,
  OperationSetPosition = 104,
  OperationDelete = 108,
  OperationWrite = 112,
  OperationWriteAt = 116,
  OperationShutdown = 120,
  OperationSyncFolder = 124,  // the folder's entries (files made, renamed or deleted in it) reach the disk
  OperationSyncVolume = 128,  // everything written on the volume holding the path reaches the disk
};
constexpr std::size_t FileOperationCount = Layer::SlotIndex(OperationSyncVolume) + 1;

// Short name of an operation ("Open", "ReadAt" ...), "?" for a code that names none.
const char* OperationName(std::uint32_t code);

// A failed request leaves its reason as the calling thread's last error code (Debug::ErrorCode):
// ErrorOpenFailed for an open, ErrorReadFailed and ErrorWriteFailed for transfers, ErrorEndOfFile for a
// read that starts at the end, ErrorDiskFull when space ran out, ErrorNotFound for a copy whose source
// did not open, ErrorUnsupported for OperationUnused and ErrorFailed for anything else.

// FileAttributes bits.
enum FileAttribute : std::uint32_t {
  FileAttributeReadOnly = 0x1,
  FileAttributeHidden = 0x2,
  FileAttributeSystem = 0x4,
  FileAttributeArchive = 0x8,
  FileAttributeTemporary = 0x10,
  FileAttributeNormal = 0x20,
  FileAttributeDirectory = 0x40,
  // The path names a symbolic link (as Windows reports a reparse point); the other fields describe
  // what it points to. Recursive deletes remove such a link instead of descending through it.
  FileAttributeSymbolicLink = 0x400,
};

// FileOpenMode bits. With none of CreateAlways, Truncate, CreateNew and OpenExisting the file is opened
// or created.
enum FileOpenMode : std::uint32_t {
  OpenRead = 0x1,
  OpenWrite = 0x2,
  OpenShareRead = 0x4,
  OpenShareWrite = 0x8,
  OpenWriteThrough = 0x40,  // every write reaches the disk before it returns
  OpenTemporary = 0x80,
  OpenCreateAlways = 0x100,  // create, or truncate an existing file
  OpenAppend = 0x200,        // positioned at the end after opening
  OpenTruncate = 0x400,      // the same as OpenCreateAlways
  OpenCreateNew = 0x800,     // fail when anything (a symbolic link too) has the name; wins over the others
  OpenExisting = 0x1000,     // fail when the file is missing
  // Every write goes to the end of the file in one step, whatever the position or offset asked, so
  // writers appending to one file (other processes too) never overwrite each other.
  OpenAppendAlways = 0x2000,
  // While open, the file is locked against other processes' locking opens: exclusively when opened for
  // writing, else shared. An open that meets a conflicting lock waits a few seconds, then fails with
  // Debug::ErrorSharingViolation.
  OpenLock = 0x4000,
};

// The mode an open file is opened again with: the same access, but never creating or truncating, so
// that a reopen finds the data it left.
constexpr std::uint32_t ReopenMode(std::uint32_t mode) {
  return (mode & ~(OpenCreateAlways | OpenTruncate | OpenCreateNew)) | OpenExisting;
}

// Type of a path: GetType results and FileInfo::type.
enum FileType : std::uint32_t { FileTypeMissing = 0, FileTypeFile = 1, FileTypeDirectory = 2 };

// SetInfo mask bits.
enum FileInfoMask : std::uint32_t { InfoMaskAttributes = 0x4, InfoMaskLastWriteTime = 0x10 };

struct FileInfo {
  const char* name;  // the path of an open file; null for a path query
  std::uint64_t size;
  std::uint32_t attributes;  // FileAttribute bits
  Time::Timestamp creationTime;
  Time::Timestamp lastWriteTime;
  Time::Timestamp lastAccessTime;
  // The last change of the file's contents or of its information: unlike the last write's time, no
  // program can set it back. 0 where the layer does not know it.
  Time::Timestamp changeTime;
  std::uint32_t type;    // FileType
  std::uint32_t normal;  // 1 when attributes hold FileAttributeNormal
  std::uint64_t volume;  // the volume holding the object: the same for objects on one volume; 0 when unknown
};

// The part every layer's open-file record starts with; layers keep their own state behind it.
struct FileObject {
  std::uint32_t mode;                   // the FileOpenMode it was opened with
  const char* path;                     // the path it was opened with ('\' separators)
  Streaming::StorageFile* storageFile;  // set by the streaming layer only; null for ordinary files
};
using FileHandle = FileObject*;

struct FileEnumerateEntry {
  const char* directoryPath;  // the path passed to Enumerate, as given
  const char* name;           // entry name, no path
  void* userValue;
  bool isDirectory;  // false for a symbolic link, wherever it points
};
// Returns false to stop the enumeration.
using FileEnumerateCallback = bool (*)(const FileEnumerateEntry& entry);

// The request sent down the stack. Each operation reads and fills only the fields its table row names
// (see OperationName's codes and File.h); the API functions start from a zeroed request.
struct FileRequest {
  std::uint32_t operation;  // FileOperation
  const char* path;
  const char* secondPath;  // destination of Move and Copy
  FileHandle file;         // input of the file operations, output of Open
  FileInfo* info;          // GetInfo points it at the filled record; GetType fills what it points to
  FileInfo embeddedInfo;   // storage for path queries
  std::uint32_t infoMask;  // FileInfoMask bits for SetInfo
  std::uint32_t mode;      // FileOpenMode for Open and Reopen; the caller's flag for Enumerate; host bits for Move
  void* buffer;
  std::uint32_t length;  // in: bytes asked for; out: bytes moved
  std::uint64_t value;   // offset, size, distance or result (all ones for Write: current position)
  std::int32_t whence;   // 0 from the beginning, 1 from the current position, 2 from the end
  char* outBuffer;
  std::uint32_t outSize;
  bool createParents;  // CreateDirectory; also the recursive flag of RemoveDirectory
  void* enumerateUserValue;
  FileEnumerateCallback enumerateCallback;
  bool overwrite;              // Copy; Move: replace the destination file (File::Replace)
  bool secure;                 // CreateDirectory: folder that every local user may use
  std::uint32_t transferFlag;  // passed from WriteAt's caller; no layer here reads it
};

using FileSystemLayer = Layer::LayerRecord<FileRequest, FileOperationCount>;
using FileSystemHandler = FileSystemLayer::Handler;
using FileSystemStack = Layer::LayerStack<FileSystemLayer>;

// The module whose shutdown (ShutdownFileSystemStack) takes the process stack down.
inline constexpr char FileModule[] = "Kestrune::File";

// The process-wide stack. Until the first request it holds a lazy layer that builds null + host layers
// and then serves the request (first requests of several threads at once wait for one build); after
// ShutdownFileSystemStack it is empty and every request fails.
FileSystemStack& GetFileSystemStack();

// Bottom layer: Shutdown succeeds, every other operation fails without touching the request or the
// last error code.
extern const FileSystemLayer NullFileSystemLayer;

// Replaces the lazy layer by null + host layers (nothing when the stack was already built or shut
// down). Requests call it themselves; start-up code may call it to build the stack early.
void InitFileSystemStack();

// Copies `layerTemplate` to a new record on top of the process stack (building it first when needed)
// and packs the slots. False when the record could not be allocated or the stack was shut down.
bool PushLayer(const FileSystemLayer& layerTemplate);

// Sends Shutdown down the stack, frees every layer record and leaves the stack empty. The shutdown
// callback of module "Kestrune::File".
void ShutdownFileSystemStack();

// The streaming package registers its layer template here when it is linked in; PushStreamingLayer
// pushes it once streaming starts. Without a registered template streaming is not present:
// PushStreamingLayer then changes nothing and returns false.
void RegisterStreamingLayer(const FileSystemLayer* layerTemplate);
bool PushStreamingLayer();

}  // namespace Kestrune::File
