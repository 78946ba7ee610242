/*
 * Exercises the repair through real archives: bytes of a local copy are damaged, a test storage
 * holds the good ones, and after a read or an open the contents, the local file and the repair log
 * are checked. SectoredFile supplies a compressed file, StreamedArchive builds an archive around
 * it, and CacheArchives sets up two local archives for the purge. StreamedArchive's Open writes
 * `local` to disk, so a test has to do its damage before calling it. The two entries are filled in
 * by Open as well and are empty until then.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <typeinfo>

#include "Source/Packages/storage/Test/TestStorage.h"
#include "Source/Packages/vardo/ArchiveRegistry.h"
#include "Source/Packages/vardo/IO/IOHandler.h"
#include "Source/Packages/vardo/IO/Test/IOTestArchive.h"
#include "Source/Packages/vardo/IO/IOUnit.h"
#include "Source/Packages/vardo/Repair/internal/RepairOnDemand.h"
#include "Source/Packages/vardo/Repair/Test/RepairTestArchives.h"
#include "Source/System/Hash/MD5.h"
#include "Source/System/Log/Log.h"
#include "Tests/Support/FaultFileLayer.h"
#include "Tests/Support/FileContents.h"
#include "Tests/Support/TemporaryFolder.h"

namespace System_Vardo::Testing {
namespace {

using Kestrune::Storage::Testing::TestPartialFile;
using Kestrune::Storage::Testing::TestStreamingLayer;
using Kestrune::Storage::Testing::TestStreamingStorage;
using namespace Kestrune::Testing;
using Kestrune::Vardo::VdaErrorHandler;
using Kestrune::Vardo::VdaRepairOnDemandErrorHandler;

constexpr std::uint32_t ChunkSize = 4096;
constexpr std::uint32_t SectorSize = 4096;  // the fixture writer's sector size

// The log's flush thread must stop before static destruction takes its clock away.
class LogShutdown : public ::testing::Environment {
 public:
  void TearDown() override { Kestrune::Log::Shutdown(); }
};
// The variable exists only so that the registration runs before main. GoogleTest owns the object
// from then on and deletes it.
const ::testing::Environment* const logShutdown = ::testing::AddGlobalTestEnvironment(new LogShutdown);

// The stored bytes of a compressed file with sector checksums, written by the archive store's writer.
struct SectoredFile {
  // 19780 bytes: four full sectors and a fifth of 3396, so that the last, short sector is covered
  // too.
  std::vector<std::uint8_t> data = CompressibleBytes(5 * SectorSize - 700, 3);
  std::vector<std::uint8_t> stored;
  std::uint32_t flags = 0;

  // Lets the real writer compress the file and then lifts the stored bytes out of its host, so the
  // tests work with a genuine sector table.
  SectoredFile() {
    TestArchive writer(SectorSize);
    writer.SetCompression(System_TComp::CompressionZlib);
    std::int32_t index = 0;
    EXPECT_TRUE(WriteFile(writer, "c.bin", BlockFlagCompressed, data, 0, &index));
    const BlockEntry& entry = writer.Entry(index);
    const std::uint8_t* bytes = writer.Host().Data() + entry.offset;
    // Copied, because the writer and its host end with this constructor.
    stored.assign(bytes, bytes + entry.storedSize);
    // The flags are used again to describe a file to be added, so the exists bit is taken out.
    flags = entry.flags & ~BlockFlagExists;
  }
  // The stored data begins with a table of 32-bit offsets counted from the start of that data.
  // Sector 2 is looked up in bytes 8 to 11.
  std::uint32_t SectorStart(std::uint32_t sector) const { return Load32(stored.data() + 4 * sector); }
};

// A version 3 archive with MD5 chunks served by the test storage: "c.bin" (sectored, compressed) and
// "s.bin" (stored as it is). The local partial file starts as a copy that a test may damage.
struct StreamedArchive {
  // The order of the members matters: the log needs the folder's path, and members are destroyed
  // in reverse, so the folder goes last. The destructor closes the archive before the storage and
  // the file system stack are taken down.
  TemporaryFolder folder;
  RepairLog log{folder.Path()};
  SectoredFile sectored;
  std::vector<std::uint8_t> plain = RandomBytes(10000, 9);
  std::string path = folder.Join("streamed.vda");
  std::vector<std::uint8_t> good;
  std::vector<std::uint8_t> local;
  Kestrune::Testing::ScopedFileSystemStack stack;
  TestStreamingStorage storage;
  TestPartialFile* partial = nullptr;
  HTARCHIVE archive = nullptr;
  BlockEntry sectoredEntry{}, plainEntry{};
  std::uint32_t chunkSize;

  // Without `md5Chunks` a version 1 archive.
  explicit StreamedArchive(bool md5Chunks = true) : chunkSize(md5Chunks ? ChunkSize : 0) {
    // The version and the chunk size go together: version 3 with chunks of 4096, or version 1 with
    // a size of 0 and no digests.
    TestArchiveOptions options;
    options.version = md5Chunks ? 3 : 1;
    options.md5ChunkSize = chunkSize;
    options.listfile = false;
    good = BuildFixtureArchive(
        {{"c.bin", sectored.stored, sectored.data.size(), sectored.flags, {}}, {"s.bin", plain, 0, 0, {}}}, options);
    local = good;
  }
  ~StreamedArchive() {
    // The archive stays null in tests that do not call Open, or when Open stopped early.
    if (archive != nullptr) {
      EXPECT_TRUE(TFileCloseArchive(archive));
    }
  }
  // Writes the local copy, registers the partial file and opens the archive through the storage.
  void Open() {
    WriteFileBytes(path, local);
    partial = storage.AddFile(path, good, 512);
    // The layer has to be in place before the archive is opened, or the file would not be read
    // through the storage. A failed ASSERT leaves only this function and not the test that called
    // it.
    ASSERT_TRUE(stack.Push(TestStreamingLayer));
    ASSERT_TRUE(TFileOpenArchive(path.c_str(), 0, TFILE_OPEN_LOAD_TABLES, &archive));
    // The two files were added in this order, so c.bin is block 0 and s.bin is block 1.
    sectoredEntry = GetArchivePtr(archive, false)->blocks.at(0);
    plainEntry = GetArchivePtr(archive, false)->blocks.at(1);
  }
  // A failed open is reported with the name and gives null, which the tests check before they go
  // on.
  HTFILE* OpenFile(const char* name, std::uint32_t flags = 0) {
    HTFILE* file = nullptr;
    EXPECT_EQ(TFileOpenFile(archive, name, flags, &file), 1) << name;
    return file;
  }
  // 208 bytes for version 3 and 44 for version 1.
  std::size_t HeaderSize() const { return chunkSize != 0 ? ArchiveHeaderImageSize : 44; }
  // Where the stored data of c.bin and of s.bin starts, as built.
  std::size_t SectoredStart() const { return HeaderSize(); }
  // The digests of c.bin lie between its data and s.bin, so they must be counted in.
  std::size_t PlainStart() const { return HeaderSize() + StoredSizeWithMD5Chunks(sectored.stored.size(), chunkSize); }
  // The archive offset of byte `offset` of c.bin's stored data.
  std::size_t SectoredAt(std::size_t offset) const { return SectoredStart() + offset; }
};

// Rewinds first, so it can be called more than once on a handle. A failed or short read gives an
// empty vector, which then differs from the expected contents.
std::vector<std::uint8_t> ReadWhole(HTFILE* file, std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  std::uint32_t read = 0;
  TFileSetFilePointer(file, 0, nullptr, 0);
  if (!TFileReadFile(file, bytes.data(), static_cast<std::uint32_t>(size), &read) || read != size) return {};
  return bytes;
}

TEST(RepairOnDemand, DamagedDataIsFetchedAgainWithinTheRead) {
  // The offset is a function because it depends on the archive built for each case; lambdas
  // without captures convert to it.
  struct Case {
    const char* what;
    const char* name;
    std::size_t (*where)(const StreamedArchive&);  // the archive offset of the damaged byte
    std::uint32_t chunk;
  };
  // For s.bin, byte 4106 lies in chunk 1, which covers 4096 to 8191. The third case damages no
  // data: 10000 + 2 * 16 + 3 = 10035 is the fourth byte of the digest of chunk 2. It shows that a
  // good chunk with a bad digest is repaired as well.
  const Case cases[] = {
      {"a sector", "c.bin", [](const StreamedArchive& a) { return a.SectoredAt(a.sectored.SectorStart(2) + 5); }, 0},
      {"a chunk of a stored file", "s.bin", [](const StreamedArchive& a) { return a.PlainStart() + ChunkSize + 10; },
       1},
      {"a chunk's digest", "s.bin",
       [](const StreamedArchive& a) { return a.PlainStart() + a.plain.size() + 2 * MD5Size + 3; }, 2},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.what);
    StreamedArchive streamed;
    std::size_t damaged = test.where(streamed);
    // An XOR with a value other than zero is certain to change the byte, whatever it was.
    streamed.local[damaged] ^= 0x5A;
    streamed.Open();
    // Confirms the computed layout, since a wrong offset would damage something else than the case
    // names.
    ASSERT_EQ(streamed.sectoredEntry.offset, streamed.SectoredStart());
    HTFILE* file = streamed.OpenFile(test.name);
    ASSERT_NE(file, nullptr);
    // On a dereferenced polymorphic pointer typeid gives the object's exact class, so a derived
    // handler would not pass.
    EXPECT_EQ(typeid(*file->Unit()->errorHandler), typeid(VdaRepairOnDemandErrorHandler));
    // The entry's offset tells which of the two files was opened.
    const std::vector<std::uint8_t>& expected =
        file->Unit()->entry.offset == streamed.SectoredStart() ? streamed.sectored.data : streamed.plain;
    // One read: the chunk does not match its digest, both are fetched from the storage again.
    EXPECT_EQ(ReadWhole(file, expected.size()), expected);
    // The good byte must also be back in the local file, not just in the buffer.
    EXPECT_EQ(ReadFileBytes(streamed.path)[damaged], streamed.good[damaged]);
    std::string chunk = "#" + std::to_string(test.chunk) + ", amount = ";
    // For chunk 1 the third line expects "offset = 4096". The last one is only a prefix, so it
    // leaves the digest's offset open.
    for (const std::string& line :
         {"Detected corruption for MD5 block " + chunk,
          std::string("Corruption in archive = ") + streamed.path + ", file = " + test.name + "\n",
          std::string("Succeeded to re-read data (offset = ") + std::to_string(std::uint64_t{test.chunk} * ChunkSize),
          std::string("Succeeded to re-read MD5 (offset = ")}) {
      EXPECT_TRUE(streamed.log.Holds(line)) << line;
    }
    EXPECT_TRUE(TFileCloseFile(file));
  }
}

// Covers the repair after a read: the handler cannot mend the chunk at first, then the whole file
// is marked and read again.
TEST(RepairOnDemand, FailedReadIsRepairedByTheReadRepair) {
  StreamedArchive streamed;
  streamed.local[streamed.SectoredAt(streamed.sectored.SectorStart(3) + 2)] ^= 0x5A;
  streamed.Open();
  HTFILE* file = streamed.OpenFile("c.bin");
  ASSERT_NE(file, nullptr);
  // While the server is gone the chunk cannot be fetched and the read fails.
  streamed.partial->SetServerAvailable(false);
  std::vector<std::uint8_t> bytes(streamed.sectored.data.size());
  // Reads the unit directly, so that the failure comes back to the test and it can call
  // RepairFailedRead itself.
  EXPECT_FALSE(IOStack::Read(file->Unit(), 0, bytes.data(), static_cast<std::uint32_t>(bytes.size())));
  streamed.partial->SetServerAvailable(true);
  // Only marks the file; the bytes are fetched by the read on the next line, which is why the
  // server has to be back by then.
  ASSERT_TRUE(RepairFailedRead(file));
  EXPECT_EQ(ReadWhole(file, bytes.size()), streamed.sectored.data);
  // The logged length covers the digests as well as the stored data.
  std::uint64_t range = StoredSizeWithMD5Chunks(streamed.sectoredEntry.storedSize, ChunkSize);
  EXPECT_TRUE(streamed.log.Holds("Repair of c.bin: success, " + std::to_string(streamed.sectoredEntry.offset) + ", " +
                                 std::to_string(range) + "\n"));
  EXPECT_TRUE(TFileCloseFile(file));
}

TEST(RepairOnDemand, UnreadableSectorTableIsRepairedWithinTheRead) {
  StreamedArchive streamed;
  streamed.Open();
  // No byte is changed here: the table cannot be read at all, so the sector table handler is
  // reached instead of a digest mismatch. It follows Open because the entry's offset is known only
  // then.
  streamed.partial->MakeUnreadable(streamed.sectoredEntry.offset, 4);
  HTFILE* file = streamed.OpenFile("c.bin");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(ReadWhole(file, streamed.sectored.data.size()), streamed.sectored.data);
  // Five sectors and two further entries of four bytes each make a table of 28 bytes. The offset
  // is 0 because it counts from the file's stored data, not from the archive.
  std::string table = "offset = 0, length = " + std::to_string(4 * (5 + 2));
  for (const std::string& line :
       {"Detected VDA sector table error: " + table + "\n", "Detected corruption of c.bin in section: " + table + "\n",
        "Successfully made remote the section: " + table + "\n",
        "Successfully re-read the bad section: " + table + "\n"}) {
    EXPECT_TRUE(streamed.log.Holds(line)) << line;
  }
  // The section and the file's digests were marked.
  auto marked = streamed.partial->MarkedRanges();
  // Exactly two ranges: the sectors behind the table must not be marked along with it.
  ASSERT_EQ(marked.size(), 2u);
  EXPECT_EQ(marked[0].first, streamed.sectoredEntry.offset);
  EXPECT_EQ(marked[1].first, streamed.sectoredEntry.offset + streamed.sectoredEntry.storedSize);
  EXPECT_TRUE(TFileCloseFile(file));
}

TEST(RepairOnDemand, ReadOnlyStorageIsNotRepaired) {
  StreamedArchive streamed;
  streamed.Open();
  // Set after the archive is open, so that only the repair meets the read-only storage.
  streamed.partial->SetReadOnly(true);
  streamed.partial->MakeUnreadable(streamed.sectoredEntry.offset, 4);
  HTFILE* file = streamed.OpenFile("c.bin");
  ASSERT_NE(file, nullptr);
  // An empty vector is how ReadWhole reports the failed read.
  EXPECT_TRUE(ReadWhole(file, streamed.sectored.data.size()).empty());
  EXPECT_TRUE(streamed.log.Holds("Could not repair because the storage file is readonly.\n"));
  // Called directly as well, since this path has no read-only check of its own and depends on the
  // marking being refused.
  EXPECT_FALSE(RepairFailedRead(file));
  EXPECT_TRUE(streamed.partial->MarkedRanges().empty());
  EXPECT_TRUE(TFileCloseFile(file));
}

TEST(RepairOnDemand, DisabledRepairGivesThePlainHandler) {
  StreamedArchive streamed;
  streamed.Open();
  // Has to come before the file is opened, because the handler is chosen at that moment.
  TFileDisableRepairOnDemand(1);
  HTFILE* file = streamed.OpenFile("c.bin");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(typeid(*file->Unit()->errorHandler), typeid(VdaErrorHandler));
  // RepairFailedRead asks for the switch on its own, whatever handler the file has.
  EXPECT_FALSE(RepairFailedRead(file));
  EXPECT_TRUE(TFileCloseFile(file));
  // The switch belongs to no archive or file, so it is set back for the tests that follow.
  TFileDisableRepairOnDemand(0);
}

TEST(RepairOnDemand, StandaloneHandlerRecordsBadSectorsAndReadsOn) {
  StreamedArchive streamed(false);  // no MD5 chunks: the damage reaches the sector decoding
  // Two sectors are damaged, so the test also shows that reading goes on after the first bad one.
  streamed.local[streamed.SectoredAt(streamed.sectored.SectorStart(2) + 5)] ^= 0x5A;
  streamed.local[streamed.SectoredAt(streamed.sectored.SectorStart(4) + 1)] ^= 0x5A;
  streamed.Open();
  HTFILE* file = streamed.OpenFile("c.bin", TFILE_FILE_STANDALONE_REPAIR);
  ASSERT_NE(file, nullptr);
  std::vector<std::uint8_t> bytes(streamed.sectored.data.size());
  // The read succeeds in spite of the damage; the record below is the only sign of it.
  EXPECT_TRUE(IOStack::Read(file->Unit(), 0, bytes.data(), static_cast<std::uint32_t>(bytes.size())));
  std::vector<std::uint32_t> bad;
  ASSERT_TRUE(file->Unit()->errorHandler->GetBadFiles(&bad));
  // Sector indexes count from 0 and come in the order in which they were read.
  EXPECT_EQ(bad, (std::vector<std::uint32_t>{2, 4}));
  // Compares sectors 0 and 1 only, the 8192 bytes in front of the first damage.
  EXPECT_TRUE(std::equal(bytes.begin(), bytes.begin() + 2 * SectorSize, streamed.sectored.data.begin()));
  EXPECT_TRUE(TFileCloseFile(file));
}

// Calls the handler's functions directly on the archive file. Opening it as an archive would
// already mend the damage, which a later test covers.
TEST(RepairOnDemand, DamagedHeaderAndTableAreFetchedAgain) {
  StreamedArchive streamed;
  std::uint8_t image[ArchiveHeaderImageSize];
  std::memcpy(image, streamed.good.data(), ArchiveHeaderImageSize);
  ArchiveHeader header = ParseArchiveHeader(image);
  std::size_t table = header.BlockTableOffset();
  auto tableSize = static_cast<std::uint32_t>(header.blockTableStoredSize);
  // Byte 100 lies inside the 208-byte header, and the next line damages the block table, so each
  // of the two calls has something of its own to repair.
  streamed.local[100] ^= 1;
  streamed.local[table + 3] ^= 1;
  WriteFileBytes(streamed.path, streamed.local);
  streamed.partial = streamed.storage.AddFile(streamed.path, streamed.good, 512);
  ASSERT_TRUE(streamed.stack.Push(TestStreamingLayer));
  HTFILE* host = nullptr;
  // Opened as a plain disk file, so no header or table is parsed before the calls below.
  ASSERT_TRUE(TFileOpenDiskFile(streamed.path.c_str(), 0, nullptr, nullptr, &host));

  std::vector<std::uint8_t> bytes(ArchiveHeaderImageSize);
  EXPECT_TRUE(
      VdaRepairOnDemandErrorHandler::HandleVDAHeaderV3Error(ArchiveHeaderImageSize, host->Unit(), bytes.data(), 0));
  EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), streamed.good.begin()));
  // Cleared, so that the comparison afterwards can succeed only with bytes that were read.
  bytes.assign(tableSize, 0);
  EXPECT_TRUE(VdaRepairOnDemandErrorHandler::HandleLoadAndVerify(tableSize, host->Unit(), bytes.data(), table,
                                                                 header.blockTableMD5));
  EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), streamed.good.begin() + table));
  EXPECT_TRUE(streamed.log.Holds("Successfully re-read and verify the bad vda header: offset = 0, length = 208\n"));
  EXPECT_TRUE(streamed.log.Holds("Successfully re-read and verify the bad section: offset = " + std::to_string(table)));

  // A header that stays wrong on the server is given up after three reads.
  std::uint8_t wrong[MD5Size] = {1};
  EXPECT_FALSE(VdaRepairOnDemandErrorHandler::HandleLoadAndVerify(tableSize, host->Unit(), bytes.data(), table, wrong));
  EXPECT_TRUE(streamed.log.Holds("Failed to re-read and verify the bad section: offset = " + std::to_string(table)));
  // From here on the storage cannot be marked, so even a header that is intact by now gives false.
  streamed.partial->SetReadOnly(true);
  EXPECT_FALSE(
      VdaRepairOnDemandErrorHandler::HandleVDAHeaderV3Error(ArchiveHeaderImageSize, host->Unit(), bytes.data(), 0));
  EXPECT_TRUE(TFileCloseFile(host));
}

// A search through a file that is no archive (an executable's own bytes) meets the magic where no header
// is: repair is not asked to mend it, and the search goes on to the archive behind it.
TEST(RepairOnDemand, BytesThatOnlyBeginLikeAHeaderAreNotSentToRepair) {
  TemporaryFolder folder;
  RepairLog log{folder.Path()};
  std::vector<std::uint8_t> lookalike(ArchiveHeaderImageSize, 0xA5);  // a version 3 header size, no tables
  const std::uint8_t magic[] = {'V', 'D', 'A', 0x1A};
  std::memcpy(lookalike.data(), magic, sizeof magic);
  TestArchiveOptions v3;
  v3.version = 3;
  // Leaves the first 512 bytes to the lookalike; the real archive starts behind it.
  v3.archiveStart = 512;
  std::string path = folder.Join("behind.vda");
  WriteFileBytes(path, AppendAtBoundary(lookalike, BuildTestArchive({{"a.txt", {'a'}}}, v3)));
  HTARCHIVE archive = nullptr;
  // Succeeds only if the search gets past the false header.
  ASSERT_TRUE(TFileOpenArchive(path.c_str(), 0, 0, &archive));
  EXPECT_TRUE(TFileCloseArchive(archive));
  // The handler methods write a log line before they do anything else, so a missing log file shows
  // that none of them was called.
  EXPECT_FALSE(std::filesystem::exists(folder.Join("Logs/repair-on-demand.log"))) << log.Text();
}

// Here TFileOpenArchive itself has to notice the damage and call the repair, in contrast to the
// test that calls the handler directly.
TEST(RepairOnDemand, OpeningFetchesDamagedHeaderAndTablesAgain) {
  std::uint8_t image[ArchiveHeaderImageSize];
  struct Case {
    const char* what;
    std::size_t (*where)(const ArchiveHeader&);  // the archive offset of the damaged byte
  };
  // Each case flips a single bit, in a place covered by a different digest.
  const Case cases[] = {
      {"the header", [](const ArchiveHeader&) -> std::size_t { return 100; }},
      {"the hash table", [](const ArchiveHeader& h) -> std::size_t { return h.HashTableOffset() + 5; }},
      {"the block table", [](const ArchiveHeader& h) -> std::size_t { return h.BlockTableOffset() + 3; }},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.what);
    StreamedArchive streamed;
    std::memcpy(image, streamed.good.data(), ArchiveHeaderImageSize);
    // Parsed from the good bytes, as the damage is not done yet and the table offsets must be
    // right.
    std::size_t damaged = test.where(ParseArchiveHeader(image));
    streamed.local[damaged] ^= 1;
    streamed.Open();
    ASSERT_NE(streamed.archive, nullptr);
    EXPECT_EQ(streamed.sectoredEntry.offset, streamed.SectoredStart());
    // The storage has written the fetched byte to the local file, so the next open finds no
    // damage.
    EXPECT_EQ(ReadFileBytes(streamed.path)[damaged], streamed.good[damaged]);
  }
}

// A writable cache archive above a lower archive; "kept.txt" is in both (same MD5), "only.txt" only in
// the cache.
struct CacheArchives {
  TemporaryFolder folder;
  RepairLog log{folder.Path()};
  HTARCHIVE lower = nullptr;
  HTARCHIVE cache = nullptr;

  CacheArchives() {
    TestArchiveOptions options;
    // A purge refuses a file without a digest, so attributes are switched on and each file below
    // is given its MD5.
    options.attributes = true;
    auto file = [](const char* name, const std::string& text) {
      std::vector<std::uint8_t> bytes(text.begin(), text.end());
      return FixtureFile{name, bytes, 0, 0, MD5Of(bytes)};
    };
    WriteFileBytes(folder.Join("lower.vda"), BuildFixtureArchive({file("kept.txt", "kept contents")}, options));
    WriteFileBytes(folder.Join("cache.vda"),
                   BuildFixtureArchive({file("kept.txt", "kept contents"), file("only.txt", "only here")}, options));
    EXPECT_TRUE(TFileOpenArchive(folder.Join("lower.vda").c_str(), 0, 0, &lower));
    // Only the cache is writable, so only there can a file be deleted. It is opened with 1 against
    // the lower archive's 0, which puts the lower one behind it in the search.
    EXPECT_TRUE(TFileOpenArchive(folder.Join("cache.vda").c_str(), 1, TFILE_OPEN_WRITABLE, &cache));
  }
  ~CacheArchives() {
    EXPECT_TRUE(TFileCloseArchive(cache));
    EXPECT_TRUE(TFileCloseArchive(lower));
  }
};

TEST(RepairOnDemand, CachePurgeOnlyWhenAnotherArchiveHoldsTheFile) {
  CacheArchives archives;
  HTFILE* file = nullptr;
  ASSERT_EQ(TFileOpenFile(archives.cache, "kept.txt", 0, &file), 1);
  ASSERT_TRUE(RepairFailedRead(file));
  // The same handle now belongs to the lower archive, so the caller did not have to open the file
  // again.
  EXPECT_EQ(file->GetOwnerArchive(), archives.lower);
  std::string text = "kept contents";
  std::vector<std::uint8_t> expected(text.begin(), text.end());
  EXPECT_EQ(ReadWhole(file, expected.size()), expected);
  // The cache's copy must really be gone, or the next open would find the damaged one again.
  EXPECT_EQ(TFileFindFile(archives.cache, "kept.txt", 0, nullptr), TFILE_LOOKUP_NOT_FOUND);
  EXPECT_TRUE(archives.log.Holds("Cache Purge of kept.txt: success\n"));
  EXPECT_TRUE(TFileCloseFile(file));

  // The last copy of a file is never purged.
  ASSERT_EQ(TFileOpenFile(archives.cache, "only.txt", 0, &file), 1);
  // The search for another copy fails before the delete is tried, so the file remains although its
  // read could not be repaired.
  EXPECT_FALSE(RepairFailedRead(file));
  EXPECT_EQ(TFileFindFile(archives.cache, "only.txt", 0, nullptr), TFILE_LOOKUP_IN_ARCHIVE);
  EXPECT_TRUE(archives.log.Holds("Cache Purge of only.txt: failed\n"));
  EXPECT_TRUE(TFileCloseFile(file));
}

// Takes the same way as the purge test, but nothing calls RepairFailedRead: an ordinary read has
// to start it.
TEST(RepairOnDemand, FailedCacheReadIsRepairedWithinTheRead) {
  TemporaryFolder folder;
  RepairLog log{folder.Path()};
  TestArchiveOptions options;
  options.attributes = true;
  std::string text = "kept contents";
  std::vector<std::uint8_t> kept(text.begin(), text.end());
  // The cache's copy cannot be decoded: a sector table of one sector whose zlib data is garbage.
  FixtureFile broken{"kept.txt",
                     {8, 0, 0, 0, 14, 0, 0, 0, 0x02, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
                     kept.size(),
                     BlockFlagCompressed,
                     MD5Of(kept)};
  // Both entries carry the MD5 of the good contents. That match is what allows the broken copy to
  // be purged and the lower one to be taken for it.
  WriteFileBytes(folder.Join("lower.vda"), BuildFixtureArchive({{"kept.txt", kept, 0, 0, MD5Of(kept)}}, options));
  WriteFileBytes(folder.Join("cache.vda"), BuildFixtureArchive({broken}, options));
  HTARCHIVE lower = nullptr, cache = nullptr;
  ASSERT_TRUE(TFileOpenArchive(folder.Join("lower.vda").c_str(), 0, 0, &lower));
  ASSERT_TRUE(TFileOpenArchive(folder.Join("cache.vda").c_str(), 1, TFILE_OPEN_WRITABLE, &cache));
  HTFILE* file = nullptr;
  ASSERT_EQ(TFileOpenFile(cache, "kept.txt", 0, &file), 1);
  // The read purges the cache's copy and reads the lower archive's one instead.
  EXPECT_EQ(ReadWhole(file, kept.size()), kept);
  // Tells a real switch to the lower archive from a cache copy that happened to decode.
  EXPECT_EQ(file->GetOwnerArchive(), lower);
  EXPECT_TRUE(log.Holds("Cache Purge of kept.txt: success\n"));
  EXPECT_TRUE(TFileCloseFile(file));
  EXPECT_TRUE(TFileCloseArchive(cache));
  EXPECT_TRUE(TFileCloseArchive(lower));
}

}  // namespace
}  // namespace System_Vardo::Testing
