#include "Installer/Source/Engine/Repack/Target/VDATarget.h"

#include <array>
#include <new>

#include "Installer/Source/Foundation/CommandLine/CommandLine.h"
#include "Installer/Source/State/InstallerState/InstallerState.h"
#include "Installer/Source/Engine/FileList/Operations/FileOperation.h"
#include "Installer/Source/Engine/Progress/ProgressDisplay.h"
#include "Installer/Source/Foundation/Paths/Paths.h"
#include "Installer/Source/Foundation/Files/VDAFile.h"
#include "Installer/Source/Foundation/Symbols/FormatLocalized.h"
#include "Installer/Source/Foundation/Text/FormatString.h"
#include "Installer/Source/Engine/Repack/Target/RepackObjects.h"
#include "Source/Packages/vardo/TFileDiskFiles.h"
#include "Source/System/Debug/ErrorRecord.h"
#include "Source/System/File/File.h"
#include "Source/System/String/PathText.h"
#include "Source/System/String/String.h"

namespace Kestrune::Installer {

namespace {

// Outputs that are compressed data already are stored as they are. The last three are the game's own
// map, sprite and shader formats.
constexpr std::array<const char*, 15> StoredExtensions = {"vda", "wav", "smk", "bik",  "avi",  "gif",  "jpg", "mp3",
                                                          "ogg", "ogv", "png", "wav_", "kmap", "kspr", "kshd"};
constexpr std::uint8_t CompressionPairs[] = {2, 0};
// The flag the compressor's callers always add.
constexpr std::uint32_t CompressorFlag = 0x4;
// Block flags that describe how bytes are to be stored; an entry made for bytes in their stored form
// gets them from the file that describes those bytes, once they are written.
constexpr std::uint32_t StoredFormFlags = TFILE_ENTRY_COMPRESSED | TFILE_ENTRY_SINGLE_UNIT;

bool VerifiesWrites() { return !IsNonDestructiveRun() && !IsCommandLineFlagOn(CommandLineOption::NoVerify); }

// Code 108 with why the store failed: its error code and the newest record of the calling thread, so
// the log says what kept the archive from opening (locked by another process, not an archive ...).
StatusDetail StoreFailureDetail(std::int32_t code) {
  const Debug::ErrorRecord* record = Debug::GetErrorChain();
  const char* message = record != nullptr && record->message != nullptr ? record->message : "";
  return StatusDetail(StatusCodeFileNotOpened, FormatString("error %d: %s", code, message).c_str());
}

InstallerStatus StoreFailure(std::string message, std::int32_t code) {
  return ErrorStatusWithDetail(std::move(message), StoreFailureDetail(code));
}

InstallerStatus FileFailure(std::string message) {
  return ErrorStatusWithDetail(std::move(message), StatusDetail(StatusCodeFileNotOpened, ""));
}

// A later failure is reported only when none came before it, so the first cause stays in the status.
void MergeUnlessFailed(InstallerStatus& status, const InstallerStatus& other) {
  if (!status.IsError()) status.MergeWorse(other);
}

// The archive's file name for the status line, cut after its first ".vda" so no temporary suffix shows.
std::string StatusLineName(HTARCHIVE archive) {
  std::string name = File::GetFileName(ArchiveDisplayName(archive).c_str());
  if (name.size() > TFILE_MAX_PATH - 1) name.resize(TFILE_MAX_PATH - 1);
  for (std::size_t at = 0; at + 4 <= name.size(); ++at) {
    if (String::EqualsNoCaseN(name.c_str() + at, ".vda", 4)) return name.substr(0, at + 4);
  }
  return name;
}

}  // namespace

VDATarget* VDATarget::Create(OperationContext& context, std::string archivePath, std::int32_t archiveVersion,
                             const ConflictResolution& conflict, const UninstallInfo& uninstall, std::string_view) {
  return new (std::nothrow) VDATarget(context, std::move(archivePath), archiveVersion, conflict, uninstall);
}

VDATarget::VDATarget(OperationContext& context, std::string archivePath, std::int32_t archiveVersion,
                     const ConflictResolution& conflict, const UninstallInfo& uninstall)
    : RepackTarget(context, conflict, uninstall),
      archivePath_(std::move(archivePath)),
      archiveVersion_(archiveVersion) {}

VDATarget::~VDATarget() {
  // Only a target destroyed without its release gets here with the archive open.
  if (archive_ != nullptr)
    Kestrune::Debug::IgnoreFailure(TFileCloseArchiveNoWrite(archive_),
                                   "a target destroyed without its release keeps nothing");
}

InstallerStatus VDATarget::ConflictCheckTarget() { return RegisterFile(archivePath_); }

std::uint32_t VDATarget::AdjustFileFlags(std::string_view outputName, std::uint32_t flags) {
  // The store falls back to its default method when the compression list is empty, so a run that must
  // store entries as they are does not ask for compression at all.
  if (IsNonDestructiveRun()) return flags & ~TFILE_ENTRY_COMPRESSED;
  const std::string name(outputName);
  const char* extension = File::GetExtension(File::GetFileName(name.c_str()));
  for (const char* stored : StoredExtensions) {
    if (String::EqualsNoCase(extension, stored)) return flags;
  }
  return flags | TFILE_ENTRY_COMPRESSED;
}

std::string VDATarget::EntryText(std::string_view entryName) const {
  return ToBackslashes(archivePath_ + " : " + std::string(entryName));
}

InstallerStatus VDATarget::GetVDAArchive(HTARCHIVE* archive) {
  std::lock_guard<std::mutex> lock(archiveLock_);
  if (archive_ == nullptr) {
    InstallerStatus status = OpenArchive(&archive_);
    if (status.IsError()) return status;
  }
  *archive = archive_;
  return InstallerStatus();
}

InstallerStatus VDATarget::OpenArchive(HTARCHIVE* archive) {
  const std::string path = context_.GetConflictManager().GetPathInPass(context_.GetPass(), archivePath_);
  const std::string shown = ToShownPath(archivePath_);
  // The pass's placeholder is there; a missing file would make a new archive outside the install's undo.
  HTFILE* unit = nullptr;
  std::uint32_t openFlags = TFILE_DISK_WRITE | TFILE_DISK_LOCK;
  if (VerifiesWrites()) openFlags |= TFILE_DISK_UNBUFFERED | TFILE_DISK_VERIFIED;
  if (!File::IsFile(path.c_str()) || !TFileOpenDiskFile(path.c_str(), openFlags, nullptr, nullptr, &unit)) {
    return StoreFailure(FormatLocalized("{CouldntOpenFile%s} {ContactTechSupport} (VDATarget::Open/IOUnit)", shown),
                        Debug::GetLastErrorCode());
  }
  const auto size = static_cast<std::int64_t>(TFileGetFileSize(unit));
  if (size < 0) {
    const std::int32_t error = Debug::GetLastErrorCode();
    Kestrune::Debug::IgnoreFailure(TFileCloseFile(unit), "the failed size is what is reported");
    return FileFailure(
        FormatLocalized("{Error%dGettingSizeOf%s} {ContactTechSupport} (VDATarget::Open)", error, shown));
  }
  archiveFileSize_ = size;
  bool opened = false;
  if (size > 0) {
    opened = TFileOpenArchiveOnIOUnit(*unit, path.c_str(), ArchivePriority, TFILE_OPEN_WRITABLE, archive);
  } else {
    TFileArchiveCreateParams params;
    params.sectorSize = SectorSize;
    params.md5ChunkSize = archiveVersion_ == MD5ChunkArchiveVersion ? SectorSize : 0;
    opened = TFileCreateArchiveOnIOUnit(*unit, path.c_str(), ArchivePriority, 0, archive, &params);
  }
  const std::int32_t openError = TFileGetLastError();
  // The archive holds its own reference to the file; this one only had to last until then.
  const bool unitClosed = TFileCloseFile(unit);
  if (!opened) {
    *archive = nullptr;
    return StoreFailure(FormatLocalized("{CouldntOpenFile%s} {ContactTechSupport} (VDATarget::Open/TFile)", shown),
                        openError);
  }
  bool configured = unitClosed;
  if (IsNonDestructiveRun()) {
    configured = configured && TFileSetChecksumFlags(*archive, TFILE_CHECKSUM_CRC32) &&
                 TFileSetCompressionList(*archive, 0, nullptr);
  } else {
    configured = configured && TFileSetChecksumFlags(*archive, TFILE_CHECKSUM_BOTH) &&
                 TFileSetCompressionList(*archive, 1, CompressionPairs);
  }
  if (configured) return InstallerStatus();
  const std::int32_t error = TFileGetLastError();
  Kestrune::Debug::IgnoreFailure(TFileCloseArchiveNoWrite(*archive), "the failed set-up is what is reported");
  *archive = nullptr;
  return StoreFailure(FormatLocalized("{CouldntOpenFile%s} {ContactTechSupport} (VDATarget::Open/TFile)", shown),
                      error);
}

RepackTargetOpenResult VDATarget::Open(std::string_view outputName, std::string_view, std::uint64_t size,
                                       std::string_view attributes, std::uint32_t flags) {
  RepackTargetOpenResult result;
  result.status = ValidateOutputName(outputName);
  if (result.status.IsError()) return result;
  if (size > LargestEntrySize) {
    result.status =
        FileFailure(FormatLocalized("{File%sIsOver4GB} {ContactTechSupport} (VDATarget::Open)", EntryText(outputName)));
    return result;
  }
  HTARCHIVE archive = nullptr;
  // Without the archive nothing below can work, and its own failure says why.
  result.status = GetVDAArchive(&archive);
  if (result.status.IsError()) return result;
  const std::string name(outputName);
  if ((flags & StoredBytesOpenFlag) != 0) {
    flags =
        (flags & ~(StoredBytesOpenFlag | StoredFormFlags)) | TFILE_CREATE_FILE_REPLACE | TFILE_CREATE_FILE_NO_CHECKSUM;
  } else {
    flags = AdjustFileFlags(outputName, flags | TFILE_CREATE_FILE_REPLACE);
  }
  // Without its marker the entry of a lower archive would show through where this one was deleted.
  bool marked = true;
  ForEachAttributePair(attributes, [&](std::string_view pairName, std::string_view) {
    if (String::EqualsNoCase(std::string(pairName).c_str(), "delete_marker"))
      marked = TFileCreateDeleteMarker(archive, name.c_str()) && marked;
  });
  if (!marked) {
    const std::int32_t error = TFileGetLastError();
    result.status = StoreFailure(
        FormatLocalized("{Error%dOpening%s} {ContactTechSupport} (VDATarget::Write/TFileCreateDeleteMarker)", error,
                        EntryText(name)),
        error);
    return result;
  }
  if (name.empty()) {
    result.status =
        FileFailure(FormatLocalized("{CouldntOpenFile%s} {ContactTechSupport} (VDATarget::Open/path)", "<unknown>"));
    return result;
  }
  if (!TFileCreateFile(archive, name.c_str(), size, flags, &result.handle)) {
    const std::int32_t error = TFileGetLastError();
    result.handle = nullptr;
    result.status =
        StoreFailure(FormatLocalized("{Error%dOpening%s} {ContactTechSupport} (VDATarget::Write/TFileCreateFile)",
                                     error, EntryText(name)),
                     error);
  }
  return result;
}

InstallerStatus VDATarget::Write(HTFILE* handle, const void* data, std::uint32_t size, std::int64_t) {
  if (TFileWriteFile(handle, data, size)) return InstallerStatus();
  InstallerStatus failure =
      FileFailure(FormatLocalized("{ErrorWriting%s} {ContactTechSupport} (VDATarget::Write/TFileWriteFile)",
                                  EntryText(handle != nullptr ? handle->GetName() : "")));
  failedWrites_.emplace(handle, failure);
  return failure;
}

InstallerStatus VDATarget::Close(HTFILE* handle) {
  if (handle == nullptr) return InstallerStatus();
  if (const auto failed = failedWrites_.find(handle); failed != failedWrites_.end()) {
    InstallerStatus failure = failed->second;
    IgnoreStatus(AbortWrite(handle), "the write failure is what is reported");
    return failure;
  }
  const std::string name = handle->GetName();
  if (TFileCloseFile(handle)) return InstallerStatus();
  const std::int32_t error = TFileGetLastError();
  return StoreFailure(
      FormatLocalized("{Error%dClosing%s} {ContactTechSupport} (VDATarget::Close)", error, EntryText(name)), error);
}

InstallerStatus VDATarget::AbortWrite(HTFILE* handle) {
  const std::string name = handle != nullptr ? handle->GetName() : "";
  failedWrites_.erase(handle);
  // An entry whose bytes did not all arrive fails to close and is gone already; either way the delete
  // makes sure nothing of that name stays, so both results are beside the point.
  Kestrune::Debug::IgnoreFailure(TFileCloseFile(handle), "the delete below makes sure nothing of that name stays");
  if (archive_ != nullptr && !name.empty()) TFileDeleteFile(archive_, name.c_str(), 0);
  return InstallerStatus();
}

InstallerStatus VDATarget::OpenCompressor(std::uint64_t size, std::uint32_t flags, HTFILE** handle) {
  HTARCHIVE archive = nullptr;
  InstallerStatus status = GetVDAArchive(&archive);
  if (status.IsError()) return status;
  if (size > LargestEntrySize || !TFileOpenVardoCompressor(archive, size, flags | CompressorFlag, handle)) {
    const std::int32_t error = TFileGetLastError();
    *handle = nullptr;
    return StoreFailure(FormatLocalized("{Error%dOpening%s} {ContactTechSupport} (VDATarget::OpenCompressor)", error,
                                        ToShownPath(archivePath_)),
                        error);
  }
  return status;
}

InstallerStatus VDATarget::DoVDACopy(VDAFile& source, std::string_view outputName) {
  InstallerStatus status = ValidateOutputName(outputName);
  if (status.IsError()) return status;
  const std::string name(outputName);
  if (source.GetHandle() == nullptr) {
    return FileFailure(
        FormatLocalized("{CouldntOpenFile%s} {ContactTechSupport} (VDATarget::DoVDACopy)", EntryText(name)));
  }
  HTARCHIVE archive = nullptr;
  status = GetVDAArchive(&archive);
  if (status.IsError()) return status;
  if (TFileCopyFile(source.GetHandle(), archive, name.c_str(), TFILE_ENTRY_COMPRESSED, 0)) return status;
  const std::int32_t error = TFileGetLastError();
  if (error == TFILE_ERROR_COPY_READ_FAILED) {
    const std::string archiveName = ArchiveDisplayName(archive);
    return FileFailure(
        FormatLocalized("{MediaError%dReading%sin%sonDisk%s} {ContactTechSupport} (VDATarget::DoVDACopy)", error,
                        ToShownPath(source.GetName()), ToShownPath(archiveName), GetVolumeOfPath(archiveName)));
  }
  if (error == TFILE_ERROR_COPY_WRITE_FAILED) {
    return FileFailure(
        FormatLocalized("{ErrorWriting%s} {ContactTechSupport} (VDATarget::DoVDACopy)", EntryText(name)));
  }
  return FileFailure(
      FormatLocalized("{Error%dWriting%s} {ContactTechSupport} (VDATarget::DoVDACopy)", error, EntryText(name)));
}

InstallerStatus VDATarget::ReportConsumedDiskSpace(HTFILE* archiveFile) {
  const auto size = static_cast<std::int64_t>(TFileGetFileSize(archiveFile));
  if (size < 0) {
    return FileFailure(
        FormatLocalized("{Error%dGettingSizeOf%s} {ContactTechSupport} (VDATarget::ReportConsumedDiskSpace)",
                        Debug::GetLastErrorCode(), ToShownPath(archivePath_)));
  }
  // A file that shrank adds nothing (the difference must not wrap around).
  if (size > archiveFileSize_)
    context_.GetRepackObjects().state.Counters().AddBytes(static_cast<std::uint64_t>(size - archiveFileSize_));
  archiveFileSize_ = size;
  return InstallerStatus();
}

InstallerStatus VDATarget::CloseArchive(bool writeTables) {
  const bool closed = writeTables ? TFileCloseArchive(archive_) : TFileCloseArchiveNoWrite(archive_);
  const std::int32_t error = TFileGetLastError();
  archive_ = nullptr;
  if (closed) return InstallerStatus();
  return StoreFailure(FormatLocalized("{Error%dClosing%s} {ContactTechSupport}", error, ToShownPath(archivePath_)),
                      error);
}

InstallerStatus VDATarget::ReleaseTarget() {
  InstallerStatus status;
  if (archive_ != nullptr) {
    InstallRun& run = context_.GetRun();
    status = run.WaitForJobs(false);
    PostProgressStatusText(StatusLineName(archive_), "{Installing%s}", false);
    HTFILE* archiveFile = nullptr;
    if (run.IsCancelRequested() || status.IsError()) {
      // A failed or cancelled run leaves the archive as it was: its tables are not rewritten.
      MergeUnlessFailed(status, CloseArchive(false));
    } else if (!TFileGetArchiveIOUnit(archive_, &archiveFile)) {
      status = FileFailure(
          FormatLocalized("Unable to retrieve the IOUnit for \"%s\". {ContactTechSupport} (VDATarget::ReleaseTarget)",
                          ToShownPath(archivePath_)));
      IgnoreStatus(CloseArchive(false), "the failure to get the file is what is reported");
    } else {
      if (!TFileFlushArchive(archive_)) {
        status = FileFailure(FormatLocalized("{ErrorVerifying%sonDisk%s} {ContactTechSupport}",
                                             ToShownPath(archivePath_), GetVolumeOfPath(archivePath_)));
      }
      // Tables written over data that did not reach the disk would describe bytes that are not there.
      MergeUnlessFailed(status, CloseArchive(!status.IsError()));
      if (!status.IsError() && !run.IsCancelRequested()) status.MergeWorse(ReportConsumedDiskSpace(archiveFile));
      if (!TFileCloseFile(archiveFile)) {
        const std::int32_t error = TFileGetLastError();
        MergeUnlessFailed(status, StoreFailure(FormatLocalized("{Error%dClosing%s} {ContactTechSupport}", error,
                                                               ToShownPath(archivePath_)),
                                               error));
      }
    }
  }
  delete this;
  return status;
}

}  // namespace Kestrune::Installer
