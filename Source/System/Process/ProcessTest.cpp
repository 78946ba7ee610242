/*
 * Tests the process utilities, some against the host's platform with real child programs, some
 * against ScriptedPlatform, which forwards most calls to the host but scripts the process list,
 * module matches, random numbers, opened addresses and arguments. Child programs are steered by
 * environment variables that a test sets before the launch, and they leave their findings in files
 * of a temporary folder, which the test polls for and then reads. Watched programs belong to the
 * whole process and not to a test. So a test that launches with a callback checks or pumps until
 * the callback has run, or a leftover watch would upset the IsWatchingLaunchedPrograms checks of
 * later tests.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "Source/System/Debug/ErrorRecord.h"
#include "Source/System/Process/Process.h"
#include "Source/System/Process/ProcessPlatform.h"
#include "Tests/Support/FileContents.h"
#include "Tests/Support/ProcessTestChild.h"
#include "Tests/Support/ScopedEnvironment.h"
#include "Tests/Support/TemporaryFolder.h"

namespace {

namespace fs = std::filesystem;
using namespace Kestrune::Process;
using Kestrune::Debug::GetLastErrorCode;
using Kestrune::Testing::ChildProgram;
using Kestrune::Testing::CopyProgram;
using Kestrune::Testing::ReadFileText;
using Kestrune::Testing::RecordedArguments;
using Kestrune::Testing::ScopedEnvironment;
using Kestrune::Testing::TemporaryFolder;

ProcessPlatform& Host() { return GetHostProcessPlatform(); }

// Polls the watch timer (as the message loop would) until `done` holds; false after 20 s.
template <typename Condition>
bool PumpUntil(Condition done) {
  // The condition is tested before each round, so one that already holds returns without running
  // any exit callback. The 20 s are 2000 sleeps of 10 ms.
  for (int i = 0; i < 2000 && !done(); ++i) {
    CheckLaunchedPrograms();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Asked once more because the loop stops at i == 2000 without testing the condition, and the
  // last round may just have fulfilled it.
  return done();
}

// The host's platform with chosen pieces replaced.
class ScriptedPlatform : public ProcessPlatform {
 public:
  bool StartProgram(const char* executable, const std::vector<std::string>& arguments, ProcessId* id) override {
    return host.StartProgram(executable, arguments, id);
  }
  bool HasEnded(ProcessId id) override { return host.HasEnded(id); }
  void Forget(ProcessId id) override { host.Forget(id); }
  bool GetTemporaryFolder(std::string* folder) override { return host.GetTemporaryFolder(folder); }
  DirectoryCreation CreatePrivateFolder(const char* path) override { return host.CreatePrivateFolder(path); }
  bool IsPrivateFolder(const char* path) override { return host.IsPrivateFolder(path); }
  OwnerLockResult LockOwnerFile(const char* path, OwnerLockFile file, std::uint32_t waitMilliseconds,
                                OwnerLockHandle* lock) override {
    return host.LockOwnerFile(path, file, waitMilliseconds, lock);
  }
  void UnlockOwnerFile(OwnerLockHandle lock) override { host.UnlockOwnerFile(lock); }
  bool WatchStopRequests(StopRequestHandler handler) override { return host.WatchStopRequests(handler); }
  bool IsStopRequested() override { return host.IsStopRequested(); }
  void EndStopRequestWatch() override { host.EndStopRequestWatch(); }

  bool ListProcesses(std::vector<ProcessEntry>* processes) override {
    // Counted so that a test can show that the list was never read.
    ++listCalls;
    *processes = listed;
    return true;
  }
  // The process id is the index into `matches`, so listed processes are numbered from 0. at()
  // throws for an id without an entry.
  ModuleMatch MatchMainModule(ProcessId id, const char*) override { return matches.at(static_cast<std::size_t>(id)); }
  std::uint32_t UnpredictableNumber() override {
    // Numbers are used up from the front. front() needs a non-empty deque, so a test queues one
    // number for each draw it expects.
    std::uint32_t next = numbers.front();
    numbers.pop_front();
    return next;
  }
  bool OpenAddress(const char* address) override {
    // Recorded only, so no desktop program opens during the tests.
    opened.push_back(address);
    return true;
  }
  bool GetCommandLineArguments(std::vector<std::string>* arguments) override {
    *arguments = commandLine;
    return true;
  }

  ProcessPlatform& host = GetHostProcessPlatform();
  int listCalls = 0;
  std::vector<ProcessEntry> listed;
  std::vector<ModuleMatch> matches;  // by process id
  std::deque<std::uint32_t> numbers;
  std::vector<std::string> opened;
  std::vector<std::string> commandLine;
};

// --- Launching ---

TEST(SplitArgumentLines, OneArgumentPerNonEmptyLineKeptExactly) {
  struct Case {
    const char* text;
    std::vector<std::string> arguments;
  } cases[] = {
      {nullptr, {}},
      {"", {}},
      {"a b\nc", {"a b", "c"}},
      {"\n\nx\n\n", {"x"}},
      {"\"quoted\"\nback\\slash\\\n\ttab", {"\"quoted\"", "back\\slash\\", "\ttab"}},
  };
  for (const Case& c : cases) EXPECT_EQ(SplitArgumentLines(c.text), c.arguments) << (c.text ? c.text : "null");
}

TEST(LaunchProcess, ChildGetsTheExactArgumentsAndNoDescriptors) {
  TemporaryFolder folder;
  std::string output = folder.Join("argv");
  // Set before the launch, because the child gets this process's environment as it is when the
  // program starts.
  ScopedEnvironment record("KESTRUNE_TEST_CHILD_OUTPUT", output);
  // A descriptor without close-on-exec, which the child must not inherit.
  std::FILE* leaky = std::fopen("/dev/null", "r");
  ASSERT_NE(leaky, nullptr);

  // Blanks, quotes, trailing backslashes and shell characters: each would come out changed if the
  // text were quoted, split or expanded on its way.
  const std::vector<std::string> expected = {"plain",
                                             "two words",
                                             "\"quoted\" and 'single'",
                                             "trailing\\",
                                             "C:\\Program Files\\x y\\",
                                             "$(echo no shell) ; `true` | * ?"};
  std::string text;
  // Two line ends behind each argument leave an empty line between neighbours. Those lines must be
  // dropped, so the child still sees six arguments.
  for (const std::string& argument : expected) text += argument + "\n\n";
  bool ended = false;
  // The callback is a plain function pointer and cannot capture, so the flag travels as its
  // argument. The watch holds the flag's address until the callback has run.
  ASSERT_TRUE(LaunchProcess(
      Host(), ChildProgram().c_str(), text.c_str(), [](void* flag) { *static_cast<bool*>(flag) = true; }, &ended));
  EXPECT_TRUE(IsWatchingLaunchedPrograms());
  ASSERT_TRUE(PumpUntil([&] { return ended; }));
  EXPECT_FALSE(IsWatchingLaunchedPrograms());
  // Closed only after the child has ended, so the descriptor was surely open when the program
  // started.
  std::fclose(leaky);

  std::vector<std::string> arguments = RecordedArguments(output);
  // One more than was passed, since the child's own path comes first.
  ASSERT_EQ(arguments.size(), expected.size() + 1);
  // Compared in canonical form, because the two paths may be spelled differently and still name
  // one file.
  EXPECT_EQ(fs::canonical(arguments[0]), fs::canonical(ChildProgram()));
  EXPECT_EQ(std::vector<std::string>(arguments.begin() + 1, arguments.end()), expected);
  EXPECT_EQ(ReadFileText(output + ".fds"), "");
}

// An argument vector goes to the child element for element; empty arguments keep their place.
TEST(LaunchProcess, AnArgumentVectorReachesTheChildAsItIsEmptyArgumentsIncluded) {
  TemporaryFolder folder;
  const std::string output = folder.Join("argv");
  ScopedEnvironment record("KESTRUNE_TEST_CHILD_OUTPUT", output);
  // Holds what a text of lines cannot carry: empty arguments at the start, middle and end, and an
  // argument with a line break inside.
  const std::vector<std::string> expected = {"", "a b", "", "\"\"", "line\nbreak", ""};
  ASSERT_TRUE(LaunchProcessWithArguments(Host(), ChildProgram().c_str(), expected, nullptr, nullptr));
  EXPECT_FALSE(IsWatchingLaunchedPrograms());
  // Without a callback nothing reports the child's end, so the record file appearing is the sign
  // that it ran. The pump merely serves as a timed wait here.
  ASSERT_TRUE(PumpUntil([&] { return fs::exists(output); }));
  const std::vector<std::string> arguments = RecordedArguments(output);
  ASSERT_FALSE(arguments.empty());
  EXPECT_EQ(std::vector<std::string>(arguments.begin() + 1, arguments.end()), expected);
}

TEST(LaunchProcess, NoArgumentsAndNoCallbackWatchesNothing) {
  TemporaryFolder folder;
  std::string output = folder.Join("argv");
  ScopedEnvironment record("KESTRUNE_TEST_CHILD_OUTPUT", output);
  ASSERT_TRUE(LaunchProcessNoArguments(Host(), ChildProgram().c_str(), nullptr, nullptr));
  EXPECT_FALSE(IsWatchingLaunchedPrograms());
  ASSERT_TRUE(PumpUntil([&] { return fs::exists(output); }));
  // The program's own path and nothing else.
  EXPECT_EQ(RecordedArguments(output).size(), 1u);
}

TEST(LaunchProcess, MissingProgramFailsAndWatchesNothing) {
  TemporaryFolder folder;
  bool called = false;
  EXPECT_FALSE(LaunchProcess(
      Host(), folder.Join("missing.exe").c_str(), "a", [](void* flag) { *static_cast<bool*>(flag) = true; }, &called));
  EXPECT_EQ(GetLastErrorCode(), Kestrune::Debug::ErrorNotFound);
  EXPECT_FALSE(IsWatchingLaunchedPrograms());
  // A null path is a caller's mistake and gets a different error code from a program that is not
  // there.
  EXPECT_FALSE(LaunchProcess(Host(), nullptr, nullptr, nullptr, nullptr));
  EXPECT_EQ(GetLastErrorCode(), Kestrune::Debug::ErrorInvalidParameter);
}

TEST(LaunchProcess, CallbackMayLaunchAgain) {
  TemporaryFolder folder;
  ScopedEnvironment record("KESTRUNE_TEST_CHILD_OUTPUT", folder.Join("argv"));
  // Static because a lambda without captures can use it and still convert to ExitCallback. It is
  // set to 0 separately, since it keeps its value when the test is run again in the same process.
  static int ends = 0;
  ends = 0;
  // A lambda cannot name itself, so it gets the address of `again` and reads its own pointer from
  // there. The first end sets ends to 1 and launches once more from inside CheckLaunchedPrograms;
  // the second sets it to 2 and launches nothing. If that inner launch were not watched, ends
  // would stay 1 and the pump would time out.
  ExitCallback again = [](void* self) {
    if (++ends == 1) LaunchProcess(Host(), ChildProgram().c_str(), nullptr, *static_cast<ExitCallback*>(self), self);
  };
  ASSERT_TRUE(LaunchProcess(Host(), ChildProgram().c_str(), nullptr, again, &again));
  ASSERT_TRUE(PumpUntil([&] { return ends == 2; }));
  EXPECT_FALSE(IsWatchingLaunchedPrograms());
}

// A watched program's end is asked of the platform it was started through, not of the host's.
TEST(LaunchProcess, TheWatchAsksThePlatformTheProgramWasStartedThrough) {
  // Starts nothing and makes up the id 424242, so the end can only be learned from this object's
  // HasEnded. The first check finds ended false and must keep the watch; the second finds it true,
  // runs the callback and drops the watch before the platform goes out of scope.
  struct EndingPlatform : ScriptedPlatform {
    bool StartProgram(const char*, const std::vector<std::string>&, ProcessId* id) override {
      *id = 424242;
      return true;
    }
    bool HasEnded(ProcessId id) override { return id == 424242 && ended; }
    bool ended = false;
  } platform;
  int ends = 0;
  ASSERT_TRUE(LaunchProcess(
      platform, "/nowhere/program", nullptr, [](void* count) { ++*static_cast<int*>(count); }, &ends));
  CheckLaunchedPrograms();
  EXPECT_EQ(ends, 0);
  EXPECT_TRUE(IsWatchingLaunchedPrograms());
  platform.ended = true;
  CheckLaunchedPrograms();
  EXPECT_EQ(ends, 1);
  EXPECT_FALSE(IsWatchingLaunchedPrograms());
}

// --- Running programs ---

TEST(IsProcessRunning, OnlyExeAndComPathsAreLookedFor) {
  ScriptedPlatform platform;
  // The listed name and the module match would both say running, so only the extension can make
  // the answer false.
  platform.listed = {{0, "x.bat"}};
  platform.matches = {ModuleMatch::Same};
  EXPECT_FALSE(IsProcessRunning(platform, "C:\\Game\\x.bat"));
  EXPECT_FALSE(IsProcessRunning(platform, "C:\\Game\\x"));
  EXPECT_EQ(platform.listCalls, 0);
  // Here the name differs in case from the path's, whose separators are now forward slashes.
  // `matches` still says Same for id 0.
  platform.listed = {{0, "X.COM"}};
  EXPECT_TRUE(IsProcessRunning(platform, "C:/Game/x.com"));
  EXPECT_EQ(platform.listCalls, 1);
}

TEST(IsProcessRunning, DecidesByNameModuleAndWriteAccess) {
  TemporaryFolder folder;
  std::string writable = folder.Join("game.exe");
  std::string readOnly = folder.Join("locked.exe");
  Kestrune::Testing::WriteFileText(writable, "x");
  Kestrune::Testing::WriteFileText(readOnly, "x");
  // Opening this file for writing now fails, as it does for the file of a running program.
  fs::permissions(readOnly, fs::perms::owner_read);
  ScriptedPlatform platform;
  // The name is compared first, so other.exe does not count even with Same. Of two processes named
  // game.exe the first is Different, and the search must go on to the second. With Unknown the
  // trial opening decides: game.exe opens, so it is not running; locked.exe does not, so it is.
  struct Case {
    std::vector<ProcessEntry> listed;
    std::vector<ModuleMatch> matches;
    std::string path;
    bool running;
  } cases[] = {
      {{}, {}, writable, false},
      {{{0, "other.exe"}}, {ModuleMatch::Same}, writable, false},  // name differs
      {{{0, "GAME.EXE"}}, {ModuleMatch::Same}, writable, true},    // name ignores case
      {{{0, "game.exe"}, {1, "game.exe"}}, {ModuleMatch::Different, ModuleMatch::Same}, writable, true},
      {{{0, "game.exe"}}, {ModuleMatch::Different}, writable, false},
      {{{0, "game.exe"}}, {ModuleMatch::Unknown}, writable, false},   // file opens for writing
      {{{0, "locked.exe"}}, {ModuleMatch::Unknown}, readOnly, true},  // it does not
  };
  for (const Case& c : cases) {
    platform.listed = c.listed;
    platform.matches = c.matches;
    EXPECT_EQ(IsProcessRunning(platform, c.path.c_str()), c.running) << c.path << " " << c.listed.size();
  }
  // The trial opening for writing must not empty or change the file.
  EXPECT_EQ(ReadFileText(writable), "x");
}

TEST(IsProcessRunning, SeesARealChildUntilItEnds) {
  TemporaryFolder folder;
  std::string program = folder.Join("Runner.exe");
  CopyProgram(ChildProgram(), program);
  std::string release = folder.Join("release");
  // Names a file that does not exist yet; the child stays alive until the test writes it further
  // down.
  ScopedEnvironment wait("KESTRUNE_TEST_CHILD_WAIT", release);
  ScopedEnvironment record("KESTRUNE_TEST_CHILD_OUTPUT", folder.Join("argv"));
  bool ended = false;
  ASSERT_TRUE(LaunchProcess(
      Host(), program.c_str(), nullptr, [](void* flag) { *static_cast<bool*>(flag) = true; }, &ended));
  // The launch alone does not show how far the child has got; its record file shows that its own
  // code is running.
  ASSERT_TRUE(PumpUntil([&] { return fs::exists(folder.Join("argv")); }));

  EXPECT_TRUE(IsProcessRunning(Host(), program.c_str()));
  EXPECT_TRUE(IsProcessRunning(Host(), (folder.Path() + "/runner.EXE").c_str()));
  EXPECT_FALSE(IsProcessRunning(Host(), folder.Join("Walker.exe").c_str()));
  // The file name equals the running program's, so only the comparison of the main module can tell
  // the two apart.
  std::string twin = folder.Join("other/Runner.exe");  // same name, another file
  fs::create_directory(folder.Join("other"));
  CopyProgram(ChildProgram(), twin);
  EXPECT_FALSE(IsProcessRunning(Host(), twin.c_str()));

  Kestrune::Testing::WriteFileText(release, "");
  // The callback has to come first, since until then the child may still be listed.
  ASSERT_TRUE(PumpUntil([&] { return ended; }));
  EXPECT_FALSE(IsProcessRunning(Host(), program.c_str()));
}

// --- Opening addresses ---

TEST(OpenInBrowser, DecodesFileUrlsOnly) {
  ScriptedPlatform platform;
  struct Case {
    const char* text;
    const char* opened;
  } cases[] = {
      {"file://C:/My%20Docs/x.html", "file://C:/My Docs/x.html"},
      {"file%3A//x", "file%3A//x"},  // not a file URL as written
      {"http://host/a%20b", "http://host/a%20b"},
      {"FILE://a%20b", "FILE://a%20b"},      // the prefix is compared with its case
      {"file://a%4A%4a%zz!", "file://aJJ"},  // non-digits count as 0: a zero byte ends the text
      {"file://a%g1b",
       "file://a\x01"
       "b"},
      {"file://x%2", "file://x%2"},  // too short to decode
      {"file://%41%", "file://A%"},
  };
  for (const Case& c : cases) {
    // Emptied so that the size check below counts this call alone.
    platform.opened.clear();
    EXPECT_TRUE(OpenInBrowser(platform, c.text));
    ASSERT_EQ(platform.opened.size(), 1u);
    EXPECT_EQ(platform.opened[0], c.opened) << c.text;
  }
  // The scripted opener accepts everything, so these refusals come from OpenInBrowser itself.
  EXPECT_FALSE(OpenInBrowser(platform, ""));
  EXPECT_FALSE(OpenInBrowser(platform, nullptr));
}

// --- Temporary folders ---

class UniqueTempDirectory : public ::testing::Test {
 protected:
  std::string Shared() const { return folder_.Join("Kestrune"); }
  // The path expected for a drawn number: 10 gives Temp_0000000A. It is spelled out here on its
  // own, so a change of the naming scheme has to be made here too.
  std::string Named(std::uint32_t number, const char* prefix = "Temp") const {
    char name[64];
    std::snprintf(name, sizeof name, "%s_%08X", prefix, number);
    return Shared() + "/" + name;
  }

  // Declared before `temporary_`, whose initializer reads its path. Members are destroyed in
  // reverse, so the environment is restored before the folder object goes.
  TemporaryFolder folder_;
  ScopedEnvironment temporary_{"TMPDIR", folder_.Path()};
};

TEST_F(UniqueTempDirectory, MakesAPrivateFolderWithAnUnpredictableName) {
  char first[1024], second[1024];
  ASSERT_TRUE(GetUniqueTempDirectory(Host(), nullptr, first, sizeof first));
  ASSERT_TRUE(GetUniqueTempDirectory(Host(), "Installer", second, sizeof second));
  EXPECT_TRUE(std::regex_match(first, std::regex(Shared() + "/Temp_[0-9A-F]{8}"))) << first;
  EXPECT_TRUE(std::regex_match(second, std::regex(Shared() + "/Installer_[0-9A-F]{8}"))) << second;
  for (const std::string& made : {Shared(), std::string(first), std::string(second)}) {
    // symlink_status does not follow links, so a link to a folder would fail here.
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(made))) << made;
    // The mask leaves out the set-id and sticky bits, which a new folder may take over from its
    // parent on some systems.
    EXPECT_EQ(fs::status(made).permissions() & fs::perms::all, fs::perms::owner_all) << made;
  }
}

TEST_F(UniqueTempDirectory, NeverTakesAPlantedName) {
  ScriptedPlatform platform;
  // Names 1 and 2 are taken in different ways, by a folder with a file in it and by a link to an
  // existing folder. Following the link or reusing the folder would count as success, so the
  // result must be name 3.
  fs::create_directories(Named(1));
  Kestrune::Testing::WriteFileText(Named(1) + "/planted", "mine");
  fs::create_directory_symlink(folder_.Path(), Named(2));
  platform.numbers = {1, 2, 3};
  char out[1024];
  ASSERT_TRUE(GetUniqueTempDirectory(platform, nullptr, out, sizeof out));
  EXPECT_EQ(out, Named(3));
  EXPECT_EQ(ReadFileText(Named(1) + "/planted"), "mine");
  EXPECT_TRUE(fs::is_symlink(Named(2)));

  // Every name taken: nothing is made.
  platform.numbers = {1, 2, 3};
  // Name 3 now belongs to the folder made above, so all three attempts meet a taken name. `out`
  // still holds that folder's path and must come back empty.
  EXPECT_FALSE(GetUniqueTempDirectory(platform, nullptr, out, sizeof out));
  EXPECT_EQ(GetLastErrorCode(), Kestrune::Debug::ErrorAlreadyExists);
  EXPECT_STREQ(out, "");
}

TEST_F(UniqueTempDirectory, RefusesASharedFolderOthersControl) {
  ScriptedPlatform platform;
  char out[1024];
  fs::create_directory(Shared());
  // Set separately, because the process's umask may take rights away from a folder as it is made.
  fs::permissions(Shared(), fs::perms::all);
  platform.numbers = {7};
  EXPECT_FALSE(GetUniqueTempDirectory(platform, nullptr, out, sizeof out));
  EXPECT_EQ(GetLastErrorCode(), Kestrune::Debug::ErrorAccessDenied);
  EXPECT_FALSE(fs::exists(Named(7)));

  // remove deletes a folder only when it is empty, which the refusal above has left it.
  fs::remove(Shared());
  fs::create_directory(folder_.Join("elsewhere"), folder_.Path());
  // The link's target is itself private to the user, so being a link is the only ground left for a
  // refusal.
  fs::permissions(folder_.Join("elsewhere"), fs::perms::owner_all, fs::perm_options::replace);
  fs::create_directory_symlink(folder_.Join("elsewhere"), Shared());
  EXPECT_FALSE(GetUniqueTempDirectory(platform, nullptr, out, sizeof out));
  EXPECT_EQ(GetLastErrorCode(), Kestrune::Debug::ErrorAccessDenied);
  // Nothing may have been made through the link either.
  EXPECT_TRUE(fs::is_empty(folder_.Join("elsewhere")));
}

TEST_F(UniqueTempDirectory, RefusesBadPrefixesAndSmallBuffers) {
  char out[1024];
  // Both kinds of separator are refused, as are the two dot names, so a prefix cannot lead out of
  // the shared folder.
  for (const char* prefix : {"a/b", "a\\b", "..", "."}) {
    EXPECT_FALSE(GetUniqueTempDirectory(Host(), prefix, out, sizeof out)) << prefix;
    EXPECT_EQ(GetLastErrorCode(), Kestrune::Debug::ErrorInvalidParameter);
  }
  // The number takes eight digits whatever its value, so every path with the default prefix has
  // this length; the 1 is for the terminating zero.
  std::size_t exact = Named(0).size() + 1;
  std::vector<char> small(exact - 1);
  EXPECT_FALSE(GetUniqueTempDirectory(Host(), nullptr, small.data(), small.size()));
  EXPECT_EQ(GetLastErrorCode(), Kestrune::Debug::ErrorBufferTooSmall);
  // The size is checked before anything is made: neither the short buffer nor the bad prefixes
  // above have left even the shared folder behind.
  EXPECT_FALSE(fs::exists(Shared()));
  std::vector<char> fits(exact);
  EXPECT_TRUE(GetUniqueTempDirectory(Host(), nullptr, fits.data(), fits.size()));
}

// --- The process's arguments ---

TEST(CommandLineArguments, KeepsEveryArgumentWholeInOrder) {
  ScriptedPlatform platform;
  // 3007 characters, to show up a fixed buffer that would cut it.
  std::string longArgument = "--path=" + std::string(3000, 'x');
  platform.commandLine = {"installer", "", "caf\xc3\xa9 \"q\"", longArgument};
  CommandLineArguments arguments = GetCommandLineArgumentsUtf8(platform);
  ASSERT_EQ(arguments.Count(), 4u);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(arguments[i], platform.commandLine[i]);
  // The empty second argument counts as one of the four, so the closing null pointer is at index
  // 4.
  EXPECT_EQ(arguments.Vector()[4], nullptr);
  // The stored pointers lead into the object's own text block. Moving a vector hands over its
  // memory without relocating it, so they stay valid in the new object.
  CommandLineArguments moved = std::move(arguments);
  EXPECT_EQ(moved[3], longArgument);
}

TEST(CommandLineArguments, TheHostGivesThisProcessesArguments) {
  CommandLineArguments arguments = GetCommandLineArgumentsUtf8(Host());
  ASSERT_GE(arguments.Count(), 1u);
  // Relies on the test program's file name, so renaming the program means changing this text.
  EXPECT_EQ(fs::path(arguments[0]).filename(), "ProcessTest");
}

}  // namespace
