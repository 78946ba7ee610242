// PatchSetupJob: the second half of a patch work order. The order the builder assigns reads only the
// first patch input; once its bytes are known, this job appends the rest of the chain as a new work
// order: the source (only when the first patch reads one), one patch job per patch input in index
// order with each further patch read beside it, then the compression for archive targets and the
// write. It runs inline, on the thread that pumps the job controller (the install thread).
//
// Every input was resolved when the operation ran (base path, source path and pass as they were then):
// the job opens the names it is given and resolves nothing again.
//
// Thread safety: runs once, inline on the pumping thread.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "Installer/Source/Engine/Repack/Jobs/ConversionJobs.h"
#include "Installer/Source/Engine/Repack/Jobs/InstallerJob.h"
#include "Installer/Source/Engine/Repack/WorkOrders/WorkOrders.h"
#include "Source/System/Jobs/Job.h"

namespace Kestrune::Installer {

// One input of a patch operation, resolved.
struct PatchChainInput {
  std::string name;             // the name to open; empty = no such input
  ExpectedDigest md5{};         // all zero = any version
  HTARCHIVE archive = nullptr;  // where it lies; null = a loose file, or search every open archive
};

class PatchSetupData : public Jobs::JobData {
 public:
  std::array<PatchChainInput, RepackInputCount> inputs;  // 0 the source, 1 to 7 the patches
  int firstPatch = 1;
  RepackTarget* target = nullptr;
  std::string outputName;
  std::string sourceName;  // input 0 as the operation names it, for the target and messages
  std::string attributes;
  float durationWeight = 0.0f;
  std::shared_ptr<const ItemInFlight> item;  // as WriteJobParams::item
  std::int64_t writeOffset = -1;
  std::int32_t expectedSize = -1;
};

// True when a first patch input of `size` bytes is copied whole by the copy job instead of being patched
// in memory (a failed size query, -1, is not: the patch chain's read then reports it).
bool IsLargePatchInput(std::int64_t size);

// Input 0: the first patch's bytes; input 1: PatchSetupData. No output: the job succeeds when the new
// order was assigned; a failure to build it is reported (level 3) and nothing of it runs.
class PatchSetupJob : public InstallerJob {
 public:
  PatchSetupJob(const RepackObjects& objects, std::uint32_t line) : InstallerJob(objects, 2, line) {
    SetRunInline(true);
  }
  bool Execute() override;
  std::uint32_t GetType() const override { return PatchSetupJobType; }
};

}  // namespace Kestrune::Installer
