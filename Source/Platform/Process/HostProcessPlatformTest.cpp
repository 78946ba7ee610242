/*
 * Runs the host process platform against the real system: it starts a child program, makes
 * folders, takes file locks and raises signals in its own process. The child writes its arguments
 * to a file named by an environment variable the fixture sets, and the tests read that file back
 * to see what was really passed on. Lock and signal tests go through the shared object from
 * GetHostProcessPlatform(), so they must let go of what they took there, while the others build
 * their own platform. Waits on other processes or threads are bounded polls or timeouts, so a
 * failure ends the test instead of hanging it.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <filesystem>
#include <string>
#include <vector>

#include "Source/Platform/Process/internal/HostProcessPlatform.h"
#include "Source/System/Process/Process.h"
#include "Source/System/Thread/Thread.h"
#include "Tests/Support/FileContents.h"
#include "Tests/Support/ProcessTestChild.h"
#include "Tests/Support/ScopedEnvironment.h"
#include "Tests/Support/TemporaryFolder.h"

namespace {

namespace fs = std::filesystem;
using namespace Kestrune::Process;
using Kestrune::Platform::HostProcessPlatform;
using Kestrune::Testing::ChildProgram;
using Kestrune::Testing::RecordedArguments;
using Kestrune::Testing::SandboxPrefix;
using Kestrune::Testing::ScopedEnvironment;

// Each case gets its own prefix (drive C: is <prefix>/drive_c) and its own record file.
class HostPlatform : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(folder_.DriveC("My Docs")); }

  // Order matters: members are built from top to bottom, output_ needs folder_ and childOutput_
  // needs output_.
  SandboxPrefix folder_;
  std::string output_ = folder_.Join("argv");
  ScopedEnvironment childOutput_{"KESTRUNE_TEST_CHILD_OUTPUT", output_};
};

TEST_F(HostPlatform, AddressesBecomeHostTargets) {
  std::string driveC = folder_.Prefix() + "/drive_c";
  // Drive paths land under drive_c, with or without the file scheme; a file address that already
  // names a host path loses only its scheme; other schemes pass through unchanged.
  struct Case {
    const char* address;
    std::string target;
  } cases[] = {
      {"file://C:/My Docs/x.html", driveC + "/My Docs/x.html"},
      {"file:///tmp/page.html", "/tmp/page.html"},
      {"C:\\My Docs\\x.html", driveC + "/My Docs/x.html"},
      {"https://example.invalid/a?b=c&d", "https://example.invalid/a?b=c&d"},
      {"mailto:someone@example.invalid", "mailto:someone@example.invalid"},
  };
  for (const Case& c : cases) {
    std::string target;
    ASSERT_TRUE(HostProcessPlatform::AddressTarget(c.address, &target)) << c.address;
    EXPECT_EQ(target, c.target) << c.address;
  }
  // An empty address is refused through the return value; what target then holds is left open.
  std::string target;
  EXPECT_FALSE(HostProcessPlatform::AddressTarget("", &target));
}

TEST_F(HostPlatform, OpenerGetsTheAddressAsItsOnlyArgument) {
  HostProcessPlatform platform(ChildProgram());
  // A shell would expand or split every special part of this address. Finding it whole as the
  // single entry after the program name shows that none came between.
  const char* address = "https://example.invalid/$(touch x);`id` 'q' \"q\"";
  ASSERT_TRUE(platform.OpenAddress(address));
  EXPECT_EQ(RecordedArguments(output_), (std::vector<std::string>{ChildProgram(), address}));

  ASSERT_TRUE(platform.OpenAddress("file://C:/My Docs/x.html"));
  // Entry 0 is the opener itself, so the address is entry 1. The child renames each new record
  // over the last one, so this reads the second call's record.
  EXPECT_EQ(RecordedArguments(output_)[1], folder_.Prefix() + "/drive_c/My Docs/x.html");
}

TEST_F(HostPlatform, OpenerThatFailsOrIsMissingIsAFailure) {
  // The child ends with status 3, which can be known only once it has ended, so OpenAddress has to
  // wait for its opener. The second opener below does not exist and never gets as far as a status.
  ScopedEnvironment exitStatus("KESTRUNE_TEST_CHILD_EXIT", "3");
  EXPECT_FALSE(HostProcessPlatform(ChildProgram()).OpenAddress("https://example.invalid/"));
  EXPECT_FALSE(HostProcessPlatform(folder_.Join("no-such-opener")).OpenAddress("https://example.invalid/"));
}

TEST_F(HostPlatform, PrivateFoldersAreMadeOnceAndOnlyForTheOwner) {
  HostProcessPlatform platform;
  std::string path = folder_.Join("private");
  EXPECT_EQ(platform.CreatePrivateFolder(path.c_str()), DirectoryCreation::Created);
  // The mask keeps the nine read, write and execute bits, which must be 0700, and ignores special
  // bits such as set-group-id that a parent folder may pass on.
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_TRUE(platform.IsPrivateFolder(path.c_str()));
  EXPECT_EQ(platform.CreatePrivateFolder(path.c_str()), DirectoryCreation::Exists);

  std::string file = folder_.Join("file");
  Kestrune::Testing::WriteFileText(file, "");
  // Exists says only that the name is taken, even by a plain file. A caller that needs a private
  // folder must also ask IsPrivateFolder.
  EXPECT_EQ(platform.CreatePrivateFolder(file.c_str()), DirectoryCreation::Exists);
  EXPECT_FALSE(platform.IsPrivateFolder(file.c_str()));
  // The link is tested while its target is still private, so the refusal can come only from its
  // being a link. Adding group write first would hide that.
  fs::create_directory_symlink(path, folder_.Join("link"));
  EXPECT_FALSE(platform.IsPrivateFolder(folder_.Join("link").c_str()));
  fs::permissions(path, fs::perms::group_write, fs::perm_options::add);
  EXPECT_FALSE(platform.IsPrivateFolder(path.c_str()));
  // Only the last part of the path is made; a missing parent is a failure.
  EXPECT_EQ(platform.CreatePrivateFolder(folder_.Join("missing/child").c_str()), DirectoryCreation::Failed);

  // The parent is found however its name is spelt; the new folder keeps its own spelling.
  fs::create_directory(folder_.Join("Parent"));
  EXPECT_EQ(platform.CreatePrivateFolder(folder_.Join("PARENT/Child").c_str()), DirectoryCreation::Created);
  EXPECT_TRUE(fs::is_directory(folder_.Join("Parent/Child")));
  // Child and child become two folders: letter case is ignored when looking for the parent, but
  // not when deciding whether the new name is taken.
  EXPECT_EQ(platform.CreatePrivateFolder(folder_.Join("parent/child").c_str()), DirectoryCreation::Created);
  EXPECT_TRUE(fs::is_directory(folder_.Join("Parent/child")));
}

TEST_F(HostPlatform, ProcessListHoldsThisProcessAndItsProgram) {
  HostProcessPlatform platform;
  std::vector<ProcessEntry> processes;
  ASSERT_TRUE(platform.ListProcesses(&processes));
  ProcessId self = static_cast<ProcessId>(getpid());
  bool found = false;
  for (const ProcessEntry& process : processes) {
    if (process.id != self) continue;
    found = true;
    // This name has 23 characters, more than the 15 Linux keeps in a process's short command name,
    // so a list built from that name would fail here.
    EXPECT_EQ(process.executableName, "HostProcessPlatformTest");
  }
  EXPECT_TRUE(found);
  std::string program = fs::read_symlink("/proc/self/exe");
  EXPECT_EQ(platform.MatchMainModule(self, program.c_str()), ModuleMatch::Same);
  EXPECT_EQ(platform.MatchMainModule(self, ChildProgram().c_str()), ModuleMatch::Different);
  // No process has this id, and the answer must be Unknown, not Different: nothing could be
  // compared.
  EXPECT_EQ(platform.MatchMainModule(-1, program.c_str()), ModuleMatch::Unknown);
}

TEST_F(HostPlatform, StartedProgramsEndAndForgottenOnesAreCollected) {
  HostProcessPlatform platform;
  ProcessId id = 0;
  ASSERT_TRUE(platform.StartProgram(ChildProgram().c_str(), {"x"}, &id));
  // Polls every 10 ms for at most 2000 rounds, about 20 seconds, and stops as soon as the child
  // has ended.
  for (int i = 0; i < 2000 && !platform.HasEnded(id); ++i) usleep(10000);
  EXPECT_TRUE(platform.HasEnded(id));
  ASSERT_TRUE(platform.StartProgram(ChildProgram().c_str(), {}, &id));
  platform.Forget(id);
  // An ended child keeps its /proc entry until its parent collects it, so the entry's going away
  // proves the collection.
  for (int i = 0; i < 2000 && fs::exists("/proc/" + std::to_string(id)); ++i) {
    platform.Forget(-1);  // each call collects what has ended
    usleep(10000);
  }
  EXPECT_FALSE(fs::exists("/proc/" + std::to_string(id)));  // no zombie left behind
}

// A program file an install wrote may not be executed: a script among them starts through the
// interpreter its first line names, with its arguments; anything else still fails to start.
TEST_F(HostPlatform, AScriptThatMayNotBeExecutedStartsThroughItsInterpreter) {
  const std::string marker = folder_.DriveC("started.txt");
  // The shell's printf repeats its format for each argument, so the marker gets the script's own
  // path and then every argument, each followed by a bar. An argument split at its space would
  // show as an extra bar.
  const std::string record = "printf '%s|' \"$0\" \"$@\" >'" + marker + "'\n";
  // The second script has spaces around its interpreter argument and a carriage return before the
  // line end; left on, they would reach sh as part of the option. The last three must not start:
  // no #! mark, an interpreter without a path, and a first line with no newline.
  struct Case {
    const char* what;
    std::string text;
    bool starts;
  } cases[] = {
      {"a shell script", "#!/bin/sh\n" + record, true},
      {"with an interpreter argument", "#! /bin/sh -e \r\n" + record, true},
      {"no script", "MZ\x90\n" + record, false},
      {"an interpreter without a folder", "#!sh\n" + record, false},
      {"a first line without its end", "#!/bin/sh", false},
  };
  HostProcessPlatform platform;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Without this, a case whose script never ran could pass on the marker of the case before.
    fs::remove(marker);
    const std::string game = folder_.DriveC("Game.exe");
    Kestrune::Testing::WriteFileText(game, c.text);
    // Mode 0640 has no execute bit at all, so the system refuses to execute the file directly,
    // even for root.
    fs::permissions(game, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    ProcessId id = 0;
    ASSERT_EQ(platform.StartProgram("C:/Game.exe", {"-windowed", "two words"}, &id), c.starts);
    if (!c.starts) continue;
    for (int i = 0; i < 2000 && !platform.HasEnded(id); ++i) usleep(10000);
    ASSERT_TRUE(platform.HasEnded(id));
    EXPECT_EQ(Kestrune::Testing::ReadFileText(marker), game + "|-windowed|two words|");
  }
}

TEST_F(HostPlatform, OwnerLocksExcludeEveryOtherHolderUntilLetGo) {
  // The cast is unchecked: it holds only while the shared platform really is a
  // HostProcessPlatform.
  HostProcessPlatform& host = static_cast<HostProcessPlatform&>(GetHostProcessPlatform());
  const std::string path = folder_.DriveC("owner.lock");
  const char* lockPath = "C:\\owner.lock";
  OwnerLockHandle first = 0;
  OwnerLockHandle second = 0;
  EXPECT_EQ(host.LockOwnerFile(lockPath, OwnerLockFile::Existing, 0, &first), OwnerLockResult::Missing);
  EXPECT_FALSE(fs::exists(path)) << "a lock that must exist makes no file";

  ASSERT_EQ(host.LockOwnerFile(lockPath, OwnerLockFile::CreateLocked, 0, &first), OwnerLockResult::Taken);
  EXPECT_TRUE(fs::is_regular_file(path));
  // The name is already taken, so this mode reports Failed, where the modes below, which accept an
  // existing file, report Held.
  EXPECT_EQ(host.LockOwnerFile(lockPath, OwnerLockFile::CreateLocked, 0, &second), OwnerLockResult::Failed)
      << "a file made locked must be new";
  // Locks that belong to a whole process, such as POSIX fcntl record locks, would let this second
  // request through.
  for (OwnerLockFile file : {OwnerLockFile::Existing, OwnerLockFile::OpenOrCreate}) {
    EXPECT_EQ(host.LockOwnerFile(lockPath, file, 0, &second), OwnerLockResult::Held)
        << "another lock of this process is another holder";
  }
  // The pause lets the main thread start waiting first. If the release still wins the race, the
  // lock is simply free and the result is the same.
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    host.UnlockOwnerFile(first);
  });
  // Let go by the first holder while the second waits: the wait ends with the lock.
  EXPECT_EQ(host.LockOwnerFile(lockPath, OwnerLockFile::Existing, 20000, &second), OwnerLockResult::Taken);
  // A thread must be joined before it is destroyed, or the program terminates. The check above is
  // therefore an EXPECT, which does not leave the test early.
  release.join();
  host.UnlockOwnerFile(second);

  OwnerLock lock;
  EXPECT_EQ(lock.Take(GetHostProcessPlatform(), "C:\\made.lock", OwnerLockFile::OpenOrCreate, 0),
            OwnerLockResult::Taken);
  EXPECT_TRUE(lock.IsHeld());
  lock.Release();
  EXPECT_TRUE(fs::is_regular_file(folder_.DriveC("made.lock"))) << "the file stays";
  // The same object can take a lock again after Release, and Existing succeeds because the file
  // stayed.
  EXPECT_EQ(lock.Take(GetHostProcessPlatform(), "C:\\made.lock", OwnerLockFile::Existing, 0), OwnerLockResult::Taken);
}

TEST_F(HostPlatform, ATemporaryLockFileGoesWithItsLockAndNeverLeavesTwoHolders) {
  HostProcessPlatform& host = static_cast<HostProcessPlatform&>(GetHostProcessPlatform());
  const std::string path = folder_.DriveC("temporary.lock");
  const char* lockPath = "C:\\temporary.lock";
  OwnerLockHandle made = 0;
  ASSERT_EQ(host.LockOwnerFile(lockPath, OwnerLockFile::OpenOrCreateTemporary, 0, &made), OwnerLockResult::Taken);
  EXPECT_TRUE(fs::is_regular_file(path));
  OwnerLockHandle other = 0;
  EXPECT_EQ(host.LockOwnerFile(lockPath, OwnerLockFile::OpenOrCreate, 0, &other), OwnerLockResult::Held);
  host.UnlockOwnerFile(made);
  EXPECT_FALSE(fs::exists(path)) << "the file this lock made goes with it";

  // A file that was there before stays.
  ASSERT_EQ(host.LockOwnerFile(lockPath, OwnerLockFile::OpenOrCreate, 0, &other), OwnerLockResult::Taken);
  host.UnlockOwnerFile(other);
  // The temporary mode finds the file left by the lock before it. Deleting depends on having made
  // the file, not on the mode alone, so it survives the unlock.
  ASSERT_EQ(host.LockOwnerFile(lockPath, OwnerLockFile::OpenOrCreateTemporary, 0, &made), OwnerLockResult::Taken);
  host.UnlockOwnerFile(made);
  EXPECT_TRUE(fs::is_regular_file(path));
  // Cleared so that the next temporary lock makes the file itself and therefore deletes it on
  // unlock.
  fs::remove(path);

  // A run waiting on a temporary lock file that is deleted when it is let go ends up holding the file
  // the name then has, so a third run still finds the lock held.
  ASSERT_EQ(host.LockOwnerFile(lockPath, OwnerLockFile::OpenOrCreateTemporary, 0, &made), OwnerLockResult::Taken);
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    host.UnlockOwnerFile(made);
  });
  OwnerLockHandle waiter = 0;
  // The waiter may have opened the file that is then deleted. A lock on that nameless file would
  // keep nobody out, since a third run would make and lock a new one.
  EXPECT_EQ(host.LockOwnerFile(lockPath, OwnerLockFile::OpenOrCreate, 20000, &waiter), OwnerLockResult::Taken);
  release.join();
  EXPECT_TRUE(fs::is_regular_file(path));
  OwnerLockHandle third = 0;
  EXPECT_EQ(host.LockOwnerFile(lockPath, OwnerLockFile::OpenOrCreate, 0, &third), OwnerLockResult::Held);
  host.UnlockOwnerFile(waiter);
  EXPECT_TRUE(fs::is_regular_file(path)) << "a lock that did not make the file leaves it";
}

// Counters sit outside the test because the handler is a plain function that can capture nothing,
// and are atomic because it runs on another thread.
std::atomic<int> stopRequestsHandled{0};
// The handler's thread is one the thread module started, so the core's thread-local state is there for it.
std::atomic<int> handledOffTheModule{0};
void CountStopRequest() {
  // Counted before the request itself, so once the test sees the request count rise, this count is
  // already up to date.
  if (Kestrune::Thread::GetCurrentThreadRecord() == nullptr) handledOffTheModule.fetch_add(1);
  stopRequestsHandled.fetch_add(1);
}

TEST_F(HostPlatform, WatchedStopSignalsCallTheHandlerInsteadOfEndingTheProcess) {
  stopRequestsHandled = 0;
  // This has to be an ASSERT: without a watch, the first signal raised below would end the test
  // process.
  ASSERT_TRUE(WatchStopRequests(GetHostProcessPlatform(), &CountStopRequest));
  EXPECT_FALSE(WatchStopRequests(GetHostProcessPlatform(), &CountStopRequest)) << "one watch at a time";
  EXPECT_FALSE(IsStopRequested(GetHostProcessPlatform()));
  int expected = 0;
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
    // raise returns only after the signal has been handled on this thread, so the mark can be
    // checked at once, while the handler's call needs the wait below.
    ASSERT_EQ(raise(signal), 0);
    EXPECT_TRUE(IsStopRequested(GetHostProcessPlatform())) << "marked when the signal arrives, before the handler runs";
    ++expected;
    // Each signal is waited for before the next is raised, so the count must go 1, 2, 3 and
    // requests cannot merge into one call.
    for (int wait = 0; wait < 2000 && stopRequestsHandled.load() < expected; ++wait)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(stopRequestsHandled.load(), expected) << "signal " << signal;
  }
  EXPECT_EQ(handledOffTheModule.load(), 0) << "handled on a thread the thread module did not start";
  EndStopRequestWatch(GetHostProcessPlatform());
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction action {};
    // With no new action given, sigaction only reads the current one.
    ASSERT_EQ(sigaction(signal, nullptr, &action), 0);
    EXPECT_EQ(action.sa_handler, SIG_DFL) << "signal " << signal << " ends the process again";
  }
  ASSERT_TRUE(WatchStopRequests(GetHostProcessPlatform(), &CountStopRequest)) << "a new watch may begin";
  // A new watch starts unmarked, although the one before it had seen three requests.
  EXPECT_FALSE(IsStopRequested(GetHostProcessPlatform()));
  EndStopRequestWatch(GetHostProcessPlatform());
}

}  // namespace
