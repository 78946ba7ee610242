/*
 * Runs CopyLargePatchInput against two kinds of target. A FileTarget writes real files, which are
 * then compared byte by byte on disk, while RecordingTarget keeps pieces, offsets and the way the
 * output ended in memory. The shared replacement file spans three pieces, so first, middle and
 * short last pieces are all exercised. Read failures come from a fault layer under the file
 * system, and write failures from the recording target itself. The fixture holds the open input
 * handle and the digest that a request points to, so both outlive the copy call.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "Installer/Source/Foundation/Files/VDAFile.h"
#include "Installer/Source/Engine/Repack/Patches/CopyPatch.h"
#include "Installer/Source/Engine/Repack/Target/DiskTargets.h"
#include "Installer/Source/Engine/Repack/Target/Test/RepackTargetTestDouble.h"
#include "Installer/Source/Engine/Repack/Target/Test/RepackTargetTestSupport.h"
#include "Installer/Source/Foundation/Symbols/SymbolTable.h"
#include "Source/Packages/util/Patch/Test/PatchTestLayout.h"
#include "Source/System/Debug/ErrorCodes.h"
#include "Tests/Support/FaultFileLayer.h"

namespace Kestrune::Installer {
namespace {

using namespace Kestrune::Patch::Testing;
using Testing::RandomBytes;
using Testing::RunCommand;
using Testing::WriteFileBytes;

// Remembers every piece with its offset and how the output ended; the write numbered `failingWrite`
// (from 1) fails.
class RecordingTarget : public TargetTesting::ReleaseCountingTarget {
 public:
  using ReleaseCountingTarget::ReleaseCountingTarget;

  // The handle is only the address of `bytes`, cast to the handle type. No override here looks
  // through it, so it serves as a non-null token and must not reach real file functions.
  RepackTargetOpenResult Open(std::string_view, std::string_view, std::uint64_t size, std::string_view,
                              std::uint32_t) override {
    openedSize = size;
    return {InstallerStatus(), reinterpret_cast<HTFILE*>(&bytes)};
  }
  // Pieces are appended in call order and `offset` is only noted, so `bytes` equals the input only
  // if the pieces came in sequence, none missing or doubled. A failing write records neither its
  // offset nor its bytes.
  InstallerStatus Write(HTFILE*, const void* data, std::uint32_t size, std::int64_t offset) override {
    if (++writes == failingWrite) return ErrorStatus("the disk is full");
    offsets.push_back(offset);
    const auto* first = static_cast<const std::uint8_t*>(data);
    bytes.insert(bytes.end(), first, first + size);
    return InstallerStatus();
  }
  InstallerStatus Close(HTFILE*) override {
    closed = true;
    return InstallerStatus();
  }
  // Close and AbortWrite set separate flags and both succeed, so a test can tell which ending was
  // chosen, and an error status it sees did not come from ending the output.
  InstallerStatus AbortWrite(HTFILE*) override {
    aborted = true;
    return InstallerStatus();
  }

  std::uint64_t openedSize = 0;
  Bytes bytes;
  std::vector<std::int64_t> offsets;
  int writes = 0;
  // 0 makes no write fail, because `writes` is already 1 when the first comparison is made.
  int failingWrite = 0;
  bool closed = false;
  bool aborted = false;
};

// Keeps at most one input open at a time: each OpenInput closes the handle of the call before it,
// and TearDown closes the last one.
class CopyPatchTest : public TargetTesting::TargetTest {
 protected:
  // The input is closed before the base class tears down, since the file behind it lies in the
  // base's sandbox.
  void TearDown() override {
    EXPECT_TRUE(TFileCloseFile(input_));
    TargetTest::TearDown();
  }

  // The input file, opened as the copy job gets it.
  HTFILE* OpenInput(const Bytes& bytes) {
    const std::string path = sandbox_.Join("large.bin");
    WriteFileBytes(path, bytes);
    EXPECT_TRUE(TFileCloseFile(input_));
    // Cleared before the open, so that a failed open does not leave the closed handle to be closed
    // a second time in TearDown.
    input_ = nullptr;
    EXPECT_EQ(VDAFile::OpenFromArchive(path, nullptr, nullptr, 0, &input_).GetLevel(), StatusOk);
    return input_;
  }

  // The request holds a bare pointer to the digest, and callers pass temporaries such as
  // MD5Of(file), so the bytes are kept in `digest_`. A second call overwrites them, which changes
  // what an earlier request points to. An empty digest becomes a null pointer, the form for "none
  // given". No stop check is set, so these copies are never cancelled.
  CopyPatchRequest Request(RepackTarget& target, const Bytes& digest, std::int64_t writeOffset = -1) {
    digest_ = digest;
    CopyPatchRequest request;
    request.target = &target;
    request.outputName = "Data\\movie.bin";
    request.writeOffset = writeOffset;
    request.expectedMD5 = digest_.empty() ? nullptr : digest_.data();
    return request;
  }

  HTFILE* input_ = nullptr;
  Bytes digest_;
};

// Two whole pieces and a part.
Bytes LargeFile() { return RandomBytes(2 * CopyPatchPieceSize + 12345, 31); }

TEST_F(CopyPatchTest, AReplacementFileIsCopiedWholeIntoAFileTarget) {
  const Bytes file = LargeFile();
  HTFILE* input = OpenInput(file);
  FileTarget* target = FileTarget::Create(context_, ReplaceResolution, DefaultUninstallInfo);
  ASSERT_EQ(target->ConflictCheckFile("Data\\movie.bin").GetLevel(), StatusOk);
  ASSERT_TRUE(CreatePlaceholders());
  const InstallerStatus status =
      CopyLargePatchInput(own_.installerLocalization, Request(*target, MD5Of(file)), input, nullptr);
  ASSERT_EQ(status.GetLevel(), StatusOk) << status.GetMessage();
  int exitCode = -1;
  // cmp exits with 0 only for identical files. `exitCode` starts at -1, so a command that never
  // set it cannot pass as a match.
  RunCommand("cmp '" + sandbox_.Join("large.bin") + "' '" + HostPathInPass("C:\\Game\\Data\\movie.bin") + "'",
             &exitCode);
  EXPECT_EQ(exitCode, 0);
  EXPECT_EQ(target->ReleaseTarget().GetLevel(), StatusOk);
}

// An offset of -1 must reach each write unchanged, not as -1 plus the bytes so far. With 4096 the
// three pieces go to 4096, 10489856 and 20975616, each 10485760 after the one before.
TEST_F(CopyPatchTest, PiecesGoToTheWriteOffsetOfTheOperation) {
  const Bytes file = LargeFile();
  const struct {
    std::int64_t writeOffset;
    std::vector<std::int64_t> offsets;
  } cases[] = {
      {-1, {-1, -1, -1}},
      {4096, {4096, 4096 + CopyPatchPieceSize, 4096 + 2 * std::int64_t{CopyPatchPieceSize}}},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.writeOffset);
    // A new target for each case, since offsets, bytes and flags only accumulate.
    RecordingTarget target(context_);
    const InstallerStatus status = CopyLargePatchInput(
        own_.installerLocalization, Request(target, MD5Of(file), test.writeOffset), OpenInput(file), nullptr);
    ASSERT_EQ(status.GetLevel(), StatusOk) << status.GetMessage();
    EXPECT_EQ(target.offsets, test.offsets);
    EXPECT_EQ(target.openedSize, file.size());
    EXPECT_TRUE(target.bytes == file);
    EXPECT_TRUE(target.closed);
    EXPECT_FALSE(target.aborted);
  }
}

TEST_F(CopyPatchTest, InputsThatAreNoProvenReplacementAreAbortedWithAClearError) {
  const Bytes file = LargeFile();
  const WorkedExample example;
  // The head of a new-style patch much longer than one piece.
  Bytes longPatch = NewStylePatchBytes(example.source, file, "BSD0", RandomBytes(CopyPatchPieceSize + 10, 32));
  // Messages are compared as prefixes because the mismatch texts go on with more detail. The type
  // number is the tag read as a little-endian integer: the characters "BSD0" are 0x30445342,
  // printed as 809784130. The write failure is set to the second write, so one piece is already in
  // the output when the abort is due.
  const struct {
    const char* name;
    Bytes input, digest;
    int failingWrite;
    std::string message;
  } cases[] = {
      {"a legacy COPY patch",
       LegacyPatchBytes(1, 0, 0, 4, Text("copy")),
       {},
       0,
       "<ErrorApplyingPatchData\\movie.bin> (Unknown patch type: 1498435395.) <ContactTechSupport> "
       "(CopyPatchJob::Execute)"},
      {"a new-style patch longer than a piece",
       longPatch,
       {},
       0,
       "<ErrorApplyingPatchData\\movie.bin> (Unknown patch type: 809784130.) <ContactTechSupport> "
       "(CopyPatchJob::Execute)"},
      {"a file without a digest", file, {}, 0, "<ErrorApplyingPatchData\\movie.bin> (Not a patch.) (MD5 mismatch"},
      {"a file with another digest", file, MD5Of(Text("other")), 0,
       "<ErrorApplyingPatchData\\movie.bin> (Not a patch.) (MD5 mismatch"},
      {"a write that fails", file, MD5Of(file), 2, "the disk is full"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    RecordingTarget target(context_);
    target.failingWrite = test.failingWrite;
    const InstallerStatus status =
        CopyLargePatchInput(own_.installerLocalization, Request(target, test.digest), OpenInput(test.input), nullptr);
    EXPECT_EQ(status.GetLevel(), StatusError);
    EXPECT_TRUE(status.GetMessage().starts_with(test.message)) << status.GetMessage();
    EXPECT_TRUE(target.aborted);
    EXPECT_FALSE(target.closed);
  }
}

// With 2 failures, reads 2 and 3 fail, the rule is asked once, and read 4 delivers the second
// piece. With 40, each attempt uses up two failing reads, so the fourth question comes after read
// 9 and is answered with GiveUp.
TEST_F(CopyPatchTest, FailedReadsAreRetriedFromTheStartOfTheirPieceUntilTheRuleGivesUp) {
  const Bytes file = LargeFile();
  const struct {
    const char* name;
    int failingReads;  // file-system reads that fail, from the first read of the second piece on
    bool copied;
  } cases[] = {
      // The archive store reads once more itself: two failures fail one read, which the rule retries.
      {"one failed read", 2, true},
      {"reads that keep failing", 40, false},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    // The fault layer is in place before the input is opened, and it is built anew for each case
    // so that leftover planned failures do not reach the next one.
    Testing::ScopedFileSystemStack stack;
    Testing::FaultFileLayer faults(stack);
    HTFILE* input = OpenInput(file);
    // Each piece is one file-system read: the failures start with the second piece's.
    for (int n = 2; n < 2 + test.failingReads; ++n)
      faults.FailNthCall(Testing::FileCallKind::Read, n, Kestrune::Debug::ErrorReadFailed);
    RecordingTarget target(context_);
    int retries = 0;
    const InstallerStatus status = CopyLargePatchInput(
        own_.installerLocalization, Request(target, MD5Of(file)), input, [&](const InstallerStatus& failure) {
          EXPECT_TRUE(failure.GetMessage().starts_with("<MediaError")) << failure.GetMessage();
          ++retries;
          // Three retries are allowed and the fourth question ends the copy, which is why the
          // failing case expects a count of 4.
          return retries <= 3 ? CopyReadDecision::Retry : CopyReadDecision::GiveUp;
        });
    EXPECT_EQ(status.GetLevel(), test.copied ? StatusOk : StatusError) << status.GetMessage();
    EXPECT_EQ(retries, test.copied ? 1 : 4);
    EXPECT_EQ(target.closed, test.copied);
    EXPECT_EQ(target.aborted, !test.copied);
    if (test.copied) {
      // The retried piece is read again from its start: no byte is lost or doubled.
      EXPECT_TRUE(target.bytes == file);
    } else {
      EXPECT_TRUE(status.GetMessage().starts_with("<MediaError")) << status.GetMessage();
      EXPECT_NE(status.GetMessage().find("(CopyPatchJob::Execute)"), std::string::npos);
      EXPECT_EQ(status.GetCode(), StatusCodeFileNotOpened);
    }
  }
}

// The archive tool packs the file compressed; the copy reads it back through the archive store, and a
// read that fails is retried after the archive was reopened.
TEST_F(CopyPatchTest, AnArchivedReplacementIsCopiedAfterTheArchiveWasReopened) {
  const Bytes file = LargeFile();
  std::filesystem::create_directories(sandbox_.Join("data"));
  WriteFileBytes(sandbox_.Join("data/movie.bin"), file);
  const std::string archivePath = sandbox_.Join("patch.vda");
  std::string errors;
  ASSERT_EQ(Testing::RunBuiltProgram(
                "vdatool",
                "create " + archivePath + " " + sandbox_.Join("data") + " --default-compression zlib --attributes md5",
                &errors),
            0)
      << errors;
  HTARCHIVE archive = nullptr;
  ASSERT_TRUE(TFileOpenArchive(archivePath.c_str(), 0, 0, &archive));
  {
    Testing::ScopedFileSystemStack stack;
    Testing::FaultFileLayer faults(stack);
    ASSERT_EQ(VDAFile::OpenFromArchive("movie.bin", nullptr, archive, 0, &input_).GetLevel(), StatusOk);
    // Both failures are needed: the archive store repeats a failed read once itself, so a single
    // one would be absorbed and the retry rule never asked.
    faults.FailNthCall(Testing::FileCallKind::Read, 1, Kestrune::Debug::ErrorReadFailed);
    faults.FailNthCall(Testing::FileCallKind::Read, 2, Kestrune::Debug::ErrorReadFailed);
    FileTarget* target = FileTarget::Create(context_, ReplaceResolution, DefaultUninstallInfo);
    ASSERT_EQ(target->ConflictCheckFile("Data\\movie.bin").GetLevel(), StatusOk);
    ASSERT_TRUE(CreatePlaceholders());
    int reopens = 0;
    // This rule never gives up. The copy ends because only two reads are set to fail, and the
    // count of 1 shows that the first attempt after the reopen succeeded.
    const InstallerStatus status = CopyLargePatchInput(own_.installerLocalization, Request(*target, MD5Of(file)),
                                                       input_, [&](const InstallerStatus&) {
                                                         ++reopens;
                                                         return CopyReadDecision::RetryAfterReopen;
                                                       });
    ASSERT_EQ(status.GetLevel(), StatusOk) << status.GetMessage();
    EXPECT_EQ(reopens, 1);
    int exitCode = -1;
    RunCommand("cmp '" + sandbox_.Join("data/movie.bin") + "' '" + HostPathInPass("C:\\Game\\Data\\movie.bin") + "'",
               &exitCode);
    EXPECT_EQ(exitCode, 0);
    EXPECT_EQ(target->ReleaseTarget().GetLevel(), StatusOk);
  }
  // The file is closed before the archive it was opened from, and the handle is cleared so that
  // TearDown does not close it again.
  EXPECT_TRUE(TFileCloseFile(input_));
  input_ = nullptr;
  EXPECT_TRUE(TFileCloseArchive(archive));
}

}  // namespace
}  // namespace Kestrune::Installer
