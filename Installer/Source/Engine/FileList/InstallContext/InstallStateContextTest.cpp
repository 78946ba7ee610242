/*
 * Checks that the context and the installer state behind it show the same values, whichever of the
 * two is used to change them. Tests set one side and read the other, either directly or from a
 * probe placed among real scope operations in a file list. The archive test uses small real
 * archives written into the sandbox.
 */
#include "Installer/Source/Engine/FileList/InstallContext/InstallStateContext.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Installer/Source/Engine/InstallLog/InstallLog.h"
#include "Installer/Source/Foundation/ProgressRangeStack/ProgressRangeStack.h"
#include "Installer/Source/State/InstallerState/InstallerState.h"
#include "Installer/Source/Engine/FileList/Operations/FileOperationList.h"
#include "Installer/Source/Engine/FileList/Operations/Test/OperationTestSupport.h"
#include "Installer/Source/Engine/FileList/Scopes/ScopeOperations.h"
#include "Installer/Source/Engine/Repack/Target/Test/RepackObjectsTestSupport.h"
#include "Source/Packages/vardo/Test/TestArchiveWriter.h"
#include "Tests/Support/FileContents.h"
#include "Tests/Support/TemporaryFolder.h"

namespace Kestrune::Installer {
namespace {

// Looks at the state from inside a phase, as the archive operations do.
class StateProbe : public FileOperation {
 public:
  // The callback runs in both phases, so it is called once for Validate and once for Execute.
  explicit StateProbe(std::function<void()> look) : look_(std::move(look)) {}
  InstallerStatus Validate() override { return Look(); }
  InstallerStatus Execute() override { return Look(); }

 private:
  // The result is ok whatever the callback sees, so the probe never stops the list it sits in.
  InstallerStatus Look() {
    look_();
    return InstallerStatus();
  }
  std::function<void()> look_;
};

class InstallStateContextTest : public ::testing::Test {
 protected:
  // Writes an archive holding a single file to the sandbox's drive C and opens it. A failed open
  // is reported by EXPECT, as ASSERT cannot be used in a function that returns a value, and the
  // caller then gets the handle as the open call left it.
  HTARCHIVE OpenArchive(const std::string& name) {
    const std::string path = sandbox_.DriveC(name);
    Testing::WriteFileBytes(path,
                            System_Vardo::Testing::BuildTestArchive({System_Vardo::Testing::MakeFile("a", "a")}, {}));
    HTARCHIVE archive = nullptr;
    EXPECT_TRUE(TFileOpenArchive(path.c_str(), 0, 0, &archive));
    return archive;
  }

  Testing::SandboxPrefix sandbox_;
  OperationTesting::OwnOperationObjects own_;
  // Refers into own_, so it must stay declared after it. The context below is built from the same
  // own_ and therefore views this very state.
  InstallerState& state_ = own_.state;
  ConflictManager manager_{own_.productData};
  OperationTesting::TestInstallRun run_;
  const RepackObjects repack_ = RepackTesting::ProcessRepackObjects(manager_);
  // The progress stack and the log come from global accessors, unlike the other objects, which
  // belong to the fixture. The context keeps references to what it is given, so it is declared
  // last and destroyed first.
  InstallStateContext context_{own_.Objects(), GetProgressRangeStack(), GetInstallLog(), manager_, run_, repack_};
};

TEST_F(InstallStateContextTest, ScopesChangeTheStateThatOtherOperationsRead) {
  InstallerState& state = state_;
  state.Paths().SetInstallPath("C:\\Games\\Tower\\");
  FileOperationList list;
  std::vector<std::string> seen;
  // Records the pass, the target path from the state and the target path from the context in one
  // text, so a difference between the two views would show in the comparison.
  auto look = [&] {
    seen.push_back(std::to_string(state.Counters().GetPassCounter()) + " " + state.Paths().GetTargetPath() + "|" +
                   context_.GetTargetPath());
  };
  auto target = std::make_unique<OpenTargetPath>(context_);
  // The location "user" stands for the install path, which is why that path is set before the list
  // runs.
  ASSERT_FALSE(target->SetLocation("user").IsError());
  // Order matters: the probe has to sit between opening and closing the target path to see it. The
  // pass has no closing element here, yet the counter must be 0 again after the run.
  list.Append(std::make_unique<OpenPass>(context_));
  list.Append(std::move(target));
  list.Append(std::make_unique<StateProbe>(look));
  list.Append(std::make_unique<CloseTargetPath>(context_));
  InstallerStatusList statuses;
  // Phase 0 validates and phase 1 executes the same list. The second can only see pass 1 again,
  // and not 2, if the first left the counter at 0.
  for (int phase = 0; phase < 2; ++phase) {
    ASSERT_TRUE(phase == 0 ? list.Validate(statuses, context_) : list.Execute(statuses, context_));
    // Every run ends with the state emptied.
    EXPECT_EQ(state.Counters().GetPassCounter(), 0);
    EXPECT_EQ(state.Paths().GetTargetPath(), "");
  }
  // One entry per phase, both alike: pass 1, then the target path as the state and the context
  // give it.
  EXPECT_EQ(seen, (std::vector<std::string>(2, "1 C:\\Games\\Tower\\|C:\\Games\\Tower\\")));
  // Four operations were appended, and the total stays readable after the run although pass and
  // path are emptied.
  EXPECT_EQ(state.Counters().GetOperationsTotal(), 4);
}

// What operations hand the context reaches the state the install reads back from.
TEST_F(InstallStateContextTest, BasePathAndUninstallRecordsGoToTheState) {
  InstallerState& state = state_;
  context_.SetBasePath("Data\\Base\\");
  EXPECT_EQ(state.Paths().GetBasePath(), "Data\\Base\\");
  context_.ClearBasePath();
  EXPECT_EQ(state.Paths().GetBasePath(), "");
  // The third record repeats the first. The state keeps one copy in its first place, so two
  // remain, in the order they were added.
  for (const char* record : {"<a />", "<b />", "<a />"}) context_.AddUninstallRecord(record);
  EXPECT_EQ(state.Records().GetUninstallRecords(), (std::vector<std::string>{"<a />", "<b />"}));
  EXPECT_EQ(context_.GetUninstallRecords(), state.Records().GetUninstallRecords());
}

TEST_F(InstallStateContextTest, ArchiveEndsCloseWhatTheChannelsHold) {
  InstallerState& state = state_;
  // Channel 2 is used on purpose: the archive can be popped, but the search list of channel 0 does
  // not include it.
  ASSERT_TRUE(state.Archives().PushArchive(2, OpenArchive("one.vda")));
  CloseArchive close(context_);
  EXPECT_TRUE(context_.HasChannelArchive());
  EXPECT_TRUE(context_.HasArchivesToSearch() == false);  // channel 0 holds nothing
  EXPECT_FALSE(close.Execute().IsError());
  EXPECT_FALSE(context_.HasChannelArchive());
  // The only archive was closed by the first Execute, so a second end without a matching start
  // must be reported as an error.
  EXPECT_EQ(close.Execute().GetMessage(), "Archive stack is unbalanced. (InstallerState::PopArchive)");

  // A reuse archive belongs to no channel stack but is searched, which is the opposite of the case
  // above.
  state.Archives().PushReuseArchive(OpenArchive("reuse.vda"));
  EXPECT_TRUE(context_.HasArchivesToSearch());
}

TEST_F(InstallStateContextTest, NamedFoldersOfTheState) {
  InstallerState& state = state_;
  state.Paths().SetInstallPath("C:\\Games\\Tower\\");
  state.Paths().SetUninstallDataFolder("C:\\Games\\Tower\\Uninstall\\");
  // Starts with a text, so the Root case proves that the folder is emptied and not just left
  // alone.
  std::string folder = "unchanged";
  EXPECT_TRUE(context_.GetNamedFolder(NamedLocation::Root, &folder));
  EXPECT_EQ(folder, "");
  EXPECT_TRUE(context_.GetNamedFolder(NamedLocation::User, &folder));
  EXPECT_EQ(folder, "C:\\Games\\Tower\\");
  EXPECT_TRUE(context_.GetNamedFolder(NamedLocation::Uninstall, &folder));
  EXPECT_EQ(folder, "C:\\Games\\Tower\\Uninstall\\");
  // The state has no value of its own for this location; the answer comes from the shell folder
  // lookup.
  EXPECT_TRUE(context_.GetNamedFolder(NamedLocation::AppDataCommon, &folder));
  EXPECT_EQ(folder, "C:\\ProgramData\\");
  EXPECT_TRUE(context_.GetNamedFolder(NamedLocation::Desktop, &folder));  // the shell folders are known too
  EXPECT_EQ(folder, "C:\\users\\Public\\Desktop\\");
  EXPECT_FALSE(context_.GetNamedFolder(NamedLocation::None, &folder));
}

TEST_F(InstallStateContextTest, ProgressTextGoesToTheStateAndTheSink) {
  std::vector<std::string> posted;
  context_.SetProgressTextSink([&](const std::string& text) { posted.push_back(text); });
  context_.PostProgressText("Copying maps");
  EXPECT_EQ(state_.Paths().GetProgressText(), "Copying maps");
  EXPECT_EQ(posted, std::vector<std::string>{"Copying maps"});
  // Given with forward slashes, the path is expected back with backslashes.
  context_.SetLaunchOnShutdown("C:/Games/Tower/Tower.exe");
  EXPECT_EQ(state_.Launch().GetLaunchPath(), "C:\\Games\\Tower\\Tower.exe");
}

}  // namespace
}  // namespace Kestrune::Installer
