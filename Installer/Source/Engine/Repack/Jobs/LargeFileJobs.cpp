#include "Installer/Source/Engine/Repack/Jobs/LargeFileJobs.h"

#include <algorithm>
#include <vector>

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

// The part of a large file's weight that its pieces report as they are written; the read-back check
// reports the rest, block by block.
constexpr double PieceWeightShare = 0.75;

bool IsAllZero(const ExpectedDigest& digest) {
  return std::all_of(digest.begin(), digest.end(), [](std::uint8_t b) { return b == 0; });
}

InstallerStatus MediaFailure(const char* where, const std::string& name) {
  const std::string format = std::string("{MediaError%dReading%sonDisk%s} : ") + where;
  return ErrorStatusWithDetail(FormatLocalized(format.c_str(), Debug::GetLastErrorCode(), name, GetVolumeOfPath(name)),
                               StatusDetail(JobMediaErrorCode, ""));
}

}  // namespace

LargeFileOutput::LargeFileOutput(RepackTarget* target, WriteJobParams params, std::uint64_t size,
                                 LargeFileChecksums checksums, Jobs::RefPtr<HTFileJobData> source,
                                 std::uint32_t pieces)
    : target_(target),
      params_(std::move(params)),
      size_(size),
      checksums_(checksums),
      source_(std::move(source)),
      piecesLeft_(pieces) {}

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

void LargeFileOutput::Write(std::uint64_t offset, const std::uint8_t* data, std::uint32_t size) {
  {
    std::lock_guard<std::mutex> held(lock_);
    if (failure_.IsError() || !OpenOutputLocked()) return;
  }
  // Pieces lie apart, so they are written side by side, outside the lock.
  InstallerStatus written;
  const BlockRun run = RunInBlocks(size, [&](std::uint64_t at, std::uint32_t length) {
    written = target_->Write(handle_, data + at, length, static_cast<std::int64_t>(offset + at));
    return !written.IsError();
  });
  if (run == BlockRun::Failed) Fail(written);
  if (run == BlockRun::Stopped) Fail(CancelledStatus(std::string()));
}

void LargeFileOutput::Fail(const InstallerStatus& failure) {
  std::lock_guard<std::mutex> held(lock_);
  if (!failure_.IsError()) failure_ = failure;
}

InstallerStatus LargeFileOutput::CheckWrittenFile() {
  Hash::MD5Context md5;
  Hash::MD5Init(&md5);
  std::uint32_t crc = 0;
  std::vector<std::uint8_t> piece(static_cast<std::size_t>(std::min<std::uint64_t>(JobBlockSize, size_)));
  const BlockRun run = RunInBlocks(size_, [&](std::uint64_t at, std::uint32_t length) {
    std::uint32_t read = 0;
    if (!TFileReadFileAt(handle_, at, piece.data(), length, &read) || read != length) return false;
    WorkPoolMD5Lanes().Update(&md5, piece.data(), length);
    crc = System_TComp::Crc32(crc, piece.data(), length);
    JobProgress::Add(static_cast<float>(params_.durationWeight * (1.0 - PieceWeightShare) * length /
                                        static_cast<double>(size_)));
    return true;
  });
  if (run == BlockRun::Stopped) return CancelledStatus(std::string());
  if (run == BlockRun::Failed) return MediaFailure("LargeFileOutput::Check", params_.outputName);
  std::uint8_t digest[Hash::MD5DigestSize];
  Hash::MD5Final(&md5, digest);
  const bool crcMatches = checksums_.crc32 == 0 || checksums_.crc32 == static_cast<std::uint32_t>(crc);
  const bool md5Matches = IsAllZero(checksums_.md5) || Hash::MD5Equal(digest, checksums_.md5.data());
  if (crcMatches && md5Matches) return InstallerStatus();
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
  // Every other piece is done: nothing else touches the output now.
  InstallerStatus result = failure_;
  if (!result.IsError()) result = CheckWrittenFile();
  if (opened_) result.MergeWorse(result.IsError() ? target_->AbortWrite(handle_) : target_->Close(handle_));
  opened_ = false;
  handle_ = nullptr;
  return result.IsError() ? AsDroppedOutput(result) : result;
}

InstallerStatus LargeFilePieceJob::ReadPiece(ManagedBuffer& bytes, RetryDecision& decision) {
  HTFILE* file = nullptr;
  const std::uint8_t* md5 = IsAllZero(piece_.md5) ? nullptr : piece_.md5.data();
  InstallerStatus status = VDAFile::OpenFromArchive(piece_.sourceName, md5, piece_.archive, 0, &file);
  if (status.IsError()) return status;
  MediaRetryPolicy policy(clock_);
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
      output_->Write(piece_.offset, bytes->Data(), bytes->Size());
    }
  }  // the piece's memory goes before the last piece reads the file back
  if (!IsJobStopRequested()) {
    JobProgress::Add(static_cast<float>(output_->GetParams().durationWeight * PieceWeightShare * piece_.size /
                                        static_cast<double>(output_->GetSize())));
  }
  bool last = false;
  const InstallerStatus result = output_->FinishPiece(&last);
  if (!last || result.GetLevel() <= StatusInformation) return true;
  if (IsStoppedWrite(result)) return false;
  ReportFailure(result, result.GetMessage());
  return false;
}

}  // namespace Kestrune::Installer
