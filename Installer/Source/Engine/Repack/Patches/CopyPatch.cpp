/*
 * Copies an input file unchanged into a repack target, piece by piece, for inputs that must not be
 * patch data. OutputCopy::Run takes the size, opens the output, then reads, hashes and writes each
 * piece, and closes the output only after the MD5 of the whole has been checked. ReadPiece repeats
 * failed reads for as long as the caller's retry callback allows. Once the output is open, a
 * failure before the close goes through Abort, which gives up the write and passes the failure on.
 */
#include "Installer/Source/Engine/Repack/Patches/CopyPatch.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "Installer/Source/Foundation/Paths/Paths.h"
#include "Installer/Source/Engine/Repack/Patches/PatchApply.h"
#include "Installer/Source/Foundation/Symbols/FormatLocalized.h"
#include "Source/System/Debug/ErrorRecord.h"
#include "Source/System/Hash/MD5.h"

namespace Kestrune::Installer {
namespace {

constexpr char CopyPatchWhere[] = "CopyPatchJob::Execute";
// The all-ones value that Run takes as a failed size query.
constexpr std::uint64_t NoSize = ~std::uint64_t{0};

InstallerStatus MediaErrorStatus(const LocalizationTable& messages, HTFILE* input, std::int32_t error) {
  const std::string name = ToBackslashes(input->GetName());
  char archiveName[TFILE_MAX_PATH] = "";
  const HTARCHIVE owner = input->GetOwnerArchive();
  // For a file inside an archive the disk named in the message is the archive's; a file without an
  // owner uses its own path.
  if (owner != nullptr)
    Kestrune::Debug::IgnoreFailure(TFileGetArchiveName(owner, archiveName, sizeof archiveName),
                                   "a name that does not fit leaves the message without it");
  return ErrorStatusWithDetail(
      FormatLocalized(messages, "{MediaError%dReading%sonDisk%s} {ContactTechSupport} (CopyPatchJob::Execute)", error,
                      name, GetVolumeOfPath(owner != nullptr ? std::string(archiveName) : name)),
      StatusDetail(StatusCodeFileNotOpened, nullptr));
}

// The position as TFileSetFilePointer takes it: 32-bit steps.
void SeekTo(HTFILE* input, std::uint64_t offset) {
  // Starts from the beginning because the steps are relative and signed 32-bit. An offset of
  // 5,000,000,000 takes two steps of 2,147,483,647 and one of 705,032,706.
  TFileSetFilePointer(input, 0, nullptr, 0);
  while (offset > 0) {
    const auto step = static_cast<std::int32_t>(std::min<std::uint64_t>(offset, INT32_MAX));
    TFileSetFilePointer(input, step, nullptr, 1);
    offset -= static_cast<std::uint64_t>(step);
  }
}

// Reads exactly `count` bytes at `offset`, asking `retry` after each failed attempt; the media error of
// the last failure in *failure.
bool ReadPiece(const LocalizationTable& messages, HTFILE* input, std::uint64_t offset, std::uint8_t* piece,
               std::uint32_t count, const CopyReadRetry& retry, InstallerStatus* failure) {
  // The first attempt reads at the current position, so the caller must already stand at `offset`;
  // the seek comes only after a failure. Nothing here limits the attempts: that is up to `retry`.
  for (;;) {
    // Cleared so that an older error is not blamed for this read. A short read that sets no code
    // is then reported as TFILE_ERROR_SHORT_READ.
    Kestrune::Debug::SetLastErrorCode(0);
    std::uint32_t read = 0;
    if (TFileReadFile(input, piece, count, &read) && read == count) return true;
    const std::int32_t error = Kestrune::Debug::GetLastErrorCode();
    *failure = MediaErrorStatus(messages, input, error != 0 ? error : TFILE_ERROR_SHORT_READ);
    // Without a callback the first failure is final.
    const CopyReadDecision decision = retry ? retry(*failure) : CopyReadDecision::GiveUp;
    if (decision == CopyReadDecision::GiveUp) return false;
    if (decision == CopyReadDecision::RetryAfterReopen && input->GetOwnerArchive() != nullptr)
      Kestrune::Debug::IgnoreFailure(TFileReopenArchive(input->GetOwnerArchive()),
                                     "the read that follows reports a reopen that failed");
    // A failed read may have moved the position by what it delivered.
    SeekTo(input, offset);
  }
}

class OutputCopy {
 public:
  OutputCopy(const LocalizationTable& messages, const CopyPatchRequest& request, HTFILE* input)
      : messages_(messages), request_(request), input_(input) {}

  InstallerStatus Run(const CopyReadRetry& retry) {
    const std::uint64_t size = TFileGetFileSize(input_);
    // Size and buffer are settled before the output is opened, so these failures have nothing to
    // abort.
    if (size == NoSize) return MediaErrorStatus(messages_, input_, Kestrune::Debug::GetLastErrorCode());
    const std::unique_ptr<std::uint8_t[]> piece(new (std::nothrow) std::uint8_t[CopyPatchPieceSize]);
    if (piece == nullptr)
      return PatchFailureStatus(messages_, request_.outputName,
                                "(Not enough memory for " + std::to_string(CopyPatchPieceSize) + " bytes.)",
                                CopyPatchWhere);

    RepackTargetOpenResult opened = request_.target->Open(request_.outputName, "", size, "", 0);
    if (opened.status.GetLevel() >= StatusWarning) return opened.status;
    output_ = opened.handle;

    Hash::MD5Context digest;
    Hash::MD5Init(&digest);
    SeekTo(input_, 0);
    // `done` advances only after a piece is written, so it is both the read offset and the
    // distance into the output. An empty input skips the loop, yet its digest is still checked and
    // the output closed.
    for (std::uint64_t done = 0; done < size;) {
      // Asked once per piece, so a stop takes effect between pieces and not during a read or its
      // retries.
      if (request_.isStopRequested && request_.isStopRequested()) return Abort(CancelledStatus(std::string()));
      const auto count = static_cast<std::uint32_t>(std::min<std::uint64_t>(CopyPatchPieceSize, size - done));
      InstallerStatus failure;
      if (!ReadPiece(messages_, input_, done, piece.get(), count, retry, &failure)) return Abort(failure);
      std::uint32_t tag = 0;
      // Checked on the first piece alone, before anything is hashed or written: copying a patch as
      // it stands would store the patch in place of the file it produces.
      if (done == 0 && IsPatchData(piece.get(), count, &tag))
        return Abort(ErrorStatusWithDetail(
            FormatLocalized(messages_, "{ErrorApplyingPatch%s} ", request_.outputName) +
                FormatLocalized(messages_, "(Unknown patch type: %d.) {ContactTechSupport} (CopyPatchJob::Execute)",
                                static_cast<std::int32_t>(tag)),
            StatusDetail()));
      Hash::MD5Update(&digest, piece.get(), count);
      // A negative writeOffset is passed as -1 for each piece. Otherwise the piece's place is
      // added: with writeOffset 4096 and 65536 bytes done, it goes to 69632.
      const InstallerStatus written = request_.target->Write(
          output_, piece.get(), count,
          request_.writeOffset < 0 ? -1 : request_.writeOffset + static_cast<std::int64_t>(done));
      if (written.GetLevel() >= StatusWarning) return Abort(written);
      done += count;
    }
    std::uint8_t actual[Hash::MD5DigestSize];
    Hash::MD5Final(&digest, actual);
    const InstallerStatus proven =
        CheckWholeFileDigest(messages_, request_.outputName, actual, request_.expectedMD5, CopyPatchWhere);
    // Stricter than the other steps: anything but OK aborts, where open, write and close fail only
    // from StatusWarning up. It has to come before Close, while the write can still be aborted.
    if (proven.GetLevel() != StatusOk) return Abort(proven);
    const InstallerStatus closed = request_.target->Close(output_);
    return closed.GetLevel() >= StatusWarning ? closed : InstallerStatus();
  }

 private:
  // Valid only after Open has set output_. Returns the status it was given, so the first failure
  // is reported whatever the abort itself yields.
  InstallerStatus Abort(const InstallerStatus& status) {
    IgnoreStatus(request_.target->AbortWrite(output_), "the failure that aborts it is what is reported");
    return status;
  }

  // References, not copies: the messages and the request must outlive this object, which lives for
  // one Run.
  const LocalizationTable& messages_;
  const CopyPatchRequest& request_;
  HTFILE* input_;
  HTFILE* output_ = nullptr;
};

}  // namespace

InstallerStatus CopyLargePatchInput(const LocalizationTable& messages, const CopyPatchRequest& request, HTFILE* input,
                                    const CopyReadRetry& retry) {
  return OutputCopy(messages, request, input).Run(retry);
}

}  // namespace Kestrune::Installer
