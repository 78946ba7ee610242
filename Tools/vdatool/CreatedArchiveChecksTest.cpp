// Runs the built vdatool's sign and verify on archives its create made: the signature slot, deltas
// checked through the archives below and MD5 chunks.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "Source/Packages/vardo/Auth/ArchiveSigning.h"
#include "Source/Packages/vardo/Auth/Test/SignatureTestSupport.h"
#include "Tools/vdatool/ArchiveCommandsTestSupport.h"

namespace VdaTool::Testing {
namespace {

TEST(VdaToolArchive, SignatureSlotCanBeSigned) {
  TemporaryFolder folder;
  MakeTree(folder, "src");
  const std::string archive = folder.Join("signed.vda");
  ASSERT_EQ(RunTool("create " + archive + " " + folder.Join("src") + " --signature-slot"), 0);
  Kestrune::Vardo::ArchiveSigningOptions signing;
  signing.strongKeyPath = System_Vardo::Testing::GenerateTestKey(folder, "strong", 512).privatePem;
  std::string error;
  ASSERT_TRUE(Kestrune::Vardo::SignArchive(archive, signing, &error)) << error;
  Kestrune::Vardo::ArchiveVerifyOptions verifying;
  verifying.strongKeyPath = signing.strongKeyPath;
  Kestrune::Vardo::ArchiveVerifyResult result;
  ASSERT_TRUE(Kestrune::Vardo::VerifyArchiveSignatures(archive, verifying, &result, &error)) << error;
  EXPECT_TRUE(result.Authentic());
  // The slot is not a listed file, and the archive still extracts whole.
  std::string output;
  ASSERT_EQ(RunTool("list " + archive, nullptr, &output), 0);
  EXPECT_EQ(output.find("(signature)"), std::string::npos);
  ASSERT_EQ(RunTool("extract " + archive + " " + folder.Join("dst")), 0);
  EXPECT_EQ(Shell("diff -r " + folder.Join("src") + " " + folder.Join("dst")), 0);
}

// sign adds the "(signature)" an archive made without --signature-slot lacks, then signs into it; an
// archive with MD5 chunks, which cannot carry one, is refused and left as it was.
TEST(VdaToolArchive, SignAddsTheSignatureSlotAnArchiveLacks) {
  TemporaryFolder folder;
  MakeTree(folder, "src");
  const auto weak = System_Vardo::Testing::GenerateTestKey(folder, "weak", 2048);
  const auto strong = System_Vardo::Testing::GenerateTestKey(folder, "strong", 512);
  const std::string archive = folder.Join("plain.vda");
  ASSERT_EQ(RunTool("create " + archive + " " + folder.Join("src")), 0);
  std::string errors, listed, output;
  ASSERT_EQ(RunTool("list " + archive, nullptr, &listed), 0);
  ASSERT_EQ(RunTool("sign " + archive + " --strong " + strong.privatePem + " --weak " + weak.privatePem, &errors,
                    nullptr, &folder),
            0)
      << errors;
  EXPECT_EQ(RunTool("verify " + archive + " --strong-key " + strong.publicPem + " --weak-key " + weak.publicPem,
                    &errors, nullptr, &folder),
            0)
      << errors;
  ASSERT_EQ(RunTool("list " + archive, nullptr, &output), 0);
  EXPECT_EQ(output, listed);
  ASSERT_EQ(RunTool("extract " + archive + " " + folder.Join("dst")), 0);
  EXPECT_EQ(Shell("diff -r " + folder.Join("src") + " " + folder.Join("dst")), 0);

  const std::string chunked = folder.Join("chunked.vda");
  ASSERT_EQ(RunTool("create " + chunked + " " + folder.Join("src") + " --md5-chunk-size 4096"), 0);
  const std::vector<std::uint8_t> before = ReadFileBytes(chunked);
  EXPECT_EQ(RunTool("sign " + chunked + " --strong " + strong.privatePem, &errors, nullptr, &folder), 1);
  EXPECT_NE(errors.find("MD5 chunks"), std::string::npos) << errors;
  EXPECT_EQ(ReadFileBytes(chunked), before);
}

// verify reads a delta entry through the archives given with --below, as cat does: alone the delta
// cannot be checked, over its base it passes, and over a damaged base it fails naming the entry.
TEST(VdaToolArchive, VerifyChecksDeltasThroughTheArchivesBelow) {
  DeltaArchives archives;
  ASSERT_FALSE(testing::Test::HasFailure());
  const TemporaryFolder& folder = archives.folder;
  const std::string verifyTop = "verify " + archives.top;
  std::string errors;
  EXPECT_EQ(RunTool(verifyTop, &errors, nullptr, &folder), 1);
  EXPECT_NE(errors.find("Data\\f.bin"), std::string::npos) << errors;
  EXPECT_EQ(RunTool(verifyTop + " --below " + archives.base, &errors, nullptr, &folder), 0) << errors;
  // Archives below are searched in the order given: the base still answers after an empty archive.
  ASSERT_EQ(RunTool("create " + folder.Join("empty.vda") + " " + folder.Join("empty")), 0);
  EXPECT_EQ(RunTool(verifyTop + " --below " + folder.Join("empty.vda") + " --below " + archives.base, &errors, nullptr,
                    &folder),
            0)
      << errors;
  EXPECT_EQ(RunTool(verifyTop + " --below " + archives.base + " --below", &errors, nullptr, &folder), 1);
  EXPECT_NE(errors.find("--below needs a value"), std::string::npos) << errors;

  // One flipped byte of the base's stored source.
  std::vector<std::uint8_t> bytes = ReadFileBytes(archives.base);
  auto at = std::search(bytes.begin(), bytes.end(), archives.source.begin() + 2000, archives.source.begin() + 2032);
  ASSERT_NE(at, bytes.end());
  *at ^= 1;
  WriteFileBytes(archives.base, bytes);
  EXPECT_EQ(RunTool(verifyTop + " --below " + archives.base, &errors, nullptr, &folder), 1);
  EXPECT_NE(errors.find("Data\\f.bin"), std::string::npos) << errors;
}

// With MD5 chunks verify notices one flipped stored byte even where no whole-file checksum is kept;
// without them (and without whole-file checksums) nothing can.
TEST(VdaToolArchive, VerifyChecksMD5Chunks) {
  struct Case {
    const char* options;
    int verifyAfterFlip;
  } cases[] = {{"--md5-chunk-size 4096", 1}, {"--md5-chunk-size 512", 1}, {"", 0}};
  for (const Case& test : cases) {
    SCOPED_TRACE(test.options);
    TemporaryFolder folder;
    std::filesystem::create_directories(folder.Join("src"));
    const std::vector<std::uint8_t> data = RandomBytes(20000, 5);
    WriteFileBytes(folder.Join("src/a.bin"), data);
    const std::string archive = folder.Join("a.vda");
    std::string errors;
    ASSERT_EQ(RunTool("create " + archive + " " + folder.Join("src") +
                          " --attributes none --default-compression none " + test.options,
                      &errors, nullptr, &folder),
              0)
        << errors;
    ASSERT_EQ(RunTool("verify " + archive, &errors, nullptr, &folder), 0) << errors;
    // The file is stored as it is: flip the byte found where data[5000] went.
    std::vector<std::uint8_t> bytes = ReadFileBytes(archive);
    auto at = std::search(bytes.begin(), bytes.end(), data.begin() + 5000, data.begin() + 5032);
    ASSERT_NE(at, bytes.end());
    *at ^= 1;
    WriteFileBytes(archive, bytes);
    EXPECT_EQ(RunTool("verify " + archive, &errors, nullptr, &folder), test.verifyAfterFlip) << errors;
  }
}

}  // namespace
}  // namespace VdaTool::Testing
