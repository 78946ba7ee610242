// StreamingVDATarget: the target of a repack_into block of type "streamvda". The container is an archive
// of our own format that the streaming layer downloads on demand; its tables already describe every
// entry, and the install fills in, at their final places, the stored bytes it can produce locally. No
// entry is created: each output is written as raw stored bytes at an absolute offset of the archive file,
// and every write must lie inside the range the archive gives the output's own entry, so a wrong offset
// or an oversized output can never overwrite a neighbouring entry or the archive's tables.
//
// The opening operation prepares the file (allocated at its full size, registered with the streaming
// manifest) before anything is written; the release unregisters it again. The archive's tables are never
// rewritten, and the release adds nothing to the bytes counter (the opening operation counted the file).
//
// Thread safety: as RepackTarget. GetVDAArchive (and so AdjustFileFlags, OpenCompressor and Open) takes
// the target's lock; Open, Write and Close of one output run on one thread at a time under the
// target's output lock, which the write and copy jobs hold (the target writes one output at a time).
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "Installer/Source/Engine/Repack/Target/RepackTarget.h"
#include "Source/Packages/streaming/Manifest/ManifestItems.h"

namespace Kestrune::Installer {

class Conditions;

// Where an entry's stored bytes lie in its archive's file: the stored size with the archive's MD5
// chunk digests.
struct StoredEntryRange {
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
};

// The range of an entry of `archive` (opened from it).
StoredEntryRange StoredRangeOf(HTARCHIVE archive, HTFILE* entry);
// The range of `name`'s stored bytes in `archive`; false when the archive holds no such entry.
bool FindStoredEntryRange(HTARCHIVE archive, const char* name, StoredEntryRange* range);

class StreamingVDATarget : public RepackTarget {
 public:
  // The archive is opened by path at priority 0, writable, its file size kept (the partial file's
  // bitmap and trailer follow the archive's bytes).
  static constexpr std::uint32_t ArchiveOpenFlags = TFILE_OPEN_WRITABLE | TFILE_OPEN_KEEP_FILE_SIZE;

  // `archivePath` is the target path joined with the container name; `conditions` (the install's, which
  // outlive the target) tell with "UpgradeInstall" whether an existing container is registered. Null
  // when memory runs out.
  static StreamingVDATarget* Create(OperationContext& context, std::string archivePath,
                                    const ConflictResolution& conflict, const UninstallInfo& uninstall,
                                    const Conditions& conditions);
  // A target destroyed without its release: the archive is closed without writing its tables and the
  // manifest entry is removed.
  ~StreamingVDATarget() override;

  bool IsFlatTarget() const override { return true; }
  bool IsVDAArchive() const override { return true; }
  bool IsStreaming() const override { return true; }

  InstallerStatus ConflictCheckFile(std::string_view) override { return InstallerStatus(); }
  // An archive already on disk is used in place (nothing registered) unless UpgradeInstall is set;
  // otherwise the archive file is registered.
  InstallerStatus ConflictCheckTarget() override;
  // The compress flag (TFILE_ENTRY_COMPRESSED) follows the container's own entry of that name, so the compressor makes
  // stored bytes of the kind the archive's tables describe; a name the archive lacks keeps its flags.
  std::uint32_t AdjustFileFlags(std::string_view outputName, std::uint32_t flags) override;

  // The archive's own file handle (the same for every output). The output's entry must be in the
  // archive: its range bounds the writes until Close.
  RepackTargetOpenResult Open(std::string_view outputName, std::string_view sourceName, std::uint64_t size,
                              std::string_view attributes, std::uint32_t flags) override;
  // Writes the bytes at the absolute `offset` of the archive file; -1 places them right after the
  // output's previous piece (at its entry's start for the first). Refused (level 3, code 108, nothing
  // written) unless the handle is the one Open gave and the piece continues the output inside its
  // entry's range.
  InstallerStatus Write(HTFILE* handle, const void* data, std::uint32_t size, std::int64_t offset) override;
  // Ends the output; the handle stays open. An output that did not fill its entry's range exactly (a
  // refused or failed write, bytes of another size than the archive describes) is an error, and the
  // entry's range is marked missing so the streaming layer downloads it instead.
  InstallerStatus Close(HTFILE* handle) override;
  InstallerStatus AbortWrite(HTFILE* handle) override;
  InstallerStatus Preflight(std::string_view) override { return InstallerStatus(); }
  InstallerStatus Postflight(std::string_view) override { return InstallerStatus(); }

  InstallerStatus OpenCompressor(std::uint64_t size, std::uint32_t flags, HTFILE** handle) override;
  // Opens the archive and its file handle once; later calls return the archive.
  InstallerStatus GetVDAArchive(HTARCHIVE* archive) override;

  // Makes the streaming layer serve and fill the archive file under the manifest entry `item` (a copy is
  // stored under the canonical form of `archivePath`, its key and local path set to the archive's).
  void RegisterWithStreaming(const std::string& archivePath, const Streaming::Manifests::FileItem& item);
  // Removes the entry registered above; nothing when none is.
  void UnregisterFromStreaming();

  // Waits for the queued jobs, closes the archive (without writing tables after a cancel), unregisters
  // and destroys the target.
  InstallerStatus ReleaseTarget() override;

  float GetDurationFactor() const override { return 6.0f; }
  float GetDiskSpaceFactor() const override { return 0.5f; }

 private:
  StreamingVDATarget(OperationContext& context, std::string archivePath, const ConflictResolution& conflict,
                     const UninstallInfo& uninstall, const Conditions& conditions);

  InstallerStatus OpenArchiveLocked();
  InstallerStatus WriteFailure(const char* why) const;
  void CloseArchive(bool writeTables, InstallerStatus& status);

  std::mutex archiveLock_;
  HTARCHIVE archive_ = nullptr;
  HTFILE* archiveFile_ = nullptr;
  const std::string archivePath_;
  const Conditions& conditions_;
  std::string registeredPath_;

  // The output between Open and Close: its entry's range and the bytes written into it.
  bool outputOpen_ = false;
  std::string outputName_;
  StoredEntryRange outputRange_;
  std::uint64_t outputWritten_ = 0;
  bool outputFailed_ = false;
};

}  // namespace Kestrune::Installer
