// The data that travels between install jobs, each a reference-counted Jobs::JobData: a source or
// compressor file handle (HTFileJobData), a block of bytes with an optional file whose entry describes
// them (ManagedBuffer), the target a write job writes into (RepackTargetData) and the name of a patch
// input (PatchJobParams).
//
// Every byte block the jobs hold is counted in one process-wide figure, the bytes in flight, so that a
// producer of work can hold back while large files fill memory (QueuedByteBudget). Large blocks come
// from a pool (JobBufferPool) that keeps freed ones for the next buffers, within the same limit.
//
// Thread safety: an object is touched by one job at a time, as it passes along its chain; the budget is
// safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "Source/Packages/vardo/TFile.h"
#include "Source/System/Jobs/Job.h"
#include "Source/System/String/Buffers.h"

namespace Kestrune::Installer {

class RepackTarget;

// One open archive-store file. The handle is closed when the last reference goes (or by Close).
class HTFileJobData : public Jobs::JobData {
 public:
  HTFileJobData() = default;
  // Takes over a heap handle from the archive store (null: none yet).
  explicit HTFileJobData(HTFILE* handle) : handle_(handle) {}
  ~HTFileJobData() override { Close(); }

  HTFILE* GetHandle() const { return handle_; }
  // The slot a builder opens the handle into.
  HTFILE** HandleSlot() { return &handle_; }
  // Closes the handle now; the status of TFileCloseFile (true without a handle).
  bool Close();

 private:
  HTFILE* handle_ = nullptr;
};

// Bytes in memory, and optionally one more reference to a file whose block entry describes them (the
// source of a stored copy, or the compressor that produced them).
class ManagedBuffer : public Jobs::JobData {
 public:
  // Empty: no bytes. Its blocks come from JobBufferPool.
  ManagedBuffer();
  ~ManagedBuffer() override;

  // A block of `size` bytes, not cleared; false (and empty) when memory runs out.
  bool Allocate(std::uint32_t size);
  // Keeps the first min(old, new) bytes; false, unchanged, when memory runs out.
  bool Resize(std::uint32_t size);
  // Takes one more reference to `file`'s unit (a copy of the handle).
  void Attach(const HTFILE& file) { attached_ = file; }
  // Drops the attached file and the bytes. (Not Release: that name drops a reference.)
  void Empty();
  // Counts the bytes again after the buffer grew outside Allocate and Resize (through a memory unit).
  void Recount();

  std::uint8_t* Data() { return buffer_.Data(); }
  std::uint32_t Size() const { return static_cast<std::uint32_t>(buffer_.Capacity()); }
  // The block itself, for a memory unit over it.
  String::DynamicBuffer& Block() { return buffer_; }
  const HTFILE& GetAttached() const { return attached_; }
  bool HasAttached() const { return static_cast<bool>(attached_); }

 private:
  String::DynamicBuffer buffer_;
  HTFILE attached_;
  std::uint64_t counted_ = 0;
};

// The target a write job writes into and, once opened, the output handle (closed by the target).
class RepackTargetData : public Jobs::JobData {
 public:
  explicit RepackTargetData(RepackTarget* target) : target_(target) {}
  RepackTarget* GetTarget() const { return target_; }
  HTFILE* GetOutput() const { return output_; }
  void SetOutput(HTFILE* output) { output_ = output; }

 private:
  RepackTarget* target_;
  HTFILE* output_ = nullptr;
};

// The name of a patch input, for messages.
class PatchJobParams : public Jobs::JobData {
 public:
  explicit PatchJobParams(std::string name) : name_(std::move(name)) {}
  const std::string& GetName() const { return name_; }

 private:
  std::string name_;
};

// The bytes all job buffers hold together, and how much may be held before the read job waits.
class QueuedByteBudget {
 public:
  static constexpr std::uint64_t DefaultLimit = std::uint64_t{176} << 20;

  static std::uint64_t GetBytesInFlight();
  // The most bytes in flight at once since the last ResetPeak.
  static std::uint64_t GetPeakBytesInFlight();
  static void ResetPeak();
  static std::uint64_t GetLimit();
  // 0 turns the bound off.
  static void SetLimit(std::uint64_t bytes);
  // Waits while other buffers hold bytes and `bytes` more would pass the limit, but never while nothing
  // is in flight (a file larger than the limit still goes, alone) and never for longer than
  // `stallMilliseconds` without any buffer being freed: a chain may need the very bytes this caller
  // is about to read before it frees its own. `cancelled` is asked after every wake-up.
  static void WaitForRoom(std::uint64_t bytes, const std::function<bool()>& cancelled, std::uint32_t stallMilliseconds);

 private:
  friend class ManagedBuffer;
  static void Add(std::uint64_t bytes);
  static void Remove(std::uint64_t bytes);
};

// The blocks of job buffers. A block of PooledFromBytes or more is kept when its buffer lets it go and
// handed to a later buffer that it fits (up to a quarter larger than that buffer's size class), so that
// the bytes of each file do not fault in fresh pages (a large block is a mapping of its own, unmapped when
// freed; a small one comes from heap memory the heap gives back when it shrinks). Classes round a size up
// by at most an eighth. The blocks handed out and kept together stay within QueuedByteBudget's limit and
// a quarter more (none are kept when the limit is off): a buffer the pool cannot serve first gives back
// kept blocks until it fits, so what the pool keeps never takes the process past that bound.
class JobBufferPool {
 public:
  static constexpr std::size_t PooledFromBytes = std::size_t{16} << 10;

  // The block source of ManagedBuffer.
  static String::BlockSource& Source();
  // The bytes of the blocks kept now.
  static std::uint64_t GetPooledBytes();
  // Blocks handed out again since the process started.
  static std::uint64_t GetReusedBlocks();
  // Gives every kept block back to the system.
  static void Drain();
};

}  // namespace Kestrune::Installer
