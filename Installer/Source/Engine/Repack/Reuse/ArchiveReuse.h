// The archive reuse scan: when a streamed archive container is prepared, every entry whose stored bytes
// are not present locally yet may be produced here instead of downloaded: the same content may lie in
// another open archive, or a patch archive may produce it. The scan decides for each entry how (one
// ReuseRecord per decision); the run turns each record into a work order that writes the entry's stored
// bytes at their place in the container through the current (streamed) target.
//
// The container is never a source: an entry is taken from another archive only, also when the container
// answers a lookup first, and archives are told apart by the canonical form of their paths (so a second
// handle on the container's file is the container too). An entry whose digest is unknown is never
// matched by content. A process-wide bit set per container (ArchiveBitSetMap) remembers the entries
// handled, so each is scheduled at most once per install.
//
// With "MarkLowResTexturesAsLocal" in the product data (a number not 0), a low-resolution terrain texture
// ("tex1.adt" in its name) that nothing else produces is marked present in the streamed container's
// partial file instead: its stored bytes and their MD5 chunk digests are never downloaded.
//
// Thread safety: the scan and the run execute on the install thread; ArchiveBitSetMap takes its own lock.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "Installer/Source/Engine/Repack/WorkOrders/WorkOrders.h"
#include "Installer/Source/Foundation/Status/InstallerStatus.h"
#include "Source/Packages/vardo/TFile.h"

namespace Kestrune::Installer {

class InstallRun;
class RepackTarget;

// Which entries of each container have been handled, by the canonical path of the container.
namespace ArchiveBitSetMap {
bool Test(const std::string& archivePath, std::uint32_t index);
// The container's set grows to hold the index.
void Set(const std::string& archivePath, std::uint32_t index);
// At the start of every install.
void Clear();
}  // namespace ArchiveBitSetMap

// How the time of producing a record is estimated (EstimateReuseDuration).
enum class ReuseEstimateKind : std::int32_t { Patch = 2, CopyPatch = 4 };

// The work-order builder a record is made with (RunReuseList calls it).
enum class ReuseBuilder { Raw, VDACopy, VDACopyMigration, Patch, CopyPatch };
WorkOrderBuilder GetWorkOrderBuilder(ReuseBuilder builder);

struct ReuseInput {
  std::string name;  // the full name it was found under (base path + name)
  std::array<std::uint8_t, 16> md5{};
  std::int32_t channel = 0;
};

struct ReuseRecord {
  std::array<std::uint8_t, 16> md5{};
  std::string entryName;  // the container's entry, the output's name
  std::uint64_t archiveOffset = 0;
  std::uint64_t fileSize = 0;
  std::uint64_t storedSize = 0;
  ReuseBuilder builder = ReuseBuilder::Raw;
  HTARCHIVE sourceArchive = nullptr;
  ReuseEstimateKind estimateKind = ReuseEstimateKind::Patch;
  std::vector<ReuseInput> inputs;  // at most RepackInputCount
};

struct ReuseList {
  std::vector<ReuseRecord> records;  // in scan order
  std::uint64_t totalStoredSize = 0;
};

// What the opening operation of the container contributes.
struct ReuseSettings {
  bool vdacopy = false;  // its vdacopy text is "true": copy stored entries whole
  std::string options;   // handed to the target as each output's attribute text
  bool sizeIsEstimate = false;
  float durationWeight = 0.0f;  // the operation's share of the install duration
};

// Scans every entry of `container` (block-table order) not handled before and appends a record for
// each one another archive can produce. Enumeration and entry-open errors end the scan with their
// status; a cancel ends it between entries.
InstallerStatus ReuseScan(InstallRun& run, const RepackObjects& objects, HTARCHIVE container,
                          const ReuseSettings& settings, ReuseList& list);

// One entry (opened raw from the container): true when it needs nothing more (its stored bytes are
// present), was scheduled, or was marked present as a low-resolution texture.
bool ReuseScanEntry(InstallRun& run, const RepackObjects& objects, HTARCHIVE container, HTFILE* entry,
                    std::string_view name, const ReuseSettings& settings, ReuseList& list);

// Builds the work orders of the records in order through the current repack target; stops at a failed
// build or a cancel. Each build's status is taken in, so the first code a build reported stays.
InstallerStatus RunReuseList(InstallRun& run, const RepackObjects& objects, const ReuseList& list,
                             const ReuseSettings& settings);

// One builder call; while the job queues are above their high water mark the run waits for them, so the
// scan's records do not all sit in memory at once. The wait's status is merged when at least as severe.
InstallerStatus BuildReuseWorkOrder(InstallRun& run, const RepackObjects& objects, WorkOrderBuilder builder,
                                    const RepackSource& source, const RepackDestination& destination,
                                    const RepackJobContext& context);

// The share of the operation's weight one record's work takes: its stored size over the list's total,
// scaled by how costly its kind is on this target. 0 when there is nothing to share.
float EstimateReuseDuration(std::uint64_t storedSize, const RepackTarget& target, ReuseEstimateKind kind,
                            const ReuseSettings& settings, std::uint64_t totalStoredSize);

}  // namespace Kestrune::Installer
