#include "Source/System/Jobs/WorkOrder.h"

#include <algorithm>

#include "Source/System/Jobs/JobController.h"

namespace Kestrune::Jobs {

int WorkOrder::AddJob(const RefPtr<Job>& job) {
  if (!job) return -1;
  if (std::any_of(jobs_.begin(), jobs_.end(), [&](const RefPtr<Job>& held) { return held.Get() == job.Get(); })) {
    return -1;
  }
  jobs_.push_back(job);
  return static_cast<int>(jobs_.size()) - 1;
}

RefPtr<Job> WorkOrder::GetJob(int index) const {
  if (index < 0 || index >= static_cast<int>(jobs_.size())) return nullptr;
  return jobs_[index];
}

bool WorkOrder::Connect(int from, int to, int slot) {
  int jobCount = static_cast<int>(jobs_.size());
  if (from < 0 || from >= jobCount || to < 0 || to >= jobCount || slot < 0) return false;
  if (slot >= jobs_[to]->GetInputCount()) return false;
  if (FindSuccessor(from) != -1) return false;
  if (IsInputConnected(to, slot)) return false;
  if (jobs_[to]->GetInput(slot)) return false;
  connections_.push_back(JobEdge{from, to, slot});
  return true;
}

bool WorkOrder::Assign(JobController& controller) {
  if (assigned_ || controller.GetWorkerPoolCount() == 0 || !Validate()) return false;
  LinkSuccessors();
  // Every ready job starts here, not only the sources of connections: a lone job, or one whose output
  // goes nowhere, would otherwise never run while the controller reports that nothing is left to do.
  // The list is complete before the first job is scheduled, because from then on the pools may hand
  // results to the other jobs of this order.
  std::vector<RefPtr<Job>> ready;
  for (const RefPtr<Job>& job : jobs_) {
    if (job->IsReady()) ready.push_back(job);
  }
  assigned_ = true;
  for (const RefPtr<Job>& job : ready) controller.Schedule(job);
  return true;
}

int WorkOrder::FindSuccessor(int job) const {
  for (const JobEdge& edge : connections_) {
    if (edge.source == job) return edge.target;
  }
  return -1;
}

bool WorkOrder::IsInputConnected(int job, int slot) const {
  return std::any_of(connections_.begin(), connections_.end(),
                     [&](const JobEdge& edge) { return edge.target == job && edge.slot == slot; });
}

bool WorkOrder::HasCycle(int start) const {
  std::vector<bool> visited(jobs_.size(), false);
  for (int current = start; current != -1; current = FindSuccessor(current)) {
    if (visited[current]) return true;
    visited[current] = true;
  }
  return false;
}

bool WorkOrder::Validate() const {
  for (int index = 0; index < static_cast<int>(jobs_.size()); ++index) {
    if (HasCycle(index)) return false;
    for (int slot = 0; slot < jobs_[index]->GetInputCount(); ++slot) {
      bool preset = static_cast<bool>(jobs_[index]->GetInput(slot));
      if (preset == IsInputConnected(index, slot)) return false;
    }
  }
  return true;
}

void WorkOrder::LinkSuccessors() {
  for (const JobEdge& edge : connections_) jobs_[edge.source]->SetSuccessor(jobs_[edge.target], edge.slot);
}

}  // namespace Kestrune::Jobs
