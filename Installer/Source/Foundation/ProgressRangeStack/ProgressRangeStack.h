// The install's overall progress, 0 to 1. Phases, operations and files each think in their own range
// 0 to 1; the stack maps a nested sub-range onto the whole, so a phase gives an operation a slice, the
// operation a file a slice of that, and so on. Reports to the progress display are throttled to steps
// of at least 0.001 of the whole and never move backwards.
// Not thread-safe: the install thread owns it (while install jobs run, their write thread is the only
// user). Reports leave through the reporter, which posts them to the UI thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace Kestrune::Installer {

// An overall value v of a fraction x inside a range is v = offset + scale * x.
struct ProgressRange {
  float offset = 0.0f;
  float scale = 1.0f;
  bool timed = false;
};

// The range whose timing runs, and since when (Kestrune::Time::GetMilliseconds).
struct ProgressTiming {
  bool active = false;
  float offset = 0.0f;
  float scale = 0.0f;
  std::uint64_t startMilliseconds = 0;
};

class ProgressRangeStack {
 public:
  // Receives each overall value that passes the step rule (the front end posts it to the display).
  using Reporter = std::function<void(float overall)>;

  // The smallest step reported: the 32-bit float nearest 0.001.
  static constexpr float Step = 0.0010000000474974513f;

  ProgressRangeStack();
  ProgressRangeStack(const ProgressRangeStack&) = delete;
  ProgressRangeStack& operator=(const ProgressRangeStack&) = delete;

  void SetReporter(Reporter reporter);

  // Empties the stack, sets the last reported value, the position cursor and the timing to 0 and
  // pushes the whole range {0, 1}.
  void Reset();
  // Pushes the slice [start, start + length] of the top range, then reports fraction 0 of it.
  void Push(float start, float length);
  // Removes the top range (stopping its timing when it is timed); returns the number of ranges
  // before the call, 0 (and no change) on an empty stack.
  std::size_t Pop();
  // The number of ranges on the stack.
  std::size_t GetDepth() const { return ranges_.size(); }
  // Reports overall value v of the fraction x of the top range when v is at least Step above the last
  // reported value: the reporter gets min(v + Step, 1) and v becomes the last reported value.
  // An empty stack counts as the whole range.
  void SetProgress(float fraction);
  // Starts timing the top range: marks it timed, records its offset, scale and the current time, and
  // returns it.
  ProgressRange StartTiming();
  ProgressTiming GetTiming() const { return timing_; }

  // Where, inside the top range, the next operation's slice starts; kept by the phase runners.
  float GetPosition() const { return position_; }
  void SetPosition(float position) { position_ = position; }
  // How far the install has come, as a share of the whole: the further of the last value reported
  // (operations that report from their own jobs move it) and the position cursor seen through the top
  // range (the phase runners move that).
  float GetOverallProgress() const;

 private:
  ProgressRange Top() const;

  std::vector<ProgressRange> ranges_;
  float lastReported_ = 0.0f;
  ProgressTiming timing_;
  float position_ = 0.0f;
  Reporter reporter_;
};

// The install's one stack, built on first use.
ProgressRangeStack& GetProgressRangeStack();

// Leaves a slice of the stack exactly once: End (or the end of the scope) pops only what Begin pushed,
// so a failure path cannot leave a range twice.
class ProgressRangeScope {
 public:
  explicit ProgressRangeScope(ProgressRangeStack& stack) : stack_(stack) {}
  ~ProgressRangeScope() { End(); }
  ProgressRangeScope(const ProgressRangeScope&) = delete;
  ProgressRangeScope& operator=(const ProgressRangeScope&) = delete;

  // Enters the slice [start, start + length] of the top range; a slice this scope entered before is
  // left first.
  void Begin(float start, float length);
  void End();

 private:
  ProgressRangeStack& stack_;
  bool pushed_ = false;
};

// The share of the install duration that finished write jobs have reported. Jobs add to it from any
// thread; the install thread applies it to its progress range stack (the execute phase does, after
// every operation).
class JobProgress {
 public:
  static void Add(float weight);
  // Takes what was added since the last call and moves the stack on by it, as one finished slice of
  // the top range at the stack's position. REQUIRES: the thread that owns the stack.
  static void ApplyTo(ProgressRangeStack& stack);
  // What was added and not yet applied.
  static double GetPending();
  // While the execute phase runs, whoever waits for the jobs applies their progress as it comes, so
  // the display moves while one large file is written: between Begin and End, ApplyWhileWaiting
  // applies it to the stack Begin was given, when that stack is at the depth it had then (inside an
  // operation's own slice it would land in that slice), and does nothing otherwise. REQUIRES: the
  // thread that owns the stack, for all three.
  static void BeginApplyingWhileWaiting(ProgressRangeStack& stack);
  static void EndApplyingWhileWaiting();
  static void ApplyWhileWaiting();
};

}  // namespace Kestrune::Installer
