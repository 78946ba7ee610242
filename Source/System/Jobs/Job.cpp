/*
 * Runs one step of a chain of jobs and hands its outcome to the next: Run stores whether Execute
 * succeeded, and PassResultToSuccessor, called after it, fills an input slot of the successor and
 * returns that job.
 */
#include "Source/System/Jobs/Job.h"

#include <algorithm>
#include <new>

namespace Kestrune::Jobs {

Job::Job(int inputCount) : inputCount_(std::clamp(inputCount, 0, MaxInputs)) {}

bool Job::IsReady() const {
  // A job built with no inputs is ready at once.
  for (int slot = 0; slot < inputCount_; ++slot) {
    if (!inputs_[slot]) return false;
  }
  return true;
}

bool Job::SetInput(int slot, const RefPtr<JobData>& data) {
  if (slot < 0 || slot >= MaxInputs || !data) return false;
  inputs_[slot] = data;
  return true;
}

RefPtr<JobData> Job::GetInput(int slot) const {
  if (slot < 0 || slot >= MaxInputs) return nullptr;
  return inputs_[slot];
}

void Job::SetSuccessor(const RefPtr<Job>& job, int slot) {
  successor_ = job;
  successorSlot_ = slot;
}

RefPtr<Job> Job::PassResultToSuccessor() {
  if (!successor_ || successorSlot_ < 0 || successorSlot_ >= MaxInputs) return nullptr;
  if (result_ && output_) {
    successor_->SetInput(successorSlot_, output_);
    output_.Reset();
  } else {
    // Downstream jobs must not run on missing data: the skip travels down the whole chain.
    successor_->SetInput(successorSlot_, new (std::nothrow) JobData);
    // Run on the successor then calls FinishSkipped in place of Execute.
    successor_->skipped_ = true;
  }
  return successor_;
}

void Job::Run() {
  if (skipped_) {
    FinishSkipped();
  } else {
    result_ = Execute();
  }
}

}  // namespace Kestrune::Jobs
