// What the host file layer's tests share: each case runs in its own sandbox (the HostFile fixture), which
// is also its installer prefix (drive C: is <sandbox>/prefix/drive_c), and the helpers that write, read
// and look at files there. Header-only; for the tests beside it.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "Source/System/Debug/ErrorRecord.h"
#include "Source/System/File/File.h"
#include "Tests/Support/ChildPrograms.h"
#include "Tests/Support/FaultFileLayer.h"
#include "Tests/Support/FileContents.h"
#include "Tests/Support/RequiredTools.h"
#include "Tests/Support/TemporaryFolder.h"

namespace Kestrune::HostFileTesting {

namespace fs = std::filesystem;
using namespace Kestrune::File;
using Kestrune::Debug::GetLastErrorCode;
using Kestrune::Debug::SetLastErrorCode;
using Kestrune::Testing::FaultFileLayer;
using Kestrune::Testing::FileCallKind;
using Kestrune::Testing::ReadFileBytes;
using Kestrune::Testing::ReadFileText;
using Kestrune::Testing::RecordedCall;
using Kestrune::Testing::RecordingFileLayer;
using Kestrune::Testing::RunCommand;
using Kestrune::Testing::SandboxPrefix;
using Kestrune::Testing::ScopedFileSystemStack;
using Kestrune::Testing::WriteFileBytes;
using Kestrune::Testing::WriteFileText;

inline constexpr std::uint32_t ReadExisting = OpenRead | OpenShareRead | OpenExisting;  // 0x1005

inline std::string Backslashed(std::string path) {
  for (char& c : path)
    if (c == '/') c = '\\';
  return path;
}

inline std::string NewestErrorMessage() {
  const Kestrune::Debug::ErrorRecord* newest = Kestrune::Debug::GetErrorChain();
  return newest != nullptr ? newest->message : "";
}

// Writes `text` into a new (or emptied) file through the API.
inline bool WriteThroughApi(const std::string& path, const std::string& text) {
  FileHandle file = nullptr;
  if (!OpenPath(path.c_str(), OpenWrite | OpenTruncate, &file)) return false;
  std::uint32_t length = static_cast<std::uint32_t>(text.size());
  bool written = Write(file, text.data(), &length) && length == text.size();
  return Close(file) && written;
}

inline void MakeReadOnly(const std::string& path) {
  fs::permissions(path, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                  fs::perm_options::remove);
}

// Full-disk and cross-volume cases run on a small file system of their own: the test program runs the
// case again inside a private mount namespace (unshare --mount) with a tmpfs of SmallVolumeSize mounted
// on a folder of the sandbox, which the case finds in KESTRUNE_SMALL_VOLUME. No one outside that
// namespace sees the volume, and filling it takes nobody's memory. Without root or unshare the cases are
// skipped, except under CI (which runs as root), where that is a failure.
inline constexpr char SmallVolumeSetting[] = "KESTRUNE_SMALL_VOLUME";
inline constexpr char SmallVolumeSize[] = "2m";

inline const char* SmallVolume() { return std::getenv(SmallVolumeSetting); }

inline void RunOnSmallVolume() {
  int exitCode = -1;
  RunCommand("unshare --mount true 2>&1", &exitCode);
  if (getuid() != 0 || exitCode != 0) {
    if (Kestrune::Testing::IsContinuousIntegration())
      FAIL() << "CI must run the small-volume cases: it runs as root with unshare";
    GTEST_SKIP() << "a small volume of its own needs root and unshare";
  }
  const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
  std::string filter = std::string(test->test_suite_name()) + "." + test->name();
  Kestrune::Testing::TemporaryFolder mountPoint;
  std::string command = std::string("unshare --mount --propagation private sh -c 'mount -t tmpfs -o size=") +
                        SmallVolumeSize + " kestrune-test \"$0\" && " + SmallVolumeSetting +
                        "=\"$0\" exec \"$1\" --gtest_filter=\"$2\"' '" + mountPoint.Path() + "' '" +
                        fs::read_symlink("/proc/self/exe").string() + "' '" + filter + "' 2>&1";
  std::string output = RunCommand(command, &exitCode);
  EXPECT_EQ(exitCode, 0) << output;
  EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
}

inline mode_t ModeOf(const std::string& path) {
  struct stat status;
  EXPECT_EQ(lstat(path.c_str(), &status), 0) << path;
  return status.st_mode & 07777;
}

class HostFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char folder[4096];
    ASSERT_NE(getcwd(folder, sizeof folder), nullptr);
    workingDirectory_ = folder;
  }
  void TearDown() override { ASSERT_EQ(chdir(workingDirectory_.c_str()), 0); }

  std::string Sandbox(const std::string& relative) const { return sandbox_.Join(relative); }
  std::string DriveC(const std::string& relative) const { return sandbox_.DriveC(relative); }

  SandboxPrefix sandbox_;
  std::string workingDirectory_;
};

}  // namespace Kestrune::HostFileTesting
