// Test helpers for the install jobs: a sandboxed install with the installer's pools set up, a source
// archive made by vdatool from files written here, and chains of the jobs assembled the way the
// work-order builders assemble them. Header-only; for tests.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "Installer/Source/Engine/InstallLog/InstallLog.h"
#include "Installer/Source/Engine/InstallerEngine/InstallerEngine.h"
#include "Installer/Source/Foundation/Files/VDAFile.h"
#include "Installer/Source/Engine/Repack/Jobs/JobData.h"
#include "Installer/Source/Engine/Repack/Jobs/ReadJob.h"
#include "Installer/Source/Engine/Repack/Jobs/TransferJobs.h"
#include "Installer/Source/Engine/Repack/Jobs/WriteJob.h"
#include "Installer/Source/Engine/Repack/Target/Test/RepackTargetTestSupport.h"
#include "Source/System/Jobs/WorkOrder.h"

namespace Kestrune::Installer::JobTesting {

// How often `needle` occurs in `text`.
inline std::size_t CountOccurrences(const std::string& text, const std::string& needle) {
  std::size_t count = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
  return count;
}

struct SourceFile {
  std::string name;
  std::vector<std::uint8_t> bytes;
};

class JobsTest : public TargetTesting::TargetTest {
 protected:
  void SetUp() override {
    TargetTest::SetUp();
    ASSERT_TRUE(state_.SetupQueues());
    tool_ = Testing::BuiltProgram("vdatool");
  }
  void TearDown() override {
    IgnoreStatus(engine_.WaitForJobs(false), "each case checks the jobs' outcome itself");
    if (source_ != nullptr) {
      EXPECT_TRUE(TFileCloseArchive(source_));
    }
    state_.Archives().SetRepackTarget(nullptr);
    TargetTest::TearDown();
  }

  // Writes the files into a folder and packs them with vdatool ("*.bin" stored as they are, the rest
  // zlib); opens the archive as the source.
  // `options` go to vdatool create after the sector size and compression (say "--attributes md5").
  void MakeSourceArchive(const std::vector<SourceFile>& files, const std::string& options = "") {
    const std::string folder = sandbox_.Join("source");
    std::filesystem::create_directories(folder);
    for (const SourceFile& file : files) Testing::WriteFileBytes(folder + "/" + file.name, file.bytes);
    archivePath_ = sandbox_.Join("source.vda");
    int exitCode = -1;
    Testing::RunCommand("'" + tool_ + "' create '" + archivePath_ + "' '" + folder +
                            "' --sector-size 16384 --compress bin=none --default-compression zlib " + options,
                        &exitCode);
    ASSERT_EQ(exitCode, 0);
    ASSERT_TRUE(TFileOpenArchive(archivePath_.c_str(), 100, 0, &source_)) << TFileGetLastError();
  }

  // A handle on the entry for its stored bytes (the handle a builder opens for the read job).
  Jobs::RefPtr<HTFileJobData> OpenSource(const std::string& name, std::uint32_t flags = TFILE_FILE_RAW) {
    Jobs::RefPtr<HTFileJobData> data(new HTFileJobData());
    EXPECT_EQ(VDAFile::OpenFromArchive(name, nullptr, source_, flags, data->HandleSlot()).GetLevel(), StatusOk) << name;
    return data;
  }

  // Read, decompress, write: the chain of a raw repack of `name` into the current target, not yet
  // assigned. Archive targets get no compress job: the entries the target creates compress the bytes
  // written into them themselves.
  std::unique_ptr<Jobs::WorkOrder> BuildChain(const std::string& name, std::int32_t expectedSize = -1,
                                              MediaRetryPolicy::Clock clock = nullptr) {
    RepackTarget* target = state_.Archives().GetRepackTarget();
    auto built = std::make_unique<Jobs::WorkOrder>();
    Jobs::WorkOrder& order = *built;
    Jobs::RefPtr<HTFileJobData> source = OpenSource(name);
    Jobs::RefPtr<ReadJob> read(new ReadJob(repack_, 0, clock));
    read->SetInput(0, source);
    int last = order.AddJob(read);
    auto append = [&](const Jobs::RefPtr<Jobs::Job>& job, int slot) {
      const int index = order.AddJob(job);
      EXPECT_TRUE(order.Connect(last, index, slot));
      last = index;
    };
    Jobs::RefPtr<DecompressJob> decompress(new DecompressJob(repack_, 0));
    decompress->SetInput(0, Jobs::RefPtr<Jobs::JobData>(OpenSource(name, 0)));
    decompress->SetInput(StoredSourceInput, source);
    append(decompress, 1);
    WriteJobParams params;
    params.outputName = name;
    params.sourceName = name;
    params.durationWeight = 0.001f;
    params.expectedSize = expectedSize;
    Jobs::RefPtr<WriteJob> write(new WriteJob(repack_, params, 0));
    write->SetInput(0, Jobs::RefPtr<Jobs::JobData>(new RepackTargetData(target)));
    append(write, 1);
    return built;
  }
  bool AssignChain(const std::string& name, std::int32_t expectedSize = -1) {
    return BuildChain(name, expectedSize)->Assign(state_);
  }

  // The lines the jobs added to the installation log (its entry written out and read back).
  std::string InstallLogText() {
    const std::string path = sandbox_.Join("log.html");
    EXPECT_EQ(log_.WriteEntry(path).GetLevel(), StatusOk);
    return Testing::ReadFileText(path);
  }

  std::string tool_;
  std::string archivePath_;
  HTARCHIVE source_ = nullptr;
};

}  // namespace Kestrune::Installer::JobTesting
