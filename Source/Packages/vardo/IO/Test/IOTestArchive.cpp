/*
 * Builds an archive object by hand and marks its tables as loaded, so tests can drive the IO stack
 * without parsing any tables. A test puts entries into the block vector, gets units from
 * CreateFile or OpenFile and moves bytes through IOStack. CreateFile is itself an open: it appends
 * an entry that has no place yet and passes the index to OpenFile with the write flag. Closing a
 * writer can still fail, so WriteFile counts the result of the release as well as the writes.
 */
#include "Source/Packages/vardo/IO/Test/IOTestArchive.h"

#include <algorithm>
#include <cstring>
#include <random>

#include "Source/Packages/vardo/IO/internal/MD5ChunkIOLayer.h"
#include "Source/System/Debug/ErrorRecord.h"

namespace System_Vardo::Testing {

TestArchive::TestArchive(std::uint32_t sectorSize) : TestArchive(sectorSize, nullptr) {}

TestArchive::TestArchive(std::uint32_t sectorSize, HTFILE* hostFile)
    : archive_(CreateArchiveObject(0, TFILE_OPEN_WRITABLE)) {
  archive_->referenceCount.store(1);
  archive_->createParams.sectorSize = sectorSize;
  archive_->path = "test.vda";
  archive_->dataEnd = TestDataStart;
  // Tables in memory only: nothing to load, and writes are accepted.
  archive_->tablesLoaded = true;
  if (hostFile == nullptr) {
    host_.SetCapacity(TestDataStart);
    std::memset(host_.Data(), 0, TestDataStart);
    if (!TFileOpenMemoryIOUnit(&hostFile, &host_)) std::abort();  // only when memory ran out
  }
  // The handle's value must be copied before the heap handle is closed on the next line.
  archive_->archiveFile = *hostFile;
  Kestrune::Debug::IgnoreFailure(TFileCloseFile(hostFile), "the archive holds its own reference");
}

TestArchive::~TestArchive() { ReleaseArchivePtr(archive_); }

std::int32_t TestArchive::AddEntry(const BlockEntry& entry) {
  archive_->blocks.push_back(entry);
  return static_cast<std::int32_t>(archive_->blocks.size() - 1);
}

// The bytes go to TestDataStart on each call, so a second stored file overwrites the first one's
// bytes while both entries stay in the block vector.
std::int32_t TestArchive::AddStoredFile(const std::uint8_t* stored, std::size_t length, BlockEntry entry) {
  host_.SetCapacity(TestDataStart + length);
  if (length > 0) std::memcpy(host_.Data() + TestDataStart, stored, length);
  entry.offset = TestDataStart;
  return AddEntry(entry);
}

IOUnit* TestArchive::CreateFile(const std::string& name, std::uint32_t flags, std::uint64_t size, std::int32_t* index,
                                std::uint32_t extraLayers) {
  BlockEntry entry{};
  // All bits set reads as a negative signed offset, which the write handlers take as "not placed
  // yet".
  entry.offset = ~std::uint64_t{0};
  entry.fileSize = size;
  entry.flags = flags & ~BlockFlagExists;
  if ((flags & BlockFlagCompressed) != 0 && (flags & BlockFlagSingleUnit) == 0) entry.flags |= BlockFlagSectorChecksums;
  *index = AddEntry(entry);
  // Matches the size the sector write handler remembers as reservedSize_ and passes to
  // EndPlacement.
  archive_->reservedBytes += size;
  return OpenFile(name, *index, TFILE_FILE_WRITE, extraLayers);
}

IOUnit* TestArchive::OpenFile(const std::string& name, std::int32_t index, std::uint32_t openFlags,
                              std::uint32_t extraLayers) {
  // Works on a copy of the entry; an index outside the block vector throws std::out_of_range.
  BlockEntry entry = archive_->blocks.at(index);
  IOUnit* unit = IOUnit::Create(IOLayerArchiveFile | extraLayers, name.c_str(), &entry,
                                archive_->createParams.sectorSize, openFlags);
  if (unit == nullptr) return nullptr;
  unit->ownerArchive = archive_;
  IORequest request{};
  request.name = name.c_str();
  request.openFlags = openFlags;
  request.blockEntry = &entry;
  request.blockIndex = index;
  if (!IOUnit::Open(unit, &request)) return nullptr;
  IOUnit::AddRef(unit);
  if (!AttachMD5ChunkVerification(unit, openFlags)) {
    IOUnit::Release(unit);
    return nullptr;
  }
  return unit;
}

// Ten bytes with a chunk of 4 go out as 4, 4 and 2 bytes at offsets 0, 4 and 8. Empty data still
// makes one write of zero bytes, because the loop tests at its end.
bool WriteInChunks(IOUnit* unit, const std::vector<std::uint8_t>& data, std::size_t chunk) {
  if (chunk == 0) chunk = data.size();
  std::size_t offset = 0;
  do {
    std::size_t count = std::min(chunk, data.size() - offset);
    if (!IOStack::Write(unit, offset, data.data() + offset, static_cast<std::uint32_t>(count))) return false;
    offset += count;
  } while (offset < data.size());
  return true;
}

bool WriteFile(TestArchive& archive, const std::string& name, std::uint32_t flags,
               const std::vector<std::uint8_t>& data, std::size_t chunk, std::int32_t* index,
               std::uint32_t extraLayers) {
  IOUnit* unit = archive.CreateFile(name, flags, data.size(), index, extraLayers);
  if (unit == nullptr) return false;
  bool written = data.empty() || WriteInChunks(unit, data, chunk);
  // The release stands first so that the unit is closed even when a write failed.
  return IOUnit::Release(unit) && written;
}

bool ReadRange(IOUnit* unit, std::uint64_t offset, std::uint32_t count, std::vector<std::uint8_t>* bytes) {
  bytes->assign(count, 0);
  return IOStack::Read(unit, offset, bytes->data(), count);
}

std::vector<std::uint8_t> CompressibleBytes(std::size_t count, std::uint32_t seed) {
  static const char* const words[] = {"archive ", "sector ", "table ", "stored ", "the ", "of ", "file\n", "data "};
  // mt19937 yields the same sequence for a seed on every standard library, and plain modulo keeps
  // it so, where a distribution class could differ. The last word is cut to reach the exact count.
  std::mt19937 random(seed);
  std::vector<std::uint8_t> bytes;
  while (bytes.size() < count) {
    const char* word = words[random() % 8];
    bytes.insert(bytes.end(), word, word + std::strlen(word));
    if (random() % 16 == 0) bytes.push_back(static_cast<std::uint8_t>('0' + random() % 10));
  }
  bytes.resize(count);
  return bytes;
}

bool ErrorChainMentions(const char* text) {
  for (const Kestrune::Debug::ErrorRecord* record = Kestrune::Debug::GetErrorChain(); record != nullptr;
       record = record->next) {
    if (record->message != nullptr && std::strstr(record->message, text) != nullptr) return true;
  }
  return false;
}

}  // namespace System_Vardo::Testing
