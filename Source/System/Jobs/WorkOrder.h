// A work order: a graph of jobs that a producer builds, wires and hands to a job controller as a whole.
// Each job feeds at most one successor; the order is refused when it holds a cycle or an input slot
// that is neither preset nor connected.
//
// Calling order: construct the jobs, preset the inputs that come from no other job (Job::SetInput), add
// each job (AddJob), connect each output to its consumer (Connect), hand the order over (Assign), then
// drop the order and the producer's own job references; the jobs live on in the pools' queues and in
// their predecessors. The pools run them by themselves; only inline jobs wait for a pump
// (JobController::Update).
//
// Thread safety: REQUIRES external synchronisation; one thread builds, connects and assigns an order.
#pragma once

#include <cstdint>
#include <vector>

#include "Source/System/Jobs/Job.h"

namespace Kestrune::Jobs {

class JobController;

// Job `source`'s output feeds input `slot` of job `target` (indexes within one order).
struct JobEdge {
  std::int32_t source;
  std::int32_t target;
  std::int32_t slot;
};

class WorkOrder {
 public:
  WorkOrder() = default;
  WorkOrder(const WorkOrder&) = delete;
  WorkOrder& operator=(const WorkOrder&) = delete;

  // Appends the job and returns its index, the job's name within the order. Returns -1, changing
  // nothing, for a null job or one already in the order (it would be run twice).
  int AddJob(const RefPtr<Job>& job);
  // The job at index, null when index is out of range.
  RefPtr<Job> GetJob(int index) const;
  // Records that job from's output feeds input slot of job to. False, changing nothing, for an index or
  // slot out of range, a source that already has a successor, or a slot already connected or preset.
  bool Connect(int from, int to, int slot);
  // Validates the order, links every job to its successor and schedules every ready job on the
  // controller. False, with nothing linked or scheduled, for an invalid order, an order that was
  // already assigned, or a controller without worker pools.
  bool Assign(JobController& controller);

 private:
  int FindSuccessor(int job) const;
  bool IsInputConnected(int job, int slot) const;
  bool HasCycle(int start) const;
  bool Validate() const;
  void LinkSuccessors();

  std::vector<RefPtr<Job>> jobs_;
  std::vector<JobEdge> connections_;
  bool assigned_ = false;
};

}  // namespace Kestrune::Jobs
