/*
 * Wraps a disk file handle of the archive library in an object whose operations answer with an
 * InstallerStatus: a localized message and, for many failures, a numeric code for the caller. An
 * object holds at most one file; opening another while one is held is refused, and most other
 * operations fail when none is open. LineWriter adds a text buffer on top, which reaches the file
 * when it is full, flushed or closed. LoadDiskFile combines opening, sizing and reading to bring a
 * whole file into memory.
 */
#include "Installer/Source/Foundation/Files/InstallerFile.h"

#include <limits>

#include "Installer/Source/Foundation/Files/internal/FileMessages.h"
#include "Installer/Source/Foundation/Paths/Paths.h"
#include "Installer/Source/Foundation/Text/FormatString.h"
#include "Installer/Source/Foundation/Files/WholeFileRead.h"
#include "Source/Packages/vardo/TFileDiskFiles.h"
#include "Source/System/Debug/ErrorRecord.h"
#include "Source/System/File/File.h"

namespace Kestrune::Installer {

namespace {

// Sizes are passed around in 32 bits, so 4294967295 bytes is the most this code can express.
constexpr std::uint64_t LargestSize = std::numeric_limits<std::uint32_t>::max();
// 104 stands for a file not written as well as for a folder not made.
constexpr std::int32_t StatusCodeWriteFailed = StatusCodeFolderNotCreated;
// Requests this platform cannot serve (resource forks).
constexpr std::int32_t StatusCodeUnsupported = 110;

// Loose disk files only, the name on disk first.
constexpr std::uint32_t DiskFileOpenFlags = TFILE_FIND_NO_ARCHIVES | TFILE_FIND_DISK_FIRST;

InstallerStatus FailureWithCode(std::int32_t code, std::string message) {
  return ErrorStatusWithDetail(std::move(message), StatusDetail(code, ""));
}

// The method is put behind the localized text, not into its format: a translation that reorders its
// own arguments must not reach it.
std::string WithMethod(std::string text, const char* method) { return text + " (" + method + ")"; }

// "{CouldntOpenFile} {ContactTechSupport} (method)" for an operation on a closed object.
InstallerStatus WriteFailure(const HTFILE* handle, const LocalizationTable* messages) {
  // Names the file by its handle, because WriteHandle knows no path. A null handle gives an empty
  // name.
  return FailureWithCode(StatusCodeWriteFailed,
                         FileMessage(messages, "{ErrorWriting%s} {ContactTechSupport} (InstallerFile::Overwrite)",
                                     ToShownPath(handle != nullptr ? handle->GetName() : "")));
}

// The code is chosen by the caller, since not all operations report a closed object with the same
// one.
InstallerStatus NotOpen(const LocalizationTable* messages, const char* method, std::int32_t code) {
  return FailureWithCode(code, WithMethod(FileMessage(messages, "{CouldntOpenFile} {ContactTechSupport}"), method));
}

InstallerStatus AlreadyOpen(const LocalizationTable* messages, std::string_view path, const std::string& held,
                            const char* method) {
  return ErrorStatus(WithMethod(
      FileMessage(messages, "{File%sAlreadyOpenedAs%s} {ContactTechSupport}", ToShownPath(path), ToShownPath(held)),
      method));
}

}  // namespace

// Inside this destructor the call reaches InstallerFile::Close even for a derived object, so a
// derived class with work of its own at closing needs its own destructor.
InstallerFile::~InstallerFile() { IgnoreStatus(Close(), "a file not closed by its user was abandoned"); }

InstallerStatus InstallerFile::OpenDiskHandle(HTFILE** handle, std::string_view path, bool append,
                                              const LocalizationTable* messages) {
  const std::string backslashed = ToBackslashes(path);
  const std::uint32_t appendFlag = append ? TFILE_FILE_APPEND : 0u;
  // Tries for write access first and falls back to reading only, so that read-only files can be
  // opened too. Success therefore does not promise that a later write will work. The fallback also
  // drops the append flag.
  if (TFileOpenFile(nullptr, backslashed.c_str(), DiskFileOpenFlags | TFILE_FILE_WRITE | appendFlag, handle) != 0 ||
      TFileOpenFile(nullptr, backslashed.c_str(), DiskFileOpenFlags, handle) != 0)
    return InstallerStatus();
  return FailureWithCode(
      StatusCodeFileNotOpened,
      FileMessage(messages, "{CouldntOpenFile%s} {ContactTechSupport} (InstallerFile::Open)", ToShownPath(path)));
}

InstallerStatus InstallerFile::OpenPath(std::string_view path, bool append) {
  if (IsOpen()) return AlreadyOpen(messages_, path, path_, "InstallerFile::Open");
  InstallerStatus status = OpenDiskHandle(&handle_, path, append, messages_);
  // Set even when opening failed, so the path can name a file that is not open. The refusal above
  // returns earlier and keeps the path of the held file.
  path_ = ToBackslashes(path);
  return status;
}

InstallerStatus InstallerFile::Open(std::string_view path) { return OpenPath(path, false); }

// Never opens anything. An object that already holds a file reports that first.
InstallerStatus InstallerFile::OpenRF(std::string_view path) {
  if (IsOpen()) return AlreadyOpen(messages_, path, path_, "InstallerFile::OpenRF");
  return FailureWithCode(StatusCodeUnsupported,
                         FileMessage(messages_,
                                     "Resource forks are not supported on this platform. {ContactTechSupport} "
                                     "(InstallerFile::OpenRF)"));
}

InstallerStatus InstallerFile::Create(std::string_view path) {
  // Creating over a held file would lose its handle.
  if (IsOpen()) return AlreadyOpen(messages_, path, path_, "InstallerFile::Create");
  const std::string backslashed = ToBackslashes(path);
  // The handle goes into a local first, so the members change only once the file has been made.
  HTFILE* handle = nullptr;
  if (!TFileCreateDiskFile(backslashed.c_str(), TFILE_CREATE_REPLACE, 0, 0, &handle) || handle == nullptr) {
    return FailureWithCode(StatusCodeFileNotOpened,
                           FileMessage(messages_, "{CouldntCreateFile%s} {ContactTechSupport} (InstallerFile::Create)",
                                       ToShownPath(path)));
  }
  handle_ = handle;
  path_ = backslashed;
  return InstallerStatus();
}

InstallerStatus InstallerFile::OpenForAppend(std::string_view path) {
  InstallerStatus status = OpenPath(path, true);
  // A warning still counts as opened. After an error the position is left alone, as handle_ may be
  // the file that was already held.
  if (status.GetLevel() <= StatusWarning) TFileSetFilePointer(handle_, 0, nullptr, 2);
  return status;
}

// Succeeds without doing anything to a file when none is open, so it can be called again.
InstallerStatus InstallerFile::Close() {
  InstallerStatus status;
  if (IsOpen()) {
    // The failure message is built here, while path_ still names the file and the last error is
    // still that of the close.
    if (!TFileCloseFile(handle_)) status = ClosingFailure("InstallerFile::Close");
    // Dropped even when closing failed, so the same handle is not closed twice.
    handle_ = nullptr;
  }
  path_.clear();
  return status;
}

// Unlike Close, this keeps path_, so the object can still name the file afterwards.
InstallerStatus InstallerFile::CommitAndClose() {
  if (!IsOpen()) return InstallerStatus();
  const bool closed = TFileCommitAndCloseFile(handle_);
  handle_ = nullptr;
  return closed ? InstallerStatus() : ClosingFailure("InstallerFile::CommitAndClose");
}

// Reads the last error code, so it must be called directly after the failed close.
InstallerStatus InstallerFile::ClosingFailure(const char* method) const {
  return ErrorStatus(FileMessage(messages_, "{Error%dClosing%s} {ContactTechSupport} (%s)", Debug::GetLastErrorCode(),
                                 ToShownPath(path_), method));
}

InstallerStatus InstallerFile::Resize(std::uint32_t size) {
  if (!IsOpen()) return NotOpen(messages_, "InstallerFile::Resize", StatusCodeFileNotOpened);
  const char* format = "{Error%dCreating%sWith%dBytes} {ContactTechSupport} (InstallerFile::Resize)";
  if (!TFileSetFileSize(handle_, size, 0)) {
    // Read before the free space is asked for, as that call could replace the last error.
    const std::int32_t error = Debug::GetLastErrorCode();
    const std::uint64_t free = File::GetFreeSpace(path_.c_str());
    // The number of bytes still needed: asking for 1000 with 400 free gives 600. The comparison
    // keeps the unsigned subtraction from wrapping round when there is room enough; the count is
    // then 0. The caller gets it as text in the status detail.
    const long long missing = free < size ? static_cast<long long>(size - free) : 0;
    return ErrorStatusWithDetail(FileMessage(messages_, format, error, ToShownPath(path_), size),
                                 StatusDetail(StatusCodeDiskFull, FormatString("%lld", missing).c_str()));
  }
  // The size asked for fits in 32 bits, so a larger one read back cannot be the size that was set.
  if (TFileGetFileSize(handle_) > LargestSize) {
    return FailureWithCode(StatusCodeFileNotOpened,
                           FileMessage(messages_, format, Debug::GetLastErrorCode(), ToShownPath(path_), size));
  }
  return InstallerStatus();
}

// Three outcomes: a size that fits is returned with success; a larger one is cut to 4294967295 and
// returned with a warning; a failure gives an error and leaves *size untouched. Callers that need
// the true size must therefore treat the warning as a failure.
InstallerStatus InstallerFile::GetFileSize(std::uint32_t* size) {
  if (!IsOpen()) return NotOpen(messages_, "InstallerFile::GetFileSize", StatusCodeFileNotOpened);
  // Made signed so that the library's failure value shows up as a negative number.
  const auto reported = static_cast<std::int64_t>(TFileGetFileSize(handle_));
  if (reported < 0) {
    return FailureWithCode(
        StatusCodeFileNotOpened,
        FileMessage(messages_, "{Error%dGettingSizeOf%s} {ContactTechSupport} (InstallerFile::GetFileSize)",
                    Debug::GetLastErrorCode(), ToShownPath(path_)));
  }
  if (static_cast<std::uint64_t>(reported) <= LargestSize) {
    *size = static_cast<std::uint32_t>(reported);
    return InstallerStatus();
  }
  *size = static_cast<std::uint32_t>(LargestSize);
  return WarningStatus(FileMessage(messages_, "{File%sIsOver4GB} {ContactTechSupport} (InstallerFile::GetFileSize)",
                                   ToShownPath(path_)));
}

InstallerStatus InstallerFile::Read(std::uint32_t count, void* buffer) {
  if (!IsOpen()) return NotOpen(messages_, "InstallerFile::Read", StatusCodeFileNotOpened);
  if (ReadExactly(handle_, buffer, count)) return InstallerStatus();
  // The detail carries the path next to the media error code, where FailureWithCode leaves that
  // text empty.
  return ErrorStatusWithDetail(
      FileMessage(messages_, "{MediaError%dReading%sonDisk%s} {ContactTechSupport} (InstallerFile::Read)",
                  Debug::GetLastErrorCode(), ToShownPath(path_), GetVolumeOfPath(path_)),
      StatusDetail(StatusCodeMediaReadError, path_.c_str()));
}

// Writes through the handle without naming an offset; OverwriteAt is the one that takes the place
// to write to.
InstallerStatus InstallerFile::Overwrite(std::uint32_t count, const void* data) {
  if (!IsOpen()) return NotOpen(messages_, "InstallerFile::Overwrite", StatusCodeFileNotOpened);
  return WriteHandle(handle_, count, data, messages_);
}

InstallerStatus InstallerFile::OverwriteAt(std::uint64_t offset, std::uint32_t count, const void* data) {
  if (!IsOpen()) return NotOpen(messages_, "InstallerFile::Overwrite", StatusCodeFileNotOpened);
  return handle_ != nullptr && handle_->Write(data, offset, count) ? InstallerStatus()
                                                                   : WriteFailure(handle_, messages_);
}

// Takes the handle and the messages as arguments and uses no member, so it serves code that holds
// only a handle.
InstallerStatus InstallerFile::WriteHandle(HTFILE* handle, std::uint32_t count, const void* data,
                                           const LocalizationTable* messages) {
  return TFileWriteFile(handle, data, count) ? InstallerStatus() : WriteFailure(handle, messages);
}

// Both values are ignored; all that is checked is that a file is open. SetFinderFlags works the
// same way but reports a closed object with another code.
InstallerStatus InstallerFile::SetTypeAndCreator(std::uint32_t, std::uint32_t) {
  return IsOpen() ? InstallerStatus() : NotOpen(messages_, "InstallerFile::SetTypeAndCreator", StatusCodeWriteFailed);
}

InstallerStatus InstallerFile::SetFinderFlags(std::uint32_t) {
  return IsOpen() ? InstallerStatus() : NotOpen(messages_, "InstallerFile::SetFinderFlags", StatusCodeFileNotOpened);
}

// Room for a full buffer is reserved once, so that small writes rarely need to allocate.
LineWriter::LineWriter() { pending_.reserve(FlushThreshold); }

LineWriter::LineWriter(const LocalizationTable* messages) : InstallerFile(messages) {
  pending_.reserve(FlushThreshold);
}

// Needed besides the base destructor: by the time that one runs, pending_ is gone and the text
// still waiting could not be written.
LineWriter::~LineWriter() { IgnoreStatus(Close(), "a writer not closed by its user was abandoned"); }

// Success may only mean that the text is waiting in memory. A write error can surface in a later
// Write, in Flush or in Close, so the status of the last call matters too.
InstallerStatus LineWriter::Write(std::string_view text) {
  pending_.insert(pending_.end(), text.begin(), text.end());
  return pending_.size() < FlushThreshold ? InstallerStatus() : Flush();
}

InstallerStatus LineWriter::WriteLine(std::string_view text) {
  // Added directly rather than through Write, so the threshold is checked once, with the line end
  // in place, and a line is not parted from its "\r\n".
  pending_.insert(pending_.end(), text.begin(), text.end());
  return Write("\r\n");
}

InstallerStatus LineWriter::Flush() {
  // Without an open file the text is kept and success is reported, so text written before opening
  // goes out with a later flush.
  if (!IsOpen() || pending_.empty()) return InstallerStatus();
  // The count is passed in 32 bits; without this check 4294967296 bytes would be cast to 0.
  if (pending_.size() > LargestSize) {
    return FailureWithCode(
        StatusCodeWriteFailed,
        FileMessage(Messages(), "{ErrorWriting%s} {ContactTechSupport} (LineWriter::Flush)", ToShownPath(GetPath())));
  }
  InstallerStatus status = Overwrite(static_cast<std::uint32_t>(pending_.size()), pending_.data());
  // After an error the text stays, so the next flush offers all of it again.
  if (!status.IsError()) pending_.clear();
  return status;
}

// Flushes first, as that needs the open handle. The buffer is then emptied even if the flush
// failed, so that old text cannot end up in the next file opened. The worse of the two statuses is
// returned.
InstallerStatus LineWriter::Close() {
  InstallerStatus status = Flush();
  pending_.clear();
  status.MergeWorse(InstallerFile::Close());
  return status;
}

InstallerStatus LoadDiskFile(std::string_view path, Kestrune::String::DynamicBuffer& buffer,
                             const LocalizationTable* messages) {
  // Closed by its destructor on each way out; a failure to close is not reported to the caller.
  InstallerFile file(messages);
  InstallerStatus status = file.Open(path);
  std::uint32_t size = 0;
  if (status.GetLevel() <= StatusWarning) {
    InstallerStatus sized = file.GetFileSize(&size);
    // Its only warning is a size beyond what a buffer here can hold.
    if (sized.GetLevel() == StatusWarning) {
      // Raised to an error here: reading on with the cut size would give the caller part of the
      // file as if it were the whole.
      sized = FailureWithCode(
          StatusCodeFileNotOpened,
          FileMessage(messages, "{File%sIsOver4GB} {ContactTechSupport} (LoadDiskFile)", ToShownPath(file.GetPath())));
    }
    status.MergeWorse(sized);
  }
  if (status.GetLevel() > StatusWarning) {
    // On failure the buffer is given no capacity, and nothing is read into it.
    buffer.SetCapacity(0);
    return status;
  }
  // A warning from opening is kept and merged with the result of the read. The reader refers to
  // the local `file`, so it can only be used during this call.
  status.MergeWorse(ReadIntoBuffer(size, buffer, file.GetPath(),
                                   [&file](std::uint32_t count, void* data) { return file.Read(count, data); }));
  return status;
}

}  // namespace Kestrune::Installer
