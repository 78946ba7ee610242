// The CRC-32 and MD5 of a file's bytes as they are read, compared with the ones "(attributes)" recorded
// for the file. The digests take the bytes in one pass: each slice goes through the CRC-32 and then the
// MD5 while it is still in the cache.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "Source/Packages/vardo/TFile.h"
#include "Source/System/Hash/MD5.h"

namespace VdaTool {

enum class DigestChoice {
  // Every digest the file recorded: what verify checks.
  Every,
  // Its CRC-32 when it recorded one, else its MD5: what reading a file for use checks. A CRC-32 finds
  // accidental damage as surely as an MD5 (every burst of up to 32 bits, any other but for one in 2^32)
  // at a fraction of the work, and neither guards against a deliberate change: the archive's signature
  // does that, and verify checks it.
  Cheapest,
};

class FileDigests {
 public:
  // Computes the digests `choice` picks among those the open `file` recorded.
  FileDigests(HTFILE* file, DigestChoice choice);

  // Appends `count` bytes; any split of the file gives the same digests.
  void Add(const std::uint8_t* bytes, std::size_t count);

  // Empty when the picked digests match the bytes added, else what differs, named after `name`.
  std::string Mismatch(const std::string& name) const;

 private:
  std::uint32_t recordedCRC_ = 0;  // 0: not checked
  std::uint32_t crc_;
  bool checksMD5_ = false;
  std::uint8_t recordedMD5_[Kestrune::Hash::MD5DigestSize];
  Kestrune::Hash::MD5Context md5_;
};

}  // namespace VdaTool
