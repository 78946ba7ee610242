/*
 * Opens files through the archive store for reading, from a given archive or, without one, from
 * the disk first, and turns the store's error codes into worded statuses. The opening methods of
 * an object all end in OpenFromArchive, whose failures ArchiveFileOpenError words. An object owns
 * one handle and remembers the archive it was opened from, which serves to name that archive in
 * messages; Close resets both. LoadVDAFile runs the whole sequence of open, size and read on a
 * local object, which closes itself on every return.
 */
#include "Installer/Source/Foundation/Files/VDAFile.h"

#include <limits>

#include "Installer/Source/Foundation/Files/internal/FileMessages.h"
#include "Installer/Source/Foundation/Paths/Paths.h"
#include "Installer/Source/Foundation/Files/WholeFileRead.h"
#include "Source/Packages/vardo/TFileDiskFiles.h"
#include "Source/System/Debug/ErrorRecord.h"

namespace Kestrune::Installer {

namespace {

// Sizes are handed out in 32 bits, so 4294967295 bytes is the largest file accepted.
constexpr std::uint64_t LargestSize = std::numeric_limits<std::uint32_t>::max();

}  // namespace

VDAFile::~VDAFile() { IgnoreStatus(Close(), "closing a read file cannot fail"); }

bool VDAFile::GetMD5(std::uint8_t* md5) const { return TFileGetFileMD5(handle_, md5); }

std::string VDAFile::GetName() const { return GetOpenFileName(handle_); }

// Null means that no archive was recorded, which reads "<unknown>" here; ArchiveDisplayName would
// call a null archive "<any>".
std::string VDAFile::GetArchiveName() const { return archive_ != nullptr ? ArchiveDisplayName(archive_) : "<unknown>"; }

InstallerStatus VDAFile::OpenFromArchiveWithMD5(std::string_view name, const std::uint8_t* md5, HTARCHIVE archive) {
  // A handle still held would keep its file, and its archive, open for good.
  IgnoreStatus(Close(), "closing a read file cannot fail");
  // The archive is recorded only after a successful open, so after a failure the object names
  // none.
  InstallerStatus status = OpenFromArchive(name, md5, archive, 0, &handle_, messages_);
  if (status.GetLevel() > StatusWarning) return status;
  archive_ = archive;
  return InstallerStatus();
}

InstallerStatus VDAFile::OpenWithMD5(std::string_view name, const std::uint8_t* md5) {
  return OpenFromArchiveWithMD5(name, md5, nullptr);
}

// Passes no MD5, so the name alone selects the file.
InstallerStatus VDAFile::OpenByName(std::string_view name, HTARCHIVE archive) {
  return OpenFromArchiveWithMD5(name, nullptr, archive);
}

// Looks the file up without opening it: the handle is not set, only the archive is remembered for
// GetArchiveName. Each result other than TFILE_LOOKUP_NOT_FOUND counts as found.
InstallerStatus VDAFile::FindInArchive(std::string_view name, const std::uint8_t* md5, HTARCHIVE archive) {
  // A string_view need not end in a zero byte, which the store's C string parameter requires,
  // hence the copy.
  const std::string text(name);
  if (TFileFindFileEx(archive, text.c_str(), md5, 0, nullptr) == TFILE_LOOKUP_NOT_FOUND) {
    return ErrorStatusWithDetailFromText("", StatusDetail(StatusCodeFileNotOpened, ""));
  }
  archive_ = archive;
  return InstallerStatus();
}

InstallerStatus VDAFile::Read(std::uint32_t count, void* buffer) {
  if (ReadExactly(handle_, buffer, count)) return InstallerStatus();
  // Taken before the names are looked up, since those lookups call the store again and could
  // replace the last error.
  const std::int32_t error = Debug::GetLastErrorCode();
  const std::string archiveName = GetArchiveName();
  return ErrorStatus(FileMessage(messages_, "{MediaError%dReading%sin%sonDisk%s} {ContactTechSupport} (VDAFile::Read)",
                                 error, ToShownPath(GetName()), ToShownPath(archiveName),
                                 GetVolumeOfPath(archiveName)));
}

InstallerStatus VDAFile::GetSize(std::uint32_t* size) { return GetFileSize(size, handle_, messages_); }

// Can be called on a closed object, as the destructor and each new open do: with a null handle it
// only clears the archive.
InstallerStatus VDAFile::Close() {
  if (handle_ != nullptr) {
    Kestrune::Debug::IgnoreFailure(TFileCloseFile(handle_), "the file was only read");
    handle_ = nullptr;
  }
  archive_ = nullptr;
  return InstallerStatus();
}

// Needs no object: the handle goes to the caller, who then has to close it. A null archive adds
// TFILE_FIND_DISK_FIRST to the caller's flags.
InstallerStatus VDAFile::OpenFromArchive(std::string_view name, const std::uint8_t* md5, HTARCHIVE archive,
                                         std::uint32_t flags, HTFILE** handle, const LocalizationTable* messages) {
  if (archive == nullptr) flags |= TFILE_FIND_DISK_FIRST;
  const std::string text(name);
  if (TFileOpenFileEx(archive, text.c_str(), md5, flags, handle) != 0) return InstallerStatus();
  return ArchiveFileOpenError(TFileGetLastError(), text, ToShownPath(ArchiveDisplayName(archive)),
                              "VDAFile::OpenFromArchive", messages);
}

// The missing file gets its own text and StatusCodeNotInArchive; for any other error the number
// goes into the text and the code is StatusCodeFileNotOpened. The name is turned to backslashes
// here, so "a/b.txt" shows as "a\b.txt", but `archives` is used as given and must already be in
// display form. `where` is formatted in a separate call, so a translation of the first text cannot
// displace it.
InstallerStatus ArchiveFileOpenError(std::int32_t error, std::string_view name, std::string_view archives,
                                     const char* where, const LocalizationTable* messages) {
  const std::string shownName = ToBackslashes(name);
  const std::string shownArchives(archives);
  // That the file is missing is the cause an author can act on; a code says nothing more.
  const std::string message =
      error == TFILE_ERROR_FILE_NOT_FOUND
          ? FileMessage(messages, "{File%sNotInArchive%s}", shownName, shownArchives)
          : FileMessage(messages, "{Error%dOpening%sInArchive%s}", error, shownName, shownArchives);
  return ErrorStatusWithDetail(
      message + FileMessage(messages, " {ContactTechSupport} (%s)", where),
      StatusDetail(error == TFILE_ERROR_FILE_NOT_FOUND ? StatusCodeNotInArchive : StatusCodeFileNotOpened, ""));
}

InstallerStatus VDAFile::OpenFromArchiveDetached(std::string_view name, const std::uint8_t* md5, HTARCHIVE archive,
                                                 std::uint32_t flags, HTFILE** handle) {
  InstallerStatus status = OpenFromArchive(name, md5, archive, flags, handle);
  // Only after a successful open is there a file in *handle to release from its archive.
  if (status.GetLevel() <= StatusWarning) TFileReleaseOwnerArchive(*handle);
  return status;
}

InstallerStatus VDAFile::GetFileSize(std::uint32_t* size, HTFILE* handle, const LocalizationTable* messages) {
  // The signed type makes a failure show as a negative number, which has to be ruled out before
  // the unsigned comparison below; there it would pass for a huge size.
  const auto reported = static_cast<std::int64_t>(TFileGetFileSize(handle));
  if (reported < 0) {
    return ErrorStatus(FileMessage(messages, "{Error%dGettingSizeOf%s} (VDAFile::GetFileSize)", TFileGetLastError(),
                                   ToShownPath(GetOpenFileName(handle))));
  }
  // 4294967295 still passes, 4294967296 is an error. Either failure leaves *size unwritten.
  if (static_cast<std::uint64_t>(reported) > LargestSize) {
    return ErrorStatus(FileMessage(messages, "{File%sIsOver4GB} (VDAFile::GetCompressedFileSize)",
                                   ToShownPath(GetOpenFileName(handle))));
  }
  *size = static_cast<std::uint32_t>(reported);
  return InstallerStatus();
}

// Accepts null, so that messages can be worded for an object without a file.
std::string GetOpenFileName(HTFILE* handle) { return handle != nullptr ? handle->GetName() : ""; }

std::string ArchiveDisplayName(HTARCHIVE archive) {
  if (archive == nullptr) return "<any>";
  char name[TFILE_MAX_PATH];
  if (!TFileGetArchiveName(archive, name, sizeof name)) return "<unknown>";
  // One form for every path a person reads: a host path as the folder dialog shows it, below drive Z:.
  return ToShownPath(name);
}

InstallerStatus LoadVDAFile(std::string_view name, HTARCHIVE archive, Kestrune::String::DynamicBuffer& buffer,
                            const LocalizationTable* messages) {
  VDAFile file(messages);
  InstallerStatus status = file.OpenByName(name, archive);
  if (status.GetLevel() > StatusWarning) return status;
  std::uint32_t size = 0;
  // Merging keeps the worse of the two statuses, so a warning from an earlier step is not lost
  // when the next one succeeds.
  status.MergeWorse(file.GetSize(&size));
  if (status.GetLevel() > StatusWarning) {
    buffer.SetCapacity(0);
    return status;
  }
  // The read step is handed over as a function, so ReadIntoBuffer needs to know nothing of
  // archives and a failed read carries the wording of VDAFile::Read.
  status.MergeWorse(ReadIntoBuffer(size, buffer, std::string(name),
                                   [&file](std::uint32_t count, void* data) { return file.Read(count, data); }));
  return status;
}

// The null archive means the disk is searched first.
InstallerStatus LoadVDAFileDefault(std::string_view name, Kestrune::String::DynamicBuffer& buffer) {
  return LoadVDAFile(name, nullptr, buffer);
}

}  // namespace Kestrune::Installer
