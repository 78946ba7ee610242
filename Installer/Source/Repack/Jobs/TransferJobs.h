// The jobs between the read and the write: DecompressJob and CompressJob borrow the archive store's
// own file handles and make them decompress from, or compress into, a buffer in memory, so every
// compression type of the archive format works here unchanged; BlockEntryJob attaches the source to
// its stored bytes so that the write job copies them with their block entry (a stored copy: nothing is
// decompressed or compressed again).
//
// Thread safety: one execution at a time, on the work pool.
#pragma once

#include <cstdint>

#include "Installer/Source/Repack/Jobs/InstallerJob.h"

namespace Kestrune::Installer {

// Input 0: a second handle on the source (an HTFileJobData of its own, closed once used); input 1: the
// stored bytes. Output: the file's bytes.
class DecompressJob : public InstallerJob {
 public:
  explicit DecompressJob(std::uint32_t line) : InstallerJob(2, line) {}
  bool Execute() override;
  std::uint32_t GetType() const override { return DecompressJobType; }
};

// Input 0: the compressor handle the target's OpenCompressor gave; input 1: the file's bytes. Output:
// the stored bytes with the compressor attached (its entry describes them).
class CompressJob : public InstallerJob {
 public:
  explicit CompressJob(std::uint32_t line) : InstallerJob(2, line) {}
  bool Execute() override;
  std::uint32_t GetType() const override { return CompressJobType; }
};

// Input 0: the source HTFileJobData; input 1: its stored bytes. Output: the same bytes with the source
// attached.
class BlockEntryJob : public InstallerJob {
 public:
  explicit BlockEntryJob(std::uint32_t line) : InstallerJob(2, line) {}
  bool Execute() override;
  std::uint32_t GetType() const override { return BlockEntryJobType; }
};

// True when `source`'s stored bytes can go into `targetArchive` as they are (same sector size, not
// enciphered): a chain of read, block entry and write then replaces decompression and compression.
bool CanCopyStoredBytes(HTFILE* source, HTARCHIVE targetArchive, std::uint32_t fileFlags);

}  // namespace Kestrune::Installer
