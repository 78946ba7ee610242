#include "Source/Packages/vardo/ArchiveRegistry.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Source/Packages/vardo/Test/TestArchiveWriter.h"
#include "Source/System/Debug/ErrorRecord.h"

namespace System_Vardo {
namespace {

using Testing::MakeFile;
using Testing::RegisterTableOnlyArchive;

std::vector<HTARCHIVE> SearchOrder() {
  std::vector<HTARCHIVE> order;
  for (HTARCHIVE a = TFileGetNextArchive(nullptr); a != nullptr; a = TFileGetNextArchive(a)) order.push_back(a);
  return order;
}

TEST(ArchiveRegistry, SearchOrderIsPriorityThenLatestFirst) {
  HTARCHIVE a = RegisterTableOnlyArchive({}, {}, 1);
  HTARCHIVE b = RegisterTableOnlyArchive({}, {}, 5);
  HTARCHIVE c = RegisterTableOnlyArchive({}, {}, 1);
  HTARCHIVE d = RegisterTableOnlyArchive({}, {}, 5);
  EXPECT_EQ(SearchOrder(), (std::vector<HTARCHIVE>{d, b, c, a}));
  // The same name in two archives of equal priority is found in the one opened later.
  HTARCHIVE first = RegisterTableOnlyArchive({MakeFile("same.txt", "1")}, {}, 9);
  HTARCHIVE second = RegisterTableOnlyArchive({MakeFile("same.txt", "2")}, {}, 9);
  HTARCHIVE found = nullptr;
  EXPECT_EQ(TFileFindFile(nullptr, "same.txt", 0, &found), TFILE_LOOKUP_IN_ARCHIVE);
  EXPECT_EQ(found, second);
  for (HTARCHIVE h : {a, b, c, d, first, second}) EXPECT_TRUE(TFileCloseArchive(h));
  EXPECT_TRUE(SearchOrder().empty());
}

// An archive opened unlisted is reached through its own handle only, until it is listed: then it takes
// its place as one opened at that moment with the priority given.
TEST(ArchiveRegistry, UnlistedArchivesStayOutOfTheSearchOrderUntilListed) {
  HTARCHIVE before = RegisterTableOnlyArchive({MakeFile("same.txt", "1")}, {}, 7);
  HTARCHIVE held =
      RegisterTableOnlyArchive({MakeFile("same.txt", "2"), MakeFile("Sub\\held.txt", "h")}, {}, 9, TFILE_OPEN_UNLISTED);
  HTARCHIVE after = RegisterTableOnlyArchive({MakeFile("other.txt", "3")}, {}, 7);
  EXPECT_EQ(SearchOrder(), (std::vector<HTARCHIVE>{after, before}));
  HTARCHIVE found = nullptr;
  EXPECT_EQ(TFileFindFile(nullptr, "same.txt", 0, &found), TFILE_LOOKUP_IN_ARCHIVE);
  EXPECT_EQ(found, before);
  EXPECT_EQ(TFileFindFile(nullptr, "Sub\\held.txt", 0, &found), TFILE_LOOKUP_NOT_FOUND);
  EXPECT_EQ(TFileFindFile(after, "Sub\\held.txt", TFILE_FIND_FOLLOWING_ARCHIVES, &found), TFILE_LOOKUP_NOT_FOUND);
  // Its own handle reaches it, and a view opened on it now is unlisted as well.
  EXPECT_EQ(TFileFindFile(held, "same.txt", 0, &found), TFILE_LOOKUP_IN_ARCHIVE);
  EXPECT_EQ(found, held);
  std::int32_t priority = 0;
  EXPECT_TRUE(TFileGetArchivePriority(held, &priority));
  EXPECT_EQ(priority, 9);
  HTARCHIVE earlyView = nullptr;
  ASSERT_TRUE(TFileOpenArchiveView(held, "Sub", 10, &earlyView));
  EXPECT_EQ(SearchOrder(), (std::vector<HTARCHIVE>{after, before}));

  // Listed at 7, it comes first among the archives of that priority, as one opened last would.
  EXPECT_TRUE(TFileListArchive(held, 7));
  EXPECT_EQ(SearchOrder(), (std::vector<HTARCHIVE>{held, after, before}));
  EXPECT_TRUE(TFileGetArchivePriority(held, &priority));
  EXPECT_EQ(priority, 7);
  EXPECT_EQ(TFileFindFile(nullptr, "same.txt", 0, &found), TFILE_LOOKUP_IN_ARCHIVE);
  EXPECT_EQ(found, held);
  HTARCHIVE view = nullptr;
  ASSERT_TRUE(TFileOpenArchiveView(held, "Sub", 8, &view));
  EXPECT_EQ(SearchOrder(), (std::vector<HTARCHIVE>{view, held, after, before}));

  // Listing twice, or a handle that is none, is refused.
  TFileSetLastError(0);
  EXPECT_FALSE(TFileListArchive(held, 7));
  EXPECT_EQ(TFileGetLastError(), TFILE_ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(TFileListArchive(nullptr, 7));
  EXPECT_EQ(TFileGetLastError(), TFILE_ERROR_INVALID_HANDLE);

  // An unlisted archive closes as any other.
  EXPECT_TRUE(TFileCloseArchive(earlyView));
  for (HTARCHIVE h : {view, held, after, before}) EXPECT_TRUE(TFileCloseArchive(h));
  EXPECT_TRUE(SearchOrder().empty());
  HTARCHIVE closed = RegisterTableOnlyArchive({}, {}, 0, TFILE_OPEN_UNLISTED);
  EXPECT_TRUE(TFileCloseArchive(closed));
  EXPECT_EQ(GetArchivePtr(closed, false), nullptr);
}

TEST(ArchiveRegistry, ClosedAndStaleHandlesAreRefused) {
  HTARCHIVE first = RegisterTableOnlyArchive({MakeFile("a", "x")}, {}, 0);
  EXPECT_TRUE(TFileCloseArchive(first));
  TFileSetLastError(0);
  EXPECT_FALSE(TFileCloseArchive(first));
  EXPECT_EQ(TFileGetLastError(), TFILE_ERROR_INVALID_HANDLE);
  ASSERT_NE(Kestrune::Debug::GetErrorChain(), nullptr);
  EXPECT_STREQ(Kestrune::Debug::GetErrorChain()->message, "GetArchivePtr - TFILE_ERROR_INVALID_HANDLE");
  // A new archive may take the old one's memory; its handle is still another one.
  HTARCHIVE second = RegisterTableOnlyArchive({MakeFile("a", "x")}, {}, 0);
  EXPECT_NE(second, first);
  EXPECT_EQ(GetArchivePtr(first, false), nullptr);
  std::int32_t priority = -1;
  EXPECT_FALSE(TFileGetArchivePriority(first, &priority));
  EXPECT_TRUE(TFileGetArchivePriority(second, &priority));
  EXPECT_EQ(GetArchivePtr(nullptr, false), nullptr);

  // While something else holds a reference, a second close must not give back that reference too.
  TFileArchive* held = GetArchivePtr(second, true);
  ASSERT_NE(held, nullptr);
  EXPECT_TRUE(TFileCloseArchive(second));
  TFileSetLastError(0);
  EXPECT_FALSE(TFileCloseArchive(second));
  EXPECT_EQ(TFileGetLastError(), TFILE_ERROR_INVALID_HANDLE);
  EXPECT_EQ(held->referenceCount.load(), 1);
  EXPECT_TRUE(ReleaseArchivePtr(held));
  EXPECT_EQ(GetArchivePtr(second, false), nullptr);
}

TEST(ArchiveRegistry, DeferredWriteRunsOnLastReleaseAndItsFailureIsReported) {
  static int writes;
  writes = 0;
  HTARCHIVE handle = RegisterTableOnlyArchive({}, {}, 0);
  TFileArchive* archive = GetArchivePtr(handle, false);
  archive->deferredWrite = [](TFileArchive*) {
    ++writes;
    return false;
  };
  TFileArchive* extra = GetArchivePtr(handle, true);
  EXPECT_TRUE(TFileCloseArchive(handle));
  EXPECT_EQ(writes, 0);
  EXPECT_FALSE(ReleaseArchivePtr(extra));  // the write-back failed; the archive is gone all the same
  EXPECT_EQ(writes, 1);
  EXPECT_EQ(GetArchivePtr(handle, false), nullptr);

  // Closing without writing drops the write-back.
  handle = RegisterTableOnlyArchive({}, {}, 0);
  GetArchivePtr(handle, false)->deferredWrite = [](TFileArchive*) {
    ++writes;
    return true;
  };
  EXPECT_TRUE(TFileCloseArchiveNoWrite(handle));
  EXPECT_EQ(writes, 1);
}

struct BasePathCase {
  const char* given;
  bool accepted;
  const char* stored;  // null: not checked
};

TEST(ArchiveRegistry, BasePathGetsOneSeparatorOfItsOwnKind) {
  const std::string long258(258, 'x');
  const std::string long259(259, 'x');
  const BasePathCase cases[] = {
      {"/data/game", true, "/data/game/"},
      {"C:\\Games\\Demo", true, "C:\\Games\\Demo\\"},
      {"C:\\Games/Demo/", true, "C:\\Games/Demo\\"},  // the final separator takes the first one's kind
      {"relative", true, "relative\\"},
      {long258.c_str(), true, nullptr},
      {long259.c_str(), false, nullptr},
  };
  for (const BasePathCase& c : cases) {
    TFileSetLastError(0);
    EXPECT_EQ(TFileSetBasePath(c.given), c.accepted) << c.given;
    if (!c.accepted) {
      EXPECT_EQ(TFileGetLastError(), TFILE_ERROR_BAD_PATHNAME);
      continue;
    }
    char stored[TFILE_MAX_PATH];
    TFileGetBasePath(stored, sizeof stored);
    if (c.stored != nullptr) {
      EXPECT_STREQ(stored, c.stored);
    } else {
      EXPECT_EQ(std::string(stored), long258 + "\\");
    }
  }
  // Empty: the program's folder again.
  EXPECT_TRUE(TFileSetBasePath(""));
  char stored[TFILE_MAX_PATH];
  TFileGetBasePath(stored, sizeof stored);
  EXPECT_NE(std::string(stored).find('/'), std::string::npos);
  EXPECT_EQ(std::string(stored).back(), '/');
}

TEST(ArchiveRegistry, GettersOfViewsAndInvalidHandles) {
  HTARCHIVE parent = RegisterTableOnlyArchive({MakeFile("Data\\a.txt", "x")}, {}, 0);
  HTARCHIVE view = nullptr;
  ASSERT_TRUE(TFileOpenArchiveView(parent, "Data/", 3, &view));
  char name[TFILE_MAX_PATH];
  ASSERT_TRUE(TFileGetArchiveDisplayName(name, view));
  EXPECT_STREQ(name, "tables-only#Data\\");
  ASSERT_TRUE(TFileGetArchiveDisplayName(name, parent));
  EXPECT_STREQ(name, "tables-only");
  char small[5];
  EXPECT_FALSE(TFileGetArchiveName(view, small, sizeof small));  // never cut
  EXPECT_EQ(TFileGetLastError(), TFILE_ERROR_INSUFFICIENT_BUFFER);
  EXPECT_STREQ(small, "");
  char fits[12];
  ASSERT_TRUE(TFileGetArchiveName(view, fits, sizeof fits));
  EXPECT_STREQ(fits, "tables-only");
  bool backed = true;
  EXPECT_TRUE(TFileArchiveBackedByFile(&backed, view));
  EXPECT_FALSE(backed);
  EXPECT_EQ(TFileGetArchiveStoredSize(view, 100), 100u);
  EXPECT_TRUE(TFileCloseArchive(view));
  EXPECT_TRUE(TFileCloseArchive(parent));
  EXPECT_FALSE(TFileGetArchiveName(parent, name, sizeof name));
  EXPECT_STREQ(name, "");
}

}  // namespace
}  // namespace System_Vardo
