// The read side of the data handlers: raw and unsectored reads, and the sector path (tables, the
// one-sector cache, deciphering, checksums and decompression).
#include "Source/Packages/vardo/IO/IOHandler.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "Source/Packages/vardo/ArchiveFormat.h"
#include "Source/Packages/vardo/IO/IOUnit.h"
#include "Source/Packages/vardo/IO/OwnerArchive.h"
#include "Source/Packages/vardo/IO/internal/VdaErrorHandler.h"
#include "Source/Packages/vardo/internal/NameHash.h"
#include "Source/System/Compression/Codecs.h"
#include "Source/System/Compression/Compression.h"
#include "Source/System/Debug/ErrorRecord.h"
#include "Source/System/Thread/ThreadLocalStorage.h"

namespace System_Vardo {

using Kestrune::Debug::FacilityArchive;
using Kestrune::Debug::Fail;
namespace {

// The entry fields every sector error text ends with.
#define ENTRY_FIELDS_FORMAT "entry: %lld %llu %llu %u %d"
// Arguments for ENTRY_FIELDS_FORMAT in the order of its conversions. The casts give the variadic
// call the exact widths that %lld, %llu and %d expect; `entry` is evaluated five times, so pass a
// plain reference.
#define ENTRY_FIELDS(entry)                                                                    \
  static_cast<long long>((entry).offset), static_cast<unsigned long long>((entry).storedSize), \
      static_cast<unsigned long long>((entry).fileSize), (entry).flags, static_cast<int>((entry).deltaFlag)

// Sector table offsets and sector lengths are 32-bit values, so a file of 0xFFFFFFFF bytes still
// passes and one of 0x100000000 bytes does not.
constexpr std::uint64_t SectoredFileLimit = std::uint64_t{1} << 32;
// Sectors up to this long are decoded into the sector cache whatever the archive's size.
constexpr std::uint64_t CachedSectorFloor = 0x100000;

// The decompressor of compression bytes other than the dispatcher's: stored sectors are copied, others
// are PKWARE implode streams.
bool CopyOrExplode(std::uint8_t* out, std::uint32_t* outLength, const std::uint8_t* in, std::uint32_t inLength) {
  // Equal lengths mark a sector that was stored as it is. Input and output may overlap, because
  // ReadAndDecompressData places stored bytes inside the output area; hence memmove. When every
  // sector of a run is stored plain, both pointers are the same and nothing moves.
  if (inLength == *outLength) {
    if (in != out) std::memmove(out, in, inLength);
    return true;
  }
  // *outLength goes in as the room in `out` and comes back as the decoded length, which
  // ProcessSector compares with the sector's data length.
  return System_TComp::PkwareExplode(out, outLength, in, inLength);
}

// Stored bytes of the sectors of a run that cannot be decoded in place (normally the last sector's). Each
// thread keeps one block for them between reads, up to KeptTailBytes; a nested read on the same thread (a
// file of an archive stored inside another archive) finds the block taken and gets one of its own.
constexpr std::size_t KeptTailBytes = std::size_t{4} << 20;

// A capacity of 0 goes with null bytes, also after a failed allocation, so such a block can go
// back into the slot and the next use tries to allocate again.
struct TailBlock {
  std::size_t capacity = 0;
  std::uint8_t* bytes = nullptr;
};

// Serves both as the slot's clean-up function and as the way ~TailScratch drops a block it does
// not keep.
void DestroyTailBlock(void* block) {
  if (block == nullptr) return;
  delete[] static_cast<TailBlock*>(block)->bytes;
  delete static_cast<TailBlock*>(block);
}

// Holds the calling thread's idle block, and null while a TailScratch has it in use.
Kestrune::ThreadLocalStorage::ThreadLocalSlot tailSlot;

// Borrows the thread's block for one ReadAndDecompressData call. The constructor takes it out of
// the slot and the destructor puts it back or frees it, so the bytes from Data() are valid only
// while the object lives.
class TailScratch {
 public:
  explicit TailScratch(std::size_t size) {
    // A run that decodes entirely in place needs no block; block_ stays null and the slot is not
    // touched.
    if (size == 0) return;
    Kestrune::ThreadLocalStorage::AllocateSlot(&tailSlot, DestroyTailBlock);
    block_ = static_cast<TailBlock*>(Kestrune::ThreadLocalStorage::GetValue(&tailSlot));
    // Emptying the slot marks the block as taken: a nested read on this thread then sees null and
    // makes its own block.
    if (block_ != nullptr)
      Kestrune::ThreadLocalStorage::SetValue(nullptr, &tailSlot);
    else
      block_ = new (std::nothrow) TailBlock;
    // Blocks only grow, and their old content is not kept. The old bytes are freed first, so the
    // two allocations do not exist together; if the new one fails, capacity drops to 0 and Data()
    // returns null.
    if (block_ != nullptr && block_->capacity < size) {
      delete[] block_->bytes;
      block_->bytes = new (std::nothrow) std::uint8_t[size];
      block_->capacity = block_->bytes != nullptr ? size : 0;
    }
  }
  ~TailScratch() {
    if (block_ == nullptr) return;
    // SetValue comes last, so the block is stored only when it is small enough, the slot still
    // exists and the slot is empty. Example: an outer read holds block A and a nested one makes B;
    // the nested one ends first and leaves B in the slot, so the outer one finds it filled and
    // frees A.
    const bool keep = block_->capacity <= KeptTailBytes && Kestrune::ThreadLocalStorage::IsSlotAllocated(&tailSlot) &&
                      Kestrune::ThreadLocalStorage::GetValue(&tailSlot) == nullptr &&
                      Kestrune::ThreadLocalStorage::SetValue(block_, &tailSlot);
    if (!keep) DestroyTailBlock(block_);
  }
  TailScratch(const TailScratch&) = delete;
  TailScratch& operator=(const TailScratch&) = delete;

  // Null when no block could be had.
  std::uint8_t* Data() const { return block_ != nullptr ? block_->bytes : nullptr; }

 private:
  TailBlock* block_ = nullptr;
};

// A sectored file's first read: the standard function takes over, then the tables load.
bool FirstReadData(IOHandler* handler, void* buffer, std::uint64_t position, std::uint32_t* count) {
  // Switched before the tables load, so that later reads go directly to ReadData.
  // InitializeAndRead sets FirstReadData again when the load or the read fails.
  handler->Owner()->readData = &IOHandler::StandardReadData;
  return handler->InitializeAndRead(buffer, position, count);
}

}  // namespace

std::uint64_t SectorCount(std::uint64_t fileSize, std::uint32_t sectorSize) {
  if (fileSize == 0 || sectorSize == 0) return 0;
  // Rounds up without adding to fileSize first, which could overflow: with 4096-byte sectors, 4096
  // bytes give 1 sector and 4097 give 2.
  return (fileSize - 1) / sectorSize + 1;
}

std::uint32_t SectorChecksum(const void* data, std::uint32_t length) {
  // The usual Adler-32 starts at 1. Starting at 0, a run of zero bytes sums to 0, which is why
  // that result has to be mapped to another value.
  const std::uint32_t checksum = System_TComp::Adler32(0, data, length);
  return checksum == 0 ? 0xFFFFFFFFu : checksum;
}

// --- IOHandler ------------------------------------------------------------------------------------------

IOHandler::IOHandler(IOUnit* owner, IOUnit* source, std::uint64_t baseOffset)
    : owner_(owner), source_(source), baseOffset_(baseOffset) {
  // This reference keeps the source alive as long as the handler, and the destructor gives it
  // back. SetSource keeps the same balance.
  if (source_ != nullptr) IOUnit::AddRef(source_);
  // Derived constructors run after this and may replace the function, as SectorReadHandler does
  // with FirstReadData.
  owner_->readData = &StandardReadData;
  owner_->writeData = &StandardWriteData;
}

IOHandler::~IOHandler() { IOUnit::Release(source_); }

// `count` is both request and result: its value is copied into the length argument before the
// call, and the source then writes the delivered amount through the pointer.
bool IOHandler::ReadData(void* buffer, std::uint64_t offset, std::uint32_t* count) {
  return IOStack::Read(source_, baseOffset_ + offset, buffer, *count, count);
}

// Raw bytes have no tables to load, so the first read is like any other.
bool IOHandler::InitializeAndRead(void* buffer, std::uint64_t offset, std::uint32_t* count) {
  return ReadData(buffer, offset, count);
}

bool IOHandler::WriteData(const void* buffer, std::uint64_t offset, std::uint32_t count) {
  return IOStack::Write(source_, baseOffset_ + offset, buffer, count);
}

bool IOHandler::FinishWrite() { return true; }

std::uint32_t IOHandler::ClampReadSize(std::uint32_t count, IOUnit* unit, std::uint64_t offset) {
  std::uint64_t size = unit->entry.fileSize;
  // An offset at or past the end gives 0, which also keeps the subtraction from wrapping. With a
  // size of 100, an offset of 90 and a count of 20 the result is 10. The minimum is at most
  // `count`, so the cast loses nothing.
  return offset >= size ? 0 : static_cast<std::uint32_t>(std::min<std::uint64_t>(count, size - offset));
}

// Only the base offset is reset; a source set through SetSource stays in place.
void IOHandler::ResetBaseOffset() { baseOffset_ = owner_->entry.offset; }

bool IOHandler::BeginWrite() { return true; }

void IOHandler::SetExpectedSize(std::uint64_t) {}

void IOHandler::SetSource(IOUnit* source, std::uint64_t baseOffset) {
  // The new reference is taken before the old one is released, so passing the current source again
  // cannot drop its last reference in between.
  if (source != nullptr) IOUnit::AddRef(source);
  IOUnit::Release(source_);
  source_ = source;
  baseOffset_ = baseOffset;
}

// The unit holds a plain function pointer, so this static function turns the call back into a
// virtual one and reaches the derived class's ReadData.
bool IOHandler::StandardReadData(IOHandler* handler, void* buffer, std::uint64_t position, std::uint32_t* count) {
  return handler->ReadData(buffer, position, count);
}

bool IOHandler::StandardWriteData(IOHandler* handler, const void* buffer, std::uint64_t position, std::uint32_t count) {
  return handler->WriteData(buffer, position, count);
}

// --- VardoReadHandler -----------------------------------------------------------------------------------

VardoReadHandler::VardoReadHandler(IOUnit* owner)
    : IOHandler(owner, owner->ownerArchive != nullptr ? ArchiveHostUnit(owner->ownerArchive) : nullptr,
                owner->entry.offset) {}

bool VardoReadHandler::ReadData(void* buffer, std::uint64_t offset, std::uint32_t* count) {
  if (PerformRead(buffer, offset, count)) return true;
  Fail(TFILE_ERROR_NOT_OPENABLE, FacilityArchive, "%s - PerformRead error %lld %d",
       "System_Vardo::VardoReadHandler::ReadData", static_cast<long long>(offset), static_cast<int>(*count));
  // The streaming layer fetches missing bytes itself, so a failure there is returned without
  // trying a repair.
  if (SourceIsStreamed()) return false;
  // With a handler, its answer is the result of the read: true means that the caller may use the
  // buffer.
  return owner_->errorHandler != nullptr && owner_->errorHandler->RepairCacheFile(owner_, buffer, offset, *count);
}

bool VardoReadHandler::WriteData(const void*, std::uint64_t, std::uint32_t) {
  return Fail(TFILE_ERROR_INVALID_PARAMETER, FacilityArchive,
              "System_Vardo::VardoReadHandler::WriteData - %s is open for reading",
              owner_->name != nullptr ? owner_->name : "");
}

std::uint32_t VardoReadHandler::ClampReadSize(std::uint32_t count, IOUnit* unit, std::uint64_t offset) {
  std::uint64_t size = unit->entry.storedSize;
  // The stored bytes of an unsectored file are its data, so the stored size is the bound.
  // SectorReadHandler goes back to the file size.
  return offset >= size ? 0 : static_cast<std::uint32_t>(std::min<std::uint64_t>(count, size - offset));
}

// Sector tables, checksum tables and sector runs all arrive through this virtual method, with
// offsets relative to the file's stored data.
bool VardoReadHandler::PerformRead(void* buffer, std::uint64_t offset, std::uint32_t* count) {
  return IOStack::Read(source_, baseOffset_ + offset, buffer, *count, count);
}

bool VardoReadHandler::PerformReadExact(void* buffer, std::uint64_t offset, std::uint32_t count) {
  // A source read can succeed with fewer bytes than asked for. Counting them in a local variable
  // lets a short read be turned into a failure before a table or sector is decoded from a partly
  // filled buffer.
  std::uint32_t delivered = count;
  if (!PerformRead(buffer, offset, &delivered)) return false;
  if (delivered != count) {
    return Fail(TFILE_ERROR_SHORT_READ, FacilityArchive,
                "System_Vardo::VardoReadHandler::PerformRead - %u of %u bytes at %llu", delivered, count,
                static_cast<unsigned long long>(offset));
  }
  return true;
}

bool VardoReadHandler::SourceIsStreamed() const {
  return owner_->ownerArchive != nullptr && ArchiveIsStreamed(owner_->ownerArchive);
}

bool VardoReadHandler::StoredDataInArchive() const {
  const BlockEntry& entry = owner_->entry;
  // Without an archive there is no size to check against.
  if (owner_->ownerArchive == nullptr || SourceIsStreamed()) return true;
  std::uint64_t archiveSize = ArchiveHostSize(owner_->ownerArchive);
  // Testing the offset first keeps the subtraction from wrapping, while offset + storedSize could
  // overflow. In an archive of 1000 bytes, offset 900 with stored size 200 fails because only 100
  // bytes remain.
  if (entry.offset <= archiveSize && entry.storedSize <= archiveSize - entry.offset) return true;
  return Fail(TFILE_ERROR_NOT_OPENABLE, FacilityArchive,
              "%s - stored data outside the archive file of %llu bytes " ENTRY_FIELDS_FORMAT,
              "System_Vardo::VardoReadHandler", static_cast<unsigned long long>(archiveSize), ENTRY_FIELDS(entry));
}

// --- SectorReadHandler ----------------------------------------------------------------------------------

SectorReadHandler::SectorReadHandler(IOUnit* owner, std::uint32_t* tableRoom, std::uint32_t roomEntries)
    : VardoReadHandler(owner),
      sectorSize_(owner->ownerArchive != nullptr ? ArchiveSectorSize(owner->ownerArchive) : 0),
      archiveStart_(owner->ownerArchive != nullptr ? ArchiveStart(owner->ownerArchive) : 0),
      tableOwnership_(tableRoom != nullptr ? TableInUnit : TableNotAllocated),
      tableRoom_(tableRoom),
      roomEntries_(roomEntries) {
  const BlockEntry& entry = owner->entry;
  // A single unit has everything it needs after construction and keeps the standard read function.
  // A sectored file has its table in the archive, so its first read goes through FirstReadData.
  if ((entry.flags & BlockFlagSingleUnit) != 0) {
    // One sector as large as the file, with its table implied.
    usable_ = entry.fileSize < SectoredFileLimit && entry.storedSize < SectoredFileLimit;
    // For sizes past the 32-bit limit this cast would cut the value, but usable_ is already false
    // then.
    sectorSize_ = static_cast<std::uint32_t>(entry.fileSize);
    sectorCount_ = 1;
    impliedTable_[1] = static_cast<std::uint32_t>(entry.storedSize);
    // An end equal to the start of the checksum table means that the table is empty.
    impliedTable_[2] = impliedTable_[1];
    sectorTable_ = impliedTable_;
    // Marks the table as not owned. impliedTable_ is a member of this object, so it must not reach
    // delete[].
    tableOwnership_ = TableInUnit;
  } else {
    // A sector size of 0 would make the divisions by sectorSize_ fail, so such a file is unusable
    // from the start.
    usable_ = entry.fileSize < SectoredFileLimit && sectorSize_ != 0;
    owner->readData = &FirstReadData;
  }
  enciphered_ = (entry.flags & BlockFlagCipherMask) != 0;
  if (enciphered_) fileKey_ = ComputeFileKey();
  std::uint32_t compression = (entry.flags & BlockFlagCompressionMask) >> 8;
  // The decoder is chosen once for the whole file and ProcessSector calls it for each sector. Only
  // exact equality with CompressionZlib selects the dispatcher; other values, including no
  // compression bits at all, get CopyOrExplode.
  decompress_ = compression == System_TComp::CompressionZlib ? &System_TComp::Decompress : &CopyOrExplode;
}

SectorReadHandler::~SectorReadHandler() {
  delete[] sectorBuffer_;
  FreeTables();
}

// Only a table marked TableOwned is deleted. One in the unit's room stays set, so that
// EnsureSectorTable can use it again.
void SectorReadHandler::FreeTables() {
  delete[] checksumTable_;
  checksumTable_ = nullptr;
  if (tableOwnership_ == TableOwned) {
    delete[] sectorTable_;
    sectorTable_ = nullptr;
    tableOwnership_ = TableNotAllocated;
  }
}

std::uint32_t SectorReadHandler::ComputeFileKey() const {
  const BlockEntry& entry = owner_->entry;
  // The key uses the offset from the archive's start, not from the start of the host file, so it
  // does not depend on where in that file the archive begins.
  return FileKey(owner_->name, entry.flags, entry.offset - archiveStart_, entry.fileSize);
}

std::uint32_t SectorReadHandler::ClampReadSize(std::uint32_t count, IOUnit* unit, std::uint64_t offset) {
  // Skips the VardoReadHandler version on purpose: the stored size of compressed sectors says
  // nothing about how much file data can be read.
  return IOHandler::ClampReadSize(count, unit, offset);
}

bool SectorReadHandler::BeginWrite() {
  return Fail(TFILE_ERROR_INVALID_PARAMETER, FacilityArchive,
              "System_Vardo::SectorReadHandler::BeginWrite - %s is open for reading",
              owner_->name != nullptr ? owner_->name : "");
}

std::uint32_t SectorReadHandler::SectorDataLength(std::uint64_t sector) const {
  std::uint64_t start = sector * sectorSize_;
  std::uint64_t size = owner_->entry.fileSize;
  // With 4096-byte sectors and a file of 10000 bytes, sector 2 starts at 8192 and holds 1808
  // bytes. A sector that starts at or past the end has length 0.
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(sectorSize_, size > start ? size - start : 0));
}

// For n sectors the two extra entries are the end of the last sector and the end of the checksum
// table.
bool SectorReadHandler::EnsureSectorTable(std::uint64_t sectors) {
  std::uint64_t entries = sectors + 2;
  // The implied table is left out because tableEntries_ does not describe it. A table that is used
  // again is cleared, so no offsets of an earlier load remain.
  if (sectorTable_ != nullptr && sectorTable_ != impliedTable_ && tableEntries_ >= entries) {
    std::fill_n(sectorTable_, entries, 0u);
    return true;
  }
  if (tableOwnership_ == TableOwned) delete[] sectorTable_;
  sectorTable_ = nullptr;
  if (tableRoom_ != nullptr && roomEntries_ >= entries) {
    sectorTable_ = tableRoom_;
    tableOwnership_ = TableInUnit;
  } else {
    // Keeps the table's byte size within 32 bits: 0x3FFFFFFF entries pass and 0x40000000 are
    // refused. The entry count therefore also fits tableEntries_.
    if (entries * sizeof(std::uint32_t) > 0xFFFFFFFFu) {
      return Fail(TFILE_ERROR_NOT_OPENABLE, FacilityArchive,
                  "System_Vardo::SectorReadHandler - %llu sectors are too many",
                  static_cast<unsigned long long>(sectors));
    }
    sectorTable_ = new (std::nothrow) std::uint32_t[entries];
    tableOwnership_ = TableOwned;
    if (sectorTable_ == nullptr) {
      tableOwnership_ = TableNotAllocated;
      return Fail(Kestrune::Debug::ErrorNotEnoughMemory, FacilityArchive,
                  "System_Vardo::SectorReadHandler - out of memory");
    }
  }
  tableEntries_ = static_cast<std::uint32_t>(entries);
  std::fill_n(sectorTable_, entries, 0u);
  return true;
}

std::uint8_t* SectorReadHandler::SectorBuffer() {
  if (sectorBuffer_ == nullptr) {
    // No sector holds more than the file does, so a 100-byte file with 4096-byte sectors gets 100
    // bytes. The minimum of 1 covers an empty file.
    std::uint64_t longest = std::max<std::uint64_t>(std::min<std::uint64_t>(sectorSize_, owner_->entry.fileSize), 1);
    sectorBuffer_ = new (std::nothrow) std::uint8_t[longest]();
    // A new buffer holds no decoded sector yet.
    cachedSector_ = -1;
    if (sectorBuffer_ == nullptr)
      Fail(Kestrune::Debug::ErrorNotEnoughMemory, FacilityArchive, "System_Vardo::SectorReadHandler - out of memory");
  }
  return sectorBuffer_;
}

bool SectorReadHandler::InitializeSectorTable() {
  const BlockEntry& entry = owner_->entry;
  std::uint64_t sectors = SectorCount(entry.fileSize, sectorSize_);
  if (!usable_ || sectors == 0) {
    return Fail(TFILE_ERROR_NOT_OPENABLE, FacilityArchive, "%s - file cannot be read in sectors " ENTRY_FIELDS_FORMAT,
                "System_Vardo::SectorReadHandler::InitializeSectorTable", ENTRY_FIELDS(entry));
  }
  // The n + 1 offsets must fit the stored data, which must lie in the archive, before a table as large
  // as the entry claims is allocated.
  if (4 * sectors + 4 > entry.storedSize) {
    // Example: 3 sectors need 16 bytes of offsets, so a stored size of 15 is refused here.
    return Fail(TFILE_ERROR_NOT_OPENABLE, FacilityArchive,
                "%s - stored size too small for %llu sectors " ENTRY_FIELDS_FORMAT,
                "System_Vardo::SectorReadHandler::InitializeSectorTable", static_cast<unsigned long long>(sectors),
                ENTRY_FIELDS(entry));
  }
  if (!StoredDataInArchive()) return false;
  // A checksum table left by an earlier attempt must go, because InitializeChecksumTable can
  // succeed without making a new one and the old sums would then be applied to the new offsets.
  FreeTables();
  if (!EnsureSectorTable(sectors)) return false;
  // Cannot be cut, since usable_ limits the file to less than 4 GiB. It must be set before
  // ValidateSectorTable and InitializeChecksumTable, which take n from it.
  sectorCount_ = static_cast<std::uint32_t>(sectors);

  // The n + 1 offsets, and the checksum table's end behind them when the stored data has room for it.
  std::uint64_t fullLength = 4 * sectors + 8;
  // For 3 sectors the full length is 20 bytes; a stored size of 16 shortens the read to the four
  // offsets.
  std::uint64_t length = std::min(fullLength, entry.storedSize);
  bool read = length >= 4 * sectors + 4 && PerformReadExact(sectorTable_, 0, static_cast<std::uint32_t>(length));
  if (!read) {
    bool streamed = SourceIsStreamed();
    Fail(TFILE_ERROR_NOT_OPENABLE, FacilityArchive, "%s - fail to read sector table of size:%u, streaming:%d",
         "System_Vardo::SectorReadHandler::InitializeSectorTable", static_cast<std::uint32_t>(fullLength),
         streamed ? 1 : 0);
    // Only a streamed file with an error handler can go on after a failed read. The handler gets
    // the table itself as its buffer, and the steps below treat what it leaves there as the stored
    // bytes, still enciphered if the file is.
    if (!streamed || owner_->errorHandler == nullptr ||
        !owner_->errorHandler->HandleSectorTableError(owner_, sectorTable_, 0, static_cast<std::uint32_t>(length))) {
      return false;
    }
  }
  if (enciphered_) DecryptBlock(fileKey_ - 1, sectorTable_, length);
  // The last entry was not read, or only in part. Setting it to the end of the sector data makes
  // the checksum table empty, which InitializeChecksumTable takes as none.
  if (length < fullLength) sectorTable_[sectors + 1] = sectorTable_[sectors];
  // Validation comes first because the checksum table is located through entry n.
  return ValidateSectorTable() && InitializeChecksumTable();
}

bool SectorReadHandler::ValidateSectorTable() {
  const BlockEntry& entry = owner_->entry;
  bool boundByStoredSize = entry.storedSize <= 0xFFFFFFFFu;
  for (std::uint32_t i = 1; i <= sectorCount_; ++i) {
    // Strict growth means that each sector has at least one stored byte and that the later
    // subtractions of neighbouring entries cannot wrap. Offsets 16, 900, 900 fail at i = 2. Entry
    // n + 1 is not covered here; InitializeChecksumTable looks at it.
    if (sectorTable_[i] > sectorTable_[i - 1] && (!boundByStoredSize || sectorTable_[i] <= entry.storedSize)) continue;
    Fail(TFILE_ERROR_NOT_OPENABLE, FacilityArchive, "%s - fail to validate %u %u %u " ENTRY_FIELDS_FORMAT,
         "System_Vardo::SectorReadHandler::ValidateSectorTable", i, sectorTable_[i], sectorTable_[i - 1],
         ENTRY_FIELDS(entry));
    return false;
  }
  return true;
}

bool SectorReadHandler::InitializeChecksumTable() {
  constexpr const char* Where = "System_Vardo::SectorReadHandler::InitializeChecksumTable";
  std::uint32_t n = sectorCount_;
  // The first offset is where the sector data begins, so it tells how long the offset table is.
  // With 3 sectors, 16 leaves no room for the extra entry and 20 leaves exactly 4 bytes for it.
  if (sectorTable_[0] - 4 * (n + 1) < 4) return true;  // no room for the extra entry: no checksum table
  std::uint32_t start = sectorTable_[n];
  // An end in front of the start wraps to a large value: with 3 sectors, start 900 and end 890
  // give 4294967286, which the test against plainLength refuses.
  std::uint32_t length = sectorTable_[n + 1] - start;
  if (length == 0) return true;
  // When the error handler accepts the problem, initialization succeeds with checksumTable_ null
  // and the sectors are read without checksum tests.
  auto declined = [this] {
    return owner_->errorHandler == nullptr || !owner_->errorHandler->HandleChecksumTableError(owner_);
  };
  std::uint64_t plainLength = std::uint64_t{4} * n;
  // Also the bound for the read below, whose buffer holds exactly 4n bytes.
  if (length > plainLength) {
    Fail(TFILE_ERROR_NOT_OPENABLE, FacilityArchive, "%s - fail to validate checksum %u %u", Where, length, 4 * n);
    return !declined();
  }
  checksumTable_ = new (std::nothrow) std::uint32_t[n];
  if (checksumTable_ == nullptr)
    return Fail(Kestrune::Debug::ErrorNotEnoughMemory, FacilityArchive, "%s - out of memory", Where);
  auto* bytes = reinterpret_cast<std::uint8_t*>(checksumTable_);
  if (!PerformReadExact(bytes, start, length)) {
    FreeChecksumTable();
    Fail(TFILE_ERROR_NOT_OPENABLE, FacilityArchive, "%s - fail to read checksum %u %u", Where, start, length);
    return !declined();
  }
  std::uint32_t decoded = static_cast<std::uint32_t>(plainLength);
  // The compressed bytes at the front of the buffer are replaced by the decoded sums. The result
  // must be exactly 4n bytes, or some sectors would be compared with sums that were not stored.
  if (!System_TComp::Decompress(bytes, &decoded, bytes, length) || decoded != plainLength) {
    FreeChecksumTable();
    Fail(TFILE_ERROR_FILE_INVALID, FacilityArchive, "%s - fail to decompress checksum %u", Where, length);
    return !declined();
  }
  // Converts each sum from its stored byte order in place; entry i is read and written at the same
  // position, so no other entry is disturbed.
  for (std::uint32_t i = 0; i < n; ++i) checksumTable_[i] = Load32(bytes + 4 * i);
  return true;
}

void SectorReadHandler::FreeChecksumTable() {
  delete[] checksumTable_;
  checksumTable_ = nullptr;
}

void SectorReadHandler::ForgetTables() {
  const BlockEntry& entry = owner_->entry;
  // The buffer's length follows the sector and file sizes, which may have changed, and its content
  // belongs to the old stored data.
  delete[] sectorBuffer_;
  sectorBuffer_ = nullptr;
  cachedSector_ = -1;
  FreeChecksumTable();
  if ((entry.flags & BlockFlagSingleUnit) == 0) {
    // The offset table itself can stay for now, since InitializeSectorTable frees or clears it
    // before loading the new one.
    owner_->readData = &FirstReadData;
    return;
  }
  // A single unit has no table to load later, so its implied table and sizes are rebuilt here from
  // the entry as it is now.
  if (tableOwnership_ == TableOwned) delete[] sectorTable_;
  tableOwnership_ = TableInUnit;
  impliedTable_[1] = impliedTable_[2] = static_cast<std::uint32_t>(entry.storedSize);
  sectorTable_ = impliedTable_;
  sectorSize_ = static_cast<std::uint32_t>(entry.fileSize);
  sectorCount_ = 1;
}

bool SectorReadHandler::InitializeAndRead(void* buffer, std::uint64_t offset, std::uint32_t* count) {
  if (InitializeSectorTable() && ReadData(buffer, offset, count)) return true;
  // FirstReadData has already switched to the standard function. Without this step the next read
  // would go to ReadData with missing or unchecked tables.
  owner_->readData = &FirstReadData;
  Fail(TFILE_ERROR_INVALID_PARAMETER, FacilityArchive, "%s - fail to repair offset %lld amount %d",
       "System_Vardo::SectorReadHandler::InitializeAndRead", static_cast<long long>(offset), static_cast<int>(*count));
  return false;
}

bool SectorReadHandler::LoadCachedSector(std::uint64_t sector) {
  if (cachedSector_ == static_cast<std::int64_t>(sector)) return true;
  std::uint32_t length = SectorDataLength(sector);
  // Example: in an archive of 2 MiB a sector of 3 MiB is refused, while in one of 500 KiB a sector
  // of 800 KiB is still allowed by the floor.
  std::uint64_t limit = std::max<std::uint64_t>(
      CachedSectorFloor, owner_->ownerArchive != nullptr ? ArchiveHostSize(owner_->ownerArchive) : 0);
  if (length > limit) {
    return Fail(TFILE_ERROR_NOT_OPENABLE, FacilityArchive,
                "%s - sector %llu of %u bytes is larger than the archive " ENTRY_FIELDS_FORMAT,
                "System_Vardo::SectorReadHandler::ReadData", static_cast<unsigned long long>(sector), length,
                ENTRY_FIELDS(owner_->entry));
  }
  std::uint8_t* buffer = SectorBuffer();
  if (buffer == nullptr) return false;
  // Cleared before decoding, because a failure can leave the buffer partly overwritten and it must
  // not pass for the old sector any more.
  cachedSector_ = -1;
  if (!ReadAndDecompressData(buffer, sector * sectorSize_, length)) return false;
  cachedSector_ = static_cast<std::int64_t>(sector);
  return true;
}

// REQUIRES a count above 0 and a range inside the file, which ReadData checks. Example with
// 4096-byte sectors, a 20000-byte file, offset 5000 and count 10000: 3192 bytes come from cached
// sector 1, 4096 bytes of sector 2 are decoded directly, and the last 2712 come from cached sector
// 3.
bool SectorReadHandler::ReadSectors(std::uint8_t* out, std::uint64_t offset, std::uint32_t count) {
  std::uint64_t size = owner_->entry.fileSize;
  std::uint64_t end = offset + count;
  std::uint64_t s = sectorSize_;
  // Whole sectors, or a run that ends at the file end, go straight into the caller's buffer.
  if (offset % s == 0 && (end == size || end % s == 0)) return ReadAndDecompressData(out, offset, count);

  std::uint64_t position = offset;
  std::uint8_t* target = out;
  if (position % s != 0) {
    std::uint64_t sector = position / s;
    if (!LoadCachedSector(sector)) return false;
    std::uint64_t inSector = position % s;
    // The second bound covers a read that ends inside the sector in which it starts.
    std::uint64_t part = std::min<std::uint64_t>(SectorDataLength(sector) - inSector, end - position);
    std::memcpy(target, sectorBuffer_ + inSector, part);
    position += part;
    target += part;
  }
  std::uint64_t left = end - position;
  // Less than a full sector can also be decoded directly when it is the file's short last one.
  // Otherwise only the whole sectors are taken and the rest is left for the cache.
  if (left >= s || (left > 0 && (end == size || end % s == 0))) {
    std::uint64_t direct = (end == size || end % s == 0) ? left : left / s * s;
    if (!ReadAndDecompressData(target, position, static_cast<std::uint32_t>(direct))) return false;
    position += direct;
    target += direct;
    left -= direct;
  }
  if (left > 0) {
    std::uint64_t sector = position / s;
    if (!LoadCachedSector(sector)) return false;
    // `position` is on a sector boundary here, so the copy starts at the front of the buffer. The
    // read ends inside this sector, which therefore holds more than `left` bytes.
    std::memcpy(target, sectorBuffer_, left);
  }
  return true;
}

bool SectorReadHandler::ReadData(void* buffer, std::uint64_t offset, std::uint32_t* count) {
  if (*count == 0) return true;
  // A range past the file end is refused, not shortened; shortening is the work of ClampReadSize.
  // The table test refuses a read made before any table was loaded.
  if (sectorSize_ == 0 || sectorTable_ == nullptr || offset + *count > owner_->entry.fileSize) {
    return Fail(TFILE_ERROR_INVALID_PARAMETER, FacilityArchive, "%s - offset %llu amount %u outside the file",
                "System_Vardo::SectorReadHandler::ReadData", static_cast<unsigned long long>(offset), *count);
  }
  // Success means that the full amount arrived, so *count stays as it was.
  if (ReadSectors(static_cast<std::uint8_t*>(buffer), offset, *count)) return true;
  if (SourceIsStreamed()) return false;
  // The repair is asked for the whole requested range, not only for the sector that failed.
  if (owner_->errorHandler != nullptr && owner_->errorHandler->RepairCacheFile(owner_, buffer, offset, *count)) {
    return true;
  }
  Fail(TFILE_ERROR_INVALID_PARAMETER, FacilityArchive, "%s - fail to repair non-streamed file offset %lld amount %d",
       "System_Vardo::SectorReadHandler::ReadData", static_cast<long long>(offset), static_cast<int>(*count));
  return false;
}

bool SectorReadHandler::ReadAndDecompressData(std::uint8_t* out, std::uint64_t offset, std::uint32_t count) {
  const BlockEntry& entry = owner_->entry;
  std::uint64_t first = offset / sectorSize_;
  std::uint64_t last = (offset + count - 1) / sectorSize_;
  firstSector_ = static_cast<std::uint32_t>(first);
  lastSector_ = static_cast<std::uint32_t>(last);
  // Every sector but the last counts as full. For offset 8192 and count 1808 in a 10000-byte file
  // with 4096-byte sectors, first and last are both 2 and the length is 1808.
  std::uint64_t dataLength = std::uint64_t{sectorSize_} * (last - first) + SectorDataLength(last);
  // The run must lie in the table and decode to exactly the bytes asked for; a run longer than its data
  // would be read in front of the caller's buffer.
  bool fits = count > 0 && offset % sectorSize_ == 0 && last < sectorCount_ && dataLength == count;
  std::uint64_t storedLength = fits ? std::uint64_t{sectorTable_[last + 1]} - sectorTable_[first] : 0;
  // A stored run longer than its data would make `behind` wrap below zero.
  if (!fits || storedLength == 0 || storedLength > dataLength) {
    return Fail(TFILE_ERROR_NOT_OPENABLE, FacilityArchive,
                "%s - bad stored run %llu %llu %llu %llu " ENTRY_FIELDS_FORMAT,
                "System_Vardo::SectorReadHandler::ReadAndDecompressData", static_cast<unsigned long long>(offset),
                static_cast<unsigned long long>(first), static_cast<unsigned long long>(storedLength),
                static_cast<unsigned long long>(dataLength), ENTRY_FIELDS(entry));
  }
  // The stored bytes go behind the area their output fills, so that each sector decodes straight into the
  // caller's buffer; those of the sectors whose output would reach them go to a scratch block instead.
  const std::uint64_t behind = dataLength - storedLength;
  // Example: three 4096-byte sectors stored in 1000, 4096 and 1000 bytes leave 6192 bytes in
  // front. Sectors 0 and 1 can be decoded in place, but sector 2 would write up to 12288 while its
  // input starts at 11288, so split is 2, with 5096 bytes in place and 1000 in the scratch block.
  const std::uint32_t split = FirstSectorOutOfPlace(behind);
  const std::uint32_t inPlaceLength = sectorTable_[split] - sectorTable_[first];
  const std::uint32_t tailLength = static_cast<std::uint32_t>(storedLength) - inPlaceLength;
  // Must live until ProcessSectors returns, since the last sectors are decoded from it.
  TailScratch tail(tailLength);
  if (tailLength > 0 && tail.Data() == nullptr) {
    return Fail(Kestrune::Debug::ErrorNotEnoughMemory, FacilityArchive, "%s - out of memory",
                "System_Vardo::SectorReadHandler::ReadAndDecompressData");
  }
  std::uint8_t* stored = out + behind;
  // The two parts follow each other in the archive but go to different buffers, hence up to two
  // reads. An empty part is skipped.
  if ((inPlaceLength > 0 && !PerformReadExact(stored, sectorTable_[first], inPlaceLength)) ||
      (tailLength > 0 && !PerformReadExact(tail.Data(), sectorTable_[split], tailLength))) {
    Fail(TFILE_ERROR_NOT_OPENABLE, FacilityArchive, "%s - PerformRead error %u %u %u %u " ENTRY_FIELDS_FORMAT,
         "System_Vardo::SectorReadHandler::ReadAndDecompressData", static_cast<std::uint32_t>(offset),
         sectorTable_[first], static_cast<std::uint32_t>(storedLength), static_cast<std::uint32_t>(dataLength),
         ENTRY_FIELDS(entry));
    return false;
  }
  return ProcessSectors(stored, out, split, tail.Data());
}

std::uint32_t SectorReadHandler::FirstSectorOutOfPlace(std::uint64_t behind) const {
  // Output grows from the front while input lies behind it. As long as a sector's output ends no
  // later than its own input starts, the input of the sectors after it is untouched too.
  for (std::uint32_t i = firstSector_; i <= lastSector_; ++i) {
    const std::uint64_t outStart = std::uint64_t{i - firstSector_} * sectorSize_;
    const std::uint32_t dataLength = SectorDataLength(i);
    const std::uint32_t storedLength = sectorTable_[i + 1] - sectorTable_[i];
    const std::uint64_t inStart = behind + (sectorTable_[i] - sectorTable_[firstSector_]);
    // A sector stored as it is moves (which may overlap); a decoder must not write over what it reads.
    const std::uint64_t reach = storedLength == dataLength ? outStart : outStart + dataLength;
    // The search stops at the first sector that does not fit, and all later ones follow it into
    // the scratch block, so ProcessSectors changes its input only once.
    if (storedLength > dataLength || reach > inStart) return i;
  }
  return lastSector_ + 1;
}

bool SectorReadHandler::ProcessSectors(std::uint8_t* in, std::uint8_t* out, std::uint32_t split, std::uint8_t* tail) {
  for (std::uint32_t i = firstSector_; i <= lastSector_; ++i) {
    // When every sector is decoded in place, split is last + 1, this is not reached and the null
    // tail is not used.
    if (i == split) in = tail;
    std::uint32_t storedLength = sectorTable_[i + 1] - sectorTable_[i];
    std::uint32_t dataLength = SectorDataLength(i);
    if (!ProcessSector(in, out, storedLength, dataLength, i)) {
      Fail(TFILE_ERROR_FILE_INVALID, FacilityArchive, "%s - transform error %u, %u %u " ENTRY_FIELDS_FORMAT,
           "System_Vardo::SectorReadHandler::ProcessSectors", i, storedLength, dataLength, ENTRY_FIELDS(owner_->entry));
      // If the handler accepts the bad sector, the run goes on and that sector's part of the
      // output stays as the failed step left it.
      if (owner_->errorHandler == nullptr || !owner_->errorHandler->ReportBadFile(i)) return false;
    }
    in += storedLength;
    // Both pointers move by the lengths from the tables, not by what the decoder produced, so an
    // accepted bad sector does not shift those after it.
    out += dataLength;
  }
  return true;
}

bool SectorReadHandler::ProcessSector(std::uint8_t* in, std::uint8_t* out, std::uint32_t storedLength,
                                      std::uint32_t dataLength, std::uint32_t sector) {
  // The cipher works on whole 32-bit words, so up to three bytes at the end are left as stored: of
  // 10 bytes, 8 are deciphered. This must come before the checksum, which is taken over the
  // deciphered bytes, and it changes the input buffer.
  if (enciphered_) DecryptBlock(fileKey_ + sector, in, storedLength & ~3u);
  if (checksumTable_ != nullptr && checksumTable_[sector] != 0 &&
      SectorChecksum(in, storedLength) != checksumTable_[sector]) {
    return false;
  }
  std::uint32_t decoded = dataLength;
  // A shorter result counts as a failure even if the decoder succeeded, because the next sector's
  // output starts exactly dataLength bytes further on and a gap would remain.
  return decompress_(out, &decoded, in, storedLength) && decoded == dataLength;
}

}  // namespace System_Vardo
