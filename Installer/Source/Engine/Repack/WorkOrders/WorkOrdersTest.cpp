#include "Installer/Source/Engine/Repack/WorkOrders/WorkOrders.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <random>

#include "Installer/Source/Engine/Commit/ConflictManager.h"
#include "Installer/Source/Engine/Repack/Jobs/ConversionJobs.h"
#include "Installer/Source/Engine/Repack/Jobs/LargeFileJobs.h"
#include "Installer/Source/Engine/Repack/Jobs/Test/RepackJobsTestSupport.h"
#include "Installer/Source/Engine/Repack/Patches/CopyPatch.h"
#include "Installer/Source/Engine/Repack/Patches/PatchApply.h"
#include "Installer/Source/Engine/Repack/Target/DiskTargets.h"
#include "Installer/Source/Engine/Repack/Target/Test/RepackTargetTestDouble.h"
#include "Installer/Source/Engine/Repack/Target/VDATarget.h"
#include "Installer/Source/Engine/Repack/WorkOrders/internal/PatchSetupJob.h"
#include "Source/System/File/File.h"
#include "Tests/Support/FaultFileLayer.h"
#include "Tests/Support/RequiredTools.h"

namespace Kestrune::Installer {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using Testing::RandomBytes;
using Testing::ReadFileBytes;
using Testing::RunCommand;
using Testing::WriteFileBytes;

constexpr std::int32_t IoError = 5;    // EIO
constexpr std::int32_t DiskFull = 28;  // ENOSPC
constexpr char ArchivePath[] = "C:\\Game\\data.vda";

// The reference tools the cases check their outputs with.
#define REQUIRE_REFERENCE_TOOLS() KESTRUNE_REQUIRE_TOOLS("bsdiff", "bspatch", "sox", "oggenc", "oggdec", "md5sum")

std::string Quoted(const std::string& path) { return "'" + path + "'"; }

void Shell(const std::string& commandLine) {
  int exitCode = -1;
  const std::string output = RunCommand(commandLine, &exitCode);
  ASSERT_EQ(exitCode, 0) << commandLine << "\n" << output;
}

Bytes TextBytes(std::size_t size, int seed = 0) {
  Bytes bytes(size);
  const std::string line = "Line " + std::to_string(seed) + ": the quick brown fox jumps over the lazy dog. ";
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(line[i % line.size()]);
  return bytes;
}

// `bytes` with a few stretches changed and a tail added: what a new version of a file looks like.
Bytes Edited(Bytes bytes, int seed) {
  std::mt19937 random(seed);
  for (int edit = 0; edit < 20 && !bytes.empty(); ++edit) {
    const std::size_t at = std::uniform_int_distribution<std::size_t>(0, bytes.size() - 1)(random);
    for (std::size_t i = at; i < std::min(bytes.size(), at + 50); ++i) bytes[i] = static_cast<std::uint8_t>(random());
  }
  const Bytes tail = RandomBytes(1000, seed);
  bytes.insert(bytes.end(), tail.begin(), tail.end());
  return bytes;
}

// The digest md5sum gives, as 16 bytes.
ExpectedDigest Md5Of(const std::string& path) {
  const std::string hex = RunCommand("md5sum < " + Quoted(path));
  ExpectedDigest digest{};
  for (std::size_t i = 0; i < digest.size() && 2 * i + 1 < hex.size(); ++i) {
    digest[i] = static_cast<std::uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
  }
  return digest;
}

enum class TargetKind { Files, Fork, Archive, ChunkedArchive };

std::string KindName(const ::testing::TestParamInfo<TargetKind>& info) {
  switch (info.param) {
    case TargetKind::Files: return "Files";
    case TargetKind::Fork: return "Fork";
    case TargetKind::Archive: return "Archive";
    case TargetKind::ChunkedArchive: return "ChunkedArchive";
  }
  return "Unknown";
}

bool IsArchive(TargetKind kind) { return kind == TargetKind::Archive || kind == TargetKind::ChunkedArchive; }

// One repack operation: its inputs (index, name), the input whose digest is given (-1 for none) and the
// file the reference tools say the output must equal.
struct Operation {
  std::string output;
  WorkOrderBuilder builder;
  std::vector<std::pair<int, std::string>> inputs;
  int digestOf = -1;
  std::string expected{};
};

class WorkOrdersTest : public JobTesting::JobsTest {
 protected:
  void SetUp() override {
    JobsTest::SetUp();
    sources_ = sandbox_.Join("source");
    references_ = sandbox_.Join("references");
    fs::create_directories(sources_);
    fs::create_directories(references_);
  }
  void TearDown() override {
    JobsTest::TearDown();
    QueuedByteBudget::SetLimit(QueuedByteBudget::DefaultLimit);
  }

  std::string Source(const std::string& name) const { return sources_ + "/" + name; }
  std::string Reference(const std::string& name) const { return references_ + "/" + name; }
  void AddSource(const std::string& name, const Bytes& bytes) { WriteFileBytes(Source(name), bytes); }

  // A sound of sox's, encoded by oggenc, and the WAV oggdec makes of it.
  void AddTone(const std::string& name, int rate, int channels, const std::string& seconds) {
    const std::string wav = Reference(name + ".input.wav");
    std::string effects = " synth " + seconds;
    for (int channel = 0; channel < channels; ++channel) effects += " sine " + std::to_string(440 + 110 * channel);
    Shell("sox -n -r " + std::to_string(rate) + " -c " + std::to_string(channels) + " -b 16 " + Quoted(wav) + effects +
          " vol 0.7");
    Shell("oggenc -Q -o " + Quoted(Source(name)) + " " + Quoted(wav));
    Shell("oggdec -Q -b 16 -e 0 -s 1 -o " + Quoted(Reference(name + ".wav")) + " " + Quoted(Source(name)));
  }
  // The patch from `from` to `to` (reference files) that bsdiff makes, wrapped by vdatool as `name`,
  // and what bspatch makes of `from` with it, as the reference `name`.
  void AddPatch(const std::string& name, const std::string& from, const std::string& to) {
    const std::string bsdiff = Reference(name + ".bsdiff");
    Shell("bsdiff " + Quoted(from) + " " + Quoted(to) + " " + Quoted(bsdiff));
    Shell(Quoted(tool_) + " patch wrap --bsdiff " + Quoted(bsdiff) + " " + Quoted(from) + " " + Quoted(to) + " " +
          Quoted(Source(name)));
    Shell("bspatch " + Quoted(from) + " " + Quoted(Reference(name)) + " " + Quoted(bsdiff));
  }

  // Packs the source folder (".bin" stored as is, the rest bzip2, so a stored copy is told apart from a
  // recompression into the target's zlib) and puts the archive on channel 0.
  void PackSources() {
    archivePath_ = sandbox_.Join("source.vda");
    Shell(Quoted(tool_) + " create " + Quoted(archivePath_) + " " + Quoted(sources_) +
          " --sector-size 16384 --compress bin=none --default-compression bzip2");
    ASSERT_TRUE(TFileOpenArchive(archivePath_.c_str(), 100, 0, &archive_)) << TFileGetLastError();
    // The state closes it with its channel.
    ASSERT_TRUE(state_.Archives().PushArchive(0, archive_));
  }

  RepackTarget* StartTarget(TargetKind kind, const std::vector<std::string>& outputs) {
    RepackTarget* target = nullptr;
    switch (kind) {
      case TargetKind::Files: target = FileTarget::Create(context_, ReplaceResolution, DefaultUninstallInfo); break;
      case TargetKind::Fork: target = ForkTarget::Create(context_, ReplaceResolution, DefaultUninstallInfo, ""); break;
      case TargetKind::Archive:
      case TargetKind::ChunkedArchive:
        target = VDATarget::Create(context_, ArchivePath,
                                   kind == TargetKind::ChunkedArchive ? VDATarget::MD5ChunkArchiveVersion : 0,
                                   ReplaceResolution, DefaultUninstallInfo, "");
        EXPECT_EQ(target->ConflictCheckTarget().GetLevel(), StatusOk);
        break;
    }
    if (!IsArchive(kind)) {
      for (const std::string& output : outputs) EXPECT_EQ(target->ConflictCheckFile(output).GetLevel(), StatusOk);
    }
    EXPECT_TRUE(CreatePlaceholders());
    state_.Archives().SetRepackTarget(target);
    return target;
  }

  // Jobs assigned while the pools are paused start only when they resume.
  void PausePools() { state_.CancelAndWait(); }
  void ResumePools() { state_.SetupQueues(); }

  // The real archive target behind a RecordingTarget; released by the caller.
  VDATarget* MakeArchiveSide() {
    VDATarget* target = VDATarget::Create(context_, ArchivePath, 0, ReplaceResolution, DefaultUninstallInfo, "");
    EXPECT_EQ(target->ConflictCheckTarget().GetLevel(), StatusOk);
    EXPECT_TRUE(CreatePlaceholders());
    return target;
  }

  // What a repack operation does with its inputs: input 0 resolved on its channel, the target's flags,
  // the builder.
  InstallerStatus Run(const Operation& operation, std::int32_t expectedSize = -1, std::int64_t writeOffset = -1) {
    RepackSource source;
    for (const auto& [index, name] : operation.inputs) source.names[index] = name;
    if (operation.digestOf >= 0) source.md5s[operation.digestOf] = Md5Of(Source(source.names[operation.digestOf]));
    const ResolvedInput input = ResolveInput(repack_, source.names[0], source.md5s[0].data(), source.channels[0]);
    source.names[0] = input.fullName;
    RepackTarget* target = state_.Archives().GetRepackTarget();
    RepackDestination destination;
    destination.expectedSize = expectedSize;
    destination.target = target;
    destination.outputName = operation.output;
    RepackJobContext context;
    context.durationWeight = 0.001f;
    context.writeOffset = writeOffset;
    return operation.builder(input.archive, target->AdjustFileFlags(operation.output, 1), repack_, source, destination,
                             context);
  }

  // Waits for the jobs and releases the target; archive targets are then verified and extracted by
  // vdatool. The status of the jobs and the release.
  InstallerStatus FinishTarget(TargetKind kind, RepackTarget* target) {
    InstallerStatus status = engine_.WaitForJobs(false);
    state_.SetupQueues();
    state_.Archives().SetRepackTarget(nullptr);
    const InstallerStatus released = target->ReleaseTarget();
    status.MergeWorse(released);
    const std::string folder = sandbox_.Join("extracted");
    fs::remove_all(folder);
    // A release that failed leaves an archive without its tables: it holds no output.
    const std::string archive = HostPathInPass(ArchivePath);
    if (IsArchive(kind) && released.GetLevel() <= StatusInformation && fs::exists(archive) &&
        fs::file_size(archive) > 0) {
      int exitCode = -1;
      const std::string verified = RunCommand(Quoted(tool_) + " verify " + Quoted(archive), &exitCode);
      EXPECT_EQ(exitCode, 0) << verified;
      Shell(Quoted(tool_) + " extract " + Quoted(archive) + " " + Quoted(folder));
    }
    return status;
  }
  // Where the output is on the host after FinishTarget; for plain files the name the pass writes.
  std::string OutputPath(TargetKind kind, const std::string& output) {
    if (IsArchive(kind)) return sandbox_.Join("extracted") + "/" + output;
    return HostPathInPass("C:\\Game\\" + output);
  }
  // True when the output is missing, or (for plain files) only the empty placeholder of the pass, and
  // nothing is at its final name.
  bool HasNoOutput(TargetKind kind, const std::string& output) {
    const std::string path = OutputPath(kind, output);
    const bool absent = !fs::exists(path) || (!IsArchive(kind) && fs::file_size(path) == 0);
    return absent && !fs::exists(sandbox_.DriveC("Game/" + output));
  }
  static bool SameFiles(const std::string& expected, const std::string& actual) {
    int exitCode = -1;
    RunCommand("cmp " + Quoted(expected) + " " + Quoted(actual), &exitCode);
    return exitCode == 0;
  }

  // One file of each kind the builders handle, and the operations that repack them.
  std::vector<Operation> MixedOperations(const std::string& prefix) {
    const Bytes old = TextBytes(200'000, 1);
    const Bytes mid = Edited(old, 2);
    WriteFileBytes(Reference("mid.dat"), mid);
    WriteFileBytes(Reference("new.dat"), Edited(mid, 3));
    for (const std::string& name : {std::string("old.dat"), prefix + "old.dat"}) AddSource(name, old);
    AddPatch("new.patch", Source("old.dat"), Reference("new.dat"));
    AddPatch("mid.patch", Source("old.dat"), Reference("mid.dat"));
    AddPatch("mid-new.patch", Reference("mid.patch"), Reference("new.dat"));
    std::vector<Operation> operations;
    const std::vector<std::pair<std::string, Bytes>> plain = {{"text.txt", TextBytes(300'001)},
                                                              {"noise.dat", RandomBytes(70'000, 3)},
                                                              {"stored.bin", RandomBytes(50'000, 4)},
                                                              {"empty.txt", {}}};
    const std::pair<const char*, WorkOrderBuilder> copies[] = {{"raw", &BuildRawWorkOrder},
                                                               {"rawmig", &BuildRawMigrationWorkOrder},
                                                               {"vdacopy", &BuildVDACopyWorkOrder},
                                                               {"vdacopymig", &BuildVDACopyMigrationWorkOrder}};
    for (const auto& [name, bytes] : plain) {
      AddSource(prefix + name, bytes);
      for (const auto& [kind, builder] : copies) {
        operations.push_back(
            {std::string(kind) + "-" + name, builder, {{0, prefix + name}}, -1, Source(prefix + name)});
      }
    }
    AddTone(prefix + "tone.ogg", 22050, 2, "1");
    operations.push_back(
        {"tone.wav", &BuildOggWorkOrder, {{0, prefix + "tone.ogg"}}, -1, Reference(prefix + "tone.ogg.wav")});
    AddSource(prefix + "whole.dat", RandomBytes(30'000, 5));
    operations.push_back(
        {"whole.dat", &BuildCopyPatchWorkOrder, {{0, prefix + "whole.dat"}}, 0, Source(prefix + "whole.dat")});
    operations.push_back(
        {"new.dat", &BuildPatchWorkOrder, {{0, prefix + "old.dat"}, {1, "new.patch"}}, -1, Reference("new.patch")});
    // Inputs 1 and 3, input 2 empty: both patches, in index order.
    operations.push_back({"twice.dat",
                          &BuildPatchWorkOrder,
                          {{0, prefix + "old.dat"}, {1, "mid.patch"}, {3, "mid-new.patch"}},
                          -1,
                          Reference("mid-new.patch")});
    return operations;
  }

  std::string sources_;
  std::string references_;
  HTARCHIVE archive_ = nullptr;
};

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

// An archive target that records what the write and copy jobs hand it instead of writing it; its
// archive and compressors are those of a real archive target.
class RecordingTarget : public TargetTesting::ReleaseCountingTarget {
 public:
  RecordingTarget(OperationContext& context, VDATarget& archive) : ReleaseCountingTarget(context), archive_(archive) {}
  bool IsVDAArchive() const override { return true; }
  InstallerStatus GetVDAArchive(HTARCHIVE* archive) override { return archive_.GetVDAArchive(archive); }
  InstallerStatus OpenCompressor(std::uint64_t size, std::uint32_t flags, HTFILE** handle) override {
    ++compressors;
    return archive_.OpenCompressor(size, flags, handle);
  }
  RepackTargetOpenResult Open(std::string_view, std::string_view, std::uint64_t, std::string_view,
                              std::uint32_t flags) override {
    openFlags.push_back(flags);
    return {};
  }
  InstallerStatus Write(HTFILE*, const void* data, std::uint32_t size, std::int64_t offset) override {
    offsets.push_back(offset);
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    written.insert(written.end(), bytes, bytes + size);
    return InstallerStatus();
  }

  VDATarget& archive_;
  int compressors = 0;
  std::vector<std::uint32_t> openFlags;
  std::vector<std::int64_t> offsets;
  Bytes written;
};

// The stored bytes of an entry, as the read job reads them.
Bytes StoredBytes(HTARCHIVE archive, const std::string& name) {
  HTFILE* file = nullptr;
  EXPECT_NE(TFileOpenFile(archive, name.c_str(), TFILE_FILE_RAW, &file), 0) << name;
  Bytes bytes(file != nullptr ? TFileGetFileCompressedSize(file) : 0);
  std::uint32_t read = 0;
  if (file != nullptr) {
    EXPECT_TRUE(TFileReadFile(file, bytes.data(), static_cast<std::uint32_t>(bytes.size()), &read));
  }
  EXPECT_TRUE(TFileCloseFile(file));
  return bytes;
}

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

// A sound for a plain file is decoded straight into the file: no buffer holds its WAV whole. A stream
// whose header cannot be known in advance is converted whole and written as the write job writes, and
// a size the file list expects is checked either way.
TEST_F(WorkOrdersTest, SoundsForFilesAreDecodedStraightIntoThem) {
  REQUIRE_REFERENCE_TOOLS();
  AddTone("long.ogg", 44100, 2, "20");  // 3.5 MB of WAV from about 0.2 MB of Ogg
  AddTone("first.ogg", 44100, 2, "1.3");
  AddTone("second.ogg", 44100, 2, "0.7");
  // libvorbisfile decodes less of these links than their granule positions promise.
  WriteFileBytes(Source("chained.ogg"), [&] {
    Bytes chained = ReadFileBytes(Source("first.ogg"));
    const Bytes second = ReadFileBytes(Source("second.ogg"));
    chained.insert(chained.end(), second.begin(), second.end());
    return chained;
  }());
  Shell("oggdec -Q -b 16 -e 0 -s 1 -o " + Quoted(Reference("chained.ogg.wav")) + " " + Quoted(Source("chained.ogg")));
  PackSources();
  const auto wavSize = [&](const std::string& name) {
    return static_cast<std::int32_t>(fs::file_size(Reference(name + ".wav")));
  };
  struct Case {
    const char* what;
    const char* source;
    std::int32_t expectedSizeChange;  // added to the WAV's size; 0 with `sized` false: none expected
    bool sized;
    bool streamed;
    StatusLevel level;
  } cases[] = {
      {"a tone", "long.ogg", 0, false, true, StatusOk},
      {"a tone of the expected size", "long.ogg", 0, true, true, StatusOk},
      {"a tone of another size", "long.ogg", 1, true, false, StatusError},
      {"links that cannot be streamed", "chained.ogg", 0, false, false, StatusOk},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    context_.manager.Clear();
    log_.Clear();
    const std::string output = std::string(c.source) + ".wav";
    RepackTarget* target = StartTarget(TargetKind::Files, {output});
    QueuedByteBudget::ResetPeak();
    const std::int32_t expectedSize = c.sized ? wavSize(c.source) + c.expectedSizeChange : -1;
    EXPECT_EQ(Run({output, &BuildOggWorkOrder, {{0, c.source}}}, expectedSize).GetLevel(), StatusOk);
    const InstallerStatus status = FinishTarget(TargetKind::Files, target);
    EXPECT_EQ(status.GetLevel(), c.level) << status.GetMessage();
    // Streamed, only the Ogg bytes were ever held (read, then checked); the WAV, whole, is far larger.
    EXPECT_EQ(QueuedByteBudget::GetPeakBytesInFlight() < static_cast<std::uint64_t>(wavSize(c.source)) / 4, c.streamed)
        << QueuedByteBudget::GetPeakBytesInFlight();
    if (c.level == StatusOk) {
      EXPECT_TRUE(SameFiles(Reference(c.source + std::string(".wav")), OutputPath(TargetKind::Files, output)));
    } else {
      EXPECT_NE(status.GetMessage().find("Expected size to be " + std::to_string(expectedSize)), std::string::npos)
          << status.GetMessage();
      EXPECT_TRUE(HasNoOutput(TargetKind::Files, output));
    }
    EXPECT_EQ(QueuedByteBudget::GetBytesInFlight(), 0u);
  }
}

// The search list is walked from its newest archive; reuse and patch archives serve only a given
// version; with no archive at all the input is a file on disk below the source and base paths.
TEST_F(WorkOrdersTest, InputsResolveToTheArchiveThatHoldsThemOrToTheDisk) {
  AddSource("a.txt", TextBytes(100));
  PackSources();
  HTARCHIVE second = nullptr;
  ASSERT_TRUE(TFileOpenArchive(archivePath_.c_str(), 200, 0, &second));
  state_.Archives().PushPatchArchive(second);
  const ExpectedDigest digest = Md5Of(Source("a.txt"));
  EXPECT_EQ(ResolveInput(repack_, "a.txt", nullptr, 0).archive, archive_);
  EXPECT_EQ(ResolveInput(repack_, "a.txt", digest.data(), 0).archive, archive_);
  EXPECT_EQ(ResolveInput(repack_, "missing.txt", nullptr, 0).archive, nullptr);
  state_.Paths().SetBasePath("Data\\");
  EXPECT_EQ(ResolveInput(repack_, "a.txt", nullptr, 0).fullName, "Data\\a.txt");
  // Channel 5 has only the patch archive.
  EXPECT_EQ(ResolveInput(repack_, "a.txt", nullptr, 5).archive, nullptr);
  state_.Paths().SetBasePath({});
  EXPECT_EQ(ResolveInput(repack_, "a.txt", digest.data(), 5).archive, second);
  EXPECT_EQ(state_.Archives().ClearPatchArchives().GetLevel(), StatusOk);
  state_.Paths().SetSourcePath("/media/disc/");
  state_.Paths().SetBasePath("Data/");
  const ResolvedInput loose = ResolveInput(repack_, "a.txt", nullptr, 5);
  EXPECT_EQ(loose.fullName, "/media/disc/Data/a.txt");
  EXPECT_EQ(loose.archive, nullptr);
}

// With no source path a loose input lies below the working directory, in every pass: a later pass must
// not read it from the host's root.
TEST_F(WorkOrdersTest, LooseInputsWithoutASourcePathLieBelowTheWorkingDirectory) {
  char saved[Kestrune::File::MaxPathBytes + 1];
  ASSERT_TRUE(Kestrune::File::GetWorkingDirectory(saved, sizeof saved));
  fs::create_directories(Source("Patches"));
  AddSource("Patches/a.patch", TextBytes(100));
  ASSERT_TRUE(Kestrune::File::SetWorkingDirectory(sources_.c_str()));
  state_.Paths().SetBasePath("Patches\\");
  for (const std::int32_t pass : {0, 1, 2}) {
    SCOPED_TRACE(pass);
    state_.Counters().SetPassCounter(pass);
    const ResolvedInput loose = ResolveInput(repack_, "a.patch", nullptr, 1);
    EXPECT_EQ(loose.archive, nullptr);
    std::string hostPath = loose.fullName;
    std::replace(hostPath.begin(), hostPath.end(), '\\', '/');
    std::error_code error;
    EXPECT_TRUE(fs::equivalent(hostPath, Source("Patches/a.patch"), error)) << loose.fullName;
  }
  state_.Counters().SetPassCounter(0);
  EXPECT_TRUE(Kestrune::File::SetWorkingDirectory(saved));
}

// Without archives the inputs are files below the source and base paths as the operation finds them: a
// patch chain opens what was resolved then, even when the base path has changed before its jobs run.
TEST_F(WorkOrdersTest, LooseInputsAreResolvedOnceWhenTheOperationRuns) {
  REQUIRE_REFERENCE_TOOLS();
  fs::create_directories(Source("Data"));
  fs::create_directories(Reference("Data"));
  const Bytes old = TextBytes(50'000, 20);
  AddSource("Data/old.dat", old);
  WriteFileBytes(Reference("new.dat"), Edited(old, 21));
  AddPatch("Data/new.patch", Source("Data/old.dat"), Reference("new.dat"));
  state_.Paths().SetSourcePath(sources_ + "/");
  state_.Paths().SetBasePath("Data/");
  const Operation operations[] = {
      {"old.dat", &BuildRawWorkOrder, {{0, "old.dat"}}, -1, Source("Data/old.dat")},
      {"new.dat", &BuildPatchWorkOrder, {{0, "old.dat"}, {1, "new.patch"}}, -1, Reference("Data/new.patch")},
  };
  RepackTarget* target = StartTarget(TargetKind::Files, {"old.dat", "new.dat"});
  PausePools();
  for (const Operation& operation : operations) EXPECT_EQ(Run(operation).GetLevel(), StatusOk) << operation.output;
  state_.Paths().SetBasePath("Elsewhere/");
  ResumePools();
  const InstallerStatus status = FinishTarget(TargetKind::Files, target);
  EXPECT_EQ(status.GetLevel(), StatusOk) << status.GetMessage();
  for (const Operation& operation : operations) {
    EXPECT_TRUE(SameFiles(operation.expected, OutputPath(TargetKind::Files, operation.output))) << operation.output;
  }
}

TEST_F(WorkOrdersTest, PatchOperationsApplyOnlyWhatProvesRight) {
  REQUIRE_REFERENCE_TOOLS();
  const Bytes old = TextBytes(100'000, 7);
  AddSource("old.dat", old);
  AddSource("other.dat", TextBytes(100'000, 8));
  WriteFileBytes(Reference("new.dat"), Edited(old, 9));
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
    status.MergeWorse(built);
    EXPECT_EQ(status.GetLevel(), c.level) << status.GetMessage();
    if (c.message != nullptr) {
      EXPECT_NE(status.GetMessage().find(c.message), std::string::npos) << status.GetMessage();
    }
    EXPECT_TRUE(HasNoOutput(TargetKind::Files, c.operation.output));
  }
}

TEST(LargePatchInputs, GoToTheCopyJobAboveOneHundredMebibytes) {
  EXPECT_FALSE(IsLargePatchInput(0));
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
  std::copy(head.begin(), head.end(), bytes.begin() + 100);
  AddSource(big, bytes);
  bytes.clear();
  bytes.shrink_to_fit();
  AddSource("small.dat", TextBytes(1000));
  PackSources();
  {
    RepackTarget* target = StartTarget(TargetKind::Files, {"big.out"});
    const InstallerStatus refused = Run({"big.out", &BuildPatchWorkOrder, {{1, big}, {2, "small.dat"}}});
    EXPECT_EQ(refused.GetLevel(), StatusError);
    EXPECT_NE(refused.GetMessage().find("cannot be followed by further patches"), std::string::npos)
        << refused.GetMessage();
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
  state_.Archives().SetRepackTarget(&recorder);
  EXPECT_EQ(Run({"big.out", &BuildPatchWorkOrder, {{1, big}}, 1}, -1, 4096).GetLevel(), StatusOk);
  EXPECT_EQ(engine_.WaitForJobs(false).GetLevel(), StatusOk);
  state_.Archives().SetRepackTarget(nullptr);
  const std::int64_t piece = CopyPatchPieceSize;
  const std::vector<std::int64_t> offsets = {4096, 4096 + piece, 4096 + 2 * piece};
  ASSERT_GE(recorder.offsets.size(), 3u);
  EXPECT_EQ(std::vector<std::int64_t>(recorder.offsets.begin(), recorder.offsets.begin() + 3), offsets);
  EXPECT_EQ(recorder.written.size(), LargePatchInputSize + 1);
  EXPECT_FALSE(archiveSide->ReleaseTarget().IsError());
}

// The CRC-32 and MD5 of a file as python3's zlib and hashlib give them; false (and a test failure)
// without python3.
bool ReadReferenceChecksums(const std::string& path, LargeFileChecksums* checksums) {
  int exitCode = -1;
  const std::string sums = RunCommand(
      "python3 -c \"import sys, zlib, hashlib; d = open(sys.argv[1], 'rb').read(); "
      "print('%08x %s' % (zlib.crc32(d), hashlib.md5(d).hexdigest()))\" " +
          Quoted(path),
      &exitCode);
  EXPECT_EQ(exitCode, 0) << "python3 is needed: " << sums;
  if (exitCode != 0 || sums.size() < 41) return false;
  checksums->crc32 = static_cast<std::uint32_t>(std::stoul(sums.substr(0, 8), nullptr, 16));
  for (std::size_t i = 0; i < checksums->md5.size(); ++i)
    checksums->md5[i] = static_cast<std::uint8_t>(std::stoi(sums.substr(9 + 2 * i, 2), nullptr, 16));
  return true;
}

// Writes a copy of the archive with one byte changed where it stores the 64 bytes of the source file
// from `offset` on (stored as they are); false when the archive does not hold them so.
bool WriteDamagedCopy(const std::string& archive, const std::string& source, std::size_t offset,
                      const std::string& copy) {
  Bytes bytes = ReadFileBytes(archive);
  const Bytes sourceBytes = ReadFileBytes(source);
  const auto wanted = sourceBytes.begin() + static_cast<std::ptrdiff_t>(offset);
  const auto stored = std::search(bytes.begin(), bytes.end(), wanted, wanted + 64);
  if (stored == bytes.end()) return false;
  bytes[static_cast<std::size_t>(stored - bytes.begin()) + 10] ^= 0x04;
  WriteFileBytes(copy, bytes);
  return true;
}

// A large file for a file of its own is decoded in pieces side by side, each straight into its place,
// so no buffer holds the whole file. The pieces may finish in any order; the file's CRC-32 and MD5 come
// from the bytes the pieces write (the CRC-32 of each piece combined, the MD5 in file order) and must be
// python3's zlib and hashlib ones of the source before the output is kept; a file that fails them, or
// that comes from an archive with one damaged piece, is not.
TEST_F(WorkOrdersTest, ALargeFileGoesInPiecesThatMayFinishInAnyOrder) {
  const std::uint64_t size = LargeFileSplitSize + 12'345;  // the last piece is a short one
  AddSource("large.bin", RandomBytes(size, 11));           // stored as it is
  PackSources();
  // A compressed one, its sectors in zlib, in an archive of its own on the same channel.
  const std::string compressed = sandbox_.Join("compressed");
  fs::create_directories(compressed);
  WriteFileBytes(compressed + "/large.txt", TextBytes(static_cast<std::size_t>(size), 12));
  const std::string zlibArchive = sandbox_.Join("zlib.vda");
  Shell(Quoted(tool_) + " create " + Quoted(zlibArchive) + " " + Quoted(compressed) + " --default-compression zlib");
  HTARCHIVE opened = nullptr;
  ASSERT_TRUE(TFileOpenArchive(zlibArchive.c_str(), 100, 0, &opened));
  ASSERT_TRUE(state_.Archives().PushArchive(0, opened));
  for (const std::string& name : {std::string("large.bin"), std::string("large.txt")}) {
    SCOPED_TRACE(name);
    context_.manager.Clear();
    RepackTarget* target = StartTarget(TargetKind::Files, {name});
    QueuedByteBudget::ResetPeak();
    EXPECT_EQ(Run({name, &BuildRawWorkOrder, {{0, name}}}).GetLevel(), StatusOk);
    const InstallerStatus status = FinishTarget(TargetKind::Files, target);
    EXPECT_EQ(status.GetLevel(), StatusOk) << status.GetMessage();
    const std::string source = name == "large.bin" ? Source(name) : compressed + "/" + name;
    EXPECT_TRUE(SameFiles(source, OutputPath(TargetKind::Files, name)));
    // A whole-file chain holds the stored bytes and the file's bytes at once; the pieces no more than
    // the file's bytes (here, with more work threads than pieces, all of them at once).
    EXPECT_LE(QueuedByteBudget::GetPeakBytesInFlight(), size);
    EXPECT_EQ(QueuedByteBudget::GetBytesInFlight(), 0u);
  }

  const std::uint32_t pieces = static_cast<std::uint32_t>((size + LargeFilePieceSize - 1) / LargeFilePieceSize);
  LargeFileChecksums reference;
  ASSERT_TRUE(ReadReferenceChecksums(Source("large.bin"), &reference));
  // A copy of the archive with one byte of the third piece changed where the file's bytes are stored.
  const std::string damagedPath = sandbox_.Join("damaged.vda");
  ASSERT_TRUE(WriteDamagedCopy(archivePath_, Source("large.bin"), 2 * LargeFilePieceSize + 5'000, damagedPath));
  HTARCHIVE damagedArchive = nullptr;
  ASSERT_TRUE(TFileOpenArchive(damagedPath.c_str(), 100, 0, &damagedArchive)) << TFileGetLastError();
  struct Case {
    const char* what;
    std::vector<std::uint32_t> order;  // the pieces in the order they run
    bool wrongCRC;
    bool wrongMD5;
    HTARCHIVE from;
  } cases[] = {
      {"in order", {0, 1, 2, 3, 4}, false, false, archive_},
      {"backwards", {4, 3, 2, 1, 0}, false, false, archive_},
      {"the short piece in the middle", {1, 4, 0, 3, 2}, false, false, archive_},
      {"a file that fails its CRC-32", {2, 0, 1, 4, 3}, true, false, archive_},
      {"a file that fails only its MD5", {3, 1, 0, 2, 4}, false, true, archive_},
      {"a damaged piece, in order", {0, 1, 2, 3, 4}, false, false, damagedArchive},
      {"a damaged piece, written last", {4, 3, 1, 0, 2}, false, false, damagedArchive},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(c.order.size(), pieces);
    context_.manager.Clear();
    const std::string output = "pieces.bin";
    RepackTarget* target = StartTarget(TargetKind::Files, {output});
    HTFILE* raw = nullptr;
    ASSERT_NE(TFileOpenFile(c.from, "large.bin", TFILE_FILE_RAW, &raw), 0);
    LargeFileChecksums checksums = reference;
    checksums.crc32 ^= c.wrongCRC ? 1u : 0u;
    checksums.md5[7] ^= c.wrongMD5 ? 0x10 : 0;
    const bool wrongChecksum = c.wrongCRC || c.wrongMD5 || c.from == damagedArchive;
    WriteJobParams params;
    params.outputName = output;
    params.sourceName = "large.bin";
    Jobs::RefPtr<LargeFileOutput> shared(new LargeFileOutput(
        repack_, target, params, size, checksums, Jobs::RefPtr<HTFileJobData>(new HTFileJobData(raw)), pieces));
    for (const std::uint32_t index : c.order) {
      LargeFilePiece piece;
      piece.sourceName = "large.bin";
      piece.archive = c.from;
      piece.offset = std::uint64_t{index} * LargeFilePieceSize;
      piece.size = static_cast<std::uint32_t>(std::min<std::uint64_t>(LargeFilePieceSize, size - piece.offset));
      Jobs::RefPtr<LargeFilePieceJob> job(new LargeFilePieceJob(repack_, shared, piece, 0));
      // Only the last piece knows how the file ended.
      EXPECT_EQ(job->Execute(), !wrongChecksum || index != c.order.back()) << index;
    }
    const InstallerStatus status = FinishTarget(TargetKind::Files, target);
    EXPECT_EQ(status.GetLevel(), wrongChecksum ? StatusError : StatusOk) << status.GetMessage();
    if (wrongChecksum) {
      EXPECT_TRUE(HasNoOutput(TargetKind::Files, output));
    } else {
      EXPECT_TRUE(SameFiles(Source("large.bin"), OutputPath(TargetKind::Files, output)));
    }
  }
  EXPECT_TRUE(TFileCloseArchiveNoWrite(damagedArchive));
}

// Whatever order a large file's pieces decode in, their bytes reach the output in file order, one write
// after the other, each at its place.
TEST_F(WorkOrdersTest, ALargeFileReachesItsOutputInFileOrder) {
  const std::uint64_t size = LargeFileSplitSize + 12'345;
  AddSource("large.bin", RandomBytes(size, 11));
  PackSources();
  VDATarget* archiveSide = MakeArchiveSide();
  RecordingTarget recorder(context_, *archiveSide);
  WriteJobParams params;
  params.outputName = "large.bin";
  params.sourceName = "large.bin";
  const std::vector<std::uint32_t> order = {3, 1, 4, 0, 2};
  Jobs::RefPtr<LargeFileOutput> shared(new LargeFileOutput(repack_, &recorder, params, size, LargeFileChecksums(),
                                                           Jobs::RefPtr<HTFileJobData>(),
                                                           static_cast<std::uint32_t>(order.size())));
  for (const std::uint32_t index : order) {
    LargeFilePiece piece;
    piece.sourceName = "large.bin";
    piece.archive = archive_;
    piece.offset = std::uint64_t{index} * LargeFilePieceSize;
    piece.size = static_cast<std::uint32_t>(std::min<std::uint64_t>(LargeFilePieceSize, size - piece.offset));
    Jobs::RefPtr<LargeFilePieceJob> job(new LargeFilePieceJob(repack_, shared, piece, 0));
    EXPECT_TRUE(job->Execute()) << index;
  }
  // The bytes in the order of the writes are the file, and the writes went from its start on.
  ASSERT_FALSE(recorder.offsets.empty());
  EXPECT_EQ(recorder.offsets.front(), 0);
  EXPECT_EQ(std::adjacent_find(recorder.offsets.begin(), recorder.offsets.end(), std::greater_equal<>()),
            recorder.offsets.end());
  EXPECT_TRUE(recorder.written == ReadFileBytes(Source("large.bin")));
  EXPECT_FALSE(archiveSide->ReleaseTarget().IsError());
}

// A piece the window or more ahead of its file's write stream waits for the stream before it decodes, but
// never for good: a piece within the window goes at once, one beyond it goes on after the stall time
// when the stream stands still (the piece the stream needs may wait behind it for a work thread), and
// every piece goes at once after a failure.
TEST_F(WorkOrdersTest, APieceFarAheadOfTheWriteStreamWaitsForItOnlySoLong) {
  using Clock = std::chrono::steady_clock;
  const std::uint32_t pieces = static_cast<std::uint32_t>(LargeFileStreamWindow / LargeFilePieceSize) + 2;
  RepackTarget* target = StartTarget(TargetKind::Files, {"far.bin"});
  LargeFileChecksums checksums;  // none to take: the stream writes all the same
  WriteJobParams params;
  params.outputName = "far.bin";
  params.sourceName = "far.bin";
  Jobs::RefPtr<LargeFileOutput> output(new LargeFileOutput(repack_, target, params,
                                                           std::uint64_t{pieces} * LargeFilePieceSize, checksums,
                                                           Jobs::RefPtr<HTFileJobData>(), pieces));
  auto waitedFor = [&](std::uint64_t offset) {
    const Clock::time_point start = Clock::now();
    output->WaitForStream(offset);
    return Clock::now() - start;
  };
  const auto stall = std::chrono::milliseconds(ByteBudgetStallMilliseconds);
  EXPECT_LT(waitedFor(LargeFileStreamWindow - LargeFilePieceSize), stall / 2);
  EXPECT_GE(waitedFor(LargeFileStreamWindow), stall);
  output->Fail(ErrorStatus("a piece failed"));
  EXPECT_LT(waitedFor(LargeFileStreamWindow + LargeFilePieceSize), stall / 2);
  InstallerStatus end;
  for (std::uint32_t left = pieces; left > 0; --left) {
    bool last = false;
    end = output->FinishPiece(&last);
    EXPECT_EQ(last, left == 1);
  }
  EXPECT_EQ(end.GetLevel(), StatusError);
  IgnoreStatus(FinishTarget(TargetKind::Files, target), "no piece wrote an output");
  EXPECT_TRUE(HasNoOutput(TargetKind::Files, "far.bin"));
}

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
}  // namespace Kestrune::Installer
