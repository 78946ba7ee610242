// The MD5 of byte ranges of an archive's host file, taken from the bytes a signature check reads anyway:
// a sink for the file's bytes in order (SignedByteSink) that hashes each range as the stream passes it.
// Ranges that lie whole inside one block the stream delivers go through the MD5 lanes together; a range
// that spans blocks is one MD5 stream. Memory: a digest a range and one MD5 state.
//
// Thread safety: one thread at a time feeds the sink.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "Source/Packages/vardo/Auth/internal/SignatureChecks.h"
#include "Source/System/Hash/MD5Lanes.h"

namespace System_Vardo {

// [begin, end) in absolute host-file offsets.
struct StoredRange {
  std::uint64_t begin;
  std::uint64_t end;
};

class StoredRangeDigests : public SignedByteSink {
 public:
  // A sink for the bytes from `start` on. REQUIRES: `ranges` sorted by begin, none empty, none before
  // `start`, none overlapping another.
  StoredRangeDigests(std::uint64_t start, std::vector<StoredRange> ranges);

  // Hashes the parts of the ranges in the next `length` bytes; always takes them.
  bool Append(const void* data, std::size_t length) override;
  // Every range was fed to its end.
  bool Complete() const { return next_ == ranges_.size(); }
  std::size_t Count() const { return ranges_.size(); }
  // The MD5 of range `index`. REQUIRES: Complete().
  const std::uint8_t* Digest(std::size_t index) const { return digests_[index].bytes; }

 private:
  struct RangeDigest {
    std::uint8_t bytes[Kestrune::Hash::MD5DigestSize];
  };

  const Kestrune::Hash::MD5LaneKernel& kernel_;
  std::vector<StoredRange> ranges_;
  std::vector<RangeDigest> digests_;
  std::vector<Kestrune::Hash::MD5Job> jobs_;  // one block's whole ranges, kept for its room
  std::uint64_t position_;                    // where the next byte appended lies
  std::size_t next_ = 0;                      // the first range not yet hashed to its end
  Kestrune::Hash::MD5Context spanning_{};     // range next_, when it began in an earlier block
  bool spanningOpen_ = false;
};

}  // namespace System_Vardo
