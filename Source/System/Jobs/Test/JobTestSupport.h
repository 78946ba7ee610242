// Jobs and job data for the job-system tests: they count the live objects, record how each job ran and
// what it received, and can be told to fail, to make no output, or to wait for a gate.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "Source/System/Jobs/Job.h"
#include "Source/System/Thread/Thread.h"

namespace Kestrune::Jobs::Testing {

inline std::atomic<int> liveJobs{0};
inline std::atomic<int> liveJobData{0};
// Numbers the starts of Execute across all jobs.
inline std::atomic<int> startCount{0};

// A payload that names the job that made it (or a preset value).
class TaggedData : public JobData {
 public:
  explicit TaggedData(int tag) : tag(tag) { ++liveJobData; }
  ~TaggedData() override { --liveJobData; }
  const int tag;
};

// A payload created by the controller for skipped jobs is a bare JobData; anything else is tagged.
inline int TagOf(const RefPtr<JobData>& data) {
  auto* tagged = dynamic_cast<TaggedData*>(data.Get());
  return tagged == nullptr ? -1 : tagged->tag;
}

// Holds jobs until opened, so a test can see them running.
class Gate {
 public:
  void Open() { open_.store(true, std::memory_order_release); }
  void Wait() const {
    while (!open_.load(std::memory_order_acquire)) Thread::Sleep(1);
  }

 private:
  std::atomic<bool> open_{false};
};

enum class Outcome {
  Succeed,
  Fail,
  SucceedWithoutOutput,
  FailWithOutput,
  DetachSuccessor,  // succeeds with an output but first lets go of its successor
};

// What a finished job left behind. Written by the executing thread and then by the destructor, which
// runs after the controller took the job back, so no two threads write one record at the same time.
struct JobRecord {
  std::atomic<int> executions{0};
  std::atomic<int> running{0};
  std::uint32_t threadId = 0;
  int startNumber = -1;        // this job's place among all starts
  std::vector<int> inputTags;  // the tag of each input when it ran
  bool destroyed = false;
  bool skippedAtEnd = false;
  bool resultAtEnd = true;
};

class TestJob : public Job {
 public:
  TestJob(JobRecord* record, int tag, int inputCount, std::uint32_t type, Outcome outcome = Outcome::Succeed,
          const Gate* gate = nullptr, bool runInline = false)
      : Job(inputCount), record_(record), tag_(tag), type_(type), outcome_(outcome), gate_(gate) {
    SetRunInline(runInline);
    ++liveJobs;
  }
  ~TestJob() override {
    record_->destroyed = true;
    record_->skippedAtEnd = IsSkipped();
    record_->resultAtEnd = GetResult();
    --liveJobs;
  }

  bool Execute() override {
    record_->threadId = Thread::GetCurrentThreadId();
    record_->startNumber = startCount++;
    record_->inputTags.clear();
    for (int slot = 0; slot < GetInputCount(); ++slot) record_->inputTags.push_back(TagOf(GetInput(slot)));
    // Whoever sees the counts change also sees the fields above.
    ++record_->running;
    ++record_->executions;
    if (gate_ != nullptr) gate_->Wait();
    if (outcome_ != Outcome::Fail && outcome_ != Outcome::SucceedWithoutOutput) SetOutput(new TaggedData(tag_));
    if (outcome_ == Outcome::DetachSuccessor) SetSuccessor(nullptr, 0);
    --record_->running;
    return outcome_ != Outcome::Fail && outcome_ != Outcome::FailWithOutput;
  }
  std::uint32_t GetType() const override { return type_; }

 private:
  JobRecord* record_;
  int tag_;
  std::uint32_t type_;
  Outcome outcome_;
  const Gate* gate_;
};

constexpr std::uint32_t ReadType = PackJobType("read");
constexpr std::uint32_t WriteType = PackJobType("writ");
constexpr std::uint32_t WorkType = PackJobType("dcmp");
constexpr std::uint32_t UnmappedType = PackJobType("cppt");

}  // namespace Kestrune::Jobs::Testing
