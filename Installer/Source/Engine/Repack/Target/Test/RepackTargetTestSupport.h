// Test helpers for the repack targets and their operations: a sandboxed install below C:\Game with a
// conflict manager, a run and the objects of a run of its own, the host path of an install path, the
// commit, and a recorder of the status lines the targets post. Header-only; for tests.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "Installer/Source/Foundation/CommandLine/CommandLine.h"
#include "Installer/Source/State/InstallerState/InstallerState.h"
#include "Installer/Source/Engine/Commit/Test/ConflictTestSupport.h"
#include "Installer/Source/Engine/FileList/Operations/Test/OperationTestSupport.h"
#include "Installer/Source/Engine/InstallLog/InstallLog.h"
#include "Installer/Source/Engine/InstallerData/InstallerDataFiles.h"
#include "Installer/Source/Engine/InstallerEngine/InstallerEngine.h"
#include "Installer/Source/Engine/Progress/ProgressDisplay.h"
#include "Installer/Source/Engine/Repack/Target/RepackTarget.h"
#include "Installer/Source/Engine/Repack/Target/RepackObjects.h"
#include "Source/System/Process/ProcessPlatform.h"
#include "Tests/Support/ChildPrograms.h"
#include "Tests/Support/FileContents.h"
#include "Tests/Support/TemporaryFolder.h"

namespace Kestrune::Installer::TargetTesting {

// Every status line posted while the recorder lives: (text, format or "").
class StatusLineRecorder {
 public:
  StatusLineRecorder() {
    lines().clear();
    SetStatusLinePoster(&Record);
  }
  ~StatusLineRecorder() { SetStatusLinePoster(nullptr); }
  const std::vector<std::pair<std::string, std::string>>& Lines() const { return lines(); }

 private:
  static std::vector<std::pair<std::string, std::string>>& lines() {
    static std::vector<std::pair<std::string, std::string>> recorded;
    return recorded;
  }
  static void Record(const std::string& text, const char* format, bool) {
    lines().emplace_back(text, format != nullptr ? format : "");
  }
};

// The command line of the installer while the object lives (the options the archive target reads).
class ScopedCommandLine {
 public:
  explicit ScopedCommandLine(std::vector<const char*> options) {
    options.insert(options.begin(), "installer");
    EXPECT_TRUE(ParseCommandLine(static_cast<int>(options.size()), options.data()).accepted);
  }
  ~ScopedCommandLine() {
    const char* none[] = {"installer"};
    ParseCommandLine(1, none);
  }
};

class TargetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(sandbox_.DriveC("Game"));
    context_.repackObjects = &repack_;
    context_.pass = 1;
    context_.targetPath = "C:\\Game\\";
  }
  void TearDown() override { state_.Reset(); }  // closes the archives a case left open

  // The host path of an install path below C:\ .
  std::string HostPath(const std::string& installPath) const {
    std::string relative = installPath.substr(3);
    for (char& c : relative) {
      if (c == '\\') c = '/';
    }
    return sandbox_.DriveC(relative);
  }
  // Where the current pass writes the install path, on the host.
  std::string HostPathInPass(const std::string& installPath) {
    return HostPath(context_.manager.GetPathInPass(context_.pass, installPath));
  }
  // The placeholders of every registration so far; true when none failed.
  bool CreatePlaceholders() {
    InstallerStatusList list;
    const bool created = context_.manager.CreateAllObjects(list);
    for (const InstallerStatus& status : list) ADD_FAILURE() << status.GetMessage();
    return created;
  }
  bool Commit() {
    InstallerStatusList list;
    ConflictTesting::TestCommitContext commit;
    const bool committed = context_.manager.ResolveConflicts(list, commit);
    for (const InstallerStatus& status : list) {
      if (status.IsError()) ADD_FAILURE() << status.GetMessage();
    }
    return committed;
  }
  static std::string Md5(const std::string& path) { return Testing::RunCommand("md5sum < '" + path + "'"); }

  Testing::SandboxPrefix sandbox_;
  // The test's own objects: the operations and the repack pipeline share its tables and state.
  OperationTesting::OwnOperationObjects own_;
  InstallerState& state_ = own_.state;
  InstallerEngine engine_{own_.state, Kestrune::Process::GetHostProcessPlatform()};
  InstallerData data_{own_.productData, own_.productDefs, own_.symbols, own_.state.Counters()};
  InstallLog log_{own_.productData, own_.installerLocalization, data_};
  OperationTesting::TestOperationContext context_{own_.Objects()};
  const RepackObjects repack_{state_,           engine_,         log_,         own_.productData,
                              context_.manager, own_.conditions, own_.symbols, own_.installerLocalization};
};

}  // namespace Kestrune::Installer::TargetTesting
