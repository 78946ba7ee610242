// The job pools vdatool's create, add and extract run on: one read thread, work threads for compression
// and decompression (processor cores - 2, at least 1), and one write thread. Each file is an item that
// passes its read, work and write steps in that order, as a chain of three jobs; a byte budget bounds
// what the items in flight hold, so a few huge files never hold gigabytes in memory.
//
// Thread safety: Run and Finish are called by one thread (the command's). An item's steps run one after
// another, each on its own pool; Fail and HasFailed may be called from any step.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "Source/System/Jobs/Job.h"
#include "Source/System/Jobs/JobController.h"
#include "Source/System/String/Buffers.h"

namespace VdaTool {

// Processor cores less the read and write threads, at least 1, and no more than the processors the
// process may run on (the read and write threads mostly wait for the disk).
int DefaultWorkThreads();

// How create, add, extract and verify use the job pools (their --jobs and --memory-limit).
struct PipelineOptions {
  int workThreads = 0;                                   // 0: DefaultWorkThreads()
  std::uint64_t memoryLimit = std::uint64_t{256} << 20;  // bytes the files in flight may hold
  // Files larger than this go piece by piece through the write thread instead of whole through the pools.
  std::uint64_t WholeFileLimit() const { return std::min(memoryLimit / 4, std::uint64_t{1} << 30); }
};
// What an item in flight holds besides its bytes (its handles and records), so that many tiny files are
// bounded too.
constexpr std::uint64_t ItemOverhead = 4096;

// Takes --jobs and --memory-limit; false when `argument` is neither, or with *error set when its value is
// wrong.
bool ParsePipelineOption(const std::string& argument, const std::string& value, PipelineOptions* options,
                         std::string* error);
// The values of --jobs and --memory-limit, each empty when not given. False with *error set when one is
// wrong.
bool ParsePipelineValues(const std::string& jobs, const std::string& memoryLimit, PipelineOptions* options,
                         std::string* error);

// The bytes items in flight may hold. Thread-safe.
class ByteBudget {
 public:
  explicit ByteBudget(std::uint64_t limit) : limit_(limit) {}
  ByteBudget(const ByteBudget&) = delete;
  ByteBudget& operator=(const ByteBudget&) = delete;

  // Waits until `bytes` fit beside those taken, then takes them. With nothing taken they are taken at
  // once, so an item larger than the limit still goes (alone). False, taking nothing, once closed.
  bool Take(std::uint64_t bytes);
  void Give(std::uint64_t bytes);
  // Makes every waiting and every later Take fail.
  void Close();
  std::uint64_t GetLimit() const { return limit_; }

 private:
  const std::uint64_t limit_;
  std::mutex mutex_;
  std::condition_variable freed_;
  std::uint64_t taken_ = 0;
  bool closed_ = false;
};

// A block of memory for an item's bytes: a buffer that a memory unit can be opened over.
struct ShelfBlock {
  std::unique_ptr<Kestrune::String::DynamicBuffer> buffer;

  std::uint8_t* Data() const { return buffer != nullptr ? buffer->Data() : nullptr; }
  std::size_t Capacity() const { return buffer != nullptr ? buffer->Capacity() : 0; }
};

// Blocks that items in flight let go of, handed to later items: memory the process has mapped already,
// so that reading and decoding into it does not first fault in fresh pages (the allocator gives freed
// memory back to the system and takes it again). Blocks of 4 KiB and more are made in powers of two up to
// a MiB and in whole MiB beyond, so that they fit later files; at most `limit` bytes of them are kept, and
// a block that finds the shelf full pushes out those kept longest. Thread-safe.
class BufferShelf {
 public:
  explicit BufferShelf(std::uint64_t limit) : limit_(limit) {}
  BufferShelf(const BufferShelf&) = delete;
  BufferShelf& operator=(const BufferShelf&) = delete;

  // At least `size` bytes: the smallest block kept that holds them and is no more than twice as large,
  // else a new one (no block when the memory cannot be had).
  ShelfBlock Take(std::size_t size);
  // Keeps the block for a later Take, letting the blocks kept longest go to make room for it; frees a block
  // below 4 KiB or beyond the limit.
  void Give(ShelfBlock block);

 private:
  const std::uint64_t limit_;
  std::mutex mutex_;
  struct Kept {
    std::unique_ptr<Kestrune::String::DynamicBuffer> buffer;
    std::uint64_t given;  // the count of blocks given when this one was
  };
  using KeptBlocks = std::multimap<std::size_t, Kept>;  // by capacity
  KeptBlocks kept_;
  std::map<std::uint64_t, KeptBlocks::iterator> byAge_;  // by `given`
  std::uint64_t keptBytes_ = 0;
  std::uint64_t given_ = 0;
};

// One file on its way through the pools. The steps return false after calling ToolPipeline::Fail; the
// steps after a failed one do not run. The budget bytes the item took go back when it is destroyed, that
// is once no step and no queue holds it any more.
class PipelineItem : public Kestrune::Jobs::JobData {
 public:
  ~PipelineItem() override;

  virtual bool Read() { return true; }   // on the read thread
  virtual bool Work() { return true; }   // on a work thread
  virtual bool Write() { return true; }  // on the write thread

 private:
  friend class ToolPipeline;
  ByteBudget* budget_ = nullptr;
  std::uint64_t taken_ = 0;
};

class ToolPipeline {
 public:
  // `workThreads` below 1 means DefaultWorkThreads(); `budgetBytes` bounds the bytes in flight.
  ToolPipeline(int workThreads, std::uint64_t budgetBytes);
  // Waits for every job (Finish) before the pools go.
  ~ToolPipeline();
  ToolPipeline(const ToolPipeline&) = delete;
  ToolPipeline& operator=(const ToolPipeline&) = delete;

  // Takes `bytes` of the budget for `item` (waiting for room), then starts its steps. False, starting
  // nothing, once the pipeline has failed or when the pools could not be set up.
  bool Run(const Kestrune::Jobs::RefPtr<PipelineItem>& item, std::uint64_t bytes);
  // Waits until no job is queued or running. True when no step failed; else *error holds the first
  // failure's message.
  bool Finish(std::string* error);

  // Records a failure (the first message is kept) and stops the items not yet started: their steps see
  // HasFailed and end at once.
  void Fail(const std::string& message);
  bool HasFailed();

  std::uint64_t GetBudgetLimit() const { return budget_.GetLimit(); }

 private:
  ByteBudget budget_;  // before the pools: the items they release give their bytes back to it
  Kestrune::Jobs::JobController controller_;
  bool ready_ = false;
  std::mutex failureMutex_;
  bool failed_ = false;
  std::string failure_;
};

}  // namespace VdaTool
