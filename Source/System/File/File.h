// The file API: every function fills a fresh FileRequest with the fields it names, sends it to the top of
// the process file-system stack (FileSystemLayer.h) and copies results back only on success. Paths are
// UTF-8 and take '/' or '\' as separators. On failure the layer that handled the request has set the
// calling thread's last error code (Kestrune::Debug::GetLastErrorCode) and, for some failures, pushed an
// error record; the API adds none of its own. With no stack every function returns its failure value.
//
// Thread safety: any function may be called from any thread; one open file is used by one thread at a
// time, or only through the positioned ReadAt and WriteAt.
#pragma once

#include <cstdint>

#include "Source/System/File/FileSystemLayer.h"

namespace Kestrune::File {

// --- Open files ---------------------------------------------------------------------------------------

// Opens through `layer` (a record of the stack) with the FileOpenMode `mode`; *file receives the handle.
[[nodiscard]] bool OpenWithLayer(FileSystemLayer* layer, const char* path, std::uint32_t mode, FileHandle* file);
// OpenWithLayer on the top of the stack.
[[nodiscard]] bool OpenPath(const char* path, std::uint32_t mode, FileHandle* file);
// Releases the handle; it must not be used afterwards.
[[nodiscard]] bool Close(FileHandle file);

// Reads up to *length bytes at the current position. *length is 0 first and the count read on success.
// A read that starts exactly at the end of the file succeeds with 0 bytes (last error code ErrorEndOfFile).
[[nodiscard]] bool Read(FileHandle file, void* buffer, std::uint32_t* length);
// True only when exactly `count` bytes were read.
[[nodiscard]] bool ReadExact(FileHandle file, void* buffer, std::uint32_t count);
// Read at `offset`, leaving the position alone; a start beyond the end fails (ErrorReadFailed).
[[nodiscard]] bool ReadAt(FileHandle file, void* buffer, std::uint32_t* length, std::uint64_t offset);
// True only when exactly `count` bytes were read at `offset`.
[[nodiscard]] bool ReadAtCompat(void* buffer, FileHandle file, std::uint64_t offset, std::uint32_t count);

// Writes *length bytes at the current position; *length becomes the count written on success.
[[nodiscard]] bool Write(FileHandle file, const void* buffer, std::uint32_t* length);
// Write at `offset`; `transferFlag` travels down the stack unread.
[[nodiscard]] bool WriteAt(FileHandle file, const void* buffer, std::uint32_t* length, std::uint64_t offset,
                           std::uint32_t transferFlag = 0);
// Writes `count` bytes at the offset offsetHigh:offsetLow; true only when all were written.
[[nodiscard]] bool WriteAtCompat(FileHandle file, const void* buffer, std::uint32_t offsetLow, std::uint32_t offsetHigh,
                                 std::uint32_t count, std::uint32_t transferFlag = 0);

// whence: 0 from the beginning, 1 from the current position, 2 from the end.
[[nodiscard]] bool SetPosition(FileHandle file, std::int64_t distance, std::int32_t whence);
[[nodiscard]] bool GetPosition(FileHandle file, std::uint64_t* position);
// Cuts or extends the file to `size` (new bytes read as zeros); the position is left where it was.
[[nodiscard]] bool SetSize(FileHandle file, std::uint64_t size);
// Writes everything buffered for the file to the disk.
[[nodiscard]] bool Flush(FileHandle file);

// Copies the information kept in the open file (refreshed when stale); name is the file's path.
[[nodiscard]] bool GetFileInfo(FileHandle file, FileInfo* info);
// The information kept in the open file; when it cannot be had, a static record whose size has all
// bits set ("size not available") and whose other fields are zero. Never null.
const FileInfo& GetCachedFileInfo(FileHandle file);

// --- Paths ----------------------------------------------------------------------------------------------

// Size, attributes, times and type of what the path names (name null).
[[nodiscard]] bool GetPathInfo(const char* path, FileInfo* info);
// FileType of the path; 0 (missing) for a null path, without sending a request, or on failure.
std::uint32_t GetType(const char* path);
inline std::uint32_t GetTypeOfPath(const char* path) { return GetType(path); }
[[nodiscard]] inline bool IsFile(const char* path) { return GetType(path) == FileTypeFile; }
[[nodiscard]] inline bool IsDirectory(const char* path) { return GetType(path) == FileTypeDirectory; }
[[nodiscard]] bool IsReadOnly(const char* path);
// A drive or share path with something behind its root, or a host path starting with a separator.
[[nodiscard]] bool IsAbsolutePath(const char* path);
// Length of the drive, share or host root ("C:" 2, "C:/x" 3, "//srv/share/x" 12, "/x" 1); 0 for none.
std::uint32_t GetRootLength(const char* path);
// Bytes available to the caller on the volume holding the path (which need not exist); 0 on failure.
std::uint64_t GetFreeSpace(const char* path);
// The full form of the path ('/' separators), resolved against the working directory. A result that
// does not fit `outSize` bytes fails; it is never cut.
[[nodiscard]] bool MakeAbsolutePath(const char* path, char* out, std::uint32_t outSize);
// The working directory; the first byte of `out` is cleared first. Fails when it does not fit.
[[nodiscard]] bool GetWorkingDirectory(char* out, std::uint32_t outSize);
[[nodiscard]] bool SetWorkingDirectory(const char* path);

// --- Changes --------------------------------------------------------------------------------------------

// True when the folder exists afterwards. createParents makes every missing folder on the way; secure
// makes folders that every local user may use (never writable by others than owner and group).
[[nodiscard]] bool CreateDirectory(const char* path, bool createParents, bool secure);
[[nodiscard]] inline bool CreateDirectoryUnsecured(const char* path, bool createParents) {
  return CreateDirectory(path, createParents, false);
}
// Removes an empty folder (or a symbolic link to a folder).
[[nodiscard]] bool RemoveDirectory(const char* path);
// Deletes a file. A read-only file is not deleted (clear its attributes first).
[[nodiscard]] bool Delete(const char* path);
// Moves a file or folder; never replaces an existing destination. `mode` carries the host layer's
// OpenNamedAsWritten (HostFileLayer.h) for names the caller made itself.
[[nodiscard]] bool Move(const char* source, const char* destination, std::uint32_t mode = 0);
// Moves the file `source` over the file `destination` (which need not exist) in one step, so a reader
// finds the old file or the new one, never none, and makes the change durable (the folder's entries
// reach the disk) before returning. Both must be files on one volume. A Move request with overwrite
// set. False when the move failed (both files are as they were) or could not be made durable (the new
// file may then already have the name).
[[nodiscard]] bool Replace(const char* source, const char* destination);
// Makes the folder's own entries durable: once it returns true, files created, renamed or deleted in the
// folder stay so after a crash (their contents need Flush of their own).
[[nodiscard]] bool SyncFolder(const char* path);
// Makes everything written on the volume holding `path` durable in one step: the contents of every file
// and the entries of every folder there, as a Flush of each file and a SyncFolder of each folder would.
// One call serves many files at the cost of flushing what others wrote on the volume too. False when the
// volume cannot be synced as a whole (ErrorUnsupported: its file system is not known to make all of it
// durable so) or the sync failed; the caller then flushes file by file.
[[nodiscard]] bool SyncVolume(const char* path);
// Copies a file in chunks of at most 10 MB through the stack; without overwrite an existing destination
// makes it fail. A failed copy leaves no destination behind.
[[nodiscard]] bool Copy(const char* source, const char* destination, bool overwrite);
// Clears the read-only attribute (attributes 0x20).
[[nodiscard]] bool SetNormalAttributes(const char* path);
// Calls `callback` for every entry of the folder except "." and ".." (the host layer sorts them by name
// ignoring case); false when the folder cannot be read or the callback stopped the walk. `flag` travels
// down the stack unread.
[[nodiscard]] bool Enumerate(const char* path, void* userValue, FileEnumerateCallback callback, bool flag);

// --- Built on the calls above ---------------------------------------------------------------------------

// The whole file in a new block of size + 1 bytes (allocator stack; free it with Kestrune::Memory::Free)
// ending in a zero byte. False, with nothing allocated, when the file cannot be opened, is empty, holds
// 4 GiB or more, or could not be read completely.
[[nodiscard]] bool ReadFileToBuffer(const char* path, void** block, std::uint32_t* size);
// Closes the file and opens its path again with its mode into the same variable (null when that fails).
// The reopen never creates or truncates: it opens the existing file.
[[nodiscard]] bool ReopenFile(FileHandle* file);
// Makes the folder part of the path (through its last separator) exist, secured, with every parent.
// True for a path without a folder part; false when the folder part is a file or cannot be made.
[[nodiscard]] bool CreateParentDirectories(const char* path);
// Deletes everything inside the folder `path`, which must end with a separator. Symbolic links are
// deleted, never descended through. One failure does not stop the walk; the result is false when any
// deletion failed. clearAttributes clears read-only attributes of files first.
[[nodiscard]] bool DeleteDirectoryContents(bool clearAttributes, const char* path);
// Removes the folder and everything in it (DeleteDirectoryContents, then the emptied folder). A path
// that is a symbolic link loses the link only. False when the path is no folder or anything remained.
[[nodiscard]] bool RemoveDirectoryTree(const char* path, bool clearAttributes);
// Enumerate, but the callback gets every file first and the sub-folders after them (each set in
// Enumerate's order); false when the enumeration failed or the callback stopped it.
[[nodiscard]] bool EnumerateDirectoryFilesFirst(const char* path, void* userValue, FileEnumerateCallback callback,
                                                bool flag);

}  // namespace Kestrune::File
