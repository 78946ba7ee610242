/*
 * Keeps a partly downloaded file on disk together with the record of which blocks it holds. Open
 * takes the lock file, opens the data file and lets Load choose between a complete file, a usable
 * trailer and a fresh start. Writes put their bytes in the data file first, then mark blocks under
 * lock_, and the bitmap follows to disk when due, on request or at close. RequestRange alternates
 * FindMissingRun with FetchBlocks, which stores what it fetched through WriteBlocks. Methods whose
 * names end in Locked expect the caller to hold lock_, because the mutex is not recursive.
 */
#include "Source/Packages/streaming/PartialFile/DiskPartialFile.h"

#include <algorithm>
#include <cstring>

#include "Source/Packages/storage/DownloadStatistics.h"
#include "Source/System/Debug/ErrorRecord.h"
#include "Source/System/File/File.h"
#include "Source/System/Thread/Thread.h"
#include "Source/System/Time/Time.h"

namespace Kestrune::Storage {
namespace {

constexpr char TrailerMagic[4] = {'p', 't', 'v', '3'};
constexpr std::uint32_t TrailerFormat = 3;
// Pauses between the attempts to open the data file; a file another thread is just closing opens at
// the next one. Few and short, so that a caller is never held up for long.
constexpr std::uint32_t OpenRetryPauses[] = {100, 500};
// The bitmap is written lazily: at most this often (plus a per-offset jitter), and on close.
constexpr std::uint64_t HeaderWriteInterval = 28000;
// Transfers of the file API are 32-bit; larger ones go in pieces of this size.
constexpr std::uint64_t TransferPiece = 1u << 20;

// Shifting byte by byte fixes the order on disk whatever the host's byte order is: the value 3 is
// stored as 03 00 00 00.
void Store32(std::uint8_t* out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
}
void Store64(std::uint8_t* out, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
}
std::uint32_t Load32(const std::uint8_t* in) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = value << 8 | in[i];
  return value;
}
std::uint64_t Load64(const std::uint8_t* in) {
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = value << 8 | in[i];
  return value;
}

bool ReadWhole(File::FileHandle file, void* buffer, std::uint64_t offset, std::uint64_t size) {
  auto* bytes = static_cast<std::uint8_t*>(buffer);
  // A size of 2.5 MiB is read as 1, 1 and 0.5 MiB. A size of zero succeeds without touching the
  // file. After a failure the buffer may already hold the earlier pieces.
  for (std::uint64_t done = 0; done < size;) {
    auto count = static_cast<std::uint32_t>(std::min(TransferPiece, size - done));
    if (!File::ReadAtCompat(bytes + done, file, offset + done, count)) return false;
    done += count;
  }
  return true;
}

bool WriteWhole(File::FileHandle file, const void* buffer, std::uint64_t offset, std::uint64_t size) {
  const auto* bytes = static_cast<const std::uint8_t*>(buffer);
  for (std::uint64_t done = 0; done < size;) {
    auto count = static_cast<std::uint32_t>(std::min(TransferPiece, size - done));
    // The count goes in as the wanted size and is compared afterwards, so a short write is a
    // failure even when the call itself reports success.
    std::uint32_t written = count;
    if (!File::WriteAt(file, bytes + done, &written, offset + done) || written != count) return false;
    done += count;
  }
  return true;
}

}  // namespace

std::array<std::uint8_t, PartialFileTrailerSize> EncodePartialFileTrailer(const PartialFileTrailer& trailer) {
  // The fields fill the array exactly: 4 + 4 + 4 + 8 + 4 = 24 bytes. DecodePartialFileTrailer
  // reads the same offsets, so the two must change together.
  std::array<std::uint8_t, PartialFileTrailerSize> bytes{};
  std::memcpy(bytes.data(), TrailerMagic, 4);
  Store32(bytes.data() + 4, TrailerFormat);
  Store32(bytes.data() + 8, trailer.version);
  Store64(bytes.data() + 12, trailer.dataSize);
  Store32(bytes.data() + 20, trailer.blockSize);
  return bytes;
}

bool DecodePartialFileTrailer(const std::uint8_t* bytes, PartialFileTrailer* trailer) {
  if (std::memcmp(bytes, TrailerMagic, 4) != 0 || Load32(bytes + 4) != TrailerFormat) return false;
  // The fields are filled in before the block size is checked, so the caller may use them only
  // when the result is true. The check also keeps later divisions by the block size from dividing
  // by zero.
  trailer->version = Load32(bytes + 8);
  trailer->dataSize = Load64(bytes + 12);
  trailer->blockSize = Load32(bytes + 20);
  return trailer->blockSize != 0 && trailer->blockSize <= MaxPartialBlockSize;
}

std::uint64_t PartialBitmapSize(std::uint64_t dataSize, std::uint32_t blockSize) {
  // Rounding up by the remainder cannot overflow, which matters because this runs on sizes that
  // have not been bounded yet. For 40000 bytes in blocks of 16384 it gives 2 + 1 = 3 blocks and so
  // 1 bitmap byte. The block size must not be zero.
  std::uint64_t blocks = dataSize / blockSize + (dataSize % blockSize != 0 ? 1 : 0);
  return blocks / 8 + (blocks % 8 != 0 ? 1 : 0);
}

// --- Opening ------------------------------------------------------------------------------------------

DiskPartialFile::DiskPartialFile(std::string path, std::uint64_t dataSize, std::uint32_t version,
                                 const PartialFileOptions& options, File::FileHandle dataFile,
                                 File::FileHandle lockFile)
    : path_(std::move(path)),
      dataSize_(dataSize),
      version_(version),
      blockSize_(options.blockSize),
      source_(options.source),
      pool_(options.pool),
      dataFile_(dataFile),
      lockFile_(lockFile),
      readOnly_(lockFile == nullptr),
      lastHeaderWrite_(Time::GetMilliseconds()) {}

DiskPartialFile::~DiskPartialFile() {
  // The flush needs the data file open, so it comes before the close. After a failed Load no block
  // is dirty, and the flush then writes nothing.
  FlushHeader();
  Kestrune::Debug::IgnoreFailure(File::Close(dataFile_),
                                 "the header was flushed above; the data file keeps what reached it");
  // The lock file stays: deleting it would let another process lock a new file of the same name while
  // a third still waits on this one.
  if (lockFile_ != nullptr) Kestrune::Debug::IgnoreFailure(File::Close(lockFile_), "a lock file holds no data");
}

std::unique_ptr<DiskPartialFile> DiskPartialFile::Open(const std::string& path, std::uint64_t dataSize,
                                                       std::uint32_t version, const PartialFileOptions& options) {
  // The zero test must come first, as PartialBitmapSize divides by the block size. The two limits
  // also bound the data size: at most 2^29 blocks of 2^26 bytes is 2^55 bytes, so sums such as
  // data size plus bitmap plus trailer cannot wrap around.
  if (options.blockSize == 0 || options.blockSize > MaxPartialBlockSize ||
      PartialBitmapSize(dataSize, options.blockSize) > MaxPartialBitmapSize) {
    Debug::Fail(Debug::ErrorInvalidParameter, Debug::FacilityStorage,
                "Storage::OpenPartialFile - no partial file of %llu bytes in blocks of %u",
                static_cast<unsigned long long>(dataSize), options.blockSize);
    return nullptr;
  }
  if (!File::CreateParentDirectories(path.c_str())) {
    Debug::Fail(Debug::ErrorCannotMake, Debug::FacilityStorage, "Storage::OpenPartialFile - no folder for %s",
                path.c_str());
    return nullptr;
  }
  // Only the process holding the lock writes the file; another one reads what is already there.
  std::string lockPath = path + ".lock";
  File::FileHandle lockFile = nullptr;
  // Failing to get the lock is not an error here. The null handle selects the read-only mode below
  // and makes the constructor set readOnly_.
  if (!File::OpenPath(lockPath.c_str(), File::OpenRead | File::OpenWrite | File::OpenLock, &lockFile)) {
    lockFile = nullptr;
  }
  const std::uint32_t mode = lockFile != nullptr
                                 ? File::OpenRead | File::OpenWrite | File::OpenShareRead | File::OpenShareWrite
                                 : File::OpenRead | File::OpenShareRead | File::OpenShareWrite | File::OpenExisting;
  // Two pauses allow three attempts, with 600 ms of sleep in total. The cancel flag is looked at
  // before each attempt, so setting it during a pause takes effect once that pause ends. A failed
  // Load is retried just like a failed open.
  for (std::size_t attempt = 0;; ++attempt) {
    if (options.cancel != nullptr && options.cancel->load()) break;
    File::FileHandle dataFile = nullptr;
    bool opened = options.layer != nullptr ? File::OpenWithLayer(options.layer, path.c_str(), mode, &dataFile)
                                           : File::OpenPath(path.c_str(), mode, &dataFile);
    if (opened) {
      // From here the object owns both handles, and its destructor would close them. When Load
      // fails, the lock handle is taken back out before the object dies at the closing brace, so
      // only the data file is closed and the process keeps its lock between attempts.
      std::unique_ptr<DiskPartialFile> file(new DiskPartialFile(path, dataSize, version, options, dataFile, lockFile));
      if (file->Load()) return file;
      file->lockFile_ = nullptr;  // kept for the next attempt
    }
    if (attempt == std::size(OpenRetryPauses)) break;
    Thread::Sleep(OpenRetryPauses[attempt]);
  }
  // No object owns the lock handle on this path, so it is closed here, once, after the last
  // attempt or a cancel.
  if (lockFile != nullptr) Kestrune::Debug::IgnoreFailure(File::Close(lockFile), "a lock file holds no data");
  Debug::Fail(Debug::ErrorOpenFailed, Debug::FacilityStorage, "Storage::OpenPartialFile - cannot open %s",
              path.c_str());
  return nullptr;
}

bool DiskPartialFile::IsPartialFile(File::FileHandle file) {
  File::FileInfo info{};
  // A length of exactly 24 bytes is turned down as well, and the comparison keeps the subtraction
  // below from wrapping for shorter files.
  if (file == nullptr || !File::GetFileInfo(file, &info) || info.size <= PartialFileTrailerSize) return false;
  std::uint8_t magic[4] = {};
  return File::ReadAtCompat(magic, file, info.size - PartialFileTrailerSize, 4) &&
         std::memcmp(magic, TrailerMagic, 4) == 0;
}

bool DiskPartialFile::Load() {
  File::FileInfo info{};
  if (!File::GetFileInfo(dataFile_, &info)) return false;
  std::lock_guard<std::mutex> guard(lock_);
  // The length alone decides this case: a file of exactly the data size is taken as complete
  // without looking for a trailer, and a read-only one is left unchanged.
  if (info.size == dataSize_) {
    bitmap_.Allocate(BlockCount());
    bitmap_.SetAll();
    complete_ = true;
    // A complete file needs no bitmap to be read; a writer gives it one, so blocks can be marked missing.
    return readOnly_ || RebuildHeader();
  }
  if (ReadTrailer(info.size)) return true;
  if (readOnly_) {
    return Debug::Fail(Debug::ErrorSharingViolation, Debug::FacilityStorage,
                       "Storage::PartialFile::Open - %s is locked and has no usable trailer", path_.c_str());
  }
  // Starting over resets only the bookkeeping. RebuildHeader may change the file's length, but the
  // old data bytes are not cleared, and reads refuse them until their blocks are marked present
  // again.
  bitmap_.Allocate(BlockCount());
  complete_ = false;
  return RebuildHeader(info.size == 0);
}

bool DiskPartialFile::ReadTrailer(std::uint64_t length) {
  std::uint8_t bytes[PartialFileTrailerSize];
  PartialFileTrailer trailer;
  if (length < PartialFileTrailerSize ||
      !File::ReadAtCompat(bytes, dataFile_, length - PartialFileTrailerSize, PartialFileTrailerSize) ||
      !DecodePartialFileTrailer(bytes, &trailer)) {
    return false;
  }
  std::uint64_t bitmapArea = length - PartialFileTrailerSize;
  // The first test keeps the subtraction in the second from wrapping. The length must then add up
  // exactly: 40000 bytes of data in blocks of 16384 need 40000 + 1 + 24 = 40025 bytes in all. The
  // size limit is checked before the bitmap is allocated, so a trailer cannot ask for an excessive
  // amount of memory.
  if (trailer.dataSize > bitmapArea ||
      bitmapArea - trailer.dataSize != PartialBitmapSize(trailer.dataSize, trailer.blockSize) ||
      PartialBitmapSize(trailer.dataSize, trailer.blockSize) > MaxPartialBitmapSize || trailer.dataSize != dataSize_ ||
      trailer.version != version_) {
    return false;
  }
  // The bitmap's length depends on the block size, so the trailer's value must be in place before
  // BlockCount is called. If the read fails, the caller's block size is put back, because Load
  // then starts over with it.
  std::uint32_t savedBlockSize = blockSize_;
  blockSize_ = trailer.blockSize;
  bitmap_.Allocate(BlockCount());
  if (!ReadWhole(dataFile_, bitmap_.Bytes().data(), dataSize_, bitmap_.Bytes().size())) {
    blockSize_ = savedBlockSize;
    return false;
  }
  complete_ = bitmap_.AllSet();
  return true;
}

bool DiskPartialFile::SyncParentFolder() const {
  std::size_t separator = path_.find_last_of("/\\");
  // A path without a separator names no folder to sync and counts as a success.
  return separator == std::string::npos || File::SyncFolder(path_.substr(0, separator).c_str());
}

bool DiskPartialFile::RebuildHeader(bool madeEmpty) {
  if (readOnly_) return false;
  const std::uint64_t bitmapSize = bitmap_.Bytes().size();
  const std::uint64_t total = dataSize_ + bitmapSize + PartialFileTrailerSize;
  File::FileInfo info{};
  auto trailer = EncodePartialFileTrailer({version_, dataSize_, blockSize_});
  // The bitmap is on the disk before the trailer that makes it count. A file that was empty needs no
  // flush: its bitmap lies in bytes it never had, which read as zeros (every block missing) whatever a
  // crash keeps, so the first read does not wait for the disk; the first header flush syncs its folder.
  const auto flushed = [&] { return madeEmpty || File::Flush(dataFile_); };
  // The steps run left to right and stop at the first failure. The length is set first so that the
  // bitmap and trailer have their place, and is left alone when it already fits. With no blocks
  // the bitmap write is skipped, since BlockCount() - 1 would wrap around.
  bool written = File::GetFileInfo(dataFile_, &info) && (info.size == total || File::SetSize(dataFile_, total)) &&
                 (BlockCount() == 0 || WriteBitmapRange(0, BlockCount() - 1)) && flushed() &&
                 WriteDataFile(trailer.data(), dataSize_ + bitmapSize, trailer.size()) && flushed() &&
                 (madeEmpty || SyncParentFolder());
  if (!written) {
    return Debug::Fail(Debug::ErrorWriteFailed, Debug::FacilityStorage,
                       "Storage::PartialFile::RebuildHeader - Failed to write to disk");
  }
  // The whole bitmap has just been written, so nothing is dirty. For a file that was empty the
  // folder is still unsynced, and the next header flush that has changes to write takes care of
  // it.
  dirtyFirst_ = dirtyLast_ = -1;
  folderSynced_ = !madeEmpty;
  return true;
}

// --- The bitmap ---------------------------------------------------------------------------------------

bool DiskPartialFile::WriteDataFile(const void* bytes, std::uint64_t offset, std::uint64_t size) {
  // This lock covers a single write and is released before any marking, so writers queue here
  // without blocking queries that need only lock_.
  std::lock_guard<std::mutex> guard(writeLock_);
  return WriteWhole(dataFile_, bytes, offset, size);
}

bool DiskPartialFile::WriteBitmapRange(std::uint64_t firstBlock, std::uint64_t lastBlock) {
  if (readOnly_) return true;
  // The block range is widened to whole bytes: blocks 3 to 20 become bitmap bytes 0 to 2, written
  // as 3 bytes right after the data. Neighbouring bits go out with their current values, so lock_
  // must be held by the caller once the file is shared.
  const std::uint64_t first = firstBlock / 8;
  const std::uint64_t last = lastBlock / 8;
  return WriteDataFile(bitmap_.Bytes().data() + first, dataSize_ + first, last - first + 1);
}

bool DiskPartialFile::FlushHeader() {
  std::lock_guard<std::mutex> guard(lock_);
  return FlushHeaderLocked();
}

bool DiskPartialFile::FlushHeaderLocked() {
  // A negative dirtyFirst_ means that no bit has changed since the last write, which makes
  // repeated flushes cheap.
  if (dirtyFirst_ < 0 || readOnly_) return true;
  // The data first: a bit must never reach the disk before the bytes it marks.
  if (!File::Flush(dataFile_) ||
      !WriteBitmapRange(static_cast<std::uint64_t>(dirtyFirst_), static_cast<std::uint64_t>(dirtyLast_)) ||
      !File::Flush(dataFile_) || (!folderSynced_ && !SyncParentFolder())) {
    return false;
  }
  // This is reached only when every step succeeded. After a failure the dirty range and the time
  // stay as they were, so a later flush repeats the whole sequence.
  folderSynced_ = true;
  dirtyFirst_ = dirtyLast_ = -1;
  lastHeaderWrite_ = Time::GetMilliseconds();
  return true;
}

void DiskPartialFile::MarkBlockPresentLocked(std::uint64_t block) {
  bitmap_.Set(block);
  // A present block needs no ranges any more, and dropping them keeps the map limited to partly
  // written blocks.
  writtenRanges_.erase(block);
  auto index = static_cast<std::int64_t>(block);
  // The dirty range is one span from the lowest to the highest changed block: changes to blocks 3
  // and 20 give 3 to 20. The start needs its own test because -1 would win the minimum, whereas
  // the maximum works with -1 as it is.
  dirtyFirst_ = dirtyFirst_ < 0 ? index : std::min(dirtyFirst_, index);
  dirtyLast_ = std::max(dirtyLast_, index);
}

std::uint32_t DiskPartialFile::BlockLength(std::uint64_t block) const {
  // The last block may be short: with 40000 bytes in blocks of 16384, block 2 has 40000 - 32768 =
  // 7232 bytes. The block must exist, or the subtraction wraps around.
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(blockSize_, dataSize_ - block * blockSize_));
}

void DiskPartialFile::AddWrittenBytesLocked(std::uint64_t block, std::uint32_t begin, std::uint32_t end) {
  if (bitmap_.Test(block)) return;
  std::vector<std::pair<std::uint32_t, std::uint32_t>>& ranges = writtenRanges_[block];
  std::vector<std::pair<std::uint32_t, std::uint32_t>> merged;
  for (const auto& range : ranges) {
    // Only a real gap keeps two ranges apart; ranges that merely touch are joined. With [0, 100)
    // and [300, 400) stored, adding [100, 300) absorbs both and leaves [0, 400). Without joining,
    // adjacent writes would never form the single range that the coverage test looks for.
    if (range.second < begin || range.first > end) {
      merged.push_back(range);
    } else {
      begin = std::min(begin, range.first);
      end = std::max(end, range.second);
    }
  }
  merged.emplace_back(begin, end);
  std::sort(merged.begin(), merged.end());
  ranges = std::move(merged);
  if (ranges.size() == 1 && ranges[0].first == 0 && ranges[0].second == BlockLength(block)) {
    // This erases the map entry that `ranges` refers to, so the reference must not be used
    // afterwards.
    MarkBlockPresentLocked(block);
  }
}

// --- Queries ------------------------------------------------------------------------------------------

bool DiskPartialFile::IsRangePresentLocked(std::uint64_t offset, std::uint64_t size) const {
  // The empty range is answered first, even for an offset outside the file, because offset + size
  // - 1 could wrap around at offset zero.
  if (size == 0) return true;
  if (!InsideFile(offset, size)) return false;
  if (complete_) return true;
  for (std::uint64_t block = offset / blockSize_; block <= (offset + size - 1) / blockSize_; ++block) {
    if (!bitmap_.Test(block)) return false;
  }
  return true;
}

bool DiskPartialFile::IsRangePresent(std::uint64_t offset, std::uint64_t size) {
  std::lock_guard<std::mutex> guard(lock_);
  return IsRangePresentLocked(offset, size);
}

std::uint64_t DiskPartialFile::GetAvailableBytes() const {
  std::lock_guard<std::mutex> guard(lock_);
  // Each present block counts at full size, including a short last one, and the minimum keeps the
  // result within the file. With all 3 blocks of a 40000-byte file present, 49152 is cut to 40000.
  // CountAvailable gives the exact bytes of a range instead.
  return complete_ ? dataSize_ : std::min(dataSize_, bitmap_.CountSet() * blockSize_);
}

bool DiskPartialFile::IsWhole() const {
  std::lock_guard<std::mutex> guard(lock_);
  return complete_;
}

std::uint64_t DiskPartialFile::CountAvailable(std::uint64_t offset, std::uint64_t size) const {
  std::lock_guard<std::mutex> guard(lock_);
  if (size == 0 || !InsideFile(offset, size)) return 0;
  const std::uint64_t end = offset + size;
  std::uint64_t count = 0;
  for (std::uint64_t block = offset / blockSize_; block <= (end - 1) / blockSize_; ++block) {
    if (!bitmap_.Test(block)) continue;
    std::uint64_t blockStart = block * blockSize_;
    // Only the overlap of block and range is added: for the range 10000 to 20000 with block 0
    // present, that is 16384 - 10000 = 6384 bytes.
    count += std::min(end, blockStart + blockSize_) - std::max(offset, blockStart);
  }
  return count;
}

bool DiskPartialFile::FindMissingRun(std::uint64_t offset, std::uint64_t size, std::uint64_t* runStart,
                                     std::uint64_t* runSize) const {
  std::lock_guard<std::mutex> guard(lock_);
  if (size == 0 || !InsideFile(offset, size) || complete_) return false;
  // The run is widened to block boundaries, so it may begin before the offset and end past the
  // range. With 40000 bytes and only block 0 present, asking for 100 bytes at 20000 gives a run of
  // 16384 bytes at 16384. The search stops at the last block of the range even if more blocks
  // after it are missing.
  const std::uint64_t last = (offset + size - 1) / blockSize_;
  std::uint64_t block = offset / blockSize_;
  while (block <= last && bitmap_.Test(block)) ++block;
  if (block > last) return false;
  std::uint64_t end = block;
  while (end <= last && !bitmap_.Test(end)) ++end;
  *runStart = block * blockSize_;
  *runSize = std::min(end * blockSize_, dataSize_) - *runStart;
  return true;
}

// --- Writes -------------------------------------------------------------------------------------------

bool DiskPartialFile::RefuseWrite(const char* operation, std::uint64_t offset, std::uint64_t size) const {
  return Debug::Fail(Debug::ErrorInvalidParameter, Debug::FacilityStorage,
                     "Storage::PartialFile::%s - refused %llu bytes at %llu of %s", operation,
                     static_cast<unsigned long long>(size), static_cast<unsigned long long>(offset), path_.c_str());
}

// A write at offset 5000 flushes once 28000 + 904 ms have passed since the last header write. The
// result is not passed on: the blocks stay dirty after a failed flush, and the next write tries
// again.
void DiskPartialFile::FlushHeaderWhenDueLocked(std::uint64_t offset) {
  // The jitter keeps files written together from flushing together.
  if (Time::GetMilliseconds() - lastHeaderWrite_ >= HeaderWriteInterval + offset % 4096) FlushHeaderLocked();
}

bool DiskPartialFile::WriteBlocks(const void* bytes, std::uint64_t offset, std::uint32_t size) {
  if (readOnly_ || offset % blockSize_ != 0 || !InsideFile(offset, size) ||
      (size % blockSize_ != 0 && offset + size != dataSize_)) {
    return RefuseWrite("WriteBlocks", offset, size);
  }
  if (size == 0) return true;
  // The bytes are written before lock_ is taken and before any bit is set. A flush that finds
  // these bits set therefore also flushes their data, and readers cannot see a block as present
  // too early.
  if (!WriteDataFile(bytes, offset, size)) return false;
  std::lock_guard<std::mutex> guard(lock_);
  for (std::uint64_t block = offset / blockSize_; block <= (offset + size - 1) / blockSize_; ++block) {
    MarkBlockPresentLocked(block);
  }
  FlushHeaderWhenDueLocked(offset);
  return true;
}

bool DiskPartialFile::WriteData(const void* bytes, std::uint64_t offset, std::uint32_t size) {
  if (readOnly_ || !InsideFile(offset, size)) return RefuseWrite("WriteData", offset, size);
  if (size == 0) return true;
  if (!WriteDataFile(bytes, offset, size)) return false;
  RecordWrittenRange(offset, size);
  return true;
}

bool DiskPartialFile::MarkRangeAvailable(std::uint64_t offset, std::uint64_t size) {
  if (readOnly_ || !InsideFile(offset, size)) return RefuseWrite("MarkRangeAvailable", offset, size);
  // An empty range must not reach RecordWrittenRange, whose end - 1 relies on at least one byte.
  if (size != 0) RecordWrittenRange(offset, size);
  return true;
}

void DiskPartialFile::RecordWrittenRange(std::uint64_t offset, std::uint64_t size) {
  std::lock_guard<std::mutex> guard(lock_);
  const std::uint64_t end = offset + size;
  for (std::uint64_t block = offset / blockSize_; block <= (end - 1) / blockSize_; ++block) {
    std::uint64_t blockStart = block * blockSize_;
    // Offsets are made relative to the block. Writing 10000 bytes at 10000 in blocks of 16384 adds
    // [10000, 16384) to block 0 and [0, 3616) to block 1.
    auto begin = static_cast<std::uint32_t>(std::max(offset, blockStart) - blockStart);
    auto stop = static_cast<std::uint32_t>(std::min(end, blockStart + BlockLength(block)) - blockStart);
    AddWrittenBytesLocked(block, begin, stop);
  }
  FlushHeaderWhenDueLocked(offset);
}

bool DiskPartialFile::MarkRangeMissing(std::uint64_t offset, std::uint64_t size) {
  if (readOnly_ || size == 0 || !InsideFile(offset, size)) return false;
  std::lock_guard<std::mutex> guard(lock_);
  for (std::uint64_t block = offset / blockSize_; block <= (offset + size - 1) / blockSize_; ++block) {
    bitmap_.Clear(block);
    // Partial writes are forgotten too, so the block becomes present again only after all its
    // bytes are written or marked anew.
    writtenRanges_.erase(block);
    auto index = static_cast<std::int64_t>(block);
    dirtyFirst_ = dirtyFirst_ < 0 ? index : std::min(dirtyFirst_, index);
    dirtyLast_ = std::max(dirtyLast_, index);
  }
  // Queries answer from complete_ before they look at the bitmap, so leaving it set would hide the
  // cleared bits.
  complete_ = false;
  // The blocks count as missing from now on even when the bitmap cannot be written; the dirty range
  // stays, so the next flush tries again.
  FlushHeaderLocked();
  return true;
}

// --- Reads and fetches --------------------------------------------------------------------------------

bool DiskPartialFile::Read(void* buffer, std::int64_t offset, std::int64_t size) {
  // The signs are tested before the casts, since a negative value would turn into a huge unsigned
  // one.
  if (offset < 0 || size < 0 || !IsRangePresent(static_cast<std::uint64_t>(offset), static_cast<std::uint64_t>(size))) {
    return Debug::Fail(Debug::ErrorReadFailed, Debug::FacilityStorage,
                       "Storage::PartialFile::Read - %lld bytes at %lld of %s are not present",
                       static_cast<long long>(size), static_cast<long long>(offset), path_.c_str());
  }
  return ReadWhole(dataFile_, buffer, static_cast<std::uint64_t>(offset), static_cast<std::uint64_t>(size));
}

RangeState DiskPartialFile::FetchBlocks(void* buffer, std::uint64_t offset, std::uint32_t size) {
  if (readOnly_ || source_ == nullptr || offset % blockSize_ != 0 || !InsideFile(offset, size) ||
      (size % blockSize_ != 0 && offset + size != dataSize_)) {
    RefuseWrite("FetchBlocks", offset, size);
    return RangeState::Refused;
  }
  // The source is read without lock_ held, so a slow fetch does not block other callers. A failure
  // leaves the bitmap unchanged, and the blocks can be requested again.
  if (!source_->Read(buffer, static_cast<std::int64_t>(offset), size)) return RangeState::Refused;
  // The bytes are counted as soon as they arrive, so they are included even when storing them
  // fails afterwards.
  Streaming::CountDownloadedBytes(size);
  return WriteBlocks(buffer, offset, size) ? RangeState::Present : RangeState::WriteFailed;
}

RangeState DiskPartialFile::RequestRange(std::uint64_t offset, std::uint64_t size) {
  if (!InsideFile(offset, size)) return RangeState::Refused;
  const std::uint64_t end = offset + size;
  std::uint64_t runStart = 0, runSize = 0;
  // Each pass searches again from the end of the last run, so blocks that other threads stored in
  // the meantime are skipped. The run may end past the requested range, which then ends the loop.
  for (std::uint64_t from = offset; from < end && FindMissingRun(from, end - from, &runStart, &runSize);
       from = runStart + runSize) {
    // This is tested only once something is missing, so a range already on disk is Present even
    // for a read-only file or one without a source.
    if (readOnly_ || source_ == nullptr) return RangeState::Refused;
    const std::uint64_t piece = GetFetchPieceSize();
    // Runs start on a block boundary and pieces are whole blocks, so each piece meets the
    // alignment rule of FetchBlocks; only one ending at the end of the file can be shorter than a
    // block. In blocks of 16 KiB, a run of 5 MiB is fetched as 2, 2 and 1 MiB. Pieces stored
    // before a failure stay present.
    for (std::uint64_t at = runStart; at < runStart + runSize; at += piece) {
      auto count = static_cast<std::uint32_t>(std::min(piece, runStart + runSize - at));
      FetchBuffer buffer(pool_, count);
      const RangeState state = FetchBlocks(buffer.Data(), at, count);
      if (state != RangeState::Present) return state;
    }
  }
  // The final check is needed because another thread may have marked a block missing again since
  // it was fetched.
  return IsRangePresent(offset, size) ? RangeState::Present : RangeState::Refused;
}

bool DiskPartialFile::PrepareRead(std::uint64_t offset, std::uint64_t size) {
  // Reading ahead past the end of the file is no failure. The size is clipped below because
  // RequestRange refuses a range that reaches outside the file.
  if (offset >= dataSize_ || size == 0) return true;
  return RequestRange(offset, std::min(size, dataSize_ - offset)) == RangeState::Present;
}

RangeState DiskPartialFile::WaitForRange(std::uint64_t offset, std::uint64_t size, std::uint32_t) {
  // The time limit goes unused: the fetch runs inside this call and has succeeded or failed by the
  // time it returns.
  return RequestRange(offset, size);
}

}  // namespace Kestrune::Storage
