/*
 * Provides a fake partial file, a fake storage and a file-system layer that joins them to real
 * open files. The storage maps canonical paths to counted records; the layer's open handler
 * attaches such a record to the new handle, and its read handlers ask the partial file to prepare
 * the range before the read goes on. A fetch copies missing blocks from an in-memory remote copy
 * into the local file. Each partial file guards its block state with its own lock, and the helpers
 * ending in Locked expect the caller to hold it.
 */
#include "Source/Packages/storage/Test/TestStorage.h"

#include <algorithm>

#include "Source/System/Debug/ErrorRecord.h"
#include "Source/System/File/File.h"

namespace Kestrune::Storage::Testing {

// --- TestPartialFile ----------------------------------------------------------------------------------

TestPartialFile::TestPartialFile(std::string localPath, std::vector<std::uint8_t> remote, std::uint32_t blockSize)
    : localPath_(std::move(localPath)), remote_(std::move(remote)), blockSize_(blockSize) {
  // Rounds up so that a short tail gets a block of its own: 10001 bytes in blocks of 1000 make 11
  // blocks.
  std::size_t blocks = (remote_.size() + blockSize_ - 1) / blockSize_;
  // Every block starts out as present, whatever the local file holds, so a test can begin with
  // damaged local bytes.
  present_.assign(blocks, true);
  unreadable_.assign(blocks, false);
}

// Turns a byte range into the inclusive block numbers first and last, cut at the end of the file:
// with 10000 bytes in blocks of 1000, offset 9500 and size 1000 give block 9 for both. On false
// the outputs are left unset, so callers must not use them.
bool TestPartialFile::BlockSpan(std::uint64_t offset, std::uint64_t size, std::uint64_t* first,
                                std::uint64_t* last) const {
  if (size == 0 || offset >= remote_.size()) return false;
  std::uint64_t end = std::min<std::uint64_t>(remote_.size(), offset + size);
  *first = offset / blockSize_;
  *last = (end - 1) / blockSize_;
  return true;
}

bool TestPartialFile::AllPresentLocked(std::uint64_t first, std::uint64_t last) const {
  for (std::uint64_t block = first; block <= last; ++block) {
    if (!present_[block]) return false;
  }
  return true;
}

// Runs with lock_ held, which is not recursive. The file calls in here may pass through the test
// streaming layer, so they must not read the local file: a read would enter PrepareRead and try to
// take the same lock again.
RangeState TestPartialFile::FetchLocked(std::uint64_t first, std::uint64_t last) {
  if (!serverAvailable_) return RangeState::Refused;
  File::FileHandle local = nullptr;
  constexpr std::uint32_t WriterMode =
      File::OpenRead | File::OpenWrite | File::OpenShareRead | File::OpenShareWrite | File::OpenExisting;
  if (!File::OpenPath(localPath_.c_str(), WriterMode, &local)) return RangeState::WriteFailed;
  bool written = true;
  for (std::uint64_t block = first; written && block <= last; ++block) {
    if (present_[block]) continue;
    std::uint64_t start = block * blockSize_;
    // The last block may be short: 10000 bytes in blocks of 4096 leave 1808 for block 2.
    auto length = static_cast<std::uint32_t>(std::min<std::uint64_t>(blockSize_, remote_.size() - start));
    std::uint32_t count = length;
    // A short write counts as a failure and leaves the block missing; blocks written before it
    // stay present.
    written = File::WriteAt(local, remote_.data() + start, &count, start) && count == length;
    if (written) {
      present_[block] = true;
      unreadable_[block] = false;
      ++fetchedBlocks_;
    }
  }
  // Close stands first so that it runs even after a failed write; the other order would skip it
  // and leak the handle.
  written = File::Close(local) && written;
  return written ? RangeState::Present : RangeState::WriteFailed;
}

bool TestPartialFile::IsReadOnly() const {
  std::lock_guard<std::mutex> guard(lock_);
  return readOnly_;
}

bool TestPartialFile::IsRangePresent(std::uint64_t offset, std::uint64_t size) {
  std::lock_guard<std::mutex> guard(lock_);
  std::uint64_t first = 0, last = 0;
  // Size 0 is tested on its own because BlockSpan returns false for an empty range.
  return size == 0 || (BlockSpan(offset, size, &first, &last) && AllPresentLocked(first, last));
}

bool TestPartialFile::MarkRangeMissing(std::uint64_t offset, std::uint64_t size) {
  std::lock_guard<std::mutex> guard(lock_);
  std::uint64_t first = 0, last = 0;
  if (readOnly_ || !BlockSpan(offset, size, &first, &last)) return false;
  for (std::uint64_t block = first; block <= last; ++block) present_[block] = false;
  // Records the range as it was asked for, not widened to blocks, and only when the call was
  // accepted.
  markedRanges_.emplace_back(offset, size);
  return true;
}

bool TestPartialFile::MarkRangeAvailable(std::uint64_t offset, std::uint64_t size) {
  std::lock_guard<std::mutex> guard(lock_);
  // Comparing size with the space left avoids the overflow that offset + size could have.
  if (readOnly_ || offset > remote_.size() || size > remote_.size() - offset) return false;
  const std::uint64_t end = offset + size;
  // Starts at the first block boundary at or after offset and stops at the first block that ends
  // past the range. Offset 2500 and size 2500 with blocks of 1000 mark blocks 3 and 4: block 5
  // would end at 6000, beyond 5000. Using the file size as the end of the last block lets a short
  // tail count as whole.
  for (std::uint64_t block = (offset + blockSize_ - 1) / blockSize_; block < present_.size(); ++block) {
    if (std::min<std::uint64_t>((block + 1) * blockSize_, remote_.size()) > end) break;
    present_[block] = true;
  }
  availableRanges_.emplace_back(offset, size);
  return true;
}

RangeState TestPartialFile::RequestRange(std::uint64_t offset, std::uint64_t size) {
  std::lock_guard<std::mutex> guard(lock_);
  std::uint64_t first = 0, last = 0;
  if (!BlockSpan(offset, size, &first, &last)) return RangeState::Refused;
  if (AllPresentLocked(first, last)) return RangeState::Present;
  // Without fetchOnWait_ the blocks are fetched inside this call, so the answer is final and never
  // Queued.
  return fetchOnWait_ ? RangeState::Queued : FetchLocked(first, last);
}

RangeState TestPartialFile::WaitForRange(std::uint64_t offset, std::uint64_t size, std::uint32_t) {
  std::lock_guard<std::mutex> guard(lock_);
  std::uint64_t first = 0, last = 0;
  if (!BlockSpan(offset, size, &first, &last)) return RangeState::Refused;
  // The time limit is ignored: the fetch is done here and the result returned, so a wait never
  // ends as Queued.
  return FetchLocked(first, last);
}

// Nothing to drop, since a queued request leaves no state behind.
void TestPartialFile::AbandonRange(std::uint64_t, std::uint64_t) {}

bool TestPartialFile::PrepareRead(std::uint64_t offset, std::uint64_t size) {
  std::lock_guard<std::mutex> guard(lock_);
  std::uint64_t first = 0, last = 0;
  if (!BlockSpan(offset, size, &first, &last)) return true;  // nothing of the file: the layer below answers
  // A block that is missing as well as unreadable passes this check, because the fetch below
  // rewrites it. All blocks are checked before anything is fetched.
  for (std::uint64_t block = first; block <= last; ++block) {
    if (present_[block] && unreadable_[block]) return false;
  }
  return AllPresentLocked(first, last) || FetchLocked(first, last) == RangeState::Present;
}

void TestPartialFile::SetReadOnly(bool readOnly) {
  std::lock_guard<std::mutex> guard(lock_);
  readOnly_ = readOnly;
}

void TestPartialFile::SetFetchOnWait(bool fetchOnWait) {
  std::lock_guard<std::mutex> guard(lock_);
  fetchOnWait_ = fetchOnWait;
}

void TestPartialFile::SetServerAvailable(bool available) {
  std::lock_guard<std::mutex> guard(lock_);
  serverAvailable_ = available;
}

void TestPartialFile::MakeUnreadable(std::uint64_t offset, std::uint64_t size) {
  std::lock_guard<std::mutex> guard(lock_);
  std::uint64_t first = 0, last = 0;
  if (!BlockSpan(offset, size, &first, &last)) return;
  // The mark stays until FetchLocked writes the block again, and that happens only once the block
  // is missing.
  for (std::uint64_t block = first; block <= last; ++block) unreadable_[block] = true;
}

std::uint32_t TestPartialFile::FetchedBlocks() const {
  std::lock_guard<std::mutex> guard(lock_);
  return fetchedBlocks_;
}

std::vector<std::pair<std::uint64_t, std::uint64_t>> TestPartialFile::MarkedRanges() const {
  std::lock_guard<std::mutex> guard(lock_);
  return markedRanges_;
}

std::vector<std::pair<std::uint64_t, std::uint64_t>> TestPartialFile::AvailableRanges() const {
  std::lock_guard<std::mutex> guard(lock_);
  return availableRanges_;
}

// --- TestStreamingStorage -----------------------------------------------------------------------------

TestStreamingStorage::TestStreamingStorage() { Streaming::SetStreamingStorage(this); }

TestStreamingStorage::~TestStreamingStorage() {
  // Uninstalled first, so that no new lookup reaches the map while its references are dropped. A
  // record that an open handle still holds lives on until that handle closes.
  Streaming::SetStreamingStorage(nullptr);
  for (auto& [path, record] : files_) Streaming::ReleaseStorageFile(record);
}

TestPartialFile* TestStreamingStorage::AddFile(const std::string& localPath, std::vector<std::uint8_t> remote,
                                               std::uint32_t blockSize) {
  auto* partial = new TestPartialFile(localPath, std::move(remote), blockSize);
  // The record starts with one reference, which belongs to the map. It also owns the partial file,
  // so the returned pointer is valid only as long as the record.
  auto* record = new Streaming::StorageFile(partial);
  std::lock_guard<std::mutex> guard(lock_);
  Streaming::StorageFile*& slot = files_[Streaming::CanonicalStoragePath(localPath.c_str())];
  // Adding a path again replaces its record; handles opened earlier keep the old one through their
  // own references.
  if (slot != nullptr) Streaming::ReleaseStorageFile(slot);
  slot = record;
  return partial;
}

Streaming::StorageFile* TestStreamingStorage::FindStorageFile(const char* canonicalPath) {
  std::lock_guard<std::mutex> guard(lock_);
  auto found = files_.find(canonicalPath);
  if (found == files_.end()) return nullptr;
  // The reference is added under the lock, so a concurrent AddFile for the same path cannot free
  // the record first.
  Streaming::AddStorageFileReference(found->second);
  return found->second;
}

// --- TestStreamingLayer -------------------------------------------------------------------------------

namespace {

// Borrows the pointer without adding a reference; the one held by the open handle keeps it valid
// during the request.
PartialFile* PartialOf(File::FileHandle file) {
  if (file == nullptr || file->storageFile == nullptr) return nullptr;
  return file->storageFile->partialFile;
}

bool StreamingOpen(File::FileSystemLayer* through, File::FileRequest* request) {
  if (!Layer::Forward(through, request)) return false;
  // The handle exists only after the open went through. For a path the storage does not keep, this
  // stores null and the file behaves as a plain one.
  if (request->file != nullptr) request->file->storageFile = Streaming::FindStorageFile(request->path);
  return true;
}

bool StreamingClose(File::FileSystemLayer* through, File::FileRequest* request) {
  // Fetched before the close, after which the handle must not be used. If the close fails, the
  // reference is kept, as the file still carries the record.
  Streaming::StorageFile* record = request->file != nullptr ? request->file->storageFile : nullptr;
  if (!Layer::Forward(through, request)) return false;
  Streaming::ReleaseStorageFile(record);
  return true;
}

bool StreamingReadAt(File::FileSystemLayer* through, File::FileRequest* request) {
  PartialFile* partial = PartialOf(request->file);
  // For a positioned read, the request's value is the file offset.
  if (partial != nullptr && !partial->PrepareRead(request->value, request->length)) {
    Debug::SetLastErrorCode(Debug::ErrorReadFailed);
    return false;
  }
  return Layer::Forward(through, request);
}

bool StreamingRead(File::FileSystemLayer* through, File::FileRequest* request) {
  PartialFile* partial = PartialOf(request->file);
  std::uint64_t position = 0;
  if (partial != nullptr &&
      (!File::GetPosition(request->file, &position) || !partial->PrepareRead(position, request->length))) {
    Debug::SetLastErrorCode(Debug::ErrorReadFailed);
    return false;
  }
  return Layer::Forward(through, request);
}

}  // namespace

// The table has no write handler, so the writes of FetchLocked do not come back into the partial
// file. constinit has it ready before any dynamic initialisation runs.
constinit const File::FileSystemLayer TestStreamingLayer =
    Layer::MakeTemplate(&TestStreamingLayer, {{File::OperationOpen, &StreamingOpen},
                                              {File::OperationClose, &StreamingClose},
                                              {File::OperationRead, &StreamingRead},
                                              {File::OperationReadAt, &StreamingReadAt}});

}  // namespace Kestrune::Storage::Testing
