/*
 * Decodes one byte range of a large file per job and merges the ranges into a single checked
 * output. LargeFilePieceJob::Execute reads its range, passes it to WritePiece or reports the error
 * through Fail, and then calls FinishPiece on either path. The jobs meet in one LargeFileOutput,
 * where lock_ guards the piece map, the first failure and the stream position. The file handle and
 * the MD5 state are used without the lock by whichever thread has set streaming_. The last
 * FinishPiece alone runs the checks and closes or aborts the output.
 */
#include "Installer/Source/Engine/Repack/Jobs/LargeFileJobs.h"

#include <algorithm>
#include <chrono>

#include "Installer/Source/Engine/Repack/Jobs/ReadJob.h"
#include "Installer/Source/Engine/Repack/Target/RepackTarget.h"
#include "Installer/Source/Foundation/Files/VDAFile.h"
#include "Installer/Source/Foundation/Paths/Paths.h"
#include "Installer/Source/Foundation/Symbols/FormatLocalized.h"
#include "Source/System/Compression/Compression.h"
#include "Source/System/Debug/ErrorRecord.h"
#include "Source/System/Hash/MD5.h"

namespace Kestrune::Installer {

namespace {

// The stream writes in blocks this large: a disk takes one file's bytes faster in large writes.
constexpr std::uint32_t StreamBlockSize = LargeFilePieceSize;
// A piece waiting for the stream looks for a stop this often.
constexpr std::uint32_t StreamWaitSliceMilliseconds = 50;

// An all-zero digest stands for "none given", so callers test this before they compare or pass a
// digest on.
bool IsAllZero(const ExpectedDigest& digest) {
  return std::all_of(digest.begin(), digest.end(), [](std::uint8_t b) { return b == 0; });
}

// `where` becomes part of the format string, so it must hold no percent sign. The error code is
// the current last error, so nothing that may change it should run between the failure and this
// call.
InstallerStatus MediaFailure(const char* where, const std::string& name) {
  const std::string format = std::string("{MediaError%dReading%sonDisk%s} : ") + where;
  return ErrorStatusWithDetail(FormatLocalized(format.c_str(), Debug::GetLastErrorCode(), name, GetVolumeOfPath(name)),
                               StatusDetail(JobMediaErrorCode, ""));
}

}  // namespace

// The stream takes an MD5 when the entry has one, unless both a CRC-32 and a checkRead digest are
// there. With checkRead but a crc32 of 0 it still hashes, since nothing else would tie the written
// bytes to those the signature check read.
LargeFileOutput::LargeFileOutput(const RepackObjects& objects, RepackTarget* target, WriteJobParams params,
                                 std::uint64_t size, LargeFileChecksums checksums, Jobs::RefPtr<HTFileJobData> source,
                                 std::uint32_t pieces)
    : objects_(objects),
      target_(target),
      params_(std::move(params)),
      size_(size),
      checksums_(checksums),
      source_(std::move(source)),
      hashesMD5_(!IsAllZero(checksums.md5) && (checksums.crc32 == 0 || IsAllZero(checksums.checkRead))),
      piecesLeft_(pieces) {
  Hash::MD5Init(&md5_);
}

bool LargeFileOutput::OpenOutputLocked() {
  if (opened_) return true;
  // A level of StatusWarning already counts as a failed open here, while the writes are judged by
  // IsError. A handle that came with the failed open is aborted at once, because opened_ stays
  // false and FinishPiece would not touch it.
  const RepackTargetOpenResult opened =
      target_->Open(params_.outputName, params_.sourceName, size_, params_.attributes, JobOutputOpenFlags);
  if (opened.status.GetLevel() >= StatusWarning) {
    if (!failure_.IsError()) failure_ = AsDroppedOutput(opened.status);
    if (opened.handle != nullptr)
      IgnoreStatus(target_->AbortWrite(opened.handle), "the failed open is what is reported");
    return false;
  }
  handle_ = opened.handle;
  opened_ = true;
  PostOutputStatusLine(params_.outputName);
  return true;
}

// With a window of 128 MiB, the piece at offset 128 MiB waits while streamedTo_ is 0 and goes on
// once the first 16 MiB piece is written. The stall time starts afresh whenever streamedTo_ has
// moved, so a slow stream that still advances does not end the wait.
void LargeFileOutput::WaitForStream(std::uint64_t offset) {
  using Clock = std::chrono::steady_clock;
  std::unique_lock<std::mutex> held(lock_);
  std::uint64_t seen = streamedTo_;
  Clock::time_point since = Clock::now();
  while (!failure_.IsError() && offset >= streamedTo_ + LargeFileStreamWindow) {
    if (streamedTo_ != seen) {
      seen = streamedTo_;
      since = Clock::now();
    } else if (Clock::now() - since >= std::chrono::milliseconds(ByteBudgetStallMilliseconds)) {
      return;
    }
    streamMoved_.wait_for(held, std::chrono::milliseconds(StreamWaitSliceMilliseconds));
    // The stop query runs without lock_, so the streaming thread and the other pieces are not held
    // up by it.
    held.unlock();
    const bool stop = IsJobStopRequested(objects_);
    held.lock();
    if (stop) return;
  }
}

void LargeFileOutput::AddProgress(std::uint32_t bytes) const {
  if (IsJobStopRequested(objects_)) return;
  // Each block adds its share of the file's weight: 16 MiB of a 160 MiB file adds a tenth of
  // durationWeight.
  JobProgress::Add(static_cast<float>(params_.durationWeight * bytes / static_cast<double>(size_)));
}

void LargeFileOutput::WritePiece(std::uint64_t offset, Jobs::RefPtr<ManagedBuffer> bytes) {
  {
    // This early look only spares the CRC work after a failure. The state is tested again below,
    // since another piece may fail while the lock is free.
    std::lock_guard<std::mutex> held(lock_);
    if (failure_.IsError()) return;
  }
  // The pieces take their CRC-32s side by side, each while its bytes are fresh in the cache.
  std::uint32_t crc = 0;
  const BlockRun run = RunInBlocks(objects_, bytes->Size(), [&](std::uint64_t at, std::uint32_t length) {
    if (checksums_.crc32 != 0) crc = System_TComp::Crc32(crc, bytes->Data() + at, length);
    return true;
  });
  std::unique_lock<std::mutex> held(lock_);
  // The block function always returns true, so a run that is not Done was stopped. FailLocked
  // leaves an earlier failure in place.
  if (run != BlockRun::Done) FailLocked(CancelledStatus(std::string()));
  if (failure_.IsError()) return;
  DecodedPiece& piece = decoded_[offset];
  piece.size = bytes->Size();
  piece.crc32 = crc;
  piece.unwritten = std::move(bytes);
  // The piece is in the map before streaming_ is tested, and the feeding thread clears streaming_
  // under the same hold of the lock as its last look into the map. A piece is therefore either
  // found by that look or sees an idle stream, and none is left behind. If the piece at 16 MiB
  // comes first, it finds nothing at offset 0 and returns; the piece at 0 later writes both.
  if (streaming_) return;  // the piece that feeds the stream takes these bytes when it reaches them
  streaming_ = true;
  StreamInOrderLocked(held);
  streaming_ = false;
}

InstallerStatus LargeFileOutput::StreamPiece(std::uint64_t offset, ManagedBuffer& bytes) {
  InstallerStatus written;
  const BlockRun run = RunInBlocks(
      objects_, bytes.Size(),
      [&](std::uint64_t at, std::uint32_t length) {
        written = target_->Write(handle_, bytes.Data() + at, length, static_cast<std::int64_t>(offset + at));
        if (written.IsError()) return false;
        // Only bytes whose write succeeded are hashed, in file order, as MD5 cannot be combined
        // from separate parts the way the CRC-32s are.
        if (hashesMD5_) WorkPoolMD5Lanes().Update(&md5_, bytes.Data() + at, length);
        AddProgress(length);
        return true;
      },
      StreamBlockSize);
  // A stop is tested first because `written` then still holds the status of the last write that
  // ran, or an empty one.
  if (run == BlockRun::Stopped) return CancelledStatus(std::string());
  return written;
}

void LargeFileOutput::StreamInOrderLocked(std::unique_lock<std::mutex>& held) {
  // The map is searched again after each piece, as others may have been added while the lock was
  // free. An entry whose `unwritten` is empty was already taken or let go, and ends the loop too.
  for (auto next = decoded_.find(streamedTo_); !failure_.IsError() && next != decoded_.end() && next->second.unwritten;
       next = decoded_.find(streamedTo_)) {
    if (!OpenOutputLocked()) break;
    Jobs::RefPtr<ManagedBuffer> bytes = std::move(next->second.unwritten);
    held.unlock();
    const InstallerStatus written = StreamPiece(streamedTo_, *bytes);
    const std::uint32_t size = bytes->Size();
    bytes = Jobs::RefPtr<ManagedBuffer>();  // its memory goes before the lock is taken again
    held.lock();
    if (written.IsError()) FailLocked(written);
    streamedTo_ += size;
    streamMoved_.notify_all();
  }
}

void LargeFileOutput::Fail(const InstallerStatus& failure) {
  std::lock_guard<std::mutex> held(lock_);
  FailLocked(failure);
}

void LargeFileOutput::FailLocked(const InstallerStatus& failure) {
  if (failure_.IsError()) return;
  failure_ = failure;
  // Nothing is written any more: the bytes kept for the stream go at once.
  for (auto& [offset, piece] : decoded_) piece.unwritten = Jobs::RefPtr<ManagedBuffer>();
  streamMoved_.notify_all();
}

InstallerStatus LargeFileOutput::CheckWrittenFileLocked() {
  std::uint32_t crc = 0;
  std::uint64_t covered = 0;
  // The map is sorted by offset, so the CRC-32s combine in file order. A gap ends the walk: if the
  // piece at 32 MiB is missing, covered stays at 32 MiB, differs from size_ and fails the check.
  for (const auto& [offset, piece] : decoded_) {
    if (offset != covered) break;
    crc = System_TComp::Crc32Combine(crc, piece.crc32, piece.size);
    covered += piece.size;
  }
  std::uint8_t digest[Hash::MD5DigestSize];
  Hash::MD5Final(&md5_, digest);
  const bool whole = covered == size_ && streamedTo_ == size_;
  const bool crcMatches = checksums_.crc32 == 0 || checksums_.crc32 == crc;
  // Without a stream MD5, either the entry has none or the checkRead digest is compared in its
  // place.
  const bool md5Matches =
      hashesMD5_ ? Hash::MD5Equal(digest, checksums_.md5.data())
                 : IsAllZero(checksums_.md5) || Hash::MD5Equal(checksums_.checkRead.data(), checksums_.md5.data());
  if (whole && crcMatches && md5Matches) return InstallerStatus();
  // Bytes that fail their check are kept in no streamed file either.
  if (source_)
    Kestrune::Debug::IgnoreFailure(TFileMarkFileRemote(source_->GetHandle()),
                                   "bytes the streaming storage does not hold have nothing to mark");
  // Set after the file is marked and just before MediaFailure, which puts the last error code into
  // its message.
  Debug::SetLastErrorCode(TFILE_ERROR_NOT_OPENABLE);
  return MediaFailure("DecompressJob::Execute()", params_.sourceName);
}

InstallerStatus LargeFileOutput::FinishPiece(bool* last) {
  std::lock_guard<std::mutex> held(lock_);
  *last = --piecesLeft_ == 0;
  if (!*last) return InstallerStatus();
  // Every other piece is done, its bytes written: nothing else touches the output or the stream now.
  InstallerStatus result = failure_;
  if (!result.IsError()) result = CheckWrittenFileLocked();
  // The output is closed only after a passed check and aborted otherwise. A Close that fails makes
  // the result an error as well.
  if (opened_) result.MergeWorse(result.IsError() ? target_->AbortWrite(handle_) : target_->Close(handle_));
  opened_ = false;
  handle_ = nullptr;
  return result.IsError() ? AsDroppedOutput(result) : result;
}

InstallerStatus LargeFilePieceJob::ReadPiece(ManagedBuffer& bytes, RetryDecision& decision) {
  // The wait comes before the open and the allocation, so a piece held back keeps neither a file
  // handle nor a buffer.
  output_->WaitForStream(piece_.offset);
  HTFILE* file = nullptr;
  const std::uint8_t* md5 = IsAllZero(piece_.md5) ? nullptr : piece_.md5.data();
  InstallerStatus status = VDAFile::OpenFromArchive(piece_.sourceName, md5, piece_.archive, 0, &file);
  if (status.IsError()) return status;
  // Each piece has its own policy, so its failures are counted apart from those of the other
  // pieces.
  MediaRetryPolicy policy(Objects(), clock_);
  const BlockRun read = !bytes.Allocate(piece_.size)
                            ? BlockRun::Failed
                            : ReadFileRangeInBlocks(file, piece_.offset, bytes.Data(), piece_.size, policy, decision);
  if (read == BlockRun::Stopped) status = CancelledStatus(std::string());
  // The message is built before the file is closed, while its name can still be had from the
  // handle. A failed allocation is reported this way too.
  if (read == BlockRun::Failed) status = MediaFailure("LargeFilePieceJob::Execute()", JobFileName(file));
  Kestrune::Debug::IgnoreFailure(TFileCloseFile(file), "the file was only read");
  return status;
}

bool LargeFilePieceJob::Execute() {
  RetryDecision decision = RetryDecision::GiveUp;
  {
    Jobs::RefPtr<ManagedBuffer> bytes(new ManagedBuffer());
    const InstallerStatus read = ReadPiece(*bytes, decision);
    if (read.IsError()) {
      output_->Fail(read);
    } else {
      output_->WritePiece(piece_.offset, std::move(bytes));
    }
  }
  bool last = false;
  // Every piece must get here, even after a failed read, or the count would not reach zero and the
  // output would never be closed or aborted.
  const InstallerStatus result = output_->FinishPiece(&last);
  // A piece that is not the last returns true even if it failed; its failure is kept in the output
  // for the last piece to report.
  if (!last || result.GetLevel() <= StatusInformation) return true;
  if (IsStoppedWrite(Objects(), result)) return false;
  ReportFailure(result, result.GetMessage());
  return false;
}

}  // namespace Kestrune::Installer
