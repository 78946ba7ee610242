/*
 * Checks a file's content against its recorded digests while the caller streams it through. The
 * constructor settles which digests count, Add must then receive the bytes in file order, and
 * Mismatch compares the totals at the end. A recorded CRC-32 of 0 counts as none, and a file with
 * neither digest yields no mismatch.
 */
#include "Tools/vdatool/FileDigests.h"

#include <algorithm>
#include <cstdio>

#include "Source/System/Compression/Compression.h"
#include "Source/System/String/HexText.h"

namespace VdaTool {
namespace {

// Small enough to stay in the first-level cache between the two digests.
constexpr std::size_t Slice = 16 << 10;

}  // namespace

FileDigests::FileDigests(HTFILE* file, DigestChoice choice) : recordedCRC_(TFileGetFileCRC32(file)), crc_(0) {
  // With Cheapest and a nonzero CRC-32 the MD5 is not even fetched, so recordedMD5_ may be read
  // only when checksMD5_ is true.
  checksMD5_ = (choice == DigestChoice::Every || recordedCRC_ == 0) && TFileGetFileMD5(file, recordedMD5_);
  Kestrune::Hash::MD5Init(&md5_);
}

void FileDigests::Add(const std::uint8_t* bytes, std::size_t count) {
  for (std::size_t done = 0; done < count;) {
    // 40000 bytes go in as slices of 16384, 16384 and 7232.
    const std::size_t length = std::min(Slice, count - done);
    if (recordedCRC_ != 0) crc_ = System_TComp::Crc32(crc_, bytes + done, length);
    if (checksMD5_) Kestrune::Hash::MD5Update(&md5_, bytes + done, length);
    done += length;
  }
}

std::string FileDigests::Mismatch(const std::string& name) const {
  if (recordedCRC_ != 0 && recordedCRC_ != crc_) {
    char text[64];
    std::snprintf(text, sizeof text, ": CRC-32 %08x, \"(attributes)\" says %08x", crc_, recordedCRC_);
    return name + text;
  }
  std::uint8_t computed[Kestrune::Hash::MD5DigestSize];
  Kestrune::Hash::MD5Final(&md5_, computed);
  if (checksMD5_ && !Kestrune::Hash::MD5Equal(recordedMD5_, computed)) {
    return name + ": MD5 " + Kestrune::String::HexText(computed, sizeof computed) + ", \"(attributes)\" says " +
           Kestrune::String::HexText(recordedMD5_, sizeof recordedMD5_);
  }
  return {};
}

}  // namespace VdaTool
