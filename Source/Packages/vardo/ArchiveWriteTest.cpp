// Writing archives: files of every size and compression type written and read back, "(listfile)" and
// "(attributes)" checked against python3's zlib and hashlib, names, replacing, deleting, delete markers,
// hash table growth and sizes, compaction, version 3 tables, copies and dropped changes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <sstream>

#include "Source/Packages/vardo/ArchiveContents.h"
#include "Source/Packages/vardo/ArchiveRegistry.h"
#include "Source/Packages/vardo/internal/ArchiveTables.h"
#include "Source/Packages/vardo/internal/ArchiveWrite.h"
#include "Source/Packages/vardo/IO/IOUnit.h"
#include "Source/Packages/vardo/internal/Listfile.h"
#include "Source/Packages/vardo/Test/TestArchiveWriter.h"
#include "Source/System/File/File.h"
#include "Tests/Support/ChildPrograms.h"
#include "Tests/Support/FaultFileLayer.h"
#include "Tests/Support/FileContents.h"
#include "Tests/Support/TemporaryFolder.h"

namespace System_Vardo {
namespace {

using namespace Kestrune::Testing;
using Testing::ArchiveContents;
using Testing::CreateArchiveFile;
using Testing::LoadArchiveFile;
using Testing::ReadArchiveContents;
using Testing::WriteArchiveFile;

// Sector size used wherever the size itself is not under test. Data lengths are given as multiples
// of it, plus or minus a few bytes, so that files cross sector boundaries on purpose.
constexpr std::uint32_t Sector = 4096;

// Reaches the internal archive object behind a handle, for fields the tests compare directly, such
// as the data end, the hash table or the header. Callers use the result at once, so the handle
// must be of an open archive.
TFileArchive* Archive(HTARCHIVE handle) { return GetArchivePtr(handle, false); }

// Text that compresses, with a random run in the middle that does not.
std::vector<std::uint8_t> SampleData(std::size_t size, std::uint32_t seed) {
  // The bytes depend on nothing but size and seed. Tests rely on that: they call again with the
  // same two values to get the expected contents instead of keeping the first copy.
  std::vector<std::uint8_t> data(size);
  std::vector<std::uint8_t> noise = RandomBytes(size, seed);
  const char* words = "archive sector table listfile attributes block hash ";
  for (std::size_t i = 0; i < size; ++i) {
    // The run starts at a third of the data and lasts a quarter of it, at most 3000 bytes. For
    // 10000 bytes that is 3333 up to 5832; for 20000 the quarter would be 5000, so the limit
    // applies. Below 4 bytes the quarter is 0 and there is no random run.
    bool random = i >= size / 3 && i < size / 3 + std::min<std::size_t>(size / 4, 3000);
    // The text has 52 characters, so index 52 is its terminating zero and 53 positions are in
    // bounds. As 7 and 53 share no factor, the steps of 7 visit all 53 before repeating. The seed
    // shifts the start: with seed 1 the first indices are 1 and 8, giving "r" and "s".
    data[i] = random ? noise[i] : static_cast<std::uint8_t>(words[(i * 7 + seed) % 53]);
  }
  return data;
}

// What the reference program prints for one file. The MD5 stays text because it is compared with
// the result of Hex, so both sides must use lower-case digits.
struct Digest {
  std::uint32_t crc32;
  std::string md5;  // hex
};

// CRC-32 and MD5 of each file by python3's zlib and hashlib.
std::map<std::string, Digest> ReferenceDigests(const TemporaryFolder& folder, const ArchiveContents& files) {
  std::string list;
  int index = 0;
  // Archive names hold backslashes, so the files on disk get plain numbered names, and this map
  // leads from the printed path back to the archive name.
  std::map<std::string, std::string> byPath;
  for (const auto& [name, data] : files) {
    std::string path = folder.Join("ref" + std::to_string(index++));
    WriteFileBytes(path, data);
    byPath[path] = name;
    list += path + "\n";
  }
  // The paths go through a file rather than the command line, whose length then does not grow with
  // the number of files. Python splits this list at white space and the parsing below does the
  // same, so the folder's path must not contain any.
  WriteFileBytes(folder.Join("ref-list"), std::vector<std::uint8_t>(list.begin(), list.end()));
  std::string output = RunCommand(
      "python3 -c \"import sys, zlib, hashlib\n"
      "for p in open(sys.argv[1]).read().split():\n"
      "  d = open(p, 'rb').read(); print(p, zlib.crc32(d), hashlib.md5(d).hexdigest())\" " +
      folder.Join("ref-list"));
  std::map<std::string, Digest> digests;
  std::istringstream lines(output);
  std::string path;
  Digest digest{};
  while (lines >> path >> digest.crc32 >> digest.md5) digests[byPath[path]] = digest;
  // If python3 fails to run or stops halfway, the loop above just ends early. This count is what
  // reports it; callers then look names up with at(), which throws on a missing one.
  EXPECT_EQ(digests.size(), files.size());
  return digests;
}

// Takes exactly 16 bytes and writes the high half of each first, so 0x7A becomes "7a", the form
// hexdigest() prints.
std::string Hex(const std::uint8_t* bytes) {
  static const char* digits = "0123456789abcdef";
  std::string text;
  for (int i = 0; i < 16; ++i) {
    text += digits[bytes[i] >> 4];
    text += digits[bytes[i] & 15];
  }
  return text;
}

// The version is reduced to a yes or no: 3 and up ask for the extended header, anything lower does
// not. An MD5 chunk size of 0, the default, is what the layouts without MD5 chunks pass.
TFileArchiveCreateParams Params(std::uint8_t version, std::uint32_t sectorSize, std::uint32_t md5ChunkSize = 0) {
  TFileArchiveCreateParams params;
  params.sectorSize = sectorSize;
  params.extendedHeader = version >= 3;
  params.md5ChunkSize = md5ChunkSize;
  return params;
}

// One row of the round-trip test; the last three fields go to Params unchanged.
struct Layout {
  const char* what;
  std::uint8_t version;
  std::uint32_t sectorSize;
  std::uint32_t md5ChunkSize;
};

// For each layout, writes 48 files (8 types by 6 sizes) into one archive, closes it, then opens it
// twice with different flags. Contents, CRC-32 and MD5 are checked each time against values
// computed outside the library, so an error made equally in writing and reading still shows.
TEST(ArchiveWrite, EveryCompressionAndSizeRoundTrips) {
  const std::uint8_t types[] = {0, 0x02, 0x08, 0x10, 0x12, 0x20, 0x22, 0x30};
  const Layout layouts[] = {{"version 1", 1, Sector, 0},
                            {"version 3", 3, Sector, 0},
                            {"version 1, 512-byte sectors", 1, 512, 0},
                            {"version 3, MD5 chunks", 3, Sector, 4096}};
  for (const Layout& layout : layouts) {
    SCOPED_TRACE(layout.what);
    TemporaryFolder folder;
    const std::string path = folder.Join("round.vda");
    const std::uint32_t s = layout.sectorSize;
    ArchiveContents files;
    HTARCHIVE archive = CreateArchiveFile(path, Params(layout.version, s, layout.md5ChunkSize));
    ASSERT_NE(archive, nullptr);
    // Raised for each file, so no two files of an archive are built from the same seed and a
    // mix-up between files of equal size is noticed.
    std::uint32_t seed = 1;
    for (std::uint8_t type : types) {
      const std::uint8_t list[2] = {type, 0};
      // The list belongs to the archive and not to the single write, so it has to be set before
      // the files of this type are created.
      ASSERT_TRUE(TFileSetCompressionList(archive, 1, list));
      // Nothing, one byte, one byte either side of a full sector, the full sector itself, and
      // several sectors with a short last one: for 4096-byte sectors 7 * 4096 + 123 = 28795, seven
      // full sectors and 123 bytes.
      for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{s - 1}, std::size_t{s}, std::size_t{s + 1},
                               std::size_t{7 * s + 123}}) {
        std::string name = "type" + std::to_string(type) + "/size" + std::to_string(size) + ".bin";
        std::vector<std::uint8_t> data = SampleData(size, seed++);
        // Pieces that do not line up with the sectors.
        ASSERT_TRUE(WriteArchiveFile(archive, name, data, type == 0 ? 0u : std::uint32_t{BlockFlagCompressed}, 1000))
            << name;
        // Written with '/', but the archive's names come back with '\'. The expected map needs the
        // stored form, or the comparison of contents below would fail on the keys. The type is
        // printed in decimal, so 0x12 gives "type18\size1.bin".
        std::replace(name.begin(), name.end(), '/', '\\');
        files[name] = data;
      }
    }
    ASSERT_TRUE(TFileCloseArchive(archive));
    // A successful close removes the write-cache backup that lay beside the archive while it was
    // being changed.
    EXPECT_EQ(Kestrune::File::GetType((path + WriteCacheBackupSuffix).c_str()), Kestrune::File::FileTypeMissing);
    const std::map<std::string, Digest> digests = ReferenceDigests(folder, files);

    const std::uint32_t keep = TFILE_OPEN_KEEP_CRC32 | TFILE_OPEN_KEEP_MD5;
    // The first pass uses the defaults, the second loads the tables at opening and asks for the
    // HET and BET tables and the kept checksums. Version 1 layouts go through the second pass too:
    // asking for those tables must not stop an archive from being read.
    for (std::uint32_t openFlags : {0u, TFILE_OPEN_LOAD_TABLES | TFILE_OPEN_USE_HET_BET | keep}) {
      SCOPED_TRACE(openFlags);
      ASSERT_TRUE(TFileOpenArchive(path.c_str(), 0, openFlags, &archive));
      TFileArchive* opened = Archive(archive);
      if (openFlags != 0 && layout.version >= 3) {
        // The stored HET and BET tables were used, not rebuilt from the classic ones.
        EXPECT_NE(opened->het, nullptr);
        EXPECT_TRUE(opened->hashes.empty());
      }
      EXPECT_EQ(opened->header.md5ChunkSize, layout.md5ChunkSize);
      EXPECT_EQ(ReadArchiveContents(archive), files);
      for (const auto& [name, data] : files) {
        HTFILE* file = nullptr;
        ASSERT_EQ(TFileOpenFile(archive, name.c_str(), 0, &file), 1) << name;
        const Digest& expected = digests.at(name);
        EXPECT_EQ(TFileGetFileCRC32(file), expected.crc32) << name;
        std::uint8_t md5[16];
        // An empty file may have no MD5 and is compared only if one is returned. A file with data
        // is compared either way, so the call's result cannot quietly excuse a missing MD5.
        if (TFileGetFileMD5(file, md5) || !data.empty()) {
          EXPECT_EQ(Hex(md5), expected.md5) << name;
        }
        EXPECT_TRUE(TFileCloseFile(file));
      }
      EXPECT_TRUE(TFileCloseArchive(archive));
    }
  }
}

// Returns a marker text when loading fails, so that a missing file is told apart from an empty one
// and a failed comparison prints which it was.
std::string LoadText(HTARCHIVE archive, const char* name) {
  std::vector<std::uint8_t> data;
  if (!LoadArchiveFile(archive, name, &data)) return "<missing>";
  return {data.begin(), data.end()};
}

std::vector<std::uint8_t> Bytes(const std::string& text) { return {text.begin(), text.end()}; }

// Reads the two special files back as plain files and checks their bytes by offset. The arrays in
// "(attributes)" are indexed by block, so each lookup first opens a file to learn its block index.
TEST(ArchiveWrite, ListfileAndAttributes) {
  TemporaryFolder folder;
  const std::string path = folder.Join("special.vda");
  HTARCHIVE archive = CreateArchiveFile(path, Params(1, Sector));
  ASSERT_NE(archive, nullptr);
  // The names are added out of order and with mixed case on purpose. A comparison by byte values
  // would put "C.txt" and "Data" before "a.txt", so the expected list below also proves that case
  // is ignored.
  ASSERT_TRUE(WriteArchiveFile(archive, "Data/b.txt", Bytes("bee"), BlockFlagCompressed));
  ASSERT_TRUE(WriteArchiveFile(archive, "a.txt", Bytes("ay"), 0));
  HTFILE* timed = nullptr;
  ASSERT_TRUE(TFileCreateFile(archive, "C.txt", 3, 0, &timed));
  ASSERT_TRUE(TFileWriteFile(timed, "sea", 3));
  // Set while the file is still open for writing; closing it then stores the time that the
  // attributes are built from.
  EXPECT_TRUE(TFileSetFileTime(timed, 0x01D2000012345678ull));
  EXPECT_TRUE(TFileCloseFile(timed));
  ASSERT_TRUE(TFileCloseArchive(archive));

  ASSERT_TRUE(TFileOpenArchive(path.c_str(), 0, 0, &archive));
  // Sorted without regard to case, '/' stored as '\', the special files not listed.
  const std::string listfile = "a.txt\r\nC.txt\r\nData\\b.txt\r\n";
  EXPECT_EQ(LoadText(archive, ListfileName), listfile);
  EXPECT_EQ(LoadText(archive, "Data/b.txt"), "bee");
  // Three files and "(listfile)" when it was built: arrays of five elements, the last one zero.
  std::string attributes = LoadText(archive, AttributesName);
  const std::size_t n = 5;
  // A head of 8 bytes, then 28 bytes per element, 148 in all. The arrays follow one another:
  // CRC-32 values from 8, times from 8 + 20 = 28, MD5 values from 68 up to 148.
  ASSERT_EQ(attributes.size(), 8 + (4 + 8 + 16) * n);
  const auto* p = reinterpret_cast<const std::uint8_t*>(attributes.data());
  EXPECT_EQ(Load32(p), AttributesVersion);
  // The flags tell which arrays are present. All three must be set, since the offsets used below
  // assume that none is left out.
  EXPECT_EQ(Load32(p + 4), AttributeCRC32 | AttributeFileTime | AttributeMD5);
  HTFILE* list = nullptr;
  ASSERT_EQ(TFileOpenFile(archive, ListfileName, 0, &list), 1);
  std::int64_t listBlock = list->Unit()->blockIndex;
  std::uint8_t md5[16];
  // The write-back gives the special files a CRC-32 and no MD5.
  EXPECT_FALSE(TFileGetFileMD5(list, md5));
  // The backslashes pass through three readers. The eight in the C++ literal become four in the
  // command, the shell's double quotes turn those into two, and Python's bytes literal makes them
  // the single one that is stored. The "\\r\\n" pairs reach Python as \r\n and become real line
  // ends there.
  std::string crc =
      RunCommand("python3 -c \"import zlib; print(zlib.crc32(b'a.txt\\r\\nC.txt\\r\\nData\\\\\\\\b.txt\\r\\n'))\"");
  // The line end is added because Python's print writes one after the number.
  EXPECT_EQ(std::to_string(TFileGetFileCRC32(list)) + "\n", crc);
  EXPECT_EQ(Load32(p + 8 + 4 * listBlock), TFileGetFileCRC32(list));
  EXPECT_TRUE(TFileCloseFile(list));
  // This element, at offset 8 + 16 = 24, belongs to "(attributes)" itself. A file cannot hold its
  // own checksum, since storing it would change the bytes it covers.
  EXPECT_EQ(Load32(p + 8 + 4 * (n - 1)), 0u);
  HTFILE* c = nullptr;
  // Opened in another case than it was written, to show that lookups ignore case as well.
  ASSERT_EQ(TFileOpenFile(archive, "c.TXT", 0, &c), 1);
  // The times start after the five CRC-32 values, at 28, and take 8 bytes each: block index 2, for
  // example, would be read at 44.
  EXPECT_EQ(Load64(p + 8 + 4 * n + 8 * c->Unit()->blockIndex), 0x01D2000012345678ull);
  EXPECT_TRUE(TFileCloseFile(c));
  EXPECT_TRUE(TFileCloseArchive(archive));
}

// Changes an existing archive in each way that affects names, then opens it together with a second
// archive holding "shared.txt" to see what a search across both finds.
TEST(ArchiveWrite, ReplaceDeleteAndDeleteMarkers) {
  TemporaryFolder folder;
  const std::string upper = folder.Join("upper.vda"), lower = folder.Join("lower.vda");
  HTARCHIVE archive = CreateArchiveFile(lower, Params(1, Sector));
  ASSERT_NE(archive, nullptr);
  ASSERT_TRUE(WriteArchiveFile(archive, "shared.txt", Bytes("lower"), 0));
  ASSERT_TRUE(TFileCloseArchive(archive));
  archive = CreateArchiveFile(upper, Params(3, Sector));
  // Each file contains its own name, so a wrong block behind a name would show in the contents.
  for (const char* name : {"a.txt", "b.txt", "c.txt"}) ASSERT_TRUE(WriteArchiveFile(archive, name, Bytes(name), 0x200));
  ASSERT_TRUE(TFileCloseArchive(archive));

  ASSERT_TRUE(TFileOpenArchive(upper.c_str(), 0, TFILE_OPEN_WRITABLE, &archive));
  EXPECT_FALSE(WriteArchiveFile(archive, "A.TXT", Bytes("again"), 0)) << "an existing name needs the replace flag";
  EXPECT_TRUE(WriteArchiveFile(archive, "A.TXT", Bytes("replaced"), TFILE_CREATE_FILE_REPLACE));
  EXPECT_EQ(TFileDeleteFile(archive, "b.txt", 0), 1);
  // Cleared first, so that the error checked afterwards must come from this call and not from the
  // refused write above.
  TFileSetLastError(0);
  EXPECT_EQ(TFileDeleteFile(archive, "missing.txt", 0), 0);
  EXPECT_EQ(TFileGetLastError(), TFILE_ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(TFileDeleteFile(nullptr, "a.txt", 0), 0);
  EXPECT_EQ(TFileGetLastError(), TFILE_ERROR_INVALID_PARAMETER);
  // The upper archive has no file of this name. A marker needs none: it is an entry of its own,
  // which counts as a block below.
  EXPECT_TRUE(TFileCreateDeleteMarker(archive, "shared.txt"));
  HTFILE* refused = nullptr;
  // "(listfile)" ends each name with a line break, so a name containing one would read back as
  // two.
  EXPECT_FALSE(TFileCreateFile(archive, "bad\nname", 1, 0, &refused));
  ASSERT_TRUE(TFileCloseArchive(archive));

  HTARCHIVE low = nullptr, high = nullptr;
  ASSERT_TRUE(TFileOpenArchive(lower.c_str(), 0, 0, &low));
  // Opened with 1 against the lower archive's 0, which puts it first in a search that names no
  // archive.
  ASSERT_TRUE(TFileOpenArchive(upper.c_str(), 1, TFILE_OPEN_USE_HET_BET, &high));
  // The replacement brings its own spelling: the file is now listed as "A.TXT", not "a.txt".
  const ArchiveContents expected = {{"A.TXT", Bytes("replaced")}, {"c.txt", Bytes("c.txt")}};
  EXPECT_EQ(ReadArchiveContents(high), expected);
  // Dropped blocks are gone: two files, the marker and the two special files.
  EXPECT_EQ(BlockEntryCount(Archive(high)), 5u);
  HTFILE* file = nullptr;
  TFileSetLastError(0);
  // A null archive searches the open ones. The search has to stop at the marker instead of going
  // on to the next archive, although the file is still there when the lower archive is asked
  // directly.
  EXPECT_EQ(TFileOpenFile(nullptr, "shared.txt", 0, &file), 0) << "the marker hides the lower archive's file";
  EXPECT_EQ(TFileGetLastError(), TFILE_ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(LoadText(low, "shared.txt"), "lower");
  EXPECT_TRUE(TFileCloseArchive(high));
  EXPECT_TRUE(TFileCloseArchive(low));
}

// A bigger hash table means hashing each name anew, and the stored entries do not give the names
// back. With a listfile the names are known and the table can grow; without one a write that needs
// room is refused and the table stays as it was.
TEST(ArchiveWrite, HashTableGrowsOnlyWithEveryName) {
  using Testing::BuildTestArchive;
  using Testing::MakeFile;
  using Testing::TestArchiveOptions;
  for (bool listfile : {true, false}) {
    SCOPED_TRACE(listfile ? "complete listfile" : "no listfile");
    TemporaryFolder folder;
    const std::string path = folder.Join("small.vda");
    TestArchiveOptions options;
    // Two files in four slots leave two free, exactly the number of special files, so the very
    // first new name finds no slot it may use.
    options.hashCount = 4;
    options.listfile = listfile;
    WriteFileBytes(path, BuildTestArchive({MakeFile("one", "1"), MakeFile("two", "2")}, options));
    HTARCHIVE archive = nullptr;
    ASSERT_TRUE(TFileOpenArchive(path.c_str(), 0, TFILE_OPEN_WRITABLE, &archive));
    // The last slots are kept for the write-back's special files: a new name needs a bigger table,
    // which only a complete name list can build.
    int added = 0;
    while (added < 10 && WriteArchiveFile(archive, "new" + std::to_string(added), Bytes("x"), 0)) ++added;
    EXPECT_EQ(added, listfile ? 10 : 0);
    // While the archive is open the table grows in one large step, which spares it growing again
    // for each few names. Closing then chooses the size anew, as the header check further down
    // shows.
    EXPECT_EQ(Archive(archive)->hashes.size(), listfile ? 65536u : 4u);
    ASSERT_TRUE(TFileCloseArchive(archive));
    ASSERT_TRUE(TFileOpenArchive(path.c_str(), 0, 0, &archive));
    EXPECT_EQ(LoadText(archive, "one"), "1");
    EXPECT_EQ(LoadText(archive, "new9"), listfile ? "x" : "<missing>");
    // The write-back sizes the table for its blocks: 12 files and 2 special files need 32 entries.
    EXPECT_EQ(Archive(archive)->header.hashCount, listfile ? 32u : 4u);
    EXPECT_TRUE(TFileCloseArchive(archive));
  }
  // The size is a power of two with slack, not the smallest that fits: 102 would go into 128 and
  // the 14 entries above into 16, yet they get 256 and 32. 40002 fills about 61 percent of 65536
  // and stays there. No entries at all still give the minimum of 4.
  EXPECT_EQ(HashTableSizeFor(102), 256u);  // 100 files and the two special files
  EXPECT_EQ(HashTableSizeFor(40002), 65536u);
  EXPECT_EQ(HashTableSizeFor(0), 4u);
}

TEST(ArchiveWrite, OlderAndLaterVersionsAreWrittenBack) {
  using Testing::BuildTestArchive;
  using Testing::MakeFile;
  // One archive to build and what its header must measure after a change is written back:
  // headerSize goes in, writtenSize is expected. They differ just for the 68-byte header, which
  // comes back as 44 bytes.
  struct Case {
    const char* what;
    std::uint16_t version;
    std::uint32_t headerSize;
    std::uint32_t writtenSize;
  } cases[] = {{"version 0", 0, 32, 32},
               {"version 1", 1, 44, 44},
               {"version 2 of 68 bytes", 2, 68, 44},
               {"version 4", 4, 208, 208}};
  for (const Case& test : cases) {
    SCOPED_TRACE(test.what);
    TemporaryFolder folder;
    const std::string path = folder.Join("old.vda");
    Testing::TestArchiveOptions options;
    options.version = test.version;
    options.headerSize = test.headerSize;
    WriteFileBytes(path, BuildTestArchive({MakeFile("kept.txt", "kept")}, options));
    HTARCHIVE archive = nullptr;
    ASSERT_TRUE(TFileOpenArchive(path.c_str(), 0, TFILE_OPEN_WRITABLE, &archive));
    // Without a change, closing would have nothing to write back and the header would prove
    // nothing.
    ASSERT_TRUE(WriteArchiveFile(archive, "added.txt", SampleData(7000, 8), 0x200));
    ASSERT_TRUE(TFileCloseArchive(archive));
    ASSERT_TRUE(TFileOpenArchive(path.c_str(), 0, TFILE_OPEN_LOAD_TABLES, &archive));
    EXPECT_EQ(Archive(archive)->header.headerSize, test.writtenSize);
    EXPECT_EQ(ReadArchiveContents(archive),
              (ArchiveContents{{"kept.txt", Bytes("kept")}, {"added.txt", SampleData(7000, 8)}}));
    EXPECT_TRUE(TFileCloseArchive(archive));
  }
}

// Space is given back by moving the data end down, which works just for the file that lies last.
// The order of the two deletions therefore matters: "first" lies below "second", so removing it
// leaves a gap and the end does not move.
TEST(ArchiveWrite, DeletingTheLastFileGivesItsSpaceBack) {
  TemporaryFolder folder;
  const std::string path = folder.Join("space.vda");
  HTARCHIVE archive = CreateArchiveFile(path, Params(1, Sector));
  ASSERT_TRUE(WriteArchiveFile(archive, "first", SampleData(10000, 1), 0x200));
  ASSERT_TRUE(WriteArchiveFile(archive, "second", SampleData(10000, 2), 0x200));
  const std::uint64_t end = Archive(archive)->dataEnd;
  EXPECT_EQ(TFileDeleteFile(archive, "first", 0), 1);
  EXPECT_EQ(Archive(archive)->dataEnd, end) << "an older file's space stays";
  EXPECT_EQ(TFileDeleteFile(archive, "second", 0), 1);
  EXPECT_LT(Archive(archive)->dataEnd, end);
  // Written after the data end moved back, so it may cover bytes where "second" lay; reading it
  // back shows that the shared region does no harm.
  ASSERT_TRUE(WriteArchiveFile(archive, "third", SampleData(20000, 3), 0x200));
  ASSERT_TRUE(TFileCloseArchive(archive));
  EXPECT_EQ(ReadArchiveContents(path), (ArchiveContents{{"third", SampleData(20000, 3)}}));
}

// Closing without writing has to leave the archive file byte for byte as it was before opening.
// Tried once with a deletion and a new file, and once with stored data overwritten in place; the
// same overwrite is then closed normally to show that it can land.
TEST(ArchiveWrite, DroppedChangesPutTheArchiveBack) {
  TemporaryFolder folder;
  const std::string path = folder.Join("dropped.vda");
  HTARCHIVE archive = CreateArchiveFile(path, Params(1, Sector));
  ASSERT_TRUE(WriteArchiveFile(archive, "kept", SampleData(9000, 4), 0x200));
  ASSERT_TRUE(TFileCloseArchive(archive));
  const std::vector<std::uint8_t> original = ReadFileBytes(path);
  ASSERT_TRUE(TFileOpenArchive(path.c_str(), 0, TFILE_OPEN_WRITABLE, &archive));
  EXPECT_EQ(TFileDeleteFile(archive, "kept", 0), 1);
  // Larger than the deleted file, so it cannot simply fit into the freed space and the archive
  // file has to be restored in its length as well as its bytes.
  ASSERT_TRUE(WriteArchiveFile(archive, "other", SampleData(30000, 5), 0x200));
  EXPECT_TRUE(TFileCloseArchiveNoWrite(archive));
  EXPECT_EQ(ReadFileBytes(path), original);
  EXPECT_EQ(Kestrune::File::GetType((path + WriteCacheBackupSuffix).c_str()), Kestrune::File::FileTypeMissing);

  // A rewrite in place changes stored bytes below the data end: the backup saves them first.
  ASSERT_TRUE(TFileOpenArchive(path.c_str(), 0, TFILE_OPEN_WRITABLE, &archive));
  HTFILE* file = nullptr;
  ASSERT_EQ(TFileOpenFile(archive, "kept", TFILE_FILE_IN_PLACE, &file), 1);
  const std::vector<std::uint8_t> other(9000, 0x7A);  // compresses better: it fits in place
  ASSERT_TRUE(TFileWriteFile(file, other.data(), static_cast<std::uint32_t>(other.size())));
  EXPECT_TRUE(TFileCloseFile(file));
  // Proves that the new bytes really reached the disk before the close. Otherwise the equality
  // after it would hold even if nothing had been restored.
  EXPECT_NE(ReadFileBytes(path), original);
  EXPECT_TRUE(TFileCloseArchiveNoWrite(archive));
  EXPECT_EQ(ReadFileBytes(path), original);
  ASSERT_TRUE(TFileOpenArchive(path.c_str(), 0, TFILE_OPEN_WRITABLE, &archive));
  ASSERT_EQ(TFileOpenFile(archive, "kept", TFILE_FILE_IN_PLACE, &file), 1);
  ASSERT_TRUE(TFileWriteFile(file, other.data(), static_cast<std::uint32_t>(other.size())));
  EXPECT_TRUE(TFileCloseFile(file));
  ASSERT_TRUE(TFileCloseArchive(archive));
  EXPECT_EQ(ReadArchiveContents(path), (ArchiveContents{{"kept", other}}));
}

// Three reasons for which the first change to an archive is refused: tables that do not load, an
// archive opened for reading, and a backup file already in place. Each time the files on disk must
// stay as they were.
TEST(ArchiveWrite, RefusedWrites) {
  using Testing::BuildTestArchive;
  using Testing::MakeFile;
  TemporaryFolder folder;
  const std::string path = folder.Join("damaged.vda");
  std::vector<std::uint8_t> bytes = BuildTestArchive({MakeFile("a", "aaaa")}, {});
  // The hash table's block indices point nowhere: the tables do not load.
  const std::uint32_t hashOffset = Load32(bytes.data() + 16);
  // Overwrites 64 bytes from the start of the table. Each block index in them becomes 0x5A5A5A5A,
  // far beyond the block table.
  std::memset(bytes.data() + hashOffset, 0x5A, 16 * 4);
  WriteFileBytes(path, bytes);
  HTARCHIVE archive = nullptr;
  // Opening still succeeds, since the tables are not asked for here. The damage comes out when the
  // first change needs them.
  ASSERT_TRUE(TFileOpenArchive(path.c_str(), 0, TFILE_OPEN_WRITABLE, &archive));
  HTFILE* file = nullptr;
  TFileSetLastError(0);
  EXPECT_FALSE(TFileCreateFile(archive, "b", 1, 0, &file));
  EXPECT_EQ(TFileGetLastError(), TFILE_ERROR_NOT_ARCHIVE);
  EXPECT_TRUE(TFileCloseArchive(archive));
  // The refusal and the close after it must write nothing: rebuilding tables from damaged ones
  // would lose what is still in the file.
  EXPECT_EQ(ReadFileBytes(path), bytes);
  EXPECT_EQ(Kestrune::File::GetType((path + WriteCacheBackupSuffix).c_str()), Kestrune::File::FileTypeMissing);

  // A read-only archive refuses too, and so does creating over a backup someone else left.
  WriteFileBytes(path, BuildTestArchive({MakeFile("a", "aaaa")}, {}));
  ASSERT_TRUE(TFileOpenArchive(path.c_str(), 0, 0, &archive));
  EXPECT_FALSE(TFileCreateFile(archive, "b", 1, 0, &file));
  EXPECT_TRUE(TFileCloseArchive(archive));
  ASSERT_TRUE(TFileOpenArchive(path.c_str(), 0, TFILE_OPEN_WRITABLE, &archive));
  const std::vector<std::uint8_t> foreign = Bytes("not ours");
  // Placed after the archive was opened, so the file is met when the first change wants to make
  // its own backup. Overwriting it could destroy the one copy that restores another writer's
  // archive, hence the refusal, and closing must leave it alone too.
  WriteFileBytes(path + WriteCacheBackupSuffix, foreign);
  EXPECT_FALSE(TFileCreateFile(archive, "b", 1, 0, &file));
  EXPECT_TRUE(TFileCloseArchive(archive));
  EXPECT_EQ(ReadFileBytes(path + WriteCacheBackupSuffix), foreign);
}

TEST(ArchiveWrite, FailedFileIsReportedAtCloseAndDropped) {
  TemporaryFolder folder;
  const std::string path = folder.Join("failed.vda");
  // 20480 bytes, five full sectors. The failing file announces this size but gets two sectors, so
  // it is incomplete when it is closed.
  const std::vector<std::uint8_t> data = SampleData(5 * Sector, 6);
  {
    // The fault layer and its stack live just in this block. The archive is reopened after they
    // are gone, so the checks below read it through the ordinary file system.
    Kestrune::Testing::ScopedFileSystemStack stack;
    Kestrune::Testing::FaultFileLayer fault(stack);
    HTARCHIVE archive = CreateArchiveFile(path, Params(1, Sector));
    ASSERT_NE(archive, nullptr);
    ASSERT_TRUE(WriteArchiveFile(archive, "good", data, 0x200));
    HTFILE* file = nullptr;
    ASSERT_TRUE(TFileCreateFile(archive, "bad", data.size(), 0x200, &file));
    // Must come before the fault is armed: the count starts there, and a write still due from this
    // call would otherwise use up the failure.
    ASSERT_TRUE(TFileWriteFile(file, data.data(), 2 * Sector));
    // Closing early writes the rest of the file's tables: that write fails.
    fault.FailNthCall(Kestrune::Testing::FileCallKind::Write, 1, 112);
    // The failure belongs to this file alone. One write call fails, so closing the archive
    // afterwards can still write its tables, and "good" must survive.
    EXPECT_FALSE(TFileCloseFile(file));
    EXPECT_TRUE(TFileCloseArchive(archive));
  }
  HTARCHIVE archive = nullptr;
  ASSERT_TRUE(TFileOpenArchive(path.c_str(), 0, 0, &archive));
  EXPECT_EQ(ReadArchiveContents(archive), (ArchiveContents{{"good", data}}));
  // Its block and its hash entry are gone: the good file and the two special files remain.
  EXPECT_EQ(BlockEntryCount(Archive(archive)), 3u);
  EXPECT_EQ(TFileFindFile(archive, "bad", 0, nullptr), 0);
  EXPECT_TRUE(TFileCloseArchive(archive));
}

// Copies into archives of the same sector size (the stored bytes as they are) and of another (decoded
// and written again) keep the bytes. A source whose stored bytes changed after it was written (one bit
// of a file stored as it is, where only its checksums can tell) is copied by neither.
TEST(ArchiveWrite, CopiesKeepTheBytesAndRefuseWhatNoLongerMatchesItsChecksums) {
  // A source file: how it is stored and whether one bit of it is changed on disk before copying.
  struct Case {
    const char* what;
    std::uint32_t flags;
    bool tampered;
  } cases[] = {{"compressed", 0x200, false}, {"stored as it is", 0, false}, {"tampered", 0, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TemporaryFolder folder;
    const std::string source = folder.Join("source.vda");
    // 12293 bytes: three full sectors and a last one of 5 bytes. The random run starts at 12293 /
    // 3 = 4097, so the first sector is plain pattern text.
    const std::vector<std::uint8_t> data = SampleData(3 * Sector + 5, 7);
    HTARCHIVE archive = CreateArchiveFile(source, Params(1, Sector));
    ASSERT_TRUE(WriteArchiveFile(archive, "file", data, c.flags));
    ASSERT_TRUE(TFileCloseArchive(archive));
    if (c.tampered) {
      std::vector<std::uint8_t> bytes = ReadFileBytes(source);
      // Finds the stored data by its first 64 bytes, which works because this case is written
      // uncompressed. The flipped bit is in byte 100 of the file, past the bytes searched for and
      // inside the first sector.
      const auto at = std::search(bytes.begin(), bytes.end(), data.begin(), data.begin() + 64);
      ASSERT_NE(at, bytes.end()) << "stored as it is";
      at[100] ^= 0x01;
      WriteFileBytes(source, bytes);
    }
    ASSERT_TRUE(TFileOpenArchive(source.c_str(), 0, 0, &archive));
    HTFILE* file = nullptr;
    ASSERT_EQ(TFileOpenFile(archive, "file", 0, &file), 1);
    // This one reads the stored bytes and so notices the change. The next call compares the given
    // data with the stored checksums instead, and accepts it even in the tampered case. One byte
    // less must fail.
    EXPECT_EQ(TFileVerifyFileChecksums(file), !c.tampered);
    EXPECT_TRUE(TFileCheckFileChecksums(file, data.data(), data.size())) << "what was written";
    EXPECT_FALSE(TFileCheckFileChecksums(file, data.data(), data.size() - 1));
    EXPECT_EQ(TFileGetLastError(), TFILE_ERROR_NOT_OPENABLE);
    for (std::uint32_t sectorSize : {Sector, 2 * Sector}) {
      SCOPED_TRACE(sectorSize);
      const std::string path = folder.Join("copy" + std::to_string(sectorSize) + ".vda");
      HTARCHIVE target = CreateArchiveFile(path, Params(1, sectorSize));
      // Depends on the sector sizes and not on the contents: a tampered source still counts as fit
      // for the fast copy, so the copy itself has to find the damage.
      EXPECT_EQ(TFileCanCopyFileFast(file, target, 0, 0), sectorSize == Sector);
      EXPECT_EQ(TFileCopyFile(file, target, "copied", 0x200, 0), !c.tampered);
      if (c.tampered) {
        EXPECT_EQ(TFileGetLastError(), TFILE_ERROR_COPY_READ_FAILED);
      }
      ASSERT_TRUE(TFileCloseArchive(target));
      ASSERT_TRUE(TFileOpenArchive(path.c_str(), 0, 0, &target));
      if (c.tampered) {
        // A failed copy leaves no entry behind, although the target was already being written, and
        // the target still closes and opens normally.
        EXPECT_EQ(TFileFindFile(target, "copied", 0, nullptr), 0);
      } else {
        EXPECT_EQ(ReadArchiveContents(target), (ArchiveContents{{"copied", data}}));
        HTFILE* copied = nullptr;
        ASSERT_EQ(TFileOpenFile(target, "copied", 0, &copied), 1);
        // The checksum covers the decoded bytes, so it is the same whichever sector size stores
        // them. The check against 0 rules out that two missing values compare equal.
        EXPECT_EQ(TFileGetFileCRC32(copied), TFileGetFileCRC32(file));
        EXPECT_NE(TFileGetFileCRC32(copied), 0u);
        if (sectorSize == Sector) {
          // Checked for equal sector sizes alone. With 8192-byte sectors the data is compressed in
          // other pieces, so its stored size may differ.
          EXPECT_EQ(copied->GetFileCompressedSize(), file->GetFileCompressedSize());
        }
        EXPECT_TRUE(TFileCloseFile(copied));
      }
      EXPECT_TRUE(TFileCloseArchive(target));
    }
    EXPECT_TRUE(TFileCloseFile(file));
    EXPECT_TRUE(TFileCloseArchive(archive));
  }
}

// Compresses data into memory without adding a file to the archive, stores those bytes as a file,
// and copies the compressor's entry onto it. The final read decodes them, which works just if the
// entry brought over the real size and the way the bytes are stored.
TEST(ArchiveWrite, CompressorFilesWriteWhereTheyArePointed) {
  TemporaryFolder folder;
  const std::string path = folder.Join("settings.vda");
  const std::vector<std::uint8_t> data = SampleData(5 * Sector + 99, 10);
  HTARCHIVE archive = CreateArchiveFile(path, Params(1, Sector));
  HTFILE* compressor = nullptr;
  ASSERT_TRUE(TFileOpenVardoCompressor(archive, data.size(), BlockFlagCompressed, &compressor));
  HTFILE* memory = nullptr;
  ASSERT_TRUE(TFileOpenMemoryIOUnit(&memory, nullptr));
  // Has to come before the first write, as this is what sends the compressor's output to the
  // memory unit, starting at 0.
  ASSERT_TRUE(TFileSetRawSource(compressor, memory, 0, 0));
  ASSERT_TRUE(TFileWriteFile(compressor, data.data(), static_cast<std::uint32_t>(data.size())));
  // Read after all data is written, when the stored size is final; it decides how much is fetched
  // from memory.
  const std::uint64_t stored = compressor->GetFileCompressedSize();
  EXPECT_LT(stored, data.size());
  std::vector<std::uint8_t> storedBytes(stored);
  std::uint32_t read = 0;
  ASSERT_TRUE(TFileReadFile(memory, storedBytes.data(), static_cast<std::uint32_t>(stored), &read));
  // The stored form goes into an archive as it is, and the compressor's entry makes it readable there.
  ASSERT_TRUE(WriteArchiveFile(archive, "unrelated", Bytes("u"), 0));
  HTFILE* file = nullptr;
  // Created with the compressed length and no flags, so the bytes pass through as they are and are
  // not compressed a second time.
  ASSERT_TRUE(TFileCreateFile(archive, "stored", stored, 0, &file));
  ASSERT_TRUE(TFileWriteFile(file, storedBytes.data(), static_cast<std::uint32_t>(stored)));
  // Done after the bytes are written and before either file is closed: the compressor must still
  // be open to be copied from, and closing the target then stores the new entry.
  ASSERT_TRUE(TFileCopyFileEntry(compressor, file));
  EXPECT_TRUE(TFileCloseFile(file));
  EXPECT_TRUE(TFileCloseFile(compressor));
  EXPECT_TRUE(TFileCloseFile(memory));
  ASSERT_TRUE(TFileCloseArchive(archive));
  EXPECT_EQ(ReadArchiveContents(path), (ArchiveContents{{"stored", data}, {"unrelated", Bytes("u")}}));
}

// Paths far past 259 bytes, of two archives that share their first 600 bytes: each keeps its whole
// path, so each gets its own write-cache backup beside it and both changes land.
TEST(ArchiveWrite, LongArchivePathsAreNeverCut) {
  TemporaryFolder folder;
  // Split into three folders because common file systems limit a single name to 255 bytes. With
  // two separators the added part alone is 602 bytes, the same for both archives.
  const std::string deep =
      folder.Join(std::string(200, 'd') + "/" + std::string(200, 'e') + "/" + std::string(200, 'f'));
  std::filesystem::create_directories(deep);
  const std::string paths[] = {deep + "/first.vda", deep + "/second.vda"};
  TFileArchiveCreateParams params;
  params.sectorSize = Sector;
  for (const std::string& path : paths) {
    ASSERT_GT(path.size(), 600u);
    HTARCHIVE archive = CreateArchiveFile(path, params);
    ASSERT_NE(archive, nullptr) << TFileGetLastError();
    EXPECT_TRUE(WriteArchiveFile(archive, "old.txt", SampleData(100, 1), 0x200));
    EXPECT_TRUE(TFileCloseArchive(archive));
  }
  // Both are held open together. Were the paths cut at a common length, the two would share one
  // backup name, and the second archive's first change would meet the first one's backup.
  HTARCHIVE open[2] = {};
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(TFileOpenArchive(paths[i].c_str(), 0, TFILE_OPEN_WRITABLE, &open[i]));
    // The seed differs for each archive, so data that landed in the wrong one would not match.
    EXPECT_TRUE(WriteArchiveFile(open[i], "new" + std::to_string(i) + ".txt", SampleData(5000, 2 + i), 0x200));
    char name[FilePathRoom];
    ASSERT_TRUE(TFileGetArchiveName(open[i], name, sizeof name));
    EXPECT_EQ(name, paths[i]);
    // The path does not fit in this smaller room. The call must fail and leave an empty string,
    // since a shortened path could pass for the name of another file.
    EXPECT_FALSE(TFileGetArchiveName(open[i], name, TFILE_MAX_PATH));
    EXPECT_EQ(TFileGetLastError(), TFILE_ERROR_INSUFFICIENT_BUFFER);
    EXPECT_STREQ(name, "");
  }
  // Looked at while both archives are open with changes pending, the time when each must have its
  // own backup.
  for (const std::string& path : paths) EXPECT_TRUE(std::filesystem::exists(path + WriteCacheBackupSuffix)) << path;
  for (HTARCHIVE archive : open) EXPECT_TRUE(TFileCloseArchive(archive));
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(ReadArchiveContents(paths[i]),
              (ArchiveContents{{"old.txt", SampleData(100, 1)},
                               {"new" + std::to_string(i) + ".txt", SampleData(5000, 2 + i)}}));
    EXPECT_FALSE(std::filesystem::exists(paths[i] + WriteCacheBackupSuffix));
  }
}

// An archive stored, compressed, in another archive reads through both sector readers on one thread: the
// outer file's sectors decode while the inner file's are being read.
TEST(ArchiveWrite, AnArchiveInsideAnotherReadsThroughBoth) {
  TemporaryFolder folder;
  const std::string innerPath = folder.Join("inner.vda");
  HTARCHIVE inner = CreateArchiveFile(innerPath, Params(1, 65536));
  ASSERT_NE(inner, nullptr);
  // With 65536-byte sectors this makes four sectors, and the 300000 bytes below make five, so the
  // inner reads go on across several sectors of the outer file.
  const std::vector<std::uint8_t> packed = SampleData(200000, 9);
  const std::vector<std::uint8_t> plain = SampleData(300000, 10);
  ASSERT_TRUE(WriteArchiveFile(inner, "packed.txt", packed, BlockFlagCompressed));
  ASSERT_TRUE(WriteArchiveFile(inner, "plain.txt", plain, 0));  // so that the inner archive compresses too
  ASSERT_TRUE(TFileCloseArchive(inner));
  const std::string outerPath = folder.Join("outer.vda");
  HTARCHIVE outer = CreateArchiveFile(outerPath, Params(1, 65536));
  ASSERT_NE(outer, nullptr);
  ASSERT_TRUE(WriteArchiveFile(outer, "inner.vda", ReadFileBytes(innerPath), BlockFlagCompressed));
  ASSERT_TRUE(TFileCloseArchive(outer));

  ASSERT_TRUE(TFileOpenArchive(outerPath.c_str(), 0, 0, &outer));
  HTFILE* file = nullptr;
  ASSERT_NE(TFileOpenFile(outer, "inner.vda", 0, &file), 0);
  EXPECT_LT(TFileGetFileCompressedSize(file), TFileGetFileSize(file)) << "the inner archive is stored compressed";
  // The inner archive takes its own hold on the outer file's unit, so the handle can be closed
  // right after. The reads below depend on that. The outer archive is closed last, since the inner
  // one's bytes come from it.
  ASSERT_TRUE(TFileOpenArchiveOnIOUnit(*file, "inner.vda", 0, 0, &inner));
  EXPECT_TRUE(TFileCloseFile(file));
  std::vector<std::uint8_t> read;
  EXPECT_TRUE(LoadArchiveFile(inner, "packed.txt", &read));
  EXPECT_EQ(read, packed);
  EXPECT_TRUE(LoadArchiveFile(inner, "plain.txt", &read));
  EXPECT_EQ(read, plain);
  EXPECT_TRUE(TFileCloseArchive(inner));
  EXPECT_TRUE(TFileCloseArchive(outer));
}

// Creates an archive behind 600 bytes of user data, through a file opened beforehand, and writes
// into it through a view that puts a folder before each name.
TEST(ArchiveWrite, UserDataAndViews) {
  TemporaryFolder folder;
  const std::string path = folder.Join("user.vda");
  HTFILE* unit = nullptr;
  ASSERT_TRUE(TFileCreateDiskFile(path.c_str(), TFILE_CREATE_REPLACE, 0, 0, &unit));
  HTARCHIVE archive = nullptr;
  TFileArchiveCreateParams params = Params(1, Sector);
  ASSERT_TRUE(TFileCreateArchiveOnIOUnit(*unit, path.c_str(), 0, 600, &archive, &params));
  // As with reading, the archive keeps working after the handle it was created on is closed.
  EXPECT_TRUE(TFileCloseFile(unit));
  HTARCHIVE view = nullptr;
  ASSERT_TRUE(TFileOpenArchiveView(archive, "Sub/Folder", 0, &view));
  ASSERT_TRUE(WriteArchiveFile(view, "inner.txt", Bytes("inside"), 0));
  EXPECT_TRUE(TFileCloseArchive(view));
  ASSERT_TRUE(TFileCloseArchive(archive));
  ASSERT_TRUE(TFileOpenArchive(path.c_str(), 0, TFILE_OPEN_NO_SEARCH, &archive));
  // The archive starts at the next multiple of 512 after the user data: 600 is more than 512, so
  // it starts at 1024. The size itself is kept exact, not rounded.
  EXPECT_EQ(Archive(archive)->archiveStart, 1024u);
  EXPECT_EQ(Archive(archive)->userDataSize, 600u);
  // Read through the archive and not the view, the file has its full name: the view's folder, then
  // the name given, with both kinds of separator stored as '\'.
  EXPECT_EQ(ReadArchiveContents(archive), (ArchiveContents{{"Sub\\Folder\\inner.txt", Bytes("inside")}}));
  EXPECT_TRUE(TFileCloseArchive(archive));
}

}  // namespace
}  // namespace System_Vardo
