// The error handler of an open file: when stored data turns out bad (a sector table that cannot be read,
// a sector that does not decode, a failed read or write), the data handler asks the file's error handler
// whether it can repair the damage. This plain handler repairs nothing: every question is answered
// false, so the read or write fails. Repairing handlers derive from it and answer some questions.
//
// A handler belongs to one unit and lives in the unit's allocation (IOUnit::ErrorHandlerStorageBytes);
// it is used by whoever uses the unit.
#pragma once

#include <cstdint>
#include <vector>

namespace System_Vardo {
struct IOUnit;
}

namespace Kestrune::Vardo {

class VdaErrorHandler {
 public:
  VdaErrorHandler() = default;
  virtual ~VdaErrorHandler() = default;
  VdaErrorHandler(const VdaErrorHandler&) = delete;
  VdaErrorHandler& operator=(const VdaErrorHandler&) = delete;

  // The sector table of `unit` could not be read; a repairing handler fills `table` (length bytes from
  // stored offset `offset`) and returns true.
  virtual bool HandleSectorTableError(System_Vardo::IOUnit* unit, void* table, std::uint64_t offset,
                                      std::uint32_t length);
  // The checksum table could not be read or decoded; true lets the file open without it.
  virtual bool HandleChecksumTableError(System_Vardo::IOUnit* unit);
  // Sector `sectorIndex` did not decode; true lets the read go on with the next sector.
  virtual bool ReportBadFile(std::uint32_t sectorIndex);
  virtual bool HandleReadError(System_Vardo::IOUnit* unit, void* buffer, std::uint64_t position, std::uint32_t count);
  // The result of a failed write of the archive-file layer.
  virtual bool HandleWriteError(System_Vardo::IOUnit* unit, const void* buffer, std::uint64_t position);
  // An MD5 chunk did not match its stored digest; a repairing handler re-reads data and digest.
  virtual bool HandleMD5BlockError(System_Vardo::IOUnit* unit, void* data, std::uint64_t dataSize,
                                   std::uint32_t chunkIndex, std::uint32_t chunkSize, std::uint32_t length,
                                   std::uint8_t* storedDigest);
  // A read of a file that is not streamed failed; a repairing handler fills the buffer from elsewhere.
  virtual bool RepairCacheFile(System_Vardo::IOUnit* unit, void* buffer, std::uint64_t offset, std::uint32_t count);
  // The sector indices reported bad so far; false when this handler keeps none.
  virtual bool GetBadFiles(std::vector<std::uint32_t>* badSectors);
};

}  // namespace Kestrune::Vardo
