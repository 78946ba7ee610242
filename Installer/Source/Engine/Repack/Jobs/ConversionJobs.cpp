/*
 * Carries out three jobs that change file bytes: applying a patch in memory, copying a large input
 * into a target, and decoding sound to WAV. Execute takes its data from the job's input slots,
 * then either passes a new buffer on through SetOutput or writes into a RepackTarget itself.
 * Failures are queued as a status or, in some cases for a streaming target, logged with the chain
 * cut, while a stopped write returns false without a report. Decoding for a target first streams,
 * and builds the whole image in memory only when streaming ended without a stop or a failure to
 * report.
 */
#include "Installer/Source/Engine/Repack/Jobs/ConversionJobs.h"

#include <mutex>

#include "Installer/Source/Engine/OggConverter/OggConverter.h"
#include "Installer/Source/Engine/Repack/Jobs/JobData.h"
#include "Installer/Source/Engine/Repack/Jobs/WriteJob.h"
#include "Installer/Source/Engine/Repack/Patches/CopyPatch.h"
#include "Installer/Source/Engine/Repack/Patches/PatchApply.h"
#include "Installer/Source/Engine/Repack/Target/RepackTarget.h"
#include "Installer/Source/Foundation/Symbols/FormatLocalized.h"
#include "Installer/Source/Foundation/Text/FormatString.h"
#include "Source/System/Debug/ErrorRecord.h"

namespace Kestrune::Installer {

namespace {

// `where` fills the %s of the message, so the text names the Execute that gave up.
InstallerStatus MissingInputStatus(const char* where) {
  return ErrorStatusWithDetail(FormatLocalized("{InstallFailed} {ContactTechSupport} (%s)", where),
                               StatusDetail(JobMediaErrorCode, ""));
}

}  // namespace

bool PatchJob::Execute() {
  auto* source = GetInputAs<ManagedBuffer>(0);
  auto* patch = GetInputAs<ManagedBuffer>(1);
  auto* params = GetInputAs<PatchJobParams>(2);
  // A null here means an empty slot or data of another kind. A ManagedBuffer without bytes is not
  // null, so a chain that has no source gets through with a sourceSize of 0.
  if (source == nullptr || patch == nullptr || params == nullptr) {
    ReportError(MissingInputStatus("PatchJob::Execute"));
    return false;
  }
  PatchStepInput step;
  step.name = params->GetName();
  step.patch = patch->Data();
  step.patchSize = patch->Size();
  step.source = source->Data();
  step.sourceSize = source->Size();
  step.expectedMD5 = patchMD5_.data();
  Jobs::RefPtr<ManagedBuffer> output(new ManagedBuffer());
  const InstallerStatus status = ApplyPatchStep(Objects().messages, step, output->Block());
  // The patch step filled the block directly, past Allocate and Resize, so without this the byte
  // budget would not count the output while it travels on.
  output->Recount();
  // A warning still lets the patched bytes go on, unlike in the copy job below, where it counts as
  // a failure.
  if (status.GetLevel() > StatusWarning) {
    ReportError(status);
    return false;
  }
  SetOutput(output);
  return true;
}

bool CopyPatchJob::Execute() {
  auto* input = GetInputAs<HTFileJobData>(0);
  HTFILE* file = input != nullptr ? input->GetHandle() : nullptr;
  if (file == nullptr || params_.target == nullptr) {
    ReportError(MissingInputStatus("CopyPatchJob::Execute"));
    return false;
  }
  MediaRetryPolicy policy(Objects(), clock_);
  const bool allowPrompt = IsMediaPromptAllowed(Objects().productData);
  // Keeps the policy's last answer beyond the copy. If the callback never runs it stays Retry, so
  // the timed-out branch below is not taken.
  RetryDecision decision = RetryDecision::Retry;
  std::int32_t readError = 0;
  const CopyReadRetry retry = [&](const InstallerStatus& failure) {
    // Saved before the policy runs, because later calls may replace the thread's last error; the
    // warning after the copy prints it.
    readError = Debug::GetLastErrorCode();
    bool reopen = false;
    decision = policy.OnFailure(failure, allowPrompt, reopen);
    if (decision != RetryDecision::Retry) return CopyReadDecision::GiveUp;
    return reopen ? CopyReadDecision::RetryAfterReopen : CopyReadDecision::Retry;
  };
  CopyPatchRequest request;
  request.target = params_.target;
  request.outputName = params_.outputName;
  request.writeOffset = params_.writeOffset;
  request.expectedMD5 = params_.expectedMD5.data();
  request.isStopRequested = [this] { return IsJobStopRequested(Objects()); };
  InstallerStatus status;
  {
    // An archive target holds one output at a time, and the write threads serve it too.
    const std::unique_lock<std::mutex> lock = params_.target->LockForOutput();
    status = CopyLargePatchInput(Objects().messages, request, file, retry);
  }
  // Any status the copy returns at level 2 or more means the output was taken away.
  if (status.GetLevel() <= StatusInformation) {
    JobProgress::Add(params_.durationWeight);
    return true;
  }
  if (IsStoppedWrite(Objects(), status)) return false;
  if (decision == RetryDecision::TimedOut && IsStreamingTarget(Objects().state)) {
    StopChainWithWarning(FormatString("WARNING: error %d reading %s from disk ", readError, JobFileName(file)));
    return false;
  }
  ReportError(AsDroppedOutput(status));
  return false;
}

namespace {

// Writes a streamed WAV image as one output of the target. The size of the image must be the size
// the file list expects, else the stream stops, and the whole conversion then says so.
class TargetWavSink : public WavPieceSink {
 public:
  TargetWavSink(const RepackObjects& objects, RepackTarget& target, const WriteJobParams& write)
      : objects_(objects), output_(target), write_(write) {}

  bool Begin(std::uint64_t imageSize) override {
    // A wrong size leaves status_ and writeFailed_ untouched, so the job sees no write failure and
    // goes on to the whole conversion.
    if (CheckExpectedSize(write_, imageSize).IsError()) return false;
    status_ = output_.Open(write_.outputName, write_.sourceName, imageSize, write_.attributes, JobOutputOpenFlags);
    return status_.GetLevel() < StatusWarning;
  }
  bool Write(const std::uint8_t* piece, std::uint32_t size) override {
    if (IsJobStopRequested(objects_)) {
      status_ = CancelledStatus(std::string());
      return false;
    }
    status_ = output_.Write(piece, size, -1);
    if (!status_.IsError()) return true;
    // Tells a failed write from a stream that could not be decoded or begun: the first is
    // reported, the second is tried again as a whole image.
    writeFailed_ = true;
    return false;
  }
  bool WriteFailed() const { return writeFailed_; }
  bool Stopped() const { return IsStoppedWrite(objects_, status_); }
  // Closes the output after a whole image, or takes it away; the status of the output.
  InstallerStatus Finish(bool whole) {
    if (whole) return output_.Finish(InstallerStatus());
    // The stream can end early with no error in status_, as after a size mismatch, so a general
    // error stands in to keep Finish from treating a partial image as complete.
    return output_.Finish(AsDroppedOutput(status_.IsError() ? status_ : ErrorStatus("{InstallFailed}")));
  }

 private:
  const RepackObjects& objects_;
  TargetOutput output_;
  const WriteJobParams& write_;
  InstallerStatus status_;
  bool writeFailed_ = false;
};

}  // namespace

bool OggVorbisToWavJob::StreamIntoTarget(ManagedBuffer& sound, InstallerStatus& failure) {
  TargetWavSink sink(Objects(), *target_, write_);
  const bool streamed = StreamOggToWav(sound.Data(), sound.Size(), sink);
  // Runs on both outcomes, before any return, so the output is closed or dropped before a whole
  // conversion opens it again.
  const InstallerStatus finished = sink.Finish(streamed);
  if (streamed && finished.GetLevel() <= StatusInformation) return true;
  if (sink.Stopped()) {
    failure = CancelledStatus(std::string());
  } else if (streamed || sink.WriteFailed()) {
    // Covers a complete image whose closing gave a warning or worse, as well as a failed write. In
    // the remaining case `failure` keeps its initial value, which sends Execute to the whole
    // conversion.
    failure = AsDroppedOutput(finished);
  }
  return false;
}

bool OggVorbisToWavJob::Execute() {
  auto* sound = GetInputAs<ManagedBuffer>(0);
  if (target_ != nullptr && sound != nullptr) {
    InstallerStatus failure;
    if (StreamIntoTarget(*sound, failure)) {
      JobProgress::Add(write_.durationWeight);
      return true;
    }
    if (IsStoppedWrite(Objects(), failure)) return false;
    if (failure.IsError()) {
      ReportFailure(failure, failure.GetMessage());
      return false;
    }
  }
  Jobs::RefPtr<ManagedBuffer> output(new ManagedBuffer());
  const bool converted = sound != nullptr && ConvertOggToWav(sound->Data(), sound->Size(), output->Block());
  output->Recount();
  // A missing input ends here too, with the same message as sound that cannot be decoded.
  if (!converted) {
    ReportError(ErrorStatusWithDetail(
        FormatLocalized("Couldn't decompress Ogg data. {ContactTechSupport} (InstallerDecompressOgg)"),
        StatusDetail(JobMediaErrorCode, "")));
    return false;
  }
  if (target_ == nullptr) {
    SetOutput(output);
    return true;
  }
  Jobs::RefPtr<RepackTargetData> targetData(new RepackTargetData(target_));
  const InstallerStatus written = WriteJobBytes(Objects(), write_, *targetData, *output);
  if (written.GetLevel() <= StatusInformation) return true;
  if (IsStoppedWrite(Objects(), written)) return false;
  ReportFailure(written, written.GetMessage());
  return false;
}

}  // namespace Kestrune::Installer
