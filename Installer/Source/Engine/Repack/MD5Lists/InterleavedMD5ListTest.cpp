/*
 * Builds list files byte by byte, packs them into a real archive in a temporary folder and reads
 * them back through ReadInterleavedMD5List. The digests are computed from key and chunk number, so
 * ExpectDigests can recompute what a record must hold instead of keeping a copy. The tests share
 * the process's current list, so each reads its own list before looking at it. They cover lookup,
 * the second name of the speech lists, and the refusal of files whose counts and bytes disagree.
 */
#include "Installer/Source/Engine/Repack/MD5Lists/InterleavedMD5List.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Source/Packages/vardo/Test/TestArchiveWriter.h"
#include "Tests/Support/FileContents.h"
#include "Tests/Support/TemporaryFolder.h"

namespace {

using namespace Kestrune::Installer;
using System_Vardo::Testing::BuildTestArchive;
using System_Vardo::Testing::TestFile;

void Put32(std::vector<std::uint8_t>& bytes, std::uint32_t value) {
  // Shifts rather than copies memory, so the low byte comes first on any host.
  for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// A digest that tells its record and chunk apart from every other.
std::vector<std::uint8_t> Digest(std::uint32_t key, std::uint32_t chunk) {
  std::vector<std::uint8_t> digest(MD5DigestSize);
  // The sum is cut to its low byte: for key 42, chunk 0, it starts at 42 * 31 = 1302, stored as
  // 22, and the following bytes count up from there. Chunk 1 starts 7 higher, at 29.
  for (std::size_t i = 0; i < digest.size(); ++i) digest[i] = static_cast<std::uint8_t>(key * 31 + chunk * 7 + i);
  return digest;
}

// `written` lets a record claim more digests than follow it, so a huge count can be tested without
// a huge file.
struct Record {
  std::uint32_t key;
  std::uint32_t count;
  std::int64_t written = -1;  // digests actually written behind it; -1: count
};

// A list file: the header's counts as given, then the records with their digests.
std::vector<std::uint8_t> ListFile(std::uint32_t records, std::uint32_t digests, const std::vector<Record>& body) {
  std::vector<std::uint8_t> bytes;
  // Not zero, so a reader that took this field for a count would not get by unnoticed.
  Put32(bytes, 0xDEADBEEF);  // unused
  Put32(bytes, records);
  Put32(bytes, digests);
  for (const Record& record : body) {
    Put32(bytes, record.key);
    Put32(bytes, 0xFFFFFFFF);  // unused
    Put32(bytes, record.count);
    // Signed 64 bits hold both the -1 marker and any 32-bit count.
    const std::int64_t written = record.written < 0 ? record.count : record.written;
    for (std::uint32_t chunk = 0; chunk < written; ++chunk) {
      const std::vector<std::uint8_t> digest = Digest(record.key, chunk);
      bytes.insert(bytes.end(), digest.begin(), digest.end());
    }
  }
  return bytes;
}

// A list file whose header counts its records.
std::vector<std::uint8_t> ListFile(const std::vector<Record>& body) {
  std::uint32_t digests = 0;
  // Sums the claimed counts, not the digests written; the two differ only where `written` is set.
  for (const Record& record : body) digests += record.count;
  return ListFile(static_cast<std::uint32_t>(body.size()), digests, body);
}

class MD5ListArchive : public ::testing::Test {
 protected:
  // The destructor's body runs before the members are destroyed, so the archive is closed before
  // its folder goes away.
  ~MD5ListArchive() override {
    if (archive_ != nullptr) {
      EXPECT_TRUE(TFileCloseArchive(archive_));
    }
  }

  // Opens an archive of these files (name -> bytes).
  HTARCHIVE Open(const std::vector<std::pair<std::string, std::vector<std::uint8_t>>>& files) {
    std::vector<TestFile> entries;
    for (const auto& [name, bytes] : files) entries.push_back(TestFile{name, bytes});
    // Each call writes the same path and overwrites archive_, so a test that opens a second
    // archive has to close the first one before.
    const std::string path = folder_.Join("streamed.vda");
    Kestrune::Testing::WriteFileBytes(path, BuildTestArchive(entries, {}));
    EXPECT_TRUE(TFileOpenArchive(path.c_str(), 0, 0, &archive_));
    return archive_;
  }

  Kestrune::Testing::TemporaryFolder folder_;
  HTARCHIVE archive_ = nullptr;
};

void ExpectDigests(const InterleavedMD5List& list, std::uint32_t key, std::uint32_t count) {
  SCOPED_TRACE("key " + std::to_string(key));
  const MD5ListRecord* record = list.Find(key);
  // An ASSERT here leaves only this helper, which protects the dereference below; the calling test
  // goes on. With a count of 0 only the record's presence is checked.
  ASSERT_NE(record, nullptr);
  ASSERT_EQ(record->count, count);
  for (std::uint32_t chunk = 0; chunk < count; ++chunk) {
    const std::vector<std::uint8_t> digest = Digest(key, chunk);
    EXPECT_EQ(std::memcmp(record->digests + chunk * MD5DigestSize, digest.data(), MD5DigestSize), 0) << chunk;
  }
}

// The header announces 5 records and 11 digests, 236 bytes in all, and the records start at
// offsets 0, 60, 88, 100 and 144. The one without digests takes just its 12 header bytes, and key
// 42 is found only if the repeated key 7 was stepped over in full. The list is asked for in
// another case than it is stored.
TEST_F(MD5ListArchive, ReadsEveryRecordOfAList) {
  // Key 7 comes twice: its first record counts.
  HTARCHIVE archive = Open({{"game.vda-md5.lst", ListFile({{0x1000, 3}, {7, 1}, {0x80000000, 0}, {7, 2}, {42, 5}})}});
  ASSERT_EQ(ReadInterleavedMD5List(archive, "GAME.vda-md5.lst").GetLevel(), StatusOk);
  const std::shared_ptr<const InterleavedMD5List> list = GetInterleavedMD5List();
  ExpectDigests(*list, 0x1000, 3);
  ExpectDigests(*list, 7, 1);
  ExpectDigests(*list, 0x80000000, 0);
  ExpectDigests(*list, 42, 5);
  EXPECT_EQ(list->Find(8), nullptr);

  // A missing list is no error; it leaves no list behind, and what a reader took stays readable.
  const InstallerStatus missing = ReadInterleavedMD5List(archive, "other.vda-md5.lst");
  EXPECT_EQ(missing.GetLevel(), StatusOk);
  EXPECT_TRUE(GetInterleavedMD5List()->IsEmpty());
  ExpectDigests(*list, 42, 5);
}

TEST_F(MD5ListArchive, SpeechListsOfTraditionalChineseHaveASecondName) {
  HTARCHIVE archive = Open({{"speech2-zhTW-md5.lst", ListFile({{5, 1}})},
                            {"expansion2-speech2-zhTW-md5.lst", ListFile({{6, 1}})},
                            {"expansion3-speech-zhTW-md5.lst", ListFile({{9, 1}})},
                            {"expansion3-speech2-zhTW-md5.lst", ListFile({{10, 1}})}});
  // Each list in the archive holds a single record with its own key, so the key found tells which
  // file was read. Expansion 3 has both names, with 9 in the first and 10 in the second.
  struct Case {
    const char* name;
    std::uint32_t key;  // 0: no list
  } cases[] = {
      {"speech-zhTW-md5.lst", 5},
      {"Expansion2-Speech-ZHTW-md5.lst", 6},
      {"expansion3-speech-zhTW-md5.lst", 9},  // the first name wins when it is there
      {"expansion1-speech-zhTW-md5.lst", 0},
      {"speech-enUS-md5.lst", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(ReadInterleavedMD5List(archive, c.name).GetLevel(), StatusOk);
    if (c.key == 0) {
      // The expansion 1 case follows a successful read, so this also shows that a missing list
      // clears the one before.
      EXPECT_TRUE(GetInterleavedMD5List()->IsEmpty());
    } else {
      ExpectDigests(*GetInterleavedMD5List(), c.key, 1);
    }
  }
}

TEST_F(MD5ListArchive, RefusesListsThatDoNotFit) {
  // The header announces 2 * 12 + 4 * 16 = 88 record bytes. With the last byte cut off, 87 remain
  // behind the header, and the file is refused by its size, before Parse.
  std::vector<std::uint8_t> cutInRecord = ListFile({{1, 2}, {2, 2}});
  cutInRecord.resize(cutInRecord.size() - 1);
  std::vector<std::uint8_t> trailing = ListFile({{1, 1}});
  trailing.resize(trailing.size() + 40, 0xAB);  // ignored beyond what the header announces
  const std::string header = "(ReadInterleavedMD5List-Header)";
  const std::string count = "(ReadInterleavedMD5List-MD5 Count)";
  const std::string corrupt = "<ContactTechSupport> (ReadInterleavedMD5List)";
  // `ending` tells which check refused the file: the header read, the size check or Parse.
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
    std::string ending;  // empty: read whole
  } cases[] = {
      {"empty file", {}, header},
      {"header cut", std::vector<std::uint8_t>(11, 0), header},
      {"no records", ListFile({}), ""},
      {"extra bytes", trailing, ""},
      {"records cut", cutInRecord, count},
      {"counts beyond the file", ListFile(0xFFFFFFFF, 0xFFFFFFFF, {{1, 1}}), count},
      // n x 16 wraps to 16 in 32 bits: the record would claim the rest of the address space.
      {"digest count wraps", ListFile(2, 2, {{1, 0x10000001, 1}, {2, 1}}), corrupt},
      {"more digests than counted", ListFile(2, 2, {{1, 1}, {2, 2}}), corrupt},
      {"fewer digests than counted", ListFile(1, 1, {{1, 0}, {2, 0}, {3, 0}, {4, 0}}), corrupt},
      {"more records than counted", ListFile(1, 2, {{1, 1}, {2, 1}}), corrupt},
  };
  // In "more digests than counted", 56 bytes are announced and the second record starts at 28.
  // That leaves room for 16 / 16 = 1 digest, fewer than the 2 it claims. In the two cases after
  // it, the announced single record is used up before the digest count is reached.
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The fixture of the previous case is replaced.
    if (archive_ != nullptr) {
      EXPECT_TRUE(TFileCloseArchive(archive_));
    }
    HTARCHIVE archive = Open({{"streamed.vda-md5.lst", c.bytes}, {"known.lst", ListFile({{3, 1}})}});
    // Puts key 3 into the current list first, so the checks below can tell a dropped list from one
    // that was never there.
    ASSERT_EQ(ReadInterleavedMD5List(archive, "known.lst").GetLevel(), StatusOk);
    const InstallerStatus status = ReadInterleavedMD5List(archive, "streamed.vda-md5.lst");
    if (c.ending.empty()) {
      EXPECT_EQ(status.GetLevel(), StatusOk) << status.GetMessage();
      // Key 3 gone proves the replacement even for the files that are read whole.
      EXPECT_EQ(GetInterleavedMD5List()->Find(3), nullptr);
      continue;
    }
    EXPECT_EQ(status.GetLevel(), StatusError);
    EXPECT_NE(status.GetMessage().find("streamed.vda-md5.lst"), std::string::npos) << status.GetMessage();
    EXPECT_TRUE(status.GetMessage().ends_with(c.ending)) << status.GetMessage();
    EXPECT_TRUE(GetInterleavedMD5List()->IsEmpty());  // the list before is gone too
  }
}

}  // namespace
