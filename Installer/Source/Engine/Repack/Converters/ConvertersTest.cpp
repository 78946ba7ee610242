/*
 * Tests which converter a type word selects, what the emptyfile and deletemarker converters leave
 * on disk or in an archive, and what RunWorkOrder and Preload do around the reading of inputs.
 * RunWorkOrder gets RecordingBuilder in place of a real builder: it copies its arguments into one
 * static record and answers with the result stored there, and the test then reads the record. That
 * record is shared by the cases, so the fixture resets it before and after each. Tests of finished
 * output register their names, create placeholders, run converters and commit with Finish before
 * they look at the result.
 */
#include "Installer/Source/Engine/Repack/Converters/internal/Converters.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <sstream>
#include <thread>

#include "Installer/Source/Engine/InstallerEngine/InstallerEngine.h"
#include "Installer/Source/Engine/Repack/Jobs/InstallerJob.h"
#include "Installer/Source/Engine/Repack/Target/DiskTargets.h"
#include "Installer/Source/Engine/Repack/Target/Test/RepackTargetTestSupport.h"
#include "Installer/Source/Engine/Repack/Target/VDATarget.h"
#include "Source/Packages/vardo/Test/TestArchiveWriter.h"
#include "Tests/Support/FaultFileLayer.h"

namespace Kestrune::Installer {
namespace {

namespace fs = std::filesystem;
using Testing::RunCommand;

// What the builder of a test saw, and what it answers.
struct BuildRecord {
  int calls = 0;
  HTARCHIVE archive = nullptr;
  std::uint32_t flags = 0;
  const RepackObjects* objects = nullptr;
  // A copy, because RunWorkOrder hands the builder a local source whose first name it has
  // replaced.
  RepackSource source;
  RepackDestination destination;
  // The copy shares ownership of the item in flight and so keeps it alive until the record is
  // reset. Its inputSize points at a local of RunWorkOrder and must not be followed after that
  // returns.
  RepackJobContext context;
  InstallerStatus result;
  // Runs inside the build, before RunWorkOrder looks at the load of the queues; empty in the tests
  // that don't need it.
  std::function<void()> whileBuilding;
};
BuildRecord& Recorded() {
  // Static because the builder is passed as a plain function pointer and cannot carry a record of
  // its own.
  static BuildRecord record;
  return record;
}
InstallerStatus RecordingBuilder(HTARCHIVE archive, std::uint32_t flags, const RepackObjects& objects,
                                 const RepackSource& source, const RepackDestination& destination,
                                 const RepackJobContext& context) {
  BuildRecord& record = Recorded();
  ++record.calls;
  record.archive = archive;
  record.flags = flags;
  record.objects = &objects;
  record.source = source;
  record.destination = destination;
  record.context = context;
  if (record.whileBuilding) record.whileBuilding();
  return record.result;
}

// A read-pool job that holds its thread until it is let go.
class HoldingJob : public Jobs::Job {
 public:
  explicit HoldingJob(const std::atomic<bool>& release) : Job(0), release_(release) {}
  bool Execute() override {
    while (!release_.load()) std::this_thread::yield();
    return true;
  }
  std::uint32_t GetType() const override { return ReadJobType; }

 private:
  // A reference, so the flag must outlive the job: the test has to wait for its jobs before the
  // flag goes out of scope.
  const std::atomic<bool>& release_;
};

class ConvertersTest : public TargetTesting::TargetTest {
 protected:
  void SetUp() override {
    TargetTest::SetUp();
    Recorded() = BuildRecord();
    tool_ = Testing::BuiltProgram("vdatool");
  }
  // The record's job context counts an item in flight in the fixture's state, which goes with the case.
  void TearDown() override {
    // Comes before the base class's TearDown, so the item is let go while the state it counts in
    // still exists.
    Recorded() = BuildRecord();
    TargetTest::TearDown();
  }
  // Makes the new target the current one, which is where Finish later finds it to release it.
  FileTarget* UseFileTarget() {
    FileTarget* target = FileTarget::Create(context_, ReplaceResolution, DefaultUninstallInfo);
    state_.Archives().SetRepackTarget(target);
    return target;
  }
  // The target of C:\Game\data.vda, which the pass creates.
  VDATarget* UseArchiveTarget() {
    VDATarget* target =
        VDATarget::Create(context_, "C:\\Game\\data.vda", 0, ReplaceResolution, DefaultUninstallInfo, "");
    // The archive has to be registered by the conflict check before the placeholders are created.
    EXPECT_EQ(target->ConflictCheckTarget().GetLevel(), StatusOk);
    EXPECT_TRUE(CreatePlaceholders());
    state_.Archives().SetRepackTarget(target);
    return target;
  }
  static RepackDestination To(RepackTarget* target, const std::string& outputName, const std::string& attributes = "") {
    RepackDestination destination;
    destination.target = target;
    destination.outputName = outputName;
    destination.attributes = attributes;
    return destination;
  }
  // Passes an empty source and context, which is enough for emptyfile and deletemarker, as their
  // Repack uses the destination alone. The type word must be a known one, since the converter is
  // used without a null check.
  InstallerStatus Run(const char* typeWord, const RepackDestination& destination) {
    const Converter* converter = MakeConverter(typeWord);
    return converter->Repack(context_.run, repack_, RepackSource{}, destination, RepackJobContext{});
  }
  // Releases the current target and commits the install.
  void Finish() {
    RepackTarget* target = state_.Archives().GetRepackTarget();
    // Cleared first, so the state no longer names a target that is being released; the commit
    // follows once the target has finished its output.
    state_.Archives().SetRepackTarget(nullptr);
    EXPECT_EQ(target->ReleaseTarget().GetLevel(), StatusOk);
    EXPECT_TRUE(Commit());
  }
  // An archive of the tests' own holding the files, pushed on the channel.
  HTARCHIVE PushArchive(int channel, const std::vector<System_Vardo::Testing::TestFile>& files) {
    // The running number keeps two archives on one channel in separate files. The first one of a
    // test on channel 0 is channel0-1.vda, a name the Preload test looks for.
    const std::string path =
        sandbox_.Join("channel" + std::to_string(channel) + "-" + std::to_string(++archivesMade_) + ".vda");
    Testing::WriteFileBytes(path, System_Vardo::Testing::BuildTestArchive(files, {}));
    HTARCHIVE archive = nullptr;
    EXPECT_TRUE(TFileOpenArchive(path.c_str(), 0, 0, &archive));
    InstallerState& state = state_;
    // Called before every push; the test of input zero relies on the later archive being found
    // first.
    state.Archives().NextArchivePriority();
    EXPECT_TRUE(state.Archives().PushArchive(channel, archive));
    return archive;
  }
  std::string Tool(const std::string& arguments, int* exitCode) {
    // Error output is joined to the normal output, so a failed check can print what the tool said.
    // Callers put names in single quotes to keep backslashes and parentheses from the shell.
    return RunCommand("'" + tool_ + "' " + arguments + " 2>&1", exitCode);
  }

  std::string tool_;
  int archivesMade_ = 0;
};

TEST_F(ConvertersTest, TypeWordsChooseTheConverterAndItsFactors) {
  struct Case {
    const char* word;
    int syncFlags;
    float diskSpace;
    float duration;
    // Exactly one count passes in each row: none for emptyfile and deletemarker, two for patch,
    // one for the others.
    bool accepts[3];  // 0, 1 and 2 inputs
  } cases[] = {
      {"raw", 1, 1.0f, 1.0f, {false, true, false}},       {"emptyfile", 2, 1.0f, 1.0f, {true, false, false}},
      {"vdacopy", 1, 1.0f, 0.2f, {false, true, false}},   {"deletemarker", 2, 1.0f, 1.0f, {true, false, false}},
      {"ogg", 1, 1.9f, 18.0f, {false, true, false}},      {"patch", 1, 1.0f, 1.5f, {false, false, true}},
      {"copypatch", 1, 1.0f, 1.0f, {false, true, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    const Converter* converter = MakeConverter(c.word);
    ASSERT_NE(converter, nullptr);
    EXPECT_STREQ(converter->GetTypeWord(), c.word);
    EXPECT_EQ(converter->SyncFlags(), c.syncFlags);
    EXPECT_EQ(converter->GetDiskSpaceFactor(), c.diskSpace);
    EXPECT_EQ(converter->GetDurationFactor(), c.duration);
    for (int count = 0; count < 3; ++count) EXPECT_EQ(converter->AcceptsInputCount(count), c.accepts[count]) << count;
  }
  // The match is on the whole word and its case: a trailing space, the front of "vdacopy" or its
  // tail must find nothing.
  for (const char* word : {"RAW", "Raw", "raw ", "", "copy", "vda", "deleteMarker"}) {
    EXPECT_EQ(MakeConverter(word), nullptr) << word;
  }
}

TEST_F(ConvertersTest, EmptyFilesReplaceAndCreatePlainFiles) {
  fs::create_directories(sandbox_.DriveC("Game/Saves"));
  // Has content, so a size of 0 at the end proves that the old file was replaced and not just left
  // there.
  Testing::WriteFileText(sandbox_.DriveC("Game/Saves/old.sav"), "what was saved before");
  FileTarget* target = UseFileTarget();
  // Both names are registered before the placeholders are created; the next test shows that an
  // unregistered name gets no output.
  for (const char* name : {"Saves\\old.sav", "Saves\\new.sav"})
    ASSERT_EQ(target->ConflictCheckFile(name).GetLevel(), StatusOk);
  ASSERT_TRUE(CreatePlaceholders());
  EXPECT_EQ(Run("emptyfile", To(target, "Saves\\old.sav")).GetLevel(), StatusOk);
  // The attributes must leave the output a plain empty file, just like the one written without
  // them.
  EXPECT_EQ(Run("emptyfile", To(target, "Saves\\new.sav", "type_and_creator/SAVEKSTR")).GetLevel(), StatusOk);
  Finish();
  for (const char* name : {"Game/Saves/old.sav", "Game/Saves/new.sav"}) {
    ASSERT_TRUE(fs::is_regular_file(sandbox_.DriveC(name))) << name;
    EXPECT_EQ(fs::file_size(sandbox_.DriveC(name)), 0u) << name;
  }
}

// An output that cannot be opened is dropped, and a dropped output is an error.
TEST_F(ConvertersTest, AnOutputThatCannotBeOpenedIsAnError) {
  FileTarget* target = UseFileTarget();
  // The name never went through ConflictCheckFile, so the target has no place to write it.
  // WriteBuffer must report that as an error, not as a success with nothing written.
  const InstallerStatus status = Run("emptyfile", To(target, "never-registered.txt"));
  EXPECT_EQ(status.GetLevel(), StatusError);
  EXPECT_FALSE(fs::exists(sandbox_.DriveC("Game/never-registered.txt")));
}

TEST_F(ConvertersTest, EmptyEntriesAndDeleteMarkersGoIntoArchives) {
  VDATarget* target = UseArchiveTarget();
  // Two converters write to the same open archive in turn, so the checks below also show that
  // neither output disturbs the other.
  EXPECT_EQ(Run("emptyfile", To(target, "Data\\empty.dat")).GetLevel(), StatusOk);
  EXPECT_EQ(Run("deletemarker", To(target, "Maps\\retired.map")).GetLevel(), StatusOk);
  Finish();
  const std::string archive = sandbox_.DriveC("Game/data.vda");
  int exitCode = -1;
  const std::string verified = Tool("verify '" + archive + "'", &exitCode);
  EXPECT_EQ(exitCode, 0) << verified;
  const std::string listed = Tool("list '" + archive + "' --long", &exitCode);
  EXPECT_EQ(exitCode, 0) << listed;
  std::istringstream row(listed);
  // Both start at 1 because 0 is the expected answer: an empty listing leaves them untouched, and
  // if the first number can't be read, stored keeps its 1.
  std::uint64_t size = 1;
  std::uint64_t stored = 1;
  // The first row must be the empty entry, which holds because the marker is not listed.
  row >> size >> stored;
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(stored, 0u);
  EXPECT_NE(listed.find("Data\\empty.dat"), std::string::npos) << listed;
  // The marker: a name the archive knows (its listfile) that is no file to list or read.
  const std::string names = Tool("cat '" + archive + "' '(listfile)'", &exitCode);
  EXPECT_EQ(exitCode, 0);
  EXPECT_NE(names.find("Maps\\retired.map"), std::string::npos) << names;
  EXPECT_EQ(listed.find("retired"), std::string::npos) << listed;
  const std::string read = Tool("cat '" + archive + "' 'Maps\\retired.map'", &exitCode);
  EXPECT_NE(exitCode, 0) << read;
}

TEST_F(ConvertersTest, DeleteMarkersNeedAnArchiveTarget) {
  FileTarget* target = UseFileTarget();
  const InstallerStatus status = Run("deletemarker", To(target, "Maps\\retired.map"));
  EXPECT_EQ(status.GetLevel(), StatusError);
  // The converter returns the status of GetVDAArchive as it is, before it takes the output lock or
  // touches an archive, so the message is the target's own.
  EXPECT_EQ(status.GetMessage(), "Current target is not an VDA archive. (RepackTarget::GetVDAArchive)");
}

TEST_F(ConvertersTest, WorkOrdersGetTheTargetsFlagsAndTheInstallersController) {
  RepackSource source;
  // Inputs 1 and 7 are named with gaps between them, so a copy that stopped at the first empty
  // name would be noticed.
  source.names = {"Maps\\one.map", "one.patch", "", "", "", "", "", "two"};
  source.channels = {0, 1, 0, 0, 0, 0, 0, 6};
  source.md5s[1].fill(0xAB);
  RepackJobContext context;
  // Values chosen to differ from a fresh context, so the checks can tell a context passed on from
  // one made anew.
  context.durationWeight = 0.25f;
  context.declaredSize = 77;
  struct Case {
    bool archive;
    const char* output;
    // RunWorkOrder starts from flags 1 and lets the target adjust them. The file target leaves 1,
    // while the archive target makes it 0x201 for the .map and keeps 1 for the .ogg.
    std::uint32_t flags;
  } cases[] = {{false, "Maps\\one.map", 1}, {true, "Maps\\one.map", 0x201}, {true, "Sounds\\theme.ogg", 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    // The flags need no archive open, so nothing is registered.
    RepackTarget* target = c.archive
                               ? static_cast<RepackTarget*>(VDATarget::Create(
                                     context_, "C:\\Game\\data.vda", 0, ReplaceResolution, DefaultUninstallInfo, ""))
                               : FileTarget::Create(context_, ReplaceResolution, DefaultUninstallInfo);
    // Reset in every round, or calls would go on counting and fields of the case before could pass
    // for new ones.
    Recorded() = BuildRecord();
    // A warning is no error, so RunWorkOrder goes on to its later checks, and the builder's
    // message must still be the one returned.
    Recorded().result = WarningStatus("built with a warning");
    const InstallerStatus status =
        Converter::RunWorkOrder(context_.run, repack_, &RecordingBuilder, source, To(target, c.output, "a/b"), context);
    EXPECT_EQ(status.GetMessage(), "built with a warning");
    const BuildRecord& seen = Recorded();
    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(seen.flags, c.flags);
    EXPECT_EQ(seen.objects, &repack_);
    EXPECT_EQ(seen.destination.target, target);
    EXPECT_EQ(seen.destination.outputName, c.output);
    EXPECT_EQ(seen.destination.attributes, "a/b");
    // Starts at 1 because RunWorkOrder replaces name 0 with the resolved path; the next test
    // covers that one.
    for (int input = 1; input < RepackInputCount; ++input) {
      EXPECT_EQ(seen.source.names[input], source.names[input]);
      EXPECT_EQ(seen.source.channels[input], source.channels[input]);
      EXPECT_EQ(seen.source.md5s[input], source.md5s[input]);
    }
    EXPECT_EQ(seen.context.durationWeight, 0.25f);
    EXPECT_EQ(seen.context.declaredSize, 77u);
    EXPECT_EQ(seen.context.writeOffset, -1);
    EXPECT_EQ(context_.run.waitCount, 0);  // no job waits: the producer goes on at once
    // These targets were never made current in the state, so each round releases its own instead
    // of calling Finish.
    EXPECT_EQ(target->ReleaseTarget().GetLevel(), StatusOk);
  }
}

// The builder opens what the install has at that point: the input below the source and base paths as
// it lies before this pass, or the archive of the input's channel that holds it.
TEST_F(ConvertersTest, WorkOrdersGetInputZeroResolvedOnce) {
  InstallerState& state = state_;
  state.Paths().SetSourcePath("C:\\Media\\");
  state.Paths().SetBasePath("Data\\");
  ConflictManager& manager = context_.manager;
  // An earlier pass writes the input: in pass 2 it still lies under that pass's name.
  ASSERT_EQ(
      manager.AddFileOrWarn(1, "C:\\Media\\Data\\a.map", DefaultUninstallInfo, ReplaceResolution, false).GetLevel(),
      StatusOk);
  const std::string beforePass2 = manager.GetPathInPass(1, "C:\\Media\\Data\\a.map");
  // If both paths were equal, the comparison with the recorded name below would prove nothing.
  ASSERT_NE(beforePass2, "C:\\Media\\Data\\a.map");
  state.Counters().SetPassCounter(2);
  FileTarget* target = UseFileTarget();
  RepackSource source;
  // The source path, the base path and this name together give C:\Media\Data\a.map, the file
  // registered for pass 1.
  source.names[0] = "a.map";
  ASSERT_EQ(
      Converter::RunWorkOrder(context_.run, repack_, &RecordingBuilder, source, To(target, "a.map"), RepackJobContext{})
          .GetLevel(),
      StatusOk);
  EXPECT_EQ(Recorded().source.names[0], beforePass2);
  // Nothing has been pushed yet, so there is no archive to search and the builder is to open a
  // loose file.
  EXPECT_EQ(Recorded().archive, nullptr);

  // With archives to search the base path leads, and the newest archive holding the input is the one.
  const HTARCHIVE older = PushArchive(0, {System_Vardo::Testing::MakeFile("Data\\a.map", "old")});
  const HTARCHIVE newer = PushArchive(0, {System_Vardo::Testing::MakeFile("Data\\a.map", "new")});
  // The newest archive of all lacks the file, so taking the last one pushed without looking inside
  // would fail the test.
  PushArchive(0, {System_Vardo::Testing::MakeFile("Data\\b.map", "other")});
  ASSERT_EQ(
      Converter::RunWorkOrder(context_.run, repack_, &RecordingBuilder, source, To(target, "a.map"), RepackJobContext{})
          .GetLevel(),
      StatusOk);
  // Inside an archive the name carries the base path but not the source path.
  EXPECT_EQ(Recorded().source.names[0], "Data\\a.map");
  EXPECT_EQ(Recorded().archive, newer);
  EXPECT_NE(Recorded().archive, older);
}

TEST_F(ConvertersTest, PreloadReadsAnInputOfTheSearchList) {
  EXPECT_EQ(Converter::Preload(repack_, "a.map", nullptr, 0).GetLevel(), StatusOk);  // nothing to search
  // 3 << 20 bytes is three times PreloadPieceSize, so the read loop goes round three times and
  // ends with nothing left.
  const std::vector<std::uint8_t> bytes = Testing::RandomBytes(3 << 20, 9);
  PushArchive(0, {System_Vardo::Testing::TestFile{"a.map", bytes}});
  EXPECT_EQ(Converter::Preload(repack_, "a.map", nullptr, 0).GetLevel(), StatusOk);
  // An input no archive holds is no failure: the resolved archive is null and Preload returns
  // early.
  EXPECT_EQ(Converter::Preload(repack_, "missing.map", nullptr, 0).GetLevel(), StatusOk);

  Testing::ScopedFileSystemStack stack;
  Testing::FaultFileLayer faults(stack);
  // Set up after the good runs, so the failing reads hit just the Preload call below.
  faults.CutPowerAfter(Testing::FileCallKind::Read, 0, 5);
  const InstallerStatus failed = Converter::Preload(repack_, "a.map", nullptr, 0);
  // Preload reports a failed read through LogStatus, so it comes back as information and does not
  // count as an error.
  EXPECT_EQ(failed.GetLevel(), StatusInformation);
  EXPECT_NE(failed.GetMessage().find("(Converter::Preload)"), std::string::npos) << failed.GetMessage();
  EXPECT_NE(failed.GetMessage().find("channel0-1.vda : a.map"), std::string::npos) << failed.GetMessage();
}

// Above the high water mark the producer waits for the jobs; a failure they report is the result.
TEST_F(ConvertersTest, AProducerAboveTheHighWaterMarkWaitsForItsJobs) {
  InstallerState& state = state_;
  ASSERT_TRUE(state.SetupQueues());
  // Kept so the end of the test can put the limits back.
  const int low = state.GetLowWaterMark();
  const int high = state.GetHighWaterMark();
  // With the high water mark at 0, a single waiting job is enough to be above it.
  ASSERT_TRUE(state.SetQueueLimits(0, 0));
  std::atomic<bool> release{false};
  // Two jobs on the one read thread: one runs, one waits, so the load is 1.
  Recorded().whileBuilding = [&] {
    // Scheduled from inside the build, because RunWorkOrder checks the load after the builder
    // returns.
    for (int job = 0; job < 2; ++job) EXPECT_TRUE(state.Schedule(Jobs::RefPtr<Jobs::Job>(new HoldingJob(release))));
  };
  // The fixture's run counts the call and answers with this status. It does not wait for the jobs,
  // which are held until the end of the test.
  context_.run.waitStatus = ErrorStatus("a job failed");
  FileTarget* target = UseFileTarget();
  const InstallerStatus waited = Converter::RunWorkOrder(context_.run, repack_, &RecordingBuilder, RepackSource{},
                                                         To(target, "a.map"), RepackJobContext{});
  EXPECT_EQ(context_.run.waitCount, 1);
  // The build itself succeeded, so the worse status from the wait replaces its result.
  EXPECT_EQ(waited.GetMessage(), "a job failed");

  // A build that failed returns at once, whatever the load.
  Recorded().result = ErrorStatus("no source");
  EXPECT_EQ(Converter::RunWorkOrder(context_.run, repack_, &RecordingBuilder, RepackSource{}, To(target, "a.map"),
                                    RepackJobContext{})
                .GetMessage(),
            "no source");
  EXPECT_EQ(context_.run.waitCount, 1);

  // Comes before the wait, which would otherwise never end. The wait in turn must finish before
  // release goes out of scope, as the jobs read it by reference.
  release = true;
  EXPECT_EQ(engine_.WaitForJobs(false).GetLevel(), StatusOk);
  EXPECT_TRUE(state.SetQueueLimits(low, high));
}

}  // namespace
}  // namespace Kestrune::Installer
