/*
 * Runs patch work orders against packed archives and checks what reaches the target. One test
 * feeds inputs that must leave no output, one pins the size limit for large inputs, and one
 * follows an input above that limit through the copy path. The last one looks at the result twice:
 * as a finished file, and through a recording target that keeps the offsets and bytes of the
 * writes.
 */
#include "Installer/Source/Engine/Repack/WorkOrders/Test/WorkOrdersTestSupport.h"

#include <algorithm>

#include "Installer/Source/Engine/Repack/Patches/CopyPatch.h"
#include "Installer/Source/Engine/Repack/Patches/PatchApply.h"
#include "Installer/Source/Engine/Repack/WorkOrders/internal/PatchSetupJob.h"

namespace Kestrune::Installer::WorkOrderTesting {
namespace {

TEST_F(WorkOrdersTest, PatchOperationsApplyOnlyWhatProvesRight) {
  REQUIRE_REFERENCE_TOOLS();
  const Bytes old = TextBytes(100'000, 7);
  AddSource("old.dat", old);
  AddSource("other.dat", TextBytes(100'000, 8));
  WriteFileBytes(Reference("new.dat"), Edited(old, 9));
  // The patch turns old.dat into new.dat, so applying it to other.dat, which has the same size but
  // other content, has to end in the MD5 mismatch below.
  AddPatch("new.patch", Source("old.dat"), Reference("new.dat"));
  AddSource("whole.dat", RandomBytes(20'000, 10));
  PackSources();
  struct Case {
    const char* what;
    Operation operation;
    StatusLevel level;
    const char* message;  // in the error
  } cases[] = {
      {"no patch input builds nothing", {"none.dat", &BuildPatchWorkOrder, {{0, "old.dat"}}}, StatusOk, nullptr},
      {"a patch applied to another source",
       {"wrong.dat", &BuildPatchWorkOrder, {{0, "other.dat"}, {1, "new.patch"}}},
       StatusError,
       "MD5 mismatch"},
      {"bytes that are not a patch, without a digest",
       {"plain.dat", &BuildCopyPatchWorkOrder, {{0, "whole.dat"}}},
       StatusError,
       "(Not a patch.)"},
      {"a missing patch input",
       {"lost.dat", &BuildPatchWorkOrder, {{0, "old.dat"}, {2, "missing.patch"}}},
       StatusError,
       "missing.patch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RepackTarget* target = StartTarget(TargetKind::Files, {c.operation.output});
    const InstallerStatus built = Run(c.operation);
    InstallerStatus status = FinishTarget(TargetKind::Files, target);
    // A failure may show up while the work order is built or only when its jobs run, so the worse
    // of both results is compared.
    status.MergeWorse(built);
    EXPECT_EQ(status.GetLevel(), c.level) << status.GetMessage();
    if (c.message != nullptr) {
      EXPECT_NE(status.GetMessage().find(c.message), std::string::npos) << status.GetMessage();
    }
    // This holds for the first case too: with no patch input the operation ends Ok, yet writes
    // nothing.
    EXPECT_TRUE(HasNoOutput(TargetKind::Files, c.operation.output));
  }
}

TEST(LargePatchInputs, GoToTheCopyJobAboveOneHundredMebibytes) {
  EXPECT_FALSE(IsLargePatchInput(0));
  // 100 * 1024 * 1024 = 104,857,600 is still within the limit; one byte more is large.
  EXPECT_FALSE(IsLargePatchInput(104'857'600));
  EXPECT_TRUE(IsLargePatchInput(104'857'601));
  EXPECT_FALSE(IsLargePatchInput(-1));  // a failed size query: the read reports it
}

// A first patch input above the limit is streamed whole into the target, and only when no further
// patch follows it; the copy carries the operation's write offset.
TEST_F(WorkOrdersTest, AFirstPatchAboveTheLimitIsCopiedWholeAndMustBeTheLast) {
  const std::string big = "big.bin";
  // Mostly zeros: quick to make, and no patch.
  Bytes bytes(LargePatchInputSize + 1, 0);
  const Bytes head = RandomBytes(CopyPatchPieceSize + 7, 11);
  // The random bytes start at 100 and end 107 bytes into the second piece, so they cross the first
  // piece border and a piece lost or misplaced there changes the comparison.
  std::copy(head.begin(), head.end(), bytes.begin() + 100);
  AddSource(big, bytes);
  bytes.clear();
  // clear() alone keeps the capacity, which here is more than 100 MiB.
  bytes.shrink_to_fit();
  AddSource("small.dat", TextBytes(1000));
  PackSources();
  {
    RepackTarget* target = StartTarget(TargetKind::Files, {"big.out"});
    const InstallerStatus refused = Run({"big.out", &BuildPatchWorkOrder, {{1, big}, {2, "small.dat"}}});
    EXPECT_EQ(refused.GetLevel(), StatusError);
    EXPECT_NE(refused.GetMessage().find("cannot be followed by further patches"), std::string::npos)
        << refused.GetMessage();
    // The refusal comes back from Run alone; the target itself has no failed output to report.
    EXPECT_EQ(FinishTarget(TargetKind::Files, target).GetLevel(), StatusOk);
    EXPECT_TRUE(HasNoOutput(TargetKind::Files, "big.out"));
  }
  {
    context_.manager.Clear();
    RepackTarget* target = StartTarget(TargetKind::Files, {"big.out"});
    EXPECT_EQ(Run({"big.out", &BuildPatchWorkOrder, {{1, big}}, 1}).GetLevel(), StatusOk);
    const InstallerStatus status = FinishTarget(TargetKind::Files, target);
    EXPECT_EQ(status.GetLevel(), StatusOk) << status.GetMessage();
    EXPECT_TRUE(SameFiles(Source(big), OutputPath(TargetKind::Files, "big.out")));
  }
  context_.manager.Clear();
  VDATarget* archiveSide = MakeArchiveSide();
  RecordingTarget recorder(context_, *archiveSide);
  // The recorder stands in as the repack target, so the writes can be seen one by one instead of
  // only as a finished file.
  state_.Archives().SetRepackTarget(&recorder);
  EXPECT_EQ(Run({"big.out", &BuildPatchWorkOrder, {{1, big}}, 1}, -1, 4096).GetLevel(), StatusOk);
  // The jobs must be done before the recorder is taken out again, as it is a local object they
  // write to.
  EXPECT_EQ(engine_.WaitForJobs(false).GetLevel(), StatusOk);
  state_.Archives().SetRepackTarget(nullptr);
  const std::int64_t piece = CopyPatchPieceSize;
  // Each piece lands one piece size after the last, counted from the write offset of 4096 rather
  // than from 0.
  const std::vector<std::int64_t> offsets = {4096, 4096 + piece, 4096 + 2 * piece};
  // Stops the test here when there are fewer writes, since the next line reads three offsets from
  // the start.
  ASSERT_GE(recorder.offsets.size(), 3u);
  EXPECT_EQ(std::vector<std::int64_t>(recorder.offsets.begin(), recorder.offsets.begin() + 3), offsets);
  // Only the first three offsets are compared, so the total count shows that the later pieces,
  // down to the one byte above the limit, were written as well.
  EXPECT_EQ(recorder.written.size(), LargePatchInputSize + 1);
  EXPECT_FALSE(archiveSide->ReleaseTarget().IsError());
}

}  // namespace
}  // namespace Kestrune::Installer::WorkOrderTesting
