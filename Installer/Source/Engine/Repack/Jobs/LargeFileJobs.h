// Large files in pieces. A file far larger than one job buffer should be is decoded by several jobs at
// once, each taking one range of its bytes (whole sectors of the source, which decode on their own)
// straight from the source. A file of gigabytes so takes as many cores as there are work threads to
// decode, and memory for a few pieces instead of the whole file twice.
//
// The pieces of one file share a LargeFileOutput, which writes them in file order, one stream: a file
// system writes one file through its cache one writer at a time (the file's lock), so writers side by
// side only wait for each other, and bytes that come in order reach the disk as the file grows (the
// host file layer starts the disk on them) instead of all at the final flush. The piece that finds the
// stream idle feeds it with every written piece that continues it, in order; the pieces decoded ahead of
// the stream keep their bytes until it reaches them. The first piece the stream writes opens the output.
// The whole-file CRC-32 and MD5 that the source's entry holds are made from the bytes written, never by
// reading the file back: each piece takes the CRC-32 of its own bytes and the last piece combines them;
// the MD5 is taken by the stream as it writes. A piece that lies LargeFileStreamWindow or more ahead of
// the stream waits for it before it decodes, so that the decoders, which may outrun the one stream, hold
// no more than the window's bytes; never for longer than ByteBudgetStallMilliseconds while the stream does
// not move (its next piece may wait behind this one for a work thread). The last piece to finish compares
// both with the entry and closes the output. A file stored as is whose MD5 the archive's signature check
// took as it read the archive has no MD5 taken again: that digest is compared, and the pieces' CRC-32
// proves that the bytes written are those the check read. Any failure (a read, a write, the check) takes
// the output away and is reported once, by the last piece, as the chain of a smaller file reports it.
// Pieces read, hash and write in blocks and stop between them when asked to: a stopped piece counts as a
// failure that is not reported, so the last piece takes the output away. Pieces dropped by a cancel leave
// the output to the target's release.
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
// How far ahead of a large file's write stream its pieces may be decoded (LargeFileOutput).
constexpr std::uint64_t LargeFileStreamWindow = 8 * std::uint64_t{LargeFilePieceSize};

// What the source's entry says the whole file must be.
struct LargeFileChecksums {
  std::uint32_t crc32 = 0;  // 0: none
  ExpectedDigest md5{};     // all zero: none
  // The MD5 the archive's signature check took of the file's stored bytes, which are the file as is
  // (TFileGetCheckReadMD5); all zero: none. With it and a CRC-32, the MD5 compared is this one and the
  // stream takes no MD5.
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
  // Waits while the piece at `offset` lies LargeFileStreamWindow or more ahead of the write stream, as
  // the file's comment says; returns at once on a failure or a stop.
  void WaitForStream(std::uint64_t offset);
  // Takes the CRC-32 of the piece's bytes for `offset`, then hands them to the write stream, which
  // writes them (and feeds the MD5) in file order, on this thread when the stream is idle; the first
  // failure is kept for the last piece. Nothing is written once a piece failed.
  void WritePiece(std::uint64_t offset, Jobs::RefPtr<ManagedBuffer> bytes);
  // Keeps `failure` when it is the first one, and lets go of the bytes waiting for the stream.
  void Fail(const InstallerStatus& failure);
  // Counts one piece as finished. The last one gets the output's end: checked and closed (a status of
  // level 1 or less), or taken away with the first failure; the others get an empty status and *last
  // false.
  InstallerStatus FinishPiece(bool* last);

 private:
  // What the checks and the stream hold of one decoded piece.
  struct DecodedPiece {
    std::uint32_t size = 0;
    std::uint32_t crc32 = 0;
    Jobs::RefPtr<ManagedBuffer> unwritten;  // until the stream takes the bytes
  };

  // Opens the output. REQUIRES: lock_ held.
  bool OpenOutputLocked();
  // Keeps `failure` when it is the first one. REQUIRES: lock_ held.
  void FailLocked(const InstallerStatus& failure);
  // Writes the decoded pieces that continue the stream, in order, until it reaches a piece not yet
  // decoded. REQUIRES: streaming_ set by the caller, lock_ held (and held again on return).
  void StreamInOrderLocked(std::unique_lock<std::mutex>& held);
  // Writes one piece's bytes at `offset` and feeds them to the MD5; a stop or a failed write ends it
  // with that status. REQUIRES: the stream is this thread's (streaming_), lock_ not held.
  InstallerStatus StreamPiece(std::uint64_t offset, ManagedBuffer& bytes);
  // Compares the written bytes' checksums with the entry's; the failure when they differ or when some
  // bytes were never checked. REQUIRES: lock_ held and every piece finished.
  InstallerStatus CheckWrittenFileLocked();
  // Moves the progress on by the file's weight for `bytes` of it.
  void AddProgress(std::uint32_t bytes) const;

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
  std::map<std::uint64_t, DecodedPiece> decoded_;  // by offset
  Hash::MD5Context md5_{};
  std::uint64_t streamedTo_ = 0;         // the stream has written (and hashed) the bytes before this offset
  bool streaming_ = false;               // a piece feeds the stream (outside the lock)
  std::condition_variable streamMoved_;  // streamedTo_ grew, or a piece failed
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
