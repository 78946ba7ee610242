// Work orders: the chains of install jobs that turn one source file into one output of the current
// RepackTarget. A converter of a repack operation resolves the operation's input 0 (ResolveInput),
// asks the target for the output's file flags and calls one builder below; the builder opens the
// source, appends read, decompress, convert, compress and write jobs and hands the order to the job
// controller. The jobs then run on the worker pools while the caller goes on with the next operation.
//
// Inputs are resolved once: the names in RepackSource that a builder opens are the full names that
// ResolveInput gave (base path, source path and earlier passes applied), never the bare names of the
// file list. The caller resolves input 0; the patch builder resolves inputs 1 to 7 itself while it runs,
// so the rest of a patch chain, built later by its setup job, opens what was resolved then.
//
// Thread safety: builders run on one thread at a time (the thread that executes operations).
#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include "Installer/Source/Engine/Repack/Jobs/InstallerJob.h"
#include "Installer/Source/State/InstallerState/InstallerState.h"
#include "Installer/Source/Foundation/Files/VDAFile.h"
#include "Installer/Source/Foundation/Status/InstallerStatus.h"
#include "Source/Packages/vardo/TFile.h"

namespace Kestrune::Installer {

class RepackTarget;

constexpr int RepackInputCount = 8;

// The inputs of one repack operation: index 0 is the source, 1 to 7 patches or further inputs.
struct RepackSource {
  std::array<std::string, RepackInputCount> names;  // empty = no such input
  std::array<std::int32_t, RepackInputCount> channels{};
  std::array<std::array<std::uint8_t, 16>, RepackInputCount> md5s{};  // all zero = any version
};

struct RepackDestination {
  std::int32_t expectedSize = -1;  // -1 = any size
  RepackTarget* target = nullptr;
  std::string outputName;
  std::string attributes;  // handed to RepackTarget::Open
};

struct RepackJobContext {
  static constexpr std::uint32_t NoDeclaredSize = 0xFFFFFFFFu;  // the file list gave no size
  std::uint32_t declaredSize = NoDeclaredSize;
  bool sizeIsEstimate = false;
  std::uint32_t line = 0;
  float durationWeight = 0.0f;
  // The absolute offset in the target's archive file for the output's stored bytes; -1 lets the target
  // place the output.
  std::int64_t writeOffset = -1;
  HTARCHIVE sourceArchive = nullptr;  // input 0's archive, or null
  // The operation's item, handed to the job that finishes the output (WriteJobParams::item).
  std::shared_ptr<const ItemInFlight> item;
  // When set, a builder that opened input 0 and asked for its file size leaves the size here, so the
  // check of the declared size need not open the file again.
  std::optional<std::uint32_t>* inputSize = nullptr;
};

// `archive`: where input 0 was found (null for a loose file); `fileFlags`: from
// RepackTarget::AdjustFileFlags (TFILE_ENTRY_COMPRESSED: store compressed).
using WorkOrderBuilder = InstallerStatus (*)(HTARCHIVE archive, std::uint32_t fileFlags, const RepackObjects& objects,
                                             const RepackSource& source, const RepackDestination& destination,
                                             const RepackJobContext& context);

InstallerStatus BuildRawWorkOrder(HTARCHIVE archive, std::uint32_t fileFlags, const RepackObjects& objects,
                                  const RepackSource& source, const RepackDestination& destination,
                                  const RepackJobContext& context);
InstallerStatus BuildRawMigrationWorkOrder(HTARCHIVE archive, std::uint32_t fileFlags, const RepackObjects& objects,
                                           const RepackSource& source, const RepackDestination& destination,
                                           const RepackJobContext& context);
InstallerStatus BuildOggWorkOrder(HTARCHIVE archive, std::uint32_t fileFlags, const RepackObjects& objects,
                                  const RepackSource& source, const RepackDestination& destination,
                                  const RepackJobContext& context);
InstallerStatus BuildCopyPatchWorkOrder(HTARCHIVE archive, std::uint32_t fileFlags, const RepackObjects& objects,
                                        const RepackSource& source, const RepackDestination& destination,
                                        const RepackJobContext& context);
InstallerStatus BuildPatchWorkOrder(HTARCHIVE archive, std::uint32_t fileFlags, const RepackObjects& objects,
                                    const RepackSource& source, const RepackDestination& destination,
                                    const RepackJobContext& context);
InstallerStatus BuildVDACopyWorkOrder(HTARCHIVE archive, std::uint32_t fileFlags, const RepackObjects& objects,
                                      const RepackSource& source, const RepackDestination& destination,
                                      const RepackJobContext& context);
InstallerStatus BuildVDACopyMigrationWorkOrder(HTARCHIVE archive, std::uint32_t fileFlags, const RepackObjects& objects,
                                               const RepackSource& source, const RepackDestination& destination,
                                               const RepackJobContext& context);

// Where an input lies, found without opening it.
struct ResolvedInput {
  // The name to open: base path + name, or the path on disk before this pass (source path + base path +
  // name, made absolute against the working directory when it has no root).
  std::string fullName;
  HTARCHIVE archive = nullptr;  // the archive that holds it; null for a loose file or when none does
  // When no archive holds it, the archives looked in, newest first, separated by ", " (empty when the
  // channel has none); empty once one holds it.
  std::string searched;
};

// Finds the archive that holds `name` on `channel` (walking the channel's search list from its last
// element; reuse and patch archives only when an MD5 is given). A missing input is not an error here:
// it shows when the builder opens it. Reads the paths, the pass and the search lists of `objects.state`
// under its converter lock.
ResolvedInput ResolveInput(const RepackObjects& objects, std::string_view name, const std::uint8_t* md5,
                           std::int32_t channel);

}  // namespace Kestrune::Installer
