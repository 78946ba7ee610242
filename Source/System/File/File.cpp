/*
 * Turns file calls into FileRequest records and sends them to the file-system stack, which does
 * the work. A function fills in the fields its operation uses, dispatches the request and copies
 * any answers out on success. On top of these sit helpers that read a whole file, reopen one,
 * create parent folders, and delete or list folders through Enumerate with a callback. The
 * deleting walk passes its state as the user value and joins folder and entry names without adding
 * a separator, so the folder path it starts from must end in one.
 */
#include "Source/System/File/File.h"

#include <cstring>

#include "Source/System/Debug/ErrorRecord.h"
#include "Source/System/File/EntryList.h"
#include "Source/System/Memory/StackedAllocator.h"
#include "Source/System/String/PathText.h"
#include "Source/System/String/String.h"

namespace Kestrune::File {
namespace {

constexpr char ThisUnit[] = "File";
// Longest path (with its terminator) the tree walks build from a folder and an entry name.
constexpr std::size_t WalkPathBytes = 1024;

FileRequest NewRequest(FileOperation operation) {
  FileRequest request{};
  request.operation = operation;
  return request;
}

bool Send(FileRequest& request) { return GetFileSystemStack().Dispatch(&request); }

bool SendPath(FileOperation operation, const char* path) {
  FileRequest request = NewRequest(operation);
  request.path = path;
  return Send(request);
}

bool SendFile(FileOperation operation, FileHandle file) {
  FileRequest request = NewRequest(operation);
  request.file = file;
  return Send(request);
}

// Serves both SetPosition and SetSize: the distance or the size travels in the same value field,
// and SetSize passes 0 for whence.
bool SendPosition(FileHandle file, std::uint64_t value, std::int32_t whence, FileOperation operation) {
  FileRequest request = NewRequest(operation);
  request.file = file;
  request.value = value;
  request.whence = whence;
  return Send(request);
}

// GetInfo of an open file; on return request.info points at the record's FileInfo when one was given.
bool SendFileInfo(FileHandle file, FileRequest& request) {
  request = NewRequest(OperationGetInfo);
  request.file = file;
  return Send(request);
}

// "folder" + "name" into out; false (code 8) when it does not fit.
bool JoinEntryPath(char* out, const char* directory, const char* name, const char* suffix) {
  std::size_t directoryLength = std::strlen(directory);
  std::size_t nameLength = std::strlen(name);
  std::size_t suffixLength = std::strlen(suffix);
  // Uses >= because the terminator needs a byte too: 1023 characters fit in the 1024-byte buffer,
  // 1024 do not.
  if (directoryLength + nameLength + suffixLength >= WalkPathBytes) {
    Debug::SetLastErrorCode(Debug::ErrorFailed);
    return false;
  }
  std::memcpy(out, directory, directoryLength);
  std::memcpy(out + directoryLength, name, nameLength);
  std::memcpy(out + directoryLength + nameLength, suffix, suffixLength + 1);
  return true;
}

struct DeleteContentsState {
  bool ok;
  bool clearAttributes;
};

// Deletes one entry, calling Enumerate with itself for a folder. Nested walks share one state, so
// a failure at any depth clears `ok` for the whole deletion. Each level keeps its own path buffer
// on the call stack.
bool DeleteEntry(const FileEnumerateEntry& entry) {
  auto* state = static_cast<DeleteContentsState*>(entry.userValue);
  char path[WalkPathBytes];
  bool deleted = false;
  if (entry.isDirectory) {
    // The added "/" lets the nested walk append names directly: "a/" and "b" give "a/b/", and a
    // file "c" below it becomes "a/b/c".
    if (JoinEntryPath(path, entry.directoryPath, entry.name, "/")) {
      bool walked = Enumerate(path, state, &DeleteEntry, true);
      // RemoveDirectory stands first so that it is tried even when the walk failed; the entry
      // still counts as deleted only if both succeeded.
      deleted = RemoveDirectory(path) && walked;
    }
  } else if (JoinEntryPath(path, entry.directoryPath, entry.name, "")) {
    if (state->clearAttributes)
      Debug::IgnoreFailure(SetNormalAttributes(path), "the delete that follows reports a file it cannot remove");
    deleted = Delete(path);
  }
  if (!deleted) state->ok = false;
  return true;  // one failure does not stop the walk
}

struct FilesFirstState {
  void* userValue;
  FileEnumerateCallback callback;
  EntryList directories;
  bool outOfMemory;
};

// Passes files on at once with the caller's own user value put back, and holds folder names for
// later. Returning false ends the walk, so outOfMemory records that the list, and not the caller's
// callback, was the reason.
bool ReportFilesCollectDirectories(const FileEnumerateEntry& entry) {
  auto* state = static_cast<FilesFirstState*>(entry.userValue);
  if (entry.isDirectory) {
    if (state->directories.Add(entry.name, true)) return true;
    state->outOfMemory = true;
    return false;
  }
  return state->callback(FileEnumerateEntry{entry.directoryPath, entry.name, state->userValue, false});
}

}  // namespace

// Starts the request at the given layer, where OpenPath starts at the top one. *file is written on
// success alone, so a caller's handle keeps its value when the open fails.
bool OpenWithLayer(FileSystemLayer* layer, const char* path, std::uint32_t mode, FileHandle* file) {
  FileRequest request = NewRequest(OperationOpen);
  request.path = path;
  request.mode = mode;
  if (!Layer::Dispatch(layer, &request)) return false;
  *file = request.file;
  return true;
}

bool OpenPath(const char* path, std::uint32_t mode, FileHandle* file) {
  return OpenWithLayer(GetFileSystemStack().Top(), path, mode, file);
}

bool Close(FileHandle file) { return SendFile(OperationClose, file); }

bool Read(FileHandle file, void* buffer, std::uint32_t* length) {
  FileRequest request = NewRequest(OperationRead);
  request.file = file;
  request.buffer = buffer;
  // The wanted count is saved in the request before *length is cleared, so a failed read reports 0
  // bytes.
  request.length = *length;
  *length = 0;
  if (!Send(request)) return false;
  *length = request.length;
  return true;
}

bool ReadExact(FileHandle file, void* buffer, std::uint32_t count) {
  std::uint32_t length = count;
  // A short read counts as a failure here: if 100 bytes are asked for and Read succeeds with 60,
  // the result is false, though the 60 bytes may already be in the buffer.
  return Read(file, buffer, &length) && length == count;
}

bool ReadAt(FileHandle file, void* buffer, std::uint32_t* length, std::uint64_t offset) {
  FileRequest request = NewRequest(OperationReadAt);
  request.file = file;
  request.buffer = buffer;
  request.length = *length;
  request.value = offset;
  *length = 0;
  if (!Send(request)) return false;
  *length = request.length;
  return true;
}

bool ReadAtCompat(void* buffer, FileHandle file, std::uint64_t offset, std::uint32_t count) {
  std::uint32_t length = count;
  return ReadAt(file, buffer, &length, offset) && length == count;
}

bool Write(FileHandle file, const void* buffer, std::uint32_t* length) {
  FileRequest request = NewRequest(OperationWrite);
  request.file = file;
  // The request has one buffer field for both directions, hence the cast; the data must still be
  // treated as read-only during a write.
  request.buffer = const_cast<void*>(buffer);
  request.length = *length;
  request.value = ~std::uint64_t{0};
  // Unlike in Read, *length keeps the requested count when the write fails, so it says nothing
  // about the bytes written unless the result is true.
  if (!Send(request)) return false;
  *length = request.length;
  return true;
}

bool WriteAt(FileHandle file, const void* buffer, std::uint32_t* length, std::uint64_t offset,
             std::uint32_t transferFlag) {
  FileRequest request = NewRequest(OperationWriteAt);
  request.file = file;
  request.buffer = const_cast<void*>(buffer);
  request.length = *length;
  request.value = offset;
  request.transferFlag = transferFlag;
  if (!Send(request)) return false;
  *length = request.length;
  return true;
}

bool WriteAtCompat(FileHandle file, const void* buffer, std::uint32_t offsetLow, std::uint32_t offsetHigh,
                   std::uint32_t count, std::uint32_t transferFlag) {
  std::uint32_t length = count;
  // The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
  // High 1 and low 0x10 give 0x100000010.
  std::uint64_t offset = (std::uint64_t{offsetHigh} << 32) | offsetLow;
  return WriteAt(file, buffer, &length, offset, transferFlag) && length == count;
}

bool SetPosition(FileHandle file, std::int64_t distance, std::int32_t whence) {
  // A negative distance survives the cast as its 64-bit two's complement pattern: -10 travels as
  // 2^64 - 10 and has to be read back as signed.
  return SendPosition(file, static_cast<std::uint64_t>(distance), whence, OperationSetPosition);
}

bool GetPosition(FileHandle file, std::uint64_t* position) {
  FileRequest request = NewRequest(OperationGetPosition);
  request.file = file;
  if (!Send(request)) return false;
  *position = request.value;
  return true;
}

bool SetSize(FileHandle file, std::uint64_t size) { return SendPosition(file, size, 0, OperationSetSize); }

bool Flush(FileHandle file) { return SendFile(OperationFlush, file); }

bool GetFileInfo(FileHandle file, FileInfo* info) {
  FileRequest request;
  // A request that succeeds without supplying an info record is treated as a failure, because
  // there is nothing to copy.
  if (!SendFileInfo(file, request) || request.info == nullptr) return false;
  *info = *request.info;
  return true;
}

// Returns a reference to the open file's own record, not a copy, so take what is needed before
// closing the file. When no record can be had, the reference is to one shared constant, so callers
// never get a null.
const FileInfo& GetCachedFileInfo(FileHandle file) {
  static const FileInfo notAvailable{nullptr, ~std::uint64_t{0}, 0, 0, 0, 0, 0, 0, 0, 0};
  FileRequest request;
  if (!SendFileInfo(file, request) || request.info == nullptr) return notAvailable;
  return *request.info;
}

bool GetPathInfo(const char* path, FileInfo* info) {
  FileRequest request = NewRequest(OperationGetInfo);
  request.path = path;
  // The answer has its storage inside the local request, so it must be copied out before this
  // function returns.
  request.info = &request.embeddedInfo;
  if (!Send(request)) return false;
  *info = *request.info;
  return true;
}

std::uint32_t GetType(const char* path) {
  if (path == nullptr) return FileTypeMissing;
  FileRequest request = NewRequest(OperationGetType);
  request.path = path;
  request.info = &request.embeddedInfo;
  // A failed request gives the same answer as a null path, so FileTypeMissing can also mean that
  // the query itself failed.
  return Send(request) ? request.embeddedInfo.type : FileTypeMissing;
}

bool IsReadOnly(const char* path) { return SendPath(OperationIsReadOnly, path); }

bool IsAbsolutePath(const char* path) { return SendPath(OperationIsAbsolutePath, path); }

std::uint32_t GetRootLength(const char* path) {
  FileRequest request = NewRequest(OperationGetRootLength);
  request.path = path;
  return Send(request) ? static_cast<std::uint32_t>(request.value) : 0;
}

std::uint64_t GetFreeSpace(const char* path) {
  FileRequest request = NewRequest(OperationGetFreeSpace);
  request.path = path;
  // A result of 0 stands both for a failed request and for a volume with no space left.
  return Send(request) ? request.value : 0;
}

bool MakeAbsolutePath(const char* path, char* out, std::uint32_t outSize) {
  FileRequest request = NewRequest(OperationMakeAbsolutePath);
  request.path = path;
  request.outBuffer = out;
  request.outSize = outSize;
  return Send(request);
}

bool GetWorkingDirectory(char* out, std::uint32_t outSize) {
  // Emptied first, so the caller finds a terminated string even if the request fails before
  // anything is written.
  if (out != nullptr && outSize > 0) out[0] = '\0';
  FileRequest request = NewRequest(OperationGetWorkingDirectory);
  request.outBuffer = out;
  request.outSize = outSize;
  return Send(request);
}

bool SetWorkingDirectory(const char* path) { return SendPath(OperationSetWorkingDirectory, path); }

bool CreateDirectory(const char* path, bool createParents, bool secure) {
  FileRequest request = NewRequest(OperationCreateDirectory);
  request.path = path;
  request.createParents = createParents;
  request.secure = secure;
  return Send(request);
}

bool RemoveDirectory(const char* path) { return SendPath(OperationRemoveDirectory, path); }

bool Delete(const char* path) { return SendPath(OperationDelete, path); }

bool SyncFolder(const char* path) { return SendPath(OperationSyncFolder, path); }

bool SyncVolume(const char* path) { return SendPath(OperationSyncVolume, path); }

bool Move(const char* source, const char* destination, std::uint32_t mode) {
  FileRequest request = NewRequest(OperationMove);
  request.path = source;
  request.secondPath = destination;
  request.mode = mode;
  return Send(request);
}

bool Replace(const char* source, const char* destination) {
  FileRequest request = NewRequest(OperationMove);
  request.path = source;
  request.secondPath = destination;
  // Sends the same operation as Move, but asks for overwriting through this flag and leaves the
  // mode at its initial value.
  request.overwrite = true;
  return Send(request);
}

bool Copy(const char* source, const char* destination, bool overwrite) {
  FileRequest request = NewRequest(OperationCopy);
  request.path = source;
  request.secondPath = destination;
  request.overwrite = overwrite;
  return Send(request);
}

bool SetNormalAttributes(const char* path) {
  FileRequest request = NewRequest(OperationSetInfo);
  request.path = path;
  request.info = &request.embeddedInfo;
  request.embeddedInfo.attributes = FileAttributeNormal;
  // The mask names the attributes as the one part being set; the rest of embeddedInfo was never
  // filled in and must not be applied to the file.
  request.infoMask = InfoMaskAttributes;
  return Send(request);
}

bool Enumerate(const char* path, void* userValue, FileEnumerateCallback callback, bool flag) {
  FileRequest request = NewRequest(OperationEnumerate);
  request.path = path;
  request.mode = flag ? 1 : 0;
  request.enumerateUserValue = userValue;
  request.enumerateCallback = callback;
  return Send(request);
}

// Gives the caller a block from Memory::Allocate, which the caller must free. An empty file is a
// failure, and *block and *size are left untouched whenever the result is false.
bool ReadFileToBuffer(const char* path, void** block, std::uint32_t* size) {
  FileHandle file = nullptr;
  if (!OpenPath(path, OpenRead | OpenShareRead | OpenExisting, &file)) return false;
  std::uint64_t fileSize = GetCachedFileInfo(file).size;
  // The upper bound keeps the size within the 32-bit read count: the largest accepted size is
  // 0xFFFFFFFE, and one more byte for the terminator makes 0xFFFFFFFF.
  bool ok = fileSize > 0 && fileSize < 0xFFFFFFFFu;
  char* data = nullptr;
  if (ok) {
    data = static_cast<char*>(Memory::Allocate(fileSize + 1, 0, ThisUnit, __LINE__, "ReadFileToBuffer"));
    ok = data != nullptr && ReadAtCompat(data, file, 0, static_cast<std::uint32_t>(fileSize));
  }
  // Closes before looking at `ok`, so the handle is released on the failing paths too.
  Debug::IgnoreFailure(Close(file), "the file was only read");
  if (!ok) {
    Memory::Free(data, 0, ThisUnit, __LINE__, "ReadFileToBuffer");
    return false;
  }
  // The terminator lies in the extra byte and is not counted in *size, so text can be used as a C
  // string directly.
  data[fileSize] = '\0';
  *block = data;
  *size = static_cast<std::uint32_t>(fileSize);
  return true;
}

bool ReopenFile(FileHandle* file) {
  if (*file == nullptr) {
    Debug::SetLastErrorCode(Debug::ErrorFailed);
    return false;
  }
  // The path is read from the open file, so it is copied before Close ends the use of that handle.
  // If the copy fails, the file is still open and *file unchanged.
  char* path = String::Duplicate((*file)->path, ThisUnit, __LINE__);
  if (path == nullptr) return false;
  std::uint32_t mode = ReopenMode((*file)->mode);
  Debug::IgnoreFailure(Close(*file), "the open that follows reports a file that cannot be had again");
  *file = nullptr;
  // *file is already null here, so a failed open leaves the caller with null and not with the
  // closed handle.
  bool opened = OpenPath(path, mode, file);
  Memory::FreeBlock(path);
  return opened;
}

bool CreateParentDirectories(const char* path) {
  if (path == nullptr) return true;
  const char* lastSeparator = FindLastSeparatorN(path, std::strlen(path));
  if (lastSeparator == nullptr) return true;
  char directory[WalkPathBytes];
  // Keeps the separator: in "a/b/c.txt" the last one is at index 3, so 4 characters are copied and
  // the folder is "a/b/". A path without a separator has returned true above, as there is nothing
  // to create.
  std::size_t length = static_cast<std::size_t>(lastSeparator - path) + 1;
  if (length >= sizeof directory) {
    Debug::SetLastErrorCode(Debug::ErrorFailed);
    return false;
  }
  std::memcpy(directory, path, length);
  directory[length] = '\0';
  switch (GetType(directory)) {
    case FileTypeDirectory: return true;
    case FileTypeFile: return false;
    // Another thread or process may create the folder after GetType looked, so a failed creation
    // still succeeds if the folder exists now.
    default: return CreateDirectory(directory, true, true) || IsDirectory(directory);
  }
}

bool DeleteDirectoryContents(bool clearAttributes, const char* path) {
  DeleteContentsState state{true, clearAttributes};
  // Enumerate tells whether the walk itself worked, state.ok whether the entries were deleted.
  // DeleteEntry carries on after a failure, so both are needed.
  return Enumerate(path, &state, &DeleteEntry, true) && state.ok;
}

bool RemoveDirectoryTree(const char* path, bool clearAttributes) {
  FileInfo info;
  if (!GetPathInfo(path, &info) || info.type != FileTypeDirectory) return false;
  // A linked folder belongs to someone else: only the link goes.
  if ((info.attributes & FileAttributeSymbolicLink) != 0) return RemoveDirectory(path);
  char folder[WalkPathBytes];
  // Joining with two empty parts is a length-checked copy. The separator is then added because
  // DeleteEntry appends names directly: "a/b" must become "a/b/", or entry "c" would turn into
  // "a/bc".
  if (!JoinEntryPath(folder, path, "", "") || !EnsureTrailingSeparator('\0', folder, sizeof folder)) {
    Debug::SetLastErrorCode(Debug::ErrorFailed);
    return false;
  }
  bool emptied = DeleteDirectoryContents(clearAttributes, folder);
  // The folder's removal is attempted even if emptying it reported a failure, but that failure
  // still makes the result false.
  return RemoveDirectory(path) && emptied;
}

bool EnumerateDirectoryFilesFirst(const char* path, void* userValue, FileEnumerateCallback callback, bool flag) {
  FilesFirstState state{userValue, callback, {}, false};
  if (!Enumerate(path, &state, &ReportFilesCollectDirectories, flag)) {
    // Sets the code when the name list could not grow; if the callback stopped the walk, the last
    // error code is left as it was.
    if (state.outOfMemory) Debug::SetLastErrorCode(Debug::ErrorFailed);
    return false;
  }
  for (std::size_t index = 0; index < state.directories.Count(); ++index) {
    // Folders are reported after the walk has ended, in the order it met them. Their names live in
    // the local list, so a callback that wants to keep one must copy it.
    if (!callback(FileEnumerateEntry{path, state.directories.Name(index), userValue, true})) return false;
  }
  return true;
}

}  // namespace Kestrune::File
