/*
 * Maps fractions of nested ranges onto one overall value by composing each pushed slice with the
 * range below it, so a report needs only the top entry. SetProgress filters values against the
 * last one reported before the reporter sees them, while the position cursor is kept beside the
 * stack and is untouched by Push and Pop. Jobs on other threads add their weights to one atomic
 * total, which the thread that owns the stack takes out and replays as a finished slice at the
 * cursor.
 */
#include "Installer/Source/Foundation/ProgressRangeStack/ProgressRangeStack.h"

#include <algorithm>
#include <atomic>
#include <utility>

#include "Source/System/Time/Time.h"

namespace Kestrune::Installer {

ProgressRangeStack::ProgressRangeStack() { Reset(); }

void ProgressRangeStack::SetReporter(Reporter reporter) { reporter_ = std::move(reporter); }

void ProgressRangeStack::Reset() {
  ranges_.clear();
  lastReported_ = 0.0f;
  position_ = 0.0f;
  timing_.active = false;
  ranges_.push_back(ProgressRange{});
}

ProgressRange ProgressRangeStack::Top() const { return ranges_.empty() ? ProgressRange{} : ranges_.back(); }

void ProgressRangeStack::Push(float start, float length) {
  const ProgressRange top = Top();
  ProgressRange range;
  // Start and length are fractions of the top range, not of the whole: under a top of {0.2, 0.5},
  // the slice (0.4, 0.2) gets offset 0.4 and scale 0.1.
  range.offset = top.offset + static_cast<float>(static_cast<double>(top.scale) * start);
  range.scale = static_cast<float>(static_cast<double>(top.scale) * length);
  ranges_.push_back(range);
  SetProgress(0.0f);
}

std::size_t ProgressRangeStack::Pop() {
  const std::size_t count = ranges_.size();
  if (count == 0) return 0;
  if (ranges_.back().timed) timing_.active = false;
  ranges_.pop_back();
  return count;
}

void ProgressRangeStack::SetProgress(float fraction) {
  const ProgressRange top = Top();
  const float overall = static_cast<float>(static_cast<double>(top.scale) * fraction + top.offset);
  // A backwards value gives a negative difference and is dropped here too. The value remembered
  // below excludes the Step added for the reporter: after 0.5 goes out as 0.501, the next report
  // needs 0.501, not 0.502.
  if (overall - lastReported_ < Step) return;
  lastReported_ = overall;
  if (reporter_) reporter_(std::min(overall + Step, 1.0f));
}

float ProgressRangeStack::GetOverallProgress() const {
  const ProgressRange top = Top();
  const float cursor = static_cast<float>(static_cast<double>(top.scale) * position_ + top.offset);
  return std::max(lastReported_, cursor);
}

ProgressRange ProgressRangeStack::StartTiming() {
  ProgressRange top = Top();
  top.timed = true;
  if (!ranges_.empty()) ranges_.back().timed = true;
  timing_ = ProgressTiming{true, top.offset, top.scale, Kestrune::Time::GetMilliseconds()};
  return top;
}

ProgressRangeStack& GetProgressRangeStack() {
  static ProgressRangeStack stack;
  return stack;
}

void ProgressRangeScope::Begin(float start, float length) {
  End();
  stack_.Push(start, length);
  pushed_ = true;
}

void ProgressRangeScope::End() {
  if (!pushed_) return;
  pushed_ = false;
  stack_.Pop();
}

namespace {

std::atomic<double>& PendingProgress() {
  static std::atomic<double> pending{0.0};
  return pending;
}

// The stack and its depth of the execute phase while it runs; no stack: nothing is applied while
// waiting. Only the thread that owns the stack touches them.
struct WaitingTarget {
  ProgressRangeStack* stack = nullptr;
  std::size_t depth = 0;
};
WaitingTarget& Waiting() {
  static WaitingTarget target;
  return target;
}

}  // namespace

void JobProgress::Add(float weight) {
  if (weight > 0.0f) PendingProgress().fetch_add(weight);
}

void JobProgress::ApplyTo(ProgressRangeStack& stack) {
  // Reading and zeroing in one atomic step keeps a weight that a job adds at the same moment for
  // the next call.
  const auto weight = static_cast<float>(PendingProgress().exchange(0.0));
  if (weight <= 0.0f) return;
  const float position = stack.GetPosition();
  stack.Push(position, weight);
  // The cursor counts in the range below the pushed slice: position 0.25 and weight 0.5 leave it
  // at 0.75, the point the next line reports.
  stack.SetPosition(position + weight);
  stack.SetProgress(1.0f);
  stack.Pop();
}

double JobProgress::GetPending() { return PendingProgress().load(); }

void JobProgress::BeginApplyingWhileWaiting(ProgressRangeStack& stack) { Waiting() = {&stack, stack.GetDepth()}; }

void JobProgress::EndApplyingWhileWaiting() { Waiting() = {}; }

void JobProgress::ApplyWhileWaiting() {
  const WaitingTarget& target = Waiting();
  if (target.stack != nullptr && target.stack->GetDepth() == target.depth) ApplyTo(*target.stack);
}

}  // namespace Kestrune::Installer
