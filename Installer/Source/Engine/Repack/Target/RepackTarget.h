// RepackTarget: the receiver of every file the repack operations of one repack_into block produce. One
// target is current at a time (InstallerState holds it): the opening operation of the block makes it at
// the start of every phase run, the closing operation releases it. The target decides where the bytes
// of each output go: a plain file (FileTarget), one fork of a file (ForkTarget) or an entry of an archive
// of our own format (VDATarget).
//
// Calling order for one output: ConflictCheckFile (conflict check), Preflight, AdjustFileFlags and, for
// archive targets, OpenCompressor (while the work order is built), then Open, Write (once or per piece)
// and Close, and Postflight. A Write that failed makes the next Close abort the output (AbortWrite)
// and return the write's failure, so no half-written output is ever finished under its name. Sizes and
// byte counts are 64-bit; a single Write takes at most 4 GiB - 1 bytes.
//
// Thread safety: every writer of an output holds the target's output lock (LockForOutput) from its Open
// until its Close or AbortWrite. An archive target writes its one file one output at a time, so the lock
// makes its Open, Write, Close and AbortWrite run on one thread at a time; a disk target writes each
// output into a file of its own and lets several writers in at once (DiskTargets.h). GetVDAArchive may
// also be reached from the install thread meanwhile and takes the archive target's own lock. The rest
// runs on the thread of the phase run.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "Installer/Source/State/InstallerState/TargetHandle.h"
#include "Installer/Source/Engine/Commit/Policies.h"
#include "Installer/Source/Foundation/Status/InstallerStatus.h"
#include "Source/Packages/vardo/TFile.h"

namespace Kestrune::Installer {

class OperationContext;
class VDAFile;

// What Open gives: the status and the handle to write through (null when the open failed).
struct RepackTargetOpenResult {
  InstallerStatus status;
  HTFILE* handle = nullptr;
};

class RepackTarget : public TargetHandle {
 public:
  // The policies are those of the opening operation, which outlives the target; both are handed
  // unchanged to every registration of the target.
  RepackTarget(OperationContext& context, const ConflictResolution& conflict, const UninstallInfo& uninstall)
      : context_(context), conflict_(conflict), uninstall_(uninstall) {}
  virtual ~RepackTarget() = default;
  RepackTarget(const RepackTarget&) = delete;
  RepackTarget& operator=(const RepackTarget&) = delete;

  // False only for the fork target.
  virtual bool IsFlatTarget() const = 0;
  // Archive targets get a compress job in front of their write job.
  virtual bool IsVDAArchive() const { return false; }
  virtual bool IsStreaming() const { return false; }

  // Registers what the output (or the whole target) creates with the conflict manager.
  virtual InstallerStatus ConflictCheckFile(std::string_view outputName) = 0;
  virtual InstallerStatus ConflictCheckTarget() = 0;
  // The archive file flags of an output; unchanged here.
  virtual std::uint32_t AdjustFileFlags(std::string_view outputName, std::uint32_t flags);

  // `size` is the size the source announces; `attributes` a '/'-separated name/value text.
  virtual RepackTargetOpenResult Open(std::string_view outputName, std::string_view sourceName, std::uint64_t size,
                                      std::string_view attributes, std::uint32_t flags) = 0;
  // Writes at the handle's position; a target that places pieces itself takes an `offset` of 0 or more
  // as where they go (the file target, for the pieces of a large file).
  virtual InstallerStatus Write(HTFILE* handle, const void* data, std::uint32_t size, std::int64_t offset) = 0;
  // Finishes the output; a null handle is ok.
  virtual InstallerStatus Close(HTFILE* handle) = 0;
  // Closes the output and takes away what was written of it.
  virtual InstallerStatus AbortWrite(HTFILE* handle) = 0;

  virtual InstallerStatus Preflight(std::string_view outputName) = 0;
  virtual InstallerStatus Postflight(std::string_view outputName) = 0;

  // Archive targets only; the base fails with "Current target is not an VDA archive." (code 109).
  virtual InstallerStatus OpenCompressor(std::uint64_t size, std::uint32_t flags, HTFILE** handle);
  virtual InstallerStatus DoVDACopy(VDAFile& source, std::string_view outputName);
  virtual InstallerStatus GetVDAArchive(HTARCHIVE* archive);
  // No target supports bit fields: always "Current target does not support BitFields.".
  virtual InstallerStatus SetBitField(std::uint32_t first, std::uint32_t second, std::uint32_t third,
                                      std::uint32_t fourth);

  RepackTarget* GetRepackTarget() final { return this; }

  // The lock a writer holds from an output's Open until its Close or AbortWrite: held on the target's
  // one output lock when the target writes one output at a time, else not holding anything.
  std::unique_lock<std::mutex> LockForOutput();

  virtual float GetDurationFactor() const = 0;
  virtual float GetDiskSpaceFactor() const = 0;

 protected:
  // Current target path + the output name (the target path ends in a separator).
  std::string OutputPath(std::string_view outputName) const;
  // AddFileOrWarn of the path in the current pass with the target's policies, never optional.
  InstallerStatus RegisterFile(std::string_view path);
  // True for targets whose outputs share one file (archives), so only one may be open at a time.
  virtual bool WritesOneOutputAtATime() const { return true; }

  OperationContext& context_;
  const ConflictResolution conflict_;
  const UninstallInfo& uninstall_;

 private:
  std::mutex outputLock_;
};

// Ok when the output name stays inside the folder it is appended to: no root ("\x", "/x"), no ':'
// (drive letters, alternate streams) and no ".." component; otherwise "Output name \"%s\" leads outside
// the install folder." (level 3, code 109). Output names are checked at validation and again where a
// target turns them into paths.
InstallerStatus ValidateOutputName(std::string_view name);

// Calls visit(name, value) for the '/'-separated pairs of an attribute text ("a/1/b/2": a=1, b=2), in
// order, up to the first pair whose name or value is empty.
template <typename Visit>
void ForEachAttributePair(std::string_view text, Visit visit) {
  while (!text.empty()) {
    const std::size_t nameEnd = text.find('/');
    if (nameEnd == std::string_view::npos || nameEnd == 0) return;
    const std::string_view name = text.substr(0, nameEnd);
    text.remove_prefix(nameEnd + 1);
    const std::size_t valueEnd = text.find('/');
    const std::string_view value = text.substr(0, valueEnd);
    if (value.empty()) return;
    visit(name, value);
    text.remove_prefix(valueEnd == std::string_view::npos ? text.size() : valueEnd + 1);
  }
}

}  // namespace Kestrune::Installer
