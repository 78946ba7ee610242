// The fixed Huffman codes of the PKWARE Data Compression Library's implode format, as published with
// the format's public description. Each alphabet is a canonical code given by its code lengths: the
// codes of one length are consecutive, shorter lengths first and symbols in order within a length. The
// stream carries every code most significant bit first with each bit inverted, packed from the least
// significant bit of each byte upwards like all other fields.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace System_TComp::Pkware {

constexpr unsigned LongestCode = 13;

// A match length is LengthBase[symbol] plus LengthExtraBits[symbol] more bits; 519 ends the stream.
constexpr std::uint16_t LengthBase[16] = {3, 2, 4, 5, 6, 7, 8, 9, 10, 12, 16, 24, 40, 72, 136, 264};
constexpr std::uint8_t LengthExtraBits[16] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8};
constexpr unsigned EndOfStreamLength = 519;
// A distance is (symbol << bits) + bits more bits + 1, with 2 bits for length 2 and the dictionary-size
// byte's number of bits otherwise.
constexpr unsigned ShortMatchDistanceBits = 2;

// Code lengths written compactly: each byte is (repeat count - 1) << 4 | code length.
template <std::size_t SymbolCount, std::size_t CompactCount>
constexpr std::array<std::uint8_t, SymbolCount> ExpandLengths(const std::uint8_t (&compact)[CompactCount]) {
  std::array<std::uint8_t, SymbolCount> lengths{};
  std::size_t symbol = 0;
  for (std::uint8_t entry : compact)
    for (int repeat = 0; repeat <= entry >> 4; ++repeat) lengths[symbol++] = entry & 15;
  return lengths;
}

constexpr std::uint8_t CompactLiteralLengths[] = {
    11, 124, 8,  7,  28, 7,  188, 13,  76,  4,   10,  8,   12, 10, 12, 10, 8,  23, 8,  9,  7,  6,  7,  8,  7,
    6,  55,  8,  23, 24, 12, 11,  7,   9,   11,  12,  6,   7,  22, 5,  7,  24, 6,  11, 9,  6,  7,  22, 7,  11,
    38, 7,   9,  8,  25, 11, 8,   11,  9,   12,  8,   12,  5,  38, 5,  38, 5,  11, 7,  5,  6,  21, 6,  10, 53,
    8,  7,   24, 10, 27, 44, 253, 253, 253, 252, 252, 252, 13, 12, 45, 12, 45, 12, 61, 12, 45, 44, 173};
constexpr std::uint8_t CompactLengthLengths[] = {2, 35, 36, 53, 38, 23};
constexpr std::uint8_t CompactDistanceLengths[] = {2, 20, 53, 230, 247, 151, 248};

constexpr auto LiteralCodeLengths = ExpandLengths<256>(CompactLiteralLengths);
constexpr auto LengthCodeLengths = ExpandLengths<16>(CompactLengthLengths);
constexpr auto DistanceCodeLengths = ExpandLengths<64>(CompactDistanceLengths);

// A canonical code ready for decoding: how many codes each length has, and the symbols in code order.
template <std::size_t SymbolCount>
struct CanonicalCode {
  std::uint16_t countOfLength[LongestCode + 1];
  std::uint16_t symbols[SymbolCount];
};

template <std::size_t SymbolCount>
constexpr CanonicalCode<SymbolCount> MakeCanonicalCode(const std::array<std::uint8_t, SymbolCount>& lengths) {
  CanonicalCode<SymbolCount> code{};
  for (std::uint8_t length : lengths) ++code.countOfLength[length];
  std::uint16_t offsets[LongestCode + 2] = {};
  for (unsigned length = 1; length <= LongestCode; ++length)
    offsets[length + 1] = offsets[length] + code.countOfLength[length];
  for (std::size_t symbol = 0; symbol < SymbolCount; ++symbol)
    code.symbols[offsets[lengths[symbol]]++] = static_cast<std::uint16_t>(symbol);
  return code;
}

}  // namespace System_TComp::Pkware
