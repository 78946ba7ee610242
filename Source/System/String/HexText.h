// Bytes as hexadecimal text and back, the form digests and byte dumps are shown in: two lower-case
// digits per byte, in order. All functions are reentrant.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace Kestrune::String {

// The `length` bytes at `bytes` as 2 * length lower-case hexadecimal digits ("d41d8cd9..." for the MD5
// of nothing).
std::string HexText(const void* bytes, std::size_t length);

// A text of exactly 32 hexadecimal digits (either case) becomes 16 bytes, two digits each; other ASCII
// characters in it count as 0. Any other length leaves `out` untouched and returns false.
bool ParseMD5Hex(std::uint8_t (&out)[16], const char* text);

}  // namespace Kestrune::String
