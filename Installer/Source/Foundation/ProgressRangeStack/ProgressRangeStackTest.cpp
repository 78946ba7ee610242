/*
 * Checks the mapping, throttling and bookkeeping of the range stack by collecting what its
 * reporter receives in a vector. The constructor has already pushed the whole range, so depth
 * counts start at 1. Push can itself report, so tests either empty the vector before the call they
 * examine or count the push reports in. Expected reports include the Step that SetProgress adds on
 * the way out, capped at 1.
 */
#include "Installer/Source/Foundation/ProgressRangeStack/ProgressRangeStack.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "Source/System/Time/Time.h"

namespace {

using namespace Kestrune::Installer;

class ProgressRangeStackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The stack's constructor ran before a reporter was set and reports nothing itself, so each
    // test starts with an empty vector.
    stack.SetReporter([this](float overall) { reports.push_back(overall); });
  }

  ProgressRangeStack stack;
  std::vector<float> reports;
};

TEST_F(ProgressRangeStackTest, NestedRangeAtItsEndReportsTheWhole) {
  stack.Push(0.5f, 0.5f);
  // Push has already reported the slice's start, 0.501, which must not count below.
  reports.clear();
  stack.SetProgress(1.0f);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_FLOAT_EQ(reports[0], 1.0f);  // 0.5 + 0.5 + 0.001, capped at 1
}

TEST_F(ProgressRangeStackTest, PushReportsTheStartOfTheNewRange) {
  stack.Push(0.25f, 0.5f);
  stack.Push(0.5f, 0.5f);  // offset 0.25 + 0.5 * 0.5, scale 0.25
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_FLOAT_EQ(reports[0], 0.25f + ProgressRangeStack::Step);
  EXPECT_FLOAT_EQ(reports[1], 0.5f + ProgressRangeStack::Step);
  stack.SetProgress(0.5f);
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_FLOAT_EQ(reports[2], 0.625f + ProgressRangeStack::Step);
}

TEST_F(ProgressRangeStackTest, ReportsOnlyStepsOfAThousandthForward) {
  struct StepCase {
    float fraction;
    bool reported;
  };
  // Each value is compared with the last one reported, not the last one set.
  const StepCase cases[] = {
      {0.0005f, false},                                                        // below the first step
      {0.0010f, true},  {0.0015f, false}, {0.0021f, true},  {0.0010f, false},  // backwards
      {0.5f, true},     {0.4f, false},    {0.5005f, false}, {1.0f, true},
  };
  // Mirrors the value the stack remembers, without the added Step. The fraction 0.0010 equals Step
  // and passes because only smaller differences are held back; 0.5005 is just 0.0005 past the
  // reported 0.5 and is not.
  float last = 0.0f;
  for (const StepCase& step : cases) {
    SCOPED_TRACE(step.fraction);
    reports.clear();
    stack.SetProgress(step.fraction);
    ASSERT_EQ(reports.size(), step.reported ? 1u : 0u);
    if (step.reported) {
      EXPECT_FLOAT_EQ(reports[0], std::min(step.fraction + ProgressRangeStack::Step, 1.0f));
      EXPECT_GT(step.fraction, last);
      last = step.fraction;
    }
  }
}

TEST_F(ProgressRangeStackTest, PopReturnsTheCountBeforeAndStopsAtEmpty) {
  stack.Push(0.0f, 0.5f);
  EXPECT_EQ(stack.Pop(), 2u);
  EXPECT_EQ(stack.Pop(), 1u);
  EXPECT_EQ(stack.Pop(), 0u);
  EXPECT_EQ(stack.Pop(), 0u);
  // Without ranges the whole range is the frame of reference.
  reports.clear();
  // The push at offset 0 reported nothing, so the last reported value is still 0 and 0.5 passes
  // the step rule.
  stack.SetProgress(0.5f);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_FLOAT_EQ(reports[0], 0.5f + ProgressRangeStack::Step);
}

TEST_F(ProgressRangeStackTest, ResetStartsOver) {
  stack.Push(0.5f, 0.5f);
  stack.SetProgress(1.0f);
  stack.SetPosition(0.75f);
  stack.StartTiming();
  stack.Reset();
  EXPECT_EQ(stack.GetPosition(), 0.0f);
  EXPECT_FALSE(stack.GetTiming().active);
  EXPECT_EQ(stack.Pop(), 1u);  // only the whole range
  stack.Reset();
  reports.clear();
  // Had the last value stayed at 1, this step would count as backwards and be dropped.
  stack.SetProgress(0.01f);  // the last report went back to 0
  ASSERT_EQ(reports.size(), 1u);
}

TEST_F(ProgressRangeStackTest, TimingFollowsTheTimedRange) {
  stack.Push(0.25f, 0.5f);
  // Clock readings on both sides of the call bound the recorded start without needing an exact
  // time.
  const std::uint64_t before = Kestrune::Time::GetMilliseconds();
  const ProgressRange timed = stack.StartTiming();
  const std::uint64_t after = Kestrune::Time::GetMilliseconds();
  EXPECT_TRUE(timed.timed);
  EXPECT_FLOAT_EQ(timed.offset, 0.25f);
  EXPECT_FLOAT_EQ(timed.scale, 0.5f);
  const ProgressTiming timing = stack.GetTiming();
  EXPECT_TRUE(timing.active);
  EXPECT_FLOAT_EQ(timing.offset, 0.25f);
  EXPECT_FLOAT_EQ(timing.scale, 0.5f);
  EXPECT_GE(timing.startMilliseconds, before);
  EXPECT_LE(timing.startMilliseconds, after);

  // Push builds a new range with its timed flag off, so popping this one leaves the outer timing
  // alone.
  stack.Push(0.0f, 0.5f);
  stack.Pop();  // an inner range ends: the timing goes on
  EXPECT_TRUE(stack.GetTiming().active);
  stack.Pop();
  EXPECT_FALSE(stack.GetTiming().active);
}

TEST_F(ProgressRangeStackTest, PositionCursorIsKeptAsSet) {
  EXPECT_EQ(stack.GetPosition(), 0.0f);
  stack.SetPosition(0.3f);
  // Push neither resets nor rescales the cursor: the same 0.3 is afterwards read relative to the
  // new top range, so whoever enters a slice must set it.
  stack.Push(stack.GetPosition(), 0.2f);
  EXPECT_FLOAT_EQ(stack.GetPosition(), 0.3f);
}

TEST_F(ProgressRangeStackTest, OverallProgressIsTheFurtherOfTheReportAndTheCursor) {
  stack.Push(0.2f, 0.5f);  // a phase's range
  stack.SetPosition(0.4f);
  EXPECT_FLOAT_EQ(stack.GetOverallProgress(), 0.4f);  // 0.2 + 0.5 * 0.4
  // This moves the reported value to 0.2 + 0.5 * 0.9 = 0.65, past the cursor's 0.4. The cursor at
  // 1 then reaches 0.7 and takes the lead again.
  stack.SetProgress(0.9f);                            // a job reports from inside the phase
  EXPECT_FLOAT_EQ(stack.GetOverallProgress(), 0.65f);
  stack.SetPosition(1.0f);
  EXPECT_FLOAT_EQ(stack.GetOverallProgress(), 0.7f);
}

TEST_F(ProgressRangeStackTest, ScopeLeavesItsRangeExactlyOnce) {
  {
    ProgressRangeScope scope(stack);
    scope.Begin(0.0f, 0.5f);
    scope.Begin(0.5f, 0.5f);  // the first slice is left before the second is entered
    scope.End();
    scope.End();
    ProgressRangeScope unused(stack);
    ProgressRangeScope open(stack);
    open.Begin(0.0f, 1.0f);
  }
  // A count of 1 shows both sides: a slice left behind would make it 2, and a pop too many, for
  // example by the scope that never began, would make it 0.
  EXPECT_EQ(stack.Pop(), 1u);
}

TEST_F(ProgressRangeStackTest, GlobalStackStartsWithTheWholeRange) {
  ProgressRangeStack& global = GetProgressRangeStack();
  EXPECT_EQ(&global, &GetProgressRangeStack());
  // The global stack outlives a single test, so it is reset before its depth is checked and again
  // after the pop has emptied it.
  global.Reset();
  EXPECT_EQ(global.Pop(), 1u);
  global.Reset();
}

}  // namespace
