// The path model and its queries.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "Installer/Source/Foundation/App/NextRandom.h"
#include "Installer/Source/Engine/Commit/ConflictManager.h"
#include "Source/System/String/String.h"
#include "Tests/Support/TemporaryFolder.h"
#include "Tests/Support/TreeSnapshot.h"
#include "Installer/Source/Foundation/Symbols/SymbolTable.h"

namespace Kestrune::Installer {
namespace {

namespace fs = std::filesystem;
using Testing::FileObject;
using Testing::FolderObject;
using Testing::LinkObject;

// Checks how the model names objects and reports their state pass by pass, using real files in a
// sandbox that stands for drive C. Most tests put a tree on disk, register changes and then query
// the manager; apart from the placeholder check in the state test, nothing is made on disk by the
// manager. The order matters, because a path is probed when its node is first made: a file written
// after that is not seen as having been there. Each test gets a fresh sandbox and manager. The
// path order and the absolute path check need neither and are tested without the fixture.
class ConflictModelTest : public ::testing::Test {
 protected:
  // May be called again during a test to add objects the model has not looked at. Names in the
  // tree are relative to C:\Game. An empty tree still has to leave C:\Game there, since later
  // lookups inside it ask the disk only when the folder existed at the start.
  void Write(const Testing::Tree& tree) { Testing::WriteTree(sandbox_.DriveC("Game"), tree); }

  // Declared first so that it is destroyed last, after the manager that works on its files.
  Testing::SandboxPrefix sandbox_;
  const InstallerProductData product_;
  // The manager keeps a reference to product_, which therefore has to be declared before it.
  ConflictManager manager_{product_};
};

TEST_F(ConflictModelTest, AnEmptyModel) {
  EXPECT_EQ(manager_.GetMaxPass(), 0u);
  // FindNode makes no node, unlike the queries, so looking here leaves the map empty.
  EXPECT_EQ(manager_.FindNode("C:\\Game"), nullptr);
}

TEST_F(ConflictModelTest, PathsArePutTogetherFromTheNamesOfEachPass) {
  Write({});
  // The folder is new in pass 1 and the file in pass 2, so the two names in the file's path change
  // at different passes.
  ASSERT_FALSE(manager_.AddFolder(1, "C:\\Game\\Data", DefaultUninstallInfo, ReplaceResolution, false, true).IsError());
  ASSERT_FALSE(manager_.AddFile(2, "C:\\Game\\Data\\a.dat", DefaultUninstallInfo, ReplaceResolution, false).IsError());
  // A root keeps the whole root as its name; components are joined by exactly one '\'.
  EXPECT_EQ(manager_.GetPathInPass(0, "C:/Game/Data/a.dat/"), "C:\\Game\\Data\\a.dat");
  EXPECT_EQ(manager_.GetPathInPass(1, "C:\\Game\\Data"), "C:\\Game\\Data.temp");
  // Each part of the path takes its own name for the pass: the folder has been Data.temp since
  // pass 1, and the file becomes a.dat.temp in pass 2.
  EXPECT_EQ(manager_.GetPathInPass(2, "C:\\Game\\Data\\a.dat"), "C:\\Game\\Data.temp\\a.dat.temp");
  // Nothing is registered in pass 3, so it inherits the names of pass 2.
  EXPECT_EQ(manager_.GetPathInPass(3, "C:\\Game\\Data\\a.dat"), "C:\\Game\\Data.temp\\a.dat.temp");
  // The file does not exist yet at the start of pass 2.
  EXPECT_EQ(manager_.GetPathBeforePass(2, "C:\\Game\\Data\\a.dat"), "C:\\Game\\Data.temp\\a.dat");
  EXPECT_EQ(manager_.GetPathBeforePass(0, "C:/Game//x/"), "C:/Game//x/") << "pass 0 leaves the text as it is";
  // Registrations only reach pass 2, but the query for pass 3 above extended the file's node to
  // the four entries 0 to 3, and 4 - 1 = 3. Queries therefore count here too.
  EXPECT_EQ(manager_.GetMaxPass(), 3u);
}

TEST_F(ConflictModelTest, AFileWrittenInTwoPassesHasTwoTemporaryNames) {
  Write({{"a.dat", FileObject("old")}});
  ASSERT_FALSE(manager_.AddFile(1, "C:\\Game\\a.dat", DefaultUninstallInfo, ReplaceResolution, false).IsError());
  ASSERT_FALSE(manager_.AddFile(2, "C:\\Game\\a.dat", DefaultUninstallInfo, ReplaceResolution, false).IsError());
  EXPECT_EQ(manager_.GetPathInPass(1, "C:\\Game\\a.dat"), "C:\\Game\\a.dat.temp");
  // The new name is built on the name of the pass before, not on the final name: a.dat,
  // a.dat.temp, a.dat.temp.temp. Both versions can so exist side by side while pass 2 reads the
  // one and writes the other.
  EXPECT_EQ(manager_.GetPathInPass(2, "C:\\Game\\a.dat"), "C:\\Game\\a.dat.temp.temp");
  EXPECT_EQ(manager_.GetPathBeforePass(2, "C:\\Game\\a.dat"), "C:\\Game\\a.dat.temp")
      << "pass 2 reads pass 1's version";
  EXPECT_EQ(manager_.GetPathBeforePass(1, "C:\\Game\\a.dat"), "C:\\Game\\a.dat");
}

TEST_F(ConflictModelTest, TakenTemporaryNamesAreReplacedByRandomOnes) {
  Write({{"a.dat.temp", FileObject("someone else's")}});
  // Makes the random part repeatable. The exact name expected below holds only while this
  // registration makes the first draw after seeding.
  SeedRandom(0);
  ASSERT_FALSE(manager_.AddFile(1, "C:\\Game\\a.dat", DefaultUninstallInfo, ReplaceResolution, false).IsError());
  const std::string path = manager_.GetPathInPass(1, "C:\\Game\\a.dat");
  EXPECT_EQ(path, "C:\\Game\\a.dat.0000d3dc.temp");
  // A name an object of the model has, or that another object already got, is never given out either.
  ASSERT_FALSE(manager_.AddFile(1, "C:\\Game\\b.temp", DefaultUninstallInfo, ReplaceResolution, false).IsError());
  // The plain choice for b would be b.temp. That file is not on disk, only registered in the
  // model, so a look at the disk alone would not find the clash.
  ASSERT_FALSE(manager_.AddFile(1, "C:\\Game\\b", DefaultUninstallInfo, ReplaceResolution, false).IsError());
  EXPECT_EQ(manager_.GetPathInPass(1, "C:\\Game\\b.temp"), "C:\\Game\\b.temp.temp");
  const std::string b = manager_.GetPathInPass(1, "C:\\Game\\b");
  // The offsets below follow from the fixed length: "C:\Game\b." takes 10 characters, the eight
  // hex digits positions 10 to 17, and ".temp" starts at 18.
  ASSERT_EQ(b.size(), std::string("C:\\Game\\b.12345678.temp").size()) << b;
  EXPECT_EQ(b.substr(0, 10), "C:\\Game\\b.") << b;
  EXPECT_EQ(b.find_first_not_of("0123456789abcdef", 10), 18u) << b;
  EXPECT_EQ(b.substr(18), ".temp") << b;
  // Nor a name another object was given: c's second pass would have the one c.temp got in the first.
  ASSERT_FALSE(manager_.AddFile(1, "C:\\Game\\c", DefaultUninstallInfo, ReplaceResolution, false).IsError());
  ASSERT_FALSE(manager_.AddFile(1, "C:\\Game\\c.temp", DefaultUninstallInfo, ReplaceResolution, false).IsError());
  // In pass 1 c became c.temp, so its plain name for pass 2 would be c.temp.temp, which the object
  // c.temp already holds. The random part goes before the suffix, giving c.temp. followed by
  // digits; the prefix compared below is 15 characters long.
  ASSERT_FALSE(manager_.AddFile(2, "C:\\Game\\c", DefaultUninstallInfo, ReplaceResolution, false).IsError());
  EXPECT_EQ(manager_.GetPathInPass(1, "C:\\Game\\c.temp"), "C:\\Game\\c.temp.temp");
  const std::string c = manager_.GetPathInPass(2, "C:\\Game\\c");
  EXPECT_NE(c, "C:\\Game\\c.temp.temp");
  EXPECT_EQ(c.substr(0, 15), "C:\\Game\\c.temp.") << c;
}

TEST_F(ConflictModelTest, KeysIgnoreCaseAndKeepTheFirstSpelling) {
  ASSERT_FALSE(manager_.AddFile(1, "C:\\Game\\ReadMe.txt", DefaultUninstallInfo, ReplaceResolution, false).IsError());
  // Pass 0 gives the final path, so the answer shows the spelling that made the key and not the
  // one asked with.
  EXPECT_EQ(manager_.GetPathInPass(0, "c:\\GAME\\readme.TXT"), "C:\\Game\\ReadMe.txt");
  EXPECT_EQ(manager_.FindNode("C:/game/readme.txt"), manager_.FindNode("C:\\Game\\ReadMe.txt"));
}

TEST_F(ConflictModelTest, StateQueriesFollowThePasses) {
  Write({{"kept", FileObject("k")}, {"old", FileObject("o")}, {"Folder/inside", FileObject("i")}});
  ASSERT_FALSE(manager_.AddFile(1, "C:\\Game\\old", DefaultUninstallInfo, ReplaceResolution, false).IsError());
  ASSERT_FALSE(manager_.DeleteFile(2, "C:\\Game\\old").IsError());
  ASSERT_FALSE(manager_.DeleteFolder(2, "C:\\Game\\Folder").IsError());
  // The expected kinds at the start and end of one pass, and whether a pass after it still changes
  // the object.
  struct Case {
    std::uint32_t pass;
    const char* path;
    ObjectKind atStart;
    ObjectKind atEnd;
    bool changedAfter;
  };
  // The file old is replaced in pass 1 and deleted in pass 2: it is a file at both ends of pass 1
  // and gone only at the end of pass 2. Folder\inside is never registered by itself; its deletion
  // comes from deleting the folder around it.
  const Case cases[] = {
      {1, "C:\\Game\\kept", KindFile, KindFile, false},
      {0, "C:\\Game\\old", KindFile, KindFile, true},
      {1, "C:\\Game\\old", KindFile, KindFile, true},
      {2, "C:\\Game\\old", KindFile, KindNothing, false},
      {2, "C:\\Game\\Folder", KindFolder, KindNothing, false},
      {2, "C:\\Game\\Folder\\inside", KindFile, KindNothing, false},
      {1, "C:\\Game\\Folder\\inside", KindFile, KindFile, true},
      {3, "C:\\Game\\missing", KindNothing, KindNothing, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(manager_.GetPathStateClass(c.pass, c.path), c.atStart) << c.pass << " " << c.path;
    EXPECT_EQ(manager_.GetPathStateClassAtEnd(c.pass, c.path), c.atEnd) << c.pass << " " << c.path;
    EXPECT_EQ(manager_.IsChangedAfterPass(c.pass, c.path), c.changedAfter) << c.pass << " " << c.path;
  }
  EXPECT_FALSE(manager_.IsPlaceholderCreated(1, "C:\\Game\\old"));
  InstallerStatusList list;
  ASSERT_TRUE(manager_.CreateAllObjects(list));
  EXPECT_TRUE(manager_.IsPlaceholderCreated(1, "C:\\Game\\old"));
  // Pass 2 deletes the file, and a deletion has no placeholder to make.
  EXPECT_FALSE(manager_.IsPlaceholderCreated(2, "C:\\Game\\old"));
  manager_.UncreateAllObjects(list);
  EXPECT_TRUE(list.empty());
}

TEST_F(ConflictModelTest, ObjectsThatAppearAfterTheModelLookedArePhantoms) {
  Write({});
  // This query makes the node while the disk has no such file, which fixes its state at the start
  // as nothing.
  EXPECT_EQ(manager_.GetPathStateClass(1, "C:\\Game\\late.dat"), KindNothing);
  Write({{"late.dat", FileObject("appeared")}, {"Late", FolderObject()}});
  // Late is first asked for after it appeared, so the model records it as a folder and it is no
  // phantom. Only late.dat contradicts the model.
  manager_.GetPathInPass(1, "C:\\Game\\Late");
  InstallerStatus status = manager_.FindObjectsRecursive(1, "C:\\Game", 15);
  EXPECT_TRUE(status.IsError());
  // The text searched for stops before the kind of object, so it matches the file and the folder
  // form of the message.
  EXPECT_NE(status.GetMessage().find("(ConflictManager::FindObjectsRecursive/phantom"), std::string::npos)
      << status.GetMessage();
}

// The model's start is one look at the disk: a folder that was not there held nothing, whatever
// appears inside it later, and its new files take their plain temporary names without a look.
TEST_F(ConflictModelTest, NothingIsInsideAFolderThatWasMissingAtTheStart) {
  Write({});
  // Registering the folder makes its node before the next step puts a real one on disk, so the
  // model holds it as missing at the start.
  ASSERT_FALSE(manager_.AddFolder(1, "C:\\Game\\New", DefaultUninstallInfo, ReplaceResolution, false, true).IsError());
  Write({{"New/late.dat", FileObject("appeared")}, {"New/a.dat.temp", FileObject("someone else's")}});
  EXPECT_EQ(manager_.GetPathStateClass(1, "C:\\Game\\New\\late.dat"), KindNothing);
  ASSERT_FALSE(manager_.AddFile(1, "C:\\Game\\New\\a.dat", DefaultUninstallInfo, ReplaceResolution, false).IsError());
  // The a.dat.temp on disk lies in New, while the new file goes into New.temp, so the names cannot
  // meet and no random part is needed.
  EXPECT_EQ(manager_.GetPathInPass(1, "C:\\Game\\New\\a.dat"), "C:\\Game\\New.temp\\a.dat.temp");
  // Inside a folder that was there, the disk is asked.
  Write({{"there.dat", FileObject("t")}});
  EXPECT_EQ(manager_.GetPathStateClass(1, "C:\\Game\\there.dat"), KindFile);
}

TEST_F(ConflictModelTest, FindingObjectsStopsAtLinksAndAtTheDepthLimit) {
  Write({{"Data/a", FileObject("a")}, {"Outside/secret", FileObject("s")}});
  // The link's target lies outside Data, so a scan that followed it would add a node for secret
  // below linked.
  fs::create_directory_symlink(sandbox_.DriveC("Game/Outside"), sandbox_.DriveC("Game/Data/linked"));
  ASSERT_FALSE(manager_.FindObjectsRecursive(1, "C:\\Game\\Data", 15).IsError());
  const PathNode* link = manager_.FindNode("C:\\Game\\Data\\linked");
  ASSERT_NE(link, nullptr);
  EXPECT_TRUE(link->link);
  EXPECT_EQ(link->entries[0].state, ObjectState::FolderKept) << "a path through the link leads into the folder";
  EXPECT_EQ(manager_.FindNode("C:\\Game\\Data\\linked\\secret"), nullptr) << "but the scan never went there";

  std::string deep = sandbox_.DriveC("Deep");
  // Fifteen nested folders below Deep. A scan from Deep with depth 15 reaches the first d with 14
  // and the last with 0, which is refused; started one level lower, it reaches the last with 1,
  // which is still allowed.
  for (int level = 0; level < 15; ++level) deep += "/d";
  fs::create_directories(deep);
  EXPECT_TRUE(manager_.FindObjectsRecursive(1, "C:\\Deep", 15).IsError()) << "15 levels below is too deep";
  EXPECT_FALSE(manager_.FindObjectsRecursive(1, "C:\\Deep\\d", 15).IsError());
  EXPECT_TRUE(manager_.FindObjectsRecursive(1, "C:\\Deep", 0).IsError());
  EXPECT_TRUE(manager_.FindObjectsRecursive(1, "Deep", 15).IsError()) << "not absolute";
}

TEST_F(ConflictModelTest, AFolderIsEmptyWhenNothingInItSurvivesThePass) {
  Write({{"Data/a", FileObject("a")}, {"Data/Sub/b", FileObject("b")}, {"Empty", FolderObject()}});
  // Starts false so that the first expectation holds only if the call sets it.
  bool empty = false;
  ASSERT_FALSE(manager_.IsFolderEmptyAfterPass(1, "C:\\Game\\Empty", &empty).IsError());
  EXPECT_TRUE(empty);
  ASSERT_FALSE(manager_.IsFolderEmptyAfterPass(1, "C:\\Game\\Data\\", &empty).IsError());
  EXPECT_FALSE(empty);
  // Deletions are only registered: both objects are still on disk, and the answer has to come from
  // their state in the pass.
  ASSERT_FALSE(manager_.DeleteFile(1, "C:\\Game\\Data\\a").IsError());
  ASSERT_FALSE(manager_.DeleteFolder(1, "C:\\Game\\Data\\Sub").IsError());
  ASSERT_FALSE(manager_.IsFolderEmptyAfterPass(1, "C:\\Game\\Data", &empty).IsError());
  EXPECT_TRUE(empty) << "everything inside is deleted in the pass";
  ASSERT_FALSE(manager_.IsFolderEmptyAfterPass(3, "C:\\Game\\Data", &empty).IsError());
  EXPECT_TRUE(empty) << "later passes inherit";
  ASSERT_FALSE(manager_.AddFile(2, "C:\\Game\\Data\\new", DefaultUninstallInfo, ReplaceResolution, false).IsError());
  ASSERT_FALSE(manager_.IsFolderEmptyAfterPass(3, "C:\\Game\\Data", &empty).IsError());
  EXPECT_FALSE(empty) << "an earlier pass created a file";
}

// Write threads look paths up while the install thread registers and withdraws: lookups make nodes and
// grow their pass entries, so every one of them must see a whole, consistent table.
TEST_F(ConflictModelTest, LookupsFromManyThreadsMeetRegistrations) {
  Write({});
  constexpr int Files = 400;
  auto written = [](int index) { return "C:\\Game\\w" + std::to_string(index); };
  // Registered before any reader starts, so the right answer is known for the whole run: later
  // passes inherit the name of pass 1, and it stays the path plus ".temp" whatever pass is asked.
  for (int index = 0; index < Files; ++index)
    ASSERT_FALSE(manager_.AddFile(1, written(index), DefaultUninstallInfo, ReplaceResolution, false).IsError());
  constexpr int Readers = 4;
  // Readers only count mismatches; the main thread checks the total once they have all ended.
  std::atomic<int> wrong{0};
  std::atomic<bool> registering{true};
  std::vector<std::thread> readers;
  for (int reader = 0; reader < Readers; ++reader) {
    // The reader number is captured by value because the loop changes it while the thread runs.
    // The rest is captured by reference and has to outlive the join.
    readers.emplace_back([&, reader] {
      // At least three rounds, and more for as long as registrations go on, so that lookups
      // overlap them however fast either side is.
      for (int round = 0; round < 3 || registering; ++round) {
        // Each round a later pass: the readers grow the same nodes' entries under one another.
        const auto pass = static_cast<std::uint32_t>(1 + round);
        for (int index = 0; index < Files; ++index) {
          if (manager_.GetPathInPass(pass, written(index)) != written(index) + ".temp") ++wrong;
          // Of every 16 indexes each reader takes one, which gives 400 / 16 = 25 unknown paths a
          // round. Reader, round and index make each name unique, so every such lookup inserts a
          // new node.
          if (index % 16 != reader) continue;
          const std::string unknown =
              "C:\\Game\\r" + std::to_string(reader) + "-" + std::to_string(round * Files + index);
          if (manager_.GetPathStateClass(pass, unknown) != KindNothing) ++wrong;
        }
      }
    });
  }
  for (int index = 0; index < Files; ++index) {
    const std::string path = "C:\\Game\\n" + std::to_string(index);
    // Expectations that let the test go on, not assertions: returning early would destroy threads
    // that are still joinable, which ends the process.
    EXPECT_FALSE(manager_.AddFile(2, path, DefaultUninstallInfo, ReplaceResolution, false).IsError()) << path;
    if (index % 2 == 0) {
      EXPECT_FALSE(manager_.WithdrawFile(2, path).IsError()) << path;
    }
  }
  registering = false;
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(wrong, 0);
  for (int index = 0; index < Files; ++index) {
    const std::string path = "C:\\Game\\n" + std::to_string(index);
    // Even files were withdrawn, and as pass 2 only created them nothing is left; odd ones stay
    // registered.
    EXPECT_EQ(manager_.GetPathStateClassAtEnd(2, path), index % 2 == 0 ? KindNothing : KindFile) << path;
  }
}

// The path map's order decides which folder comes before its contents: it must be the order of the
// case-blind comparison everywhere, also where the keys differ only after a long shared prefix.
TEST(PathKeyLess, OrdersAsTheCaseBlindComparison) {
  const std::string folder = "C:\\Program Files\\Game Folder\\";
  // The characters [ and _ lie between Z and a in ASCII, so their place depends on whether letters
  // are folded to upper or lower case. Bytes above 0x7F have no ASCII case and must stay distinct.
  // The two long keys differ in case through 40 letters, yet only their last digit may decide.
  const std::vector<std::string> keys = {"",
                                         "C:",
                                         "C:\\",
                                         folder,
                                         folder + "a",
                                         folder + "A",
                                         folder + "ab",
                                         folder + "aB",
                                         folder + "b",
                                         folder + "Data",
                                         folder + "data\\x",
                                         folder + "Data2",
                                         folder + "[",
                                         folder + "_",
                                         folder + "Z",
                                         folder + "z",
                                         folder + "\xc3\xa9",
                                         folder + "\xc3\x89",
                                         "C:\\Program Files\\GAME FOLDER",
                                         "C:\\Program Files\\Game Folder2",
                                         "c:\\program files\\game folder\\DATA\\x",
                                         folder + std::string(40, 'q') + "1",
                                         folder + std::string(40, 'Q') + "2"};
  const PathKeyLess less;
  // Every pair is compared in both directions and each key with itself, so equal keys must give
  // false both ways, as a map needs.
  for (const std::string& a : keys) {
    for (const std::string& b : keys) {
      const int expected = String::CompareNoCase(a.c_str(), b.c_str());
      EXPECT_EQ(less(a, b), expected < 0) << '"' << a << "\" < \"" << b << '"';
    }
  }
}

TEST(IsAbsolutePath, NeedsARoot) {
  struct Case {
    const char* path;
    bool absolute;
  };
  // "C:" counts as absolute because the check appends a separator before it looks for a root.
  const Case cases[] = {{"C:\\Game", true}, {"C:", true},    {"c:/x", true},    {"\\\\server\\share", true},
                        {"/tmp/x", true},   {"Game", false}, {"Game\\x", false}};
  for (const Case& c : cases) {
    InstallerStatus status = IsAbsolutePath(c.path);
    EXPECT_EQ(!status.IsError(), c.absolute) << c.path;
    if (!c.absolute) {
      EXPECT_NE(status.GetMessage().find("(IsAbsolutePath/path is not absolute)"), std::string::npos) << c.path;
      // and then why, for the author who wrote a relative path below the location "root".
      EXPECT_NE(status.GetMessage().find("<Path" + std::string(c.path) + "IsNotAFullPath>"), std::string::npos)
          << status.GetMessage();
    }
  }
}

}  // namespace
}  // namespace Kestrune::Installer
