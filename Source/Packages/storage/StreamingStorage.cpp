/*
 * Answers range questions about open files by passing them to the partial file behind each handle.
 * A call first wraps the handle's record in a StorageFileUse, which holds a reference until the
 * call returns, and then asks the partial file; a handle without a record gets the answer for a
 * plain file. Lookups by path go through the installed storage instead and receive a reference
 * that the call must drop. The text of the latest fetch problem is kept apart, one per thread.
 */
#include "Source/Packages/storage/StreamingStorage.h"

#include "Source/System/File/CanonicalPath.h"

namespace Kestrune::Streaming {
namespace {

constexpr std::uint32_t HourMilliseconds = 60 * 60 * 1000;
constexpr int FetchWaits = 4;

std::atomic<StreamingStorage*> installedStorage{nullptr};
// Each thread's own: what a read-ahead on another thread met is not the cause of this thread's failure.
thread_local std::string fetchProblem;

// Holds a reference on a file's StorageFile for the length of one call.
class StorageFileUse {
 public:
  explicit StorageFileUse(File::FileHandle file) : record_(file != nullptr ? file->storageFile : nullptr) {
    if (record_ != nullptr) AddStorageFileReference(record_);
  }
  // Takes over a reference the caller already owns, such as the one FindStorageFile adds; adding
  // another here would leak the record.
  explicit StorageFileUse(StorageFile* adopted) : record_(adopted) {}
  ~StorageFileUse() {
    if (record_ != nullptr) ReleaseStorageFile(record_);
  }
  StorageFileUse(const StorageFileUse&) = delete;
  StorageFileUse& operator=(const StorageFileUse&) = delete;

  // Null for a plain file. The pointer is borrowed and valid only while this object lives.
  Storage::PartialFile* Partial() const { return record_ != nullptr ? record_->partialFile : nullptr; }

 private:
  StorageFile* record_;
};

}  // namespace

void AddStorageFileReference(StorageFile* file) { file->references.fetch_add(1); }

void ReleaseStorageFile(StorageFile* file) {
  // fetch_sub returns the count before the subtraction, so 1 means that this was the last
  // reference.
  if (file != nullptr && file->references.fetch_sub(1) == 1) delete file;
}

void SetStreamingStorage(StreamingStorage* storage) { installedStorage.store(storage); }

bool IsStreamingEnabled() { return installedStorage.load() != nullptr; }

std::string CanonicalStoragePath(const char* path) { return File::GetCanonicalPath(path); }

StorageFile* FindStorageFile(const char* path) {
  // Loaded once, so that the null check and the call below use the same pointer.
  StreamingStorage* storage = installedStorage.load();
  if (storage == nullptr || path == nullptr) return nullptr;
  return storage->FindStorageFile(CanonicalStoragePath(path).c_str());
}

bool IsRangeAvailable(File::FileHandle file, std::uint64_t offset, std::uint64_t size) {
  if (!IsStreamingEnabled() || size == 0) return true;
  StorageFileUse use(file);
  return use.Partial() == nullptr || use.Partial()->IsRangePresent(offset, size);
}

int IsFileRangeAvailable(const char* path, std::uint64_t offset, std::uint64_t size) {
  if (path == nullptr) return -1;
  if (!IsStreamingEnabled() || size == 0) return 1;
  StorageFileUse use(FindStorageFile(path));
  // The conditional applies to the whole || expression: no partial file or a present range gives
  // 1.
  return use.Partial() == nullptr || use.Partial()->IsRangePresent(offset, size) ? 1 : 0;
}

bool MarkRangeMissing(File::FileHandle file, std::uint64_t offset, std::uint64_t size) {
  StorageFileUse use(file);
  return use.Partial() != nullptr && use.Partial()->MarkRangeMissing(offset, size);
}

bool RejectFetchedFile(File::FileHandle file, const char* shownName, const char* why) {
  {
    StorageFileUse use(file);
    Storage::PartialFile* partial = use.Partial();
    // Marking comes first, so a file that refuses it, for example a read-only one, leaves the
    // thread's earlier problem text untouched.
    if (partial == nullptr || !partial->MarkRangeMissing(0, partial->GetDataSize())) return false;
  }
  return NoteRejectedFetch(file, shownName, why);
}

bool NoteRejectedFetch(File::FileHandle file, const char* shownName, const char* why) {
  StorageFileUse use(file);
  Storage::PartialFile* partial = use.Partial();
  if (partial == nullptr) return false;
  const std::string server = partial->LastServedFrom();
  NoteFetchProblem("the bytes " + (server.empty() ? std::string("the server") : server) + " sent for " + shownName +
                   " " + why + "; none of them were kept");
  return true;
}

void NoteFetchProblem(std::string text) { fetchProblem = std::move(text); }

std::string GetFetchProblem() { return fetchProblem; }

bool MarkRangeAvailable(File::FileHandle file, std::uint64_t offset, std::uint64_t size) {
  StorageFileUse use(file);
  return use.Partial() != nullptr && use.Partial()->MarkRangeAvailable(offset, size);
}

bool FetchRangeAndWait(File::FileHandle file, std::uint64_t offset, std::uint64_t size) {
  StorageFileUse use(file);
  Storage::PartialFile* partial = use.Partial();
  if (partial == nullptr) return false;
  Storage::RangeState state = partial->RequestRange(offset, size);
  // A range that is present or refused at once skips the loop; WriteFailed or Refused from a wait
  // ends it early.
  for (int wait = 0; wait < FetchWaits && state == Storage::RangeState::Queued; ++wait) {
    state = partial->WaitForRange(offset, size, HourMilliseconds);
  }
  // Still Queued here means that every wait timed out, so the partial file is told that nobody
  // waits for the range any more.
  if (state == Storage::RangeState::Queued) partial->AbandonRange(offset, size);
  return state == Storage::RangeState::Present;
}

bool FetchRange(File::FileHandle file, std::uint64_t offset, std::uint64_t size) {
  StorageFileUse use(file);
  if (use.Partial() == nullptr) return false;
  Storage::RangeState state = use.Partial()->RequestRange(offset, size);
  return state == Storage::RangeState::Present || state == Storage::RangeState::Queued;
}

bool IsWritableStorageFile(File::FileHandle file) {
  StorageFileUse use(file);
  return use.Partial() != nullptr && !use.Partial()->IsReadOnly();
}

}  // namespace Kestrune::Streaming
