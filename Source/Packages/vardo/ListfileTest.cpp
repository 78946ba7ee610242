/*
 * Tests the listfile and attributes code on small archives registered from a list of files, whose
 * positions give the expected block indexes. The matching tests go through acquire, edit and
 * release, and check the pending list or the text built from it. The attributes tests build data
 * from one archive and apply it to another, then try sizes that must be taken or refused.
 */
#include "Source/Packages/vardo/internal/Listfile.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Source/Packages/vardo/Test/TestArchiveWriter.h"

namespace System_Vardo {
namespace {

using Testing::MakeFile;
using Testing::RegisterTableOnlyArchive;
using Testing::TestFile;
using Names = std::vector<std::string>;

TEST(Listfile, SplittingNames) {
  const std::pair<std::string, Names> cases[] = {
      {"a\r\nb\r\n", {"a", "b"}},
      {"a\nb", {"a"}},  // the last name has no break
      {"a\r\r\nb\n", {"a", "b"}},
      {"a\rb\r", {"a", "b"}},
      {"\r\n\n\n", {}},
      {"Data\\x y.txt\n\nz\r\n", {"Data\\x y.txt", "z"}},
      {"", {}},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(SplitListfileText(text.data(), text.size()), expected) << text;
}

// Copies the list out as plain pairs in its stored order, without sorting, so the tests check the
// order too.
std::vector<std::pair<std::string, std::int32_t>> Pending(HTARCHIVE handle) {
  std::vector<std::pair<std::string, std::int32_t>> pairs;
  for (const PendingName& item : GetArchivePtr(handle, false)->listfile.pending)
    pairs.emplace_back(item.name, item.blockIndex);
  return pairs;
}

TEST(Listfile, MatchingNamesToTheHashTable) {
  // The first file, b.txt, gets block 0 and A.txt block 1, so sorting by name has to swap them.
  std::vector<TestFile> files = {MakeFile("b.txt", "b"), MakeFile("A.txt", "a"), MakeFile("(listfile)", ""),
                                 MakeFile("(attributes)", "")};
  HTARCHIVE handle = RegisterTableOnlyArchive(files, {"b.txt", "a.txt", "b.txt", "unknown.txt"}, 0);
  TFileArchive* archive = GetArchivePtr(handle, false);
  EXPECT_TRUE(AcquireListfile(archive));
  // Sorted by name without case, then block index; special files carry -1; a name listed twice twice.
  using Pairs = std::vector<std::pair<std::string, std::int32_t>>;
  EXPECT_EQ(Pending(handle),
            (Pairs{{"(attributes)", -1}, {"(listfile)", -1}, {"a.txt", 1}, {"b.txt", 0}, {"b.txt", 0}}));
  EXPECT_EQ(BuildListfileText(archive), "a.txt\r\nb.txt\r\nb.txt\r\n");
  // A second holder: the first release must keep the list, and the second clears it.
  EXPECT_TRUE(AcquireListfile(archive));
  ReleaseListfile(archive);
  EXPECT_FALSE(archive->listfile.pending.empty());
  ReleaseListfile(archive);
  EXPECT_TRUE(archive->listfile.pending.empty());
  EXPECT_FALSE(archive->listfile.complete);

  // The last release cleared pending, so this acquire matches the kept names again, and
  // RemovePendingNames has two b.txt entries to take out.
  AcquireListfile(archive);
  AddPendingName(archive, "C.txt", 7);
  RemovePendingNames(archive, "B.TXT");
  EXPECT_EQ(BuildListfileText(archive), "a.txt\r\nC.txt\r\n");
  ReleaseListfile(archive);
  EXPECT_TRUE(TFileCloseArchive(handle));
}

// The slot of "secret" has no listed name, so acquiring gives false, yet the other file is still
// in the list and the release is still due.
TEST(Listfile, UnnamedEntryMakesTheListIncomplete) {
  HTARCHIVE handle = RegisterTableOnlyArchive({MakeFile("named", "1"), MakeFile("secret", "2")}, {"named"}, 0);
  TFileArchive* archive = GetArchivePtr(handle, false);
  EXPECT_FALSE(AcquireListfile(archive));
  EXPECT_EQ(archive->listfile.pending.size(), 1u);
  ReleaseListfile(archive);
  // Deleted hash entries need no name.
  for (HashEntry& entry : archive->hashes) {
    // No holder is left here, so the next acquire matches again and sees the changed slot.
    if (entry.blockIndex == 1) entry.blockIndex = HashEntryDeleted;
  }
  EXPECT_TRUE(AcquireListfile(archive));
  ReleaseListfile(archive);
  EXPECT_TRUE(TFileCloseArchive(handle));
}

TestFile WithChecksums(const std::string& name, std::uint32_t crc, std::uint8_t md5Byte) {
  TestFile file = MakeFile(name, name);
  file.crc32 = crc;
  std::memset(file.md5, md5Byte, MD5Size);
  return file;
}

TEST(Attributes, BuildThenApplyRoundTrip) {
  // Entry "a" brings the CRC, MD5 and time, entry "b" only the delta flag, so all four arrays are
  // written though neither entry fills them all.
  HTARCHIVE source = RegisterTableOnlyArchive({WithChecksums("a", 0x11111111, 0xAA), WithChecksums("b", 0, 0)}, {}, 0);
  TFileArchive* from = GetArchivePtr(source, false);
  from->blocks[1].deltaFlag = 1;
  from->blocks[0].timeStamp = 0x01D0000000000000ull;
  std::vector<std::uint8_t> data = BuildAttributesData(from);
  // Two entries: arrays of three elements, delta bits for two entries.
  EXPECT_EQ(data.size(), 8u + 4 * 3 + 8 * 3 + 16 * 3 + 1);
  EXPECT_EQ(Load32(data.data()), AttributesVersion);
  EXPECT_EQ(Load32(data.data() + 4), 15u);

  // The reader sees three block entries (the "(attributes)" entry added).
  HTARCHIVE target =
      RegisterTableOnlyArchive({MakeFile("a", "a"), MakeFile("b", "b"), MakeFile("(attributes)", "")}, {}, 0);
  TFileArchive* to = GetArchivePtr(target, false);
  // Set by hand to show that applying the data clears it.
  to->blocks[0].marker = 1;
  ASSERT_TRUE(ApplyAttributes(to, data, 3));
  EXPECT_EQ(to->blocks[0].crc32, 0x11111111u);
  EXPECT_EQ(to->blocks[0].md5[5], 0xAA);
  EXPECT_EQ(to->blocks[0].timeStamp, 0x01D0000000000000ull);
  EXPECT_EQ(to->blocks[0].marker, 0);
  // Bit 0x40 of the delta byte belongs to entry 1, and 0x80 to entry 0, which stays clear.
  EXPECT_EQ(to->blocks[1].deltaFlag, 1);
  EXPECT_EQ(to->blocks[0].deltaFlag, 0);
  EXPECT_TRUE(TFileCloseArchive(source));
  EXPECT_TRUE(TFileCloseArchive(target));
}

TEST(Attributes, SizesThatDoNotFitAreRejected) {
  HTARCHIVE handle = RegisterTableOnlyArchive({MakeFile("a", "a"), MakeFile("b", "b")}, {}, 0);
  TFileArchive* archive = GetArchivePtr(handle, false);
  // The dataBytes argument counts what follows the 8-byte header.
  auto contents = [](std::uint32_t flags, std::size_t dataBytes) {
    std::vector<std::uint8_t> bytes(8 + dataBytes, 0);
    Store32(bytes.data(), 100);
    Store32(bytes.data() + 4, flags);
    return bytes;
  };
  EXPECT_TRUE(ApplyAttributes(archive, contents(0, 0), 2));     // 8 bytes, flags 0: nothing to set
  EXPECT_TRUE(ApplyAttributes(archive, contents(1, 8), 2));     // CRC32s of two entries
  EXPECT_FALSE(ApplyAttributes(archive, contents(1, 7), 2));    // one byte short
  EXPECT_FALSE(ApplyAttributes(archive, contents(1, 9), 2));    // one byte over
  EXPECT_TRUE(ApplyAttributes(archive, contents(0x11, 9), 2));  // unknown flags allow trailing bytes
  // Packed bits for two entries would take (2 + 6) / 8 = 1 byte, so 8 bytes are read as words.
  EXPECT_TRUE(ApplyAttributes(archive, contents(8, 8), 2));     // delta flags as 32-bit words
  EXPECT_FALSE(ApplyAttributes(archive, std::vector<std::uint8_t>(7, 0), 2));
  // The contents are 1033 bytes against a limit of 512 * 2 + 8 = 1032; the unknown flag alone
  // would have let the trailing bytes pass.
  EXPECT_FALSE(ApplyAttributes(archive, contents(0x10, 512 * 2 + 1), 2));  // beyond 512 bytes per entry
  EXPECT_TRUE(TFileCloseArchive(handle));
}

}  // namespace
}  // namespace System_Vardo
