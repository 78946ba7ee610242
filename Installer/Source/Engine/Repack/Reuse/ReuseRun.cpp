// The reuse run: one work order per record, written through the current (streamed) target.
#include <limits>

#include "Installer/Source/State/InstallerState/InstallerState.h"
#include "Installer/Source/Engine/FileList/Operations/InstallRun.h"
#include "Installer/Source/Engine/Repack/Reuse/ArchiveReuse.h"
#include "Installer/Source/Engine/Repack/Target/RepackTarget.h"

namespace Kestrune::Installer {

namespace {

// The write job's open flag for outputs of a work order.
constexpr std::uint32_t WorkOrderOutputFlags = 1;

}  // namespace

// Builds one work order, using open flags that the target has first adjusted for this output name,
// and then holds the caller back if needed. When the build succeeded and the state is above its
// high water mark, it waits for jobs and merges the outcome of that wait into the result. A failed
// build returns at once, without waiting.
InstallerStatus BuildReuseWorkOrder(InstallRun& run, const RepackObjects& objects, WorkOrderBuilder builder,
                                    const RepackSource& source, const RepackDestination& destination,
                                    const RepackJobContext& context) {
  const std::uint32_t flags = destination.target->AdjustFileFlags(destination.outputName, WorkOrderOutputFlags);
  InstallerStatus status = builder(context.sourceArchive, flags, objects, source, destination, context);
  if (!status.IsError() && objects.state.IsAboveHighWater()) status.MergeWorse(run.WaitForJobs(true));
  return status;
}

WorkOrderBuilder GetWorkOrderBuilder(ReuseBuilder builder) {
  switch (builder) {
    case ReuseBuilder::Raw: return &BuildRawWorkOrder;
    case ReuseBuilder::VDACopy: return &BuildVDACopyWorkOrder;
    case ReuseBuilder::VDACopyMigration: return &BuildVDACopyMigrationWorkOrder;
    case ReuseBuilder::Patch: return &BuildPatchWorkOrder;
    case ReuseBuilder::CopyPatch: return &BuildCopyPatchWorkOrder;
  }
  // Reached only by a value outside the cases above, such as a number cast to the enum; it is
  // treated as Raw, so the caller always gets a builder it can call.
  return &BuildRawWorkOrder;
}

// Works through the records in list order and stops before the next one after an error or a cancel
// request. A cancel adds no error here, so the returned status alone does not tell that the list
// was cut short.
InstallerStatus RunReuseList(InstallRun& run, const RepackObjects& objects, const ReuseList& list,
                             const ReuseSettings& settings) {
  InstallerStatus status;
  RepackTarget* target = objects.state.Archives().GetRepackTarget();
  // Without a current target the whole list is skipped, and that counts as success.
  if (target == nullptr) return status;
  for (const ReuseRecord& record : list.records) {
    if (status.IsError() || run.IsCancelRequested()) break;
    RepackSource source;
    // Inputs beyond the slots of source.names are dropped. The same index fills md5s and channels,
    // so those need at least as many slots as names.
    for (std::size_t i = 0; i < record.inputs.size() && i < source.names.size(); ++i) {
      source.names[i] = record.inputs[i].name;
      source.md5s[i] = record.inputs[i].md5;
      source.channels[i] = record.inputs[i].channel;
    }
    RepackDestination destination;
    // Entries of 2 GiB or more are not held to their size (the field has 31 bits).
    destination.expectedSize = record.storedSize <= static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())
                                   ? static_cast<std::int32_t>(record.storedSize)
                                   : -1;
    destination.target = target;
    destination.outputName = record.entryName;
    destination.attributes = settings.options;
    RepackJobContext context;
    context.declaredSize = static_cast<std::uint32_t>(record.fileSize);
    context.sizeIsEstimate = settings.sizeIsEstimate;
    context.line = 0;
    context.durationWeight =
        EstimateReuseDuration(record.storedSize, *target, record.estimateKind, settings, list.totalStoredSize);
    context.writeOffset = static_cast<std::int64_t>(record.archiveOffset);
    context.sourceArchive = record.sourceArchive;
    status.Merge(BuildReuseWorkOrder(run, objects, GetWorkOrderBuilder(record.builder), source, destination, context));
  }
  return status;
}

}  // namespace Kestrune::Installer
