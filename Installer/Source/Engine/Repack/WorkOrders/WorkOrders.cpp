/*
 * Turns one repack operation into jobs for the installer's controller. The public builders mostly
 * pick a migration flag and a conversion for one of two shared chains: one decodes the source and
 * rebuilds it for the target, the other copies stored bytes and falls back to the first when it
 * can't. Patches get a chain that reads the first patch and ends in a setup job carrying all
 * resolved inputs. Files too large for this are scheduled as single jobs outside a work order. A
 * status of warning or worse stops the building, and a chain reaches the controller only after its
 * last step was added.
 */
#include "Installer/Source/Engine/Repack/WorkOrders/WorkOrders.h"

#include <algorithm>

#include "Installer/Source/State/InstallerState/InstallerState.h"
#include "Installer/Source/Engine/Commit/ConflictManager.h"
#include "Installer/Source/Foundation/Files/VDAFile.h"
#include "Installer/Source/Engine/Repack/Jobs/LargeFileJobs.h"
#include "Installer/Source/Engine/Repack/Jobs/TransferJobs.h"
#include "Installer/Source/Engine/Repack/Patches/PatchApply.h"
#include "Installer/Source/Engine/Repack/Target/RepackTarget.h"
#include "Installer/Source/Engine/Repack/WorkOrders/internal/PatchSetupJob.h"
#include "Installer/Source/Engine/Repack/WorkOrders/internal/WorkOrderSteps.h"
#include "Source/Packages/vardo/TFile.h"
#include "Source/System/File/File.h"
#include "Source/System/Debug/ErrorRecord.h"

namespace Kestrune::Installer {

namespace {

bool Continues(const InstallerStatus& status) { return status.GetLevel() <= StatusInformation; }

// Builds a fresh set on each call because the jobs move it away. The source name is input 0,
// whatever the output is called.
WriteJobParams WriteParams(const RepackSource& source, const RepackDestination& destination,
                           const RepackJobContext& context) {
  WriteJobParams params;
  params.outputName = destination.outputName;
  params.sourceName = source.names[0];
  params.attributes = destination.attributes;
  params.durationWeight = context.durationWeight;
  params.writeOffset = context.writeOffset;
  params.expectedSize = destination.expectedSize;
  params.item = context.item;
  return params;
}

// What a chain does to the file's bytes between the read (and decompression) and the compression.
enum class Conversion {
  // The only value with which a file may go in pieces, and the one the stored copy falls back to.
  None,
  WholeFilePatch,  // input 0 is a patch that carries its whole result (or the file itself, proven by its digest)
  OggToWav,
};

// Adds at most one job. For WholeFilePatch it is input 0 itself, with its own digest, that is
// handed over as the patch.
InstallerStatus AddConversion(WorkOrderBuild& build, Conversion conversion, const RepackSource& source) {
  switch (conversion) {
    case Conversion::None: return InstallerStatus();
    case Conversion::WholeFilePatch: return AddPatchJob(build, source.names[0], source.md5s[0]);
    case Conversion::OggToWav: return AddOggVorbisToWavJob(build, 0);
  }
  return InstallerStatus();
}

// A large file for a file of its own goes in pieces that decode side by side (LargeFileJobs.h).
bool GoesInPieces(const RepackDestination& destination, std::uint64_t size, bool migration, Conversion conversion) {
  // A file of exactly LargeFileSplitSize still goes through the ordinary chain. The target must be
  // flat and not an archive, and a conversion or a migration rules pieces out.
  const RepackTarget& target = *destination.target;
  return conversion == Conversion::None && !migration && size > LargeFileSplitSize && target.IsFlatTarget() &&
         !target.IsVDAArchive();
}

InstallerStatus ScheduleLargeFilePieces(HTARCHIVE archive, const RepackObjects& objects, const RepackSource& source,
                                        const RepackDestination& destination, const RepackJobContext& context,
                                        Jobs::RefPtr<HTFileJobData> input, std::uint32_t size) {
  WriteJobParams params = WriteParams(source, destination, context);
  // A size that contradicts the expected one is reported here, before the output exists or a piece
  // is scheduled.
  InstallerStatus status = CheckExpectedSize(params, size);
  if (status.IsError()) return status;
  LargeFileChecksums checksums;
  // The checksums have to be read now, since `input` is moved into the output below.
  checksums.crc32 = TFileGetFileCRC32(input->GetHandle());
  Kestrune::Debug::IgnoreFailure(TFileGetFileMD5(input->GetHandle(), checksums.md5.data()),
                                 "an entry without an MD5 leaves the digest zero");
  Kestrune::Debug::IgnoreFailure(TFileGetCheckReadMD5(input->GetHandle(), checksums.checkRead.data()),
                                 "a file its archive's check did not hash is hashed as it is written");
  // Rounds up. With a piece size P, a file of 2P + 1 bytes gives 3P / P = 3 pieces. The output is
  // told this count and gets one FinishPiece call for each piece that can't be scheduled.
  const std::uint32_t pieces = (size + LargeFilePieceSize - 1) / LargeFilePieceSize;
  Jobs::RefPtr<LargeFileOutput> output(
      new LargeFileOutput(objects, destination.target, std::move(params), size, checksums, std::move(input), pieces));
  for (std::uint32_t index = 0; index < pieces; ++index) {
    LargeFilePiece piece;
    piece.sourceName = source.names[0];
    piece.md5 = source.md5s[0];
    piece.archive = archive;
    // The index is widened before the multiplication, so the product is formed in 64 bits.
    piece.offset = std::uint64_t{index} * LargeFilePieceSize;
    // Only the last piece can be shorter: for 2P + 1 bytes, index 2 starts at 2P and min(P, 1)
    // leaves one byte.
    piece.size = static_cast<std::uint32_t>(std::min<std::uint64_t>(LargeFilePieceSize, size - piece.offset));
    InstallerJobController& controller = objects.state;
    if (!controller.Schedule(
            Jobs::RefPtr<Jobs::Job>(new LargeFilePieceJob(objects, output, std::move(piece), context.line)))) {
      // The pieces scheduled so far still end the output: the rest count as failed.
      const InstallerStatus refused = BuildFailure("Failed to assign work order\n");
      // The failure is recorded before the remaining pieces are finished, so the output already
      // knows of it when the last one is counted.
      output->Fail(refused);
      // Starts at the refused piece itself. If index 2 of 5 is refused, pieces 2, 3 and 4 are
      // finished here, while 0 and 1 are already with the controller.
      for (std::uint32_t left = index; left < pieces; ++left) {
        bool last = false;
        IgnoreStatus(output->FinishPiece(&last), "the refusal is what is reported");
      }
      return refused;
    }
  }
  return status;
}

// Read, decompress when stored compressed, convert, compress for archive targets, write.
InstallerStatus BuildDecodingChain(HTARCHIVE archive, std::uint32_t fileFlags, const RepackObjects& objects,
                                   const RepackSource& source, const RepackDestination& destination,
                                   const RepackJobContext& context, bool migration, Conversion conversion) {
  // Opens the source, then adds the steps in the order the bytes pass through them. An open that
  // fails, or a size that can't be read, leaves a status that skips the whole chain.
  const ExpectedDigest& md5 = source.md5s[0];
  WorkOrderBuild build(objects, context.line);
  Jobs::RefPtr<HTFileJobData> input;
  InstallerStatus status = OpenStoredSource(source.names[0], md5, archive, input);
  // A sound is stored compressed whatever the target's flags say, and the compressor takes the size of
  // its WAV image from the bytes it gets.
  const bool sound = conversion == Conversion::OggToWav;
  // A sound for a file of its own is decoded straight into the file, so its WAV is never held whole.
  const bool soundIntoFile = sound && destination.target->IsFlatTarget() && !destination.target->IsVDAArchive();
  // For a sound this 1 stays as it is, because the size query below is skipped; for other files
  // the real size replaces it or the chain isn't built.
  std::uint32_t size = 1;
  if (Continues(status) && !sound && MergeStep(status, VDAFile::GetFileSize(&size, input->GetHandle()))) {
    // Reported before the choice between pieces and chain, so the caller learns the size on both
    // routes. For a sound nothing is written.
    if (context.inputSize != nullptr) *context.inputSize = size;
    if (GoesInPieces(destination, size, migration, conversion))
      return ScheduleLargeFilePieces(archive, objects, source, destination, context, std::move(input), size);
  }
  // The && order is the job order, and each step connects to the one before it. A sound going
  // straight into its file ends with the decoder; the other routes go on through conversion,
  // compression (a step that adds nothing for flat files) and the write.
  const bool built =
      Continues(status) && MergeStep(status, AddReadJob(build, input, migration)) &&
      MergeStep(status, AddDecompressJob(build, input, source.names[0], md5, archive, BytesSlot)) &&
      (soundIntoFile
           ? MergeStep(status,
                       AddOggVorbisToFileJob(build, destination.target, WriteParams(source, destination, context), 0))
           : MergeStep(status, AddConversion(build, conversion, source)) &&
                 MergeStep(status, AddCompressJob(build, *destination.target, size,
                                                  sound ? fileFlags | TFILE_ENTRY_COMPRESSED : fileFlags, BytesSlot)) &&
                 MergeStep(status, AddWriteJob(build, destination.target, WriteParams(source, destination, context),
                                               BytesSlot)));
  // Nothing has been handed to the controller until here, so a chain that broke off halfway leaves
  // no job running.
  if (built) MergeStep(status, AssignWorkOrder(build));
  return status;
}

// Moves the stored bytes without decoding and recompressing them. If the source can't be opened
// this way, the target archive isn't available, the entry doesn't qualify or its size differs, the
// decoding chain does the work instead.
InstallerStatus BuildVDACopyChain(HTARCHIVE archive, std::uint32_t fileFlags, const RepackObjects& objects,
                                  const RepackSource& source, const RepackDestination& destination,
                                  const RepackJobContext& context, bool migration) {
  WorkOrderBuild build(objects, context.line);
  Jobs::RefPtr<HTFileJobData> input;
  InstallerStatus status = OpenStoredSource(source.names[0], source.md5s[0], archive, input);
  HTARCHIVE targetArchive = nullptr;
  if (Continues(status)) status.MergeWorse(destination.target->GetVDAArchive(&targetArchive));
  // Borrowed from `input`; it must not be used once that is reset below.
  HTFILE* handle = input->GetHandle();
  // An expected size of -1 sets no condition. Otherwise it is compared with the compressed size,
  // since those are the bytes this chain would write: 500 expected against 480 stored leads to the
  // decoding chain.
  const bool sizeDiffers =
      destination.expectedSize != -1 &&
      std::int64_t{destination.expectedSize} != static_cast<std::int64_t>(TFileGetFileCompressedSize(handle));
  if (!Continues(status) || !CanCopyStoredBytes(handle, targetArchive, fileFlags) || sizeDiffers) {
    // The decoding chain opens the source for itself, so this handle is let go first. The status
    // gathered so far is dropped too: what the caller sees is the outcome of the second attempt.
    input.Reset();
    return BuildDecodingChain(archive, fileFlags, objects, source, destination, context, migration, Conversion::None);
  }
  bool built = MergeStep(status, AddReadJob(build, input, migration));
  // The block entry job belongs only to a write without a given offset. With an offset, the write
  // job connects directly to the read.
  if (built && context.writeOffset == -1) {
    built = MergeStep(status, AddBlockEntryJob(build, input, source.names[0], source.md5s[0], archive, BytesSlot));
  }
  built = built && MergeStep(status, AddWriteJob(build, destination.target, WriteParams(source, destination, context),
                                                 BytesSlot));
  if (built) MergeStep(status, AssignWorkOrder(build));
  return status;
}

// The lowest patch input that is given; -1 when there is none.
int FirstPatchInput(const RepackSource& source) {
  // Starts at 1 because input 0 is the file to be patched. With names {"old", "", "p"} the result
  // is 2.
  for (int m = 1; m < RepackInputCount; ++m) {
    if (!source.names[m].empty()) return m;
  }
  return -1;
}

// A first patch input too large for memory goes to the copy job, which streams it into the target.
InstallerStatus ScheduleLargePatchCopy(const RepackSource& source, int firstPatch, const PatchChainInput& patch,
                                       const RepackObjects& objects, const RepackDestination& destination,
                                       const RepackJobContext& context) {
  // The check takes a plain array, hence the copy. It writes as many strings as `source.names`
  // holds, so PatchOperationInputs must not be smaller than that.
  std::string names[PatchOperationInputs];
  std::copy(source.names.begin(), source.names.end(), names);
  InstallerStatus status = CheckLargePatchRoute(objects.messages, names, firstPatch);
  // The copy needs the file's bytes, not their stored form.
  Jobs::RefPtr<HTFileJobData> input(new HTFileJobData());
  // Opened only when the check lets this route pass. Flags of 0 ask for the decoded content.
  if (Continues(status)) {
    status.MergeWorse(
        VDAFile::OpenFromArchive(patch.name, DigestOrAny(patch.md5), patch.archive, 0, input->HandleSlot()));
  }
  if (!Continues(status)) return status;
  CopyPatchJobParams params;
  params.target = destination.target;
  params.outputName = destination.outputName;
  params.writeOffset = context.writeOffset;
  // The patch's own digest is the expected one, because the copied bytes are those of the patch
  // input.
  params.expectedMD5 = patch.md5;
  params.durationWeight = context.durationWeight;
  params.item = context.item;
  Jobs::RefPtr<CopyPatchJob> copy(new CopyPatchJob(objects, std::move(params), context.line));
  copy->SetInput(0, input);
  InstallerJobController& controller = objects.state;
  // A single job needs no work order, so it goes to the controller directly.
  if (!controller.Schedule(copy)) status.MergeWorse(BuildFailure("Failed to assign work order\n"));
  return status;
}

// A loose input named without a root (no source path) lies below the working directory. It is made
// absolute before the conflict manager sees it: a later pass would otherwise hang it below an empty
// root and read "\name", which the host takes for a folder of its own root.
std::string LooseInputPath(const std::string& path) {
  // An empty path and one that already has a root come back unchanged, as does a path that can't
  // be made absolute.
  if (path.empty() || File::GetRootLength(path.c_str()) != 0) return path;
  char absolute[File::MaxPathBytes + 1];
  return File::MakeAbsolutePath(path.c_str(), absolute, sizeof absolute) ? std::string(absolute) : path;
}

}  // namespace

InstallerStatus BuildRawWorkOrder(HTARCHIVE archive, std::uint32_t fileFlags, const RepackObjects& objects,
                                  const RepackSource& source, const RepackDestination& destination,
                                  const RepackJobContext& context) {
  return BuildDecodingChain(archive, fileFlags, objects, source, destination, context, false, Conversion::None);
}

// With the migration flag the source is read by the migration job, and the file is never split
// into pieces, whatever its size.
InstallerStatus BuildRawMigrationWorkOrder(HTARCHIVE archive, std::uint32_t fileFlags, const RepackObjects& objects,
                                           const RepackSource& source, const RepackDestination& destination,
                                           const RepackJobContext& context) {
  return BuildDecodingChain(archive, fileFlags, objects, source, destination, context, true, Conversion::None);
}

InstallerStatus BuildVDACopyWorkOrder(HTARCHIVE archive, std::uint32_t fileFlags, const RepackObjects& objects,
                                      const RepackSource& source, const RepackDestination& destination,
                                      const RepackJobContext& context) {
  return BuildVDACopyChain(archive, fileFlags, objects, source, destination, context, false);
}

// The migration flag is also passed on when the copy falls back to decoding, so the read job stays
// the migration one on both routes.
InstallerStatus BuildVDACopyMigrationWorkOrder(HTARCHIVE archive, std::uint32_t fileFlags, const RepackObjects& objects,
                                               const RepackSource& source, const RepackDestination& destination,
                                               const RepackJobContext& context) {
  return BuildVDACopyChain(archive, fileFlags, objects, source, destination, context, true);
}

// The sound's size is not queried, so `context.inputSize` stays untouched for this builder.
InstallerStatus BuildOggWorkOrder(HTARCHIVE archive, std::uint32_t fileFlags, const RepackObjects& objects,
                                  const RepackSource& source, const RepackDestination& destination,
                                  const RepackJobContext& context) {
  return BuildDecodingChain(archive, fileFlags, objects, source, destination, context, false, Conversion::OggToWav);
}

InstallerStatus BuildCopyPatchWorkOrder(HTARCHIVE archive, std::uint32_t fileFlags, const RepackObjects& objects,
                                        const RepackSource& source, const RepackDestination& destination,
                                        const RepackJobContext& context) {
  return BuildDecodingChain(archive, fileFlags, objects, source, destination, context, false,
                            Conversion::WholeFilePatch);
}

// Only the first patch is read by this chain. The setup job at its end receives the resolved
// names, digests and archives of the other inputs along with the write settings.
InstallerStatus BuildPatchWorkOrder(HTARCHIVE archive, std::uint32_t, const RepackObjects& objects,
                                    const RepackSource& source, const RepackDestination& destination,
                                    const RepackJobContext& context) {
  const int firstPatch = FirstPatchInput(source);
  // Without a patch there is nothing to do: the result is a success and no job is scheduled.
  if (firstPatch < 0) return InstallerStatus();
  // Every input is resolved now, while the base path, source path and pass are this operation's.
  Jobs::RefPtr<PatchSetupData> setup(new PatchSetupData());
  // Input 0 is taken by the name it was given, without a search; an archive set in the context
  // goes before the `archive` argument.
  setup->inputs[0] = {source.names[0], source.md5s[0],
                      context.sourceArchive != nullptr ? context.sourceArchive : archive};
  for (int m = 1; m < RepackInputCount; ++m) {
    // An unused input keeps its default entry, so the positions in `setup->inputs` match those in
    // `source.names`.
    if (source.names[m].empty()) continue;
    const ResolvedInput resolved =
        ResolveInput(objects, source.names[m], DigestOrAny(source.md5s[m]), source.channels[m]);
    // The name stored is the resolved one, base path included, which is why a later change of the
    // base path doesn't reach these jobs.
    setup->inputs[m] = {resolved.fullName, source.md5s[m], resolved.archive};
  }
  // Refers into `setup`, so it stays valid while that is held.
  const PatchChainInput& patch = setup->inputs[firstPatch];
  WorkOrderBuild build(objects, context.line);
  Jobs::RefPtr<HTFileJobData> input;
  InstallerStatus status = OpenStoredSource(patch.name, patch.md5, patch.archive, input);
  if (!Continues(status)) return status;
  // Measured by the full file size, not the compressed one. On this route the build is left
  // unassigned and a single copy job replaces the chain.
  if (IsLargePatchInput(static_cast<std::int64_t>(TFileGetFileSize(input->GetHandle())))) {
    return ScheduleLargePatchCopy(source, firstPatch, patch, objects, destination, context);
  }
  // The setup job is constructed with just the shared objects and the line, so everything it needs
  // from this operation travels in this data.
  setup->firstPatch = firstPatch;
  setup->target = destination.target;
  setup->outputName = destination.outputName;
  setup->sourceName = source.names[0];
  setup->attributes = destination.attributes;
  setup->durationWeight = context.durationWeight;
  setup->item = context.item;
  setup->writeOffset = context.writeOffset;
  setup->expectedSize = destination.expectedSize;
  Jobs::RefPtr<PatchSetupJob> setupJob(new PatchSetupJob(objects, context.line));
  // Input 1 is set by hand, while the connection below uses slot 0 for what the previous job
  // delivers.
  setupJob->SetInput(1, setup);
  // AppendConnected needs somewhere to put the index. The setup job is the last of this order, so
  // lastJob isn't moved on to it.
  int setupIndex = -1;
  const bool built =
      MergeStep(status, AddReadJob(build, input)) &&
      MergeStep(status, AddDecompressJob(build, input, patch.name, patch.md5, patch.archive, BytesSlot)) &&
      MergeStep(status, AppendConnected(build, setupJob, build.lastJob, 0, &setupIndex));
  if (built) MergeStep(status, AssignWorkOrder(build));
  return status;
}

// Finds where an input lives. With an empty search list it is a file on disk; otherwise the first
// archive, from the back of the list, that holds it. A given `md5` must point to 16 bytes.
ResolvedInput ResolveInput(const RepackObjects& objects, std::string_view name, const std::uint8_t* md5,
                           std::int32_t channel) {
  InstallerState& state = objects.state;
  // Held until the return, because `list` is a reference into the shared state and is walked to
  // the end below.
  Thread::LockGuard lock(&state.ConverterLock());
  const std::vector<ArchiveEntry>& list = state.Archives().GetArchiveSearchList(channel);
  ResolvedInput resolved;
  // Only a list without entries leads to the disk. If it has entries and none of them serves this
  // request, the input counts as not found.
  if (list.empty()) {
    const std::string path =
        LooseInputPath(state.Paths().GetSourcePath() + state.Paths().GetBasePath() + std::string(name));
    // The conflict manager gets the path together with the current pass, and its answer may name
    // another place than `path`.
    resolved.fullName =
        objects.conflicts.GetPathBeforePass(static_cast<std::uint32_t>(state.Counters().GetPassCounter()), path);
    return resolved;
  }
  // Inside an archive the name has the base path but not the source path, which applies only to
  // files on disk.
  resolved.fullName = state.Paths().GetBasePath() + std::string(name);
  // A null pointer and sixteen zero bytes mean the same here: no particular version is asked for.
  const bool anyVersion = md5 == nullptr || std::all_of(md5, md5 + 16, [](std::uint8_t b) { return b == 0; });
  // Newest first; reuse and patch archives only serve a given version.
  const auto looksIn = [anyVersion](const ArchiveEntry& entry) {
    // Entries without an archive are skipped in both loops. A patch archive, for example, is
    // passed over when no digest is given and searched when there is one.
    return entry.archive != nullptr &&
           !(anyVersion && (entry.priority == ReuseArchivePriority || entry.priority == PatchArchivePriority));
  };
  // Going backwards makes the newest archive win when several hold the same name.
  for (auto entry = list.rbegin(); entry != list.rend(); ++entry) {
    VDAFile file;
    // The filter comes first, so the lookup never gets a null archive. Any result below an error
    // counts as found, a warning included.
    if (looksIn(*entry) &&
        file.FindInArchive(resolved.fullName, anyVersion ? nullptr : md5, entry->archive).GetLevel() < StatusError) {
      resolved.archive = entry->archive;
      return resolved;
    }
  }
  // The names cost more than the search: they are made only for the error of an input no archive holds.
  for (auto entry = list.rbegin(); entry != list.rend(); ++entry)
    if (looksIn(*entry))
      resolved.searched += (resolved.searched.empty() ? "" : ", ") + ArchiveDisplayName(entry->archive);
  // Not found: `archive` was never set, while `fullName` and the list of searched archives are
  // there for the caller's error message.
  return resolved;
}

}  // namespace Kestrune::Installer
