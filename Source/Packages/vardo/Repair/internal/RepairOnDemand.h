// Repair on demand: when stored data of a file turns out bad, the archive store asks the file's error
// handler (VdaErrorHandler.h). The handlers here repair what can be had again:
//   - VdaRepairOnDemandErrorHandler, for files of archives with MD5 chunks: data of an archive served by
//     the streaming storage (StreamingStorage.h) is marked missing there, so that the storage downloads
//     it again, and then read again; a file of a writable cache archive is deleted there and read again
//     from the archives below, but only when one of them holds the very same file (its MD5).
//   - VdaStandaloneRepairErrorHandler only records undecodable sectors for a later repair pass.
// Every repair step writes a line to "Logs/repair-on-demand.log" (Log.h, channel 0); failures also push
// an error record (error 1006 unless stated).
//
// Thread safety: repairs run on the thread whose read failed and block it while the storage fetches; the
// handlers hold no state besides the standalone handler's list, which belongs to its one file.
#pragma once

#include <cstdint>
#include <vector>

#include "Source/Packages/vardo/IO/internal/VdaErrorHandler.h"
#include "Source/Packages/vardo/TFile.h"

namespace System_Vardo {
struct IOUnit;
}

namespace Kestrune::Vardo {

class VdaRepairOnDemandErrorHandler : public VdaErrorHandler {
 public:
  // The sector table could not be read from a streamed archive: its section is marked missing and
  // read again into `table` (RepairFile).
  bool HandleSectorTableError(System_Vardo::IOUnit* unit, void* table, std::uint64_t offset,
                              std::uint32_t length) override;
  // Chunk `chunkIndex` (of `chunkSize` bytes, this one `length`) did not match its digest: the chunk and
  // its digest (behind the `dataSize` bytes of stored data) are marked missing and read again into
  // `data` and `storedDigest`. Only for a unit whose data handler reads from a writable streamed file.
  bool HandleMD5BlockError(System_Vardo::IOUnit* unit, void* data, std::uint64_t dataSize, std::uint32_t chunkIndex,
                           std::uint32_t chunkSize, std::uint32_t length, std::uint8_t* storedDigest) override;
  // A read of a file that is not streamed failed: the file is deleted from its (cache) archive and the
  // failed range read from the same file (same MD5) in the archives after it. A ".wav" file is a
  // conversion the installer makes again: it is deleted and not reloaded (false).
  bool RepairCacheFile(System_Vardo::IOUnit* unit, void* buffer, std::uint64_t offset, std::uint32_t count) override;

  // Repair of `length` bytes of a hash or block table at `offset` of the archive file `archiveUnit`,
  // read into `buffer` and checked against `expectedMD5`; up to three reads after the repair.
  static bool HandleLoadAndVerify(std::uint32_t length, System_Vardo::IOUnit* archiveUnit, void* buffer,
                                  std::uint64_t offset, const std::uint8_t* expectedMD5);
  // Repair of a version 3 header (`length` >= 208 bytes at `offset`, read into `header`): good once its
  // version is at least 2, its size at least 208 and its header MD5 matches.
  static bool HandleVDAHeaderV3Error(std::uint32_t length, System_Vardo::IOUnit* archiveUnit, void* header,
                                     std::uint64_t offset);
};

class VdaStandaloneRepairErrorHandler : public VdaErrorHandler {
 public:
  // Records the sector and lets the read go on.
  bool ReportBadFile(std::uint32_t sectorIndex) override;
  bool GetBadFiles(std::vector<std::uint32_t>* badSectors) override;

 private:
  std::vector<std::uint32_t> badSectors_;
};

// The error handler a stored file's unit gets when it is opened, built in `storage`: the standalone one
// with TFILE_FILE_STANDALONE_REPAIR; else the repair-on-demand one when the owner archive has MD5 chunks
// and repair is not disabled (TFileDisableRepairOnDemand); else the plain one.
VdaErrorHandler* CreateFileErrorHandler(System_Vardo::IOUnit* unit, std::uint32_t openFlags, void* storage);
// The error handler of an MD5 chunk verification unit (on the heap): repair on demand unless disabled.
VdaErrorHandler* CreateVerificationErrorHandler();

}  // namespace Kestrune::Vardo

namespace System_Vardo {

// Marks `length` bytes at `offset` of the archive file `archiveUnit` missing in the streaming storage.
bool RepairChunk(IOUnit* archiveUnit, std::uint64_t offset, std::uint32_t length);
// Marks `length` bytes of a file's stored data, at `offset` from its data handler's base, missing in
// the handler's source file.
bool MarkOffsetRemote(IOUnit* unit, std::uint64_t offset, std::uint32_t length);
// Marks the section (`length` stored bytes at `offset`) of the unit's file and the file's MD5 digests
// missing, then reads the section again into `buffer`; up to three reads.
bool RepairFile(std::uint32_t length, IOUnit* unit, void* buffer, std::uint64_t offset);
// The repair after a failed read of `file` (TFileReadFile, delta reads): a streamed file's whole stored
// range is marked missing; a file of a writable cache archive is purged there when, and only when, an
// archive after it holds the same file (its MD5), and the handle then takes that file's unit. True when
// the read may be tried again. False with repair disabled, for a handle without a unit, and whenever
// nothing could be repaired.
bool RepairFailedRead(HTFILE* file);

}  // namespace System_Vardo
