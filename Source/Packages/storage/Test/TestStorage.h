// A streaming storage for tests: partial files whose "server" is a byte vector held in memory. The
// local partial file is an ordinary disk file (a test may damage its bytes); a block bitmap says which
// blocks are present. Reads of missing blocks through TestStreamingLayer fetch them from the server
// bytes into the local file first, as the real streaming layer downloads them; a test can also make
// present blocks unreadable (a media error) until they are marked missing and fetched again.
//
// Thread safety: the partial files lock their own state; the storage's file list is locked. Pushing the
// layer follows the file-system stack's rules (Tests/Support/FaultFileLayer.h).
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "Source/Packages/storage/StreamingStorage.h"

namespace Kestrune::Storage::Testing {

class TestPartialFile final : public PartialFile {
 public:
  // Every block present; `localPath` must hold the file's bytes (a copy of `remote`, damaged or not).
  TestPartialFile(std::string localPath, std::vector<std::uint8_t> remote, std::uint32_t blockSize);

  bool IsReadOnly() const override;
  std::uint64_t GetDataSize() const override { return remote_.size(); }
  bool IsRangePresent(std::uint64_t offset, std::uint64_t size) override;
  bool MarkRangeMissing(std::uint64_t offset, std::uint64_t size) override;
  // The blocks lying wholly inside the range become present (the double counts no bytes of blocks
  // marked in part); false when read-only or when the range passes the file's end.
  bool MarkRangeAvailable(std::uint64_t offset, std::uint64_t size) override;
  RangeState RequestRange(std::uint64_t offset, std::uint64_t size) override;
  RangeState WaitForRange(std::uint64_t offset, std::uint64_t size, std::uint32_t milliseconds) override;
  void AbandonRange(std::uint64_t offset, std::uint64_t size) override;

  // False when the range touches an unreadable block or a missing block cannot be fetched; otherwise
  // every missing block of it has been fetched.
  bool PrepareRead(std::uint64_t offset, std::uint64_t size) override;

  void SetReadOnly(bool readOnly);
  // While set, RequestRange only queues; the blocks are fetched by WaitForRange.
  void SetFetchOnWait(bool fetchOnWait);
  // While cleared, fetching fails (as a server that is gone).
  void SetServerAvailable(bool available);
  // The present blocks of the range fail every read until they are fetched again.
  void MakeUnreadable(std::uint64_t offset, std::uint64_t size);

  // Blocks fetched from the server so far, and the ranges marked missing, in order.
  std::uint32_t FetchedBlocks() const;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> MarkedRanges() const;
  // The ranges marked available, in order.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> AvailableRanges() const;

 private:
  // Block indices [first, last] of a range, clipped to the file; false for a range outside it.
  bool BlockSpan(std::uint64_t offset, std::uint64_t size, std::uint64_t* first, std::uint64_t* last) const;
  bool AllPresentLocked(std::uint64_t first, std::uint64_t last) const;
  // Writes the server's bytes of every missing block in [first, last] into the local file.
  RangeState FetchLocked(std::uint64_t first, std::uint64_t last);

  mutable std::mutex lock_;
  const std::string localPath_;
  const std::vector<std::uint8_t> remote_;
  const std::uint32_t blockSize_;
  std::vector<bool> present_;
  std::vector<bool> unreadable_;
  bool readOnly_ = false;
  bool fetchOnWait_ = false;
  bool serverAvailable_ = true;
  std::uint32_t fetchedBlocks_ = 0;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> markedRanges_;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> availableRanges_;
};

// The storage: installs itself as the process's streaming storage for its lifetime.
class TestStreamingStorage final : public Streaming::StreamingStorage {
 public:
  TestStreamingStorage();
  ~TestStreamingStorage() override;

  // Registers a partial file for `localPath` whose server holds `remote`; the storage owns it.
  TestPartialFile* AddFile(const std::string& localPath, std::vector<std::uint8_t> remote,
                           std::uint32_t blockSize = 4096);

  Streaming::StorageFile* FindStorageFile(const char* canonicalPath) override;

 private:
  std::mutex lock_;
  std::map<std::string, Streaming::StorageFile*> files_;
};

// The streaming file-system layer of the double, for any partial file: Open attaches the StorageFile
// registered for the path, Read and ReadAt prepare the range first (PartialFile::PrepareRead), Close
// drops the reference.
extern const File::FileSystemLayer TestStreamingLayer;

}  // namespace Kestrune::Storage::Testing
