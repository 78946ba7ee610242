// The operations of a repack_into block of the file list: its start tag becomes an OpenRepackTarget,
// its end tag a CloseRepackTarget. At the start of every phase run but validate the opening operation
// makes the block's RepackTarget (a file, fork or archive target) the current target of the installer
// state; the closing operation releases it. The repack operations between them write through it.
//
// Attribute values are expanded through the Symbols table before they are used, except type,
// vdaversion and streamingoptional, which are read as written.
//
// A streamed archive container ("streamvda") is an archive the streaming layer downloads on demand.
// Its execute phase prepares the file before the block's operations write into it: the file is
// allocated at its full size when the product asks for that, registered with the streaming manifest
// under the canonical form of its full path (target path + container, so the key never depends on the
// process's current folder), its MD5 list is read, and the entries that other open archives or patch
// archives can produce are scheduled as work orders (the reuse scan) instead of being downloaded.
//
// Used by the thread of the phase run, like every operation.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "Installer/Source/Engine/Commit/Policies.h"
#include "Installer/Source/Engine/FileList/Operations/FileOperation.h"
#include "Source/Packages/streaming/Manifest/ManifestItems.h"

namespace Kestrune::Installer {

class StreamingVDATarget;

// Allocates a streamed container at `path` (an existing file) for `size` bytes of data: the file gets
// the size of a partial file of that data (data, block bitmap, trailer) without a byte of data being
// written (the new bytes read as zeros and take no disk blocks until written), and an empty bitmap with
// a valid trailer of `version` and the streaming storage's block size, so the storage finds every block
// missing. False when the file cannot be opened or sized, or the size does not fit the partial file.
bool ZeroFillFile(const std::string& path, std::uint64_t size, std::uint32_t version);

class OpenRepackTarget : public FileOperation {
 public:
  enum RepackType : std::int32_t { TypeNone = 0, TypeVDA = 1, TypeFile = 2, TypeFork = 3, TypeStreamVDA = 4 };
  // Weight of every declared byte: the archive's work is spread over its declared size.
  static constexpr float WeightPerByte = 1.5f * 6.0f;

  explicit OpenRepackTarget(OperationContext& context) : context_(context) {}

  // A new operation with the element's attributes parsed; *operation is set whatever the status says.
  static InstallerStatus Create(OperationContext& context, const char* const* attributes,
                                std::unique_ptr<FileOperation>* operation);

  // type, container, conflict, uninstall, options, vdacopy, size, vdaversion, streamingoptional in
  // document order; an unknown name is an error. The worst status returns.
  InstallerStatus ParseAttributes(const char* const* attributes);
  // "vda", "file", "fork" or "streamvda", exactly; anything else gives "Unrecognized repack type
  // \"%s\". {ContactTechSupport} (OpenRepackTarget::SetRepackType)" and keeps the type.
  InstallerStatus SetRepackType(std::string_view text);
  // Decimal digits, optionally followed by '?' (an estimate); a text without leading digits is 0. A
  // number beyond 64 bits is an error.
  InstallerStatus SetSize(std::string_view text);

  // The type must be given; an archive needs a container name that stays inside the target path; the
  // uninstall policy must suit files. A streamed container needs a size (a warning that ends the
  // validation), streaming started and a manifest entry; a missing entry is accepted for an optional
  // container, which is then installed without streaming.
  InstallerStatus Validate() override;
  // Makes the target; with a declared size the required bytes become that size (unless the container
  // exists and neither UpgradeInstall nor CleanInstall is set) and the weight its share.
  InstallerStatus CalculateDiskSpaceAndInstallDuration() override;
  // Makes the target and registers what it creates as a whole.
  InstallerStatus ConflictCheck() override;
  InstallerStatus Preflight() override { return InternalExecute(); }
  // The work reports its own progress: the streamed container's steps and the reuse run take the
  // operation's share themselves, so the phase opens no slice for it.
  void BeginProgress(OperationContext&, bool* pushed) override { *pushed = false; }
  // Makes the target; a streamed container is prepared as described above.
  InstallerStatus Execute() override;
  InstallerStatus Postflight() override { return InternalExecute(); }

  // What the operation, its target and the reuse run use: the context's.
  const RepackObjects& Objects() const { return context_.GetRepackObjects(); }

  // Shares of the operation's weight in a web install: allocating the container, then each of the two
  // opens of its tables.
  static constexpr float AllocationShare = 0.8f;
  static constexpr float TableOpenShare = 0.1f;

  RepackType type = TypeNone;
  ConflictResolution conflict;
  UninstallInfo uninstall;
  std::string container;
  std::string options;
  std::string vdacopy;
  bool sizeGiven = false;
  std::uint64_t declaredSize = 0;
  bool sizeIsEstimate = false;
  std::int32_t archiveVersion = 0;
  bool streamingOptional = false;
  // Cleared by Validate for an optional streamed container without a manifest entry.
  bool streaming = true;

 private:
  // Releases a target still current, makes this block's target and makes it current. For an archive
  // target the installer state's current target file becomes the archive's in-pass path when that is a
  // file this run creates (a ".temp" name), so an undo never deletes an archive that was there before.
  InstallerStatus InternalExecute();
  // Target path + container; false when they do not join.
  bool ContainerPath(std::string& path) const;
  // The canonical form of ContainerPath: the container's manifest key.
  std::string ContainerManifestKey() const;
  bool IsStreamedContainer() const { return type == TypeStreamVDA && streaming; }
  InstallerStatus PrepareStreamedContainer(StreamingVDATarget& target);
  // Reads the container's MD5 list, counts the file when this run made it (`countFile`), and schedules
  // the reuse of what other archives hold, whose work takes `weight` of the progress (passed over when
  // there is nothing to reuse).
  InstallerStatus ScheduleReuse(const std::string& path, bool countFile, float weight);

  OperationContext& context_;
};

class CloseRepackTarget : public FileOperation {
 public:
  explicit CloseRepackTarget(OperationContext& context) : context_(context) {}

  static InstallerStatus Create(OperationContext& context, std::unique_ptr<FileOperation>* operation);

  InstallerStatus Validate() override { return InstallerStatus(); }
  // Weight and required bytes 0, then the release.
  InstallerStatus CalculateDiskSpaceAndInstallDuration() override;
  InstallerStatus ConflictCheck() override { return Release(); }
  InstallerStatus Preflight() override { return Release(); }
  InstallerStatus Execute() override { return Release(); }
  InstallerStatus Postflight() override { return Release(); }

 private:
  // Releases the current target (InstallerState::CloseRepackTarget) and returns its status.
  InstallerStatus Release();

  OperationContext& context_;
};

}  // namespace Kestrune::Installer
