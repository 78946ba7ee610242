#include "Installer/Source/Engine/Repack/WorkOrders/Test/WorkOrdersTestSupport.h"

#include <algorithm>
#include <chrono>

#include "Installer/Source/Engine/Repack/Jobs/LargeFileJobs.h"

namespace Kestrune::Installer::WorkOrderTesting {
namespace {

// The CRC-32 and MD5 of a file as python3's zlib and hashlib give them; false (and a test failure)
// without python3.
bool ReadReferenceChecksums(const std::string& path, LargeFileChecksums* checksums) {
  int exitCode = -1;
  const std::string sums = RunCommand(
      "python3 -c \"import sys, zlib, hashlib; d = open(sys.argv[1], 'rb').read(); "
      "print('%08x %s' % (zlib.crc32(d), hashlib.md5(d).hexdigest()))\" " +
          Quoted(path),
      &exitCode);
  EXPECT_EQ(exitCode, 0) << "python3 is needed: " << sums;
  if (exitCode != 0 || sums.size() < 41) return false;
  checksums->crc32 = static_cast<std::uint32_t>(std::stoul(sums.substr(0, 8), nullptr, 16));
  for (std::size_t i = 0; i < checksums->md5.size(); ++i)
    checksums->md5[i] = static_cast<std::uint8_t>(std::stoi(sums.substr(9 + 2 * i, 2), nullptr, 16));
  return true;
}

// Writes a copy of the archive with one byte changed where it stores the 64 bytes of the source file
// from `offset` on (stored as they are); false when the archive does not hold them so.
bool WriteDamagedCopy(const std::string& archive, const std::string& source, std::size_t offset,
                      const std::string& copy) {
  Bytes bytes = ReadFileBytes(archive);
  const Bytes sourceBytes = ReadFileBytes(source);
  const auto wanted = sourceBytes.begin() + static_cast<std::ptrdiff_t>(offset);
  const auto stored = std::search(bytes.begin(), bytes.end(), wanted, wanted + 64);
  if (stored == bytes.end()) return false;
  bytes[static_cast<std::size_t>(stored - bytes.begin()) + 10] ^= 0x04;
  WriteFileBytes(copy, bytes);
  return true;
}

// A large file for a file of its own is decoded in pieces side by side, each straight into its place,
// so no buffer holds the whole file. The pieces may finish in any order; the file's CRC-32 and MD5 come
// from the bytes the pieces write (the CRC-32 of each piece combined, the MD5 in file order) and must be
// python3's zlib and hashlib ones of the source before the output is kept; a file that fails them, or
// that comes from an archive with one damaged piece, is not.
TEST_F(WorkOrdersTest, ALargeFileGoesInPiecesThatMayFinishInAnyOrder) {
  const std::uint64_t size = LargeFileSplitSize + 12'345;  // the last piece is a short one
  AddSource("large.bin", RandomBytes(size, 11));           // stored as it is
  PackSources();
  // A compressed one, its sectors in zlib, in an archive of its own on the same channel.
  const std::string compressed = sandbox_.Join("compressed");
  fs::create_directories(compressed);
  WriteFileBytes(compressed + "/large.txt", TextBytes(static_cast<std::size_t>(size), 12));
  const std::string zlibArchive = sandbox_.Join("zlib.vda");
  Shell(Quoted(tool_) + " create " + Quoted(zlibArchive) + " " + Quoted(compressed) + " --default-compression zlib");
  HTARCHIVE opened = nullptr;
  ASSERT_TRUE(TFileOpenArchive(zlibArchive.c_str(), 100, 0, &opened));
  ASSERT_TRUE(state_.Archives().PushArchive(0, opened));
  for (const std::string& name : {std::string("large.bin"), std::string("large.txt")}) {
    SCOPED_TRACE(name);
    context_.manager.Clear();
    RepackTarget* target = StartTarget(TargetKind::Files, {name});
    QueuedByteBudget::ResetPeak();
    EXPECT_EQ(Run({name, &BuildRawWorkOrder, {{0, name}}}).GetLevel(), StatusOk);
    const InstallerStatus status = FinishTarget(TargetKind::Files, target);
    EXPECT_EQ(status.GetLevel(), StatusOk) << status.GetMessage();
    const std::string source = name == "large.bin" ? Source(name) : compressed + "/" + name;
    EXPECT_TRUE(SameFiles(source, OutputPath(TargetKind::Files, name)));
    // A whole-file chain holds the stored bytes and the file's bytes at once; the pieces no more than
    // the file's bytes (here, with more work threads than pieces, all of them at once).
    EXPECT_LE(QueuedByteBudget::GetPeakBytesInFlight(), size);
    EXPECT_EQ(QueuedByteBudget::GetBytesInFlight(), 0u);
  }

  const std::uint32_t pieces = static_cast<std::uint32_t>((size + LargeFilePieceSize - 1) / LargeFilePieceSize);
  LargeFileChecksums reference;
  ASSERT_TRUE(ReadReferenceChecksums(Source("large.bin"), &reference));
  // A copy of the archive with one byte of the third piece changed where the file's bytes are stored.
  const std::string damagedPath = sandbox_.Join("damaged.vda");
  ASSERT_TRUE(WriteDamagedCopy(archivePath_, Source("large.bin"), 2 * LargeFilePieceSize + 5'000, damagedPath));
  HTARCHIVE damagedArchive = nullptr;
  ASSERT_TRUE(TFileOpenArchive(damagedPath.c_str(), 100, 0, &damagedArchive)) << TFileGetLastError();
  struct Case {
    const char* what;
    std::vector<std::uint32_t> order;  // the pieces in the order they run
    bool wrongCRC;
    bool wrongMD5;
    HTARCHIVE from;
  } cases[] = {
      {"in order", {0, 1, 2, 3, 4}, false, false, archive_},
      {"backwards", {4, 3, 2, 1, 0}, false, false, archive_},
      {"the short piece in the middle", {1, 4, 0, 3, 2}, false, false, archive_},
      {"a file that fails its CRC-32", {2, 0, 1, 4, 3}, true, false, archive_},
      {"a file that fails only its MD5", {3, 1, 0, 2, 4}, false, true, archive_},
      {"a damaged piece, in order", {0, 1, 2, 3, 4}, false, false, damagedArchive},
      {"a damaged piece, written last", {4, 3, 1, 0, 2}, false, false, damagedArchive},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(c.order.size(), pieces);
    context_.manager.Clear();
    const std::string output = "pieces.bin";
    RepackTarget* target = StartTarget(TargetKind::Files, {output});
    HTFILE* raw = nullptr;
    ASSERT_NE(TFileOpenFile(c.from, "large.bin", TFILE_FILE_RAW, &raw), 0);
    LargeFileChecksums checksums = reference;
    checksums.crc32 ^= c.wrongCRC ? 1u : 0u;
    checksums.md5[7] ^= c.wrongMD5 ? 0x10 : 0;
    const bool wrongChecksum = c.wrongCRC || c.wrongMD5 || c.from == damagedArchive;
    WriteJobParams params;
    params.outputName = output;
    params.sourceName = "large.bin";
    Jobs::RefPtr<LargeFileOutput> shared(new LargeFileOutput(
        repack_, target, params, size, checksums, Jobs::RefPtr<HTFileJobData>(new HTFileJobData(raw)), pieces));
    for (const std::uint32_t index : c.order) {
      LargeFilePiece piece;
      piece.sourceName = "large.bin";
      piece.archive = c.from;
      piece.offset = std::uint64_t{index} * LargeFilePieceSize;
      piece.size = static_cast<std::uint32_t>(std::min<std::uint64_t>(LargeFilePieceSize, size - piece.offset));
      Jobs::RefPtr<LargeFilePieceJob> job(new LargeFilePieceJob(repack_, shared, piece, 0));
      // Only the last piece knows how the file ended.
      EXPECT_EQ(job->Execute(), !wrongChecksum || index != c.order.back()) << index;
    }
    const InstallerStatus status = FinishTarget(TargetKind::Files, target);
    EXPECT_EQ(status.GetLevel(), wrongChecksum ? StatusError : StatusOk) << status.GetMessage();
    if (wrongChecksum) {
      EXPECT_TRUE(HasNoOutput(TargetKind::Files, output));
    } else {
      EXPECT_TRUE(SameFiles(Source("large.bin"), OutputPath(TargetKind::Files, output)));
    }
  }
  EXPECT_TRUE(TFileCloseArchiveNoWrite(damagedArchive));
}

// Whatever order a large file's pieces decode in, their bytes reach the output in file order, one write
// after the other, each at its place.
TEST_F(WorkOrdersTest, ALargeFileReachesItsOutputInFileOrder) {
  const std::uint64_t size = LargeFileSplitSize + 12'345;
  AddSource("large.bin", RandomBytes(size, 11));
  PackSources();
  VDATarget* archiveSide = MakeArchiveSide();
  RecordingTarget recorder(context_, *archiveSide);
  WriteJobParams params;
  params.outputName = "large.bin";
  params.sourceName = "large.bin";
  const std::vector<std::uint32_t> order = {3, 1, 4, 0, 2};
  Jobs::RefPtr<LargeFileOutput> shared(new LargeFileOutput(repack_, &recorder, params, size, LargeFileChecksums(),
                                                           Jobs::RefPtr<HTFileJobData>(),
                                                           static_cast<std::uint32_t>(order.size())));
  for (const std::uint32_t index : order) {
    LargeFilePiece piece;
    piece.sourceName = "large.bin";
    piece.archive = archive_;
    piece.offset = std::uint64_t{index} * LargeFilePieceSize;
    piece.size = static_cast<std::uint32_t>(std::min<std::uint64_t>(LargeFilePieceSize, size - piece.offset));
    Jobs::RefPtr<LargeFilePieceJob> job(new LargeFilePieceJob(repack_, shared, piece, 0));
    EXPECT_TRUE(job->Execute()) << index;
  }
  // The bytes in the order of the writes are the file, and the writes went from its start on.
  ASSERT_FALSE(recorder.offsets.empty());
  EXPECT_EQ(recorder.offsets.front(), 0);
  EXPECT_EQ(std::adjacent_find(recorder.offsets.begin(), recorder.offsets.end(), std::greater_equal<>()),
            recorder.offsets.end());
  EXPECT_TRUE(recorder.written == ReadFileBytes(Source("large.bin")));
  EXPECT_FALSE(archiveSide->ReleaseTarget().IsError());
}

// A piece the window or more ahead of its file's write stream waits for the stream before it decodes, but
// never for good: a piece within the window goes at once, one beyond it goes on after the stall time
// when the stream stands still (the piece the stream needs may wait behind it for a work thread), and
// every piece goes at once after a failure.
TEST_F(WorkOrdersTest, APieceFarAheadOfTheWriteStreamWaitsForItOnlySoLong) {
  using Clock = std::chrono::steady_clock;
  const std::uint32_t pieces = static_cast<std::uint32_t>(LargeFileStreamWindow / LargeFilePieceSize) + 2;
  RepackTarget* target = StartTarget(TargetKind::Files, {"far.bin"});
  LargeFileChecksums checksums;  // none to take: the stream writes all the same
  WriteJobParams params;
  params.outputName = "far.bin";
  params.sourceName = "far.bin";
  Jobs::RefPtr<LargeFileOutput> output(new LargeFileOutput(repack_, target, params,
                                                           std::uint64_t{pieces} * LargeFilePieceSize, checksums,
                                                           Jobs::RefPtr<HTFileJobData>(), pieces));
  auto waitedFor = [&](std::uint64_t offset) {
    const Clock::time_point start = Clock::now();
    output->WaitForStream(offset);
    return Clock::now() - start;
  };
  const auto stall = std::chrono::milliseconds(ByteBudgetStallMilliseconds);
  EXPECT_LT(waitedFor(LargeFileStreamWindow - LargeFilePieceSize), stall / 2);
  EXPECT_GE(waitedFor(LargeFileStreamWindow), stall);
  output->Fail(ErrorStatus("a piece failed"));
  EXPECT_LT(waitedFor(LargeFileStreamWindow + LargeFilePieceSize), stall / 2);
  InstallerStatus end;
  for (std::uint32_t left = pieces; left > 0; --left) {
    bool last = false;
    end = output->FinishPiece(&last);
    EXPECT_EQ(last, left == 1);
  }
  EXPECT_EQ(end.GetLevel(), StatusError);
  IgnoreStatus(FinishTarget(TargetKind::Files, target), "no piece wrote an output");
  EXPECT_TRUE(HasNoOutput(TargetKind::Files, "far.bin"));
}

}  // namespace
}  // namespace Kestrune::Installer::WorkOrderTesting
