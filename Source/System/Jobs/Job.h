// Jobs and job data: the small reference-counted units that carry work between threads. A job takes up
// to four job data objects as inputs, produces one output and hands it to exactly one successor; a
// job controller (JobController.h) runs it on the worker pool its four-letter type is routed to.
//
// Thread safety: reference counts are the only state changed concurrently; every change is interlocked
// and whoever releases the last reference destroys the object. A job's inputs, successor and flags are
// written while it sits in no queue; Execute runs on one thread at a time.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <utility>

namespace Kestrune::Jobs {

// Intrusive reference count, a base of the counted class. A new object's count is 0; the first RefPtr
// that takes it raises it to 1, and the release that brings it back to 0 deletes the object.
template <typename Counted>
class RefCounted {
 public:
  RefCounted() = default;
  RefCounted(const RefCounted&) = delete;
  RefCounted& operator=(const RefCounted&) = delete;
  virtual ~RefCounted() = default;

  void AddReference() { referenceCount_.fetch_add(1, std::memory_order_relaxed); }
  // Every write made through this reference happens before the destruction done by the last release.
  void Release() {
    if (referenceCount_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }
  std::int32_t GetReferenceCount() const { return referenceCount_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::int32_t> referenceCount_{0};
};

// One counted reference. Copying adds a reference, destroying or reassigning releases the old one;
// assignment adds the new reference first, so self-assignment is safe.
template <typename Counted>
class RefPtr {
 public:
  RefPtr() = default;
  RefPtr(std::nullptr_t) {}
  RefPtr(Counted* object) : object_(object) {
    if (object_ != nullptr) object_->AddReference();
  }
  RefPtr(const RefPtr& other) : RefPtr(other.object_) {}
  RefPtr(RefPtr&& other) noexcept : object_(other.object_) { other.object_ = nullptr; }
  template <typename Derived>
  RefPtr(const RefPtr<Derived>& other) : RefPtr(other.Get()) {}
  ~RefPtr() { Reset(); }

  RefPtr& operator=(const RefPtr& other) {
    RefPtr(other).Swap(*this);
    return *this;
  }
  RefPtr& operator=(RefPtr&& other) noexcept {
    RefPtr(std::move(other)).Swap(*this);
    return *this;
  }

  // Takes over a reference that was added by hand (a raw pointer carried through a queue).
  static RefPtr Adopt(Counted* object) {
    RefPtr adopted;
    adopted.object_ = object;
    return adopted;
  }

  void Reset() {
    Counted* old = object_;
    object_ = nullptr;
    if (old != nullptr) old->Release();
  }
  void Swap(RefPtr& other) noexcept {
    Counted* mine = object_;
    object_ = other.object_;
    other.object_ = mine;
  }

  Counted* Get() const { return object_; }
  Counted* operator->() const { return object_; }
  Counted& operator*() const { return *object_; }
  explicit operator bool() const { return object_ != nullptr; }

 private:
  Counted* object_ = nullptr;
};

// The payload passed between jobs. A bare JobData is the "empty" data that the successor of a failed
// job receives; derived payloads (buffers, file handles, parameters) carry the real contents.
class JobData : public RefCounted<JobData> {};

// Packs a four-letter job type with the first letter in the most significant byte ("read" is
// 0x72656164).
constexpr std::uint32_t PackJobType(const char (&letters)[5]) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(letters[0])) << 24 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(letters[1])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(letters[2])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(letters[3]));
}

class WorkerPool;
class JobController;

class Job : public RefCounted<Job> {
 public:
  static constexpr int MaxInputs = 4;

  // inputCount is capped to 0..MaxInputs.
  explicit Job(int inputCount);

  // Does the work and, on success, normally sets the output. Runs on a pool thread; an inline job runs on
  // the thread that schedules it or, when a predecessor made it ready, on the thread that pumps.
  virtual bool Execute() = 0;
  // The four-letter type (PackJobType) the controller routes by.
  virtual std::uint32_t GetType() const = 0;
  // True when every input slot below the input count holds data; always true without inputs.
  virtual bool IsReady() const;
  // Asked on the pool thread that ran the job, before its result is handed on: true when the successor
  // it makes ready had better run next on this same thread than wait in its own pool's queue, because
  // the work left is too short to be worth a hand-off between threads (a small file's write after its
  // decoding). An inline successor, a skipped one, or one that comes while the pools are stopped or
  // held still goes the usual way.
  virtual bool KeepsSuccessorOnThread() const { return false; }

  int GetInputCount() const { return inputCount_; }
  // Stores data in slot 0..3 (adding a reference, releasing what the slot held). False, changing
  // nothing, for a slot outside 0..3 or null data.
  bool SetInput(int slot, const RefPtr<JobData>& data);
  // The data in a slot, null when the slot is empty or outside 0..3.
  RefPtr<JobData> GetInput(int slot) const;
  const RefPtr<JobData>& GetOutput() const { return output_; }

  // Makes `job` (null: nobody) the receiver of this job's output, in input `slot` of it.
  void SetSuccessor(const RefPtr<Job>& job, int slot);
  const RefPtr<Job>& GetSuccessor() const { return successor_; }
  int GetSuccessorSlot() const { return successorSlot_; }

  // Hands the result of this finished job to its successor and returns the successor (null when
  // there is none or its slot is outside 0..3). A successful job with an output gives it away; a job
  // that failed, was skipped or made no output gives a bare JobData and marks the successor skipped.
  RefPtr<Job> PassResultToSuccessor();

  bool RunsInline() const { return runInline_; }
  // True until the job failed or was skipped.
  bool GetResult() const { return result_; }
  // Set when an input came from a failed job; a skipped job is never executed. Never cleared.
  bool IsSkipped() const { return skipped_; }

 protected:
  void SetOutput(const RefPtr<JobData>& data) { output_ = data; }
  // When set the job runs on the scheduling or pumping thread instead of a pool thread.
  void SetRunInline(bool runInline) { runInline_ = runInline; }

 private:
  friend class WorkerPool;
  friend class JobController;
  // Executes the job unless it is skipped, and records the result.
  void Run();
  // Finishes a skipped job without running it.
  void FinishSkipped() { result_ = false; }

  int inputCount_;
  RefPtr<JobData> inputs_[MaxInputs];
  RefPtr<JobData> output_;
  RefPtr<Job> successor_;
  int successorSlot_ = 0;
  bool runInline_ = false;
  bool result_ = true;
  bool skipped_ = false;
};

}  // namespace Kestrune::Jobs
