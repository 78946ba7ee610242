// WriteJob: the last job of a chain. It opens the output in the current RepackTarget, writes the bytes
// it receives in pieces (stopping between them when asked to) and closes the output; a stored copy (bytes with a file attached) takes the
// attached entry's sizes, flags and checksums. The output exists only when the job succeeds: a failed
// open, write or close, or bytes of the wrong size, drop the output and report an error (level 3; a
// streamed target logs a warning line instead and detaches the chain).
//
// TargetOutput is the one way jobs and converters write one whole output: it holds the target's output
// lock from the open until the output is closed or taken away, because an archive target holds one
// output at a time and the write and copy jobs run on different threads (disk targets let several
// outputs be written at once).
//
// Thread safety: a job executes on one thread at a time, on any thread of the write pool (or, for small
// bytes, on the work thread that made them); TargetOutput from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "Installer/Source/Engine/Repack/Jobs/InstallerJob.h"

namespace Kestrune::Installer {

class RepackTarget;

// The open flags of outputs written from job buffers.
constexpr std::uint32_t JobOutputOpenFlags = 0x400;

class TargetOutput {
 public:
  explicit TargetOutput(RepackTarget& target) : target_(target) {}
  // An output still open is taken away.
  ~TargetOutput();
  TargetOutput(const TargetOutput&) = delete;
  TargetOutput& operator=(const TargetOutput&) = delete;

  // Takes the target's output lock and opens the output; the lock is let go again when the open fails.
  InstallerStatus Open(std::string_view outputName, std::string_view sourceName, std::uint64_t size,
                       std::string_view attributes, std::uint32_t flags);
  HTFILE* GetHandle() const { return handle_; }
  InstallerStatus Write(const void* data, std::uint32_t size, std::int64_t offset);
  // Closes the output, or takes it away (AbortWrite) when `result` is an error; returns `result` merged
  // with that status when it is at least as severe, so a close that fails fails the output. Lets go of
  // the lock.
  InstallerStatus Finish(InstallerStatus result);

 private:
  RepackTarget& target_;
  std::unique_lock<std::mutex> lock_;
  HTFILE* handle_ = nullptr;
  bool open_ = false;
};

// Writes one whole file through the target: open (flags 0), one write unless the size is 0, then close,
// or take the output away when anything failed at level 3. Warnings are returned and keep the output.
InstallerStatus WriteWholeOutput(RepackTarget& target, const void* data, std::uint32_t size,
                                 std::string_view outputName, std::string_view sourceName, std::string_view attributes);

// Tells the progress display's status line that the output of `size` bytes is being written:
// "Installing <file name>". Of small outputs (SmallOutputBytes) one line goes out every
// SmallOutputLineMilliseconds at most: a line a file would cost the display more than the files, and
// nobody reads them that fast.
constexpr std::int64_t SmallOutputLineMilliseconds = 50;
void PostOutputStatusLine(std::string_view outputName, std::uint64_t size = ~std::uint64_t{0});

// A failure that made an output go missing is an error, whatever level it came with.
InstallerStatus AsDroppedOutput(const InstallerStatus& status);

struct WriteJobParams {
  std::string outputName;
  std::string sourceName;  // for the target and messages
  std::string attributes;
  float durationWeight = 0.0f;
  // -1 for ordinary repacks (the target places the output); its low 32 bits key the interleaved MD5s.
  std::int64_t writeOffset = -1;
  // -1 = any size.
  std::int32_t expectedSize = -1;
  // The item the output belongs to, counted as done once the last job holding it is gone; none for
  // outputs of no item.
  std::shared_ptr<const ItemInFlight> item;
};

class ManagedBuffer;
class RepackTargetData;

// The write job's size check: an error naming both sizes when the file list expects another size than
// `size` (`appended` bytes of digests not counted).
InstallerStatus CheckExpectedSize(const WriteJobParams& params, std::uint64_t size, std::uint32_t appended = 0);

// What a write job does with its bytes (see WriteJob): checks their size, writes them as the whole
// output and closes it. The status is at most of level 1 when the output is there; a failure has taken
// it away. Jobs that end in a write of their own (a sound decoded straight into its file that could not
// be streamed) use it too.
// A stop asked for between two pieces ends it with a cancelled status (IsStoppedWrite), the output
// taken away.
InstallerStatus WriteJobBytes(const RepackObjects& objects, const WriteJobParams& params, RepackTargetData& targetData,
                              ManagedBuffer& bytes);
// True for the status of a write that a stop ended: nothing to report, the waiter reports the stop.
bool IsStoppedWrite(const RepackObjects& objects, const InstallerStatus& status);

// Input 0: RepackTargetData; input 1: the bytes (a ManagedBuffer).
class WriteJob : public InstallerJob {
 public:
  // Outputs are written in pieces of this size, each adding its share of the job's weight to the
  // progress, so the display moves while one large file is written.
  static constexpr std::uint32_t WritePieceSize = 1u << 20;

  WriteJob(const RepackObjects& objects, WriteJobParams params, std::uint32_t line)
      : InstallerJob(objects, 2, line), params_(std::move(params)) {}
  bool Execute() override;
  std::uint32_t GetType() const override { return WriteJobType; }

 private:
  bool Fail(const InstallerStatus& status);

  WriteJobParams params_;
};

}  // namespace Kestrune::Installer
