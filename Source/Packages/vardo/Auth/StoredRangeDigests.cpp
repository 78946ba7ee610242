/*
 * Computes the MD5 of each given byte range while the bytes stream past in pieces. Ranges that lie
 * wholly in one piece are hashed together by the lane kernel; one that crosses pieces goes through
 * a running context kept between calls. Ranges must be sorted, and pieces must follow on from
 * `start` without gaps.
 */
#include "Source/Packages/vardo/Auth/internal/StoredRangeDigests.h"

#include <algorithm>

namespace System_Vardo {

StoredRangeDigests::StoredRangeDigests(std::uint64_t start, std::vector<StoredRange> ranges)
    : kernel_(Kestrune::Hash::WidestMD5LaneKernel()),
      ranges_(std::move(ranges)),
      digests_(ranges_.size()),
      position_(start) {}

bool StoredRangeDigests::Append(const void* data, std::size_t length) {
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  const std::uint64_t begin = position_;
  const std::uint64_t end = position_ + length;
  jobs_.clear();
  while (next_ < ranges_.size() && ranges_[next_].begin < end) {
    const StoredRange& range = ranges_[next_];
    if (!spanningOpen_ && range.begin >= begin && range.end <= end) {
      jobs_.push_back(
          {bytes + (range.begin - begin), static_cast<std::size_t>(range.end - range.begin), digests_[next_].bytes});
      ++next_;
      continue;
    }
    if (!spanningOpen_) {
      Kestrune::Hash::MD5Init(&spanning_);
      spanningOpen_ = true;
    }
    // A range [80, 130) over pieces of 100 bytes takes 20 bytes from the first and 30 from the
    // second, where it is closed.
    const std::uint64_t from = std::max(range.begin, begin);
    const std::uint64_t to = std::min(range.end, end);
    Kestrune::Hash::MD5Update(&spanning_, bytes + (from - begin), static_cast<std::size_t>(to - from));
    if (range.end > end) break;
    Kestrune::Hash::MD5Final(&spanning_, digests_[next_].bytes);
    spanningOpen_ = false;
    ++next_;
  }
  // The jobs point into the caller's buffer, so they must be hashed before returning.
  Kestrune::Hash::MD5DigestAll(kernel_, jobs_);
  position_ = end;
  return true;
}

}  // namespace System_Vardo
