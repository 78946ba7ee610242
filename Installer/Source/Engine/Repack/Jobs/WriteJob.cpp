/*
 * Writes the bytes a job receives as one output of the repack target. WriteJob::Execute hands its
 * two inputs to WriteJobBytes, which appends interleaved digests, checks the size, opens the
 * output, writes it whole or in pieces and finishes it. A TargetOutput carries the open handle and
 * the target's lock through these steps, so Open comes before Write and Finish ends both. Statuses
 * are merged on the way, and the merged one decides in Finish whether the output is closed or
 * taken away.
 */
#include "Installer/Source/Engine/Repack/Jobs/WriteJob.h"

#include <atomic>
#include <chrono>
#include <cstring>

#include "Installer/Source/Engine/Progress/ProgressDisplay.h"
#include "Installer/Source/Engine/Repack/Jobs/JobData.h"
#include "Installer/Source/Engine/Repack/MD5Lists/InterleavedMD5List.h"
#include "Installer/Source/Engine/Repack/Target/RepackTarget.h"
#include "Installer/Source/Engine/Repack/Target/VDATarget.h"
#include "Installer/Source/Foundation/Symbols/FormatLocalized.h"
#include "Installer/Source/Foundation/Text/FormatString.h"
#include "Source/Packages/vardo/TFile.h"
#include "Source/System/String/PathText.h"
#include "Source/System/Debug/ErrorRecord.h"

namespace Kestrune::Installer {

namespace {

// Appends the interleaved digests of the output at `offset`; false when memory runs out.
bool AppendInterleavedMD5s(ManagedBuffer& buffer, std::int64_t offset) {
  // Holding the shared pointer until the copy is done keeps the list alive while its record is
  // read.
  const std::shared_ptr<const InterleavedMD5List> list = GetInterleavedMD5List();
  if (list->IsEmpty()) return true;
  // Only the low 32 bits are the key: -1 looks up 0xFFFFFFFF, and offsets 4 GiB apart share a
  // record.
  const MD5ListRecord* record = list->Find(static_cast<std::uint32_t>(offset));
  if (record == nullptr || record->count == 0) return true;
  // Added up in 64 bits, so a sum beyond the buffer's 32-bit size is caught below instead of
  // wrapping.
  const std::uint64_t appended = std::uint64_t{record->count} * MD5DigestSize;
  const std::uint64_t size = buffer.Size() + appended;
  if (size > 0xFFFFFFFFu) return false;
  // The old end is noted before Resize changes Size(); Data() is asked for afterwards, as growing
  // may move the bytes.
  const std::uint32_t start = buffer.Size();
  if (!buffer.Resize(static_cast<std::uint32_t>(size))) return false;
  std::memcpy(buffer.Data() + start, record->digests, appended);
  return true;
}

}  // namespace

InstallerStatus AsDroppedOutput(const InstallerStatus& status) {
  if (status.IsError()) return status;
  return ErrorStatusWithDetail(status.GetMessage(), status.GetDetail());
}

void PostOutputStatusLine(std::string_view outputName, std::uint64_t size) {
  if (size <= SmallOutputBytes) {
    // Shared by all threads. Starting one interval below zero lets the first small output through
    // even at clock value 0, as 0 - (-50) is not below 50. After a line at 1000 ms, 1049 is
    // dropped and 1050 goes out.
    static std::atomic<std::int64_t> lastSmallLine{-SmallOutputLineMilliseconds};
    const std::int64_t now =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    std::int64_t last = lastSmallLine.load(std::memory_order_relaxed);
    // One of the threads that find the time passed posts; the others leave it to that one.
    if (now - last < SmallOutputLineMilliseconds ||
        !lastSmallLine.compare_exchange_strong(last, now, std::memory_order_relaxed))
      return;
  }
  const std::string name(outputName);
  // Unforced: a display that limits its redraws may skip some of many small files.
  PostProgressStatusText(File::GetFileName(name.c_str()), "{Installing%s}", false);
}

TargetOutput::~TargetOutput() {
  if (open_)
    IgnoreStatus(Finish(ErrorStatus("{InstallFailed}")),
                 "an output left open was abandoned by a failure reported already");
}

InstallerStatus TargetOutput::Open(std::string_view outputName, std::string_view sourceName, std::uint64_t size,
                                   std::string_view attributes, std::uint32_t flags) {
  lock_ = target_.LockForOutput();
  RepackTargetOpenResult opened = target_.Open(outputName, sourceName, size, attributes, flags);
  handle_ = opened.handle;
  open_ = !opened.status.IsError();
  // Unlocking a unique_lock that owns nothing throws, and a target that lets several outputs be
  // written at once may hand out such a lock.
  if (!open_ && lock_.owns_lock()) lock_.unlock();
  if (open_) PostOutputStatusLine(outputName, size);
  return opened.status;
}

InstallerStatus TargetOutput::Write(const void* data, std::uint32_t size, std::int64_t offset) {
  return target_.Write(handle_, data, size, offset);
}

InstallerStatus TargetOutput::Finish(InstallerStatus result) {
  // After a failed Open or an earlier Finish the status passes through unchanged. Clearing open_
  // at once keeps the destructor from ending the output a second time.
  if (!open_) return result;
  open_ = false;
  result.MergeWorse(result.IsError() ? target_.AbortWrite(handle_) : target_.Close(handle_));
  handle_ = nullptr;
  // Released only after the close or abort, because the next writer may enter from here on.
  if (lock_.owns_lock()) lock_.unlock();
  return result;
}

InstallerStatus WriteWholeOutput(RepackTarget& target, const void* data, std::uint32_t size,
                                 std::string_view outputName, std::string_view sourceName,
                                 std::string_view attributes) {
  TargetOutput output(target);
  InstallerStatus result = output.Open(outputName, sourceName, size, attributes, 0);
  if (result.IsError()) return result;
  // A failed write is merged, not returned, so that Finish sees the error and takes the output
  // away.
  if (size != 0) result.MergeWorse(output.Write(data, size, -1));
  return output.Finish(result);
}

namespace {

// The share of the job's duration weight goes to JobProgress, which the install thread applies.
void ReportProgress(const WriteJobParams& params, double share) {
  JobProgress::Add(static_cast<float>(params.durationWeight * share));
}

// Writes the bytes piece by piece; the first failure ends the writing, and so does a stop asked for
// between pieces (a cancelled status).
InstallerStatus WriteInPieces(const RepackObjects& objects, const WriteJobParams& params, TargetOutput& output,
                              ManagedBuffer& bytes) {
  const std::uint32_t size = bytes.Size();
  if (size == 0) ReportProgress(params, 1.0);
  for (std::uint32_t done = 0; done < size;) {
    if (IsJobStopRequested(objects)) return CancelledStatus(std::string());
    // The last piece takes what is left below a whole piece, so it carries the output's end whole.
    const std::uint32_t left = size - done;
    // 2.5 MiB go out as 1 MiB and then 1.5 MiB, exactly 2 MiB as two pieces of 1 MiB.
    const std::uint32_t piece = left < 2 * WriteJob::WritePieceSize ? left : WriteJob::WritePieceSize;
    const std::int64_t offset = params.writeOffset < 0 ? -1 : params.writeOffset + done;
    // Counted before the write, so a piece that fails has been added already. The shares of a
    // complete output add up to 1: 0.4 and 0.6 for 2.5 MiB.
    ReportProgress(params, static_cast<double>(piece) / size);
    const InstallerStatus written = output.Write(bytes.Data() + done, piece, offset);
    if (written.IsError()) return written;
    done += piece;
  }
  return InstallerStatus();
}

}  // namespace

bool IsStoppedWrite(const RepackObjects& objects, const InstallerStatus& status) {
  // A cancelled status alone is not enough: without a stop request it came from elsewhere and is
  // not passed over in silence.
  return status.GetLevel() == StatusCancelled && IsJobStopRequested(objects);
}

InstallerStatus CheckExpectedSize(const WriteJobParams& params, std::uint64_t size, std::uint32_t appended) {
  // Digests are added to the expected size: 1000 bytes expected and two 16-byte digests match an
  // actual 1032.
  if (params.expectedSize == -1 || std::uint64_t(std::int64_t{params.expectedSize} + appended) == size) {
    return InstallerStatus();
  }
  return ErrorStatus(FormatString(
      "WARNING: writing file %s to %s. Expected size to be %d bytes but actual was %d bytes. (WriteJob::Execute)",
      params.outputName, params.sourceName, params.expectedSize, static_cast<std::int32_t>(size)));
}

InstallerStatus WriteJobBytes(const RepackObjects& objects, const WriteJobParams& params, RepackTargetData& targetData,
                              ManagedBuffer& bytes) {
  RepackTarget* target = targetData.GetTarget();
  if (target == nullptr) {
    return ErrorStatus(FormatLocalized("{InstallFailed} {ContactTechSupport} (WriteJob::Execute)"));
  }
  const std::uint32_t arrived = bytes.Size();
  if (!AppendInterleavedMD5s(bytes, params.writeOffset)) {
    return ErrorStatus(FormatLocalized("{InstallFailed} {ContactTechSupport} (WriteJob::Execute)"));
  }
  // Checked before the open, so bytes of the wrong size never reach the target.
  InstallerStatus sized = CheckExpectedSize(params, bytes.Size(), bytes.Size() - arrived);
  if (sized.IsError()) return sized;

  // With an offset of its own, even a buffer with an attached file is written in pieces like plain
  // bytes.
  const bool placedByTarget = params.writeOffset < 0;
  // Stored bytes with the entry that describes them go into an archive as they are.
  const bool storedForm = placedByTarget && bytes.HasAttached();
  TargetOutput output(*target);
  InstallerStatus result = output.Open(params.outputName, params.sourceName, bytes.Size(), params.attributes,
                                       JobOutputOpenFlags | (storedForm ? StoredBytesOpenFlag : 0));
  // A warning from the open drops the output too. It has to become an error first, because Finish
  // would close, and so keep, an output whose status is none.
  if (result.GetLevel() >= StatusWarning) return output.Finish(AsDroppedOutput(result));
  HTFILE* handle = output.GetHandle();
  targetData.SetOutput(handle);
  // Skipped for the stored form: its buffer holds the stored size, while the file size comes with
  // the entry copied below.
  if (placedByTarget && !storedForm) {
    Kestrune::Debug::IgnoreFailure(TFileSetFileSize(handle, bytes.Size(), 0),
                                   "the size only prepares the entry; the writes that follow give it its bytes");
  }
  // Stored bytes go in with a single write, so this is the last point where a stop can prevent it.
  if (storedForm && IsJobStopRequested(objects)) {
    result.MergeWorse(CancelledStatus(std::string()));
  } else if (storedForm) {
    ReportProgress(params, 1.0);
    result.MergeWorse(output.Write(bytes.Data(), bytes.Size(), params.writeOffset));
  } else {
    result.MergeWorse(WriteInPieces(objects, params, output, bytes));
  }
  // Stored bytes are written as they are; the entry they belong to describes them once they are all
  // there (an entry describing them earlier would refuse stored bytes longer than the file).
  if (storedForm && !result.IsError()) {
    Kestrune::Debug::IgnoreFailure(TFileCopyFileEntry(const_cast<HTFILE*>(&bytes.GetAttached()), handle),
                                   "an output that is no archive entry has no entry to describe");
  }
  // Needs the handle while it is still open, so it comes before Finish.
  if (handle != nullptr && !result.IsError() && TFileGetArchiveMD5ChunkSize(handle->GetOwnerArchive()) > 0 &&
      (target->AdjustFileFlags(params.outputName, 0) & TFILE_ENTRY_COMPRESSED) != 0) {
    Kestrune::Debug::IgnoreFailure(TFileAccountFileSpace(handle),
                                   "an output that is no archive entry takes no space there");
  }
  result = output.Finish(result);
  targetData.SetOutput(nullptr);
  return result;
}

bool WriteJob::Execute() {
  auto* targetData = GetInputAs<RepackTargetData>(0);
  Jobs::RefPtr<ManagedBuffer> bytes(GetInputAs<ManagedBuffer>(1));
  if (targetData == nullptr || !bytes) {
    return Fail(ErrorStatus(FormatLocalized("{InstallFailed} {ContactTechSupport} (WriteJob::Execute)")));
  }
  const InstallerStatus result = WriteJobBytes(Objects(), params_, *targetData, *bytes);
  // A stop fails the job without a report, so this test must come before the line that reports.
  if (IsStoppedWrite(Objects(), result)) return false;
  return result.GetLevel() <= StatusInformation || Fail(result);
}

bool WriteJob::Fail(const InstallerStatus& status) {
  ReportFailure(status, status.GetMessage());
  return false;
}

}  // namespace Kestrune::Installer
