/*
 * Fills a container archive in place: an output's bytes go straight to the position that the
 * archive's own tables give the entry of that name. Open looks up the entry's range, Write accepts
 * only the next piece inside it, and Close compares the bytes written with the range's size. The
 * archive and its file handle are opened on first need under a lock and then shared by every
 * output, so one output must be closed before the next is opened. ReleaseTarget ends the object's
 * life; the destructor covers targets dropped without it.
 */
#include "Installer/Source/Engine/Repack/Target/StreamingVDATarget.h"

#include <new>

#include "Installer/Source/Foundation/Conditions/Conditions.h"
#include "Installer/Source/Engine/FileList/Operations/FileOperation.h"
#include "Installer/Source/Foundation/Paths/Paths.h"
#include "Installer/Source/Foundation/Files/VDAFile.h"
#include "Installer/Source/Foundation/Symbols/FormatLocalized.h"
#include "Source/Packages/streaming/StreamingLayer/StreamingFileLayer.h"
#include "Source/Packages/streaming/Manifest/ManifestInfo.h"
#include "Source/Packages/storage/StreamingStorage.h"
#include "Source/System/File/CanonicalPath.h"
#include "Source/System/File/File.h"
#include "Source/System/Debug/ErrorRecord.h"

namespace Kestrune::Installer {

namespace {

constexpr std::uint8_t CompressionPairs[] = {2, 0};
// The flag the compressor's callers always add.
constexpr std::uint32_t CompressorFlag = 0x4;

InstallerStatus FileFailure(std::string message) {
  return ErrorStatusWithDetail(std::move(message), StatusDetail(StatusCodeFileNotOpened, ""));
}

// The container's entry of `name`, opened raw (its stored bytes are not read); null when there is none.
HTFILE* OpenEntry(HTARCHIVE archive, const char* name) {
  HTFILE* entry = nullptr;
  // Only a result of 1 counts as open. For other results, whatever handle the call left is closed
  // here, so callers test for null alone and have nothing to free.
  if (TFileOpenFileEx(archive, name, nullptr, TFILE_FILE_RAW, &entry) != 1) {
    Kestrune::Debug::IgnoreFailure(TFileCloseFile(entry), "a file that did not open holds nothing");
    return nullptr;
  }
  return entry;
}

}  // namespace

// The compressed size is converted to the stored size because the archive may keep chunk digests
// with the data, and these belong to the bytes an output must supply.
StoredEntryRange StoredRangeOf(HTARCHIVE archive, HTFILE* entry) {
  return {entry->GetArchiveOffset(), TFileGetArchiveStoredSize(archive, TFileGetFileCompressedSize(entry))};
}

// When the entry is missing, `range` is left untouched, so callers must check the result before
// using it.
bool FindStoredEntryRange(HTARCHIVE archive, const char* name, StoredEntryRange* range) {
  HTFILE* entry = OpenEntry(archive, name);
  if (entry == nullptr) return false;
  *range = StoredRangeOf(archive, entry);
  Kestrune::Debug::IgnoreFailure(TFileCloseFile(entry), "the file was only read");
  return true;
}

StreamingVDATarget* StreamingVDATarget::Create(OperationContext& context, std::string archivePath,
                                               const ConflictResolution& conflict, const UninstallInfo& uninstall,
                                               const Conditions& conditions) {
  // The object has to live on the heap, since ReleaseTarget deletes it.
  return new (std::nothrow) StreamingVDATarget(context, std::move(archivePath), conflict, uninstall, conditions);
}

StreamingVDATarget::StreamingVDATarget(OperationContext& context, std::string archivePath,
                                       const ConflictResolution& conflict, const UninstallInfo& uninstall,
                                       const Conditions& conditions)
    : RepackTarget(context, conflict, uninstall), archivePath_(std::move(archivePath)), conditions_(conditions) {}

// After ReleaseTarget the archive is already null and the registration gone, so only switching off
// streamed writes still has an effect. Without a release, the archive is closed here, and its
// status is dropped because a destructor cannot return one.
StreamingVDATarget::~StreamingVDATarget() {
  InstallerStatus ignored;
  if (archive_ != nullptr) CloseArchive(false, ignored);
  UnregisterFromStreaming();
  Streaming::SetStreamedWritesEnabled(false);
}

InstallerStatus StreamingVDATarget::ConflictCheckTarget() {
  // The early return needs both conditions: no upgrade and something present at the path. A
  // missing container is registered in either mode, and an upgrade registers it even when it
  // exists.
  if (!conditions_.Test("UpgradeInstall") && File::GetTypeOfPath(archivePath_.c_str()) != File::FileTypeMissing) {
    return InstallerStatus();
  }
  return RegisterFile(archivePath_);
}

// Any failure to look up the entry returns the flags as given. Otherwise just the compression bit
// is set or cleared to match the entry, and the other bits pass through.
std::uint32_t StreamingVDATarget::AdjustFileFlags(std::string_view outputName, std::uint32_t flags) {
  HTARCHIVE archive = nullptr;
  if (GetVDAArchive(&archive).IsError()) return flags;
  HTFILE* entry = OpenEntry(archive, std::string(outputName).c_str());
  if (entry == nullptr) return flags;
  flags = TFileIsCompressed(entry) ? flags | TFILE_ENTRY_COMPRESSED : flags & ~TFILE_ENTRY_COMPRESSED;
  Kestrune::Debug::IgnoreFailure(TFileCloseFile(entry), "the file was only read");
  return flags;
}

// The lock keeps two jobs from both opening the archive. On failure `archive` is not written, so
// callers must look at the status first.
InstallerStatus StreamingVDATarget::GetVDAArchive(HTARCHIVE* archive) {
  std::lock_guard<std::mutex> lock(archiveLock_);
  InstallerStatus status = OpenArchiveLocked();
  if (!status.IsError()) *archive = archive_;
  return status;
}

// The archive and its file handle are tested separately. If the archive opened but fetching its
// file handle failed, a later call retries just the second step rather than opening the archive
// twice.
InstallerStatus StreamingVDATarget::OpenArchiveLocked() {
  if (archive_ == nullptr) {
    // The conflict manager may direct a registered file to another path for this pass. The archive
    // is opened there, while messages show the target path.
    const std::string path = context_.GetConflictManager().GetPathInPass(context_.GetPass(), archivePath_);
    if (!TFileOpenArchive(path.c_str(), 0, ArchiveOpenFlags, &archive_)) {
      archive_ = nullptr;
      return FileFailure(FormatLocalized("{Error%dOpening%s} {ContactTechSupport} (StreamingVDATarget::GetVDAArchive)",
                                         TFileGetLastError(), ToShownPath(archivePath_)));
    }
    Kestrune::Debug::IgnoreFailure(TFileSetChecksumFlags(archive_, TFILE_CHECKSUM_BOTH),
                                   "the archive just opened is registered");
    Kestrune::Debug::IgnoreFailure(TFileSetCompressionList(archive_, 1, CompressionPairs),
                                   "the archive just opened is registered");
    // What the jobs write into the container lands in its partial file and counts as downloaded.
    Streaming::SetStreamedWritesEnabled(true);
  }
  if (archiveFile_ == nullptr && !TFileGetArchiveIOUnit(archive_, &archiveFile_)) {
    archiveFile_ = nullptr;
    return FileFailure(FormatLocalized("{Error%dOpening%s} {ContactTechSupport} (StreamingVDATarget::GetVDAArchive 2)",
                                       TFileGetLastError(), ToShownPath(archivePath_)));
  }
  return InstallerStatus();
}

// The size and flags from the caller are ignored: the limit for the writes comes from the
// archive's tables. The output counts as open only once its range is known, so a lookup that fails
// never lets writes start.
RepackTargetOpenResult StreamingVDATarget::Open(std::string_view outputName, std::string_view, std::uint64_t,
                                                std::string_view, std::uint32_t) {
  RepackTargetOpenResult result;
  HTARCHIVE archive = nullptr;
  result.status = GetVDAArchive(&archive);
  if (result.status.IsError()) return result;
  outputName_ = std::string(outputName);
  if (!FindStoredEntryRange(archive, outputName_.c_str(), &outputRange_)) {
    result.status =
        FileFailure(FormatLocalized("{Error%dOpening%s} {ContactTechSupport} (StreamingVDATarget::Open)",
                                    TFILE_ERROR_FILE_NOT_FOUND, ToShownPath(archivePath_ + " : " + outputName_)));
    return result;
  }
  outputOpen_ = true;
  outputWritten_ = 0;
  outputFailed_ = false;
  result.handle = archiveFile_;
  return result;
}

InstallerStatus StreamingVDATarget::WriteFailure(const char* why) const {
  const char* name = archiveFile_ != nullptr ? archiveFile_->GetName() : archivePath_.c_str();
  return ErrorStatusWithDetail(
      FormatLocalized("{ErrorWriting%s} {ContactTechSupport} (StreamingVDATarget::Write)", ToShownPath(name)),
      StatusDetail(StatusCodeFileNotOpened, why));
}

InstallerStatus StreamingVDATarget::Write(HTFILE* handle, const void* data, std::uint32_t size, std::int64_t offset) {
  // This test comes first because the range below has meaning only while an output is open.
  if (!outputOpen_ || handle == nullptr || handle != archiveFile_) return WriteFailure("no output is open");
  // Outputs arrive in order: each piece continues where the last one ended, so a piece written twice
  // at one offset (a writer that lost its place) is caught, not taken for the rest of the entry. A
  // writer without an offset (-1) leaves the placing to the target: the piece goes there.
  const std::uint64_t expected = outputRange_.offset + outputWritten_;
  if (offset < 0) offset = static_cast<std::int64_t>(expected);
  // The subtraction cannot wrap, because outputWritten_ grows only by pieces that passed this test
  // and so never exceeds the range's size. A failure is sticky: after one refused piece even a
  // correct one is refused, and Close reports the output as failed.
  if (outputFailed_ || static_cast<std::uint64_t>(offset) != expected || size > outputRange_.size - outputWritten_) {
    outputFailed_ = true;
    return WriteFailure("the bytes do not fit the entry's range in the archive");
  }
  if (!handle->Write(data, static_cast<std::uint64_t>(offset), size)) {
    outputFailed_ = true;
    return WriteFailure("the archive file refused the write");
  }
  // Counted only after the write succeeded, so the count covers an unbroken run of bytes from the
  // entry's start.
  outputWritten_ += size;
  return InstallerStatus();
}

InstallerStatus StreamingVDATarget::Close(HTFILE* handle) {
  // Closing twice, or with another handle, does nothing and reports success.
  if (!outputOpen_ || handle != archiveFile_) return InstallerStatus();
  outputOpen_ = false;
  // Too few bytes fail as surely as a refused write: 299 of 300 is an error, and the whole range
  // is marked missing, not just the last byte.
  if (!outputFailed_ && outputWritten_ == outputRange_.size) return InstallerStatus();
  // Whatever part of the entry was written cannot be trusted: the streaming layer fetches it again.
  if (archiveFile_->GetBackingFile() != nullptr) {
    Streaming::MarkRangeMissing(archiveFile_->GetBackingFile(), outputRange_.offset, outputRange_.size);
  }
  return ErrorStatusWithDetail(
      FormatLocalized("{ErrorWriting%s} {ContactTechSupport} (StreamingVDATarget::Close)",
                      ToShownPath(archivePath_ + " : " + outputName_)),
      StatusDetail(StatusCodeFileNotOpened, "the output did not fill its entry's range in the archive"));
}

InstallerStatus StreamingVDATarget::AbortWrite(HTFILE* handle) {
  // Close would accept an output whose bytes had all arrived before the abort, so it is marked
  // failed here to have its range fetched again. With nothing written, Close already fails any
  // entry that is not empty.
  if (outputOpen_ && outputWritten_ != 0) outputFailed_ = true;
  IgnoreStatus(Close(handle), "an aborted output is dropped on purpose");
  return InstallerStatus();
}

InstallerStatus StreamingVDATarget::OpenCompressor(std::uint64_t size, std::uint32_t flags, HTFILE** handle) {
  HTARCHIVE archive = nullptr;
  InstallerStatus status = GetVDAArchive(&archive);
  if (status.IsError()) return status;
  if (!TFileOpenVardoCompressor(archive, size, flags | CompressorFlag, handle)) {
    *handle = nullptr;
    return FileFailure(FormatLocalized("{Error%dOpening%s} {ContactTechSupport} (StreamingVDATarget::OpenCompressor)",
                                       TFileGetLastError(), ToShownPath(archivePath_)));
  }
  return status;
}

void StreamingVDATarget::RegisterWithStreaming(const std::string& archivePath,
                                               const Streaming::Manifests::FileItem& item) {
  // Only one registered path is remembered, so an earlier entry must be removed before it is
  // replaced or it would stay in the manifest.
  UnregisterFromStreaming();
  Streaming::Manifests::FileItem copy = item;
  copy.key = archivePath;
  copy.localPath = File::MakeAbsolutePathString(archivePath.c_str());
  registeredPath_ = archivePath;
  Streaming::ManifestInfo::Instance().SetFileItem(File::GetCanonicalPath(archivePath.c_str()), copy);
}

void StreamingVDATarget::UnregisterFromStreaming() {
  // The empty path means that nothing is registered, which makes repeated calls harmless. Release
  // and destructor both rely on this.
  if (registeredPath_.empty()) return;
  Streaming::ManifestInfo::Instance().RemoveFileItem(File::GetCanonicalPath(registeredPath_.c_str()));
  registeredPath_.clear();
}

void StreamingVDATarget::CloseArchive(bool writeTables, InstallerStatus& status) {
  const bool closed = writeTables ? TFileCloseArchive(archive_) : TFileCloseArchiveNoWrite(archive_);
  // The error code is read before the file handle is closed, since that call could replace it.
  const std::int32_t error = TFileGetLastError();
  // Cleared even when closing failed, so that the destructor does not close the same archive
  // again.
  archive_ = nullptr;
  Kestrune::Debug::IgnoreFailure(TFileCloseFile(archiveFile_),
                                 "the container archive was released first; its file was only read");
  archiveFile_ = nullptr;
  // An error already in `status`, such as one from the jobs, takes precedence over the closing
  // error.
  if (!closed && !status.IsError()) {
    status.MergeWorse(
        FileFailure(FormatLocalized("{Error%dClosing%s} {ContactTechSupport}", error, ToShownPath(archivePath_))));
  }
}

InstallerStatus StreamingVDATarget::ReleaseTarget() {
  InstallerStatus status;
  if (archive_ != nullptr) {
    InstallRun& run = context_.GetRun();
    // Queued jobs may still write through this target, so they must finish before the archive
    // closes. The cancel state is read after the wait, so a cancel that arrives meanwhile still
    // prevents the tables from being written.
    status = run.WaitForJobs(false);
    CloseArchive(!run.IsCancelRequested(), status);
  }
  UnregisterFromStreaming();
  // No member may be touched after this line; `status` is a local and outlives the object.
  delete this;
  return status;
}

}  // namespace Kestrune::Installer
