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

// The part of a large file's weight that its pieces report as they are written; the MD5 stream reports
// the rest as it takes their bytes.
constexpr double PieceWeightShare = 0.75;
// A piece waiting for the MD5 stream looks for a stop this often.
constexpr std::uint32_t StreamWaitSliceMilliseconds = 50;

bool IsAllZero(const ExpectedDigest& digest) {
  return std::all_of(digest.begin(), digest.end(), [](std::uint8_t b) { return b == 0; });
}

InstallerStatus MediaFailure(const char* where, const std::string& name) {
  const std::string format = std::string("{MediaError%dReading%sonDisk%s} : ") + where;
  return ErrorStatusWithDetail(FormatLocalized(format.c_str(), Debug::GetLastErrorCode(), name, GetVolumeOfPath(name)),
                               StatusDetail(JobMediaErrorCode, ""));
}

}  // namespace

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

void LargeFileOutput::WaitForStream(std::uint64_t offset) {
  using Clock = std::chrono::steady_clock;
  std::unique_lock<std::mutex> held(lock_);
  std::uint64_t seen = hashedTo_;
  Clock::time_point since = Clock::now();
  while (hashesMD5_ && !failure_.IsError() && offset >= hashedTo_ + LargeFileHashWindow) {
    if (hashedTo_ != seen) {
      seen = hashedTo_;
      since = Clock::now();
    } else if (Clock::now() - since >= std::chrono::milliseconds(ByteBudgetStallMilliseconds)) {
      return;
    }
    streamMoved_.wait_for(held, std::chrono::milliseconds(StreamWaitSliceMilliseconds));
    held.unlock();
    const bool stop = IsJobStopRequested(objects_);
    held.lock();
    if (stop) return;
  }
}

void LargeFileOutput::AddProgress(double share, std::uint32_t bytes) const {
  if (IsJobStopRequested(objects_)) return;
  JobProgress::Add(static_cast<float>(params_.durationWeight * share * bytes / static_cast<double>(size_)));
}

void LargeFileOutput::WritePiece(std::uint64_t offset, Jobs::RefPtr<ManagedBuffer> bytes) {
  {
    std::lock_guard<std::mutex> held(lock_);
    if (failure_.IsError() || !OpenOutputLocked()) return;
  }
  // Pieces lie apart, so they are written side by side, outside the lock; each block's CRC-32 is taken
  // while its bytes are still in the cache.
  const std::uint8_t* data = bytes->Data();
  const std::uint32_t size = bytes->Size();
  InstallerStatus written;
  std::uint32_t crc = 0;
  const BlockRun run = RunInBlocks(objects_, size, [&](std::uint64_t at, std::uint32_t length) {
    written = target_->Write(handle_, data + at, length, static_cast<std::int64_t>(offset + at));
    if (written.IsError()) return false;
    if (checksums_.crc32 != 0) crc = System_TComp::Crc32(crc, data + at, length);
    return true;
  });
  if (run != BlockRun::Done) {
    Fail(run == BlockRun::Failed ? written : CancelledStatus(std::string()));
    return;
  }
  AddProgress(hashesMD5_ ? PieceWeightShare : 1.0, size);
  std::unique_lock<std::mutex> held(lock_);
  if (failure_.IsError()) return;
  WrittenPiece& piece = written_[offset];
  piece.size = size;
  piece.crc32 = crc;
  if (!hashesMD5_) return;
  piece.unhashed = std::move(bytes);
  if (hashing_) return;  // the piece that feeds the stream takes these bytes when it reaches them
  hashing_ = true;
  HashInOrderLocked(held);
  hashing_ = false;
}

void LargeFileOutput::HashInOrderLocked(std::unique_lock<std::mutex>& held) {
  for (auto next = written_.find(hashedTo_); !failure_.IsError() && next != written_.end() && next->second.unhashed;
       next = written_.find(hashedTo_)) {
    Jobs::RefPtr<ManagedBuffer> bytes = std::move(next->second.unhashed);
    held.unlock();
    const BlockRun run = RunInBlocks(objects_, bytes->Size(), [&](std::uint64_t at, std::uint32_t length) {
      WorkPoolMD5Lanes().Update(&md5_, bytes->Data() + at, length);
      AddProgress(1.0 - PieceWeightShare, length);
      return true;
    });
    const std::uint32_t size = bytes->Size();
    bytes = Jobs::RefPtr<ManagedBuffer>();  // its memory goes before the lock is taken again
    held.lock();
    if (run == BlockRun::Stopped) FailLocked(CancelledStatus(std::string()));
    hashedTo_ += size;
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
  // No piece is hashed any more: the bytes kept for the stream go at once.
  for (auto& [offset, piece] : written_) piece.unhashed = Jobs::RefPtr<ManagedBuffer>();
  streamMoved_.notify_all();
}

InstallerStatus LargeFileOutput::CheckWrittenFileLocked() {
  std::uint32_t crc = 0;
  std::uint64_t covered = 0;
  for (const auto& [offset, piece] : written_) {
    if (offset != covered) break;
    crc = System_TComp::Crc32Combine(crc, piece.crc32, piece.size);
    covered += piece.size;
  }
  std::uint8_t digest[Hash::MD5DigestSize];
  Hash::MD5Final(&md5_, digest);
  const bool whole = covered == size_ && (!hashesMD5_ || hashedTo_ == size_);
  const bool crcMatches = checksums_.crc32 == 0 || checksums_.crc32 == crc;
  const bool md5Matches =
      hashesMD5_ ? Hash::MD5Equal(digest, checksums_.md5.data())
                 : IsAllZero(checksums_.md5) || Hash::MD5Equal(checksums_.checkRead.data(), checksums_.md5.data());
  if (whole && crcMatches && md5Matches) return InstallerStatus();
  // Bytes that fail their check are kept in no streamed file either.
  if (source_)
    Kestrune::Debug::IgnoreFailure(TFileMarkFileRemote(source_->GetHandle()),
                                   "bytes the streaming storage does not hold have nothing to mark");
  Debug::SetLastErrorCode(TFILE_ERROR_NOT_OPENABLE);
  return MediaFailure("DecompressJob::Execute()", params_.sourceName);
}

InstallerStatus LargeFileOutput::FinishPiece(bool* last) {
  std::lock_guard<std::mutex> held(lock_);
  *last = --piecesLeft_ == 0;
  if (!*last) return InstallerStatus();
  // Every other piece is done, its bytes hashed: nothing else touches the output or the stream now.
  InstallerStatus result = failure_;
  if (!result.IsError()) result = CheckWrittenFileLocked();
  if (opened_) result.MergeWorse(result.IsError() ? target_->AbortWrite(handle_) : target_->Close(handle_));
  opened_ = false;
  handle_ = nullptr;
  return result.IsError() ? AsDroppedOutput(result) : result;
}

InstallerStatus LargeFilePieceJob::ReadPiece(ManagedBuffer& bytes, RetryDecision& decision) {
  output_->WaitForStream(piece_.offset);
  HTFILE* file = nullptr;
  const std::uint8_t* md5 = IsAllZero(piece_.md5) ? nullptr : piece_.md5.data();
  InstallerStatus status = VDAFile::OpenFromArchive(piece_.sourceName, md5, piece_.archive, 0, &file);
  if (status.IsError()) return status;
  MediaRetryPolicy policy(Objects(), clock_);
  const BlockRun read = !bytes.Allocate(piece_.size)
                            ? BlockRun::Failed
                            : ReadFileRangeInBlocks(file, piece_.offset, bytes.Data(), piece_.size, policy, decision);
  if (read == BlockRun::Stopped) status = CancelledStatus(std::string());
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
  const InstallerStatus result = output_->FinishPiece(&last);
  if (!last || result.GetLevel() <= StatusInformation) return true;
  if (IsStoppedWrite(Objects(), result)) return false;
  ReportFailure(result, result.GetMessage());
  return false;
}

}  // namespace Kestrune::Installer
