// Conformance of the file API on the host layer: each case runs in its own sandbox, which is also its
// installer prefix (drive C: is <sandbox>/prefix/drive_c).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "Source/Platform/HostFile/HostPath.h"
#include "Source/System/Debug/ErrorRecord.h"
#include "Source/System/File/File.h"
#include "Source/System/File/HostFileLayer.h"
#include "Source/System/Memory/StackedAllocator.h"
#include "Tests/Support/ChildPrograms.h"
#include "Tests/Support/FaultFileLayer.h"
#include "Tests/Support/FileContents.h"
#include "Tests/Support/RequiredTools.h"
#include "Tests/Support/TemporaryFolder.h"

namespace {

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

// The read-only open used throughout these cases. It includes OpenExisting, so a missing file is
// an error and is not created. The copy case expects the stack's own Copy to open its source with
// this same value.
constexpr std::uint32_t ReadExisting = OpenRead | OpenShareRead | OpenExisting;  // 0x1005

// Error messages and the name in an open file's information carry backslashes even for a host
// path, so expected texts go through here first: "/tmp/x" becomes "\tmp\x". The parameter is a
// copy, so the caller's path stays usable as a host path.
std::string Backslashed(std::string path) {
  for (char& c : path)
    if (c == '/') c = '\\';
  return path;
}

// Takes the record at the head of the error chain. With no record at all the answer is empty, so a
// comparison with an expected message fails as a normal test failure and no null pointer is read.
std::string NewestErrorMessage() {
  const Kestrune::Debug::ErrorRecord* newest = Kestrune::Debug::GetErrorChain();
  return newest != nullptr ? newest->message : "";
}

// Writes `text` into a new (or emptied) file through the API.
bool WriteThroughApi(const std::string& path, const std::string& text) {
  FileHandle file = nullptr;
  if (!OpenPath(path.c_str(), OpenWrite | OpenTruncate, &file)) return false;
  // The length goes in as the bytes wanted and comes back as the bytes done, so a write that
  // succeeds but falls short is told apart by comparing it with the text's size.
  std::uint32_t length = static_cast<std::uint32_t>(text.size());
  bool written = Write(file, text.data(), &length) && length == text.size();
  // Close stands first so that it runs even after a failed write. The other way round, the short
  // circuit would leave the handle open, along with any lock it holds.
  return Close(file) && written;
}

// Gives a marker text when the file cannot be read, so a comparison in the caller prints a clear
// mismatch and needs no second check. The buffer from ReadFileToBuffer belongs to the caller, so
// it is copied into the string before it is freed.
std::string ReadThroughApi(const std::string& path) {
  void* block = nullptr;
  std::uint32_t size = 0;
  if (!ReadFileToBuffer(path.c_str(), &block, &size)) return "<unreadable>";
  std::string text(static_cast<char*>(block), size);
  Kestrune::Memory::FreeBlock(block);
  return text;
}

// Takes away the write bits of owner, group and others and leaves the rest, so 0644 becomes 0444.
// Root can write to such a file as far as the system is concerned, so when the tests run as root a
// refusal has to come from the layer looking at the mode bits itself.
void MakeReadOnly(const std::string& path) {
  fs::permissions(path, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                  fs::perm_options::remove);
}

// Full-disk and cross-volume cases run on a small file system of their own: the test program runs the
// case again inside a private mount namespace (unshare --mount) with a tmpfs of SmallVolumeSize mounted
// on a folder of the sandbox, which the case finds in KESTRUNE_SMALL_VOLUME. No one outside that
// namespace sees the volume, and filling it takes nobody's memory. Without root or unshare the cases are
// skipped, except under CI (which runs as root), where that is a failure.
constexpr char SmallVolumeSetting[] = "KESTRUNE_SMALL_VOLUME";
// Has to hold the 300000 bytes of the move between file systems, yet stay small enough that a case
// can ask for more than is free without using much memory.
constexpr char SmallVolumeSize[] = "2m";

// Null in the ordinary run, which tells a case to hand itself to RunOnSmallVolume and return. In
// the run inside the namespace it is the mount point, and the case carries on with its real work.
const char* SmallVolume() { return std::getenv(SmallVolumeSetting); }

// Starts this test program again with a filter naming just the current case and judges it by exit
// code and output. The second run finds the setting in its environment, so it does not come back
// here and start a third.
void RunOnSmallVolume() {
  int exitCode = -1;
  // A harmless trial: running `true` in a new mount namespace shows whether unshare is installed
  // and permitted before anything depends on it.
  RunCommand("unshare --mount true 2>&1", &exitCode);
  if (getuid() != 0 || exitCode != 0) {
    if (Kestrune::Testing::IsContinuousIntegration())
      FAIL() << "CI must run the small-volume cases: it runs as root with unshare";
    GTEST_SKIP() << "a small volume of its own needs root and unshare";
  }
  const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
  std::string filter = std::string(test->test_suite_name()) + "." + test->name();
  Kestrune::Testing::TemporaryFolder mountPoint;
  // The mount point, program and filter reach the inner shell as $0, $1 and $2. The program's path
  // is read from /proc/self/exe here because inside the shell that link would name the shell.
  // Private propagation keeps the mount within the namespace, and exec makes the test program's
  // exit code the command's own.
  std::string command = std::string("unshare --mount --propagation private sh -c 'mount -t tmpfs -o size=") +
                        SmallVolumeSize + " kestrune-test \"$0\" && " + SmallVolumeSetting +
                        "=\"$0\" exec \"$1\" --gtest_filter=\"$2\"' '" + mountPoint.Path() + "' '" +
                        fs::read_symlink("/proc/self/exe").string() + "' '" + filter + "' 2>&1";
  std::string output = RunCommand(command, &exitCode);
  EXPECT_EQ(exitCode, 0) << output;
  // The exit code is not enough: a skipped case also ends with 0. The summary line shows that one
  // test really ran and passed.
  EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
}

// Uses lstat, so a link would give its own mode and not its target's. The mask drops the file type
// and keeps the permission and special bits: 0100644 becomes 0644.
mode_t ModeOf(const std::string& path) {
  struct stat status;
  EXPECT_EQ(lstat(path.c_str(), &status), 0) << path;
  return status.st_mode & 07777;
}

// The working directory belongs to the whole process and several cases change it, so the fixture
// notes it before a case and puts it back afterwards. Without that, relative paths in a later case
// would depend on which case ran before it.
class HostFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char folder[4096];
    ASSERT_NE(getcwd(folder, sizeof folder), nullptr);
    workingDirectory_ = folder;
  }
  // Runs before the members are destroyed, so the process has left the sandbox by the time
  // sandbox_ goes.
  void TearDown() override { ASSERT_EQ(chdir(workingDirectory_.c_str()), 0); }

  // Both helpers give host paths for checking results behind the API. DriveC("games/a.txt") is
  // where "C:\games\a.txt" should end up, while Sandbox names things outside any drive.
  std::string Sandbox(const std::string& relative) const { return sandbox_.Join(relative); }
  std::string DriveC(const std::string& relative) const { return sandbox_.DriveC(relative); }

  SandboxPrefix sandbox_;
  std::string workingDirectory_;
};

TEST_F(HostFile, ProgramPathsMapToHostPaths) {
  fs::create_directories(DriveC("games/sub"));
  fs::create_directories(Sandbox("disc"));
  fs::create_directories(sandbox_.Prefix() + "/dosdevices");
  // Drive D: exists because of this link in the prefix's dosdevices folder. Its target, the disc
  // folder, becomes the drive's root, which is why "d:/../j.txt" still lands inside disc.
  fs::create_directory_symlink(Sandbox("disc"), sandbox_.Prefix() + "/dosdevices/d:");
  fs::create_directories(Sandbox("work"));
  // Gives the two relative paths below a known start: "k.txt" belongs in work and "..\l.txt" one
  // folder above it.
  ASSERT_TRUE(SetWorkingDirectory(Sandbox("work").c_str()));
  struct Case {
    std::string programPath;
    std::string hostPath;
  } cases[] = {
      {"C:\\games\\a.txt", DriveC("games/a.txt")},
      {"c:/games/b.txt", DriveC("games/b.txt")},
      {"C:games\\c.txt", DriveC("games/c.txt")},
      {"C:\\games\\..\\..\\..\\d.txt", DriveC("d.txt")},  // never above the drive's root
      {"C:/games/./sub//e.txt", DriveC("games/sub/e.txt")},
      {"Z:" + Backslashed(Sandbox("f.txt")), Sandbox("f.txt")},
      {Backslashed(Sandbox("g.txt")), Sandbox("g.txt")},
      {Sandbox("h.txt"), Sandbox("h.txt")},
      {"D:\\i.txt", Sandbox("disc/i.txt")},
      {"d:/../j.txt", Sandbox("disc/j.txt")},
      {"k.txt", Sandbox("work/k.txt")},
      {"..\\l.txt", Sandbox("l.txt")},
  };
  for (const Case& c : cases) {
    // The content is the program path itself, so reading the expected host file shows both that a
    // file is there and that this very case put it there.
    EXPECT_TRUE(WriteThroughApi(c.programPath, c.programPath)) << c.programPath;
    EXPECT_EQ(ReadFileText(c.hostPath), c.programPath);
  }
  struct Refused {
    std::string programPath;
    std::int32_t code;
  } refused[] = {
      {"Q:\\nowhere.txt", Kestrune::Debug::ErrorOpenFailed},           // a letter the drive table does not have
      {"\\\\server\\share\\x.txt", Kestrune::Debug::ErrorOpenFailed},  // no network shares
      {"", Kestrune::Debug::ErrorOpenFailed},
  };
  // OpenWrite by itself creates a missing file, as the open-mode table shows, so these failures
  // are about the path and not about a file that is not there.
  for (const Refused& r : refused) {
    FileHandle file = nullptr;
    EXPECT_FALSE(OpenPath(r.programPath.c_str(), OpenWrite, &file)) << r.programPath;
    EXPECT_EQ(GetLastErrorCode(), r.code) << r.programPath;
  }
}

TEST_F(HostFile, BothSeparatorsWorkEverywhere) {
  for (char separator : {'/', '\\'}) {
    // The two rounds use different folder names, sepslash and sepbackslash, so neither can pass on
    // what the other left behind.
    std::string base = std::string("C:") + separator + "sep" + (separator == '/' ? "slash" : "backslash");
    auto program = [&](const std::string& tail) { return base + separator + tail; };
    std::string hostBase = DriveC(separator == '/' ? "sepslash" : "sepbackslash");
    // Makes the base folder, a and b in one call. The file operations that follow need the base
    // folder to exist.
    ASSERT_TRUE(CreateDirectory(program(std::string("a") + separator + "b").c_str(), true, false)) << separator;
    EXPECT_TRUE(fs::is_directory(hostBase + "/a/b"));
    ASSERT_TRUE(WriteThroughApi(program("one.txt"), "one"));
    EXPECT_TRUE(Copy(program("one.txt").c_str(), program("two.txt").c_str(), false));
    EXPECT_TRUE(Move(program("two.txt").c_str(), program(std::string("a") + separator + "three.txt").c_str()));
    EXPECT_EQ(ReadFileText(hostBase + "/a/three.txt"), "one");
    EXPECT_EQ(GetType(program("a").c_str()), FileTypeDirectory);
    EXPECT_TRUE(Delete(program("one.txt").c_str()));
    EXPECT_FALSE(fs::exists(hostBase + "/one.txt"));
    EXPECT_TRUE(RemoveDirectoryTree(base.c_str(), false));
    EXPECT_FALSE(fs::exists(hostBase));
  }
}

TEST_F(HostFile, ComponentsThatDoNotExistAsWrittenAreFoundIgnoringCase) {
  fs::create_directories(DriveC("Data/Sub"));
  WriteFileText(DriveC("Data/Sub/File.TXT"), "found");
  // Two folders that differ in case alone are possible on the host, so a lookup has to choose
  // between them; the steps below pin down how.
  fs::create_directories(DriveC("Mixed"));
  fs::create_directories(DriveC("mixed"));
  for (const char* path : {"C:/data/sub/file.txt", "C:\\DATA\\SUB\\FILE.TXT", "c:/Data/Sub/File.TXT"}) {
    EXPECT_EQ(ReadThroughApi(path), "found") << path;
    EXPECT_EQ(GetType(path), FileTypeFile) << path;
  }
  // New names go into the folder found, as written.
  ASSERT_TRUE(WriteThroughApi("C:/DATA/New.txt", "new"));
  EXPECT_EQ(ReadFileText(DriveC("Data/New.txt")), "new");
  // An exact match wins; otherwise the first match in byte order.
  ASSERT_TRUE(WriteThroughApi("C:/mixed/exact.txt", "x"));
  // "MIXED" matches neither folder as written. Upper-case letters come before lower-case ones in
  // byte order, so "Mixed" is chosen over "mixed".
  ASSERT_TRUE(WriteThroughApi("C:/MIXED/first.txt", "x"));
  EXPECT_TRUE(fs::exists(DriveC("mixed/exact.txt")));
  EXPECT_TRUE(fs::exists(DriveC("Mixed/first.txt")));
  // The source is found as New.txt and the destination folder as Data/Sub, while the new last name
  // stays exactly as given.
  EXPECT_TRUE(Move("C:/data/new.TXT", "C:/data/sub/moved.txt"));
  EXPECT_TRUE(fs::exists(DriveC("Data/Sub/moved.txt")));
  EXPECT_TRUE(Delete("c:\\DATA\\SUB\\MOVED.TXT"));
  EXPECT_FALSE(fs::exists(DriveC("Data/Sub/moved.txt")));
}

// A folder looked up once keeps an index of its names; every change to it, through the layer or behind
// it, shows in the very next lookup, and the index belongs to the folder, not to its path.
TEST_F(HostFile, CaseLookupsSeeEveryChangeToAFolderAtOnce) {
  fs::create_directories(DriveC("Flat"));
  WriteFileText(DriveC("Flat/Alpha.txt"), "a");
  // One change and the lookup made straight after it. The text in `change` is just the label shown
  // on failure.
  struct Step {
    const char* change;
    std::function<void()> make;
    const char* lookup;    // a program path
    const char* expected;  // the host path it resolves to, below drive_c
  };
  // The steps build on each other and must keep their order. Once BETA.txt is there it wins over
  // beta.txt by byte order; when it is deleted, Beta.txt finds beta.txt again; when that goes too,
  // nothing matches and the name comes back as it was asked for, Flat/Beta.txt.
  const Step steps[] = {
      {"the first lookup", [] {}, "C:/flat/ALPHA.txt", "Flat/Alpha.txt"},
      {"a file made through the layer", [] { ASSERT_TRUE(WriteThroughApi("C:/Flat/beta.txt", "b")); },
       "C:/FLAT/BETA.TXT", "Flat/beta.txt"},
      {"a rename behind the layer", [this] { fs::rename(DriveC("Flat/Alpha.txt"), DriveC("Flat/ALPHA.txt")); },
       "C:/flat/alpha.txt", "Flat/ALPHA.txt"},
      {"a case variant made behind it, first in byte order", [this] { WriteFileText(DriveC("Flat/BETA.txt"), "B"); },
       "C:/flat/Beta.txt", "Flat/BETA.txt"},
      {"that variant deleted through the layer", [] { ASSERT_TRUE(Delete("C:/Flat/BETA.txt")); }, "C:/flat/Beta.txt",
       "Flat/beta.txt"},
      {"a delete behind it", [this] { fs::remove(DriveC("Flat/beta.txt")); }, "C:/flat/Beta.txt", "Flat/Beta.txt"},
      {"a move through the layer", [] { ASSERT_TRUE(Move("C:/Flat/ALPHA.txt", "C:/Flat/Gamma.txt")); },
       "C:/flat/gamma.TXT", "Flat/Gamma.txt"},
      {"the folder renamed behind it", [this] { fs::rename(DriveC("Flat"), DriveC("Level")); }, "C:/LEVEL/gamma.txt",
       "Level/Gamma.txt"},
      {"a new folder at the old name", [this] { fs::create_directories(DriveC("Flat")); }, "C:/flat/GAMMA.txt",
       "Flat/GAMMA.txt"},
      {"the folder removed and made again behind it",
       [this] {
         // The path is the same afterwards but the folder is a new one, so an index kept by path
         // would still offer Gamma.txt and know nothing of Delta.txt.
         fs::remove_all(DriveC("Level"));
         fs::create_directories(DriveC("Level"));
         WriteFileText(DriveC("Level/Delta.txt"), "d");
       },
       "C:/level/DELTA.txt", "Level/Delta.txt"},
  };
  for (const Step& step : steps) {
    step.make();
    Kestrune::HostFile::HostPath host;
    // Asks the resolver directly because its host path shows which spelling was chosen. A name
    // that does not exist still resolves with Ok, so Ok says nothing about presence.
    ASSERT_EQ(Kestrune::HostFile::ResolvePath(step.lookup, &host), Kestrune::HostFile::PathResult::Ok);
    EXPECT_EQ(std::string(host.text), DriveC(step.expected)) << step.change;
  }
}

// A lookup says what it learned of the whole path on its way, so the layer need not look again: the
// path as written exists, or some component matched nothing, or neither is known.
TEST_F(HostFile, CaseLookupsTellWhetherThePathIsThere) {
  using Kestrune::HostFile::PathPresence;
  fs::create_directories(DriveC("Data/Sub"));
  WriteFileText(DriveC("Data/Sub/File.txt"), "12345");
  // A second way to the same folder, so the cases can show that a link to a folder is passed
  // through in the middle of a path, by its exact name and by a variant of it.
  fs::create_directory_symlink(DriveC("Data"), DriveC("Linked"));
  struct Case {
    const char* lookup;
    PathPresence presence;
    const char* expected;  // the host path, below drive_c
  } cases[] = {
      {"C:/Data/Sub/File.txt", PathPresence::Present, "Data/Sub/File.txt"},
      {"C:/Data/Sub", PathPresence::Present, "Data/Sub"},
      {"C:/data/sub/FILE.TXT", PathPresence::Unknown, "Data/Sub/File.txt"},  // a variant: not looked at
      {"C:/Data/Sub/New.txt", PathPresence::Missing, "Data/Sub/New.txt"},
      {"C:/DATA/sub/New.txt", PathPresence::Missing, "Data/Sub/New.txt"},
      {"C:/Data/Gone/New.txt", PathPresence::Missing, "Data/Gone/New.txt"},
      {"C:/Linked/Sub/New.txt", PathPresence::Missing, "Linked/Sub/New.txt"},
      {"C:/linked/SUB/file.txt", PathPresence::Unknown, "Linked/Sub/File.txt"},  // through the link
  };
  for (const Case& c : cases) {
    Kestrune::HostFile::HostPath host;
    // Starts as Unknown, so in the Present and Missing cases the lookup must have set it.
    PathPresence presence = PathPresence::Unknown;
    struct stat status {};
    ASSERT_EQ(Kestrune::HostFile::ResolvePath(c.lookup, &host, &presence, &status), Kestrune::HostFile::PathResult::Ok);
    EXPECT_EQ(std::string(host.text), DriveC(c.expected)) << c.lookup;
    EXPECT_EQ(presence, c.presence) << c.lookup;
    struct stat expected {};
    // For a path reported as present, the lookup also hands back its status. Inode and size are
    // compared with a fresh lstat to show that it belongs to the resolved object; in the other two
    // outcomes the status is not looked at.
    if (c.presence == PathPresence::Present && lstat(host.text, &expected) == 0) {
      EXPECT_EQ(status.st_ino, expected.st_ino) << c.lookup;
      EXPECT_EQ(status.st_size, expected.st_size) << c.lookup;
    }
  }
  // What GetType and the path information answer for a missing path agrees with the disk.
  EXPECT_EQ(GetType("C:/data/sub/new.txt"), FileTypeMissing);
  FileInfo info{};
  EXPECT_FALSE(GetPathInfo("C:/data/gone/new.txt", &info));
}

// A forked child keeps indexes of its own: it must not take the events its parent's indexes wait for,
// nor answer from its parent's.
TEST_F(HostFile, AForkedChildAndItsParentEachSeeEveryChange) {
  fs::create_directories(DriveC("Shared"));
  WriteFileText(DriveC("Shared/First.txt"), "1");
  Kestrune::HostFile::HostPath host;
  // Has to come before the fork: the child then starts with a copy of an index that is already
  // filled, which is the situation this case is about.
  ASSERT_EQ(Kestrune::HostFile::ResolvePath("C:/shared/FIRST.txt", &host), Kestrune::HostFile::PathResult::Ok);
  ASSERT_EQ(std::string(host.text), DriveC("Shared/First.txt"));  // the folder is indexed now
  const std::string childFile = DriveC("Shared/Child.txt");
  const std::string childFound = DriveC("Shared/Sibling.txt");
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  // The child uses plain calls and an exit code in place of test macros, since a failure recorded
  // in its memory would not reach the parent's test report.
  if (child == 0) {
    // Made behind the layer: only the child's own watch can tell it.
    std::FILE* made = std::fopen(childFile.c_str(), "w");
    if (made != nullptr) std::fclose(made);
    std::FILE* sibling = std::fopen(childFound.c_str(), "w");
    if (sibling != nullptr) std::fclose(sibling);
    Kestrune::HostFile::HostPath seen;
    const bool found =
        Kestrune::HostFile::ResolvePath("C:/SHARED/sibling.TXT", &seen) == Kestrune::HostFile::PathResult::Ok &&
        std::string(seen.text) == childFound;
    // Leaves at once, without exit handlers or flushing inherited output buffers. Returning from
    // here would let the child run on through the rest of the test program as a second copy.
    _exit(found ? 0 : 1);
  }
  int status = 0;
  // Waiting first means that both of the child's files exist before the parent looks, so a miss
  // below is the fault of an old index and not of timing.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the child's lookup missed its own change";
  // The child's changes reach the parent's index through the parent's own events.
  for (const char* lookup : {"C:/shared/CHILD.TXT", "C:/Shared/SIBLING.txt"}) {
    ASSERT_EQ(Kestrune::HostFile::ResolvePath(lookup, &host), Kestrune::HostFile::PathResult::Ok);
    EXPECT_EQ(GetType(lookup), FileTypeFile) << lookup;
  }
  // GetType above shows that something was found; this shows that the lookup led to the child's
  // spelling, Child.txt.
  ASSERT_EQ(Kestrune::HostFile::ResolvePath("C:/shared/child.txt", &host), Kestrune::HostFile::PathResult::Ok);
  EXPECT_EQ(std::string(host.text), childFile);
}

// Threads filling one folder each find their own new files ignoring case at once; and a walk over more
// folders than the layer keeps indexes of still finds every name.
TEST_F(HostFile, CaseLookupsKeepUpWithThreadsAndManyFolders) {
  fs::create_directories(DriveC("Shared"));
  // The stacks are built on this thread first: what this case checks is the lookups, not a first use of
  // the stacks from several threads at once.
  ASSERT_EQ(GetType("C:/shared"), FileTypeDirectory);
  // Together 600 files in one folder, with lookups running while other threads keep changing it.
  constexpr int Threads = 4, FilesEach = 150;
  std::vector<std::thread> writers;
  std::vector<int> missed(Threads, 0);
  for (int thread = 0; thread < Threads; ++thread) {
    // The thread number is captured by value because the loop goes on changing it. Each thread
    // counts in its own element of `missed`, so no lock is needed, and the counts are read after
    // the joins.
    writers.emplace_back([thread, &missed] {
      for (int file = 0; file < FilesEach; ++file) {
        const std::string name = "t" + std::to_string(thread) + "-" + std::to_string(file) + ".dat";
        std::string upper = "C:/SHARED/" + name;
        // Turns the whole path to upper case, for example "C:/SHARED/T0-0.DAT" for the file
        // t0-0.dat, so neither folder nor file can be found by its exact name. The cast to
        // unsigned char is needed because toupper is undefined for negative values.
        for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        if (!WriteThroughApi("C:/Shared/" + name, "x") || GetType(upper.c_str()) != FileTypeFile) ++missed[thread];
      }
    });
  }
  for (std::thread& writer : writers) writer.join();
  EXPECT_EQ(missed, std::vector<int>(Threads, 0));
  // Counts on the disk, past the layer: 4 times 150 files, with none lost and no extra entry made
  // under another spelling.
  EXPECT_EQ(std::distance(fs::directory_iterator(DriveC("Shared")), fs::directory_iterator()), Threads * FilesEach);

  constexpr int Folders = 300;  // more than the layer keeps indexes of
  // The first round creates the folders and looks each file up. The second comes back after many
  // other folders have been visited, so both a folder whose index was dropped and one whose index
  // was kept must give the right answer.
  for (int round = 0; round < 2; ++round) {
    for (int folder = 0; folder < Folders; ++folder) {
      const std::string name = "Part" + std::to_string(folder);
      if (round == 0) {
        fs::create_directories(DriveC("Walk/" + name));
        WriteFileText(DriveC("Walk/" + name + "/Entry.txt"), name);
      }
      // Deleted behind the layer, so an index that still held the name from the first round would
      // wrongly answer that the file is there.
      if (round == 1) fs::remove(DriveC("Walk/" + name + "/Entry.txt"));
      EXPECT_EQ(GetType(("C:/walk/" + name + "/ENTRY.TXT").c_str()), round == 0 ? FileTypeFile : FileTypeMissing)
          << name << " round " << round;
    }
  }
}

TEST_F(HostFile, OpenModes) {
  // One row for each way to open. Writing three bytes shows what the mode did to the old content:
  // "old data" becomes "new data" if it was kept and "new" if it was emptied. The two append modes
  // end alike but differ in the position after opening, 3 for append and 0 for append always.
  struct Case {
    const char* name;
    const char* existing;  // null: no file before
    std::uint32_t mode;
    bool opens;
    std::int32_t code;         // when it does not open
    std::uint64_t position;    // after opening
    const char* afterWriting;  // content after writing "new" (when writable)
  } cases[] = {
      {"read missing", nullptr, ReadExisting, false, Kestrune::Debug::ErrorOpenFailed, 0, nullptr},
      {"read existing", "old", ReadExisting, true, 0, 0, nullptr},
      {"create new over existing", "old", OpenWrite | OpenCreateNew, false, Kestrune::Debug::ErrorOpenFailed, 0,
       nullptr},
      {"create new", nullptr, OpenWrite | OpenCreateNew | OpenTruncate, true, 0, 0, "new"},
      {"truncate", "old data", OpenWrite | OpenTruncate, true, 0, 0, "new"},
      {"create always", "old data", OpenWrite | OpenCreateAlways, true, 0, 0, "new"},
      {"create always, locked", "old data", OpenWrite | OpenCreateAlways | OpenLock, true, 0, 0, "new"},
      {"create always, missing", nullptr, OpenWrite | OpenCreateAlways, true, 0, 0, "new"},
      {"existing only, missing", nullptr, OpenWrite | OpenExisting, false, Kestrune::Debug::ErrorOpenFailed, 0,
       nullptr},
      {"existing only", "old data", OpenWrite | OpenExisting, true, 0, 0, "new data"},
      {"open always, missing", nullptr, OpenWrite, true, 0, 0, "new"},
      {"append", "old", OpenWrite | OpenAppend, true, 0, 3, "oldnew"},
      {"append always", "old", OpenWrite | OpenAppendAlways | OpenExisting, true, 0, 0, "oldnew"},
      {"write-through", "old data", OpenWrite | OpenWriteThrough, true, 0, 0, "new data"},
  };
  for (const Case& c : cases) {
    // The file is named after the case, so no row sees a file left by another.
    std::string path = Sandbox(std::string(c.name) + ".bin");
    if (c.existing != nullptr) WriteFileText(path, c.existing);
    FileHandle file = nullptr;
    bool opened = OpenPath(path.c_str(), c.mode, &file);
    ASSERT_EQ(opened, c.opens) << c.name;
    if (!opened) {
      EXPECT_EQ(GetLastErrorCode(), c.code) << c.name;
      EXPECT_EQ(NewestErrorMessage(), "Win32 Open - " + Backslashed(path)) << c.name;
      continue;
    }
    // A value that no row expects, so a GetPosition that succeeds without storing anything is
    // noticed.
    std::uint64_t position = 99;
    EXPECT_TRUE(GetPosition(file, &position));
    EXPECT_EQ(position, c.position) << c.name;
    if (c.afterWriting != nullptr) {
      std::uint32_t length = 3;
      EXPECT_TRUE(Write(file, "new", &length)) << c.name;
    }
    EXPECT_TRUE(Close(file));
    if (c.afterWriting != nullptr) {
      EXPECT_EQ(ReadFileText(path), c.afterWriting) << c.name;
    }
  }
}

// The offsets 0 and 1 are ignored and the bytes go to the end of the file. The end is found anew
// at each write and not remembered per handle: AB brings the file to 5 bytes, CD through the other
// handle to 7, and EF through the first handle to 9.
TEST_F(HostFile, AppendAlwaysPutsPositionedWritesAtTheEnd) {
  std::string path = Sandbox("log.txt");
  WriteFileText(path, "old");
  FileHandle first = nullptr;
  FileHandle second = nullptr;
  ASSERT_TRUE(OpenPath(path.c_str(), OpenWrite | OpenAppendAlways, &first));
  ASSERT_TRUE(OpenPath(path.c_str(), OpenWrite | OpenAppendAlways, &second));
  std::uint32_t length = 2;
  EXPECT_TRUE(WriteAt(first, "AB", &length, 0));
  // Set again before each call because the previous write stored its own count there.
  length = 2;
  EXPECT_TRUE(WriteAt(second, "CD", &length, 1));
  length = 2;
  EXPECT_TRUE(Write(first, "EF", &length));
  EXPECT_TRUE(Close(first));
  EXPECT_TRUE(Close(second));
  EXPECT_EQ(ReadFileText(path), "oldABCDEF");
}

// The dangling link is the harder half. Following it would create a file at the link's target
// without anything having been overwritten, so the end of the case checks both that the old target
// is untouched and that the missing one has not appeared.
TEST_F(HostFile, CreateNewNeverFollowsALink) {
  const std::string target = Sandbox("outside");
  WriteFileText(target, "untouched");
  for (const std::string& link : {Sandbox("to-file"), Sandbox("to-nothing")}) {
    ASSERT_EQ(symlink(link == Sandbox("to-file") ? target.c_str() : Sandbox("missing").c_str(), link.c_str()), 0);
    FileHandle file = nullptr;
    EXPECT_FALSE(OpenPath(link.c_str(), OpenWrite | OpenCreateNew, &file)) << link;
    EXPECT_EQ(GetLastErrorCode(), Kestrune::Debug::ErrorOpenFailed);
  }
  EXPECT_EQ(ReadFileText(target), "untouched");
  EXPECT_FALSE(fs::exists(Sandbox("missing")));
}

// Locks are held per open; two opens of one process exclude each other as two processes do.
TEST_F(HostFile, LockingOpensWaitForEachOther) {
  const std::string path = Sandbox("locked");
  WriteFileText(path, "data");
  FileHandle writer = nullptr;
  ASSERT_TRUE(OpenPath(path.c_str(), OpenRead | OpenWrite | OpenLock, &writer));
  FileHandle plain = nullptr;
  ASSERT_TRUE(OpenPath(path.c_str(), ReadExisting, &plain)) << "opens without OpenLock are never held up";
  EXPECT_TRUE(Close(plain));

  // A reader waits while the writer holds the file and gets it once the writer lets go.
  bool readerOpened = false;
  FileHandle reader = nullptr;
  std::thread waiting([&] { readerOpened = OpenPath(path.c_str(), ReadExisting | OpenLock, &reader); });
  // Gives the other thread time to reach the lock while the writer still holds it. The length is
  // not critical for the result: a thread that starts late finds the lock free and still opens the
  // file.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(Close(writer));
  // The thread writes readerOpened and reader, so they may be read only after the join.
  waiting.join();
  ASSERT_TRUE(readerOpened);
  FileHandle secondReader = nullptr;
  ASSERT_TRUE(OpenPath(path.c_str(), ReadExisting | OpenLock, &secondReader)) << "readers share the lock";

  // A writer that never gets the lock gives up, and its truncation never happened.
  FileHandle truncating = nullptr;
  // Two readers hold the shared lock on this very thread, so it cannot come free during the call,
  // and the open has to give up by itself. The file must be emptied after the lock is gained and
  // not while opening, which the final look at the content proves.
  EXPECT_FALSE(OpenPath(path.c_str(), OpenWrite | OpenTruncate | OpenLock, &truncating));
  EXPECT_EQ(GetLastErrorCode(), Kestrune::Debug::ErrorSharingViolation);
  EXPECT_EQ(NewestErrorMessage(), "Win32 Open - locked by another process - " + Backslashed(path));
  EXPECT_TRUE(Close(reader));
  EXPECT_TRUE(Close(secondReader));
  EXPECT_EQ(ReadFileText(path), "data");
}

// A folder can be given as a program path or a host path. A missing folder and a plain file are
// both refused with the same code.
TEST_F(HostFile, SyncFolder) {
  fs::create_directories(DriveC("folder"));
  WriteFileText(DriveC("folder/file"), "x");
  EXPECT_TRUE(SyncFolder("C:\\folder"));
  EXPECT_TRUE(SyncFolder(DriveC("folder").c_str()));
  for (const std::string& path : {DriveC("missing"), DriveC("folder/file")}) {
    // Clears the code left by the previous round, which would otherwise satisfy the check below by
    // itself.
    SetLastErrorCode(0);
    EXPECT_FALSE(SyncFolder(path.c_str())) << path;
    EXPECT_EQ(GetLastErrorCode(), Kestrune::Debug::ErrorFailed);
  }
}

// The sandbox's file system may or may not sync as a whole; /proc's makes nothing durable and is refused.
TEST_F(HostFile, SyncVolume) {
  fs::create_directories(DriveC("folder"));
  WriteFileText(DriveC("folder/file"), "x");
  SetLastErrorCode(0);
  // Either answer is accepted, but a refusal must carry the code for an unsupported operation, and
  // a file inside the folder must get the same answer as the folder, since both are on one volume.
  const bool synced = SyncVolume("C:\\folder");
  if (!synced) {
    EXPECT_EQ(GetLastErrorCode(), Kestrune::Debug::ErrorUnsupported);
  }
  EXPECT_EQ(SyncVolume(DriveC("folder/file").c_str()), synced);
  // The two refusals have different codes, so a caller can tell a path that is not there from a
  // file system that cannot do this.
  const std::pair<std::string, std::int32_t> refused[] = {{DriveC("missing"), Kestrune::Debug::ErrorFailed},
                                                          {"/proc", Kestrune::Debug::ErrorUnsupported}};
  for (const auto& [path, code] : refused) {
    SetLastErrorCode(0);
    EXPECT_FALSE(SyncVolume(path.c_str())) << path;
    EXPECT_EQ(GetLastErrorCode(), code) << path;
  }
}

// Two objects have the same volume exactly when the system gives them the same device.
dev_t DeviceOf(const std::string& path) {
  struct stat status {};
  EXPECT_EQ(stat(path.c_str(), &status), 0) << path;
  return status.st_dev;
}

TEST_F(HostFile, PathInfoTellsTheVolume) {
  fs::create_directories(DriveC("folder"));
  WriteFileText(DriveC("folder/file"), "x");
  // Two objects in the sandbox and two in /proc. Comparing all sixteen pairs tests the volume
  // number both ways: equal within one file system and different across the two.
  const std::string paths[] = {DriveC("folder"), DriveC("folder/file"), "/proc", "/proc/self/status"};
  for (const std::string& first : paths) {
    for (const std::string& second : paths) {
      FileInfo one{};
      FileInfo other{};
      ASSERT_TRUE(GetPathInfo(first.c_str(), &one)) << first;
      ASSERT_TRUE(GetPathInfo(second.c_str(), &other)) << second;
      EXPECT_NE(one.volume, 0u) << first;
      // Compares two yes-or-no answers and not the numbers themselves, so the volume number need
      // not be the device number as long as it tells the same objects apart.
      EXPECT_EQ(one.volume == other.volume, DeviceOf(first) == DeviceOf(second)) << first << " " << second;
    }
  }
}

TEST_F(HostFile, ReadOnlyFilesAndFoldersDoNotOpenForWriting) {
  std::string locked = Sandbox("locked");
  WriteFileText(locked, "keep");
  MakeReadOnly(locked);
  ASSERT_EQ(symlink(locked.c_str(), Sandbox("to-locked").c_str()), 0);
  ASSERT_TRUE(fs::create_directory(Sandbox("folder")));
  FileHandle file = nullptr;
  // The file as written, through a link, and by a name that differs in case; a folder by any mode.
  for (const std::string& path : {locked, Sandbox("to-locked"), Sandbox("LOCKED"), Sandbox("folder")}) {
    // Five writing modes for each of the four paths, twenty refusals in all. Two of the modes
    // would empty the file, so the check must come before any truncation; the content is compared
    // afterwards. For root the system would grant the write to the file, so the layer may not
    // leave the decision to it.
    for (std::uint32_t mode : {OpenWrite | OpenExisting, OpenWrite | OpenTruncate, OpenRead | OpenWrite, OpenWrite | 0u,
                               OpenWrite | OpenCreateAlways | OpenLock}) {
      EXPECT_FALSE(OpenPath(path.c_str(), mode, &file)) << path << " " << mode;
      EXPECT_EQ(GetLastErrorCode(), Kestrune::Debug::ErrorOpenFailed) << path << " " << mode;
    }
  }
  EXPECT_TRUE(fs::is_directory(Sandbox("folder")));
  EXPECT_EQ(ReadFileText(locked), "keep");
  // Read-only forbids writing and nothing else: a plain read of the same file still opens.
  ASSERT_TRUE(OpenPath(locked.c_str(), ReadExisting, &file));
  EXPECT_TRUE(Close(file));
  EXPECT_TRUE(IsReadOnly(locked.c_str()));
  EXPECT_FALSE(OpenPath(sandbox_.Path().c_str(), ReadExisting, &file));  // a folder is no file
}

TEST_F(HostFile, NothingIsMadeWorldWritable) {
  // With an empty umask nothing is masked away, so the modes below are exactly those the layer
  // asks for: 0644 for a file and 0775 for a folder, with no write bit for others.
  mode_t previous = umask(0);
  ASSERT_TRUE(WriteThroughApi(Sandbox("file"), "x"));
  ASSERT_TRUE(CreateDirectory(Sandbox("plain").c_str(), false, false));
  // Makes two levels in one call, so the parent created on the way is checked as well as the
  // folder that was named.
  ASSERT_TRUE(CreateDirectory(Sandbox("shared/deeper").c_str(), true, true));
  umask(previous);
  EXPECT_EQ(ModeOf(Sandbox("file")), 0644u);
  EXPECT_EQ(ModeOf(Sandbox("plain")), 0775u);
  EXPECT_EQ(ModeOf(Sandbox("shared")), 0775u);
  EXPECT_EQ(ModeOf(Sandbox("shared/deeper")), 0775u);
}

// Every folder takes the umask, the ones made with the shared rights too: under 022 a folder is 0755,
// under 077 the user's own.
TEST_F(HostFile, FoldersAreMadeWithTheUmaskApplied) {
  for (const mode_t mask : {mode_t{022}, mode_t{077}}) {
    const std::string root = Sandbox("umask-" + std::to_string(mask));
    mode_t previous = umask(mask);
    // The results are kept and checked after the old umask is back, because a failing assertion
    // returns at once and would leave the whole process with the test's mask.
    const bool plain = CreateDirectory((root + "/plain").c_str(), true, false);
    const bool shared = CreateDirectory((root + "/shared/deeper").c_str(), true, true);
    umask(previous);
    ASSERT_TRUE(plain && shared);
    // The expected mode is 0775 with the mask's bits removed: 0755 under 022 and 0700 under 077,
    // for the parents as well as the last folder.
    for (const char* folder : {"/plain", "/shared", "/shared/deeper"})
      EXPECT_EQ(ModeOf(root + folder), 0775u & ~mask) << folder << " under " << mask;
  }
}

// The umask of the process while the object lives.
class ScopedUmask {
 public:
  // umask has no call that merely reads it; setting the new one returns the old one, which is kept
  // for the destructor.
  explicit ScopedUmask(mode_t mask) : previous_(umask(mask)) {}
  ~ScopedUmask() { umask(previous_); }
  // A copy would restore the umask a second time, at a moment of its own, so copying is ruled out.
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t previous_;
};

// Writes `bytes` at `offset` through an open handle.
bool WriteAtThroughApi(FileHandle file, const std::string& bytes, std::uint64_t offset) {
  // As in the other helpers, the count that comes back must equal the count asked for, so a short
  // write is a failure.
  std::uint32_t length = static_cast<std::uint32_t>(bytes.size());
  return WriteAt(file, bytes.data(), &length, offset) && length == bytes.size();
}

// The file's first bytes decide its execute bits, whichever way they were written, under any umask.
TEST_F(HostFile, FirstBytesDecideTheExecuteBits) {
  // The literal is split after \x7f because a hexadecimal escape takes in as many hex digits as
  // follow, and the E of ELF is one. The length covers the byte 0x7f, the three letters and three
  // more bytes.
  const std::string elf(
      "\x7f"
      "ELF\x02\x01\x01",
      7);
  const std::string script = "#!/bin/sh\necho keep\n";
  // `write` produces the file at the given path and tells whether all its calls succeeded;
  // `program` says whether execute bits are expected afterwards.
  struct Case {
    const char* name;
    std::function<bool(const std::string& path)> write;
    bool program;
  };
  // Writes the pieces in the order given, whatever their offsets. The new result stands before `&&
  // written`, so later pieces are still written after one fails, and the failure is not forgotten.
  const auto writePieces = [](const std::string& path, std::vector<std::pair<std::uint64_t, std::string>> pieces,
                              std::uint32_t mode) {
    FileHandle file = nullptr;
    if (!OpenPath(path.c_str(), mode, &file)) return false;
    bool written = true;
    for (const auto& [offset, bytes] : pieces) written = WriteAtThroughApi(file, bytes, offset) && written;
    return Close(file) && written;
  };
  const std::vector<Case> cases = {
      {"an ELF program", [&](const std::string& path) { return WriteThroughApi(path, elf); }, true},
      {"a script", [&](const std::string& path) { return WriteThroughApi(path, script); }, true},
      {"text", [](const std::string& path) { return WriteThroughApi(path, "the beacon is dark\n"); }, false},
      {"an empty file", [](const std::string& path) { return WriteThroughApi(path, ""); }, false},
      {"a script whose start is written last, a byte at a time",
       [&](const std::string& path) {
         // The body goes in at offset 2, then the second byte, then the first. The file begins
         // with "#!" only after the last write, so a decision taken on the first write alone would
         // be wrong.
         return writePieces(path, {{2, script.substr(2)}, {1, "!"}, {0, "#"}}, OpenWrite | OpenCreateNew);
       },
       true},
      {"a program cut short of its header",
       [&](const std::string& path) { return WriteThroughApi(path, elf.substr(0, 3)); }, false},
      {"a file that merely holds a script further on",
       [&](const std::string& path) { return WriteThroughApi(path, "\n" + script); }, false},
      {"a script rewritten as text",
       [&](const std::string& path) { return WriteThroughApi(path, script) && WriteThroughApi(path, "plain\n"); },
       false},
      {"text rewritten as a script",
       [&](const std::string& path) { return WriteThroughApi(path, "plain\n") && WriteThroughApi(path, script); },
       true},
      {"a script added to behind its start",
       [&](const std::string& path) {
         // The second open writes behind the existing script and does not touch its start, so the
         // execute bits given earlier must stay.
         return WriteThroughApi(path, script) &&
                writePieces(path, {{script.size(), "exit 0\n"}}, OpenWrite | OpenExisting);
       },
       true},
      {"text with a script added behind its start",
       [&](const std::string& path) {
         // "plain\n" is six bytes, so the script begins at offset 6. Its "#!" is the first thing
         // this open writes, but not the start of the file.
         return WriteThroughApi(path, "plain\n") && writePieces(path, {{6, script}}, OpenWrite | OpenExisting);
       },
       false},
      {"a script whose start was cut off again",
       [&](const std::string& path) {
         // The file begins as a script, is cut to nothing and then starts with two spaces, all
         // through one handle. What counts is the start it has at the end, not the one it had
         // first.
         FileHandle file = nullptr;
         if (!OpenPath(path.c_str(), OpenWrite | OpenCreateNew, &file)) return false;
         const bool cut = WriteAtThroughApi(file, script, 0) && SetSize(file, 0) && WriteAtThroughApi(file, "  ", 0);
         return Close(file) && cut;
       },
       false},
  };
  // The mask is applied to 0755 for a program and 0644 for the rest, so under 027 they end as 0750
  // and 0640.
  for (mode_t mask : {mode_t{022}, mode_t{077}, mode_t{027}}) {
    for (std::size_t index = 0; index < cases.size(); ++index) {
      const Case& c = cases[index];
      const std::string path = Sandbox("umask" + std::to_string(mask) + "-" + std::to_string(index));
      {
        // The block limits the umask to the writing. ASSERT_TRUE returns from the test on failure,
        // and the destructor restores the mask on that way out too.
        ScopedUmask scoped(mask);
        ASSERT_TRUE(c.write(path)) << c.name;
      }
      EXPECT_EQ(ModeOf(path), (c.program ? 0755u : 0644u) & ~mask) << c.name << ", umask 0" << std::oct << mask;
    }
  }
  // A move or a copy through the stack keeps the rule: the copy is written from its first byte.
  ASSERT_TRUE(WriteThroughApi(Sandbox("game"), script));
  // The copy comes first because the move takes the source away.
  ASSERT_TRUE(Copy(Sandbox("game").c_str(), Sandbox("copy").c_str(), false));
  ASSERT_TRUE(Move(Sandbox("game").c_str(), Sandbox("moved").c_str()));
  EXPECT_EQ(ModeOf(Sandbox("copy")) & 0111, ModeOf(Sandbox("moved")) & 0111);
  // Comparing the two files alone would also pass if neither had any execute bit, so the owner's
  // bit is required here.
  EXPECT_NE(ModeOf(Sandbox("moved")) & 0100, 0u);
}

// A file written and closed is let go at once, though the disk is started on its bytes after the close:
// a locking open gets it without waiting, and a program written so starts at once (a file still open for
// writing would not), also while many files just closed wait for the start, more than it takes at a time.
TEST_F(HostFile, AClosedFileIsLetGoAtOnce) {
  const std::string bytes(1 << 20, 'k');
  const int files = 300;
  // Each file is one MiB, opened with the lock, written and closed, which leaves a long row of
  // freshly closed files for the checks further down.
  for (int round = 0; round < files; ++round) {
    FileHandle file = nullptr;
    ASSERT_TRUE(
        OpenPath(Sandbox("closed" + std::to_string(round)).c_str(), OpenWrite | OpenCreateAlways | OpenLock, &file));
    ASSERT_TRUE(WriteAtThroughApi(file, bytes, 0));
    ASSERT_TRUE(Close(file));
  }
  for (int round = 0; round < 20; ++round) {
    const std::string path = Sandbox("program" + std::to_string(round));
    ASSERT_TRUE(WriteThroughApi(path, "#!/bin/sh\nexit 7\n"));
    // The file can be started because its "#!" start earned it execute bits. Exit code 7 comes
    // from the script itself; a shell that could not start it would give 126 or 127.
    const int status = std::system(("'" + path + "'").c_str());
    ASSERT_TRUE(WIFEXITED(status)) << round;
    EXPECT_EQ(WEXITSTATUS(status), 7) << round;
  }
  // Newest first: those the start has not reached yet.
  for (int round = files - 1; round >= 0; --round) {
    // Opened with the system call and not through the layer, so the lock is tested from outside.
    const int descriptor = open(Sandbox("closed" + std::to_string(round)).c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(descriptor, 0) << round;
    // LOCK_NB makes the call fail at once if another open still holds the file; without it a
    // leftover lock would show only as a pause. Closing the descriptor gives the lock back.
    EXPECT_EQ(flock(descriptor, LOCK_EX | LOCK_NB), 0) << round << ": the closed file is still locked";
    close(descriptor);
  }
}

TEST_F(HostFile, EndOfFileCodes) {
  std::string path = Sandbox("ten");
  WriteFileText(path, "0123456789");
  FileHandle file = nullptr;
  ASSERT_TRUE(OpenPath(path.c_str(), ReadExisting, &file));
  // The file has ten bytes and each read asks for four. From 8 two bytes come back as a plain
  // success; at exactly 10 the read succeeds with none and sets the end-of-file code; beyond that
  // it fails. Reads at an offset and reads from the current position follow the same rules.
  struct Case {
    bool positioned;
    std::uint64_t offset;  // or the position set before Read
    bool result;
    std::uint32_t count;
    std::int32_t code;  // 0: unchanged
    std::string message;
  } cases[] = {
      {true, 0, true, 4, 0, ""},
      {true, 8, true, 2, 0, ""},
      {true, 10, true, 0, Kestrune::Debug::ErrorEndOfFile, "Win32 Read - End of File - " + Backslashed(path)},
      {true, 11, false, 0, Kestrune::Debug::ErrorReadFailed, "Win32 Read - " + Backslashed(path) + " 4 0"},
      {false, 6, true, 4, 0, ""},
      {false, 10, true, 0, Kestrune::Debug::ErrorEndOfFile, "Win32 Read - End of File - " + Backslashed(path)},
      {false, 20, false, 0, Kestrune::Debug::ErrorReadFailed, "Win32 Read - " + Backslashed(path) + " 4 0"},
  };
  for (const Case& c : cases) {
    // Cleared for each row, so an expected 0 means that the read left the code alone.
    SetLastErrorCode(Kestrune::Debug::ErrorNone);
    char buffer[4];
    std::uint32_t length = 4;
    bool result;
    if (c.positioned) {
      result = ReadAt(file, buffer, &length, c.offset);
    } else {
      // Moving to 20, well past the end, is allowed; it is the read from there that fails.
      ASSERT_TRUE(SetPosition(file, static_cast<std::int64_t>(c.offset), 0));
      result = Read(file, buffer, &length);
    }
    EXPECT_EQ(result, c.result) << c.offset;
    EXPECT_EQ(length, c.count) << c.offset;
    EXPECT_EQ(GetLastErrorCode(), c.code) << c.offset;
    if (!c.message.empty()) {
      EXPECT_EQ(NewestErrorMessage(), c.message);
    }
  }
  EXPECT_TRUE(Close(file));
}

TEST_F(HostFile, CreateDirectoryWithAndWithoutParents) {
  fs::create_directories(DriveC("a"));
  WriteFileText(DriveC("a/file"), "x");
  struct Case {
    const char* path;
    bool createParents;
    bool expected;
  } cases[] = {
      {"C:\\a\\b\\c", true, true},  // makes b, then c
      {"C:\\a\\b\\c", true, true},  // exists already
      {"C:\\a", false, true},
      {"C:\\a\\x\\y", false, false},                // missing parent
      {"C:\\a\\file\\x", true, false},              // a file on the way
      {"C:\\a\\file", false, false},                // a file is no folder
      {"/proc/sys/kestrune-denied", false, false},  // refused, and the folder is not there
      {"/proc/sys/kestrune-denied/x", true, false},
  };
  // The order matters: the first row makes b and c, and the second asks for the same path to show
  // that an existing folder counts as success.
  for (const Case& c : cases) {
    SetLastErrorCode(Kestrune::Debug::ErrorNone);
    EXPECT_EQ(CreateDirectory(c.path, c.createParents, false), c.expected) << c.path;
    if (!c.expected) {
      EXPECT_EQ(GetLastErrorCode(), Kestrune::Debug::ErrorFailed) << c.path;
    }
  }
  EXPECT_TRUE(fs::is_directory(DriveC("a/b/c")));
  EXPECT_TRUE(CreateDirectory("/proc", false, false));  // refused, but the folder is there
}

TEST_F(HostFile, MovesNeverReplace) {
  WriteFileText(DriveC("a.txt"), "a");
  WriteFileText(DriveC("b.txt"), "b");
  WriteFileText(DriveC("name.txt"), "n");
  fs::create_directories(DriveC("folder/inner"));
  struct Case {
    const char* source;
    const char* destination;
    bool expected;
  } cases[] = {
      {"C:/a.txt", "C:/b.txt", false},
      {"C:/a.txt", "C:/B.TXT", false},  // b.txt under another case is still b.txt
      {"C:/a.txt", "C:/folder", false},
      {"C:/missing.txt", "C:/c.txt", false},
      {"C:/a.txt", "C:/nowhere/c.txt", false},
      {"C:/name.txt", "C:/NAME.TXT", true},  // a change of case is a rename
      {"C:/folder", "C:/moved-folder", true},
      {"C:/a.txt", "C:/moved-folder/inner/a.txt", true},
  };
  // The system's plain rename replaces an existing file, so the refusals are a rule the layer has
  // to add. The rows run in order, and the last one needs the folder already moved by the row
  // before it.
  for (const Case& c : cases) {
    SetLastErrorCode(Kestrune::Debug::ErrorNone);
    EXPECT_EQ(Move(c.source, c.destination), c.expected) << c.source << " -> " << c.destination;
    if (!c.expected) {
      EXPECT_EQ(GetLastErrorCode(), Kestrune::Debug::ErrorFailed);
    }
  }
  // Both refused moves onto this file, by its own name and by another case, must have left its
  // content alone.
  EXPECT_EQ(ReadFileText(DriveC("b.txt")), "b");
  EXPECT_EQ(ReadFileText(DriveC("NAME.TXT")), "n");
  // The change of case must leave one file under the new spelling, not a second one beside the
  // old.
  EXPECT_FALSE(fs::exists(DriveC("name.txt")));
  EXPECT_EQ(ReadFileText(DriveC("moved-folder/inner/a.txt")), "a");
}

TEST_F(HostFile, ReplacesTakeTheNameOfAFileInOneStep) {
  WriteFileText(DriveC("old.txt"), "old");
  WriteFileText(DriveC("new.txt"), "new");
  WriteFileText(DriveC("other.txt"), "other");
  fs::create_directories(DriveC("folder"));
  struct Case {
    const char* source;
    const char* destination;
    bool expected;
  } cases[] = {
      {"C:/new.txt", "C:/OLD.TXT", true},  // the existing file of that name, in any case, is replaced
      {"C:/other.txt", "C:/fresh.txt", true},
      {"C:/missing.txt", "C:/old.txt", false},
      {"C:/old.txt", "C:/folder", false},
      {"C:/folder", "C:/moved-folder", false},
      {"C:/fresh.txt", "C:/nowhere/fresh.txt", false},
  };
  // The rows depend on each other: the fourth uses the old.txt written over by the first, and the
  // last uses the fresh.txt made by the second.
  for (const Case& c : cases) {
    SetLastErrorCode(Kestrune::Debug::ErrorNone);
    EXPECT_EQ(Replace(c.source, c.destination), c.expected) << c.source << " -> " << c.destination;
    if (!c.expected) {
      EXPECT_EQ(GetLastErrorCode(), Kestrune::Debug::ErrorFailed);
    }
  }
  // The replaced file keeps its spelling on the disk: the request said OLD.TXT, the content went
  // to old.txt, and no second file appeared.
  EXPECT_EQ(ReadFileText(DriveC("old.txt")), "new");
  EXPECT_FALSE(fs::exists(DriveC("new.txt")));
  EXPECT_FALSE(fs::exists(DriveC("OLD.TXT")));
  EXPECT_EQ(ReadFileText(DriveC("fresh.txt")), "other");
  EXPECT_TRUE(fs::is_directory(DriveC("folder")));
}

TEST_F(HostFile, MovesAcrossFileSystemsCopyAndDelete) {
  // In the ordinary run this is all that happens here; the rest runs in the second process, which
  // has the volume.
  if (SmallVolume() == nullptr) return RunOnSmallVolume();
  std::string other = SmallVolume();
  std::vector<std::uint8_t> data = Kestrune::Testing::RandomBytes(300000, 7);
  WriteFileBytes(Sandbox("moving"), data);
  // A mode other than the 0644 of a newly made file, so the check after the move shows that it was
  // carried over.
  fs::permissions(Sandbox("moving"), fs::perms(0640));
  // Puts the write time a year back. A copy stamped with the current time would otherwise be hard
  // to tell from one that kept the original's.
  fs::last_write_time(Sandbox("moving"), fs::last_write_time(Sandbox("moving")) - std::chrono::hours(24 * 365));
  struct stat before;
  ASSERT_EQ(stat(Sandbox("moving").c_str(), &before), 0);
  fs::create_directories(Sandbox("folder"));
  WriteFileText(other + "/taken", "taken");

  // A rename cannot cross file systems, so the move has to copy and then delete. The checks after
  // it cover what a plain copy would lose: the source is gone, and time and mode are the
  // original's.
  EXPECT_TRUE(Move(Sandbox("moving").c_str(), (other + "/moved").c_str()));
  EXPECT_FALSE(fs::exists(Sandbox("moving")));
  EXPECT_EQ(ReadFileBytes(other + "/moved"), data);
  struct stat after;
  ASSERT_EQ(stat((other + "/moved").c_str(), &after), 0);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mode & 07777, 0640u);

  WriteFileText(Sandbox("second"), "second");
  // A taken name is refused here just as within one volume, and neither file may have changed: the
  // copying must not start by emptying the destination.
  EXPECT_FALSE(Move(Sandbox("second").c_str(), (other + "/taken").c_str()));
  EXPECT_EQ(ReadFileText(other + "/taken"), "taken");
  EXPECT_EQ(ReadFileText(Sandbox("second")), "second");
  EXPECT_FALSE(Move(Sandbox("folder").c_str(), (other + "/folder").c_str()));  // folders stay on their volume
  EXPECT_TRUE(fs::is_directory(Sandbox("folder")));
  EXPECT_FALSE(fs::exists(other + "/folder"));
}

TEST_F(HostFile, ReadOnlyFilesAreNotDeleted) {
  std::string locked = Sandbox("locked");
  WriteFileText(locked, "x");
  MakeReadOnly(locked);
  // The system decides a delete by the rights on the folder, not on the file, so it would allow
  // this one. The refusal is the layer's own rule, and it ends once SetNormalAttributes has given
  // back a write bit.
  EXPECT_FALSE(Delete(locked.c_str()));
  EXPECT_EQ(GetLastErrorCode(), Kestrune::Debug::ErrorFailed);
  EXPECT_TRUE(fs::exists(locked));
  EXPECT_TRUE(SetNormalAttributes(locked.c_str()));
  EXPECT_FALSE(IsReadOnly(locked.c_str()));
  EXPECT_TRUE(Delete(locked.c_str()));
  EXPECT_FALSE(fs::exists(locked));
  EXPECT_FALSE(Delete(sandbox_.Path().c_str()));  // a folder is not deleted as a file
  EXPECT_FALSE(Delete(Sandbox("missing").c_str()));
}

TEST_F(HostFile, RecursiveDeletesRemoveLinksWithoutFollowingThem) {
  fs::create_directories(Sandbox("outside/sub"));
  WriteFileText(Sandbox("outside/keep"), "keep");
  WriteFileText(Sandbox("outside/sub/keep"), "keep");
  // Serves as a marker: the removal below also clears read-only attributes, so if it followed a
  // link to this file, the file would end up writable even if it survived.
  MakeReadOnly(Sandbox("outside/keep"));
  fs::create_directories(Sandbox("tree/sub"));
  WriteFileText(Sandbox("tree/own"), "own");
  fs::create_directory_symlink(Sandbox("outside"), Sandbox("tree/linked-folder"));
  fs::create_directory_symlink(Sandbox("outside/sub"), Sandbox("tree/sub/linked-sub"));
  fs::create_symlink(Sandbox("outside/keep"), Sandbox("tree/linked-file"));
  fs::create_symlink(Sandbox("nowhere"), Sandbox("tree/dangling"));
  fs::create_directory_symlink(Sandbox("outside"), Sandbox("top-link"));

  EXPECT_TRUE(RemoveDirectoryTree(Sandbox("tree").c_str(), true));
  // symlink_status looks at the name itself and not at where a link leads, so a link left behind
  // is noticed even when its target is gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(Sandbox("tree"))));
  // The recursive form of the stack's RemoveDirectory on a link loses the link only.
  FileRequest request{};
  // The request goes to the stack directly. For this operation createParents is the switch for the
  // recursive form.
  request.operation = OperationRemoveDirectory;
  // The request holds a bare pointer, so the string needs a name of its own and must live until
  // the dispatch is over.
  std::string topLink = Sandbox("top-link");
  request.path = topLink.c_str();
  request.createParents = true;
  EXPECT_TRUE(GetFileSystemStack().Dispatch(&request));
  EXPECT_FALSE(fs::exists(fs::symlink_status(topLink)));

  EXPECT_EQ(ReadFileText(Sandbox("outside/keep")), "keep");
  EXPECT_EQ(ReadFileText(Sandbox("outside/sub/keep")), "keep");
  EXPECT_TRUE(IsReadOnly(Sandbox("outside/keep").c_str()));  // clearing attributes did not reach through
  EXPECT_FALSE(RemoveDirectoryTree(Sandbox("outside/keep").c_str(), false));  // a file is no tree
  EXPECT_TRUE(fs::exists(Sandbox("outside/keep")));
}

// A path of `length` bytes under `base` whose first `cut` bytes name an existing file.
std::string PathCutToExistingFile(const std::string& base, std::size_t cut, std::size_t length) {
  std::string path = base;
  // Nests folders of 200 letters until the rest fits into one name of at most 255 bytes. With a
  // base of 40 bytes and a cut of 600, the path grows to 241 and then 442, and the file name takes
  // the remaining 158 with its slash. The base must be shorter than the cut, as the subtraction is
  // unsigned.
  while (cut - path.size() > 256) {
    path += "/" + std::string(200, 'd');
    fs::create_directory(path);
  }
  path += "/" + std::string(cut - path.size() - 1, 'f');
  WriteFileText(path, "victim");
  EXPECT_EQ(path.size(), cut);
  // One slash and length - cut - 1 letters bring the path to exactly `length` bytes.
  return path + "/" + std::string(length - cut - 1, 'x');
}

TEST_F(HostFile, TooLongPathsFailAndAreNeverCut) {
  std::string tooLong = PathCutToExistingFile(sandbox_.Path(), Kestrune::HostFile::MaxPathBytes, 1100);
  // What the path would become if it were cut at the limit. It is a real file, so a call that
  // shortened the path would act on it and show itself here.
  std::string victim = tooLong.substr(0, Kestrune::HostFile::MaxPathBytes);
  WriteFileText(Sandbox("source"), "source");
  EXPECT_EQ(GetType(victim.c_str()), FileTypeFile);  // the longest accepted path works

  FileHandle file = nullptr;
  EXPECT_FALSE(OpenPath(tooLong.c_str(), ReadExisting, &file));
  EXPECT_EQ(GetLastErrorCode(), Kestrune::Debug::ErrorFailed);
  // The calls run while the array is being filled, from top to bottom. GetType has no success
  // flag, so its answer is turned into one: anything but "missing" counts as having accepted the
  // path.
  struct Refusal {
    const char* name;
    bool result;
  } refusals[] = {
      {"Delete", Delete(tooLong.c_str())},
      {"GetType", GetType(tooLong.c_str()) != FileTypeMissing},
      {"CreateDirectory", CreateDirectory(tooLong.c_str(), true, false)},
      {"Move", Move(tooLong.c_str(), Sandbox("moved").c_str())},
      {"Copy", Copy(Sandbox("source").c_str(), tooLong.c_str(), true)},
      {"RemoveDirectoryTree", RemoveDirectoryTree(tooLong.c_str(), true)},
      {"SetNormalAttributes", SetNormalAttributes(tooLong.c_str())},
  };
  for (const Refusal& r : refusals) EXPECT_FALSE(r.result) << r.name;
  EXPECT_EQ(ReadFileText(victim), "victim");
}

TEST_F(HostFile, CopyGoesThroughTheStackInTenMegabyteChunks) {
  constexpr std::uint32_t MB = 1024 * 1024;
  // 25 MB makes two full chunks and a last one of 5 MB, so the loop's end is covered as well as
  // its middle.
  std::vector<std::uint8_t> data = Kestrune::Testing::RandomBytes(25 * MB, 25);
  WriteFileBytes(Sandbox("source"), data);
  ScopedFileSystemStack stack;
  // Placed on the stack before the copy starts, so it notes the copy request and also the opens,
  // reads, writes and closes that the copy sends down in turn.
  RecordingFileLayer recorder(stack);
  ASSERT_TRUE(Copy(Sandbox("source").c_str(), Sandbox("copy").c_str(), false));

  std::vector<RecordedCall> calls = recorder.Calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.front().operation, OperationCopy);
  std::vector<RecordedCall> opens = recorder.CallsOf(OperationOpen);
  ASSERT_EQ(opens.size(), 2u);
  // The first open is the source, the second the destination; the exact modes are part of what is
  // checked.
  EXPECT_EQ(opens[0].mode, 0x1005u);
  EXPECT_EQ(opens[1].mode, 0xC02u);
  for (std::uint32_t operation : {OperationReadAt, OperationWriteAt}) {
    std::vector<RecordedCall> chunks = recorder.CallsOf(operation);
    ASSERT_EQ(chunks.size(), 3u) << OperationName(operation);
    std::uint32_t lengths[] = {10 * MB, 10 * MB, 5 * MB};
    for (std::size_t i = 0; i < 3; ++i) {
      // The offsets are 0, 10 MB and 20 MB, the same for reading and writing, so the chunks follow
      // one another without gap or overlap.
      EXPECT_EQ(chunks[i].value, 10ull * MB * i);
      EXPECT_EQ(chunks[i].length, lengths[i]);
      EXPECT_EQ(chunks[i].lengthAfter, lengths[i]);
      EXPECT_TRUE(chunks[i].result);
    }
  }
  EXPECT_EQ(recorder.CallsOf(OperationClose).size(), 2u);
  // A copy that fails removes its destination, as the next case shows; a good one must not send a
  // delete at all.
  EXPECT_TRUE(recorder.CallsOf(OperationDelete).empty());
  // Read from standard input, so that no file name gets into the output. Each line is then 32
  // digits, two spaces, a dash and a newline, 36 characters, and the two halves can be compared
  // directly.
  std::string digests = RunCommand("md5sum < '" + Sandbox("source") + "'; md5sum < '" + Sandbox("copy") + "'");
  ASSERT_EQ(digests.size(), 2 * 36u);
  EXPECT_EQ(digests.substr(0, 36), digests.substr(36));
}

TEST_F(HostFile, CopyOverwriteSelfCopyAndFailures) {
  WriteFileText(Sandbox("source"), "source");
  WriteFileText(Sandbox("taken"), "taken");
  EXPECT_FALSE(Copy(Sandbox("source").c_str(), Sandbox("taken").c_str(), false));
  EXPECT_EQ(GetLastErrorCode(), Kestrune::Debug::ErrorOpenFailed);
  EXPECT_EQ(ReadFileText(Sandbox("taken")), "taken");  // a refused copy deletes nothing
  EXPECT_TRUE(Copy(Sandbox("source").c_str(), Sandbox("taken").c_str(), true));
  EXPECT_EQ(ReadFileText(Sandbox("taken")), "source");
  EXPECT_FALSE(Copy(Sandbox("missing").c_str(), Sandbox("new").c_str(), true));
  EXPECT_EQ(GetLastErrorCode(), Kestrune::Debug::ErrorNotFound);
  EXPECT_FALSE(fs::exists(Sandbox("new")));
  // Onto itself (under another spelling, too) the copy would empty the source first.
  EXPECT_FALSE(Copy(Sandbox("source").c_str(), Backslashed(Sandbox("SOURCE")).c_str(), true));
  EXPECT_EQ(ReadFileText(Sandbox("source")), "source");
  std::vector<std::uint8_t> empty;
  WriteFileBytes(Sandbox("empty"), empty);
  EXPECT_TRUE(Copy(Sandbox("empty").c_str(), Sandbox("empty-copy").c_str(), false));
  EXPECT_EQ(fs::file_size(Sandbox("empty-copy")), 0u);

  ScopedFileSystemStack stack;
  // Added just here, so the copies above ran without it. The first write fails, the copy must
  // report that code, and the half-made destination must be gone.
  FaultFileLayer faults(stack);
  faults.FailNthCall(FileCallKind::Write, 1, Kestrune::Debug::ErrorWriteFailed);
  EXPECT_FALSE(Copy(Sandbox("source").c_str(), Sandbox("half").c_str(), false));
  EXPECT_EQ(GetLastErrorCode(), Kestrune::Debug::ErrorWriteFailed);
  EXPECT_FALSE(fs::exists(Sandbox("half")));
}

TEST_F(HostFile, PathInformationAgreesWithStat) {
  std::string path = Sandbox("info");
  WriteFileText(path, "twelve bytes");
  FileInfo info{};
  ASSERT_TRUE(GetPathInfo(path.c_str(), &info));
  // Asks stat(1) for size, creation, write and access time, the times with nine decimals, as a
  // reference that shares no code with the layer.
  std::string reference = RunCommand("stat -c '%s %.9W %.9Y %.9X' '" + path + "'");
  // Times here count nanoseconds from the start of 2000, which is 946684800 seconds after the
  // start of 1970. "946684801.000000005" becomes 1000000005. The nine decimals are whole
  // nanoseconds, so they are added as a number.
  auto toTimestamp = [](const std::string& seconds) {
    std::size_t dot = seconds.find('.');
    return (std::stoll(seconds.substr(0, dot)) - 946684800) * 1000000000LL + std::stoll(seconds.substr(dot + 1));
  };
  std::vector<std::string> fields;
  // Splits at spaces and at the closing newline. That newline ends the fourth field, so the loop
  // finishes exactly at the end of the text.
  for (std::size_t at = 0, next; at < reference.size(); at = next + 1) {
    next = reference.find_first_of(" \n", at);
    fields.push_back(reference.substr(at, next - at));
  }
  ASSERT_EQ(fields.size(), 4u) << reference;
  EXPECT_EQ(info.size, std::stoull(fields[0]));
  EXPECT_EQ(info.creationTime, toTimestamp(fields[1]));
  EXPECT_EQ(info.lastWriteTime, toTimestamp(fields[2]));
  EXPECT_EQ(info.lastAccessTime, toTimestamp(fields[3]));
  EXPECT_EQ(info.type, FileTypeFile);
  EXPECT_EQ(info.attributes, FileAttributeNormal);
  EXPECT_EQ(info.normal, 1u);
  // Information asked for by path has no name in it; information from an open file has one, as the
  // end of this case shows.
  EXPECT_EQ(info.name, nullptr);

  ASSERT_TRUE(GetPathInfo(sandbox_.Path().c_str(), &info));
  EXPECT_EQ(info.type, FileTypeDirectory);
  EXPECT_EQ(info.attributes, FileAttributeDirectory);
  EXPECT_EQ(info.normal, 0u);

  // The last-write time set through an open file, checked against date(1).
  FileHandle file = nullptr;
  ASSERT_TRUE(OpenPath(path.c_str(), OpenRead | OpenWrite | OpenExisting, &file));
  FileInfo stamp{};
  stamp.lastWriteTime = 86400LL * 1000000000LL + 5;  // 2000-01-02 00:00:00.000000005 UTC
  FileRequest request{};
  request.operation = OperationSetInfo;
  request.file = file;
  request.info = &stamp;
  // The other fields of the stamp are zero, and the mask names the write time alone as the one to
  // set.
  request.infoMask = InfoMaskLastWriteTime;
  EXPECT_TRUE(GetFileSystemStack().Dispatch(&request));
  FileInfo cached{};
  EXPECT_TRUE(GetFileInfo(file, &cached));
  EXPECT_EQ(cached.lastWriteTime, stamp.lastWriteTime);
  EXPECT_EQ(std::string(cached.name), Backslashed(path));
  EXPECT_TRUE(Close(file));
  // Checked after the close and by another program, so the time must have reached the disk and the
  // close must not have replaced it.
  EXPECT_EQ(RunCommand("date -u -r '" + path + "' '+%F %T.%N'"), "2000-01-02 00:00:00.000000005\n");
}

TEST_F(HostFile, RootLengthsAndAbsolutePaths) {
  // The root takes in the separator after a drive or share: "C:/x" has 3 and "//srv/share/dir" has
  // 12. A drive or "/" with nothing behind it does not count as absolute, while a bare
  // "//srv/share" does.
  struct Case {
    const char* path;
    std::uint32_t rootLength;
    bool absolute;
  } cases[] = {
      {"C:", 2, false},          {"C:/x", 3, true},    {"C:\\", 3, false},  {"//srv/share/dir", 12, true},
      {"//srv/share", 11, true}, {"\\\\srv", 5, true}, {"dir/x", 0, false}, {"/x", 1, true},
      {"\\x", 1, true},          {"/", 1, false},      {"", 0, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(GetRootLength(c.path), c.rootLength) << c.path;
    EXPECT_EQ(IsAbsolutePath(c.path), c.absolute) << c.path;
  }
}

TEST_F(HostFile, AbsolutePathsAreMadeAsText) {
  ASSERT_TRUE(SetWorkingDirectory(sandbox_.Path().c_str()));
  std::string here = sandbox_.Path();
  // The work is done on the text alone, so the paths need not exist. Backslashes come out as
  // slashes, the drive letter keeps its case, a closing slash is kept, and ".." stops at the root,
  // which for a network path includes the share.
  struct Case {
    std::string path;
    std::string expected;
  } cases[] = {
      {"C:\\a\\..\\b", "C:/b"},
      {"c:/a/./b/", "c:/a/b/"},
      {"C:", "C:/"},
      {"C:\\..\\..", "C:/"},
      {"\\\\srv\\share\\x\\..\\..\\y", "//srv/share/y"},
      {"/tmp//x/../y", "/tmp/y"},
      {"rel\\x", here + "/rel/x"},
      {"..", fs::path(here).parent_path().string()},
      {"sub/", here + "/sub/"},
  };
  for (const Case& c : cases) {
    // Filled beforehand, so a call that reports success without writing anything fails the
    // comparison.
    char out[260] = "junk";
    EXPECT_TRUE(MakeAbsolutePath(c.path.c_str(), out, sizeof out)) << c.path;
    EXPECT_EQ(std::string(out), c.expected) << c.path;
  }
  char small[4];
  EXPECT_FALSE(MakeAbsolutePath("C:\\long", small, sizeof small));  // never cut
  EXPECT_FALSE(MakeAbsolutePath("", small, sizeof small));
}

TEST_F(HostFile, WorkingDirectory) {
  ASSERT_TRUE(SetWorkingDirectory("C:\\"));
  char out[4096];
  ASSERT_TRUE(GetWorkingDirectory(out, sizeof out));
  // The working directory comes back as a host path and not as "C:\". The expected path goes
  // through canonical because the system reports the directory with its links resolved.
  EXPECT_EQ(std::string(out), fs::canonical(DriveC("")).string());
  ASSERT_TRUE(WriteThroughApi("relative.txt", "r"));
  EXPECT_EQ(ReadFileText(DriveC("relative.txt")), "r");
  char small[4] = "abc";
  EXPECT_FALSE(GetWorkingDirectory(small, sizeof small));
  // A buffer that is too small is emptied; neither the old text nor the front of the path is left
  // in it.
  EXPECT_EQ(small[0], '\0');
  EXPECT_FALSE(SetWorkingDirectory("C:\\missing"));
}

// Goes to the callback as its user value, collecting the entries and saying when to stop. The
// default is far above what these cases list, so it does not stop them.
struct Listing {
  std::vector<std::string> entries;
  std::size_t stopAfter = 100;
};

bool ListEntry(const FileEnumerateEntry& entry) {
  auto* listing = static_cast<Listing*>(entry.userValue);
  // Stored before the check, so the entry that ends the walk is counted too. With stopAfter at 2,
  // the first entry gives 1 < 2 and goes on, the second gives 2 < 2 and stops.
  listing->entries.push_back(std::string(entry.directoryPath) + "|" + entry.name + (entry.isDirectory ? "/" : ""));
  return listing->entries.size() < listing->stopAfter;
}

TEST_F(HostFile, EnumerateSortsIgnoringCaseAndNeverCallsLinksFolders) {
  fs::create_directories(Sandbox("list/Beta"));
  WriteFileText(Sandbox("list/alpha"), "");
  WriteFileText(Sandbox("list/Gamma"), "");
  fs::create_directory_symlink(Sandbox("list/Beta"), Sandbox("list/delta"));
  // Wrong case, backslashes and a closing separator at once. The callback gets the folder exactly
  // as the caller wrote it, which the expected entries rely on.
  std::string path = Backslashed(Sandbox("LIST")) + "\\";
  Listing listing;
  EXPECT_TRUE(Enumerate(path.c_str(), &listing, &ListEntry, false));
  // In byte order Beta and Gamma would come before alpha. The link delta leads to a folder but has
  // no slash here, so a caller walking a tree does not go into it.
  EXPECT_EQ(listing.entries,
            (std::vector<std::string>{path + "|alpha", path + "|Beta/", path + "|delta", path + "|Gamma"}));
  Listing stopped;
  stopped.stopAfter = 2;
  // A walk ended by the callback returns false, the same answer as for a folder that cannot be
  // listed.
  EXPECT_FALSE(Enumerate(path.c_str(), &stopped, &ListEntry, false));
  EXPECT_EQ(stopped.entries.size(), 2u);
  EXPECT_FALSE(Enumerate(Sandbox("missing").c_str(), &listing, &ListEntry, false));
}

TEST_F(HostFile, SizesPositionsAndFreeSpace) {
  FileHandle file = nullptr;
  ASSERT_TRUE(OpenPath(Sandbox("sized").c_str(), OpenRead | OpenWrite, &file));
  std::uint32_t length = 4;
  ASSERT_TRUE(Write(file, "abcd", &length));
  EXPECT_TRUE(SetSize(file, 10));
  std::uint64_t position = 0;
  EXPECT_TRUE(GetPosition(file, &position));
  EXPECT_EQ(position, 4u);  // SetSize leaves the position alone
  EXPECT_EQ(GetCachedFileInfo(file).size, 10u);
  EXPECT_TRUE(SetSize(file, 2));
  // Counts from the end: the file has been cut to 2 bytes, so -1 leads to position 1.
  EXPECT_TRUE(SetPosition(file, -1, 2));
  EXPECT_TRUE(GetPosition(file, &position));
  EXPECT_EQ(position, 1u);
  // Five before the start would be a negative position, which is refused.
  EXPECT_FALSE(SetPosition(file, -5, 0));
  EXPECT_EQ(GetLastErrorCode(), Kestrune::Debug::ErrorFailed);
  EXPECT_TRUE(Flush(file));
  EXPECT_TRUE(Close(file));
  EXPECT_EQ(ReadFileText(Sandbox("sized")), "ab");

  EXPECT_GT(GetFreeSpace((Sandbox("not/yet/there") + "/file").c_str()), 0u);  // the path need not exist
  EXPECT_GT(GetFreeSpace("C:\\"), 0u);
  EXPECT_EQ(GetFreeSpace(""), 0u);
}

// Positioned writes through one handle may come from several threads at once (the header allows it):
// every byte lands, and the handle's information is refreshed after them.
TEST_F(HostFile, ConcurrentPositionedWritesThroughOneHandle) {
  constexpr std::size_t Writers = 8;
  constexpr std::size_t Slice = 64 * 1024;
  const std::vector<std::uint8_t> bytes = Kestrune::Testing::RandomBytes(Writers * Slice, 17);
  FileHandle file = nullptr;
  ASSERT_TRUE(OpenPath(Sandbox("shared").c_str(), OpenRead | OpenWrite, &file));
  EXPECT_EQ(GetCachedFileInfo(file).size, 0u);
  std::vector<std::thread> writers;
  // Elements of type char, because vector<bool> packs several into one byte and threads setting
  // neighbours would disturb each other.
  std::vector<char> written(Writers, 0);
  for (std::size_t writer = 0; writer < Writers; ++writer) {
    writers.emplace_back([&, writer] {
      // Small pieces, interleaved with the other writers', in reverse order within the slice.
      bool ok = true;
      // Counts down from 65536 to 4096 and ends at 0. The slice is a multiple of 4096, so the
      // unsigned counter meets 0 exactly and does not wrap round.
      for (std::size_t piece = Slice; piece > 0 && ok; piece -= 4096) {
        // For writer 1 the first piece starts at 65536 + 65536 - 4096 = 126976 and the last at
        // 65536. No two pieces overlap, so the result is the same in whatever order the writes
        // arrive.
        const std::uint64_t offset = writer * Slice + piece - 4096;
        std::uint32_t length = 4096;
        ok = WriteAt(file, bytes.data() + offset, &length, offset) && length == 4096;
      }
      written[writer] = ok ? 1 : 0;
    });
  }
  for (std::thread& writer : writers) writer.join();
  EXPECT_EQ(written, std::vector<char>(Writers, 1));
  // 8 slices of 65536 bytes make 524288. The size read before the writes was 0, so an answer kept
  // from then would show.
  EXPECT_EQ(GetCachedFileInfo(file).size, bytes.size());
  EXPECT_TRUE(Close(file));
  EXPECT_EQ(ReadFileBytes(Sandbox("shared")), bytes);
}

TEST_F(HostFile, GrowingPastTheFreeSpaceFailsAsDiskFull) {
  if (SmallVolume() == nullptr) return RunOnSmallVolume();
  std::string path = std::string(SmallVolume()) + "/full";
  WriteFileText(path, "");
  std::uint64_t free = GetFreeSpace(path.c_str());
  ASSERT_GT(free, 0u);
  FileHandle file = nullptr;
  ASSERT_TRUE(OpenPath(path.c_str(), OpenWrite | OpenExisting, &file));
  // One MiB more than is free, so the volume cannot hold it even if a little space is given back
  // meanwhile.
  EXPECT_FALSE(SetSize(file, free + (std::uint64_t{1} << 20)));
  EXPECT_EQ(GetLastErrorCode(), Kestrune::Debug::ErrorDiskFull);
  // The failed attempt must leave the handle usable and must not keep the space it could not fill
  // up.
  EXPECT_TRUE(SetSize(file, free / 2)) << "what fits still fits";
  EXPECT_TRUE(Close(file));
}

TEST_F(HostFile, ReopenAndTheUnusedOperation) {
  std::string path = Sandbox("reopened");
  FileHandle file = nullptr;
  ASSERT_TRUE(OpenPath(path.c_str(), OpenWrite | OpenCreateAlways, &file));
  std::uint32_t length = 4;
  ASSERT_TRUE(Write(file, "data", &length));
  FileRequest request{};
  // Sent straight to the stack with the same handle, which afterwards serves for reading although
  // it was first opened for writing alone.
  request.operation = OperationReopen;
  request.file = file;
  request.mode = OpenRead;
  ASSERT_TRUE(GetFileSystemStack().Dispatch(&request));
  char buffer[4];
  EXPECT_TRUE(ReadAtCompat(buffer, file, 0, 4));  // not emptied by the create-always of the first open
  // The buffer has no closing zero, so the length is given.
  EXPECT_EQ(std::string(buffer, 4), "data");
  EXPECT_TRUE(Close(file));

  // An operation that no layer carries out must come back as a failure with the code for
  // unsupported.
  FileRequest unused{};
  unused.operation = OperationUnused;
  EXPECT_FALSE(GetFileSystemStack().Dispatch(&unused));
  EXPECT_EQ(GetLastErrorCode(), Kestrune::Debug::ErrorUnsupported);
}

}  // namespace
