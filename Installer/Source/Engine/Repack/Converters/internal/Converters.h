// Converters: how the inputs of one repack operation become its output in the current RepackTarget.
// Five converters build a chain of jobs through one work-order builder and return while the jobs run;
// two (emptyfile, deletemarker) write directly through the target. A converter also gives the factors
// that turn the operation's declared size into disk space and duration, the number of inputs it takes,
// and when the execute phase must wait for earlier jobs (SyncFlags).
//
// The `type` attribute of a repack element chooses the converter by its exact word (MakeConverter);
// without one the raw converter is used.
//
// Thread safety: converters keep no state; they run on the thread that executes operations. The direct
// converters write only after the phase runner has waited for every queued job (their SyncFlags).
#pragma once

#include <cstdint>
#include <string_view>

#include "Installer/Source/Engine/FileList/Operations/FileOperation.h"
#include "Installer/Source/Engine/Repack/WorkOrders/WorkOrders.h"
#include "Installer/Source/Foundation/Status/InstallerStatus.h"

namespace Kestrune::Installer {

class InstallRun;
class RepackTarget;

// What a size the file list gives is compared with, to warn of one far from what the operation installs.
enum class InstalledSize {
  NotKnown,         // nothing tells it before the jobs ran (a decoded sound)
  InputZero,        // about input 0's size
  LastInputResult,  // the file the last named input makes: a patch's target size, or the input's own size
};

class Converter {
 public:
  virtual ~Converter() = default;

  // The type word that chooses the converter.
  virtual const char* GetTypeWord() const = 0;
  // Makes the output from the records; `run` is the install's, whose jobs a producer waits for, and
  // `objects` what its work orders and jobs use.
  virtual InstallerStatus Repack(InstallRun& run, const RepackObjects& objects, const RepackSource& source,
                                 const RepackDestination& destination, const RepackJobContext& context) const = 0;
  // The operation's FileOperation::SyncFlags.
  virtual int SyncFlags() const = 0;
  virtual float GetDiskSpaceFactor() const { return 1.0f; }
  virtual float GetDurationFactor() const { return 1.0f; }
  // `count`: how many of inputs 0 and 1 are given.
  virtual bool AcceptsInputCount(int count) const { return count == 1; }

  // Writes one whole file through the target: open (flags 0), one write unless the size is 0, close.
  // An output that failed at level 3 is taken away (AbortWrite) and the error returned; a warning is
  // returned and keeps the output.
  static InstallerStatus WriteBuffer(RepackTarget& target, const void* data, std::uint32_t size,
                                     std::string_view outputName, std::string_view sourceName,
                                     std::string_view attributes);
  // Resolves input 0 once (ResolveInput), so the builder opens its full name in the archive that holds
  // it; asks the target for the output's file flags; calls the builder with `objects`, whose state's job
  // controller takes the order. When the build went well and the controller is above its high water mark, waits (in
  // producer mode) until the load falls to the low water mark; a failure of that wait is returned.
  // A size the file list gives that is far from the `installedSize` is a warning (CheckDeclaredSize).
  static InstallerStatus RunWorkOrder(InstallRun& run, const RepackObjects& objects, WorkOrderBuilder builder,
                                      const RepackSource& source, const RepackDestination& destination,
                                      const RepackJobContext& context,
                                      InstalledSize installedSize = InstalledSize::NotKnown);
  // Makes the data of an input present before it is needed: the first archive of the channel's search
  // list that holds it (as ResolveInput finds it) is read through. Nothing happens for an empty name or
  // an empty search list. A read failure is a log line (level 1): "{ErrorReading%s} (Converter::Preload)".
  static InstallerStatus Preload(const RepackObjects& objects, std::string_view name, const std::uint8_t* md5,
                                 std::int32_t channel);

 private:
  // A warning when the declared size is far from the size the operation installs (off by more than
  // 64 KiB and by more than half or double), naming input 0 and both sizes; ok otherwise, and when no size
  // was given or the input that tells the size cannot be opened (the builder reports that). `inputSize`:
  // input 0's file size where the builder already read it (only then is input 0 not opened here).
  static InstallerStatus CheckDeclaredSize(const RepackObjects& objects, const ResolvedInput& input,
                                           const RepackSource& source, InstalledSize installedSize,
                                           const RepackJobContext& context, std::optional<std::uint32_t> inputSize);
};

// What sets one job-chain converter apart from another.
struct WorkOrderConverterKind {
  const char* typeWord;
  WorkOrderBuilder builder;
  float diskSpaceFactor;
  float durationFactor;
  bool takesPatches;  // more than one input (input 0 and its patches); otherwise exactly one
  InstalledSize installedSize;
};

// A converter that builds a chain of jobs (raw, vdacopy, ogg, patch, copypatch). Its jobs keep running
// while the next operations build theirs (SyncFlags 1).
class WorkOrderConverter : public Converter {
 public:
  explicit WorkOrderConverter(const WorkOrderConverterKind& kind) : kind_(kind) {}

  const char* GetTypeWord() const override { return kind_.typeWord; }
  InstallerStatus Repack(InstallRun& run, const RepackObjects& objects, const RepackSource& source,
                         const RepackDestination& destination, const RepackJobContext& context) const override {
    return RunWorkOrder(run, objects, kind_.builder, source, destination, context, kind_.installedSize);
  }
  int SyncFlags() const override { return 1; }
  float GetDiskSpaceFactor() const override { return kind_.diskSpaceFactor; }
  float GetDurationFactor() const override { return kind_.durationFactor; }
  bool AcceptsInputCount(int count) const override { return kind_.takesPatches ? count > 1 : count == 1; }

 private:
  const WorkOrderConverterKind& kind_;
};

// A converter that writes directly through the target, from no input. The execute phase first waits
// for every queued job, so no job uses the target meanwhile.
class DirectConverter : public Converter {
 public:
  int SyncFlags() const override { return FileOperation::SyncBeforeExecute; }
  bool AcceptsInputCount(int count) const override { return count == 0; }
};

// Writes an empty file: a disk target creates an empty file, an archive target an empty entry.
class EmptyFileConverter : public DirectConverter {
 public:
  const char* GetTypeWord() const override { return "emptyfile"; }
  InstallerStatus Repack(InstallRun& run, const RepackObjects& objects, const RepackSource& source,
                         const RepackDestination& destination, const RepackJobContext& context) const override;
};

// Writes a delete marker for the output name into the target's archive; lookups of the name over all
// archives stop at it. A target that is not an archive refuses ("Current target is not an VDA archive.").
class DeleteMarkerConverter : public DirectConverter {
 public:
  const char* GetTypeWord() const override { return "deletemarker"; }
  InstallerStatus Repack(InstallRun& run, const RepackObjects& objects, const RepackSource& source,
                         const RepackDestination& destination, const RepackJobContext& context) const override;
};

// The converter of a type word ("raw", "emptyfile", "vdacopy", "deletemarker", "ogg", "patch",
// "copypatch", matched byte for byte); null for any other word. Converters keep no state, so every
// operation of one type shares its converter, which lives as long as the process.
const Converter* MakeConverter(std::string_view typeWord);

}  // namespace Kestrune::Installer
