// Large files in pieces. A file far larger than one job buffer should be is decoded by several jobs at
// once, each taking one range of its bytes (whole sectors of the source, which decode on their own)
// straight from the source into its output at the range's offset. A file of gigabytes so takes as many
// cores as there are work threads, and memory for a few pieces instead of the whole file twice.
//
// The pieces of one file share a LargeFileOutput: the first piece to write opens the output, every
// piece writes its range at its place, and the last piece to finish reads the file back once for the
// whole-file CRC-32 and MD5 that the source's entry holds, then closes the output. Any failure (a read,
// a write, the check) takes the output away and is reported once, by the last piece, as the chain of a
// smaller file reports it. Pieces read, write and check in blocks and stop between them when asked to:
// a stopped piece counts as a failure that is not reported, so the last piece takes the output away.
// Pieces dropped by a cancel leave the output to the target's release.
//
// Thread safety: the pieces run on the work pool, any number at once; LargeFileOutput locks itself.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "Installer/Source/Engine/Repack/Jobs/ConversionJobs.h"
#include "Installer/Source/Engine/Repack/Jobs/JobData.h"
#include "Installer/Source/Engine/Repack/Jobs/MediaRetryPolicy.h"
#include "Installer/Source/Engine/Repack/Jobs/WriteJob.h"

namespace Kestrune::Installer {

// The bytes one piece decodes: a multiple of every sector size the archives use.
constexpr std::uint32_t LargeFilePieceSize = 16u << 20;
// Files above this size go in pieces, into targets that give each output a file of its own.
constexpr std::uint64_t LargeFileSplitSize = 4 * std::uint64_t{LargeFilePieceSize};

// What the source's entry says the whole file must be.
struct LargeFileChecksums {
  std::uint32_t crc32 = 0;  // 0: none
  ExpectedDigest md5{};     // all zero: none
};

class LargeFileOutput : public Jobs::JobData {
 public:
  // `source` is a handle on the file the pieces decode (marked missing in a streamed archive when the
  // bytes fail the check); `pieces` the number of pieces that write into the output.
  LargeFileOutput(RepackTarget* target, WriteJobParams params, std::uint64_t size, LargeFileChecksums checksums,
                  Jobs::RefPtr<HTFileJobData> source, std::uint32_t pieces);
  LargeFileOutput(const LargeFileOutput&) = delete;
  LargeFileOutput& operator=(const LargeFileOutput&) = delete;

  std::uint64_t GetSize() const { return size_; }
  const WriteJobParams& GetParams() const { return params_; }
  // Writes the bytes at `offset`, opening the output first when no piece has yet; the first failure is
  // kept for the last piece. Nothing is written once a piece failed.
  void Write(std::uint64_t offset, const std::uint8_t* data, std::uint32_t size);
  // Keeps `failure` when it is the first one.
  void Fail(const InstallerStatus& failure);
  // Counts one piece as finished. The last one gets the output's end: checked and closed (a status of
  // level 1 or less), or taken away with the first failure; the others get an empty status and *last
  // false.
  InstallerStatus FinishPiece(bool* last);

 private:
  // Opens the output. REQUIRES: lock_ held.
  bool OpenOutputLocked();
  // Reads the written file back and compares it with the checksums; the failure when they differ.
  InstallerStatus CheckWrittenFile();

  RepackTarget* const target_;
  const WriteJobParams params_;
  const std::uint64_t size_;
  const LargeFileChecksums checksums_;
  const Jobs::RefPtr<HTFileJobData> source_;

  std::mutex lock_;
  HTFILE* handle_ = nullptr;  // the output, once opened
  bool opened_ = false;
  std::uint32_t piecesLeft_;
  InstallerStatus failure_;
};

// One piece of a large file: the range [offset, offset + size) of `sourceName` (opened from `archive`
// with the given digest) into the shared output. No inputs, no output; scheduled on its own.
struct LargeFilePiece {
  std::string sourceName;
  ExpectedDigest md5{};  // all zero: any version
  HTARCHIVE archive = nullptr;
  std::uint64_t offset = 0;
  std::uint32_t size = 0;
};

class LargeFilePieceJob : public InstallerJob {
 public:
  LargeFilePieceJob(Jobs::RefPtr<LargeFileOutput> output, LargeFilePiece piece, std::uint32_t line,
                    MediaRetryPolicy::Clock clock = nullptr)
      : InstallerJob(0, line), output_(std::move(output)), piece_(std::move(piece)), clock_(clock) {}
  bool Execute() override;
  std::uint32_t GetType() const override { return LargeFilePieceJobType; }

 private:
  // Reads and decodes the piece into `bytes`; a media failure (with the retry decision) when it cannot.
  InstallerStatus ReadPiece(ManagedBuffer& bytes, RetryDecision& decision);

  Jobs::RefPtr<LargeFileOutput> output_;
  LargeFilePiece piece_;
  MediaRetryPolicy::Clock clock_;
};

}  // namespace Kestrune::Installer
