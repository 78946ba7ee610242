#include "Installer/Source/Engine/Repack/WorkOrders/Test/WorkOrdersTestSupport.h"

#include <algorithm>

#include "Source/System/File/File.h"

namespace Kestrune::Installer::WorkOrderTesting {
namespace {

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

}  // namespace
}  // namespace Kestrune::Installer::WorkOrderTesting
