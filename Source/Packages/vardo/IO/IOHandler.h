// The data handlers of files stored in archives. The archive-file layer (ArchiveFileIOLayer) hands every
// read and write of a stored file to the handler built inside its unit at Open. A handler knows where
// the file's stored bytes begin in a source unit (normally the archive's host-file unit) and how they are
// laid out:
//   - unsectored files (no compression bits): one run of bytes;
//   - sectored files: a sector offset table of n + 1 u32 offsets relative to the stored data (plus, when
//     a checksum table exists, one more: the end of that table), then the stored sectors in order, then
//     optionally the checksum table (n sector checksums compressed as one block). Each sector holds the
//     archive's sector size S of file data, the last one the rest. With a cipher bit the offset table is
//     enciphered with the file key - 1 and sector i with the file key + i; the checksum table is not.
//   - single-unit files: one sector as large as the file, with the implied table {0, stored size}.
//
// The family, each deriving from the one above it:
//   IOHandler                    raw bytes at a base offset of a source unit
//   VardoReadHandler             reading an unsectored file
//     VardoReadWriteHandler      writing one (appended to the archive)
//       VardoInPlaceReadWriteHandler   rewriting one in place
//     SectorReadHandler          reading a sectored or single-unit file
//       SectorReadWriteHandler   writing one sector by sector (appended)
//         SectorInPlaceReadWriteHandler   rewriting one in place
//
// Handlers belong to one unit and are used by whoever uses the unit (see IOUnit.h for thread safety).
// Every failure returns false after pushing an error record: 104 for stored bytes and tables that cannot
// be read or do not check out, 1006 for sectors and tables that do not decode, 87 for reads that were
// not repaired.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "Source/System/Compression/Compression.h"
#include "Source/System/String/Buffers.h"

namespace System_Vardo {

struct IOUnit;

// Sectors of a file of `fileSize` bytes at `sectorSize` bytes each; 0 for an empty file.
std::uint64_t SectorCount(std::uint64_t fileSize, std::uint32_t sectorSize);

// The sector checksum: Adler-32 of the stored bytes (after deciphering) from the starting value 0, with a
// result of 0 given as 0xFFFFFFFF, so that 0 in a checksum table means that the sector has none.
std::uint32_t SectorChecksum(const void* data, std::uint32_t length);

class IOHandler {
 public:
  // Takes a reference on `source` (may be null) and gives the owner the standard read-data and
  // write-data functions, which call ReadData and WriteData.
  IOHandler(IOUnit* owner, IOUnit* source, std::uint64_t baseOffset);
  virtual ~IOHandler();  // releases the source reference
  IOHandler(const IOHandler&) = delete;
  IOHandler& operator=(const IOHandler&) = delete;

  // Reads *count bytes of file data at `offset`; *count becomes the bytes delivered.
  virtual bool ReadData(void* buffer, std::uint64_t offset, std::uint32_t* count);
  // The first read of the file; sectored handlers load their tables here.
  virtual bool InitializeAndRead(void* buffer, std::uint64_t offset, std::uint32_t* count);
  virtual bool WriteData(const void* buffer, std::uint64_t offset, std::uint32_t count);
  // Completes a file being written (Flush and Close call it).
  virtual bool FinishWrite();
  // `count` cut to what the file holds from `offset` (REQUIRES offset within the file).
  virtual std::uint32_t ClampReadSize(std::uint32_t count, IOUnit* unit, std::uint64_t offset);
  // The base offset becomes the unit entry's archive offset again.
  virtual void ResetBaseOffset();
  // The file size grew (SetSize); writing handlers prepare for it.
  virtual bool BeginWrite();
  virtual void SetExpectedSize(std::uint64_t size);
  // False when the handler cannot serve its file at all (see SectorReadHandler); the archive-file layer
  // then fails the open.
  virtual bool IsUsable() const { return true; }

  IOUnit* Owner() const { return owner_; }
  IOUnit* Source() const { return source_; }
  std::uint64_t BaseOffset() const { return baseOffset_; }
  // Points the handler at other stored bytes: takes a reference on `source`, releases the old one.
  void SetSource(IOUnit* source, std::uint64_t baseOffset);

  // The standard read-data and write-data functions of a unit.
  static bool StandardReadData(IOHandler* handler, void* buffer, std::uint64_t position, std::uint32_t* count);
  static bool StandardWriteData(IOHandler* handler, const void* buffer, std::uint64_t position, std::uint32_t count);

 protected:
  IOUnit* owner_;
  IOUnit* source_;
  std::uint64_t baseOffset_;
};

class VardoReadHandler : public IOHandler {
 public:
  // Source: the owner archive's host-file unit; base offset: the entry's archive offset.
  explicit VardoReadHandler(IOUnit* owner);

  // PerformRead; a failure is offered to the error handler unless the archive is streamed.
  bool ReadData(void* buffer, std::uint64_t offset, std::uint32_t* count) override;
  bool WriteData(const void* buffer, std::uint64_t offset, std::uint32_t count) override;         // fails
  std::uint32_t ClampReadSize(std::uint32_t count, IOUnit* unit, std::uint64_t offset) override;  // stored size
  // A Read request to the source at base offset + `offset`; *count becomes the bytes delivered.
  virtual bool PerformRead(void* buffer, std::uint64_t offset, std::uint32_t* count);

 protected:
  // PerformRead that fails unless all `count` bytes arrived.
  bool PerformReadExact(void* buffer, std::uint64_t offset, std::uint32_t count);
  // True when the archive's host file is a streamed partial file (the streaming layer re-fetches itself).
  bool SourceIsStreamed() const;
  // False, with error 104, when the entry's stored data does not lie inside the archive file: sizes from
  // the tables are checked before anything is allocated by them. (A streamed file is not checked: its
  // bytes arrive later.)
  bool StoredDataInArchive() const;
};

class SectorReadHandler : public VardoReadHandler {
 public:
  // `tableRoom` (may be null) is room for `roomEntries` table entries in the unit's allocation.
  SectorReadHandler(IOUnit* owner, std::uint32_t* tableRoom, std::uint32_t roomEntries);
  ~SectorReadHandler() override;

  bool ReadData(void* buffer, std::uint64_t offset, std::uint32_t* count) override;
  // Loads the tables, then reads; a failure leaves the next read to load them again.
  bool InitializeAndRead(void* buffer, std::uint64_t offset, std::uint32_t* count) override;
  std::uint32_t ClampReadSize(std::uint32_t count, IOUnit* unit, std::uint64_t offset) override;  // file size
  // A file open for reading cannot grow: its sector table was sized for the file as it is.
  bool BeginWrite() override;

  // False when the file cannot be read in sectors at all (4 GiB or more, no sector size).
  bool IsUsable() const override { return usable_; }

  // Reads, deciphers and checks the sector offset table, then the checksum table.
  bool InitializeSectorTable();
  // Offsets must grow strictly and stay within the stored size.
  bool ValidateSectorTable();
  bool InitializeChecksumTable();
  // Reads the stored run of the whole sectors covering [offset, offset + count), which must start on a
  // sector and end on one or at the file end, behind its output in `out`, and decodes it in place there:
  // only the stored bytes of the sectors whose output would reach them are read into a scratch block.
  bool ReadAndDecompressData(std::uint8_t* out, std::uint64_t offset, std::uint32_t count);
  // Decodes sectors first..last of the current run into `out`: those before `split` from `in`, the others
  // from `tail`.
  bool ProcessSectors(std::uint8_t* in, std::uint8_t* out, std::uint32_t split, std::uint8_t* tail);

 protected:
  enum TableOwnership : std::uint8_t { TableOwned = 0, TableNotAllocated = 1, TableInUnit = 2 };
  using DecompressFunction = bool (*)(std::uint8_t* out, std::uint32_t* outLength, const std::uint8_t* in,
                                      std::uint32_t inLength);

  // Data length of sector `sector`: S, or the rest for the last one.
  std::uint32_t SectorDataLength(std::uint64_t sector) const;
  // A zeroed table of sectors + 2 entries, in the unit's room when it is large enough.
  bool EnsureSectorTable(std::uint64_t sectors);
  // The one-sector buffer (read cache, or the pending sector of a writer), made on first use: as long
  // as the longest sector of the file.
  std::uint8_t* SectorBuffer();
  // Loads sector `sector` into the sector buffer unless it holds it already. A sector is decoded into
  // the buffer only when it is no longer than the archive file or 1 MB (a longer one can only be read
  // whole, into the caller's buffer), so that damaged sizes cannot make it allocate without bound.
  bool LoadCachedSector(std::uint64_t sector);
  // The first sector of the current run that cannot be decoded where its stored bytes lie, `behind` bytes
  // into the output area (a decoder would write over bytes it has yet to read, or the sector claims more
  // stored bytes than data), or last + 1 when every sector can.
  std::uint32_t FirstSectorOutOfPlace(std::uint64_t behind) const;
  // The read itself: aligned runs straight into `out`, partial sectors through the cache.
  bool ReadSectors(std::uint8_t* out, std::uint64_t offset, std::uint32_t count);
  // Decipher, checksum check and decompress of one sector, as the file asks.
  bool ProcessSector(std::uint8_t* in, std::uint8_t* out, std::uint32_t storedLength, std::uint32_t dataLength,
                     std::uint32_t sector);
  std::uint32_t ComputeFileKey() const;
  // The tables in memory no longer describe the stored file: the next read loads them again.
  void ForgetTables();
  void FreeChecksumTable();
  void FreeTables();

  std::uint32_t sectorSize_;
  std::uint64_t archiveStart_;
  std::uint32_t fileKey_ = 0;
  bool enciphered_ = false;
  std::uint32_t* sectorTable_ = nullptr;    // n + 2 entries
  std::uint32_t tableEntries_ = 0;          // entries sectorTable_ holds
  std::uint32_t* checksumTable_ = nullptr;  // n entries, or null
  std::uint32_t firstSector_ = 0;
  std::uint32_t lastSector_ = 0;
  std::uint32_t sectorCount_ = 0;
  std::uint8_t* sectorBuffer_ = nullptr;
  std::int64_t cachedSector_ = -1;  // the sector the buffer holds decoded, -1 = none
  DecompressFunction decompress_;
  TableOwnership tableOwnership_;
  std::uint32_t* tableRoom_;
  std::uint32_t roomEntries_;
  std::uint32_t impliedTable_[3] = {0, 0, 0};  // a single-unit file's {0, stored size}
  bool usable_ = true;
};

// Writing handlers (new files, copies, in-place rewrites). Writing is strictly sequential: each write
// must start where the previous one ended. A new file's entry carries a negative offset until its first
// stored byte is written; that write places it at the archive's data end. Once a write has failed the
// handler stays failed: later writes fail, and the entry is finished without the exists flag, so a
// damaged file never becomes part of the archive, and FinishWrite (Flush, Close) reports the failure.
class VardoReadWriteHandler : public VardoReadHandler {
 public:
  explicit VardoReadWriteHandler(IOUnit* owner) : VardoReadHandler(owner) {}

  // Appends at the bytes written so far; the first write places the file, the one reaching the file size
  // finishes its entry.
  bool WriteData(const void* buffer, std::uint64_t offset, std::uint32_t count) override;
  // Completes the entry of a file closed early: the file size becomes the bytes written and the unwritten
  // part of its space is given back when it is the last thing placed in the archive.
  bool FinishWrite() override;
  void SetExpectedSize(std::uint64_t size) override { expectedSize_ = size; }

 protected:
  // Takes the file's space at the archive's data end (its stored size, or its file size when that is 0)
  // and stores the entry with its offset.
  bool PlaceFile();
  // Stored size := file size; the exists flag unless a write failed; the entry goes into the block vector.
  bool FinishEntry();

  std::uint64_t bytesWritten_ = 0;
  std::uint64_t expectedSize_ = 0;  // 0 = none
  std::uint64_t placedSize_ = 0;    // the space PlaceFile took
  bool finished_ = false;
  bool failed_ = false;
};

class VardoInPlaceReadWriteHandler : public VardoReadWriteHandler {
 public:
  explicit VardoInPlaceReadWriteHandler(IOUnit* owner) : VardoReadWriteHandler(owner) {}

  // One whole rewrite at offset 0 of at most the file size, which becomes the count.
  bool WriteData(const void* buffer, std::uint64_t offset, std::uint32_t count) override;
  bool FinishWrite() override { return !failed_; }
};

class SectorReadWriteHandler : public SectorReadHandler {
 public:
  SectorReadWriteHandler(IOUnit* owner, std::uint32_t* tableRoom, std::uint32_t roomEntries);
  // A file abandoned while it held the archive's space gives the space back, so that the archive's
  // other writers are not blocked for good; its entry never gets the exists flag.
  ~SectorReadWriteHandler() override;

  // Reads work before the first write (the stored file as it was) and after the entry is finished;
  // in between the tables in memory are half built and reads are refused.
  bool ReadData(void* buffer, std::uint64_t offset, std::uint32_t* count) override;
  bool InitializeAndRead(void* buffer, std::uint64_t offset, std::uint32_t* count) override;
  // Appends at the bytes written so far, sector by sector; the write reaching the file size writes the
  // tables and finishes the entry.
  bool WriteData(const void* buffer, std::uint64_t offset, std::uint32_t count) override;
  // Completes a file closed early (its size becomes the bytes written) or never written (it becomes
  // empty). False when any write or table write failed.
  bool FinishWrite() override;
  // The file size grew before anything was written: the table grows with it.
  bool BeginWrite() override;
  void SetExpectedSize(std::uint64_t size) override { expectedSize_ = size; }

  // Compresses the checksum array (type 0x20 alone) behind the last sector; without checksums the
  // checksum table is empty (entry n + 1 = entry n).
  bool WriteChecksumTable();
  // The checksum table, then the offset table at stored offset 0, then the entry is finished.
  bool WriteSectorTables();
  // Writes stored bytes at stored offset `offset`; the first call places a new file and holds the
  // archive's space until the entry is finished.
  bool WriteRaw(const void* data, std::uint64_t offset, std::uint32_t count);
  // Compresses sectors first .. first + count - 1 from `data` and writes their stored run at table
  // entry `first`.
  bool WriteSectors(const std::uint8_t* data, std::uint32_t first, std::uint32_t count);

 protected:
  using ScratchBuffer = Kestrune::String::StackBuffer<4096, std::uint8_t>;

  // Layout for the current file size: one sector or none is a single unit (no table, no checksums),
  // more get a table of n + 2 entries whose first is its size, 4n + 8.
  bool ChooseLayout();
  bool IsSingleUnit() const;
  void MakeSingleUnit();
  // Writes `count` bytes from `data` at the bytes written so far: completes the pending sector, writes
  // whole sectors (and, reaching the end, the short last one), keeps the rest pending.
  bool AppendSectors(const std::uint8_t* data, std::uint32_t count, bool reachesEnd);
  // Compresses one sector into `out` (room for its data length); *storedLength receives the result, and
  // the checksum array the sector checksum when the result wants one.
  bool CompressSector(const std::uint8_t* data, std::uint32_t dataLength, std::uint32_t sector, std::uint8_t* out,
                      std::uint32_t* storedLength);
  // Compresses sectors first .. first + count - 1 into `run` and sets their table entries.
  bool CompressRun(const std::uint8_t* data, std::uint32_t first, std::uint32_t count, ScratchBuffer* run,
                   std::uint32_t* runLength);
  // Enciphers (when the file is) and writes a compressed run at table entry `first`.
  bool WriteRun(std::uint8_t* run, std::uint32_t first, std::uint32_t count, std::uint32_t runLength);
  // The compressed checksum table in `bytes`; length 0 when the file has none.
  bool BuildChecksumTable(ScratchBuffer* bytes, std::uint32_t* length);
  // The n + 2 offsets at stored offset 0 (enciphered with the file key - 1); nothing for a single unit.
  bool WriteOffsetTable();
  // Places a new file: enters the archive's space and takes its data end as the file's offset.
  bool EnsurePlaced();
  // Stored size := table entry n + 1; the exists flag when `complete`; space accounted and released;
  // the entry goes into the block vector.
  bool FinishEntry(bool complete);
  // In place, stored data must not end past the old stored size (when that fits in 32 bits).
  bool FitsInPlace(std::uint64_t end) const;
  bool RefuseInPlace(std::uint64_t end) const;
  bool RefuseReadWhileWriting() const;

  std::uint64_t bytesWritten_ = 0;
  std::uint64_t expectedSize_ = 0;
  std::uint64_t storedEnd_ = 0;  // end of the stored bytes written so far
  std::uint64_t reservedSize_;   // the file size the archive reserved for this file
  std::uint64_t oldStoredSize_;  // in place: the stored size being rewritten
  std::uint32_t archiveSectorSize_;
  std::vector<System_TComp::CompressionRequest> compressionList_;
  bool singleUnitRequested_;
  bool spaceHeld_ = false;
  bool inPlace_ = false;
  bool layoutChosen_ = false;
  bool finished_ = false;
  bool failed_ = false;
};

class SectorInPlaceReadWriteHandler : public SectorReadWriteHandler {
 public:
  SectorInPlaceReadWriteHandler(IOUnit* owner, std::uint32_t* tableRoom, std::uint32_t roomEntries);

  // One whole rewrite at offset 0 of at most the file size, which becomes the count; every stored run
  // must fit in the old stored size. The data keeps its offset, so no space is taken.
  bool WriteData(const void* buffer, std::uint64_t offset, std::uint32_t count) override;
  // Nothing written leaves the file as it was.
  bool FinishWrite() override { return !failed_; }
};

}  // namespace System_Vardo
