// The steps the work-order builders and the patch-setup job assemble chains from. Each step creates one
// job with the build's line, presets its own inputs, appends it to the order and connects the last job's
// output to the named input slot of the new job, which then becomes the last job. A step whose status
// reaches level 2 appends nothing; a refused connection leaves the new job in the order (it dies with
// the order, which is then not assigned) and returns the "{InstallFailed}" error.
//
// Thread safety: one build on one thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "Installer/Source/Engine/Repack/Jobs/ConversionJobs.h"
#include "Installer/Source/Engine/Repack/Jobs/JobData.h"
#include "Installer/Source/Engine/Repack/Jobs/WriteJob.h"
#include "Installer/Source/Foundation/Status/InstallerStatus.h"
#include "Source/Packages/vardo/TFile.h"
#include "Source/System/Jobs/WorkOrder.h"

namespace Kestrune::Installer {

class RepackTarget;

// The input slot the stored or converted bytes of the last job go to in most jobs.
constexpr int BytesSlot = 1;
// Open flags of source handles: the archive store delivers the entry's stored bytes.
constexpr std::uint32_t StoredBytesSourceFlags = TFILE_FILE_RAW;

struct WorkOrderBuild {
  WorkOrderBuild(const RepackObjects& jobObjects, std::uint32_t jobLine) : objects(jobObjects), line(jobLine) {}

  const RepackObjects& objects;  // handed to every job of the order
  Jobs::WorkOrder order;
  int lastJob = -1;  // -1 before the first job
  std::uint32_t line;
};

// Null for a digest that is all zero (any version), else the digest.
const std::uint8_t* DigestOrAny(const ExpectedDigest& md5);

// Opens `name` for its stored bytes into a new HTFileJobData (null archive: a loose file first, then
// every open archive).
InstallerStatus OpenStoredSource(std::string_view name, const ExpectedDigest& md5, HTARCHIVE archive,
                                 Jobs::RefPtr<HTFileJobData>& source);

// The read job that starts a chain (`migration`: the one routed to the write threads; a small source
// outside a streamed install: the one the work threads run with the rest of the chain).
InstallerStatus AddReadJob(WorkOrderBuild& build, const Jobs::RefPtr<HTFileJobData>& source, bool migration = false);
// A decompression of the stored bytes the last job read from `source` (`name` in `archive`), over a
// second handle on it. Every decoding chain from an archive has one, also for a file stored as it is: it
// checks the bytes against the file's checksums. Nothing is added for a loose file on disk (stored as it
// is, no checksums).
InstallerStatus AddDecompressJob(WorkOrderBuild& build, const Jobs::RefPtr<HTFileJobData>& source,
                                 std::string_view name, const ExpectedDigest& md5, HTARCHIVE archive, int slot);
// A compression into the target's archive settings; ok and nothing added for targets that are no archive.
InstallerStatus AddCompressJob(WorkOrderBuild& build, RepackTarget& target, std::uint64_t size, std::uint32_t fileFlags,
                               int slot);
// The block entry of a stored copy, with a second handle on the source (`name` in `archive`) through
// which the stored bytes are checked.
InstallerStatus AddBlockEntryJob(WorkOrderBuild& build, const Jobs::RefPtr<HTFileJobData>& source,
                                 std::string_view name, const ExpectedDigest& md5, HTARCHIVE archive, int slot);
InstallerStatus AddOggVorbisToWavJob(WorkOrderBuild& build, int slot);
// An Ogg-to-WAV job that writes the WAV straight into its output of `target` (a flat disk target), and
// so ends the chain: no write job follows it.
InstallerStatus AddOggVorbisToFileJob(WorkOrderBuild& build, RepackTarget* target, WriteJobParams params, int slot);
// A patch job with its name preset (input 2); inputs 0 and 1 are left to the caller.
Jobs::RefPtr<PatchJob> NewPatchJob(const WorkOrderBuild& build, std::string_view patchName,
                                   const ExpectedDigest& patchMD5);
// A patch job whose patch bytes come from the last job (slot 1) and whose source is preset empty.
InstallerStatus AddPatchJob(WorkOrderBuild& build, std::string_view patchName, const ExpectedDigest& patchMD5);
InstallerStatus AddWriteJob(WorkOrderBuild& build, RepackTarget* target, WriteJobParams params, int slot);

// Appends `job` and connects `from`'s output to its input `slot`; the index of the new job in *index
// (-1 when it could not be added). A refused connection is logged and returns the "{InstallFailed}" error.
InstallerStatus AppendConnected(WorkOrderBuild& build, const Jobs::RefPtr<Jobs::Job>& job, int from, int slot,
                                int* index);

// Hands the order to the job controller of the build's objects; a refusal is logged and returns the
// "{InstallFailed}" error.
InstallerStatus AssignWorkOrder(WorkOrderBuild& build);

// The "{InstallFailed} {ContactTechSupport}" error of a refused connection or assignment, after `line`
// went to the installer errors log.
InstallerStatus BuildFailure(const char* line);

// Merges a step's status into the build status: it takes the build status's place when it is at least
// as severe. True while the build may go on (level 1 or less).
bool MergeStep(InstallerStatus& build, const InstallerStatus& step);

}  // namespace Kestrune::Installer
