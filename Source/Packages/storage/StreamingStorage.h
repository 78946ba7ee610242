// The streaming storage as the rest of the program sees it: a streamed archive's host file is a partial
// file that fills block by block from the network, and the file-system stack's streaming layer gives the
// open core file a StorageFile record that reaches it. Readers ask whether ranges are present, ask for
// ranges to be fetched (waiting or not), and mark damaged ranges missing so that the next read of them
// downloads them again. The storage service behind these calls is installed with SetStreamingStorage;
// without one, streaming is not in use and every range counts as present.
//
// Thread safety: every function may be called from any thread. Each call holds a reference on the
// StorageFile it works on for its length, so a record is never freed under a caller.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "Source/System/File/FileSystemLayer.h"

namespace Kestrune::Storage {

// Where a request for a range stands.
enum class RangeState : std::uint32_t {
  Present = 1,      // every byte of the range is in the partial file
  Queued = 2,       // the missing blocks are being fetched
  WriteFailed = 4,  // they arrived but could not be written to the partial file
  Refused = 5,      // the range cannot be fetched at all (outside the file, storage stopped)
};

// One partial file of the storage. Implementations lock their own state.
class PartialFile {
 public:
  PartialFile() = default;
  virtual ~PartialFile() = default;
  PartialFile(const PartialFile&) = delete;
  PartialFile& operator=(const PartialFile&) = delete;

  // True when the partial file may not be changed (it is a finished, shipped copy); such a file is
  // never repaired.
  virtual bool IsReadOnly() const = 0;
  // The size of the file's data (the streamed file's size).
  virtual std::uint64_t GetDataSize() const = 0;
  // True when every byte of [offset, offset + size) is present.
  virtual bool IsRangePresent(std::uint64_t offset, std::uint64_t size) = 0;
  // The blocks touching the range become missing, so the next read of them downloads them again. False
  // when the file is read-only or the range lies outside it.
  virtual bool MarkRangeMissing(std::uint64_t offset, std::uint64_t size) = 0;
  // The bytes of the range count as present without being written (they are not needed), as though
  // written: a block becomes present once every one of its bytes was marked or written. False when the
  // file is read-only or the range lies outside it.
  virtual bool MarkRangeAvailable(std::uint64_t offset, std::uint64_t size) = 0;
  // Asks for the range's missing blocks: Present when none is missing, Queued when their download was
  // queued, Refused otherwise.
  virtual RangeState RequestRange(std::uint64_t offset, std::uint64_t size) = 0;
  // Waits at most `milliseconds` for a queued range: Present once it arrived, Queued when the time ran
  // out, WriteFailed or Refused when the download ended without it.
  virtual RangeState WaitForRange(std::uint64_t offset, std::uint64_t size, std::uint32_t milliseconds) = 0;
  // The caller stopped waiting for a queued range; its download may be dropped.
  virtual void AbandonRange(std::uint64_t offset, std::uint64_t size) = 0;
  // What the streaming layer does before a read of the range: false when the range cannot be read (a
  // block that cannot be fetched, or a present one that cannot be read); otherwise every block of it
  // that lies in the file is present. What lies beyond the file is left to the layer below.
  virtual bool PrepareRead(std::uint64_t offset, std::uint64_t size) = 0;
  // The URL the file's bytes were last fetched from; "" when none was.
  virtual std::string LastServedFrom() { return ""; }
};

}  // namespace Kestrune::Storage

namespace Kestrune::Streaming {

// The streaming extension of one open core file: a counted reference to its partial file. The streaming
// layer attaches one to each file it opens from the storage and drops it when the file closes.
struct StorageFile {
  explicit StorageFile(Storage::PartialFile* partial) : partialFile(partial) {}
  ~StorageFile() { delete partialFile; }
  StorageFile(const StorageFile&) = delete;
  StorageFile& operator=(const StorageFile&) = delete;

  Storage::PartialFile* partialFile;        // owned
  std::atomic<std::int32_t> references{1};  // the creator's
};

void AddStorageFileReference(StorageFile* file);
// Drops one reference; the last one frees the record and its partial file.
void ReleaseStorageFile(StorageFile* file);

// The storage service of the process: the partial files it keeps, by canonical path.
class StreamingStorage {
 public:
  StreamingStorage() = default;
  virtual ~StreamingStorage() = default;
  StreamingStorage(const StreamingStorage&) = delete;
  StreamingStorage& operator=(const StreamingStorage&) = delete;

  // The record of the partial file stored for `canonicalPath` (CanonicalStoragePath), with a reference
  // added for the caller; null when the storage keeps no file of that path.
  virtual StorageFile* FindStorageFile(const char* canonicalPath) = 0;
};

// Installs the process's storage (null: streaming stops being in use). The storage must outlive every
// call made while it is installed. REQUIRES: no range call runs at the time.
void SetStreamingStorage(StreamingStorage* storage);
// True while a storage is installed.
bool IsStreamingEnabled();

// The form a path is registered under: File::GetCanonicalPath (absolute, '\' separators, lower case),
// the one form of every manifest key and lookup.
std::string CanonicalStoragePath(const char* path);
// The record the installed storage keeps for `path`, with a reference added for the caller (the
// streaming layer attaches it to the file it opens); null when streaming is not in use or the storage
// keeps no file of that path.
StorageFile* FindStorageFile(const char* path);

// True when streaming is not in use, when `file` is null or carries no StorageFile, or when `size` is 0;
// otherwise whether every byte of the range is present.
bool IsRangeAvailable(File::FileHandle file, std::uint64_t offset, std::uint64_t size);
// -1 for a null path; 1 when streaming is not in use, when no storage file is registered for the
// canonical path, when `size` is 0, or when every byte of the range is present; 0 otherwise.
int IsFileRangeAvailable(const char* path, std::uint64_t offset, std::uint64_t size);
// False when the file carries no StorageFile; otherwise PartialFile::MarkRangeMissing of the range.
bool MarkRangeMissing(File::FileHandle file, std::uint64_t offset, std::uint64_t size);
// The bytes of the file, which its reader found unusable (`why`: what is wrong with them), are not
// kept: every block of it becomes missing, and the fetch problem names the server they came from and the
// file (`shownName`). False, nothing noted, when the file carries no StorageFile or cannot be marked.
bool RejectFetchedFile(File::FileHandle file, const char* shownName, const char* why);
// Only the note of RejectFetchedFile, for bytes its caller already marked missing. False, nothing noted,
// when the file carries no StorageFile.
bool NoteRejectedFetch(File::FileHandle file, const char* shownName, const char* why);
// The latest problem a server gave the calling thread while it fetched streamed bytes, as one phrase
// that names the server and the file ("" when there was none): noted where the bytes were refused (the
// transport) or found unusable (RejectFetchedFile), and forgotten when a fetch of the thread succeeds.
// Messages of a failed run add it.
void NoteFetchProblem(std::string text);
std::string GetFetchProblem();
// False when the file carries no StorageFile; otherwise PartialFile::MarkRangeAvailable of the range.
bool MarkRangeAvailable(File::FileHandle file, std::uint64_t offset, std::uint64_t size);
// Fetches the range and waits for it: true when it is present at once or arrives within four waits of
// an hour each; false when the file carries no StorageFile, the request is refused, the write of the
// fetched blocks fails, or the waits run out (the range is then abandoned).
bool FetchRangeAndWait(File::FileHandle file, std::uint64_t offset, std::uint64_t size);
// The same request without waiting: true when the range is present or its download was queued.
bool FetchRange(File::FileHandle file, std::uint64_t offset, std::uint64_t size);
// The StorageFile of `file`'s partial file tells whether it may be repaired: true only when the file
// carries one and the partial file is not read-only.
bool IsWritableStorageFile(File::FileHandle file);

}  // namespace Kestrune::Streaming
