/*
 * Compares whole walks, as sequences of result code and name, with the expected ones for list
 * archives, views and a folder on disk. Walk opens an enumerator, collects results up to and
 * including the one that ends the walk, and closes it again. The codes in the expected lists are 0
 * for the end, 1 for the end of an incomplete list, 2 for a file, 3 for a folder, 4 for a delete
 * marker and 6 for a name that did not fit; -1 is Walk's own mark for an enumerator that did not
 * open.
 */
#include "Source/Packages/vardo/internal/Enumerate.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Source/Packages/vardo/Test/TestArchiveWriter.h"
#include "Tests/Support/ChildPrograms.h"
#include "Tests/Support/FileContents.h"
#include "Tests/Support/TemporaryFolder.h"

namespace System_Vardo {
namespace {

using Testing::MakeFile;
using Testing::RegisterTableOnlyArchive;
using Testing::TestFile;

struct Item {
  std::int32_t code;
  std::string name;
  bool operator==(const Item&) const = default;
};
using Items = std::vector<Item>;

// Lets a failed comparison print an item as code and name, such as 2:a.txt.
std::ostream& operator<<(std::ostream& out, const Item& item) { return out << item.code << ":" << item.name; }

Items Walk(HTARCHIVE archive, const char* folder, std::uint32_t flags, std::size_t bufferLength = 260) {
  Items items;
  HTENUMERATOR enumerator = nullptr;
  if (!TFileOpenArchiveEnumerator(archive, folder, flags, &enumerator)) return {{-1, "not opened"}};
  std::vector<char> buffer(bufferLength);
  for (;;) {
    std::int32_t code = TFileEnumeratorNext(enumerator, buffer.data(), buffer.size());
    items.push_back({code, buffer.data()});
    if (code <= TFILE_ENUM_END_INCOMPLETE || code == TFILE_ENUM_NAME_TOO_LONG) break;
  }
  // A finished enumerator must repeat its end code. After a name that did not fit, the next call
  // gives 0 instead, which holds for lists that are complete.
  EXPECT_EQ(TFileEnumeratorNext(enumerator, buffer.data(), buffer.size()),
            items.back().code == 6 ? 0 : items.back().code);
  EXPECT_TRUE(TFileCloseArchiveEnumerator(enumerator));
  return items;
}

class EnumerateArchive : public ::testing::Test {
 protected:
  // "Sub\b.txt" lies both at the root and below Data, so a walk that mixes up prefixes shows the
  // wrong names. "Gone.txt" is the one delete marker and also the one listed name outside a
  // folder.
  void SetUp() override {
    TestFile marker = MakeFile("Gone.txt", "");
    marker.flags |= BlockFlagDeleteMarker;
    std::vector<TestFile> files = {MakeFile("Data\\a.txt", "a"), MakeFile("Data\\Sub\\b.txt", "b"),
                                   MakeFile("Sub\\b.txt", "c"), marker, MakeFile("(listfile)", "")};
    archive_ = RegisterTableOnlyArchive(files, {"Data\\a.txt", "Data\\Sub\\b.txt", "Sub\\b.txt", "Gone.txt"}, 0);
  }
  void TearDown() override { EXPECT_TRUE(TFileCloseArchive(archive_)); }
  HTARCHIVE archive_ = nullptr;
};

TEST_F(EnumerateArchive, FlagsWithoutFilesOrFoldersAreInvalid) {
  HTENUMERATOR enumerator = nullptr;
  TFileSetLastError(0);
  // Recursion alone asks for neither files nor folders; the last error is cleared first so that
  // the code checked below comes from this call.
  EXPECT_FALSE(TFileOpenArchiveEnumerator(archive_, nullptr, TFILE_ENUM_RECURSIVE, &enumerator));
  EXPECT_EQ(TFileGetLastError(), TFILE_ERROR_INVALID_PARAMETER);
}

TEST_F(EnumerateArchive, FolderPrefixAndRecursion) {
  EXPECT_EQ(Walk(archive_, "Data\\", TFILE_ENUM_FILES), (Items{{2, "a.txt"}, {0, ""}}));
  // Lower case and a forward slash must find the same folder as "Data\" above.
  EXPECT_EQ(Walk(archive_, "data/", TFILE_ENUM_FILES | TFILE_ENUM_RECURSIVE),
            (Items{{2, "a.txt"}, {2, "Sub\\b.txt"}, {0, ""}}));
}

TEST_F(EnumerateArchive, FoldersComeOnceBeforeTheirNames) {
  // Without recursion "Data\Sub" is left out, since its name still holds a separator.
  EXPECT_EQ(Walk(archive_, nullptr, TFILE_ENUM_FILES | TFILE_ENUM_FOLDERS), (Items{{3, "Data"}, {3, "Sub"}, {0, ""}}));
  EXPECT_EQ(Walk(archive_, nullptr, TFILE_ENUM_FILES | TFILE_ENUM_FOLDERS | TFILE_ENUM_RECURSIVE),
            (Items{{3, "Data"},
                   {2, "Data\\a.txt"},
                   {3, "Data\\Sub"},
                   {2, "Data\\Sub\\b.txt"},
                   {3, "Sub"},
                   {2, "Sub\\b.txt"},
                   {0, ""}}));
}

TEST_F(EnumerateArchive, DeleteMarkersOnlyWhenAsked) {
  // With files alone the root walk is empty: the marker is filtered out and the other listed names
  // lie in folders.
  EXPECT_EQ(Walk(archive_, nullptr, TFILE_ENUM_FILES), (Items{{0, ""}}));
  EXPECT_EQ(Walk(archive_, nullptr, TFILE_ENUM_FILES | TFILE_ENUM_DELETE_MARKERS), (Items{{4, "Gone.txt"}, {0, ""}}));
}

TEST_F(EnumerateArchive, BlockOrder) {
  EXPECT_EQ(Walk(archive_, nullptr, TFILE_ENUM_FILES | TFILE_ENUM_RECURSIVE | TFILE_ENUM_BLOCK_ORDER),
            (Items{{2, "Data\\a.txt"}, {2, "Data\\Sub\\b.txt"}, {2, "Sub\\b.txt"}, {0, ""}}));
}

TEST_F(EnumerateArchive, ViewsEnumerateBelowTheirPrefix) {
  HTARCHIVE view = nullptr;
  ASSERT_TRUE(TFileOpenArchiveView(archive_, "Data", 0, &view));
  // The view's "Data" and the folder "Sub" combine, so the file is the one below "Data\Sub" and
  // its name is relative to that folder.
  EXPECT_EQ(Walk(view, "Sub", TFILE_ENUM_FILES), (Items{{2, "b.txt"}, {0, ""}}));
  EXPECT_TRUE(TFileCloseArchive(view));
}

TEST(Enumerate, NameThatDoesNotFitEndsTheWalk) {
  HTARCHIVE archive = RegisterTableOnlyArchive({MakeFile("abcd", "x"), MakeFile("e", "y")}, {"abcd", "e"}, 0);
  // Four bytes hold three characters and the terminator, so "abcd" is cut to "abc". "e" would fit
  // but is not returned, because the walk is over.
  EXPECT_EQ(Walk(archive, nullptr, TFILE_ENUM_FILES, 4), (Items{{6, "abc"}}));
  EXPECT_TRUE(TFileCloseArchive(archive));
}

TEST(Enumerate, IncompleteNameListOpensOnlyInBlockOrder) {
  // "unnamed" has a block but no entry in the name list, which makes the list incomplete. Name
  // order then refuses to open, while block order returns the two known names and ends with 1.
  HTARCHIVE archive =
      RegisterTableOnlyArchive({MakeFile("z", "1"), MakeFile("unnamed", "2"), MakeFile("a", "3")}, {"z", "a"}, 0);
  EXPECT_EQ(Walk(archive, nullptr, TFILE_ENUM_FILES), (Items{{-1, "not opened"}}));
  EXPECT_EQ(Walk(archive, nullptr, TFILE_ENUM_FILES | TFILE_ENUM_BLOCK_ORDER), (Items{{2, "z"}, {2, "a"}, {1, ""}}));
  EXPECT_TRUE(TFileCloseArchive(archive));
}

TEST(Enumerate, DirectoryArchiveWalksTheDisk) {
  Kestrune::Testing::TemporaryFolder folder;
  Kestrune::Testing::WriteFileText(folder.Join("top.txt"), "t");
  // Creates both levels at once, and must run before the files inside them are written.
  Kestrune::Testing::RunCommand("mkdir -p '" + folder.Join("Sub/Deep") + "'");
  Kestrune::Testing::WriteFileText(folder.Join("Sub/inner.txt"), "i");
  Kestrune::Testing::WriteFileText(folder.Join("Sub/Deep/deep.txt"), "d");
  HTARCHIVE archive = nullptr;
  ASSERT_TRUE(TFileOpenArchive(folder.Path().c_str(), 0, 0, &archive));
  EXPECT_EQ(Walk(archive, nullptr, TFILE_ENUM_FILES | TFILE_ENUM_FOLDERS),
            (Items{{2, "top.txt"}, {3, "Sub"}, {0, ""}}));
  // Folders are walked though not reported, and the file in Sub comes before the one in the deeper
  // folder.
  EXPECT_EQ(Walk(archive, nullptr, TFILE_ENUM_FILES | TFILE_ENUM_RECURSIVE),
            (Items{{2, "top.txt"}, {2, "Sub\\inner.txt"}, {2, "Sub\\Deep\\deep.txt"}, {0, ""}}));
  EXPECT_EQ(Walk(archive, "Sub", TFILE_ENUM_FILES | TFILE_ENUM_FOLDERS),
            (Items{{2, "inner.txt"}, {3, "Deep"}, {0, ""}}));
  EXPECT_EQ(Walk(archive, "Missing", TFILE_ENUM_FILES), (Items{{-1, "not opened"}}));
  EXPECT_TRUE(TFileCloseArchive(archive));
}

}  // namespace
}  // namespace System_Vardo
