/*
 * Checks settings, whole-file replacement, appending and locking on real files in temporary
 * folders. The plain cases write a file's text, call one function and compare the bytes left on
 * disk. The lock cases need a holder that cannot let go, so a forked child takes the lock and
 * stops itself while the test measures how long FileLock waits and reads the newest error record.
 * The stop-request case sends a signal to the test process itself, so the watch must be running
 * before the signal comes and ended before the next case.
 */
#include "Source/Platform/PrefixFiles/PrefixFiles.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Source/System/Debug/ErrorRecord.h"
#include "Source/System/Process/Process.h"
#include "Source/System/Process/ProcessPlatform.h"
#include "Tests/Support/FileContents.h"
#include "Tests/Support/TemporaryFolder.h"

namespace {

using Kestrune::Platform::AppendLine;
using Kestrune::Platform::FileLock;
using Kestrune::Platform::ParseSettings;
using Kestrune::Platform::ReadResult;
using Kestrune::Platform::ReadWholeFile;
using Kestrune::Platform::ReplaceFile;
using Kestrune::Platform::Settings;
using Kestrune::Platform::WriteSetting;
using Kestrune::Testing::ReadFileText;
using Kestrune::Testing::TemporaryFolder;
using Kestrune::Testing::WriteFileText;

TEST(PrefixFilesTest, SettingsLinesAndComments) {
  // The blanks dropped around a value include the '\r' of a Windows line end, so "  5.1  \r" is
  // read as "5.1". Only the first '=' splits a line, which leaves "a = b" as the value of label.
  const Settings settings = ParseSettings(
      "# comment = no\n"
      "  windows_version =  5.1  \r\n"
      "; another = no\n"
      "no equals sign\n"
      "Empty =\n"
      "WINDOWS_VERSION = 6.0\n"
      "label = a = b\n");
  const Settings expected = {{"windows_version", "6.0"}, {"Empty", ""}, {"label", "a = b"}};
  // Map equality compares names exactly, not through NoCaseLess, so this also checks that the
  // first spelling, windows_version, stays when WINDOWS_VERSION replaces its value.
  EXPECT_EQ(settings, expected);
  EXPECT_EQ(settings.count("Windows_Version"), 1u);
}

TEST(PrefixFilesTest, WriteSettingKeepsEveryOtherLine) {
  TemporaryFolder folder;
  const std::string path = folder.Join("sub/machine.ini");
  ASSERT_TRUE(WriteSetting(path, "defender_protection", "off"));  // makes the folder and the file
  EXPECT_EQ(ReadFileText(path), "defender_protection = off\n");
  // The first matching line differs in case and has no blanks around '='. It is rewritten whole,
  // with the caller's spelling.
  WriteFileText(path, "# kept\nadministrator = no\nDefender_Protection=off\ndefender_protection = again\n");
  ASSERT_TRUE(WriteSetting(path, "defender_protection", "on"));
  EXPECT_EQ(ReadFileText(path), "# kept\nadministrator = no\ndefender_protection = on\ndefender_protection = again\n");
  ASSERT_TRUE(WriteSetting(path, "user_name", "player"));
  EXPECT_EQ(ReadFileText(path),
            "# kept\nadministrator = no\ndefender_protection = on\ndefender_protection = again\nuser_name = player\n");
  // The temporary file must be gone after the rename.
  EXPECT_FALSE(std::filesystem::exists(path + ".new"));
}

TEST(PrefixFilesTest, ReadTellsMissingFromEmpty) {
  TemporaryFolder folder;
  // Old text in the buffer shows that a missing file clears it.
  std::string text = "stale";
  EXPECT_EQ(ReadWholeFile(folder.Join("none"), &text), ReadResult::Missing);
  EXPECT_EQ(text, "");
  // ReplaceFile requires its caller to hold the file's lock.
  FileLock lock(folder.Join("file"));
  ASSERT_TRUE(lock.IsHeld());
  ASSERT_TRUE(ReplaceFile(folder.Join("file"), ""));
  EXPECT_EQ(ReadWholeFile(folder.Join("file"), &text), ReadResult::Ok);
  EXPECT_EQ(ReadWholeFile(folder.Path(), &text), ReadResult::Failed);  // a folder cannot be read
}

TEST(PrefixFilesTest, LinesAppendedFromManyThreadsAllArriveWhole) {
  TemporaryFolder folder;
  const std::string path = folder.Join("records.log");
  constexpr int Threads = 4;
  constexpr int LinesEach = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < Threads; ++t) {
    // t is captured by value because the loop changes it while the threads run; path may be a
    // reference since the threads are joined before it goes.
    threads.emplace_back([&, t] {
      for (int i = 0; i < LinesEach; ++i)
        EXPECT_TRUE(AppendLine(path, "thread " + std::to_string(t) + " line " + std::to_string(i)));
    });
  }
  for (std::thread& thread : threads) thread.join();
  std::set<std::string> lines;
  std::string text = ReadFileText(path);
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    // Also ends the loop below: without a line end, end + 1 would wrap round to 0 and the scan
    // would start over for ever.
    ASSERT_NE(end, std::string::npos);
    lines.insert(text.substr(start, end - start));
    start = end + 1;
  }
  // The texts are all different, so 4 threads with 50 lines each must give 200 entries; a lost
  // line leaves fewer.
  EXPECT_EQ(lines.size(), static_cast<std::size_t>(Threads * LinesEach));
  EXPECT_EQ(lines.count("thread 3 line 49"), 1u);
}

TEST(PrefixFilesTest, ALineACrashCutShortDoesNotSwallowTheNextOne) {
  TemporaryFolder folder;
  const std::string path = folder.Join("records.log");
  // The last line has no line end, as after a crash in the middle of a write.
  WriteFileText(path, "grant-users-full-control\t/kept\ndelete-at-restart\t/cut sh");
  EXPECT_TRUE(AppendLine(path, "rename-at-restart\t/a\t/b"));
  EXPECT_EQ(ReadFileText(path),
            "grant-users-full-control\t/kept\ndelete-at-restart\t/cut sh\nrename-at-restart\t/a\t/b\n");
  EXPECT_TRUE(AppendLine(path, "next"));  // after a whole line: nothing between them
  EXPECT_EQ(ReadFileText(path),
            "grant-users-full-control\t/kept\ndelete-at-restart\t/cut sh\n"
            "rename-at-restart\t/a\t/b\nnext\n");
}

// A holder in another process: a child that takes the flock of <path>.lock and stops itself (SIGSTOP),
// as a frozen installer would be.
class StoppedHolder {
 public:
  // Returns only after waitpid has seen the child stop. The child stops itself after flock
  // succeeds, so the lock is already held when the test goes on. The lock path is built before the
  // fork, which leaves only plain system calls to the child.
  explicit StoppedHolder(const std::string& path) {
    const std::string lockPath = path + ".lock";
    pid_ = fork();
    if (pid_ == 0) {
      const int descriptor = open(lockPath.c_str(), O_RDWR | O_CREAT, 0644);
      // _exit skips the exit handlers and buffered output the child copied from the test process.
      if (descriptor < 0 || flock(descriptor, LOCK_EX) != 0) _exit(1);
      kill(getpid(), SIGSTOP);
      // Keeps the child from running on into the test's code if something continues it.
      for (;;) pause();
    }
    int status = 0;
    EXPECT_EQ(waitpid(pid_, &status, WUNTRACED), pid_);
    EXPECT_TRUE(WIFSTOPPED(status)) << "the holder did not take the lock";
  }
  // SIGKILL ends even a stopped process, where SIGTERM would stay pending. Its death closes the
  // descriptor and so frees the lock; waitpid then removes the zombie.
  ~StoppedHolder() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  long Pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// Gives an empty text when there is no record or no message, so a search in it fails the
// expectation instead of reading through null.
std::string NewestRecord() {
  const Kestrune::Debug::ErrorRecord* record = Kestrune::Debug::GetErrorChain();
  return record != nullptr && record->message != nullptr ? record->message : "";
}

// The steady clock is not moved by changes of the system time.
double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

TEST(PrefixFilesTest, AStoppedHolderIsWaitedForOnceWithinTheBoundAndNamed) {
  TemporaryFolder folder;
  const std::string path = folder.Join("registry");
  const StoppedHolder holder(path);
  // The closing ';' makes the whole process id match: 471 is not found in "process 4711;".
  const std::string named = "registry.lock is held by process " + std::to_string(holder.Pid()) + ";";

  auto start = std::chrono::steady_clock::now();
  const FileLock first(path, 300);
  EXPECT_FALSE(first.IsHeld());
  EXPECT_TRUE(first.IsHeldByAnother());
  EXPECT_EQ(Kestrune::Debug::GetLastErrorCode(), Kestrune::Debug::ErrorSharingViolation);
  EXPECT_NE(NewestRecord().find(named), std::string::npos) << NewestRecord();
  EXPECT_GE(SecondsSince(start), 0.3);
  EXPECT_LT(SecondsSince(start), 5.0);

  // The same holder still has it: no second wait, however long this one may be.
  start = std::chrono::steady_clock::now();
  // A full wait would take ten minutes, so ending within 5 seconds shows that the first wait was
  // remembered.
  const FileLock second(path, 600000);
  EXPECT_TRUE(second.IsHeldByAnother());
  EXPECT_NE(NewestRecord().find(named), std::string::npos) << NewestRecord();
  EXPECT_LT(SecondsSince(start), 5.0);
}

TEST(PrefixFilesTest, AStopRequestEndsTheWaitForAStoppedHolder) {
  TemporaryFolder folder;
  const std::string path = folder.Join("registry");
  const StoppedHolder holder(path);
  // Must come before the signal is sent, since SIGTERM would otherwise end the test process.
  ASSERT_TRUE(Kestrune::Process::WatchStopRequests(Kestrune::Process::GetHostProcessPlatform(), [] {}));
  std::thread stopper([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    kill(getpid(), SIGTERM);
  });
  const auto start = std::chrono::steady_clock::now();
  const FileLock lock(path, 600000);
  // Joined before the watch ends, so SIGTERM is sent while its handler is still in place, even if
  // the lock gave up early.
  stopper.join();
  Kestrune::Process::EndStopRequestWatch(Kestrune::Process::GetHostProcessPlatform());
  // A later watch starts with no request: the other cases of this process wait as they should.
  ASSERT_TRUE(Kestrune::Process::WatchStopRequests(Kestrune::Process::GetHostProcessPlatform(), [] {}));
  // Starting a watch clears the request flag; ending it leaves the flag as it is.
  Kestrune::Process::EndStopRequestWatch(Kestrune::Process::GetHostProcessPlatform());
  EXPECT_TRUE(lock.IsHeldByAnother());
  EXPECT_LT(SecondsSince(start), 5.0);
  EXPECT_NE(NewestRecord().find("held by process " + std::to_string(holder.Pid()) + ";"), std::string::npos)
      << NewestRecord();
  EXPECT_NE(NewestRecord().find("asked to stop"), std::string::npos) << NewestRecord();
}

TEST(PrefixFilesTest, TheLockIsTakenOnceItsHolderLetsGo) {
  TemporaryFolder folder;
  const std::string path = folder.Join("records");
  // Held in an optional so that the other thread can destroy the lock at a chosen moment; this
  // thread leaves it alone until the join.
  std::optional<FileLock> held(std::in_place, path);
  ASSERT_TRUE(held->IsHeld());
  std::thread release([&held] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    held.reset();
  });
  // Begins while the lock is held, and should get it after about 200 ms, far below its bound.
  const FileLock waiter(path, 600000);
  release.join();
  EXPECT_TRUE(waiter.IsHeld());
  EXPECT_FALSE(waiter.IsHeldByAnother());
}

}  // namespace
