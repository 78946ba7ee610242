#include "Installer/Source/Engine/Repack/WorkOrders/Test/WorkOrdersTestSupport.h"

#include <random>

#include "Installer/Source/Engine/Repack/Jobs/LargeFileJobs.h"
#include "Tests/Support/FaultFileLayer.h"

namespace Kestrune::Installer::WorkOrderTesting {
namespace {

// Faults of the disk under the chains the builders make: a read that fails once leaves no trace; one
// that keeps failing gives one error and no output; a failed write leaves no part of the output.
TEST_F(WorkOrdersTest, FaultsEitherLeaveNoTraceOrOneErrorAndNoOutput) {
  REQUIRE_REFERENCE_TOOLS();
  AddSource("text.txt", TextBytes(300'000));
  AddTone("tone.ogg", 44100, 1, "0.5");
  AddSource("old.dat", TextBytes(80'000, 4));
  WriteFileBytes(Reference("new.dat"), Edited(TextBytes(80'000, 4), 5));
  AddPatch("new.patch", Source("old.dat"), Reference("new.dat"));
  // Stored as it is, so that its pieces take little time to decode.
  AddSource("large.bin", RandomBytes(LargeFileSplitSize + 777, 9));
  PackSources();
  const Operation operations[] = {
      {"text.txt", &BuildRawWorkOrder, {{0, "text.txt"}}, -1, Source("text.txt")},
      {"tone.wav", &BuildOggWorkOrder, {{0, "tone.ogg"}}, -1, Reference("tone.ogg.wav")},
      {"new.dat", &BuildPatchWorkOrder, {{0, "old.dat"}, {1, "new.patch"}}, -1, Reference("new.patch")},
      {"large.bin", &BuildRawWorkOrder, {{0, "large.bin"}}, -1, Source("large.bin")},  // in pieces into files
  };
  struct Fault {
    const char* what;
    Testing::FileCallKind kind;
    int calls;  // the first `calls` calls of the kind fail
    std::int32_t code;
    bool whileBuilding;  // from before the build on, else only once the jobs run
    bool lasting;
  } faults[] = {{"a read failing once", Testing::FileCallKind::Read, 1, IoError, false, false},
                {"a read failing for good", Testing::FileCallKind::Read, 1000, IoError, false, true},
                {"an open failing", Testing::FileCallKind::Read, 1000, IoError, true, true},
                {"a full disk", Testing::FileCallKind::Write, 1000, DiskFull, true, true}};
  for (const TargetKind kind : {TargetKind::Files, TargetKind::Archive}) {
    for (const Fault& fault : faults) {
      for (const Operation& operation : operations) {
        SCOPED_TRACE(std::string(fault.what) + ", " + operation.output + (IsArchive(kind) ? " into an archive" : ""));
        log_.Clear();
        context_.manager.Clear();
        RepackTarget* target = StartTarget(kind, {operation.output});
        InstallerStatus status;
        {
          Testing::ScopedFileSystemStack stack;
          Testing::FaultFileLayer layer(stack);
          auto inject = [&] {
            for (int n = 1; n <= fault.calls; ++n) layer.FailNthCall(fault.kind, n, fault.code);
          };
          if (fault.whileBuilding) inject();
          // The jobs wait until the faults are in place.
          PausePools();
          status = Run(operation);
          if (!fault.whileBuilding) inject();
          ResumePools();
          status.MergeWorse(engine_.WaitForJobs(false));
          InstallerStatus leftover;
          EXPECT_FALSE(state_.GetStatusQueue().TryPop(leftover)) << leftover.GetMessage();
          // An archive target writes much of its file as it is released.
          status.MergeWorse(FinishTarget(kind, target));
          EXPECT_GT(layer.InjectedFailures(), 0);
        }
        if (fault.lasting) {
          EXPECT_EQ(status.GetLevel(), StatusError);
          EXPECT_TRUE(HasNoOutput(kind, operation.output));
        } else {
          EXPECT_EQ(status.GetLevel(), StatusOk) << status.GetMessage();
          EXPECT_TRUE(SameFiles(operation.expected, OutputPath(kind, operation.output)));
          EXPECT_TRUE(log_.IsEmpty());
        }
      }
    }
  }
}

// Many chains of every kind at once, with a small byte budget and reads failing once at random moments
// while the jobs run: every output is what the reference tools make. With some operations that must
// fail among them, every output is either right or missing, and then the run reports an error.
TEST_F(WorkOrdersTest, ManyMixedChainsWithRandomFaultsAreRightOrReported) {
  REQUIRE_REFERENCE_TOOLS();
  // Read-back checks of the archive target would see the injected faults too.
  TargetTesting::ScopedCommandLine commandLine({"--noverify=1"});
  std::mt19937 random(20261219);
  const Bytes old = TextBytes(60'000, 12);
  AddSource("old.dat", old);
  WriteFileBytes(Reference("new.dat"), Edited(old, 13));
  AddPatch("new.patch", Source("old.dat"), Reference("new.dat"));
  AddSource("wrong.dat", TextBytes(60'000, 14));
  AddTone("tone.ogg", 11025, 1, "0.3");
  std::vector<Operation> operations;
  std::vector<bool> mustFail;
  for (int i = 0; i < 160; ++i) {
    const std::string name = "f" + std::to_string(i);
    const std::size_t size = std::uniform_int_distribution<std::size_t>(0, 150'000)(random);
    const int kind = i % 8;
    bool fails = false;
    if (kind < 4) {
      const std::string file = name + (kind == 0 ? ".bin" : ".txt");
      AddSource(file, kind == 0 ? RandomBytes(size, i) : TextBytes(size, i));
      operations.push_back(
          {file, kind % 2 == 0 ? &BuildRawWorkOrder : &BuildVDACopyWorkOrder, {{0, file}}, -1, Source(file)});
    } else if (kind == 4) {
      operations.push_back({name + ".wav", &BuildOggWorkOrder, {{0, "tone.ogg"}}, -1, Reference("tone.ogg.wav")});
    } else if (kind == 5) {
      fails = i % 40 == 5;
      operations.push_back({name + ".dat",
                            &BuildPatchWorkOrder,
                            {{0, fails ? "wrong.dat" : "old.dat"}, {1, "new.patch"}},
                            -1,
                            Reference("new.patch")});
    } else {
      const std::string file = name + ".dat";
      AddSource(file, RandomBytes(size, i));
      operations.push_back({file + ".copy", &BuildCopyPatchWorkOrder, {{0, file}}, 0, Source(file)});
    }
    mustFail.push_back(fails);
  }
  PackSources();
  for (const bool withFailures : {false, true}) {
    for (const TargetKind kind : {TargetKind::Files, TargetKind::Archive}) {
      SCOPED_TRACE(std::string(IsArchive(kind) ? "into an archive" : "into files") +
                   (withFailures ? ", with failing operations" : ""));
      std::vector<std::size_t> chosen;
      for (std::size_t i = 0; i < operations.size(); ++i) {
        if (withFailures || !mustFail[i]) chosen.push_back(i);
      }
      std::vector<std::string> outputs;
      for (std::size_t i : chosen) outputs.push_back(operations[i].output);
      context_.manager.Clear();
      RepackTarget* target = StartTarget(kind, outputs);
      QueuedByteBudget::SetLimit(1 << 20);
      InstallerStatus status;
      {
        Testing::ScopedFileSystemStack stack;
        Testing::FaultFileLayer layer(stack);
        PausePools();
        for (std::size_t i : chosen) EXPECT_EQ(Run(operations[i]).GetLevel(), StatusOk) << operations[i].output;
        // Once the jobs run, reads fail: each read of a job is retried.
        for (int n = 0; n < 12; ++n) {
          layer.FailNthCall(Testing::FileCallKind::Read, std::uniform_int_distribution<int>(1, 200)(random), IoError);
        }
        ResumePools();
        status = engine_.WaitForJobs(false);
        if (!withFailures) {
          EXPECT_GT(layer.InjectedFailures(), 0);
        }
      }
      status.MergeWorse(FinishTarget(kind, target));
      EXPECT_EQ(status.GetLevel(), withFailures ? StatusError : StatusOk) << status.GetMessage();
      for (std::size_t i : chosen) {
        const std::string path = OutputPath(kind, operations[i].output);
        const bool missing = HasNoOutput(kind, operations[i].output);
        if (mustFail[i] || withFailures) {
          EXPECT_TRUE(mustFail[i] ? missing : missing || SameFiles(operations[i].expected, path))
              << operations[i].output;
        } else {
          EXPECT_TRUE(SameFiles(operations[i].expected, path)) << operations[i].output;
        }
      }
      EXPECT_EQ(QueuedByteBudget::GetBytesInFlight(), 0u);
    }
  }
}

}  // namespace
}  // namespace Kestrune::Installer::WorkOrderTesting
