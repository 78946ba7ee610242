// A fixed number of bits packed eight to a byte, least significant bit first: the block bitmap of a
// partial file, in the byte order it has on disk.
//
// Thread safety: none; the owner locks.
#pragma once

#include <cstdint>
#include <vector>

namespace Kestrune::Storage {

class BitArray {
 public:
  // `bits` cleared bits.
  void Allocate(std::uint64_t bits);
  std::uint64_t Size() const { return bits_; }

  bool Test(std::uint64_t index) const { return (bytes_[index / 8] >> (index % 8) & 1) != 0; }
  void Set(std::uint64_t index) { bytes_[index / 8] |= static_cast<std::uint8_t>(1u << (index % 8)); }
  void Clear(std::uint64_t index) { bytes_[index / 8] &= static_cast<std::uint8_t>(~(1u << (index % 8))); }
  void SetAll();
  // True when every bit is set (true for no bits).
  bool AllSet() const;
  std::uint64_t CountSet() const;

  std::vector<std::uint8_t>& Bytes() { return bytes_; }
  const std::vector<std::uint8_t>& Bytes() const { return bytes_; }

 private:
  std::vector<std::uint8_t> bytes_;
  std::uint64_t bits_ = 0;
};

}  // namespace Kestrune::Storage
