// Test fixtures: the byte writer the binary-format fixtures are laid out with.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace Kestrune::Installer::Testing {

// Writes `width` bytes of the value at `at` in the byte order asked, growing the buffer as needed.
inline void PutUnsigned(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint64_t value, int width,
                        bool bigEndian = false) {
  if (bytes.size() < at + width) bytes.resize(at + width);
  for (int i = 0; i < width; ++i)
    bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * (bigEndian ? width - 1 - i : i)));
}

inline void AppendUnsigned(std::vector<std::uint8_t>& bytes, std::uint64_t value, int width, bool bigEndian = false) {
  PutUnsigned(bytes, bytes.size(), value, width, bigEndian);
}

inline void AlignTo(std::vector<std::uint8_t>& bytes, std::size_t alignment) {
  while (bytes.size() % alignment != 0) bytes.push_back(0);
}

}  // namespace Kestrune::Installer::Testing
