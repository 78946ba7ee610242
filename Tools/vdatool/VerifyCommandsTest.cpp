// vdatool verify, run in-process on archives built for the test and then damaged on purpose.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <string>
#include <vector>

#include "Source/Packages/vardo/ArchiveFormat.h"
#include "Source/Packages/vardo/Auth/ArchiveSigning.h"
#include "Source/Packages/vardo/Auth/Test/SignatureTestSupport.h"
#include "Source/Packages/vardo/IO/IOHandler.h"
#include "Source/Packages/vardo/Test/TestArchiveWriter.h"
#include "Source/System/Compression/Compression.h"
#include "Source/System/Hash/MD5.h"
#include "Tests/Support/ChildPrograms.h"
#include "Tests/Support/FileContents.h"
#include "Tests/Support/TemporaryFolder.h"
#include "Tools/vdatool/VerifyCommands.h"

namespace {

using Kestrune::Testing::RandomBytes;
using Kestrune::Testing::TemporaryFolder;
using System_Vardo::Testing::GenerateTestKey;
using System_Vardo::Testing::TestFile;

constexpr std::uint32_t SectorSize = 4096;  // the test archives' sector size

// Runs `vdatool verify ARGUMENTS`; returns the exit code and what it printed to standard error (and to
// standard output, when `output` is given).
int Verify(const std::vector<std::string>& arguments, std::string* errors, std::string* output = nullptr) {
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  int exitCode = VdaTool::VerifyCommands.run(arguments);
  const std::string printed = testing::internal::GetCapturedStdout();
  if (output != nullptr) *output = printed;
  *errors = testing::internal::GetCapturedStderr();
  return exitCode;
}

// `path` followed by `options`.
std::vector<std::string> ArgumentsFor(const std::string& path, const std::vector<std::string>& options) {
  std::vector<std::string> arguments = {path};
  arguments.insert(arguments.end(), options.begin(), options.end());
  return arguments;
}

// A file stored as it is, with its CRC-32 and MD5 recorded in "(attributes)".
TestFile RecordedFile(const std::string& name, const std::vector<std::uint8_t>& data) {
  TestFile file;
  file.name = name;
  file.data = data;
  file.crc32 = static_cast<std::uint32_t>(crc32(0, data.data(), static_cast<uInt>(data.size())));
  Kestrune::Hash::MD5Digest(data.size(), data.data(), file.md5);
  return file;
}

// A sectored file of two sectors: the first compressed with zlib (no checksum), the second stored as
// it is with its sector checksum, then the checksum table, padded to the file's size so that its
// stored size equals its file size as the test archive writer stores it.
TestFile SectoredFile(const std::string& name, std::vector<std::uint8_t>* contents) {
  std::vector<std::uint8_t> first(SectorSize, 0);
  for (std::uint32_t i = 0; i < SectorSize; ++i) first[i] = static_cast<std::uint8_t>("sector text "[i % 12]);
  std::vector<std::uint8_t> second = RandomBytes(SectorSize, 1);
  std::vector<std::uint8_t> compressed(SectorSize);
  std::uint32_t compressedLength = SectorSize;
  bool wantsChecksum = false;
  System_TComp::CompressionRequest zlib{System_TComp::CompressionZlib, 0};
  EXPECT_TRUE(
      System_TComp::Compress(compressed.data(), &compressedLength, &wantsChecksum, first.data(), SectorSize, 1, &zlib));
  compressed.resize(compressedLength);
  const std::uint32_t table = 4 * 4;  // n + 1 offsets and the checksum table's end, n = 2
  std::vector<std::uint32_t> offsets = {table, table + compressedLength, table + compressedLength + SectorSize,
                                        table + compressedLength + SectorSize + 8};
  std::vector<std::uint8_t> stored(2 * SectorSize, 0);
  for (std::size_t i = 0; i < offsets.size(); ++i) System_Vardo::Store32(stored.data() + 4 * i, offsets[i]);
  std::copy(compressed.begin(), compressed.end(), stored.begin() + offsets[0]);
  std::copy(second.begin(), second.end(), stored.begin() + offsets[1]);
  System_Vardo::Store32(stored.data() + offsets[2], 0);
  System_Vardo::Store32(stored.data() + offsets[2] + 4, System_Vardo::SectorChecksum(second.data(), SectorSize));
  TestFile file;
  file.name = name;
  file.data = stored;
  file.flags =
      System_Vardo::BlockFlagExists | System_Vardo::BlockFlagCompressed | System_Vardo::BlockFlagSectorChecksums;
  contents->assign(first.begin(), first.end());
  contents->insert(contents->end(), second.begin(), second.end());
  return file;
}

struct Fixture {
  TemporaryFolder folder;
  std::string path = folder.Join("data.vda");
  std::vector<std::uint8_t> bytes;
  std::vector<std::uint8_t> sectored;  // the sectored file's contents
  std::size_t textAt = 0;              // where "Data\text.txt" lies in the archive

  Fixture() {
    std::vector<std::uint8_t> text(5000, 't');
    TestFile signature;
    signature.name = System_Vardo::SignatureName;
    signature.data.assign(72, 0);
    System_Vardo::Testing::TestArchiveOptions options;
    options.attributes = true;
    bytes = System_Vardo::Testing::BuildTestArchive(
        {RecordedFile("Data\\text.txt", text), SectoredFile("sectored.bin", &sectored), signature}, options);
    textAt = Find(text);
    Save();
  }
  std::size_t Find(const std::vector<std::uint8_t>& data) const {
    auto found = std::search(bytes.begin(), bytes.end(), data.begin(), data.end());
    EXPECT_NE(found, bytes.end());
    return static_cast<std::size_t>(found - bytes.begin());
  }
  void Save() const { Kestrune::Testing::WriteFileBytes(path, bytes); }
};

TEST(VdaToolVerifyTest, AnIntactArchivePasses) {
  Fixture archive;
  std::string errors;
  EXPECT_EQ(Verify({archive.path}, &errors), 0) << errors;
  EXPECT_EQ(errors, "");
}

TEST(VdaToolVerifyTest, DamageFailsAndNamesTheFile) {
  struct Case {
    const char* name;
    std::ptrdiff_t at;  // from the start of "Data\text.txt"; negative: into the second sector of the other
    const char* message;
  } cases[] = {
      {"a byte of a file with a recorded CRC-32", 100, "Data\\text.txt: CRC-32 "},
      {"a byte of a sector with a checksum", -10, "sectored.bin: damaged within bytes 0-8191"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    Fixture archive;
    std::size_t at = test.at >= 0
                         ? archive.textAt + static_cast<std::size_t>(test.at)
                         : archive.Find(std::vector<std::uint8_t>(archive.sectored.begin() + SectorSize,
                                                                  archive.sectored.begin() + SectorSize + 64)) +
                               static_cast<std::size_t>(-test.at);
    archive.bytes[at] ^= 0x20;
    archive.Save();
    std::string errors;
    EXPECT_EQ(Verify({archive.path}, &errors), 1);
    EXPECT_NE(errors.find(test.message), std::string::npos) << errors;
  }
}

// Many small files and, among them, one far larger than the whole-file limit of a 1 MiB budget, so that
// the work threads and the write thread finish their files in another order than the archive's.
struct ManyFiles {
  static constexpr std::size_t Count = 24;
  static constexpr std::size_t BigAt = 12;
  TemporaryFolder folder;
  std::string path = folder.Join("many.vda");
  std::vector<std::vector<std::uint8_t>> contents;
  std::vector<std::uint8_t> bytes;

  ManyFiles() {
    std::vector<TestFile> files;
    for (std::size_t i = 0; i < Count; ++i) {
      contents.push_back(RandomBytes(i == BigAt ? (3u << 20) + 1 : 20000, static_cast<std::uint32_t>(100 + i)));
      files.push_back(RecordedFile(Name(i), contents.back()));
    }
    System_Vardo::Testing::TestArchiveOptions options;
    options.attributes = true;
    bytes = System_Vardo::Testing::BuildTestArchive(files, options);
  }
  static std::string Name(std::size_t i) {
    if (i == BigAt) return "big.bin";
    return std::string("file") + static_cast<char>('0' + i / 10) + static_cast<char>('0' + i % 10) + ".bin";
  }
  // Flips a byte in the middle of file `i`.
  void Damage(std::size_t i) {
    auto found = std::search(bytes.begin(), bytes.end(), contents[i].begin(), contents[i].begin() + 64);
    ASSERT_NE(found, bytes.end());
    found[static_cast<std::ptrdiff_t>(contents[i].size() / 2)] ^= 0x20;
  }
  void Save() const { Kestrune::Testing::WriteFileBytes(path, bytes); }
};

// Whatever the threads and the budget, the failure named is that of the first damaged file in the archive.
TEST(VdaToolVerifyTest, DamageIsReportedTheSameOnAnyNumberOfThreads) {
  const std::vector<std::vector<std::string>> pipelines = {
      {"--jobs", "1"}, {"--jobs", "4"}, {"--jobs", "4", "--memory-limit", "1048576"}, {}};
  struct Case {
    std::vector<std::size_t> damaged;
    const char* named;
  } cases[] = {
      {{20}, "file20.bin: CRC-32 "},
      {{20, 3}, "file03.bin: CRC-32 "},
      {{20, ManyFiles::BigAt}, "big.bin: CRC-32 "},  // the big file is checked last under the small budget
      {{ManyFiles::Count - 1, ManyFiles::BigAt + 1}, "file13.bin: CRC-32 "},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.named);
    ManyFiles archive;
    for (std::size_t i : test.damaged) archive.Damage(i);
    archive.Save();
    std::string first;
    for (const std::vector<std::string>& options : pipelines) {
      std::string errors;
      EXPECT_EQ(Verify(ArgumentsFor(archive.path, options), &errors), 1);
      EXPECT_NE(errors.find(test.named), std::string::npos) << errors;
      if (first.empty()) first = errors;
      EXPECT_EQ(errors, first) << (options.empty() ? "default" : options[1]);
    }
  }
}

TEST(VdaToolVerifyTest, ABigArchiveVerifiesUnderASmallMemoryLimit) {
  ManyFiles archive;
  archive.Save();
  for (const char* jobs : {"1", "4"}) {
    std::string errors, output;
    EXPECT_EQ(Verify({archive.path, "--jobs", jobs, "--memory-limit", "1048576"}, &errors, &output), 0) << errors;
    EXPECT_EQ(output, archive.path + ": 24 files verified; the archive is not signed\n");
  }
}

// Verify checks every digest recorded: a wrong MD5 fails also beside a CRC-32 that matches.
TEST(VdaToolVerifyTest, AnMD5ThatDiffersFromTheRecordedOneFails) {
  for (bool withCRC : {false, true}) {
    SCOPED_TRACE(withCRC ? "beside a matching CRC-32" : "the MD5 alone");
    TemporaryFolder folder;
    const std::string path = folder.Join("md5.vda");
    TestFile file = RecordedFile("a.bin", RandomBytes(300, 2));
    if (!withCRC) file.crc32 = 0;
    file.md5[0] ^= 1;
    System_Vardo::Testing::TestArchiveOptions options;
    options.attributes = true;
    Kestrune::Testing::WriteFileBytes(path, System_Vardo::Testing::BuildTestArchive({file}, options));
    std::string errors;
    EXPECT_EQ(Verify({path}, &errors), 1);
    EXPECT_NE(errors.find("a.bin: MD5 "), std::string::npos) << errors;
  }
}

TEST(VdaToolVerifyTest, FilesTheListfileDoesNotNameCannotPass) {
  TemporaryFolder folder;
  const std::string path = folder.Join("unnamed.vda");
  System_Vardo::Testing::TestArchiveOptions options;
  options.listfile = false;
  Kestrune::Testing::WriteFileBytes(
      path, System_Vardo::Testing::BuildTestArchive({System_Vardo::Testing::MakeFile("a.txt", "alpha")}, options));
  std::string errors;
  EXPECT_EQ(Verify({path}, &errors), 1);
  EXPECT_NE(errors.find("not named by \"(listfile)\""), std::string::npos) << errors;
}

TEST(VdaToolVerifyTest, SignaturesAreCheckedWithTheKeysGiven) {
  Fixture archive;
  const auto weak = GenerateTestKey(archive.folder, "weak", 2048);
  const auto strong = GenerateTestKey(archive.folder, "strong", 512);
  const auto other = GenerateTestKey(archive.folder, "other", 512);
  std::string error;
  ASSERT_TRUE(Kestrune::Vardo::SignArchive(archive.path, {weak.privatePem, strong.privatePem, "v2"}, &error)) << error;
  struct Case {
    std::vector<std::string> options;
    int exitCode;
    const char* message;
  } cases[] = {
      {{"--weak-key", weak.publicPem, "--strong-key", strong.publicPem, "--weak-text", "v2"}, 0, ""},
      {{"--strong-key", strong.publicPem}, 0, ""},
      {{"--strong-key", other.publicPem},
       1,
       "the strong signature does not match: the archive was changed after signing, or signed with another key"},
      {{"--weak-key", weak.publicPem}, 1, "the weak signature is missing or does not match"},  // signed with a text
      {{"--weak-key", strong.publicPem}, 1, "2048"},                                           // not a weak key at all
  };
  for (const Case& test : cases) {
    std::string errors;
    EXPECT_EQ(Verify(ArgumentsFor(archive.path, test.options), &errors), test.exitCode) << test.options[1];
    EXPECT_NE(errors.find(test.message), std::string::npos) << errors;
  }
  // A damaged file is what is reported, not the signatures, whose check runs beside the files'.
  std::vector<std::uint8_t> signedBytes = Kestrune::Testing::ReadFileBytes(archive.path);
  signedBytes[archive.textAt + 100] ^= 1;
  Kestrune::Testing::WriteFileBytes(archive.path, signedBytes);
  std::string errors;
  EXPECT_EQ(Verify(ArgumentsFor(archive.path, cases[0].options), &errors), 1);
  EXPECT_NE(errors.find("Data\\text.txt: "), std::string::npos) << errors;
  EXPECT_EQ(errors.find("signature"), std::string::npos) << errors;
}

TEST(VdaToolVerifyTest, BadArgumentsFailWithExitCode1) {
  TemporaryFolder folder;
  struct Case {
    std::vector<std::string> arguments;
    const char* message;
  } cases[] = {
      {{}, "usage: vdatool verify ARCHIVE"},
      {{"a.vda", "b.vda"}, "usage: vdatool verify ARCHIVE"},
      {{"a.vda", "--weak-key"}, "--weak-key needs a value"},
      {{"a.vda", "--fast"}, "unknown option --fast"},
      {{"a.vda", "--jobs", "0"}, "--jobs takes a number of threads from 1 to 1024"},
      {{"a.vda", "--memory-limit", "4096"}, "--memory-limit takes a number of bytes, at least 1048576"},
      {{folder.Join("missing.vda")}, "not opened as an archive"},
  };
  for (const Case& test : cases) {
    std::string errors;
    EXPECT_EQ(Verify(test.arguments, &errors), 1);
    EXPECT_NE(errors.find(test.message), std::string::npos) << errors;
  }
}

}  // namespace
