// Test fixtures of the IO module: a writable archive object whose host file is a memory block (or a
// disk file the caller opened), with no tables on disk, and helpers that open, write and read its
// stored files through the IO stack. Used by the archive store's tests and fuzzers only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Source/Packages/vardo/ArchiveRegistry.h"
#include "Source/Packages/vardo/IO/IOUnit.h"
#include "Source/System/String/Buffers.h"

namespace System_Vardo::Testing {

// Where the test archives' data starts in their host file.
constexpr std::uint64_t TestDataStart = 512;

class TestArchive {
 public:
  // Over a memory host file. The archive object is not registered; the fixture holds its reference.
  explicit TestArchive(std::uint32_t sectorSize);
  // Over `hostFile` (a heap handle the fixture takes over).
  TestArchive(std::uint32_t sectorSize, HTFILE* hostFile);
  ~TestArchive();
  TestArchive(const TestArchive&) = delete;
  TestArchive& operator=(const TestArchive&) = delete;

  TFileArchive* Get() const { return archive_; }
  // The memory host file's bytes (empty for a disk host).
  Kestrune::String::DynamicBuffer& Host() { return host_; }
  void SetCompression(std::uint8_t type) { archive_->compressionList = {type, 0}; }
  // Files opened from now on get MD5 chunk verification with chunks of `chunkSize` bytes (0: none).
  void SetMD5ChunkSize(std::uint32_t chunkSize) { archive_->header.md5ChunkSize = chunkSize; }
  const BlockEntry& Entry(std::int32_t index) const { return archive_->blocks.at(index); }

  // Adds the block entry of a new file of `size` bytes with `flags` (without the exists flag, with
  // sector checksums asked for as the archive writer does) and opens a writer on it. *index receives the
  // block index. Null when the open failed.
  IOUnit* CreateFile(const std::string& name, std::uint32_t flags, std::uint64_t size, std::int32_t* index,
                     std::uint32_t extraLayers = 0);
  // Opens block `index` under `name` with `openFlags` on the archive-file layer plus `extraLayers`, with
  // MD5 chunk verification attached as the archive's openers do; null when the open failed.
  IOUnit* OpenFile(const std::string& name, std::int32_t index, std::uint32_t openFlags = 0,
                   std::uint32_t extraLayers = 0);
  // A block entry added as it is (for stored layouts built by hand).
  std::int32_t AddEntry(const BlockEntry& entry);
  // Puts `length` stored bytes at the data start of a memory host and adds `entry` at that offset.
  std::int32_t AddStoredFile(const std::uint8_t* stored, std::size_t length, BlockEntry entry);

 private:
  Kestrune::String::DynamicBuffer host_;
  TFileArchive* archive_;
};

// Writes `data` in chunks of `chunk` bytes (0: one write); false at the first failed write.
bool WriteInChunks(IOUnit* unit, const std::vector<std::uint8_t>& data, std::size_t chunk);
// Creates `name` in `archive` with `flags` (plus `extraLayers`), writes `data` in chunks of `chunk` bytes
// (0: one write) and closes it; *index receives the block index. True when every write and the close
// succeeded.
bool WriteFile(TestArchive& archive, const std::string& name, std::uint32_t flags,
               const std::vector<std::uint8_t>& data, std::size_t chunk, std::int32_t* index,
               std::uint32_t extraLayers = 0);
// Reads exactly `count` bytes at `offset` into *bytes; false when the read fails or is short.
bool ReadRange(IOUnit* unit, std::uint64_t offset, std::uint32_t count, std::vector<std::uint8_t>* bytes);
// Text-like bytes that compress well but not trivially.
std::vector<std::uint8_t> CompressibleBytes(std::size_t count, std::uint32_t seed);
// True when some record of the thread's error chain contains `text`.
bool ErrorChainMentions(const char* text);

}  // namespace System_Vardo::Testing
