// VDATarget: writes the outputs of a repack_into block of type "vda" as entries of one archive of our
// own format. The archive is the file the current pass gives for the archive path (its ".temp"
// placeholder when the pass creates it); it is opened the first time something needs it, or created
// when that file is empty, and held locked against other processes while open. Every output becomes one
// entry (compressed unless its extension names data that is compressed already), or is copied whole
// from a source archive. ReleaseTarget flushes and closes the archive and counts its growth; after a
// failure or a cancel it closes the archive without writing its tables, so what the archive held
// before stays as it was.
//
// Writes are verified (every write read back) unless the nondestructive or the noverify option is
// given; nondestructive also stores entries uncompressed with CRC-32 checksums only.
//
// Thread safety: as RepackTarget (one output at a time, under the target's output lock, whichever write
// thread holds it); GetVDAArchive takes the target's lock.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "Installer/Source/Engine/Repack/Target/RepackTarget.h"

namespace Kestrune::Installer {

// Open flag: the bytes written are already an entry's stored form (made by the target's compressor, or
// copied as stored from a source archive). The entry takes them as they are, without compressing them
// again or checksumming them, and the writer gives it the sizes, flags and checksums of the file whose
// entry describes them (TFileCopyFileEntry) before it closes the entry.
constexpr std::uint32_t StoredBytesOpenFlag = 0x40000000;

class VDATarget : public RepackTarget {
 public:
  // Archive version 3 gives a new archive 16 KB MD5 chunks.
  static constexpr std::int32_t MD5ChunkArchiveVersion = 3;
  static constexpr std::int32_t ArchivePriority = 2000;
  static constexpr std::uint32_t SectorSize = 0x4000;
  // Entries of 4 GiB or more cannot be described in the archive's block table.
  static constexpr std::uint64_t LargestEntrySize = 0xFFFFFFFFu;

  // `archivePath` is the target path joined with the container name. The options text is accepted and
  // not used. Null when memory runs out.
  static VDATarget* Create(OperationContext& context, std::string archivePath, std::int32_t archiveVersion,
                           const ConflictResolution& conflict, const UninstallInfo& uninstall,
                           std::string_view options);
  // Closes an archive still open without writing its tables (a target destroyed without its release).
  ~VDATarget() override;

  bool IsFlatTarget() const override { return true; }
  bool IsVDAArchive() const override { return true; }

  InstallerStatus ConflictCheckFile(std::string_view) override { return InstallerStatus(); }
  // Registers the archive file.
  InstallerStatus ConflictCheckTarget() override;
  // Adds TFILE_ENTRY_COMPRESSED unless the output's extension is one of the stored-as-is list.
  std::uint32_t AdjustFileFlags(std::string_view outputName, std::uint32_t flags) override;

  // Creates the entry (replacing one of that name), compressed as AdjustFileFlags says unless `flags`
  // holds StoredBytesOpenFlag. "delete_marker" pairs in the attributes first write a delete marker for
  // the name. When the archive cannot be had, its status is the result.
  RepackTargetOpenResult Open(std::string_view outputName, std::string_view sourceName, std::uint64_t size,
                              std::string_view attributes, std::uint32_t flags) override;
  InstallerStatus Write(HTFILE* handle, const void* data, std::uint32_t size, std::int64_t offset) override;
  InstallerStatus Close(HTFILE* handle) override;
  // Closes the entry and deletes it from the archive.
  InstallerStatus AbortWrite(HTFILE* handle) override;
  InstallerStatus Preflight(std::string_view) override { return InstallerStatus(); }
  InstallerStatus Postflight(std::string_view) override { return InstallerStatus(); }

  InstallerStatus OpenCompressor(std::uint64_t size, std::uint32_t flags, HTFILE** handle) override;
  // Copies a source archive's entry as stored when the archives allow it.
  InstallerStatus DoVDACopy(VDAFile& source, std::string_view outputName) override;
  // Opens (or creates) the archive once; later calls return it.
  InstallerStatus GetVDAArchive(HTARCHIVE* archive) override;

  // Waits for the queued jobs, then finishes the archive as described above, and destroys the target.
  InstallerStatus ReleaseTarget() override;

  float GetDurationFactor() const override { return 6.0f; }
  float GetDiskSpaceFactor() const override { return 0.5f; }

  // Adds the archive file's growth since it was opened (or last counted) to the bytes counter.
  InstallerStatus ReportConsumedDiskSpace(HTFILE* archiveFile);

 private:
  VDATarget(OperationContext& context, std::string archivePath, std::int32_t archiveVersion,
            const ConflictResolution& conflict, const UninstallInfo& uninstall);

  InstallerStatus OpenArchive(HTARCHIVE* archive);
  // Archive path + " : " + entry name, backslashed, for messages.
  std::string EntryText(std::string_view entryName) const;
  // Closes the archive with or without writing its tables; the status of a failed close.
  InstallerStatus CloseArchive(bool writeTables);

  std::mutex archiveLock_;
  HTARCHIVE archive_ = nullptr;
  const std::string archivePath_;
  std::int64_t archiveFileSize_ = 0;
  const std::int32_t archiveVersion_;
  // Entries whose write failed, with the failure; their Close aborts them.
  std::map<HTFILE*, InstallerStatus> failedWrites_;
};

}  // namespace Kestrune::Installer
