// Program paths on the host: how they map to host paths, the lookups that ignore case, and paths too long
// to take.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "Source/Platform/HostFile/HostPath.h"
#include "Source/Platform/HostFile/Test/HostFileTestSupport.h"
#include "Source/System/Memory/StackedAllocator.h"

namespace {

using namespace Kestrune::HostFileTesting;

std::string ReadThroughApi(const std::string& path) {
  void* block = nullptr;
  std::uint32_t size = 0;
  if (!ReadFileToBuffer(path.c_str(), &block, &size)) return "<unreadable>";
  std::string text(static_cast<char*>(block), size);
  Kestrune::Memory::FreeBlock(block);
  return text;
}

TEST_F(HostFile, ProgramPathsMapToHostPaths) {
  fs::create_directories(DriveC("games/sub"));
  fs::create_directories(Sandbox("disc"));
  fs::create_directories(sandbox_.Prefix() + "/dosdevices");
  fs::create_directory_symlink(Sandbox("disc"), sandbox_.Prefix() + "/dosdevices/d:");
  fs::create_directories(Sandbox("work"));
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
  for (const Refused& r : refused) {
    FileHandle file = nullptr;
    EXPECT_FALSE(OpenPath(r.programPath.c_str(), OpenWrite, &file)) << r.programPath;
    EXPECT_EQ(GetLastErrorCode(), r.code) << r.programPath;
  }
}

TEST_F(HostFile, BothSeparatorsWorkEverywhere) {
  for (char separator : {'/', '\\'}) {
    std::string base = std::string("C:") + separator + "sep" + (separator == '/' ? "slash" : "backslash");
    auto program = [&](const std::string& tail) { return base + separator + tail; };
    std::string hostBase = DriveC(separator == '/' ? "sepslash" : "sepbackslash");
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
  ASSERT_TRUE(WriteThroughApi("C:/MIXED/first.txt", "x"));
  EXPECT_TRUE(fs::exists(DriveC("mixed/exact.txt")));
  EXPECT_TRUE(fs::exists(DriveC("Mixed/first.txt")));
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
  struct Step {
    const char* change;
    std::function<void()> make;
    const char* lookup;    // a program path
    const char* expected;  // the host path it resolves to, below drive_c
  };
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
         fs::remove_all(DriveC("Level"));
         fs::create_directories(DriveC("Level"));
         WriteFileText(DriveC("Level/Delta.txt"), "d");
       },
       "C:/level/DELTA.txt", "Level/Delta.txt"},
  };
  for (const Step& step : steps) {
    step.make();
    Kestrune::HostFile::HostPath host;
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
    PathPresence presence = PathPresence::Unknown;
    struct stat status {};
    ASSERT_EQ(Kestrune::HostFile::ResolvePath(c.lookup, &host, &presence, &status), Kestrune::HostFile::PathResult::Ok);
    EXPECT_EQ(std::string(host.text), DriveC(c.expected)) << c.lookup;
    EXPECT_EQ(presence, c.presence) << c.lookup;
    struct stat expected {};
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
  ASSERT_EQ(Kestrune::HostFile::ResolvePath("C:/shared/FIRST.txt", &host), Kestrune::HostFile::PathResult::Ok);
  ASSERT_EQ(std::string(host.text), DriveC("Shared/First.txt"));  // the folder is indexed now
  const std::string childFile = DriveC("Shared/Child.txt");
  const std::string childFound = DriveC("Shared/Sibling.txt");
  const pid_t child = fork();
  ASSERT_GE(child, 0);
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
    _exit(found ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the child's lookup missed its own change";
  // The child's changes reach the parent's index through the parent's own events.
  for (const char* lookup : {"C:/shared/CHILD.TXT", "C:/Shared/SIBLING.txt"}) {
    ASSERT_EQ(Kestrune::HostFile::ResolvePath(lookup, &host), Kestrune::HostFile::PathResult::Ok);
    EXPECT_EQ(GetType(lookup), FileTypeFile) << lookup;
  }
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
  constexpr int Threads = 4, FilesEach = 150;
  std::vector<std::thread> writers;
  std::vector<int> missed(Threads, 0);
  for (int thread = 0; thread < Threads; ++thread) {
    writers.emplace_back([thread, &missed] {
      for (int file = 0; file < FilesEach; ++file) {
        const std::string name = "t" + std::to_string(thread) + "-" + std::to_string(file) + ".dat";
        std::string upper = "C:/SHARED/" + name;
        for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        if (!WriteThroughApi("C:/Shared/" + name, "x") || GetType(upper.c_str()) != FileTypeFile) ++missed[thread];
      }
    });
  }
  for (std::thread& writer : writers) writer.join();
  EXPECT_EQ(missed, std::vector<int>(Threads, 0));
  EXPECT_EQ(std::distance(fs::directory_iterator(DriveC("Shared")), fs::directory_iterator()), Threads * FilesEach);

  constexpr int Folders = 300;  // more than the layer keeps indexes of
  for (int round = 0; round < 2; ++round) {
    for (int folder = 0; folder < Folders; ++folder) {
      const std::string name = "Part" + std::to_string(folder);
      if (round == 0) {
        fs::create_directories(DriveC("Walk/" + name));
        WriteFileText(DriveC("Walk/" + name + "/Entry.txt"), name);
      }
      if (round == 1) fs::remove(DriveC("Walk/" + name + "/Entry.txt"));
      EXPECT_EQ(GetType(("C:/walk/" + name + "/ENTRY.TXT").c_str()), round == 0 ? FileTypeFile : FileTypeMissing)
          << name << " round " << round;
    }
  }
}

// A path of `length` bytes under `base` whose first `cut` bytes name an existing file.
std::string PathCutToExistingFile(const std::string& base, std::size_t cut, std::size_t length) {
  std::string path = base;
  while (cut - path.size() > 256) {
    path += "/" + std::string(200, 'd');
    fs::create_directory(path);
  }
  path += "/" + std::string(cut - path.size() - 1, 'f');
  WriteFileText(path, "victim");
  EXPECT_EQ(path.size(), cut);
  return path + "/" + std::string(length - cut - 1, 'x');
}

TEST_F(HostFile, TooLongPathsFailAndAreNeverCut) {
  std::string tooLong = PathCutToExistingFile(sandbox_.Path(), Kestrune::HostFile::MaxPathBytes, 1100);
  std::string victim = tooLong.substr(0, Kestrune::HostFile::MaxPathBytes);
  WriteFileText(Sandbox("source"), "source");
  EXPECT_EQ(GetType(victim.c_str()), FileTypeFile);  // the longest accepted path works

  FileHandle file = nullptr;
  EXPECT_FALSE(OpenPath(tooLong.c_str(), ReadExisting, &file));
  EXPECT_EQ(GetLastErrorCode(), Kestrune::Debug::ErrorFailed);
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

}  // namespace
