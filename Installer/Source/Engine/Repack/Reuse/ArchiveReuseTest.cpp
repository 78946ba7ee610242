#include "Installer/Source/Engine/Repack/Reuse/ArchiveReuse.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>

#include "Installer/Source/State/InstallerState/InstallerState.h"
#include "Installer/Source/Engine/FileList/Operations/Test/OperationTestSupport.h"
#include "Installer/Source/Engine/FileList/PatchList/PatchList.h"
#include "Installer/Source/Engine/Commit/ConflictManager.h"
#include "Installer/Source/Engine/InstallLog/InstallLog.h"
#include "Installer/Source/Engine/InstallerEngine/InstallerEngine.h"
#include "Installer/Source/Engine/Repack/Target/RepackObjects.h"
#include "Installer/Source/Engine/Repack/Target/Test/RepackObjectsTestSupport.h"
#include "Installer/Source/Foundation/Conditions/Conditions.h"
#include "Installer/Source/Engine/Repack/Target/Test/RepackTargetTestDouble.h"
#include "Installer/Source/Engine/Repack/Target/Test/StreamedContainerTestSupport.h"
#include "Installer/Source/Foundation/Symbols/SymbolTable.h"
#include "Source/Packages/storage/Test/TestStorage.h"
#include "Tests/Support/FaultFileLayer.h"
#include "Tests/Support/TemporaryFolder.h"

namespace Kestrune::Installer {
namespace {

namespace fs = std::filesystem;
using Testing::RunCommand;
using Bytes = std::vector<std::uint8_t>;
using Digest = std::array<std::uint8_t, 16>;

Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

// What a record says, in a form the cases can be compared with.
struct Expected {
  ReuseBuilder builder;
  std::string source;  // the archive's file name
  std::vector<std::pair<std::string, std::int32_t>> inputs;
};

bool operator==(const Expected& a, const Expected& b) {
  return a.builder == b.builder && a.source == b.source && a.inputs == b.inputs;
}

std::ostream& operator<<(std::ostream& out, const Expected& e) {
  out << "builder " << static_cast<int>(e.builder) << " from " << e.source << " inputs";
  for (const auto& [name, channel] : e.inputs) out << " " << name << "@" << channel;
  return out;
}

class ArchiveReuseTest : public ::testing::Test {
 protected:
  void SetUp() override { ArchiveBitSetMap::Clear(); }
  void TearDown() override {
    if (container_ != nullptr) {
      EXPECT_TRUE(TFileCloseArchive(container_));
    }
    for (HTARCHIVE archive : others_) {
      EXPECT_TRUE(TFileCloseArchive(archive));
    }
    own_.state.Reset();  // closes the archives the state holds
    ArchiveBitSetMap::Clear();
  }

  // md5sum's digest of the bytes, as hexadecimal text and as bytes.
  std::string HexDigest(const Bytes& bytes) {
    Testing::WriteFileBytes(folder_.Join("digest-input"), bytes);
    return RunCommand("md5sum < '" + folder_.Join("digest-input") + "'").substr(0, 32);
  }
  Digest DigestOf(const Bytes& bytes) {
    std::vector<std::uint8_t> decoded;
    EXPECT_TRUE(DecodeHexPairs(HexDigest(bytes), decoded));
    Digest digest{};
    std::copy(decoded.begin(), decoded.end(), digest.begin());
    return digest;
  }
  HTARCHIVE MakeArchive(const std::string& name, const std::map<std::string, Bytes>& files, std::int32_t priority) {
    const std::string path = folder_.Join(name);
    TargetTesting::MakeToolArchive(folder_.Join("src-" + name), path, files);
    HTARCHIVE archive = nullptr;
    EXPECT_TRUE(TFileOpenArchive(path.c_str(), priority, 0, &archive)) << name;
    others_.push_back(archive);
    return archive;
  }

  // The container (opened at a priority above every other archive, so it answers lookups first), the
  // archives the install has open, and the patch list.
  void MakeArchives(const std::string& containerOptions = "") {
    MakeArchive("other.vda",
                {{"shared.txt", sources_.at("shared.txt")},
                 {"differs.bin", Text("another version of the file")},
                 {"patch-missing.txt", sources_.at("patch-missing.txt")}},
                7000);
    MakeArchive("old.vda", {{"legacy.txt", sources_.at("legacy.txt")}}, 100);
    const Bytes basePatch = Text("patch turning the old base into the new file");
    const Bytes copyPatch = Text("patch that needs no base");
    const Bytes oldBase = Text("the base before patching");
    const std::string list = HexDigest(sources_.at("from-patch.txt")) + ";;;" + HexDigest(copyPatch) +
                             ";from-patch.patch\r\n" + HexDigest(sources_.at("from-base.txt")) + ";" +
                             HexDigest(oldBase) + ";from-base-old.txt;" + HexDigest(basePatch) +
                             ";from-base.patch\r\n" + HexDigest(sources_.at("patch-missing.txt")) + ";;;" +
                             HexDigest(Text("not in any archive")) + ";no-such.patch\r\n";
    HTARCHIVE patches = MakeArchive(
        "patches.vda", {{PatchListName, Text(list)}, {"from-patch.patch", copyPatch}, {"from-base.patch", basePatch}},
        5000);
    HTARCHIVE base = MakeArchive("base.vda", {{"from-base-old.txt", oldBase}}, 6001);
    InstallerState& state = own_.state;
    ASSERT_EQ(ReadPatchList(state.Archives().GetPatchIndex(), patches).GetLevel(), StatusOk);
    state.Archives().PushPatchArchive(patches);
    ASSERT_TRUE(state.Archives().PushArchive(0, base));
    others_.erase(std::remove_if(others_.begin(), others_.end(),
                                 [&](HTARCHIVE archive) { return archive == patches || archive == base; }),
                  others_.end());  // the state closes them

    containerPath_ = folder_.Join("container.vda");
    TargetTesting::MakeToolArchive(folder_.Join("src-container"), containerPath_, sources_, containerOptions);
    std::vector<std::string> names;
    for (const auto& [name, bytes] : sources_) names.push_back(name);
    stored_ = TargetTesting::ReadStoredEntries(containerPath_, names);
  }
  // Opens the container as a streamed file whose entries are all missing except the `present` ones; the
  // streamed file holds the container's first `streamedSize` bytes (the rest lies outside it).
  void OpenStreamedContainer(const std::set<std::string>& present = {"present.txt"},
                             std::size_t streamedSize = SIZE_MAX) {
    Bytes streamed = Testing::ReadFileBytes(containerPath_);
    streamed.resize(std::min(streamed.size(), streamedSize));
    partial_ = storage_.AddFile(containerPath_, std::move(streamed), 1);
    stack_.Push(Storage::Testing::TestStreamingLayer);
    for (const auto& [name, entry] : stored_) {
      if (present.count(name) == 0) partial_->MarkRangeMissing(entry.range.offset, entry.range.size);
    }
    ASSERT_TRUE(TFileOpenArchive(containerPath_.c_str(), 9000, TFILE_OPEN_LOAD_TABLES, &container_));
  }
  std::map<std::string, Expected> Scan(const ReuseSettings& settings, ReuseList* out = nullptr) {
    ReuseList list;
    EXPECT_EQ(ReuseScan(run_, own_.objects, container_, settings, list).GetLevel(), StatusOk);
    std::map<std::string, Expected> records;
    std::uint64_t total = 0;
    for (const ReuseRecord& record : list.records) {
      char archiveName[1024] = {};
      EXPECT_TRUE(TFileGetArchiveName(record.sourceArchive, archiveName, sizeof(archiveName)));
      Expected expected{record.builder, fs::path(archiveName).filename().string(), {}};
      for (const ReuseInput& input : record.inputs) expected.inputs.emplace_back(input.name, input.channel);
      records[record.entryName] = expected;
      // The record describes the container's entry: where its stored bytes go and how many there are.
      const TargetTesting::StoredEntry& entry = stored_.at(record.entryName);
      EXPECT_EQ(record.archiveOffset, entry.range.offset) << record.entryName;
      EXPECT_EQ(record.fileSize, sources_.at(record.entryName).size()) << record.entryName;
      EXPECT_EQ(record.md5, DigestOf(sources_.at(record.entryName))) << record.entryName;
      total += record.storedSize;
    }
    EXPECT_EQ(list.totalStoredSize, total);
    if (out != nullptr) *out = list;
    return records;
  }

  Testing::TemporaryFolder folder_;
  Testing::ScopedFileSystemStack stack_;
  Storage::Testing::TestStreamingStorage storage_;
  Storage::Testing::TestPartialFile* partial_ = nullptr;
  OperationTesting::TestInstallRun run_;
  // The run's objects, the test's own.
  RepackTesting::OwnRepackObjects own_;
  const std::map<std::string, Bytes> sources_ = {
      {"shared.txt", Text(std::string(30000, 's'))},               // also in other.vda
      {"differs.bin", Testing::RandomBytes(5000, 1)},              // other.vda has another version
      {"only-here.txt", Text("nowhere else")},                     // the container is the only archive with it
      {"present.txt", Text("already downloaded")},                 // its stored bytes are there
      {"from-patch.txt", Text("made by a patch alone")},           // a patch without a base makes it
      {"from-base.txt", Text("made from a base")},                 // a patch of a base in base.vda
      {"patch-missing.txt", Text("listed, patch absent")},         // the listed patch is missing: other.vda
      {"legacy.txt", Text("from the product's own data")},         // old.vda, opened below the base priority
      {"terrain_32_48_TEX1.adt", Testing::RandomBytes(40000, 2)},  // a low-resolution texture
      {"terrain_32_48_tex0.adt", Testing::RandomBytes(3000, 3)},   // a texture of another kind
  };
  std::string containerPath_;
  std::map<std::string, TargetTesting::StoredEntry> stored_;
  HTARCHIVE container_ = nullptr;
  std::vector<HTARCHIVE> others_;
};

TEST_F(ArchiveReuseTest, EachEntryComesFromTheArchiveThatCanProduceIt) {
  MakeArchives();
  OpenStreamedContainer();
  const std::map<std::string, Expected> expected = {
      {"shared.txt", {ReuseBuilder::Raw, "other.vda", {{"shared.txt", 0}}}},
      {"from-patch.txt", {ReuseBuilder::CopyPatch, "patches.vda", {{"from-patch.patch", 0}}}},
      {"from-base.txt", {ReuseBuilder::Patch, "base.vda", {{"from-base-old.txt", 1}, {"from-base.patch", 0}}}},
      {"patch-missing.txt", {ReuseBuilder::Raw, "other.vda", {{"patch-missing.txt", 0}}}},
      {"legacy.txt", {ReuseBuilder::VDACopyMigration, "old.vda", {{"legacy.txt", 0}}}},
  };
  EXPECT_EQ(Scan(ReuseSettings{}), expected);
  // Handled entries are not scanned again in this install; the others find nothing again.
  EXPECT_TRUE(Scan(ReuseSettings{}).empty());
  // A new install starts over; vdacopy copies stored entries whole.
  ArchiveBitSetMap::Clear();
  ReuseSettings vdacopy;
  vdacopy.vdacopy = true;
  const auto copied = Scan(vdacopy);
  ASSERT_EQ(copied.count("shared.txt"), 1u);
  EXPECT_EQ(copied.at("shared.txt").builder, ReuseBuilder::VDACopy);
  EXPECT_EQ(copied.at("legacy.txt").builder, ReuseBuilder::VDACopyMigration);  // the migration rule wins
}

TEST_F(ArchiveReuseTest, PresentEntriesAndUnstreamedContainersNeedNothing) {
  MakeArchives();
  // Not streamed: every byte counts as present.
  ASSERT_TRUE(TFileOpenArchive(containerPath_.c_str(), 9000, 0, &container_));
  EXPECT_TRUE(Scan(ReuseSettings{}).empty());
  EXPECT_TRUE(TFileCloseArchive(container_));
  container_ = nullptr;
  // Every entry present but one: only that one is scheduled.
  ArchiveBitSetMap::Clear();
  std::set<std::string> present;
  for (const auto& [name, bytes] : sources_) {
    if (name != "shared.txt") present.insert(name);
  }
  OpenStreamedContainer(present);
  const auto records = Scan(ReuseSettings{});
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records.begin()->first, "shared.txt");
}

TEST_F(ArchiveReuseTest, ACancelEndsTheScanBetweenEntries) {
  MakeArchives();
  OpenStreamedContainer();
  run_.cancelRequested = true;
  ReuseList list;
  EXPECT_EQ(ReuseScan(run_, own_.objects, container_, ReuseSettings{}, list).GetLevel(), StatusOk);
  EXPECT_TRUE(list.records.empty());
}

struct TextureCase {
  const char* name;
  const char* productValue;  // null: the product data has no MarkLowResTexturesAsLocal
  bool cutBeforeDigests;     // the streamed file ends inside the texture's chunk digests
  bool marked;
};

std::ostream& operator<<(std::ostream& out, const TextureCase& c) { return out << c.name; }

class LowResTextureTest : public ArchiveReuseTest, public ::testing::WithParamInterface<TextureCase> {
 protected:
  // The texture's stored size as the archive tool lists it.
  std::uint64_t ToolStoredSize(const std::string& name) {
    std::istringstream lines(
        RunCommand("'" + Testing::BuiltProgram("vdatool") + "' list --long '" + containerPath_ + "'"));
    for (std::string line; std::getline(lines, line);) {
      std::istringstream fields(line);
      std::uint64_t size = 0, stored = 0;
      std::string flags, crc, md5, listed;
      if (fields >> size >> stored >> flags >> crc >> md5 >> listed && listed == name) return stored;
    }
    ADD_FAILURE() << name << " is not listed";
    return 0;
  }
};

TEST_P(LowResTextureTest, MarksTheTexturesStoredBytesPresentWhenTheProductAsks) {
  const TextureCase& test = GetParam();
  constexpr std::uint64_t ChunkSize = 4096;
  const std::string texture = "terrain_32_48_TEX1.adt";
  MakeArchives("--md5-chunk-size " + std::to_string(ChunkSize));
  if (test.productValue != nullptr) own_.productData.Set("MarkLowResTexturesAsLocal", test.productValue);
  // The stored bytes and one digest per started chunk.
  const std::uint64_t stored = ToolStoredSize(texture);
  const std::uint64_t offset = stored_.at(texture).range.offset;
  const std::pair<std::uint64_t, std::uint64_t> range{offset, stored + 16 * ((stored + ChunkSize - 1) / ChunkSize)};
  OpenStreamedContainer({"present.txt"}, test.cutBeforeDigests ? offset + stored : SIZE_MAX);

  const auto records = Scan(ReuseSettings{});
  EXPECT_EQ(records.count(texture), 0u);
  EXPECT_EQ(records.count("terrain_32_48_tex0.adt"), 0u);
  using Ranges = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
  EXPECT_EQ(partial_->AvailableRanges(), test.marked ? Ranges{range} : Ranges{});
  EXPECT_EQ(partial_->IsRangePresent(range.first, range.second), test.marked);
  // A marked texture counts as handled: the next scan of this install leaves it alone.
  Scan(ReuseSettings{});
  EXPECT_EQ(partial_->AvailableRanges().size(), test.marked ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Products, LowResTextureTest,
                         ::testing::Values(TextureCase{"value 1", "1", false, true},
                                           TextureCase{"another number", "2 textures", false, true},
                                           TextureCase{"no value", nullptr, false, false},
                                           TextureCase{"value 0", "0", false, false},
                                           TextureCase{"not a number", "yes", false, false},
                                           TextureCase{"range past the streamed file", "1", true, false}),
                         [](const ::testing::TestParamInfo<TextureCase>& info) {
                           std::string name = info.param.name;
                           for (char& c : name) {
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           }
                           return name;
                         });

// A warning that carries a code.
InstallerStatus DiskShortWarning() {
  return InstallerStatus(StatusWarning, "short of space", StatusDetail(StatusCodeDiskFull, "4096"));
}

// A job that waits in the paused pools, so the job queues stay above their high water mark.
class WaitingJob : public Jobs::Job {
 public:
  WaitingJob() : Job(0) {}
  bool Execute() override { return true; }
  std::uint32_t GetType() const override { return Jobs::PackJobType("read"); }
};

// The reuse run while the job queues are above their high water mark: each build that goes through is
// followed by a wait, whose status the test run gives. The pools start nothing.
class ReuseRunTest : public ArchiveReuseTest {
 protected:
  void SetUp() override {
    ArchiveReuseTest::SetUp();
    InstallerState& state = own_.state;
    lowWater_ = state.GetLowWaterMark();
    highWater_ = state.GetHighWaterMark();
    ASSERT_TRUE(state.SetupQueues());
    state.CancelAndWait();
    ASSERT_TRUE(state.SetQueueLimits(0, 0));
    ASSERT_TRUE(state.Schedule(Jobs::RefPtr<Jobs::Job>(new WaitingJob())));
    ASSERT_TRUE(state.IsAboveHighWater());
    state.Archives().SetRepackTarget(&target_);
  }
  void TearDown() override {
    InstallerState& state = own_.state;
    state.CancelAndWait();  // drops the queued jobs
    state.SetupQueues();
    state.SetQueueLimits(lowWater_, highWater_);
    state.Archives().SetRepackTarget(nullptr);
    ArchiveReuseTest::TearDown();
  }

  int lowWater_ = 0;
  int highWater_ = 0;
  OperationTesting::TestOperationContext context_;
  TargetTesting::ReleaseCountingTarget target_{context_};
};

// A build that went through with a warning that carries a code.
InstallerStatus WarningBuilder(HTARCHIVE, std::uint32_t, const RepackObjects&, const RepackSource&,
                               const RepackDestination&, const RepackJobContext&) {
  return DiskShortWarning();
}

TEST_F(ReuseRunTest, TheWaitAfterABuildKeepsTheBuildsCode) {
  const struct {
    const char* what;
    InstallerStatus wait;
    StatusLevel level;
    const char* message;
  } cases[] = {
      {"wait ok", InstallerStatus(), StatusWarning, "short of space"},
      {"wait warns: the newer message", WarningStatus("a job warned"), StatusWarning, "a job warned"},
      {"wait fails", ErrorStatus("a job failed"), StatusError, "a job failed"},
  };
  RepackDestination destination;
  destination.target = &target_;
  destination.outputName = "out.txt";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    run_.waitCount = 0;
    run_.waitStatus = c.wait;
    const InstallerStatus status =
        BuildReuseWorkOrder(run_, own_.objects, &WarningBuilder, RepackSource{}, destination, RepackJobContext{});
    EXPECT_EQ(run_.waitCount, 1);
    EXPECT_EQ(status.GetLevel(), c.level);
    EXPECT_EQ(status.GetMessage(), c.message);
    EXPECT_EQ(status.GetCode(), StatusCodeDiskFull);
    EXPECT_EQ(status.GetDetail().text, "4096");
  }
}

TEST_F(ReuseRunTest, AFailedBuildAfterAWarningKeepsTheWarningsCode) {
  HTARCHIVE archive = MakeArchive("source.vda", {{"one.txt", Text("the first output")}}, 7000);
  ReuseList list;
  for (const char* name : {"one.txt", "missing.txt", "one.txt"}) {
    ReuseRecord record;
    record.entryName = name;
    record.sourceArchive = archive;
    record.inputs = {ReuseInput{name, {}, 0}};
    list.records.push_back(record);
  }
  // The first build goes through and its wait warns with a code; the second finds no source.
  run_.waitStatus = DiskShortWarning();
  const InstallerStatus status = RunReuseList(run_, own_.objects, list, ReuseSettings{});
  EXPECT_EQ(run_.waitCount, 1);  // the failed build ends the run: the third record is not built
  EXPECT_EQ(status.GetLevel(), StatusError);
  EXPECT_NE(status.GetMessage().find("missing.txt"), std::string::npos) << status.GetMessage();
  EXPECT_EQ(status.GetCode(), StatusCodeDiskFull);
  EXPECT_EQ(status.GetDetail().text, "4096");
}

TEST(ReuseDuration, SharesTheWeightByStoredSizeWithoutDividingByZero) {
  // A target that only reports its duration factor.
  class FactorTarget : public RepackTarget {
   public:
    explicit FactorTarget(OperationContext& context) : RepackTarget(context, ReplaceResolution, DefaultUninstallInfo) {}
    bool IsFlatTarget() const override { return true; }
    InstallerStatus ConflictCheckFile(std::string_view) override { return {}; }
    InstallerStatus ConflictCheckTarget() override { return {}; }
    RepackTargetOpenResult Open(std::string_view, std::string_view, std::uint64_t, std::string_view,
                                std::uint32_t) override {
      return {};
    }
    InstallerStatus Write(HTFILE*, const void*, std::uint32_t, std::int64_t) override { return {}; }
    InstallerStatus Close(HTFILE*) override { return {}; }
    InstallerStatus AbortWrite(HTFILE*) override { return {}; }
    InstallerStatus Preflight(std::string_view) override { return {}; }
    InstallerStatus Postflight(std::string_view) override { return {}; }
    InstallerStatus ReleaseTarget() override { return {}; }
    float GetDurationFactor() const override { return 6.0f; }
    float GetDiskSpaceFactor() const override { return 0.5f; }
  };
  OperationTesting::TestOperationContext context;
  FactorTarget target(context);
  ReuseSettings settings;
  settings.durationWeight = 900.0f;
  const struct {
    std::uint64_t stored, total;
    ReuseEstimateKind kind;
    float expected;
  } cases[] = {
      {250, 1000, ReuseEstimateKind::Patch, 225.0f},                // its share of the weight
      {250, 1000, ReuseEstimateKind::CopyPatch, 150.0f},            // a cheaper kind
      {5ull << 32, 10ull << 32, ReuseEstimateKind::Patch, 450.0f},  // sizes beyond 32 bits
      {0, 0, ReuseEstimateKind::Patch, 0.0f},                       // nothing scheduled
  };
  for (const auto& c : cases) {
    EXPECT_FLOAT_EQ(EstimateReuseDuration(c.stored, target, c.kind, settings, c.total), c.expected);
  }
}

}  // namespace
}  // namespace Kestrune::Installer
