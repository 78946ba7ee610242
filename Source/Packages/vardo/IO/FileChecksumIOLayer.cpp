// FileChecksumIOLayer: the whole-file CRC-32 and MD5 of a file being written (or rewritten) in an
// archive, computed as its bytes pass and stored in its entry once the last byte has passed. Which of
// the two is kept follows the owner archive's checksum flags (bit 0 CRC-32, bit 2 MD5).
#include <algorithm>
#include <iterator>
#include <new>

#include "Source/Packages/vardo/ArchiveRegistry.h"
#include "Source/Packages/vardo/IO/IOUnit.h"
#include "Source/Packages/vardo/IO/OwnerArchive.h"
#include "Source/System/Compression/Compression.h"
#include "Source/System/Debug/ErrorRecord.h"
#include "Source/System/Hash/MD5.h"

namespace System_Vardo {

using Kestrune::Debug::FacilityArchive;
using Kestrune::Debug::Fail;

// Hashing needs the bytes in order: only a transfer that continues at `hashed` moves it on. The total
// to reach is the entry's file size, which SetSize and an in-place rewrite keep current.
struct FileChecksumState {
  bool keepCRC32;
  bool keepMD5;
  bool written;  // a write has passed: the entry's digests no longer describe the file until finished
  std::uint32_t crc32;
  Kestrune::Hash::MD5Context md5;
  std::uint64_t hashed;
};

namespace {

void Restart(FileChecksumState* state) {
  state->crc32 = 0;
  Kestrune::Hash::MD5Init(&state->md5);
  state->hashed = 0;
}

// The digests go into the entry and from there into the owner archive's block vector.
void Finish(IOUnit* unit, FileChecksumState* state) {
  BlockEntry& entry = unit->entry;
  if (state->keepCRC32) entry.crc32 = state->crc32;
  if (state->keepMD5) Kestrune::Hash::MD5Final(&state->md5, entry.md5);
  if (unit->ownerArchive != nullptr && unit->blockIndex >= 0)
    StoreArchiveEntry(unit->ownerArchive, unit->blockIndex, entry);
}

void Update(IOUnit* unit, const IORequest& request) {
  FileChecksumState* state = unit->checksumState;
  std::uint64_t start = request.offset;
  std::uint64_t end = start + request.count;
  std::uint64_t total = unit->entry.fileSize;
  if (state->hashed >= total || start > state->hashed || end <= state->hashed) return;
  const auto* bytes = static_cast<const std::uint8_t*>(request.buffer) + (state->hashed - start);
  auto length = static_cast<std::uint32_t>(end - state->hashed);
  if (state->keepCRC32) state->crc32 = System_TComp::Crc32(state->crc32, bytes, length);
  if (state->keepMD5) Kestrune::Hash::MD5Update(&state->md5, bytes, length);
  state->hashed = end;
  if (state->hashed == total) Finish(unit, state);
}

bool ChecksumOpen(IOStackLayer* through, IORequest* request) {
  if (!ForwardIORequest(through, request)) return false;
  IOUnit* unit = request->unit;
  std::uint32_t flags = unit->ownerArchive != nullptr ? unit->ownerArchive->checksumFlags : 0;
  auto* state = new (std::nothrow) FileChecksumState{};
  if (state == nullptr) {
    IORequest close{};
    close.operation = IORequestClose;
    close.unit = unit;
    ForwardIORequest(through, &close);
    return Fail(Kestrune::Debug::ErrorNotEnoughMemory, FacilityArchive, "FileChecksumIOLayer::Open - out of memory");
  }
  state->keepCRC32 = (flags & TFILE_CHECKSUM_CRC32) != 0;
  state->keepMD5 = (flags & TFILE_CHECKSUM_MD5) != 0;
  Restart(state);
  unit->checksumState = state;
  return true;
}

bool ChecksumClose(IOStackLayer* through, IORequest* request) {
  IOUnit* unit = request->unit;
  if (FileChecksumState* state = unit->checksumState) {
    // An empty file is complete without any transfer.
    if (state->hashed == 0 && unit->entry.fileSize == 0) Finish(unit, state);
    delete state;
    unit->checksumState = nullptr;
  }
  return ForwardIORequest(through, request);
}

bool ChecksumRead(IOStackLayer* through, IORequest* request) {
  if (!ForwardIORequest(through, request)) return false;
  if (request->unit->checksumState != nullptr) Update(request->unit, *request);
  return true;
}

bool ChecksumWrite(IOStackLayer* through, IORequest* request) {
  IOUnit* unit = request->unit;
  FileChecksumState* state = unit->checksumState;
  if (state != nullptr) {
    // Once written, the old digests are wrong whether or not the new ones can be finished.
    if (!state->written) {
      if (state->keepCRC32) unit->entry.crc32 = 0;
      if (state->keepMD5) std::fill(std::begin(unit->entry.md5), std::end(unit->entry.md5), std::uint8_t{0});
      state->written = true;
    }
    // A write from the start is a new content (an in-place rewrite after the old one was read).
    if (request->offset == 0) Restart(state);
  }
  if (!ForwardIORequest(through, request)) return false;
  if (state != nullptr) Update(unit, *request);
  return true;
}

}  // namespace

constinit const IOStackLayer FileChecksumIOLayer = MakeIOLayerTemplate(&FileChecksumIOLayer, IOLayerFileChecksum,
                                                                       {{IORequestOpen, &ChecksumOpen},
                                                                        {IORequestClose, &ChecksumClose},
                                                                        {IORequestRead, &ChecksumRead},
                                                                        {IORequestWrite, &ChecksumWrite}});

}  // namespace System_Vardo
