// Large files in pieces. A file far larger than one job buffer should be is decoded by several jobs at
// once, each taking one range of its bytes (whole sectors of the source, which decode on their own)
// straight from the source into its output at the range's offset. A file of gigabytes so takes as many
// cores as there are work threads, and memory for a few pieces instead of the whole file twice.
//
// The pieces of one file share a LargeFileOutput: the first piece to write opens the output and every
// piece writes its range at its place. The whole-file CRC-32 and MD5 that the source's entry holds are
// made from the bytes the pieces write, as they write them, never by reading the file back: each piece
// takes the CRC-32 of its own bytes and the last piece combines them; the MD5 is one stream in file
// order, fed by whichever piece finds the stream waiting for its bytes, with the pieces that are written
// ahead of the stream keeping their bytes until it reaches them. A piece that lies LargeFileHashWindow
// or more ahead of the stream waits for it before it decodes, so that the decoders, which outrun the one
// MD5 stream, hold no more than the window's bytes; never for longer than ByteBudgetStallMilliseconds
// while the stream does not move (its next piece may wait behind this one for a work thread). The last
// piece to finish compares both with the entry and closes the output. A file stored as is whose MD5 the
// archive's signature check took as it read the archive feeds no MD5 stream: that digest is compared, and
// the pieces' CRC-32 proves that the bytes written are those the check read. Any failure (a read, a write, the check)
// takes the output away and is reported once, by the last piece, as the chain of a smaller file reports
// it. Pieces read, write and hash in blocks and stop between them when asked to: a stopped piece counts
// as a failure that is not reported, so the last piece takes the output away. Pieces dropped by a cancel
// leave the output to the target's release.
//
// Thread safety: the pieces run on the work pool, any number at once; LargeFileOutput locks itself.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "Installer/Source/Engine/Repack/Jobs/ConversionJobs.h"
#include "Installer/Source/Engine/Repack/Jobs/JobData.h"
#include "Installer/Source/Engine/Repack/Jobs/internal/MediaRetryPolicy.h"
#include "Installer/Source/Engine/Repack/Jobs/WriteJob.h"
#include "Source/System/Hash/MD5.h"

namespace Kestrune::Installer {

// The bytes one piece decodes: a multiple of every sector size the archives use.
constexpr std::uint32_t LargeFilePieceSize = 16u << 20;
// Files above this size go in pieces, into targets that give each output a file of its own.
constexpr std::uint64_t LargeFileSplitSize = 4 * std::uint64_t{LargeFilePieceSize};
// How far ahead of a large file's MD5 stream its pieces may be written (LargeFileOutput).
constexpr std::uint64_t LargeFileHashWindow = 8 * std::uint64_t{LargeFilePieceSize};

// What the source's entry says the whole file must be.
struct LargeFileChecksums {
  std::uint32_t crc32 = 0;  // 0: none
  ExpectedDigest md5{};     // all zero: none
  // The MD5 the archive's signature check took of the file's stored bytes, which are the file as is
  // (TFileGetCheckReadMD5); all zero: none. With it and a CRC-32, the MD5 compared is this one and the
  // pieces feed no MD5 stream.
  ExpectedDigest checkRead{};
};

class LargeFileOutput : public Jobs::JobData {
 public:
  // `source` is a handle on the file the pieces decode (marked missing in a streamed archive when the
  // bytes fail the check); `pieces` the number of pieces that write into the output.
  // `objects`: those of the pieces' jobs, whose stop ends the writing.
  LargeFileOutput(const RepackObjects& objects, RepackTarget* target, WriteJobParams params, std::uint64_t size,
                  LargeFileChecksums checksums, Jobs::RefPtr<HTFileJobData> source, std::uint32_t pieces);
  LargeFileOutput(const LargeFileOutput&) = delete;
  LargeFileOutput& operator=(const LargeFileOutput&) = delete;

  std::uint64_t GetSize() const { return size_; }
  const WriteJobParams& GetParams() const { return params_; }
  // Waits while the piece at `offset` lies LargeFileHashWindow or more ahead of the MD5 stream, as the
  // file's comment says; returns at once on a failure or a stop.
  void WaitForStream(std::uint64_t offset);
  // Writes the piece's bytes at `offset`, opening the output first when no piece has yet, and adds them
  // to the whole-file checks; the first failure is kept for the last piece. Nothing is written once a
  // piece failed.
  void WritePiece(std::uint64_t offset, Jobs::RefPtr<ManagedBuffer> bytes);
  // Keeps `failure` when it is the first one, and lets go of the bytes waiting for the MD5 stream.
  void Fail(const InstallerStatus& failure);
  // Counts one piece as finished. The last one gets the output's end: checked and closed (a status of
  // level 1 or less), or taken away with the first failure; the others get an empty status and *last
  // false.
  InstallerStatus FinishPiece(bool* last);

 private:
  // What the checks hold of one written piece.
  struct WrittenPiece {
    std::uint32_t size = 0;
    std::uint32_t crc32 = 0;
    Jobs::RefPtr<ManagedBuffer> unhashed;  // until the MD5 stream takes the bytes
  };

  // Opens the output. REQUIRES: lock_ held.
  bool OpenOutputLocked();
  // Keeps `failure` when it is the first one. REQUIRES: lock_ held.
  void FailLocked(const InstallerStatus& failure);
  // Feeds the MD5 stream with the written pieces that continue it, in order, until it reaches a piece
  // not yet written. REQUIRES: hashing_ set by the caller, lock_ held (and held again on return).
  void HashInOrderLocked(std::unique_lock<std::mutex>& held);
  // Compares the written bytes' checksums with the entry's; the failure when they differ or when some
  // bytes were never checked. REQUIRES: lock_ held and every piece finished.
  InstallerStatus CheckWrittenFileLocked();
  // Moves the progress on by `share` of the file's weight for `bytes` of it.
  void AddProgress(double share, std::uint32_t bytes) const;

  const RepackObjects objects_;
  RepackTarget* const target_;
  const WriteJobParams params_;
  const std::uint64_t size_;
  const LargeFileChecksums checksums_;
  const Jobs::RefPtr<HTFileJobData> source_;
  const bool hashesMD5_;  // the entry holds an MD5

  std::mutex lock_;
  HTFILE* handle_ = nullptr;  // the output, once opened
  bool opened_ = false;
  std::uint32_t piecesLeft_;
  InstallerStatus failure_;
  std::map<std::uint64_t, WrittenPiece> written_;  // by offset
  Hash::MD5Context md5_{};
  std::uint64_t hashedTo_ = 0;           // the MD5 stream has taken the bytes before this offset
  bool hashing_ = false;                 // a piece feeds the stream (outside the lock)
  std::condition_variable streamMoved_;  // hashedTo_ grew, or a piece failed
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
  LargeFilePieceJob(const RepackObjects& objects, Jobs::RefPtr<LargeFileOutput> output, LargeFilePiece piece,
                    std::uint32_t line, MediaRetryPolicy::Clock clock = nullptr)
      : InstallerJob(objects, 0, line), output_(std::move(output)), piece_(std::move(piece)), clock_(clock) {}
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
