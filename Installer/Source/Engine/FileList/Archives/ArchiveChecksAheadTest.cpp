// The archive elements whose checks run ahead (ArchiveChecks): what they end with, and that nothing
// finds a file of an archive before its check passed.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Installer/Source/Engine/FileList/Archives/Archives.h"
#include "Installer/Source/Engine/FileList/Archives/Test/ArchiveTestContext.h"
#include "Installer/Source/Engine/Progress/ProgressDisplay.h"
#include "Installer/Source/Foundation/App/StartupValues.h"
#include "Installer/Source/Foundation/DataFolders/Test/DataArchiveTestSupport.h"
#include "Installer/Source/Foundation/Paths/Paths.h"
#include "Installer/Source/Foundation/Symbols/SymbolTable.h"
#include "Installer/Source/Foundation/Text/Characters.h"
#include "Installer/Source/State/InstallerState/InstallerState.h"
#include "Source/System/Process/ProcessPlatform.h"
#include "Tests/Support/FileContents.h"
#include "Tests/Support/TemporaryFolder.h"

namespace Kestrune::Installer {
namespace {

#ifdef KESTRUNE_TEST_WEAK_SIGNING_KEY
namespace fs = std::filesystem;
using Kestrune::Testing::ReadFileBytes;
using Kestrune::Testing::WriteFileBytes;
using Testing::CanSignArchives;
using Testing::MakeSignedArchive;
using Testing::ScopedCommandLine;

using ArchiveTesting::DefineDamagedArchiveTexts;
using ArchiveTesting::StateContext;

void ParseAndValidate(OpenArchive& operation, std::vector<const char*> attributes) {
  ArchiveTesting::Parse(operation, std::move(attributes));
  EXPECT_EQ(operation.Validate().GetLevel(), StatusOk);
}

// A sandbox prefix with the installer's folder.
class ArchiveChecksAheadTest : public ::testing::Test {
 protected:
  ArchiveChecksAheadTest() {
    fs::create_directories(sandbox_.Join("bin"));
    bootstrap_ = EnsureTrailingChar(ToBackslashes(sandbox_.Join("bin")), '\\');
    SetBootstrapPath(bootstrap_);
  }

  // Whether `name` is found in the newest entry of the top channel of `state`.
  static bool TopHolds(InstallerState& state, const char* name) {
    const ArchiveEntry* top = state.Archives().GetTopArchive();
    return top != nullptr && top->archive != nullptr &&
           TFileFindFile(top->archive, name, 0, nullptr) == TFILE_LOOKUP_IN_ARCHIVE;
  }

  Kestrune::Testing::SandboxPrefix sandbox_;
  std::string bootstrap_;
};

// A run whose archive checks run ahead of the elements' Execute, as the installer engine's do; its
// cancel any thread may see.
class CheckingRun : public InstallRun {
 public:
  bool IsCancelRequested() const override { return cancelled.load(); }
  void RequestCancel() override { cancelled.store(true); }
  void AbortJobs() override {}
  InstallerStatus WaitForJobs(bool) override { return InstallerStatus(); }
  ArchiveChecks* GetArchiveChecks() override { return &checks; }

  std::atomic<bool> cancelled{false};
  ArchiveChecks checks{*this, Process::GetHostProcessPlatform()};
};

class CheckingContext : public StateContext {
 public:
  InstallRun& GetRun() override { return checkingRun; }
  CheckingRun checkingRun;
};

// Holds the checks of the archives whose path holds `word`, once they hashed a megabyte, until released,
// and lets a test wait until such a check is held.
class CheckGate {
 public:
  explicit CheckGate(std::string word) : word_(std::move(word)) {}
  bool Pass(const std::string& path, std::uint64_t hashed) {
    if (path.find(word_) == std::string::npos || hashed < (1u << 20)) return true;
    std::unique_lock<std::mutex> lock(mutex_);
    reading_ = true;
    changed_.notify_all();
    changed_.wait_for(lock, std::chrono::seconds(60), [this] { return released_; });
    return true;
  }
  bool WaitUntilReading() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(60), [this] { return reading_; });
  }
  void Release() {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      released_ = true;
    }
    changed_.notify_all();
  }

 private:
  const std::string word_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool reading_ = false;
  bool released_ = false;
};

// How many of the process's open file descriptors name the file.
int OpenDescriptorsOf(const std::string& path) {
  int count = 0;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd", error)) {
    std::error_code unreadable;
    if (fs::read_symlink(entry.path(), unreadable) == fs::path(path)) ++count;
  }
  return count;
}

// What an element's Execute gave: its status and the entry it pushed.
struct Executed {
  StatusLevel level;
  std::string message;
  std::int32_t code;
  bool pushed;  // an archive, not an empty entry
  std::int32_t priority;
  std::int32_t searchPriority;  // the pushed archive's place in the search order
  bool operator==(const Executed&) const = default;
};

// Several archives, one changed after signing, one that is none, one cut short and one opened through a
// view, each checked by its element (a run without checks ahead) and by checks begun ahead in the
// conflict check: the same statuses, messages, entries and priorities either way, with and without the
// weaksignaturecheck option.
TEST_F(ArchiveChecksAheadTest, ChecksBegunAheadEndAsTheElementsOwnChecks) {
  if (!CanSignArchives()) GTEST_SKIP() << "the build was given its public keys; it cannot sign test archives";
  const std::map<std::string, std::string> files = {{"Data/Payload.txt", "the payload of the archive"}};
  for (const char* name : {"one.vda", "two.vda", "three.vda"})
    MakeSignedArchive(sandbox_.Join(std::string("bin/") + name), files, "--default-compression none");
  std::vector<std::uint8_t> bytes = ReadFileBytes(sandbox_.Join("bin/two.vda"));
  const std::string payload = files.at("Data/Payload.txt");
  auto at = std::search(bytes.begin(), bytes.end(), payload.begin(), payload.end());
  ASSERT_NE(at, bytes.end());
  *at ^= 0x20;
  WriteFileBytes(sandbox_.Join("bin/two.vda"), bytes);
  // No archive at all, and one cut short: damaged, as the open finds them.
  Kestrune::Testing::WriteFileText(sandbox_.Join("bin/broken.vda"), "not an archive at all");
  bytes = ReadFileBytes(sandbox_.Join("bin/one.vda"));
  bytes.resize(bytes.size() / 2);
  WriteFileBytes(sandbox_.Join("bin/cut.vda"), bytes);

  for (const bool weakCheckOption : {false, true}) {
    SCOPED_TRACE(weakCheckOption ? "weaksignaturecheck" : "");
    std::unique_ptr<ScopedCommandLine> option;
    if (weakCheckOption)
      option = std::make_unique<ScopedCommandLine>(std::vector<const char*>{"--weaksignaturecheck=1"});
    std::vector<std::vector<Executed>> runs;
    StateContext own;
    CheckingContext ahead;
    for (StateContext* context : {static_cast<StateContext*>(&own), static_cast<StateContext*>(&ahead)}) {
      DefineDamagedArchiveTexts(context->Messages());
      std::vector<std::unique_ptr<OpenArchive>> operations;
      for (const char* name : {"one.vda", "two.vda", "broken.vda", "cut.vda", "three.vda"}) {
        operations.push_back(std::make_unique<OpenArchive>(*context));
        std::vector<const char*> attributes = {"path", name, "origin", "installer", "signature", "", "channel", "2"};
        // The last one pushes a view of its archive, at a priority above the archive's.
        if (std::string(name) == "three.vda") attributes.insert(attributes.end(), {"view", "Data"});
        ParseAndValidate(*operations.back(), attributes);
        EXPECT_EQ(operations.back()->ConflictCheck().GetLevel(), StatusOk);
      }
      std::vector<Executed> executed;
      for (const auto& operation : operations) {
        context->State().Counters().BeginNonfatal();
        const InstallerStatus status = operation->Execute();
        context->State().Counters().EndNonfatal();
        const ArchiveEntry* top = context->State().Archives().GetTopArchive();
        ASSERT_NE(top, nullptr);
        std::int32_t searchPriority = -1;
        if (top->archive != nullptr) {
          EXPECT_TRUE(TFileGetArchivePriority(top->archive, &searchPriority));
        }
        executed.push_back({status.GetLevel(), status.GetMessage(), status.GetCode(), top->archive != nullptr,
                            top->priority, searchPriority});
      }
      runs.push_back(executed);
      EXPECT_FALSE(context->State().CloseAllArchives().IsError());
      EXPECT_EQ(TFileGetNextArchive(nullptr), nullptr);
    }
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0], runs[1]);
    ASSERT_EQ(runs[1].size(), 5u);
    EXPECT_EQ(runs[1][0].level, StatusOk);
    EXPECT_EQ(runs[1][1].level, weakCheckOption ? StatusWarning : StatusError);
    EXPECT_EQ(runs[1][1].message,
              "The file " + ToShownPath(bootstrap_ + "two.vda") + " is damaged. Please download the installer again.");
    EXPECT_EQ(runs[1][1].pushed, weakCheckOption);
    EXPECT_EQ(runs[1][2].message, "The archive " + ToShownPath(bootstrap_ + "broken.vda") +
                                      " is damaged: no archive header was found in it. Please download the installer "
                                      "again. (OpenArchive::Execute)");
    EXPECT_NE(runs[1][3].message.find(" is damaged: it is cut short at offset"), std::string::npos)
        << runs[1][3].message;
    EXPECT_EQ(runs[1][4].level, StatusOk);
  }
}

std::mutex recordedLock;
std::vector<std::pair<std::string, std::string>> recordedStatusLines;
void RecordStatusLineLocked(const std::string& text, const char* format, bool) {
  const std::lock_guard<std::mutex> lock(recordedLock);
  recordedStatusLines.emplace_back(text, format);
}

// An archive whose check begun ahead is still running: its element waits for the check, saying so on
// the status line and moving its slice of the progress by the bytes hashed, and nothing finds a file of
// the archive until the check passed and the element pushed it; a changed archive is never found, and
// nothing of it stays open.
TEST_F(ArchiveChecksAheadTest, NoFileOfAnArchiveIsFoundBeforeItsCheckPassed) {
  if (!CanSignArchives()) GTEST_SKIP() << "the build was given its public keys; it cannot sign test archives";
  std::string payload(4 << 20, '\0');
  std::uint32_t state = 12345;
  for (char& byte : payload) byte = static_cast<char>((state = state * 1103515245u + 12345u) >> 24);
  MakeSignedArchive(sandbox_.Join("bin/held.vda"), {{"Data/Payload.bin", payload}}, "--default-compression none");
  std::vector<std::uint8_t> bytes = ReadFileBytes(sandbox_.Join("bin/held.vda"));
  bytes[bytes.size() / 2] ^= 0x01;
  WriteFileBytes(sandbox_.Join("bin/changed.vda"), bytes);
  SetStatusLinePoster(&RecordStatusLineLocked);

  for (const std::string name : {"held.vda", "changed.vda"}) {
    SCOPED_TRACE(name);
    {
      const std::lock_guard<std::mutex> lock(recordedLock);
      recordedStatusLines.clear();
    }
    CheckingContext context;
    CheckGate gate(name);
    context.checkingRun.checks.SetReadObserver(
        [&gate](const std::string& path, std::uint64_t hashed) { return gate.Pass(path, hashed); });
    // The operation's slice of the progress: a quarter to three quarters of the whole.
    std::mutex reportedLock;
    std::condition_variable reportedChanged;
    std::vector<float> reported;
    context.progress.SetReporter([&](float overall) {
      {
        const std::lock_guard<std::mutex> lock(reportedLock);
        reported.push_back(overall);
      }
      reportedChanged.notify_all();
    });
    context.progress.Reset();
    context.progress.Push(0.25f, 0.5f);

    auto operation = std::make_unique<OpenArchive>(context);
    ParseAndValidate(*operation, {"path", name.c_str(), "origin", "installer", "signature", ""});
    ASSERT_EQ(operation->ConflictCheck().GetLevel(), StatusOk);
    ASSERT_TRUE(gate.WaitUntilReading());
    InstallerStatus status;
    std::thread executing([&] { status = operation->Execute(); });
    // The element waits for the check the gate holds: the bytes hashed so far move its slice.
    {
      std::unique_lock<std::mutex> lock(reportedLock);
      EXPECT_TRUE(reportedChanged.wait_for(lock, std::chrono::seconds(60), [&] {
        return std::any_of(reported.begin(), reported.end(),
                           [](float value) { return value > 0.25f + ProgressRangeStack::Step && value < 0.75f; });
      }));
    }
    EXPECT_FALSE(TFileFindFile(nullptr, "Data\\Payload.bin", 0, nullptr) == TFILE_LOOKUP_IN_ARCHIVE);
    EXPECT_EQ(TFileGetNextArchive(nullptr), nullptr);
    gate.Release();
    executing.join();
    {
      const std::lock_guard<std::mutex> lock(recordedLock);
      EXPECT_EQ(recordedStatusLines,
                (std::vector<std::pair<std::string, std::string>>{{name, "{CheckingSignatureOf%s}"}}));
    }
    const bool authentic = name == "held.vda";
    EXPECT_EQ(status.GetLevel(), authentic ? StatusOk : StatusError) << status.GetMessage();
    EXPECT_EQ(TopHolds(context.State(), "Data\\Payload.bin"), authentic);
    EXPECT_EQ(TFileFindFile(nullptr, "Data\\Payload.bin", 0, nullptr) == TFILE_LOOKUP_IN_ARCHIVE, authentic);
    EXPECT_EQ(context.State().Archives().PopArchive().GetLevel(), StatusOk);
    context.checkingRun.checks.Abandon();
    EXPECT_EQ(OpenDescriptorsOf(sandbox_.Join("bin/" + name)), 0);
    EXPECT_EQ(TFileGetNextArchive(nullptr), nullptr);
  }
  SetStatusLinePoster(nullptr);
}
#endif

}  // namespace
}  // namespace Kestrune::Installer
