/*
 * Assembles job chains for the repack work orders one step at a time. AddReadJob puts the first
 * job in and records its index in the shared WorkOrderBuild; the later steps then hook their job
 * to the recorded last one and move the record on. So the read must come first, and the order of
 * the calls is the order in which the bytes pass from job to job. A step that isn't needed for the
 * given file or target adds nothing and reports success. AssignWorkOrder hands the finished order
 * to the controller.
 */
#include "Installer/Source/Engine/Repack/WorkOrders/internal/WorkOrderSteps.h"

#include <algorithm>

#include "Installer/Source/State/InstallerState/InstallerState.h"
#include "Installer/Source/Foundation/Files/VDAFile.h"
#include "Installer/Source/Engine/Repack/Jobs/ReadJob.h"
#include "Installer/Source/Engine/Repack/Jobs/TransferJobs.h"
#include "Installer/Source/Engine/Repack/Target/RepackTarget.h"
#include "Installer/Source/Foundation/Symbols/FormatLocalized.h"
#include "Installer/Source/Foundation/Paths/Paths.h"
#include "Source/System/Log/Log.h"

namespace Kestrune::Installer {

namespace {

// Appends a job that starts a chain (no connection).
void AppendFirst(WorkOrderBuild& build, const Jobs::RefPtr<Jobs::Job>& job) { build.lastJob = build.order.AddJob(job); }

// The record moves on only when the connection was made, so after a failure lastJob still names
// the previous job of the chain.
InstallerStatus AppendAfterLast(WorkOrderBuild& build, const Jobs::RefPtr<Jobs::Job>& job, int slot) {
  int index = -1;
  InstallerStatus status = AppendConnected(build, job, build.lastJob, slot, &index);
  if (status.GetLevel() <= StatusInformation) build.lastJob = index;
  return status;
}

}  // namespace

// Sixteen zero bytes stand for "no digest given" and become null; one nonzero byte is enough to
// make it count. The result points into `md5`, which must outlive its use.
const std::uint8_t* DigestOrAny(const ExpectedDigest& md5) {
  return std::all_of(md5.begin(), md5.end(), [](std::uint8_t b) { return b == 0; }) ? nullptr : md5.data();
}

// The holder is replaced before the open, so `source` is non-null even when the open fails. Check
// the status before using its handle.
InstallerStatus OpenStoredSource(std::string_view name, const ExpectedDigest& md5, HTARCHIVE archive,
                                 Jobs::RefPtr<HTFileJobData>& source) {
  source = Jobs::RefPtr<HTFileJobData>(new HTFileJobData());
  return VDAFile::OpenFromArchive(name, DigestOrAny(md5), archive, StoredBytesSourceFlags, source->HandleSlot());
}

InstallerStatus AddReadJob(WorkOrderBuild& build, const Jobs::RefPtr<HTFileJobData>& source, bool migration) {
  // A streamed install reads its sources in order on the read thread, as the bytes arrive.
  const bool small = !migration && !IsStreamingTarget(build.objects.state) &&
                     TFileGetFileCompressedSize(source->GetHandle()) <= SmallOutputBytes;
  // Migration is decided first, so a small file in a migration still gets the migration job.
  // Otherwise a stored size up to and including SmallOutputBytes takes the small one.
  Jobs::RefPtr<ReadJob> read(migration ? new MigrationReadJob(build.objects, build.line)
                             : small   ? new SmallReadJob(build.objects, build.line)
                                       : new ReadJob(build.objects, build.line));
  read->SetInput(0, source);
  AppendFirst(build, read);
  return InstallerStatus();
}

namespace {

// A second handle on the source that decodes stored bytes it is pointed at.
InstallerStatus OpenDecodingHandle(std::string_view name, const ExpectedDigest& md5, HTARCHIVE archive,
                                   Jobs::RefPtr<HTFileJobData>& handle) {
  // The flags are 0 here, where OpenStoredSource passes StoredBytesSourceFlags: this handle gives
  // decoded content, not the stored form.
  handle = Jobs::RefPtr<HTFileJobData>(new HTFileJobData());
  return VDAFile::OpenFromArchiveDetached(name, DigestOrAny(md5), archive, 0, handle->HandleSlot());
}

// A job that checks the stored bytes the last job read from `source` through a second handle on it.
InstallerStatus AddCheckingJob(WorkOrderBuild& build, const Jobs::RefPtr<Jobs::Job>& job,
                               const Jobs::RefPtr<HTFileJobData>& source, std::string_view name,
                               const ExpectedDigest& md5, HTARCHIVE archive, int slot) {
  // The second handle is opened before the job joins the order, so a failed open leaves the chain
  // as it was. The job holds both: its own handle as input 0, and the one the read job uses as
  // StoredSourceInput.
  Jobs::RefPtr<HTFileJobData> second;
  InstallerStatus status = OpenDecodingHandle(name, md5, archive, second);
  if (status.GetLevel() >= StatusWarning) return status;
  job->SetInput(0, second);
  job->SetInput(StoredSourceInput, source);
  status.MergeWorse(AppendAfterLast(build, job, slot));
  return status;
}

}  // namespace

InstallerStatus AddDecompressJob(WorkOrderBuild& build, const Jobs::RefPtr<HTFileJobData>& source,
                                 std::string_view name, const ExpectedDigest& md5, HTARCHIVE archive, int slot) {
  // A loose file on disk is stored as it is and has no checksums to check.
  if (source->GetHandle()->GetOwnerArchive() == nullptr && !TFileIsCompressed(source->GetHandle())) {
    // Both conditions must hold: a compressed loose file still needs decoding, and an uncompressed
    // archive entry still has its checksums checked. With no job added, the next step connects
    // directly to the read.
    return InstallerStatus();
  }
  return AddCheckingJob(build, Jobs::RefPtr<Jobs::Job>(new DecompressJob(build.objects, build.line)), source, name, md5,
                        archive, slot);
}

// `size` is the length before compression. A target that isn't an archive gets no job, and the
// write then connects to whichever job came before.
InstallerStatus AddCompressJob(WorkOrderBuild& build, RepackTarget& target, std::uint64_t size, std::uint32_t fileFlags,
                               int slot) {
  if (!target.IsVDAArchive()) return InstallerStatus();
  Jobs::RefPtr<HTFileJobData> compressor(new HTFileJobData());
  InstallerStatus status = target.OpenCompressor(size, fileFlags, compressor->HandleSlot());
  if (status.GetLevel() >= StatusWarning) return status;
  Jobs::RefPtr<CompressJob> compress(new CompressJob(build.objects, build.line));
  compress->SetInput(0, compressor);
  status.MergeWorse(AppendAfterLast(build, compress, slot));
  return status;
}

// Takes the place of the decompress and compress steps when stored bytes are copied as they are;
// its two handles are set up just as for decompression.
InstallerStatus AddBlockEntryJob(WorkOrderBuild& build, const Jobs::RefPtr<HTFileJobData>& source,
                                 std::string_view name, const ExpectedDigest& md5, HTARCHIVE archive, int slot) {
  return AddCheckingJob(build, Jobs::RefPtr<Jobs::Job>(new BlockEntryJob(build.objects, build.line)), source, name, md5,
                        archive, slot);
}

InstallerStatus AddOggVorbisToWavJob(WorkOrderBuild& build, int slot) {
  return AppendAfterLast(build, Jobs::RefPtr<Jobs::Job>(new OggVorbisToWavJob(build.objects, build.line)), slot);
}

// Ends a chain by itself: the job gets the target and the write parameters, so no write job
// follows it.
InstallerStatus AddOggVorbisToFileJob(WorkOrderBuild& build, RepackTarget* target, WriteJobParams params, int slot) {
  return AppendAfterLast(
      build, Jobs::RefPtr<Jobs::Job>(new OggVorbisToWavJob(build.objects, target, std::move(params), build.line)),
      slot);
}

// The name is copied into the parameters, so the view need not outlive the call. Input 0 stays
// unset for the caller to fill, as AddPatchJob does with an empty buffer.
Jobs::RefPtr<PatchJob> NewPatchJob(const WorkOrderBuild& build, std::string_view patchName,
                                   const ExpectedDigest& patchMD5) {
  Jobs::RefPtr<PatchJob> patch(new PatchJob(build.objects, patchMD5, build.line));
  patch->SetInput(2, Jobs::RefPtr<Jobs::JobData>(new PatchJobParams(std::string(patchName))));
  return patch;
}

InstallerStatus AddPatchJob(WorkOrderBuild& build, std::string_view patchName, const ExpectedDigest& patchMD5) {
  Jobs::RefPtr<PatchJob> patch = NewPatchJob(build, patchName, patchMD5);
  patch->SetInput(0, Jobs::RefPtr<Jobs::JobData>(new ManagedBuffer()));
  return AppendAfterLast(build, patch, BytesSlot);
}

InstallerStatus AddWriteJob(WorkOrderBuild& build, RepackTarget* target, WriteJobParams params, int slot) {
  Jobs::RefPtr<WriteJob> write(new WriteJob(build.objects, std::move(params), build.line));
  write->SetInput(0, Jobs::RefPtr<Jobs::JobData>(new RepackTargetData(target)));
  return AppendAfterLast(build, write, slot);
}

InstallerStatus AppendConnected(WorkOrderBuild& build, const Jobs::RefPtr<Jobs::Job>& job, int from, int slot,
                                int* index) {
  *index = build.order.AddJob(job);
  // The index is tested before it is used for the connection. It is stored in `*index` even on
  // failure, and lastJob is left alone: moving it is up to the caller.
  if (*index < 0 || !build.order.Connect(from, *index, slot)) return BuildFailure("Failed to connect jobs\n");
  return InstallerStatus();
}

// Comes last, once each step has succeeded; an order that is never assigned is simply dropped with
// its build.
InstallerStatus AssignWorkOrder(WorkOrderBuild& build) {
  InstallerJobController& controller = build.objects.state;
  if (build.order.Assign(controller)) return InstallerStatus();
  return BuildFailure("Failed to assign work order\n");
}

// The given line goes to the error log only, while the returned status carries a general localized
// text. Printing through "%s" keeps a percent sign in the line from being read as a format.
InstallerStatus BuildFailure(const char* line) {
  Log::Printf(0, GetInstallerErrorsLogPath(), "%s", line);
  return ErrorStatus(FormatLocalized("{InstallFailed} {ContactTechSupport}"));
}

// The answer depends on the accumulated status, not on this step alone. Joined with &&, the first
// step that ends in a warning or worse keeps the later ones from being built.
bool MergeStep(InstallerStatus& build, const InstallerStatus& step) {
  build.MergeWorse(step);
  return build.GetLevel() <= StatusInformation;
}

}  // namespace Kestrune::Installer
