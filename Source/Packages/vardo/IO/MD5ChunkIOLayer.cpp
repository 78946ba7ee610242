// MD5ChunkIOLayer: the layer of a verification unit (MD5ChunkIOLayer.h). Offsets arriving from the file's
// data handler are archive-file offsets; the layer subtracts the file's base offset and reaches the
// stored bytes through the verification unit's own plain data handler.
#include "Source/Packages/vardo/IO/internal/MD5ChunkIOLayer.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "Source/Packages/vardo/ArchiveFormat.h"
#include "Source/Packages/vardo/IO/IOHandler.h"
#include "Source/Packages/vardo/IO/IOUnit.h"
#include "Source/Packages/vardo/IO/OwnerArchive.h"
#include "Source/Packages/vardo/IO/internal/VdaErrorHandler.h"
#include "Source/Packages/vardo/Repair/internal/RepairOnDemand.h"  // the error handler a verification unit gets
#include "Source/Packages/vardo/TFile.h"
#include "Source/System/Debug/ErrorRecord.h"
#include "Source/System/Hash/MD5.h"

namespace System_Vardo {

using Kestrune::Debug::FacilityArchive;
using Kestrune::Debug::Fail;

class MD5VerifyData {
 public:
  static constexpr int RepairAttempts = 3;

  MD5VerifyData(IOUnit* owner, std::uint32_t chunkSize, std::uint64_t dataSize, bool writing)
      : owner_(owner), chunkSize_(chunkSize), dataSize_(dataSize), writing_(writing) {
    if (writing_) digests_.assign(MD5Size * ChunkCount(dataSize_), 0);
  }

  void SetBaseOffset(std::uint64_t baseOffset) { baseOffset_ = baseOffset; }
  std::uint64_t BaseOffset() const { return baseOffset_; }

  // A read of `count` bytes at stored offset `offset`, every chunk it touches checked.
  bool ValidateRead(std::uint8_t* buffer, std::uint64_t offset, std::uint32_t count);
  // A write of `count` bytes at stored offset `offset`, keeping the digests of its chunks.
  bool Write(const std::uint8_t* buffer, std::uint64_t offset, std::uint32_t count);
  // Writes the digests of the data written behind it; true when nothing was written.
  bool WriteDigests();

 private:
  enum ReadType { WholeFile = 0, OneChunk = 1, SeveralChunks = 2 };

  std::uint64_t ChunkCount(std::uint64_t size) const { return (size + chunkSize_ - 1) / chunkSize_; }
  // The end of the data as far as it exists: what has been written, or the stored data read.
  std::uint64_t DataEnd() const { return writing_ ? writtenEnd_ : dataSize_; }
  std::uint32_t ChunkLength(std::uint64_t chunk, std::uint64_t end) const {
    std::uint64_t start = chunk * chunkSize_;
    return static_cast<std::uint32_t>(end > start ? std::min<std::uint64_t>(chunkSize_, end - start) : 0);
  }
  bool ReadStored(void* buffer, std::uint64_t offset, std::uint32_t count);
  bool WriteStored(const void* buffer, std::uint64_t offset, std::uint32_t count);
  bool LoadDigests();
  // Accepts `length` bytes of chunk `chunk` when they match its digest, asking the error handler to
  // repair them when they do not (*repaired then tells that `data` changed).
  bool ValidateBlock(std::uint8_t* data, std::uint64_t chunk, std::uint32_t length, bool* repaired);
  bool ValidateRange(std::uint8_t* buffer, std::uint64_t offset, std::uint32_t count, ReadType type);
  // The part of the chunk holding `offset` that a read of [offset, end) does not cover, read beside
  // the caller's bytes and checked whole; a repair is copied back into the caller's buffer.
  bool ValidatePartialChunk(std::uint8_t* buffer, std::uint64_t offset, std::uint64_t end, std::uint64_t chunk);
  // The new digests of the chunks that a write of `data` at [offset, offset + count) touches, in order
  // from the chunk holding `offset`.
  bool DigestsOfWrite(const std::uint8_t* data, std::uint64_t offset, std::uint32_t count,
                      std::vector<std::uint8_t>* digests);
  bool WriteAndRecord(const std::uint8_t* data, std::uint64_t offset, std::uint32_t count);

  IOUnit* owner_;
  std::vector<std::uint8_t> digests_;  // 16 per chunk; empty until loaded (reading) or made (writing)
  std::vector<std::uint8_t> chunk_;    // scratch for the chunks a transfer touches in part
  std::uint32_t chunkSize_;
  std::uint64_t dataSize_;  // D
  std::uint64_t baseOffset_ = 0;
  bool writing_;
  std::uint64_t writtenEnd_ = 0;
};

namespace {

constexpr const char* ValidateBlockWhere = "System_Vardo::MD5VerifyData::ValidateBlock";
constexpr const char* ValidateReadWhere = "System_Vardo::MD5VerifyData::ValidateRead";
constexpr std::uint32_t BypassVerification = 0x1;  // Read requests: the open-flags field's bit 0

bool IsZero(const std::uint8_t* bytes, std::size_t length) {
  return std::all_of(bytes, bytes + length, [](std::uint8_t b) { return b == 0; });
}

}  // namespace

bool MD5VerifyData::ReadStored(void* buffer, std::uint64_t offset, std::uint32_t count) {
  std::uint32_t delivered = count;
  if (count == 0) return true;
  if (!owner_->readData(owner_->dataHandler, buffer, offset, &delivered)) return false;
  if (delivered != count) {
    return Fail(TFILE_ERROR_SHORT_READ, FacilityArchive, "%s - %u of %u stored bytes at %llu", ValidateReadWhere,
                delivered, count, static_cast<unsigned long long>(offset));
  }
  return true;
}

bool MD5VerifyData::WriteStored(const void* buffer, std::uint64_t offset, std::uint32_t count) {
  return count == 0 || owner_->writeData(owner_->dataHandler, buffer, offset, count);
}

bool MD5VerifyData::LoadDigests() {
  std::uint64_t count = ChunkCount(dataSize_);
  if (!digests_.empty() || count == 0) return true;
  // The digests lie behind the data inside the archive file; a size that leaves no room for them is
  // damage, not a reason to allocate.
  std::uint64_t bytes = MD5Size * count;
  std::uint64_t limit = owner_->ownerArchive != nullptr ? ArchiveHostSize(owner_->ownerArchive) : 0;
  if (bytes > 0xFFFFFFFFu || baseOffset_ + dataSize_ + bytes > limit) {
    return Fail(TFILE_ERROR_NOT_OPENABLE, FacilityArchive,
                "%s - %llu digests behind %llu bytes at %llu do not fit the archive", ValidateReadWhere,
                static_cast<unsigned long long>(count), static_cast<unsigned long long>(dataSize_),
                static_cast<unsigned long long>(baseOffset_));
  }
  std::vector<std::uint8_t> loaded(bytes);
  if (!ReadStored(loaded.data(), dataSize_, static_cast<std::uint32_t>(bytes))) return false;
  digests_ = std::move(loaded);
  return true;
}

bool MD5VerifyData::ValidateBlock(std::uint8_t* data, std::uint64_t chunk, std::uint32_t length, bool* repaired) {
  std::uint8_t* stored = digests_.data() + MD5Size * chunk;
  // A chunk being written whose digest is not made yet has nothing to be checked against.
  if (writing_ && IsZero(stored, MD5Size)) return true;
  std::uint8_t digest[MD5Size];
  Kestrune::Hash::MD5Digest(length, data, digest);
  if (Kestrune::Hash::MD5Equal(digest, stored)) return true;
  Kestrune::Vardo::VdaErrorHandler* handler = owner_->errorHandler;
  for (int attempt = 1; handler != nullptr && attempt <= RepairAttempts; ++attempt) {
    bool handled = handler->HandleMD5BlockError(owner_, data, dataSize_, static_cast<std::uint32_t>(chunk), chunkSize_,
                                                length, stored);
    Fail(TFILE_ERROR_FILE_INVALID, FacilityArchive, "%s - ValidateBlock fail %d %d %d %d", ValidateBlockWhere,
         static_cast<int>(chunk), static_cast<int>(length), attempt, handled ? 1 : 0);
    if (!handled) continue;
    Kestrune::Hash::MD5Digest(length, data, digest);
    if (Kestrune::Hash::MD5Equal(digest, stored)) {
      *repaired = true;
      return true;
    }
  }
  return false;
}

bool MD5VerifyData::ValidatePartialChunk(std::uint8_t* buffer, std::uint64_t offset, std::uint64_t end,
                                         std::uint64_t chunk) {
  std::uint64_t start = chunk * chunkSize_;
  std::uint32_t length = ChunkLength(chunk, DataEnd());
  std::uint64_t chunkEnd = start + length;
  // The caller's part of this chunk, and the parts before and behind it that the read does not cover.
  std::uint64_t ownStart = std::max(start, offset);
  std::uint64_t ownEnd = std::min(chunkEnd, end);
  chunk_.resize(length);
  if (!ReadStored(chunk_.data(), start, static_cast<std::uint32_t>(ownStart - start)) ||
      !ReadStored(chunk_.data() + (ownEnd - start), ownEnd, static_cast<std::uint32_t>(chunkEnd - ownEnd))) {
    return false;
  }
  std::memcpy(chunk_.data() + (ownStart - start), buffer + (ownStart - offset), ownEnd - ownStart);
  bool repaired = false;
  if (!ValidateBlock(chunk_.data(), chunk, length, &repaired)) return false;
  if (repaired) std::memcpy(buffer + (ownStart - offset), chunk_.data() + (ownStart - start), ownEnd - ownStart);
  return true;
}

bool MD5VerifyData::ValidateRange(std::uint8_t* buffer, std::uint64_t offset, std::uint32_t count, ReadType type) {
  std::uint64_t end = offset + count;
  std::uint64_t first = offset / chunkSize_;
  std::uint64_t last = (end - 1) / chunkSize_;
  if (type == OneChunk) {
    // The whole chunk is read and checked, then the wanted part copied out.
    std::uint32_t length = ChunkLength(first, DataEnd());
    std::uint64_t start = first * chunkSize_;
    chunk_.resize(length);
    bool repaired = false;
    if (!ReadStored(chunk_.data(), start, length) || !ValidateBlock(chunk_.data(), first, length, &repaired)) {
      return false;
    }
    std::memcpy(buffer, chunk_.data() + (offset - start), count);
    return true;
  }
  // The caller's range is read once, straight into its buffer; only partial chunks at its ends are
  // completed beside it.
  if (!ReadStored(buffer, offset, count)) return false;
  bool startsInside = offset % chunkSize_ != 0;
  bool endsInside = end != DataEnd() && end % chunkSize_ != 0;
  if (startsInside && !ValidatePartialChunk(buffer, offset, end, first)) return false;
  for (std::uint64_t chunk = startsInside ? first + 1 : first; chunk <= last; ++chunk) {
    if (chunk == last && endsInside) break;
    bool repaired = false;
    std::uint8_t* data = buffer + (chunk * chunkSize_ - offset);
    if (!ValidateBlock(data, chunk, ChunkLength(chunk, DataEnd()), &repaired)) return false;
  }
  return !endsInside || ValidatePartialChunk(buffer, offset, end, last);
}

bool MD5VerifyData::ValidateRead(std::uint8_t* buffer, std::uint64_t offset, std::uint32_t count) {
  if (count == 0) return true;
  std::uint64_t end = offset + count;
  ReadType type = offset == 0 && end == DataEnd()                 ? WholeFile
                  : offset / chunkSize_ == (end - 1) / chunkSize_ ? OneChunk
                                                                  : SeveralChunks;
  bool valid = end <= DataEnd() && LoadDigests() && ValidateRange(buffer, offset, count, type);
  if (valid) return true;
  Fail(TFILE_ERROR_FILE_INVALID, FacilityArchive, "%s - InitializeMD5Buffer fail %d %lld", ValidateReadWhere,
       static_cast<int>(type), static_cast<long long>(offset));
  // Digests read from the archive are loaded again by the next read; made ones are not on disk yet.
  if (!writing_) digests_.clear();
  return false;
}

bool MD5VerifyData::DigestsOfWrite(const std::uint8_t* data, std::uint64_t offset, std::uint32_t count,
                                   std::vector<std::uint8_t>* digests) {
  std::uint64_t end = offset + count;
  std::uint64_t newEnd = std::max(writtenEnd_, end);
  for (std::uint64_t chunk = offset / chunkSize_; chunk * chunkSize_ < end; ++chunk) {
    std::uint64_t start = chunk * chunkSize_;
    std::uint32_t length = ChunkLength(chunk, newEnd);
    digests->resize(digests->size() + MD5Size);
    std::uint8_t* digest = digests->data() + digests->size() - MD5Size;
    if (offset <= start && end >= start + length) {
      Kestrune::Hash::MD5Digest(length, data + (start - offset), digest);
      continue;
    }
    // Touched in part: its bytes so far must check out before new ones are laid over them.
    std::uint32_t existing = ChunkLength(chunk, writtenEnd_);
    chunk_.assign(length, 0);
    bool repaired = false;
    if (!ReadStored(chunk_.data(), start, existing) || !ValidateBlock(chunk_.data(), chunk, existing, &repaired)) {
      return false;
    }
    std::uint64_t ownStart = std::max(start, offset);
    std::uint64_t ownEnd = std::min<std::uint64_t>(start + length, end);
    std::memcpy(chunk_.data() + (ownStart - start), data + (ownStart - offset), ownEnd - ownStart);
    Kestrune::Hash::MD5Digest(length, chunk_.data(), digest);
  }
  return true;
}

bool MD5VerifyData::WriteAndRecord(const std::uint8_t* data, std::uint64_t offset, std::uint32_t count) {
  std::uint64_t end = offset + count;
  if (end > dataSize_) dataSize_ = end;
  std::uint64_t needed = MD5Size * ChunkCount(dataSize_);
  if (digests_.size() < needed) digests_.resize(needed, 0);
  // Nothing is written, and no digest changed, unless every partly rewritten chunk checked out.
  std::vector<std::uint8_t> digests;
  if (!DigestsOfWrite(data, offset, count, &digests)) {
    return Fail(TFILE_ERROR_FILE_INVALID, FacilityArchive,
                "System_Vardo::MD5VerifyData::Write - chunk of %llu does not check out",
                static_cast<unsigned long long>(offset));
  }
  if (!WriteStored(data, offset, count)) return false;
  std::copy(digests.begin(), digests.end(), digests_.begin() + MD5Size * (offset / chunkSize_));
  writtenEnd_ = std::max(writtenEnd_, end);
  return true;
}

bool MD5VerifyData::Write(const std::uint8_t* buffer, std::uint64_t offset, std::uint32_t count) {
  if (!writing_) {
    // The first write of a file opened for reading (an in-place rewrite): its digests are made from now
    // on, starting from the ones on disk.
    if (!LoadDigests()) return false;
    writing_ = true;
  }
  // A gap between the data written so far and this write is zeros, with digests like any data.
  static constexpr std::uint8_t Zeros[0x10000] = {};
  while (writtenEnd_ < offset) {
    std::uint64_t chunkEnd = (writtenEnd_ / chunkSize_ + 1) * chunkSize_;
    std::uint64_t piece = std::min({offset, chunkEnd, writtenEnd_ + sizeof Zeros}) - writtenEnd_;
    if (!WriteAndRecord(Zeros, writtenEnd_, static_cast<std::uint32_t>(piece))) return false;
  }
  return WriteAndRecord(buffer, offset, count);
}

bool MD5VerifyData::WriteDigests() {
  if (!writing_ || writtenEnd_ == 0) return true;
  std::uint64_t bytes = MD5Size * ChunkCount(writtenEnd_);
  if (bytes > 0xFFFFFFFFu) {
    return Fail(TFILE_ERROR_INVALID_PARAMETER, FacilityArchive,
                "System_Vardo::MD5VerifyData - %llu digest bytes are too many", static_cast<unsigned long long>(bytes));
  }
  return WriteStored(digests_.data(), writtenEnd_, static_cast<std::uint32_t>(bytes));
}

namespace {

bool MD5ChunkOpen(IOStackLayer*, IORequest* request) {
  IOUnit* unit = request->unit;
  if (request->blockEntry == nullptr || request->count == 0) {
    return Fail(TFILE_ERROR_INVALID_PARAMETER, FacilityArchive, "MD5ChunkIOLayer::Open - no entry or no chunk size");
  }
  unit->entry = *request->blockEntry;
  unit->blockIndex = request->blockIndex;
  std::uint64_t dataSize = unit->entry.storedSize != 0 ? unit->entry.storedSize : unit->entry.fileSize;
  bool writing = (request->openFlags & TFILE_FILE_WRITE) != 0;
  unit->md5Chunks = new (std::nothrow) MD5VerifyData(unit, request->count, dataSize, writing);
  if (unit->md5Chunks == nullptr)
    return Fail(Kestrune::Debug::ErrorNotEnoughMemory, FacilityArchive, "MD5ChunkIOLayer::Open - out of memory");
  unit->md5Chunks->SetBaseOffset(unit->entry.offset);
  return true;
}

bool MD5ChunkClose(IOStackLayer*, IORequest* request) {
  IOUnit* unit = request->unit;
  bool written = unit->md5Chunks == nullptr || unit->md5Chunks->WriteDigests();
  delete unit->md5Chunks;
  unit->md5Chunks = nullptr;
  unit->DestroyHandlers();
  unit->ReleaseOwnerArchive();
  return written;
}

// The request's offset as a stored offset of the file; false for one below the file's data.
bool StoredOffset(IOUnit* unit, const IORequest& request, std::uint64_t* offset) {
  std::uint64_t base = unit->md5Chunks->BaseOffset();
  if (request.offset < base) {
    return Fail(TFILE_ERROR_INVALID_PARAMETER, FacilityArchive, "%s - offset %llu below the file's data at %llu",
                ValidateReadWhere, static_cast<unsigned long long>(request.offset),
                static_cast<unsigned long long>(base));
  }
  *offset = request.offset - base;
  return true;
}

bool MD5ChunkRead(IOStackLayer* through, IORequest* request) {
  IOUnit* unit = request->unit;
  if (unit->md5Chunks == nullptr) return ForwardIORequest(through, request);
  std::uint64_t offset = 0;
  if (!StoredOffset(unit, *request, &offset)) return false;
  if ((request->openFlags & BypassVerification) != 0) {
    return unit->readData(unit->dataHandler, request->buffer, offset, &request->count);
  }
  return unit->md5Chunks->ValidateRead(static_cast<std::uint8_t*>(request->buffer), offset, request->count);
}

bool MD5ChunkWrite(IOStackLayer* through, IORequest* request) {
  IOUnit* unit = request->unit;
  if (unit->md5Chunks == nullptr) return ForwardIORequest(through, request);
  std::uint64_t offset = 0;
  return StoredOffset(unit, *request, &offset) &&
         unit->md5Chunks->Write(static_cast<const std::uint8_t*>(request->buffer), offset, request->count);
}

}  // namespace

constinit const IOStackLayer MD5ChunkIOLayer = MakeIOLayerTemplate(&MD5ChunkIOLayer, IOLayerMD5Chunk,
                                                                   {{IORequestOpen, &MD5ChunkOpen},
                                                                    {IORequestClose, &MD5ChunkClose},
                                                                    {IORequestRead, &MD5ChunkRead},
                                                                    {IORequestWrite, &MD5ChunkWrite}});

bool AttachMD5ChunkVerification(IOUnit* file, std::uint32_t openFlags) {
  TFileArchive* archive = file->ownerArchive;
  std::uint32_t chunkSize = archive != nullptr ? ArchiveMD5ChunkSize(archive) : 0;
  if (chunkSize == 0) return true;
  IOUnit* host = ArchiveHostUnit(archive);
  if (host == nullptr) {
    return Fail(TFILE_ERROR_INVALID_PARAMETER, FacilityArchive, "AttachMD5ChunkVerification - %s has no archive file",
                file->name != nullptr ? file->name : "");
  }
  IOUnit* verification = IOUnit::Create(IOLayerMD5Chunk, nullptr, nullptr, 0, 0);
  if (verification == nullptr) return false;
  bool writing = (openFlags & TFILE_FILE_WRITE) != 0 && ArchiveOpenedWritable(archive);
  IORequest open{};
  open.openFlags = writing ? std::uint32_t{TFILE_FILE_WRITE} : 0u;
  open.blockEntry = &file->entry;
  open.blockIndex = file->blockIndex;
  open.count = chunkSize;
  if (!IOUnit::Open(verification, &open)) return false;
  verification->name = file->name;
  verification->ownerArchive = archive;
  AddArchiveReference(archive);
  verification->dataHandler = new (std::nothrow) IOHandler(verification, host, file->entry.offset);
  // Repair on demand unless it is disabled (Repair/RepairOnDemand.h).
  verification->errorHandler = Kestrune::Vardo::CreateVerificationErrorHandler();
  bool made = verification->dataHandler != nullptr && verification->errorHandler != nullptr;
  if (made && file->dataHandler == nullptr) {
    file->dataHandler = new (std::nothrow) IOHandler(file, host, file->entry.offset);
    made = file->dataHandler != nullptr;
  }
  if (!made) {
    IOUnit::AddRef(verification);
    IOUnit::Release(verification);
    return Fail(Kestrune::Debug::ErrorNotEnoughMemory, FacilityArchive, "AttachMD5ChunkVerification - out of memory");
  }
  // The handler's reference keeps the verification unit; its offsets stay those of the archive file.
  file->dataHandler->SetSource(verification, file->dataHandler->BaseOffset());
  return true;
}

void SetMD5ChunkBase(IOUnit* unit, std::uint64_t baseOffset) {
  if (unit == nullptr || unit->md5Chunks == nullptr) return;
  unit->md5Chunks->SetBaseOffset(baseOffset);
  unit->entry.offset = baseOffset;
  if (unit->dataHandler != nullptr) unit->dataHandler->ResetBaseOffset();
}

}  // namespace System_Vardo
