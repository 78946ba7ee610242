// SignArchive and VerifyArchiveSignatures on archive files, checked against python3's weak signature.
#include <gtest/gtest.h>

#include "Source/Packages/vardo/ArchiveRegistry.h"
#include "Source/Packages/vardo/Auth/ArchiveAuthentication.h"
#include "Source/Packages/vardo/Auth/ArchiveSigning.h"
#include "Source/Packages/vardo/Auth/Test/SignatureTestSupport.h"
#include "Source/Packages/vardo/Auth/internal/SignedArchive.h"
#include "Source/System/File/File.h"
#include "Tests/Support/FileContents.h"

namespace Kestrune::Vardo {
namespace {

using Kestrune::Testing::ReadFileBytes;
using Kestrune::Testing::TemporaryFolder;
using System_Vardo::Testing::GenerateTestKey;
using System_Vardo::Testing::TestKey;
using System_Vardo::Testing::WriteSignableArchive;

// Signs small archives written to a temporary folder and checks the outcome words, the bytes on
// disk and the error messages. The fixture makes one strong and one weak key pair for each test:
// tests sign with the private files, and Verify checks with the public ones. Tests that must hold
// against a second implementation compare the weak block with one made by python3. The last test
// needs neither keys nor files, so it stands outside the fixture.
class ArchiveSigningTest : public ::testing::Test {
 protected:
  void SetUp() override {
    strongKey_ = GenerateTestKey(folder_, "strong", 512);
    weakKey_ = GenerateTestKey(folder_, "weak", 2048);
  }
  // Runs after each test, so a handle that signing or verifying failed to close shows up here,
  // also on the paths where the call was refused.
  void TearDown() override { EXPECT_EQ(TFileGetNextArchive(nullptr), nullptr) << "an archive was left open"; }

  // Uses EXPECT because gtest's ASSERT macros return without a value and so cannot stand in a
  // function that returns one. When the call fails, the result goes back with its outcomes at 0
  // and the caller's own checks fail too.
  ArchiveVerifyResult Verify(const std::string& path, const std::string& text = "") {
    ArchiveVerifyResult result;
    std::string error;
    EXPECT_TRUE(VerifyArchiveSignatures(path, {weakKey_.publicPem, strongKey_.publicPem, text}, &result, &error))
        << error;
    return result;
  }

  TemporaryFolder folder_;
  TestKey strongKey_;
  TestKey weakKey_;
};

TEST_F(ArchiveSigningTest, SignsWithEitherKeyOrBoth) {
  struct Case {
    const char* name;
    bool weak;
    bool strong;
  } cases[] = {{"both", true, true}, {"weak only", true, false}, {"strong only", false, true}};
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    // Written anew for each case, so a signature from the case before cannot make this one pass.
    const std::string path = WriteSignableArchive(folder_, "signed.vda", 700);
    std::string error;
    ASSERT_TRUE(
        SignArchive(path, {test.weak ? weakKey_.privatePem : "", test.strong ? strongKey_.privatePem : "", ""}, &error))
        << error;
    ArchiveVerifyResult result = Verify(path);
    // Without a weak block the check finds too few bytes behind the archive end, which counts as
    // not signed.
    EXPECT_EQ(result.weakOutcome, test.weak ? TFILE_AUTH_AUTHENTIC : TFILE_AUTH_NOT_SIGNED);
    // Four leading zero bytes are the known version, so the check goes on to the signature itself
    // and reports a bad one, not an unknown version.
    EXPECT_EQ(result.strongOutcome, test.strong ? TFILE_AUTH_AUTHENTIC : TFILE_AUTH_BAD_SIGNATURE)
        << "an unsigned placeholder holds zeros";
    EXPECT_TRUE(result.Authentic());
  }
}

TEST_F(ArchiveSigningTest, WeakBlockEqualsPythonsAndCoversTheStrongSignature) {
  const std::string path = WriteSignableArchive(folder_, "signed.vda");
  std::string error;
  ASSERT_TRUE(SignArchive(path, {weakKey_.privatePem, strongKey_.privatePem, "text"}, &error)) << error;
  const std::vector<std::uint8_t> host = ReadFileBytes(path);

  HTARCHIVE handle = nullptr;
  ASSERT_TRUE(TFileOpenArchive(path.c_str(), 0, 0, &handle));
  const System_Vardo::ArchiveExtent extent = System_Vardo::SignedExtent(System_Vardo::GetArchivePtr(handle, false));
  EXPECT_TRUE(TFileCloseArchive(handle));
  // The weak block starts right at the archive end and is the last thing in the file.
  ASSERT_EQ(host.size(), extent.end + System_Vardo::WeakSignatureBlockSize);
  // Taken from the file after both signatures were made, with the strong signature's bytes in
  // place. Had the weak block been computed before the strong signature was written, the
  // comparison below would fail.
  std::vector<std::uint8_t> signedBytes(host.begin() + static_cast<std::ptrdiff_t>(extent.start),
                                        host.begin() + static_cast<std::ptrdiff_t>(extent.end));
  // The text follows the archive without a terminating zero, as the check hashes strlen bytes of
  // it.
  for (char c : std::string("text")) signedBytes.push_back(static_cast<std::uint8_t>(c));
  // The weak padding holds no random bytes, so the same key and the same signed bytes must give an
  // identical block.
  EXPECT_EQ(std::vector<std::uint8_t>(host.begin() + static_cast<std::ptrdiff_t>(extent.end), host.end()),
            System_Vardo::Testing::PythonWeakSignatureBlock(folder_, weakKey_.privatePem, signedBytes));

  EXPECT_EQ(Verify(path, "text").weakOutcome, TFILE_AUTH_AUTHENTIC);
  // Another text changes the digest; a weak signature that does not match is reported as not
  // signed, as there is no separate outcome for a wrong one.
  EXPECT_EQ(Verify(path, "").weakOutcome, TFILE_AUTH_NOT_SIGNED);
}

TEST_F(ArchiveSigningTest, ResigningReplacesBothSignatures) {
  const std::string path = WriteSignableArchive(folder_, "signed.vda");
  std::string error;
  ASSERT_TRUE(SignArchive(path, {weakKey_.privatePem, strongKey_.privatePem, ""}, &error)) << error;
  TestKey otherStrong = GenerateTestKey(folder_, "strong2", 512);
  TestKey otherWeak = GenerateTestKey(folder_, "weak2", 2048);
  // The archive now carries a filled signature file and a weak block; both must be replaced, not
  // taken for foreign bytes behind the archive.
  ASSERT_TRUE(SignArchive(path, {otherWeak.privatePem, otherStrong.privatePem, ""}, &error)) << error;
  EXPECT_FALSE(Verify(path).Authentic()) << "the first keys no longer match";
  ArchiveVerifyResult result;
  ASSERT_TRUE(VerifyArchiveSignatures(path, {otherWeak.publicPem, otherStrong.publicPem, ""}, &result, &error));
  EXPECT_EQ(result.strongOutcome, TFILE_AUTH_AUTHENTIC);
  EXPECT_EQ(result.weakOutcome, TFILE_AUTH_AUTHENTIC);
}

TEST_F(ArchiveSigningTest, RefusalsLeaveTheFileAlone) {
  const std::string plain = WriteSignableArchive(folder_, "plain.vda", 0, 0x80000000, false);
  const std::string compressed = WriteSignableArchive(folder_, "compressed.vda", 0, 0x80000200);
  Kestrune::Testing::WriteFileText(folder_.Join("not-an-archive"), "hello");
  const std::string followed = WriteSignableArchive(folder_, "followed.vda");
  std::vector<std::uint8_t> bytes = ReadFileBytes(followed);
  // Unlike an old weak block, these bytes are not the signer's to overwrite, so it must refuse.
  bytes.insert(bytes.end(), 300, 0x5A);  // something appended after the archive
  Kestrune::Testing::WriteFileBytes(followed, bytes);
  struct Case {
    const char* name;
    std::string path;
    ArchiveSigningOptions options;
    const char* message;
  } cases[] = {
      {"no key", plain, {"", "", ""}, "nothing to sign"},
      {"weak key of the strong size", plain, {strongKey_.privatePem, "", ""}, "2048 are needed"},
      {"strong key of the weak size", plain, {"", weakKey_.privatePem, ""}, "512 are needed"},
      {"a public key", plain, {weakKey_.publicPem, "", ""}, "not a PEM private key"},
      {"no \"(signature)\" file", plain, {weakKey_.privatePem, strongKey_.privatePem, ""}, "no \"(signature)\""},
      {"a compressed \"(signature)\" file", compressed, {"", strongKey_.privatePem, ""}, "stored as is"},
      {"not an archive", folder_.Join("not-an-archive"), {weakKey_.privatePem, "", ""}, "not opened as an archive"},
      {"a folder", folder_.Path(), {weakKey_.privatePem, "", ""}, "a folder, not an archive file"},
      {"bytes behind the archive", followed, {weakKey_.privatePem, strongKey_.privatePem, ""}, "300 bytes behind"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    const bool isFile = Kestrune::File::IsFile(test.path.c_str());
    const std::vector<std::uint8_t> before = isFile ? ReadFileBytes(test.path) : std::vector<std::uint8_t>();
    std::string error;
    EXPECT_FALSE(SignArchive(test.path, test.options, &error));
    EXPECT_NE(error.find(test.message), std::string::npos) << error;
    if (isFile) {
      // In the cases with two keys one signature might have been possible, yet nothing may be
      // written before the refusal.
      EXPECT_EQ(ReadFileBytes(test.path), before);
    }
  }
  std::string error;
  // The same file was refused above with other options, so this also shows that it is still
  // usable.
  EXPECT_TRUE(SignArchive(plain, {weakKey_.privatePem, "", ""}, &error)) << "a weak signature needs no file: " << error;
}

TEST_F(ArchiveSigningTest, VerifyReportsUnusableInputs) {
  const std::string path = WriteSignableArchive(folder_, "signed.vda");
  ArchiveVerifyResult result;
  std::string error;
  // A 512-bit key is refused as the weak key before any outcome is set.
  EXPECT_FALSE(VerifyArchiveSignatures(path, {strongKey_.publicPem, "", ""}, &result, &error));
  EXPECT_FALSE(VerifyArchiveSignatures(folder_.Join("missing.vda"), {}, &result, &error));
  // One result went through both refused calls, so neither may have touched it.
  EXPECT_EQ(result.strongOutcome, TFILE_AUTH_NOT_CHECKED);
  EXPECT_EQ(result.weakOutcome, TFILE_AUTH_NOT_CHECKED);
}

TEST(ArchiveVerifyResultTest, EitherCheckAuthenticates) {
  struct Case {
    std::int32_t strong;
    std::int32_t weak;
    bool authentic;
  } cases[] = {
      {TFILE_AUTH_AUTHENTIC, TFILE_AUTH_NOT_SIGNED, true},
      {TFILE_AUTH_NOT_CHECKED, TFILE_AUTH_AUTHENTIC, true},
      {TFILE_AUTH_BAD_SIGNATURE, TFILE_AUTH_AUTHENTIC, true},
      {TFILE_AUTH_NOT_CHECKED, TFILE_AUTH_NOT_SIGNED, false},  // a strong check that did not run is no pass
      {TFILE_AUTH_UNKNOWN_VERSION, TFILE_AUTH_NOT_CHECKED, false},
  };
  // Only the authentic outcome counts as a pass; other nonzero words, such as an unknown version,
  // do not.
  for (const Case& test : cases) {
    ArchiveVerifyResult result{test.strong, test.weak};
    EXPECT_EQ(result.Authentic(), test.authentic) << test.strong << " " << test.weak;
  }
}

}  // namespace
}  // namespace Kestrune::Vardo
