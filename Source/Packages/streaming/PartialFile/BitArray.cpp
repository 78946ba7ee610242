/*
 * Sizes, fills and counts a packed bit set. Allocate comes first, since it sets the length that
 * the other methods loop over.
 */
#include "Source/Packages/streaming/PartialFile/internal/BitArray.h"

#include <bit>

namespace Kestrune::Storage {

void BitArray::Allocate(std::uint64_t bits) {
  bits_ = bits;
  bytes_.assign((bits + 7) / 8, 0);
}

void BitArray::SetAll() {
  for (std::uint64_t i = 0; i < bits_; ++i) Set(i);
}

bool BitArray::AllSet() const {
  for (std::uint64_t i = 0; i < bits_ / 8; ++i) {
    if (bytes_[i] != 0xFF) return false;
  }
  // With 10 bits, byte 0 is compared whole and bits 8 and 9 singly. Zero bits count as all set.
  for (std::uint64_t i = bits_ / 8 * 8; i < bits_; ++i) {
    if (!Test(i)) return false;
  }
  return true;
}

std::uint64_t BitArray::CountSet() const {
  // Spare bits of the last byte (as read from disk) do not count.
  std::uint64_t count = 0;
  for (std::uint64_t i = 0; i < bits_ / 8; ++i) count += static_cast<std::uint64_t>(std::popcount(bytes_[i]));
  for (std::uint64_t i = bits_ / 8 * 8; i < bits_; ++i) count += Test(i) ? 1 : 0;
  return count;
}

}  // namespace Kestrune::Storage
