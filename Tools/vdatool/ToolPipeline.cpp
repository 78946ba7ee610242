/*
 * Sends each item through a read, a work and a write job, each on its own pool. Run first takes
 * the item's bytes from the budget, which blocks the caller while too much is in flight; the
 * item's destructor gives them back and so lets a waiting Run go on. The first failure closes the
 * budget, which wakes a blocked Run, and steps that start afterwards end without doing their work.
 * Beside this, a shelf keeps released buffers for reuse, and the option parsers fill in thread
 * count and memory limit.
 */
#include "Tools/vdatool/ToolPipeline.h"

#include <algorithm>
#include <iterator>

#include "Source/System/Jobs/WorkOrder.h"
#include "Source/System/Time/SystemInfo.h"
#include "Tools/vdatool/ToolSupport.h"

namespace VdaTool {

using Kestrune::Jobs::Job;
using Kestrune::Jobs::PackJobType;
using Kestrune::Jobs::RefPtr;

namespace {

enum class Step { Read, Work, Write };

constexpr std::uint32_t ReadJobType = PackJobType("read");
constexpr std::uint32_t WorkJobType = PackJobType("work");
constexpr std::uint32_t WriteJobType = PackJobType("wrte");

// One step of one item. Its output is the item itself, which is what makes the next step ready.
class StepJob : public Job {
 public:
  // The base gets 0 for a read job and 1 for the others, matching the single connection into slot
  // 0 that Run makes for each later step.
  StepJob(Step step, RefPtr<PipelineItem> item, ToolPipeline* pipeline)
      : Job(step == Step::Read ? 0 : 1), step_(step), item_(std::move(item)), pipeline_(pipeline) {}

  bool Execute() override {
    // No output is set on this path, so the item's later steps do not run either.
    if (pipeline_->HasFailed()) return false;
    const bool done = step_ == Step::Read ? item_->Read() : step_ == Step::Work ? item_->Work() : item_->Write();
    if (done)
      SetOutput(item_);
    else
      pipeline_->Fail("a step failed without saying why");  // only the first failure's message is kept
    item_.Reset();                                          // the next step holds the item from here on
    return done;
  }
  std::uint32_t GetType() const override {
    return step_ == Step::Read ? ReadJobType : step_ == Step::Work ? WorkJobType : WriteJobType;
  }

 private:
  const Step step_;
  RefPtr<PipelineItem> item_;
  ToolPipeline* const pipeline_;
};

constexpr std::size_t SmallestKeptBlock = 4 << 10;
constexpr std::size_t BlockStep = 1 << 20;

// Blocks below a MiB come in powers of two, larger ones in whole MiB, so that a kept block fits later
// files of about its size.
std::size_t BlockCapacity(std::size_t size) {
  // Give does not keep blocks this small, so rounding them up would gain nothing.
  if (size < SmallestKeptBlock) return size;
  // Rounds up to whole MiB: exactly 1 MiB stays as it is, one byte more becomes 2 MiB.
  if (size >= BlockStep) return (size + BlockStep - 1) / BlockStep * BlockStep;
  // For 5000 bytes the capacity doubles once, from 4096 to 8192.
  std::size_t capacity = SmallestKeptBlock;
  while (capacity < size) capacity *= 2;
  return capacity;
}

}  // namespace

ShelfBlock BufferShelf::Take(std::size_t size) {
  if (size >= SmallestKeptBlock) {
    std::lock_guard<std::mutex> lock(mutex_);
    // This finds the smallest kept block that is large enough. If it is more than twice the size,
    // every larger one is too, so no other needs a look. A 2 MiB block serves 1500 KiB but not 900
    // KiB, because its half, 1 MiB, is more than that.
    auto found = kept_.lower_bound(size);
    if (found != kept_.end() && found->first / 2 <= size) {
      ShelfBlock block{std::move(found->second.buffer)};
      keptBytes_ -= block.Capacity();
      // The age entry goes first, because its key is read from the entry that the next line
      // erases.
      byAge_.erase(found->second.given);
      kept_.erase(found);
      return block;
    }
  }
  ShelfBlock block{std::make_unique<Kestrune::String::DynamicBuffer>()};
  // On failure the block has no buffer, so callers see null data and a capacity of 0.
  if (!block.buffer->SetCapacity(BlockCapacity(size))) block.buffer.reset();
  return block;
}

void BufferShelf::Give(ShelfBlock block) {
  const std::size_t capacity = block.Capacity();
  // A block without a buffer has capacity 0 and ends here too.
  if (capacity < SmallestKeptBlock) return;
  std::lock_guard<std::mutex> lock(mutex_);
  // Without this check the loop below could empty the shelf and then look for an oldest block that
  // does not exist.
  if (capacity > limit_) return;
  // Room is made by letting the blocks kept longest go, whatever their size: a large block given back
  // saves later files as many fresh pages as all the small ones it would otherwise make way for.
  while (keptBytes_ + capacity > limit_) {
    // With 1 MiB and then 2 MiB kept under a 3 MiB limit, giving 512 KiB drops the 1 MiB block and
    // leaves 2.5 MiB.
    const auto oldest = byAge_.begin();
    keptBytes_ -= oldest->second->first;
    kept_.erase(oldest->second);
    byAge_.erase(oldest);
  }
  keptBytes_ += capacity;
  // The count only grows, so the first entry of byAge_ is the oldest. Multimap iterators stay
  // valid while other entries come and go, which lets byAge_ store them.
  const auto kept = kept_.emplace(capacity, Kept{std::move(block.buffer), ++given_});
  byAge_.emplace(given_, kept);
}

// With 8 processors this gives 6, but 4 when the process may use only 4 of them; with 2 processors
// it gives 1.
int DefaultWorkThreads() {
  const int processors = static_cast<int>(Kestrune::System::GetLogicalProcessorCount());
  const int allowed = static_cast<int>(Kestrune::System::GetAvailableProcessorCount());
  return std::min(std::max(1, processors - 2), allowed);
}

// A true result means only that the option was recognised. The caller must look at *error before
// using the options, because the number is stored even when it was refused.
bool ParsePipelineOption(const std::string& argument, const std::string& value, PipelineOptions* options,
                         std::string* error) {
  std::uint64_t number = 0;
  if (argument == "--jobs") {
    if (!ParseNumber(value, 1024, &number) || number == 0) *error = "--jobs takes a number of threads from 1 to 1024";
    options->workThreads = static_cast<int>(number);
    return true;
  }
  if (argument == "--memory-limit") {
    if (!ParseNumber(value, ~std::uint64_t{0} >> 1, &number) || number < (1u << 20)) {
      *error = "--memory-limit takes a number of bytes, at least 1048576";
    }
    options->memoryLimit = number;
    return true;
  }
  return false;
}

bool ParsePipelineValues(const std::string& jobs, const std::string& memoryLimit, PipelineOptions* options,
                         std::string* error) {
  // An empty *error is the test for success here, so an old message must not remain.
  error->clear();
  if (!jobs.empty()) ParsePipelineOption("--jobs", jobs, options, error);
  if (error->empty() && !memoryLimit.empty()) ParsePipelineOption("--memory-limit", memoryLimit, options, error);
  return error->empty();
}

bool ByteBudget::Take(std::uint64_t bytes) {
  std::unique_lock<std::mutex> lock(mutex_);
  // With a limit of 100 and 60 taken, a request for 50 waits. Once nothing is taken, a request of
  // any size passes.
  freed_.wait(lock, [&] { return closed_ || taken_ == 0 || taken_ + bytes <= limit_; });
  if (closed_) return false;
  taken_ += bytes;
  return true;
}

void ByteBudget::Give(std::uint64_t bytes) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The minimum keeps the unsigned count from wrapping below zero.
    taken_ -= std::min(taken_, bytes);
  }
  // Waiters ask for different amounts, so all are woken and each checks again whether its own
  // request fits.
  freed_.notify_all();
}

void ByteBudget::Close() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
  }
  freed_.notify_all();
}

PipelineItem::~PipelineItem() {
  // The pointer is still null for an item that never got its bytes, and then nothing is given
  // back.
  if (budget_ != nullptr) budget_->Give(taken_);
}

ToolPipeline::ToolPipeline(int workThreads, std::uint64_t budgetBytes) : budget_(budgetBytes) {
  const int threads = workThreads >= 1 ? workThreads : DefaultWorkThreads();
  const int readPool = controller_.AddWorkerPool(1);
  const int workPool = controller_.AddWorkerPool(threads);
  const int writePool = controller_.AddWorkerPool(1);
  // A failure here is only remembered; the first Run reports it.
  ready_ = readPool >= 0 && workPool >= 0 && writePool >= 0 && controller_.MapJobType(ReadJobType, readPool) &&
           controller_.MapJobType(WorkJobType, workPool) && controller_.MapJobType(WriteJobType, writePool);
}

ToolPipeline::~ToolPipeline() {
  // Jobs hold a plain pointer to this pipeline, so they must end before its members are destroyed.
  std::string ignored;
  Finish(&ignored);
}

bool ToolPipeline::Run(const RefPtr<PipelineItem>& item, std::uint64_t bytes) {
  if (!ready_) {
    Fail("the job pools could not be started");
    return false;
  }
  if (HasFailed() || !budget_.Take(bytes)) return false;
  // Set only after Take succeeded, so that a refused item does not give back bytes it never had.
  item->budget_ = &budget_;
  item->taken_ = bytes;
  Kestrune::Jobs::WorkOrder order;
  const int read = order.AddJob(new StepJob(Step::Read, item, this));
  const int work = order.AddJob(new StepJob(Step::Work, item, this));
  const int write = order.AddJob(new StepJob(Step::Write, item, this));
  if (!order.Connect(read, work, 0) || !order.Connect(work, write, 0) || !order.Assign(controller_)) {
    Fail("the jobs of a file could not be started");
    return false;
  }
  return true;
}

bool ToolPipeline::Finish(std::string* error) {
  for (;;) {
    // The count is read before Update, so that a wake arriving between Update and the wait is not
    // missed.
    const std::uint64_t seen = controller_.GetWakeCount();
    if (!controller_.Update()) break;
    controller_.WaitForWake(seen, 1000);
  }
  std::lock_guard<std::mutex> lock(failureMutex_);
  if (failed_) *error = failure_;
  return !failed_;
}

void ToolPipeline::Fail(const std::string& message) {
  {
    std::lock_guard<std::mutex> lock(failureMutex_);
    // Later failures stop here, which keeps the first message; the first one also closes the
    // budget.
    if (failed_) return;
    failed_ = true;
    failure_ = message;
  }
  budget_.Close();
}

bool ToolPipeline::HasFailed() {
  std::lock_guard<std::mutex> lock(failureMutex_);
  return failed_;
}

}  // namespace VdaTool
