// Test support for the work-order builders: a sandboxed install with a source folder packed into an
// archive on channel 0, files and patches the reference tools make, repack targets of every kind, and
// a target that records what the jobs hand it. Header-only; for tests.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "Installer/Source/Engine/Commit/ConflictManager.h"
#include "Installer/Source/Engine/Repack/Jobs/ConversionJobs.h"
#include "Installer/Source/Engine/Repack/Jobs/Test/RepackJobsTestSupport.h"
#include "Installer/Source/Engine/Repack/Target/DiskTargets.h"
#include "Installer/Source/Engine/Repack/Target/Test/RepackTargetTestDouble.h"
#include "Installer/Source/Engine/Repack/Target/VDATarget.h"
#include "Installer/Source/Engine/Repack/WorkOrders/WorkOrders.h"
#include "Tests/Support/RequiredTools.h"

namespace Kestrune::Installer::WorkOrderTesting {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using Testing::RandomBytes;
using Testing::ReadFileBytes;
using Testing::RunCommand;
using Testing::WriteFileBytes;

inline constexpr std::int32_t IoError = 5;    // EIO
inline constexpr std::int32_t DiskFull = 28;  // ENOSPC
inline constexpr char ArchivePath[] = "C:\\Game\\data.vda";

// The reference tools the cases check their outputs with.
#define REQUIRE_REFERENCE_TOOLS() KESTRUNE_REQUIRE_TOOLS("bsdiff", "bspatch", "sox", "oggenc", "oggdec", "md5sum")

inline std::string Quoted(const std::string& path) { return "'" + path + "'"; }

inline void Shell(const std::string& commandLine) {
  int exitCode = -1;
  const std::string output = RunCommand(commandLine, &exitCode);
  ASSERT_EQ(exitCode, 0) << commandLine << "\n" << output;
}

inline Bytes TextBytes(std::size_t size, int seed = 0) {
  Bytes bytes(size);
  const std::string line = "Line " + std::to_string(seed) + ": the quick brown fox jumps over the lazy dog. ";
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(line[i % line.size()]);
  return bytes;
}

// `bytes` with a few stretches changed and a tail added: what a new version of a file looks like.
inline Bytes Edited(Bytes bytes, int seed) {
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
inline ExpectedDigest Md5Of(const std::string& path) {
  const std::string hex = RunCommand("md5sum < " + Quoted(path));
  ExpectedDigest digest{};
  for (std::size_t i = 0; i < digest.size() && 2 * i + 1 < hex.size(); ++i) {
    digest[i] = static_cast<std::uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
  }
  return digest;
}

enum class TargetKind { Files, Fork, Archive, ChunkedArchive };

inline std::string KindName(const ::testing::TestParamInfo<TargetKind>& info) {
  switch (info.param) {
    case TargetKind::Files: return "Files";
    case TargetKind::Fork: return "Fork";
    case TargetKind::Archive: return "Archive";
    case TargetKind::ChunkedArchive: return "ChunkedArchive";
  }
  return "Unknown";
}

inline bool IsArchive(TargetKind kind) { return kind == TargetKind::Archive || kind == TargetKind::ChunkedArchive; }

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
inline Bytes StoredBytes(HTARCHIVE archive, const std::string& name) {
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

}  // namespace Kestrune::Installer::WorkOrderTesting
