// What the files of the host file layer share: the open-file record, the failure helpers and the
// operations that HostFile.cpp puts into the layer's table, each defined in the file of its phase
// (HostFileOpen, HostFileReadWrite, HostFileClose, HostFileWriteback, HostFileInfo, HostFilePathText,
// HostFileFolders, HostFileMoves). Only this module includes it.
//
// Thread safety: as HostFileLayer.h says; a record is used by one thread at a time, or only through
// ReadAt and WriteAt, whose fields below are atomic.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "Source/Platform/HostFile/HostPath.h"
#include "Source/System/Debug/ErrorRecord.h"
#include "Source/System/File/FileSystemLayer.h"
#include "Source/System/String/PathText.h"

namespace Kestrune::HostFile::Operations {

inline constexpr char ThisUnit[] = "HostFile";
// New files: never writable by others (the umask may take more away). A file becomes a program
// (ExecuteBitsFollowHead) only by what is written at its start.
inline constexpr mode_t NewFileMode = 0644;
// The first bytes of a file that tell a program: "\x7fELF" or a script's "#!".
inline constexpr std::size_t HeadBytes = 4;

// The open-file record of this layer; the path's characters follow it in the same block.
struct HostFileRecord {
  File::FileObject object;  // first, so that a FileHandle points at the record
  int descriptor;           // -1 when not open
  bool direct;              // transfers bypass the cache (OpenUnbuffered was granted)
  // info is current. Concurrent WriteAt calls through one handle all clear it.
  std::atomic<bool> infoValid;
  File::FileInfo info;
  std::atomic<bool> written;  // a write went through the page cache
  // The file's mode as the handle's last look at it found it (0: not looked at since it may have changed).
  // Writes leave it as it is, but for the set-id bits that a write clears.
  std::atomic<mode_t> lookedAtMode;
  // The bytes this handle wrote among the file's first HeadBytes, and which of them it wrote (bit n for
  // byte n). Pieces written side by side through WriteAt each keep their own bytes.
  std::atomic<unsigned char> head[HeadBytes];
  std::atomic<unsigned> headWritten;
  // The disk was started on the bytes before this offset as the file grew (StartWritebackBehind).
  std::atomic<std::uint64_t> writebackFrom;
  // The second descriptor on the file that writes past the cache (WriteDirect): DirectUnopened until
  // the first such write, -1 when the file takes none.
  std::atomic<int> directDescriptor;
  // The aligned buffer those writes go through, made on the first; one writer at a time holds it
  // (directBusy), others write through the cache meanwhile.
  void* directBuffer;
  std::atomic<bool> directBusy;
};
inline constexpr int DirectUnopened = -2;

inline HostFileRecord* RecordOf(File::FileHandle file) { return reinterpret_cast<HostFileRecord*>(file); }
inline char* PathStorage(HostFileRecord* record) { return reinterpret_cast<char*>(record + 1); }

inline bool HasOpenDescriptor(const HostFileRecord* record) { return record != nullptr && record->descriptor >= 0; }

// Closes the record's descriptor, if it has one, and frees the record.
void FreeRecord(HostFileRecord* record);

// statx of an open descriptor, with the fields the layer's information reads.
bool LookAtDescriptor(int descriptor, struct statx* status);
// Makes record->info describe the open file as `status` (LookAtDescriptor of its descriptor) found it.
void TakeInfo(HostFileRecord* record, const struct statx& status);
// Makes record->info describe the open file: kept while it is current (infoValid, and no other handle
// may write: no OpenShareWrite), else read again. False when the file cannot be looked at.
bool RefreshInfo(HostFileRecord* record);
// True when record->info.size is the file's size now, with no look at the file.
inline bool SizeIsKnown(const HostFileRecord* record) {
  return record->infoValid && (record->object.mode & File::OpenShareWrite) == 0;
}

inline bool Fail(std::int32_t code) {
  Debug::SetLastErrorCode(code);
  return false;
}

// The caller's path with '\' separators, as error records show it.
struct DisplayPath {
  explicit DisplayPath(const char* path) { File::ToBackslashes(path != nullptr ? path : "", text, sizeof text); }
  char text[MaxPathBytes + 1];
};

// True when the writeback starter took the descriptor (its lock let go), which it closes once the disk
// has started on its bytes; false when the starter is full or has no thread.
bool StartWritebackAndClose(int descriptor);

// A file written on in many writes has the disk started on its earlier bytes as it grows: a write that
// begins WritebackSpan or more past where the last start ended starts the disk on the bytes between
// (sync_file_range), so the cache holds no more than a span's bytes of it waiting for a flush, the disk
// writes while the file is still being written and a later flush mostly waits for writes under way.
// Files written in a few writes (every file below the span) never start here; their close does. Files
// written unbuffered, or opened with OpenLeaveWriteback, keep to the system's own writeback. Only a hint.
// The bytes of such a file past the span go straight to the disk where they come in large writes of
// whole blocks (O_DIRECT, through an aligned buffer of the writing thread's own): one large file's bytes
// then take no cache pages, whose allocation (each page zeroed) costs the writer more than the disk's
// time, and reach the disk as they are written. The file's own flush still makes them durable (the
// file system's record of the space they fill).
inline constexpr std::uint64_t WritebackSpan = std::uint64_t{64} << 20;
void StartWritebackBehind(HostFileRecord* record, std::uint64_t writeStart);
// Writes the leading whole blocks of `count` bytes at `start` past the cache when the file and the
// write qualify (above); the bytes so written (0 when none), which the caller writes on from.
std::uint32_t WriteDirect(HostFileRecord* record, const char* bytes, std::uint32_t count, std::uint64_t start);

// The layer's operations, by phase.
bool Open(File::FileSystemLayer*, File::FileRequest* request);
bool Reopen(File::FileSystemLayer*, File::FileRequest* request);

bool Read(File::FileSystemLayer*, File::FileRequest* request);
bool ReadAt(File::FileSystemLayer*, File::FileRequest* request);
bool Write(File::FileSystemLayer*, File::FileRequest* request);
bool WriteAt(File::FileSystemLayer*, File::FileRequest* request);
bool SetPosition(File::FileSystemLayer*, File::FileRequest* request);
bool GetPosition(File::FileSystemLayer*, File::FileRequest* request);
bool SetSize(File::FileSystemLayer*, File::FileRequest* request);

bool Close(File::FileSystemLayer*, File::FileRequest* request);

bool Flush(File::FileSystemLayer*, File::FileRequest* request);
bool SyncFolder(File::FileSystemLayer*, File::FileRequest* request);
bool SyncVolume(File::FileSystemLayer*, File::FileRequest* request);

bool GetInfo(File::FileSystemLayer*, File::FileRequest* request);
bool GetType(File::FileSystemLayer*, File::FileRequest* request);
bool IsReadOnly(File::FileSystemLayer*, File::FileRequest* request);
bool SetInfo(File::FileSystemLayer*, File::FileRequest* request);
bool GetFreeSpace(File::FileSystemLayer*, File::FileRequest* request);

bool GetRootLength(File::FileSystemLayer*, File::FileRequest* request);
bool IsAbsolutePath(File::FileSystemLayer*, File::FileRequest* request);
bool MakeAbsolutePath(File::FileSystemLayer*, File::FileRequest* request);
bool GetWorkingDirectory(File::FileSystemLayer*, File::FileRequest* request);
bool SetWorkingDirectory(File::FileSystemLayer*, File::FileRequest* request);

bool CreateDirectory(File::FileSystemLayer*, File::FileRequest* request);
bool RemoveDirectory(File::FileSystemLayer*, File::FileRequest* request);
bool Enumerate(File::FileSystemLayer*, File::FileRequest* request);

bool Delete(File::FileSystemLayer*, File::FileRequest* request);
bool Move(File::FileSystemLayer*, File::FileRequest* request);
bool Copy(File::FileSystemLayer*, File::FileRequest* request);

}  // namespace Kestrune::HostFile::Operations
