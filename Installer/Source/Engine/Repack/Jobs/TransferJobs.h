// The jobs between the read and the write: DecompressJob and CompressJob borrow the archive store's
// own file handles and make them decompress from, or compress into, a buffer in memory, so every
// compression type of the archive format works here unchanged; BlockEntryJob attaches the source to
// its stored bytes so that the write job copies them with their block entry (a stored copy: nothing is
// decompressed or compressed again).
//
// A small decoded file (SmallOutputBytes) goes on to the next job, mostly its write into a file of its
// own, on the same work thread. The stored bytes that go to an archive target stay with the write
// threads: that target lets one writer in at a time, and the work threads would wait there.
//
// Thread safety: one execution at a time, on the work pool.
#pragma once

#include <cstdint>

#include "Installer/Source/Engine/Repack/Jobs/InstallerJob.h"

namespace Kestrune::Installer {

// The input of DecompressJob and BlockEntryJob that holds the handle the read job read the stored bytes
// through: bytes that fail their check are marked missing through it when they are streamed.
constexpr int StoredSourceInput = 2;

// Input 0: a second handle on the source (an HTFileJobData of its own, closed once used); input 1: the
// stored bytes; input 2 (StoredSourceInput): the source. Output: the file's bytes, once they match the
// checksums the file's entry holds (the whole-file CRC-32 and MD5); bytes that do not are a media
// failure.
class DecompressJob : public InstallerJob {
 public:
  DecompressJob(const RepackObjects& objects, std::uint32_t line) : InstallerJob(objects, 3, line) {}
  bool Execute() override;
  std::uint32_t GetType() const override { return DecompressJobType; }
  bool KeepsSuccessorOnThread() const override;
};

// Input 0: the compressor handle the target's OpenCompressor gave; input 1: the file's bytes. Output:
// the stored bytes with the compressor attached (its entry describes them).
class CompressJob : public InstallerJob {
 public:
  CompressJob(const RepackObjects& objects, std::uint32_t line) : InstallerJob(objects, 2, line) {}
  bool Execute() override;
  std::uint32_t GetType() const override { return CompressJobType; }
};

// Input 0: a second handle on the source (closed once used); input 1: the stored bytes; input 2
// (StoredSourceInput): the source. Output: the same bytes with the source attached, once what they decode
// to (read through input 0) matches the file's checksums; bytes that do not are a media failure.
class BlockEntryJob : public InstallerJob {
 public:
  BlockEntryJob(const RepackObjects& objects, std::uint32_t line) : InstallerJob(objects, 3, line) {}
  bool Execute() override;
  std::uint32_t GetType() const override { return BlockEntryJobType; }
};

// True when `source`'s stored bytes can go into `targetArchive` as they are (same sector size, not
// enciphered): a chain of read, block entry and write then replaces decompression and compression.
bool CanCopyStoredBytes(HTFILE* source, HTARCHIVE targetArchive, std::uint32_t fileFlags);

}  // namespace Kestrune::Installer
