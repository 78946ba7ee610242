#include "Installer/Source/Engine/Repack/WorkOrders/Test/WorkOrdersTestSupport.h"

namespace Kestrune::Installer::WorkOrderTesting {
namespace {

class EveryTarget : public WorkOrdersTest, public ::testing::WithParamInterface<TargetKind> {};

// Every builder's chains end in the file the reference tools make, in every kind of target.
TEST_P(EveryTarget, EveryBuilderMakesWhatTheReferenceToolsMake) {
  REQUIRE_REFERENCE_TOOLS();
  const TargetKind kind = GetParam();
  // The fork target takes the fork from the source's name.
  const std::vector<Operation> operations = MixedOperations(kind == TargetKind::Fork ? "DF." : "");
  PackSources();
  std::vector<std::string> outputs;
  for (const Operation& operation : operations) outputs.push_back(operation.output);
  RepackTarget* target = StartTarget(kind, outputs);
  for (const Operation& operation : operations) {
    const InstallerStatus built = Run(operation);
    EXPECT_EQ(built.GetLevel(), StatusOk) << operation.output << ": " << built.GetMessage();
  }
  const InstallerStatus status = FinishTarget(kind, target);
  EXPECT_EQ(status.GetLevel(), StatusOk) << status.GetMessage();
  for (const Operation& operation : operations) {
    EXPECT_TRUE(SameFiles(operation.expected, OutputPath(kind, operation.output))) << operation.output;
  }
  EXPECT_TRUE(log_.IsEmpty());
  EXPECT_EQ(QueuedByteBudget::GetBytesInFlight(), 0u);
  if (!IsArchive(kind)) return;
  // A stored copy keeps the source's stored form (bzip2); a raw repack makes the target's own.
  HTARCHIVE written = nullptr;
  ASSERT_TRUE(TFileOpenArchive(HostPathInPass(ArchivePath).c_str(), 0, 0, &written));
  auto storedSize = [](HTARCHIVE archive, const std::string& name) {
    HTFILE* file = nullptr;
    EXPECT_NE(TFileOpenFile(archive, name.c_str(), TFILE_FILE_RAW, &file), 0) << name;
    const std::uint64_t size = file != nullptr ? TFileGetFileCompressedSize(file) : 0;
    EXPECT_TRUE(TFileCloseFile(file));
    return size;
  };
  EXPECT_EQ(storedSize(written, "vdacopy-text.txt"), storedSize(archive_, "text.txt"));
  EXPECT_NE(storedSize(written, "raw-text.txt"), storedSize(archive_, "text.txt"));
  EXPECT_TRUE(TFileCloseArchive(written));
}

INSTANTIATE_TEST_SUITE_P(Targets, EveryTarget,
                         ::testing::Values(TargetKind::Files, TargetKind::Fork, TargetKind::Archive,
                                           TargetKind::ChunkedArchive),
                         KindName);

// The shape of the chains, seen from the target: whether the bytes came through a compressor, whether
// they arrived in their stored form with the entry that describes them, and at which offset.
TEST_F(WorkOrdersTest, ChainShapesFollowTheSourceTheTargetAndTheOffset) {
  AddSource("text.txt", TextBytes(100'000));
  PackSources();
  const Bytes stored = StoredBytes(archive_, "text.txt");
  struct Case {
    const char* what;
    WorkOrderBuilder builder;
    std::int32_t expectedSize;  // the stored size plus this, or -1
    std::int64_t writeOffset;
    int compressors;
    bool storedForm;    // opened with StoredBytesOpenFlag
    bool sourceStored;  // the bytes written are the source's stored bytes
    StatusLevel level;
  } cases[] = {
      {"raw: read, decompress, compress, write", &BuildRawWorkOrder, -1, -1, 1, true, false, StatusOk},
      {"vdacopy: read, block entry, write", &BuildVDACopyWorkOrder, -1, -1, 0, true, true, StatusOk},
      {"vdacopy of the stored size", &BuildVDACopyWorkOrder, 0, -1, 0, true, true, StatusOk},
      {"vdacopy with a write offset: no block entry", &BuildVDACopyMigrationWorkOrder, -1, 65536, 0, false, true,
       StatusOk},
      // Falls back to the raw chain, whose compressed bytes then fail the size demanded of them.
      {"vdacopy of another size", &BuildVDACopyWorkOrder, 1, -1, 1, false, false, StatusError},
  };
  VDATarget* archiveSide = MakeArchiveSide();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RecordingTarget target(context_, *archiveSide);
    state_.Archives().SetRepackTarget(&target);
    const std::int32_t expectedSize =
        c.expectedSize < 0 ? -1 : static_cast<std::int32_t>(stored.size()) + c.expectedSize;
    EXPECT_EQ(Run({"text.txt", c.builder, {{0, "text.txt"}}}, expectedSize, c.writeOffset).GetLevel(), StatusOk);
    const InstallerStatus status = engine_.WaitForJobs(false);
    EXPECT_EQ(status.GetLevel(), c.level) << status.GetMessage();
    state_.SetupQueues();
    state_.Archives().SetRepackTarget(nullptr);
    EXPECT_EQ(target.compressors, c.compressors);
    if (c.level != StatusOk) {
      EXPECT_TRUE(target.openFlags.empty());
      continue;
    }
    ASSERT_EQ(target.openFlags.size(), 1u);
    EXPECT_EQ((target.openFlags[0] & StoredBytesOpenFlag) != 0, c.storedForm);
    EXPECT_EQ(target.offsets, std::vector<std::int64_t>{c.writeOffset});
    EXPECT_EQ(target.written == stored, c.sourceStored);
  }
  EXPECT_FALSE(archiveSide->ReleaseTarget().IsError());
}

// The recording target of a streamed install.
class StreamedRecordingTarget : public RecordingTarget {
 public:
  using RecordingTarget::RecordingTarget;
  bool IsStreaming() const override { return true; }
};

// A small source's chain starts on the work threads, which then run all of it; a larger one, and every
// one of a streamed install, is read on the read thread. The bytes arrive whole either way.
TEST_F(WorkOrdersTest, SmallSourcesAreReadOnTheWorkThreadsOutsideAStreamedInstall) {
  const Bytes small = RandomBytes(SmallOutputBytes - 100, 7);
  const Bytes large = RandomBytes(SmallOutputBytes + 5000, 8);
  AddSource("small.bin", small);
  AddSource("large.bin", large);
  PackSources();
  struct Case {
    const char* name;
    bool streamed;
    int readPoolJobs;  // queued while the pools are held
    int workPoolJobs;
  } cases[] = {
      {"small.bin", false, 0, 1},
      {"large.bin", false, 1, 0},
      {"small.bin", true, 1, 0},
  };
  VDATarget* archiveSide = MakeArchiveSide();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.streamed ? ", streamed" : ""));
    RecordingTarget plain(context_, *archiveSide);
    StreamedRecordingTarget streamed(context_, *archiveSide);
    RecordingTarget& target = c.streamed ? streamed : plain;
    state_.Archives().SetRepackTarget(&target);
    state_.Hold();
    EXPECT_EQ(Run({c.name, &BuildVDACopyWorkOrder, {{0, c.name}}}).GetLevel(), StatusOk);
    EXPECT_EQ(state_.GetPendingJobCount(state_.GetReadPool()), c.readPoolJobs);
    EXPECT_EQ(state_.GetPendingJobCount(state_.GetWorkPool()), c.workPoolJobs);
    state_.Resume();
    const InstallerStatus status = engine_.WaitForJobs(false);
    EXPECT_EQ(status.GetLevel(), StatusOk) << status.GetMessage();
    state_.Archives().SetRepackTarget(nullptr);
    EXPECT_EQ(target.written, StoredBytes(archive_, c.name));
  }
  EXPECT_FALSE(archiveSide->ReleaseTarget().IsError());
}

}  // namespace
}  // namespace Kestrune::Installer::WorkOrderTesting
