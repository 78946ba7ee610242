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

InstallerStatus MissingInputStatus(const char* where) {
  return ErrorStatusWithDetail(FormatLocalized("{InstallFailed} {ContactTechSupport} (%s)", where),
                               StatusDetail(JobMediaErrorCode, ""));
}

}  // namespace

bool PatchJob::Execute() {
  auto* source = GetInputAs<ManagedBuffer>(0);
  auto* patch = GetInputAs<ManagedBuffer>(1);
  auto* params = GetInputAs<PatchJobParams>(2);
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
  const InstallerStatus status = ApplyPatchStep(step, output->Block());
  output->Recount();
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
  MediaRetryPolicy policy(clock_);
  const bool allowPrompt = IsMediaPromptAllowed();
  RetryDecision decision = RetryDecision::Retry;
  std::int32_t readError = 0;
  const CopyReadRetry retry = [&](const InstallerStatus& failure) {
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
  InstallerStatus status;
  {
    // An archive target holds one output at a time, and the write threads serve it too.
    const std::unique_lock<std::mutex> lock = params_.target->LockForOutput();
    status = CopyLargePatchInput(request, file, retry);
  }
  // Any status the copy returns at level 2 or more means the output was taken away.
  if (status.GetLevel() <= StatusInformation) {
    JobProgress::Add(params_.durationWeight);
    return true;
  }
  if (decision == RetryDecision::TimedOut && IsStreamingTarget()) {
    StopChainWithWarning(FormatString("WARNING: error %d reading %s from disk ", readError, JobFileName(file)));
    return false;
  }
  ReportError(AsDroppedOutput(status));
  return false;
}

bool OggVorbisToWavJob::Execute() {
  auto* sound = GetInputAs<ManagedBuffer>(0);
  Jobs::RefPtr<ManagedBuffer> output(new ManagedBuffer());
  const bool converted = sound != nullptr && ConvertOggToWav(sound->Data(), sound->Size(), output->Block());
  output->Recount();
  if (!converted) {
    ReportError(ErrorStatusWithDetail(
        FormatLocalized("Couldn't decompress Ogg data. {ContactTechSupport} (InstallerDecompressOgg)"),
        StatusDetail(JobMediaErrorCode, "")));
    return false;
  }
  SetOutput(output);
  return true;
}

}  // namespace Kestrune::Installer
