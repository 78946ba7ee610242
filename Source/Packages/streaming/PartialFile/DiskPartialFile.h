// The partial file: a streamed file on disk at its full data size S, whose blocks fill in as they are
// downloaded, followed by a bitmap (bit i set when block i is present, least significant bit first) and
// a 24-byte trailer:
//   offset 0: "ptv3"   4: uint32 3   8: uint32 version   12: uint64 S   20: uint32 block size
// all little-endian. A file exactly S bytes long is complete and carries neither. A "<path>.lock" file
// beside it holds an exclusive lock (flock) while a process may write it; a second process that cannot
// take the lock opens the file read-only and uses it only when its trailer is valid.
//
// Bits are set only after the data is written, and the bitmap reaches the disk only after the data it
// marks (the data file is flushed first), so a crash never leaves a block marked present over bytes that
// were not written. Bytes written into part of a block are tracked as ranges; a block counts as present
// once every one of its bytes was written, however the writes overlapped.
//
// Missing blocks are fetched from the file's source (StorageSource.h) when a range is requested.
//
// Thread safety: every operation may be called from any thread; one lock per file guards the bitmap, the
// dirty range and the written ranges. Fetches run on the requesting thread outside the lock.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "Source/Packages/streaming/BlockPool/BlockPool.h"
#include "Source/Packages/streaming/PartialFile/internal/BitArray.h"
#include "Source/Packages/storage/StorageSource.h"
#include "Source/Packages/storage/StreamingStorage.h"
#include "Source/System/File/FileSystemLayer.h"

namespace Kestrune::Storage {

inline constexpr std::uint32_t PartialFileTrailerSize = 24;
inline constexpr std::uint32_t DefaultPartialBlockSize = 16384;
// Largest block size a trailer may give; larger ones make the trailer invalid.
inline constexpr std::uint32_t MaxPartialBlockSize = 64u << 20;
// Largest bitmap a partial file may have (8 TiB of data in blocks of 16 KiB); a larger one, asked for
// by a data size or a trailer, makes the file unusable rather than exhausting memory.
inline constexpr std::uint64_t MaxPartialBitmapSize = 64u << 20;
// Largest range fetched from the source in one read (one block when blocks are larger): a window read
// ahead of a reader in order is one such read.
inline constexpr std::uint32_t MaxFetchSize = 2u << 20;

struct PartialFileTrailer {
  std::uint32_t version = 0;
  std::uint64_t dataSize = 0;
  std::uint32_t blockSize = 0;
};
// The 24 bytes of a trailer.
std::array<std::uint8_t, PartialFileTrailerSize> EncodePartialFileTrailer(const PartialFileTrailer& trailer);
// False unless the bytes carry "ptv3", 3 and a block size from 1 to MaxPartialBlockSize.
bool DecodePartialFileTrailer(const std::uint8_t* bytes, PartialFileTrailer* trailer);
// Bytes of the bitmap of a file of `dataSize` bytes in blocks of `blockSize`.
std::uint64_t PartialBitmapSize(std::uint64_t dataSize, std::uint32_t blockSize);

struct PartialFileOptions {
  // The layer the data file is opened through (the one below the streaming layer); null: the top.
  File::FileSystemLayer* layer = nullptr;
  // The block size of a file made new; an existing valid trailer's block size wins.
  std::uint32_t blockSize = DefaultPartialBlockSize;
  // Where missing blocks come from; null: nothing can be fetched. Not owned; must outlive the file.
  StorageSource* source = nullptr;
  // Set by another thread to give up the open attempts early.
  const std::atomic<bool>* cancel = nullptr;
  // Where fetched blocks land before they are written; when it has no run free (or none is given) a
  // buffer of the fetch's own is used. Not owned.
  BlockPool* pool = nullptr;
};

class DiskPartialFile final : public PartialFile, public StorageSource {
 public:
  ~DiskPartialFile() override;

  // Opens the partial file at `path` for data of `dataSize` bytes and `version`, making it (and its
  // folder) when missing. An existing file whose trailer is invalid or names another size or version
  // starts over: its bytes stay but every block counts as missing. Null, with an error record, when the
  // file cannot be opened within a few attempts (or the options' cancel was set), or when it cannot be
  // used: its bitmap would pass MaxPartialBitmapSize, or it is opened read-only (the lock is held
  // elsewhere) and has no valid, matching trailer.
  static std::unique_ptr<DiskPartialFile> Open(const std::string& path, std::uint64_t dataSize, std::uint32_t version,
                                               const PartialFileOptions& options = {});
  // True when the open file is longer than a trailer and ends with one that begins with "ptv3".
  static bool IsPartialFile(File::FileHandle file);

  std::uint64_t GetDataSize() const override { return dataSize_; }
  std::uint32_t GetVersion() const { return version_; }
  std::uint32_t GetBlockSize() const { return blockSize_; }
  // S when complete, else the block size times the number of present blocks.
  std::uint64_t GetAvailableBytes() const;
  // True when every block was present at open (cleared by MarkRangeMissing).
  bool IsWhole() const;
  // Bytes of the range that lie in present blocks.
  std::uint64_t CountAvailable(std::uint64_t offset, std::uint64_t size) const;
  // The first run of missing blocks in the range, as a byte range clipped to the file; false when every
  // block of the range is present (or the range is empty or outside the file).
  bool FindMissingRun(std::uint64_t offset, std::uint64_t size, std::uint64_t* runStart, std::uint64_t* runSize) const;

  // Writes whole blocks: `offset` on a block boundary, `size` a multiple of the block size or ending
  // exactly at S. The blocks are marked present once written. False, with nothing written, for any other
  // range, and for a read-only file.
  bool WriteBlocks(const void* bytes, std::uint64_t offset, std::uint32_t size);
  // Writes any range inside the file; a block becomes present once all its bytes have been written.
  bool WriteData(const void* bytes, std::uint64_t offset, std::uint32_t size);
  // Brings the bitmap on disk up to date: the data file is flushed, then the changed bitmap bytes are
  // written and flushed. True when nothing was to write (and for a read-only file).
  bool FlushHeader();

  // StorageSource: the range, only when it lies inside the file and every block of it is present.
  bool Read(void* buffer, std::int64_t offset, std::int64_t size) override;

  // PartialFile.
  bool IsReadOnly() const override { return readOnly_; }
  // The server its source last fetched from.
  std::string LastServedFrom() override { return source_ != nullptr ? source_->LastServedFrom() : ""; }
  bool IsRangePresent(std::uint64_t offset, std::uint64_t size) override;
  // Also brings the bitmap on disk up to date, so that a crash cannot bring the bad blocks back.
  bool MarkRangeMissing(std::uint64_t offset, std::uint64_t size) override;
  // The same bookkeeping as WriteData without the write, for bytes the caller does not need: the one
  // way a block becomes present over bytes never written. The bitmap reaches the disk as after a write.
  bool MarkRangeAvailable(std::uint64_t offset, std::uint64_t size) override;
  // Fetches the missing blocks from the source on the calling thread, each run of neighbouring missing
  // blocks in one read (of at most MaxFetchSize): Present once they are written,
  // WriteFailed when writing them failed, Refused for a range outside the file, a read-only file, no
  // source or a failed fetch.
  RangeState RequestRange(std::uint64_t offset, std::uint64_t size) override;
  // Nothing is ever left queued: the same as RequestRange.
  RangeState WaitForRange(std::uint64_t offset, std::uint64_t size, std::uint32_t milliseconds) override;
  void AbandonRange(std::uint64_t, std::uint64_t) override {}
  // Fetches what the part of the range inside the file lacks (RequestRange).
  bool PrepareRead(std::uint64_t offset, std::uint64_t size) override;

  // Fetches the blocks of [offset, offset + size) from the source into `buffer`, whatever of them is
  // present, and writes them (the range follows the rules of WriteBlocks).
  // Present once written; WriteFailed when the write failed, the bytes in the buffer being right all
  // the same; Refused, with an error record, for a range WriteBlocks would refuse, a read-only file, no
  // source or a failed fetch.
  RangeState FetchBlocks(void* buffer, std::uint64_t offset, std::uint32_t size);
  // The most one fetch asks for: MaxFetchSize in whole blocks, at least one block.
  std::uint64_t GetFetchPieceSize() const { return std::max<std::uint64_t>(MaxFetchSize / blockSize_, 1) * blockSize_; }
  BlockPool* GetPool() const { return pool_; }

 private:
  DiskPartialFile(std::string path, std::uint64_t dataSize, std::uint32_t version, const PartialFileOptions& options,
                  File::FileHandle dataFile, File::FileHandle lockFile);

  // Reads the trailer and bitmap, or starts the file over.
  bool Load();
  bool ReadTrailer(std::uint64_t length);
  // `madeEmpty`: the file had no byte before (see the definition).
  bool RebuildHeader(bool madeEmpty = false);
  // A file just made is kept by a crash only once its folder is synced.
  bool SyncParentFolder() const;
  // REQUIRES: lock_ held.
  bool FlushHeaderLocked();
  void FlushHeaderWhenDueLocked(std::uint64_t offset);
  bool WriteBitmapRange(std::uint64_t firstBlock, std::uint64_t lastBlock);
  // Every write of the data file, one at a time: the file layer below keeps per-handle state that
  // concurrent writes through one handle would race on. Taken inside lock_, never around it.
  bool WriteDataFile(const void* bytes, std::uint64_t offset, std::uint64_t size);
  bool RefuseWrite(const char* operation, std::uint64_t offset, std::uint64_t size) const;
  // Adds the range (inside the file, not empty) to the written bytes of its blocks; a block they cover
  // becomes present.
  void RecordWrittenRange(std::uint64_t offset, std::uint64_t size);
  bool IsRangePresentLocked(std::uint64_t offset, std::uint64_t size) const;
  void MarkBlockPresentLocked(std::uint64_t block);
  // Adds [begin, end) (offsets inside the block) to the block's written ranges; marks the block present
  // once they cover it.
  void AddWrittenBytesLocked(std::uint64_t block, std::uint32_t begin, std::uint32_t end);
  std::uint32_t BlockLength(std::uint64_t block) const;
  std::uint64_t BlockCount() const { return (dataSize_ + blockSize_ - 1) / blockSize_; }
  bool InsideFile(std::uint64_t offset, std::uint64_t size) const {
    return offset <= dataSize_ && size <= dataSize_ - offset;
  }

  const std::string path_;
  const std::uint64_t dataSize_;
  const std::uint32_t version_;
  std::uint32_t blockSize_;
  StorageSource* const source_;
  BlockPool* const pool_;
  File::FileHandle dataFile_;
  File::FileHandle lockFile_;
  const bool readOnly_;

  mutable std::mutex lock_;
  std::mutex writeLock_;
  BitArray bitmap_;
  std::int64_t dirtyFirst_ = -1;  // blocks whose bits changed since the bitmap was last written
  std::int64_t dirtyLast_ = -1;
  std::uint64_t lastHeaderWrite_ = 0;
  // Written byte ranges [begin, end) of blocks not yet present, in order and disjoint.
  std::map<std::uint64_t, std::vector<std::pair<std::uint32_t, std::uint32_t>>> writtenRanges_;
  bool complete_ = false;
  // False while the folder of a file made at open may not hold it yet; the first header flush syncs it.
  bool folderSynced_ = true;
};

}  // namespace Kestrune::Storage
