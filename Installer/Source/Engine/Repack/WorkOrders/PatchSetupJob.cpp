/*
 * Builds the rest of a patch chain while jobs already run, because only the first patch's bytes
 * tell whether the source file is needed. Execute takes those bytes from input 0 and the setup
 * data from input 1, then links read chains, patch jobs, compression and the write into one work
 * order. Each later patch job works on the result of the one before it. One merged status runs
 * through all steps: a warning or worse ends the building, and the work order is assigned only
 * when every step was added.
 */
#include "Installer/Source/Engine/Repack/WorkOrders/internal/PatchSetupJob.h"

#include "Installer/Source/State/InstallerState/InstallerState.h"
#include "Installer/Source/Engine/Repack/Patches/PatchApply.h"
#include "Installer/Source/Engine/Repack/Target/RepackTarget.h"
#include "Installer/Source/Engine/Repack/WorkOrders/internal/WorkOrderSteps.h"
#include "Installer/Source/Foundation/Symbols/FormatLocalized.h"

namespace Kestrune::Installer {

namespace {

// The flags the repack operations ask the target for (replace what is there).
constexpr std::uint32_t ReplaceFileFlag = 1;

// Opens the input and starts a chain that reads it whole (decompressed); the chain's last job is then
// the build's last job.
InstallerStatus AddInputReadChain(WorkOrderBuild& build, const PatchChainInput& input) {
  Jobs::RefPtr<HTFileJobData> handle;
  InstallerStatus status = OpenStoredSource(input.name, input.md5, input.archive, handle);
  if (MergeStep(status, AddReadJob(build, handle))) {
    MergeStep(status, AddDecompressJob(build, handle, input.name, input.md5, input.archive, BytesSlot));
  }
  return status;
}

}  // namespace

// Exactly the limit is not large yet. The limit is cast to signed so that a size of -1 compares as
// small; an unsigned comparison would make it huge.
bool IsLargePatchInput(std::int64_t size) { return size > static_cast<std::int64_t>(LargePatchInputSize); }

bool PatchSetupJob::Execute() {
  const Jobs::RefPtr<Jobs::JobData> firstPatchBytes = GetInput(0);
  auto* firstPatch = dynamic_cast<ManagedBuffer*>(firstPatchBytes.Get());
  auto* setup = GetInputAs<PatchSetupData>(1);
  // Index 0 of the inputs is the source, so a first patch must lie from 1 to RepackInputCount - 1
  // before it is used as an index below.
  if (firstPatch == nullptr || setup == nullptr || setup->target == nullptr || setup->firstPatch < 1 ||
      setup->firstPatch >= RepackInputCount) {
    ReportError(ErrorStatus(FormatLocalized("{InstallFailed} {ContactTechSupport} (PatchSetupJob::Execute)")));
    return false;
  }
  WorkOrderBuild build(Objects(), GetLine());
  InstallerStatus status;
  int sourceJob = -1;
  // The source is opened only on demand: when the patch does without it, sourceJob stays -1 and a
  // missing source cannot fail the build.
  if (PatchNeedsSource(firstPatch->Data(), firstPatch->Size())) {
    MergeStep(status, AddInputReadChain(build, setup->inputs[0]));
    sourceJob = build.lastJob;
  }
  int previousPatch = -1;
  if (status.GetLevel() <= StatusInformation) {
    const PatchChainInput& first = setup->inputs[setup->firstPatch];
    Jobs::RefPtr<PatchJob> patch = NewPatchJob(build, first.name, first.md5);
    patch->SetInput(1, firstPatchBytes);
    if (sourceJob < 0) {
      // With no source job to connect, the patch job still gets a source input, an empty buffer.
      patch->SetInput(0, Jobs::RefPtr<Jobs::JobData>(new ManagedBuffer()));
      previousPatch = build.order.AddJob(patch);
    } else {
      MergeStep(status, AppendConnected(build, patch, sourceJob, 0, &previousPatch));
    }
  }
  for (int m = setup->firstPatch + 1; m < RepackInputCount && status.GetLevel() <= StatusInformation; ++m) {
    const PatchChainInput& input = setup->inputs[m];
    // Gaps between patches are allowed: with patches at 1 and 3 and none at 2, patch 3 takes the
    // output of patch 1.
    if (input.name.empty()) continue;
    if (!MergeStep(status, AddInputReadChain(build, input))) break;
    const int patchBytesJob = build.lastJob;
    int patchJob = -1;
    if (MergeStep(status,
                  AppendConnected(build, NewPatchJob(build, input.name, input.md5), previousPatch, 0, &patchJob)) &&
        !build.order.Connect(patchBytesJob, patchJob, BytesSlot)) {
      MergeStep(status, BuildFailure("Failed to connect jobs\n"));
    }
    // After a failed step this may still be -1, but the loop condition then ends the loop before
    // it is used.
    previousPatch = patchJob;
  }
  if (status.GetLevel() <= StatusInformation) {
    // Compression has to follow the final patch job, not the read chain of a patch's own bytes.
    build.lastJob = previousPatch;
    RepackTarget& target = *setup->target;
    WriteJobParams params;
    params.outputName = setup->outputName;
    params.sourceName = setup->sourceName;
    params.attributes = setup->attributes;
    params.durationWeight = setup->durationWeight;
    params.item = setup->item;
    params.writeOffset = setup->writeOffset;
    params.expectedSize = setup->expectedSize;
    // The size the compressor announces is taken from the bytes it gets.
    const bool built =
        MergeStep(status, AddCompressJob(build, target, 1, target.AdjustFileFlags(setup->outputName, ReplaceFileFlag),
                                         BytesSlot)) &&
        MergeStep(status, AddWriteJob(build, &target, std::move(params), BytesSlot));
    if (built) MergeStep(status, AssignWorkOrder(build));
  }
  // Whatever stopped the build, the output will not be there.
  if (status.GetLevel() >= StatusWarning) ReportError(AsDroppedOutput(status));
  return status.GetLevel() <= StatusInformation;
}

}  // namespace Kestrune::Installer
