// vdatool sign, run in-process on archives built for the test, with keys made by openssl.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Source/Packages/vardo/ArchiveFormat.h"
#include "Source/Packages/vardo/Auth/ArchiveAuthentication.h"
#include "Source/Packages/vardo/Auth/ArchiveSigning.h"
#include "Source/Packages/vardo/Auth/Test/SignatureTestSupport.h"
#include "Source/Packages/vardo/Test/TestArchiveWriter.h"
#include "Tests/Support/ChildPrograms.h"
#include "Tests/Support/FileContents.h"
#include "Tests/Support/TemporaryFolder.h"
#include "Tools/vdatool/SignCommands.h"

namespace {

using Kestrune::Testing::TemporaryFolder;
using System_Vardo::Testing::GenerateTestKey;

// An archive with a "(signature)" file of zeros to sign into.
std::string WriteArchive(const TemporaryFolder& folder) {
  System_Vardo::Testing::TestFile signature;
  // The archive already holds the signature file, so the strong signature in these tests goes into
  // an existing file.
  signature.name = System_Vardo::SignatureName;
  signature.data.assign(72, 0);
  const std::string path = folder.Join("data.vda");
  Kestrune::Testing::WriteFileBytes(path, System_Vardo::Testing::BuildTestArchive(
                                              {System_Vardo::Testing::MakeFile("a.txt", "contents"), signature}, {}));
  return path;
}

// Runs `vdatool sign ARGUMENTS`; returns the exit code and what it printed to standard error.
int Sign(const std::vector<std::string>& arguments, std::string* errors) {
  // Capture has to start before the command runs and end right after it, since gtest allows only
  // one capture of standard error at a time.
  testing::internal::CaptureStderr();
  int exitCode = VdaTool::SignCommands.run(arguments);
  *errors = testing::internal::GetCapturedStderr();
  return exitCode;
}

// Signs with both keys in one run and then asks the verifier, instead of comparing signature
// bytes.
TEST(VdaToolSignTest, SignsAndTheSignaturesCheckOut) {
  TemporaryFolder folder;
  const std::string archive = WriteArchive(folder);
  const std::string weak = GenerateTestKey(folder, "weak", 2048).privatePem;
  const std::string strong = GenerateTestKey(folder, "strong", 512).privatePem;
  std::string errors;
  ASSERT_EQ(Sign({archive, "--weak", weak, "--strong", strong, "--weak-text", "v2"}, &errors), 0) << errors;
  // A successful run must leave standard error empty, so even a warning fails the test.
  EXPECT_EQ(errors, "");

  Kestrune::Vardo::ArchiveVerifyResult result;
  std::string error;
  // The verifier gets the same key files and the same text "v2" that signing was given.
  ASSERT_TRUE(Kestrune::Vardo::VerifyArchiveSignatures(archive, {weak, strong, "v2"}, &result, &error)) << error;
  // The call's own result is checked apart from the two outcomes. Both must be authentic at once,
  // so writing one signature may not spoil the other.
  EXPECT_EQ(result.strongOutcome, TFILE_AUTH_AUTHENTIC);
  EXPECT_EQ(result.weakOutcome, TFILE_AUTH_AUTHENTIC);
}

TEST(VdaToolSignTest, BadArgumentsFailWithExitCode1) {
  TemporaryFolder folder;
  const std::string archive = WriteArchive(folder);
  const std::string strong = GenerateTestKey(folder, "strong", 512).privatePem;
  // The usage cases lack a key, lack an archive or name two archives. The --weak case passes a
  // 512-bit key where 2048 bits are required.
  struct Case {
    std::vector<std::string> arguments;
    const char* message;
  } cases[] = {
      {{archive}, "usage: vdatool sign ARCHIVE"},
      {{"--strong", strong}, "usage: vdatool sign ARCHIVE"},
      {{archive, archive, "--strong", strong}, "usage: vdatool sign ARCHIVE"},
      {{archive, "--strong"}, "--strong needs a value"},
      {{archive, "--strong", strong, "--fast"}, "unknown option --fast"},
      {{archive, "--weak", strong}, "2048 are needed"},
      {{folder.Join("missing.vda"), "--strong", strong}, "not opened as an archive"},
  };
  for (const Case& test : cases) {
    std::string errors;
    EXPECT_EQ(Sign(test.arguments, &errors), 1);
    // Only part of the message is compared, so the rest of its wording may change.
    EXPECT_NE(errors.find(test.message), std::string::npos) << errors;
    // Searching backwards from position 0 can match only at the very start, which makes this a
    // prefix test.
    EXPECT_EQ(errors.rfind("vdatool: ", 0), 0u) << errors;
  }
}

}  // namespace
