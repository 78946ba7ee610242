// The two targets that write plain files: FileTarget (each output a file at the target path + its
// output name) and ForkTarget (each output one fork of such a file, chosen by the "DF." or "RF." prefix
// of the source's file name). Files are written under the name the current pass gives them (the
// ".temp" placeholder when the pass creates the file), which the commit moves into place.
//
// A disk target holds any number of open outputs at once, each a file of its own, so several write
// threads can fill different outputs side by side. Byte counts go to the installer state's bytes
// counter when an output is closed, rounded up to whole 4096-byte blocks, for the commit's time budget.
//
// Thread safety: as RepackTarget, except that Open, Write, Close and AbortWrite of different outputs may
// run on different threads at once (one output is used by one thread at a time); the target's own lock
// guards its table of open outputs and the path lookups of the conflict manager.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "Installer/Source/Foundation/Files/InstallerFile.h"
#include "Installer/Source/Engine/Repack/Target/RepackTarget.h"

namespace Kestrune::Installer {

// The bytes a close counts: `bytes` rounded up to a multiple of 4096.
std::uint64_t RoundUpToBlocks(std::uint64_t bytes);

class DiskTarget : public RepackTarget {
 public:
  using RepackTarget::RepackTarget;

  // Registers target path + output name (refusing names that leave the folder).
  InstallerStatus ConflictCheckFile(std::string_view outputName) override;
  InstallerStatus ConflictCheckTarget() override { return InstallerStatus(); }
  // Counts the output's bytes and closes it. After a failed write: AbortWrite, and the write's failure.
  InstallerStatus Close(HTFILE* handle) override;
  // Empties the output, then closes it; the empty placeholder stays for the conflict manager to remove
  // or replace, never a file with part of its bytes.
  InstallerStatus AbortWrite(HTFILE* handle) override;
  InstallerStatus Postflight(std::string_view) override { return InstallerStatus(); }
  // Closes the outputs still open and destroys the target; always ok.
  InstallerStatus ReleaseTarget() override;
  float GetDurationFactor() const override { return 1.0f; }
  float GetDiskSpaceFactor() const override { return 1.0f; }

 protected:
  // One open output: its file, the bytes written so far and the first failed write, for Close.
  struct Output {
    InstallerFile file;
    std::uint64_t bytesWritten = 0;
    InstallerStatus writeFailure;
    bool resourceFork = false;
    std::uint64_t announcedSize = 0;  // as the source announced it at Open
  };

  bool WritesOneOutputAtATime() const override { return false; }
  // Opens the output's file in the current pass (the resource fork when asked) and adds it to the open
  // outputs with the announced size.
  RepackTargetOpenResult OpenOutput(std::string_view outputName, bool resourceFork, std::uint64_t announcedSize);
  // The open output of `handle`; null for a handle this target did not give.
  Output* FindOutput(HTFILE* handle);
  // Writes through the output, at the position or, with an `offset` of 0 or more, at that offset; counts
  // the bytes and remembers a failure for Close. A handle without an output fails.
  InstallerStatus WriteOutput(HTFILE* handle, Output* output, const void* data, std::uint32_t size,
                              std::int64_t offset = -1);
  // What Close adds to the bytes counter (before rounding).
  virtual std::uint64_t CountedBytes(const Output& output) const { return output.bytesWritten; }

 private:
  // Removes the output of `handle` from the open ones; null when there is none.
  std::unique_ptr<Output> TakeOutput(HTFILE* handle);

  std::mutex outputsLock_;
  std::map<HTFILE*, std::unique_ptr<Output>> outputs_;
};

class FileTarget : public DiskTarget {
 public:
  // How long Preflight waits for a running program before it fails, by default.
  static constexpr std::uint32_t DefaultPreflightWaitSeconds = 120;

  // Null when memory runs out.
  static FileTarget* Create(OperationContext& context, const ConflictResolution& conflict,
                            const UninstallInfo& uninstall);

  bool IsFlatTarget() const override { return true; }
  // Opens the file; a "type_and_creator" pair of exactly 8 characters in the attributes sets the file's
  // type and creator (the first and last four characters as big-endian words).
  RepackTargetOpenResult Open(std::string_view outputName, std::string_view sourceName, std::uint64_t size,
                              std::string_view attributes, std::uint32_t flags) override;
  // With an `offset` of 0 or more the bytes go there, and the position stays: the pieces of one large
  // output may be written by several threads at once.
  InstallerStatus Write(HTFILE* handle, const void* data, std::uint32_t size, std::int64_t offset) override;
  // While the file that existed before the install is a running program: blinks "{WaitingForFileClose}"
  // on the status line once a second until it ends (ok, "{PreparingToInstall}" posted), a cancel comes
  // (cancelled, "{FilesMustBeClosed}") or the wait limit passes (an error naming the file).
  InstallerStatus Preflight(std::string_view outputName) override;

  void SetPreflightWaitSeconds(std::uint32_t seconds) { preflightWaitSeconds_ = seconds; }

 private:
  using DiskTarget::DiskTarget;

  std::uint32_t preflightWaitSeconds_ = DefaultPreflightWaitSeconds;
};

// The fork information trailer that may end a data-fork block: little-endian words at these offsets
// from the end of the block.
struct ForkTrailer {
  static constexpr std::size_t Size = 32;
  static constexpr std::uint32_t Magic = 0x5245563A;  // the bytes ':' 'V' 'E' 'R'
  static constexpr std::size_t MagicOffset = 32;
  static constexpr std::size_t FlagsOffset = 24;
  static constexpr std::size_t TypeOffset = 20;
  static constexpr std::size_t CreatorOffset = 16;
  static constexpr std::uint32_t FlagNotData = 0x1;  // the trailer is not part of the file's data
  static constexpr std::uint32_t FlagTypeAndCreator = 0x2;
  static constexpr std::uint32_t FlagFinderFlags = 0x8;  // the value is in bits 16-31
};

class ForkTarget : public DiskTarget {
 public:
  // The options text is accepted and not used. Null when memory runs out.
  static ForkTarget* Create(OperationContext& context, const ConflictResolution& conflict,
                            const UninstallInfo& uninstall, std::string_view options);

  bool IsFlatTarget() const override { return false; }
  // The fork is chosen by the source's file name: "DF." data fork, "RF." resource fork (any case);
  // anything else is an error. The announced size is kept.
  RepackTargetOpenResult Open(std::string_view outputName, std::string_view sourceName, std::uint64_t size,
                              std::string_view attributes, std::uint32_t flags) override;
  // The data-fork piece that ends the announced size is examined for a trailer: it may set the type,
  // creator and Finder flags, and is dropped from the data when it says so. Other pieces, and resource
  // forks, are written unchanged.
  InstallerStatus Write(HTFILE* handle, const void* data, std::uint32_t size, std::int64_t offset) override;
  InstallerStatus Preflight(std::string_view) override { return InstallerStatus(); }

 private:
  using DiskTarget::DiskTarget;
  std::uint64_t CountedBytes(const Output& output) const override { return output.announcedSize; }
};

}  // namespace Kestrune::Installer
