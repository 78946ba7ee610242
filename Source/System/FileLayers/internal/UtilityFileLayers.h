// Two file-system layers offered to programs that want them (the installer pushes neither):
//   - the read-throttle layer slows reads down to the pace of an old optical drive, so that code paths
//     made for slow media can be tried on a fast disk;
//   - the read-only layer lets every read and query through and refuses every change.
// Push them with File::PushLayer (or a test's stack).
//
// Thread safety: both layers may serve requests from any thread; the throttle's time debt is shared by
// every reader of the process and locked.
#pragma once

#include <cstdint>

#include "Source/System/File/FileSystemLayer.h"

namespace Kestrune::File {

// Reads pass down and are then timed; Shutdown ends at this layer (true); everything else passes down.
extern const FileSystemLayer ReadThrottleFileSystemLayer;

// The throttle's bookkeeping: a signed time debt in nanoseconds. Each read adds the time its bytes
// should take at BytesPerSecond and takes off the time it did take; once the debt passes
// SleepThresholdNanoseconds the reader sleeps its whole milliseconds, which are taken off. A debt below
// -MaxCreditNanoseconds (more than a second ahead) is set back to it.
class ReadThrottle {
 public:
  static constexpr std::int64_t BytesPerSecond = 56888;
  static constexpr std::int64_t SleepThresholdNanoseconds = 10'000'000;
  static constexpr std::int64_t MaxCreditNanoseconds = 1'000'000'000;

  // Books one read and returns the milliseconds to sleep now (0 for none).
  std::uint32_t Account(std::uint64_t bytes, std::int64_t elapsedNanoseconds);
  std::int64_t Debt() const { return debt_; }

 private:
  std::int64_t debt_ = 0;
};

// The read-only layer. Refused with last error code ErrorWriteFailed: Write, WriteAt and SetSize; with
// ErrorOpenFailed: Open and Reopen with a mode that writes, creates or truncates; with ErrorFailed:
// SetInfo, Delete, Move, Copy, CreateDirectory and RemoveDirectory. Other opens pass down as opens of
// existing files only (a plain open would create a missing one). Everything else passes down.
struct ReadOnlyFileSystemLayer {
  // A copy of the layer's template, for PushLayer.
  static FileSystemLayer Build();
};

}  // namespace Kestrune::File
