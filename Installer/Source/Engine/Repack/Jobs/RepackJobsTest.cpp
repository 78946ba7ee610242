#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <random>
#include <thread>

#include "Installer/Source/Foundation/ProgressRangeStack/ProgressRangeStack.h"
#include "Installer/Source/Engine/Repack/Jobs/LargeFileJobs.h"
#include "Installer/Source/Engine/Repack/Jobs/Test/RepackJobsTestSupport.h"
#include "Installer/Source/Engine/Repack/Target/DiskTargets.h"
#include "Installer/Source/Engine/Repack/Target/Test/RepackTargetTestDouble.h"
#include "Installer/Source/Engine/Repack/Target/VDATarget.h"
#include "Tests/Support/FaultFileLayer.h"

namespace Kestrune::Installer {
namespace {

namespace fs = std::filesystem;
using JobTesting::SourceFile;
using Testing::RandomBytes;
using Testing::RunCommand;

constexpr std::int32_t IoError = 5;  // EIO

std::vector<std::uint8_t> TextBytes(std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  const char line[] = "The quick brown fox jumps over the lazy dog. ";
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(line[i % (sizeof line - 1)]);
  return bytes;
}

// Sizes around the 16 KB sector and beyond, compressible and not, stored compressed and stored as is.
std::vector<SourceFile> MixedFiles() {
  return {{"empty.txt", {}},
          {"one.txt", TextBytes(1)},
          {"sector.txt", TextBytes(16384)},
          {"text.txt", TextBytes(300'001)},
          {"noise.dat", RandomBytes(70'000, 3)},
          {"stored.bin", RandomBytes(50'000, 4)},
          {"large.dat", RandomBytes(3'000'000, 5)}};
}

class RepackJobsTest : public JobTesting::JobsTest {
 protected:
  FileTarget* MakeFileTarget() {
    FileTarget* target = FileTarget::Create(context_, ReplaceResolution, DefaultUninstallInfo);
    state_.Archives().SetRepackTarget(target);
    return target;
  }
  // Registers every output and makes the placeholders the pass writes into.
  void Register(RepackTarget& target, const std::vector<SourceFile>& files) {
    for (const SourceFile& file : files) ASSERT_EQ(target.ConflictCheckFile(file.name).GetLevel(), StatusOk);
    ASSERT_TRUE(CreatePlaceholders());
  }
  std::string OutputInPass(const std::string& name) { return HostPathInPass("C:\\Game\\" + name); }
  bool SameAsSource(const std::string& path, const std::string& name) {
    int exitCode = -1;
    RunCommand("cmp '" + sandbox_.Join("source/" + name) + "' '" + path + "'", &exitCode);
    return exitCode == 0;
  }
  void Release(RepackTarget* target) {
    state_.Archives().SetRepackTarget(nullptr);
    EXPECT_EQ(target->ReleaseTarget().GetLevel(), StatusOk);
  }
};

TEST_F(RepackJobsTest, ChainsIntoPlainFilesEqualTheirSources) {
  const std::vector<SourceFile> files = MixedFiles();
  MakeSourceArchive(files);
  FileTarget* target = MakeFileTarget();
  Register(*target, files);
  for (const SourceFile& file : files) ASSERT_TRUE(AssignChain(file.name)) << file.name;
  const InstallerStatus status = engine_.WaitForJobs(false);
  EXPECT_EQ(status.GetLevel(), StatusOk) << status.GetMessage();
  for (const SourceFile& file : files) EXPECT_TRUE(SameAsSource(OutputInPass(file.name), file.name)) << file.name;
  EXPECT_TRUE(log_.IsEmpty());
  EXPECT_EQ(QueuedByteBudget::GetBytesInFlight(), 0u);
  Release(target);
}

TEST_F(RepackJobsTest, ChainsIntoAnArchiveExtractToTheirSources) {
  const std::vector<SourceFile> files = MixedFiles();
  MakeSourceArchive(files);
  const std::string archive = "C:\\Game\\data.vda";
  VDATarget* target = VDATarget::Create(context_, archive, 0, ReplaceResolution, DefaultUninstallInfo, "");
  ASSERT_EQ(target->ConflictCheckTarget().GetLevel(), StatusOk);
  ASSERT_TRUE(CreatePlaceholders());
  state_.Archives().SetRepackTarget(target);
  for (const SourceFile& file : files) ASSERT_TRUE(AssignChain(file.name)) << file.name;
  const InstallerStatus status = engine_.WaitForJobs(false);
  EXPECT_EQ(status.GetLevel(), StatusOk) << status.GetMessage();
  Release(target);

  const std::string path = HostPathInPass(archive);
  int exitCode = -1;
  const std::string verified = RunCommand("'" + tool_ + "' verify '" + path + "'", &exitCode);
  EXPECT_EQ(exitCode, 0) << verified;
  const std::string folder = sandbox_.Join("extracted");
  RunCommand("'" + tool_ + "' extract '" + path + "' '" + folder + "'", &exitCode);
  ASSERT_EQ(exitCode, 0);
  for (const SourceFile& file : files) EXPECT_TRUE(SameAsSource(folder + "/" + file.name, file.name)) << file.name;
}

// The stored bytes a compress job or a block-entry job hands on, put into an archive as they are with
// the entry of the file attached to them, read back as the source.
TEST_F(RepackJobsTest, StoredBytesAndTheirAttachedEntryMakeTheFileAgain) {
  const std::vector<SourceFile> files = {{"text.txt", TextBytes(100'000)}, {"noise.dat", RandomBytes(40'000, 2)}};
  MakeSourceArchive(files);
  VDATarget* target = VDATarget::Create(context_, "C:\\Game\\data.vda", 0, ReplaceResolution, DefaultUninstallInfo, "");
  ASSERT_EQ(target->ConflictCheckTarget().GetLevel(), StatusOk);
  ASSERT_TRUE(CreatePlaceholders());
  HTARCHIVE archive = nullptr;
  ASSERT_EQ(target->GetVDAArchive(&archive).GetLevel(), StatusOk);
  auto store = [&](const std::string& name, Jobs::Job& job) {
    ASSERT_TRUE(job.Execute()) << name;
    auto* stored = dynamic_cast<ManagedBuffer*>(job.GetOutput().Get());
    ASSERT_NE(stored, nullptr);
    ASSERT_TRUE(stored->HasAttached());
    HTFILE* entry = nullptr;
    ASSERT_TRUE(TFileCreateFile(archive, name.c_str(), stored->Size(), 0, &entry));
    ASSERT_TRUE(TFileWriteFile(entry, stored->Data(), stored->Size()));
    ASSERT_TRUE(TFileCopyFileEntry(const_cast<HTFILE*>(&stored->GetAttached()), entry));
    ASSERT_TRUE(TFileCloseFile(entry));
  };
  for (const SourceFile& file : files) {
    Jobs::RefPtr<ManagedBuffer> plain(new ManagedBuffer());
    ASSERT_TRUE(plain->Allocate(static_cast<std::uint32_t>(file.bytes.size())));
    std::copy(file.bytes.begin(), file.bytes.end(), plain->Data());
    Jobs::RefPtr<HTFileJobData> compressor(new HTFileJobData());
    ASSERT_EQ(target->OpenCompressor(1, target->AdjustFileFlags(file.name, 0), compressor->HandleSlot()).GetLevel(),
              StatusOk);
    CompressJob compress(repack_, 0);
    compress.SetInput(0, compressor);
    compress.SetInput(1, plain);
    store("compressed/" + file.name, compress);

    Jobs::RefPtr<HTFileJobData> source = OpenSource(file.name);
    ReadJob read(repack_, 0);
    read.SetInput(0, source);
    ASSERT_TRUE(read.Execute());
    BlockEntryJob entry(repack_, 0);
    entry.SetInput(0, Jobs::RefPtr<Jobs::JobData>(OpenSource(file.name, 0)));
    entry.SetInput(1, read.GetOutput());
    entry.SetInput(StoredSourceInput, source);
    store("copied/" + file.name, entry);
  }
  Release(target);
  const std::string folder = sandbox_.Join("extracted");
  int exitCode = -1;
  RunCommand("'" + tool_ + "' extract '" + HostPathInPass("C:\\Game\\data.vda") + "' '" + folder + "'", &exitCode);
  ASSERT_EQ(exitCode, 0);
  for (const SourceFile& file : files) {
    EXPECT_TRUE(SameAsSource(folder + "/compressed/" + file.name, file.name)) << file.name;
    EXPECT_TRUE(SameAsSource(folder + "/copied/" + file.name, file.name)) << file.name;
  }
}

// Stored bytes changed after the archive was made (one bit of each file) go no further, neither decoded
// nor as a stored copy, also for a file stored as it is, where nothing but its checksums can tell.
TEST_F(RepackJobsTest, BytesThatDoNotMatchTheFileChecksumsGoNoFurther) {
  const std::vector<SourceFile> files = {{"text.txt", TextBytes(100'000)}, {"stored.bin", RandomBytes(50'000, 4)}};
  MakeSourceArchive(files);
  for (const SourceFile& file : files) {
    for (const bool copy : {false, true}) {
      SCOPED_TRACE(file.name + (copy ? " (stored copy)" : " (decoded)"));
      Jobs::RefPtr<HTFileJobData> source = OpenSource(file.name);
      ReadJob read(repack_, 0);
      read.SetInput(0, source);
      ASSERT_TRUE(read.Execute());
      auto* stored = dynamic_cast<ManagedBuffer*>(read.GetOutput().Get());
      ASSERT_NE(stored, nullptr);
      stored->Data()[stored->Size() / 2] ^= 0x01;
      std::unique_ptr<Jobs::Job> next(copy ? static_cast<Jobs::Job*>(new BlockEntryJob(repack_, 0))
                                           : new DecompressJob(repack_, 0));
      next->SetInput(0, Jobs::RefPtr<Jobs::JobData>(OpenSource(file.name, 0)));
      next->SetInput(1, read.GetOutput());
      next->SetInput(StoredSourceInput, source);
      EXPECT_FALSE(next->Execute());
      EXPECT_FALSE(next->GetOutput());
      const InstallerStatus status = engine_.WaitForJobs(false);
      EXPECT_EQ(status.GetLevel(), StatusError);
      EXPECT_EQ(status.GetCode(), JobMediaErrorCode);
      state_.SetupQueues();
    }
  }
}

// Only the MD5 can tell here (the archive keeps no CRC-32, the files are stored as they are): files
// checked at once on several threads, their MD5s sharing the lanes, and exactly those with a changed
// byte go no further; the others come out whole.
TEST_F(RepackJobsTest, AWrongMD5FailsItsFileAmongFilesCheckedAtOnce) {
  std::vector<SourceFile> files;
  for (int i = 0; i < 12; ++i)
    files.push_back({"file" + std::to_string(i) + ".bin", RandomBytes(20'000 + 7'777 * i, 10 + i)});
  MakeSourceArchive(files, "--attributes md5");
  auto tampered = [](std::size_t i) { return i % 3 == 1; };
  std::vector<std::unique_ptr<DecompressJob>> jobs;
  for (std::size_t i = 0; i < files.size(); ++i) {
    Jobs::RefPtr<HTFileJobData> source = OpenSource(files[i].name);
    ReadJob read(repack_, 0);
    read.SetInput(0, source);
    ASSERT_TRUE(read.Execute());
    auto* stored = dynamic_cast<ManagedBuffer*>(read.GetOutput().Get());
    ASSERT_NE(stored, nullptr);
    if (tampered(i)) stored->Data()[stored->Size() - 1 - i] ^= 0x40;
    jobs.push_back(std::make_unique<DecompressJob>(repack_, 0));
    jobs.back()->SetInput(0, Jobs::RefPtr<Jobs::JobData>(OpenSource(files[i].name, 0)));
    jobs.back()->SetInput(1, read.GetOutput());
    jobs.back()->SetInput(StoredSourceInput, source);
  }
  std::vector<char> executed(files.size(), 0);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < files.size(); ++i) threads.emplace_back([&, i] { executed[i] = jobs[i]->Execute(); });
  for (std::thread& thread : threads) thread.join();
  for (std::size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(files[i].name);
    EXPECT_EQ(executed[i] != 0, !tampered(i));
    auto* output = dynamic_cast<ManagedBuffer*>(jobs[i]->GetOutput().Get());
    if (tampered(i)) {
      EXPECT_EQ(output, nullptr);
    } else if (output != nullptr) {
      EXPECT_TRUE(
          std::equal(output->Data(), output->Data() + output->Size(), files[i].bytes.begin(), files[i].bytes.end()));
    }
  }
  const InstallerStatus status = engine_.WaitForJobs(false);
  EXPECT_EQ(status.GetLevel(), StatusError);
  EXPECT_EQ(status.GetCode(), JobMediaErrorCode);
  state_.SetupQueues();
}

TEST_F(RepackJobsTest, StoredCopiesAreAllowedBetweenArchivesOfOneSectorSize) {
  MakeSourceArchive({{"text.txt", TextBytes(100'000)}});
  VDATarget* target = VDATarget::Create(context_, "C:\\Game\\data.vda", 0, ReplaceResolution, DefaultUninstallInfo, "");
  ASSERT_EQ(target->ConflictCheckTarget().GetLevel(), StatusOk);
  ASSERT_TRUE(CreatePlaceholders());
  HTARCHIVE archive = nullptr;
  ASSERT_EQ(target->GetVDAArchive(&archive).GetLevel(), StatusOk);
  Jobs::RefPtr<HTFileJobData> source = OpenSource("text.txt");
  EXPECT_TRUE(CanCopyStoredBytes(source->GetHandle(), archive, target->AdjustFileFlags("text.txt", 0)));
  EXPECT_FALSE(CanCopyStoredBytes(nullptr, archive, 0));
  source.Reset();
  Release(target);
}

// Faults in the reads of the source archive: what a retry hides leaves no trace; a read that keeps
// failing ends in one error and no output.
TEST_F(RepackJobsTest, ReadFailuresAreRetriedFromTheStartAndOnlyLastingOnesFail) {
  struct Case {
    const char* what;
    int failingReads;
    StatusLevel level;
    int retryLines;
  } cases[] = {{"once", 1, StatusOk, 0}, {"always", 1000, StatusError, 1}};
  std::vector<SourceFile> files;
  for (const Case& c : cases) files.push_back({std::string(c.what) + ".txt", TextBytes(200'000)});
  MakeSourceArchive(files);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = std::string(c.what) + ".txt";
    state_.Reset();
    log_.Clear();
    FileTarget* target = MakeFileTarget();
    Register(*target, {{name, {}}});
    std::unique_ptr<Jobs::WorkOrder> chain = BuildChain(name);
    {
      Testing::ScopedFileSystemStack stack;
      Testing::FaultFileLayer faults(stack);
      for (int n = 1; n <= c.failingReads; ++n) faults.FailNthCall(Testing::FileCallKind::Read, n, IoError);
      ASSERT_TRUE(chain->Assign(state_));
      chain.reset();
      const InstallerStatus status = engine_.WaitForJobs(false);
      EXPECT_EQ(status.GetLevel(), c.level) << status.GetMessage();
      if (c.level == StatusError) {
        EXPECT_EQ(status.GetCode(), JobMediaErrorCode);
        EXPECT_NE(status.GetMessage().find("ReadJob::Execute"), std::string::npos) << status.GetMessage();
      }
    }
    state_.SetupQueues();
    if (c.level == StatusOk) {
      EXPECT_TRUE(SameAsSource(OutputInPass(name), name));
    } else {
      EXPECT_EQ(fs::file_size(OutputInPass(name)), 0u);  // the placeholder only
    }
    EXPECT_FALSE(fs::exists(sandbox_.DriveC("Game/" + name)));
    const std::string log = c.retryLines == 0 ? std::string() : InstallLogText();
    if (c.retryLines == 0) {
      EXPECT_TRUE(log_.IsEmpty());
    }
    EXPECT_EQ(JobTesting::CountOccurrences(log, "Error encountered. Retrying: "),
              static_cast<std::size_t>(c.retryLines));
    Release(target);
  }
}

TEST_F(RepackJobsTest, ShortReadsAreFailuresNotData) {
  MakeSourceArchive({{"stored.bin", RandomBytes(40'000, 9)}});
  FileTarget* target = MakeFileTarget();
  Register(*target, {{"stored.bin", {}}});
  // The entry claims more stored bytes than the archive file still holds.
  Jobs::RefPtr<HTFileJobData> source = OpenSource("stored.bin");
  fs::resize_file(archivePath_, 20'000);
  Jobs::RefPtr<ReadJob> read(new ReadJob(repack_, 0));
  read->SetInput(0, source);
  EXPECT_FALSE(read->Execute());
  EXPECT_FALSE(read->GetOutput());
  InstallerStatus queued;
  ASSERT_TRUE(state_.GetStatusQueue().TryPop(queued));
  EXPECT_EQ(queued.GetLevel(), StatusError);
  EXPECT_EQ(queued.GetCode(), JobMediaErrorCode);
  source.Reset();
  Release(target);
}

TEST_F(RepackJobsTest, FailedWritesLeaveNoPartOfTheOutput) {
  const std::vector<SourceFile> files = {{"noise.dat", RandomBytes(500'000, 11)}};
  MakeSourceArchive(files);
  FileTarget* target = MakeFileTarget();
  Register(*target, files);
  std::unique_ptr<Jobs::WorkOrder> chain = BuildChain("noise.dat");
  {
    Testing::ScopedFileSystemStack stack;
    Testing::FaultFileLayer faults(stack);
    faults.FailNthCall(Testing::FileCallKind::Write, 1, 28);  // the disk is full
    ASSERT_TRUE(chain->Assign(state_));
    chain.reset();
    const InstallerStatus status = engine_.WaitForJobs(false);
    EXPECT_EQ(status.GetLevel(), StatusError) << status.GetMessage();
  }
  state_.SetupQueues();
  EXPECT_EQ(fs::file_size(OutputInPass("noise.dat")), 0u);
  EXPECT_FALSE(fs::exists(sandbox_.DriveC("Game/noise.dat")));
  Release(target);
}

TEST_F(RepackJobsTest, AWholeOutputIsWrittenOrTakenAwayAtLevelThree) {
  const std::vector<std::uint8_t> bytes = RandomBytes(200'000, 12);
  struct Case {
    const char* name;
    bool failWrite;
    StatusLevel level;
  } cases[] = {{"written.bin", false, StatusOk}, {"failed.bin", true, StatusError}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    state_.Reset();
    FileTarget* target = MakeFileTarget();
    Register(*target, {{c.name, {}}});
    InstallerStatus status;
    {
      Testing::ScopedFileSystemStack stack;
      Testing::FaultFileLayer faults(stack);
      if (c.failWrite) faults.FailNthCall(Testing::FileCallKind::Write, 1, 28);
      status = WriteWholeOutput(*target, bytes.data(), static_cast<std::uint32_t>(bytes.size()), c.name, c.name, "");
    }
    EXPECT_EQ(status.GetLevel(), c.level) << status.GetMessage();
    EXPECT_EQ(Testing::ReadFileBytes(OutputInPass(c.name)), c.failWrite ? std::vector<std::uint8_t>() : bytes);
    Release(target);
  }
}

TEST_F(RepackJobsTest, BytesOfTheWrongSizeAreAnErrorAndNothingIsWritten) {
  const std::vector<SourceFile> files = {{"text.txt", TextBytes(1000)}};
  MakeSourceArchive(files);
  FileTarget* target = MakeFileTarget();
  Register(*target, files);
  ASSERT_TRUE(AssignChain("text.txt", 999));
  const InstallerStatus status = engine_.WaitForJobs(false);
  EXPECT_EQ(status.GetLevel(), StatusError);
  EXPECT_NE(status.GetMessage().find("Expected size to be 999 bytes but actual was 1000 bytes"), std::string::npos)
      << status.GetMessage();
  state_.SetupQueues();
  EXPECT_EQ(fs::file_size(OutputInPass("text.txt")), 0u);
  Release(target);
}

// A streamed target: outputs are opened and counted, nothing is written anywhere.
class StreamingTarget : public TargetTesting::ReleaseCountingTarget {
 public:
  using ReleaseCountingTarget::ReleaseCountingTarget;
  bool IsStreaming() const override { return true; }
  RepackTargetOpenResult Open(std::string_view, std::string_view, std::uint64_t, std::string_view,
                              std::uint32_t) override {
    ++opens;
    return {};
  }
  int opens = 0;
};

std::uint64_t SteppingClock() {
  static std::uint64_t seconds = 0;
  return seconds += 61;
}

TEST_F(RepackJobsTest, AStreamedTargetsTimedOutReadLogsOneLineAndQueuesNothing) {
  MakeSourceArchive({{"text.txt", TextBytes(50'000)}});
  StreamingTarget target(context_);
  state_.Archives().SetRepackTarget(&target);
  std::unique_ptr<Jobs::WorkOrder> chain = BuildChain("text.txt", -1, &SteppingClock);
  {
    Testing::ScopedFileSystemStack stack;
    Testing::FaultFileLayer faults(stack);
    for (int n = 1; n <= 100; ++n) faults.FailNthCall(Testing::FileCallKind::Read, n, IoError);
    ASSERT_TRUE(chain->Assign(state_));
    chain.reset();
    EXPECT_EQ(engine_.WaitForJobs(false).GetLevel(), StatusOk);
  }
  EXPECT_EQ(target.opens, 0);  // the write job never ran
  const std::string log = InstallLogText();
  EXPECT_NE(log.find("WARNING: error "), std::string::npos) << log;
  EXPECT_NE(log.find(" reading text.txt from disk"), std::string::npos) << log;
  state_.Archives().SetRepackTarget(nullptr);
}

TEST_F(RepackJobsTest, WriteJobsReportProgressOnlyThroughTheInstallThread) {
  MakeSourceArchive({{"a.txt", TextBytes(100)}, {"b.txt", TextBytes(200)}});
  FileTarget* target = MakeFileTarget();
  Register(*target, {{"a.txt", {}}, {"b.txt", {}}});
  ProgressRangeStack stack;
  stack.Reset();
  JobProgress::ApplyTo(stack);  // nothing pending from earlier tests
  stack.Reset();
  ASSERT_TRUE(AssignChain("a.txt"));
  ASSERT_TRUE(AssignChain("b.txt"));
  EXPECT_EQ(engine_.WaitForJobs(false).GetLevel(), StatusOk);
  EXPECT_NEAR(JobProgress::GetPending(), 0.002, 1e-6);
  EXPECT_EQ(stack.GetPosition(), 0.0f);
  JobProgress::ApplyTo(stack);
  EXPECT_NEAR(stack.GetPosition(), 0.002f, 1e-6);
  EXPECT_EQ(JobProgress::GetPending(), 0.0);
  Release(target);
}

// A file of several write pieces: the pieces make the whole file, and while the execute phase lets
// the waits apply job progress, the wait itself moves the stack; inside an operation's own slice it
// leaves the progress pending.
TEST_F(RepackJobsTest, AFileOfSeveralPiecesIsWholeAndItsProgressMovesWhileWaiting) {
  const std::size_t size = 3 * WriteJob::WritePieceSize + WriteJob::WritePieceSize / 2;
  MakeSourceArchive({{"big.bin", RandomBytes(size, 7)}, {"small.txt", TextBytes(100)}});
  FileTarget* target = MakeFileTarget();
  Register(*target, {{"big.bin", {}}, {"small.txt", {}}});
  ProgressRangeStack stack;
  stack.Reset();
  JobProgress::ApplyTo(stack);  // nothing pending from earlier tests
  stack.Reset();
  JobProgress::BeginApplyingWhileWaiting(stack);
  ASSERT_TRUE(AssignChain("big.bin"));
  EXPECT_EQ(engine_.WaitForJobs(false).GetLevel(), StatusOk);
  EXPECT_TRUE(SameAsSource(OutputInPass("big.bin"), "big.bin"));
  EXPECT_NEAR(stack.GetPosition(), 0.001f, 1e-6);
  EXPECT_NEAR(JobProgress::GetPending(), 0.0, 1e-9);

  stack.Push(stack.GetPosition(), 0.0f);
  ASSERT_TRUE(AssignChain("small.txt"));
  EXPECT_EQ(engine_.WaitForJobs(false).GetLevel(), StatusOk);
  EXPECT_NEAR(JobProgress::GetPending(), 0.001, 1e-6);
  stack.Pop();
  JobProgress::EndApplyingWhileWaiting();
  JobProgress::ApplyWhileWaiting();
  EXPECT_NEAR(JobProgress::GetPending(), 0.001, 1e-6);  // no phase lets waits apply it now
  JobProgress::ApplyTo(stack);
  Release(target);
}

// A cancel that comes in the middle of a file is seen by the job between two blocks: the job stops before
// it reads or writes the next one, hands nothing on, reports nothing (the waiter reports the cancel) and
// leaves no output. The cancel arrives with a call of the job's own (its nth read or write of the file);
// the jobs that work in memory only meet it before their first block.
TEST_F(RepackJobsTest, ACancelStopsEveryJobKindBeforeItsNextBlock) {
  const std::uint32_t size = 5 * JobBlockSize + 1000;
  MakeSourceArchive({{"big.bin", RandomBytes(size, 21)}, {"big.txt", TextBytes(size)}});
  FileTarget* target = nullptr;
  auto storedBytes = [&](const std::string& name) {
    Jobs::RefPtr<ReadJob> read(new ReadJob(repack_, 0));
    read->SetInput(0, OpenSource(name));
    EXPECT_TRUE(read->Execute());
    return Jobs::RefPtr<Jobs::JobData>(read->GetOutput());
  };
  auto plainBytes = [&]() {
    Jobs::RefPtr<ManagedBuffer> bytes(new ManagedBuffer());
    EXPECT_TRUE(bytes->Allocate(size));
    std::fill(bytes->Data(), bytes->Data() + size, std::uint8_t{7});
    return bytes;
  };
  // Each case writes an output of its own, named after it.
  auto paramsOf = [](const char* output) {
    WriteJobParams params;
    params.outputName = output;
    params.sourceName = "big.bin";
    return params;
  };
  struct Case {
    const char* what;
    Testing::FileCallKind kind;  // the calls the job makes for its blocks
    int cancelAt;                // the call that comes with the cancel; 0: asked for before the job runs
    std::function<Jobs::RefPtr<Jobs::Job>(const char* output)> make;
  } cases[] = {
      {"read", Testing::FileCallKind::Read, 2,
       [&](const char*) {
         Jobs::RefPtr<ReadJob> job(new ReadJob(repack_, 0));
         job->SetInput(0, OpenSource("big.bin"));
         return Jobs::RefPtr<Jobs::Job>(job);
       }},
      {"write", Testing::FileCallKind::Write, 2,
       [&](const char* output) {
         Jobs::RefPtr<WriteJob> job(new WriteJob(repack_, paramsOf(output), 0));
         job->SetInput(0, Jobs::RefPtr<Jobs::JobData>(new RepackTargetData(target)));
         job->SetInput(1, Jobs::RefPtr<Jobs::JobData>(plainBytes()));
         return Jobs::RefPtr<Jobs::Job>(job);
       }},
      {"large file piece", Testing::FileCallKind::Read, 2,  // its write stream takes the piece in one block
       [&](const char* output) {
         Jobs::RefPtr<LargeFileOutput> shared(new LargeFileOutput(
             repack_, target, paramsOf(output), size, LargeFileChecksums(), Jobs::RefPtr<HTFileJobData>(), 1));
         LargeFilePiece piece;
         piece.sourceName = "big.bin";
         piece.archive = source_;
         piece.size = size;
         return Jobs::RefPtr<Jobs::Job>(new LargeFilePieceJob(repack_, shared, piece, 0));
       }},
      {"decompress", Testing::FileCallKind::Any, 0,
       [&](const char*) {
         Jobs::RefPtr<DecompressJob> job(new DecompressJob(repack_, 0));
         job->SetInput(0, Jobs::RefPtr<Jobs::JobData>(OpenSource("big.txt", 0)));
         job->SetInput(1, storedBytes("big.txt"));
         job->SetInput(StoredSourceInput, Jobs::RefPtr<Jobs::JobData>(OpenSource("big.txt")));
         return Jobs::RefPtr<Jobs::Job>(job);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    engine_.ResetRunState({own_.conditions, context_.progress, context_.manager, log_});
    target = MakeFileTarget();
    const std::string output = std::string(c.what) + ".out";
    Register(*target, {{output, {}}});
    Jobs::RefPtr<Jobs::Job> job = c.make(output.c_str());
    {
      Testing::ScopedFileSystemStack stack;
      Testing::FaultFileLayer faults(stack);
      if (c.cancelAt == 0) {
        engine_.RequestCancel();
      } else {
        faults.RunAtNthCall(c.kind, c.cancelAt, [this] { engine_.RequestCancel(); });
      }
      EXPECT_FALSE(job->Execute());
      if (c.cancelAt != 0) {
        EXPECT_EQ(faults.Count(c.kind), c.cancelAt) << "blocks after the cancel";
      }
    }
    EXPECT_FALSE(job->GetOutput());
    InstallerStatus queued;
    EXPECT_FALSE(state_.GetStatusQueue().TryPop(queued)) << queued.GetMessage();
    EXPECT_EQ(fs::file_size(OutputInPass(output)), 0u);  // the placeholder only
    job.Reset();
    Release(target);
  }
}

// Many chains of mixed sizes and kinds with a small byte budget and reads failing once at random
// moments: every output is right, nothing is reported, and the bytes held at once stay bounded.
TEST_F(RepackJobsTest, ManyChainsUnderASmallByteBudgetStayRightAndBounded) {
  std::mt19937 random(20261219);
  std::vector<SourceFile> files;
  for (int i = 0; i < 120; ++i) {
    const std::size_t size = std::uniform_int_distribution<std::size_t>(0, 120'000)(random);
    const int kind = i % 3;
    const std::string name = "f" + std::to_string(i) + (kind == 0 ? ".txt" : kind == 1 ? ".bin" : ".dat");
    files.push_back({name, kind == 0 ? TextBytes(size) : RandomBytes(size, i)});
  }
  MakeSourceArchive(files);
  FileTarget* target = MakeFileTarget();
  Register(*target, files);
  const std::uint64_t limit = 512 * 1024;
  QueuedByteBudget::SetLimit(limit);
  QueuedByteBudget::ResetPeak();
  {
    Testing::ScopedFileSystemStack stack;
    Testing::FaultFileLayer faults(stack);
    for (int n = 0; n < 10; ++n) {
      faults.FailNthCall(Testing::FileCallKind::Read, std::uniform_int_distribution<int>(1, 300)(random), IoError);
    }
    for (const SourceFile& file : files) ASSERT_TRUE(AssignChain(file.name)) << file.name;
    const InstallerStatus status = engine_.WaitForJobs(false);
    EXPECT_LE(status.GetLevel(), StatusInformation) << status.GetMessage();
  }
  QueuedByteBudget::SetLimit(QueuedByteBudget::DefaultLimit);
  // The read waits for room; what the work threads make from the bytes read comes on top.
  const std::uint64_t threads = std::thread::hardware_concurrency() + 2;
  EXPECT_LE(QueuedByteBudget::GetPeakBytesInFlight(), limit + threads * 2 * 120'000);
  for (const SourceFile& file : files) EXPECT_TRUE(SameAsSource(OutputInPass(file.name), file.name)) << file.name;
  EXPECT_EQ(QueuedByteBudget::GetBytesInFlight(), 0u);
  Release(target);
}

// The pool of job buffer blocks, from an empty pool and back to the default limit.
class JobBufferPoolTest : public ::testing::Test {
 protected:
  void SetUp() override { JobBufferPool::Drain(); }
  void TearDown() override {
    QueuedByteBudget::SetLimit(QueuedByteBudget::DefaultLimit);
    JobBufferPool::Drain();
  }
  static Jobs::RefPtr<ManagedBuffer> Buffer(std::uint32_t size) {
    Jobs::RefPtr<ManagedBuffer> buffer(new ManagedBuffer());
    EXPECT_TRUE(buffer->Allocate(size));
    return buffer;
  }
};

constexpr std::uint32_t MiB = 1u << 20;

// A freed block serves the next buffer it fits, up to a quarter larger than that buffer needs; a smaller
// one, or one far smaller than the block, gets a block of its own.
TEST_F(JobBufferPoolTest, AFreedBlockServesTheNextBufferItFits) {
  struct Case {
    const char* name;
    std::uint32_t first;
    std::uint32_t second;
    bool reused;
  };
  const Case cases[] = {
      {"TheSameSize", MiB, MiB, true},
      {"ALittleSmaller", MiB, MiB - 4096, true},
      {"AQuarterSmaller", MiB, 800 * 1024, true},
      {"HalfTheSize", MiB, MiB / 2, false},
      {"Larger", MiB, MiB + MiB / 4, false},
      {"BelowThePooledSize", JobBufferPool::PooledFromBytes - 1, JobBufferPool::PooledFromBytes - 1, false}};
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    JobBufferPool::Drain();
    Jobs::RefPtr<ManagedBuffer> first = Buffer(test.first);
    const std::uint8_t* block = first->Data();
    first->Data()[test.first - 1] = 0x5A;
    first.Reset();
    const std::uint64_t reusedBefore = JobBufferPool::GetReusedBlocks();
    Jobs::RefPtr<ManagedBuffer> second = Buffer(test.second);
    EXPECT_EQ(JobBufferPool::GetReusedBlocks() - reusedBefore, test.reused ? 1u : 0u);
    if (test.reused) {
      EXPECT_EQ(second->Data(), block);
    }
    EXPECT_EQ(second->Size(), test.second);
    // The buffer's bytes are its own to the last one.
    second->Data()[test.second - 1] = 0xA5;
    EXPECT_EQ(second->Data()[test.second - 1], 0xA5);
  }
}

// The pool keeps blocks only within the byte budget's limit and a quarter more, counting the blocks out;
// a buffer it cannot serve first gives back kept blocks; a limit of 0 keeps nothing.
TEST_F(JobBufferPoolTest, KeptBlocksStayWithinTheLimit) {
  QueuedByteBudget::SetLimit(4 * MiB);
  const std::uint64_t bound = 5 * MiB;
  std::vector<Jobs::RefPtr<ManagedBuffer>> buffers;
  for (int i = 0; i < 6; ++i) buffers.push_back(Buffer(MiB));
  buffers.clear();
  EXPECT_EQ(JobBufferPool::GetPooledBytes(), bound);
  // 3 MiB out and kept blocks at most up to the bound: two of the 1 MiB blocks go.
  Jobs::RefPtr<ManagedBuffer> large = Buffer(3 * MiB);
  EXPECT_LE(JobBufferPool::GetPooledBytes() + 3 * MiB, bound);
  EXPECT_EQ(JobBufferPool::GetPooledBytes(), 2 * MiB);
  // Kept blocks serve the next buffers, and these count as out again.
  const std::uint64_t reusedBefore = JobBufferPool::GetReusedBlocks();
  Jobs::RefPtr<ManagedBuffer> a = Buffer(MiB), b = Buffer(MiB);
  EXPECT_EQ(JobBufferPool::GetReusedBlocks() - reusedBefore, 2u);
  EXPECT_EQ(JobBufferPool::GetPooledBytes(), 0u);
  large.Reset();
  a.Reset();
  b.Reset();
  EXPECT_EQ(JobBufferPool::GetPooledBytes(), bound);
  // A lower limit gives back what no longer fits; none keeps nothing.
  QueuedByteBudget::SetLimit(2 * MiB);
  EXPECT_LE(JobBufferPool::GetPooledBytes(), 2 * MiB + MiB / 2);
  QueuedByteBudget::SetLimit(0);
  EXPECT_EQ(JobBufferPool::GetPooledBytes(), 0u);
  Buffer(MiB).Reset();
  EXPECT_EQ(JobBufferPool::GetPooledBytes(), 0u);
}

// A buffer grown or shrunk through the pool keeps its first bytes.
TEST_F(JobBufferPoolTest, AResizedBufferKeepsItsBytes) {
  Jobs::RefPtr<ManagedBuffer> buffer = Buffer(200 * 1024);
  for (std::uint32_t i = 0; i < buffer->Size(); ++i) buffer->Data()[i] = static_cast<std::uint8_t>(i * 7);
  ASSERT_TRUE(buffer->Resize(2 * MiB));
  ASSERT_TRUE(buffer->Resize(100 * 1024));
  bool same = true;
  for (std::uint32_t i = 0; i < buffer->Size(); ++i)
    same = same && buffer->Data()[i] == static_cast<std::uint8_t>(i * 7);
  EXPECT_TRUE(same);
  EXPECT_EQ(QueuedByteBudget::GetBytesInFlight(), 100u * 1024);
}

}  // namespace
}  // namespace Kestrune::Installer
